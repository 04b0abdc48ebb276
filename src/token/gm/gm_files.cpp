// The process's file list: card files of an application under ids the
// model hands out, their attributes, deletion, and the card's file listing
// split into stored-object files and the others.
#include <string.h>

#include <string>
#include <vector>

#include "gm_model.h"
#include "ko/runtime.h"

namespace {

// Gives card files numeric ids that hold for the life of the context's file list. gmGetFileId
// looks in that list first; on a miss it asks the card for the file's attributes and passes them
// to gmAddFile, which draws an id and stores both. gmGetFileAttr and gmDeleteFile start from the
// id, so the file must have been added before they are called. gmListFiles works apart from the
// list and reads the names from the card.
constexpr u32 kListMax = 16897;
constexpr u32 kMaxDraws = 65535;
constexpr char kObjectPrefix[] = "KOOBJ";

BlkGMFileNodeTag *FindByName(BlkListTag *list, const char *appName, const char *name)
{
    // The cursor starts at null and is handed back in on each step. Both names are compared
    // because two applications may hold files of the same name; 33 covers 32 characters and the
    // NUL.
    void *e = nullptr;
    while (KoListGetNext(list, e, &e) == KO_R_OK && e) {
        auto *f = static_cast<BlkGMFileNodeTag *>(e);
        if (strncmp(f->szName, name, 33) == 0 && strncmp(f->szAppName, appName, 33) == 0)
            return f;
    }
    return nullptr;
}

BlkGMFileNodeTag *FindById(BlkListTag *list, u32 id)
{
    // A null list gives null here, so gmGetFileAttr and gmDeleteFile report GM_R_BAD_INDEX when no
    // list exists.
    BlkGMFileNodeTag key;
    memset(&key, 0, sizeof key);
    key.u4FileId = id; // an empty name matches on the id alone
    void *e = nullptr;
    return list && KoListFind(list, &key, &e) == KO_R_OK ? static_cast<BlkGMFileNodeTag *>(e)
                                                         : nullptr;
}

// Application index in bits 20-27, a random non-zero low half-word.
u32 NewFileId(BlkListTag *list, u32 appIndex, u32 *id)
{
    // The header has no increment: a draw counts against kMaxDraws only when its id is already
    // taken, while an all-zero word is drawn again uncounted.
    for (u32 draws = 0; draws < kMaxDraws;) {
        u8 r[4];
        KO_TRY(KoGetRand(r, sizeof r));
        const u32 word = (u32)r[0] << 24 | (u32)r[1] << 16 | (u32)r[2] << 8 | r[3];
        if (word == 0)
            continue;
        // Index 3 with the word 0x9ABC1234 gives 0x00301234. The mask drops index bits above the
        // eighth.
        const u32 candidate = ((appIndex << 20) & 0x0FF00000u) | (word & 0xFFFFu);
        if (!FindById(list, candidate)) {
            *id = candidate;
            return KO_R_OK;
        }
        ++draws;
    }
    return KO_FAIL(GM_R_NO_FREE);
}

bool IsObjectFile(const char *name)
{
    return strncmp(name, kObjectPrefix, sizeof kObjectPrefix - 1) == 0;
}

} // namespace

extern "C" u32 gmGetFileId(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node, BlkGMAppShmTag *app,
                           const char *fileName, u32 *id)
{
    if (!node || !app || !fileName || !fileName[0] || strnlen(fileName, 33) > 32 || !id)
        return KO_FAIL(GM_R_BAD_ARG);
    if (!ctx->hFileList)
        return KO_FAIL(GM_R_NO_CONTEXT);
    // A known file returns the id it already has, so repeated calls agree and the card is not
    // asked.
    if (const BlkGMFileNodeTag *f = FindByName(ctx->hFileList, node->szName, fileName)) {
        *id = f->u4FileId;
        return KO_R_OK;
    }
    FILEATTRIBUTE attr;
    memset(&attr, 0, sizeof attr);
    KO_TRY(GMCosFileGetInfo(ctx->u4SlotId, app->u4AppId, reinterpret_cast<const u8 *>(fileName),
                            (u32)strnlen(fileName, 32), &attr));
    return gmAddFile(ctx, node, &attr, id);
}

extern "C" u32 gmAddFile(BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node, const FILEATTRIBUTE *attr,
                         u32 *id)
{
    if (!node || !attr || !id)
        return KO_FAIL(GM_R_BAD_ARG);
    if (!ctx->hFileList)
        return KO_FAIL(GM_R_NO_CONTEXT);
    BlkGMFileNodeTag element;
    memset(&element, 0, sizeof element);
    memcpy(element.szName, attr->FileName, sizeof attr->FileName);
    memcpy(element.szAppName, node->szName, sizeof element.szAppName);
    element.u4Size = attr->FileSize;
    element.u4ReadRights = attr->ReadRights;
    element.u4WriteRights = attr->WriteRights;
    // The id is drawn before the element is added, and the caller's id is written after both steps
    // succeed, so a failure leaves it untouched.
    KO_TRY(NewFileId(ctx->hFileList, node->u4Index, &element.u4FileId));
    KO_TRY(KoListAdd(ctx->hFileList, &element));
    *id = element.u4FileId;
    return KO_R_OK;
}

extern "C" u32 gmGetFileAttr(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *, u32 id,
                             BlkGMFileAttrExTag *out)
{
    if (!out)
        return KO_FAIL(GM_R_BAD_ARG);
    // The answer is what the list recorded when the file was added; the card is not read again.
    const BlkGMFileNodeTag *f = FindById(ctx->hFileList, id);
    if (!f)
        return KO_FAIL(GM_R_BAD_INDEX);
    memset(out, 0, sizeof *out);
    memcpy(out->szName, f->szName, sizeof out->szName);
    out->u4Size = f->u4Size;
    out->u4ReadRights = f->u4ReadRights;
    out->u4WriteRights = f->u4WriteRights;
    return KO_R_OK;
}

extern "C" u32 gmDeleteFile(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id)
{
    if (!app)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMFileNodeTag *f = FindById(ctx->hFileList, id);
    if (!f)
        return KO_FAIL(GM_R_BAD_INDEX);
    // The card goes first: if it refuses, the entry stays and the id can still be used.
    KO_TRY(GMCosFileDelete(ctx->u4SlotId, app->u4AppId, reinterpret_cast<const u8 *>(f->szName),
                           (u32)strnlen(f->szName, 32)));
    BlkGMFileNodeTag key;
    memset(&key, 0, sizeof key);
    key.u4FileId = id; // by id alone: names repeat across applications
    KO_TRY(KoListDelete(ctx->hFileList, &key));
    return KO_R_OK;
}

extern "C" u32 gmListFiles(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 objects, char *out,
                           u32 *length)
{
    if (!app || !length)
        return KO_FAIL(GM_R_BAD_ARG);
    if (out && *length)
        memset(out, 0, *length);
    // The vector and string inside may throw on allocation, hence the guard around the body of a
    // C-linkage function.
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::vector<u8> names(kListMax);
        u32 got = kListMax;
        const u32 rv = GMCosFileEnum(ctx->u4SlotId, app->u4AppId, names.data(), &got);
        // The card answers 6A94 when the application holds no file.
        if (rv != KO_R_OK && rv != (0xE0610000u | 0x6A94u))
            return KO_FAIL(rv);
        if (rv != KO_R_OK)
            got = 0;
        std::string kept;
        // Names stand one after another, each with its NUL, and an empty name or got ends them.
        // For "A", "KOOBJ1" and a closing NUL, got is 10 and at goes 0, 2, 9, where the zero byte
        // stops the loop.
        for (u32 at = 0; at < got && names[at];) {
            const char *name = reinterpret_cast<const char *>(names.data() + at);
            const u32 n = (u32)strnlen(name, got - at);
            // Exactly 1 selects the object files; any other value selects the rest.
            if (IsObjectFile(name) == (objects == 1))
                kept.append(name, n).push_back('\0');
            at += n + 1;
        }
        KO_TRY(KoGetReturnString(kept.data(), (u32)kept.size(), out, length));
        return KO_R_OK;
    });
}
