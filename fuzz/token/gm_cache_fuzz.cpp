// The GM TLV cache reader on area contents written by another process: the
// first bytes pick the item, the rest is the area's tree. A get, a put, a
// delete and an application clear run on copies; a refused change leaves the
// area byte-for-byte as it was, an accepted one leaves a tree that parses.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gm_tlv_cache.h"

namespace {

struct Area {
    explicit Area(const uint8_t *tree, u32 len) : bytes(4 + GM_CACHE_MAX, 0)
    {
        memcpy(bytes.data(), &len, 4);
        memcpy(bytes.data() + 4, tree, len);
        memset(&ctx, 0, sizeof ctx);
        ctx.pu1Cache = bytes.data();
    }
    u32 Length() const
    {
        u32 l;
        memcpy(&l, bytes.data(), 4);
        return l;
    }
    std::vector<u8> bytes;
    BlkGMTokenCtxTag ctx;
};

// After a change: refused → unchanged; accepted → a readable tree.
void Check(u32 rv, const Area &before, const Area &after)
{
    if (rv != 0) {
        if (before.bytes != after.bytes)
            abort();
        return;
    }
    const u32 l = after.Length();
    if (l > GM_CACHE_MAX)
        abort();
    if (before.bytes == after.bytes)
        return; // nothing changed (an empty put, an absent item)
    u32 n = 0;
    const u32 get = gmCacheGet(after.bytes.data() + 4, l, 0x80000000u, 0, nullptr, &n);
    if (l && get != GM_R_NOT_CACHED && get != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6 || size - 6 > GM_CACHE_MAX)
        return 0;
    const u32 app = data[0] | (u32)data[1] << 8;
    const u32 id = data[2] | (u32)data[3] << 8;
    const u32 spec = data[4] & 0xF, kind = data[4] >> 4;
    const u32 valueLen = data[5];
    data += 6;
    size -= 6;
    const Area base(data, (u32)size);

    u32 n = 0;
    if (gmCacheGetObj(const_cast<BlkGMTokenCtxTag *>(&base.ctx), app, id, spec, kind, nullptr,
                      &n) == 0) {
        std::vector<u8> out(n ? n : 1);
        if (gmCacheGetObj(const_cast<BlkGMTokenCtxTag *>(&base.ctx), app, id, spec, kind,
                          out.data(), &n))
            abort();
    }
    Area put(data, (u32)size);
    std::vector<u8> value(valueLen ? valueLen : 1, 0x5A);
    Check(gmCachePutObj(&put.ctx, app, id, spec, kind, value.data(), valueLen), base, put);
    if (put.Length() != base.Length() || put.bytes != base.bytes) {
        // An accepted put is found again.
        u32 m = 0;
        if (valueLen && gmCacheGetObj(&put.ctx, app, id, spec, kind, nullptr, &m) == 0 &&
            m != valueLen)
            abort();
    }
    Area del(data, (u32)size);
    Check(gmCacheDeleteObj(&del.ctx, app, id, spec, kind), base, del);
    Area clr(data, (u32)size);
    Check(gmCacheClearApp(&clr.ctx, app), base, clr);
    return 0;
}
