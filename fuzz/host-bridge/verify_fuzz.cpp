// The software commands a page feeds with its own bytes: "koVerifySignature"
// with a certificate, data and a signature it hands in, and "koKeyHash".
// Input: byte 0 picks the hash id, bytes 1-2 (low byte first) the length of
// the certificate that follows, byte 3+n the length of the signature after
// it; the rest is the data. A signature must never verify under a
// certificate whose key could not have made it: here the data is signed by
// nobody, so only a parse or a refusal may come back, never a crash.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "host_internal.h"
#include "ko/hash.h"

namespace {

const u32 kHashes[] = {KO_HASH_MD5,    KO_HASH_SHA1, KO_HASH_SHA256,   KO_HASH_SHA384,
                       KO_HASH_SHA512, KO_HASH_SM3,  KO_HASH_MD5_SHA1, 0x8000FFFFu};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const u32 hash = kHashes[data[0] % (sizeof kHashes / sizeof kHashes[0])];
    size_t at = 1;
    const size_t certLen = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (certLen > size - at)
        return 0;
    const std::vector<u8> cert(data + at, data + at + certLen);
    at += certLen;
    if (at >= size)
        return 0;
    const size_t sigLen = data[at++];
    if (sigLen > size - at)
        return 0;
    const std::vector<u8> sig(data + at, data + at + sigLen);
    at += sigLen;
    const std::vector<u8> message(data + at, data + size);
    // Buffers of exactly the bytes given, so that a read past them shows.
    const u8 empty = 0;
    const u32 rv = KoCtrlVerifySignature(
        cert.empty() ? &empty : cert.data(), static_cast<u32>(cert.size()), hash,
        message.empty() ? &empty : message.data(), static_cast<u32>(message.size()),
        sig.empty() ? &empty : sig.data(), static_cast<u32>(sig.size()));
    if (rv == 0 && sig.size() < 8)
        __builtin_trap(); // no key verifies a signature this short
    u8 digest[64];
    u32 digestLen = sizeof digest;
    KoCtrlHash(hash, message.empty() ? &empty : message.data(), static_cast<u32>(message.size()),
               digest, &digestLen);
    // The capacity is checked: a short buffer is never written past.
    u32 shortLen = 8;
    u8 shortDigest[8];
    if (KoCtrlHash(hash, message.empty() ? &empty : message.data(),
                   static_cast<u32>(message.size()), shortDigest, &shortLen) == 0 &&
        shortLen > 8)
        __builtin_trap();
    return 0;
}
