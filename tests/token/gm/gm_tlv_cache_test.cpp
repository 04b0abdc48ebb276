// The TLV cache of the shared image: exact bytes, replacement, deletion,
// the overflow rule and refusal of corrupt areas, on an area of the real size.
#include <string.h>

#include <gtest/gtest.h>

#include <vector>

#include "gm_tlv_cache.h"

namespace {

using Bytes = std::vector<u8>;

// Appends v low byte first, so 0x80000001 becomes 01 00 00 80. The expected trees are built this
// way and compared byte for byte with the area.
void Word(Bytes &b, u32 v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back((u8)(v >> (8 * i)));
}

// A context whose cache pointer is a zeroed area of the image's size.
struct CacheFixture : ::testing::Test {
    // The area is a 4-byte length word followed by room for GM_CACHE_MAX tree bytes. All zero
    // means length 0, which is an empty cache.
    CacheFixture() : area(4 + GM_CACHE_MAX, 0)
    {
        memset(&ctx, 0, sizeof ctx);
        // The context points straight into the vector's storage, so a test must not make area
        // reallocate. Tests that reset it assign the same size again.
        ctx.pu1Cache = area.data();
    }
    u32 Length() const
    {
        u32 l;
        memcpy(&l, area.data(), 4);
        return l;
    }
    // Takes the length word on trust, so it is only usable while that word is at most
    // GM_CACHE_MAX. The test with corrupt areas compares the whole area instead.
    Bytes Tree() const { return Bytes(area.begin() + 4, area.begin() + 4 + Length()); }
    // Asks for the length with a null buffer, then fetches into a buffer of exactly that size. If
    // the first call fails, its code is left in *rv and the result is empty.
    Bytes GetCert(u32 app, u32 cnt, u32 spec, u32 *rv)
    {
        u32 len = 0;
        *rv = gmCacheGetCert(&ctx, app, cnt, spec, nullptr, &len);
        if (*rv)
            return {};
        Bytes out(len);
        *rv = gmCacheGetCert(&ctx, app, cnt, spec, out.data(), &len);
        out.resize(len);
        return out;
    }
    BlkGMTokenCtxTag ctx;
    Bytes area;
};

TEST_F(CacheFixture, FirstPutLaysOutExactBytes)
{
    const u8 v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 0x0001, 0x0003, 2, v, sizeof v));
    Bytes want;
    Word(want, 0x80000001);
    // An application's length covers its items with their headers: 8 header bytes + 10 value bytes
    // = 18. With the application's own 8-byte header the tree is 26 bytes, and the length word
    // does not count itself.
    Word(want, 18);
    Word(want, 0x10020003);
    Word(want, 10);
    want.insert(want.end(), v, v + 10);
    EXPECT_EQ(26u, Length());
    EXPECT_EQ(want, Tree());
    u32 rv = 0;
    EXPECT_EQ(Bytes(v, v + 10), GetCert(1, 3, 2, &rv));
    EXPECT_EQ(0u, rv);
}

// Kind 0 selects the certificate calls, any other kind the key object calls; major and minor are
// the expected application and item tags.
struct TagCase {
    u32 appId, id, keySpec, kind, major, minor;
};

// Ids cut to 16 bits, key spec and kind to 4 bits.
TEST_F(CacheFixture, TagsFromIdsSpecsAndKinds)
{
    // A certificate's tag is 0x10000000 + spec << 16 + id, so spec 0x11 and id 0x18000 are cut to
    // 1 and 0x8000, giving 0x10018000. A key object's tag starts at 0x20000000 and adds kind <<
    // 20: kind 3, spec 1, id 0x8001 give 0x20318001.
    const TagCase cases[] = {
        {0x0001, 0x0003, 2, 0, 0x80000001, 0x10020003},
        {0x12345, 0x18000, 0x11, 0, 0x80002345, 0x10018000},
        {0x0002, 0x8001, 1, 3, 0x80000002, 0x20318001},
        {0xFFFF, 0xFFFF, 0xF, 0xF, 0x8000FFFF, 0x20FFFFFF},
    };
    for (const TagCase &c : cases) {
        // Empties the cache so that the tree holds this case's item alone; the size stays the
        // same, so ctx.pu1Cache still points at the storage.
        area.assign(area.size(), 0);
        const u8 v = 0x5A;
        if (c.kind)
            ASSERT_EQ(0u, gmCachePutObj(&ctx, c.appId, c.id, c.keySpec, c.kind, &v, 1));
        else
            ASSERT_EQ(0u, gmCachePutCert(&ctx, c.appId, c.id, c.keySpec, &v, 1));
        Bytes want;
        Word(want, c.major);
        Word(want, 9);
        Word(want, c.minor);
        Word(want, 1);
        want.push_back(v);
        EXPECT_EQ(want, Tree()) << std::hex << c.minor;
    }
}

TEST_F(CacheFixture, SecondPutReplacesAndOtherAppAppends)
{
    const u8 a[3] = {1, 1, 1}, b[2] = {2, 2}, c[1] = {3};
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 3, 2, a, 3));
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 3, 2, b, 2));
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 7, 3, 2, c, 1));
    Bytes want;
    Word(want, 0x80000001);
    // 8 header bytes + the 2 bytes of b: nothing of the longer first value remains. The same id
    // and key spec under application 7 make a separate item.
    Word(want, 10);
    Word(want, 0x10020003);
    Word(want, 2);
    want.insert(want.end(), b, b + 2);
    Word(want, 0x80000007);
    Word(want, 9);
    Word(want, 0x10020003);
    Word(want, 1);
    want.push_back(3);
    EXPECT_EQ(want, Tree());
}

TEST_F(CacheFixture, DeletesDropEmptyAppsAndZeroTheLastBytes)
{
    const u8 v[4] = {9, 9, 9, 9};
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 3, 2, v, 4));
    ASSERT_EQ(0u, gmCachePutObj(&ctx, 2, 3, 1, 2, v, 4));
    // This was the application's only item, so its header goes too and application 2 moves to the
    // front of the tree.
    ASSERT_EQ(0u, gmCacheDeleteCert(&ctx, 1, 3, 2));
    Bytes want;
    Word(want, 0x80000002);
    Word(want, 12);
    Word(want, 0x20210003);
    Word(want, 4);
    want.insert(want.end(), v, v + 4);
    EXPECT_EQ(want, Tree());
    ASSERT_EQ(0u, gmCacheDeleteObj(&ctx, 2, 3, 1, 2));
    EXPECT_EQ(0u, Length());
    // Compares the whole area, not just the tree, so bytes freed by a deletion must be zeroed as
    // well.
    EXPECT_EQ(Bytes(area.size(), 0), area);
    // Deleting from an empty cache or an absent item is no error.
    EXPECT_EQ(0u, gmCacheDeleteObj(&ctx, 2, 3, 1, 2));
}

TEST_F(CacheFixture, ClearAppAndClearAll)
{
    const u8 v[2] = {1, 2};
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 3, 2, v, 2));
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 4, 1, v, 2));
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 2, 3, 2, v, 2));
    // Application 1 holds two certificates here; application 2 has one with the same id and key
    // spec, which must survive.
    ASSERT_EQ(0u, gmCacheClearApp(&ctx, 1));
    u32 rv = 0;
    GetCert(1, 3, 2, &rv);
    EXPECT_EQ(GM_R_NOT_CACHED, rv);
    EXPECT_EQ(Bytes(v, v + 2), GetCert(2, 3, 2, &rv));
    gmCacheClear(&ctx);
    EXPECT_EQ(Bytes(area.size(), 0), area);
}

// A put whose tree would be one byte too long is dropped, leaving every byte.
TEST_F(CacheFixture, OverflowingPutIsDropped)
{
    const u32 first = GM_CACHE_MAX - 16 - 100; // tree: 16 header bytes + value
    Bytes big(first, 0xAB);
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 1, 2, big.data(), first));
    ASSERT_EQ(GM_CACHE_MAX - 100, Length());
    const Bytes before = area;
    // Same application: 8 header bytes + value; 93 bytes make 0x1FFFD.
    Bytes more(93, 0xCD);
    // 8 + 93 = 101 bytes are needed and 100 are left. The put still returns 0, so only a later get
    // shows that nothing was stored.
    EXPECT_EQ(0u, gmCachePutCert(&ctx, 1, 2, 2, more.data(), 93));
    EXPECT_EQ(before, area);
    u32 rv = 0;
    GetCert(1, 2, 2, &rv);
    EXPECT_EQ(GM_R_NOT_CACHED, rv);
    // 92 bytes fill it exactly.
    EXPECT_EQ(0u, gmCachePutCert(&ctx, 1, 2, 2, more.data(), 92));
    EXPECT_EQ(GM_CACHE_MAX, Length());
}

TEST_F(CacheFixture, ArgumentRules)
{
    const u8 v = 1;
    u32 len = 0;
    // The cache is empty, yet the answer is not GM_R_NOT_CACHED: a null length pointer is refused
    // ahead of the lookup.
    EXPECT_EQ(GM_R_BAD_ARG, gmCacheGetCert(&ctx, 1, 1, 2, nullptr, nullptr));
    EXPECT_EQ(GM_R_NOT_CACHED, gmCacheGetCert(&ctx, 1, 1, 2, nullptr, &len));
    // A null value or a zero length stores nothing and is no error.
    EXPECT_EQ(0u, gmCachePutCert(&ctx, 1, 1, 2, nullptr, 5));
    EXPECT_EQ(0u, gmCachePutCert(&ctx, 1, 1, 2, &v, 0));
    EXPECT_EQ(0u, Length());
    ASSERT_EQ(0u, gmCachePutCert(&ctx, 1, 1, 2, &v, 1));
    u8 small[1];
    len = 0;
    // len goes in as the buffer's capacity, here 0, and comes back as the size needed, here 1.
    EXPECT_EQ(0xE0600005u, gmCacheGetCert(&ctx, 1, 1, 2, small, &len));
    EXPECT_EQ(1u, len);
    BlkGMTokenCtxTag none;
    // With a null cache pointer a get finds nothing, while put, delete and clear succeed without
    // effect.
    memset(&none, 0, sizeof none);
    EXPECT_EQ(GM_R_NOT_CACHED, gmCacheGetCert(&none, 1, 1, 2, nullptr, &len));
    EXPECT_EQ(0u, gmCachePutCert(&none, 1, 1, 2, &v, 1));
    EXPECT_EQ(0u, gmCacheDeleteCert(&none, 1, 1, 2));
    EXPECT_EQ(0u, gmCacheClearApp(&none, 1));
}

// size is the header size the reader should return, 0 for a refusal; constructed is compared only
// when the header is accepted.
struct HeaderCase {
    const char *name;
    Bytes bytes;
    u8 size;
    u32 constructed;
};

// len is only what the header claims and extra is how many zero bytes really follow, so the two
// can be made to disagree.
Bytes Header(u32 tag, u32 len, u32 extra)
{
    Bytes b;
    Word(b, tag);
    Word(b, len);
    b.resize(b.size() + extra, 0);
    return b;
}

TEST(GmCacheCodec, HeaderReaderTable)
{
    // The length is checked against the bytes behind the header: 4 of 4 pass, 5 of 4 do not.
    // 0xFFFFFFFF + 8 would wrap to 7 in 32 bits and seem to fit, so that case catches a check done
    // by plain addition.
    const HeaderCase cases[] = {
        {"0x90000000 primitive", Header(0x90000000, 0, 0), 8, 0},
        {"0x8FFFFFFF constructed", Header(0x8FFFFFFF, 0, 0), 8, 1},
        {"0x7FFFFFFF primitive", Header(0x7FFFFFFF, 2, 2), 8, 0},
        {"length fits exactly", Header(0x80000001, 4, 4), 8, 1},
        {"length one too long", Header(0x80000001, 5, 4), 0, 0},
        {"huge length", Header(1, 0xFFFFFFFF, 4), 0, 0},
        {"seven bytes", Bytes(7, 0), 0, 0},
    };
    for (const HeaderCase &c : cases) {
        // cons starts at 9, neither of the expected values, so a flag the reader fails to set
        // shows up.
        u32 tag = 0, len = 0, cons = 9;
        const u8 got = gmCacheReadHeader(c.bytes.data(), (u32)c.bytes.size(), &tag, &len, &cons);
        EXPECT_EQ(c.size, got) << c.name;
        if (got) {
            EXPECT_EQ(c.constructed, cons) << c.name;
        }
    }
    u32 t, l, k;
    EXPECT_EQ(0, gmCacheReadHeader(nullptr, 8, &t, &l, &k));
    EXPECT_EQ(0, gmCacheReadHeader(Header(1, 0, 0).data(), 8, nullptr, &l, &k));
    // With no buffer the writer still returns the 4 bytes a word takes.
    EXPECT_EQ(4, gmCacheWriteWord(7, nullptr));
}

// A corrupt area is refused and left as it was; a length word beyond the
// area is never used.
TEST_F(CacheFixture, CorruptAreaIsRefusedUnchanged)
{
    const struct {
        const char *name;
        Bytes tree;
        u32 lengthWord;
    } cases[] = {
        {"child longer than its parent",
         [] {
             // The parent claims 9 bytes, but its child takes 8 + 2 = 10. The length word of 18
             // matches the bytes present, so only the nesting is wrong.
             Bytes b = Header(0x80000001, 9, 0);
             Bytes c = Header(0x10020003, 2, 2);
             b.insert(b.end(), c.begin(), c.end());
             return b;
         }(),
         18},
        {"length beyond the bytes", Header(0x80000001, 20, 4), 12},
        {"length word beyond the area", Header(0x80000001, 0, 0), GM_CACHE_MAX + 1},
    };
    const u8 v = 1;
    for (const auto &c : cases) {
        area.assign(area.size(), 0);
        memcpy(area.data() + 4, c.tree.data(), c.tree.size());
        // Written apart from the tree so that it can contradict it, as in the last case.
        memcpy(area.data(), &c.lengthWord, 4);
        const Bytes before = area;
        u32 len = 0;
        EXPECT_NE(0u, gmCachePutCert(&ctx, 1, 3, 2, &v, 1)) << c.name;
        EXPECT_NE(0u, gmCacheDeleteCert(&ctx, 1, 3, 2)) << c.name;
        EXPECT_NE(0u, gmCacheGetCert(&ctx, 1, 3, 2, nullptr, &len)) << c.name;
        EXPECT_EQ(before, area) << c.name;
    }
}

} // namespace
