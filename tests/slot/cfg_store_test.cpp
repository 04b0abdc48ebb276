/* Configuration store: blob parsing, lookups, text expansion, edit helpers. */
#include "cfg_blob.h"
#include "ko/runtime.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace cfgtest;

namespace {

// An id has three parts: the low 16 bits are the index, the next four bits the type, and the table
// number sits above them. 0x00010002 is table 0, type 1 (text), index 2. 0x00020010 is table 0,
// type 2 (one byte), index 0x10.
constexpr u32 kKeyName = 0x00010002u;
constexpr u32 kPinMin = 0x00020010u;

/* A small table: three words, a number, a 16-bit and a 32-bit value, a raw value. */
std::vector<u8> SmallTable()
{
    // The order matters: FindsRecordsAndCells expects the raw record to be the last 12 bytes. The
    // columns of a text are English, Simplified Chinese and Traditional Chinese.
    std::vector<u8> b;
    AddText(b, kKeyName, {"KoKey", "KoKey", "KoKey"});
    AddText(b, 0x00010003u, {"PIN", "PIN码", "PIN碼"});
    AddText(b, 0x00010004u, {"User", "用户", "使用者"});
    AddNumber(b, kPinMin, 16, 1);
    AddNumber(b, 0x00030020u, 0xBEEF, 2);
    AddNumber(b, 0x00040021u, 0xFFFFFFF0u, 4);
    AddRecord(b, 0x00000022u, {0xDE, 0xAD, 0xBE, 0xEF});
    return b;
}

// The language number is not the column number: 0 and 1 trade places, 2 stays, and unknown numbers
// fall back to column 0, which is English.
TEST(CfgStore, LanguageNumbersMapToColumns)
{
    const struct {
        u32 language;
        u8 column;
    } cases[] = {{1, 0}, {0, 1}, {2, 2}, {3, 0}, {0xFFFFFFFFu, 0}};
    for (const auto &c : cases) {
        // Starts at a value that no case expects, so a call that returns 0 without writing the
        // column is noticed.
        u8 column = 0xFF;
        EXPECT_EQ(KoLang2CfgLang(c.language, &column), 0u);
        EXPECT_EQ(column, c.column) << c.language;
    }
}

TEST(CfgStore, OpensInTheSystemLanguageAndSwitchesColumns)
{
    // The temporary table is gone once this statement ends, so the reads below rely on the store
    // not going back to the caller's bytes.
    Store s(SmallTable());
    ASSERT_EQ(s.rv, 0u);
    EXPECT_EQ(s.Text(0x00010004u), "用户"); // the system language is Simplified Chinese
    ASSERT_EQ(KoCfgSetLangId(s.use, KO_LANG_ZH_TW), 0u);
    EXPECT_EQ(s.Text(0x00010004u), "使用者");
    ASSERT_EQ(KoCfgSetLangId(s.use, KO_LANG_EN), 0u);
    EXPECT_EQ(s.Text(0x00010004u), "User");
    EXPECT_EQ(KoCfgSetLangId(nullptr, 1), KO_R_INVALID_ARG);
    /* Numbers live in column 0 and read the same in every language. */
    for (u32 language : {0u, 1u, 2u}) {
        // The column changes with the language, yet a number must still be found in Traditional
        // Chinese, where no column 2 was ever written for it.
        ASSERT_EQ(KoCfgSetLangId(s.use, language), 0u);
        u32 v = 0;
        EXPECT_EQ(KoCfgGetU4(s.use, kPinMin, &v), 0u);
        EXPECT_EQ(v, 16u);
    }
}

// KoCfgGetU4 takes the one-, two- and four-byte types and widens the value. KoCfgGetU2 and
// KoCfgGetU1 take just their own width. An id of a type the reader does not take gives
// KO_R_INVALID_ARG, even when the item exists.
TEST(CfgStore, NumberReadersCheckTheIdType)
{
    Store s(SmallTable());
    ASSERT_EQ(s.rv, 0u);
    u32 v4 = 0;
    u16 v2 = 0;
    u8 v1 = 0;
    EXPECT_EQ(KoCfgGetU4(s.use, kPinMin, &v4), 0u);
    EXPECT_EQ(v4, 16u); // the byte widened
    // The value 16 would fit in two bytes, but the type in the id decides, not the value.
    EXPECT_EQ(KoCfgGetU2(s.use, kPinMin, &v2), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCfgGetU1(s.use, kPinMin, &v1), 0u);
    EXPECT_EQ(v1, 16u);
    EXPECT_EQ(KoCfgGetU2(s.use, 0x00030020u, &v2), 0u);
    EXPECT_EQ(v2, 0xBEEFu);
    EXPECT_EQ(KoCfgGetU4(s.use, 0x00030020u, &v4), 0u);
    EXPECT_EQ(v4, 0xBEEFu);
    EXPECT_EQ(KoCfgGetU4(s.use, 0x00040021u, &v4), 0u);
    EXPECT_EQ(v4, 0xFFFFFFF0u);
    EXPECT_EQ(KoCfgGetU1(s.use, 0x00040021u, &v1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCfgGetU4(s.use, kKeyName, &v4), KO_R_INVALID_ARG);    // a text
    EXPECT_EQ(KoCfgGetU4(s.use, 0x00000022u, &v4), KO_R_INVALID_ARG); // raw
    EXPECT_EQ(KoCfgGetU4(s.use, kPinMin, nullptr), KO_R_INVALID_ARG);
    /* Same table and index, another type: found, but refused as a mismatch. */
    EXPECT_EQ(KoCfgGetU4(s.use, 0x00040010u, &v4), KO_R_BAD_DATA);
    // Table 0 is in use but has no index 0x99. Absence has its own code, distinct from the type
    // mismatch above.
    EXPECT_EQ(KoCfgGetU4(s.use, 0x00040099u, &v4), KO_R_NOT_FOUND);
    EXPECT_EQ(KoCfgGetU4(s.use, 0x00740010u, &v4), KO_R_NOT_FOUND); // table 7 never used
}

// The length goes in as the room in the buffer and comes out as the size of the value. A null
// buffer asks for the size alone and succeeds, while a buffer that is too small fails but still
// reports the size needed.
TEST(CfgStore, RawValueFollowsTheTwoCallRule)
{
    Store s(SmallTable());
    ASSERT_EQ(s.rv, 0u);
    u32 length = 0;
    EXPECT_EQ(KoCfgGetValue(s.use, 0x00000022u, nullptr, &length), 0u);
    EXPECT_EQ(length, 4u);
    u8 small[2];
    // Set again before the call, because the size query left 4 here, which is more than this
    // buffer holds.
    length = sizeof small;
    EXPECT_EQ(KoCfgGetValue(s.use, 0x00000022u, small, &length), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    u8 value[8] = {0};
    length = sizeof value;
    EXPECT_EQ(KoCfgGetValue(s.use, 0x00000022u, value, &length), 0u);
    EXPECT_EQ(length, 4u);
    // Raw values carry no terminator, so exactly four bytes are compared.
    EXPECT_EQ(memcmp(value, "\xDE\xAD\xBE\xEF", 4), 0);
    EXPECT_EQ(KoCfgGetValue(nullptr, 0x00000022u, value, &length), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCfgGetValue(s.use, 0x00000022u, value, nullptr), KO_R_INVALID_ARG);
}

// Same protocol as for raw values, but the length counts the expanded text with its NUL, so a
// caller can allocate what the size query returns and call again.
TEST(CfgStore, TextFollowsTheTwoCallRule)
{
    Store s(SmallTable());
    ASSERT_EQ(s.rv, 0u);
    ASSERT_EQ(KoCfgSetLangId(s.use, KO_LANG_EN), 0u);
    u32 length = 0;
    EXPECT_EQ(KoCfgGetString(s.use, kKeyName, nullptr, &length), 0u);
    EXPECT_EQ(length, 6u); // "KoKey" and its NUL
    // Filled with a marker, so that a partial copy of "KoKey" into these three bytes would show as
    // a changed first character.
    char small[3] = {'x', 'x', 'x'};
    length = sizeof small;
    EXPECT_EQ(KoCfgGetString(s.use, kKeyName, small, &length), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(small[0], 'x'); // nothing handed over
    EXPECT_EQ(KoCfgGetString(s.use, kPinMin, small, &length), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCfgGetString(s.use, kKeyName, small, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCfgGetString(nullptr, kKeyName, small, &length), KO_R_INVALID_ARG);
    // The id has the text type but no record, so the lookup fails and the helper returns the code
    // as text.
    EXPECT_EQ(s.Text(0x00010099u), "<error E0600008>");
}

TEST(CfgStore, ExpandsReferences)
{
    std::vector<u8> b = SmallTable();
    // A reference is "$(0x", hexadecimal digits and ")". Texts are inserted in the current
    // language, numbers as unsigned decimals (0xBEEF gives 48879) and raw values byte for byte.
    // Whatever cannot be resolved stays in the text exactly as written and does not make the call
    // fail. A "$" that starts no reference is ordinary text, so "$$(0x00010002)$" keeps its first
    // and last characters.
    const struct {
        u32 id;
        const char *text;
        const char *expanded;
    } cases[] = {
        {0x00010040u, "Verify $(0x00010002) $(0x00010004) $(0x00010003)", "Verify KoKey User PIN"},
        {0x00010041u, "($(0x00020010)-16 chars)", "(16-16 chars)"},
        {0x00010042u, "max $(0x00040021)", "max 4294967280"}, // unsigned, never negative
        {0x00010043u, "w $(0x00030020)", "w 48879"},
        {0x00010044u, "$(0x0001000G) kept", "$(0x0001000G) kept"},             // not hexadecimal
        {0x00010045u, "$(0xZZ) and $(0x00010002", "$(0xZZ) and $(0x00010002"}, // no ')'
        {0x00010046u, "$(0x00010077) missing, rest kept", "$(0x00010077) missing, rest kept"},
        {0x00010047u, "$(0x) empty", "$(0x) empty"},
        {0x00010048u, "$(0x00040010) wrong type", "$(0x00040010) wrong type"},
        {0x00010049u, "$(0x00010002)$(0x00010002)", "KoKeyKoKey"},
        {0x0001004Au, "$(0x100010002) wide", "KoKey wide"}, // low 32 bits count
        {0x0001004Bu, "$$(0x00010002)$", "$KoKey$"},
        {0x0001004Cu, "raw $(0x00000022).", "raw \xDE\xAD\xBE\xEF."},
    };
    // The same text goes into the three columns, so the language affects just the items it refers
    // to.
    for (const auto &c : cases)
        AddText(b, c.id, {c.text, c.text, c.text});
    Store s(b);
    ASSERT_EQ(s.rv, 0u);
    // The store opens in Simplified Chinese, where the first case would pick up 用户 and PIN码
    // instead of User and PIN.
    ASSERT_EQ(KoCfgSetLangId(s.use, KO_LANG_EN), 0u);
    for (const auto &c : cases)
        EXPECT_EQ(s.Text(c.id), c.expanded) << c.text;
}

// One pass replaces the references present in the text, and those that the inserted texts bring
// along wait for the next pass. The limit of five is what ends a circular reference. Reaching it
// is not an error: the reference still left is returned as plain text.
TEST(CfgStore, ExpansionStopsAfterFivePasses)
{
    std::vector<u8> b;
    /* A chain of six references: level k refers to level k + 1. */
    for (u32 k = 1; k <= 6; ++k) {
        char text[64];
        // Level 1 becomes "L1>$(0x00010002)", level 6 points at item 7, which is the plain "end".
        snprintf(text, sizeof text, "L%u>$(0x%08X)", k, 0x00010000u | (k + 1));
        AddText(b, 0x00010000u | k, {text});
    }
    AddText(b, 0x00010007u, {"end"});
    /* A text that refers to itself grows by one copy per pass, then stops. */
    AddText(b, 0x00010010u, {"A$(0x00010010)"});
    /* One that doubles per pass outgrows its work buffer. */
    std::string doubling = "$(0x00010011)$(0x00010011)" + std::string(300, '.');
    // The text is 326 characters long, two references of 13 and 300 dots. A pass turns a length n
    // into 2n + 300, so it grows to 952, 2204 and then 4708, which is already more than the 4096
    // bytes that Text offers.
    AddText(b, 0x00010011u, {doubling});
    Store s(b);
    ASSERT_EQ(s.rv, 0u);
    // These records have a single cell, in column 0, so they have to be read in English.
    ASSERT_EQ(KoCfgSetLangId(s.use, KO_LANG_EN), 0u);
    // The first pass gives "L1>L2>$(0x00010003)" and the fifth brings in L6 with its own
    // reference, which no pass is left to replace.
    EXPECT_EQ(s.Text(0x00010001u), "L1>L2>L3>L4>L5>L6>$(0x00010007)");
    // One level less to go: the fourth pass brings in L6 and the fifth replaces its reference with
    // "end".
    EXPECT_EQ(s.Text(0x00010002u), "L2>L3>L4>L5>L6>end");
    // One A from the text itself and one from each of the five passes.
    EXPECT_EQ(s.Text(0x00010010u), "AAAAAA$(0x00010010)");
    EXPECT_EQ(s.Text(0x00010011u), "<error E0600005>");
}

// Each blob breaks one rule of the format, and KoCfgInit must refuse the whole blob rather than
// keep the records before the bad one. The cases build on sound records and spoil a single detail,
// so the refusal can be traced to that detail.
TEST(CfgStore, RefusesMalformedBlobs)
{
    std::vector<u8> twice = SmallTable();
    AddNumber(twice, kPinMin, 6, 1);
    std::vector<u8> sameIndexOtherType = SmallTable();
    // Differs from the PIN record in its type alone. Table and index together identify an item, so
    // two types cannot share them.
    AddNumber(sameIndexOtherType, 0x00040010u, 6, 4);
    std::vector<u8> sameColumn;
    {
        std::vector<u8> cells = Cell(0, "a");
        std::vector<u8> again = Cell(0, "b");
        cells.insert(cells.end(), again.begin(), again.end());
        AddRecord(sameColumn, kKeyName, cells);
    }
    std::vector<u8> shortRecord = SmallTable();
    // Eight zero bytes would form a complete header with id 0 and length 0, but no data byte
    // follows it.
    shortRecord.resize(shortRecord.size() + 8, 0); // an 8-byte tail
    std::vector<u8> longLength;
    AddNumber(longLength, kPinMin, 6, 1);
    // Byte 4 is the low byte of the record length, right after the four id bytes.
    longLength[4] = 2; // L says 2, one byte follows
    std::vector<u8> shortCell;
    {
        std::vector<u8> cell = Cell(0, "abc");
        // Byte 1 is the low byte of the cell length, which was 4 for "abc" and its NUL. The record
        // length around it stays correct, so the cell walk itself has to notice.
        cell[1] = 9; // M beyond the record
        AddRecord(shortCell, kKeyName, cell);
    }
    std::vector<u8> leftover;
    {
        std::vector<u8> cell = Cell(0, "abc");
        // A column byte and two bytes of a length, fewer than the five bytes a cell header takes.
        // AddRecord counts them in, so the record length is consistent.
        cell.insert(cell.end(), {1, 0, 0});
        AddRecord(leftover, kKeyName, cell);
    }
    std::vector<u8> tableEight;
    // Table 8, type 2, index 1, with the one-byte width that the type asks for. Just the table
    // number is out of range.
    AddNumber(tableEight, 0x00820001u, 1, 1);
    std::vector<u8> column64;
    AddRecord(column64, kKeyName, Cell(64, "x"));
    std::vector<u8> hugeLength;
    AddNumber(hugeLength, kPinMin, 6, 1);
    // A length of 0xFFFFFFFF plus the 8 header bytes wraps to 7 in 32 bits, so a bound check that
    // adds before comparing would let this record through.
    hugeLength[4] = hugeLength[5] = hugeLength[6] = hugeLength[7] = 0xFF;

    const struct {
        const char *what;
        std::vector<u8> blob;
    } cases[] = {
        {"same id twice", twice},
        {"same table and index, other type", sameIndexOtherType},
        {"same column twice", sameColumn},
        {"short record", shortRecord},
        {"record length beyond the blob", longLength},
        {"record length near 4 GiB", hugeLength},
        {"short cell", shortCell},
        {"bytes left over after the cells", leftover},
        {"table 8", tableEight},
        {"column 64", column64},
    };
    for (const auto &c : cases) {
        // A non-null start value proves that a failed open sets the handle to null instead of
        // leaving it untouched.
        KoCfgUse *use = reinterpret_cast<KoCfgUse *>(1);
        EXPECT_EQ(KoCfgInit(c.blob.data(), (u32)c.blob.size(), &use), KO_R_BAD_DATA) << c.what;
        EXPECT_EQ(use, nullptr) << c.what;
    }
    KoCfgUse *use = nullptr;
    // A null record pointer is refused even with length 0, unlike the valid pointer with length 0
    // further down.
    EXPECT_EQ(KoCfgInit(nullptr, 0, &use), KO_R_INVALID_ARG);
    EXPECT_EQ(KoCfgInit(twice.data(), 0, nullptr), KO_R_INVALID_ARG);
    /* An empty record area is a valid, empty store. */
    EXPECT_EQ(KoCfgInit(twice.data(), 0, &use), 0u);
    EXPECT_EQ(KoCfgRelease(use), 0u);
    EXPECT_EQ(KoCfgRelease(nullptr), 0u);
}

// These helpers work on raw bytes without an opened store. The finders return a pointer into the
// caller's area, or null when nothing matches or the input is too short to hold a match.
TEST(CfgEdit, FindsRecordsAndCells)
{
    const std::vector<u8> b = SmallTable();
    const u8 *r = CfgFindRecord(b.data(), (u32)b.size(), 0x00000022u);
    ASSERT_NE(r, nullptr);
    // Eight header bytes and four data bytes before the end, where the last record of SmallTable
    // starts.
    EXPECT_EQ(r, b.data() + b.size() - 12);
    EXPECT_EQ(CfgFindRecord(b.data(), (u32)b.size(), 0x00000023u), nullptr);
    EXPECT_EQ(CfgFindRecord(b.data(), 7, kKeyName), nullptr); // fewer than 8 bytes
    EXPECT_EQ(CfgFindRecord(nullptr, 100, kKeyName), nullptr);

    const u8 *text = CfgFindRecord(b.data(), (u32)b.size(), 0x00010003u);
    ASSERT_NE(text, nullptr);
    // The two low bytes of the length are enough here, as the three cells take 9 + 12 + 12 = 33
    // bytes.
    const u32 l = text[4] | text[5] << 8;
    // The cells start after the 8-byte record header, and the length passed covers the cells
    // alone.
    const u8 *cell = CfgFindCell(text + 8, l, 2);
    ASSERT_NE(cell, nullptr);
    // Skips the column byte and the four length bytes. The NUL stored with the text ends the
    // comparison.
    EXPECT_STREQ(reinterpret_cast<const char *>(cell + 5), "PIN碼");
    EXPECT_EQ(CfgFindCell(text + 8, l, 3), nullptr);
    /* A length that runs past the area ends the walk instead of overreading. */
    std::vector<u8> bad = Cell(0, "a");
    bad[1] = 0xFF;
    // Asks for column 1 because column 0 would match at once. To look further, the walk must step
    // over a cell that claims 255 bytes in a 7-byte area.
    EXPECT_EQ(CfgFindCell(bad.data(), (u32)bad.size(), 1), nullptr);

    EXPECT_STREQ(CfgFindChar("a$(b)", ')'), ")");
    EXPECT_EQ(CfgFindChar("abc", 'x'), nullptr);
    EXPECT_EQ(CfgFindChar(nullptr, 'x'), nullptr);
}

// Both encoders allocate the result, return its size and leave it to the caller to free with
// KoMemFree.
TEST(CfgEdit, EncodesRecordsAndCells)
{
    u8 *out = nullptr;
    EXPECT_EQ(CfgEncodeRecord(0x00020010u, "\x06", 1, &out), 9u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(memcmp(out, "\x10\x00\x02\x00\x01\x00\x00\x00\x06", 9), 0);
    KoMemFree(&out);
    // The caller counts the NUL in the data length: 1 column byte, 4 length bytes and 3 data bytes
    // make 8.
    EXPECT_EQ(CfgEncodeCell(2, "ab", 3, &out), 8u);
    ASSERT_NE(out, nullptr);
    // The literal is split because a hexadecimal escape takes as many digits as follow it, and
    // "\x00ab" would be read as one character.
    EXPECT_EQ(memcmp(out,
                     "\x02\x03\x00\x00\x00"
                     "ab\0",
                     8),
              0);
    KoMemFree(&out);
}

// A null data pointer with length 0 means removal, other data replaces the record or appends it
// when the id is absent. The input stays untouched and the result is a new block, also when the id
// to remove was not there.
TEST(CfgEdit, ReplacesRecords)
{
    std::vector<u8> a, bb;
    AddNumber(a, 0x00020001u, 1, 1);
    AddNumber(a, 0x00020002u, 2, 1);
    AddNumber(a, 0x00020003u, 3, 1);
    auto expect = [](std::initializer_list<std::pair<u32, u8>> items) {
        std::vector<u8> v;
        for (const auto &it : items)
            AddNumber(v, it.first, it.second, 1);
        return v;
    };
    const u8 nine = 9;
    const struct {
        const char *what;
        u32 id;
        const u8 *data;
        u32 length;
        std::vector<u8> result;
    } cases[] = {
        {"replace the middle", 0x00020002u, &nine, 1,
         expect({{0x00020001u, 1}, {0x00020002u, 9}, {0x00020003u, 3}})},
        {"append a new one", 0x00020004u, &nine, 1,
         expect({{0x00020001u, 1}, {0x00020002u, 2}, {0x00020003u, 3}, {0x00020004u, 9}})},
        {"remove one", 0x00020001u, nullptr, 0, expect({{0x00020002u, 2}, {0x00020003u, 3}})},
        {"remove an absent one", 0x00020009u, nullptr, 0, a},
    };
    for (const auto &c : cases) {
        u8 *out = nullptr;
        const u32 size = CfgReplaceRecord(a.data(), (u32)a.size(), c.id, c.data, c.length, &out);
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(std::vector<u8>(out, out + size), c.result) << c.what;
        KoMemFree(&out);
    }
    /* Removing the only record gives an allocated empty area. */
    std::vector<u8> one = expect({{0x00020001u, 1}});
    u8 *out = nullptr;
    // Size 0 with a non-null block, so the size alone does not tell whether there is something to
    // free.
    EXPECT_EQ(CfgReplaceRecord(one.data(), (u32)one.size(), 0x00020001u, nullptr, 0, &out), 0u);
    EXPECT_NE(out, nullptr);
    KoMemFree(&out);
    /* Neither records nor data. */
    EXPECT_EQ(CfgReplaceRecord(nullptr, 0, 0x00020001u, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
    /* Data into an empty area. */
    EXPECT_EQ(CfgReplaceRecord(nullptr, 0, 0x00020001u, &nine, 1, &out), 9u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<u8>(out, out + 9), expect({{0x00020001u, 9}}));
    KoMemFree(&out);
}

TEST(CfgEdit, ReplacesCells)
{
    std::vector<u8> cells = Cell(0, "en");
    const std::vector<u8> zh = Cell(1, "中");
    cells.insert(cells.end(), zh.begin(), zh.end());
    u8 *out = nullptr;
    // The new cell takes the place of the old one, so the Chinese cell stays second. Length 3 is
    // "EN" with its NUL.
    u32 size = CfgReplaceCell(cells.data(), (u32)cells.size(), 0, "EN", 3, &out);
    ASSERT_NE(out, nullptr);
    std::vector<u8> want = Cell(0, "EN");
    want.insert(want.end(), zh.begin(), zh.end());
    EXPECT_EQ(std::vector<u8>(out, out + size), want);
    KoMemFree(&out);
    /* The store reads the edited record. */
    size = CfgReplaceCell(cells.data(), (u32)cells.size(), 2, "繁", 4, &out);
    ASSERT_NE(out, nullptr);
    std::vector<u8> rec;
    AddRecord(rec, 0x00010005u, std::vector<u8>(out, out + size));
    KoMemFree(&out);
    Store s(rec);
    ASSERT_EQ(s.rv, 0u);
    ASSERT_EQ(KoCfgSetLangId(s.use, KO_LANG_ZH_TW), 0u);
    EXPECT_EQ(s.Text(0x00010005u), "繁");
    /* Removing the only cell leaves nothing. */
    const std::vector<u8> only = Cell(0, "x");
    // Unlike CfgReplaceRecord on its last record, an emptied cell area comes back as a null
    // pointer, with no block to free.
    EXPECT_EQ(CfgReplaceCell(only.data(), (u32)only.size(), 0, nullptr, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

// The reference has to start at the first character and end at the first ")", and what follows
// that is ignored. A "$" or "(" inside the name is refused, while an empty name is accepted.
TEST(CfgEdit, ParsesReferenceNames)
{
    const struct {
        const char *text;
        // Counts the characters of the name without a terminator: "0x00010002" has ten, so a room
        // of 10 passes and 9 fails.
        u32 room;
        u32 rv;
        const char *name;
    } cases[] = {
        {"$(0x00010002)", 16, 0, "0x00010002"},
        {"$(0x00010002) tail", 10, 0, "0x00010002"},
        {"$()", 16, 0, ""},
        {"$(0x00010002)", 9, KO_R_INVALID_ARG, nullptr}, // longer than the room
        {"$(a$b)", 16, KO_R_INVALID_ARG, nullptr},
        {"$(a(b)", 16, KO_R_INVALID_ARG, nullptr},
        {"$(abc", 16, KO_R_INVALID_ARG, nullptr}, // no closing ')'
        {"x$(a)", 16, KO_R_INVALID_ARG, nullptr},
        {"(a)", 16, KO_R_INVALID_ARG, nullptr},
    };
    for (const auto &c : cases) {
        char name[32];
        // Zeroed beforehand, so the name is terminated for the comparison in any case.
        memset(name, 0, sizeof name);
        EXPECT_EQ(CfgParseRefName(c.text, name, c.room), c.rv) << c.text;
        if (c.name) {
            EXPECT_STREQ(name, c.name) << c.text;
        }
    }
    EXPECT_EQ(CfgParseRefName(nullptr, nullptr, 0), KO_R_INVALID_ARG);
}

} // namespace
