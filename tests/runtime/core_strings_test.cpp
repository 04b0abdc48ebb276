// Bounded text and memory functions.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ko/runtime.h"

TEST(CoreStrings, Lengths)
{
    // Null counts as empty text here. The bounded forms stop at the limit, so "abc" with a limit
    // of 2 gives 2.
    EXPECT_EQ(KoStrlen(nullptr), 0u);
    EXPECT_EQ(KoStrlen("abc"), 3u);
    EXPECT_EQ(KoStrnlen("abc", 2), 2u);
    EXPECT_EQ(KoStrnlen("abc", 9), 3u);
    EXPECT_EQ(KoStrnlen("abc", 0), 0u);
    EXPECT_EQ(KoStrnlen(nullptr, 5), 0u);
    EXPECT_EQ(KoWcslen(L"abcd"), 4u);
    EXPECT_EQ(KoWcslen(nullptr), 0u);
    EXPECT_EQ(KoWcsnlen(L"abcd", 3), 3u);
}

TEST(CoreStrings, CopyCutsAndReports)
{
    // The size includes the terminator. "abcdef" needs 7 places, so size 6 stores "abcde" and
    // returns 0 for a cut copy; 1 means that the whole text fitted.
    struct Case {
        const char *text;
        u32 size;
        u32 result;
        const char *expect;
    } cases[] = {
        {"abcdef", 4, 0, "abc"},   {"abcdef", 7, 1, "abcdef"},
        {"abcdef", 6, 0, "abcde"}, {"", 1, 1, ""},
        {"x", 1, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        // The filler makes a missing terminator visible, since the comparison would run on into
        // the Z characters.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(KoStrCopy(buf, c.size, c.text), c.result) << c.text << "/" << c.size;
        EXPECT_STREQ(buf, c.expect);
    }
    char buf[4] = "zz";
    // Refused arguments leave the destination alone, unlike a cut copy, which stores what fits.
    EXPECT_EQ(KoStrCopy(buf, 0, "a"), 0u);
    EXPECT_EQ(KoStrCopy(buf, 4, nullptr), 0u);
    EXPECT_EQ(KoStrCopy(nullptr, 4, "a"), 0u);
    EXPECT_STREQ(buf, "zz");

    wchar_t w[4];
    EXPECT_EQ(KoWcsCopy(w, 4, L"abcdef"), 0u);
    EXPECT_STREQ(w, L"abc");
    EXPECT_EQ(KoWcsCopy(w, 4, L"ab"), 1u);
    EXPECT_STREQ(w, L"ab");
}

TEST(CoreStrings, CatCutsAndRefusesFullDestinations)
{
    char buf[8] = "ab";
    // The size is that of the whole destination, not the room left. "ab" in 4 places leaves room
    // for one more character and the terminator, so only "c" is added.
    EXPECT_EQ(KoStrCat(buf, 4, "cde"), 0u);
    EXPECT_STREQ(buf, "abc");
    char full[8] = "abcd";
    // There is no terminator within the first 4 places, so the destination counts as full and
    // stays untouched, although the array itself is larger.
    EXPECT_EQ(KoStrCat(full, 4, "x"), 0u);
    EXPECT_STREQ(full, "abcd");
    EXPECT_EQ(KoStrCat(full, 8, ""), 1u);
    // Four characters, three more and the terminator fill the 8 places exactly.
    EXPECT_EQ(KoStrCat(full, 8, "xyz"), 1u);
    EXPECT_STREQ(full, "abcdxyz");
    EXPECT_EQ(KoStrCat(full, 0, "x"), 0u);
    EXPECT_EQ(KoStrCat(nullptr, 8, "x"), 0u);

    wchar_t w[5] = L"ab";
    EXPECT_EQ(KoWcsCat(w, 5, L"cd"), 1u);
    EXPECT_STREQ(w, L"abcd");
    EXPECT_EQ(KoWcsCat(w, 5, L"e"), 0u);
}

TEST(CoreStrings, PrintfBoundary)
{
    char buf[6];
    EXPECT_EQ(KoStrPrintf(buf, 6, "%d%s", 12, "abc"), 1u); // exactly size - 1
    EXPECT_STREQ(buf, "12abc");
    // "123abc" needs 7 places, so it is cut to 5 characters plus the terminator and reported as 0.
    EXPECT_EQ(KoStrPrintf(buf, 6, "%d%s", 123, "abc"), 0u);
    EXPECT_STREQ(buf, "123ab");
    EXPECT_EQ(KoStrPrintf(buf, 0, "x"), 0u);
    EXPECT_EQ(KoStrPrintf(nullptr, 6, "x"), 0u);

    wchar_t w[4];
    EXPECT_EQ(KoWcsPrintf(w, 4, L"%d", 123), 1u);
    EXPECT_STREQ(w, L"123");
    EXPECT_EQ(KoWcsPrintf(w, 4, L"%d", 1234), 0u);
    // After a cut wide print only the terminator in the last place is checked, not the digits
    // before it.
    EXPECT_EQ(w[3], L'\0');
}

TEST(CoreStrings, TextComparisons)
{
    // Null compares as empty text: equal to "" and below any text that has characters.
    EXPECT_EQ(KoStrCmp(nullptr, ""), 0);
    EXPECT_LT(KoStrCmp(nullptr, "a"), 0);
    EXPECT_GT(KoStrCmp("b", "a"), 0);
    EXPECT_EQ(KoStrICmp("HeLLo", "hello"), 0);
    EXPECT_LT(KoStrICmp("abc", "ABD"), 0);
    EXPECT_EQ(KoWcsCmp(L"x", L"x"), 0);
    EXPECT_EQ(KoWcsICmp(L"ABC", L"abc"), 0);
    EXPECT_GT(KoWcsICmp(L"abd", L"ABC"), 0);
    EXPECT_EQ(KoWcsICmp(nullptr, L""), 0);
}

TEST(CoreStrings, MemCmpTable)
{
    // Only the sign is compared in this table. A null pointer counts as length 0 whatever length
    // comes with it, so null with length 5 equals an empty block.
    struct Case {
        const char *a;
        u32 aLen;
        const char *b;
        u32 bLen;
        int sign;
    } cases[] = {
        {"AB", 2, "AC", 2, -1},
        {"A", 1, "B", 1, -1},
        {"AB", 2, "ABC", 3, -1},
        {nullptr, 5, "", 0, 0},
        {"AB", 2, "AB", 2, 0},
        {"B", 1, nullptr, 0, 1},
        {"", 0, "B", 1, -1},
        {"\xF0", 1, "\x01", 1, 1}, // bytes are unsigned
        // Equal prefixes, lengths 2 GiB or more apart: the sign must survive
        // the 32-bit result (only the shorter length is ever read).
        {"AB", 0xFFFFFFFFu, "A", 1, 1},
        {"A", 1, "AB", 0xFFFFFFFFu, -1},
    };
    for (const auto &c : cases) {
        const i32 r = KoMemCmp(c.a, c.aLen, c.b, c.bLen);
        // This reduces the result to -1, 0 or 1; a result of 5, for example, gives 1 - 0 = 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << c.b;
    }
    // Here the exact values matter: a shorter block with an equal prefix gives -1, and differing
    // bytes give their difference, 'A' - 'C' = -2.
    EXPECT_EQ(KoMemCmp("AB", 2, "ABC", 3), -1);
    EXPECT_EQ(KoMemCmp("A", 1, "C", 1), 'A' - 'C');
}

TEST(CoreStrings, MemICmp)
{
    EXPECT_EQ(KoMemICmp("abc", 3, "ABc", 3), 0);
    EXPECT_NE(KoMemICmp("OID,", 4, "OID.", 4), 0);
    EXPECT_EQ(KoMemICmp("oid.", 4, "OID.", 4), 0);
    EXPECT_EQ(KoMemICmp("a", 1, "c", 1), 'a' - 'c');
}

TEST(CoreStrings, BoundedMoves)
{
    char buf[8] = "abcdefg";
    // Source and destination overlap. A plain forward copy would read bytes it had just written
    // and give "aaaaefg". The limit of 7 is the room from buf + 1 to the end of the array.
    EXPECT_EQ(KoMemMove(buf + 1, 7, buf, 3), 1u);
    EXPECT_STREQ(buf, "aabcefg");
    EXPECT_EQ(KoMemMove(buf, 2, "xyz", 3), 0u);
    EXPECT_STREQ(buf, "aabcefg");
    // Moving nothing succeeds even with null pointers, while a null source with a length of 1 is
    // refused.
    EXPECT_EQ(KoMemMove(nullptr, 0, nullptr, 0), 1u);
    EXPECT_EQ(KoMemMove(buf, 8, nullptr, 1), 0u);

    wchar_t w[4] = L"abc";
    // Sizes and counts are in wide characters, not bytes. No terminator is added, so the old 'c'
    // stays behind "xy".
    EXPECT_EQ(KoWMemMove(w, 4, L"xy", 2), 1u);
    EXPECT_STREQ(w, L"xyc");
    EXPECT_EQ(KoWMemMove(w, 1, L"xy", 2), 0u);
    EXPECT_EQ(KoWMemCopy(w, 4, L"pq", 2), 1u);
    EXPECT_STREQ(w, L"pqc");
    EXPECT_EQ(KoWMemCopy(w, 1, L"pq", 2), 0u);
    EXPECT_EQ(w[0], 0); // refused copy zero-fills
}

TEST(CoreStrings, CaseConversion)
{
    char t[] = "abcDEF\xE9";
    // The second argument limits how many characters are converted, and the result is the pointer
    // passed in. The byte E9 lies outside ASCII and must survive both directions.
    EXPECT_EQ(KoStrUpper(t, 2), t);
    EXPECT_STREQ(t, "ABcDEF\xE9");
    // The limit of 100 is longer than the text, so the conversion has to end at the terminator.
    KoStrUpper(t, 100);
    EXPECT_STREQ(t, "ABCDEF\xE9");
    KoStrLower(t, 3);
    EXPECT_STREQ(t, "abcDEF\xE9");
    KoStrLower(t, 0);
    EXPECT_STREQ(t, "abcDEF\xE9");
    EXPECT_EQ(KoStrUpper(nullptr, 3), nullptr);

    // In Unicode 0x101 does have an upper-case form, 0x100, so a conversion using full Unicode
    // rules would fail this test.
    wchar_t w[] = {L'a', 0x101, L'b', 0x4E2D, 0};
    KoWcsUpper(w, 10);
    EXPECT_EQ(w[0], L'A');
    EXPECT_EQ(w[1], 0x101); // above 255: unchanged
    EXPECT_EQ(w[2], L'B');
    EXPECT_EQ(w[3], 0x4E2D);
    KoWcsLower(w, 1);
    EXPECT_EQ(w[0], L'a');
    EXPECT_EQ(w[2], L'B');
}

TEST(CoreStrings, Tokenise)
{
    char text[] = "a,,b;c";
    char *pos = nullptr;
    std::string got;
    // The first call passes the text and later ones pass null, with pos carrying the place between
    // them. The double comma yields no empty token.
    for (char *tok = KoStrTok(text, ",;", &pos); tok; tok = KoStrTok(nullptr, ",;", &pos))
        got += std::string(tok) + "|";
    EXPECT_EQ(got, "a|b|c|");
    char *none = nullptr;
    // With neither a text nor a saved position there is nothing to continue, so the result is
    // null.
    EXPECT_EQ(KoStrTok(nullptr, ",", &none), nullptr);
    EXPECT_EQ(KoStrTok(text, nullptr, &pos), nullptr);
    EXPECT_EQ(KoStrTok(text, ",", nullptr), nullptr);
}
