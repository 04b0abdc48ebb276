// Container nodes (per process, ids 0x8000 | position) and container
// records (shared image): found by name or id, opened on the card, read
// from it on first use, and dropped when the card no longer lists them.
#include <string.h>

#include <vector>

#include "gm_model.h"
#include "gm_tlv_cache.h"
#include "ko/driver.h"
#include "ko/runtime.h"

namespace {

// Keeps two tables in line with the card: nodes, which give this process its container ids, and
// records in the shared image, which hold the card's ids, keys and sizes. gmOpenCnt pairs a node
// with a record and leaves the details unread; gmGetCntWithNode goes from id to node to record and
// reads them when u4Flags is still 0. Application and container name link the two tables, and an
// empty name marks a free place in both. gmSyncCntList takes the card's name list and forgets what
// is no longer in it, along with its session keys, SM2 elements and cache entries.
constexpr u32 kPseudoId = 0xFFFF;
constexpr u32 kCertMax = 8192;

// Comparing 65 characters takes in the NUL after a name of 64, so "abc" does not match "abcd". An
// empty field is a free place and matches nothing.
bool CntNameIs(const char *field, const char *name)
{
    return name && field[0] && strnlen(name, 65) <= 64 && strncmp(field, name, 65) == 0;
}

// The same comparison for names of up to 32 characters. Empty fields are not ruled out here, so
// callers check the container name of the node as well.
bool AppNameIs(const char *field, const char *name)
{
    return name && strnlen(name, 33) <= 32 && strncmp(field, name, 33) == 0;
}

// Cuts the text to room - 1 characters; the zeros written first supply the NUL and clear what the
// field held before.
void SetText(char *field, u32 room, const char *text)
{
    memset(field, 0, room);
    memcpy(field, text, strnlen(text, room - 1));
}

u32 NameLen(const char *name) { return (u32)strnlen(name, 64); }

// Gives one static node, reset on each call, so what a caller writes into it does not last and the
// pointer must not be kept as a container's own.
BlkGMCntNodeTag *PseudoNode()
{
    static BlkGMCntNodeTag node;
    memset(&node, 0, sizeof node);
    node.u4CntId = kPseudoId;
    return &node;
}

BlkGMCntShmTag *PseudoRecord()
{
    static BlkGMCntShmTag rec;
    memset(&rec, 0, sizeof rec);
    rec.u4AppId = kPseudoId;
    rec.u4CntId = kPseudoId;
    // With all bits set the record does not look unread, which is what u4Flags 0 stands for.
    rec.u4Flags = 0xFFFFFFFFu;
    return &rec;
}

// Does not reserve the place: until a name is written the record still counts as free, and a
// second call would return it again.
BlkGMCntShmTag *FreeRecord(BlkGMTokenCtxTag *ctx)
{
    for (BlkGMCntShmTag &r : ctx->pImage->ablkCnt)
        if (!r.szName[0]) {
            KoMemSafeClear(&r, sizeof r);
            return &r;
        }
    return nullptr;
}

// As with FreeRecord, the node is free until its name is set. Its id comes from its place, so
// place 5 gives 0x8005, and a later container in that place gets the same id.
BlkGMCntNodeTag *AllocNode(BlkGMTokenCtxTag *ctx)
{
    for (u32 i = 0; i < GM_CNT_COUNT; ++i) {
        BlkGMCntNodeTag &n = ctx->ablkCnt[i];
        if (!n.szName[0]) {
            KoMemSafeClear(&n, sizeof n);
            n.u4CntId = 0x8000u | i;
            return &n;
        }
    }
    return nullptr;
}

// Exports one public key into a half of the record (packed, so through a
// local copy).
u32 ReadHalfKey(u32 slot, u32 appId, u32 cntId, u32 keySpec, BlkGMKeyHalfTag *half)
{
    BlkPubKeyTag key;
    memset(&key, 0, sizeof key);
    // The half is filled after the export has succeeded, so a failure here leaves it untouched.
    KO_TRY(GMCosExportPublicKey(slot, appId, cntId, keySpec, &key));
    static_assert(sizeof key == sizeof half->au1PubKey, "public key copy");
    memcpy(half->au1PubKey, &key, sizeof key);
    // One exported public key marks both halves as there, because the card keeps a key pair whole.
    half->u1Present = 1;
    half->u1Set = 1;
    // The length is kept in bytes; the container information turns it into bits.
    half->u2KeyLen = (u16)key.m_u4ModLen;
    half->u1Sm2 = key.m_u4AlgId == KO_ASYM_SM2 ? 1 : 0;
    return KO_R_OK;
}

// Exports one certificate into the TLV cache and notes it in the half.
u32 ReadHalfCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec, BlkGMKeyHalfTag *half)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        std::vector<u8> cert(kCertMax);
        // Carries the buffer's room into the export and the certificate's length out of it.
        u32 len = kCertMax;
        KO_TRY(GMCosExportCertificate(ctx->u4SlotId, appId, cntId, keySpec, cert.data(), &len));
        half->u1CertPresent = 1;
        half->u4CertLen = len;
        // An overflowing cache drops the put; the card stays the source.
        (void)gmCachePutCert(ctx, appId, cntId, keySpec, cert.data(), len);
        return KO_R_OK;
    });
}

// Attribute-file sizes: word 1 is not kept, 2-4 are the exchange half's,
// 5-7 the signature half's; each half keeps its triple as third, first, second.
void ReadAttrSizes(u32 slot, BlkGMCntShmTag *rec)
{
    u32 w[7] = {};
    const u32 rv = GMCos_Ex_AttrFileGetFileSize(slot, rec->u4AppId, rec->u4CntId, &w[0], &w[1],
                                                &w[2], &w[3], &w[4], &w[5], &w[6]);
    // Missing sizes do not stop the container from being read: they are logged and all count as 0,
    // whatever the failed call left in the words.
    if (rv != KO_R_OK) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "gmGetCntInfoFromCos()->GMCos_Ex_AttrFileGetFileSize error, 0x%08x", rv);
        memset(w, 0, sizeof w);
    }
    const u32 *exch = w + 1, *sign = w + 4;
    // If a half's three words are 10, 20 and 30, it stores 30, 10, 20. The container operations
    // rely on this order: certificate, public key, private key.
    const u32 exchSizes[3] = {exch[2], exch[0], exch[1]};
    const u32 signSizes[3] = {sign[2], sign[0], sign[1]};
    memcpy(rec->blkExch.au4AttrSize, exchSizes, sizeof exchSizes);
    memcpy(rec->blkSign.au4AttrSize, signSizes, sizeof signSizes);
}

// Looks for one name in a list of names with their NUL, ended by an empty name or by length.
bool Listed(const char *names, u32 length, const char *name)
{
    for (u32 at = 0; at < length && names[at];) {
        const u32 n = (u32)strnlen(names + at, length - at);
        // The NUL must lie inside the list before the names are compared; this order keeps the
        // comparison from running past the end.
        if (at + n < length && CntNameIs(name, names + at))
            return true;
        at += n + 1;
    }
    return false;
}

// Session-key elements: container id in word 1, application index in word 2.
i32 SessionKeyOf(const void *element, const void *key)
{
    return memcmp(static_cast<const u8 *>(element) + 4, key, 8) == 0 ? 0 : 1;
}

// Clears the key lists before the node, since their keys are built from its id. The id belongs to
// the place, so elements left behind would match the next container put there.
void ForgetNode(BlkGMTokenCtxTag *ctx, u32 index, BlkGMCntNodeTag *node)
{
    if (ctx->hSm2KeyList) {
        for (u32 spec : {2u, 1u}) {
            const u32 key[3] = {index, node->u4CntId, spec};
            (void)KoListDelete(ctx->hSm2KeyList, key);
        }
    }
    if (ctx->hSKeyList) {
        const u32 key[2] = {node->u4CntId, index};
        (void)KoListDeleteAll(ctx->hSKeyList, key, SessionKeyOf);
    }
    KoMemSafeClear(node, sizeof *node);
}

// The cache entries are found by the record's ids and so must go before the record is zeroed.
void ForgetRecord(BlkGMTokenCtxTag *ctx, BlkGMCntShmTag *rec)
{
    gmDropCntCache(ctx, rec->u4AppId, rec->u4CntId);
    memset(rec, 0, sizeof *rec);
}

} // namespace

// Covers both key specs, each with its certificate and three objects. Results are ignored because
// an entry need not be in the cache.
extern "C" void gmDropCntCache(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId)
{
    for (u32 spec : {2u, 1u}) {
        (void)gmCacheDeleteCert(ctx, appId, cntId, spec);
        for (u32 type : {GM_OBJ_PUB, GM_OBJ_PRI, GM_OBJ_CERT})
            (void)gmCacheDeleteObj(ctx, appId, cntId, spec, type);
    }
}

namespace {

// The card's view of one container, written field by field into its record.
u32 ReadCntFromCos(BlkGMTokenCtxTag *ctx, u32 appId, const char *name, BlkGMCntShmTag *rec)
{
    const u32 slot = ctx->u4SlotId;
    const u8 *bytes = reinterpret_cast<const u8 *>(name);
    u32 cntId = rec->u4CntId;
    // A record that already has a card id was opened or created earlier, so the open is skipped.
    if (cntId == 0)
        KO_TRY(GMCosCntOpen(slot, appId, bytes, NameLen(name), &cntId));
    // The ids must be in the record before ReadAttrSizes, which takes them from there.
    rec->u4AppId = appId;
    rec->u4CntId = cntId;
    SetText(rec->szName, sizeof rec->szName, name);

    BlkGMCntInfoTag info;
    memset(&info, 0, sizeof info);
    KO_TRY(GMCosCntGetInfo(slot, appId, bytes, NameLen(name), &info));
    // Set even for a container without keys; otherwise its flags would stay 0 and each use would
    // read the card again.
    rec->u4Flags |= 0x1u;
    ReadAttrSizes(slot, rec);
    // Spec 2 is the signature half and spec 1 the exchange half. A container with a signature key
    // and its certificate ends with 0x1 | 0x2 | 0x8 = 0xB.
    if (info.m_u4SignKey) {
        KO_TRY(ReadHalfKey(slot, appId, cntId, 2, &rec->blkSign));
        rec->u4Flags |= 0x2u;
    }
    if (info.m_u4ExchKey) {
        KO_TRY(ReadHalfKey(slot, appId, cntId, 1, &rec->blkExch));
        rec->u4Flags |= 0x4u;
    }
    if (info.m_u1HasSignCert == 1) {
        KO_TRY(ReadHalfCert(ctx, appId, cntId, 2, &rec->blkSign));
        rec->u4Flags |= 0x8u;
    }
    if (info.m_u1HasExchCert == 1) {
        KO_TRY(ReadHalfCert(ctx, appId, cntId, 1, &rec->blkExch));
        rec->u4Flags |= 0x10u;
    }
    return KO_R_OK;
}

} // namespace

extern "C" u32 gmGetCntInfoFromCos(BlkGMTokenCtxTag *ctx, u32 appId, const char *name,
                                   BlkGMCntShmTag *rec)
{
    // Names longer than 64 characters are refused rather than cut, since a cut name could be that
    // of another container.
    if (!name || !name[0] || strnlen(name, 65) > 64 || !rec)
        return KO_FAIL(GM_R_BAD_ARG);
    // The record lives in the shared image: a read that stops part way puts
    // it back as it was, so that no process takes half-read fields (flags
    // set, a certificate missing) for the card's state, and the next user
    // reads it again.
    const BlkGMCntShmTag before = *rec;
    const u32 rv = ReadCntFromCos(ctx, appId, name, rec);
    if (rv != KO_R_OK) {
        // Restoring u4Flags along with the rest is what makes a record that was unread count as
        // unread again.
        memcpy(rec, &before, sizeof before);
        return rv;
    }
    return KO_R_OK;
}

namespace {

/* The record of a container, read from the card when asked (load) and not
 * read yet; *out null when there is none. A failed card read gives its code. */
u32 CntRecord(BlkGMTokenCtxTag *ctx, u32 appId, const char *name, u32 load, BlkGMCntShmTag **out)
{
    *out = nullptr;
    // Only the low 16 bits are compared, and the answer comes without image or card.
    if ((appId & 0xFFFFu) == kPseudoId) {
        *out = PseudoRecord();
        return KO_R_OK;
    }
    // Nothing to search is not an error: the result is OK with *out null, so callers must test the
    // pointer too.
    if (!ctx->pImage || !name || !name[0])
        return KO_R_OK;
    for (BlkGMCntShmTag &r : ctx->pImage->ablkCnt) {
        if (r.u4AppId != appId || !CntNameIs(r.szName, name))
            continue;
        // Flags of 0 mean opened but not read. If this read fails, its code is returned and *out
        // stays null, though the record is still in the image.
        if (load && r.u4Flags == 0)
            KO_TRY(gmGetCntInfoFromCos(ctx, appId, name, &r));
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s->found cnt,name=%s,id=0x%04x",
                "_gmGetCntShmInfo", name, r.u4CntId);
        *out = &r;
        return KO_R_OK;
    }
    // Without load the function is a pure search; taking a new record and asking the card are for
    // the callers below that need the details.
    if (!load)
        return KO_R_OK;
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "%s()->can't find shm cnt Info!! AppId=0x%04x, CntName=%s", "_gmGetCntShmInfo", appId,
            name);
    // Another process may have dropped the record while this one still holds its node, so the
    // container is given a place again and read anew.
    BlkGMCntShmTag *r = FreeRecord(ctx);
    if (!r) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "%s()->can't find free shm cnt Info when reopen cnt!! AppId=0x%04x, CntName=%s",
                "_gmGetCntShmInfo", appId, name);
        // A full table gives OK and null, which gmGetCntWithNode reports as GM_R_NOT_CACHED.
        return KO_R_OK;
    }
    // A failed read leaves the record as taken: wiped, so free again.
    KO_TRY(gmGetCntInfoFromCos(ctx, appId, name, r));
    *out = r;
    return KO_R_OK;
}

} // namespace

// Gives null both when there is no record and when the card read failed; gmGetCntWithNode uses
// CntRecord directly because it needs the code.
extern "C" BlkGMCntShmTag *_gmGetCntShmInfo(BlkGMTokenCtxTag *ctx, u32 appId, const char *name,
                                            u32 load)
{
    BlkGMCntShmTag *r = nullptr;
    return CntRecord(ctx, appId, name, load, &r) == KO_R_OK ? r : nullptr;
}

extern "C" BlkGMCntNodeTag *_gmFindCntNodeViaName(BlkGMTokenCtxTag *ctx, const char *appName,
                                                  const char *name)
{
    // Both names must match, as two applications can each have a container of the same name.
    for (BlkGMCntNodeTag &n : ctx->ablkCnt)
        if (CntNameIs(n.szName, name) && AppNameIs(n.szAppName, appName)) {
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s->found cnt,name=%s,index=0x%04x",
                    "_gmFindCntNodeViaName", n.szName, n.u4CntId);
            return &n;
        }
    return nullptr;
}

extern "C" BlkGMCntNodeTag *_gmFindCntNode(BlkGMTokenCtxTag *ctx, const char *appName, u32 id)
{
    // This id gets the stand-alone node in any application, before the table is searched.
    if ((id & 0xFFFFu) == kPseudoId)
        return PseudoNode();
    // The application name is part of the test, so an id from one application does not reach a
    // container of another.
    for (BlkGMCntNodeTag &n : ctx->ablkCnt)
        if (n.szName[0] && n.u4CntId == id && AppNameIs(n.szAppName, appName)) {
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s->found cnt,name=%s,index=0x%04x",
                    "_gmFindCntNode", n.szName, n.u4CntId);
            return &n;
        }
    return nullptr;
}

// Pairs node and record for a name and creates whichever is missing. The card is asked only when
// the shared image has no record, so a container already opened by another process costs no
// command.
extern "C" u32 gmOpenCnt(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, const char *name,
                         BlkGMCntNodeTag **node, BlkGMCntShmTag **rec)
{
    if (!app || !name || !name[0] || strnlen(name, 65) > 64)
        return KO_FAIL(GM_R_BAD_ARG);
    if (!ctx->pImage)
        return KO_FAIL(GM_R_NO_IMAGE);
    BlkGMCntNodeTag *n = _gmFindCntNodeViaName(ctx, app->szName, name);
    const bool newNode = !n;
    if (newNode && !(n = AllocNode(ctx)))
        return KO_FAIL(GM_R_NO_FREE);
    // Load 0, because opening needs just the record's presence and not its details.
    BlkGMCntShmTag *r = _gmGetCntShmInfo(ctx, app->u4AppId, name, 0);
    if (!r) {
        // Starting with this code lets a full record table take the same failure path as a refused
        // open.
        u32 rv = GM_R_NO_FREE;
        u32 cntId = 0;
        r = FreeRecord(ctx);
        if (r)
            rv = GMCosCntOpen(ctx->u4SlotId, app->u4AppId, reinterpret_cast<const u8 *>(name),
                              NameLen(name), &cntId);
        if (rv != KO_R_OK) {
            // Free again what this call took: id and start of the name.
            memset(n, 0, 8);
            if (r)
                memset(r, 0, 8);
            return KO_FAIL(rv);
        }
        r->u4AppId = app->u4AppId;
        r->u4CntId = cntId;
        SetText(r->szName, sizeof r->szName, name);
        r->u4Flags = 0; // details are read on the first use
    }
    // A new node gets its names last, once the record is certain, because the name is what makes
    // its place count as taken.
    if (newNode) {
        SetText(n->szName, sizeof n->szName, name);
        SetText(n->szAppName, sizeof n->szAppName, app->szName);
    }
    if (node)
        *node = n;
    if (rec)
        *rec = r;
    return KO_R_OK;
}

// Turns a node id into its record, with the details read. Callers can pass null for either output
// they do not need.
extern "C" u32 gmGetCntWithNode(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id,
                                BlkGMCntNodeTag **node, BlkGMCntShmTag **rec)
{
    if (!app)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMCntNodeTag *n = _gmFindCntNode(ctx, app->szName, id);
    BlkGMCntShmTag *r = nullptr;
    // An unknown id skips the card and leaves r null with an OK result, which the check on r below
    // turns into an error.
    const u32 rv = n ? CntRecord(ctx, app->u4AppId, n->szName, 1, &r) : KO_R_OK;
    // A key that could not be reached keeps the driver's code: it is gone,
    // not a container this process never opened.
    if (rv != KO_R_OK && (rv & 0xFFFFF000u) == (KO_R_DRV_NOT_STARTED & 0xFFFFF000u))
        return KO_FAIL(rv);
    // Other failed reads end here as well, so the caller sees GM_R_NOT_CACHED rather than the
    // card's code.
    if (!r)
        return KO_FAIL(GM_R_NOT_CACHED);
    if (node)
        *node = n;
    if (rec)
        *rec = r;
    return KO_R_OK;
}

extern "C" u32 gmGetCnt(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, u32 id, BlkGMCntShmTag **rec)
{
    return gmGetCntWithNode(ctx, app, id, nullptr, rec);
}

// The list must be complete: a container missing from it is taken as deleted on the card. index
// finds the key list elements, app supplies the name and card id for the two tables.
extern "C" void gmSyncCntList(BlkGMTokenCtxTag *ctx, u32 index, BlkGMAppShmTag *app,
                              const char *names, u32 length)
{
    if (!app || !names)
        return;
    // Nodes belong to this process, so they are cleaned even when there is no shared image.
    for (BlkGMCntNodeTag &n : ctx->ablkCnt)
        if (n.szName[0] && AppNameIs(n.szAppName, app->szName) && !Listed(names, length, n.szName))
            ForgetNode(ctx, index, &n);
    if (!ctx->pImage)
        return;
    // Records are matched by the card's application id, which also covers containers opened by
    // other processes.
    for (BlkGMCntShmTag &r : ctx->pImage->ablkCnt)
        if (r.szName[0] && r.u4AppId == app->u4AppId && !Listed(names, length, r.szName))
            ForgetRecord(ctx, &r);
}

// Answers from the record without a card command, so the caller must have had the record read
// first. For an SM2 key it also enters the key in the process's list.
extern "C" u32 gmReadCntPubKey(BlkGMTokenCtxTag *ctx, u32 index, u32 id, BlkGMCntShmTag *rec,
                               u32 keySpec, BlkAsymKeyTag *out)
{
    if (!rec || !out || (keySpec != 1 && keySpec != 2))
        return KO_FAIL(GM_R_BAD_ARG);
    const BlkGMKeyHalfTag &half = keySpec == 2 ? rec->blkSign : rec->blkExch;
    if (!half.u1Present)
        return KO_FAIL(GM_R_NO_KEY);
    BlkPubKeyTag key;
    // The bytes in the packed half are copied into a proper local structure before its fields are
    // used.
    memcpy(&key, half.au1PubKey, sizeof key);
    TokenConvertKeyBlob(&key, out);
    // The key has been delivered by now; other algorithms, or a process without the list, need
    // nothing more.
    if (key.m_u4AlgId != KO_ASYM_SM2 || !ctx->hSm2KeyList)
        return KO_R_OK;
    BlkGMKeyNodeTag element;
    // Zeroed as a whole, so the fields not set below enter the list as 0.
    memset(&element, 0, sizeof element);
    element.u4AppIndex = index;
    element.u4CntId = id;
    element.u4KeySpec = keySpec;
    void *found = nullptr;
    // An element already in the list is kept as it is, so repeated reads of one key do not add
    // duplicates.
    if (KoListFind(ctx->hSm2KeyList, &element, &found) != KO_R_OK)
        KO_TRY(KoListAdd(ctx->hSm2KeyList, &element));
    return KO_R_OK;
}
