// TLV cache of card data in the shared image. Every access parses the whole
// area and a change writes it back whole; the area is read by every process
// of the key, so its length word is checked before any byte is trusted.
#include "gm_tlv_cache.h"

#include <string.h>

#include <vector>

#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/tlv.h"

namespace {

// Keeps certificates and objects in a two-level TLV tree: a major node per application, with one
// leaf per item below it. The area starts with a four-byte length word and the flat tree follows.
// The context functions build the tags and check the length, then run the plain-buffer functions,
// which parse into a CacheTree, look up or edit nodes, and for a change flatten the tree back
// through Store. A missing cache is no error: reads report a miss, and changes do nothing and
// succeed.
constexpr u32 kHeaderLen = 8;

// Owns the codec and the parsed tree of one core call, freed on every path.
class CacheTree {
public:
    // The tree goes before the codec it was built with. Nodes not yet linked into the tree are not
    // covered, so PutCore frees those itself.
    ~CacheTree()
    {
        KoTlvTreeFree(&tree);
        if (codec)
            KoTlvDeinit(codec);
    }

    // The same writer serves twice because tag and length are both plain 32-bit words.
    u32 Open() { return KoTlvInit(gmCacheReadHeader, gmCacheWriteWord, gmCacheWriteWord, &codec); }

    u32 Parse(const u8 *data, u32 length)
    {
        KO_TRY(Open());
        // An empty area leaves tree null but the codec open, which PutCore needs to build the
        // first nodes.
        if (length == 0)
            return KO_R_OK;
        return KoTlvTreeDeflat(codec, data, length, &tree);
    }

    BlkTlvNodeTag *Major(u32 major) { return tree ? KoTlvFindViaTag(tree, major) : nullptr; }

    // Writes the tree over the area's data (or empties it): fails without
    // touching the area; a tree longer than `limit` sets *dropped instead.
    u32 Store(u8 *data, u32 *length, u32 limit, bool *dropped)
    {
        *dropped = false;
        const u32 old = *length;
        // The last node is gone, so the old bytes are zeroed as well and deleted items do not
        // linger in shared memory.
        if (!tree) {
            memset(data, 0, old);
            *length = 0;
            return KO_R_OK;
        }
        u32 size = 0;
        // The first pass, without a buffer, only measures; the second writes to private memory.
        // The area is touched after the last step that can fail.
        KO_TRY(KoTlvTreeFlat(codec, tree, nullptr, &size));
        if (size > limit) {
            *dropped = true;
            return KO_R_OK;
        }
        std::vector<u8> flat(size);
        KO_TRY(KoTlvTreeFlat(codec, tree, flat.data(), &size));
        memcpy(data, flat.data(), size);
        // A shrunk tree would leave the end of the old one behind: from 300 to 260 bytes, the last
        // 40 are zeroed.
        if (old > size)
            memset(data + size, 0, old - size);
        *length = size;
        return KO_R_OK;
    }

    BlkTlvCodecTag *codec = nullptr;
    BlkTlvNodeTag *tree = nullptr;
};

u32 PutCore(u8 *data, u32 *length, u32 major, u32 minor, const u8 *value, u32 valueLen)
{
    CacheTree t;
    KO_TRY(t.Parse(data, *length));
    BlkTlvNodeTag *leaf = nullptr;
    KO_TRY(KoTlvNewOneNode2(t.codec, minor, valueLen, value, &leaf));
    BlkTlvNodeTag *app = t.Major(major);
    if (app) {
        // The old leaf goes before the new one is added, so a minor tag occurs once under its
        // application.
        KO_TRY(KoTlvTreeDelChild(t.codec, app, minor));
        const u32 rv = KoTlvTreeAddChild(t.codec, app, leaf);
        if (rv != KO_R_OK) {
            // The leaf belongs to the tree only once it has been added; until then nobody else
            // frees it.
            KoTlvTreeFree(&leaf);
            return KO_FAIL(rv);
        }
    } else {
        u32 rv = KoTlvNewOneNode2(t.codec, major, 0, nullptr, &app);
        if (rv == KO_R_OK)
            rv = KoTlvTreeAddChild(t.codec, app, leaf);
        if (rv != KO_R_OK) {
            KoTlvTreeFree(&leaf);
            KoTlvTreeFree(&app);
            return KO_FAIL(rv);
        }
        if (!t.tree) {
            // The first application becomes the root, later ones its siblings. From here on,
            // CacheTree's destructor frees the node with its leaf.
            t.tree = app;
        } else if ((rv = KoTlvTreeAddSibling(t.codec, t.tree, app)) != KO_R_OK) {
            KoTlvTreeFree(&app);
            return KO_FAIL(rv);
        }
    }
    bool dropped = false;
    // A tree over GM_CACHE_MAX leaves the area as it was, and the call still succeeds, so callers
    // cannot tell from the result whether the item was cached.
    KO_TRY(t.Store(data, length, GM_CACHE_MAX, &dropped));
    if (dropped)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "cache full, item 0x%08x not cached", minor);
    return KO_R_OK;
}

// Removes the children with `minor` (all of them with minor 0 and whole
// major nodes with `wholeApp`), then drops a major node left empty.
u32 DeleteCore(u8 *data, u32 *length, u32 major, u32 minor, bool wholeApp)
{
    if (*length == 0)
        return KO_R_OK;
    CacheTree t;
    KO_TRY(t.Parse(data, *length));
    BlkTlvNodeTag *app = t.Major(major);
    if (!app)
        return KO_R_OK;
    if (!wholeApp)
        KO_TRY(KoTlvTreeDelChild(t.codec, app, minor));
    // Takes the address of the root because the node removed may be the root itself.
    if (wholeApp || !app->m_pChild)
        KO_TRY(KoTlvTreeDelNode(t.codec, &t.tree, major));
    bool dropped = false;
    // The current length is limit enough, since nodes were only taken out.
    return t.Store(data, length, *length, &dropped);
}

// The area of the context: its length word checked against the area size.
u32 AreaLength(const BlkGMTokenCtxTag *ctx, u32 *length)
{
    memcpy(length, ctx->pu1Cache, 4);
    if (*length > GM_CACHE_MAX)
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}

u32 GetFromArea(BlkGMTokenCtxTag *ctx, u32 major, u32 minor, u8 *out, u32 *outLen)
{
    if (!outLen)
        return KO_FAIL(GM_R_BAD_ARG);
    // A miss is an ordinary answer, so it is returned without KO_FAIL; the caller then has to get
    // the data another way.
    if (!ctx || !ctx->pu1Cache)
        return GM_R_NOT_CACHED;
    u32 length = 0;
    KO_TRY(AreaLength(ctx, &length));
    return gmCacheGet(ctx->pu1Cache + 4, length, major, minor, out, outLen);
}

// Put, delete and clear share this frame: length out of the area, the
// change, the length back only after success.
template <class F>
u32 ChangeArea(BlkGMTokenCtxTag *ctx, F &&change)
{
    u32 length = 0;
    KO_TRY(AreaLength(ctx, &length));
    // The change works on a copy of the length. If it fails, Store has not written and the length
    // word still fits the data.
    u32 changed = length;
    KO_TRY(change(ctx->pu1Cache + 4, &changed));
    memcpy(ctx->pu1Cache, &changed, 4);
    return KO_R_OK;
}

u32 PutInArea(BlkGMTokenCtxTag *ctx, u32 major, u32 minor, const u8 *data, u32 length)
{
    // Empty data is not stored, and the caller still gets success.
    if (!ctx || !ctx->pu1Cache || !data || length == 0)
        return KO_R_OK;
    return ChangeArea(
        ctx, [&](u8 *area, u32 *l) { return gmCachePut(area, l, major, minor, data, length); });
}

u32 DeleteInArea(BlkGMTokenCtxTag *ctx, u32 major, u32 minor)
{
    if (!ctx || !ctx->pu1Cache)
        return KO_R_OK;
    return ChangeArea(ctx, [&](u8 *area, u32 *l) { return gmCacheDelete(area, l, major, minor); });
}

} // namespace

extern "C" u8 gmCacheReadHeader(const u8 *data, u32 available, u32 *tag, u32 *valueLen,
                                u32 *constructed)
{
    // Returning 0 tells the parser that there is no valid header; a good one returns its size, 8.
    if (!data || !tag || !valueLen || !constructed || available < kHeaderLen)
        return 0;
    // Tag and length are in the host's byte order, copied because the position may be unaligned. A
    // tag whose top four bits are 1000 is constructed: 0x80000005 is, 0x90000005 is not.
    u32 t, l;
    memcpy(&t, data, 4);
    memcpy(&l, data + 4, 4);
    // Subtracting from available, already known to be at least 8, cannot wrap as l + 8 could. With
    // 20 bytes available, a value of 12 passes and 13 is refused.
    if (l > available - kHeaderLen)
        return 0;
    *tag = t;
    *valueLen = l;
    *constructed = (t & 0xF0000000u) == 0x80000000u ? 1u : 0u;
    return kHeaderLen;
}

// A null out just asks for the size.
extern "C" u8 gmCacheWriteWord(u32 value, u8 *out)
{
    if (out)
        memcpy(out, &value, 4);
    return 4;
}

extern "C" u32 gmCacheGet(const u8 *data, u32 length, u32 major, u32 minor, u8 *out, u32 *outLen)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        // Tested before data, so an empty cache may come with a null pointer.
        if (length == 0)
            return GM_R_NOT_CACHED;
        if (!data || length > GM_CACHE_MAX)
            return KO_FAIL(KO_R_BAD_DATA);
        CacheTree t;
        KO_TRY(t.Parse(data, length));
        BlkTlvNodeTag *app = t.Major(major);
        // Searches below this application's node only, so equal minor tags of two applications do
        // not mix.
        BlkTlvNodeTag *item =
            app && app->m_pChild ? KoTlvFindViaTag(app->m_pChild, minor) : nullptr;
        if (!item)
            return GM_R_NOT_CACHED;
        // Only the tags and size: an object's bytes may be a secret of the user.
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "Found data, u4MajorTag = 0x%08x, u4MinorTag = 0x%08x, %u bytes", major, minor,
                item->m_u4Len);
        return ko::OutBuffer(out, outLen).Give(item->m_pu1Value, item->m_u4Len);
    });
}

extern "C" u32 gmCachePut(u8 *data, u32 *length, u32 major, u32 minor, const u8 *value,
                          u32 valueLen)
{
    // Store's vector can throw, which must not cross the C interface, so the work runs inside
    // ko::Guard.
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        if (!data || !length || *length > GM_CACHE_MAX || (!value && valueLen))
            return KO_FAIL(GM_R_BAD_ARG);
        return PutCore(data, length, major, minor, value, valueLen);
    });
}

extern "C" u32 gmCacheDelete(u8 *data, u32 *length, u32 major, u32 minor)
{
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        if (!data || !length || *length > GM_CACHE_MAX)
            return KO_FAIL(GM_R_BAD_ARG);
        return DeleteCore(data, length, major, minor, false);
    });
}

// The major tag depends on appId alone, and container and key spec go into the minor one; that is
// what lets gmCacheClearApp drop an application as one node.
extern "C" u32 gmCacheGetCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec, u8 *out,
                              u32 *outLen)
{
    return GetFromArea(ctx, GM_CACHE_MAJOR(appId), GM_CACHE_CERT(cntId, keySpec), out, outLen);
}

extern "C" u32 gmCacheGetObj(BlkGMTokenCtxTag *ctx, u32 appId, u32 id, u32 keySpec, u32 kind,
                             u8 *out, u32 *outLen)
{
    return GetFromArea(ctx, GM_CACHE_MAJOR(appId), GM_CACHE_OBJ(id, keySpec, kind), out, outLen);
}

extern "C" u32 gmCachePutCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec,
                              const u8 *data, u32 length)
{
    return PutInArea(ctx, GM_CACHE_MAJOR(appId), GM_CACHE_CERT(cntId, keySpec), data, length);
}

extern "C" u32 gmCachePutObj(BlkGMTokenCtxTag *ctx, u32 appId, u32 id, u32 keySpec, u32 kind,
                             const u8 *data, u32 length)
{
    return PutInArea(ctx, GM_CACHE_MAJOR(appId), GM_CACHE_OBJ(id, keySpec, kind), data, length);
}

extern "C" u32 gmCacheDeleteCert(BlkGMTokenCtxTag *ctx, u32 appId, u32 cntId, u32 keySpec)
{
    return DeleteInArea(ctx, GM_CACHE_MAJOR(appId), GM_CACHE_CERT(cntId, keySpec));
}

extern "C" u32 gmCacheDeleteObj(BlkGMTokenCtxTag *ctx, u32 appId, u32 id, u32 keySpec, u32 kind)
{
    return DeleteInArea(ctx, GM_CACHE_MAJOR(appId), GM_CACHE_OBJ(id, keySpec, kind));
}

extern "C" u32 gmCacheClearApp(BlkGMTokenCtxTag *ctx, u32 appId)
{
    if (!ctx || !ctx->pu1Cache)
        return KO_R_OK;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        return ChangeArea(ctx, [&](u8 *area, u32 *l) {
            // With wholeApp true the minor tag is not looked at, so 0 is just a filler.
            return DeleteCore(area, l, GM_CACHE_MAJOR(appId), 0, true);
        });
    });
}

extern "C" void gmCacheClear(BlkGMTokenCtxTag *ctx)
{
    if (!ctx || !ctx->pu1Cache)
        return;
    u32 length = 0;
    memcpy(&length, ctx->pu1Cache, 4);
    // A damaged length is cut to the area size and not refused. The other changes fail on such a
    // word, so this call is the way to make the area usable again.
    if (length > GM_CACHE_MAX)
        length = GM_CACHE_MAX;
    // Clearing the used length is enough after normal changes, since Store zeroes what a shrinking
    // tree leaves behind.
    memset(ctx->pu1Cache + 4, 0, length);
    length = 0;
    memcpy(ctx->pu1Cache, &length, 4);
}
