/* The key's file store: files by id on the slot and named files inside an
 * application. Each operation checks its arguments and makes exactly one
 * call through the slot's token operation table; what a file is belongs to
 * the token model. */
#include "ko/runtime.h"
#include "slot_frame.h"

namespace {

// Room for the longest name NameOk accepts, 32 characters, plus its terminating zero.
constexpr u32 kNameRoom = 33;
// The most file handles SlotFileEnum can take from a model in one call; the array is 512 * 4 =
// 2048 bytes of stack.
constexpr u32 kHandleRoom = 512;
// Equal to 512 * 33 + 1, that is kHandleRoom names of kNameRoom bytes and one byte more.
constexpr u32 kNameListRoom = 16897;
constexpr u32 kCardFileExists = 0xE0616A89u; /* card status 6A89: the file exists */

// The two file types accepted wherever a caller states one: in the attribute record, in
// SlotFileCreateViaName and as the filter of SlotFileEnum. SlotFileCreateViaNameEx takes access
// rights instead of a type and has no such check.
bool TypeOk(u32 type) { return type == 1 || type == 2; }

// Call it only after NameOk has passed, because %s needs a non-null, terminated string. The line
// is a parameter so that the log names the calling operation's line and not this helper's.
void LogName(u32 line, const char *name)
{
    KoLogEx(KO_LOG_INFO, __FILE__, line, "szFileName = %s", name);
}

} // namespace

using ko::slot::NameOk;
using ko::slot::Transaction;

extern "C" {

// Every id goes to the token model, which decides whether the file exists; nothing is refused here
// except a slot whose transaction does not open.
u32 SlotSelectFile(u32 u4SlotId, u16 u2FileId)
{
    KO_OP_ENTER("SlotSelectFile", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u2FileId = 0x%04X", u2FileId);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenSelectFile, t.Slot(), u2FileId));
    });
}

// The arguments are checked inside the transaction, as in the other operations here, so a slot
// that cannot be opened is reported before a bad argument.
u32 SlotFileCreate(u32 u4SlotId, const void *pFileAttr, u32 *pu4FileHandle)
{
    KO_OP_ENTER("SlotFileCreate", "u4SlotId", u4SlotId);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        if (!pFileAttr || !pu4FileHandle)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u32 type = 0;
        // memcpy is used because a void pointer promises no alignment for a u32 read. The null
        // check above must come first, and the record must hold at least these four bytes.
        memcpy(&type, pFileAttr, sizeof type); // the record leads with its file type
        if (!TypeOk(type))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(
            KO_CALL_ENTRY(t.Ops(), pfnTokenFileCreate, t.Slot(), pFileAttr, pu4FileHandle));
    });
}

// The application handle carries both the slot and the application, so it is split: the slot part
// picks the transaction and the application part goes to the model. The file handle is passed on
// unchecked.
u32 SlotFileDelete(u32 u4AppHandle, u32 u4FileHandle)
{
    KO_OP_ENTER("SlotFileDelete", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FileHandle = 0x%08X", u4FileHandle);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileDelete, t.Slot(),
                                     KO_HANDLE_APP(u4AppHandle), u4FileHandle));
    });
}

// Looks a file up by its 16-bit id on the slot itself, not inside an application; SlotFileFindEx
// is the counterpart for names.
u32 SlotFileFind(u32 u4SlotId, u16 u2FileId, u32 *pu4FileHandle)
{
    KO_OP_ENTER("SlotFileFind", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u2FileId = 0x%04X", u2FileId);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        if (!pu4FileHandle)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileFind, t.Slot(), u2FileId, pu4FileHandle));
    });
}

// The caller's record is handed straight to the model, so it must be as large as the record that
// model writes. SlotFileGetAttrEx goes through a local copy instead.
u32 SlotFileGetAttr(u32 u4SlotId, u32 u4FileHandle, void *pFileAttr)
{
    KO_OP_ENTER("SlotFileGetAttr", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FileHandle = 0x%08X", u4FileHandle);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        if (!pFileAttr)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(
            KO_CALL_ENTRY(t.Ops(), pfnTokenFileGetAttr, t.Slot(), u4FileHandle, pFileAttr));
    });
}

u32 SlotFileGetAttrEx(u32 u4AppHandle, u32 u4FileHandle, BlkFileAttrExTag *pblkFileAttr)
{
    KO_OP_ENTER("SlotFileGetAttrEx", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FileHandle = 0x%08X", u4FileHandle);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!pblkFileAttr)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // The model fills a record of ours; the caller gets exactly the
        // record the header states.
        BlkFileAttrExTag attr;
        // Cleared first so that a field the model does not fill reaches the caller as zero and not
        // as leftover stack bytes.
        memset(&attr, 0, sizeof attr);
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenFileGetAttrEx, t.Slot(), KO_HANDLE_APP(u4AppHandle),
                             u4FileHandle, &attr));
        // Reached only when the model succeeded, so on failure the caller's record keeps its old
        // content. KO_TRY leaves just the lambda; InSlot still writes the leave line and the slot
        // is still released.
        memcpy(pblkFileAttr, &attr, sizeof attr);
        return KO_R_OK;
    });
}

// pu1Buf must have room for u4ReadSize bytes. A size of zero is refused as a bad argument, not
// treated as an empty read, and the offset and size are not compared with the file's length here.
// No count of bytes read is returned.
u32 SlotFileRead(u32 u4AppHandle, u32 u4FileHandle, u8 *pu1Buf, u32 u4Offset, u32 u4ReadSize)
{
    KO_OP_ENTER("SlotFileRead", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4FileHandle = 0x%08X u4Offset = 0x%08X u4ReadSize = 0x%08X", u4FileHandle, u4Offset,
            u4ReadSize);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!pu1Buf || u4ReadSize == 0)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileRead, t.Slot(),
                                     KO_HANDLE_APP(u4AppHandle), u4FileHandle, pu1Buf, u4Offset,
                                     u4ReadSize));
    });
}

// Mirrors SlotFileRead: zero bytes are refused, and whether the offset plus the size still lies
// inside the file is left to the model.
u32 SlotFileWrite(u32 u4AppHandle, u32 u4FileHandle, const u8 *pu1Data, u32 u4Offset,
                  u32 u4WriteSize)
{
    KO_OP_ENTER("SlotFileWrite", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4FileHandle = 0x%08X u4Offset = 0x%08X u4WriteSize = 0x%08X", u4FileHandle, u4Offset,
            u4WriteSize);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!pu1Data || u4WriteSize == 0)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileWrite, t.Slot(),
                                     KO_HANDLE_APP(u4AppHandle), u4FileHandle, pu1Data, u4Offset,
                                     u4WriteSize));
    });
}

// Creates on the slot, with a file type and no access rights. The name must have 1 to 32
// characters and the size must not be zero.
u32 SlotFileCreateViaName(u32 u4SlotId, const char *szFileName, u32 u4FileSize, u32 u4FileType,
                          u32 *pu4FileHandle)
{
    KO_OP_ENTER("SlotFileCreateViaName", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FileSize = 0x%08X u4FileType = 0x%08X", u4FileSize,
            u4FileType);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        if (!NameOk(szFileName) || !pu4FileHandle || u4FileSize == 0 || !TypeOk(u4FileType))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // Logged only now because before the check the name could be null or lack a terminator
        // within its 32 characters.
        LogName(__LINE__, szFileName);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileCreateViaName, t.Slot(), szFileName,
                                     u4FileSize, u4FileType, pu4FileHandle));
    });
}

// Creates inside the application named by the handle. The two rights words are logged and passed
// on as given, without a range check.
u32 SlotFileCreateViaNameEx(u32 u4AppHandle, const char *szFileName, u32 u4FileSize,
                            u32 u4Readrights, u32 u4Writerights, u32 *pu4FileHandle)
{
    KO_OP_ENTER("SlotFileCreateViaNameEx", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "u4FileSize = 0x%08X u4Readrights = 0x%08X u4Writerights = 0x%08X", u4FileSize,
            u4Readrights, u4Writerights);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!NameOk(szFileName) || !pu4FileHandle || u4FileSize == 0)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        LogName(__LINE__, szFileName);
        // The raw result is kept, without KO_STEP, so that the card status can be translated first
        // and the log shows the code the caller really gets.
        const u32 rv = KO_CALL_ENTRY(t.Ops(), pfnTokenFileCreateViaNameEx, t.Slot(),
                                     KO_HANDLE_APP(u4AppHandle), szFileName, u4FileSize,
                                     u4Readrights, u4Writerights, pu4FileHandle);
        // Callers tell an existing file by one code, whichever model found it
        // (a GM card answers 6A89 itself).
        return KO_STEP(rv == kCardFileExists ? KO_R_SLOT_FILE_EXISTS : rv);
    });
}

// Finds a file of the application by name, under the same name rule as the create calls, so a name
// of 33 characters is a bad argument and never reaches the model.
u32 SlotFileFindEx(u32 u4AppHandle, const char *szFileName, u32 *pu4FileHandle)
{
    KO_OP_ENTER("SlotFileFindEx", "u4AppHandle", u4AppHandle);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!NameOk(szFileName) || !pu4FileHandle)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        LogName(__LINE__, szFileName);
        return KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileFindEx, t.Slot(),
                                     KO_HANDLE_APP(u4AppHandle), szFileName, pu4FileHandle));
    });
}

// The name is fetched into a local buffer first and handed over by KoGetReturnData, so the model
// never writes to the caller's memory. pu4Len is therefore required, while pcName is not checked
// here.
u32 SlotFileGetName(u32 u4AppHandle, u32 u4FileHandle, char *pcName, u32 *pu4Len)
{
    KO_OP_ENTER("SlotFileGetName", "u4AppHandle", u4AppHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FileHandle = 0x%08X", u4FileHandle);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!pu4Len)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u8 name[kNameRoom] = {};
        // In and out: the model is told the room and puts the length of the name in its place.
        u32 length = kNameRoom;
        u32 rv = KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileGetName, t.Slot(),
                                       KO_HANDLE_APP(u4AppHandle), u4FileHandle, name, &length));
        // KO_STEP has already logged the failure, so the code is returned without KO_FAIL, which
        // would log it twice.
        if (rv != KO_R_OK)
            return rv;
        // Never more than the 33 bytes the name was fetched into.
        if (length > kNameRoom)
            return KO_FAIL(KO_R_GENERAL);
        return KO_STEP(KoGetReturnData(name, length, pcName, pu4Len));
    });
}

// Lists the handles of one file type on the slot. As in SlotFileGetName, the model fills a local
// array and the caller's list is served from that.
u32 SlotFileEnum(u32 u4SlotId, u32 u4FileType, u32 *pu4FileHandleList, u32 *pu4Count)
{
    KO_OP_ENTER("SlotFileEnum", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FileType = 0x%08X", u4FileType);
    return KO_IN_SLOT(u4SlotId, [&](Transaction &t) {
        if (!pu4Count || !TypeOk(u4FileType))
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u32 handles[kHandleRoom] = {};
        // Counted in handles, not bytes: 512 goes in, and the model answers with the number it
        // found.
        u32 count = kHandleRoom;
        u32 rv = KO_STEP(
            KO_CALL_ENTRY(t.Ops(), pfnTokenFileEnum, t.Slot(), u4FileType, handles, &count));
        if (rv != KO_R_OK)
            return rv;
        // A count of 513 or more would make the copy below read past the end of the array.
        if (count > kHandleRoom)
            return KO_FAIL(KO_R_GENERAL);
        // The element size is passed because this helper works in elements, whereas
        // KoGetReturnData takes a length in bytes.
        return KO_STEP(KoGetReturnCount(handles, count, pu4FileHandleList, pu4Count, sizeof(u32)));
    });
}

// Fetches the names of all files of an application as one block of bytes, whose layout is the
// model's; it is passed on without being parsed.
u32 SlotFileEnumName(u32 u4AppHandle, char *pcFileNameList, u32 *pu4Len)
{
    KO_OP_ENTER("SlotFileEnumName", "u4AppHandle", u4AppHandle);
    return KO_IN_SLOT(KO_HANDLE_SLOT(u4AppHandle), [&](Transaction &t) {
        if (!pu4Len)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        u8 *list = nullptr;
        // Taken from the heap because nearly 17 KB is a lot for the stack of a caller's thread.
        // From here on every path must reach the KoMemFree below.
        u32 rv = KoMemAlloc(&list, nullptr, kNameListRoom);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        memset(list, 0, kNameListRoom);
        u32 length = kNameListRoom;
        rv = KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenFileEnumName, t.Slot(),
                                   KO_HANDLE_APP(u4AppHandle), reinterpret_cast<char *>(list),
                                   &length));
        // Written as a nested choice and not as early returns, so that a model failure, an
        // oversized length and a success all run on to the one KoMemFree.
        if (rv == KO_R_OK)
            rv = length > kNameListRoom
                     ? KO_FAIL(KO_R_GENERAL)
                     : KO_STEP(KoGetReturnData(list, length, pcFileNameList, pu4Len));
        KoMemFree(reinterpret_cast<void **>(&list));
        return rv;
    });
}

} // extern "C"
