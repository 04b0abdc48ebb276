/* User files of the FAT file system: known by a 16-bit id or by a name, in
 * area 1 (card file 0x2F3C) or area 2 (card file 0x1000, protected), and
 * reached by handles that carry the id and, in bit 31, area 2. */
#include <string.h>

#include <vector>

#include "fat_files.h"
#include "fat_rules.h"
#include "ko/runtime.h"

namespace fat {
namespace {

// Each exported function makes its own Fs for the slot and runs OpenFs before it uses the volume.
// A handle is then resolved to a selected file, whose DirItem gives the id, area, size and name.
// Volume::Read and Volume::Write take no file argument: they work on the current file recorded in
// the image header, so the selection has to come first. Creation by name goes through CreateNamed,
// and the listings filter the directory through ListIds.
constexpr u32 kListMax = 512;
constexpr u32 kNameMax = 32;
constexpr u32 kArea2Bit = 0x80000000u;
// FatFileGetAttrEx reports these from the area alone; the rights given at creation are not stored.
constexpr u32 kRightsArea1 = 0xFF, kRightsArea2 = 0x11;
constexpr u32 kR_NameExists = 0xE060310Cu;
constexpr u32 kR_NameListFull = 0xE060310Bu;

bool InternalId(u16 id) { return id >= 0x2000 && id <= 0x25FF; }

// Ids 0x2600 to 0x2FFF are neither internal nor user ids, so ListIds reports them for no kind. Id
// 0 passes this test and is refused separately by CheckUserId.
bool UserId(u16 id)
{
    return !(id >= 0x2000 && id <= 0x2FFF) && !(id >= 0x5000 && id <= 0x7FFF) && (id >> 12) != 0xF;
}

/* An id given by the caller: the handle rule, refused as a bad argument. */
u32 CheckUserId(Fs &fs, u16 id)
{
    u16 fileId = 0;
    u32 area = 0;
    if (id == 0 ||
        fatParseFileHandle(fs.ctx->m_u4CustCode, fs.ctx->m_u2CosVer, id, &fileId, &area) != KO_R_OK)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return KO_R_OK;
}

/* The file of a handle, selected. */
u32 SelectHandle(Fs &fs, u32 handle, DirItem *item)
{
    u16 id = 0;
    u32 area = 0;
    KO_TRY(fatParseFileHandle(fs.ctx->m_u4CustCode, fs.ctx->m_u2CosVer, handle, &id, &area));
    KO_TRY(fs.V().Select(id, nullptr, 0, area, item));
    return KO_R_OK;
}

// Id 0x3001 gives handle 0x3001 in area 1 and 0x80003001 in area 2.
u32 HandleOf(u16 id, u32 area) { return area == 2 ? (u32)id | kArea2Bit : id; }

u32 NameLength(const char *name, u32 *length)
{
    if (!name)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *length = (u32)strnlen(name, kNameMax + 1);
    // strnlen stops after 33 bytes, so a longer or unterminated name counts as 33 and is refused
    // here.
    if (*length == 0 || *length > kNameMax)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return KO_R_OK;
}

u32 CreateNamed(u32 slot, const char *name, u32 size, u32 area, u32 *handle)
{
    u32 length = 0;
    KO_TRY(NameLength(name, &length));
    Fs fs(slot);
    KO_TRY(OpenFs(slot, &fs));
    const u8 *bytes = reinterpret_cast<const u8 *>(name);
    // The search gets only the requested area, so a name has to be new within that area.
    const u32 found = fs.V().Find(0, area, bytes, length, nullptr);
    if (found == KO_R_OK)
        return KO_FAIL(kR_NameExists);
    // Only "not found" shows that the name is free; going on after another error could create a
    // duplicate.
    if (found != KO_R_FAT_NOT_FOUND)
        return KO_FAIL(found);
    u16 id = 0;
    KO_TRY(fs.V().FreeFileId(area, &id));
    KO_TRY(fs.V().Create(id, size, area, bytes, length));
    if (handle)
        *handle = HandleOf(id, area);
    return KO_R_OK;
}

} // namespace

// The filter runs after the listing, so at most 512 files of the area are considered. Running out
// of room in items is no error: with *count at 2 and five matches, the first two are copied and
// *count stays 2.
u32 ListIds(Volume &v, u32 area, u32 kind, DirItem *items, u32 *count)
{
    std::vector<DirItem> all(kListMax);
    u32 n = kListMax;
    KO_TRY(v.List(area, all.data(), &n));
    u32 kept = 0;
    for (u32 i = 0; i < n && kept < *count; ++i)
        if (kind == 1 ? InternalId(all[i].id) : UserId(all[i].id))
            items[kept++] = all[i];
    *count = kept;
    return KO_R_OK;
}

} // namespace fat

using namespace fat;

extern "C" {

u32 FatTokenSelectFile(u32 u4SlotId, u16 u2FileId)
{
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    KO_TRY(fs.V().SelectCardFile(u2FileId));
    return KO_R_OK;
}

u32 FatFileCreate(u32 u4SlotId, const void *pvFileAttr, u32 *pu4FileHandle)
{
    if (!pvFileAttr)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatFileAttrTag attr;
    memcpy(&attr, pvFileAttr, sizeof attr);
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    KO_TRY(CheckUserId(fs, attr.u2FileId));
    if (attr.u4FileType != 1 && attr.u4FileType != 2)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The file gets no name, so FatFileEnumName skips it. An id already used in that area gives
    // KO_R_FAT_EXISTS.
    KO_TRY(fs.V().Create(attr.u2FileId, attr.u4FileSize, attr.u4FileType, nullptr, 0));
    if (pu4FileHandle)
        *pu4FileHandle = HandleOf(attr.u2FileId, attr.u4FileType);
    return KO_R_OK;
}

u32 FatFileDelete(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    KO_TRY(SelectHandle(fs, u4FileHandle, &item));
    // Delete looks the file up again by id and area, and zeroes its clusters on the card before it
    // frees them in the bitmap.
    KO_TRY(fs.V().Delete(item.id, item.area));
    return KO_R_OK;
}

u32 FatFileFind(u32 u4SlotId, u16 u2FileId, u32 *pu4FileHandle)
{
    if (!pu4FileHandle)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    KO_TRY(CheckUserId(fs, u2FileId));
    DirItem item;
    // Area 1 is tried first, so an id present in both areas yields the area 1 handle.
    const u32 first = fs.V().Find(u2FileId, 1, nullptr, 0, &item);
    if (first == KO_R_OK) {
        *pu4FileHandle = u2FileId;
        return KO_R_OK;
    }
    // Any other failure leaves area 1 undecided, so area 2 is not tried.
    if (first != KO_R_FAT_NOT_FOUND)
        return KO_FAIL(first);
    KO_TRY(fs.V().Select(u2FileId, nullptr, 0, 2, &item));
    *pu4FileHandle = HandleOf(u2FileId, 2);
    return KO_R_OK;
}

u32 FatFileFindEx(u32 u4SlotId, u32 u4AppId, const char *pszFileName, u32 *pu4FileHandle)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4FileHandle)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 length = 0;
    KO_TRY(NameLength(pszFileName, &length));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    // The value 3 joins areas 1 and 2 in one search, and item.area then tells which one matched.
    KO_TRY(fs.V().Select(0, reinterpret_cast<const u8 *>(pszFileName), length, 3, &item));
    // A name on one of the model's own files is not the caller's to reach.
    if (!UserId(item.id)) {
        *pu4FileHandle = 0;
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    *pu4FileHandle = HandleOf(item.id, item.area);
    return KO_R_OK;
}

u32 FatFileGetAttr(u32 u4SlotId, u32 u4FileHandle, void *pvFileAttr)
{
    if (!pvFileAttr)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    KO_TRY(SelectHandle(fs, u4FileHandle, &item));
    BlkFatFileAttrTag attr;
    attr.u4FileType = item.area;
    attr.u4FileSize = item.size;
    attr.u2FileId = item.id;
    memcpy(pvFileAttr, &attr, sizeof attr);
    return KO_R_OK;
}

u32 FatFileGetAttrEx(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, void *pvFileAttr)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pvFileAttr)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    KO_TRY(SelectHandle(fs, u4FileHandle, &item));
    BlkFatFileAttrExTag attr;
    // Zeroing first leaves szName empty for a file made by id, which skips the name copy below.
    memset(&attr, 0, sizeof attr);
    u32 nameRoom = sizeof attr.szName;
    if (item.nameLen)
        KO_TRY(KoGetReturnData(item.name, item.nameLen, attr.szName, &nameRoom));
    attr.u4FileSize = item.size;
    // A file created with read rights 0x01 and write rights 0x10 lands in area 2 and reads back as
    // 0x11 for both.
    attr.u4ReadRights = attr.u4WriteRights = item.area == 2 ? kRightsArea2 : kRightsArea1;
    u32 length = sizeof attr;
    KO_TRY(KoGetReturnData(&attr, sizeof attr, pvFileAttr, &length));
    return KO_R_OK;
}

u32 FatFileRead(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, u8 *pu1Buf, u32 u4Offset, u32 u4Size)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    KO_TRY(SelectHandle(fs, u4FileHandle, &item));
    // The offset counts from the first data byte, behind the directory entry and name. In a
    // 100-byte file, offset 90 with size 10 works, while size 11, or offset 100 even with size 0,
    // gives KO_R_FAT_OUT_OF_FILE. A failure part way can leave pu1Buf partly filled.
    KO_TRY(fs.V().Read(u4Offset, u4Size, pu1Buf));
    return KO_R_OK;
}

u32 FatFileWrite(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, const u8 *pu1Data, u32 u4Offset,
                 u32 u4Size)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    KO_TRY(SelectHandle(fs, u4FileHandle, &item));
    // The range rule of reading applies here too, so a write cannot extend the file. Runs of
    // clusters written before a failure stay written.
    KO_TRY(fs.V().Write(u4Offset, u4Size, pu1Data));
    // The image's copies of the token record and the container table are
    // reloaded by their next reader.
    if (item.id == KO_FAT_ID_TOKEN_INFO)
        fs.V().Head()->u4CacheValid &= ~KO_FAT_CACHE_TOKEN_INFO;
    if (item.id == KO_FAT_ID_CONTAINERS)
        fs.V().Head()->u4CacheValid &= ~KO_FAT_CACHE_CONTAINERS;
    return KO_R_OK;
}

u32 FatFileCreateViaName(u32 u4SlotId, const char *pszFileName, u32 u4FileSize, u32 u4FileType,
                         u32 *pu4FileHandle)
{
    if (u4FileType != 1 && u4FileType != 2)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KO_TRY(CreateNamed(u4SlotId, pszFileName, u4FileSize, u4FileType, pu4FileHandle));
    return KO_R_OK;
}

u32 FatFileCreateViaNameEx(u32 u4SlotId, u32 u4AppId, const char *pszFileName, u32 u4FileSize,
                           u32 u4ReadRights, u32 u4WriteRights, u32 *pu4FileHandle)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    // Rights that ask for the user (bit 0 or 4) put the file in area 2.
    const bool open = u4ReadRights == 0xFF && u4WriteRights == 0xFF;
    // The pair 0xFF and 0xFF also has bits 0 and 4 set, so it is singled out first and stays in
    // area 1. Rights 0xFF and 0x10 give area 2; 0x02 and 0x02 give area 1.
    const u32 area = !open && ((u4ReadRights | u4WriteRights) & 0x11u) ? 2 : 1;
    KO_TRY(CreateNamed(u4SlotId, pszFileName, u4FileSize, area, pu4FileHandle));
    return KO_R_OK;
}

u32 FatFileEnum(u32 u4SlotId, u32 u4FileType, u32 *pu4Handles, u32 *pu4Count)
{
    if (u4FileType != 1 && u4FileType != 2)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Fs fs(u4SlotId);
        KO_TRY(OpenFs(u4SlotId, &fs));
        std::vector<DirItem> items(kListMax);
        u32 n = kListMax;
        KO_TRY(ListIds(fs.V(), u4FileType, 0, items.data(), &n));
        std::vector<u32> handles;
        for (u32 i = 0; i < n; ++i)
            handles.push_back(HandleOf(items[i].id, u4FileType));
        KO_TRY(KoGetReturnCount(handles.data(), n, pu4Handles, pu4Count, sizeof(u32)));
        return KO_R_OK;
    });
}

u32 FatFileEnumName(u32 u4SlotId, u32 u4AppId, char *pszNames, u32 *pu4Len)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4Len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        Fs fs(u4SlotId);
        KO_TRY(OpenFs(u4SlotId, &fs));
        // With no buffer the names are only counted, and *pu4Len returns the size a second call
        // needs.
        const u32 room = pszNames ? *pu4Len : 0xFFFFFFFFu;
        u32 used = 0;
        for (u32 area = 1; area <= 2; ++area) {
            std::vector<DirItem> items(kListMax);
            u32 n = kListMax;
            KO_TRY(ListIds(fs.V(), area, 0, items.data(), &n));
            for (u32 i = 0; i < n; ++i) {
                const DirItem &f = items[i];
                if (f.nameLen == 0)
                    continue; // files made by id have no name
                if (f.nameLen > kNameMax || !f.name)
                    return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
                // used never exceeds room, so the subtraction cannot wrap. With 10 bytes of room,
                // "abc" takes 4 and "hello" the last 6; a further name returns kR_NameListFull and
                // leaves *pu4Len unchanged.
                if (room - used < f.nameLen + 1u)
                    return KO_FAIL(kR_NameListFull);
                if (pszNames) {
                    memcpy(pszNames + used, f.name, f.nameLen);
                    pszNames[used + f.nameLen] = '\0';
                }
                used += f.nameLen + 1u;
            }
        }
        *pu4Len = used;
        return KO_R_OK;
    });
}

u32 FatFileGetName(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, u8 *pu1Name, u32 *pu4Len)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4Len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    Fs fs(u4SlotId);
    KO_TRY(OpenFs(u4SlotId, &fs));
    DirItem item;
    KO_TRY(SelectHandle(fs, u4FileHandle, &item));
    if (item.nameLen > kNameMax)
        return KO_FAIL(KO_R_GENERAL);
    // The length passed is that of the name alone; no terminator is added here, unlike in
    // FatFileEnumName.
    KO_TRY(KoGetReturnData(item.name, item.nameLen, pu1Name, pu4Len));
    return KO_R_OK;
}

} // extern "C"
