/* PINs of a FAT key: verify, change and unblock, the device key, retry
 * information, and the press-the-key confirmation some keys ask for in the
 * middle of a PIN exchange. The PINs reaching here are already in the card's
 * form; every copy is wiped and none is logged. */
#include <string.h>

#include "fat_confirm.h"
#include "fat_fs.h"
#include "fat_hooks.h"
#include "fat_rules.h"
#include "ko/apdu.h"
#include "ko/cipher.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace fat {
namespace {

constexpr u32 kApduRoom = 256;
constexpr u32 kRemoteApduRoom = 1152; /* the remote unblock's command */
constexpr u32 kAnswerRoom = 256;
constexpr u32 kBlock = 16;
constexpr u32 kUserPinChanged = 0x80000u; /* bit 19 of the token record's flag word */
constexpr u32 kFlagWordAt = 44;
constexpr u32 kCancelledOnKey = 0xE0616FF8u;
constexpr u32 kBlocked = 0xE0616983u;
constexpr u32 kCardChangedCounter = 2; /* counter of kind 0x20 */

/* Tip types of the confirmation window. */
enum : u32 {
    kTipVerify = 3,
    kTipChange = 4,
    kTipChangeFew = 8,
    kTipChangeOnKey = 10,
    kTipUnblock = 11
};

BlkFatShmHeaderTag *Head(BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
}

bool InRange(u32 rv, u32 low, u32 high) { return rv >= low && rv <= high; }

/* The card's PIN reference of a slot API PIN type. */
u32 CardRef(u32 type, u8 *ref)
{
    // Types 2 and 3 swap: type 2 becomes reference 3 and type 3 becomes reference 2. Types 4 and 5
    // are refused before *ref is written, and a type outside 2 to 5 goes to reference 1.
    switch (type) {
    case 4:
    case 5:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    case 2:
        *ref = 3;
        return KO_R_OK;
    case 3:
        *ref = 2;
        return KO_R_OK;
    default:
        *ref = 1;
        return KO_R_OK;
    }
}

u32 Send(u32 slot, const u8 *apdu, u32 length)
{
    u8 answer[kAnswerRoom];
    u32 n = sizeof answer;
    return KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, slot, apdu, length, answer, &n);
}

u32 Countdown(u32 slot, u32 tip, u32 *countdown, u32 *closable)
{
    *countdown = *closable = 0;
    return KO_CALL_ENTRY(Hooks(), pfnGetUiConfig, slot, tip, countdown, closable);
}

u32 DisplayWord(u32 slot, u32 *word)
{
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    *word = cfg->u4Is1GKey;
    return KO_R_OK;
}

/* Waits for the key once the window shows; the wait's result replaces the
 * command's. */
u32 WaitForKey(Confirmation &c)
{
    u8 answer[kAnswerRoom];
    u32 n = sizeof answer;
    return c.Wait(answer, &n);
}

/* The user PIN's retries in the image after an exchange: from the card's
 * answer of that exchange, never left stale. */
void NoteUserPinResult(BlkFatTokenCtxTag *ctx, u32 rv)
{
    BlkFatShmHeaderTag *h = Head(ctx);
    if (!h)
        return;
    // The low 16 bits are the card's status word. Masking off the last digit accepts every 63Cx,
    // so 0xE06163C2 stores 2. A blocked PIN stores 0, a success the maximum. Any other result,
    // such as a cancel on the key, leaves the count alone.
    if ((rv & 0xFFFFFFF0u) == 0xE06163C0u)
        h->u4UserPinLeft = rv & 0xFu;
    else if (rv == kBlocked)
        h->u4UserPinLeft = 0;
    else if (rv == KO_R_OK)
        h->u4UserPinLeft = h->u4UserPinMax;
}

// Applied last, because NoteUserPinResult and the workers compare the card's raw codes.
u32 Final(u32 rv) { return rv == kCancelledOnKey ? KO_R_SLOT_CANCELLED : rv; }

// Sends the PIN once and, if the card answers that it wants a press, waits for the key and returns
// the wait's result instead. left was read before the exchange; it decides whether the window
// opens early and is shown until the answer brings a newer count.
u32 VerifyWorker(u32 slot, u32 app, u8 ref, const u8 *pin, u32 len, u32 left)
{
    u32 word = 0, countdown = 0, closable = 0;
    // These lookups come before the PIN is sent, so a failure in them returns without using up a
    // try.
    KO_TRY(DisplayWord(slot, &word));
    KO_TRY(Countdown(slot, kTipVerify, &countdown, &closable));
    Confirmation c(slot);
    KO_TRY(c.Configure(app));
    c.SetRetries(left);
    /* Few tries left: the window is ready before the card may ask. */
    if (left <= 2)
        KO_TRY(c.Begin(kTipVerify, closable, word));
    u32 rv = fatPinVerify(slot, ref, pin, len);
    c.SetCountdown(countdown);
    // 9090 to 909F ask for a press and carry the tries left in the last digit: 0xE0619092 shows 2.
    // 90B1 asks for a press too but has no count, so the earlier number stays.
    if (InRange(rv, 0xE0619090u, 0xE061909Fu) || rv == 0xE06190B1u) {
        if (rv != 0xE06190B1u)
            c.SetRetries(rv & 0xFu);
        if (!c.Begun())
            KO_TRY(c.Begin(kTipVerify, closable, word));
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "FatTokenVerifyPin wait for user to confirm");
        rv = WaitForKey(c);
    }
    c.End();
    return rv;
}

bool ChangeWaits(u32 rv)
{
    // Three kinds of answer ask for a press: 9082, 9090 to 90AF and 90B2. The range reaches
    // further than in VerifyWorker, which stops at 909F. Anything else, success included, ends the
    // change at once.
    return rv == 0xE0619082u || InRange(rv, 0xE0619090u, 0xE06190AFu) || rv == 0xE06190B2u;
}

// Unlike VerifyWorker, this opens the window before the command whatever the tries left, then
// corrects the tip once the answer tells which press is wanted. Two waits can follow one command;
// the PINs are sent only once.
u32 ChangeWorker(u32 slot, u32 app, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                 u32 newLen, u32 left)
{
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    u32 countdown = 0, closable = 0;
    KO_TRY(Countdown(slot, kTipChange, &countdown, &closable));
    Confirmation c(slot);
    KO_TRY(c.Configure(app));
    c.SetRetries(left);
    KO_TRY(c.Begin(kTipChange, closable, cfg->u4Is1GKey));
    u32 rv = fatPinChange(slot, ref, oldPin, oldLen, newPin, newLen);
    c.SetCountdown(countdown);
    if (ChangeWaits(rv)) {
        // 90B2 gets its own tip whatever the configuration. Mode 1 changes the tip only for 9090
        // to 90AF, so 9082 keeps kTipChange even in that mode.
        u32 tip = kTipChange;
        if (rv == 0xE06190B2u)
            tip = kTipChangeOnKey;
        else if (cfg->u4ChangePinTipMode == 1 && InRange(rv, 0xE0619090u, 0xE06190AFu))
            tip = kTipChangeFew;
        c.SetTip(tip);
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "TokenChangePin wait for user to confirm");
        rv = WaitForKey(c);
        // The first window is closed before the second Begin, and the retries are set again for
        // it. The second wait's result is final: another 9082 is returned as it is, not waited for
        // again.
        if (rv == 0xE0619082u) {
            /* The key asks for a second press. */
            c.End();
            c.SetRetries(left);
            KO_TRY(c.Begin(kTipChange, closable, cfg->u4Is1GKey));
            rv = WaitForKey(c);
        }
    }
    c.End();
    return rv;
}

bool UnblockWaits(u32 rv, u32 again)
{
    return rv == again || InRange(rv, 0xE0619090u, 0xE06190AFu) || rv == 0xE06190B2u;
}

/* The unblock's window around one exchange that send carries out. */
template <class SendFn>
u32 UnblockWorker(u32 slot, u32 app, u32 left, SendFn &&send)
{
    // Serves the local and the remote unblock, which differ in what send does. send runs once,
    // with the window already open; a result outside the waiting codes goes straight to End, while
    // 908D after the first wait closes the window and opens a new one for a second press.
    u32 word = 0, countdown = 0, closable = 0;
    KO_TRY(DisplayWord(slot, &word));
    KO_TRY(Countdown(slot, kTipUnblock, &countdown, &closable));
    Confirmation c(slot);
    KO_TRY(c.Configure(app));
    c.SetRetries(left);
    KO_TRY(c.Begin(kTipUnblock, closable, word));
    u32 rv = send();
    c.SetCountdown(countdown);
    if (UnblockWaits(rv, 0xE061908Du)) {
        c.SetTip(kTipUnblock);
        rv = WaitForKey(c);
        if (rv == 0xE061908Du) {
            c.End();
            c.SetRetries(left);
            KO_TRY(c.Begin(kTipUnblock, closable, word));
            rv = WaitForKey(c);
        }
    }
    c.End();
    return rv;
}

/* Records that the user PIN is no initial one any more. The card already
 * took the new PIN: a failure here is logged, never reported, or the user
 * would go on with the old PIN and block the key. What was not recorded is
 * read from the card next time. */
void NotePinChanged(BlkFatTokenCtxTag *ctx)
{
    const u32 rv = fatMarkPinChanged(ctx);
    if (rv == KO_R_OK)
        return;
    // The write may have failed part-way, so neither the cached record nor the cached PIN state is
    // kept: with both bits clear, fatLoadTokenRecord and fatGetPinInfoCached go to the card.
    KO_LOG_RESULT(rv);
    Head(ctx)->u4CacheValid &= ~(KO_FAT_CACHE_TOKEN_INFO | KO_FAT_CACHE_USER_PIN);
}

/* After an unblock: the new user PIN is no initial one, its tries full. */
void AfterUnblock(BlkFatTokenCtxTag *ctx)
{
    NotePinChanged(ctx);
    BlkFatShmHeaderTag *h = Head(ctx);
    // With the bit clear, the call below has to ask the card and refills the image's count,
    // maximum and flags. If it fails, the bit stays clear and a later query asks the card again.
    h->u4CacheValid &= ~KO_FAT_CACHE_USER_PIN;
    u32 left = 0, max = 0;
    const u32 rv = fatGetPinInfoCached(ctx, 1, &left, &max, nullptr);
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        return;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "m_u4RetryCountLeft:%d, m_u4RetryCountMax:%d",
            (int)left, (int)max);
    h->u4UserPinLeft = h->u4UserPinMax;
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" {

u32 fatPinVerify(u32 slot, u8 ref, const u8 *pin, u32 len)
{
    const FatHookTable &hooks = Hooks();
    // The reference picks the builder: 2 and 4 have their own, and any other takes the standard
    // one, so reference 3 shares it with 1. The builder still receives ref itself.
    PFN_FatBuildPinApdu build = ref == 2   ? hooks.pfnBuildVerifyPin2
                                : ref == 4 ? hooks.pfnBuildDevAuth
                                           : hooks.pfnBuildVerifyPin;
    if (!build)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    u8 apdu[kApduRoom];
    ko::WipeOnExit wipe(apdu, sizeof apdu);
    u32 n = sizeof apdu;
    KO_TRY(build(slot, ref, pin, len, apdu, &n));
    return Send(slot, apdu, n);
}

u32 fatPinChange(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen)
{
    const FatHookTable &hooks = Hooks();
    PFN_FatBuildChangePin build =
        ref == 4 ? hooks.pfnBuildChangeDevAuthKey : hooks.pfnBuildChangePin;
    if (!build)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    u8 apdu[kApduRoom];
    ko::WipeOnExit wipe(apdu, sizeof apdu);
    u32 n = sizeof apdu;
    KO_TRY(build(slot, ref, oldPin, oldLen, newPin, newLen, apdu, &n));
    return Send(slot, apdu, n);
}

u32 fatPinUnblock(u32 slot, const u8 *key, u32 keyLen, const u8 *block, u32 blockLen)
{
    // key is a two-key 3DES key of 16 bytes, and block must already fill 16 bytes because ECB adds
    // no padding here: 16 bytes in, 16 out. Any other length is refused before a challenge is
    // asked for.
    if (!key || !block || keyLen != kBlock || blockLen != kBlock)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 challenge[kBlock], enc[kBlock], mac[8];
    ko::WipeOnExit wipeEnc(enc, sizeof enc);
    // The challenge has to come first because it goes into the MAC, which covers the encrypted
    // block. The command's data are the 16 encrypted bytes and the first 4 of the MAC, 20 in all.
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetChallenge, slot, 1, challenge, sizeof challenge));
    u32 n = sizeof enc;
    KO_TRY(KoSymmEncEcb(KO_SYMM_3DES_2KEY, key, block, kBlock, enc, &n));
    u32 macLen = sizeof mac;
    KO_TRY(KoSymmMac(KO_SYMM_3DES_2KEY, key, challenge, enc, kBlock, mac, &macLen));
    // Four MAC bytes are sent, so a shorter result would put unset bytes of mac into the command.
    if (macLen < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    ko::Apdu cmd(0x80, 0x2C, 0x83, 0x81);
    cmd.Append(enc, kBlock);
    cmd.Append(mac, 4);
    std::vector<u8> raw = cmd.Encode();
    const u32 rv = Send(slot, raw.data(), static_cast<u32>(raw.size()));
    ko::Wipe(raw.data(), raw.size());
    return rv;
}

u32 fatMarkPinChanged(BlkFatTokenCtxTag *ctx)
{
    BlkFatShmHeaderTag *h = Head(ctx);
    KO_TRY(fatLoadTokenRecord(ctx));
    SlotCard card(ctx->m_u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    KO_TRY(v.SelectCardFile(KO_FAT_FILE_AREA1));
    DirItem item;
    KO_TRY(v.Select(KO_FAT_ID_TOKEN_INFO, nullptr, 0, 1, &item));
    u8 word[4];
    // Stored little-endian, bit 19 is 0x08 in the file's byte 46. A word of 0x000C0000 goes back
    // as 0x00040000; the other bits come from the cached record, which is why it is loaded first.
    PutLe32(word, Le32(h->au1TokenInfo + kFlagWordAt) & ~kUserPinChanged);
    KO_TRY(v.Write(kFlagWordAt, sizeof word, word));
    // The image still holds the old word, so both bits are dropped once the write succeeded. A
    // failure above returns before this point, which is why NotePinChanged clears the same bits
    // itself.
    h->u4CacheValid &= ~(KO_FAT_CACHE_TOKEN_INFO | KO_FAT_CACHE_USER_PIN);
    fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
    /* One more on the PIN kind alone: the total already rose. */
    h->au4Counter[kCardChangedCounter] += 1;
    return KO_R_OK;
}

u32 FatTokenConvertPin(u32 u4SlotId, u32 *pu4PinType, const u8 *pu1Pin, u32 u4PinLen, u8 *pu1Out,
                       u32 *pu4OutLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    if (!pu4PinType || !pu4OutLen || u4PinLen > 64)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const FatHookTable &hooks = Hooks();
    const u32 type = *pu4PinType;
    if (type == 1 || type == 2 || type == 3) {
        PFN_FatConvertPin convert = type == 3 ? hooks.pfnCopyPin : hooks.pfnConvertPin;
        if (!convert)
            return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
        u8 converted[64];
        ko::WipeOnExit wipe(converted, sizeof converted);
        u32 n = sizeof converted;
        KO_TRY(convert(u4SlotId, pu1Pin, u4PinLen, converted, &n));
        return ko::OutBuffer(pu1Out, pu4OutLen).Give(converted, n);
    }
    // Types 17 and 18 skip the conversion: the bytes pass through unchanged and the caller's type
    // is rewritten to 1 or 2. The remaining types keep their number.
    if (type == 17)
        *pu4PinType = 1;
    else if (type == 18)
        *pu4PinType = 2;
    return ko::OutBuffer(pu1Out, pu4OutLen).Give(pu1Pin, u4PinLen);
}

u32 FatTokenVerifyPin(u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        KO_TRY(fatCheckAppIndex(u4AppId));
        BlkFatTokenCtxTag *ctx = nullptr;
        KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
        u8 ref = 1;
        KO_TRY(CardRef(u4PinType, &ref));
        u32 left = 0;
        KO_TRY(fatGetPinInfoCached(ctx, ref, &left, nullptr, nullptr));
        const u32 rv = VerifyWorker(u4SlotId, u4AppId, ref, pu1Pin, u4PinLen, left);
        if (u4PinType == 1)
            NoteUserPinResult(ctx, rv);
        return rv == KO_R_OK ? rv : KO_FAIL(Final(rv));
    });
}

u32 FatTokenDevAuth(u32 u4SlotId, const u8 *pu1AuthData, u32 u4Len)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    const u32 rv = fatPinVerify(u4SlotId, 4, pu1AuthData, u4Len);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 FatTokenChangeDevAuthKey(u32 u4SlotId, const u8 *pu1Key, u32 u4Len)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    const u32 rv = fatPinChange(u4SlotId, 4, nullptr, 0, pu1Key, u4Len);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 FatTokenChangePin(u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1OldPin,
                      u32 u4OldPinLen, const u8 *pu1NewPin, u32 u4NewPinLen)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        KO_TRY(fatCheckAppIndex(u4AppId));
        BlkFatTokenCtxTag *ctx = nullptr;
        KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
        u8 ref = 1;
        KO_TRY(CardRef(u4PinType, &ref));
        u32 left = 0;
        KO_TRY(fatGetPinInfoCached(ctx, ref, &left, nullptr, nullptr));
        const u32 rv = ChangeWorker(u4SlotId, u4AppId, ref, pu1OldPin, u4OldPinLen, pu1NewPin,
                                    u4NewPinLen, left);
        // A refused old PIN changes the tries as much as a success does, so the result is noted
        // either way; the initial-PIN mark goes only when the card took the new PIN.
        if (u4PinType == 1) {
            NoteUserPinResult(ctx, rv);
            if (rv == KO_R_OK)
                NotePinChanged(ctx);
        }
        return rv == KO_R_OK ? rv : KO_FAIL(Final(rv));
    });
}

u32 FatTokenUnblockPin(u32 u4SlotId, u32 u4AppId, const u8 *pu1SoPin, u32 u4SoPinLen,
                       const u8 *pu1NewPin, u32 u4NewPinLen)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        KO_TRY(fatCheckAppIndex(u4AppId));
        BlkFatTokenCtxTag *ctx = nullptr;
        KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
        u32 left = 0;
        // The unblock is authorised by pu1SoPin, so the window shows the tries of reference 3, the
        // one CardRef gives type 2. The remote unblock shows those of reference 1.
        KO_TRY(fatGetPinInfoCached(ctx, 3, &left, nullptr, nullptr));
        const u32 rv = UnblockWorker(u4SlotId, u4AppId, left, [&] {
            return fatPinUnblock(u4SlotId, pu1SoPin, u4SoPinLen, pu1NewPin, u4NewPinLen);
        });
        if (rv != KO_R_OK)
            return KO_FAIL(Final(rv));
        AfterUnblock(ctx);
        return KO_R_OK;
    });
}

u32 FatTokenUnblockPinRemote(u32 u4SlotId, u32 u4AppId, const void *pvRemoteAuth,
                             const u8 *pu1DefPin, u32 u4DefPinLen, const u8 *pu1NewPin,
                             u32 u4NewPinLen)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        KO_TRY(fatCheckAppIndex(u4AppId));
        BlkFatTokenCtxTag *ctx = nullptr;
        KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
        if (!pvRemoteAuth)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u8 code = 0;
        KO_TRY(fatPlatSignHashCode(pvRemoteAuth, &code));
        u32 left = 0;
        KO_TRY(fatGetPinInfoCached(ctx, 1, &left, nullptr, nullptr));
        /* The command comes from the product's hook 23 (the standard table
         * leaves it empty): it defines the record and the command. */
        const auto build = reinterpret_cast<PFN_FatBuildUnblockPinRemote>(Hooks().pfnRemote[2]);
        const u32 rv = UnblockWorker(u4SlotId, 0, left, [&]() -> u32 {
            // Tested inside the exchange, so an empty hook comes back as rv through UnblockWorker,
            // which closes the window it opened.
            if (!build)
                return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
            u8 apdu[kRemoteApduRoom];
            ko::WipeOnExit wipe(apdu, sizeof apdu);
            u32 n = sizeof apdu;
            KO_TRY(build(u4SlotId, 1, code, pvRemoteAuth, pu1DefPin, u4DefPinLen, pu1NewPin,
                         u4NewPinLen, apdu, &n));
            // The hook sets n itself; a length above the buffer would make Send read past apdu.
            if (n > sizeof apdu)
                return KO_FAIL(KO_R_SLOT_BAD_ARG);
            return Send(u4SlotId, apdu, n);
        });
        if (rv != KO_R_OK)
            return KO_FAIL(Final(rv));
        AfterUnblock(ctx);
        return KO_R_OK;
    });
}

u32 FatTokenGetPinInfo(u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 *pu4MaxRetry,
                       u32 *pu4RetryLeft, u32 *pu4DefaultPin)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    const u8 ref = u4PinType == 2 ? 3 : u4PinType == 3 ? 2 : 1;
    u32 left = 0, max = 0, flags = 0;
    KO_TRY(fatGetPinInfoCached(ctx, ref, &left, &max, &flags));
    if (pu4MaxRetry)
        *pu4MaxRetry = max;
    if (pu4RetryLeft)
        *pu4RetryLeft = left;
    // The output is the reverse of bit 0: flags 0 reports 1, an initial PIN, and flags 1 reports
    // 0.
    if (pu4DefaultPin)
        *pu4DefaultPin = (flags & 1u) ? 0 : 1;
    return KO_R_OK;
}

u32 FatTokenClearSecureState(u32 u4SlotId, u32 u4AppId)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    return FatCachePinClear(u4SlotId, u4AppId, 1);
}

} // extern "C"
