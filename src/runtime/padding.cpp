// Padding schemes the ciphers, RSA and the card commands apply and strip.
#include <string.h>

#include "ko/out_buffer.h"
#include "ko/pkcs1.h"
#include "ko/runtime.h"

namespace {

bool KnownType(u32 t)
{
    return t == KO_PAD_ZERO_LEADING || t == KO_PAD_PKCS1_TYPE1 || t == KO_PAD_PKCS1_TYPE2 ||
           t == KO_PAD_PKCS5 || t == KO_PAD_PKCS1_TYPE9 || t == KO_PAD_80;
}

u32 Strip(const u8 *data, u32 start, u32 remain, u8 *out, u32 *outLen)
{
    if (out && remain)
        memmove(out, data + start, remain);
    if (outLen)
        *outLen = remain;
    return KO_R_OK;
}

} // namespace

namespace ko {

// The output may be the input buffer itself, so the data moves first
// (memmove) and the padding is written around it afterwards.
u32 Pkcs1Pad(u32 type, const u8 *data, u32 length, u8 *block, u32 blockLen)
{
    const u32 minFill = type == KO_PAD_PKCS1_TYPE2 ? kPkcs1MinPadding : 0;
    if ((length && !data) || !block || blockLen < 3 + minFill || length > blockLen - 3 - minFill)
        return KO_R_INVALID_ARG;
    const u32 fill = blockLen - length - 3;
    if (length)
        memmove(block + blockLen - length, data, length);
    block[0] = 0x00;
    block[1] = static_cast<u8>(type);
    if (type == KO_PAD_PKCS1_TYPE2) {
        // Zeros first: a failing random source then leaves a zero, never
        // the bytes that lay here before.
        memset(block + 2, 0, fill);
        KoGetRandNoZero(block + 2, fill);
        if (memchr(block + 2, 0, fill)) {
            KoMemSafeClear(block, blockLen);
            return KO_R_RANDOM_FAILED;
        }
    } else {
        memset(block + 2, 0xFF, fill);
    }
    block[2 + fill] = 0x00;
    return KO_R_OK;
}

u32 Pkcs1Check(u32 type, const u8 *block, u32 blockLen, u32 minPadding)
{
    if (!block || blockLen < 3 || block[0] != 0x00 || block[1] != static_cast<u8>(type))
        return 0;
    u32 i = 2;
    if (type == KO_PAD_PKCS1_TYPE2) {
        while (i < blockLen && block[i] != 0x00)
            ++i;
        // At least 8 non-zero bytes; the message after the 00 may be empty.
        if (i >= blockLen || i - 2 < kPkcs1MinPadding)
            return 0;
        return i + 1;
    }
    while (i < blockLen && block[i] == 0xFF)
        ++i;
    if (i - 2 < minPadding || i > blockLen - 2 || block[i] != 0x00)
        return 0;
    return i + 1;
}

bool Pkcs1SignatureBlockIs(const u8 *block, u32 blockLen, const u8 *content, u32 contentLen)
{
    if (!block || !content || contentLen == 0 || blockLen < contentLen ||
        blockLen - contentLen < 3 + kPkcs1MinPadding)
        return false;
    const u32 sep = blockLen - contentLen - 1;
    u8 diff = block[0] | (block[1] ^ 0x01) | block[sep];
    for (u32 i = 2; i < sep; ++i)
        diff |= static_cast<u8>(block[i] ^ 0xFF);
    for (u32 i = 0; i < contentLen; ++i)
        diff |= static_cast<u8>(block[sep + 1 + i] ^ content[i]);
    return diff == 0;
}

} // namespace ko

extern "C" {

KO_API u32 KoPadding(const u8 *data, u32 length, u32 padType, u32 blockLen, u8 *out, u32 *outLen)
{
    if ((length != 0 && !data) || blockLen == 0 || !KnownType(padType))
        return KO_R_INVALID_ARG;

    u32 padded = 0;
    switch (padType) {
    case KO_PAD_ZERO_LEADING:
        if (length > blockLen)
            return KO_R_INVALID_ARG;
        padded = blockLen;
        break;
    case KO_PAD_PKCS1_TYPE1:
    case KO_PAD_PKCS1_TYPE9:
        if (blockLen < 4 || length < 1 || length > blockLen - 3)
            return KO_R_INVALID_ARG;
        padded = blockLen;
        break;
    case KO_PAD_PKCS1_TYPE2:
        // An encryption block carries at least 8 random bytes (RFC 8017
        // 7.2.1), the fewest its removal accepts.
        if (blockLen < 4 || length < 1 || length > blockLen - 3 ||
            blockLen - 3 - length < ko::kPkcs1MinPadding)
            return KO_R_INVALID_ARG;
        padded = blockLen;
        break;
    case KO_PAD_PKCS5: {
        if (blockLen > 256)
            return KO_R_INVALID_ARG;
        const u32 n = blockLen - length % blockLen;
        if (length > 0xFFFFFFFFu - n)
            return KO_R_INVALID_ARG;
        padded = length + n;
        break;
    }
    case KO_PAD_80: {
        u32 add = 0;
        if (length == 0)
            add = blockLen;
        else if (length % blockLen)
            add = blockLen - length % blockLen;
        if (length > 0xFFFFFFFFu - add)
            return KO_R_INVALID_ARG;
        padded = length + add;
        break;
    }
    }
    if (outLen)
        *outLen = padded;
    if (!out)
        return KO_R_OK;

    switch (padType) {
    case KO_PAD_ZERO_LEADING:
        if (length)
            memmove(out + blockLen - length, data, length);
        memset(out, 0, blockLen - length);
        break;
    case KO_PAD_PKCS1_TYPE1:
    case KO_PAD_PKCS1_TYPE2:
    case KO_PAD_PKCS1_TYPE9:
        return ko::Pkcs1Pad(padType, data, length, out, blockLen);
    case KO_PAD_PKCS5:
        if (length)
            memmove(out, data, length);
        // n runs 1..blockLen; a whole 256-byte block of padding is stored as 00.
        memset(out + length, static_cast<u8>(padded - length), padded - length);
        break;
    case KO_PAD_80:
        if (length)
            memmove(out, data, length);
        if (padded > length) {
            out[length] = 0x80;
            memset(out + length + 1, 0, padded - length - 1);
        }
        break;
    }
    return KO_R_OK;
}

KO_API u32 KoPaddingRemove(const u8 *data, u32 length, u32 padType, u32 blockLen, u8 *out,
                           u32 *outLen)
{
    if (length == 0 || !data || blockLen == 0 || !KnownType(padType))
        return KO_R_INVALID_ARG;

    switch (padType) {
    case KO_PAD_ZERO_LEADING: {
        if (length != blockLen)
            return KO_R_TOO_SMALL;
        u32 i = 0;
        while (i < length && data[i] == 0)
            ++i;
        return Strip(data, i, length - i, out, outLen);
    }
    case KO_PAD_PKCS1_TYPE1:
    case KO_PAD_PKCS1_TYPE2:
    case KO_PAD_PKCS1_TYPE9: {
        // A block of another length is not a block of this modulus: a wrong
        // argument, not a wrong padding.
        if (blockLen < 4 || length != blockLen)
            return KO_R_INVALID_ARG;
        const u32 start = ko::Pkcs1Check(padType, data, length, 0);
        if (start == 0)
            return KO_R_BAD_DATA;
        return Strip(data, start, length - start, out, outLen);
    }
    case KO_PAD_PKCS5: {
        if (blockLen > 256 || length % blockLen)
            return KO_R_INVALID_ARG;
        u32 n = data[length - 1];
        // KoPadding writes a whole 256-byte block of padding as 00 bytes;
        // read it back as 256 so that such data can be recovered.
        if (n == 0 && blockLen == 256)
            n = 256;
        if (n < 1 || n > blockLen || n > length)
            return KO_R_BAD_DATA;
        for (u32 i = length - n; i < length; ++i)
            if (data[i] != data[length - 1])
                return KO_R_BAD_DATA;
        return Strip(data, 0, length - n, out, outLen);
    }
    case KO_PAD_80: {
        if (length % blockLen)
            return KO_R_INVALID_ARG;
        u32 zeros = 0;
        u32 i = length;
        while (i > 0 && data[i - 1] == 0) {
            --i;
            ++zeros;
        }
        if (i == 0 || zeros > blockLen)
            return KO_R_BAD_DATA;
        const u32 remain = (data[i - 1] == 0x80) ? i - 1 : length;
        return KoGetReturnData(data, remain, out, outLen);
    }
    }
    return KO_R_INVALID_ARG;
}

} // extern "C"
