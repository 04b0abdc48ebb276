// The FAT model's shared rules: application indexes, object ids, file handles
// and the code maps, as tables.
#include <gtest/gtest.h>
#include <cstring>

#include "fat_rules.h"

namespace {

TEST(FatRules, ApplicationIndex)
{
    // 255 is accepted next to 0, while its neighbours 254 and 256 are refused. The 256 row also
    // shows that the whole 32-bit value counts: cut to a byte it would be 0 and pass.
    for (u32 app : {0u, 255u})
        EXPECT_EQ(fatCheckAppIndex(app), 0u) << app;
    for (u32 app : {1u, 2u, 254u, 256u})
        EXPECT_EQ(fatCheckAppIndex(app), KO_R_SLOT_BAD_HANDLE) << app;
}

TEST(FatRules, SignHashCodes)
{
    // The code depends on both the key algorithm and the hash: 0x80000003 maps to 1 under keyAlg 0
    // and to 7 under keyAlg 1. A hash valid for one can be refused for the other, as 0x80000006 is
    // with keyAlg 0. In refused rows the code column is a filler that is not compared.
    struct Case {
        u8 keyAlg;
        u32 hash;
        u32 rv;
        u8 code;
    } cases[] = {
        {0, 0x80000001u, 0, 4},
        {0, 0x80000002u, 0, 0},
        {0, 0x80000003u, 0, 1},
        {1, 0x80000003u, 0, 7},
        {0, 0x80000004u, 0, 2},
        {0, 0x80000005u, 0, 3},
        {1, 0x80000006u, 0, 6},
        {0, 0x80000007u, 0, 5},
        {0, 0x800000FFu, 0, 0x7F},
        {1, 0x80000001u, KO_R_SLOT_BAD_ARG, 0},
        {0, 0x80000006u, KO_R_SLOT_BAD_ARG, 0},
        {1, 0x800000FFu, KO_R_SLOT_BAD_ARG, 0},
        {2, 0x80000003u, KO_R_SLOT_BAD_ARG, 0},
        {0, 0x80000008u, KO_R_SLOT_BAD_ARG, 0},
    };
    for (const Case &c : cases) {
        // No row expects 0xEE, so a call that returns success without storing a code fails the
        // comparison below.
        u8 code = 0xEE;
        EXPECT_EQ(fatSignHashCode(c.keyAlg, c.hash, &code), c.rv) << std::hex << c.hash;
        if (c.rv == 0) {
            EXPECT_EQ(code, c.code) << std::hex << c.hash;
        }
    }
}

TEST(FatRules, HashCodesAreDistinct)
{
    // The codes the card takes: SHA-256 C2 ... SM3 C5. MD5 and SHA-1 have
    // none: the host hashes them.
    const u8 want[7] = {0, 0, 0, 0xC2, 0xC3, 0xC4, 0xC5};
    for (u32 n = 3; n <= 6; ++n) {
        u8 code = 0;
        ASSERT_EQ(fatHashCode(n, &code), 0u);
        EXPECT_EQ(code, want[n]) << n;
    }
    u8 seen[16] = {};
    // Each code from 3 to 15 is compared with those found before it, so a duplicate is reported
    // with both numbers. The inner loop starts at 3 because seen[0] to seen[2] are not filled.
    for (u32 n = 3; n <= 15; ++n) {
        u8 code = 0;
        ASSERT_EQ(fatHashCode(n, &code), 0u);
        for (u32 m = 3; m < n; ++m)
            EXPECT_NE(seen[m], code) << n << " " << m;
        seen[n] = code;
    }
    // These values lie just outside the accepted range 3 to 15, on both sides.
    for (u32 n : {0u, 1u, 2u, 16u}) {
        u8 code = 0;
        EXPECT_EQ(fatHashCode(n, &code), KO_R_SLOT_BAD_ARG) << n;
    }
}

TEST(FatRules, SymmetricAlgorithms)
{
    // Each id is a single bit, and the codes do not follow the bit order: 0x1 gives 1 but 0x2
    // gives 0. Block and key lengths are in bytes.
    struct Case {
        u32 id;
        u8 code;
        u32 block, key;
    } cases[] = {{0x1, 1, 8, 8},     {0x2, 0, 8, 16},    {0x4, 2, 8, 24},
                 {0x8, 5, 16, 16},   {0x10, 6, 16, 24},  {0x20, 7, 16, 32},
                 {0x100, 3, 16, 16}, {0x200, 4, 16, 16}, {0x400, 8, 16, 16}};
    for (const Case &c : cases) {
        u8 code = 0xEE;
        u32 block = 0, key = 0;
        ASSERT_EQ(fatSymmAlgInfo(c.id, &code, &block, &key), 0u) << c.id;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(key, c.key);
    }
    // The id has to be refused before an output is written, since all three output pointers are
    // null here.
    EXPECT_EQ(fatSymmAlgInfo(0x800, nullptr, nullptr, nullptr), KO_R_SLOT_BAD_ARG);
}

TEST(FatRules, FileHandles)
{
    // Packed with the first letter in the top byte, giving 0x48574C44.
    const u32 hwld = u32('H') << 24 | u32('W') << 16 | u32('L') << 8 | u32('D');
    // The top bit of a handle selects area 2 and the low 16 bits are the file id, so 0x80003000
    // gives id 0x3000 in area 2. Without that bit 0x1FFF is accepted and 0x2000 refused. 0xF001 is
    // refused for customer 0 but accepted for hwld at version 1.
    struct Case {
        u32 cust;
        u16 version;
        u32 handle;
        u32 rv;
        u16 id;
        u32 area;
    } cases[] = {
        {0, 0, 0x80003000u, 0, 0x3000, 2},
        {0, 0, 0x00000001u, 0, 0x0001, 1},
        {0, 0, 0x00001FFFu, 0, 0x1FFF, 1},
        {0, 0, 0x0000EFFFu, 0, 0xEFFF, 1},
        {0, 0, 0x00012000u, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {0, 0, 0x00002000u, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {0, 0, 0x00000000u, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {0, 0, 0x00005000u, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {0, 0, 0x0000F001u, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {hwld, 1, 0x0000F001u, 0, 0xF001, 1},
        {hwld, 2, 0x0000F002u, KO_R_SLOT_BAD_HANDLE, 0, 0},
    };
    for (const Case &c : cases) {
        u16 id = 0;
        u32 area = 0;
        EXPECT_EQ(fatParseFileHandle(c.cust, c.version, c.handle, &id, &area), c.rv)
            << std::hex << c.handle;
        if (c.rv == 0) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(area, c.area);
        }
    }
}

TEST(FatRules, ObjectIds)
{
    // The low byte of the id must be below limit: 0x5103 passes with limit 4 and fails with 3. A
    // wanted value of 0xFFFFFFFF accepts whichever kind the id has, so 0x2305 passes there but is
    // a bad argument when kind 2 is wanted. An id without a known kind, 0x2500, is refused even
    // then.
    struct Case {
        u32 wanted, id, limit, rv;
        u32 area, kind;
    } cases[] = {
        {2, 0x5103, 4, 0, 1, 2},
        {2, 0x5103, 3, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {2, 0x5303, 8, KO_R_SLOT_BAD_HANDLE, 0, 0},
        {2, 0x2305, 8, KO_R_SLOT_BAD_ARG, 0, 0},
        {0xFFFFFFFFu, 0x2305, 8, 0, 1, 0},
        {4, 0x2201, 8, 0, 2, 4},
        {0x8000, 0x2400, 8, 0, 2, 0x8000},
        {3, 0x6201, 8, 0, 1, 3},
        {1, 0x7101, 8, 0, 1, 1},
        {0xFFFFFFFFu, 0x2500, 8, KO_R_SLOT_BAD_ARG, 0, 0},
    };
    for (const Case &c : cases) {
        u16 file = 0;
        u32 area = 0, kind = 0;
        EXPECT_EQ(fatObjectCheckId(c.wanted, c.id, c.limit, &file, &area, &kind), c.rv)
            << std::hex << c.id;
        if (c.rv == 0) {
            EXPECT_EQ(file, c.id & 0xFFFF);
            EXPECT_EQ(area, c.area);
            EXPECT_EQ(kind, c.kind);
        }
    }
    u32 kind = 0, cnt = 0, spec = 0;
    // This parser returns 1 for a key id and 0 otherwise, the reverse of the checks above, where 0
    // means success.
    ASSERT_EQ(fatObjectParseKeyId(0x5103, &kind, &cnt, &spec), 1u);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(cnt, 4u);
    EXPECT_EQ(spec, 1u);
    ASSERT_EQ(fatObjectParseKeyId(0x72FF, &kind, &cnt, &spec), 1u);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(fatObjectParseKeyId(0x5300, &kind, &cnt, &spec), 0u);
    EXPECT_EQ(fatObjectParseKeyId(0x2300, &kind, &cnt, &spec), 0u);
}

} // namespace

namespace {

// Reads exactly four characters without looking for a terminator, so the string must have at least
// four. "QTRW" becomes 0x51545257.
u32 Code4(const char *c) { return u32(c[0]) << 24 | u32(c[1]) << 16 | u32(c[2]) << 8 | u32(c[3]); }

TEST(FatRules, CustomerFromSerial)
{
    // A known prefix sets the code, and the character after it chooses which kind byte is set and
    // to what. A missing character is valid too: "704290" gives the same result as "7042909".
    // "7042" is shorter than the prefix and changes nothing.
    struct Case {
        const char *serial;
        const char *code; // null: unchanged
        u8 k1, k2, k3, k4;
    } cases[] = {
        {"704290012", "QTRW", 1, 0, 0, 0},  {"7042909", "QTRW", 0, 1, 0, 0},
        {"704290A", "QTRW", 0x11, 0, 0, 0}, {"704290X", "QTRW", 0, 0x11, 0, 0},
        {"704290U", "QTRW", 0, 0, 0x11, 0}, {"704290", "QTRW", 0, 1, 0, 0},
        {"0817x1", "PLMV", 1, 0, 0, 1},     {"0817x3", "PLMV", 0, 0, 1, 1},
        {"0817x7", "PLMV", 0, 1, 0, 1},     {"BANKRQ9", "NUSK", 1, 0, 0, 0},
        {"BANKRQB", "NUSK", 0, 0, 1, 0},    {"BANKRQF", "NUSK", 0x11, 0, 0, 0},
        {"BANKRQG", "NUSK", 0, 0x11, 0, 0}, {"BANKRQH", "NUSK", 0, 0, 0x11, 0},
        {"BANKRQZ", "NUSK", 0, 1, 0, 0},    {"12345678", nullptr, 0, 0, 0, 0},
        {"7042", nullptr, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The code starts at 0x1234 so that an unmatched serial can be seen to leave the record
        // alone, rather than clear it.
        BlkFatCustomerTag rec = {0x1234, {0, 0, 0, 0}};
        fatCustomerFromSerial(reinterpret_cast<const u8 *>(c.serial),
                              static_cast<u32>(std::strlen(c.serial)), &rec);
        EXPECT_EQ(rec.u4Code, c.code ? Code4(c.code) : 0x1234u) << c.serial;
        EXPECT_EQ(rec.u1Kind[0], c.k1) << c.serial;
        EXPECT_EQ(rec.u1Kind[1], c.k2) << c.serial;
        EXPECT_EQ(rec.u1Kind[2], c.k3) << c.serial;
        EXPECT_EQ(rec.u1Kind[3], c.k4) << c.serial;
    }
}

TEST(FatRules, CustomerFromProductId)
{
    // The product id leads to the same codes as the serial prefixes, while an unknown id gives 0.
    EXPECT_EQ(fatCustomerFromPid(0xD00C), Code4("QTRW"));
    EXPECT_EQ(fatCustomerFromPid(0xD015), Code4("NUSK"));
    EXPECT_EQ(fatCustomerFromPid(0xD008), Code4("PLMV"));
    EXPECT_EQ(fatCustomerFromPid(0xC025), 0u);
}

} // namespace
