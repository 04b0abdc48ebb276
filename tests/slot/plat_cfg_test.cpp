/* Platform configuration record, device id lists and the hook tables. */
#include "cfg_blob.h"
#include "plat_cfg_build.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ko/runtime.h"

using namespace cfgtest;

namespace {

// The count goes in as the capacity and comes back as the number of entries used. A piece that
// can't be parsed still uses up an entry: "zz|2F3C5101" counts 2 and leaves entry 0 as it was.
TEST(CustImpParseIdList, TakesPiecesUpToTheCapacity)
{
    const struct {
        const char *text;
        u32 capacity;
        u32 count;
        std::vector<u32> ids;
    } cases[] = {
        {"2F3CC025|2F3CD025", 32, 2, {0x2F3CC025u, 0x2F3CD025u}},
        {"2F3CC025|2F3CD025", 1, 1, {0x2F3CC025u}},
        {"2F3CC025|2F3CD025", 0, 0, {}},
        {"", 32, 0, {}},
        {"2F3CC025|", 32, 1, {0x2F3CC025u}},                // a trailing '|' ends the list
        {"zz|2F3C5101", 32, 2, {0xAAAAAAAAu, 0x2F3C5101u}}, // a bad piece keeps its entry
        {"1|2|3|4", 3, 3, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        // The fill pattern makes an entry that was not written recognisable, which the "zz" case
        // relies on.
        std::vector<u32> ids(32, 0xAAAAAAAAu);
        u32 count = c.capacity;
        // The parser takes writable text, so each case works on its own copy and not on the
        // literal.
        std::string text = c.text;
        CustImpParseIdList(&text[0], ids.data(), &count);
        EXPECT_EQ(count, c.count) << c.text << " / " << c.capacity;
        for (size_t k = 0; k < c.ids.size(); ++k)
            EXPECT_EQ(ids[k], c.ids[k]) << c.text << " entry " << k;
    }
}

// Output buffers for one call of CustImpGetDevList. The counts start as capacities and the arrays
// are filled with 0xAA, so that a zero found later must have been written by the call.
struct Lists {
    u32 hid[32], ccid[32], msd[32];
    u32 hidCount = 32, ccidCount = 32, msdCount = 32;
    Lists()
    {
        memset(hid, 0xAA, sizeof hid);
        memset(ccid, 0xAA, sizeof ccid);
        memset(msd, 0xAA, sizeof msd);
    }
    // The call replaces the capacities with the counts found, so each read needs a fresh object; a
    // second read would take the first one's counts as its room.
    void Read(KoCfgUse *use, u32 include)
    {
        CustImpGetDevList(use, include, hid, &hidCount, ccid, &ccidCount, msd, &msdCount);
    }
};

// Each transport has its own prefix in one text: HID, PCSC for the CCID list and SCSI for the
// mass-storage list. The order of the parts doesn't matter, an empty part gives no ids, and text
// without a known prefix gives three empty lists without failing.
TEST(CustImpGetDevList, SplitsTheListByTransport)
{
    const struct {
        const char *text;
        u32 hid, ccid, msd;
    } cases[] = {
        {"HID=2F3CC025|2F3CD025|2F3CC101|2F3C5101|2F3CC125,PCSC=2F3C8025|2F3C3125", 5, 2, 0},
        {"HID=,PCSC=2F3C8025", 0, 1, 0},
        {"SCSI=12345678|9ABCDEF0,HID=1", 1, 0, 2},
        {"nothing here", 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<u8> b;
        // The same text goes into all three cells, so the result doesn't depend on which
        // language's cell is read.
        AddText(b, KO_CFG_ID_DEV_INCLUDE, {c.text, c.text, c.text});
        Store s(b);
        ASSERT_EQ(s.rv, 0u);
        Lists l;
        l.Read(s.use, 1);
        EXPECT_EQ(l.hidCount, c.hid) << c.text;
        EXPECT_EQ(l.ccidCount, c.ccid) << c.text;
        EXPECT_EQ(l.msdCount, c.msd) << c.text;
        // The count doubles as the index just past the last id: with five HID ids this looks at
        // hid[5], which held 0xAAAAAAAA before the call.
        EXPECT_EQ(l.hid[c.hid], 0u) << c.text; // cleared behind the last id
        /* No exclude item: every exclude list is empty. */
        Lists e;
        // The store holds only the include item, so this asks for an item that isn't there.
        e.Read(s.use, 0);
        EXPECT_EQ(e.hidCount + e.ccidCount + e.msdCount, 0u);
        EXPECT_EQ(e.hid[0], 0u);
    }
}

// The expected values are written out by hand, so a change to the built-in configuration has to be
// repeated here. Each row carries a field name for the failure message.
TEST(GetPlatCfg, CopiesTheProductSettings)
{
    BlkPlatCfgTag *rec = nullptr;
    ASSERT_EQ(GetPlatCfg(&rec), 0u);
    ASSERT_NE(rec, nullptr);
    const struct {
        const char *field;
        u32 value;
        u32 expected;
    } words[] = {
        {"product id", rec->u4ProductId, 0x53544444u},
        {"user PIN min", rec->u4UserPinMinLen, 6},
        {"user PIN max", rec->u4UserPinMaxLen, 16},
        {"user PIN length", rec->u4DefUserPinLen, 8},
        {"SO PIN min", rec->u4SoPinMinLen, 6},
        {"SO PIN max", rec->u4SoPinMaxLen, 16},
        {"SO PIN length", rec->u4DefSoPinLen, 8},
        {"key min", rec->u4KeyMinLen, 6},
        {"key max", rec->u4KeyMaxLen, 16},
        {"key length", rec->u4DefKeyLen, 16},
        {"label min", rec->u4LabelMinLen, 2},
        {"label max", rec->u4LabelMaxLen, 16},
        {"format with PIN", rec->u4FormatWithPin, 0},
        {"new key usage", rec->u4NewKeyUsage, 1},
        {"serial source", rec->u4SnSource, 1},
        {"PIN cache place", rec->u4PinCachePlace, 1},
        {"policy 1 enabled", rec->blkPolicy[0].u4Enabled, 0},
        {"driver product id", rec->blkDrvInitParam.m_u4ProductId, 0x53544444u},
        {"type mask", rec->blkDrvInitParam.m_u4TypeMask, 3},
        {"HID ids", rec->blkDrvInitParam.m_hidInclude.m_u4Count, 5},
        {"first HID id", rec->blkDrvInitParam.m_hidInclude.m_u4Ids[0], 0x2F3CC025u},
        {"last HID id", rec->blkDrvInitParam.m_hidInclude.m_u4Ids[4], 0x2F3CC125u},
        {"CCID ids", rec->blkDrvInitParam.m_ccidInclude.m_u4Count, 2},
        {"second CCID id", rec->blkDrvInitParam.m_ccidInclude.m_u4Ids[1], 0x2F3C3125u},
        {"mass-storage ids", rec->blkDrvInitParam.m_msdInclude.m_u4Count, 0},
        {"HID excludes", rec->blkDrvInitParam.m_hidExclude.m_u4Count, 0},
        {"CCID excludes", rec->blkDrvInitParam.m_ccidExclude.m_u4Count, 0},
        {"mass-storage excludes", rec->blkDrvInitParam.m_msdExclude.m_u4Count, 0},
        {"no UI", rec->u4NoUi, 0},
        {"UI option", rec->u4UiOption, 1},
        /* Closable bits of 0xA020: 5 (pair 4) and 13 (pairs 8 and 9). */
        {"pair 1 seconds", rec->blkTip[0].u4Countdown, 300},
        {"pair 1 closable", rec->blkTip[0].u4Closable, 0},
        {"pair 4 closable", rec->blkTip[3].u4Closable, 1},
        {"pair 7 closable", rec->blkTip[6].u4Closable, 0},
        {"model word 1", rec->u4ModelWord[0], 0x3E00},
        {"model word 4", rec->u4ModelWord[3], 0x6621},
        {"model word 6", rec->u4ModelWord[5], 0x6633},
        {"model word 7", rec->u4ModelWord[6], 2},
        {"device authentication", rec->u4DevAuthSetting, 0x401},
        {"reserved", rec->u4Reserved, 0},
        {"TLV length", rec->u4DefUserPinTlvLen, 10},
        {"key generation tip", rec->u4KeyGenTipDialog, 0},
        {"model switch", rec->u4ModelSwitch, 1},
        {"PIN cache switch", rec->u4PinCacheSwitch, 0},
        {"use default application", rec->u4UseDefaultApp, 1},
        {"model option 1", rec->u4ModelOption[0], 1},
        {"model option 6", rec->u4ModelOption[5], 2},
        {"time-out 1", rec->u4TimeOut[0], 120},
        {"time-out 2", rec->u4TimeOut[1], 120},
        {"pair 8 seconds", rec->blkTipExt[0].u4Countdown, 30},
        {"pair 8 closable", rec->blkTipExt[0].u4Closable, 1},
        {"pair 9 seconds", rec->blkTipExt[1].u4Countdown, 30},
        {"pair 9 closable", rec->blkTipExt[1].u4Closable, 1},
        {"fingerprint retry limit", rec->u4FpRetryLimit, 3},
    };
    // EXPECT lets the loop go on, so one run shows every setting that differs.
    for (const auto &w : words)
        EXPECT_EQ(w.value, w.expected) << w.field;

    /* Texts before the switch follow the system language (Simplified
     * Chinese here); those after it are always English. */
    const struct {
        const char *field;
        const char *value;
        const char *expected;
    } texts[] = {
        {"default label", rec->szDefLabel, "KoKey"},
        {"provider name", rec->szCspName, "Vorelin KoKey 加密服务提供程序"},
        {"default application", rec->szDefAppName, "VorelAppNetBankV2"},
        {"issuer", rec->szIssuer, "Vorelin Technologies Co., Ltd."},
        {"manufacturer", rec->szManufacturer, "Vorelin Technologies Co., Ltd."},
        {"application prefix", rec->szAppNamePrefix, "vrc_app_"},
        {"short manufacturer", rec->szShortManufacturer, "Vorelin"},
        {"library description", rec->szP11LibDesc, "Vorelin PKCS11 library"},
        {"token description", rec->szP11TokenDesc, "Vorelin USBKey"},
    };
    for (const auto &t : texts)
        EXPECT_STREQ(t.value, t.expected) << t.field;

    /* The secrets equal the table's raw items (compared, never printed). */
    Store s;
    ASSERT_EQ(s.rv, 0u);
    // Each row pairs an item id with the field and the length it was copied to, so bytes and
    // recorded length are both checked against the table.
    const struct {
        u32 id;
        const u8 *field;
        u32 length;
    } raws[] = {
        {0x00000012u, rec->u1DefUserPin, rec->u4DefUserPinLen},
        {0x00000015u, rec->u1DefSoPin, rec->u4DefSoPinLen},
        {0x00000018u, rec->u1DefKey, rec->u4DefKeyLen},
        {0x0010002Fu, rec->u1DefUserPinTlv, rec->u4DefUserPinTlvLen},
    };
    for (const auto &r : raws) {
        u8 value[64];
        // Goes in as the room in value and comes back as the item's length, so it is set again for
        // each item.
        u32 length = sizeof value;
        ASSERT_EQ(KoCfgGetValue(s.use, r.id, value, &length), 0u);
        // Has to stop the test on a mismatch, because the comparison below reads this many bytes
        // from the record's field.
        ASSERT_EQ(length, r.length);
        EXPECT_TRUE(memcmp(value, r.field, length) == 0) << std::hex << r.id;
    }
    // The TLV form is tag 01, length 08 and then the eight PIN bytes, 2 + 8 = 10 in all, which is
    // the TLV length expected above. The default PIN must therefore stay the same in both items.
    EXPECT_TRUE(memcmp(rec->u1DefUserPinTlv, "\x01\x08", 2) == 0);
    EXPECT_TRUE(memcmp(rec->u1DefUserPinTlv + 2, rec->u1DefUserPin, 8) == 0);
}

// The first calls of a process, from several threads at once: one record,
// built once and whole before anyone reads it.
TEST(GetPlatCfg, FirstCallsFromManyThreadsSeeOneWholeRecord)
{
    // make_unique zeroes the record, padding and unused tails of text fields included. The
    // comparison with memcmp below covers those bytes too, so an uninitialised record could differ
    // for no real reason.
    auto expected = std::make_unique<BlkPlatCfgTag>();
    u32 language = 0;
    // The reference must be built in the system's language, or its texts would differ from those
    // GetPlatCfg chose.
    ASSERT_EQ(KoOsGetLanguage(&language), 0u);
    // The first four bytes hold the body length, high byte first; the records start right behind
    // them, at offset 4.
    const u32 body = (u32)g_pu1ConfigProjStd[0] << 24 | (u32)g_pu1ConfigProjStd[1] << 16 |
                     (u32)g_pu1ConfigProjStd[2] << 8 | g_pu1ConfigProjStd[3];
    ASSERT_EQ(KoPlatCfgBuild(g_pu1ConfigProjStd + 4, body, language, expected.get()), 0u);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Every thread writes only the elements with its own index and the main thread reads them
    // after the joins, so no lock is needed.
    BlkPlatCfgTag *seen[kThreads] = {};
    bool whole[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // A simple barrier: each thread reports in and spins until all eight are there, so
            // that the calls start as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // The record is compared at once, inside the thread, because a record handed out half
            // built might be complete again by the time the threads are joined. A failed call
            // leaves whole[i] false and so fails the test.
            if (GetPlatCfg(&seen[i]) == 0u && seen[i])
                whole[i] = memcmp(seen[i], expected.get(), sizeof *expected) == 0;
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        // Equal pointers alone would also hold if every call had failed and left null; the check
        // of whole rules that out.
        EXPECT_EQ(seen[i], seen[0]) << i;
        EXPECT_TRUE(whole[i]) << i;
    }
}

// Comparing addresses shows that callers share one record, so a change made through one pointer is
// seen through the other. A null argument is refused even when the record already exists.
TEST(GetPlatCfg, BuildsOnce)
{
    BlkPlatCfgTag *first = nullptr, *second = nullptr;
    ASSERT_EQ(GetPlatCfg(&first), 0u);
    ASSERT_EQ(GetPlatCfg(&second), 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GetPlatCfg(nullptr), KO_R_INVALID_ARG);
}

// The sizes are literals, 40 and 168 bytes, so a change to the size either table states shows up
// here. The hooks are compared by address, and the library-init hook is expected to be empty.
TEST(PlatformHooks, TablesCarryTheirSizesAndHooks)
{
    EXPECT_EQ(PlatformCfgHooks.u8Size, 0x28u);
    EXPECT_EQ(PlatformCfgHooks.pfnGetPlatCfg, &GetPlatCfg);
    EXPECT_EQ(PlatformSlotHooks.u8Size, 0xA8u);
    EXPECT_EQ(PlatformSlotHooks.pfnGetCfgFlag, &PlatformGetCfgFlag);
    EXPECT_EQ(PlatformSlotHooks.pfnCheckSession, &PlatformSlotCheckSession);
    EXPECT_EQ(PlatformSlotHooks.pfnGetNoUiFlag, &CustImpGetNoUiFlag);
    EXPECT_EQ(PlatformSlotHooks.pfnLibInit, nullptr);
}

TEST(PlatformHooks, NoUiFlagIsTurnedOff)
{
    // Starts at 1 so that the 0 checked below must come from the hook.
    u32 flag = 1; // a configured no-UI value
    EXPECT_EQ(CustImpGetNoUiFlag(&flag), 0u);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(CustImpGetNoUiFlag(nullptr), KO_R_INVALID_ARG);
}

// Of the kinds tried only 1 answers 1; the others answer 0 and still report success. The session
// check succeeds with 0, which lets the slot list work.
TEST(PlatformHooks, CfgFlagAndSessionGate)
{
    const struct {
        u32 kind, value;
    } cases[] = {{1, 1}, {0, 0}, {2, 0}};
    for (const auto &c : cases) {
        // Neither expected value is 0xFF, so an output that was never written fails the test.
        u32 out = 0xFF;
        EXPECT_EQ(PlatformGetCfgFlag(1, c.kind, &out), 0u);
        EXPECT_EQ(out, c.value) << c.kind;
    }
    EXPECT_EQ(PlatformGetCfgFlag(1, 1, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(PlatformSlotCheckSession(), 0u);
}

} // namespace

namespace {

/* The built-in records with one item replaced (or left out without data). */
std::vector<u8> BuiltinWith(u32 id, const void *data, u32 length)
{
    u32 size = 0;
    const u8 *records = BuiltinRecords(&size);
    u8 *out = nullptr;
    const u32 n = CfgReplaceRecord(records, size, id, data, length, &out);
    // Copied into a vector so that the buffer from CfgReplaceRecord can be freed here and callers
    // have nothing to release.
    std::vector<u8> v(out, out + n);
    KoMemFree(&out);
    return v;
}

// The build must pass on the error of the item that failed: a missing item, a text too long for
// its field and a value that is present but not allowed each have their own code.
TEST(KoPlatCfgBuild, AFailingItemFailsTheBuild)
{
    std::vector<u8> longLabel;
    {
        const std::string text(40, 'L'); // more than the 31 characters of the field
        std::vector<u8> cells;
        // A text item holds one cell for each of three columns. All of them get the long text, so
        // the build meets it whatever language it is given.
        for (u8 column = 0; column < 3; ++column) {
            const std::vector<u8> cell = Cell(column, text);
            cells.insert(cells.end(), cell.begin(), cell.end());
        }
        longLabel = BuiltinWith(0x0001001Bu, cells.data(), (u32)cells.size());
    }
    // The four removed items come from different places in the configuration, and each is required
    // on its own. Product id 0 is the case of an item that is found and has the right length but
    // is still refused.
    const struct {
        const char *what;
        std::vector<u8> records;
        u32 rv;
    } cases[] = {
        {"no product id", BuiltinWith(KO_CFG_ID_PRODUCT_ID, nullptr, 0), KO_R_NOT_FOUND},
        {"no PIN cache place", BuiltinWith(0x00120007u, nullptr, 0), KO_R_NOT_FOUND},
        {"no default application", BuiltinWith(0x00110031u, nullptr, 0), KO_R_NOT_FOUND},
        {"no fingerprint limit", BuiltinWith(0x00140049u, nullptr, 0), KO_R_NOT_FOUND},
        {"label longer than its field", longLabel, KO_R_BUFFER_TOO_SMALL},
        {"product id 0", BuiltinWith(KO_CFG_ID_PRODUCT_ID, "\0\0\0\0", 4), KO_R_BAD_DATA},
    };
    for (const auto &c : cases) {
        BlkPlatCfgTag rec;
        // Every case starts from a zeroed record, so nothing from the case before can influence
        // the build.
        memset(&rec, 0, sizeof rec);
        EXPECT_EQ(KoPlatCfgBuild(c.records.data(), (u32)c.records.size(), KO_LANG_EN, &rec), c.rv)
            << c.what;
    }
    /* Without the device list the build still succeeds, with empty lists. */
    const std::vector<u8> noList = BuiltinWith(KO_CFG_ID_DEV_INCLUDE, nullptr, 0);
    BlkPlatCfgTag rec;
    memset(&rec, 0, sizeof rec);
    // Stops here on failure, since the counts and the text below mean something only after a
    // complete build.
    ASSERT_EQ(KoPlatCfgBuild(noList.data(), (u32)noList.size(), KO_LANG_EN, &rec), 0u);
    EXPECT_EQ(rec.blkDrvInitParam.m_hidInclude.m_u4Count, 0u);
    EXPECT_EQ(rec.blkDrvInitParam.m_ccidInclude.m_u4Count, 0u);
    /* In English the provider name is the English text. */
    EXPECT_STREQ(rec.szCspName, "Vorelin KoKey Cryptographic Service Provider");
}

} // namespace
