/* The naming scheme that ties PKCS#11 key pairs to containers: CKA_LABEL is
 * the container name, CKA_ID the name followed by "#1" for the signature
 * key pair (key spec 2) or "#2" for the exchange key pair (key spec 1). */
#include <string.h>

#include "pklib/pklib_internal.h"
#include "pklib/pklib_mapping.h"
#include "pklib/pklib_store.h"

namespace {

// TextOf always fills one byte less than the room it is given, so a label of at most 99 bytes fits
// CfcaFindCntByLabel, while the other lookups here take up to 256 bytes.
constexpr u32 kLabelSearchRoom = 100, kValueRoom = 256;
constexpr u32 kCntRoom = 256;

/* A text attribute of the blob, NUL-terminated, bounded by room - 1. */
u32 TextOf(const u8 *blob, u32 length, u32 type, char *text, u32 room, u32 *textLen)
{
    // The capacity passed to the lookup leaves the last byte of the buffer free for the terminator
    // written at text[n].
    u32 n = room - 1;
    KO_TRY(AttrBlobFind(blob, length, type, text, &n));
    text[n] = '\0';
    *textLen = n;
    return KO_R_OK;
}

/* Each container of the application with its name. */
template <class F>
u32 ForEachCnt(u32 app, F &&visit, bool *any)
{
    u32 list[kCntRoom] = {};
    u32 count = kCntRoom;
    KO_TRY(XSlotCntList(app, list, &count));
    *any = count != 0;
    // The second bound keeps the index inside list even if the reported count is larger than the
    // array. A container whose attributes can't be read ends the walk with an error rather than
    // being skipped.
    for (u32 i = 0; i < count && i < kCntRoom; ++i) {
        BlkCntAttrTag attr;
        KO_TRY(PKLibReadCntAttr(list[i], &attr));
        char name[65];
        PKLibCntName(&attr, name);
        // The visitor returns true to stop the walk, so the first match in listing order wins.
        if (visit(list[i], name))
            break;
    }
    return KO_R_OK;
}

} // namespace

extern "C" {

// On input *length is the room in ckaId, on output the bytes used, or the bytes needed with
// CKR_BUFFER_TOO_SMALL. "abc" with key spec 2 gives "abc#1" and length 5; no terminator is
// written. The name is copied before the checks, so ckaId may be changed on failure.
u32 CfcaBuildCkaId(const char *cntName, u32 keySpec, u8 *ckaId, u32 *length)
{
    if (!cntName || !ckaId || !length)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    const u32 nameLen = KoStrnlen(cntName, 64);
    const u32 copied = nameLen < *length ? nameLen : *length;
    memcpy(ckaId, cntName, copied);
    if (keySpec != 1 && keySpec != 2)
        return KO_FAIL(CKR_OBJECT_HANDLE_INVALID);
    if (*length < nameLen + 2) {
        *length = nameLen + 2;
        return KO_FAIL(CKR_BUFFER_TOO_SMALL);
    }
    ckaId[nameLen] = '#';
    ckaId[nameLen + 1] = keySpec == 2 ? '1' : '2';
    *length = nameLen + 2;
    return KO_R_OK;
}

u32 CfcaParseCkaId(const u8 *blob, u32 length, u32 *keySpec)
{
    u8 id[kValueRoom];
    u32 n = sizeof id;
    if (AttrBlobFind(blob, length, CKA_ID, id, &n) != KO_R_OK)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    // The length test comes first because n - 2 would wrap around for an id shorter than two
    // bytes. Only the suffix is examined; the name before it is not compared with any label.
    if (n < 2 || id[n - 2] != '#' || (id[n - 1] != '1' && id[n - 1] != '2'))
        return KO_FAIL(CKR_FUNCTION_FAILED);
    *keySpec = id[n - 1] == '1' ? 2 : 1;
    return KO_R_OK;
}

u32 CfcaFindOrCreateCnt(u32 app, const u8 *blob, u32 length, u32 *cnt)
{
    char label[kValueRoom + 1];
    u32 labelLen = 0;
    KO_TRY(TextOf(blob, length, CKA_LABEL, label, sizeof label, &labelLen));
    // A label with a NUL inside is refused here: five bytes with a NUL at index 2 have a strlen of
    // 2, not 5.
    if (labelLen == 0 || strlen(label) != labelLen) // no name, or one a container cannot take
        return KO_FAIL(CKR_TEMPLATE_INCOMPLETE);
    bool found = false, any = false;
    KO_TRY(ForEachCnt(
        app,
        [&](u32 handle, const char *name) {
            if (strcmp(name, label) != 0)
                return false;
            *cnt = handle;
            found = true;
            return true;
        },
        &any));
    // Creation comes only after a walk that ended without error and without an exact match, so a
    // failed listing does not lead to a new container.
    if (!found)
        KO_TRY(XSlotCntCreate(app, label, cnt));
    return KO_R_OK;
}

u32 CfcaFindCntForKeyPair(u32 app, const u8 *blob, u32 length, u32 *cnt, u32 *keySpec)
{
    // The container is settled before the suffix of CKA_ID is parsed, so *cnt may already be set
    // when the parse returns an error.
    const u32 rv = CfcaFindOrCreateCnt(app, blob, length, cnt);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    KO_TRY(CfcaParseCkaId(blob, length, keySpec));
    return KO_R_OK;
}

u32 CfcaFindCntByLabel(u32 app, const u8 *blob, u32 length, u32 *cnt)
{
    char label[kLabelSearchRoom];
    u32 labelLen = 0;
    KO_TRY(TextOf(blob, length, CKA_LABEL, label, sizeof label, &labelLen));
    bool found = false, any = false;
    KO_TRY(ForEachCnt(
        app,
        [&](u32 handle, const char *name) {
            const u32 n = (u32)strlen(name);
            // This is a prefix match: container "abc" answers to label "abc-1", and if "ab" is
            // listed earlier, "ab" wins. An empty name would begin every label, so it is passed
            // over, and the length test keeps memcmp within the label.
            if (n == 0 || n > labelLen || memcmp(name, label, n) != 0)
                return false;
            *cnt = handle;
            found = true;
            return true;
        },
        &any));
    if (!any || !found)
        return KO_FAIL(CKR_DEVICE_ERROR);
    return KO_R_OK;
}

u32 CfcaKeyPairMatch(const u8 *blobA, u32 lengthA, const u8 *blobB, u32 lengthB)
{
    u8 labelA[kValueRoom], labelB[kValueRoom], idA[kValueRoom], idB[kValueRoom];
    u32 la = sizeof labelA, lb = sizeof labelB, ia = sizeof idA, ib = sizeof idB;
    if (AttrBlobFind(blobA, lengthA, CKA_LABEL, labelA, &la) != KO_R_OK ||
        AttrBlobFind(blobB, lengthB, CKA_LABEL, labelB, &lb) != KO_R_OK ||
        AttrBlobFind(blobA, lengthA, CKA_ID, idA, &ia) != KO_R_OK ||
        AttrBlobFind(blobB, lengthB, CKA_ID, idB, &ib) != KO_R_OK)
        return KO_FAIL(CKR_TEMPLATE_INCOMPLETE);
    // Checking the suffix of idA is enough, since the ids must also be equal byte for byte.
    const bool suffix = ia >= 2 && idA[ia - 2] == '#' && (idA[ia - 1] == '1' || idA[ia - 1] == '2');
    // Lengths are compared ahead of the bytes, so memcmp runs only over sizes valid for both
    // buffers.
    if (la != lb || memcmp(labelA, labelB, la) != 0 || ia != ib || !suffix ||
        memcmp(idA, idB, ia) != 0)
        return KO_FAIL(CKR_TEMPLATE_INCONSISTENT);
    return KO_R_OK;
}

} // extern "C"
