// Device-level operations: token information, label, media id, warning
// text, random numbers, raw APDUs and the answer to reset.
#include <string.h>

#include "gm_ops.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"

namespace {

/* CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED. */
constexpr u32 kFlagsOfAnApp = 0x1 | 0x4 | 0x8;
// The short form ends where u4HasApp starts, so a version 0 caller never receives that field or
// the ones declared after it. Moving the field changes the size of the short form.
constexpr u32 kInfoV0Size = offsetof(BlkTokenInfoTag, u4HasApp); // 392

// Application part of the token information (the default application).
u32 FillAppPart(u32 slot, BlkGMTokenCtxTag *ctx, const BlkPlatCfgTag *plat, BlkTokenInfoTag *info)
{
    // Without the default application mode the flag word is just 0x400 and no application is
    // looked up.
    if (plat->u4UseDefaultApp != 1) {
        info->u4Flags = 0x400;
        return KO_R_OK;
    }
    info->u4Flags = 0;
    BlkGMAppShmTag *rec = nullptr;
    // A lookup that fails or finds no record is not an error: the caller gets KO_R_OK with u4Flags
    // 0 and u4HasApp 0. A failure of the PIN query further down does end the call.
    if (_gmGetAppInfo(ctx, 0, 0, nullptr, &rec) != KO_R_OK || !rec)
        return KO_R_OK;
    // An open application: a key with a random generator whose user PIN
    // guards its private keys (PKCS#11 clients log in on that word).
    info->u4Flags |= 0x400 | kFlagsOfAnApp;
    info->u4HasApp = 1;
    u32 left = 0, max = 0, isDefault = 0;
    KO_TRY(gmGetUserPinInfo(slot, rec, 1, &left, &max, &isDefault));
    info->u4UserPinMax = max;
    info->u4UserPinRemain = left;
    // The word is 0x40D up to here (0x400 | 0x1 | 0x4 | 0x8); with a default PIN it becomes
    // 0x8040D.
    if (isDefault)
        info->u4Flags |= 0x80000;
    return KO_R_OK;
}

// Copies the cached device record, but asks the driver for the path and GMCosGetVidPid for the
// ids. If one of these two fails, the fields set after it keep the zeros of GMTokenGetInfo's local
// record.
u32 FillDevicePart(u32 slot, const BlkGMDevCacheTag &d, BlkTokenInfoTag *info)
{
    memcpy(info->szLabel, d.szLabel, sizeof info->szLabel);
    info->u4LabelLen = d.u4LabelLen;
    // A cached length larger than the field counts as 0: the serial number is then reported empty,
    // not cut short.
    const u32 snLen = d.u4DevSnLen <= sizeof info->szSerialNumber ? d.u4DevSnLen : 0u;
    memcpy(info->szSerialNumber, d.au1DevSn, snLen);
    info->u4SerialNumberLen = snLen;
    info->u4TotalSpace = info->u4TotalSpace1 = info->u4TotalSpace2 = d.u4TotalSpace;
    info->u4FreeSpace = info->u4FreeSpace1 = info->u4FreeSpace2 = d.u4FreeSpace;
    info->u4TokenParam = d.u4AppCreateParam1;
    char path[260] = {};
    u32 pathLen = sizeof path;
    KO_TRY(DrvGet(slot, DRV_TAG_DEV_PATH, path, &pathLen));
    // The copy takes the whole size of the field, so path must be at least that large. A path that
    // fills the field loses its last byte to the terminator.
    memcpy(info->szDevPath, path, sizeof info->szDevPath);
    info->szDevPath[sizeof info->szDevPath - 1] = 0;
    memcpy(info->szManufacturer, d.szManufacturer, sizeof info->szManufacturer);
    info->u4ManufacturerLen = d.u4ManufacturerLen;
    memcpy(info->szIssuer, d.szIssuer, sizeof info->szIssuer);
    info->u4IssuerLen = d.u4IssuerLen;
    // Major goes in the high half and minor in the low half: 3 and 2 give 0x00030002.
    info->u4HwVersion = d.u4HwMajor << 16 | d.u4HwMinor;
    info->u4FwVersion = d.u4FwMajor << 16 | d.u4FwMinor;
    info->u4AlgSymCap = d.u4AlgSymCap;
    info->u4AlgAsymCap = d.u4AlgAsymCap;
    info->u4AlgHashCap = d.u4AlgHashCap;
    info->u4DevAuthAlgId = d.u4DevAuthAlgId;
    info->u4MaxEccBufferSize = d.u4MaxBufferSize - 105;
    info->u4MaxBufferSize = d.u4MaxBufferSize;
    KO_TRY(GMCosGetVidPid(slot, &info->u2Vid, &info->u2Pid));
    info->u4PinMode = d.u4PinMode;
    info->u4VerifyMode = d.u4VerifyMode;
    // The reserved words are in use: they carry the second and third creation parameters, the
    // first being in u4TokenParam.
    info->u4Reserved1 = d.u4AppCreateParam2;
    info->u4Reserved2 = d.u4AppCreateParam3;
    return KO_R_OK;
}

// Runs the application part before the device part, and the first failure ends the filling. The
// image type is set last, so it stays 0 after any failure.
u32 FillInfo(u32 slot, const BlkPlatCfgTag *plat, BlkTokenInfoTag *info)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    info->u4MinPinLen = plat->u4UserPinMinLen;
    info->u4MaxPinLen = plat->u4UserPinMaxLen;
    KO_TRY(FillAppPart(slot, ctx, plat, info));
    KO_TRY(FillDevicePart(slot, *dev, info));
    info->u4ImageType = ctx->pImage->blkHeader.u4TokenType;
    return KO_R_OK;
}

} // namespace

extern "C" u32 GMTokenGetInfo(u32 slot, BlkTokenInfoTag *info)
{
    if (!info)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    // The caller's size word says which form its record has room for: the
    // full one of version 2, or else the older one of version 0, the first
    // 392 bytes. The record is filled in a local copy and only the stated
    // form goes out, also after a failure part way.
    const bool full = info->u4Size == sizeof *info;
    // Any size other than the full one, 0 or a larger one included, selects the short form, so the
    // caller's buffer must hold at least 392 bytes.
    const u32 size = full ? (u32)sizeof *info : kInfoV0Size;
    BlkTokenInfoTag local;
    // Zeroed because the record goes out after a failure too: fields not reached must read as 0,
    // not as stack contents.
    memset(&local, 0, sizeof local);
    const u32 rv = FillInfo(slot, plat, &local);
    local.u4Size = size;
    local.u4Version = full ? 2u : 0u;
    memcpy(info, &local, size);
    return rv;
}

extern "C" u32 GMTokenChangeLabel(u32 slot, const u8 *label, u32 len)
{
    // 32 bytes is the longest label, which leaves buf its terminating zero. A null label is
    // accepted with length 0 and sets an empty one.
    if (len > 32 || (!label && len))
        return GM_R_BAD_ARG;
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    u8 buf[33] = {};
    if (len)
        memcpy(buf, label, len);
    KO_TRY(GMCosSetLabel(slot, buf, len));
    // GMTokenGetInfo takes the label from the device cache, so the old copy must go once the card
    // has accepted the new one. A refused label returns earlier and leaves the cache alone.
    gmDropDevCache(ctx);
    return KO_R_OK;
}

extern "C" u32 GMTokenChangeMediaId(u32 slot, const u8 *id, u32 len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    KO_TRY(GMCos_Ex_SetMediaId(slot, id, len));
    // The media id is cached as the serial number, the value GMTokenGetMediaId returns, so the old
    // one is cleared before the cache is dropped.
    memset(dev->au1DevSn, 0, 33);
    dev->u4DevSnLen = 0;
    gmDropDevCache(ctx);
    return KO_R_OK;
}

extern "C" u32 GMTokenGetMediaId(u32 slot, u8 *buf, u32 *len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    // Bounds the read from the cached array. Here an oversized length is an error, while
    // FillDevicePart reports an empty serial number.
    if (dev->u4DevSnLen > sizeof dev->au1DevSn)
        return KO_FAIL(KO_R_BAD_DATA);
    return ko::OutBuffer(buf, len).Give(dev->au1DevSn, dev->u4DevSnLen);
}

extern "C" u32 GMTokenSetWarningMsg(u32 slot, const char *text)
{
    const u32 n = text ? (u32)strlen(text) : 0u;
    // Null and "" both reach the driver as a null pointer with length 0. The length leaves out the
    // terminator, which GMTokenGetWarningMsg adds again.
    KO_TRY(DrvSet(slot, DRV_TAG_WARNING_MSG, n ? text : nullptr, n));
    return KO_R_OK;
}

extern "C" u32 GMTokenGetWarningMsg(u32 slot, char *buf, u32 *len)
{
    void *p = nullptr;
    u32 size = 0;
    KO_TRY(DrvGet(slot, DRV_TAG_WARNING_MSG, &p, &size));
    if (!p)
        return KO_FAIL(GM_R_NO_CONTEXT);
    ko::OutBuffer out(buf, len);
    u32 rv;
    // Room is asked for the text and its terminator, so 10 stored bytes need 11. The sum is made
    // in 64 bits because a u32 size of 0xFFFFFFFF would wrap to 0. When Room declines, rv holds
    // the answer for the caller.
    if (!out.Room((u64)size + 1, &rv))
        return rv;
    memcpy(out.Data(), p, size);
    out.Data()[size] = 0;
    return out.Commit((u64)size + 1);
}

extern "C" u32 GMTokenGenRand(u32 slot, u8 *buf, u32 len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    // The source is the hook table's pfnGenRandom, called with the slot number kept in the
    // context.
    return KO_CALL_ENTRY(hooks, pfnGenRandom, ctx->u4SlotId, 1, buf, len);
}

extern "C" u32 GMTokenSendApdu(u32 slot, u32 secure, const u8 *apdu, u32 len, u8 *resp,
                               u32 *respLen)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    // The context is not used further: the lookup stops the call before a command is sent for a
    // slot that has none. GMTokenReset and GMTokenGetVidPid do the same.
    KO_TRY(gmGetContext(slot, &ctx));
    return secure ? GMCosSendApduSm(slot, KO_GM_NO_ID, KO_GM_NO_ID, apdu, len, resp, respLen)
                  : GMCosSendApdu(slot, KO_GM_NO_ID, KO_GM_NO_ID, apdu, len, resp, respLen);
}

extern "C" u32 GMTokenReset(u32 slot, u8 *buf, u32 *len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    return GMCosReset(slot, buf, len);
}

extern "C" u32 GMTokenGetVidPid(u32 slot, u16 *vid, u16 *pid)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    return GMCosGetVidPid(slot, vid, pid);
}

extern "C" u32 GMTokenCopyOut(u32 slot, const u8 *data, u32 len, u8 *out, u32 *outLen)
{
    (void)slot;
    return ko::OutBuffer(out, outLen).Give(data, len);
}

extern "C" u32 GMCntGetKeyUsage(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *usage)
{
    (void)slot;
    (void)app;
    (void)cnt;
    // Application and container are not looked up, so the answer does not show that a key exists.
    // A keySpec of 2 gives 1 and any other value, 0 included, gives 4.
    if (!usage)
        return KO_FAIL(GM_R_BAD_ARG);
    *usage = keySpec == 2 ? 1u : 4u;
    return KO_R_OK;
}

extern "C" u32 GMAppOpen(u32 slot, const char *name, u32 *appIndex)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppNodeTag *node = nullptr;
    KO_TRY(gmOpenApp(ctx, name, &node, nullptr));
    // The index is what GMAppClose and GMAppGetId take. A caller that passes null still has the
    // application opened.
    if (appIndex)
        *appIndex = node->u4Index;
    return KO_R_OK;
}

extern "C" u32 GMAppClose(u32 slot, u32 appIndex)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    return gmCloseApp(ctx, appIndex, 0, 0);
}

extern "C" u32 GMAppGetId(u32 slot, u32 appIndex, u32 *id)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, appIndex, nullptr, &rec));
    // The lookup can succeed without a record, so rec is tested as well. A bad index is reported
    // before a null id, as the lookup runs first.
    if (!id || !rec)
        return KO_FAIL(GM_R_BAD_ARG);
    *id = rec->u4AppId;
    return KO_R_OK;
}
