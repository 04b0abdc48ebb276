// Fingerprints of the GM model: PIN type 6 is the user's fingerprint
// (card kind 1), type 7 the second kind (card kind 0). Enrolment and
// verification keep a confirmation window open while the key waits for the
// finger; the window's wait loop polls the key through the callbacks here.
#include <string.h>
#include <time.h>

#include <atomic>

#include "gm_fp.h"
#include "ko/hash.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/slot_device.h"
#include "ko/ui_midware.h"

namespace {

// Lists, names, enrols, deletes and verifies fingerprints on the card. The public calls turn a PIN
// type into a card kind, find the context and application record, and then use the shared list,
// status and wait helpers. For kind 1 the status is cached in the application record and the list
// in ctx->pImage, so code that changes fingerprints has to drop both; kind 0 is read from the
// card. Enrolment and verification open a Window, start the card command and, if it answers with a
// waiting status, let UiShowPrompting run with the poll and cancel callbacks.
constexpr u32 kKindUser = 1;
// Set in rec->u4Flags while au4FpStatus holds a status read from the card; enrolment and deletion
// clear it to force a new read.
constexpr u32 kAppFlagFpStatus = 0x2u;
constexpr u32 kTipEnrol = 15;
constexpr u32 kTipVerify = 16;
constexpr u32 kRecordRoom = 64;
constexpr u32 kRecordLen = 24;
constexpr u32 kPromptRoom = 4096;
constexpr u32 kPollRoom = 2048;
constexpr u32 kWaitMs = 1300;
constexpr u32 kNotRecognised = 0xE06163CFu;

// The upper end is inclusive and differs by command: 0xE06190EA counts as waiting for enrolment,
// which passes EA, but not for verification, which passes E9.
bool Waiting(u32 rv, u32 last) { return rv >= 0xE06190E0u && rv <= last; }

u32 KindOf(u32 pinType, u32 *kind)
{
    if (pinType == 6)
        *kind = kKindUser;
    else if (pinType == 7)
        *kind = 0;
    else
        return KO_FAIL(GM_R_BAD_ARG);
    return KO_R_OK;
}

// The product is formed in 64 bits and then cut to 32, so the result is milliseconds modulo 2^32
// and wraps about every 49.7 days. A time of 1700000000 plus 30 seconds gives 1700000030000,
// stored as 3487948080.
u32 Deadline(u32 seconds) { return (u32)(((u64)time(nullptr) + seconds) * 1000u); }

u32 AppRecord(u32 slot, u32 app, BlkGMTokenCtxTag **ctx, BlkGMAppShmTag **rec)
{
    KO_TRY(gmGetContext(slot, ctx));
    KO_TRY(gmGetAppInfo(*ctx, app, nullptr, rec));
    // The lookup can succeed with a null record; turning that into an error lets callers use rec
    // without a check of their own.
    if (!*rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    return KO_R_OK;
}

bool NameIs(const BlkGMFpShmTag &f, const char *name)
{
    // An empty application name marks a free slot, so it must not match, whatever name is asked
    // for.
    return f.szAppName[0] && strncmp(f.szAppName, name, sizeof f.szAppName) == 0;
}

// The fingerprint list of a PIN type's kind in an application.
u32 FpListOf(u32 slot, u32 app, u32 pinType, BlkGMFpShmTag *list)
{
    u32 kind = 0;
    KO_TRY(KindOf(pinType, &kind));
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppRecord(slot, app, &ctx, &rec));
    KO_TRY(gmGetFpList(ctx, rec, kind, list));
    return KO_R_OK;
}

/* The dialog of a wait, closed on every path once opened. */
class Window {
public:
    ~Window() { Close(); }
    u32 Open(u32 slot, u32 app, const u8 *body)
    {
        BlkTokenUiCfgTag cfg;
        KO_TRY(GMTokenUiGetConfig(slot, app, UI_KIND_CONFIRM, &cfg));
        if (UiConfirmBegin(&cfg, body, &block_) != KO_R_OK) {
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Slot UI error, last error: %d",
                    (int)KoOsGetLastError());
            return KO_FAIL(KO_R_SLOT_UI_FAILED);
        }
        return KO_R_OK;
    }
    tagBlkUiParam *Block() const { return block_; }
    void Close()
    {
        // May be called more than once: the block is null after the first close, so the destructor
        // does nothing after the explicit close in GMTokenVerifyPin.
        if (block_)
            UiConfirmEnd(&block_);
        block_ = nullptr;
    }

private:
    tagBlkUiParam *block_ = nullptr;
};

u32 UiTimeOut(u32 slot, u32 tip, u32 *timeOut, u32 *closable)
{
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    if (!hooks.pfnGetUiConfig)
        return KO_FAIL(GM_R_EMPTY_HOOK);
    KO_TRY(hooks.pfnGetUiConfig(slot, tip, timeOut, closable));
    return KO_R_OK;
}

u32 PlatCfg(BlkPlatCfgTag **plat)
{
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, plat));
    // A success with no configuration becomes an error, so callers can read through plat directly.
    if (!*plat)
        return KO_FAIL(GM_R_EMPTY_HOOK);
    return KO_R_OK;
}

/* One pass of the key's wait command; state 1 ran out, 2 the key's other
 * stop, 3 decided, 4 refused at the key, 0 anything else. */
u32 QueryPress(u32 slot, u32 *state, u8 *resp, u32 *respLen)
{
    *state = 0;
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    if (!hooks.pfnSendSecureApdu)
        return KO_FAIL(GM_R_EMPTY_HOOK);
    // The first four bytes stay FF and the last four take the wait time. On a little-endian host
    // 1300, or 0x514, makes the command FF FF FF FF 14 05 00 00.
    u8 wait[8] = {0xFF, 0xFF, 0xFF, 0xFF};
    const u32 ms = kWaitMs;
    memcpy(wait + 4, &ms, 4); // little-endian milliseconds, as the transport reads it
    u8 answer[kPollRoom];
    u32 answerLen = sizeof answer;
    const u32 rv = hooks.pfnSendSecureApdu(slot, wait, sizeof wait, answer, &answerLen);
    if (rv == KO_R_CARD_BUSY_TIMEOUT)
        *state = 1;
    else if (rv == 0xE0616FF9u)
        *state = 2;
    else if (rv == KO_R_OK)
        *state = 3;
    else if (rv == 0xE0616FF8u)
        *state = 4;
    // A recognised state returns KO_R_OK even when the key refused or the pass ran out, so the
    // caller has to look at state as well as the result. The response is cut to the caller's room
    // without an error.
    if (*state) {
        if (resp && respLen) {
            const u32 n = answerLen <= *respLen ? answerLen : *respLen;
            memcpy(resp, answer, n);
            *respLen = n;
        }
        KoMemSafeClear(answer, sizeof answer);
        return KO_R_OK;
    }
    KoMemSafeClear(answer, sizeof answer);
    // The last digit of a 63Cx status is the number of tries left. 0xE06163C2 is masked to
    // 0xE06163C0 and gives state 3, while the returned rv still carries the 2.
    if ((rv & 0xFFFFFFF0u) == 0xE06163C0u)
        *state = 3;
    return rv;
}

} // namespace

extern "C" {

u32 gmGetFpStatus(u32 slot, BlkGMAppShmTag *rec, u32 kind, u32 *left, u32 *max, u32 *flag)
{
    // The cached order is maximum, tries left, flag. GMTokenVerifyPin writes entry 1 directly
    // after an attempt, so the order has to stay the same in both places.
    if (kind == kKindUser && (rec->u4Flags & kAppFlagFpStatus)) {
        *max = rec->au4FpStatus[0];
        *left = rec->au4FpStatus[1];
        *flag = rec->au4FpStatus[2];
        return KO_R_OK;
    }
    KO_TRY(GMCos_Ex_FpGetStatus(slot, rec->u4AppId, kind, 0, left, max, flag));
    if (kind == kKindUser) {
        rec->au4FpStatus[0] = *max;
        rec->au4FpStatus[1] = *left;
        rec->au4FpStatus[2] = *flag;
        // Set after the three values it vouches for; a failed card read has already returned and
        // leaves the bit clear.
        rec->u4Flags |= kAppFlagFpStatus;
    }
    return KO_R_OK;
}

void gmDropFpList(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec)
{
    if (!ctx->pImage)
        return;
    for (BlkGMFpShmTag &f : ctx->pImage->ablkFp) {
        if (NameIs(f, rec->szName)) {
            // Zeroing the record empties its application name, which is how NameIs and gmGetFpList
            // recognise a free slot.
            memset(&f, 0, sizeof f);
            return;
        }
    }
}

u32 gmGetFpList(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec, u32 kind, BlkGMFpShmTag *out)
{
    if (kind == kKindUser && ctx->pImage) {
        for (BlkGMFpShmTag &f : ctx->pImage->ablkFp) {
            if (!NameIs(f, rec->szName) || f.u1Kind != kind)
                continue;
            // Any process may have written the record, and may write it
            // while it is copied: the copy's count is the one checked and
            // used. A count beyond its entries marks it damaged, and the
            // card's list replaces it. The fence keeps the compiler from
            // reading the copy's fields from the record again.
            *out = f;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (out->u1Count <= GM_FP_ENTRIES)
                return KO_R_OK;
            // Clearing the damaged record also frees its slot, so the write-back at the end can
            // use it for the card's list.
            memset(&f, 0, sizeof f);
            break;
        }
    }
    BlkGMFpInfoTag card;
    memset(&card, 0, sizeof card);
    u32 n = 1;
    KO_TRY(GMCos_Ex_FpEnum(ctx->u4SlotId, rec->u4AppId, kind, 1, &card, &n));
    memset(out, 0, sizeof *out);
    out->u4AppId = rec->u4AppId;
    // One byte less than the field is copied, and the memset before it leaves the last byte as the
    // NUL.
    memcpy(out->szAppName, rec->szName, sizeof out->szAppName - 1);
    out->u1Kind = (u8)kind;
    static_assert(GM_FP_ENTRIES == KO_FP_MAX_COUNT, "one bound for both lists");
    // A larger count from the card is cut to the entries there is room for, so a record stored
    // from here passes the count check when it is next read.
    const u8 count = card.m_u1Count <= GM_FP_ENTRIES ? card.m_u1Count : GM_FP_ENTRIES;
    out->u1Count = count;
    for (u32 i = 0; i < count; ++i) {
        out->ablkEntry[i].m_u1Index = card.m_entries[i].m_u1Index;
        memcpy(out->ablkEntry[i].m_u1Alias, card.m_entries[i].m_u1Alias, KO_FP_ALIAS_MAX);
    }
    if (kind == kKindUser && ctx->pImage) {
        for (BlkGMFpShmTag &f : ctx->pImage->ablkFp) {
            // The first free slot takes the list. With none free the caller still gets the list,
            // and the next call asks the card again.
            if (!f.szAppName[0]) {
                f = *out;
                break;
            }
        }
    }
    return KO_R_OK;
}

u32 GMFpEnum(u32 slot, u32 app, u32 pinType, u8 *ids, u32 *count)
{
    if (!count)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMFpShmTag list;
    KO_TRY(FpListOf(slot, app, pinType, &list));
    const u32 n = list.u1Count;
    // A call with too little room leaves *count as it was and does not report the number needed.
    if (n > *count)
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    // A null ids skips the copy and just returns the count, but *count must still be at least n on
    // entry.
    for (u32 i = 0; ids && i < n; ++i)
        ids[i] = list.ablkEntry[i].m_u1Index;
    *count = n;
    return KO_R_OK;
}

u32 GMFpEnumAlias(u32 slot, u32 app, u32 pinType, BlkFpEnumInfoTag *out)
{
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMFpShmTag list;
    KO_TRY(FpListOf(slot, app, pinType, &list));
    const u32 n = list.u1Count;
    // Only the first n entries are written and out is not cleared, so the bytes around them keep
    // what the caller put there.
    for (u32 i = 0; i < n; ++i) {
        u8 *d = out->au1Entries + KO_FP_ENTRY_AT(i);
        d[0] = list.ablkEntry[i].m_u1Index;
        memcpy(d + 1, list.ablkEntry[i].m_u1Alias, KO_FP_ALIAS_MAX); // the 17th byte stays the NUL
    }
    out->u4PinType = pinType;
    out->u1Count = (u8)n;
    return KO_R_OK;
}

u32 GMFpGetAlias(u32 slot, u32 app, u32 pinType, u32 id, char *out, u32 *outLen)
{
    BlkGMFpShmTag list;
    KO_TRY(FpListOf(slot, app, pinType, &list));
    // The entry is found by its id; its alias is that of the entry itself,
    // which is where the key lists its fingerprints in practice.
    for (u32 i = 0; i < list.u1Count && id <= KO_FP_INDEX_MAX; ++i) {
        const BlkGMFpEntryTag &e = list.ablkEntry[i];
        // An entry with an empty alias is passed over, so the caller gets GM_R_NOT_CACHED for it
        // just as for an unknown id.
        if (e.m_u1Index != id || !e.m_u1Alias[0])
            continue;
        // The stored alias may fill its field with no NUL; the zeroed copy gives strlen an end to
        // find.
        char alias[KO_FP_ALIAS_FIELD] = {};
        memcpy(alias, e.m_u1Alias, KO_FP_ALIAS_MAX);
        return ko::OutBuffer(reinterpret_cast<u8 *>(out), outLen).Give(alias, strlen(alias));
    }
    return KO_FAIL(GM_R_NOT_CACHED);
}

u32 GMFpSetAlias(u32 slot, u32 app, u32 pinType, u32 id, const char *alias)
{
    u32 kind = 0;
    KO_TRY(KindOf(pinType, &kind));
    if (!alias)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppRecord(slot, app, &ctx, &rec));
    // The card gets the whole field each time: a shorter alias is padded with zeros, and a longer
    // one is cut to KO_FP_ALIAS_MAX without an error.
    u8 field[KO_FP_ALIAS_MAX] = {};
    const u32 len = KoStrnlen(alias, KO_FP_ALIAS_MAX);
    memcpy(field, alias, len);
    KO_TRY(GMCos_Ex_FpSetAlias(slot, rec->u4AppId, kind, id & 0xFFu, field, sizeof field));
    // The cached list still holds the old alias, so it is dropped once the card has accepted the
    // new one. The cached status does not depend on aliases and stays.
    if (kind == kKindUser)
        gmDropFpList(ctx, rec);
    return KO_R_OK;
}

u32 GMFpUnregister(u32 slot, u32 app, u32 pinType, u32 id)
{
    u32 kind = 0;
    KO_TRY(KindOf(pinType, &kind));
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppRecord(slot, app, &ctx, &rec));
    KO_TRY(GMCos_Ex_FpDelete(slot, rec->u4AppId, kind, id & 0xFFu));
    // Reached after the card has deleted the fingerprint; a refused deletion leaves the caches
    // alone. Type 7 has no cached status or list to drop.
    if (pinType == 6) {
        rec->u4Flags &= ~kAppFlagFpStatus;
        gmDropFpList(ctx, rec);
        GMCachePinClear(slot, app, 6);
    }
    return KO_R_OK;
}

u32 GMTokenUiGetFingerPressStatus(u32 slot, tagBlkUiParam *block, void *resp, u32 *respLen,
                                  u32 *keepWaiting)
{
    *keepWaiting = 0;
    u32 state = 0;
    u8 *r = static_cast<u8 *>(resp);
    // One call makes one pass of the wait command. The outcome is either keepWaiting set to 1 with
    // KO_R_OK, or a final result with keepWaiting left at 0.
    u32 rv = QueryPress(slot, &state, r, respLen);
    // The command can succeed and still report a failed match, through a non-zero first byte
    // followed by the tries left, high byte first. 01 00 03 becomes kNotRecognised, and 01 00 00
    // becomes 0xE06163C0, no tries left. An answer shorter than three bytes counts as none left.
    if (rv == KO_R_OK && r && respLen && *respLen > 0 && r[0] != 0) {
        const u32 left = *respLen >= 3 ? (u32)(r[1] << 8 | r[2]) : 0u;
        rv = left == 0 ? 0xE06163C0u : kNotRecognised;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s u4Result: 0x%08X", "GMTokenUiGetFingerPressStatus",
            rv);
    BlkGMHooksTag hooks;
    gmGetHooks(&hooks);
    // Statuses 9000 to 90FF are progress, not an end: the window is told the low byte, such as E3
    // for 0xE06190E3, and the polling goes on. A failed window update is logged and does not stop
    // the wait.
    if (rv >= 0xE0619000u && rv <= 0xE06190FFu && rv != KO_R_CARD_BUSY_TIMEOUT) {
        *keepWaiting = 1;
        if (hooks.pfnResetPressState) {
            const u32 reset = hooks.pfnResetPressState(slot, rv & 0xFFu, block);
            if (reset != KO_R_OK)
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                        "UiResetPressState Failed, u4Result = 0x%08X", reset);
        }
        return KO_R_OK;
    }
    // Here the hook receives the whole code instead of its low byte. The result is final for this
    // wait, and GMTokenVerifyPin decides whether to start another attempt.
    if (rv == kNotRecognised) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UiResetPressState for u4Result: 0x%08X", rv);
        if (hooks.pfnResetPressState)
            hooks.pfnResetPressState(slot, rv, block);
        KoOsSleep(300);
        return rv;
    }
    // State 1 means this pass ended without a decision, so another one follows. State 3 passes on
    // success or a 63Cx status. State 4 and unrecognised errors both end as KO_R_SLOT_CANCELLED,
    // so the code of a transport error is seen in the log line above and not by the caller.
    switch (state) {
    case 1:
        *keepWaiting = 1;
        return KO_R_OK;
    case 2:
        return KO_FAIL(0xE0603008u);
    case 3:
        return rv;
    default:
        return KO_FAIL(KO_R_SLOT_CANCELLED);
    }
}

u32 gmFpCancel(u32 slot)
{
    const u32 rv = GMCos_Ex_FpCancel(slot);
    // These two statuses count as a successful cancel; the first is also the one QueryPress reads
    // as a refusal at the key.
    if (rv == 0xE0616FF8u || rv == 0xE0616FFAu)
        return KO_R_OK;
    return rv;
}

u32 gmFpEnrollWait(BlkGMTokenCtxTag *ctx, u32 app, u32 kind, u32 id, u32 param, const char *alias)
{
    const u32 slot = ctx->u4SlotId;
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, app, nullptr, &rec));
    if (!rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    UnUiDataTag body;
    memset(&body, 0, sizeof body);
    BlkUiConfirmTipTag &tip = body.blkConfirmTip;
    tip.enCTT = kTipEnrol;
    u32 timeOut = 0, closable = 0;
    KO_TRY(UiTimeOut(slot, kTipEnrol, &timeOut, &closable));
    tip.u4Closable = closable;
    Window w;
    // The window is open before the card command starts, and the destructor closes it on each
    // return below.
    KO_TRY(w.Open(slot, app, body.abRaw));
    BlkGMFpEnrollTag block;
    memset(&block, 0, sizeof block);
    // A name that fills the field is stored without a NUL. The alias must not be null;
    // GMFpRegister checks that before calling.
    memcpy(block.m_u1Name, alias, KoStrnlen(alias, sizeof block.m_u1Name));
    block.m_u2Param1 = (u16)plat->u4TimeOut[0];
    block.m_u2WaitSeconds = (u16)timeOut;
    block.m_u4HasParam2 = param;
    block.m_u2Param2 = (u16)plat->u4TimeOut[1];
    u32 rv = GMCos_Ex_FpEnroll(slot, rec->u4AppId, kind, id, &block);
    // Any other answer, success or error, is already final and is returned without prompting.
    if (Waiting(rv, 0xE06190EAu)) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "[GMToken register fingerPrint] wait for user to press");
        // The deadline is set now, not when the window opened, so the user has the full time from
        // the moment the key asks for a finger.
        tip.u4Deadline = Deadline(timeOut);
        tip.u4Countdown = timeOut;
        UiConfirmUpdate(w.Block(), body.abRaw);
        // Enrolment has no use for response data, so a null buffer and a zero length are passed.
        u32 none = 0;
        rv = UiShowPrompting(slot, w.Block(), GMTokenUiGetFingerPressStatus, gmFpCancel, nullptr,
                             &none);
    }
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
    return rv;
}

u32 GMFpRegister(u32 slot, u32 app, u32 pinType, u8 id, u32 param, const char *alias)
{
    u32 kind = 0;
    KO_TRY(KindOf(pinType, &kind));
    if (!alias)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppRecord(slot, app, &ctx, &rec));
    const u32 rv = gmFpEnrollWait(ctx, app, kind, id, param, alias);
    // Unlike deletion, this drops the caches whether or not the enrolment succeeded, so the next
    // read asks the card in both cases.
    if (pinType == 6) {
        rec->u4Flags &= ~kAppFlagFpStatus;
        gmDropFpList(ctx, rec);
    }
    return rv;
}

u32 GMTokenVerifyPin(BlkGMTokenCtxTag *ctx, u32 app, u32 kind, u32 tries, u8 *out, u32 *outLen)
{
    const u32 slot = ctx->u4SlotId;
    BlkPlatCfgTag *plat = nullptr;
    KO_TRY(PlatCfg(&plat));
    // The record is requested from the card only if the caller has room for it and the platform's
    // PIN cache switch is on.
    const bool wantRecord = out && outLen && plat->u4PinCacheSwitch != 0;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, app, nullptr, &rec));
    if (!rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    u32 timeOut = 0, closable = 1;
    KO_TRY(UiTimeOut(slot, kTipVerify, &timeOut, &closable));
    u8 resp[kPromptRoom];
    u32 respLen = 0;
    u32 rv = KO_R_OK;
    // The loop goes round again only after an unrecognised finger while attempt + 1 is below
    // tries. With tries 3 it runs attempts 0, 1 and 2; with 0 or 1 it runs once. Each round opens
    // a new window and starts the verify command again.
    for (u32 attempt = 0;; ++attempt) {
        UnUiDataTag body;
        memset(&body, 0, sizeof body);
        BlkUiConfirmTipTag &tip = body.blkConfirmTip;
        u32 left = 0, max = 0, flag = 0;
        // In later rounds kind 1 gets the count stored from the previous answer, and kind 0 asks
        // the card again.
        rv = gmGetFpStatus(slot, rec, kind, &left, &max, &flag);
        if (rv != KO_R_OK)
            break;
        tip.enCTT = kTipVerify;
        tip.u4Closable = closable;
        tip.u4Is1GKey = cfg->u4Is1GKey;
        Window w;
        rv = w.Open(slot, app, body.abRaw);
        if (rv != KO_R_OK)
            break;
        rv = GMCos_Ex_FpVerify(slot, rec->u4AppId, kind, wantRecord ? 1 : 0);
        // A zero time-out leaves the deadline and the countdown at zero.
        if (timeOut) {
            tip.u4Deadline = Deadline(timeOut);
            tip.u4Countdown = timeOut;
        }
        // Cleared in each round so that an answer from an earlier attempt cannot be taken for this
        // one's.
        memset(resp, 0, sizeof resp);
        respLen = 0;
        if (Waiting(rv, 0xE06190E9u)) {
            tip.u4Status = rv & 0xFFFFu;
            tip.u4RetryCount = left;
            tip.u4Attempt = attempt;
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "GMTokenVerifyPin wait for user to confirm, u4ErrorRetryCount = %d",
                    (int)attempt);
            UiConfirmUpdate(w.Block(), body.abRaw);
            respLen = sizeof resp;
            rv = UiShowPrompting(slot, w.Block(), GMTokenUiGetFingerPressStatus, gmFpCancel, resp,
                                 &respLen);
        }
        if (rv == kNotRecognised) {
            // The answer carries the new count in bytes 1 and 2, so the cache is corrected without
            // another card command: 01 00 04 stores 4.
            if (kind == kKindUser && respLen >= 3)
                rec->au4FpStatus[1] = (u32)(resp[1] << 8 | resp[2]);
            w.Close();
            if (attempt + 1 < tries)
                continue;
            break;
        }
        // The record follows three leading bytes, and 3 + 24 is 27, so 26 bytes or fewer cannot
        // hold it.
        if (rv == KO_R_OK && wantRecord && respLen > 26) {
            // A failed copy is logged and the verification still counts as passed.
            const u32 copied = KoGetReturnData(resp + 3, kRecordLen, out, outLen);
            if (copied != KO_R_OK)
                KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                        "Should not failed(u4Result=0x%08x) here!!! just ignore.", copied);
        }
        break;
    }
    // Keeps the cached count in step with the card: success restores it to the maximum, while no
    // tries left (63C0) or a blocked method (6983) sets it to 0. Other results leave it as it
    // stands.
    if (kind == kKindUser) {
        if (rv == KO_R_OK)
            rec->au4FpStatus[1] = rec->au4FpStatus[0];
        else if (rv == 0xE06163C0u || rv == 0xE0616983u)
            rec->au4FpStatus[1] = 0;
    }
    KoMemSafeClear(resp, sizeof resp);
    return rv;
}

u32 GMTokenVerifyFp(u32 slot, u32 app, u32 pinType, u32 tries, u8 *out, u32 *outLen)
{
    u32 kind = 0;
    KO_TRY(KindOf(pinType, &kind));
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    u8 record[kRecordRoom] = {};
    u32 recordLen = sizeof record;
    const u32 rv = GMTokenVerifyPin(ctx, app, kind, tries, record, &recordLen);
    if (rv == KO_R_OK && outLen) {
        // If the copy fails, the result of the verification is still returned and the length of 0
        // tells the caller that there is no record.
        if (KoGetReturnData(record, recordLen, out, outLen) != KO_R_OK)
            *outLen = 0;
    }
    KoMemSafeClear(record, sizeof record);
    return rv;
}

u32 GMTokenVerifyFpEx(u32 slot, u32 app, u32 pinType, const u8 *record, u32 len)
{
    if (!record || len != kRecordLen)
        return KO_FAIL(GM_R_BAD_ARG);
    u32 kind = 0;
    KO_TRY(KindOf(pinType, &kind));
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppRecord(slot, app, &ctx, &rec));
    u8 challenge[16];
    // Fresh random bytes for each call make the proof differ from one call to the next, even for
    // the same record.
    KO_TRY(GMTokenGenRand(slot, challenge, sizeof challenge));
    u8 mac[64];
    u32 macLen = sizeof mac;
    KO_TRY(KoHmac(0x80000003u, record, len, challenge, sizeof challenge, mac, &macLen));
    // Sixteen bytes of the result are copied below, so a shorter one is refused.
    if (macLen < 16)
        return KO_FAIL(GM_R_EMPTY_HOOK);
    u8 proof[kRecordLen];
    // The proof is the record's first 8 bytes as they are and then 16 bytes of the HMAC, 24 in
    // all. The rest of the record enters only through the HMAC.
    memcpy(proof, record, 8);
    memcpy(proof + 8, mac, 16);
    const u32 rv = GMCos_Ex_FpVerifyEx(slot, rec->u4AppId, kind, 0x80000003u, proof, sizeof proof);
    KoMemSafeClear(mac, sizeof mac);
    KoMemSafeClear(proof, sizeof proof);
    // This one status also drops the process's cached PIN of the type; other failures leave it in
    // place.
    if (rv == GM_R_NO_CACHED_PIN)
        GMCachePinClear(slot, app, pinType);
    return rv;
}

} // extern "C"
