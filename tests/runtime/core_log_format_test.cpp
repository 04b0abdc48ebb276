// A record's text comes out as the C library's vsnprintf would write it,
// whichever way it is formatted, and cut where vsnprintf cuts it.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "../../src/runtime/log/log_format.h"

namespace {

// Both formatters over the same arguments, into buffers of the same size
// filled with a marker, so that a byte written past the terminator shows.
struct Both {
    std::string ours, libc;
    size_t ourLength = 0;
    bool sameBytes = false;
};

Both Format(size_t size, const char *format, ...)
{
    char ours[5000], libc[5000];
    memset(ours, '#', sizeof ours);
    memset(libc, '#', sizeof libc);
    va_list a, b;
    va_start(a, format);
    va_copy(b, a);
    Both r;
    r.ourLength = KoLogFormat(ours, size, format, a);
    vsnprintf(libc, size, format, b);
    va_end(b);
    va_end(a);
    r.ours = ours;
    r.libc = libc;
    r.sameBytes = memcmp(ours, libc, sizeof ours) == 0;
    return r;
}

#define EXPECT_AS_LIBC(room, ...)                                                                  \
    do {                                                                                           \
        const Both both = Format(room, __VA_ARGS__);                                               \
        EXPECT_EQ(both.ours, both.libc) << #__VA_ARGS__;                                           \
        EXPECT_TRUE(both.sameBytes) << #__VA_ARGS__;                                               \
        EXPECT_EQ(both.ourLength, both.ours.size()) << #__VA_ARGS__;                               \
    } while (0)

TEST(LogFormat, DirectivesOfLoggingCalls)
{
    const size_t n = 4097;
    EXPECT_AS_LIBC(n, "u4Result = %08X", 0xE0600007u);
    EXPECT_AS_LIBC(n, "u4Result = %08X", 0u);
    EXPECT_AS_LIBC(n, "u4Result = %08X", 0xFFFFFFFFu);
    EXPECT_AS_LIBC(n, "plain text, no directive");
    EXPECT_AS_LIBC(n, "");
    EXPECT_AS_LIBC(n, "100%% of %u", 7u);
    EXPECT_AS_LIBC(n, "%d %i %d %d", 0, -1, INT_MIN, INT_MAX);
    EXPECT_AS_LIBC(n, "%u %x %X", UINT_MAX, 0xabcdefu, 0xabcdefu);
    EXPECT_AS_LIBC(n, "[%5d] [%-5d] [%05d] [%-05d] [%05d]", 42, 42, 42, 42, -42);
    EXPECT_AS_LIBC(n, "[%2d] [%02x] [%1u]", 12345, 0x1234u, 99u);
    EXPECT_AS_LIBC(n, "%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234567890abcdefUL);
    EXPECT_AS_LIBC(n, "%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ULL);
    EXPECT_AS_LIBC(n, "%zu %zd %zx", static_cast<size_t>(SIZE_MAX), static_cast<ssize_t>(-5),
                   static_cast<size_t>(4096));
    EXPECT_AS_LIBC(n, "%jd %ju %td", INTMAX_MIN, UINTMAX_MAX, static_cast<ptrdiff_t>(-3));
    EXPECT_AS_LIBC(n, "%hd %hu %hhd %hhu %hx", -70000, 70000u, 300, 300u, 0x12345u);
    EXPECT_AS_LIBC(n, "%s=%s", "name", "");
    EXPECT_AS_LIBC(n, "[%8s] [%-8s] [%2s]", "ab", "ab", "abcdef");
    EXPECT_AS_LIBC(n, "trailing %");
}

// Directives the fast pass leaves to the C library: the text is the same.
TEST(LogFormat, OtherDirectivesFallBack)
{
    const size_t n = 4097;
    int here = 0;
    EXPECT_AS_LIBC(n, "%p", static_cast<void *>(&here));
    EXPECT_AS_LIBC(n, "%.3f %e %g", 3.14159, 1e10, 0.5);
    EXPECT_AS_LIBC(n, "%c%c", 'o', 'k');
    EXPECT_AS_LIBC(n, "%.2s|%.0d|%.5d", "abc", 0, 42);
    EXPECT_AS_LIBC(n, "%*d|%-*s", 6, 7, 4, "x");
    EXPECT_AS_LIBC(n, "%+d % d %#x %#o %o", 5, 5, 255u, 8u, 8u);
    EXPECT_AS_LIBC(n, "%s", static_cast<const char *>(nullptr));
    EXPECT_AS_LIBC(n, "%ls", L"wide");
    // Directives handled and not, mixed: the arguments are walked once.
    EXPECT_AS_LIBC(n, "%u %s %c %08X", 1u, "two", '3', 0x4u);
}

// Cut after size - 1 characters, in the literal, a number or a string.
TEST(LogFormat, CutWhereTheLibraryCuts)
{
    const std::string text(5000, 'x');
    EXPECT_AS_LIBC(4097, "%s", text.c_str());
    EXPECT_AS_LIBC(4097, "%s tail %u", text.c_str(), 12345u);
    for (size_t size : {1, 2, 5, 11, 12, 13, 16}) {
        EXPECT_AS_LIBC(size, "u4Result = %08X", 0xE0600007u);
        EXPECT_AS_LIBC(size, "%-10s|", "ab");
        EXPECT_AS_LIBC(size, "[%010d]", -42);
    }
}

} // namespace
