/* Slot operations that reset a key's security state: formatting, locally or
 * under a remote authorisation, the remote-authorisation parameters,
 * clearing an application's verified state, and the fingerprints that stand
 * in for a PIN. The PIN cache and the other processes follow the new card
 * state. */
#include <string.h>

#include "ko/runtime.h"
#include "ko/slot_device.h"
#include "ko/wipe.h"
#include "slot_frame.h"

namespace {

// Room, in entries of one byte each, for a list of fingerprint numbers. FpList offers this size to
// the model and refuses a larger count, so each caller's local array must be declared with it.
constexpr u32 kFpListRoom = 16;

using ko::slot::RunGate;

// Accepts a length from 0 up to the field size, or the marker KO_INIT_KEEP_LEN. The marker is not
// a byte count, so code that goes on to read the text must single it out first, as UserPinSound
// does.
bool TextLenOk(u32 len) { return len <= KO_INIT_TEXT_MAX || len == KO_INIT_KEEP_LEN; }

/* Mode 1's new user PIN: one that is present but all zero would leave the
 * key with a PIN anyone can present. */
bool UserPinSound(const BlkInitTokenParamTag &p)
{
    // An absent PIN and the keep marker hold no bytes to judge. Any other length is used for
    // reading au1Pin on the next line, so callers must have bounded it beforehand; both CheckInit
    // and SlotInitTokenRemote test the length first.
    if (p.u4PinLen == 0 || p.u4PinLen == KO_INIT_KEEP_LEN)
        return true;
    return KoMemCmpValue(p.au1Pin, 0, p.u4PinLen) != 0;
}

/* The GM model's mode 3 carries its texts and PINs by pointer: a PIN that
 * is given must have a length within the field and must not be all zero. */
bool PointedPinSound(const u8 *rec, u32 ptrAt, u32 lenAt)
{
    // The pointer and length are copied out bytewise because the record is declared as a different
    // type, and reading them through a cast pointer would break the alignment and aliasing rules.
    // The offsets used by CheckInit assume 8-byte pointers: a pointer at 24 fills bytes 24 to 31
    // and its length follows at 32.
    const u8 *pin = nullptr;
    u32 len = 0;
    memcpy(&pin, rec + ptrAt, sizeof pin);
    memcpy(&len, rec + lenAt, sizeof len);
    if (!pin)
        return true; // the product's default PIN is used
    // The order matters: the length is bounded before the comparison reads that many bytes. A
    // given pointer with length 0 is refused, unlike a null pointer, which passes whatever its
    // length says.
    return len > 0 && len <= KO_INIT_TEXT_MAX && KoMemCmpValue(pin, 0, len) != 0;
}

// Decides whether a request may reach the hooks and the model. Each mode reads the record
// differently, so each has its own length rules. Modes that break out of the switch also go
// through the all-zero PIN test at the end, while mode 0 and the GM model's mode 3 return early
// because that test does not fit their PIN fields.
u32 CheckInit(const BlkInitTokenParamTag &p, u32 tokenType)
{
    switch (p.u4Mode) {
    case 0:
        // The PIN here is the caller's SO PIN; its length must still fit the field.
        if (!TextLenOk(p.u4PinLen) || !TextLenOk(p.u4LabelLen))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_R_OK;
    case 1:
        // This test has to precede UserPinSound, which reads u4PinLen bytes of the field. The
        // limit may be 0 to 32 inclusive, so 32 passes and 33 is refused.
        if (p.u4PinLen > KO_INIT_TEXT_MAX || p.u4Mode1Limit > 32)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        if (p.u4KeepPin && p.u4PinLen == 0)
            return KO_FAIL(KO_R_SLOT_BAD_ARG); // nothing to cache
        break;
    case 2:
    case 3:
        // Only the GM model with mode 3 uses the pointer layout. Mode 2 on that model, and both
        // modes on other models, fall through to the inline fields below. Two PINs are checked
        // here, one described at offsets 24 and 32, the other at 40 and 48.
        if (tokenType == KO_TOKEN_GM && p.u4Mode == 3) {
            const u8 *rec = reinterpret_cast<const u8 *>(&p);
            if (!PointedPinSound(rec, 24, 32) || !PointedPinSound(rec, 40, 48))
                return KO_FAIL(KO_R_SLOT_BAD_ARG);
            return KO_R_OK;
        }
        // The model reads the PIN and label fields: their lengths must stay
        // within the fields.
        if (!TextLenOk(p.u4PinLen) || !TextLenOk(p.u4LabelLen))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        break;
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    // Reached by modes 1, 2 and 3 with the length already bounded. For example, a length of 6 with
    // six zero bytes is refused, while a length of 0 passes as no PIN given.
    if (!UserPinSound(p))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return KO_R_OK;
}

void ResetPinCache(const TokenOps &ops, u32 slot)
{
    // Both cached entries are dropped after a format, since they belong to the state the key had
    // before it. The results are ignored: the format has already happened and cannot be undone by
    // reporting an error here.
    KO_CALL_ENTRY(ops, pfnTokenCachePinReset, slot, 1, 0);
    KO_CALL_ENTRY(ops, pfnTokenCachePinReset, slot, 6, 0);
}

/* The registered fingerprint numbers of one PIN type. */
u32 FpList(const TokenOps &ops, u32 slot, u32 app, u32 pinType, u8 *list, u32 *count)
{
    // The count goes in as the room available and comes back as the number found. Clearing the
    // list first means entries the model does not fill read as 0 and not as stack contents.
    memset(list, 0, kFpListRoom);
    *count = kFpListRoom;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenFpEnum, slot, app, pinType, list, count));
    // Listed and the enumeration trust this count as a loop bound or copy length over a 16-byte
    // array. A reported count of 17 therefore ends as KO_R_BAD_DATA instead of reading past the
    // end.
    if (*count > kFpListRoom)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

// Searches only the first count entries. The cleared tail must stay out of the search, because its
// zeros would look like fingerprint number 0.
bool Listed(const u8 *list, u32 count, u32 index)
{
    for (u32 i = 0; i < count; ++i) {
        if (list[i] == index)
            return true;
    }
    return false;
}

// The PIN types that the fingerprint operations accept; callers test this before they open a
// transaction.
bool FpPinType(u32 t) { return t == 6 || t == 7; }

/* Slots 3 and 4 of the slot hooks: before and after the format. */
u32 InitHook(PFN_PlatformHook hook, u32 slot, const BlkInitTokenParamTag *param)
{
    // A product without this hook leaves the entry null, which counts as success, so the format
    // goes on.
    if (!hook)
        return KO_R_OK;
    using Fn = u32 (*)(u32, const BlkInitTokenParamTag *);
    // The table gives the slot an untyped entry; products fill it with this form.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(hook))(slot, param);
}

/* The format under an open transaction: checks, hooks, the model, then
 * the PIN cache and the other processes. */
u32 InitToken(BlkSlotTag &rec, const BlkInitTokenParamTag *caller)
{
    const u32 slot = rec.u4SlotId;
    const TokenOps &ops = rec.blkTokenOps;
    if (!caller)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KO_TRY(CheckInit(*caller, rec.u4TokenType));
    // Mode 0 carries the caller's SO PIN: the model, which would take that
    // field for the key's new user PIN, gets the request without it.
    BlkInitTokenParamTag copy;
    // Declared after the copy so that it is destroyed first, while the copy still exists. It
    // covers every return below, including the early ones taken by KO_TRY.
    ko::WipeOnExit wipeCopy(&copy, sizeof copy);
    const BlkInitTokenParamTag *param = caller;
    if (caller->u4Mode == 0) {
        memcpy(&copy, caller, sizeof copy);
        KoMemSafeClear(copy.au1Pin, sizeof copy.au1Pin);
        // The keep marker survives because resetCache and the model both still need to see it. Any
        // other length becomes 0 to match the cleared field: a caller's length of 8 reaches the
        // model as 0, not as eight zero bytes.
        if (copy.u4PinLen != KO_INIT_KEEP_LEN)
            copy.u4PinLen = 0;
        param = &copy;
    }
    const BlkInitTokenParamTag &p = *param;
    // Only a mode 0 request that keeps both PIN and label leaves the cache as it is. This reads
    // the adjusted request, so a mode 0 call with an ordinary PIN length arrives here with 0 and
    // does reset the cache.
    const bool resetCache =
        !(p.u4Mode == 0 && p.u4PinLen == KO_INIT_KEEP_LEN && p.u4LabelLen == KO_INIT_KEEP_LEN);
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    // The hook before the format can veto it: on failure nothing has been sent to the model yet.
    KO_TRY(InitHook(hooks.pfnInitToken, slot, param));
    // A failed format leaves the PIN cache alone and tells nobody.
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenInit, slot, param));
    if (resetCache)
        ResetPinCache(ops, slot);
    KO_TRY(InitHook(hooks.pfnInitTokenRemote, slot, param));
    // This must follow the reset above, which would otherwise drop the PIN just stored. In mode 1
    // p is the caller's own record, so the PIN is still present, and CheckInit has already refused
    // a zero length together with u4KeepPin.
    if (p.u4Mode == 1 && p.u4KeepPin)
        SlotCachePinSetEx(slot, 1, p.au1Pin, p.u4PinLen);
    // Raised last, so that other processes hear of the format once the cache and the hook have
    // finished.
    KO_CALL_ENTRY(ops, pfnTokenRaiseEvent, slot, KO_EVENT_INITIALISED);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 SlotInitToken(u32 u4SlotId, const BlkInitTokenParamTag *pblkInitParam)
{
    KO_OP_ENTER("SlotInitToken", "u4SlotId", u4SlotId);
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    BlkSlotTag *rec = nullptr;
    rv = SlotTransactionBeginDefault(u4SlotId, &rec);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // InitToken has many early returns, so it is kept apart and this function has a single place
    // that ends the transaction, whatever the result.
    rv = InitToken(*rec, pblkInitParam);
    SlotTransactionEnd(rec);
    return KO_OP_LEAVE(rv);
}

u32 SlotInitTokenRemote(u32 u4SlotId, const BlkRemoteAuthTag *pRemoteAuth,
                        const BlkInitTokenParamTag *pblkInitParam, u8 *pu1Resp, u32 *pu4RespLen)
{
    KO_OP_ENTER("SlotInitTokenRemote", "u4SlotId", u4SlotId);
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    ko::slot::Transaction t;
    rv = t.Begin(u4SlotId);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pRemoteAuth || !pblkInitParam)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const BlkInitTokenParamTag &p = *pblkInitParam;
    // Read once, within its 40 bytes; the model reads this copy.
    BlkRemoteAuthTag remote;
    // The copy is shallow: it fixes the algorithm, mode, pointer and length that are checked
    // below, while the bytes behind pu1AuthData stay in the caller's memory.
    memcpy(&remote, pRemoteAuth, sizeof remote);
    // Only mode 0 is accepted, in both records. The length tests stand before UserPinSound in the
    // chain because it reads that many bytes. Unlike the local format, the PIN field is passed on
    // to the model unchanged, so an all-zero PIN is refused here even in mode 0.
    if (p.u4Mode != 0 || remote.u4Mode != 0 || !ko::slot::RemoteHashOk(remote.u4HashAlgId) ||
        !remote.pu1AuthData || remote.u4AuthDataLen == 0 || !TextLenOk(p.u4PinLen) ||
        !TextLenOk(p.u4LabelLen) || !UserPinSound(p))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    rv = InitHook(hooks.pfnInitToken, u4SlotId, pblkInitParam);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenInitRemote, u4SlotId, &remote, pblkInitParam, pu1Resp,
                       pu4RespLen);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // The reset is unconditional here, even when PIN and label are both marked to be kept.
    ResetPinCache(t.Ops(), u4SlotId);
    rv = InitHook(hooks.pfnInitTokenRemote, u4SlotId, pblkInitParam);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    KO_CALL_ENTRY(t.Ops(), pfnTokenRaiseEvent, u4SlotId, KO_EVENT_INITIALISED);
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotGetRemoteAuthParamEx(u32 u4Handle, u32 enRemoteOp, u8 *pu1Buf, u32 u4DataLen,
                             u32 *pu4ParamLen)
{
    KO_OP_ENTER("SlotGetRemoteAuthParamEx", "u4Handle", u4Handle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "enRemoteOp = 0x%08X", enRemoteOp);
    if (!pu1Buf || !pu4ParamLen)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 slot = KO_HANDLE_SLOT(u4Handle);
    BlkSlotTag *rec = nullptr;
    rv = SlotTransactionBeginDefault(slot, &rec);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // 0xFF is passed when the request concerns the whole key and no single application. Only
    // operation 1 on the GM model takes an application from the handle. Otherwise the handle must
    // be a bare slot number: 0x02 passes, while 0x00010002 has bits above the low byte and is
    // refused.
    u32 app = 0xFF;
    if (enRemoteOp == 1 && rec->u4TokenType == KO_TOKEN_GM)
        app = KO_HANDLE_APP(u4Handle);
    else if (u4Handle & ~0xFFu)
        rv = KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (rv == KO_R_OK)
        rv = KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenGetRemoteAuthParam, slot, app, enRemoteOp,
                           pu1Buf, u4DataLen, pu4ParamLen);
    // A refused handle skips the model call but still comes through here, so the transaction is
    // ended on both paths.
    SlotTransactionEnd(rec);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotGetRemoteAuthParam(u32 u4Handle, u32 enRemoteOp, u8 *pu1Param, u32 *pu4ParamLen)
{
    return SlotGetRemoteAuthParamEx(u4Handle, enRemoteOp, pu1Param, 0, pu4ParamLen);
}

u32 SlotClearSecureState(u32 u4AppHandle)
{
    KO_OP_ENTER("SlotClearSecureState", "u4AppHandle", u4AppHandle);
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle);
    ko::slot::Transaction t;
    rv = t.Begin(slot);
    if (rv == KO_R_OK)
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenClearSecureState, slot, KO_HANDLE_APP(u4AppHandle));
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotFpRegister(u32 u4Handle, u32 u4PinType, u8 u1FpIndex, u32 u4Mode, const char *szAlias)
{
    KO_OP_ENTER_NAME("SlotFpRegister");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4Handle = 0x%08X u4PinType = 0x%08X u1FpIndex = 0x%02X ", u4Handle, u4PinType,
            u1FpIndex);
    if (!szAlias || !FpPinType(u4PinType) || u1FpIndex > KO_FP_INDEX_MAX)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 slot = KO_HANDLE_SLOT(u4Handle), app = KO_HANDLE_APP(u4Handle);
    ko::slot::Transaction t;
    rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Looking at one character more than the maximum tells a fitting alias from a long one without
    // scanning further. An alias of exactly KO_FP_ALIAS_MAX characters passes; one longer gives
    // KO_FP_ALIAS_MAX + 1 and is refused.
    if (KoStrnlen(szAlias, KO_FP_ALIAS_MAX + 1) > KO_FP_ALIAS_MAX)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u8 list[kFpListRoom];
    u32 count = 0;
    rv = FpList(t.Ops(), slot, app, u4PinType, list, &count);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    // A number already registered for this PIN type is refused with its own code, so an existing
    // fingerprint is not enrolled over. The list is read in the same transaction as the
    // registration.
    if (Listed(list, count, u1FpIndex))
        return KO_OP_LEAVE(KO_FAIL(0xE0603109u));
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenFpRegister, slot, app, u4PinType, u1FpIndex, u4Mode,
                       szAlias);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotFpUnregister(u32 u4Handle, u32 u4PinType, u32 u4FpIndex)
{
    KO_OP_ENTER_NAME("SlotFpUnregister");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4Handle = 0x%08X u4PinType = 0x%08X u4FpIndex = 0x%08X ", u4Handle, u4PinType,
            u4FpIndex);
    if (!FpPinType(u4PinType) || (u4FpIndex > KO_FP_INDEX_MAX && u4FpIndex != KO_FP_INDEX_ALL))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 slot = KO_HANDLE_SLOT(u4Handle), app = KO_HANDLE_APP(u4Handle);
    ko::slot::Transaction t;
    rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    u8 list[kFpListRoom];
    u32 count = 0;
    rv = FpList(t.Ops(), slot, app, u4PinType, list, &count);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    // Deleting is repeatable: an empty list, or a single number that is not listed, returns
    // success without calling the model. KO_FP_INDEX_ALL is never looked up in the list, as it is
    // a request and not a fingerprint number.
    if (count == 0 || (u4FpIndex != KO_FP_INDEX_ALL && !Listed(list, count, u4FpIndex)))
        return KO_OP_LEAVE(KO_R_OK); // nothing of that number to delete
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenFpUnregister, slot, app, u4PinType, u4FpIndex);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotFpEnum(u32 u4AppHandle, u32 u4PinType, u8 *pu1FpIndexList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotFpEnum", "u4AppHandle", u4AppHandle);
    if (!pu4Count)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle), app = KO_HANDLE_APP(u4AppHandle);
    ko::slot::Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    u8 list[kFpListRoom];
    u32 count = 0;
    rv = FpList(t.Ops(), slot, app, u4PinType, list, &count);
    // The list is collected locally first, so a failed enumeration leaves the caller's list and
    // count untouched.
    if (rv == KO_R_OK)
        rv = KoGetReturnCount(list, count, pu1FpIndexList, pu4Count, 1);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

u32 SlotFpEnumAlias(u32 u4AppHandle, u32 u4PinType, BlkFpEnumInfoTag *pblkFpEnumInfo)
{
    KO_OP_ENTER("SlotFpEnumAlias", "u4AppHandle", u4AppHandle);
    if (!pblkFpEnumInfo || !FpPinType(u4PinType))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 room = 0;
    memcpy(&room, &pblkFpEnumInfo->u4Size, sizeof room);
    // A short record is the two-call rule's "too small", as the callers of
    // this list test for.
    if (room < sizeof(BlkFpEnumInfoTag))
        return KO_OP_LEAVE(KO_FAIL(KO_R_BUFFER_TOO_SMALL));
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle), app = KO_HANDLE_APP(u4AppHandle);
    ko::slot::Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // The model fills a zeroed local record, which reaches the caller only on success. Fields it
    // leaves alone therefore come back as 0.
    BlkFpEnumInfoTag work;
    memset(&work, 0, sizeof work);
    work.u4Size = sizeof work;
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenFpEnumAlias, slot, app, u4PinType, &work);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Set again after the call so the caller gets the record's true size whatever the model wrote
    // there.
    work.u4Size = sizeof work;
    memcpy(pblkFpEnumInfo, &work, sizeof work);
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotFpGetAlias(u32 u4AppHandle, u32 u4PinType, u32 u4FpIndex, char *pcAlias, u32 *pu4Len)
{
    KO_OP_ENTER("SlotFpGetAlias", "u4AppHandle", u4AppHandle);
    if (!pu4Len || !FpPinType(u4PinType))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    // A null buffer asks for the size. The answer is the whole field, an upper bound and not this
    // alias's length, and it needs no transaction.
    if (!pcAlias) {
        *pu4Len = KO_FP_ALIAS_FIELD;
        return KO_OP_LEAVE(KO_R_OK);
    }
    const u32 slot = KO_HANDLE_SLOT(u4AppHandle), app = KO_HANDLE_APP(u4AppHandle);
    ko::slot::Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    char alias[KO_FP_ALIAS_FIELD] = {};
    u32 aliasLen = sizeof alias;
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenFpGetAlias, slot, app, u4PinType, u4FpIndex & 0xFFu, alias,
                       &aliasLen);
    if (rv == KO_R_OK) {
        // Forces a terminator in case the model fills the whole field. The length measured next is
        // then at most one less than the field size.
        alias[sizeof alias - 1] = 0;
        rv = KoGetReturnString(alias, KoStrnlen(alias, sizeof alias), pcAlias, pu4Len);
    }
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

} // extern "C"
