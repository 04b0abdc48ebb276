/* PIN operations: verify, change, unblock (local and remote), retry
 * information and the label. The caller's PIN is turned into the card's form
 * by the token model; every converted copy lives in a work buffer that is
 * wiped on every path, and no PIN reaches the log. */
#include <string.h>

#include "ko/runtime.h"
#include "ko/wipe.h"
#include "slot_pin.h"

namespace {

using ko::slot::ClearUserPins;

/* A converted PIN in a work buffer that wipes itself. */
struct Converted {
    u8 bytes[KO_PIN_WORK_SIZE];
    // From sets this to the buffer's capacity, 64, before the conversion; the model replaces it
    // with the length it wrote.
    u32 length = 0;
    // Goes into the conversion as the caller's type and may come back as another one, so Verify
    // and Change pass this value on to the card rather than the caller's argument.
    u32 type = 0;
    // Declared after bytes, so it is destroyed first, while the buffer still exists. It holds the
    // address of this object's own buffer: use a Converted in place and do not copy it.
    ko::WipeOnExit wipe{bytes, sizeof bytes};

    // A null or empty PIN is not refused here. Verify and Change let one through when the token's
    // PIN mode is 5 and reject it themselves in the other modes.
    u32 From(TokenOps &ops, u32 slot, u32 pinType, const u8 *pin, u32 pinLen)
    {
        /* The card's field holds no more than the work buffer: longer is
         * refused, never cut. */
        if (pinLen > KO_PIN_WORK_SIZE)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        type = pinType;
        length = sizeof bytes;
        const u32 rv =
            KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &type, pin, pinLen, bytes, &length);
        return rv == KO_R_OK ? rv : KO_FAIL(rv);
    }
};

/* Slot and application of a PIN operation's handle. */
void Split(u32 handle, u32 type, u32 *slot, u32 *app)
{
    // With types 4 and 5 the handle is the slot number itself: handle 3 gives slot 3 and
    // application 0xFF. For other types both parts are unpacked from the handle, so the type must
    // be known before the handle can be read.
    if (type == 4 || type == 5) {
        *slot = handle;
        *app = 0xFF;
    } else {
        *slot = KO_HANDLE_SLOT(handle);
        *app = KO_HANDLE_APP(handle);
    }
}

// Needs the token type, which Verify takes from the slot's record, so it can run only after the
// transaction has begun. An unlisted type, such as 8, is refused before any conversion or
// verification.
bool VerifyTypeAllowed(u32 type, u32 tokenType)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 18:
        return true;
    // The one type whose answer depends on the token: it is accepted on a GM token alone.
    case 5:
        return tokenType == KO_TOKEN_GM;
    default:
        return false;
    }
}

// Serves types 6 and 7. The model fills record with what a later cached verification will present,
// and only type 6 goes on to store it.
u32 VerifyFingerprint(ko::slot::Transaction &t, u32 slot, u32 app, u32 type)
{
    TokenOps &ops = t.Ops();
    u8 record[KO_PIN_WORK_SIZE];
    ko::WipeOnExit wipe(record, sizeof record);
    u32 n = sizeof record;
    const u32 rv = KO_CALL_ENTRY(ops, pfnTokenVerifyFp, slot, app, type, 1, record, &n);
    // Type 7 never touches the cache, so its result goes back as it is, wrong-finger answers
    // included.
    if (type == 7)
        return rv;
    // A refused finger makes the cached fingerprint record (type 6) useless. The cached PIN
    // record, type 1, stays, because this answer says nothing about it.
    if (KO_IS_WRONG_PIN(rv))
        KO_CALL_ENTRY(ops, pfnTokenCachePinClear, slot, app, 6);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // The user is already verified at this point, so a failure to cache is logged and the call
    // still succeeds. With n at 0 the model gave nothing to keep.
    if (n != 0) {
        const u32 stored = SlotCachePinStore(t.Record(), static_cast<u8>(app), 6, record, n);
        if (stored != KO_R_OK)
            KO_LOG_RESULT(stored);
    }
    return KO_R_OK;
}

// Order matters here: the gate, then the transaction, then the type check that needs the slot's
// record, and only then the PIN. A caller with both a bad slot and a bad PIN therefore sees the
// slot's error.
u32 Verify(u32 handle, u32 type, const u8 *pin, u32 pinLen)
{
    u32 slot = 0, app = 0;
    Split(handle, type, &slot, &app);
    KO_TRY(ko::slot::RunGate());
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    if (!VerifyTypeAllowed(type, t.Record()->u4TokenType))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Fingerprints leave before the PIN checks, so pin and pinLen are ignored for these two types.
    if (type == 6 || type == 7)
        return VerifyFingerprint(t, slot, app, type);
    TokenOps &ops = t.Ops();
    // In mode 5 the PIN arguments are not checked, and a null PIN of length 0 goes on to the
    // conversion instead of meaning a logout.
    if (cfg->u4VerifyPinMode != 5) {
        if (pinLen == 0 && !pin) {
            /* An empty PIN logs the user out of the cache, not the card. */
            ClearUserPins(ops, slot, app);
            return KO_R_OK;
        }
        // Reached when just one of the two is missing: a length without a pointer or a pointer
        // with length 0. Both missing was the logout above.
        if (pinLen == 0 || !pin)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    Converted c;
    KO_TRY(c.From(ops, slot, type, pin, pinLen));
    u32 rv;
    // Chosen by the type the conversion answered, not by the caller's. Type 4 is a device
    // authentication, which takes no application.
    if (c.type == 4)
        rv = KO_CALL_ENTRY(ops, pfnTokenDevAuth, slot, c.bytes, c.length);
    else
        rv = KO_CALL_ENTRY(ops, pfnTokenVerifyPin, slot, app, c.type, c.bytes, c.length);
    // Only the user PIN is cached. Testing the converted type means that a caller's type 17 is
    // cached as well when the model turns it into 1.
    if (c.type == 1) {
        // The card has just refused this PIN, so both cached records are dropped rather than
        // offered again by a later cached verification.
        if (KO_IS_WRONG_PIN(rv)) {
            ClearUserPins(ops, slot, app);
        } else if (rv == KO_R_OK && pin) {
            // Stored as type 17 because c.bytes is already in the card's form; SlotCachePinStore
            // runs a conversion of its own and must be told so. A null pin, possible in mode 5, is
            // not cached.
            const u32 stored =
                SlotCachePinStore(t.Record(), static_cast<u8>(app), 17, c.bytes, c.length);
            if (stored != KO_R_OK)
                KO_LOG_RESULT(stored);
        }
    }
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

// Both PINs are converted before the card is asked to change anything, so a bad new PIN fails
// without presenting the old one for the change.
u32 Change(u32 handle, u32 type, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen)
{
    u32 slot = 0, app = 0;
    Split(handle, type, &slot, &app);
    KO_TRY(ko::slot::RunGate());
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    TokenOps &ops = t.Ops();
    Converted oldC, newC;
    u32 rv;
    switch (type) {
    case 1:
    case 2:
    case 5:
    case 17:
    case 18:
        // Outside mode 5 both PINs must be present with a length above 0. In mode 5 missing ones
        // are left to the model.
        if (cfg->u4ChangePinMode != 5 && (!oldPin || !newPin || !oldLen || !newLen))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KO_TRY(oldC.From(ops, slot, type, oldPin, oldLen));
        KO_TRY(newC.From(ops, slot, type, newPin, newLen));
        rv = KO_CALL_ENTRY(ops, pfnTokenChangePin, slot, app, oldC.type, oldC.bytes, oldC.length,
                           newC.bytes, newC.length);
        break;
    case 4:
        // The device key is replaced without presenting the old one, so an old value is an error
        // here, not ignored. The new one must be 1 to 36 bytes.
        if (oldPin || oldLen || !newPin || newLen == 0 || newLen > 36)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KO_TRY(newC.From(ops, slot, 4, newPin, newLen));
        rv = KO_CALL_ENTRY(ops, pfnTokenChangeDevAuthKey, slot, newC.bytes, newC.length);
        break;
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    // After a user PIN change the cached copy holds the old PIN; presenting it again would cost
    // the user a try. Other types leave the cache alone on success.
    if (rv == KO_R_OK) {
        if (newC.type == 1)
            ClearUserPins(ops, slot, app);
        return KO_R_OK;
    }
    // A wrong old PIN of any type handled above clears both cached user records.
    if (KO_IS_WRONG_PIN(rv))
        ClearUserPins(ops, slot, app);
    return KO_FAIL(rv);
}

// plain picks the pair of types: 2 and 1 for PINs as typed, 18 and 17 for PINs already in the
// card's form. Both PINs must use the same form.
u32 Unblock(u32 handle, EnBool plain, const u8 *adminPin, u32 adminLen, const u8 *userPin,
            u32 userLen)
{
    KO_TRY(ko::slot::RunGate());
    const u32 slot = KO_HANDLE_SLOT(handle), app = KO_HANDLE_APP(handle);
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    if (!adminPin || !adminLen || !userPin || !userLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    TokenOps &ops = t.Ops();
    Converted admin, user;
    KO_TRY(admin.From(ops, slot, plain ? 2 : 18, adminPin, adminLen));
    KO_TRY(user.From(ops, slot, plain ? 1 : 17, userPin, userLen));
    // A refusal returns from here and leaves the cache as it was. It is cleared below only once
    // the card holds a new user PIN.
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenUnblockPin, slot, app, admin.bytes, admin.length, user.bytes,
                         user.length));
    ClearUserPins(ops, slot, app);
    return KO_R_OK;
}

u32 UnblockRemote(u32 handle, const BlkRemoteAuthTag *caller, EnBool plain, const u8 *userPin,
                  u32 userLen)
{
    KO_TRY(ko::slot::RunGate());
    const u32 slot = KO_HANDLE_SLOT(handle), app = KO_HANDLE_APP(handle);
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    if (!caller || !userPin || !userLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Read once, within its 40 bytes; the model reads this copy. A hash id
    // that names no hash is a record of another shape: none of its words is
    // taken for a pointer then.
    BlkRemoteAuthTag copy;
    memcpy(&copy, caller, sizeof copy);
    const BlkRemoteAuthTag *record = &copy;
    if (!ko::slot::RemoteHashOk(copy.u4HashAlgId))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Each part counts as present only with both a pointer and a length, so a length with a null
    // pointer is the same as nothing.
    const bool first = copy.pu1AuthData && copy.u4AuthDataLen;
    const bool second = copy.pu1Value && copy.u4ValueLen;
    // Tested before the mode may be rewritten for a GM token, so a mode 0 caller must bring both
    // parts there too. Mode 1 needs only the first, which its own branch checks.
    if (copy.u4Mode == 0 && (!first || !second))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The GM model takes the form of mode 1 only: it enciphers the new PIN
    // to the card's own key and needs neither the default PIN nor the
    // challenge. A caller with the full form (mode 0, as the key manager
    // sends it on every key) is served on a GM key in that form.
    if (copy.u4Mode == 0 && t.Type() == KO_TOKEN_GM)
        copy.u4Mode = 1;
    TokenOps &ops = t.Ops();
    BlkPlatCfgTag *plat = nullptr;
    if (copy.u4Mode == 0) {
        KO_TRY(ko::slot::PlatCfg(&plat));
        Converted def, user;
        // The platform's default user PIN is converted as type 1 whatever plain says, since plain
        // describes the caller's PIN alone.
        KO_TRY(def.From(ops, slot, 1, plat->u1DefUserPin, plat->u4DefUserPinLen));
        KO_TRY(user.From(ops, slot, plain ? 1 : 17, userPin, userLen));
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenUnblockPinRemote, slot, app, record, def.bytes,
                             def.length, user.bytes, user.length));
    } else if (copy.u4Mode == 1) {
        KO_TRY(ko::slot::PlatCfg(&plat));
        // In this mode the PIN goes to the model unconverted, so the length check in From never
        // runs. The platform's maximum is the bound instead.
        if (!first || userLen > plat->u4UserPinMaxLen)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenUnblockPinRemote, slot, app, record, nullptr, 0, userPin,
                             userLen));
    } else {
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    ClearUserPins(ops, slot, app);
    return KO_R_OK;
}

u32 PinInfo(u32 handle, u32 type, u32 *maxRetry, u32 *left, EnBool *isDefault)
{
    KO_TRY(ko::slot::RunGate());
    u32 slot = 0, app = 0;
    Split(handle, type, &slot, &app);
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    // Types 4, 17 and 18 are refused although other operations accept them. Type 5 is allowed and,
    // through Split, takes a bare slot number as its handle.
    if (type != 1 && type != 2 && type != 5 && type != 6 && type != 7)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The answers land in locals first: the caller's variables change only on success, and a null
    // output pointer simply skips that value.
    u32 m = 0, l = 0, d = 0;
    KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenGetPinInfo, slot, app, type, &m, &l, &d));
    if (maxRetry)
        *maxRetry = m;
    if (left)
        *left = l;
    if (isDefault)
        *isDefault = d;
    return KO_R_OK;
}

u32 ChangeLabel(u32 slot, const char *label)
{
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(ko::slot::PlatCfg(&plat));
    if (!label)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Counts bytes, not characters, and leaves out the closing zero. In UTF-8 a label of four
    // three-byte characters counts as 12 against the platform's limits.
    const u32 length = static_cast<u32>(strlen(label));
    if (length < plat->u4LabelMinLen || length > plat->u4LabelMaxLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    TokenOps &ops = t.Ops();
    KO_TRY(
        KO_CALL_ENTRY(ops, pfnTokenChangeLabel, slot, reinterpret_cast<const u8 *>(label), length));
    /* Other processes learn of the new label through the change counters. */
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenRaiseEvent, slot, KO_EVENT_TOKEN_CHANGED));
    return KO_R_OK;
}

// Only the value 1 prints as TRUE.
const char *TrueFalse(EnBool b) { return b == 1 ? "TRUE" : "FALSE"; }

} // namespace

extern "C" {

// The log line carries the handle, type and length but not the PIN. The entry points here log and
// then leave the work to the helper of the same purpose above.
u32 SlotVerifyPin(u32 u4Handle, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen)
{
    KO_OP_ENTER_NAME("SlotVerifyPin");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4Handle = 0x%08X u4PinType = 0x%08X u4PinLen = 0x%08X", u4Handle, u4PinType,
            u4PinLen);
    return KO_OP_LEAVE(Verify(u4Handle, u4PinType, pu1Pin, u4PinLen));
}

u32 SlotChangePin(u32 u4Handle, u32 u4PinType, const u8 *pu1OldPin, u32 u4OldPinLen,
                  const u8 *pu1NewPin, u32 u4NewPinLen)
{
    KO_OP_ENTER("SlotChangePin", "u4Handle", u4Handle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4Handle = 0x%08X u4PinType = 0x%08X u4OldPinLen = 0x%08X u4NewPinLen = 0x%08X",
            u4Handle, u4PinType, u4OldPinLen, u4NewPinLen);
    return KO_OP_LEAVE(Change(u4Handle, u4PinType, pu1OldPin, u4OldPinLen, pu1NewPin, u4NewPinLen));
}

u32 SlotUnblockPinEx(u32 u4AppHandle, EnBool bPlain, const u8 *pu1AdminPin, u32 u4AdminPinLen,
                     const u8 *pu1UserPin, u32 u4UserPinLen)
{
    KO_OP_ENTER("SlotUnblockPinEx", "u4AppHandle", u4AppHandle);
    return KO_OP_LEAVE(
        Unblock(u4AppHandle, bPlain, pu1AdminPin, u4AdminPinLen, pu1UserPin, u4UserPinLen));
}

// The unblock for PINs as typed. It logs nothing itself because SlotUnblockPinEx does.
u32 SlotUnblockPin(u32 u4AppHandle, const u8 *pu1AdminPin, u32 u4AdminPinLen, const u8 *pu1UserPin,
                   u32 u4UserPinLen)
{
    return SlotUnblockPinEx(u4AppHandle, 1, pu1AdminPin, u4AdminPinLen, pu1UserPin, u4UserPinLen);
}

u32 SlotUnblockPinRemote(u32 u4AppHandle, const BlkRemoteAuthTag *pRemoteAuth, EnBool bPlain,
                         const u8 *pu1UserPin, u32 u4UserPinLen)
{
    KO_OP_ENTER("SlotUnblockPinRemote", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "bPlain = %s", TrueFalse(bPlain));
    return KO_OP_LEAVE(UnblockRemote(u4AppHandle, pRemoteAuth, bPlain, pu1UserPin, u4UserPinLen));
}

u32 SlotGetPinInfo(u32 u4AppHandle, u32 u4PinType, u32 *pu4MaxRetry, u32 *pu4RemainRetry,
                   EnBool *pbDefaultPin)
{
    KO_OP_ENTER("SlotGetPinInfo", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4PinType = 0x%08X", u4PinType);
    return KO_OP_LEAVE(PinInfo(u4AppHandle, u4PinType, pu4MaxRetry, pu4RemainRetry, pbDefaultPin));
}

u32 SlotChangeLabel(u32 u4SlotId, const char *szLabel)
{
    KO_OP_ENTER("SlotChangeLabel", "u4SlotId", u4SlotId);
    return KO_OP_LEAVE(ChangeLabel(u4SlotId, szLabel));
}

} // extern "C"
