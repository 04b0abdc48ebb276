/* The FAT model's operations on the key as a device: vendor and product id,
 * label, card parameter, extended device parameters, display time-out,
 * language and character set, warning text, protection key, media id, raw
 * APDUs and reset. Most forward one vendor card command; the parameter,
 * time-out and protection-key writes wait for the key's button. */
#include <string.h>
#include <time.h>

#include "fat_confirm.h"
#include "fat_fs.h"
#include "fat_hooks.h"
#include "ko/driver.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"

using namespace fat;

namespace {

constexpr u32 kTipSetParam = 13, kTipSignTimeOut = 14, kTipProtectKey = 6;
/* The countdown kind hook 17 gives for the display time-out window. */
constexpr u32 kTimeOutCountdownKind = 4;
constexpr u32 kLabelMax = 32;
constexpr u32 kProtectKeyMax = 249;
constexpr u32 kAppDataRoom = 128;
constexpr u32 kAnswerRoom = 256;
constexpr u32 Code(char a, char b, char c, char d)
{
    return u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | u32(d);
}
constexpr u32 kHwld = Code('H', 'W', 'L', 'D');
/* Stored by the card behind the version block, never read back by us. */
constexpr u8 kProtectKeyFiller[4] = {0x4B, 0x4F, 0x50, 0x4B};

// The status 0xE0616FF8 becomes KO_R_SLOT_CANCELLED; other results pass through unchanged.
u32 CancelledAtKey(u32 rv) { return rv == 0xE0616FF8u ? KO_R_SLOT_CANCELLED : rv; }

/* The extended device parameters, the first 28 bytes of the 512. */
#pragma pack(push, 1)
struct ParamEx {
    u32 reserved;
    u8 display;
    u32 cosCap;
    u8 appDataByte;
    u16 cosVer;
    u16 vid;
    u16 pid;
    u32 rsaHashLimit;
    u32 sm2Hash;
    u32 countdown;
};
#pragma pack(pop)
// FatTokenGetParamEx copies the structure to the caller's memory as it stands, so a resized field
// would move the ones after it. Packed, cosVer sits at 4 + 1 + 4 + 1 = 10 and rsaHashLimit at 10 +
// 2 + 2 + 2 = 16.
static_assert(sizeof(ParamEx) == 28, "extended device parameters");
static_assert(offsetof(ParamEx, cosVer) == 10, "card-OS version");
static_assert(offsetof(ParamEx, rsaHashLimit) == 16, "RSA hash limit");

u32 RsaHashLimit(const BlkTokenCfgTag &cfg)
{
    static const u32 kLimits[4] = {0x80000002u, 0x80000003u, 0x80000004u, 0x80000005u};
    // Entries 1 to 4 of au4CosFeature2 are tried in order and the first zero one decides. With 1
    // and 2 set and 3 zero, i is 2 and the limit is 0x80000004; with all four set the result is 0.
    for (u32 i = 0; i < 4; ++i) {
        if (cfg.au4CosFeature2[i + 1] == 0)
            return kLimits[i];
    }
    return 0;
}

/* "01" to "99" as two ASCII digits, first in the high byte; "99" wraps to "01". */
u16 NextVersion(u16 old)
{
    // "09" arrives as 0x3039 and leaves as "10", 0x3130. If either byte is not a digit, the old
    // version counts as 0 and the next one is "01".
    const int hi = (old >> 8) - '0', lo = (old & 0xFF) - '0';
    int v = (hi >= 0 && hi <= 9 && lo >= 0 && lo <= 9 ? hi * 10 + lo : 0) + 1;
    if (v > 99)
        v = 1;
    return static_cast<u16>(('0' + v / 10) << 8 | ('0' + v % 10));
}

} // namespace

extern "C" {

u16 fatNextProtectKeyVersion(u16 old) { return NextVersion(old); }

u32 FatTokenGetVidPid(u32 u4SlotId, u16 *pu2Vid, u16 *pu2Pid)
{
    u16 vid = 0, pid = 0;
    KO_TRY(CosGetVidPid(u4SlotId, &vid, &pid));
    if (pu2Vid)
        *pu2Vid = vid;
    if (pu2Pid)
        *pu2Pid = pid;
    return KO_R_OK;
}

u32 FatTokenGetRemoteAuthParam(u32 u4SlotId, u32, u32 u4RemoteOp, u8 *pu1Data, u32,
                               u32 *pu4ParamLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(u4SlotId, &ctx));
    using RemoteParam = u32 (*)(u32, u32, u8 *, u32 *);
    // The entry is cast to this signature by hand, so the compiler cannot check it against the
    // function stored there. The unnamed parameters are not passed on.
    const auto hook = reinterpret_cast<RemoteParam>(Hooks().pfnRemote[0]);
    if (!hook)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    return hook(u4SlotId, u4RemoteOp, pu1Data, pu4ParamLen);
}

u32 FatTokenGetParamEx(u32 u4SlotId, void *pvParamEx)
{
    if (!pvParamEx)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(u4SlotId, &ctx));
    // p is filled first and copied at the very end, so a failing call leaves the caller's buffer
    // alone. Only the first 28 bytes of that buffer are written.
    ParamEx p;
    memset(&p, 0, sizeof p);
    KO_TRY(FatTokenGetVidPid(u4SlotId, &p.vid, &p.pid));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(u4SlotId, &cfg));
    u8 appData[kAppDataRoom] = {};
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetAppData, u4SlotId, appData, sizeof appData));
    // A key with u4Is1GKey equal to 1 is not asked for a countdown, and the field stays 0.
    if (cfg->u4Is1GKey != 1) {
        u32 countdown = 0, closable = 0;
        KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, u4SlotId, 1, &countdown, &closable));
        p.countdown = countdown;
    }
    p.display = static_cast<u8>(cfg->u4Is1GKey);
    p.cosCap = ctx->m_u4CosCap;
    p.appDataByte = appData[5];
    p.cosVer = ctx->m_u2CosVer;
    p.rsaHashLimit = RsaHashLimit(*cfg);
    p.sm2Hash = 0x80000006u;
    memcpy(pvParamEx, &p, sizeof p);
    return KO_R_OK;
}

u32 FatTokenGetProtectKeyInfo(u32 u4SlotId, void *pvKeyInfo)
{
    if (!pvKeyInfo)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 values[2] = {};
    u8 time14[14] = {};
    KO_TRY(CosGetProtectKeyInfo(u4SlotId, values, time14));
    u8 *out = static_cast<u8 *>(pvKeyInfo);
    // The caller needs room for 18 bytes: two 16-bit values and then the 14-byte time.
    memcpy(out, values, sizeof values);
    memcpy(out + sizeof values, time14, sizeof time14);
    return KO_R_OK;
}

u32 FatTokenUpdateProtectKey(u32 u4SlotId, const void *pvProtectKey)
{
    if (!pvProtectKey)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    if (ctx->m_u4CustCode != kHwld)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    const u8 *rec = static_cast<const u8 *>(pvProtectKey);
    u32 keyLen = 0;
    // The record holds the key's length at offset 4 and its bytes from offset 8. memcpy reads the
    // length because pvProtectKey may not be aligned for a u32.
    memcpy(&keyLen, rec + 4, sizeof keyLen);
    if (keyLen > kProtectKeyMax)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const BlkCosDataTag key{keyLen, rec + 8};
    BlkCosProtectKeyTag version;
    const BlkCosProtectKeyTag *block = nullptr;
    // Only a 24-byte key on card-OS version 0x200 or later gets a version block; otherwise block
    // stays null.
    if (keyLen == 24 && ctx->m_u2CosVer >= 0x200) {
        u16 values[2] = {};
        u8 time14[14] = {};
        KO_TRY(CancelledAtKey(CosGetProtectKeyInfo(u4SlotId, values, time14)));
        memset(&version, 0, sizeof version);
        version.m_u2Id = NextVersion(values[0]);
        const time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        char text[64];
        snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        memcpy(version.m_u1Key, text, sizeof version.m_u1Key);
        memcpy(version.m_u1Tail, kProtectKeyFiller, sizeof version.m_u1Tail);
        block = &version;
    }
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(u4SlotId, &cfg));
    u32 countdown = 0, closable = 0;
    // The settings are read before the window opens, so a failure here returns with no window to
    // close.
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, u4SlotId, kTipProtectKey, &countdown, &closable));
    Confirmation window(u4SlotId);
    KO_TRY(window.Begin(kTipProtectKey, closable, cfg->u4Is1GKey));
    u32 rv = CosUpdateProtectKey(u4SlotId, &key, block);
    window.SetCountdown(countdown);
    // A result with 0xE061 in the high half carries the card's status in the low half. Statuses
    // 9082, 909x and 90Ax mean the key is waiting for its button, so 0xE0619095 leads to Wait,
    // whose result replaces rv. Any other result stands.
    const u32 sw = rv & 0xFFFFu;
    if ((rv & 0xFFFF0000u) == 0xE0610000u &&
        (sw == 0x9082 || (sw & 0xFFF0) == 0x9090 || (sw & 0xFFF0) == 0x90A0)) {
        u8 answer[kAnswerRoom];
        u32 answerLen = sizeof answer;
        rv = window.Wait(answer, &answerLen);
    }
    // The window is closed before rv is judged, so an error does not leave it open.
    window.End();
    rv = CancelledAtKey(rv);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 FatTokenChangeLabel(u32 u4SlotId, const u8 *pu1Label, u32 u4Len)
{
    if (u4Len > kLabelMax || (!pu1Label && u4Len))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    // The field is 33 bytes: the label padded with zeros to 32, then its length. A label of 5
    // bytes leaves bytes 5 to 31 zero and puts 5 in byte 32, so nothing of a longer old label
    // survives.
    u8 field[kLabelMax + 1] = {};
    if (u4Len)
        memcpy(field, pu1Label, u4Len);
    field[kLabelMax] = static_cast<u8>(u4Len);
    SlotCard card(u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    KO_TRY(v.SelectCardFile(KO_FAT_FILE_AREA1));
    DirItem item;
    KO_TRY(v.Select(KO_FAT_ID_TOKEN_INFO, nullptr, 0, 1, &item));
    KO_TRY(v.Write(4, sizeof field, field));
    // The token info cached in shared memory no longer matches the card, so its valid bit is
    // dropped. This comes after the write, so a failed write leaves the bit and the event counters
    // as they were.
    v.Head()->u4CacheValid &= ~KO_FAT_CACHE_TOKEN_INFO;
    fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
    return KO_R_OK;
}

u32 FatTokenGetCharSetList(u32 u4SlotId, u32 *pu4List, u32 *pu4Count)
{
    return CosGetCharSetList(u4SlotId, pu4List, pu4Count);
}
u32 FatTokenGetCharSet(u32 u4SlotId, u32 *pu4CharSet)
{
    return CosGetCharSet(u4SlotId, pu4CharSet);
}
u32 FatTokenSetCharSet(u32 u4SlotId, u32 u4CharSet)
{
    return CosSetCharSet(u4SlotId, static_cast<u8>(u4CharSet));
}
u32 FatTokenGetLangIdList(u32 u4SlotId, u32 *pu4List, u32 *pu4Count)
{
    return CosGetLangIdList(u4SlotId, pu4List, pu4Count);
}
u32 FatTokenGetLangId(u32 u4SlotId, u32 *pu4LangId) { return CosGetLangId(u4SlotId, pu4LangId); }
u32 FatTokenSetLangId(u32 u4SlotId, u32 u4LangId)
{
    return CosSetLangId(u4SlotId, static_cast<u8>(u4LangId));
}

u32 FatTokenSetWarningMsg(u32 u4SlotId, const char *pszText)
{
    const u32 n = pszText ? KoStrlen(pszText) : 0u;
    // A null and an empty text are sent alike, as a null pointer with length 0.
    KO_TRY(DrvSet(u4SlotId, DRV_TAG_WARNING_MSG, n ? pszText : nullptr, n));
    return KO_R_OK;
}

u32 FatTokenGetWarningMsg(u32 u4SlotId, char *pszBuf, u32 *pu4Len)
{
    void *p = nullptr;
    u32 size = 0;
    KO_TRY(DrvGet(u4SlotId, DRV_TAG_WARNING_MSG, &p, &size));
    return KoGetReturnString(p, p ? size : 0, pszBuf, pu4Len);
}

u32 FatTokenGetMediaId(u32 u4SlotId, u8 *pu1Buf, u32 *pu4Len)
{
    u16 version = 0;
    // The version is not used afterwards, but the call must succeed before the serial number is
    // given out as the media id.
    KO_TRY(CosGetCosVersion(u4SlotId, 0x201, &version));
    return CosGetSerialNumber(u4SlotId, pu1Buf, pu4Len);
}

u32 FatTokenSendApdu(u32 u4SlotId, u32 u4Secure, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp,
                     u32 *pu4RespLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    // Secure commands go through the hook table, plain ones straight to CosSendApdu.
    if (u4Secure)
        return KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, u4SlotId, pu1Apdu, u4ApduLen, pu1Resp,
                             pu4RespLen);
    return CosSendApdu(u4SlotId, pu1Apdu, u4ApduLen, pu1Resp, pu4RespLen);
}

u32 FatTokenReset(u32 u4SlotId, u8 *pu1Atr, u32 *pu4Len)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    return CosReset(u4SlotId, pu1Atr, pu4Len);
}

u32 FatTokenSetParam(u32 u4SlotId, const void *pvParam)
{
    if (!pvParam)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(u4SlotId, &cfg));
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(u4SlotId, &ctx));
    u32 value = 0;
    // The new value sits at offset 8 of the caller's record, and its low byte is what goes to the
    // card.
    memcpy(&value, static_cast<const u8 *>(pvParam) + 8, sizeof value);
    Confirmation window(u4SlotId);
    KO_TRY(window.Begin(kTipSetParam, 0, cfg->u4Is1GKey));
    u32 rv = CosSetParam(u4SlotId, static_cast<u8>(value));
    // This is the one status that leads to Wait here; any other result, success included, goes
    // straight on to closing the window.
    if (rv == 0xE061908Eu) {
        u8 answer[kAnswerRoom];
        u32 answerLen = sizeof answer;
        rv = window.Wait(answer, &answerLen);
    }
    window.End();
    rv = CancelledAtKey(rv);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 FatTokenSet2GSignTimeOut(u32 u4SlotId, u32 u4TimeOut)
{
    BlkTokenUiCfgTag ui;
    KO_TRY(FatTokenUiGetConfig(u4SlotId, 0, UI_KIND_CONFIRM, &ui));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(u4SlotId, &cfg));
    u32 countdown = 0, closable = 0;
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, u4SlotId, kTimeOutCountdownKind, &countdown,
                         &closable));
    Confirmation window(u4SlotId);
    window.SetCountdown(countdown);
    KO_TRY(window.Begin(kTipSignTimeOut, closable, cfg->u4Is1GKey));
    // The time-out goes out as two bytes, high byte first, so 300 (0x012C) is sent as 0x01, 0x2C.
    const u8 apdu[9] = {0x80,
                        0x33,
                        0x00,
                        0x00,
                        0x04,
                        0xD4,
                        0x02,
                        static_cast<u8>(u4TimeOut >> 8),
                        static_cast<u8>(u4TimeOut)};
    u8 answer[kAnswerRoom];
    u32 answerLen = sizeof answer;
    u32 rv =
        KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, u4SlotId, apdu, sizeof apdu, answer, &answerLen);
    if (rv == 0xE0619087u) {
        window.SetCountdown(countdown);
        // The first exchange may have changed answerLen, so it is set back to the full room before
        // Wait reuses the buffer.
        answerLen = sizeof answer;
        rv = window.Wait(answer, &answerLen);
    }
    window.End();
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

} // extern "C"
