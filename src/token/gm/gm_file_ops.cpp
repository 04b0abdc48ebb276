// Named files of a GM application: created, found, described, read and
// written in pieces the card's buffer and the road to the key allow, listed
// and deleted. Stored object files ("KOOBJ" names) are kept out of every file
// operation.
#include <string.h>

#include "gm_model.h"
#include "ko/runtime.h"

namespace {

constexpr char kObjectPrefix[] = "KOOBJ";
constexpr u32 kPrefixLen = sizeof kObjectPrefix - 1;
constexpr u32 kNameMax = 32;
/* What a write command carries besides the data. */
constexpr u32 kWriteOverhead = 41;
constexpr u32 kPieceMax = 0xFFFF;
constexpr u32 kR_OutOfFile = 0xE0603102u;

bool IsObjectName(const char *name) { return strncmp(name, kObjectPrefix, kPrefixLen) == 0; }

struct App {
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppNodeTag *node = nullptr;
    BlkGMAppShmTag *rec = nullptr;
};

u32 OpenApp(u32 slot, u32 index, App *a)
{
    KO_TRY(gmGetContext(slot, &a->ctx));
    KO_TRY(gmGetAppInfo(a->ctx, index, &a->node, &a->rec));
    if (!a->rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    return KO_R_OK;
}

// The list element of a handle, and the card's piece size (before the
// road to the key has its say).
u32 FileOf(const App &a, u32 handle, BlkGMFileAttrExTag *attr, u32 *piece)
{
    KO_TRY(gmGetFileAttr(a.ctx, a.rec, handle, attr));
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetDevCache(a.ctx, &dev));
    *piece = dev->u4MaxBufferSize < kPieceMax ? dev->u4MaxBufferSize : kPieceMax;
    return KO_R_OK;
}

// No access past the file's end, and no offset or length that wraps.
u32 CheckRange(const BlkGMFileAttrExTag &attr, u32 offset, u32 length)
{
    if (offset > attr.u4Size || length > attr.u4Size - offset)
        return KO_FAIL(kR_OutOfFile);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 gmWriteFileInPieces(u32 slot, u32 appId, const char *name, u32 nameLen, u32 offset,
                        const u8 *data, u32 length, u32 piece)
{
    const BlkGMFileNameTag ref{reinterpret_cast<const u8 *>(name)};
    u32 done = 0;
    while (length - done > piece) {
        KO_TRY(GMCosFileWrite(slot, appId, &ref, nameLen, offset + done, data + done, (u16)piece));
        done += piece;
    }
    KO_TRY(GMCosFileWrite(slot, appId, &ref, nameLen, offset + done, data + done,
                          (u16)(length - done)));
    return KO_R_OK;
}

u32 GMFileDelete(u32 slot, u32 app, u32 handle)
{
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    KO_TRY(gmDeleteFile(a.ctx, a.rec, handle));
    return KO_R_OK;
}

u32 GMFileFindEx(u32 slot, u32 app, const char *name, u32 *handle)
{
    if (!name || !handle)
        return KO_FAIL(GM_R_BAD_ARG);
    // An object file is no file to be found.
    if (strnlen(name, kPrefixLen + 1) > kPrefixLen - 1 && IsObjectName(name))
        return KO_FAIL(GM_R_NO_KEY);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    KO_TRY(gmGetFileId(a.ctx, a.node, a.rec, name, handle));
    return KO_R_OK;
}

u32 GMFileGetAttrEx(u32 slot, u32 app, u32 handle, void *attr)
{
    if (!attr)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    KO_TRY(gmGetFileAttr(a.ctx, a.rec, handle, static_cast<BlkGMFileAttrExTag *>(attr)));
    return KO_R_OK;
}

u32 GMFileRead(u32 slot, u32 app, u32 handle, u8 *buffer, u32 offset, u32 length)
{
    if (!buffer)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    BlkGMFileAttrExTag attr;
    u32 piece = 0;
    KO_TRY(FileOf(a, handle, &attr, &piece));
    KO_TRY(CheckRange(attr, offset, length));
    if (piece == 0)
        return KO_FAIL(GM_R_BAD_ARG);
    if (length == 0)
        return KO_R_OK;
    memset(buffer, 0, length);
    const BlkGMFileNameTag name{reinterpret_cast<const u8 *>(attr.szName)};
    const u32 nameLen = (u32)strnlen(attr.szName, kNameMax);
    // A card's buffer may hold more than one answer brings back.
    KO_TRY(GMCosGetPieceSize(slot, GMCOS_PIECE_FILE_READ, nameLen, piece, &piece));
    u32 done = 0;
    while (length - done > piece) {
        u32 got = piece;
        KO_TRY(GMCosFileRead(slot, a.rec->u4AppId, &name, nameLen, offset + done, (u16)piece,
                             buffer + done, &got));
        if (got < piece)
            return KO_FAIL(kR_OutOfFile);
        done += piece;
    }
    u32 got = length - done;
    KO_TRY(GMCosFileRead(slot, a.rec->u4AppId, &name, nameLen, offset + done, (u16)got,
                         buffer + done, &got));
    return KO_R_OK;
}

u32 GMFileWrite(u32 slot, u32 app, u32 handle, const u8 *data, u32 offset, u32 length)
{
    if (!data)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    BlkGMFileAttrExTag attr;
    u32 piece = 0;
    KO_TRY(FileOf(a, handle, &attr, &piece));
    KO_TRY(CheckRange(attr, offset, length));
    if (piece <= kWriteOverhead)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 nameLen = (u32)strnlen(attr.szName, kNameMax);
    // A card's buffer may hold more than one command carries to it.
    KO_TRY(
        GMCosGetPieceSize(slot, GMCOS_PIECE_FILE_WRITE, nameLen, piece - kWriteOverhead, &piece));
    KO_TRY(gmWriteFileInPieces(slot, a.rec->u4AppId, attr.szName, nameLen, offset, data, length,
                               piece));
    return KO_R_OK;
}

u32 GMFileCreateViaNameEx(u32 slot, u32 app, const char *name, u32 size, u32 readRights,
                          u32 writeRights, u32 *handle)
{
    if (!name || !handle)
        return KO_FAIL(GM_R_BAD_ARG);
    if (IsObjectName(name))
        return KO_FAIL(GM_R_BAD_ARG); // the prefix belongs to stored objects
    const u32 nameLen = (u32)strnlen(name, kNameMax + 1);
    if (nameLen == 0 || nameLen > kNameMax)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    FILEATTRIBUTE attr;
    memset(&attr, 0, sizeof attr);
    memcpy(attr.FileName, name, nameLen);
    attr.FileSize = size;
    attr.ReadRights = readRights;
    attr.WriteRights = writeRights;
    KO_TRY(GMCosFileCreate(slot, a.rec->u4AppId, a.rec->u4LongReply, attr));
    KO_TRY(gmAddFile(a.ctx, a.node, &attr, handle));
    return KO_R_OK;
}

u32 GMFileEnumName(u32 slot, u32 app, char *buffer, u32 *length)
{
    if (!length)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    KO_TRY(gmListFiles(a.ctx, a.rec, 0, buffer, length));
    return KO_R_OK;
}

u32 GMFileGetName(u32 slot, u32 app, u32 handle, u8 *buffer, u32 *length)
{
    if (!length)
        return KO_FAIL(GM_R_BAD_ARG);
    App a;
    KO_TRY(OpenApp(slot, app, &a));
    BlkGMFileAttrExTag attr;
    KO_TRY(gmGetFileAttr(a.ctx, a.rec, handle, &attr));
    KO_TRY(KoGetReturnData(attr.szName, (u32)strnlen(attr.szName, kNameMax), buffer, length));
    return KO_R_OK;
}

} // extern "C"
