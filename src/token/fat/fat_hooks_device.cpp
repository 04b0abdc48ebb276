/* The standard FAT hook table and its device-side hooks: the format command,
 * the confirmation-window settings, the device-information list and the
 * usage of new keys. */
#include <string.h>

#include "fat_cnt.h"
#include "fat_hooks.h"
#include "ko/apdu.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace fat {
namespace {

/* Fields of the initialisation record this model reads. */
constexpr u32 kInitUserPin = 76, kInitUserPinLen = 140;
// The user PIN in the initialisation record starts at 76 and its length word sits at 140, which is
// 76 + 64, so 64 bytes is the most a PIN can fill there. The conversion buffers have the same
// size.
constexpr u32 kPinField = 64;
constexpr u32 kFormatParam = 0x3E5D;

/* Tip kinds sharing one (countdown, closable) pair of the configuration. */
struct TipGroup {
    // Unused places hold 0: the entry {3, 9} is stored as 3, 9, 0, 0. A lookup must therefore skip
    // zeros.
    u32 kinds[4];
    // Index into the configuration's blkTip array.
    u32 pair;
};
// Kinds without an entry, such as 6, 7 and 13, get a countdown and closable value of 0 from
// PlatformFatGetUiConfig. Kinds 3 and 9 both read pair 2.
constexpr TipGroup kTipGroups[] = {{{1}, 0}, {{2}, 1},  {{3, 9}, 2}, {{4, 8, 10, 14}, 3},
                                   {{5}, 4}, {{11}, 5}, {{12}, 6}};

// Formats and sets a new user PIN in one secured command: the configured default PIN and the new
// one become a change-PIN block, which travels inside the format command. The caller must pass a
// newLen of at most 64, since the branch without a conversion hook copies newLen bytes into a
// 64-byte buffer. sendFmtApdu checks this.
u32 FormatWithPin(u32 slot, const BlkPlatCfgTag &cfg, const u8 *newPin, u32 newLen, u8 *answer,
                  u32 *answerLen)
{
    u8 oldConv[kPinField], newConv[kPinField];
    // KO_TRY can leave the function at several points, so the clearing of both PIN copies is tied
    // to scope exit.
    ko::WipeOnExit wipeOld(oldConv, sizeof oldConv), wipeNew(newConv, sizeof newConv);
    u32 oldLen = kPinField, convLen = kPinField;
    const FatHookTable &hooks = Hooks();
    if (hooks.pfnConvertPin) {
        KO_TRY(hooks.pfnConvertPin(slot, cfg.u1DefUserPin, cfg.u4DefUserPinLen, oldConv, &oldLen));
        KO_TRY(hooks.pfnConvertPin(slot, newPin, newLen, newConv, &convLen));
    } else {
        // Without a conversion hook both PINs go in as full 64-byte fields, the new one padded
        // with zeros. oldLen and convLen keep their initial 64 and so pass the comparison below.
        memcpy(oldConv, cfg.u1DefUserPin, kPinField);
        memset(newConv, 0, kPinField);
        memcpy(newConv, newPin, newLen);
    }
    // Matters for the hook branch, where each conversion reports its own length: the two halves of
    // the change block must be equally long.
    if (oldLen != convLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 change[256];
    // Carries the room in and the block's real length out; the data field below is built from that
    // length.
    u32 h = sizeof change;
    KO_TRY(KO_CALL_ENTRY(hooks, pfnBuildChangePin, slot, 1, oldConv, oldLen, newConv, convLen,
                         change, &h));
    ko::WipeOnExit wipeChange(change, sizeof change);
    ko::Apdu cmd(0x80, 0x33, 0x00, 0x00);
    // The data field is 0x88, a length byte, the format parameter, the block length and the block,
    // both words with the high byte first. The length byte counts the two words as well, hence h +
    // 4: a 16-byte block gives 88 14 3E 5D 00 10 and then the 16 bytes.
    cmd.Append(0x88).Append(static_cast<u8>(h + 4)).AppendBe16(kFormatParam);
    cmd.AppendBe16(static_cast<u16>(h)).Append(change, h);
    // Six bytes for the fields ahead of the block, and seven for a four-byte command header with a
    // three-byte extended length.
    u8 raw[7 + 6 + sizeof change];
    ko::WipeOnExit wipeRaw(raw, sizeof raw);
    const size_t n = cmd.EncodeTo(raw, sizeof raw);
    if (n == 0)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return KO_CALL_ENTRY(hooks, pfnSendSecureApdu, slot, raw, static_cast<u32>(n), answer,
                         answerLen);
}

/* One item of the device-information list: u16 tag, u16 length, value. */
bool PutItem(std::vector<u8> &out, u16 tag, const u8 *value, u32 length)
{
    // The item header has only 16 bits for the length; a longer value would be cut and the reader
    // would lose its place in the list.
    if (length > 0xFFFF)
        return false;
    // Low byte first: tag 8 with a four-byte value starts 08 00 04 00.
    const u8 head[4] = {static_cast<u8>(tag), static_cast<u8>(tag >> 8), static_cast<u8>(length),
                        static_cast<u8>(length >> 8)};
    out.insert(out.end(), head, head + 4);
    out.insert(out.end(), value, value + length);
    return true;
}

} // namespace

} // namespace fat

using namespace fat;

extern "C" {

// Returns 1 only for an exact match in length and bytes. A configuration that cannot be read also
// gives 0, so 0 does not prove that the PIN differs from the default.
u32 IsDefaultPin(const u8 *pin, u32 length)
{
    BlkPlatCfgTag *cfg = nullptr;
    const u32 rv = PlatCfg(&cfg);
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "IsDefaultPin() GetPlatCfg error = 0x%08X", rv);
        return 0;
    }
    return pin && length <= 64 && length == cfg->u4DefUserPinLen &&
           !memcmp(pin, cfg->u1DefUserPin, length);
}

// Picks between two format commands. The one carrying a PIN is used when the configuration asks
// for it and the record holds a PIN of 1 to 64 bytes that is not the default. In the other cases,
// such as a length of 0 or 65, the plain card format runs and the PIN in the record is not sent.
u32 sendFmtApdu(u32 slot, const BlkInitTokenParamTag *param, u8 *answer, u32 *answerLen)
{
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(PlatCfg(&cfg));
    if (!param || !answerLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u8 *record = reinterpret_cast<const u8 *>(param);
    u32 newLen = 0;
    memcpy(&newLen, record + kInitUserPinLen, 4);
    const u8 *newPin = record + kInitUserPin;
    if (cfg->u4FormatWithPin && newLen && newLen <= kPinField && !IsDefaultPin(newPin, newLen))
        return FormatWithPin(slot, *cfg, newPin, newLen, answer, answerLen);
    return CosFormat(slot, kFormatParam, answer, answerLen);
}

u32 PlatformFatGetUiConfig(u32 slot, u32 tipKind, u32 *countdown, u32 *closable)
{
    if (!countdown || !closable)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(PlatCfg(&cfg));
    *countdown = *closable = 0;
    for (const TipGroup &g : kTipGroups) {
        for (u32 kind : g.kinds) {
            // The test for a nonzero kind keeps a tipKind of 0 from matching the padding in the
            // table.
            if (kind && kind == tipKind) {
                *countdown = cfg->blkTip[g.pair].u4Countdown;
                *closable = cfg->blkTip[g.pair].u4Closable;
            }
        }
    }
    // For kind 1 the card's own word replaces the configured countdown. If the card does not
    // answer, the configured value stands and the call still succeeds; closable comes from the
    // configuration either way.
    u32 word = 0;
    if (tipKind == 1 && CosGetUiConfig(slot, &word) == KO_R_OK)
        *countdown = word;
    return KO_R_OK;
}

u32 PlatformFatGetDevIdInfo(u32 slot, BlkFatDevIdTag *record)
{
    if (!record)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Cleared before the card is asked, so after a failure the fields not yet reached are zero.
    memset(record, 0, sizeof *record);
    KO_TRY(CosGetVidPid(slot, &record->u2Vid, &record->u2Pid));
    KO_TRY(CosGetCosVersion(slot, 0x201, &record->u2CosVersion));
    // In: the room in au1Sn; out: the serial's length. After the memset above it would otherwise
    // offer no room.
    record->u4SnLen = sizeof record->au1Sn;
    KO_TRY(CosGetSerialNumber(slot, record->au1Sn, &record->u4SnLen));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    record->u4CardCfgWord = cfg->u4CardCfgWord;
    return KO_R_OK;
}

// Builds one list for all accepted kinds: serial (tag 1), label (2), PIN tries left (3) and card
// configuration word (8). A null out asks for the size only.
u32 TokenUiGetDevInfo(u32 slot, u32 reserved, u32 kind, u8 *out, u16 *length)
{
    if (!length)
        return KO_FAIL(KO_R_INVALID_ARG);
    // An unsupported kind is not an error: the caller gets success and an empty list.
    if (kind < 1 || kind > 8 || kind == 3) {
        *length = 0;
        return KO_R_OK;
    }
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        u8 sn[32];
        u32 snLen = sizeof sn;
        /* The serial hook's answer, as the card layer caches it once per
         * slot: every PIN dialog and signature asks for this list. */
        KO_TRY(CosGetSerialNumber(slot, sn, &snLen));
        u8 label[64];
        u32 labelLen = sizeof label;
        KO_TRY(PlatformFatGetTokenLabel(slot, label, &labelLen));
        u32 maximum = 0, left = 0, isDefault = 0;
        KO_TRY(PlatformFatGetPinInfo(slot, 1, &maximum, &left, &isDefault));
        BlkFatDevIdTag id;
        KO_TRY(PlatformFatGetDevIdInfo(slot, &id));
        u8 leftLe[4], wordLe[4];
        // Both words go out low byte first whatever the host's byte order: 6 tries left become 06
        // 00 00 00.
        for (u32 i = 0; i < 4; ++i) {
            leftLe[i] = static_cast<u8>(left >> (8 * i));
            wordLe[i] = static_cast<u8>(id.u4CardCfgWord >> (8 * i));
        }
        std::vector<u8> list;
        // Each item costs four bytes on top of its value, so a 16-byte serial and an 8-byte label
        // give 20 + 12 + 8 + 8 = 48. The total must fit the caller's 16-bit length.
        if (!PutItem(list, 1, sn, snLen) || !PutItem(list, 2, label, labelLen) ||
            !PutItem(list, 3, leftLe, 4) || !PutItem(list, 8, wordLe, 4) || list.size() > 0xFFFF)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        const u16 need = static_cast<u16>(list.size());
        if (!out) {
            *length = need;
            return KO_R_OK;
        }
        // Too little room writes nothing to out but reports the size needed, so the caller can
        // retry with a larger buffer.
        if (*length < need) {
            *length = need;
            return KO_FAIL(KO_R_NO_MEMORY);
        }
        memcpy(out, list.data(), need);
        *length = need;
        return KO_R_OK;
    });
}

// Looks up block, state and digest sizes in bytes. Each output may be null when the caller does
// not need it; an unknown id returns 0xFFFFFFFE and leaves the outputs untouched.
u32 PKLibHashGetSizes(u32 hashAlgId, u32 *block, u32 *state, u32 *digest)
{
    struct Row {
        // State and digest are separate because they can differ: id 0x80000004 keeps 64 bytes of
        // state and yields 48.
        u32 id, block, state, digest;
    };
    static const Row kRows[] = {
        {0x80000001u, 64, 16, 16},  {0x80000002u, 64, 20, 20},  {0x80000003u, 64, 32, 32},
        {0x80000004u, 128, 64, 48}, {0x80000005u, 128, 64, 64}, {0x80000006u, 64, 32, 32},
        {0x80000007u, 64, 36, 36},
    };
    for (const Row &r : kRows) {
        if (r.id != hashAlgId)
            continue;
        if (block)
            *block = r.block;
        if (state)
            *state = r.state;
        if (digest)
            *digest = r.digest;
        return 0;
    }
    return 0xFFFFFFFEu;
}

// keySpec is in and out: the caller presets it, and it changes to 2 only when the configuration's
// u4NewKeyUsage is 1. GenKey presets the container's own key spec and uses the result to choose
// the range of key-pair indexes.
u32 PlatformFatGetNewKeyUsage(u32 slot, u32 container, u32 algId, u32 modBits, u32 useLimit,
                              u32 *keySpec)
{
    if (!keySpec)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &cfg));
    // The hook can succeed and still hand back no record, so the pointer is checked separately.
    if (!cfg)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (cfg->u4NewKeyUsage == 1)
        *keySpec = 2;
    return KO_R_OK;
}

u32 PlatformFatGetSn(u32 slot, u8 *out, u32 *ioLen);

const PlatformFatHooks *PlatformFatHooksStd(void)
{
    // Entries are matched by position, so the empty ones must stay to keep those after them in
    // place. The table is static: the returned pointer stays valid and the caller must not free
    // it. The cast requires both table types to have the same layout.
    static const FatHookTable kTable = {
        sizeof(FatHookTable),
        PlatformFatSendSecureApdu,
        PlatformFatGetSn,
        PlatformFatGetChallenge,
        PlatformFatGetAppData,
        PlatformFatConvertPin,
        PlatformFatCopyPin,
        PlatformFatCopyPin,
        PlatformFatBuildVerifyPin,
        PlatformFatBuildVerifyPin2,
        PlatformFatBuildDevAuth,
        PlatformFatBuildChangePin,
        PlatformFatBuildChangeDevAuthKey,
        sendFmtApdu,
        PlatformFatSign2G,
        PlatformFatVerifyRsa,
        PlatformFatVerifySm2,
        PlatformFatGetUiConfig,
        nullptr, /* 18: empty */
        TokenUiGetDevInfo,
        PlatformFatBuildChangePinCore,
        {nullptr, nullptr, nullptr}, /* 21 to 23: empty */
        PlatformFatGetNewKeyUsage,
        PlatformFatCustUiResetPressState,
        {nullptr, nullptr}, /* 26, 27: empty */
    };
    return reinterpret_cast<const PlatformFatHooks *>(&kTable);
}

} // extern "C"
