// Hexadecimal text, scanners, id tables, wildcards, paths and character sets.
#include <gtest/gtest.h>
#include <iconv.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ko/runtime.h"

using Bytes = std::vector<u8>;

TEST(CoreHex, BytesToText)
{
    // Each byte gives two digits. The count returned leaves out the terminator, so 2 bytes return
    // 4 but occupy 5 characters.
    const u8 data[] = {0x0A, 0xFF};
    char out[8];
    EXPECT_EQ(KoHex2Asc(data, 2, out), 4u);
    EXPECT_STREQ(out, "0AFF");
    // Whole zero bytes are dropped from the front, not single digits: 00 00 01 00 becomes "0100".
    // A block of nothing but zeros gives empty text.
    const u8 lead[] = {0, 0, 0x01, 0x00};
    EXPECT_EQ(KoHex2AscNoZeroLeading(lead, 4, out), 4u);
    EXPECT_STREQ(out, "0100");
    EXPECT_EQ(KoHex2AscNoZeroLeading(lead, 2, out), 0u);
    EXPECT_STREQ(out, "");

    const u8 four[] = {0xDE, 0xAD, 0xBE, 0xEF};
    char text[16];
    // Here the size includes the terminator: 4 * 2 + 1 = 9. So 9 is an exact fit, and 8 is refused
    // with the needed 9 written back.
    u32 size = 9;
    EXPECT_EQ(KoHexToAscA(four, 4, text, &size), 0u);
    EXPECT_EQ(size, 9u);
    EXPECT_STREQ(text, "DEADBEEF");
    size = 8;
    // The text from the call above is cleared first, otherwise it would hide whether the refused
    // call wrote anything.
    memset(text, 0, sizeof(text));
    EXPECT_EQ(KoHexToAscA(four, 4, text, &size), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 9u);
    EXPECT_STREQ(text, "");
    // Without a buffer the call is a size query and succeeds, although the size passed in is 0.
    size = 0;
    EXPECT_EQ(KoHexToAscA(four, 4, nullptr, &size), 0u);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(KoHexToAscA(four, 0, text, &size), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHexToAscA(nullptr, 4, text, &size), KO_R_INVALID_ARG);
    EXPECT_EQ(KoHexToAscA(four, 4, text, nullptr), KO_R_INVALID_ARG);

    wchar_t wide[16];
    // The wide form counts characters, not bytes: 2 * 2 + 1 = 5.
    size = 16;
    EXPECT_EQ(KoHexToAscW(four, 2, wide, &size), 0u);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(wide, L"DEAD");
}

TEST(CoreHex, TextToBytes)
{
    u8 out[8] = {0};
    u32 len = 8;
    // A length of 0xFFFFFFFF means the text runs up to its terminator. Three digits do not form
    // whole bytes, so they are refused.
    EXPECT_EQ(KoAscToHexA("abc", 0xFFFFFFFF, out, &len), KO_R_BAD_DATA);
    len = 8;
    // Pairs are decoded from the left, so 0x12 is already stored when "G4" is refused, and the
    // length reports that one byte. Output can therefore change on failure, and callers must look
    // at the result first.
    EXPECT_EQ(KoAscToHexA("12G4", 0xFFFFFFFF, out, &len), KO_R_BAD_DATA);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(out[0], 0x12);
    len = 8;
    EXPECT_EQ(KoAscToHexA("a1B2c3", 4, out, &len), 0u); // only the first 4 characters
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xA1, 0xB2}));
    // Four digits make 2 bytes, so room for 1 is too little and the length comes back as 2.
    len = 1;
    EXPECT_EQ(KoAscToHexA("a1B2", 0xFFFFFFFF, out, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    len = 0;
    EXPECT_EQ(KoAscToHexA("a1B2", 0xFFFFFFFF, nullptr, &len), 0u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(KoAscToHexA("a1", 0, out, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoAscToHexA(nullptr, 2, out, &len), KO_R_INVALID_ARG);
    len = 8;
    EXPECT_EQ(KoAscToHexW(L"0aFf", 0xFFFFFFFF, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x0A, 0xFF}));

    // This older-style call takes no length and reports no error. A single digit at the end
    // becomes the high half of a last byte, so "1234A" gives 12 34 A0.
    EXPECT_EQ(KoAsc2Hex("1234A", out), 3u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x12, 0x34, 0xA0}));
    EXPECT_EQ(KoAsc2Hex("x1zz", out), 2u); // non-digits count as 0
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x01, 0x00}));

    EXPECT_EQ(KoIsHexrStringA("09afAF", 0xFFFFFFFF), 1u);
    EXPECT_EQ(KoIsHexrStringA("09ag", 0xFFFFFFFF), 0u);
    // The limit of 3 ends the check before the 'g'.
    EXPECT_EQ(KoIsHexrStringA("09ag", 3), 1u);
    // Empty text read up to its terminator passes, while an explicit length of 0 does not.
    EXPECT_EQ(KoIsHexrStringA("", 0xFFFFFFFF), 1u);
    EXPECT_EQ(KoIsHexrStringA("12", 0), 0u);
    EXPECT_EQ(KoIsHexrStringA(nullptr, 2), 0u);
    // Only the characters are checked, not their number. Three digits pass here, although
    // KoAscToHexA refuses an odd count.
    EXPECT_EQ(KoIsHexStringW(L"Ff0", 0xFFFFFFFF), 1u);
    EXPECT_EQ(KoIsHexStringW(L"F-0", 0xFFFFFFFF), 0u);
}

TEST(CoreText, Scanners)
{
    const char *t = " \t\x01\xC3xyz";
    EXPECT_STREQ(KoStrTrimLeftA(t), "xyz"); // bytes 80-FF are skipped too
    EXPECT_STREQ(KoStrTrimLeftA("   "), "");
    EXPECT_EQ(KoStrTrimLeftA(nullptr), nullptr);
    // A negative wide character is skipped like a blank. The result points into the text passed
    // in, here at the 'a' in place 3.
    const wchar_t w[] = {L' ', static_cast<wchar_t>(-5), L'\n', L'a', 0x4E2D, 0};
    EXPECT_EQ(KoStrTrimLeftW(w), w + 3);

    const char *s = "key=value;x";
    // The earliest match in the text wins, not the first character of the set: ';' is listed
    // first, but '=' comes sooner in the text.
    EXPECT_EQ(KoStrFindOneOfCharA(s, ";="), s + 3);
    EXPECT_EQ(KoStrFindOneOfCharA(s, "#"), nullptr);
    EXPECT_EQ(KoStrFindOneOfCharA(s, ""), nullptr);
    EXPECT_EQ(KoStrFindOneOfCharA("", "a"), nullptr);
    const wchar_t *ws = L"ab:c";
    EXPECT_EQ(KoStrFindOneOfCharW(ws, L":"), ws + 2);

    // The line ends before the first carriage return or line feed, and neither is counted. Text
    // without a line end counts in full.
    EXPECT_EQ(KoStrGetOneLineLengthA("abc\r\ndef"), 3u);
    EXPECT_EQ(KoStrGetOneLineLengthA("abc"), 3u);
    EXPECT_EQ(KoStrGetOneLineLengthW(L"ab\ncd"), 2u);
}

TEST(CoreText, IdTables)
{
    // The last entry, 0 with an empty name, closes the table. Id 2 appears twice and the first
    // entry is the one returned.
    const BlkIdNameTag names[] = {{1, "one"}, {2, "two"}, {2, "second two"}, {0, ""}};
    EXPECT_STREQ(KoFindNameViaId(2, names), "two");
    EXPECT_EQ(KoFindNameViaId(3, names), nullptr);
    EXPECT_EQ(KoFindIdViaName("two", names), 2u);
    // Names must match in full, so neither a shorter nor a longer form of "two" is found.
    EXPECT_EQ(KoFindIdViaName("tw", names), 0xFFFFFFFFu);
    EXPECT_EQ(KoFindIdViaName("twos", names), 0xFFFFFFFFu);

    // Value tables are closed by an entry of all ones, the same value that reports a failed
    // search. Value 20 belongs to ids 2 and 3, and the earlier entry wins.
    const BlkIdValueTag values[] = {{1, 10}, {2, 20}, {3, 20}, {0xFFFFFFFF, 0xFFFFFFFF}};
    EXPECT_EQ(KoFindValueViaId(2, values), 20u);
    EXPECT_EQ(KoFindValueViaId(4, values), 0xFFFFFFFFu);
    EXPECT_EQ(KoFindIdViaValue(20, values), 2u);
    EXPECT_EQ(KoFindIdViaValue(30, values), 0xFFFFFFFFu);

    char out[8];
    // Three characters and the terminator need 4 places. The refused call writes that 4 into size,
    // and the repeated call uses it as it stands.
    u32 size = 3;
    EXPECT_EQ(KoChar2Char("abc", out, &size), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(KoChar2Char("abc", out, &size), 0u);
    EXPECT_STREQ(out, "abc");
}

TEST(CoreText, CurrentPathIsTheProgramsDirectory)
{
    char out[4096];
    ASSERT_EQ(KoGetCurrentPath(out), 0u);
    char exe[4096] = {0};
    // readlink adds no terminator, so the array starts as zeros and the last byte is kept out of
    // its reach.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string dir(exe);
    // The final slash stays in the result: "/a/b/prog" becomes "/a/b/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    EXPECT_EQ(std::string(out), dir);
}

TEST(CoreText, VidPidFromDevicePath)
{
    // The first number fills the upper 16 bits and the second the lower: 2F3C and 0001 give
    // 0x2F3C0001. The row ending in "pid_01" fails because two digits are not enough.
    struct Case {
        const char *path;
        u32 result;
        u32 value;
    } cases[] = {
        {"\\\\?\\hid#VID_2F3C&PID_0001#7&1", 1, 0x2F3C0001},
        {"usb:vid_2f3c&pid_00a1", 1, 0x2F3C00A1},
        {"usb:vid_2f3c", 0, 0x2F3C0000},
        {"usb:vid_2f3c&pid_01", 0, 0x2F3C0000},
        {"nothing here", 0, 0},
    };
    for (const auto &c : cases) {
        u32 v = 0;
        EXPECT_EQ(KoGetVidPidFromName(c.path, &v), c.result) << c.path;
        // The value is compared only after success, so the numbers in the failing rows are not
        // checked.
        if (c.result) {
            EXPECT_EQ(v, c.value) << c.path;
        }
    }
    EXPECT_EQ(KoGetVidPidFromName(nullptr, nullptr), 0u);
}

TEST(CoreText, WildcardTable)
{
    // The pattern has to cover the whole text. Ignoring case also applies inside ranges, so 'b'
    // falls within [A-C] when icase is 1.
    struct Case {
        const char *pattern;
        const char *text;
        u32 icase;
        u32 match;
    } cases[] = {
        {"a*c", "abc", 0, 1},
        {"a*c", "ac", 0, 1},
        {"a*c", "ab", 0, 0},
        {"a**c", "axxc", 0, 1},
        {"[^0-9]x", "ax", 0, 1},
        {"[^0-9]x", "1x", 0, 0},
        {"[9-0]", "5", 0, 1}, // range in either order
        {"A?C", "abc", 1, 1},
        {"A?C", "abc", 0, 0},
        {"[A-C]", "b", 1, 1},
        {"[A-C]", "b", 0, 0},
        {"a\\*", "a*", 0, 1},
        {"a\\*", "ab", 0, 0},
        {"[\\]]", "]", 0, 1},
        {"[ab-]", "-", 0, 1},
        {"abc*", "abc", 0, 1},
        {"abc***", "abcdef", 0, 1},
        {"*.dat", "KoLog-1.dat", 0, 1},
        {"*.dat", "KoLog-1.dax", 0, 0},
        {"?", "", 0, 0},
        {"", "", 0, 1},
        {"*", "", 0, 1},
        {"*a*b", "xaxxb", 0, 1},
        {"[ab", "[ab", 0, 1}, // an unclosed set stands for itself
    };
    for (const auto &c : cases)
        EXPECT_EQ(KoStrMatch(c.pattern, c.text, c.icase), c.match)
            << c.pattern << " vs " << c.text << " icase " << c.icase;
    EXPECT_EQ(KoStrMatch(nullptr, "a", 0), 0u);
    EXPECT_EQ(KoStrMatch("a", nullptr, 0), 0u);
    // Both lengths bound the comparison: only "a*c" and "abc" take part, and the characters after
    // them must have no effect.
    EXPECT_EQ(KoStrMatchLen("a*cXX", 3, "abcYY", 3, 0), 1u);
}

namespace {

// The system's converter called directly, as an independent reference.
std::string Iconv(const char *from, const char *to, const std::string &in)
{
    // iconv_open takes the target set first, the reverse of this helper's own order, and reports
    // failure as -1 rather than null.
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 8, '\0');
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = &out[0];
    size_t dstLeft = out.size();
    EXPECT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv lowers dstLeft by what it writes, so the buffer size less dstLeft is the length of the
    // result.
    out.resize(out.size() - dstLeft);
    return out;
}

std::string ToGbk(const std::string &utf8, u32 *rc = nullptr)
{
    // The first call has no buffer and only asks for the size. The second gets exactly that many
    // bytes and must return the same number; no terminator is included.
    const u32 n = LinuxUtf8ToGbk(utf8.data(), static_cast<u32>(utf8.size()), nullptr, 0);
    if (rc)
        *rc = n;
    // The failure value has to be caught before it is used as a string length.
    if (n == 0xFFFFFFFFu)
        return {};
    std::string out(n, '\0');
    EXPECT_EQ(LinuxUtf8ToGbk(utf8.data(), static_cast<u32>(utf8.size()), &out[0], n), n);
    return out;
}

} // namespace

TEST(CoreCharset, Utf8AndGbkAgreeWithIconv)
{
    // Known GBK bytes of two common words.
    EXPECT_EQ(ToGbk("中文"), std::string("\xD6\xD0\xCE\xC4"));
    EXPECT_EQ(ToGbk("密码"), std::string("\xC3\xDC\xC2\xEB"));

    const std::string samples[] = {
        "USB Key 证书管理工具 v6.3",
        "请输入用户口令（PIN）：",
        "中华人民共和国网上银行数字证书，ASCII mixed 123!",
        "繁體中文與简体中文",
    };
    for (const auto &s : samples) {
        const std::string gbk = ToGbk(s);
        // A round trip alone would miss a mapping that is wrong in the same way in both
        // directions, so each step is also compared with iconv.
        EXPECT_EQ(gbk, Iconv("UTF-8", "GBK", s)) << s;
        std::string back(gbk.size() * 4, '\0');
        const u32 n = LinuxGbkToUtf8(gbk.data(), static_cast<u32>(gbk.size()), &back[0],
                                     static_cast<u32>(back.size()));
        // The test must stop here on failure, or the resize below would ask for nearly 4 GiB.
        ASSERT_NE(n, 0xFFFFFFFFu);
        back.resize(n);
        EXPECT_EQ(back, s);
        EXPECT_EQ(back, Iconv("GBK", "UTF-8", gbk));
    }
}

TEST(CoreCharset, RefusalsAndShortOutputs)
{
    const std::string s = "中文abc";
    const u32 need = LinuxUtf8ToGbk(s.data(), static_cast<u32>(s.size()), nullptr, 0);
    // Two Chinese characters take 2 bytes each in GBK and the three letters 1 each: 2 * 2 + 3 = 7.
    ASSERT_EQ(need, 7u);
    char out[16];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(LinuxUtf8ToGbk(s.data(), static_cast<u32>(s.size()), out, need - 1), 0xFFFFFFFFu);
    EXPECT_EQ(out[0], 'Z'); // nothing written
    EXPECT_EQ(LinuxUtf8ToGbk(nullptr, 4, out, 16), 0xFFFFFFFFu);
    EXPECT_EQ(LinuxUtf8ToGbk(s.data(), 0, out, 16), 0xFFFFFFFFu);
    EXPECT_EQ(LinuxUtf8ToGbk("\xE4\xB8", 2, out, 16), 0xFFFFFFFFu); // incomplete
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // 'b' would become part of it.
    EXPECT_EQ(LinuxUtf8ToGbk("a\xFF"
                             "b",
                             3, out, 16),
              0xFFFFFFFFu); // invalid
    // D6 is the first half of a two-byte GBK character, so on its own it is incomplete.
    EXPECT_EQ(LinuxGbkToUtf8("\xD6", 1, out, 16), 0xFFFFFFFFu);

    // code_convert itself: whole input or nothing, output bounded.
    EXPECT_EQ(code_convert("utf-8", "gbk", s.data(), static_cast<u32>(s.size()), out, 6),
              0xFFFFFFFFu);
    EXPECT_EQ(code_convert("utf-8", "no-such-set", "a", 1, out, 16), 0xFFFFFFFFu);
    const wchar_t wide[] = L"中a";
    // The input length is in bytes, hence the factor sizeof(wchar_t). The terminator is left out,
    // so the result is 2 + 1 = 3 bytes.
    EXPECT_EQ(code_convert("WCHAR_T", "gbk", reinterpret_cast<const char *>(wide),
                           2 * sizeof(wchar_t), out, 16),
              3u);
    EXPECT_EQ(std::string(out, 3), "\xD6\xD0"
                                   "a");
}
