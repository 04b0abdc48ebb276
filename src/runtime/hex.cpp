// Bytes to hexadecimal text and back.
#include <wchar.h>

#include "ko/runtime.h"

namespace {

// Converts bytes to uppercase hexadecimal text and back, for char and wchar_t alike: templates
// hold the logic and the exported functions instantiate them. Two styles sit side by side. The
// KO_R_ functions check their arguments, answer a size query when the output is null, and report
// the size through the in/out pointer. The older-style ones return a count, take no output size
// and so rely on the caller's buffer being large enough.
const char kDigits[] = "0123456789ABCDEF";

template <class C>
int HexValue(C c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Needs room for 2 * length + 1 characters; with length 0 it writes only the terminator and never
// reads data.
template <class C>
void WriteHex(const u8 *data, u32 length, C *out)
{
    for (u32 i = 0; i < length; ++i) {
        out[2 * i] = static_cast<C>(kDigits[data[i] >> 4]);
        out[2 * i + 1] = static_cast<C>(kDigits[data[i] & 0x0F]);
    }
    out[2 * static_cast<size_t>(length)] = 0;
}

template <class C>
u32 HexToAsc(const u8 *data, u32 length, C *out, u32 *ioSize)
{
    if (length == 0 || !data || !ioSize)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Keeps 2 * length + 1 within 32 bits: the largest length let through, 0x7FFFFFFF, needs
    // exactly 0xFFFFFFFF.
    if (length > (0xFFFFFFFFu - 1) / 2)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 needed = 2 * length + 1;
    if (!out) {
        *ioSize = needed;
        return KO_R_OK;
    }
    if (*ioSize < needed) {
        *ioSize = needed;
        return KO_R_BUFFER_TOO_SMALL;
    }
    WriteHex(data, length, out);
    *ioSize = needed;
    return KO_R_OK;
}

template <class C>
size_t TextLength(const C *text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

template <class C>
u32 AscToHex(const C *text, u32 length, u8 *out, u32 *ioLength)
{
    if (length == 0 || !text || !ioLength)
        return KO_FAIL(KO_R_INVALID_ARG);
    size_t len = length;
    // This length means the text is zero-terminated and is measured here.
    if (length == 0xFFFFFFFFu) {
        len = TextLength(text);
        if (len > 0xFFFFFFFEu)
            return KO_FAIL(KO_R_INVALID_ARG);
    }
    if (len % 2)
        return KO_FAIL(KO_R_BAD_DATA);
    const u32 needed = static_cast<u32>(len / 2);
    if (!out) {
        *ioLength = needed;
        return KO_R_OK;
    }
    if (*ioLength < needed) {
        *ioLength = needed;
        return KO_R_BUFFER_TOO_SMALL;
    }
    *ioLength = 0;
    // The count grows with each byte stored, so on bad data the caller learns how much of out is
    // valid: "12G4" stores 0x12, leaves 1 and fails.
    for (u32 i = 0; i < needed; ++i) {
        const int hi = HexValue(text[2 * i]);
        const int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return KO_FAIL(KO_R_BAD_DATA);
        out[i] = static_cast<u8>(hi << 4 | lo);
        *ioLength = i + 1;
    }
    return KO_R_OK;
}

template <class C>
u32 IsHex(const C *text, u32 length)
{
    if (!text || length == 0)
        return 0;
    // An explicit length does not stop at a terminator, which counts as a non-digit; a measured
    // empty text passes.
    for (size_t i = 0; length == 0xFFFFFFFFu ? text[i] != 0 : i < length; ++i)
        if (HexValue(text[i]) < 0)
            return 0;
    return 1;
}

} // namespace

extern "C" {

KO_API u32 KoHex2Asc(const u8 *data, u32 length, char *out)
{
    if (!out)
        return 0;
    if (!data)
        length = 0;
    WriteHex(data, length, out);
    return 2 * length;
}

// Drops whole zero bytes, not single digits: 00 0A gives "0A", and all zeros give an empty text.
KO_API u32 KoHex2AscNoZeroLeading(const u8 *data, u32 length, char *out)
{
    if (!out)
        return 0;
    u32 i = 0;
    while (data && i < length && data[i] == 0)
        ++i;
    return KoHex2Asc(data ? data + i : nullptr, data ? length - i : 0, out);
}

KO_API u32 KoHexToAscA(const u8 *data, u32 length, char *out, u32 *ioSize)
{
    return HexToAsc(data, length, out, ioSize);
}

KO_API u32 KoHexToAscW(const u8 *data, u32 length, wchar_t *out, u32 *ioSize)
{
    return HexToAsc(data, length, out, ioSize);
}

// Never rejects a character: a non-digit counts as 0, so "1G3" gives 10 30. The output needs half
// the text's length, rounded up.
KO_API u32 KoAsc2Hex(const char *text, u8 *out)
{
    if (!text || !out)
        return 0;
    u32 n = 0;
    for (size_t i = 0; text[i]; i += 2) {
        const int hi = HexValue(text[i]);
        u8 b = static_cast<u8>((hi < 0 ? 0 : hi) << 4);
        if (text[i + 1]) {
            const int lo = HexValue(text[i + 1]);
            b |= static_cast<u8>(lo < 0 ? 0 : lo);
            out[n++] = b;
        } else {
            out[n++] = b; // odd last character: high nibble only
            break;
        }
    }
    return n;
}

KO_API u32 KoAscToHexA(const char *text, u32 length, u8 *out, u32 *ioLength)
{
    return AscToHex(text, length, out, ioLength);
}

KO_API u32 KoAscToHexW(const wchar_t *text, u32 length, u8 *out, u32 *ioLength)
{
    return AscToHex(text, length, out, ioLength);
}

KO_API u32 KoIsHexrStringA(const char *text, u32 length) { return IsHex(text, length); }
KO_API u32 KoIsHexStringW(const wchar_t *text, u32 length) { return IsHex(text, length); }

} // extern "C"
