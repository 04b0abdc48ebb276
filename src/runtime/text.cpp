// Small text scanners, id-table lookups, wildcard matching, the program's
// directory and the USB ids in a device path.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ko/runtime.h"

namespace {

// Searches text and tables and keeps no state between calls. The narrow and wide exports share
// templates that differ only in character type. Pointers returned into text or a table are
// borrowed from the caller's storage, even where const is cast away. Wildcard matching runs from
// KoStrMatch through KoStrMatchLen into a Matcher, whose Match walks the text and asks One about
// each pattern item; One turns to SetEnd and InSet for bracketed sets.
inline int Lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Views a pattern it does not own. Bytes are unsigned so that set ranges order values above 127
// after ASCII.
struct Matcher {
    const unsigned char *pat;
    size_t plen;
    bool icase;

    int Fold(int c) const { return icase ? Lower(c) : c; }

    // Index of the ']' closing the set that starts at pos ('['), or plen.
    size_t SetEnd(size_t pos) const
    {
        size_t i = pos + 1;
        if (i < plen && pat[i] == '^')
            ++i;
        // A backslash hides the next character, so in [a\]b] the set ends at index 5. A ']' right
        // after '[' or '[^' closes the set at once: [] matches nothing and [^] any character.
        while (i < plen && pat[i] != ']')
            i += (pat[i] == '\\' && i + 1 < plen) ? 2 : 1;
        return i;
    }

    bool InSet(size_t pos, size_t end, int c) const
    {
        size_t i = pos + 1;
        bool invert = false;
        if (i < end && pat[i] == '^') {
            invert = true;
            ++i;
        }
        bool hit = false;
        c = Fold(c);
        while (i < end) {
            if (pat[i] == '\\' && i + 1 < end)
                ++i;
            int lo = Fold(pat[i++]);
            int hi = lo;
            // A '-' makes a range only with a character after it: in [a-] it stands for itself.
            if (i + 1 < end && pat[i] == '-') {
                ++i;
                if (pat[i] == '\\' && i + 1 < end)
                    ++i;
                hi = Fold(pat[i++]);
                // Reversed bounds are swapped, so [z-a] equals [a-z].
                if (lo > hi) {
                    const int t = lo;
                    lo = hi;
                    hi = t;
                }
            }
            if (c >= lo && c <= hi)
                hit = true;
        }
        return hit != invert;
    }

    // Matches one text character against the item at pos; sets its width.
    bool One(size_t pos, int c, size_t *width) const
    {
        const int p = pat[pos];
        if (p == '?') {
            *width = 1;
            return true;
        }
        // A backslash that ends the pattern falls through and matches itself.
        if (p == '\\' && pos + 1 < plen) {
            *width = 2;
            return Fold(pat[pos + 1]) == Fold(c);
        }
        if (p == '[') {
            const size_t end = SetEnd(pos);
            if (end < plen) {
                *width = end - pos + 1;
                return InSet(pos, end, c);
            }
            // An unclosed '[' stands for itself.
        }
        *width = 1;
        return Fold(p) == Fold(c);
    }

    // Lets each star take nothing first and backs up only to the latest one, since a longer take
    // by an earlier star cannot help once a later star was reached. For *ab on aab, 'b' fails on
    // the second 'a', the star then takes one character and the rest matches.
    bool Match(const unsigned char *text, size_t tlen) const
    {
        size_t p = 0, t = 0;
        size_t starP = SIZE_MAX, starT = 0;
        while (t < tlen) {
            if (p < plen && pat[p] == '*') {
                while (p < plen && pat[p] == '*')
                    ++p;
                starP = p;
                starT = t;
                continue;
            }
            size_t width = 0;
            if (p < plen && One(p, text[t], &width)) {
                p += width;
                ++t;
                continue;
            }
            if (starP == SIZE_MAX)
                return false;
            p = starP;
            t = ++starT;
        }
        // Stars left over match nothing; any other leftover item fails, so the pattern must cover
        // the whole text.
        while (p < plen && pat[p] == '*')
            ++p;
        return p == plen;
    }
};

template <class C>
C *TrimLeft(const C *text, bool (*skip)(C))
{
    if (!text)
        return nullptr;
    while (*text && skip(*text))
        ++text;
    return const_cast<C *>(text);
}

// Read as signed, bytes 0x80 to 0xFF are negative and get skipped along with control characters
// and spaces, whatever the sign of plain char.
bool SkipNarrow(char c) { return static_cast<signed char>(c) <= 32; }
bool SkipWide(wchar_t c) { return static_cast<i32>(c) <= 32; } // negative or 1..32

template <class C>
C *FindOneOf(const C *text, const C *set)
{
    if (!text || !set || !*set)
        return nullptr;
    // Text order decides, not set order: "a,b;c" with ";," stops at the comma.
    for (; *text; ++text)
        for (const C *s = set; *s; ++s)
            if (*s == *text)
                return const_cast<C *>(text);
    return nullptr;
}

template <class C>
u32 LineLength(const C *text)
{
    if (!text)
        return 0;
    u32 n = 0;
    while (text[n] && text[n] != '\n' && text[n] != '\r')
        ++n;
    return n;
}

// Four characters after a tag read as a hexadecimal number.
bool ReadId(const char *at, u32 *value)
{
    for (int i = 0; i < 4; ++i)
        if (!at[i])
            return false;
    // The terminated copy keeps strtoul from reading on into later digits. It stops at the first
    // non-hex character: "12zz" gives 0x12 and still counts as read.
    char digits[5] = {at[0], at[1], at[2], at[3], 0};
    *value = static_cast<u32>(strtoul(digits, nullptr, 16));
    return true;
}

} // namespace

extern "C" {

KO_API char *KoStrTrimLeftA(const char *text) { return TrimLeft<char>(text, SkipNarrow); }
KO_API wchar_t *KoStrTrimLeftW(const wchar_t *text) { return TrimLeft<wchar_t>(text, SkipWide); }

KO_API char *KoStrFindOneOfCharA(const char *text, const char *set) { return FindOneOf(text, set); }
KO_API wchar_t *KoStrFindOneOfCharW(const wchar_t *text, const wchar_t *set)
{
    return FindOneOf(text, set);
}

KO_API u32 KoStrGetOneLineLengthA(const char *text) { return LineLength(text); }
KO_API u32 KoStrGetOneLineLengthW(const wchar_t *text) { return LineLength(text); }

KO_API const char *KoFindNameViaId(u32 id, const BlkIdNameTag *table)
{
    if (!table)
        return nullptr;
    for (; table->szName[0]; ++table)
        if (table->u4Id == id)
            return table->szName;
    return nullptr;
}

KO_API u32 KoFindIdViaName(const char *name, const BlkIdNameTag *table)
{
    if (!name || !table)
        return 0xFFFFFFFFu;
    const size_t len = strlen(name);
    for (; table->szName[0]; ++table) {
        // A name may fill its field with no terminator, so the length is bounded by the field.
        const size_t n = strnlen(table->szName, sizeof(table->szName));
        if (n == len && memcmp(table->szName, name, n) == 0)
            return table->u4Id;
    }
    return 0xFFFFFFFFu;
}

KO_API u32 KoFindValueViaId(u32 id, const BlkIdValueTag *table)
{
    if (!table)
        return 0xFFFFFFFFu;
    // Only a pair with both halves 0xFFFFFFFF ends the table; an entry with one such half is still
    // compared.
    for (; !(table->u4Id == 0xFFFFFFFFu && table->u4Value == 0xFFFFFFFFu); ++table)
        if (table->u4Id == id)
            return table->u4Value;
    return 0xFFFFFFFFu;
}

KO_API u32 KoFindIdViaValue(u32 value, const BlkIdValueTag *table)
{
    if (!table)
        return 0xFFFFFFFFu;
    for (; !(table->u4Id == 0xFFFFFFFFu && table->u4Value == 0xFFFFFFFFu); ++table)
        if (table->u4Value == value)
            return table->u4Id;
    return 0xFFFFFFFFu;
}

KO_API u32 KoChar2Char(const char *text, char *out, u32 *ioSize)
{
    return KoGetReturnString(text, KoStrlen(text), out, ioSize);
}

KO_API u32 KoGetCurrentPath(char *out)
{
    if (!out)
        return KO_FAIL(KO_R_INVALID_ARG);
    char link[4096] = {0};
    const ssize_t n = readlink("/proc/self/exe", link, 4095);
    // A count of 4095 may mean a cut path, so it is refused; readlink adds no terminator either.
    if (n <= 0 || n >= 4095)
        return KO_FAIL(KO_R_NO_MEMORY);
    link[n] = '\0';
    // The slash is kept: /opt/ko/app gives /opt/ko/. The caller's buffer must have room for up to
    // 4095 bytes, as no size is passed.
    char *slash = strrchr(link, '/');
    if (slash)
        slash[1] = '\0';
    memcpy(out, link, strlen(link) + 1);
    return KO_R_OK;
}

KO_API u32 KoGetVidPidFromName(const char *devicePath, u32 *vidPid)
{
    if (!devicePath || !vidPid)
        return 0;
    char path[4096] = {0};
    KoStrCopy(path, sizeof(path), devicePath);
    KoStrLower(path, sizeof(path));
    const char *vid = strstr(path, "vid_");
    u32 vendor = 0, product = 0;
    if (!vid || !ReadId(vid + 4, &vendor))
        return 0;
    *vidPid = vendor << 16;
    // The search starts after the vendor tag and its four digits, so the product must follow the
    // vendor: vid_1234&pid_abcd gives 0x1234ABCD. With no product the result is 0, but *vidPid
    // already holds the vendor in its high half.
    const char *pid = strstr(vid + 8, "pid_");
    if (!pid || !ReadId(pid + 4, &product))
        return 0;
    *vidPid = vendor << 16 | (product & 0xFFFFu);
    return 1;
}

KO_API u32 KoStrMatchLen(const char *pattern, u32 patternLen, const char *text, u32 textLen,
                         u32 ignoreCase)
{
    if (!pattern || !text)
        return 0;
    const Matcher m{reinterpret_cast<const unsigned char *>(pattern), patternLen, ignoreCase != 0};
    return m.Match(reinterpret_cast<const unsigned char *>(text), textLen) ? 1u : 0u;
}

KO_API u32 KoStrMatch(const char *pattern, const char *text, u32 ignoreCase)
{
    if (!pattern || !text)
        return 0;
    return KoStrMatchLen(pattern, KoStrlen(pattern), text, KoStrlen(text), ignoreCase);
}

} // extern "C"
