/* Files: the named files inside an application. Reads past a file's end
 * are cut to the end under the slot's transaction, so the size and the
 * read agree. */
#include <string.h>

#include "apps/skf_apps.h"
#include "frame/skf_frame.h"
#include "skf_impl.h"

namespace {

// Bound handed to TextOk for a file name, applied through NameOk by each function here that takes
// one.
constexpr u32 kFileNameMax = 32;
/* A file of that name exists: the FAT model says so itself, a GM key's card
 * answers status 6A89, which its model passes on. */
constexpr u32 kFileExists = 0xE060310Cu;
// The card's status is the low half of this value.
constexpr u32 kCardFileExists = 0xE0616A89u;

// The first character is looked at only once TextOk has accepted the pointer; that second test is
// what refuses an empty name.
bool NameOk(const char *name) { return ko::skf::TextOk(name, kFileNameMax) && name[0]; }

// The entry log lines run before NameOk, and formatting a null pointer with %s is undefined.
const char *Shown(const char *name) { return name ? name : ""; }

// Turns a name into the token's file number, which the delete, attribute, read and write calls
// take in place of the name. The number is looked up again on each call and not kept in the
// application record.
u32 FindFile(const SkfAppRecord &a, const char *name, u32 *file)
{
    KO_TRY(XSlotFileFindEx(a.u4AppHandle, name, file));
    return KO_R_OK;
}

u32 ReadAttr(const SkfAppRecord &a, u32 file, BlkFileAttrExTag *attr)
{
    // Zeroed first, so that a field the slot call leaves unset reads as 0 and not as stack
    // contents.
    memset(attr, 0, sizeof *attr);
    KO_TRY(XSlotFileGetAttrEx(a.u4AppHandle, file, attr));
    return KO_R_OK;
}

/* The read of a file under the slot's transaction: the size, the read cut
 * to the end of the file, and the read itself. */
u32 ReadClipped(const SkfAppRecord &a, u32 file, u32 offset, u32 size, u8 *out, u32 *got)
{
    // The size is read afresh for each read, inside the caller's lock; a size taken before the
    // lock could be out of date by the time of the read.
    BlkFileAttrExTag attr;
    KO_TRY(ReadAttr(a, file, &attr));
    // An offset at or past the end is the token's to refuse.
    if (offset < attr.u4FileSize && attr.u4FileSize - offset < size)
        size = attr.u4FileSize - offset;
    // With a file of 100 bytes, offset 90 and size 20, the 10 bytes left are fewer than 20, so 10
    // are read and reported. Comparing the remainder, rather than offset + size, keeps a large
    // offset from wrapping around. *got is set only after the read succeeds.
    KO_TRY(XSlotFileRead(a.u4AppHandle, file, out, offset, size));
    *got = size;
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                     ULONG ulReadRights, ULONG ulWriteRights)
{
    SKF_CALL_H("KoSKF_CreateFile", "hApplication", hApplication);
    SKF_ARG("enter szFileName = %s ulFileSize = 0x%08X ulReadRights = 0x%08X "
            "ulWriteRights = 0x%08X",
            Shown(szFileName), ulFileSize, ulReadRights, ulWriteRights);
    // The handle is resolved before the arguments are checked, so a bad handle is reported ahead
    // of a bad name or right. The two token-specific statuses become one SKF error, and other
    // failures pass through with their own code. The new file's number is dropped, since later
    // calls find the file by name.
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        if (!NameOk(szFileName) || !SkfRightsOk(ulReadRights) || !SkfRightsOk(ulWriteRights))
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 file = 0;
        const u32 rv = XSlotFileCreateViaNameEx(a->u4AppHandle, szFileName, ulFileSize,
                                                ulReadRights, ulWriteRights, &file);
        if (rv == kFileExists || rv == kCardFileExists)
            return KO_FAIL(SAR_FILE_ALREADY_EXIST);
        return rv == KO_R_OK ? rv : KO_FAIL(rv);
    });
}

u32 KoSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    SKF_CALL_H("KoSKF_DeleteFile", "hApplication", hApplication);
    // The name is checked before it is logged, so this log line needs no replacement for null.
    SKF_RUN({
        if (!NameOk(szFileName))
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SKF_ARG("szFileName = %s", szFileName);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        u32 file = 0;
        KO_TRY(FindFile(*a, szFileName, &file));
        KO_TRY(XSlotFileDelete(a->u4AppHandle, file));
        return KO_R_OK;
    });
}

u32 KoSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize)
{
    SKF_CALL_H("KoSKF_EnumFiles", "hApplication", hApplication);
    // szFileList may be null here and is passed on as it is, with pulSize; only pulSize is
    // required.
    SKF_RUN({
        if (!pulSize)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        KO_TRY(XSlotFileEnumName(a->u4AppHandle, szFileList, pulSize));
        return KO_R_OK;
    });
}

u32 KoSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo)
{
    SKF_CALL_H("KoSKF_GetFileInfo", "hApplication", hApplication);
    // The output is cleared and filled only after both token calls succeed, so a failure leaves
    // the caller's structure untouched. The name in it is copied from the argument, while size and
    // rights come from the token.
    SKF_RUN({
        if (!NameOk(szFileName) || !pFileInfo)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        u32 file = 0;
        KO_TRY(FindFile(*a, szFileName, &file));
        BlkFileAttrExTag attr;
        KO_TRY(ReadAttr(*a, file, &attr));
        memset(pFileInfo, 0, sizeof *pFileInfo);
        memcpy(pFileInfo->FileName, szFileName, strlen(szFileName));
        pFileInfo->FileSize = attr.u4FileSize;
        pFileInfo->ReadRights = attr.u4ReadRights;
        pFileInfo->WriteRights = attr.u4WriteRights;
        return KO_R_OK;
    });
}

u32 KoSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                   BYTE *pbOutData, ULONG *pulOutLen)
{
    SKF_CALL_H("KoSKF_ReadFile", "hApplication", hApplication);
    SKF_ARG("szFileName = %s ulOffset = 0x%08X ulSize = 0x%08X", Shown(szFileName), ulOffset,
            ulSize);
    // The buffer must hold the full ulSize even when the file ends sooner: asking for 20 bytes
    // with room for 10 fails although only 10 remain. Between lock and unlock the status is held
    // in rv, because an early return there would leave the slot locked. *pulOutLen changes only on
    // success.
    SKF_RUN({
        if (!pbOutData || !NameOk(szFileName) || !pulOutLen || ulSize == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        if (*pulOutLen < ulSize)
            return KO_FAIL(SAR_BUFFER_TOO_SMALL);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        u32 file = 0;
        KO_TRY(FindFile(*a, szFileName, &file));
        KO_TRY(XSlotLock(a->u4SlotId));
        u32 got = 0;
        const u32 rv = ReadClipped(*a, file, ulOffset, ulSize, pbOutData, &got);
        XSlotUnlock(a->u4SlotId);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        *pulOutLen = got;
        return KO_R_OK;
    });
}

u32 KoSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData,
                    ULONG ulSize)
{
    SKF_CALL_H("KoSKF_WriteFile", "hApplication", hApplication);
    SKF_ARG("szFileName = %s ulOffset = 0x%08X ulSize = 0x%08X", Shown(szFileName), ulOffset,
            ulSize);
    // Unlike a read, a write is not cut to the file's size: offset and length go to the slot
    // service unchanged, and no lock is taken here around the lookup and the write.
    SKF_RUN({
        if (!pbData || !NameOk(szFileName) || ulSize == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        u32 file = 0;
        KO_TRY(FindFile(*a, szFileName, &file));
        KO_TRY(XSlotFileWrite(a->u4AppHandle, file, pbData, ulOffset, ulSize));
        return KO_R_OK;
    });
}

} // extern "C"
