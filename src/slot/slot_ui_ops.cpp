/* Dialog-driven slot operations: a PIN typed into the prompt server (or a
 * finger on the key) verified, handed back, changed or unblocked; the label;
 * message boxes; the choice of a key; the dialog language. No transaction is
 * held while a dialog is on the screen, so other processes can use the key
 * meanwhile. PIN fields are wiped on every path. */
#include <stdio.h>
#include <string.h>

#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/slot_ui.h"
#include "ko/ui_midware.h"
#include "ko/wipe.h"
#include "slot_pin.h"
#include "ui/ui_client.h"

namespace {

// The last four bytes of a field hold the length, so this is both the size of the text part and
// the offset of the length.
constexpr u32 kPinText = UI_PIN_FIELD - 4; /* the field's text part */
constexpr u32 kLabelText = UI_LABEL_FIELD - 4;
// UiVerify puts the number of used finger attempts into the low bits, so three used attempts give
// 0xB0003.
constexpr u32 kFpTipParam = 0xB0000u;
constexpr u32 kMaxTokens = 32;
// The selection record starts with this many bytes of choices; the prompt server's answer lies
// directly behind them.
constexpr u32 kChoicesSize = 2048;

/* A PIN field of a dialog: text then its u32 length; wiped on exit. */
struct PinField {
    // The zero fill matters: a field no dialog has written reads as length 0 and passes Valid(),
    // which UiLabel relies on when it asks for no PIN.
    u8 raw[UI_PIN_FIELD] = {};
    // The wipe is tied to this object's own buffer, so fields are handed around by reference and
    // not copied.
    ko::WipeOnExit wipe{raw, sizeof raw};

    u32 Length() const
    {
        // Copied out bytewise because the offset in a byte array promises no alignment for a u32.
        u32 n = 0;
        memcpy(&n, raw + kPinText, 4);
        return n;
    }
    /* A length the text part cannot hold is the prompt server's fault. */
    bool Valid() const { return Length() <= kPinText - 1; }
};

// Same layout as PinField, but with neither a wipe nor a range check of its own; UiLabel adds
// both.
struct LabelField {
    u8 raw[UI_LABEL_FIELD] = {};
    u32 Length() const
    {
        u32 n = 0;
        memcpy(&n, raw + kLabelText, 4);
        return n;
    }
};

u32 HandleSlot(u32 handle) { return KO_HANDLE_SLOT(handle); }
u32 HandleApp(u32 handle) { return KO_HANDLE_APP(handle); }

// Asks the platform's hook table for up to three policy values. An output the caller doesn't want
// may be null, as in the first call of UiVerify.
u32 PolicyHook(u32 slot, u32 kind, u32 *first, u32 *second, u32 *third)
{
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    return KO_CALL_ENTRY(hooks, pfnGetCfgByType, slot, kind, first, second, third);
}

// The record goes in cleared and stamped with its size and version 2. Its contents count only when
// KO_R_OK comes back.
u32 TokenInfo(u32 slot, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof *info);
    info->u4Size = sizeof *info;
    info->u4Version = 2;
    return SlotGetTokenInfo(slot, info);
}

// A failed query leaves 0 in *left, the same value as a used-up PIN, so callers must look at the
// status before the count.
u32 RetriesLeft(u32 handle, u32 type, u32 *left)
{
    *left = 0;
    return SlotGetPinInfo(handle, type, nullptr, left, nullptr);
}

/* Shows the wrong-PIN message box and gives its answer. */
u32 WrongPinMessage(u32 slot, const BlkPlatCfgTag &plat, u32 status, u32 param)
{
    BlkUiMsgDescTag msg;
    memset(&msg, 0, sizeof msg);
    msg.u4Size = sizeof msg;
    // Prompt unpacks the descriptor only when this field is 1, so the platform's UI option decides
    // whether status and param reach the message box as code and parameter.
    msg.u4Async = plat.u4UiOption;
    msg.u4SlotId = slot;
    msg.u4Code = status;
    msg.u4Param = param;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SlotUiVerifyPin, blkMsg.u4Param = 0x%08X", param);
    // This goes through the public entry, so a nested UiOperation clears the noted UI failure. A
    // reason it notes itself survives, because the outer operation adds one only when none is set.
    // The result is either a button answer or an error code.
    return SlotUiPrompt(KO_UI_PROMPT_DESCRIPTOR, 0, &msg, sizeof msg);
}

// Declared ahead because ChangeDialog needs it before its definition.
u32 ChangeFromFields(u32 handle, u32 type, const PinField &oldPin, const PinField &newPin);

/* The PIN branch of the PIN entry hooks: one dialog, then the verification;
 * name is the hook's own, for its log lines. */
void LogStart(const char *name, u32 slot, u32 type)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s start to get pin: u4SlotId = 0x%08X, PinType=%d",
            name, slot, (int)type);
}

// Returns the verification status unchanged, since the loop in UiVerify recognises a wrong PIN by
// that value.
u32 DialogThenVerify(const char *name, u32 handle, u32 type, u32 entryMode)
{
    BlkTokenUiCfgTag cfg;
    KO_TRY(SlotTokenUiGetConfig(HandleSlot(handle), HandleApp(handle), UI_KIND_VERIFY_PIN, &cfg));
    PinField field;
    // Entry mode 2 reaches the dialog as flag 1, any other mode as 0.
    KO_TRY(UiVerifyPin(&cfg, type, entryMode == 2 ? 1 : 0, field.raw));
    if (!field.Valid())
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s got pin and verify pin now", name);
    return SlotVerifyPin(handle, type, field.raw, field.Length());
}

/* A change dialog of kind, then the change. */
u32 ChangeDialog(u32 handle, u32 kind, u32 dialogType, u32 changeType)
{
    BlkTokenUiCfgTag cfg;
    KO_TRY(SlotTokenUiGetConfig(HandleSlot(handle), HandleApp(handle), kind, &cfg));
    PinField oldPin, newPin;
    if (kind == UI_KIND_CHANGE_PIN_FORCED)
        KO_TRY(UiChangePinForced(&cfg, dialogType, oldPin.raw, newPin.raw));
    else
        KO_TRY(UiChangePin(&cfg, dialogType, oldPin.raw, newPin.raw));
    // dialogType only goes to the dialog, while the card gets changeType. They differ for
    // PlatformUiChangeUserPinOrForced: the word 0x8001 goes to the dialog and plain 1 to the
    // change.
    return ChangeFromFields(handle, changeType, oldPin, newPin);
}

/* A dialog-driven operation: the reason of the UI failure it ends with is
 * its own (cleared as it begins); one the UI client did not name is that
 * the dialog ended otherwise (the server answered what cannot be taken, a
 * wait that ran out). */
template <class Body>
u32 UiOperation(Body &&body)
{
    UiFailureClear();
    const u32 rv = body();
    if (rv == KO_R_SLOT_UI_FAILED && UiFailureLast() == KO_UI_FAIL_NONE)
        UiFailureNote(KO_UI_FAIL_OTHER);
    return rv;
}

// Answers and error codes share one return value. The range test needs the answer constants to
// stay contiguous from UI_PROMPT_OTHER to UI_PROMPT_BUTTON3.
bool IsPromptAnswer(u32 rv) { return rv >= UI_PROMPT_OTHER && rv <= UI_PROMPT_BUTTON3; }

// Settles the PIN type first, then lets the policy or a cached PIN spare the user a prompt, and
// only then loops over hook and message box. The loop ends on success, on a failure other than a
// wrong PIN, or when the user gives up.
u32 UiVerify(u32 handle, u32 type, const u32 *modeRecord)
{
    KO_TRY(ko::slot::RunGate());
    if (!modeRecord)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The caller's record must hold two words: the entry mode, then the kind passed to the policy
    // hook.
    const u32 entryMode = modeRecord[0], policyKind = modeRecord[1];
    const u32 slot = HandleSlot(handle);
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(ko::slot::PlatCfg(&plat));
    BlkTokenInfoTag info;
    KO_TRY(TokenInfo(slot, &info));

    // Types 6 and 7 stand only if the key is in finger mode and has at least one finger enrolled
    // for that type. Otherwise they become the PIN types 1 and 2: type 6 with a count of 0 goes on
    // as type 1.
    bool fingers = false;
    if (type == 6 || type == 7) {
        u32 count = 0;
        if (info.u4VerifyMode == KO_VERIFY_MODE_FINGER)
            KO_TRY(SlotFpEnum(handle, type, nullptr, &count));
        fingers = count > 0;
        if (!fingers)
            type = type == 6 ? 1 : 2;
    }
    const bool cacheStep = type == 1 || (type == 6 && fingers);
    // Types 2 and 7, and entry modes other than 0 and 2, skip policy and cache and go straight to
    // the prompt.
    if (cacheStep && (entryMode == 0 || entryMode == 2)) {
        u32 first = 0, second = 0;
        KO_TRY(PolicyHook(slot, policyKind, &first, &second, nullptr));
        // Policy value 0 ends the call with success before any PIN is presented. Value 1 tries the
        // cached PIN, and other values lead to the prompt.
        if (first == 0)
            return KO_R_OK;
        if (first == 1) {
            const u32 rv = SlotCachePinVerifyEx(handle, type);
            // Only a missing cached PIN leads on to the prompt. Any other result, a refused cached
            // PIN included, goes back to the caller at once.
            if (rv != KO_R_SLOT_NO_CACHED_PIN)
                return rv;
        }
    }
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    for (;;) {
        // Read anew on each round, because the type may have changed from finger to PIN and the
        // last attempt may have used up the counter. At 0 no prompt is shown and the blocked
        // status is returned.
        u32 before = 0;
        KO_TRY(RetriesLeft(handle, type, &before));
        if (before == 0)
            return KO_FAIL(0xE06163C0u);
        const u32 rv = KO_CALL_ENTRY(hooks, pfnUiVerifyPinWithFp, handle, type, entryMode);
        if (!KO_IS_WRONG_PIN(rv) || rv == 0xE06163C0u)
            return rv; /* verified, cancelled, blocked, or another failure */
        u32 param = 0;
        if (type == 6 || type == 7) {
            // A hook such as PlatformUiVerifyPinWithFpOnPC can make several finger attempts in one
            // call, so the number used comes from the counter before and after it.
            u32 after = 0;
            KO_TRY(RetriesLeft(handle, type, &after));
            // The test keeps the unsigned subtraction from wrapping if the counter went up in
            // between. With 5 before, 2 after and a limit of 3, used is 3 and param becomes
            // 0xB0003; a limit of 2 would cap it at 0xB0002.
            const u32 used = before > after ? before - after : 0;
            param = kFpTipParam | (used < plat->u4FpRetryLimit ? used : plat->u4FpRetryLimit);
        }
        const u32 answer = WrongPinMessage(slot, *plat, rv, param);
        // The message box itself failed, so its error replaces the wrong-PIN status.
        if (!IsPromptAnswer(answer))
            return answer;
        // The first button means another try with the same type, starting with a fresh look at the
        // counter.
        if (answer == UI_PROMPT_BUTTON1)
            continue;
        if (answer == UI_PROMPT_OTHER)
            return rv; /* no PIN was verified: the card's refusal stands */
        // For a finger the second button can mean a switch to the PIN dialog, but only if the
        // policy's third value is 2. After the switch the type is 1 or 2, so the same button then
        // cancels.
        if (answer == UI_PROMPT_BUTTON2 && (type == 6 || type == 7)) {
            u32 first = 0, second = 0, third = 0;
            KO_TRY(PolicyHook(slot, policyKind, &first, &second, &third));
            if (third == 2) {
                type = type == 6 ? 1 : 2; /* the PIN dialog instead of the finger */
                continue;
            }
        }
        // Reached by the third button, and by the second when no switch to the PIN dialog applies.
        return KO_R_SLOT_CANCELLED;
    }
}

// Hands the typed PIN to the caller without presenting it to the card, so success says nothing
// about whether the PIN is right.
u32 UiGetPinText(u32 handle, u32 type, EnBool confirm, u8 *pin, u32 *pinLen)
{
    KO_TRY(ko::slot::RunGate());
    if (!pin || !pinLen || (type != 1 && type != 2))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkTokenUiCfgTag cfg;
    KO_TRY(SlotTokenUiGetConfig(HandleSlot(handle), HandleApp(handle),
                                confirm == 1 ? UI_KIND_GET_PIN : UI_KIND_VERIFY_PIN, &cfg));
    PinField field;
    if (confirm == 1)
        KO_TRY(UiGetPin(&cfg, field.raw));
    else
        KO_TRY(UiVerifyPin(&cfg, type, 0, field.raw));
    if (!field.Valid())
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    const u32 n = field.Length();
    // The length is known only after the dialog, so a short buffer is noticed late. *pinLen keeps
    // the caller's value and does not report the size needed.
    if (*pinLen < n)
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    // No terminator is added; the caller has to go by *pinLen.
    memcpy(pin, field.raw, n);
    *pinLen = n;
    return KO_R_OK;
}

/* Old and new PIN from their fields, converted and changed in one
 * transaction. */
u32 ChangeFromFields(u32 handle, u32 type, const PinField &oldPin, const PinField &newPin)
{
    // Both lengths are checked before the transaction starts, since they are used below as byte
    // counts for the conversion.
    if (!oldPin.Valid() || !newPin.Valid())
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    const u32 slot = HandleSlot(handle), app = HandleApp(handle);
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    TokenOps &ops = t.Ops();
    u8 oldC[KO_PIN_WORK_SIZE], newC[KO_PIN_WORK_SIZE];
    ko::WipeOnExit wipeOld(oldC, sizeof oldC), wipeNew(newC, sizeof newC);
    // The conversion takes type and size by pointer: sizes go in as room and come back as lengths.
    // The old PIN's type, as the conversion leaves it, goes to the card; the new PIN's is not used
    // further.
    u32 oldType = type, newType = type, oldN = sizeof oldC, newN = sizeof newC;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &oldType, oldPin.raw, oldPin.Length(), oldC,
                         &oldN));
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &newType, newPin.raw, newPin.Length(), newC,
                         &newN));
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenChangePin, slot, app, oldType, oldC, oldN, newC, newN));
    return KO_R_OK;
}

/* A plain session key of a slot, destroyed on the way out unless the
 * caller destroyed it already. */
struct SlotSessionKey {
    // Means something only while live is true.
    u64 handle = 0;
    bool live = false;

    SlotSessionKey() = default;
    // A copy would destroy the same session key a second time.
    SlotSessionKey(const SlotSessionKey &) = delete;
    SlotSessionKey &operator=(const SlotSessionKey &) = delete;
    ~SlotSessionKey()
    {
        if (live)
            SlotSKeyDestroy(handle);
    }
    // Import once per object: a second import would overwrite the first handle, which then nobody
    // destroys. live is set only after success, so a failed import leaves nothing to clean up.
    u32 Import(u32 slot, u32 alg, u32 mode, const u8 *key, u32 length)
    {
        BlkSKeyWrapParamTag d;
        memset(&d, 0, sizeof d);
        d.u4Size = sizeof d;
        d.u4WrapType = KO_SKEY_WRAP_PLAIN;
        d.u4SymmAlgId = alg;
        d.u4Mode = mode;
        KO_TRY(SlotSKeyImport(slot, &d, key, length, &handle));
        live = true;
        return KO_R_OK;
    }
    u32 Destroy()
    {
        // Cleared before the call, so the destructor does not try again even if this destroy
        // fails. Unlike the destructor, this path reports the failure.
        live = false;
        return SlotSKeyDestroy(handle);
    }
};

constexpr u32 kDevKeyHeader = 7; /* 84 12 00 P2 00 00 Lc */
// Behind the header 57 bytes remain, which is room for 56 bytes of ciphertext with 8-byte blocks
// or 48 with 16-byte blocks. Header and ciphertext then pad to 64 bytes at most, which still fits
// the MAC input.
constexpr u32 kDevKeyRoom = 64;
constexpr u32 kDevKeyMac = 4;

bool DevKeyAlgKnown(u32 alg)
{
    return alg == KO_SYMM_DES || alg == KO_SYMM_3DES_2KEY || alg == KO_SYMM_3DES_3KEY ||
           alg == KO_SYMM_SSF33 || alg == KO_SYMM_SM1 || alg == KO_SYMM_SM4;
}

/* The card reads the algorithm from P2, whose numbering changed with the
 * key's hardware generation. */
u32 DevKeyP2(u32 alg, u32 hwMajor, u8 *p2)
{
    // SM1 and SM4 trade the codes 0 and 2 between generations: SM4 is 2 up to major version 1 and
    // 0 from version 2 on. SSF33 stays at 1.
    switch (alg) {
    case KO_SYMM_SSF33:
        *p2 = 1;
        return KO_R_OK;
    case KO_SYMM_SM1:
        *p2 = hwMajor <= 1 ? 0 : 2;
        return KO_R_OK;
    case KO_SYMM_SM4:
        *p2 = hwMajor <= 1 ? 2 : 0;
        return KO_R_OK;
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
}

/* The new device key enciphered under the old one, the ciphertext in cmd
 * behind the header; *cipherLen its length. */
u32 EncipherDevKey(u32 slot, u32 alg, u32 block, const PinField &oldKey, const PinField &newKey,
                   u8 *cmd, u32 *cipherLen)
{
    const u32 keyLen = oldKey.Length(), newLen = newKey.Length();
    u8 plain[kDevKeyRoom] = {}, padded[kDevKeyRoom];
    ko::WipeOnExit wipePlain(plain, sizeof plain), wipePadded(padded, sizeof padded);
    // The plaintext opens with the new key's length in two bytes, low byte first. A 16-byte key
    // gives 10 00 and the key, 18 bytes, which pad to 32 with 16-byte blocks.
    plain[0] = static_cast<u8>(newLen);
    plain[1] = static_cast<u8>(newLen >> 8);
    memcpy(plain + 2, newKey.raw, newLen);
    u32 paddedLen = sizeof padded;
    KO_TRY(KoPadding(plain, newLen + 2, KO_PAD_80, block, padded, &paddedLen));

    SlotSessionKey key;
    KO_TRY(key.Import(slot, alg, KO_SKEY_MODE_ECB, oldKey.raw, keyLen));
    BlkSKeyOpParamTag op;
    memset(&op, 0, sizeof op);
    op.u4SymmAlgId = alg;
    op.u4Encrypt = 1;
    op.u4BlockMode = KO_SKEY_MODE_ECB;
    KO_TRY(SlotSKeyOperationInit(key.handle, &op));
    // The size goes in as the room left behind the header and comes back as the bytes written;
    // Final then gets only what Update left over.
    u32 n = kDevKeyRoom - kDevKeyHeader;
    KO_TRY(SlotSKeyOperationUpdate(key.handle, padded, paddedLen, cmd + kDevKeyHeader, &n));
    u32 m = kDevKeyRoom - kDevKeyHeader - n;
    KO_TRY(SlotSKeyOperationFinal(key.handle, cmd + kDevKeyHeader + n, &m));
    // Destroyed by hand so that a failure is returned and *cipherLen stays unset.
    KO_TRY(key.Destroy());
    *cipherLen = n + m;
    return KO_R_OK;
}

/* The MAC under the old key over the command the card will see: header
 * and ciphertext, with a fresh card random number as its IV. */
u32 MacDevKey(u32 slot, u32 alg, u32 block, u32 hwMajor, const PinField &oldKey, u8 *cmd,
              u32 cipherLen, u8 *mac)
{
    // The same key bytes are imported a second time, because the earlier session key was set up
    // for ECB and this one has to compute a MAC.
    SlotSessionKey key;
    KO_TRY(key.Import(slot, alg, KO_SKEY_MODE_MAC, oldKey.raw, oldKey.Length()));
    u8 rnd[8];
    KO_TRY(SlotGenRand(slot, rnd, sizeof rnd));
    u8 p2 = 0;
    KO_TRY(DevKeyP2(alg, hwMajor, &p2));
    // The last byte counts the ciphertext and the MAC still to come: 32 bytes of ciphertext give
    // 36, or 0x24. The header has to be in cmd before the padding below, or the MAC would not
    // cover it.
    const u8 header[kDevKeyHeader] = {
        0x84, 0x12, 0x00, p2, 0x00, 0x00, static_cast<u8>(cipherLen + kDevKeyMac)};
    memcpy(cmd, header, sizeof header);
    u8 input[kDevKeyRoom], sink[kDevKeyRoom];
    ko::WipeOnExit wipeInput(input, sizeof input), wipeSink(sink, sizeof sink);
    u32 inputLen = sizeof input;
    // With 32 bytes of ciphertext, 39 bytes go in and pad to 48 with 16-byte blocks.
    KO_TRY(KoPadding(cmd, kDevKeyHeader + cipherLen, KO_PAD_80, block, input, &inputLen));
    BlkSKeyOpParamTag op;
    memset(&op, 0, sizeof op);
    op.u4SymmAlgId = alg;
    op.u4Encrypt = 1;
    op.u4BlockMode = KO_SKEY_MODE_MAC;
    op.u4IvLen = block;
    // The random number fills the first 8 bytes of the IV. With a 16-byte block the other 8 stay
    // zero from the memset.
    memcpy(op.au1Iv, rnd, sizeof rnd);
    KO_TRY(SlotSKeyOperationInit(key.handle, &op));
    u32 sinkLen = sizeof sink;
    // What Update puts out is not needed and lands in sink; the MAC is taken from Final.
    KO_TRY(SlotSKeyOperationUpdate(key.handle, input, inputLen, sink, &sinkLen));
    u8 full[16];
    u32 fullLen = sizeof full;
    KO_TRY(SlotSKeyOperationFinal(key.handle, full, &fullLen));
    KO_TRY(key.Destroy());
    if (fullLen < kDevKeyMac)
        return KO_FAIL(KO_R_GENERAL);
    // Only the first four bytes of the MAC go to the card, matching the count in the header.
    memcpy(mac, full, kDevKeyMac);
    return KO_R_OK;
}

/* The device authentication key of a GM key, changed with the new key
 * enciphered and authenticated under the old one. */
u32 ChangeDevKey(u32 handle, const PinField &oldKey, const PinField &newKey)
{
    if (!oldKey.Valid() || !newKey.Valid())
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    const u32 slot = HandleSlot(handle);
    BlkTokenInfoTag info;
    KO_TRY(TokenInfo(slot, &info));
    /* Only the GM model takes a protected key change; a key that cannot
     * change its device key is not told that it did. */
    if (info.u4ImageType != KO_TOKEN_GM)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    // The low byte of the identifier is dropped; what remains is compared with the KO_SYMM values.
    const u32 alg = info.u4DevAuthAlgId >> 8;
    if (!DevKeyAlgKnown(alg))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 block = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(alg, &block, &keySize));
    // The old key is imported as a session key just as typed, so its length must match the
    // algorithm exactly. The block limit of 16 matches the MAC buffer in MacDevKey.
    if (oldKey.Length() != keySize || block == 0 || block > 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 cmd[kDevKeyRoom] = {}, result[kDevKeyRoom];
    ko::WipeOnExit wipeCmd(cmd, sizeof cmd), wipeResult(result, sizeof result);
    u32 cipherLen = 0;
    KO_TRY(EncipherDevKey(slot, alg, block, oldKey, newKey, cmd, &cipherLen));
    // Guards the two copies into result below.
    if (cipherLen + kDevKeyMac > sizeof result)
        return KO_FAIL(KO_R_GENERAL);
    u8 mac[kDevKeyMac];
    KO_TRY(MacDevKey(slot, alg, block, info.u4HwVersion >> 16, oldKey, cmd, cipherLen, mac));
    // The header is left out here: it served as MAC input, and only ciphertext and MAC are handed
    // on.
    memcpy(result, cmd + kDevKeyHeader, cipherLen);
    memcpy(result + cipherLen, mac, kDevKeyMac);
    // Type 4 goes out with no old PIN; knowledge of the old key shows in the ciphertext and the
    // MAC. The slot is passed in place of the application handle.
    KO_TRY(SlotChangePin(slot, 4, nullptr, 0, result, cipherLen + kDevKeyMac));
    return KO_R_OK;
}

// The same change dialog serves all types. Only type 4 takes the enciphered route of ChangeDevKey,
// the others go through ChangeFromFields.
u32 ChangeExt(u32 handle, u32 type)
{
    BlkTokenUiCfgTag cfg;
    KO_TRY(SlotTokenUiGetConfig(HandleSlot(handle), HandleApp(handle), UI_KIND_CHANGE_PIN, &cfg));
    PinField oldPin, newPin;
    KO_TRY(UiChangePin(&cfg, type, oldPin.raw, newPin.raw));
    if (type != 4)
        return ChangeFromFields(handle, type, oldPin, newPin);
    return ChangeDevKey(handle, oldPin, newPin);
}

// The platform hook runs the dialog and the change; this function adds the gate and keeps the PIN
// cache in step with the result.
u32 UiChange(u32 handle, u32 type)
{
    KO_TRY(ko::slot::RunGate());
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    const u32 rv = KO_CALL_ENTRY(hooks, pfnUiChangePin, handle, type);
    if (rv == KO_R_OK) {
        // After a successful change the cached type 1 PIN is the old one, and UiVerify would
        // present it to the card.
        if (type == 1)
            SlotCachePinClr(handle, 1);
        return KO_R_OK;
    }
    // A wrong PIN drops the cached type 1 PIN whichever type was being changed.
    if (KO_IS_WRONG_PIN(rv))
        SlotCachePinClr(handle, 1);
    return KO_FAIL(rv);
}

u32 UiUnblock(u32 handle)
{
    KO_TRY(ko::slot::RunGate());
    const u32 slot = HandleSlot(handle);
    BlkTokenUiCfgTag cfg;
    KO_TRY(SlotTokenUiGetConfig(slot, HandleApp(handle), UI_KIND_UNBLOCK_PIN, &cfg));
    PinField admin, user;
    KO_TRY(UiUnblockPin(&cfg, admin.raw, user.raw));
    if (!admin.Valid() || !user.Valid())
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    // Opened only after both fields are in, and still in scope during the unblock call, so
    // conversion and unblock belong together.
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    TokenOps &ops = t.Ops();
    u8 adminC[KO_PIN_WORK_SIZE], userC[KO_PIN_WORK_SIZE];
    ko::WipeOnExit wipeAdmin(adminC, sizeof adminC), wipeUser(userC, sizeof userC);
    u32 adminType = 2, userType = 1, adminN = sizeof adminC, userN = sizeof userC;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &adminType, admin.raw, admin.Length(),
                         adminC, &adminN));
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &userType, user.raw, user.Length(), userC,
                         &userN));
    /* Already in the card's form: passed on as types 18 and 17. */
    return SlotUnblockPinEx(handle, 0, adminC, adminN, userC, userN);
}

u32 UiRemoteUnblock(u32 handle, u8 *pin, u32 *pinLen, u8 *auth, u32 *authLen)
{
    KO_TRY(ko::slot::RunGate());
    if (!pin || !pinLen || !auth || !authLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkTokenUiCfgTag cfg;
    KO_TRY(
        SlotTokenUiGetConfig(HandleSlot(handle), HandleApp(handle), UI_KIND_REMOTE_UNBLOCK, &cfg));
    PinField field;
    // The UI client writes auth and *authLen straight into the caller's buffers, so they may
    // already be filled when a later check on the PIN fails.
    KO_TRY(UiGetRemoteUnblockPin(&cfg, field.raw, auth, authLen));
    if (!field.Valid())
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    const u32 n = field.Length();
    // As in UiGetPinText, a short buffer is an error and *pinLen is left alone.
    if (*pinLen < n)
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    memcpy(pin, field.raw, n);
    *pinLen = n;
    return KO_R_OK;
}

// Works in three steps: a short transaction reads the token type and dialog setup, the dialog runs
// without one, and a second transaction writes the label.
u32 UiLabel(u32 slot)
{
    KO_TRY(ko::slot::RunGate());
    u32 tokenType = 0;
    BlkTokenUiCfgTag cfg;
    {
        // The inner block ends this transaction before the dialog opens, which is why tokenType
        // and cfg are declared outside it.
        ko::slot::Transaction t;
        KO_TRY(t.Begin(slot));
        tokenType = t.Record()->u4TokenType;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenUiGetConfig, slot, 0, UI_KIND_CHANGE_LABEL, &cfg));
    }
    PinField pin;
    LabelField label;
    ko::WipeOnExit wipeLabel(label.raw, sizeof label.raw);
    if (tokenType == KO_TOKEN_FAT)
        KO_TRY(UiChangeLabelWithPin(&cfg, pin.raw, label.raw));
    else
        KO_TRY(UiChangeLabel(&cfg, label.raw));
    // For tokens other than KO_TOKEN_FAT the PIN field was never filled; it is still all zero and
    // passes.
    if (!pin.Valid() || label.Length() > kLabelText - 1)
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    ko::slot::Transaction t;
    KO_TRY(t.Begin(slot));
    TokenOps &ops = t.Ops();
    if (tokenType == KO_TOKEN_FAT) {
        u8 c[KO_PIN_WORK_SIZE];
        ko::WipeOnExit wipeC(c, sizeof c);
        u32 type = 1, n = sizeof c;
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenConvertPin, slot, &type, pin.raw, pin.Length(), c, &n));
        // The typed PIN is cleared as soon as its converted form exists. This cannot move above
        // the conversion, which reads both text and length from this buffer.
        KoMemSafeClear(pin.raw, sizeof pin.raw);
        // The PIN is verified in the same transaction as the label change that follows; a refused
        // PIN returns here and the label stays as it was.
        KO_TRY(KO_CALL_ENTRY(ops, pfnTokenVerifyPin, slot, 0, 1, c, n));
    }
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenChangeLabel, slot, label.raw, label.Length()));
    // Raised only once the label is written. If raising it fails, the caller gets an error
    // although the new label is already on the key.
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenRaiseEvent, slot, KO_EVENT_TOKEN_CHANGED));
    return KO_R_OK;
}

// Builds one message record from either the plain arguments or a descriptor, and returns the
// button answer or an error in the same value.
u32 Prompt(u32 code, u32 param, const void *data, u32 length)
{
    KO_TRY(ko::slot::RunGate());
    BlkTokenUiCfgTag cfg;
    // A plain prompt goes out with this empty setup; only an unpacked descriptor names a slot
    // whose setup can be loaded.
    memset(&cfg, 0, sizeof cfg);
    const u8 *text = static_cast<const u8 *>(data);
    if (code == KO_UI_PROMPT_DESCRIPTOR) {
        // The descriptor is read only when the caller gave all 40 bytes of it.
        if (!data || length < sizeof(BlkUiMsgDescTag))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        BlkUiMsgDescTag desc;
        memcpy(&desc, data, sizeof desc);
        // With any other value the descriptor is not unpacked: code and param stay as passed in,
        // and its raw bytes are treated like plain text below.
        if (desc.u4Async == 1) {
            code = desc.u4Code;
            param = desc.u4Param;
            text = reinterpret_cast<const u8 *>(desc.pszText);
            length = desc.u4TextLen;
            KO_TRY(SlotTokenUiGetConfig(desc.u4SlotId, 0, UI_KIND_MESSAGE, &cfg));
        }
    }
    u8 record[UI_MSG_RECORD] = {};
    BlkUiMsgTag msg;
    memset(&msg, 0, sizeof msg);
    msg.u4MsgId = code;
    msg.u4Param = param;
    // Text that is too long is dropped whole, not cut, and the message goes out with length 0.
    // Text that just fits leaves no room for a terminator, so the length field is what counts.
    if (text && length <= sizeof msg.szText) {
        memcpy(msg.szText, text, length);
        msg.u4TextLen = length;
    }
    // Copies as many bytes as the record has, so BlkUiMsgTag must not be smaller than
    // UI_MSG_RECORD.
    memcpy(record, &msg, sizeof record);
    return UiPrompt(&cfg, record);
}

// One selectable key; both texts have room for 32 characters and a terminator.
struct TokenEntry {
    char label[33];
    char serial[33];
    u32 slot;
};

// Builds the text for the list and again for matching the answer, so both must come from here. The
// longest is 4 + 32 + 7 + 32 = 75 characters, which fits the callers' 80 bytes with its
// terminator.
void EntryText(const TokenEntry &e, char *out, u32 room)
{
    snprintf(out, room, "SN: %s Name: %s", e.serial, e.label);
}

u32 SelToken(u32 *chosen)
{
    KO_TRY(ko::slot::RunGate());
    if (!chosen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // count goes in as the room in slots and comes back as the number of slots found.
    u32 slots[kMaxTokens], count = kMaxTokens;
    KO_TRY(SlotList(1, slots, &count));
    if (count == 0)
        return KO_FAIL(0xE0601001u);
    TokenEntry entries[kMaxTokens];
    u32 n = 0;
    for (u32 i = 0; i < count && i < kMaxTokens; ++i) {
        // The lock is an attempt only: the slot is read even without it, and unlocked below only
        // if it was obtained here.
        const bool locked = SlotLock(slots[i]) == KO_R_OK;
        BlkTokenInfoTag info;
        // A slot that cannot be read, or whose flags lack 0x400, is left out without failing the
        // whole selection.
        if (TokenInfo(slots[i], &info) == KO_R_OK && (info.u4Flags & 0x400u)) {
            TokenEntry &e = entries[n++];
            memset(&e, 0, sizeof e);
            // At most 32 bytes are copied into the cleared entry, so the 33rd byte stays zero and
            // ends the string.
            memcpy(e.label, info.szLabel, info.u4LabelLen < 32 ? info.u4LabelLen : 32);
            memcpy(e.serial, info.szSerialNumber,
                   info.u4SerialNumberLen < 32 ? info.u4SerialNumberLen : 32);
            e.slot = slots[i];
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Token name: %s, slot id: %d", e.label,
                    (int)e.slot);
        }
        if (locked)
            SlotUnlock(slots[i]);
    }
    if (n == 0)
        return KO_FAIL(0xE0601001u);
    // With a single candidate there is nothing to choose, and no dialog appears.
    if (n == 1) {
        *chosen = entries[0].slot;
        return KO_R_OK;
    }
    u8 record[UI_SELTOKEN_RECORD] = {};
    u32 at = 0;
    for (u32 i = 0; i < n; ++i) {
        char text[80];
        EntryText(entries[i], text, sizeof text);
        // The terminator is counted too, because the texts lie one behind the other and are
        // separated only by it. At the full 76 bytes each, 26 entries fit into the 2048.
        const u32 len = static_cast<u32>(strlen(text)) + 1;
        /* Texts that do not fit the choices area are not offered. */
        if (at + len > kChoicesSize)
            break;
        memcpy(record + at, text, len);
        at += len;
    }
    KO_TRY(UiSelToken(record));
    const char *answer = reinterpret_cast<const char *>(record + kChoicesSize);
    // The answer comes back as text, not as an index, so it is matched against the rebuilt texts.
    // If two keys have the same serial and label, the first one wins.
    for (u32 i = 0; i < n; ++i) {
        char text[80];
        EntryText(entries[i], text, sizeof text);
        if (strncmp(text, answer, UI_SELTOKEN_RECORD - kChoicesSize) == 0) {
            *chosen = entries[i].slot;
            return KO_R_OK;
        }
    }
    return KO_FAIL(KO_R_GENERAL); /* the answer names no offered key */
}

} // namespace

extern "C" {

// Finger types are read from the key without a dialog, with a null PIN; all other types take the
// dialog route.
u32 PlatformUiVerifyPinWithFpOnPC(u32 u4AppHandle, u32 u4PinType, u32 u4EntryMode)
{
    const u32 slot = HandleSlot(u4AppHandle);
    LogStart("PlatformUiVerifyPinWithFpOnPC", slot, u4PinType);
    if (u4PinType == 6 || u4PinType == 7) {
        BlkPlatCfgTag *plat = nullptr;
        KO_TRY(ko::slot::PlatCfg(&plat));
        /* One transaction across the attempts: nobody else uses the key
         * while the finger is read. */
        ko::slot::Transaction t;
        KO_TRY(t.Begin(slot));
        u32 rv = KO_R_OK;
        for (u32 i = 0; i < plat->u4FpRetryLimit; ++i) {
            rv = SlotVerifyPin(u4AppHandle, u4PinType, nullptr, 0);
            // Only this status leads to another finger attempt. Success and every other result
            // leave the loop at once.
            if (rv != 0xE06163CFu)
                break;
            u32 left = 0;
            // Stops when no tries are left or the count cannot be read. rv still holds the failed
            // match, so that is what the caller sees.
            if (RetriesLeft(u4AppHandle, u4PinType, &left) != KO_R_OK || left == 0)
                break;
        }
        return rv;
    }
    return DialogThenVerify("PlatformUiVerifyPinWithFpOnPC", u4AppHandle, u4PinType, u4EntryMode);
}

u32 PlatformUiChangePinOnPC(u32 u4AppHandle, u32 u4PinType)
{
    return ChangeDialog(u4AppHandle, UI_KIND_CHANGE_PIN, u4PinType, u4PinType);
}

// Shows the PIN dialog for whatever type it gets, without a finger branch.
u32 PlatformUiVerifyPinOnPC(u32 u4AppHandle, u32 u4PinType, u32 u4EntryMode)
{
    LogStart("PlatformUiVerifyPinOnPC", HandleSlot(u4AppHandle), u4PinType);
    return DialogThenVerify("PlatformUiVerifyPinOnPC", u4AppHandle, u4PinType, u4EntryMode);
}

u32 PlatformVerifyEmptyPin(u32 u4Handle, u32 u4PinType)
{
    // Gives the call a real pointer with length 0, unlike the finger path, which passes a null
    // pointer.
    static const u8 kEmpty[1] = {0};
    return SlotVerifyPin(u4Handle, u4PinType, kEmpty, 0);
}

u32 PlatformUiChangePinOrForced(u32 u4AppHandle, u32 u4PinType)
{
    EnBool isDefault = 0;
    KO_TRY(SlotGetPinInfo(u4AppHandle, u4PinType, nullptr, nullptr, &isDefault));
    // The forced dialog is only for type 1 while the PIN is still the default one; other types get
    // the ordinary dialog even then.
    const bool forced = u4PinType == 1 && isDefault == 1;
    return ChangeDialog(u4AppHandle, forced ? UI_KIND_CHANGE_PIN_FORCED : UI_KIND_CHANGE_PIN,
                        u4PinType, u4PinType);
}

u32 PlatformUiChangeUserPinOrForced(u32 u4AppHandle, u32 u4TypeWord)
{
    // The low byte must be 1 and bit 0x8000 asks for the forced dialog. With a default PIN, 0x8001
    // forces the change and 0x0001 does not, while 0x8002 is refused.
    if ((u4TypeWord & 0xFFu) != 1)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    EnBool isDefault = 0;
    KO_TRY(SlotGetPinInfo(u4AppHandle, 1, nullptr, nullptr, &isDefault));
    const bool forced = (u4TypeWord & 0x8000u) && isDefault == 1;
    return ChangeDialog(u4AppHandle, forced ? UI_KIND_CHANGE_PIN_FORCED : UI_KIND_CHANGE_PIN,
                        u4TypeWord, 1);
}

u32 PlatformUiChangePinExt(u32 u4AppHandle, u32 u4PinType)
{
    const u32 rv = ChangeExt(u4AppHandle, u4PinType);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "PlatformUiChangePinExt leave, u4Result = 0x%08X", rv);
    return rv;
}

// Like the other public entries, this wraps its worker in UiOperation, so a UI failure leaves with
// a reason noted.
u32 SlotUiVerifyPin(u32 u4AppHandle, u32 u4PinType, const u32 *pu4EntryMode)
{
    KO_OP_ENTER("SlotUiVerifyPin", "u4AppHandle", u4AppHandle);
    return KO_OP_LEAVE(UiOperation([&] { return UiVerify(u4AppHandle, u4PinType, pu4EntryMode); }));
}

u32 SlotUiGetPin(u32 u4AppHandle, u32 u4PinType, EnBool bNeedConfirm, u8 *pu1Pin, u32 *pu4PinLen)
{
    KO_OP_ENTER("SlotUiGetPin", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4PinType = 0x%08X bNeedConfirm = %s", u4PinType,
            bNeedConfirm == 1 ? "TRUE" : "FALSE");
    return KO_OP_LEAVE(UiOperation(
        [&] { return UiGetPinText(u4AppHandle, u4PinType, bNeedConfirm, pu1Pin, pu4PinLen); }));
}

u32 SlotUiChangePin(u32 u4AppHandle, u32 u4PinType)
{
    KO_OP_ENTER("SlotUiChangePin", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4PinType = 0x%08X", u4PinType);
    return KO_OP_LEAVE(UiOperation([&] { return UiChange(u4AppHandle, u4PinType); }));
}

u32 SlotUiUnblockPin(u32 u4AppHandle)
{
    KO_OP_ENTER("SlotUiUnblockPin", "u4AppHandle", u4AppHandle);
    return KO_OP_LEAVE(UiOperation([&] { return UiUnblock(u4AppHandle); }));
}

u32 SlotUiGetRemoteUnblockPin(u32 u4AppHandle, u8 *pu1Pin, u32 *pu4PinLen, u8 *pu1Auth,
                              u32 *pu4AuthLen)
{
    KO_OP_ENTER("SlotUiGetRemoteUnblockPin", "u4AppHandle", u4AppHandle);
    return KO_OP_LEAVE(UiOperation(
        [&] { return UiRemoteUnblock(u4AppHandle, pu1Pin, pu4PinLen, pu1Auth, pu4AuthLen); }));
}

u32 SlotUiChangeLabel(u32 u4SlotId)
{
    KO_OP_ENTER("SlotUiChangeLabel", "u4SlotId", u4SlotId);
    return KO_OP_LEAVE(UiOperation([&] { return UiLabel(u4SlotId); }));
}

// Callers must tell answers from errors by value, as UiVerify does with IsPromptAnswer.
u32 SlotUiPrompt(u32 u4Code, u32 u4Param, const void *pData, u32 u4DataLen)
{
    KO_OP_ENTER("SlotUiPrompt", "u4Code", u4Code);
    return KO_OP_LEAVE(UiOperation([&] { return Prompt(u4Code, u4Param, pData, u4DataLen); }));
}

u32 SlotUiSelToken(u32 *pu4SlotId)
{
    KO_OP_ENTER_NAME("SlotUiSelToken");
    return KO_OP_LEAVE(UiOperation([&] { return SelToken(pu4SlotId); }));
}

u32 SlotUiSetLang(u32 u4Lang)
{
    KO_OP_ENTER("SlotUiSetLang", "u4Lang", u4Lang);
    return KO_OP_LEAVE(UiOperation([&] {
        // The gate is checked inside the operation, so the noted UI failure is cleared even when
        // the gate refuses the call.
        const u32 rv = ko::slot::RunGate();
        return rv == KO_R_OK ? UiSetLang(u4Lang) : rv;
    }));
}

} // extern "C"
