// The RSA private operation shared by the record, raw and key-image entries.
// Internal to the cryptography library.
#pragma once

#include <ko/asym.h>
#include <ko/base.h>

#include <openssl/bn.h>

namespace ko_asym {

// One private key in the CRT form, big-endian, k-byte n and k/2-byte parts.
// n and e are the key's public half; when n is null the public exponent is
// derived from the parts themselves (see RsaPrivateOp).
struct RsaPrivateKey {
    u32 k;
    const u8 *n;
    const u8 *e;
    u32 eLen; // 1 to 4 when e is given
    const u8 *p, *q, *dp, *dq, *qinv;
    // A key of one exchange, wiped by its owner soon after: its numbers are
    // built for the call and wiped with it instead of staying in the cache.
    bool transient = false;
};

// output = input^d mod n with blinding and a check of the result by the
// public exponent. A result that does not map back onto the input (a fault in
// the computation or key parts that do not belong together) fails with
// KO_R_BAD_DATA and leaves output untouched: a wrong CRT result would give
// away the factors. Per-key state (Montgomery contexts, the blinding pair) is
// cached across calls.
u32 RsaPrivateOp(BN_CTX *ctx, const RsaPrivateKey &key, const u8 *input, u8 *output);

// The private operation with an RSA record's CRT parts, checked against the
// record's n and e when it carries them (else against the exponent the parts
// imply); m_u4ModLen bytes in and out. The caller checks the modulus length.
u32 RsaRecordPrivateOp(const BlkAsymKeyTag *key, const u8 *input, u8 *output);

// Free the per-key caches (the next use starts them again).
void RsaReleaseKeyCache();
void RsaReleaseMonts();

} // namespace ko_asym
