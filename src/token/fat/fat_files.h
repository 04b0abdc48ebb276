/* The file and stored-object operations of the FAT model (operation table
 * entries 28, 81-93 and 105-112). */
#pragma once
#include "ko/fat_token.h"

// C callers get plain functions that return KO_R_OK or an error code. C++ code also gets the steps
// behind them: an Fs is constructed for a slot, OpenFs fills in its context and volume, and the
// work then goes through V(). ListIds takes such an opened volume and filters one area's directory
// by kind of file.
KO_BEGIN_DECLS

u32 FatTokenSelectFile(u32 u4SlotId, u16 u2FileId);
u32 FatFileCreate(u32 u4SlotId, const void *pvFileAttr, u32 *pu4FileHandle);
u32 FatFileDelete(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle);
u32 FatFileFind(u32 u4SlotId, u16 u2FileId, u32 *pu4FileHandle);
u32 FatFileFindEx(u32 u4SlotId, u32 u4AppId, const char *pszFileName, u32 *pu4FileHandle);
u32 FatFileGetAttr(u32 u4SlotId, u32 u4FileHandle, void *pvFileAttr);
u32 FatFileGetAttrEx(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, void *pvFileAttr);
u32 FatFileRead(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, u8 *pu1Buf, u32 u4Offset, u32 u4Size);
u32 FatFileWrite(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, const u8 *pu1Data, u32 u4Offset,
                 u32 u4Size);
u32 FatFileCreateViaName(u32 u4SlotId, const char *pszFileName, u32 u4FileSize, u32 u4FileType,
                         u32 *pu4FileHandle);
u32 FatFileCreateViaNameEx(u32 u4SlotId, u32 u4AppId, const char *pszFileName, u32 u4FileSize,
                           u32 u4ReadRights, u32 u4WriteRights, u32 *pu4FileHandle);
u32 FatFileEnum(u32 u4SlotId, u32 u4FileType, u32 *pu4Handles, u32 *pu4Count);
u32 FatFileEnumName(u32 u4SlotId, u32 u4AppId, char *pszNames, u32 *pu4Len);
u32 FatFileGetName(u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, u8 *pu1Name, u32 *pu4Len);

u32 FatObjectList(u32 u4SlotId, u32 u4AppId, u32 u4Private, u32 *pu4Ids, u32 *pu4Count);
u32 FatObjectFilter(u32 u4SlotId, u32 u4AppId, u32 u4Kind, u32 *pu4Ids, u32 *pu4Count);
u32 FatObjectRead(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, u8 *pu1Buf, u32 *pu4Len);
u32 FatObjectWrite(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, const u8 *pu1Data, u32 u4Len);
u32 FatObjectCreate(u32 u4SlotId, u32 u4AppId, u32 u4Kind, u32 u4Size, u32 *pu4ObjectId);
u32 FatObjectDelete(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId);
u32 FatObjectGetKeyPairId(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4PubKeyId,
                          u32 *pu4PriKeyId, u32 *pu4CertId);
u32 FatObjectGetCntHandle(u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, u32 *pu4CntId,
                          u32 *pu4KeySpec);

KO_END_DECLS

#ifdef __cplusplus
#include <optional>

#include "fat_fs.h"
namespace fat {
/* The formatted context and its file system, opened for one operation. */
struct Fs {
    BlkFatTokenCtxTag *ctx = nullptr;
    // Declared before volume because the Volume keeps a reference to it: members are destroyed in
    // reverse order, so the card outlives its user. For the same reason an opened Fs must not be
    // copied or moved.
    SlotCard card;
    std::optional<Volume> volume;
    explicit Fs(u32 slot) : card(slot) {}
    // Valid only after OpenFs has succeeded; before that the optional is empty and dereferencing
    // it is undefined.
    Volume &V() { return *volume; }
};

// The context comes first because it supplies the image address and size for the Volume. Open then
// checks the image header and size, which the other Volume operations rely on, so after a failure
// here fs must not be used.
inline u32 OpenFs(u32 slot, Fs *fs)
{
    KO_TRY(fatGetFormattedContext(slot, &fs->ctx));
    fs->volume.emplace(fs->ctx->m_pShm, fs->ctx->m_u4ShmSize, fs->card);
    KO_TRY(fs->V().Open());
    return KO_R_OK;
}

/* Ids of the area's files of one kind (1: the model's own object files,
 * else user files), at most *count; *count gets the number listed. */
u32 ListIds(Volume &v, u32 area, u32 kind, DirItem *items, u32 *count);
} // namespace fat
#endif
