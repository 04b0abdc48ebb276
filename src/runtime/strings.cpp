// Bounded text and memory functions used instead of the unbounded ones of
// the system library; every one accepts null arguments.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include "ko/runtime.h"

namespace {

// The POSIX locale's case tables: only ASCII letters change.
inline int AsciiUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
inline int AsciiLower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Copies at most size - 1 characters and always terminates. The size must be at least 1, or size -
// 1 would wrap. Returns 1 only if all len characters fit: with size 4, "abc" gives 1, while "abcd"
// stores "abc" and gives 0.
template <class C>
u32 BoundedCopy(C *dst, u64 size, const C *text, size_t len)
{
    const size_t n = len < size - 1 ? len : size - 1;
    memmove(dst, text, n * sizeof(C));
    dst[n] = 0;
    return n == len ? 1u : 0u;
}

// A null pointer or zero length counts as empty and sorts before anything else. When the common
// prefix matches, the length difference decides: lengths 5 and 3 give 2.
template <class C>
i32 MemCompare(const void *a, u32 aLen, const void *b, u32 bLen, bool ignoreCase)
{
    const bool aEmpty = !a || aLen == 0;
    const bool bEmpty = !b || bLen == 0;
    if (aEmpty && bEmpty)
        return 0;
    if (aEmpty)
        return -1;
    if (bEmpty)
        return 1;
    const u8 *p = static_cast<const u8 *>(a);
    const u8 *q = static_cast<const u8 *>(b);
    const u32 n = aLen < bLen ? aLen : bLen;
    for (u32 i = 0; i < n; ++i) {
        if (p[i] == q[i])
            continue;
        if (ignoreCase && AsciiUpper(p[i]) == AsciiUpper(q[i]))
            continue;
        return static_cast<i32>(p[i]) - static_cast<i32>(q[i]);
    }
    // Lengths apart by 2 GiB or more would wrap in 32 bits: keep the sign.
    const i64 diff = static_cast<i64>(aLen) - static_cast<i64>(bLen);
    // Lengths 0xFFFFFFFF and 1 differ by 4294967294, which is returned as INT32_MAX.
    if (diff > INT32_MAX)
        return INT32_MAX;
    if (diff < INT32_MIN)
        return INT32_MIN;
    return static_cast<i32>(diff);
}

} // namespace

extern "C" {

KO_API u32 KoStrlen(const char *text) { return text ? static_cast<u32>(strlen(text)) : 0; }
KO_API u32 KoWcslen(const wchar_t *text) { return text ? static_cast<u32>(wcslen(text)) : 0; }

// Reads no further than maximum, so the text may lack a terminator; the result is then maximum
// itself.
KO_API u32 KoStrnlen(const char *text, u32 maximum)
{
    return text ? static_cast<u32>(strnlen(text, maximum)) : 0;
}

KO_API u32 KoWcsnlen(const wchar_t *text, u32 maximum)
{
    return text ? static_cast<u32>(wcsnlen(text, maximum)) : 0;
}

// Returns 1 for a complete copy and 0 for a truncated one or refused arguments; a refusal leaves
// dst untouched. Scanning stops at size characters, which is enough to tell that the text does not
// fit.
KO_API u32 KoStrCopy(char *dst, u64 size, const char *text)
{
    if (!dst || !text || size == 0)
        return 0;
    return BoundedCopy(dst, size, text, strnlen(text, size));
}

// The size counts wchar_t elements, not bytes.
KO_API u32 KoWcsCopy(wchar_t *dst, u64 size, const wchar_t *text)
{
    if (!dst || !text || size == 0)
        return 0;
    return BoundedCopy(dst, size, text, wcsnlen(text, size));
}

// The size is that of the whole dst buffer, not of the space left in it. Empty text succeeds
// before dst is examined.
KO_API u32 KoStrCat(char *dst, u64 size, const char *text)
{
    if (!dst || !text || size == 0)
        return 0;
    if (text[0] == '\0')
        return 1;
    const size_t cur = strnlen(dst, size);
    // No terminator within size means there is no end to append at, so dst stays as it is.
    if (cur >= size)
        return 0;
    // With size 8 and "hello" in dst, 3 places are left: "ab" fits, while "abc" is cut to "ab" and
    // returns 0.
    return BoundedCopy(dst + cur, size - cur, text, strnlen(text, size));
}

KO_API u32 KoWcsCat(wchar_t *dst, u64 size, const wchar_t *text)
{
    if (!dst || !text || size == 0)
        return 0;
    if (text[0] == L'\0')
        return 1;
    const size_t cur = wcsnlen(dst, size);
    // As in KoStrCat, an unterminated dst is refused unchanged; here the counts are in wchar_t.
    if (cur >= size)
        return 0;
    return BoundedCopy(dst + cur, size - cur, text, wcsnlen(text, size));
}

// Returns 1 only when the whole text fits. The caller still owns args and must call va_end on it.
KO_API u32 KoStrVPrintf(char *buffer, u64 size, const char *format, va_list args)
{
    if (!buffer || size == 0 || !format)
        return 0;
    const int n = vsnprintf(buffer, size, format, args);
    // Keeps the buffer terminated even when formatting fails.
    buffer[size - 1] = '\0';
    // The count n is the full length the text needed, without terminator: "abcd" into size 4 gives
    // n = 4, hence 0.
    return (n >= 0 && static_cast<u64>(n) < size) ? 1u : 0u;
}

KO_API u32 KoStrPrintf(char *buffer, u64 size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const u32 r = KoStrVPrintf(buffer, size, format, args);
    va_end(args);
    return r;
}

KO_API u32 KoWcsVPrintf(wchar_t *buffer, u64 size, const wchar_t *format, va_list args)
{
    if (!buffer || size == 0 || !format)
        return 0;
    // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, so
    // truncation shows up as n < 0.
    const int n = vswprintf(buffer, size, format, args);
    buffer[size - 1] = L'\0';
    return (n >= 0 && static_cast<u64>(n) < size) ? 1u : 0u;
}

KO_API u32 KoWcsPrintf(wchar_t *buffer, u64 size, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    const u32 r = KoWcsVPrintf(buffer, size, format, args);
    va_end(args);
    return r;
}

// Null compares as an empty string, so null and "" are equal.
KO_API i32 KoStrCmp(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : ""); }

// Bytes are read as unsigned, so those above 127 sort after ASCII. If the folded bytes are equal
// and *p is zero, *q is zero as well, so neither pointer runs past its end. "Abc" against "abD"
// gives 'c' - 'd' = -1.
KO_API i32 KoStrICmp(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a ? a : "");
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b ? b : "");
    for (;; ++p, ++q) {
        const int d = AsciiLower(*p) - AsciiLower(*q);
        if (d || !*p)
            return d;
    }
}

KO_API i32 KoWcsCmp(const wchar_t *a, const wchar_t *b) { return wcscmp(a ? a : L"", b ? b : L""); }

KO_API i32 KoWcsICmp(const wchar_t *a, const wchar_t *b)
{
    const wchar_t *p = a ? a : L"";
    const wchar_t *q = b ? b : L"";
    for (;; ++p, ++q) {
        const wchar_t x = (*p >= L'A' && *p <= L'Z') ? *p - L'A' + L'a' : *p;
        const wchar_t y = (*q >= L'A' && *q <= L'Z') ? *q - L'A' + L'a' : *q;
        // Compared instead of subtracted, since a difference of two wide characters may not fit
        // the result.
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

KO_API i32 KoMemCmp(const void *a, u32 aLen, const void *b, u32 bLen)
{
    return MemCompare<u8>(a, aLen, b, bLen, false);
}

KO_API i32 KoMemICmp(const void *a, u32 aLen, const void *b, u32 bLen)
{
    return MemCompare<u8>(a, aLen, b, bLen, true);
}

// Zero length succeeds before the pointers are checked, even with null ones. A destination that is
// too small is refused whole, never partly filled, and the ranges may overlap.
KO_API u32 KoMemMove(void *dst, u32 dstSize, const void *src, u32 length)
{
    if (length == 0)
        return 1;
    if (!dst || !src || dstSize < length)
        return 0;
    memmove(dst, src, length);
    return 1;
}

// Both dstSize and length count wchar_t elements.
KO_API u32 KoWMemMove(wchar_t *dst, u32 dstSize, const wchar_t *src, u32 length)
{
    if (length == 0)
        return 1;
    if (!dst || !src || dstSize < length)
        return 0;
    wmemmove(dst, src, length);
    return 1;
}

// Turns KoMemCpy's status code into the 1 or 0 that the functions here return.
KO_API u32 KoMemCopy(void *dst, u32 dstSize, const void *src, u32 length)
{
    return KoMemCpy(dst, dstSize, src, length) == KO_R_OK ? 1u : 0u;
}

KO_API u32 KoWMemCopy(wchar_t *dst, u32 dstSize, const wchar_t *src, u32 length)
{
    const u32 maxChars = 0xFFFFFFFFu / sizeof(wchar_t);
    // Beyond this the byte count would wrap in 32 bits: with a 4-byte wchar_t, 0x40000000
    // characters would become 0 bytes.
    if (length > maxChars)
        return 0;
    // An oversized destination is capped, not refused: the cap still covers any length that passed
    // the check above.
    const u32 sizeBytes =
        dstSize > maxChars ? maxChars * sizeof(wchar_t) : dstSize * sizeof(wchar_t);
    return KoMemCpy(dst, sizeBytes, src, length * sizeof(wchar_t)) == KO_R_OK ? 1u : 0u;
}

// Changes the text in place, stopping at the terminator or after count characters, and returns the
// same pointer.
KO_API char *KoStrUpper(char *text, u32 count)
{
    if (!text)
        return text;
    const size_t n = strnlen(text, count);
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>(AsciiUpper(static_cast<u8>(text[i])));
    return text;
}

KO_API char *KoStrLower(char *text, u32 count)
{
    if (!text)
        return text;
    const size_t n = strnlen(text, count);
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>(AsciiLower(static_cast<u8>(text[i])));
    return text;
}

KO_API wchar_t *KoWcsUpper(wchar_t *text, u32 count)
{
    if (!text)
        return text;
    const size_t n = wcsnlen(text, count);
    // Characters outside the tested range are skipped; within it only a to z change, so 233 stays
    // 233.
    for (size_t i = 0; i < n; ++i)
        if (text[i] >= -128 && text[i] <= 255)
            text[i] = AsciiUpper(text[i]);
    return text;
}

KO_API wchar_t *KoWcsLower(wchar_t *text, u32 count)
{
    if (!text)
        return text;
    const size_t n = wcsnlen(text, count);
    for (size_t i = 0; i < n; ++i)
        if (text[i] >= -128 && text[i] <= 255)
            text[i] = AsciiLower(text[i]);
    return text;
}

// Pass the text on the first call, then null with the same position for each further token. The
// text is modified: delimiters are overwritten with terminators. Runs of delimiters count as one,
// so "a,,b" split at "," yields "a", "b", then null.
KO_API char *KoStrTok(char *text, const char *delimiters, char **position)
{
    if (!position || !delimiters)
        return nullptr;
    // With null text strtok_r continues from *position, so that must not be null as well. A caller
    // starting with null text must therefore have set *position.
    if (!text && !*position)
        return nullptr;
    return strtok_r(text, delimiters, position);
}

} // extern "C"
