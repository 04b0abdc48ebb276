// The slot function table as other modules receive it, the lookup by name,
// the token operation loader, and the forwarders' rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ko/slot.h"
#include "slot_frame.h"

namespace {

// Checks how tables of function pointers are handed over between modules. A table starts with the
// two words of Header, size and version, followed by 8-byte entries. The caller states its room in
// the size word before the call; the callee fills what fits, clears the remainder of that room and
// leaves memory beyond it alone. The loader and hook tests apply similar rules to tables that are
// installed first and read afterwards; as installation is global, they put the standard hooks
// back. The last tests cover forwarding, small lookups and argument checks that must answer
// without a device.
struct Header {
    u32 size;
    u32 version;
};

// A caller's stated size and version, and what the record must hold after the call.
struct CopyCase {
    u32 stated;
    u32 version;
    u32 wantSize;
    u32 wantVersion;
    u32 wantEntries; // non-null entries received
};

class FunctionListCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FunctionListCopy, CopiesWhatFitsAndKeepsAShortCallersVersion)
{
    const CopyCase c = GetParam();
    // At least 2000 bytes are allocated even when less is stated, so writes past the stated size
    // land in the 0xAB fill and can be detected.
    std::vector<u8> record(c.stated < 2000 ? 2000 : c.stated, 0xAB);
    Header h{c.stated, c.version};
    memcpy(record.data(), &h, sizeof h);
    ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunTag *>(record.data())), 0u);
    memcpy(&h, record.data(), sizeof h);
    EXPECT_EQ(h.size, c.wantSize);
    EXPECT_EQ(h.version, c.wantVersion);
    u32 entries = 0;
    // Counts whole entries inside the stated size only; the bytes after it still hold the fill and
    // would count as non-null.
    for (u32 at = 8; at + 8 <= c.stated; at += 8) {
        void *p;
        memcpy(&p, record.data() + at, 8);
        entries += p != nullptr;
    }
    EXPECT_EQ(entries, c.wantEntries);
    // Runs only for a caller with more room than the table: of 2000 stated bytes, 1168 to 1999
    // must be zeroed.
    for (u32 at = c.stated > 1168 ? 1168 : c.stated; at < c.stated; ++at)
        ASSERT_EQ(record[at], 0) << "byte " << at;
    for (u32 at = c.stated; at < record.size(); ++at)
        ASSERT_EQ(record[at], 0xAB) << "byte " << at << " beyond the stated size";
}

// The full table is 8 + 145 * 8 = 1168 bytes, of which 142 entries are filled and the last three
// reserved. A size of 1144 is 8 + 142 * 8 and just holds the filled ones, and 16 holds one.
// Shorter callers keep their own size and version; from 1168 up both are replaced with the
// table's.
INSTANTIATE_TEST_SUITE_P(Sizes, FunctionListCopy,
                         ::testing::Values(CopyCase{1168, 0, 1168, 0x00060300, 142},
                                           CopyCase{2000, 7, 1168, 0x00060300, 142},
                                           CopyCase{16, 0x00050000, 16, 0x00050000, 1},
                                           CopyCase{1144, 0x00060200, 1144, 0x00060200, 142},
                                           CopyCase{8, 0x1, 8, 0x1, 0}),
                         [](const auto &info) {
                             // Test names are built from the stated size and must be unique, so a
                             // new case needs a size not used yet.
                             return "Stated" + std::to_string(info.param.stated);
                         });

TEST(FunctionList, NullTableIsRefused) { EXPECT_EQ(SlotGetFunctionList(nullptr), 0xE0603004u); }

// A size word is the caller's room: without room for the header nothing is
// written; an entry that would not fit whole is left empty.
TEST(FunctionList, RoomIsTakenInWholeEntries)
{
    // The block is exactly as large as its size word says, so a memory checker would report a read
    // or write of the version word.
    u8 *tiny = static_cast<u8 *>(malloc(4));
    const u32 four = 4;
    memcpy(tiny, &four, 4);
    EXPECT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunTag *>(tiny)), 0xE0603004u);
    EXPECT_EQ(memcmp(tiny, &four, 4), 0);
    free(tiny);

    // 12 bytes are the header and half an entry. Half a pointer would be useless to the caller, so
    // those 4 bytes are zeroed.
    u8 *part = static_cast<u8 *>(malloc(12));
    memset(part, 0xAB, 12);
    const Header h{12, 0x00050000};
    memcpy(part, &h, sizeof h);
    ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunTag *>(part)), 0u);
    Header got{};
    memcpy(&got, part, sizeof got);
    EXPECT_EQ(got.size, 12u);
    EXPECT_EQ(got.version, 0x00050000u);
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(part[i], 0) << "half of an entry";
    free(part);
}

TEST(FunctionList, EverySlotHoldsTheFunctionOfItsNameAndTheReservedOnesAreEmpty)
{
    BlkSlotFunTag t{};
    t.u4Size = sizeof t;
    ASSERT_EQ(SlotGetFunctionList(&t), 0u);
    // Adding 2 steps over the two 32-bit header words, 8 bytes, to the first entry, so the table
    // can be indexed as plain pointers.
    const void *const *slots = reinterpret_cast<const void *const *>(&t.u4Size + 2);
// Expanded once for each operation in KO_SLOT_OPS. The name serves both as symbol and as string,
// which ties the table position, the lookup by name and the function itself together; n counts
// from 1, hence the subtraction.
#define CHECK_SLOT(n, name, fwd, params, args)                                                     \
    EXPECT_EQ(slots[(n)-1], reinterpret_cast<void *>(&name)) << #name;                             \
    EXPECT_EQ(SlotGetFunction(#name), reinterpret_cast<void *>(&name)) << #name;
    KO_SLOT_OPS(CHECK_SLOT)
#undef CHECK_SLOT
    EXPECT_EQ(slots[142], nullptr);
    EXPECT_EQ(slots[143], nullptr);
    EXPECT_EQ(slots[144], nullptr);
}

TEST(FunctionLookup, RefusesUnknownCaseVariantsAndOverlongNames)
{
    // The match is exact: a difference in case or one trailing blank is enough to miss.
    EXPECT_EQ(SlotGetFunction("slotgetevent"), nullptr);
    EXPECT_EQ(SlotGetFunction("SlotGetEvent "), nullptr);
    EXPECT_EQ(SlotGetFunction(""), nullptr);
    EXPECT_EQ(SlotGetFunction(nullptr), nullptr);
    EXPECT_EQ(SlotGetFunction("XSlotGetEvent"), nullptr); // forwarders are not table entries
    EXPECT_EQ(SlotGetFunction(std::string(64, 'S').c_str()), nullptr);
    EXPECT_EQ(SlotGetFunction(std::string(65, 'S').c_str()), nullptr);
}

// Token operation loader over fillers installed as a product installs them.
u32 FillOne(TokenOps *t)
{
    // Just two entries are set, so the tests can tell what the filler supplied from what the
    // loader cleared.
    t->pfnTokenConnect = [](u32, u8 *, BlkTokenConnInfoTag *) -> u32 { return 0; };
    t->pfnTokenChangeMediaId = [](u32, const u8 *, u32) -> u32 { return 0; };
    return 0;
}
// The code is unlike the loader's own errors, which shows that a filler's failure is passed on
// unchanged.
u32 FillFails(TokenOps *) { return 0xE0601234u; }

class TokenLoader : public ::testing::Test {
protected:
    // The hooks are shared by the whole process, so the standard table goes back even after a
    // failed test.
    void TearDown() override { SlotSetPlatformCfgHooks(&PlatformCfgHooks); }
    void Install(PFN_TokenOpsFiller fat, PFN_TokenOpsFiller gm)
    {
        // Starts from the standard table so that the hooks other than the two fillers stay as they
        // were. The table is a local variable, so installing has to copy it.
        PlatformCfgHooksTag root = PlatformCfgHooks;
        root.pfnFatTokenOpsInit = fat;
        root.pfnGMTokenOpsInit = gm;
        ASSERT_EQ(SlotSetPlatformCfgHooks(&root), 0u);
    }
};

TEST_F(TokenLoader, LoadsByTypeWithTheTableRules)
{
    Install(FillOne, FillFails);
    TokenOps t;
    // The fill makes each entry non-null beforehand; a null pfnTokenDisconnect afterwards can only
    // come from the loader.
    memset(&t, 0xCC, sizeof t);
    t.u4Size = 1008;
    ASSERT_EQ(TokenLoadOps(1, &t), 0u);
    EXPECT_EQ(t.u4Size, 1008u);
    EXPECT_EQ(t.u4Version, 0x01000000u);
    EXPECT_NE(t.pfnTokenConnect, nullptr);
    EXPECT_NE(t.pfnTokenChangeMediaId, nullptr);
    EXPECT_EQ(t.pfnTokenDisconnect, nullptr); // cleared, not left as it was

    // 16 bytes hold the header and pfnTokenConnect. FillOne also sets pfnTokenChangeMediaId, which
    // has no room here and must not reach the caller's record.
    TokenOps shortTable;
    memset(&shortTable, 0xCC, sizeof shortTable);
    shortTable.u4Size = 16;
    shortTable.u4Version = 0x00000007;
    ASSERT_EQ(TokenLoadOps(1, &shortTable), 0u);
    EXPECT_EQ(shortTable.u4Size, 16u);
    EXPECT_EQ(shortTable.u4Version, 7u);
    EXPECT_NE(shortTable.pfnTokenConnect, nullptr);
    EXPECT_EQ(reinterpret_cast<const u8 *>(&shortTable)[16], 0xCC); // beyond the stated size
}

TEST_F(TokenLoader, RefusalsAsTable)
{
    Install(nullptr, FillFails);
    // The order of checks shows in the codes: type 2 with size 15 gets the argument error and not
    // FillFails' code, so the room is checked before the filler runs. The least accepted size is 8
    // + 8 = 16.
    struct {
        u32 type;
        u32 size;
        u32 want;
    } cases[] = {
        {1, 1008, 0xE0600003u},                       // empty filler
        {2, 1008, 0xE0601234u},                       // the filler's failure
        {4, 1008, 0xE0603004u},                       // a special device
        {0, 1008, 0xE0603004u}, {2, 15, 0xE0603004u}, // no room for a header and one entry
    };
    for (const auto &c : cases) {
        TokenOps t{};
        t.u4Size = c.size;
        EXPECT_EQ(TokenLoadOps(c.type, &t), c.want) << c.type << "/" << c.size;
    }
    EXPECT_EQ(TokenLoadOps(1, nullptr), 0xE0603004u);
}

TEST(HookTables, InstallCopiesUpToTheStatedSize)
{
    PlatformSlotHooksTag hooks{};
    hooks.u8Size = 8 * 13; // a table that ends after slot 12
    hooks.pfnCheckSession = []() -> u32 { return 0; };
    ASSERT_EQ(SlotSetPlatformSlotHooks(&hooks), 0u);
    EXPECT_EQ(SlotHooks()->pfnCheckSession, nullptr); // beyond its stated size
    // The installed table reports its full size, not the stated 104 bytes, because entries the
    // caller did not cover are present as nulls.
    EXPECT_EQ(SlotHooks()->u8Size, sizeof(PlatformSlotHooksTag));
    EXPECT_EQ(SlotSetPlatformSlotHooks(nullptr), 0xE0603004u);
    ASSERT_EQ(SlotSetPlatformSlotHooks(&PlatformSlotHooks), 0u);
    EXPECT_EQ(SlotHooks()->pfnCheckSession, PlatformSlotHooks.pfnCheckSession);
}

// The forwarders' rule on a table of our own.
u32 g_seenA, g_seenB;
// Reading through b shows that the pointer arrived intact, and the unusual return value that the
// result is handed back unchanged.
u32 RecordTwo(u32 a, u32 *b)
{
    g_seenA = a;
    g_seenB = *b;
    return 0x1234;
}

TEST(Forwarders, UnboundEmptyEntryAndCall)
{
    BlkSlotFunTag t{};
    u32 value = 9;
    // The entry is empty here too, yet the answer is the unbound code, so binding is checked
    // before the entry is looked at.
    EXPECT_EQ(ko::slot::CallThrough(false, t, &BlkSlotFunTag::pfnSlotGetEvent, 1u, &value),
              0xE060001Du);
    EXPECT_EQ(ko::slot::CallThrough(true, t, &BlkSlotFunTag::pfnSlotGetEvent, 1u, &value),
              0xE0603FFFu);
    t.pfnSlotGetEvent = RecordTwo;
    EXPECT_EQ(ko::slot::CallThrough(true, t, &BlkSlotFunTag::pfnSlotGetEvent, 5u, &value), 0x1234u);
    EXPECT_EQ(g_seenA, 5u);
    EXPECT_EQ(g_seenB, 9u);
}

TEST(Forwarders, AnswerNotBoundBeforeTheFirstInit)
{
    u8 buf[4];
    // Relies on no earlier test in the same process having initialised the forwarders.
    EXPECT_EQ(XSlotGenRand(1, buf, sizeof buf), 0xE060001Du);
    EXPECT_EQ(XSlotUiVerifyPinDefaultMode(1, 1, 30), 0xE060001Du);
    EXPECT_EQ(XSlotLibFinal(), 0u); // nothing to finish
}

TEST(SymKeyLen, AsTable)
{
    const struct {
        u32 alg, len;
    } ok[] = {{0x1, 8},    {0x2, 16}, {0x8, 16},  {0x100, 16}, {0x200, 16},
              {0x400, 16}, {0x4, 24}, {0x10, 24}, {0x20, 32}};
    for (const auto &c : ok) {
        u32 len = 0;
        EXPECT_EQ(SlotGetSymKeyLen(c.alg, &len), 0u) << c.alg;
        EXPECT_EQ(len, c.len) << c.alg;
    }
    // A null output pointer is accepted for a known algorithm and the call still succeeds.
    EXPECT_EQ(SlotGetSymKeyLen(0x10, nullptr), 0u);
    // 0x80000001 contains the valid value 0x1, so the whole word must be matched and not single
    // bits. On failure the output keeps its 77.
    for (u32 bad : {0x0u, 0x40u, 0x800u, 0x80000001u}) {
        u32 len = 77;
        EXPECT_EQ(SlotGetSymKeyLen(bad, &len), 0xE0603004u) << bad;
        EXPECT_EQ(len, 77u);
    }
}

TEST(LanguageIds, BothDirections)
{
    EXPECT_EQ(SlotLangIdToIndex(1028), 2u);
    EXPECT_EQ(SlotLangIdToIndex(1033), 1u);
    EXPECT_EQ(SlotLangIdToIndex(2052), 0u);
    // Unknown values fall back instead of failing, so the mapping is not reversible for them: 1031
    // gives index 0, which maps back to 2052.
    EXPECT_EQ(SlotLangIdToIndex(1031), 0u);
    EXPECT_EQ(SlotIndexToLangId(0), 2052u);
    EXPECT_EQ(SlotIndexToLangId(1), 1033u);
    EXPECT_EQ(SlotIndexToLangId(2), 1028u);
    EXPECT_EQ(SlotIndexToLangId(3), 2052u);
}

TEST(Slots, OutOfRangeSlotFailsWithoutTheDriver)
{
    // The driver is not started here: a range check that reached it would
    // answer with the driver's code, not the slot service's.
    for (u32 slot : {0u, 33u}) {
        BlkTokenInfoTag info{};
        info.u4Size = sizeof info;
        EXPECT_EQ(SlotGetTokenInfo(slot, &info), 0xE0603000u);
        EXPECT_EQ(SlotLockTimeout(slot, 0), 0xE0603000u);
        EXPECT_EQ(SlotUnlock(slot), 0xE0603000u);
        // The null pointer does not change the answer: the slot number is judged first.
        EXPECT_EQ(SlotGetEvent(slot, nullptr), 0xE0603000u);
    }
    u32 id = 0;
    EXPECT_EQ(SlotGetIdViaHandle(0x201, 2, 0, &id), 0xE0600007u);
    EXPECT_EQ(SlotGetIdViaHandle(0x201, 0, 0, nullptr), 0xE0600007u);
}

} // namespace
