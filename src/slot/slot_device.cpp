/* Slot operations on the key as a device: parameters, language, character
 * set, font, warning text, protection key, identifiers, card-OS features,
 * random numbers, raw APDUs and reset. Almost all are one token call inside
 * one transaction; the numbered parameters and the font decide more here. */
#include <string.h>

#include "ko/driver.h"
#include "ko/pin_cache.h"
#include "ko/runtime.h"
#include "ko/slot_device.h"
#include "slot_frame.h"
#include "ui/ui_client.h"

namespace {

// Rooms count elements, not bytes: in Answer a list of 256 u32 takes 1024 bytes of stack, a media
// id 64.
constexpr u32 kListRoom = 256;
constexpr u32 kMediaIdRoom = 64;
constexpr u32 kAtrRoom = 1024;
constexpr u32 kParamExSize = 512;
constexpr u32 kFpRecordRoom = 64;
// The longest media id a caller may set, half the room kept for reading one back.
constexpr u32 kMediaIdMax = 32;

using ko::slot::RunGate;
using ko::slot::Transaction;

/* What the model answers into room of our own (Room elements of T), handed
 * out by the two-call rule in elements; an answer longer than that room is
 * the model's fault. */
template <class T, u32 Room, class Fetch>
u32 Answer(T *out, u32 *outCount, Fetch fetch)
{
    // The token writes into this zeroed stack buffer, never straight into the caller's. n goes in
    // as the capacity in elements and comes back as the count, so out and outCount stay untouched
    // until the fetch has succeeded and its count has been checked. The fetch runs for a size
    // query too, as the count is known only from its answer.
    T buf[Room] = {};
    u32 n = Room;
    KO_TRY(fetch(buf, &n));
    // This has to come before the copy, which would otherwise read past buf. A count equal to Room
    // is still good: with 256 slots, 256 passes and 257 is refused.
    if (n > Room)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_STEP(KoGetReturnCount(buf, n, out, outCount, sizeof(T)));
}

// Carries the search through the list walk's untyped user pointer: the handle goes in, and found
// stays null unless an element matches.
struct HashFind {
    u32 handle;
    BlkSlotHashTag *found;
};

// List callback that compares handles and skips null elements. The first match ends the walk, so
// later elements are not looked at.
i32 MatchHash(void *element, void *user)
{
    auto *find = static_cast<HashFind *>(user);
    auto *hash = static_cast<BlkSlotHashTag *>(element);
    if (hash && hash->u4HashHandle == find->handle) {
        find->found = hash;
        return 1; // stop
    }
    return 0;
}

/* Parameter 2 of SlotGetParamEx: the bytes given to a hash object so far. */
u32 HashData(u32 slot, u32 hashHandle, u8 *buf, u32 *len)
{
    // The transaction stays open until the bytes are copied out, because the object found is
    // reached through the slot's own record.
    Transaction t;
    KO_TRY(t.Begin(slot));
    HashFind find{hashHandle, nullptr};
    // A slot that has no hash list yet leaves found null, so it answers with the same bad handle
    // code as an unknown handle.
    if (t.Record()->hHashList)
        KoListTravel(t.Record()->hHashList, MatchHash, &find);
    if (!find.found)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    // A hash object without a data array is not an error: it goes to the copy below as null data
    // of length 0.
    auto *array = static_cast<BlkArrayTag *>(find.found->hDataArray);
    const u8 *data = array ? KoArrayGetData(array) : nullptr;
    const u32 size = array ? KoArrayGetSize(array) : 0;
    const u32 rv = KoGetReturnData(data, size, buf, len);
    return rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv);
}

/* Parameter 7: drop the cached PIN information of PIN types 1 and 6. */
u32 CachePinInfoClr(u32 appHandle)
{
    ko::slot::OpLog opLog_(__FILE__, __LINE__, "_slotCachePinInfoClr", "u4AppHandle", appHandle);
    const u32 slot = KO_HANDLE_SLOT(appHandle), app = KO_HANDLE_APP(appHandle);
    Transaction t;
    // Each step runs only if the one before it succeeded. The gate is asked after the transaction
    // is open, so a slot that cannot be opened is reported first.
    u32 rv = t.BeginNoEvents(slot);
    if (rv == KO_R_OK)
        rv = RunGate();
    if (rv == KO_R_OK)
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCachePinInfoClr, slot, app, 1);
    // If clearing type 1 fails, type 6 is left as it was and the first error is returned. After a
    // failure here, type 1 is already cleared.
    if (rv == KO_R_OK)
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenCachePinInfoClr, slot, app, 6);
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
    return KO_OP_LEAVE(rv);
}

/* Parameter 8: a fingerprint verification whose record may feed the cache. */
u32 VerifyFp(u32 appHandle, u32 flag)
{
    // The flag packs two values: bits 24-31 are the PIN type and bits 0-7 the index, while bits
    // 8-23 are ignored. For example 0x06000003 gives type 6 and index 3.
    const u32 pinType = flag >> 24, index = flag & 0xFFu;
    ko::slot::OpLog opLog_(__FILE__, __LINE__, "_slotVerifyFp");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4Handle = 0x%08X u4PinType = 0x%08X", appHandle,
            pinType);
    KO_OP_GATE();
    const u32 slot = KO_HANDLE_SLOT(appHandle), app = KO_HANDLE_APP(appHandle);
    Transaction t;
    u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    BlkTokenCfgTag *cfg = nullptr;
    rv = TokenGetCfg(slot, &cfg);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Tested only once the slot is open and its configuration was found, so those errors win over
    // a wrong PIN type.
    if (pinType != 6 && pinType != 7)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u8 record[kFpRecordRoom] = {};
    u32 recordLen = sizeof record;
    rv = KO_CALL_ENTRY(t.Ops(), pfnTokenVerifyFp, slot, app, pinType, index, record, &recordLen);
    // Only type 6 touches the PIN cache. For type 7 the record is received and then wiped, nothing
    // more.
    if (pinType == 6) {
        // The mask drops the low four bits, so card statuses 63C0 to 63CF all match: 0xE06163C3
        // becomes 0xE06163C0. In these the last digit is the number of tries left after a failed
        // verification, and a cached PIN is then reset. Any other failure leaves the cache alone,
        // and so does a success with an empty record or a length beyond the buffer.
        if ((rv & 0xFFFFFFF0u) == 0xE06163C0u)
            KO_CALL_ENTRY(t.Ops(), pfnTokenCachePinReset, slot, 6, 0);
        else if (rv == KO_R_OK && recordLen > 0 && recordLen <= sizeof record)
            SlotCachePinStore(t.Record(), (u8)app, 6, record, recordLen);
    }
    // The record can be what the cache stores as a PIN, so it must not stay on the stack. The wipe
    // comes after the store, which still reads it, and before the result is looked at, so that
    // failures are covered too.
    KoMemSafeClear(record, sizeof record);
    if (rv != KO_R_OK)
        KO_LOG_RESULT(rv);
    return KO_OP_LEAVE(rv);
}

/* A setting only a GM key has: refused on other keys, argument checks
 * (badArg) after the transaction opened. */
template <class Set>
u32 GmSetting(u32 slot, Set set, bool badArg = false)
{
    // The checks run in a fixed order: slot, arguments, then key type. Bad arguments on a key that
    // is not GM therefore answer KO_R_SLOT_BAD_ARG, not KO_R_SLOT_UNSUPPORTED.
    Transaction t;
    KO_TRY(t.Begin(slot));
    if (badArg)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (t.Type() != KO_TOKEN_GM)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    KO_TRY(set(t));
    return KO_R_OK;
}

// Parameters 3, 7 and 8 receive the whole handle, application included; 4, 5 and 6 use only its
// slot. Data and length matter to 4 and 6 alone, and flag to 8 alone.
u32 SetParamEx(u32 handle, u32 param, const u8 *data, u32 len, u32 flag)
{
    const u32 slot = KO_HANDLE_SLOT(handle);
    switch (param) {
    case 3:
        return SlotCachePinClr(handle, 1);
    case 4: {
        // Unlike parameter 6, this is refused before any transaction, so short data gives the same
        // answer with no key in the slot. Bytes after the fourth are ignored.
        if (len < 4 || !data)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u32 option = 0;
        // Copied rather than cast because data may not be aligned for a u32. The bytes are taken
        // in host order: on a little-endian host 01 00 00 00 is option 1.
        memcpy(&option, data, sizeof option);
        return GmSetting(slot, [&](Transaction &t) {
            return KO_CALL_ENTRY(t.Ops(), pfnTokenSetOption, slot, option);
        });
    }
    case 5:
        return GmSetting(slot, [&](Transaction &t) {
            return KO_CALL_ENTRY(t.Ops(), pfnTokenResetParamData, slot);
        });
    // The argument test is handed to GmSetting instead of being made here, so a slot that cannot
    // be opened is reported before missing data.
    case 6:
        return GmSetting(
            slot,
            [&](Transaction &t) {
                return KO_CALL_ENTRY(t.Ops(), pfnTokenSetParamData, slot, data, len);
            },
            !data || len == 0);
    case 7:
        return CachePinInfoClr(handle);
    case 8:
        return VerifyFp(handle, flag);
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
}

// len must not be null, which SlotGetParamEx ensures: parameter 0 reads it at once. Only parameter
// 2 uses flag.
u32 GetParamEx(u32 handle, u32 param, u8 *buf, u32 *len, u32 flag)
{
    const u32 slot = KO_HANDLE_SLOT(handle);
    switch (param) {
    // The caller has to set *len to 512 or more beforehand, even with a null buffer. A query that
    // starts from 0 gets KO_R_SLOT_TOO_SMALL, not the size.
    case 0: {
        // Checked before the transaction, also for a size query.
        if (*len < kParamExSize)
            return KO_FAIL(KO_R_SLOT_TOO_SMALL);
        Transaction t;
        KO_TRY(t.Begin(slot));
        // The token call is given no length, so this buffer must keep the full 512 bytes of the
        // record.
        u8 record[kParamExSize] = {};
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenGetParamEx, slot, record));
        const u32 rv = KoGetReturnData(record, sizeof record, buf, len);
        return rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv);
    }
    // Here flag carries the hash object's handle; the slot still comes from handle.
    case 2:
        return HashData(slot, flag, buf, len);
    case KO_SLOT_PARAM_UI_FAILURE: {
        // The calling thread's own: no slot, no transaction.
        const u32 reason = UiFailureLast();
        // Handed out as the four raw bytes of a u32 in host order, under the same length rule as
        // the other parameters.
        const u32 rv =
            KoGetReturnData(reinterpret_cast<const u8 *>(&reason), sizeof reason, buf, len);
        return rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv);
    }
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
}

} // namespace

extern "C" {

u32 SlotGetParam(u32 u4SlotId, void *pParam)
{
    KO_OP_ENTER("SlotGetParam", "u4SlotId", u4SlotId);
    KO_OP_GATE();
    // The structure is untyped at this level and goes to the model as it is. Null is all that can
    // be caught here; its size and layout are the caller's duty.
    if (!pParam)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenGetParam, u4SlotId, pParam));
    });
}

u32 SlotSetParam(u32 u4SlotId, const void *pParam)
{
    KO_OP_ENTER("SlotSetParam", "u4SlotId", u4SlotId);
    KO_OP_GATE();
    if (!pParam)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSetParam, u4SlotId, pParam));
    });
}

u32 SlotSetParamEx(u32 u4Handle, u32 u4Param, const u8 *pu1Data, u32 u4Len, u32 u4Flag)
{
    KO_OP_ENTER_NAME("SlotSetParamEx");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4Handle = 0x%08X u4Param = 0x%08X u4Flag = 0x%08X",
            u4Handle, u4Param, u4Flag);
    KO_OP_GATE();
    return KO_OP_LEAVE(SetParamEx(u4Handle, u4Param, pu1Data, u4Len, u4Flag));
}

u32 SlotGetParamEx(u32 u4Handle, u32 u4Param, u8 *pu1Buf, u32 *pu4Len, u32 u4Flag)
{
    KO_OP_ENTER_NAME("SlotGetParamEx");
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4Handle = 0x%08X u4Param = 0x%08X u4Flag = 0x%08X",
            u4Handle, u4Param, u4Flag);
    KO_OP_GATE();
    if (!pu4Len)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_OP_LEAVE(GetParamEx(u4Handle, u4Param, pu1Buf, pu4Len, u4Flag));
}

u32 SlotGetLangIdList(u32 u4SlotId, u32 *pu4LangIdList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotGetLangIdList", "u4SlotId", u4SlotId);
    if (!pu4Count)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        // The count is in list entries, not bytes: three languages give 3, not 12.
        return Answer<u32, kListRoom>(pu4LangIdList, pu4Count, [&](u32 *list, u32 *n) {
            return KO_CALL_ENTRY(t.Ops(), pfnTokenGetLangIdList, u4SlotId, list, n);
        });
    });
}

u32 SlotGetLangId(u32 u4SlotId, u32 *penLangId)
{
    KO_OP_ENTER("SlotGetLangId", "u4SlotId", u4SlotId);
    if (!penLangId)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenGetLangId, u4SlotId, penLangId));
    });
}

// The value is not checked here; whatever the caller gives is passed on to the model.
u32 SlotSetLangId(u32 u4SlotId, u32 enLangId)
{
    KO_OP_ENTER("SlotSetLangId", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "enLangId = 0x%08X", enLangId);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSetLangId, u4SlotId, enLangId));
    });
}

u32 SlotGetCharSetList(u32 u4SlotId, u32 *pu4CharSetList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotGetCharSetList", "u4SlotId", u4SlotId);
    if (!pu4Count)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return Answer<u32, kListRoom>(pu4CharSetList, pu4Count, [&](u32 *list, u32 *n) {
            return KO_CALL_ENTRY(t.Ops(), pfnTokenGetCharSetList, u4SlotId, list, n);
        });
    });
}

u32 SlotGetCharSet(u32 u4SlotId, u32 *penCharSet)
{
    KO_OP_ENTER("SlotGetCharSet", "u4SlotId", u4SlotId);
    if (!penCharSet)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenGetCharSet, u4SlotId, penCharSet));
    });
}

u32 SlotSetCharSet(u32 u4SlotId, u32 enCharSet)
{
    KO_OP_ENTER("SlotSetCharSet", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "enCharSet = 0x%08X", enCharSet);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSetCharSet, u4SlotId, enCharSet));
    });
}

u32 SlotGetFontType(u32 u4SlotId, u32 *penFontType)
{
    KO_OP_ENTER("SlotGetFontType", "u4SlotId", u4SlotId);
    if (!penFontType)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    static const u8 kGetFont[5] = {0x80, 0x36, 0x06, 0x01, 0x00};
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        u8 resp[16] = {};
        u32 respLen = sizeof resp;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenSendApdu, u4SlotId, 0, kGetFont, sizeof kGetFont,
                             resp, &respLen));
        // A reply without data must fail here: resp starts zeroed, so the caller would otherwise
        // be told font type 0. *penFontType is written only on success.
        if (respLen == 0)
            return KO_FAIL(KO_R_BAD_DATA);
        *penFontType = resp[0];
        return KO_R_OK;
    });
}

u32 SlotSetFontType(u32 u4SlotId, u32 enFontType)
{
    KO_OP_ENTER("SlotSetFontType", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "enFontType = 0x%08X", enFontType);
    // This also makes the cast to one byte below lossless. Without it 0x110 would be cut to 0x10
    // and be sent as type 16.
    if (enFontType != 16 && enFontType != 24)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    // The command of SlotGetFontType with a different fourth byte, followed by a length of 1 and
    // the type itself: for 24 the last byte is 0x18.
    const u8 apdu[6] = {0x80, 0x36, 0x06, 0x00, 0x01, (u8)enFontType};
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSendApdu, u4SlotId, 0, apdu, sizeof apdu,
                                     nullptr, nullptr));
    });
}

u32 SlotSetWarningMsg(u32 u4SlotId, const char *szMsg)
{
    KO_OP_ENTER("SlotSetWarningMsg", "u4SlotId", u4SlotId);
    // An empty text is refused like a null one, so this call cannot be used to blank the warning.
    if (!szMsg || !szMsg[0])
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSetWarningMsg, u4SlotId, szMsg));
    });
}

u32 SlotGetProtectKeyInfo(u32 u4SlotId, void *pKeyInfo)
{
    KO_OP_ENTER("SlotGetProtectKeyInfo", "u4SlotId", u4SlotId);
    if (!pKeyInfo)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenGetProtectKeyInfo, u4SlotId, pKeyInfo));
    });
}

u32 SlotUpdateProtectKey(u32 u4SlotId, const void *pProtectKey)
{
    KO_OP_ENTER("SlotUpdateProtectKey", "u4SlotId", u4SlotId);
    if (!pProtectKey)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenUpdateProtectKey, u4SlotId, pProtectKey));
    });
}

u32 SlotGetMediaId(u32 u4SlotId, u8 *pu1MediaId, u32 *pu4Len)
{
    KO_OP_ENTER("SlotGetMediaId", "u4SlotId", u4SlotId);
    if (!pu4Len)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return Answer<u8, kMediaIdRoom>(pu1MediaId, pu4Len, [&](u8 *id, u32 *idLen) {
            return KO_CALL_ENTRY(t.Ops(), pfnTokenGetMediaId, u4SlotId, id, idLen);
        });
    });
}

u32 SlotChangeMediaId(u32 u4SlotId, const u8 *pu1MediaId, u32 u4Len)
{
    KO_OP_ENTER("SlotChangeMediaId", "u4SlotId", u4SlotId);
    // Only the upper bound is checked: 32 bytes pass and 33 do not, while a length of 0 with a
    // valid pointer is left to the model.
    if (!pu1MediaId || u4Len > kMediaIdMax)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenChangeMediaId, u4SlotId, pu1MediaId, u4Len));
    });
}

u32 SlotGetChipSn(u32 u4SlotId, u8 *pu1ChipSn, u32 *pu4Len)
{
    KO_OP_ENTER("SlotGetChipSn", "u4SlotId", u4SlotId);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        // Answered from what the connection record holds, without a call to the token.
        const BlkTokenConnInfoTag &info = t.Record()->blkConnInfo;
        // A recorded length larger than the array counts as 0, which keeps the copy inside
        // au1ChipSn.
        const u32 n = info.u4ChipSnLen <= sizeof info.au1ChipSn ? info.u4ChipSnLen : 0u;
        return KO_STEP(KoGetReturnData(info.au1ChipSn, n, pu1ChipSn, pu4Len));
    });
}

u32 SlotGetCfcaId(u32 u4SlotId, u8 *pu1CfcaId, u32 *pu4Len)
{
    KO_OP_ENTER("SlotGetCfcaId", "u4SlotId", u4SlotId);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        const BlkTokenConnInfoTag &info = t.Record()->blkConnInfo;
        // Here an empty or oversized id means that the key has none, and is an error, unlike the
        // chip serial number, where the length just becomes 0.
        if (info.u4CfcaIdLen == 0 || info.u4CfcaIdLen > sizeof info.au1CfcaId)
            return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
        return KO_STEP(KoGetReturnData(info.au1CfcaId, info.u4CfcaIdLen, pu1CfcaId, pu4Len));
    });
}

u32 SlotGetCosFeatures(u32 u4SlotId, BlkCosFeaturesTag *pblkCosFeatures)
{
    KO_OP_ENTER("SlotGetCosFeatures", "u4SlotId", u4SlotId);
    if (!pblkCosFeatures)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &) {
        BlkTokenCfgTag *cfg = nullptr;
        KO_TRY(TokenGetCfg(u4SlotId, &cfg));
        BlkCosFeaturesTag &out = *pblkCosFeatures;
        // Sizes are taken from the caller's structure, so each configuration array must be at
        // least as long as its counterpart there. Change the two types together.
        memcpy(out.au4CosFeature1, cfg->au4CosFeature1, sizeof out.au4CosFeature1);
        memcpy(out.au4CosFeature2, cfg->au4CosFeature2, sizeof out.au4CosFeature2);
        memcpy(out.au4CosFeature4, cfg->au4CosFeature4, sizeof out.au4CosFeature4);
        memcpy(out.au1CosFeatureId, cfg->au1CosFeatureId, sizeof out.au1CosFeatureId);
        memcpy(out.au1CosFeatureWord, cfg->au1CosFeatureWord, sizeof out.au1CosFeatureWord);
        // An input: the caller sets u4Extended before the call to say that its structure has the
        // two later fields. With 0 they are neither written nor cleared.
        if (out.u4Extended) {
            memcpy(out.au4CosFeature3, cfg->au4CosFeature3, sizeof out.au4CosFeature3);
            out.u1CosFeatureByte = cfg->u1CosFeatureByte;
        }
        return KO_R_OK;
    });
}

u32 SlotSet2GSignTimeOut(u32 u4SlotId, u32 u4TimeOut)
{
    KO_OP_ENTER("SlotSet2GSignTimeOut", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4TimeOut = 0x%08X", u4TimeOut);
    KO_OP_GATE();
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSet2GSignTimeOut, u4SlotId, u4TimeOut));
    });
}

u32 SlotGenRand(u32 u4SlotId, u8 *pu1Rand, u32 u4Len)
{
    KO_OP_ENTER("SlotGenRand", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4Len = 0x%08X", u4Len);
    KO_OP_GATE();
    if (!pu1Rand || u4Len == 0)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenGenRand, u4SlotId, pu1Rand, u4Len));
    });
}

u32 SlotSendApduPlus(u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen,
                     u32 u4NeedEnc)
{
    KO_OP_ENTER("SlotSendApduPlus", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4ApduLen = 0x%08X u4NeedEnc = 0x%08X", u4ApduLen,
            u4NeedEnc);
    KO_OP_GATE();
    // A response buffer needs its length, but a command may be sent with both null when no reply
    // is wanted.
    if (!pu1Apdu || (pu1Resp && !pu4RespLen))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSendApdu, u4SlotId, u4NeedEnc, pu1Apdu,
                                     u4ApduLen, pu1Resp, pu4RespLen));
    });
}

u32 SlotSendApdu(u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen)
{
    // Gate, checks and logging all happen in the call below, so the log shows this operation under
    // the name SlotSendApduPlus.
    return SlotSendApduPlus(u4SlotId, pu1Apdu, u4ApduLen, pu1Resp, pu4RespLen, 0);
}

u32 SlotReset(u32 u4SlotId, u8 *pu1Atr, u32 *pu4AtrLen)
{
    KO_OP_ENTER("SlotReset", "u4SlotId", u4SlotId);
    KO_OP_GATE();
    // Looser than the list queries: a null length is refused only when a buffer is given.
    if (pu1Atr && !pu4AtrLen)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        // The reset itself is the fetch, so each call that gets this far resets the token, a size
        // query or one with too little room included.
        return Answer<u8, kAtrRoom>(pu1Atr, pu4AtrLen, [&](u8 *atr, u32 *atrLen) {
            return KO_CALL_ENTRY(t.Ops(), pfnTokenReset, u4SlotId, atr, atrLen);
        });
    });
}

} // extern "C"
