// The GM hook table: the standard entries, the typed view the model reads,
// the default application parameters and the filler of root hook slot 3.
#include <string.h>

#include "gm_pins.h"
#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

// Builds the GM hook table and implements its standard entries, mainly the verify and change
// commands for PINs, plus the lookups through which the model reads the table in force.
// PlatformGMTokenOpsInit settles which table that is, and gmGetHooks then hands callers a
// zero-filled copy that carries the table's own size at most. The PIN builders take their nine
// header bytes from PinHeader and their cipher key from gmPinKey, and the key buffers are wiped on
// the way out.
template <class F>
void (*Entry(F f))(void)
{
    // The table keeps its entries under one generic pointer type. Calling one is defined only
    // after a cast back to its real signature, so an entry's place in the table has to agree with
    // the signature its reader uses.
    return reinterpret_cast<void (*)(void)>(f);
}

constexpr u32 kVerifyHeaderLen = 9;

// Header of the verify and change commands; bytes 7-8 are the application
// id, or the device-PIN selector for type 5.
u32 PinHeader(u32 slot, u32 appIndex, u32 type, const u8 tmpl[7], u8 sel0, u8 sel1, u8 *apdu)
{
    if (type != 1 && type != 2 && type != 5)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Fills bytes 0 to 6 only; the two selector bytes follow, so the caller's buffer needs nine
    // bytes.
    memcpy(apdu, tmpl, 7);
    // Type 2 keeps the template's 0 in this byte, type 1 turns it into 1.
    if (type == 1)
        apdu[3] = 0x01;
    // The device PIN belongs to no application, so appIndex is not used and neither context nor
    // application record has to exist.
    if (type == 5) {
        apdu[7] = sel0;
        apdu[8] = sel1;
        return KO_R_OK;
    }
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, appIndex, nullptr, &rec));
    // The lookup can succeed and still leave no record, so the pointer is tested apart from the
    // return code.
    if (!rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    // The low 16 bits of the id, high byte first: 0x1234 goes out as 12 34.
    apdu[7] = (u8)(rec->u4AppId >> 8);
    apdu[8] = (u8)rec->u4AppId;
    return KO_R_OK;
}

} // namespace

// Entries are found by position: inserting or moving one shifts the meaning of those after it. The
// two null places are entries this table does not supply, and a reader has to test for them before
// a call.
extern "C" const PlatformGMHooks PlatformGMHooksStd = {
    sizeof(PlatformGMHooks),
    PlatformGMTokenSendSecureApdu,
    PlatformGMTokenGetSn,
    {Entry(PlatformGMTokenGenRandom), Entry(PlatformGMTokenGetAuthData),
     Entry(PlatformGMTokenBuildVerifyPin), Entry(PlatformGMTokenBuildChangePin),
     Entry(PlatformGMTokenInitStd), nullptr, Entry(PlatformGMTokenGetAppCreateParam),
     Entry(PlatformGMTokenGetUiConfig), Entry(PlatformGMCustUiResetPressState), nullptr},
};

extern "C" u32 gmGetHooks(BlkGMHooksTag *out)
{
    const PlatformGMHooks *h = GMCosGetPlatformHooks();
    // Cleared before the table is looked at, so a caller that gets GM_R_EMPTY_HOOK holds null
    // entries and not stack rubbish.
    memset(out, 0, sizeof *out);
    if (!h)
        return KO_FAIL(GM_R_EMPTY_HOOK);
    // The smaller of the two sizes wins. A table built with fewer entries leaves the tail of the
    // view null, and a longer one is cut at the view's end.
    const u64 size = h->m_u8Size < sizeof *out ? h->m_u8Size : sizeof *out;
    memcpy(out, h, (size_t)size);
    return KO_R_OK;
}

extern "C" u32 gmGetDefaultAppParam(u32 slot, BlkGMAppParamTag *out)
{
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    // An entry in the table takes precedence; without one the configuration store supplies the
    // values.
    if (hooks.pfnGetDefaultAppParam)
        return hooks.pfnGetDefaultAppParam(slot, out);
    return PlatformGMTokenGetDefaultAppParam(slot, out);
}

extern "C" u32 PlatformGMTokenOpsInit(struct TokenOps *table)
{
    // A table in force without model entries (the card layer's default)
    // gives way to the standard one; a product's own table stays.
    const PlatformGMHooks *h = GMCosGetPlatformHooks();
    bool hasModelEntries = false;
    // One non-null entry is enough to keep the table that is already set.
    for (auto *e : h->m_pfnEntry)
        hasModelEntries = hasModelEntries || e;
    if (!hasModelEntries)
        GMCosSetPlatformHooks(&PlatformGMHooksStd);
    return GMTokenOpsInit(table);
}

extern "C" u32 PlatformGMTokenGenRandom(u32 slot, u32 secure, u8 *out, u32 len)
{
    return secure ? GMCosGenRandomSm(slot, out, len) : GMCosGenRandom(slot, out, len);
}

extern "C" u32 PlatformGMTokenGetAuthData(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    // The length is needed in each case: a null out asks for the size, a short buffer is refused,
    // and both are told 16.
    if (!outLen)
        return KO_FAIL(GM_R_BAD_ARG);
    if (!out) {
        *outLen = 16;
        return KO_R_OK;
    }
    if (*outLen < 16) {
        *outLen = 16;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    u8 key[16], block[16] = {0x08, 0x00};
    // Set up before the key is filled, so the early returns of the calls below wipe it too.
    ko::WipeOnExit wipeKey(key, sizeof key);
    KO_TRY(gmPinKey(pin, len, key));
    KO_TRY(GMCosGenRandom(slot, block + 2, 8));
    // The plain block is now 08 00, eight random bytes, 80 and five zero bytes, 16 in all, so it
    // is encrypted without further padding.
    block[10] = 0x80;
    u32 n = 16;
    KO_TRY(KoSymmEncEcb(0x400, key, block, 16, out, &n));
    *outLen = 16;
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenBuildVerifyPin(u32 slot, u32 appIndex, u32 type, const u8 *pin,
                                             u32 len, u8 *apdu, u32 *apduLen)
{
    // The last byte, 0x12, is 18: two selector bytes plus the 16 cipher bytes. It must change if
    // either part does.
    static const u8 kTmpl[7] = {0x80, 0x18, 0x00, 0x00, 0x00, 0x00, 0x12};
    if (!apdu || !apduLen || *apduLen < kVerifyHeaderLen + 16)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 hdr[kVerifyHeaderLen];
    KO_TRY(PinHeader(slot, appIndex, type, kTmpl, 0xE1, 0x10, hdr));
    if (type == 5)
        hdr[1] = 0x33;
    u8 key[16], block[16] = {};
    ko::WipeOnExit wipeKey(key, sizeof key);
    KO_TRY(gmPinKey(pin, len, key));
    // For type 5 the random bytes open the block and eight zeros follow. The other types use the
    // layout of PlatformGMTokenGetAuthData, with the random bytes from offset 2.
    u8 *rnd = type == 5 ? block : block + 2;
    if (type != 5)
        block[0] = 0x08;
    KO_TRY(GMCosGenRandom(slot, rnd, 8));
    if (type != 5)
        block[10] = 0x80;
    u32 n = 16;
    KO_TRY(KoSymmEncEcb(0x400, key, block, 16, apdu + kVerifyHeaderLen, &n));
    // The header and the length are handed out only after the encryption has succeeded.
    memcpy(apdu, hdr, kVerifyHeaderLen);
    *apduLen = kVerifyHeaderLen + 16;
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenBuildChangePin(u32 slot, u32 appIndex, u32 type, const u8 *oldPin,
                                             u32 oldLen, const u8 *newPin, u32 newLen, u8 *apdu,
                                             u32 *apduLen)
{
    static const u8 kTmpl[7] = {0x84, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (!apdu || !apduLen)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 hdr[kVerifyHeaderLen];
    KO_TRY(PinHeader(slot, appIndex, type, kTmpl, 0xE2, 0x14, hdr));
    // The device PIN uses another command, so the first two template bytes are replaced; the
    // selector is already in place.
    if (type == 5) {
        hdr[0] = 0x80;
        hdr[1] = 0x33;
    }
    u8 key[16];
    ko::WipeOnExit wipeKey(key, sizeof key);
    KO_TRY(gmPinKey(oldPin, oldLen, key));
    if (type != 5)
        return gmBuildPinApdu(slot, hdr, key, newPin, newLen, apdu, apduLen);
    // Device PIN: the new PIN key under the old one, MAC over the cipher alone.
    if (*apduLen < kVerifyHeaderLen + 16 + 4)
        return KO_FAIL(GM_R_BAD_ARG);
    u8 newKey[16];
    ko::WipeOnExit wipeNew(newKey, sizeof newKey);
    KO_TRY(gmPinKey(newPin, newLen, newKey));
    memcpy(apdu, hdr, kVerifyHeaderLen);
    // The length byte covers two selector bytes, 16 cipher bytes and 4 MAC bytes, 22 in all. The
    // template leaves it 0.
    apdu[6] = 16 + 6;
    u32 n = 16;
    KO_TRY(KoSymmEncEcb(0x400, key, newKey, 16, apdu + kVerifyHeaderLen, &n));
    KO_TRY(gmAppendMac(slot, key, apdu, kVerifyHeaderLen + 16, kVerifyHeaderLen, apduLen));
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenGetAppCreateParam(u32 slot, const char *name, u32 *first, u32 *second)
{
    (void)slot;
    (void)name;
    // Both values are fixed, whatever the slot or name, and either pointer may be null.
    if (first)
        *first = 0;
    if (second)
        *second = 0x10103;
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenGetUiConfig(u32 slot, u32 tipType, u32 *timeOut, u32 *closable)
{
    (void)slot;
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    u32 t = 0, c = 0;
    // Types 15 and 16 map to entries 0 and 1 of the extra tips; other types answer 0 for both
    // values. The configuration is read first in either case, so its failure is returned for any
    // type.
    if (tipType == 15 || tipType == 16) {
        const BlkPlatTipTag &tip = plat->blkTipExt[tipType - 15];
        t = tip.u4Countdown;
        c = tip.u4Closable;
    }
    if (timeOut)
        *timeOut = t;
    if (closable)
        *closable = c;
    return KO_R_OK;
}

extern "C" u32 PlatformGMTokenGetDefaultAppParam(u32 slot, BlkGMAppParamTag *out)
{
    (void)slot;
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    // The PINs are the deployment values of the configuration store.
    if (plat->u4DefUserPinLen > sizeof out->au1UserPin ||
        plat->u4DefSoPinLen > sizeof out->au1AdminPin)
        return KO_FAIL(GM_R_BAD_ARG);
    memset(out, 0, sizeof *out);
    memcpy(out->szAppName, plat->szDefAppName, strnlen(plat->szDefAppName, 32));
    memcpy(out->au1UserPin, plat->u1DefUserPin, plat->u4DefUserPinLen);
    out->u4UserPinLen = plat->u4DefUserPinLen;
    out->u4UserPinMinLen = plat->u4UserPinMinLen;
    out->u4UserPinMaxLen = plat->u4UserPinMaxLen;
    // The retry counts and the file rights are constants here, while the name, the PINs and their
    // length limits come from the configuration.
    out->u4UserPinRetry = 6;
    memcpy(out->au1AdminPin, plat->u1DefSoPin, plat->u4DefSoPinLen);
    out->u4AdminPinLen = plat->u4DefSoPinLen;
    out->u4AdminPinMinLen = plat->u4SoPinMinLen;
    out->u4AdminPinMaxLen = plat->u4SoPinMaxLen;
    out->u4AdminPinRetry = 14;
    out->u4CreateFileRights = 0x11;
    return KO_R_OK;
}
