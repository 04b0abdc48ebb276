// RSA over OpenSSL's BIGNUM: key generation, key completion, the bare
// operations and PKCS#1 v1.5 signature blocks.
#include <ko/rsa.h>

#include <ko/fork.h>
#include <ko/hash.h>
#include <ko/out_buffer.h>
#include <ko/pkcs1.h>
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/process_cache.h"
#include "asym_util.h"
#include "rsa_private.h"

using ko_asym::BnFrame;
using ko_asym::InFreshInstance;

namespace {

// Computes RSA's public and private powers over OpenSSL's BIGNUM and builds keys and PKCS#1 blocks
// around them. Public powers, and the private power by d, run through ExpModN, which shares
// Montgomery contexts in a locked cache; private powers by the primes go to RsaPrivateOp. Signing
// pads a digest into a block and raises it privately; verification recovers the block and compares
// it. Key images hold little-endian numbers while the arithmetic takes big-endian bytes, so
// ImageNumber sits between them. Ko entries such as KoRsaEnc check their arguments, then run an mr
// entry in a fresh big-number instance.
constexpr u32 kRsaExponent = 65537;

bool ModLenOk(u32 modLen)
{
    // Only the low 16 bits are judged, so 0x10100 passes as 256. Functions that go on to use the
    // full word therefore add an upper bound of their own.
    u32 k = modLen & 0xFFFFu;
    return k == 128 || k == 256 || k == 512;
}

// Little-endian copy of a big-endian number (or back).
void RevCopy(u8 *dst, const u8 *src, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        dst[i] = src[n - 1 - i];
}

// Offsets of the numbers inside a key image for a k-byte modulus.
struct ImageLayout {
    // The initialisers run in this declaration order and each offset builds on earlier ones, so
    // the members must not be reordered. For k = 256: h = 128, n at 32, p at 288, q at 416, dp at
    // 544, dq at 672, qinv at 800, d at 928, size 1184.
    u32 k, h, n, p, q, dp, dq, qinv, d, size;
    explicit ImageLayout(u32 modLen)
        : k(modLen), h(modLen / 2), n(32), p(n + k), q(p + h), dp(q + h), dq(dp + h), qinv(dq + h),
          d(qinv + h), size(d + k)
    {}
};

bool ImageHeadOk(const u8 *image, u32 *modLen)
{
    // The head is copied out because the image is a plain byte pointer that need not be aligned
    // for the struct. No image length is passed in, so the caller must supply a buffer as long as
    // ImageLayout's size for the modulus named in the head.
    BlkRsaKeyImageHeadTag head;
    memcpy(&head, image, sizeof head);
    if (head.u1Type != 7 || head.u1Version != 2 || head.u4KeyAlg != 0x1234 ||
        memcmp(head.u1Magic, "RSA2", 4) != 0)
        return false;
    // These three sizes bound k to 512 and h to 256, which the fixed buffers of the image
    // functions rely on.
    if (head.u8ModBits != 1024 && head.u8ModBits != 2048 && head.u8ModBits != 4096)
        return false;
    *modLen = (u32)(head.u8ModBits / 8);
    return true;
}

// The public exponent of an image as 4 big-endian bytes.
void ImageExponent(const u8 *image, u8 e[4])
{
    BlkRsaKeyImageHeadTag head;
    memcpy(&head, image, sizeof head);
    // Just the low 32 bits of the exponent field are taken; 65537 becomes 00 01 00 01.
    u32 v = (u32)head.u8PubExp;
    e[0] = (u8)(v >> 24);
    e[1] = (u8)(v >> 16);
    e[2] = (u8)(v >> 8);
    e[3] = (u8)v;
}

// A number of the image (little-endian) as big-endian bytes.
void ImageNumber(const u8 *image, u32 offset, u32 len, u8 *out)
{
    RevCopy(out, image + offset, len);
}

// The private operation with the key parts of an image, checked against its
// n and e; 0 on success.
u32 ImagePrivateOp(BlkBnInstanceTag *instance, const u8 *image, u32 k, const u8 *input, u8 *output)
{
    const ImageLayout lay(k);
    // Five half-length numbers; 256 bytes each is enough for the largest modulus, k = 512. The
    // wipe is registered before they are filled, so every return clears them. n and e are public
    // and stay outside it.
    u8 parts[5][256];
    ko::WipeOnExit wipe(parts, sizeof parts);
    u8 n[512], e[4];
    ImageNumber(image, lay.n, k, n);
    ImageExponent(image, e);
    ImageNumber(image, lay.p, lay.h, parts[0]);
    ImageNumber(image, lay.q, lay.h, parts[1]);
    ImageNumber(image, lay.dp, lay.h, parts[2]);
    ImageNumber(image, lay.dq, lay.h, parts[3]);
    ImageNumber(image, lay.qinv, lay.h, parts[4]);
    const ko_asym::RsaPrivateKey key{k, n, e, 4, parts[0], parts[1], parts[2], parts[3], parts[4]};
    return ko_asym::RsaPrivateOp(instance->pCtx, key, input, output);
}

// The DigestInfo prefix of a hash id, with the digest length it declares.
struct Prefix {
    // The last byte of a prefix is the length byte of the digest that follows it: a SHA-256 prefix
    // has 19 bytes and ends in 04 20. KoRsaGenSignData and mrRsaVerify read the expected digest
    // length from there.
    u8 bytes[KO_HASH_MAX_OID_LEN];
    u32 len;
};

// Looks up the DigestInfo prefix of a hash id; false when it has none.
bool GetPrefix(u32 hashAlgId, Prefix *out)
{
    out->len = KoHashGetOid(hashAlgId, out->bytes);
    return out->len != 0;
}

// The k-byte signature block of a digest: type-1 padding of its DigestInfo.
u32 DigestSignatureBlock(u32 hashAlgId, const u8 *digest, u32 k, u8 *block)
{
    u8 info[ko::kDigestInfoMax];
    // No digest length is passed, so the digest must have the full length that belongs to the hash
    // id. An id without a DigestInfo gives 0 and is refused as an argument error.
    const u32 infoLen = ko::DigestInfo(hashAlgId, digest, info);
    if (infoLen == 0)
        return KO_R_INVALID_ARG;
    return ko::Pkcs1Pad(KO_PAD_PKCS1_TYPE1, info, infoLen, block, k);
}

// The hash ids whose DigestInfo a bare expected digest may stand for.
constexpr u32 kPrefixedHashes[] = {
    KO_HASH_MD5, KO_HASH_SHA1,     KO_HASH_SHA256,   KO_HASH_SHA384,   KO_HASH_SHA512,
    KO_HASH_SM3, KO_HASH_SHA3_224, KO_HASH_SHA3_256, KO_HASH_SHA3_384, KO_HASH_SHA3_512};

// Montgomery contexts of recently used moduli. Building one costs about a
// quarter of a 2048-bit verify, and callers verify against the same few keys
// over and over. A context never changes once set, so holders share it
// (OpenSSL's exponentiations only read a context they are given, as its own
// per-key cache relies on); the list is kept most recent first and bounded.
class MontCache {
public:
    // The bytes n are the lookup key and bn is the same number for OpenSSL, so both must describe
    // one modulus. A hit moves to the front; a miss builds a context and inserts it. Null means
    // that allocation or setup failed, in which case nothing is inserted.
    std::shared_ptr<BN_MONT_CTX> Get(const u8 *n, u32 k, const BIGNUM *bn, BN_CTX *ctx)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->modulus.size() == k && memcmp(it->modulus.data(), n, k) == 0) {
                    // splice relinks the node without copying it, so the entry found is now the
                    // front one. The shared pointer returned is copied while the lock is still
                    // held.
                    entries_.splice(entries_.begin(), entries_, it);
                    return entries_.front().mont;
                }
            }
        }
        // Built outside the lock; two threads missing together both build
        // and the later insert is simply a duplicate that ages out.
        std::shared_ptr<BN_MONT_CTX> mont(BN_MONT_CTX_new(), BN_MONT_CTX_free);
        if (!mont || !BN_MONT_CTX_set(mont.get(), bn, ctx))
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_front(Entry{std::vector<u8>(n, n + k), mont});
        // The 17th entry pushes out the least recently used one. An operation still working with
        // that context keeps it alive through its own shared pointer.
        if (entries_.size() > kCapacity)
            entries_.pop_back();
        return mont;
    }

private:
    static constexpr size_t kCapacity = 16;
    struct Entry {
        std::vector<u8> modulus;
        std::shared_ptr<BN_MONT_CTX> mont;
    };
    // Guards the list alone; the contexts are read outside the lock.
    std::mutex mutex_;
    std::list<Entry> entries_;
};

ko_crypto::ProcessCache<MontCache> g_monts;

// A forked child starts this cache empty: a thread of the parent may have
// held its lock at the fork.
[[maybe_unused]] const bool g_montsForkHandled = ko::AtForkChild([] { ko::Renew(g_monts); });

MontCache &Monts() { return g_monts.Get(); }

// output = input^exp mod n, all k bytes but the exponent; a secret exponent
// takes the constant-time path.
u32 ExpModN(BlkBnInstanceTag *instance, u32 k, const u8 *n, const u8 *exp, u32 expLen, bool secret,
            const u8 *input, u8 *output, bool signature = false)
{
    BN_CTX *ctx = instance->pCtx;
    BnFrame f(ctx);
    BIGNUM *bn = f.get(), *be = f.get(), *bx = f.get(), *br = f.get();
    // Testing the last number is enough: once BN_CTX_get has failed in a frame, later calls fail
    // as well, so a non-null last one means that the others were obtained too.
    if (br == nullptr)
        return KO_R_NO_MEMORY;
    BN_bin2bn(n, (int)k, bn);
    BN_bin2bn(exp, (int)expLen, be);
    BN_bin2bn(input, (int)k, bx);
    // Montgomery arithmetic needs an odd modulus. Zero counts as even and is refused here as well,
    // before a context is looked up or built.
    if (!BN_is_odd(bn) || BN_is_one(bn))
        return KO_R_BAD_DATA;
    // A signature representative must lie below the modulus (RFC 8017
    // 5.2.2): s and s + n give the same block.
    if (signature && BN_cmp(bx, bn) >= 0)
        return KO_R_BAD_SIGNATURE;
    if (secret)
        BN_set_flags(be, BN_FLG_CONSTTIME);
    // The local shared pointer must outlive the exponentiation, since another thread may push this
    // entry out of the cache meanwhile.
    const std::shared_ptr<BN_MONT_CTX> mont = Monts().Get(n, k, bn, ctx);
    if (!mont)
        return KO_R_NO_MEMORY;
    // The secret path reduces the input itself, so the constant-time power starts from a base
    // below n. Outside signature checks an input of n or more is accepted and counts as its
    // remainder: with n = 15, 17 gives the same result as 2.
    const bool ok = secret ? BN_nnmod(bx, bx, bn, ctx) &&
                                 BN_mod_exp_mont_consttime(br, bx, be, bn, ctx, mont.get())
                           : BN_mod_exp_mont(br, bx, be, bn, ctx, mont.get());
    if (!ok)
        return KO_R_BAD_DATA;
    // The result is padded with leading zeros to k bytes, so the output length does not depend on
    // the value.
    BN_bn2binpad(br, output, (int)k);
    return KO_R_OK;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Bare operations.

KO_API u32 mrRsaExpWithPubKey(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *n, const u8 *e,
                              u32 u4ELen, const u8 *input, u8 *output)
{
    // Pointers and lengths are taken as given here. The low 16 bits of u4ModLen set how many bytes
    // are read from n and input and written to output.
    return ExpModN(instance, u4ModLen & 0xFFFFu, n, e, u4ELen, false, input, output);
}

// Without the public half, the check runs with the exponent the parts imply
// (see DeriveExponent): the raw entry gets the same blinding and check.
KO_API u32 mrRsaExpWithPriKey(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *p, const u8 *q,
                              const u8 *dp, const u8 *dq, const u8 *qinv, const u8 *input,
                              u8 *output)
{
    const ko_asym::RsaPrivateKey key{u4ModLen & 0xFFFFu, nullptr, nullptr, 0, p, q, dp, dq, qinv};
    return ko_asym::RsaPrivateOp(instance->pCtx, key, input, output);
}

KO_API u32 mrRsaExpWithPriKeyD(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *n, const u8 *d,
                               const u8 *input, u8 *output)
{
    const u32 k = u4ModLen & 0xFFFFu;
    // d is read as a full k-byte number, leading zeros included, and the true selects the
    // constant-time path. Without the primes this is one power modulo n rather than two half-size
    // ones.
    return ExpModN(instance, k, n, d, k, true, input, output);
}

// Raises a complete k-byte block to the public exponent; no padding is added, so the caller must
// have built the block. The exponent is 1 to 4 big-endian bytes and output receives the full
// modulus length.
KO_API u32 KoRsaEnc(u32 u4ModLen, const u8 *n, const u8 *e, u32 u4ELen, const u8 *input, u8 *output)
{
    if (!ModLenOk(u4ModLen) || n == nullptr || e == nullptr || input == nullptr ||
        output == nullptr || u4ELen < 1 || u4ELen > 4)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 rv = InFreshInstance([&](BlkBnInstanceTag *inst) {
        return mrRsaExpWithPubKey(inst, u4ModLen, n, e, u4ELen, input, output);
    });
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// Raising to e undoes the private power, so this is the same computation as KoRsaEnc. The
// recovered block comes back with its padding unexamined, and an input of n or more is reduced,
// not refused; RsaSignatureBlock is the variant that refuses it.
KO_API u32 KoRsaPubKeyDec(u32 u4ModLen, const u8 *n, const u8 *e, u32 u4ELen, const u8 *input,
                          u8 *output)
{
    return KoRsaEnc(u4ModLen, n, e, u4ELen, input, output);
}

// Works from the primes and their derived values, each half the modulus length, and returns the
// whole block with its padding still in place.
KO_API u32 KoRsaDec(u32 u4ModLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq,
                    const u8 *qinv, const u8 *input, u8 *output)
{
    if (!ModLenOk(u4ModLen) || p == nullptr || q == nullptr || dp == nullptr || dq == nullptr ||
        qinv == nullptr || input == nullptr || output == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 rv = InFreshInstance([&](BlkBnInstanceTag *inst) {
        return mrRsaExpWithPriKey(inst, u4ModLen, p, q, dp, dq, qinv, input, output);
    });
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// For callers that hold d instead of the primes; d has the full modulus length, as n does.
KO_API u32 KoRsaDecD(u32 u4ModLen, const u8 *n, const u8 *d, const u8 *input, u8 *output)
{
    if (!ModLenOk(u4ModLen) || n == nullptr || d == nullptr || input == nullptr ||
        output == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 rv = InFreshInstance([&](BlkBnInstanceTag *inst) {
        return mrRsaExpWithPriKeyD(inst, u4ModLen, n, d, input, output);
    });
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// ---------------------------------------------------------------------------
// Signature blocks.

KO_API u32 mrRsaVerify(BlkBnInstanceTag *instance, u32 u4ModLen, const u8 *n, const u8 *e,
                       u32 u4ELen, const u8 *expected, u32 expectedLen, const u8 *signature)
{
    u32 k = u4ModLen & 0xFFFFu;
    // Sized for the largest modulus, 4096 bits. This entry does not check k itself, so callers
    // must keep it within 512, as KoRsaVerify does.
    u8 block[512];
    // The final true makes ExpModN refuse a signature not below n. Whatever the reason for a
    // failure here, the caller sees a bad signature.
    if (ExpModN(instance, k, n, e, u4ELen, false, signature, block, true) != KO_R_OK)
        return KO_R_BAD_SIGNATURE;
    // 00 01 FF..FF 00 M, where M is the expected value itself or, for a bare
    // digest, a DigestInfo prefix declaring that digest followed by it. Every
    // byte of the block is determined, so nothing is left unexamined.
    const u32 start = ko::Pkcs1Check(KO_PAD_PKCS1_TYPE1, block, k, ko::kPkcs1MinPadding);
    if (start == 0)
        return KO_R_BAD_SIGNATURE;
    const u8 *m = block + start;
    u32 mLen = k - start;
    // First case: the caller passed the exact content, for example a complete DigestInfo.
    if (mLen == expectedLen && CRYPTO_memcmp(m, expected, expectedLen) == 0)
        return KO_R_OK;
    // Second case: the block ends in the expected bytes and what precedes them must be a known
    // prefix in full. For a 32-byte SHA-256 digest and k = 256, mLen is 51, start is 205 and
    // prefixLen is 19.
    if (mLen > expectedLen && CRYPTO_memcmp(m + (mLen - expectedLen), expected, expectedLen) == 0) {
        u32 prefixLen = mLen - expectedLen;
        for (u32 id : kPrefixedHashes) {
            Prefix pre;
            if (!GetPrefix(id, &pre) || pre.len != prefixLen)
                continue;
            // Prefix length alone does not settle the hash: those of SHA-256 and SHA-512 both have
            // 19 bytes but declare 32 and 64. The declared length must equal the length of what
            // the caller expects.
            if (pre.bytes[pre.len - 1] != expectedLen)
                continue;
            if (memcmp(m, pre.bytes, pre.len) == 0)
                return KO_R_OK;
        }
    }
    return KO_R_BAD_SIGNATURE;
}

KO_API u32 KoRsaVerify(u32 u4ModLen, const u8 *n, const u8 *e, u32 u4ELen, const u8 *expected,
                       u32 expectedLen, const u8 *signature, u32 signatureLen)
{
    // The signature must be exactly as long as the modulus. The bound of 0xFFFF refuses lengths
    // such as 0x10100, which ModLenOk accepts by their low 16 bits.
    if (n == nullptr || e == nullptr || expected == nullptr || signature == nullptr ||
        u4ELen == 0 || expectedLen == 0 || signatureLen == 0 || signatureLen < expectedLen ||
        signatureLen != u4ModLen || !ModLenOk(u4ModLen) || u4ModLen > 0xFFFFu || u4ELen > 4)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 rv = InFreshInstance([&](BlkBnInstanceTag *inst) {
        return mrRsaVerify(inst, u4ModLen, n, e, u4ELen, expected, expectedLen, signature);
    });
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// Hashes a message and lays out the block that the private operation will sign. block must hold
// u4ModLen bytes; digestOut is optional and is written only once the block has been built. An
// empty message is refused.
KO_API u32 KoRsaGenSignData(u32 u4ModLen, u32 u4HashAlgId, const u8 *message, u32 messageLen,
                            u8 *block, u8 *digestOut)
{
    if (!ModLenOk(u4ModLen) || u4ModLen > 0xFFFFu || message == nullptr || messageLen == 0 ||
        block == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    Prefix pre;
    if (!GetPrefix(u4HashAlgId, &pre))
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 digest[KO_HASH_MAX_DIGEST_LEN];
    u32 digestLen = KoHashData(u4HashAlgId, message, messageLen, digest);
    // The padding step takes no digest length and relies on the one tied to the hash id, so a hash
    // that returned fewer bytes than its prefix declares is stopped here.
    if (digestLen == 0 || digestLen < pre.bytes[pre.len - 1])
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(DigestSignatureBlock(u4HashAlgId, digest, u4ModLen, block));
    if (digestOut != nullptr)
        memcpy(digestOut, digest, digestLen);
    return KO_R_OK;
}

} // extern "C"

namespace ko_asym {

void RsaReleaseMonts() { g_monts.Release(); }

// A record carries its public half when its exponent has 1 to 4 bytes, not
// all zero, and its modulus field is filled.
u32 RsaRecordPrivateOp(const BlkAsymKeyTag *key, const u8 *input, u8 *output)
{
    const u32 k = key->m_u4ModLen;
    const u32 eLen = key->m_u4ELen;
    // A modulus of full bit length has a non-zero first byte, so a zero there means that the
    // record's modulus field is not filled. The exponent bytes are ORed together below: 00 01 00
    // 01 gives 1 and counts as present.
    bool withPublic = eLen >= 1 && eLen <= 4 && key->m_u1N[0] != 0;
    if (withPublic) {
        u8 any = 0;
        for (u32 i = 0; i < eLen; ++i)
            any |= key->m_u1E[i];
        withPublic = any != 0;
    }
    // n and e are passed both or not at all; null pointers with length 0 select the same case as
    // mrRsaExpWithPriKey, where the exponent is derived from the private parts.
    const RsaPrivateKey parts{k,
                              withPublic ? key->m_u1N : nullptr,
                              withPublic ? key->m_u1E : nullptr,
                              withPublic ? eLen : 0,
                              key->m_u1P,
                              key->m_u1Q,
                              key->m_u1Dp,
                              key->m_u1Dq,
                              key->m_u1QInv};
    return InFreshInstance(
        [&](BlkBnInstanceTag *inst) { return RsaPrivateOp(inst->pCtx, parts, input, output); });
}

} // namespace ko_asym

namespace ko {

u32 RsaSignBlock(const BlkAsymKeyTag *key, const u8 *block, u8 *signature, u32 *signatureLen)
{
    const u32 k = key->m_u4ModLen;
    // Without a length pointer the caller vouches for k bytes of room, and this local stands in
    // for the capacity.
    u32 room = k;
    ko::OutBuffer out(signature, signatureLen != nullptr ? signatureLen : &room);
    u32 rv;
    // Room returns false whenever the call should end here, and rv may then be KO_R_OK. It comes
    // before the private operation, so such a call costs no exponentiation.
    if (!out.Room(k, &rv))
        return rv;
    // Together the two tests leave exactly 128, 256 and 512 for the full 32-bit value.
    if (!ModLenOk(k) || k > 512)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(ko_asym::RsaRecordPrivateOp(key, block, out.Data()));
    return out.Commit(k);
}

} // namespace ko

extern "C" {

KO_API u32 KoRsaSign(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *digest, u8 *signature,
                     u32 *signatureLen)
{
    if (key == nullptr || digest == nullptr || signature == nullptr ||
        key->m_u4AlgId != KO_ASYM_RSA || !ModLenOk(key->m_u4ModLen) || key->m_u4ModLen > 512)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 block[512];
    KO_TRY(DigestSignatureBlock(u4HashAlgId, digest, key->m_u4ModLen, block));
    // The signature holds the modulus length; the length is only reported.
    KO_TRY(ko::RsaSignBlock(key, block, signature, nullptr));
    if (signatureLen != nullptr)
        *signatureLen = key->m_u4ModLen;
    return KO_R_OK;
}

// Unlike KoRsaSign, which ignores the incoming *signatureLen and needs a buffer of the modulus
// length, this entry hands the pointer on to RsaSignBlock, where its value counts as the room
// available.
KO_API u32 KoRsaSignMsg(const BlkAsymKeyTag *key, u32 u4HashAlgId, const u8 *message,
                        u32 messageLen, u8 *signature, u32 *signatureLen)
{
    if (key == nullptr || message == nullptr || key->m_u4AlgId != KO_ASYM_RSA)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 block[512];
    KO_TRY(KoRsaGenSignData(key->m_u4ModLen, u4HashAlgId, message, messageLen, block, nullptr));
    if (signature == nullptr && signatureLen == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(ko::RsaSignBlock(key, block, signature, signatureLen));
    return KO_R_OK;
}

// ---------------------------------------------------------------------------
// Key generation and completion.

KO_API u32 mrRsaGenKeyPair(BlkBnInstanceTag *instance, u32 u4ModBits, u8 *image)
{
    // image must have room for ImageLayout's size, which is 32 bytes plus four and a half times k:
    // 1184 for 2048 bits.
    const u32 k = u4ModBits / 8;
    const ImageLayout lay(k);
    BN_CTX *ctx = instance->pCtx;
    BnFrame f(ctx);
    BIGNUM *bn = f.get(), *be = f.get(), *bp = f.get(), *bq = f.get(), *phi = f.get(),
           *bd = f.get();
    BIGNUM *bdp = f.get(), *bdq = f.get(), *bqi = f.get(), *p1 = f.get(), *q1 = f.get();
    if (q1 == nullptr)
        return KO_R_NO_MEMORY;

    // OpenSSL's generator draws the primes from its private random generator,
    // each of exactly half the bits with p - 1 and q - 1 prime to 65537, so
    // that n has exactly u4ModBits bits.
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    // No public exponent is set, so OpenSSL uses its default of 65537. kRsaExponent must stay
    // equal to that, because d is computed from the constant further down.
    bool ok = kctx != nullptr && EVP_PKEY_keygen_init(kctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, (int)u4ModBits) > 0 &&
              EVP_PKEY_generate(kctx, &pkey) > 0;
    EVP_PKEY_CTX_free(kctx);
    // Starting from null, EVP_PKEY_get_bn_param allocates each number and the caller owns it. The
    // values are copied into the frame and these originals freed on every path, the primes with
    // clearing.
    BIGNUM *gp = nullptr, *gq = nullptr, *gn = nullptr;
    if (ok) {
        ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &gp) > 0 &&
             EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &gq) > 0 &&
             EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &gn) > 0;
    }
    EVP_PKEY_free(pkey);
    if (ok)
        ok = BN_copy(bp, gp) && BN_copy(bq, gq) && BN_copy(bn, gn);
    BN_clear_free(gp);
    BN_clear_free(gq);
    BN_free(gn);
    if (!ok)
        return KO_R_GENERAL;
    // The image has fixed-width fields and its head states the exact bit count, so a number of
    // another size is refused before anything is written.
    if ((u32)BN_num_bits(bn) != u4ModBits || (u32)BN_num_bits(bp) != u4ModBits / 2 ||
        (u32)BN_num_bits(bq) != u4ModBits / 2)
        return KO_R_GENERAL;

    // The flags go on before the inversions and reductions, because OpenSSL picks its
    // constant-time routines by looking at them on the operands.
    for (BIGNUM *s : {bp, bq, phi, bd, bdp, bdq, bqi, p1, q1})
        BN_set_flags(s, BN_FLG_CONSTTIME);
    // d = e^-1 mod (p - 1)(q - 1); dp, dq; qinv = q^-1 mod p.
    if (!BN_set_word(be, kRsaExponent) || !BN_sub(p1, bp, BN_value_one()) ||
        !BN_sub(q1, bq, BN_value_one()) || !BN_mul(phi, p1, q1, ctx) ||
        BN_mod_inverse(bd, be, phi, ctx) == nullptr || !BN_mod(bdp, bd, p1, ctx) ||
        !BN_mod(bdq, bd, q1, ctx) || BN_mod_inverse(bqi, bq, bp, ctx) == nullptr) {
        // Drops what OpenSSL queued for this thread, so that a later caller does not find stale
        // errors there.
        ERR_clear_error();
        return KO_R_GENERAL;
    }

    BlkRsaKeyImageHeadTag head{};
    head.u1Type = 7;
    head.u1Version = 2;
    head.u4KeyAlg = 0x1234;
    memcpy(head.u1Magic, "RSA2", 4);
    head.u8ModBits = u4ModBits;
    head.u8PubExp = kRsaExponent;
    memset(image, 0, lay.size);
    memcpy(image, &head, sizeof head);
    // Numbers go in little-endian: BN_bn2lebinpad writes exactly that.
    if (BN_bn2lebinpad(bn, image + lay.n, (int)k) < 0 ||
        BN_bn2lebinpad(bp, image + lay.p, (int)lay.h) < 0 ||
        BN_bn2lebinpad(bq, image + lay.q, (int)lay.h) < 0 ||
        BN_bn2lebinpad(bdp, image + lay.dp, (int)lay.h) < 0 ||
        BN_bn2lebinpad(bdq, image + lay.dq, (int)lay.h) < 0 ||
        BN_bn2lebinpad(bqi, image + lay.qinv, (int)lay.h) < 0 ||
        BN_bn2lebinpad(bd, image + lay.d, (int)k) < 0)
        return KO_R_GENERAL;
    return KO_R_OK;
}

// Splits an image into big-endian numbers: n and d take k bytes, e takes 4, the other five take
// half of k. For 2048 bits that is 256, 4 and 128. Nothing is written when the head is refused.
KO_API u32 mrParseRsaKeyStruct(const u8 *image, u8 *n, u8 *e, u8 *d, u8 *p, u8 *q, u8 *dp, u8 *dq,
                               u8 *qinv)
{
    u32 k;
    if (image == nullptr || !ImageHeadOk(image, &k))
        return KO_R_BAD_DATA;
    const ImageLayout lay(k);
    ImageNumber(image, lay.n, k, n);
    ImageNumber(image, lay.d, k, d);
    ImageNumber(image, lay.p, lay.h, p);
    ImageNumber(image, lay.q, lay.h, q);
    ImageNumber(image, lay.dp, lay.h, dp);
    ImageNumber(image, lay.dq, lay.h, dq);
    ImageNumber(image, lay.qinv, lay.h, qinv);
    ImageExponent(image, e);
    return KO_R_OK;
}

// Generates into a temporary image and splits it with mrParseRsaKeyStruct, so the output buffers
// follow that function's sizes. The image holds the private key and is wiped on return. Failures
// after the argument check are all reported as KO_R_GENERAL.
KO_API u32 KoRsaGen(u32 u4ModBits, u8 *n, u8 *e, u8 *d, u8 *p, u8 *q, u8 *dp, u8 *dq, u8 *qinv)
{
    if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr ||
        dp == nullptr || dq == nullptr || qinv == nullptr ||
        (u4ModBits != 1024 && u4ModBits != 2048 && u4ModBits != 4096))
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 image[KO_RSA_IMAGE_MAX];
    ko::WipeOnExit wipeImage(image, sizeof image);
    u32 rv = InFreshInstance(
        [&](BlkBnInstanceTag *inst) { return mrRsaGenKeyPair(inst, u4ModBits, image); });
    if (rv == KO_R_OK)
        rv = mrParseRsaKeyStruct(image, n, e, d, p, q, dp, dq, qinv);
    if (rv != KO_R_OK)
        return KO_FAIL(KO_R_GENERAL);
    return KO_R_OK;
}

KO_API u32 mrRsaPQGetKey(BlkBnInstanceTag *instance, u32 u4E, const u8 *p, const u8 *q,
                         u32 u4ModLen, BlkAsymKeyTag *key)
{
    const u32 h = u4ModLen / 2;
    BN_CTX *ctx = instance->pCtx;
    BnFrame f(ctx);
    BIGNUM *bp = f.get(), *bq = f.get(), *be = f.get(), *bn = f.get(), *p1 = f.get(), *q1 = f.get();
    BIGNUM *phi = f.get(), *bd = f.get(), *bdp = f.get(), *bdq = f.get(), *bqi = f.get(),
           *rem = f.get();
    if (rem == nullptr)
        return KO_R_NO_MEMORY;
    BN_bin2bn(p, (int)h, bp);
    BN_bin2bn(q, (int)h, bq);
    // Zero has to be refused before the divisions by u4E below.
    if (u4E == 0 || !BN_set_word(be, u4E))
        return KO_R_BAD_DATA;
    // Each prime must fill exactly half of the 8 * u4ModLen modulus bits: 1024 bits for a length
    // of 256. An odd length fails here as well: 5 gives h = 2, at most 16 bits where 20 are
    // needed.
    if ((u32)BN_num_bits(bp) != 4 * u4ModLen || (u32)BN_num_bits(bq) != 4 * u4ModLen)
        return KO_R_BAD_DATA;
    // BN_check_prime returns 1 for a probable prime, 0 for a composite and -1 on error, so only 1
    // may pass.
    if (BN_check_prime(bp, ctx, nullptr) != 1 || BN_check_prime(bq, ctx, nullptr) != 1)
        return KO_R_BAD_DATA;
    if (!BN_sub(p1, bp, BN_value_one()) || !BN_sub(q1, bq, BN_value_one()))
        return KO_R_NO_MEMORY;
    // Settles the matter for a prime exponent. A composite one can share just a factor and pass:
    // 15 does not divide 7 - 1 = 6, yet both contain 3; then the inversion below fails instead.
    if (BN_mod_word(p1, u4E) == 0 || BN_mod_word(q1, u4E) == 0)
        return KO_R_BAD_DATA;
    // Two primes of full half length can still give a product one bit short: 17 and 19 have 5 bits
    // each, but 323 has 9 bits, not 10.
    if (!BN_mul(bn, bp, bq, ctx) || (u32)BN_num_bits(bn) != 8 * u4ModLen)
        return KO_R_BAD_DATA;
    for (BIGNUM *s : {bp, bq, phi, bd, bdp, bdq, bqi, p1, q1})
        BN_set_flags(s, BN_FLG_CONSTTIME);
    if (!BN_mul(phi, p1, q1, ctx) || BN_mod_inverse(bd, be, phi, ctx) == nullptr ||
        !BN_mod(bdp, bd, p1, ctx) || !BN_mod(bdq, bd, q1, ctx) ||
        BN_mod_inverse(bqi, bq, bp, ctx) == nullptr) {
        // An exponent sharing a factor with p - 1 or q - 1, or p = q.
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    // The record is filled only after all the arithmetic has succeeded. The exponent always takes
    // four bytes, zeros included, and n has a non-zero first byte, so RsaRecordPrivateOp will
    // recognise the public half.
    key->m_u4AlgId = KO_ASYM_RSA;
    key->m_u4ModLen = u4ModLen;
    key->m_u4ELen = 4;
    key->m_u1E[0] = (u8)(u4E >> 24);
    key->m_u1E[1] = (u8)(u4E >> 16);
    key->m_u1E[2] = (u8)(u4E >> 8);
    key->m_u1E[3] = (u8)u4E;
    BN_bn2binpad(bn, key->m_u1N, (int)u4ModLen);
    BN_bn2binpad(bd, key->m_u1D, (int)u4ModLen);
    memcpy(key->m_u1P, p, h);
    memcpy(key->m_u1Q, q, h);
    BN_bn2binpad(bdp, key->m_u1Dp, (int)h);
    BN_bn2binpad(bdq, key->m_u1Dq, (int)h);
    BN_bn2binpad(bqi, key->m_u1QInv, (int)h);
    return KO_R_OK;
}

KO_API u32 KoRsaPQGetKey(u32 u4E, const u8 *p, const u8 *q, u32 u4ModLen, BlkAsymKeyTag *key)
{
    if (p == nullptr || q == nullptr || key == nullptr || u4ModLen < 1 || u4ModLen > 512)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Clears the whole record first, so fields longer than this key's numbers end in zeros. On
    // failure it is wiped again and the caller gets no partial key.
    memset(key, 0, sizeof *key);
    u32 rv = InFreshInstance(
        [&](BlkBnInstanceTag *inst) { return mrRsaPQGetKey(inst, u4E, p, q, u4ModLen, key); });
    if (rv != KO_R_OK) {
        ko::Wipe(key, sizeof *key);
        return KO_FAIL(rv);
    }
    return KO_R_OK;
}

// ---------------------------------------------------------------------------
// Single-step operations on a key image.

KO_API u32 mrRsaSign(BlkBnInstanceTag *instance, const u8 *image, u32 u4HashKind, const u8 *digest,
                     u8 *signature, u32 *length)
{
    // Indexed by u4HashKind, so the order is part of the interface and the range test below must
    // match the table's size.
    static const u32 kKinds[] = {KO_HASH_MD5, KO_HASH_SHA1, KO_HASH_SHA256};
    u32 k;
    // The image functions report 1 for success and 0 for failure instead of a KO_R code. k is set
    // only when ImageHeadOk succeeds, which is why that test comes last.
    if (instance == nullptr || image == nullptr || length == nullptr || !ImageHeadOk(image, &k))
        return 0;
    if (u4HashKind > 2 || digest == nullptr)
        return 0;
    ko::OutBuffer out(signature, length);
    u32 rv;
    if (!out.Room(k, &rv))
        return rv == KO_R_OK ? 1 : 0;
    u8 block[512];
    if (DigestSignatureBlock(kKinds[u4HashKind], digest, k, block) != KO_R_OK)
        return 0;
    if (ImagePrivateOp(instance, image, k, block, out.Data()) != 0)
        return 0;
    return out.Commit(k) == KO_R_OK ? 1 : 0;
}

KO_API u32 mrRsaEncrypt(BlkBnInstanceTag *instance, const u8 *image, const u8 *data, u32 dataLen,
                        u8 *output, u32 *length)
{
    u32 k;
    if (instance == nullptr || image == nullptr || length == nullptr || !ImageHeadOk(image, &k))
        return 0;
    // Padding takes at least 11 bytes: 00, 02, eight random bytes and the 00 separator. For k =
    // 256 that leaves 245 bytes of data. k is at least 128 here, so the subtraction cannot wrap.
    if (data == nullptr || dataLen > k - 11)
        return 0;
    ko::OutBuffer out(output, length);
    u32 rv;
    if (!out.Room(k, &rv))
        return rv == KO_R_OK ? 1 : 0;
    // 00 02 PS 00 data, PS non-zero random bytes; the data is often a key.
    u8 block[512];
    ko::WipeOnExit wipeBlock(block, sizeof block);
    if (ko::Pkcs1Pad(KO_PAD_PKCS1_TYPE2, data, dataLen, block, k) != KO_R_OK)
        return 0;
    const ImageLayout lay(k);
    u8 n[512], e[4];
    ImageNumber(image, lay.n, k, n);
    ImageExponent(image, e);
    if (mrRsaExpWithPubKey(instance, k, n, e, 4, block, out.Data()) != 0)
        return 0;
    return out.Commit(k) == KO_R_OK ? 1 : 0;
}

KO_API u32 mrRsaDecrypt(BlkBnInstanceTag *instance, const u8 *image, const u8 *input, u32 inputLen,
                        u8 *output, u32 *length)
{
    u32 k;
    if (instance == nullptr || image == nullptr || input == nullptr || length == nullptr ||
        !ImageHeadOk(image, &k) || inputLen != k)
        return 0;
    u8 block[512];
    ko::WipeOnExit wipeBlock(block, sizeof block);
    if (ImagePrivateOp(instance, image, k, input, block) != 0)
        return 0;
    // Yields the offset of the data after the separator, or 0 when the padding does not hold. A
    // 16-byte key under k = 256 starts at 240, and k - start gives its length back.
    const u32 start = ko::Pkcs1Check(KO_PAD_PKCS1_TYPE2, block, k, ko::kPkcs1MinPadding);
    if (start == 0)
        return 0;
    return ko::OutBuffer(output, length).Give(block + start, k - start) == KO_R_OK ? 1 : 0;
}

} // extern "C"

namespace ko {

// Recovers the block behind a signature and leaves it to the caller to examine the padding and
// content. block must hold modLen bytes, and a signature not below n is refused.
u32 RsaSignatureBlock(u32 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *signature,
                      u8 *block)
{
    if (!ModLenOk(modLen) || modLen > 0xFFFFu || n == nullptr || e == nullptr || eLen < 1 ||
        eLen > 4 || signature == nullptr || block == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(InFreshInstance([&](BlkBnInstanceTag *inst) {
        return ExpModN(inst, modLen, n, e, eLen, false, signature, block, true);
    }));
    return KO_R_OK;
}

u32 RsaVerifyBlock(u32 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *content,
                   u32 contentLen, const u8 *signature)
{
    if (content == nullptr || contentLen == 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 block[512];
    const u32 rv = RsaSignatureBlock(modLen, n, e, eLen, signature, block);
    // Argument errors go back unchanged, so a misuse of the call stays distinct from a signature
    // that does not match; other failures merge into KO_R_BAD_SIGNATURE.
    if (rv == KO_R_INVALID_ARG)
        return rv;
    if (rv != KO_R_OK || !Pkcs1SignatureBlockIs(block, modLen, content, contentLen))
        return KO_FAIL(KO_R_BAD_SIGNATURE);
    return KO_R_OK;
}

EphemeralRsaKey::EphemeralRsaKey() { memset(n_, 0, sizeof n_); }

EphemeralRsaKey::~EphemeralRsaKey()
{
    // Every member is key material of this one exchange.
    Wipe(n_, sizeof n_);
    Wipe(e_, sizeof e_);
    Wipe(d_, sizeof d_);
    Wipe(p_, sizeof p_);
    Wipe(q_, sizeof q_);
    Wipe(dp_, sizeof dp_);
    Wipe(dq_, sizeof dq_);
    Wipe(qinv_, sizeof qinv_);
}

// Must succeed before Decrypt or Sign is called, since both work from the members filled here.
u32 EphemeralRsaKey::Generate()
{
    KO_TRY(KoRsaGen(kModLen * 8, n_, e_, d_, p_, q_, dp_, dq_, qinv_));
    return KO_R_OK;
}

// Applies the private power to a kModLen-byte block and returns the result with its padding still
// in place. n_ and e_ go along, so the operation has the public half at hand.
u32 EphemeralRsaKey::Decrypt(const u8 *input, u8 *output) const
{
    const ko_asym::RsaPrivateKey key{kModLen, n_, e_, sizeof e_, p_, q_, dp_, dq_, qinv_, true};
    KO_TRY(InFreshInstance([&](BlkBnInstanceTag *inst) {
        return ko_asym::RsaPrivateOp(inst->pCtx, key, input, output);
    }));
    return KO_R_OK;
}

u32 EphemeralRsaKey::Sign(const u8 *content, u32 contentLen, u8 *signature) const
{
    u8 block[kModLen];
    KO_TRY(Pkcs1Pad(KO_PAD_PKCS1_TYPE1, content, contentLen, block, kModLen));
    // Signing is the same private power as decryption, applied to a type-1 block. content is
    // padded as it stands, with no DigestInfo added.
    KO_TRY(Decrypt(block, signature));
    return KO_R_OK;
}

} // namespace ko
