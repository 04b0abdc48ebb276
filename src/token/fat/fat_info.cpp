/* Token information and formatting: FatTokenGetInfo fills the token
 * information record from the image, FatTokenInit formats the key with the
 * card's command, shows the confirmation window while the key waits for its
 * button, and reloads the image. */
#include <string.h>

#include "fat_fs.h"
#include "fat_confirm.h"
#include "fat_hooks.h"
#include "fat_rules.h"
#include "ko/runtime.h"

namespace fat {
namespace {

// Byte sizes of the two record layouts a caller may have: FatTokenGetInfo copies out 588 or 392
// bytes.
constexpr u32 kInfoV2 = 588, kInfoV1 = 392;
constexpr u32 kAnswerRoom = 1024;
constexpr u32 kInitialPinBit = 0x80000;
// Packs the letters with the first one highest. Three letters fill 24 bits rather than leaving a
// zero byte at the end: NUSK gives 0x4E55534B, RQW gives 0x525157.
constexpr u32 Code(char a, char b, char c, char d = 0)
{
    return d ? u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | u32(d)
             : u32(a) << 16 | u32(b) << 8 | u32(c);
}
constexpr u32 kNusk = Code('N', 'U', 'S', 'K'), kRqw = Code('R', 'Q', 'W');

/* Device-authentication algorithm word of the configuration. */
u32 DevAuthAlg(u32 word, u32 *out)
{
    struct Pair {
        u32 from, to;
    };
    static const Pair kUpper[] = {{0x400, 0x400},   {0x200, 0x100},   {0x100, 0x200},
                                  {0x80000100u, 1}, {0x80000200u, 2}, {0x80000400u, 4}};
    static const Pair kLow[] = {{1, 0}, {2, 1}, {16, 4}};
    const Pair *upper = nullptr, *low = nullptr;
    for (const Pair &p : kUpper)
        if (p.from == (word & ~0xFFu))
            upper = &p;
    for (const Pair &p : kLow)
        if (p.from == (word & 0xFFu))
            low = &p;
    if (!upper)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    if (!low)
        return KO_FAIL(0x0A000003u);
    *out = upper->to << 8 | low->to;
    return KO_R_OK;
}

/* The configuration's texts are 64-byte fields: their text always fits the
 * record's 64-byte fields. */
void CopyText(const char *text, char *out, u32 *outLen)
{
    const u32 n = static_cast<u32>(strnlen(text, 64));
    memcpy(out, text, n);
    *outLen = n;
}

// Fills a record that the caller has zeroed. Success alone does not mean a usable record: an
// unformatted token also returns KO_R_OK, with formatted false and only the device fields set.
// formatted turns true at the very end, after every step that can fail.
u32 FillInfo(u32 slot, BlkTokenInfoTag *info, bool *formatted)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    KO_TRY(DevAuthAlg(plat->u4DevAuthSetting, &info->u4DevAuthAlgId));
    // A nonzero u4SnSource takes the context's serial as it is; otherwise the chip serial is
    // written out as hex text.
    if (plat->u4SnSource) {
        info->u4SerialNumberLen = ctx->m_u4SnLen < 32 ? ctx->m_u4SnLen : 32;
        memcpy(info->szSerialNumber, ctx->m_au1Sn, info->u4SerialNumberLen);
    } else {
        char hex[2 * 32 + 1] = {};
        // Two digits a byte make at most 30 characters from 15 bytes, which stays within the 31
        // allowed below.
        const u32 snLen = ctx->m_u4ChipSnLen < 15 ? ctx->m_u4ChipSnLen : 15;
        const u32 n = KoHex2AscNoZeroLeading(ctx->m_au1ChipSn, snLen, hex);
        info->u4SerialNumberLen = n < 31 ? n : 31;
        memcpy(info->szSerialNumber, hex, info->u4SerialNumberLen);
    }
    const BlkCosInfoTag &cos = ctx->m_au1CosInfo;
    info->u4TotalSpace = cos.u4CosSpace;
    // The bytes are reordered: version bytes 3, 1, 2 give 0x010203.
    info->u4CardVersion =
        u32(cos.au1CosVersion[1]) << 16 | u32(cos.au1CosVersion[2]) << 8 | cos.au1CosVersion[0];
    u32 pathSize = sizeof info->szDevPath;
    KO_TRY(DrvGet(slot, DRV_TAG_DEV_PATH, info->szDevPath, &pathSize));

    *formatted = false;
    if (!ctx->m_pShm ||
        !(reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm)->u4Flags & KO_FAT_IMG_FORMATTED) ||
        !ctx->m_pu2Fat) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "FatTokenGetInfo NOT-FMT not-find-55AA");
        return KO_R_OK;
    }
    /* Only a token record the card says is not there makes an unformatted
     * token: one that could not be read (the key gone) is a failure, or a
     * key being pulled out would pass for a blank one. */
    const u32 loaded = fatLoadTokenRecord(ctx);
    if (loaded != KO_R_OK && loaded != KO_R_FAT_NOT_FOUND && !Unreadable(loaded))
        return KO_FAIL(loaded);
    if (loaded != KO_R_OK) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "FatTokenGetInfo NOT-FMT not-find-file-F001");
        return KO_R_OK;
    }
    BlkFatShmHeaderTag *h = reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
    const u8 *rec = h->au1TokenInfo;
    // The label occupies bytes 4 to 35 of the token record and its length is byte 36; the cap of
    // 32 keeps a bad length from copying past the label.
    info->u4LabelLen = rec[36] < 32 ? rec[36] : 32;
    memcpy(info->szLabel, rec + 4, info->u4LabelLen);
    info->u4MinPinLen = rec[53];
    info->u4MaxPinLen = rec[52];
    info->u4TokenParam = rec[40];
    u32 pinFlags = 0;
    KO_TRY(fatGetPinInfoCached(ctx, 1, &info->u4UserPinRemain, &info->u4UserPinMax, &pinFlags));
    KO_TRY(fatGetFreeSize(ctx, &info->u4FreeSpace1, &info->u4FreeSpace2));
    info->u4FreeSpace = info->u4FreeSpace1 + info->u4FreeSpace2;
    info->u4Flags = Le32(rec + 44) | 0x400u;
    // On these cards the live PIN state decides the bit: it is cleared when bit 0 of pinFlags is
    // set, and set otherwise. Other cards keep the bit as the token record stores it.
    if (ctx->m_u2CosVer > 0x1FF || ctx->m_u4CustCode == kNusk || ctx->m_u4CustCode == kRqw) {
        info->u4Flags =
            (pinFlags & 1u) ? info->u4Flags & ~kInitialPinBit : info->u4Flags | kInitialPinBit;
    }
    Geometry g;
    Derive(ctx->m_pHeader, &g);
    info->u4TotalSpace2 = g.a2 * g.cluster;
    // Certificate blocks lie outside the clusters of the first area, so their space is added
    // separately.
    info->u4TotalSpace1 = g.a1 * g.cluster + g.certBlocks * g.certBlockSize;
    info->u4HasApp = 1;
    CopyText(plat->szManufacturer, info->szManufacturer, &info->u4ManufacturerLen);
    CopyText(plat->szIssuer, info->szIssuer, &info->u4IssuerLen);
    info->u4HwVersion = info->u4FwVersion = ctx->m_u2CosVer;
    info->u4AlgSymCap = 0x73605;
    info->u4AlgAsymCap = 0xF;
    info->u4AlgHashCap = 0x26;
    info->u4MaxEccBufferSize = 0x797;
    info->u4MaxBufferSize = 0x80000000u;
    KO_TRY(CosGetVidPid(slot, &info->u2Vid, &info->u2Pid));
    info->u4PinMode = cfg->u4VerifyPinMode == 5 ? 4 : 1;
    info->u4VerifyMode = cfg->u4Is1GKey == 0 ? 3 : 2;
    // A zero header byte is reported as all ones, the same value u4Reserved2 gets.
    info->u4Reserved1 = ctx->m_pHeader[153] ? ctx->m_pHeader[153] : 0xFFFFFFFFu;
    info->u4Reserved2 = 0xFFFFFFFFu;
    info->u4ImageType = h->u4TokenType;
    *formatted = true;
    return KO_R_OK;
}

/* Tips of the format window: the format asked, the key waits for a press. */
constexpr u32 kTipFormat = 2, kTipPressKey = 5;

/* The format as the card runs it: the window, the command that the send
 * step builds, the wait for the key, the card's final answer and the image
 * reloaded. The answer goes out when the caller gave room for it. */
template <class Send>
u32 Format(u32 slot, Send send, u8 *out, u32 *outLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    u32 countdown = 0, closable = 0;
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, slot, kTipFormat, &countdown, &closable));
    // Checked before the window opens and anything is sent: without an image there is nothing to
    // reload after the format.
    if (!ctx->m_pShm)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    Confirmation window(slot);
    KO_TRY(window.Begin(kTipFormat, closable, cfg->u4Is1GKey));
    u8 answer[kAnswerRoom];
    u32 answerLen = sizeof answer;
    // The result is kept rather than returned at once, because the window has to be ended first on
    // failure too.
    u32 rv = send(answer, &answerLen);
    window.SetCountdown(countdown);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "sendFmtApdu u4Result: 0x%08X", rv);
    // These two codes mean the card has not finished, so the final answer must be waited for; only
    // the first changes the tip to the key press. Any other result, success included, is already
    // final and skips the wait.
    if (rv == 0xE0619083u || rv == 0xE0619085u) {
        if (rv == 0xE0619083u)
            window.SetTip(kTipPressKey);
        // send may have lowered answerLen to the size of its own answer; Wait needs the full room
        // again.
        answerLen = sizeof answer;
        rv = window.Wait(answer, &answerLen);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "after UiShowPrompting u4Result: 0x%08X", rv);
    }
    window.End();
    // An aborted window does not settle whether the card formatted. The reload is best effort: its
    // result is dropped and rv still decides what the caller sees.
    if (window.Aborted()) {
        /* Whatever the key did with the format, the image follows the card. */
        if (CosRefreshCardInfo(slot) == KO_R_OK)
            ReloadImage(ctx, false);
    }
    // Turns the card's cancel code into the cancel result used by the slot layer, as UserCancelled
    // does for key generation.
    if (rv == 0xE0616FF8u)
        rv = KO_R_SLOT_CANCELLED;
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // Must come before the next check, which indexes answer from its end by answerLen.
    if (answerLen > sizeof answer)
        return KO_FAIL(KO_R_BAD_DATA);
    if (answerLen > 2 && (answer[answerLen - 2] != 0x90 || answer[answerLen - 1] != 0x00))
        return KO_FAIL(0xE0603009u);
    // Init passes null for both pointers, so a local format drops the card's answer here.
    if (out && outLen)
        KO_TRY(KoGetReturnData(answer, answerLen, out, outLen));
    // The card information is refreshed first, then the context's copy, from which FillInfo takes
    // total space and card version, and the image last. Skipping these steps would leave the
    // context describing the token as it was before the format.
    KO_TRY(CosRefreshCardInfo(slot));
    KO_TRY(CosGetCosInfo(slot, reinterpret_cast<u8 *>(&ctx->m_au1CosInfo)));
    KO_TRY(ReloadImage(ctx, false));
    return KO_R_OK;
}

// Local format: the command comes from the hook table's pfnSendFmtApdu, which is sendFmtApdu in
// the standard table. param is not checked here; a null one reaches the hook with the window
// already open.
u32 Init(u32 slot, const BlkInitTokenParamTag *param)
{
    return Format(
        slot,
        [&](u8 *answer, u32 *answerLen) {
            return KO_CALL_ENTRY(Hooks(), pfnSendFmtApdu, slot, param, answer, answerLen);
        },
        nullptr, nullptr);
}

// Remote format: shares the window, wait and reload with Init but sends through a remote hook and
// can return the card's answer. The authorisation data is checked and its hash code read before
// Format starts, so bad data shows no window.
u32 InitRemote(u32 slot, const void *remote, const BlkInitTokenParamTag *param, u8 *out,
               u32 *outLen)
{
    if (!remote)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 code = 0;
    KO_TRY(fatPlatSignHashCode(remote, &code));
    using RemoteFormat = u32 (*)(u32, u32, const void *, const BlkInitTokenParamTag *, u8 *, u32 *);
    // The entry is stored under a general type, so whoever fills it must supply a function with
    // exactly this signature; the cast checks nothing.
    const auto hook = reinterpret_cast<RemoteFormat>(Hooks().pfnRemote[1]);
    return Format(
        slot,
        [&](u8 *answer, u32 *answerLen) {
            // Tested inside the send step, so Format still ends the window when the entry is
            // empty.
            if (!hook)
                return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
            return hook(slot, code, remote, param, answer, answerLen);
        },
        out, outLen);
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" {

// Builds the record locally and copies out only as much as the caller's layout holds. A u4Size of
// 588 selects the full record with version 2; any other value gets the first 392 bytes, version 0
// and a logged warning.
u32 FatTokenGetInfo(u32 u4SlotId, BlkTokenInfoTag *pblkTokenInfo)
{
    if (!pblkTokenInfo)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        u32 size = kInfoV2, version = 2;
        if (pblkTokenInfo->u4Size != kInfoV2) {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "FatTokenGetInfo() warning!!! sizeof(*pblkTokenInfo)=0x%08X, not the new "
                    "BlkTokenInfo size(%d)",
                    pblkTokenInfo->u4Size, kInfoV2);
            size = kInfoV1;
            version = 0;
        }
        // The full layout is always filled here, never in the caller's memory, since a caller with
        // the 392-byte record has no room for the later fields.
        BlkTokenInfoTag local;
        memset(&local, 0, sizeof local);
        bool formatted = false;
        KO_TRY(FillInfo(u4SlotId, &local, &formatted));
        // The caller sees success but its record is left untouched, so it should be cleared
        // beforehand if an unformatted token is to be recognised.
        if (!formatted)
            return KO_R_OK;
        local.u4Size = size;
        local.u4Version = version;
        memcpy(pblkTokenInfo, &local, size);
        return KO_R_OK;
    });
}

u32 FatTokenInit(u32 u4SlotId, const BlkInitTokenParamTag *pblkInitParam)
{
    return ko::Guard(__FILE__, __LINE__, [&] { return Init(u4SlotId, pblkInitParam); });
}

// The card's answer is returned only when both pu1Resp and pu4RespLen are given; with either one
// null the format runs without it.
u32 FatTokenInitRemote(u32 u4SlotId, const void *pvRemoteAuth,
                       const BlkInitTokenParamTag *pblkInitParam, u8 *pu1Resp, u32 *pu4RespLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return InitRemote(u4SlotId, pvRemoteAuth, pblkInitParam, pu1Resp, pu4RespLen);
    });
}

// Reads the whole token record to obtain the label, so it costs as much as FatTokenGetInfo and
// fails for the same reasons.
u32 PlatformFatGetTokenLabel(u32 slot, u8 *out, u32 *length)
{
    if (!length)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkTokenInfoTag info;
    // FatTokenGetInfo leaves the record alone for an unformatted token; the zeros then stand for
    // an empty label instead of stack contents.
    memset(&info, 0, sizeof info);
    // Selects the full layout; left at 0 the call would log a size warning and return the shorter
    // record.
    info.u4Size = kInfoV2;
    KO_TRY(FatTokenGetInfo(slot, &info));
    return KoGetReturnData(info.szLabel, info.u4LabelLen, out, length);
}

} // extern "C"
