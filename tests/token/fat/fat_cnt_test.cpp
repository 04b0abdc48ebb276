// The container record and certificate block table rules, on the bytes the
// card holds: whole-name search, block allocation and release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fat_cnt.h"

namespace {

// Builds the 72-byte certificate table by hand and checks how blocks are allocated and released,
// then how container names are found. Eight header bytes hold the slot count, block count, block
// size and used mask; eight slots of mask and length follow, 8 + 8 * 8 = 72. Slots are indexed
// from 0 here, while the tested functions number them from 1.
struct Table {
    u8 b[72] = {};
    Table(u8 slots, u8 blocks, u16 size, u32 used)
    {
        b[0] = slots;
        b[1] = blocks;
        fat::PutLe16(b + 2, size);
        fat::PutLe32(b + 4, used);
    }
    // Leaves the used mask alone, so a test can make the slots and that mask disagree. The index
    // must stay below 8 to remain inside the array.
    Table &Slot(u32 s, u32 mask, u32 length)
    {
        fat::PutLe32(b + 8 + 8 * s, mask);
        fat::PutLe32(b + 12 + 8 * s, length);
        return *this;
    }
    u32 Mask(u32 s) const { return fat::Le32(b + 8 + 8 * s); }
    u32 Used() const { return fat::Le32(b + 4); }
};

TEST(FatCntRules, CertificateBlocksAreAllocatedFirstFit)
{
    // With 1024-byte blocks, 2000 bytes need two. Used 0x1 leaves blocks 1 and 2 as the first free
    // ones, mask 0x6; used 0x5 leaves 1 and 3, mask 0xA.
    struct Case {
        const char *name;
        u32 used, length, rv, slot, mask;
    } cases[] = {
        {"two blocks for 2000 bytes", 0x1, 2000, 0, 1, 0x6},
        {"exactly one block", 0x0, 1024, 0, 1, 0x1},
        {"one byte more takes two", 0x0, 1025, 0, 1, 0x3},
        {"gaps are used", 0x5, 2048, 0, 1, 0xA},
        {"one free block for two", 0xFFFE, 2000, KO_R_FAT_NO_FREE_ID, 0, 0},
        {"no free block", 0xFFFF, 1, KO_R_FAT_NO_FREE_ID, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Table t(8, 16, 1024, c.used);
        if (c.used & 1)
            t.Slot(0, c.used & 1, 10);
        const Table before = t;
        u32 slot = 0;
        EXPECT_EQ(fat::CertAllocate(t.b, c.length, &slot), c.rv);
        if (c.rv) {
            // A refused allocation must leave the table unchanged, byte for byte.
            EXPECT_EQ(std::memcmp(t.b, before.b, sizeof t.b), 0);
            continue;
        }
        // When block 0 is in use, slot index 0 owns it, so the new certificate lands in index 1
        // and is reported as slot 2.
        const u32 s = (c.used & 1) ? 1 : 0;
        EXPECT_EQ(slot, s + 1);
        EXPECT_EQ(t.Mask(s), c.mask);
        EXPECT_EQ(t.Used(), c.used | c.mask);
    }
    // Every slot taken.
    Table full(2, 16, 1024, 0x3);
    // Blocks 2 to 15 are still free, so this refusal comes from the lack of a slot.
    full.Slot(0, 1, 5).Slot(1, 2, 5);
    u32 slot = 0;
    EXPECT_EQ(fat::CertAllocate(full.b, 5, &slot), KO_R_FAT_NO_FREE_ID);
}

TEST(FatCntRules, ReleasingChecksTheTableFirst)
{
    struct Case {
        const char *name;
        u8 slotNo;
        u32 mask, length, rv;
    } cases[] = {
        {"freed", 1, 0x6, 2000, 0},
        {"slot 0", 0, 0x6, 2000, KO_R_FAT_CERT_RANGE},
        {"slot past the table", 3, 0x6, 2000, KO_R_FAT_CERT_RANGE},
        {"slot empty", 1, 0x6, 0, KO_R_FAT_CERT_RANGE},
        {"block past the file", 1, 0x10000, 10, KO_R_FAT_CERT_RANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Blocks 0 to 2 are used, but the slot owns only 1 and 2 (0x6), so a release must leave
        // 0x1.
        Table t(2, 16, 1024, 0x7);
        t.Slot(0, c.mask, c.length);
        FatKeyInfo ki{};
        ki.u1CertSlot = c.slotNo;
        // The length here stays 2000 even where the table says 0, so the empty slot has to be
        // noticed from the table.
        ki.u4CertLen = 2000;
        std::vector<u16> erase;
        u32 freed = 0;
        EXPECT_EQ(fat::CertRelease(t.b, ki, &erase, &freed), c.rv);
        if (c.rv)
            continue;
        // Offset and length pairs: block 1 at 1024 and block 2 at 2048, not merged although they
        // adjoin.
        EXPECT_EQ(erase, (std::vector<u16>{1024, 1024, 2048, 1024}));
        EXPECT_EQ(freed, 0x6u);
        EXPECT_EQ(t.Used(), 0x1u);
    }
}

TEST(FatCntRules, NamesMatchWhole)
{
    FatCntRecord table[3];
    std::memset(table, 0, sizeof table);
    std::memcpy(table[0].szName, "abc", 3);
    std::memcpy(table[1].szName, "ab", 2);
    std::memset(table[2].szName, 'z', 64); // a name filling its field
    // Indexes count from 1. "ab" must pass over "abc" in the first record, and 65 letters must not
    // match the 64 that fill the third.
    struct Case {
        const char *name;
        u32 rv, index;
    } cases[] = {
        {"ab", 0, 2},
        {"abc", 0, 1},
        {"a", KO_R_FAT_NO_CNT, 0},
        {"", KO_R_FAT_NO_CNT, 0},
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 0, 3},
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", KO_R_FAT_NO_CNT, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 index = 0;
        EXPECT_EQ(fat::CntFind(table, 3, c.name, &index), c.rv);
        EXPECT_EQ(index, c.index);
    }
    // Left uninitialised, so the zero after the 64 name bytes has to be written by the call.
    BlkCntAttrTag attr;
    fat::CntAttr(table[2], 3, &attr);
    EXPECT_EQ(attr.m_u4NameLen, 64u);
    EXPECT_EQ(attr.m_szName[64], 0);
}

} // namespace
