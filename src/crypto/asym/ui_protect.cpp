// UI block protection: key derivation from the block's seed, seed bytes and
// the time-stamped authentication block.
#include <ko/uiprotect.h>

#include <ko/cipher.h>
#include <ko/hash.h>
#include <ko/wipe.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "ui_protect_internal.h"
#include "ui_protect_settings.h"

namespace {

constexpr u32 kAuthTagData = 17;
constexpr u32 kAuthTagRecord = 34;
// 8 bytes of marker, nine 4-byte time fields and the 4 bytes of "End" with its terminator make 48,
// a whole number of 8-byte 3DES blocks, so ECB needs no padding.
constexpr u32 kRecordLen = 48;
constexpr time_t kMaxAge = 120;

void PutU32(u8 *p, u32 v) { memcpy(p, &v, 4); } // little-endian host
u32 GetU32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Authentication key: the first 12 bytes of SHA-1 over the key marker, then
// the first 12 bytes of SHA-1 over the caller data.
bool AuthKey(const u8 *data, u32 length, u8 key[24])
{
    // Twelve bytes from each hash fill the 24 bytes of a three-key 3DES key. The second half ties
    // the key to the caller data, so a record does not decrypt properly next to other data.
    u8 h[20];
    if (KoHashData(KO_HASH_SHA1, KoUiProtectGetSettings().keyMarker, 8, h) != 20)
        return false;
    memcpy(key, h, 12);
    if (KoHashData(KO_HASH_SHA1, data, length, h) != 20)
        return false;
    memcpy(key + 12, h, 12);
    return true;
}

} // namespace

namespace ko_uiprotect {

bool BuildAuthBlockAt(const u8 *data, u32 length, u8 *out, u32 *outLength, time_t when)
{
    if (data == nullptr || length < 16 || outLength == nullptr || length > 0xFFFFFFFFu - 64)
        return false;
    u8 key[24];
    if (!AuthKey(data, length, key))
        return false;

    // Time record: marker, the nine broken-down local-time fields, "End".
    struct tm tmv;
    if (localtime_r(&when, &tmv) == nullptr)
        return false;
    u8 record[kRecordLen] = {0};
    memcpy(record, KoUiProtectGetSettings().recordMarker, 8);
    // VerifyAuthBlockAt reads the fields back by position, so this order must match the one there.
    const i32 fields[9] = {tmv.tm_sec,  tmv.tm_min,  tmv.tm_hour, tmv.tm_mday, tmv.tm_mon,
                           tmv.tm_year, tmv.tm_wday, tmv.tm_yday, tmv.tm_isdst};
    memcpy(record + 8, fields, sizeof fields);
    memcpy(record + 44, "End", 4);
    u8 enc[kRecordLen];
    u32 encLen = kRecordLen;
    bool ok = KoSymmEncEcb(KO_SYMM_3DES_3KEY, key, record, kRecordLen, enc, &encLen) == KO_R_OK;
    ko::Wipe(key, sizeof key);
    if (!ok)
        return false;

    const u32 needed = length + 64;
    // A null out asks only for the size, though the record has been built and encrypted by then,
    // so a failure there is reported to this call too.
    if (out == nullptr) {
        *outLength = needed;
        return true;
    }
    if (*outLength < needed)
        return false;
    // Layout: tag, length, data, tag, length, encrypted record. With 16 bytes of data the second
    // tag is at offset 24, its length at 28 and the record from 32 to 79, 80 bytes in all.
    PutU32(out, kAuthTagData);
    PutU32(out + 4, length);
    memcpy(out + 8, data, length);
    PutU32(out + 8 + length, kAuthTagRecord);
    PutU32(out + 12 + length, kRecordLen);
    memcpy(out + 16 + length, enc, kRecordLen);
    *outLength = needed;
    return true;
}

bool VerifyAuthBlockAt(const u8 *block, u32 length, time_t now)
{
    if (block == nullptr || length < 16)
        return false;
    const u32 n = GetU32(block + 4);
    // This keeps the read of m, which ends at offset n + 16, inside the block. The sums are done
    // in 64 bits because a large n would wrap in 32.
    if ((u64)n + 16 > length)
        return false;
    const u32 m = GetU32(block + 12 + n);
    // m is also held to the size of record, which receives the decrypted bytes.
    if ((u64)n + m + 16 > length || m > kRecordLen)
        return false;

    u8 key[24];
    if (!AuthKey(block + 8, n, key))
        return false;
    u8 record[kRecordLen] = {0};
    u32 recLen = kRecordLen;
    bool ok = KoSymmDecEcb(KO_SYMM_3DES_3KEY, key, block + 16 + n, m, record, &recLen) == KO_R_OK;
    ko::Wipe(key, sizeof key);
    if (!ok)
        return false;
    if (memcmp(record, KoUiProtectGetSettings().recordMarker, 8) != 0)
        return false;

    i32 fields[9];
    memcpy(fields, record + 8, sizeof fields);
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    tmv.tm_sec = fields[0];
    tmv.tm_min = fields[1];
    tmv.tm_hour = fields[2];
    tmv.tm_mday = fields[3];
    tmv.tm_mon = fields[4];
    tmv.tm_year = fields[5];
    tmv.tm_wday = fields[6];
    tmv.tm_yday = fields[7];
    tmv.tm_isdst = fields[8];
    // mktime reads the fields as local time, so the maker and the verifier must use the same time
    // zone.
    const time_t t = mktime(&tmv);
    if (t == (time_t)-1)
        return false;
    // A block made at second 1000 is accepted from 1000 to 1120 inclusive; one dated in the future
    // is refused.
    return now >= t && now - t <= kMaxAge;
}

} // namespace ko_uiprotect

bool SafeCommunication::TripleDes168GenKey(const u8 *seed, u32 seedLength, u8 *key, u32 *keyLength)
{
    if (seed == nullptr || seedLength < 16 || key == nullptr || keyLength == nullptr ||
        *keyLength < 24)
        return false;
    // mix takes 16 + 14 + 16 + 14 = 60 bytes. Only the first 16 bytes of the seed count, however
    // long it is.
    u8 a[20], b[20], d[20], mix[60];
    if (KoHashData(KO_HASH_SHA1, seed, 16, a) != 20)
        return false;
    const char *text = KoUiProtectGetSettings().keyText;
    if (KoHashData(KO_HASH_SHA1, reinterpret_cast<const u8 *>(text), 13, b) != 20)
        return false;
    // D = SHA-1(A || B || A || B), A the first 16 bytes of a, B bytes 6 to 19 of b.
    memcpy(mix, a, 16);
    memcpy(mix + 16, b + 6, 14);
    memcpy(mix + 30, a, 16);
    memcpy(mix + 46, b + 6, 14);
    bool ok = KoHashData(KO_HASH_SHA1, mix, sizeof mix, d) == 20;
    if (ok) {
        // SHA-1 gives 20 bytes of the 24 needed; the last four are bytes 12 to 15 of the seed's
        // own hash.
        memcpy(key, d, 20);
        memcpy(key + 20, a + 12, 4);
        *keyLength = 24;
    }
    ko::Wipe(a, sizeof a);
    ko::Wipe(d, sizeof d);
    ko::Wipe(mix, sizeof mix);
    return ok;
}

bool SafeCommunication::GenRand(u8 *buffer, u32 length)
{
    if (buffer == nullptr)
        return false;
    // Bytes 0 to 254, uniformly: a drawn 255 is drawn again.
    u8 chunk[64];
    u32 filled = 0;
    while (filled < length) {
        // Dropping 255 and drawing on keeps the other values equally likely, which a reduction
        // modulo 255 would not. A chunk may thus yield fewer than 64 bytes, so the loop counts the
        // bytes stored, not the chunks.
        if (RAND_priv_bytes(chunk, sizeof chunk) != 1)
            return false;
        for (u32 i = 0; i < sizeof chunk && filled < length; ++i)
            if (chunk[i] != 0xFF)
                buffer[filled++] = chunk[i];
    }
    ko::Wipe(chunk, sizeof chunk);
    return true;
}

bool SafeCommunication::SetAuthenticationParam(const u8 *data, u32 length, u8 *out, u32 *outLength)
{
    return ko_uiprotect::BuildAuthBlockAt(data, length, out, outLength, time(nullptr));
}

bool SafeCommunication::VerifyAuthenticationParam(const u8 *block, u32 length)
{
    return ko_uiprotect::VerifyAuthBlockAt(block, length, time(nullptr));
}
