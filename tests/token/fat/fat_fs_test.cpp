// The on-card file system against a card in memory: layout checks, first-fit
// allocation, chains and runs, certificate blocks, full card, delete and
// reuse, damaged file systems and torn writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_card.h"

using namespace fattest;

namespace {

struct Fs : ::testing::Test {
    FakeCard card;
    Image image;
    Layout layout;
    void SetUp() override { Boot(); }
    void Boot()
    {
        Format(card, layout);
        ASSERT_EQ(image.Load(card), 0u);
    }
    fat::Volume Vol()
    {
        fat::Volume v = image.Vol(card);
        EXPECT_EQ(v.Open(), 0u);
        return v;
    }
    // Cluster table entry on the card.
    u16 CardEntry(u32 c) const
    {
        return fat::Le16(&card.files.at(0x2F3C)[481 + 2 * layout.bitmap + 2 * c]);
    }
    bool CardBit(u32 c, int copy) const
    {
        return (card.files.at(0x2F3C)[481 + copy * layout.bitmap + c / 8] >> (c % 8)) & 1;
    }
};

TEST(FatLayout, HeaderChecks)
{
    struct Case {
        const char *what;
        u32 at, width, value;
        bool formatted;
    } cases[] = {
        {"as laid out", 0, 0, 0, true},
        {"magic missing", 151, 2, 0x55AB, false},
        {"cluster not a power of two", 69, 2, 96, false},
        {"cluster too small for an entry", 69, 2, 16, false},
        {"area 1 not whole clusters: its tail unused", 61, 4, 16 * 64 + 1, true},
        {"area 2 not whole clusters: its tail unused", 65, 4, 8 * 64 + 63, true},
        {"bitmap too short", 58, 1, 2, false},
        {"table too short", 59, 2, 46, false},
        {"more clusters than the cache holds", 61, 4, 1300 * 64, false},
        {"too many certificate blocks", 154, 1, 33, false},
        {"too many certificate slots", 153, 1, 9, false},
        {"no area 1", 61, 4, 0, false},
    };
    for (const Case &c : cases) {
        FakeCard card;
        Format(card, Layout{});
        Bytes &f = card.files[0x2F3C];
        for (u32 i = 0; i < c.width; ++i)
            f[c.at + i] = static_cast<u8>(c.value >> (8 * i));
        fat::Geometry g;
        EXPECT_EQ(fat::Derive(f.data(), &g), c.formatted) << c.what;
    }
}

TEST(FatLayout, ImageOffsetsAndSize)
{
    FakeCard card;
    Format(card, Layout{});
    fat::Geometry g;
    ASSERT_TRUE(fat::Derive(card.files[0x2F3C].data(), &g));
    EXPECT_EQ(g.offHeader, 1304u);
    EXPECT_EQ(g.offBitmap, 1785u);
    EXPECT_EQ(g.offBitmap2, 1788u);
    EXPECT_EQ(g.offFat, 1791u);
    EXPECT_EQ(g.offArea1, 1839u);
    EXPECT_EQ(g.offArea2, 1839u + 16 * 64);
    EXPECT_EQ(g.offCerts, 1839u + 24 * 64);
    EXPECT_EQ(g.offKeyCache, 1839u + 24 * 64 + 512);
    EXPECT_EQ(g.imageSize, g.offKeyCache + 45248u); // 8 key pairs: 16 records
    EXPECT_EQ(fat::UnformattedImageSize(0x30000), 0x30000u + 23928u);
    EXPECT_EQ(fat::UnformattedImageSize(1), 16384u + 23928u);
}

// Areas that are no whole number of clusters: the clusters round down, each
// area keeps its full size in the image, and files in both areas and the
// certificate blocks behind them read back from another image.
TEST(FatLayout, AreasWithATailAreFormatted)
{
    FakeCard card;
    Format(card, Layout{});
    Bytes &f = card.files[0x2F3C];
    f.resize(f.size() + 40);
    fat::PutLe32(&f[61], 16 * 64 + 40);
    card.files[0x1000].resize(8 * 64 + 24);
    fat::PutLe32(&f[65], 8 * 64 + 24);
    fat::Geometry g;
    ASSERT_TRUE(fat::Derive(f.data(), &g));
    EXPECT_EQ(g.a1, 16u);
    EXPECT_EQ(g.a2, 8u);
    EXPECT_EQ(g.offArea2, g.offArea1 + 16 * 64 + 40);
    EXPECT_EQ(g.offCerts, g.offArea2 + 8 * 64 + 24);

    Image image;
    ASSERT_EQ(image.Load(card), 0u);
    const Bytes one = Pattern(16 * 64 - 17, 0x10), two = Pattern(8 * 64 - 17, 0x20),
                cert = Pattern(300, 0x30);
    Bytes table(72, 0);
    table[0] = 4;
    table[1] = 4;
    fat::PutLe16(&table[2], 128);
    fat::PutLe32(&table[4], 0x7);
    fat::PutLe32(&table[8], 0x7);
    fat::PutLe32(&table[12], 300);
    {
        fat::Volume v = image.Vol(card);
        ASSERT_EQ(v.Open(), 0u);
        // Every cluster of each area: the last ones lie next to the tails.
        ASSERT_EQ(v.Create(0x3000, static_cast<u32>(one.size()), 1, nullptr, 0), 0u);
        ASSERT_EQ(v.Write(0, static_cast<u32>(one.size()), one.data()), 0u);
        ASSERT_EQ(v.Create(0x3001, static_cast<u32>(two.size()), 2, nullptr, 0), 0u);
        ASSERT_EQ(v.Write(0, static_cast<u32>(two.size()), two.data()), 0u);
        ASSERT_EQ(v.WriteCert(table.data(), 1, cert.data(), 300), 0u);
    }
    // Area 2 starts at cluster 16, at offset 0 of its card file.
    EXPECT_EQ(fat::Le32(&card.files[0x1000][10]), 16u);
    Image other;
    ASSERT_EQ(other.Load(card), 0u);
    fat::Volume w = other.Vol(card);
    ASSERT_EQ(w.Open(), 0u);
    Bytes b1(one.size()), b2(two.size()), c(300);
    ASSERT_EQ(w.Select(0x3000, nullptr, 0, 1, nullptr), 0u);
    ASSERT_EQ(w.Read(0, static_cast<u32>(b1.size()), b1.data()), 0u);
    ASSERT_EQ(w.Select(0x3001, nullptr, 0, 2, nullptr), 0u);
    ASSERT_EQ(w.Read(0, static_cast<u32>(b2.size()), b2.data()), 0u);
    ASSERT_EQ(w.ReadCert(1, c.data(), 300), 0u);
    EXPECT_EQ(b1, one);
    EXPECT_EQ(b2, two);
    EXPECT_EQ(c, cert);
    u32 free1 = 1, free2 = 1;
    ASSERT_EQ(w.FreeSize(&free1, &free2), 0u);
    EXPECT_EQ(free1, 0u);
    EXPECT_EQ(free2, 0u);
}

TEST(FatLayout, UnformattedCardGivesNotFormatted)
{
    FakeCard card;
    Format(card, Layout{});
    card.files[0x2F3C][151] = 0;
    Image image;
    ASSERT_EQ(image.Load(card), 0u);
    EXPECT_EQ(image.Vol(card).Open(), KO_R_FAT_NOT_FORMATTED);
}

TEST_F(Fs, FirstFitSkipsUsedClusters)
{
    fat::Volume v = Vol();
    // Clusters 0-4 and 6 used: a two-cluster file gets 5 -> 7.
    ASSERT_EQ(v.Create(0x3000, 5 * 64 - 17, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.Create(0x3001, 1, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.Create(0x3002, 1, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.Delete(0x3001, 1), 0u);
    card.log.clear();
    ASSERT_EQ(v.Create(0x3003, 64, 1, nullptr, 0), 0u);
    EXPECT_EQ(CardEntry(5), 0x8000 | 7);
    EXPECT_EQ(CardEntry(7), 0x3FFF);
    // The table write covers entries 5 to 7 in one command.
    bool tableWrite = false;
    for (const Command &c : card.log)
        if (c.kind == 'u' && c.file == 0x2F3C && c.offset == 481u + 6 + 10 && c.length == 6)
            tableWrite = true;
    EXPECT_TRUE(tableWrite);
    EXPECT_TRUE(CardBit(5, 0) && CardBit(5, 1) && CardBit(7, 0) && CardBit(7, 1));
}

TEST_F(Fs, ChainsAcrossClustersReadBack)
{
    struct Case {
        u32 area, size, nameLen, offset, length;
    } cases[] = {
        {1, 1, 0, 0, 1},         {1, 47, 0, 0, 47},     {1, 48, 0, 0, 48},
        {1, 300, 5, 10, 250},    {2, 200, 0, 100, 100}, {2, 64 * 3, 3, 63, 64},
        {1, 64 * 4, 40, 0, 256},
    };
    u16 id = 0x3000;
    for (const Case &c : cases) {
        fat::Volume v = Vol();
        const Bytes name = Pattern(c.nameLen, 0x41);
        ASSERT_EQ(v.Create(id, c.size, c.area, name.data(), c.nameLen), 0u) << id;
        const Bytes data = Pattern(c.length, static_cast<u8>(id));
        ASSERT_EQ(v.Write(c.offset, c.length, data.data()), 0u) << id;
        Bytes back(c.length);
        ASSERT_EQ(v.Read(c.offset, c.length, back.data()), 0u);
        EXPECT_EQ(back, data) << id;
        // A fresh image (another process) reads the same from the card.
        Image other;
        ASSERT_EQ(other.Load(card), 0u);
        fat::Volume w = other.Vol(card);
        ASSERT_EQ(w.Open(), 0u);
        ASSERT_EQ(w.Select(id, nullptr, 0, 3, nullptr), 0u);
        Bytes fresh(c.length);
        ASSERT_EQ(w.Read(c.offset, c.length, fresh.data()), 0u);
        EXPECT_EQ(fresh, data) << id;
        ++id;
    }
}

TEST_F(Fs, ReadRunsOnlyFetchUncachedClusters)
{
    fat::Volume v = Vol();
    ASSERT_EQ(v.Create(0x3000, 64 * 3, 1, nullptr, 0), 0u);
    const Bytes data = Pattern(64 * 3, 9);
    ASSERT_EQ(v.Write(0, 64 * 3, data.data()), 0u);
    // Another process: only the first cluster (found by the walk) is cached.
    Image other;
    ASSERT_EQ(other.Load(card), 0u);
    fat::Volume w = other.Vol(card);
    ASSERT_EQ(w.Open(), 0u);
    ASSERT_EQ(w.Select(0x3000, nullptr, 0, 1, nullptr), 0u);
    card.log.clear();
    Bytes back(64 * 3);
    ASSERT_EQ(w.Read(0, 64 * 3, back.data()), 0u);
    EXPECT_EQ(back, data);
    ASSERT_EQ(card.Count('r'), 1u); // clusters 1 to 3 in one read
    EXPECT_EQ(card.log.back().length, 3u * 64);
    card.log.clear();
    ASSERT_EQ(w.Read(0, 64 * 3, back.data()), 0u);
    EXPECT_EQ(card.log.size(), 0u); // all cached now
}

// The directory walks a warm image serves whole send nothing to the card,
// not even a selection; a file found that way is still written and deleted
// in its own card file.
TEST_F(Fs, WarmWalksSendNoCommand)
{
    fat::Volume v = Vol();
    ASSERT_EQ(v.Create(0x3000, 100, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.Create(0x3001, 100, 2, nullptr, 0), 0u);
    ASSERT_EQ(v.Create(0x3002, 100, 2, nullptr, 0), 0u);
    std::vector<fat::DirItem> items(8);
    u32 n = 8;
    card.log.clear();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(v.Select(0x3001, nullptr, 0, 3, nullptr), 0u);
        ASSERT_EQ(v.Select(0x3000, nullptr, 0, 3, nullptr), 0u);
        n = 8;
        ASSERT_EQ(v.List(2, items.data(), &n), 0u);
        EXPECT_EQ(n, 2u);
        n = 8;
        ASSERT_EQ(v.List(1, items.data(), &n), 0u);
        EXPECT_EQ(n, 1u);
    }
    EXPECT_EQ(card.log.size(), 0u);

    // Card file 0x2F3C is selected (the last table write): the write and the
    // delete of an area-2 file found by a warm walk go to card file 0x1000.
    const Bytes data = Pattern(100, 0x21);
    ASSERT_EQ(v.Select(0x3002, nullptr, 0, 2, nullptr), 0u);
    ASSERT_EQ(card.selected, 0x2F3C);
    ASSERT_EQ(v.Write(0, 100, data.data()), 0u);
    const Bytes area1 = card.files[0x2F3C];
    ASSERT_EQ(v.Select(0x3000, nullptr, 0, 1, nullptr), 0u);
    ASSERT_EQ(card.selected, 0x1000); // unchanged by the walk
    ASSERT_EQ(v.Create(0x3003, 1, 1, nullptr, 0), 0u);
    ASSERT_EQ(card.selected, 0x2F3C);
    ASSERT_EQ(v.Delete(0x3002, 2), 0u);
    const Bytes &f = card.files[0x1000];
    EXPECT_TRUE(std::all_of(f.begin() + 2 * 64, f.begin() + 4 * 64, [](u8 b) { return b == 0; }));
    // Area 1 changed only in the bitmaps, the table entry and the new file.
    const Bytes &g = card.files[0x2F3C];
    size_t changedClusters = 0;
    for (u32 c = 0; c < 16; ++c)
        changedClusters += !std::equal(g.begin() + 535 + c * 64, g.begin() + 535 + (c + 1) * 64,
                                       area1.begin() + 535 + c * 64);
    EXPECT_EQ(changedClusters, 1u); // the new file's entry
}

TEST_F(Fs, AccessBounds)
{
    fat::Volume v = Vol();
    u8 b[4] = {};
    EXPECT_EQ(v.Read(0, 1, b), KO_R_FAT_NO_CURRENT);
    const u8 name[3] = {'a', 'b', 'c'};
    ASSERT_EQ(v.Create(0x3000, 0, 1, name, 3), 0u);
    EXPECT_EQ(v.Read(0, 0, b), KO_R_FAT_OUT_OF_FILE);
    ASSERT_EQ(v.Create(0x3001, 4, 1, nullptr, 0), 0u);
    EXPECT_EQ(v.Read(4, 0, b), KO_R_FAT_OUT_OF_FILE);
    EXPECT_EQ(v.Read(2, 3, b), KO_R_FAT_OUT_OF_FILE);
    EXPECT_EQ(v.Read(3, 1, b), 0u);
    EXPECT_EQ(v.Read(0, 0, b), 0u);
    u32 f1 = 0, f2 = 0;
    ASSERT_EQ(v.FreeSize(&f1, &f2), 0u);
    EXPECT_EQ(f1, 14u * 64); // each file took one cluster
    EXPECT_EQ(f2, 8u * 64);
}

TEST_F(Fs, IdsPerAreaAndNames)
{
    fat::Volume v = Vol();
    const u8 upper[4] = {'K', 'E', 'Y', 'S'}, lower[4] = {'k', 'e', 'y', 's'};
    ASSERT_EQ(v.Create(0x3000, 8, 1, upper, 4), 0u);
    EXPECT_EQ(v.Create(0x3000, 8, 1, nullptr, 0), KO_R_FAT_EXISTS);
    EXPECT_EQ(v.Create(0x3000, 8, 2, nullptr, 0), 0u);
    fat::DirItem item;
    EXPECT_EQ(v.Select(0, lower, 4, 3, &item), KO_R_FAT_NOT_FOUND);
    ASSERT_EQ(v.Select(0, upper, 4, 3, &item), 0u);
    EXPECT_EQ(item.id, 0x3000);
    EXPECT_EQ(item.area, 1u);
    ASSERT_EQ(v.Select(0x3000, nullptr, 0, 2, &item), 0u);
    EXPECT_EQ(item.area, 2u);
    u32 count = 0;
    ASSERT_EQ(v.List(1, nullptr, &count), 0u);
    EXPECT_EQ(count, 1u);
}

TEST_F(Fs, FullCardAndDeleteReuse)
{
    fat::Volume v = Vol();
    ASSERT_EQ(v.Create(0x3000, 64 * 10 - 17, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.Create(0x3001, 64 * 5 - 17, 1, nullptr, 0), 0u);
    const Bytes before = card.files[0x2F3C];
    EXPECT_EQ(v.Create(0x3002, 64 * 2 - 17, 1, nullptr, 0), KO_R_FAT_NO_SPACE);
    EXPECT_EQ(card.files[0x2F3C], before); // nothing written
    ASSERT_EQ(v.Create(0x3002, 1, 1, nullptr, 0), 0u);
    EXPECT_EQ(v.Create(0x3003, 1, 1, nullptr, 0), KO_R_FAT_NO_SPACE);

    const Bytes data = Pattern(64 * 5 - 17, 3);
    ASSERT_EQ(v.Select(0x3001, nullptr, 0, 1, nullptr), 0u);
    ASSERT_EQ(v.Write(0, static_cast<u32>(data.size()), data.data()), 0u);
    ASSERT_EQ(v.Delete(0x3001, 1), 0u);
    EXPECT_EQ(v.Delete(0x3001, 1), KO_R_FAT_NOT_FOUND);
    // The clusters are zero on the card, free in both bitmaps.
    const Bytes &f = card.files[0x2F3C];
    for (u32 c = 10; c < 15; ++c) {
        EXPECT_FALSE(CardBit(c, 0) || CardBit(c, 1)) << c;
        for (u32 i = 0; i < 64; ++i)
            ASSERT_EQ(f[535 + c * 64 + i], 0) << c;
    }
    EXPECT_EQ(CardEntry(10), 0);
    ASSERT_EQ(v.Create(0x3004, 64 * 5 - 17, 1, nullptr, 0), 0u);
    EXPECT_EQ(CardEntry(10), 0x8000 | 11);
    EXPECT_EQ(v.Select(0x3000, nullptr, 0, 1, nullptr), 0u);
}

TEST_F(Fs, FreeFileIds)
{
    layout = Layout{32, 300, 8, 39, 616};
    card = FakeCard{};
    Boot();
    fat::Volume v = Vol();
    u16 id = 0;
    ASSERT_EQ(v.FreeFileId(1, &id), 0u);
    EXPECT_EQ(id, 0xAA00);
    ASSERT_EQ(v.Create(0xAA00, 1, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.Create(0xAA01, 1, 1, nullptr, 0), 0u);
    ASSERT_EQ(v.FreeFileId(1, &id), 0u);
    EXPECT_EQ(id, 0xAA02);
    ASSERT_EQ(v.FreeFileId(2, &id), 0u);
    EXPECT_EQ(id, 0xAC00);
    for (u32 n = 2; n < 256; ++n)
        ASSERT_EQ(v.Create(static_cast<u16>(0xAA00 + n), 1, 1, nullptr, 0), 0u) << n;
    EXPECT_EQ(v.FreeFileId(1, &id), KO_R_FAT_NO_FREE_ID);
}

// Certificate slot 1 takes blocks 0 and 2 (block 1 belongs to slot 2).
Bytes CertTable(u32 length1, u32 mask1 = 0x5, u32 length2 = 10, u32 mask2 = 0x2)
{
    Bytes t(72, 0);
    t[0] = 4;
    t[1] = 4;
    fat::PutLe16(&t[2], 128);
    fat::PutLe32(&t[4], mask1 | mask2);
    fat::PutLe32(&t[8], mask1);
    fat::PutLe32(&t[12], length1);
    fat::PutLe32(&t[16], mask2);
    fat::PutLe32(&t[20], length2);
    return t;
}

TEST_F(Fs, CertificateRuns)
{
    struct Case {
        u32 length, mask, writes;
    } cases[] = {
        {128, 0x1, 1}, // exactly K: one block
        {129, 0x3, 1}, // K + 1: two blocks, one run
        {200, 0x5, 2}, // two runs around slot 2's block
        {0, 0x1, 0},
    };
    for (const Case &c : cases) {
        card = FakeCard{};
        Boot();
        fat::Volume v = Vol();
        const Bytes cert = Pattern(c.length, 0x30);
        const Bytes table = CertTable(c.length, c.mask, 0, c.mask == 0x5 ? 0x2 : 0);
        card.log.clear();
        ASSERT_EQ(v.WriteCert(table.data(), 1, cert.data(), c.length), 0u);
        size_t certWrites = 0;
        for (const Command &cmd : card.log)
            certWrites += cmd.kind == 'u' && cmd.file == 0x5555;
        EXPECT_EQ(certWrites, c.writes) << c.length;
        EXPECT_EQ(Bytes(card.files[0x2F3C].begin() + 153, card.files[0x2F3C].begin() + 225), table);
        Image other;
        ASSERT_EQ(other.Load(card), 0u);
        fat::Volume w = other.Vol(card);
        ASSERT_EQ(w.Open(), 0u);
        Bytes back(c.length);
        ASSERT_EQ(w.ReadCert(1, back.data(), c.length), 0u);
        EXPECT_EQ(back, cert);
        card.log.clear();
        ASSERT_EQ(w.ReadCert(1, back.data(), c.length), 0u);
        EXPECT_EQ(card.log.size(), 0u); // served from the image
    }
}

// A read of the first bytes of a certificate leaves what it did not read to
// the card: a later whole read, through the same image, gets every byte.
TEST_F(Fs, CertificatePrefixThenWholeRead)
{
    const Bytes cert = Pattern(200, 0x41);
    const Bytes table = CertTable(200, 0x5, 0, 0x2);
    {
        fat::Volume v = Vol();
        ASSERT_EQ(v.WriteCert(table.data(), 1, cert.data(), 200), 0u);
    }
    for (u32 prefix : {10u, 128u, 130u}) {
        SCOPED_TRACE(prefix);
        Image other; // nothing of the certificate cached
        ASSERT_EQ(other.Load(card), 0u);
        fat::Volume w = other.Vol(card);
        ASSERT_EQ(w.Open(), 0u);
        Bytes head(prefix);
        ASSERT_EQ(w.ReadCert(1, head.data(), prefix), 0u);
        EXPECT_EQ(head, Bytes(cert.begin(), cert.begin() + prefix));
        Bytes whole(200);
        ASSERT_EQ(w.ReadCert(1, whole.data(), 200), 0u);
        EXPECT_EQ(whole, cert);
        // Now all of it is in the image.
        card.log.clear();
        ASSERT_EQ(w.ReadCert(1, whole.data(), 200), 0u);
        EXPECT_EQ(whole, cert);
        EXPECT_EQ(card.log.size(), 0u);
    }
}

TEST_F(Fs, CertificateRangeChecks)
{
    fat::Volume v = Vol();
    u8 b[300];
    const Bytes table = CertTable(200);
    struct Case {
        u32 slot, length, mask;
    } cases[] = {{0, 1, 0x5}, {5, 1, 0x5}, {1, 201, 0x5}, {1, 10, 0x10}, {1, 10, 0x80000000u}};
    for (const Case &c : cases) {
        const Bytes t = CertTable(200, c.mask);
        EXPECT_EQ(v.WriteCert(t.data(), c.slot, b, c.length), KO_R_FAT_CERT_RANGE) << c.slot;
    }
    // A mask with too few blocks for the stored length.
    const Bytes shortMask = CertTable(300, 0x1);
    EXPECT_EQ(v.WriteCert(shortMask.data(), 1, b, 300), KO_R_FAT_CERT_RANGE);
    EXPECT_EQ(v.WriteCert(table.data(), 1, b, 200), 0u);
}

// Damaged cluster tables read from the card.
TEST_F(Fs, DamagedChains)
{
    struct Case {
        const char *what;
        u16 link;    // written over the first cluster's link
        u32 deleted; // what deleting gives: a chain that ends early frees its clusters
    } cases[] = {
        {"loops to itself", 0x8000 | 0, KO_R_FAT_BROKEN_CHAIN},
        {"leaves the area", 0x8000 | 20, KO_R_FAT_BROKEN_CHAIN},
        {"beyond every cluster", 0x8000 | 0x3000, KO_R_FAT_BROKEN_CHAIN},
        {"loops back from the third cluster", 0, KO_R_FAT_BROKEN_CHAIN},
        {"ends early", 0x8000 | 0x3FFF, 0},
    };
    for (const Case &c : cases) {
        card = FakeCard{};
        Boot();
        {
            fat::Volume v = Vol();
            ASSERT_EQ(v.Create(0x3000, 64 * 3, 1, nullptr, 0), 0u);
        }
        if (c.link)
            fat::PutLe16(&card.files[0x2F3C][481 + 6], c.link);
        else
            fat::PutLe16(&card.files[0x2F3C][481 + 6 + 4], 1); // cluster 2 links to 1
        Image other;
        ASSERT_EQ(other.Load(card), 0u);
        fat::Volume w = other.Vol(card);
        ASSERT_EQ(w.Open(), 0u);
        ASSERT_EQ(w.Select(0x3000, nullptr, 0, 1, nullptr), 0u);
        Bytes b(64 * 3);
        EXPECT_EQ(w.Read(0, 64 * 3, b.data()), KO_R_FAT_BROKEN_CHAIN) << c.what;
        EXPECT_EQ(w.Write(0, 64 * 3, b.data()), KO_R_FAT_BROKEN_CHAIN) << c.what;
        EXPECT_EQ(w.Delete(0x3000, 1), c.deleted) << c.what;
    }
}

TEST_F(Fs, DamagedDirectoryEntriesAreNotFiles)
{
    struct Case {
        const char *what;
        u32 at;
        u8 value;
    } cases[] = {{"name longer than a cluster", 15, 60},
                 {"wrong marker", 14, 0x5B},
                 {"wrong area", 0, 2},
                 {"names another cluster", 10, 3}};
    for (const Case &c : cases) {
        card = FakeCard{};
        Boot();
        {
            fat::Volume v = Vol();
            ASSERT_EQ(v.Create(0x3000, 4, 1, nullptr, 0), 0u);
        }
        card.files[0x2F3C][535 + c.at] = c.value;
        Image other;
        ASSERT_EQ(other.Load(card), 0u);
        fat::Volume w = other.Vol(card);
        ASSERT_EQ(w.Open(), 0u);
        EXPECT_EQ(w.Select(0x3000, nullptr, 0, 1, nullptr), KO_R_FAT_NOT_FOUND) << c.what;
    }
}

// A cluster the card refuses to read is skipped; a read that failed because
// the key or its transport went away ends the search with that code: the
// file may well be there.
TEST_F(Fs, ADirectorySearchEndsWhenTheKeyGoes)
{
    {
        fat::Volume v = Vol();
        ASSERT_EQ(v.Create(0x3000, 10, 1, nullptr, 0), 0u);
        ASSERT_EQ(v.Create(0x3001, 10, 1, nullptr, 0), 0u);
    }
    struct Case {
        const char *what;
        u32 code, rv;
        u32 listed;
    } cases[] = {
        {"the card refuses the read", 0xE0616581u, KO_R_FAT_NOT_FOUND, 0},
        {"the card reports the device lost", 0xE0616FF2u, 0xE0616FF2u, 0},
        {"the key is not connected", 0xE0601001u, 0xE0601001u, 0},
        {"the transport failed", 0xE0601008u, 0xE0601008u, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image fresh; // every cluster uncached
        ASSERT_EQ(fresh.Load(card), 0u);
        fat::Volume w = fresh.Vol(card);
        ASSERT_EQ(w.Open(), 0u);
        card.log.clear();
        card.failFrom = 0;
        card.failCode = c.code;
        EXPECT_EQ(w.Select(0x3001, nullptr, 0, 1, nullptr), c.rv);
        u32 count = 8;
        fat::DirItem items[8];
        EXPECT_EQ(w.List(1, items, &count), c.rv == KO_R_FAT_NOT_FOUND ? 0u : c.rv);
        card.failFrom = -1;
        u16 id = 0;
        card.failFrom = 0;
        EXPECT_EQ(w.FreeFileId(1, &id), c.rv == KO_R_FAT_NOT_FOUND ? 0u : c.rv);
        card.failFrom = -1;
    }
}

// The key pulled out at each card command of a file write: the file system
// still opens and the other files read back unchanged.
TEST_F(Fs, TornWritesLeaveOtherFilesIntact)
{
    const Bytes keep = Pattern(150, 0x11), keep2 = Pattern(90, 0x22);
    {
        fat::Volume v = Vol();
        ASSERT_EQ(v.Create(0x3000, 150, 1, nullptr, 0), 0u);
        ASSERT_EQ(v.Write(0, 150, keep.data()), 0u);
        ASSERT_EQ(v.Create(0x3001, 90, 2, nullptr, 0), 0u);
        ASSERT_EQ(v.Write(0, 90, keep2.data()), 0u);
    }
    const auto pristine = card.files;
    const Bytes data = Pattern(300, 0x77);
    for (long n = 0;; ++n) {
        card.files = pristine;
        card.log.clear();
        ASSERT_EQ(image.Load(card), 0u);
        card.log.clear();
        card.failFrom = n;
        u32 rv;
        {
            fat::Volume v = Vol();
            rv = v.Create(0x3002, 300, 1, nullptr, 0);
            if (rv == 0)
                rv = v.Write(0, 300, data.data());
        }
        card.failFrom = -1;
        Image fresh;
        ASSERT_EQ(fresh.Load(card), 0u) << n;
        fat::Volume w = fresh.Vol(card);
        ASSERT_EQ(w.Open(), 0u) << n;
        Bytes b1(150), b2(90);
        ASSERT_EQ(w.Select(0x3000, nullptr, 0, 1, nullptr), 0u) << n;
        ASSERT_EQ(w.Read(0, 150, b1.data()), 0u) << n;
        ASSERT_EQ(w.Select(0x3001, nullptr, 0, 2, nullptr), 0u) << n;
        ASSERT_EQ(w.Read(0, 90, b2.data()), 0u) << n;
        EXPECT_EQ(b1, keep) << n;
        EXPECT_EQ(b2, keep2) << n;
        if (rv == 0)
            break;
        // The torn file is either absent or a file of the right size.
        fat::DirItem item;
        if (w.Select(0x3002, nullptr, 0, 1, &item) == 0) {
            EXPECT_EQ(item.size, 300u) << n;
        }
    }
}

// A connect under another slot number loads the card again into the image
// other processes are reading, without keeping them out: the user PIN's
// answer they may have found valid an instant before stays whole (tries
// left, PIN changed) and is only marked stale, like the other copies.
TEST_F(Fs, AReloadKeepsTheUserPinAnswerWholeAndMarksItStale)
{
    auto *h = reinterpret_cast<BlkFatShmHeaderTag *>(image.bytes.data());
    h->u4UserPinMax = 10;
    h->u4UserPinLeft = 7;
    h->u4UserPinFlags = 1;
    h->u4CacheValid = KO_FAT_CACHE_USER_PIN | KO_FAT_CACHE_TOKEN_INFO | KO_FAT_CACHE_CONTAINERS;
    u8 header[KO_FAT_HEADER_SIZE];
    BlkFatShmHeaderTag ih;
    ASSERT_EQ(fat::ReadHeader(card, 2, header, &ih), 0u);
    ASSERT_EQ(
        fat::LoadImage(card, image.bytes.data(), static_cast<u32>(image.bytes.size()), header, &ih),
        0u);
    // Copies: the header is packed.
    const u32 max = h->u4UserPinMax, left = h->u4UserPinLeft, flags = h->u4UserPinFlags,
              valid = h->u4CacheValid, slot = h->u4SlotId;
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(left, 7u);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(slot, 2u);
}

TEST(FatTagList, Remove)
{
    struct Case {
        Bytes before;
        u8 tag;
        Bytes after;
    } cases[] = {
        {{1, 5, 2, 0xA, 0xB, 6, 1, 0xC}, 5, {1, 6, 1, 0xC}},
        {{1, 5, 2, 0xA, 0xB, 6, 1, 0xC}, 6, {1, 5, 2, 0xA, 0xB}},
        {{1, 5, 2, 0xA, 0xB}, 7, {1, 5, 2, 0xA, 0xB}},
        {{0, 5, 2, 0xA, 0xB}, 5, {0, 5, 2, 0xA, 0xB}},
        {{1, 0, 2, 0xA, 0xB}, 0, {1, 0, 2, 0xA, 0xB}},
    };
    for (const Case &c : cases) {
        Bytes list(128, 0), want(128, 0);
        std::copy(c.before.begin(), c.before.end(), list.begin());
        std::copy(c.after.begin(), c.after.end(), want.begin());
        fat::TagListRemove(list.data(), c.tag);
        EXPECT_EQ(list, want) << int(c.tag);
    }
    // An entry whose length runs past the block ends the walk without a read
    // beyond it.
    Bytes list(128, 0);
    list[0] = 1;
    list[1] = 9;
    list[2] = 200;
    fat::TagListRemove(list.data(), 9);
    EXPECT_EQ(list[1], 0);
}

TEST(FatDiffRange, Spans)
{
    struct Case {
        Bytes now, old;
        u32 first, length;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0, 0},
        {{1, 9, 3, 4}, {1, 2, 3, 4}, 1, 1},
        {{9, 2, 3, 9}, {1, 2, 3, 4}, 0, 4},
        {{1, 2, 9, 9}, {1, 2, 3, 4}, 2, 2},
    };
    for (const Case &c : cases) {
        u32 length = static_cast<u32>(c.now.size());
        EXPECT_EQ(fat::DiffRange(c.now.data(), c.old.data(), &length), c.first);
        EXPECT_EQ(length, c.length);
    }
}

} // namespace
