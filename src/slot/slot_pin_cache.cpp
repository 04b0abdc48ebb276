/* The PIN cache: a verified user PIN, in the card's form, enciphered under a
 * key bound to the slot and kept by the token model, so that a later
 * operation verifies it again without asking the user. */
#include <mutex>
#include <string.h>

#include "ko/cipher.h"
#include "ko/fork.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "slot_pin.h"

namespace {

/* The 16 bytes every slot's cache key is derived from: a deployment setting. */
constexpr u32 kKeyMaterialItem = 0x00000C01u;
// A configured value of any other length is rejected by ReadKeyMaterial.
constexpr u32 kKeyMaterialSize = 16;
// The length of a SHA-1 digest. Two-key 3DES uses 16 bytes of key, so the buffer holds more than
// the cipher needs.
constexpr u32 kKeySize = 20;
// Staging room for encryption. The largest converted PIN, 64 bytes, pads to 72.
constexpr u32 kPaddedMax = 256;
// The longest ciphertext CachePinDecrypt accepts, and the size of its plaintext buffer. The 72
// bytes of a padded 64-byte PIN fit.
constexpr u32 kPlainMax = 128;
constexpr u32 kFpListSize = 32;
/* The customer whose shared user-PIN record is tried first. */
constexpr u32 kHwld = u32('H') << 24 | u32('W') << 16 | u32('L') << 8 | u32('D');

// Guards both g_material and g_materialRead; ReadKeyMaterial holds it during the configuration
// read, so two first callers cannot both fill the buffer.
std::mutex g_materialLock;
u8 g_material[kKeyMaterialSize];
// Set only after a full 16-byte read. From then on this process uses the copy in memory, so a
// changed setting has no effect until a restart.
bool g_materialRead = false;

// The material read stays with a forked child; a lock a thread held at the
// fork does not.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { ko::Renew(g_materialLock); });

// Most significant byte first: 00 00 01 20 gives 0x120, or 288. It reads four bytes without a
// check, so the caller must have them.
u32 ReadBe32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3]; }

// Reads the configuration on first use and copies from memory afterwards. out must have room for
// 16 bytes.
u32 ReadKeyMaterial(u8 *out)
{
    std::lock_guard<std::mutex> lock(g_materialLock);
    if (!g_materialRead) {
        KoCfgUse *store = nullptr;
        // The configuration blob starts with a four-byte length, and its data follows; hence the
        // offset of 4 and the length read from the front.
        KO_TRY(KoCfgInit(g_pu1ConfigProjStd + 4, ReadBe32(g_pu1ConfigProjStd), &store));
        u32 n = sizeof g_material;
        const u32 rv = KoCfgGetValue(store, kKeyMaterialItem, g_material, &n);
        // Released before the result is looked at, so the failure paths below need no release of
        // their own.
        KoCfgRelease(store);
        // g_materialRead is still false here, so the next call tries the read again instead of
        // keeping a failure.
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        // A shorter value would leave part of the key material unset. What was read is wiped and
        // the flag stays false.
        if (n != kKeyMaterialSize) {
            KoMemSafeClear(g_material, sizeof g_material);
            return KO_FAIL(KO_R_BAD_DATA);
        }
        g_materialRead = true;
    }
    // Copied while the lock is still held, so a caller gets a complete value.
    memcpy(out, g_material, kKeyMaterialSize);
    return KO_R_OK;
}

// Counts from the system's tick counter, not the wall clock, so changing the date neither expires
// a cached PIN nor prolongs it.
u32 NowSeconds() { return static_cast<u32>(KoOsGetTickCount64() / 1000u); }

/* A record that holds nothing usable now. */
bool Unusable(const BlkCachePinTag &r) { return r.u4Len == 0 || CachePinIsExpired(r.u4Expiry); }

/* One verification from the cached record of one type; 0xE060300D when
 * that record gives nothing to try. */
u32 VerifyFromRecord(TokenOps &ops, u32 slot, u32 app, u32 type, u32 place, u8 *plain)
{
    // Zeroed before the call, so a model that answers success without filling the record leaves a
    // length of 0, which Unusable reports as empty.
    BlkCachePinTag record;
    ko::WipeOnExit wipeRecord(&record, sizeof record);
    memset(&record, 0, sizeof record);
    u32 rv = KO_CALL_ENTRY(ops, pfnTokenCachePinGet, slot, app, type, place, &record);
    if (rv == KO_R_SLOT_NO_CACHED_PIN || (rv == KO_R_OK && Unusable(record)))
        return KO_R_SLOT_NO_CACHED_PIN;
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    u32 left = 0;
    // Asks how many tries are left before presenting anything. With none left the cached PIN
    // cannot succeed, so the record is dropped and the caller is told there is nothing cached.
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenGetPinInfo, slot, app, type, nullptr, &left, nullptr));
    if (left == 0) {
        KO_CALL_ENTRY(ops, pfnTokenCachePinClear, slot, app, type);
        return KO_R_SLOT_NO_CACHED_PIN;
    }
    u32 n = KO_PIN_WORK_SIZE;
    // A record that cannot be deciphered counts as no record: VerifyEx can then move on to the
    // next type, and the user can still be asked for the PIN.
    if (ko::slot::OpenCachedPin(slot, record, plain, &n) != KO_R_OK || n == 0)
        return KO_R_SLOT_NO_CACHED_PIN;
    // A type 6 record holds fingerprint data, not a PIN, and needs the model's own entry for it.
    if (type == 6)
        rv = KO_CALL_ENTRY(ops, pfnTokenVerifyFpEx, slot, app, 6, plain, n);
    else
        rv = KO_CALL_ENTRY(ops, pfnTokenVerifyPin, slot, app, type, plain, n);
    // The buffer belongs to VerifyEx, which may use it for another record, so it is wiped as soon
    // as the card has answered.
    KoMemSafeClear(plain, KO_PIN_WORK_SIZE);
    // The card's answer goes back unchanged, so a wrong-PIN code keeps its count of remaining
    // tries.
    return rv;
}

/* The shared user-PIN record of one customer, tried before the others;
 * 0xE060300D when it is empty. */
u32 VerifyCustomerRecord(TokenOps &ops, u32 slot, u32 app, u8 *plain)
{
    BlkCachePinTag record;
    ko::WipeOnExit wipeRecord(&record, sizeof record);
    memset(&record, 0, sizeof record);
    // Asks for type 1 in place 2 whatever cache place the platform configures.
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCachePinGet, slot, app, 1, 2, &record));
    if (record.u4Len == 0)
        return KO_R_SLOT_NO_CACHED_PIN;
    // An expired record gives the same code as an empty one, and VerifyEx then goes on to the
    // ordinary records.
    if (CachePinIsExpired(record.u4Expiry))
        return KO_FAIL(KO_R_SLOT_NO_CACHED_PIN);
    u32 n = KO_PIN_WORK_SIZE;
    KO_TRY(ko::slot::OpenCachedPin(slot, record, plain, &n));
    const u32 rv = KO_CALL_ENTRY(ops, pfnTokenVerifyPin, slot, app, 1, plain, n);
    KoMemSafeClear(plain, KO_PIN_WORK_SIZE);
    return rv;
}

/* The cached records a PIN type asks for: the user PIN's own, or the
 * finger's first. 0 (the old "no finger" argument) and 17 (the user PIN in
 * the card's form, cached as type 1) ask for the user PIN. */
bool CachedUserPinType(u32 type) { return type == 0 || type == 1 || type == 6 || type == 17; }

// Answers 6 only if a finger was asked for, the token verifies by finger and at least one finger
// is enrolled; otherwise 1. Failing queries are returned, not read as "no finger".
u32 FirstType(TokenOps &ops, u32 slot, u32 app, u32 pinType, u32 *type)
{
    *type = 1;
    if (pinType != 6)
        return KO_R_OK;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // Size and version tell the model which shape of the record to fill, so they must be set after
    // the memset.
    info.u4Size = sizeof info;
    info.u4Version = 2;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenGetInfo, slot, &info));
    if (info.u4VerifyMode != KO_VERIFY_MODE_FINGER)
        return KO_R_OK;
    u8 list[kFpListSize];
    // Goes in as the list's capacity, 32, and comes back as the number of enrolled fingers.
    u32 count = sizeof list;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenFpEnum, slot, app, 6, list, &count));
    if (count > 0)
        *type = 6;
    return KO_R_OK;
}

// Tries the customer's shared record first if the platform asks for it, then the records in the
// configured place. The no-cached-PIN code means that nothing usable was found and the user has to
// be asked.
u32 VerifyEx(u32 handle, u32 pinType)
{
    if (!CachedUserPinType(pinType))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KO_TRY(ko::slot::RunGate());
    const u32 slot = KO_HANDLE_SLOT(handle), app = KO_HANDLE_APP(handle);
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(ko::slot::PlatCfg(&plat));
    u8 plain[KO_PIN_WORK_SIZE];
    ko::WipeOnExit wipePlain(plain, sizeof plain);
    TokenOps &ops = t.Ops();
    // Any answer but "no cached PIN" is final, a wrong PIN included, so one call does not present
    // a second cached PIN after a refusal.
    if (plat->u4ProductId == kHwld) {
        const u32 rv = VerifyCustomerRecord(ops, slot, app, plain);
        if (rv != KO_R_SLOT_NO_CACHED_PIN)
            return rv;
    }
    // Place 0 means that no record is looked up beyond the customer's.
    if (plat->u4PinCachePlace == 0)
        return KO_R_SLOT_NO_CACHED_PIN;
    u32 type = 1;
    KO_TRY(FirstType(ops, slot, app, pinType, &type));
    // Runs at most twice. Starting with type 6 and finding nothing, it sets type to 1 and tries
    // the PIN record; finding nothing there ends the search. Starting with type 1 it makes one
    // pass.
    for (;;) {
        const u32 rv = VerifyFromRecord(ops, slot, app, type, plat->u4PinCachePlace, plain);
        if (rv != KO_R_SLOT_NO_CACHED_PIN)
            return rv;
        if (type != 6)
            return KO_R_SLOT_NO_CACHED_PIN;
        type = 1;
    }
}

} // namespace

namespace ko::slot {

u32 OpenCachedPin(u32 slot, const BlkCachePinTag &record, u8 *plain, u32 *length)
{
    /* The record may come from another process's image: its length word
     * is checked against the field before anything is read. */
    if (record.u4Len == 0 || record.u4Len > sizeof record.au1Pin)
        return KO_FAIL(KO_R_BAD_DATA);
    return CachePinDecrypt(slot, record.au1Pin, record.u4Len, plain, length);
}

// Clears types 1 and 6 and returns nothing: a failure is logged and the second type is still
// tried, so the result of the PIN operation itself is not disturbed.
void ClearUserPins(TokenOps &ops, u32 slot, u32 app)
{
    for (u32 type : {1u, 6u}) {
        const u32 rv = KO_CALL_ENTRY(ops, pfnTokenCachePinClear, slot, app, type);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv);
    }
}

} // namespace ko::slot

extern "C" {

// The key is the SHA-1 digest of the 16 configured bytes followed by the slot number. The same
// slot gives the same key in each process with the same setting, which lets processes share
// records.
u32 CachePinDeriveKey(u32 u4SlotId, u8 *pu1Key, u32 *pu4KeyLen)
{
    if (!pu1Key || !pu4KeyLen || *pu4KeyLen < kKeySize)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 input[kKeyMaterialSize + 4];
    ko::WipeOnExit wipeInput(input, sizeof input);
    KO_TRY(ReadKeyMaterial(input));
    // Appends the slot number with its lowest byte first: slot 0x102 adds 02 01 00 00. Another
    // order would give another key, and records already stored could not be opened.
    for (u32 i = 0; i < 4; ++i)
        input[kKeyMaterialSize + i] = static_cast<u8>(u4SlotId >> (8 * i));
    if (KoHashData(KO_HASH_SHA1, input, sizeof input, pu1Key) != kKeySize)
        return KO_FAIL(KO_R_GENERAL);
    *pu4KeyLen = kKeySize;
    return KO_R_OK;
}

u32 CachePinEncrypt(u32 u4SlotId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    if (!pu1In || !pu4OutLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 padded[kPaddedMax], cipher[kPaddedMax], key[kKeySize];
    ko::WipeOnExit wipePadded(padded, sizeof padded), wipeCipher(cipher, sizeof cipher),
        wipeKey(key, sizeof key);
    u32 n = sizeof padded;
    // PKCS5 padding adds 1 to 8 bytes, a whole block when the input already fits: 6 bytes become 8
    // and 16 become 24. The output buffer must allow for that.
    KO_TRY(KoPadding(pu1In, u4InLen, KO_PAD_PKCS5, 8, padded, &n));
    u32 keyLen = sizeof key;
    KO_TRY(CachePinDeriveKey(u4SlotId, key, &keyLen));
    u32 m = sizeof cipher;
    KO_TRY(KoSymmEncEcb(KO_SYMM_3DES_2KEY, key, padded, n, cipher, &m));
    const u32 rv = KoGetReturnData(cipher, m, pu1Out, pu4OutLen);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CachePinDecrypt(u32 u4SlotId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    // Padded 3DES output is never empty and is a whole number of 8-byte blocks; the upper limit
    // keeps the result inside plain.
    if (!pu1In || !pu4OutLen || u4InLen == 0 || u4InLen > kPlainMax || u4InLen % 8)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 plain[kPlainMax], key[kKeySize];
    ko::WipeOnExit wipePlain(plain, sizeof plain), wipeKey(key, sizeof key);
    u32 keyLen = sizeof key;
    KO_TRY(CachePinDeriveKey(u4SlotId, key, &keyLen));
    u32 n = sizeof plain;
    KO_TRY(KoSymmDecEcb(KO_SYMM_3DES_2KEY, key, pu1In, u4InLen, plain, &n));
    KO_TRY(KoPaddingRemove(plain, n, KO_PAD_PKCS5, 8, pu1Out, pu4OutLen));
    return KO_R_OK;
}

// Lifetime 0 gives expiry 0, which CachePinIsExpired reads as "never expires".
u32 CachePinExpiryTime(u32 u4Lifetime) { return u4Lifetime ? NowSeconds() + u4Lifetime : 0; }

// The expiry second itself still counts as valid: an expiry of 100 is good at 100 and expired at
// 101.
EnBool CachePinIsExpired(u32 u4Expiry) { return u4Expiry != 0 && u4Expiry < NowSeconds(); }

// Converts, enciphers and hands the record to the model. It opens no transaction, so the caller
// must already hold the slot, as Verify and SlotCachePinSetEx do.
u32 SlotCachePinStore(BlkSlotTag *pblkSlot, u8 u1AppId, u32 u4PinType, const u8 *pu1Pin,
                      u32 u4PinLen)
{
    if (!pblkSlot)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (u4PinType != 1 && u4PinType != 6 && u4PinType != 17)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(ko::slot::PlatCfg(&plat));
    const u32 slot = pblkSlot->u4SlotId;
    TokenOps &ops = pblkSlot->blkTokenOps;
    u8 converted[KO_PIN_WORK_SIZE];
    BlkCachePinTag record;
    ko::WipeOnExit wipeConverted(converted, sizeof converted), wipeRecord(&record, sizeof record);
    // type goes in as the caller's and comes back as the model's, and the record is filed under
    // the latter. n goes in as capacity and comes back as length.
    u32 type = u4PinType, n = sizeof converted;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &type, pu1Pin, u4PinLen, converted, &n));
    memset(&record, 0, sizeof record);
    // The capacity of the field on the way into CachePinEncrypt, the ciphertext length on the way
    // out.
    record.u4Len = sizeof record.au1Pin;
    KO_TRY(CachePinEncrypt(slot, converted, n, record.au1Pin, &record.u4Len));
    // u4PinCacheSwitch serves as the lifetime in seconds: 300 makes the record expire 300 seconds
    // from now, 0 never.
    record.u4Expiry = CachePinExpiryTime(plat->u4PinCacheSwitch);
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenCachePinSet, slot, u1AppId, type, &record));
    return KO_R_OK;
}

// Tests the reset entry itself because it is called directly and not through KO_CALL_ENTRY.
// Results are ignored: there is no one to report them to.
void SlotCachePinForget(BlkSlotTag *pblkSlot, EnBool bRemoved)
{
    if (!pblkSlot || !pblkSlot->blkTokenOps.pfnTokenCachePinReset)
        return;
    for (u32 type : {1u, 6u}) {
        /* 1: this process's record; 0: the configured place, shared included. */
        pblkSlot->blkTokenOps.pfnTokenCachePinReset(pblkSlot->u4SlotId, type, 1);
        if (bRemoved)
            pblkSlot->blkTokenOps.pfnTokenCachePinReset(pblkSlot->u4SlotId, type, 0);
    }
}

u32 SlotCachePinSetEx(u32 u4AppHandle, EnBool bPlainPin, const u8 *pu1Pin, u32 u4PinLen)
{
    KO_OP_ENTER("SlotCachePinSetEx", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "bPlainPin = 0x%08X", bPlainPin);
    u32 rv = ko::slot::RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    ko::slot::Transaction t;
    rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Only the value 1 means a PIN as typed; any other value marks it as already in the card's
    // form.
    rv = SlotCachePinStore(t.Record(), static_cast<u8>(KO_HANDLE_APP(u4AppHandle)),
                           bPlainPin == 1 ? 1u : 17u, pu1Pin, u4PinLen);
    return KO_OP_LEAVE(rv);
}

u32 SlotCachePinSet(u32 u4AppHandle, const u8 *pu1Pin, u32 u4PinLen)
{
    return SlotCachePinSetEx(u4AppHandle, 1, pu1Pin, u4PinLen);
}

u32 SlotCachePinVerifyEx(u32 u4AppHandle, u32 u4PinType)
{
    KO_OP_ENTER("SlotCachePinVerifyEx", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4PinType = 0x%08X", u4PinType);
    return KO_OP_LEAVE(VerifyEx(u4AppHandle, u4PinType));
}

// Still works, as a request for the user PIN; the message is logged as an error so that remaining
// callers are noticed.
u32 SlotCachePinVerify(u32 u4AppHandle)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "SlotCachePinVerify was deprecated!! Please use SlotCachePinVerifyEx instead");
    return SlotCachePinVerifyEx(u4AppHandle, 1);
}

u32 SlotCachePinClr(u32 u4AppHandle, u32 u4PinType)
{
    KO_OP_ENTER("SlotCachePinClr", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4PinType = 0x%08X", u4PinType);
    // Only the user PIN is ever cached: the other PINs have nothing to forget.
    if (u4PinType == 2 || u4PinType == 7 || u4PinType == 18)
        return KO_OP_LEAVE(KO_R_OK);
    if (!CachedUserPinType(u4PinType))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle), app = KO_HANDLE_APP(u4AppHandle);
    BlkSlotTag *rec = nullptr;
    // Uses the plain begin and end calls instead of Transaction, so each path after this one must
    // reach SlotTransactionEnd.
    u32 rv = SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // The gate's result is kept in rv rather than returned at once, because the transaction is
    // already open and has to be ended.
    rv = ko::slot::RunGate();
    // Whichever accepted type was asked for, both records go. Once one step fails the remaining
    // ones are skipped and that first error is returned.
    for (u32 type : {1u, 6u}) {
        if (rv == KO_R_OK)
            rv = KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenCachePinClear, slot, app, type);
    }
    SlotTransactionEnd(rec);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

} // extern "C"
