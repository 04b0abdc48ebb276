/* Stored objects of an application: listed, filtered, created, read,
 * written and deleted through the token model, mapped to their containers,
 * and (GM keys only) converted between object ids and the object handles
 * callers keep. */
#include "ko/runtime.h"
#include "slot_frame.h"

namespace {

// Counted in ids, not bytes: the local array in SlotObjectList takes 512 * 4 = 2048 bytes of
// stack.
constexpr u32 kIdRoom = 512;
// Compared with the type of the open transaction. It gates key spec 0 in SlotObjectGetKeyPairId
// and both conversions between ids and handles.
constexpr u32 kTokenGm = 2;
/* The one object type handed out as a handle of its own. */
constexpr u32 kHandleType = 0x80000001u;
// Puts 9 in the top four bits. SlotObjectParseHandle tests for that 9 after a shift by 28, so the
// two must change together.
constexpr u32 kHandleTag = 0x90000000u;

// Kinds 0 and 4 also exist with 0x8000 added, the private variant that SlotObjectParseHandle
// reports; 1 to 3 do not, so 0x8001 is refused. kHandleType is refused too: it can be turned into
// a handle but not created here.
bool CreateTypeOk(u32 type)
{
    switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 0x8000:
    case 0x8004:
        return true;
    default:
        return false;
    }
}

// The caller passes its own __LINE__, so the log entry points at the call and not at this helper.
void LogId(u32 line, const char *what, u32 value)
{
    KoLogEx(KO_LOG_INFO, __FILE__, line, "%s = 0x%08X", what, value);
}

} // namespace

using ko::slot::Transaction;

extern "C" {

// The model fills a local array first, so the caller's list is reached only through
// KoGetReturnCount, after the model has succeeded and its count has been checked.
u32 SlotObjectList(u32 u4AppHandle, EnBool bPrivate, u32 *pu4ObjectIdList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotObjectList", "u4AppHandle", u4AppHandle);
    // Only the log reduces the flag to two words: a value other than 1 prints FALSE but still goes
    // to the model unchanged.
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "bPrivate = %s", bPrivate == 1 ? "TRUE" : "FALSE");
    Transaction t;
    // The transaction comes before the argument checks, here and in the other calls, so a slot
    // that cannot be opened is reported ahead of a bad argument.
    u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4Count)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 ids[kIdRoom] = {};
    // Goes in as the room in ids and comes back as the number found.
    u32 count = kIdRoom;
    rv = KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectList, t.Slot(), KO_HANDLE_APP(u4AppHandle),
                               bPrivate, ids, &count));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    // The count comes from the model and next sets how much is taken from ids. 512 still fits; 513
    // would reach past the array and ends the call instead.
    if (count > kIdRoom)
        return KO_OP_LEAVE(KO_FAIL(KO_R_GENERAL));
    return KO_OP_LEAVE(KO_STEP(KoGetReturnCount(ids, count, pu4ObjectIdList, pu4Count, 4)));
}

// Unlike SlotObjectList, this hands the caller's own list and count straight to the model: a null
// list is refused, and the 512 id room does not apply.
u32 SlotObjectFilter(u32 u4AppHandle, u32 u4ObjectType, u32 *pu4ObjectIdList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotObjectFilter", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4ObjectType = %d", (int)u4ObjectType);
    Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4ObjectIdList || !pu4Count)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_OP_LEAVE(
        KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectFilter, t.Slot(), KO_HANDLE_APP(u4AppHandle),
                              u4ObjectType, pu4ObjectIdList, pu4Count)));
}

// The type is checked here, before the model is called. The caller must set *pu4ObjectId
// beforehand, since its value is passed on as the wanted id.
u32 SlotObjectCreate(u32 u4AppHandle, u32 u4ObjectType, u32 u4ObjectAttrLen, u32 *pu4ObjectId)
{
    KO_OP_ENTER("SlotObjectCreate", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4ObjectType = 0x%08X u4ObjectAttrLen = 0x%08X",
            u4ObjectType, u4ObjectAttrLen);
    Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // The id pointer carries the wanted id in and the made one out.
    if (!CreateTypeOk(u4ObjectType) || !pu4ObjectId)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_OP_LEAVE(
        KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectCreate, t.Slot(), KO_HANDLE_APP(u4AppHandle),
                              u4ObjectType, u4ObjectAttrLen, pu4ObjectId)));
}

// Despite its name, u4ObjectAttrLen is the length of pu1Data here. There is no offset, and an
// empty write is refused before it reaches the model.
u32 SlotObjectWrite(u32 u4AppHandle, u32 u4ObjectId, const u8 *pu1Data, u32 u4ObjectAttrLen)
{
    KO_OP_ENTER("SlotObjectWrite", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4ObjectId = 0x%08X u4ObjectAttrLen = 0x%08X",
            u4ObjectId, u4ObjectAttrLen);
    Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu1Data || u4ObjectAttrLen == 0)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_OP_LEAVE(
        KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectWrite, t.Slot(), KO_HANDLE_APP(u4AppHandle),
                              u4ObjectId, pu1Data, u4ObjectAttrLen)));
}

// Asking for the size and then reading takes two calls, each with its own transaction, so the size
// learned first is not held fixed until the second.
u32 SlotObjectRead(u32 u4AppHandle, u32 u4ObjectId, u8 *pu1Buf, u32 *pu4Len)
{
    KO_OP_ENTER("SlotObjectRead", "u4AppHandle", u4AppHandle);
    LogId(__LINE__, "u4ObjectId", u4ObjectId);
    Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4Len)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    // The buffer goes as it is: the model answers a null one with the size.
    return KO_OP_LEAVE(
        KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectRead, t.Slot(), KO_HANDLE_APP(u4AppHandle),
                              u4ObjectId, pu1Buf, pu4Len)));
}

// The id is not checked here; what an unknown one gives is the model's answer, passed back as the
// result.
u32 SlotObjectDelete(u32 u4AppHandle, u32 u4ObjectId)
{
    KO_OP_ENTER("SlotObjectDelete", "u4AppHandle", u4AppHandle);
    LogId(__LINE__, "u4ObjectId", u4ObjectId);
    Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    return KO_OP_LEAVE(KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectDelete, t.Slot(),
                                             KO_HANDLE_APP(u4AppHandle), u4ObjectId)));
}

// Each output is optional. The ids are collected in locals and copied out only after the model
// succeeds, so a failed call leaves the caller's variables as they were.
u32 SlotObjectGetKeyPairId(u32 u4CntHandle, u32 u4KeySpec, u32 *pu4ObjectIdPubKey,
                           u32 *pu4ObjectIdPriKey, u32 *pu4ObjectIdCert)
{
    KO_OP_ENTER("SlotObjectGetKeyPairId", "u4CntHandle", u4CntHandle);
    LogId(__LINE__, "u4KeySpec", u4KeySpec);
    Transaction t;
    u32 rv = t.Begin(KO_HANDLE_SLOT(u4CntHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Key spec 0 (both pairs) only on a GM key.
    if (u4KeySpec > 2 || (u4KeySpec == 0 && t.Type() != kTokenGm))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    // Starting at 0 means an id the model leaves unset reaches the caller as 0 and not as stack
    // contents.
    u32 pub = 0, pri = 0, cert = 0;
    // An output the caller left null is passed as null, so the model sees which ids are wanted.
    rv = KO_STEP(
        KO_CALL_ENTRY(t.Ops(), pfnTokenObjectGetKeyPairId, t.Slot(), KO_HANDLE_APP(u4CntHandle),
                      KO_HANDLE_CNT(u4CntHandle), u4KeySpec, pu4ObjectIdPubKey ? &pub : nullptr,
                      pu4ObjectIdPriKey ? &pri : nullptr, pu4ObjectIdCert ? &cert : nullptr));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    if (pu4ObjectIdPubKey) {
        *pu4ObjectIdPubKey = pub;
        LogId(__LINE__, "*pu4ObjectIdPubKey", pub);
    }
    if (pu4ObjectIdPriKey) {
        *pu4ObjectIdPriKey = pri;
        LogId(__LINE__, "*pu4ObjectIdPriKey", pri);
    }
    if (pu4ObjectIdCert) {
        *pu4ObjectIdCert = cert;
        LogId(__LINE__, "*pu4ObjectIdCert", cert);
    }
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotObjectGetCntHandle(u32 u4AppHandle, u32 u4ObjectId, u32 *pu4CntHandle, u32 *pu4KeySpec)
{
    KO_OP_ENTER("SlotObjectGetCntHandle", "u4AppHandle", u4AppHandle);
    LogId(__LINE__, "u4ObjectId", u4ObjectId);
    Transaction t;
    u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Real variables even when the caller passes null for either output, so the model always has
    // somewhere to write both.
    u32 cnt = 0, spec = 0;
    rv = KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenObjectGetCntHandle, t.Slot(),
                               KO_HANDLE_APP(u4AppHandle), u4ObjectId, &cnt, &spec));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    // The model gives only the container's number; the app handle fills the low half, which is why
    // slot and application can be read from a container handle too. Container 5 under app handle
    // 0x0102 gives 0x00050102.
    if (pu4CntHandle) {
        *pu4CntHandle = (cnt & 0xFFFFu) << 16 | (u4AppHandle & 0xFFFFu);
        LogId(__LINE__, "*pu4CntHandle", *pu4CntHandle);
    }
    if (pu4KeySpec) {
        *pu4KeySpec = spec;
        LogId(__LINE__, "*pu4KeySpec", spec);
    }
    return KO_OP_LEAVE(KO_R_OK);
}

// Computed from the arguments alone: the transaction is needed for the key type, and the token is
// not asked whether the object exists. Application 3 and id 7 give 0x90300007.
u32 SlotObjectGetHandle(u32 u4AppHandle, u32 u4ObjectType, u32 u4ObjectId, u32 *pu4ObjectHandle)
{
    KO_OP_ENTER("SlotObjectGetHandle", "u4AppHandle", u4AppHandle);
    Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4ObjectHandle)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    if (t.Type() != kTokenGm)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_UNSUPPORTED));
    // Other types need no conversion: SlotObjectParseHandle takes their id itself as the handle.
    if (u4ObjectType != kHandleType)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    *pu4ObjectHandle = kHandleTag | KO_HANDLE_APP(u4AppHandle) << 20 | u4ObjectId;
    return KO_OP_LEAVE(KO_R_OK);
}

// Needs the slot id because an object handle does not carry one. Like SlotObjectGetHandle, it
// works from the bits alone and does not look the object up.
u32 SlotObjectParseHandle(u32 u4SlotId, u32 u4ObjectHandle, u32 *pu4ObjectType, u32 *pu4ObjectId,
                          u32 *pu4AppHandle)
{
    KO_OP_ENTER("SlotObjectParseHandle", "u4SlotId", u4SlotId);
    LogId(__LINE__, "u4ObjectHandle", u4ObjectHandle);
    Transaction t;
    const u32 rv = t.Begin(u4SlotId);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (t.Type() != kTokenGm)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_UNSUPPORTED));
    // The top four bits choose the form: 9 is a tagged handle, 0 to 7 a plain id whose kind they
    // are, and 8 or 10 to 15 are refused.
    const u32 kind = u4ObjectHandle >> 28;
    u32 type = 0, id = 0;
    if (kind == 9) {
        type = kHandleType;
        id = u4ObjectHandle & 0x0FFFFFFFu;
    } else if (kind <= 7) {
        // A plain id keeps its kind bits. 0x40010005 is kind 4 with bit 16 set, so it gives type
        // 0x8004 and id 0x40010005.
        id = u4ObjectHandle;
        type = kind;
        // Bit 16 marks the private variant of the data kinds only.
        if ((kind == 0 || kind == 4) && (u4ObjectHandle & 0x10000u))
            type += 0x8000u;
    } else {
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    }
    if (pu4ObjectType)
        *pu4ObjectType = type;
    if (pu4ObjectId)
        *pu4ObjectId = id;
    // Moves bits 20 to 27 down to bits 8 to 15 and puts the slot below them: slot 2 with
    // 0x90300007 gives app handle 0x0302.
    if (pu4AppHandle)
        *pu4AppHandle = (u4SlotId & 0xFFu) | ((u4ObjectHandle >> 12) & 0xFF00u);
    return KO_OP_LEAVE(KO_R_OK);
}

} // extern "C"
