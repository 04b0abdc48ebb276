// Base64 and Base58 text codecs.
#include <stdlib.h>
#include <string.h>

#include "ko/base64.h"

namespace {

// Turns bytes into Base64 or Base58 text and back. Base64 works on independent groups, three bytes
// to four characters, and returns the length, with 0 for failure. Base58 treats the input as one
// big number and changes its base in a zeroed heap buffer; leading zero bytes are counted apart
// and travel as leading '1' characters. The Base58 functions return status codes and take the
// capacity through the same pointer that receives the size.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// b58digits_ordered: digits 1-9, upper case without I and O, lower case without l.
const char b58digits_ordered[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

i32 B58Index(char c)
{
    // strchr also finds the terminating NUL, so a zero c is ruled out first; it would otherwise
    // come back as index 58.
    const char *p = c ? strchr(b58digits_ordered, c) : nullptr;
    return p ? (i32)(p - b58digits_ordered) : -1;
}

} // namespace

KO_API char GetB64Char(u32 index) { return index < 64 ? kB64[index] : '='; }

KO_API i32 GetB64Index(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

KO_API u32 KoBase64Encode(const u8 *data, u32 length, char *out, u32 outSize)
{
    if (!data || !out || length == 0 || outSize == 0)
        return 0;
    u32 pos = 0;
    for (u32 i = 0; i < length; i += 3) {
        // Room for this group of four and the NUL.
        if (outSize - pos < 5) {
            // Earlier groups may already be in out, so the text is cut to an empty string.
            out[0] = '\0';
            return 0;
        }
        const u32 left = length - i;
        // Missing bytes count as zero bits: "Ma" (4D 61) gives indexes 19, 22 and 4 and one pad,
        // "TWE=".
        const u32 b0 = data[i], b1 = left > 1 ? data[i + 1] : 0, b2 = left > 2 ? data[i + 2] : 0;
        out[pos++] = kB64[b0 >> 2];
        out[pos++] = kB64[(b0 & 3u) << 4 | b1 >> 4];
        out[pos++] = left > 1 ? kB64[(b1 & 15u) << 2 | b2 >> 6] : '=';
        out[pos++] = left > 2 ? kB64[b2 & 63u] : '=';
    }
    out[pos] = '\0';
    return pos;
}

// out has no size parameter: the caller must provide three bytes for each group of four
// characters, a short last group included, plus one for the closing zero. A bad character gives 0,
// though earlier groups may already be written.
KO_API u32 KoBase64Decode(const char *text, u32 length, u8 *out)
{
    if (!text || !out || length == 0)
        return 0;
    u32 pos = 0;
    for (u32 i = 0; i < length; i += 4) {
        const u32 k = length - i < 4 ? length - i : 4;
        const bool last = i + k == length;
        i32 v[4] = {0, 0, 0, 0};
        u32 produce = 3;
        for (u32 j = 0; j < k; ++j) {
            const char c = text[i + j];
            v[j] = GetB64Index(c);
            if (v[j] >= 0)
                continue;
            // "=" pads only the third and fourth place of the last group.
            if (c != '=' || !last || j < 2) {
                return 0;
            }
            v[j] = 0;
            if (j == 2) {
                // A pad in third place must be followed by another, as in "TQ==", which holds one
                // byte.
                if (k == 4 && text[i + 3] != '=')
                    return 0;
                produce = 1;
                break;
            }
            produce = 2;
        }
        if (k == 1)
            break; // a lone character carries no whole byte
        // Missing padding is accepted: two characters carry 12 bits, so one whole byte, and three
        // carry 18, so two.
        if (k == 2)
            produce = 1;
        else if (k == 3 && produce > 2)
            produce = 2;
        // "TWE=" packs to 0x4D6100, and produce = 2 takes the upper two bytes, 4D 61.
        const u32 bits = (u32)v[0] << 18 | (u32)v[1] << 12 | (u32)v[2] << 6 | (u32)v[3];
        out[pos++] = (u8)(bits >> 16);
        if (produce > 1)
            out[pos++] = (u8)(bits >> 8);
        if (produce > 2)
            out[pos++] = (u8)bits;
    }
    out[pos] = 0;
    return pos;
}

KO_API u32 KoBase58Encode(const u8 *data, u32 length, char *out, u32 *size)
{
    if (!data || !size || !out || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 z = 0;
    while (z < length && data[z] == 0)
        ++z;
    // log(256)/log(58) is about 1.366, so 1.38 digits a byte plus one is enough: 3 bytes get 5
    // digits. The capacity check uses this bound, not the final text length.
    const u64 digits = (u64)(length - z) * 138 / 100 + 1;
    const u64 need = z + digits + 1;
    if (need > 0xFFFFFFFFu)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (*size < need)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    u8 *buf = static_cast<u8 *>(calloc(1, (size_t)digits));
    if (!buf)
        return KO_FAIL(KO_R_NO_MEMORY);
    // buf holds the number in base 58, most significant digit first;
    // high marks the first digit touched so far.
    u64 high = digits - 1;
    // Each byte multiplies the number by 256 and adds itself. For 01 00 the digits go from 1 to 4,
    // 24 (4 * 58 + 24 = 256), which prints as "5R".
    for (u32 i = z; i < length; ++i) {
        u32 carry = data[i];
        u64 j = digits - 1;
        for (;; --j) {
            // A zero carry alone must not end the pass: digits to the right of high still have to
            // be multiplied.
            if (j <= high && carry == 0)
                break;
            carry += 256u * buf[j];
            buf[j] = (u8)(carry % 58);
            carry /= 58;
            if (j == 0)
                break;
        }
        high = j;
    }
    u64 start = 0;
    while (start < digits && buf[start] == 0)
        ++start;
    u32 pos = 0;
    for (u32 i = 0; i < z; ++i)
        out[pos++] = '1';
    for (u64 j = start; j < digits; ++j)
        out[pos++] = b58digits_ordered[buf[j]];
    out[pos] = '\0';
    free(buf);
    *size = pos + 1;
    return KO_R_OK;
}

KO_API u32 KoBase58Decode(const char *text, u32 length, u8 *out, u32 *outLen)
{
    if (!text || !outLen || length == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 z = 0;
    while (z < length && text[z] == '1')
        ++z;
    // Each Base58 digit carries log(58)/log(256) < 0.733 bytes.
    const u64 room = (u64)(length - z) * 733 / 1000 + 1;
    u8 *buf = static_cast<u8 *>(calloc(1, (size_t)room));
    if (!buf)
        return KO_FAIL(KO_R_NO_MEMORY);
    for (u32 i = z; i < length; ++i) {
        const i32 d = B58Index(text[i]);
        if (d < 0) {
            free(buf);
            return KO_FAIL(KO_R_BAD_DATA);
        }
        u32 carry = (u32)d;
        // Multiplies the number by 58 and adds the digit, lowest byte first. "5R" goes from 4 to 4
        // * 58 + 24 = 256, stored as 01 00.
        for (u64 j = room; j-- > 0;) {
            carry += 58u * buf[j];
            buf[j] = (u8)carry;
            carry >>= 8;
        }
    }
    u64 start = 0;
    while (start < room && buf[start] == 0)
        ++start;
    const u64 n = z + (room - start);
    if (n > 0xFFFFFFFFu) {
        free(buf);
        return KO_FAIL(KO_R_BAD_DATA);
    }
    // A null out asks for the size only, but the text has been fully decoded by then, so bad
    // characters are still reported.
    if (!out) {
        free(buf);
        *outLen = (u32)n;
        return KO_R_OK;
    }
    if (*outLen < n) {
        free(buf);
        *outLen = (u32)n;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    memset(out, 0, z);
    memcpy(out + z, buf + start, (size_t)(room - start));
    free(buf);
    *outLen = (u32)n;
    return KO_R_OK;
}
