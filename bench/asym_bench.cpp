// Asymmetric operations against OpenSSL EVP in the same run: RSA-2048,
// SM2 (of a message and of a digest) and ECDSA P-256 signatures, SM2
// encryption of 32 bytes. Prints the speed ratio (OpenSSL time / our time;
// 1.0 = as fast) of each pair. SM2 verification and encryption also with a
// key that changes every time (NewKey: more keys in turn than we keep
// precomputed work for), as a one-off use of a key costs.
#include <benchmark/benchmark.h>

#include <ko/asym.h>
#include <ko/hash.h>
#include <ko/rsa.h>
#include <ko/sm2.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"

namespace {

using Bytes = std::vector<u8>;

// Each key is held twice, as the library's own structure and as an EVP_PKEY made from the same
// numbers, so both sides of a pair work on the same key and input. Signatures and ciphertexts are
// kept per library because the encodings differ: verification and decryption loops must be given
// the form their own side produced. The benchmark loops only read it.
struct Fixture {
    BlkAsymKeyTag rsa, sm2, p256;
    EVP_PKEY *rsaPkey = nullptr, *sm2Pkey = nullptr, *p256Pkey = nullptr;
    Bytes msg = Bytes(64, 0x61);
    Bytes plain32 = Bytes(32, 0x42);
    Bytes digest = Bytes(32, 0x5A);
    Bytes rsaSig, sm2Sig, p256Sig;          // ours (raw forms)
    Bytes rsaSigSsl, sm2SigSsl, p256SigSsl; // OpenSSL's (DER for EC)
    Bytes sm2Ct, sm2CtSsl;
    // Keys used in turn, with a signature of msg by each (ours, OpenSSL's).
    static constexpr size_t kManyKeys = 64;
    // The four many vectors run in parallel: manyPkey[i], manySig[i] and manySigSsl[i] belong to
    // many[i], so a loop must use one index for all of them.
    std::vector<BlkAsymKeyTag> many;
    std::vector<EVP_PKEY *> manyPkey;
    std::vector<Bytes> manySig, manySigSsl;

    Fixture();
};

// Reads p as a big-endian number. The caller owns the result and releases it.
BIGNUM *Bn(const u8 *p, int n) { return BN_bin2bn(p, n, nullptr); }

// Imports a complete key pair from the parameters pushed into bld. It frees bld itself, so a
// caller must not, but BIGNUMs and buffers pushed earlier stay the caller's and must live until
// this call: the builder keeps only pointers until OSSL_PARAM_BLD_to_param copies the values.
EVP_PKEY *FromData(const char *type, OSSL_PARAM_BLD *bld)
{
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// The same key in OpenSSL's hands.
EVP_PKEY *RsaPkey(const BlkAsymKeyTag &k)
{
    // Lengths are in bytes: for RSA-2048 n is 256 and h is 128. The primes, the CRT exponents and
    // the coefficient are read as h bytes each, the public exponent as 4.
    int n = (int)k.m_u4ModLen, h = n / 2;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // parts and names are matched by position, so an entry added to or moved in one needs the same
    // change in the other, and the loop bound 8 must follow.
    BIGNUM *parts[] = {Bn(k.m_u1N, n), Bn(k.m_u1E, 4),  Bn(k.m_u1D, n),  Bn(k.m_u1P, h),
                       Bn(k.m_u1Q, h), Bn(k.m_u1Dp, h), Bn(k.m_u1Dq, h), Bn(k.m_u1QInv, h)};
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (int i = 0; i < 8; ++i)
        OSSL_PARAM_BLD_push_BN(bld, names[i], parts[i]);
    EVP_PKEY *pkey = FromData("RSA", bld);
    // Only after FromData, which still reads these numbers. The clearing free wipes them, since
    // most are private.
    for (BIGNUM *b : parts)
        BN_clear_free(b);
    return pkey;
}

EVP_PKEY *EcPkey(const char *type, const char *group, const u8 *X, const u8 *Y, const u8 *d, int L)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // Uncompressed point: the byte 4, then X, then Y, which is 65 bytes for L = 32.
    Bytes pub(1 + 2 * L);
    pub[0] = 4;
    memcpy(pub.data() + 1, X, L);
    memcpy(pub.data() + 1 + L, Y, L);
    BIGNUM *priv = Bn(d, L);
    // A length of 0 lets OpenSSL measure the string itself.
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    EVP_PKEY *pkey = FromData(type, bld);
    BN_clear_free(priv);
    return pkey;
}

// Makes one signature with contexts of its own, so the loops count their creation and release too.
// The result is DER for the EC and SM2 keys and as long as the modulus for RSA.
Bytes EvpSign(EVP_PKEY *pkey, const EVP_MD *md, const Bytes &msg, bool sm2)
{
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    // SM2 hashes the signer's ID into Za ahead of the message. The context carrying the ID has to
    // be attached before EVP_DigestSignInit, which would otherwise create one without it.
    if (sm2) {
        pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, KO_SM2_DEFAULT_USER_ID, 16);
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    }
    // Goes in as the room available and comes out as the bytes written; the resize then drops the
    // rest.
    size_t len = 1024;
    Bytes sig(len);
    EVP_DigestSignInit(mctx, nullptr, md, nullptr, pkey);
    EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(mctx);
    // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so it is freed here,
    // after the digest context that refers to it. Without SM2 it is null and the call does
    // nothing.
    EVP_PKEY_CTX_free(pctx);
    return sig;
}

// True only when both calls return 1; a mismatch (0) and an error (negative) both give false. For
// SM2 the ID must be the one used to sign, or Za differs and a good signature fails.
bool EvpVerify(EVP_PKEY *pkey, const EVP_MD *md, const Bytes &msg, const Bytes &sig, bool sm2)
{
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    if (sm2) {
        pctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, KO_SM2_DEFAULT_USER_ID, 16);
        EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    }
    bool ok = EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, pkey) == 1 &&
              EVP_DigestVerify(mctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The counterpart of EvpSign, returning the raw form: the loops expect 256 bytes for RSA-2048 and
// 64, r then s, for SM2 and P-256.
Bytes KoSign(const BlkAsymKeyTag &key, u32 hashId, const Bytes &msg)
{
    Bytes sig(512);
    u32 len = (u32)sig.size();
    KoAsymSignMsg(&key, hashId, msg.data(), (u32)msg.size(), sig.data(), &len);
    sig.resize(len);
    return sig;
}

// The order matters: key pairs come first, then their OpenSSL copies, then the signatures and
// ciphertexts made with them.
Fixture::Fixture()
{
    memset(&rsa, 0, sizeof rsa);
    rsa.m_u4AlgId = KO_ASYM_RSA;
    // In bytes, so 2048 bits. RsaPkey reads this field again to size the numbers.
    rsa.m_u4ModLen = 256;
    KoAsymGenKeyPair(&rsa);
    memset(&sm2, 0, sizeof sm2);
    sm2.m_u4AlgId = KO_ASYM_SM2;
    sm2.m_u4ModLen = 32;
    KoAsymGenKeyPair(&sm2);
    memset(&p256, 0, sizeof p256);
    p256.m_u4AlgId = KO_ASYM_SECP256R1;
    KoAsymGenKeyPair(&p256);
    rsaPkey = RsaPkey(rsa);
    sm2Pkey = EcPkey("SM2", "SM2", sm2.m_u1Sm2X, sm2.m_u1Sm2Y, sm2.m_u1Sm2D, 32);
    p256Pkey = EcPkey("EC", "prime256v1", p256.m_u1EccX, p256.m_u1EccY, p256.m_u1EccD, 32);

    rsaSig = KoSign(rsa, KO_HASH_SHA256, msg);
    sm2Sig = KoSign(sm2, KO_HASH_SM3, msg);
    p256Sig = KoSign(p256, KO_HASH_SHA256, msg);
    rsaSigSsl = EvpSign(rsaPkey, EVP_sha256(), msg, false);
    sm2SigSsl = EvpSign(sm2Pkey, EVP_sm3(), msg, true);
    p256SigSsl = EvpSign(p256Pkey, EVP_sha256(), msg, false);

    // Room in, length out. 128 is the 32 bytes of plaintext plus 96: a 64-byte point and a 32-byte
    // hash.
    u32 len = 128;
    sm2Ct.resize(len);
    KoSm2Enc(sm2.m_u1Sm2X, sm2.m_u1Sm2Y, plain32.data(), 32, sm2Ct.data(), &len);
    sm2Ct.resize(len);
    EVP_PKEY_CTX *ectx = EVP_PKEY_CTX_new(sm2Pkey, nullptr);
    // OpenSSL wraps the same parts in DER, which is longer and varies a little in length, hence
    // the ample room.
    size_t clen = 256;
    sm2CtSsl.resize(clen);
    EVP_PKEY_encrypt_init(ectx);
    EVP_PKEY_encrypt(ectx, sm2CtSsl.data(), &clen, plain32.data(), 32);
    sm2CtSsl.resize(clen);
    EVP_PKEY_CTX_free(ectx);

    many.resize(kManyKeys);
    for (BlkAsymKeyTag &k : many) {
        memset(&k, 0, sizeof k);
        k.m_u4AlgId = KO_ASYM_SM2;
        k.m_u4ModLen = 32;
        KoAsymGenKeyPair(&k);
        // Pushed before the signatures, as manyPkey.back() below must be this key.
        manyPkey.push_back(EcPkey("SM2", "SM2", k.m_u1Sm2X, k.m_u1Sm2Y, k.m_u1Sm2D, 32));
        manySig.push_back(KoSign(k, KO_HASH_SM3, msg));
        manySigSsl.push_back(EvpSign(manyPkey.back(), EVP_sm3(), msg, true));
    }
}

// The fixture is built on the first call and reused afterwards, so a call inside a timed loop
// costs next to nothing.
Fixture &F()
{
    static Fixture f;
    return f;
}

// Marks the run as failed. MedianReporter leaves such runs out, so a failing operation adds no
// time to the summary.
void Check(benchmark::State &state, bool ok)
{
    if (!ok)
        state.SkipWithError("operation failed");
}

// ---- RSA-2048 ----
void BM_RsaSign_ko(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, KoSign(F().rsa, KO_HASH_SHA256, F().msg).size() == 256);
}
void BM_RsaSign_openssl(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, EvpSign(F().rsaPkey, EVP_sha256(), F().msg, false).size() == 256);
}
void BM_RsaVerify_ko(benchmark::State &s)
{
    // Zero means the signature was accepted.
    for (auto _ : s)
        Check(s, KoAsymVerifySignatureMsg(&F().rsa, 0, KO_HASH_SHA256, F().msg.data(),
                                          (u32)F().msg.size(), F().rsaSig.data(),
                                          (u32)F().rsaSig.size()) == 0);
}
void BM_RsaVerify_openssl(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, EvpVerify(F().rsaPkey, EVP_sha256(), F().msg, F().rsaSigSsl, false));
}

// ---- SM2 signatures (Za, SM3 and the signature) ----
void BM_Sm2Sign_ko(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, KoSign(F().sm2, KO_HASH_SM3, F().msg).size() == 64);
}
void BM_Sm2Sign_openssl(benchmark::State &s)
{
    // A DER signature has no fixed length: an r or s with its top bit set takes 33 bytes instead
    // of 32. So the test is for a non-empty result, not for 64 bytes.
    for (auto _ : s)
        Check(s, !EvpSign(F().sm2Pkey, EVP_sm3(), F().msg, true).empty());
}
void BM_Sm2Verify_ko(benchmark::State &s)
{
    // The same key every time, so work kept for a key can pay off here; the NewKey pair measures
    // the case where it cannot.
    for (auto _ : s)
        Check(s, KoAsymVerifySignatureMsg(&F().sm2, 1, KO_HASH_SM3, F().msg.data(),
                                          (u32)F().msg.size(), F().sm2Sig.data(), 64) == 0);
}
void BM_Sm2Verify_openssl(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, EvpVerify(F().sm2Pkey, EVP_sm3(), F().msg, F().sm2SigSsl, true));
}

// With the next key of many each time.
void BM_Sm2VerifyNewKey_ko(benchmark::State &s)
{
    size_t i = 0;
    for (auto _ : s) {
        const Fixture &f = F();
        Check(s, KoAsymVerifySignatureMsg(&f.many[i], 1, KO_HASH_SM3, f.msg.data(),
                                          (u32)f.msg.size(), f.manySig[i].data(), 64) == 0);
        // Runs 0 to 63 and back to 0, so a key returns only after the 63 others have been used.
        i = (i + 1) % Fixture::kManyKeys;
    }
}
void BM_Sm2VerifyNewKey_openssl(benchmark::State &s)
{
    size_t i = 0;
    for (auto _ : s) {
        Check(s, EvpVerify(F().manyPkey[i], EVP_sm3(), F().msg, F().manySigSsl[i], true));
        i = (i + 1) % Fixture::kManyKeys;
    }
}

// ---- SM2 signatures of a digest e (Za and SM3 left out) ----
void BM_Sm2SignDigest_ko(benchmark::State &s)
{
    // The two halves of the signature go to separate buffers; sv is s, a name the state already
    // has.
    u8 r[32], sv[32];
    for (auto _ : s)
        Check(s, KoSm2Sign(F().sm2.m_u1Sm2D, F().digest.data(), r, sv) == 0);
}
// One EVP operation on the SM2 key per iteration, each with a context of
// its own as a caller would make it.
template <class Op>
void EvpSm2Loop(benchmark::State &s, Op op)
{
    for (auto _ : s) {
        // Made and freed inside the loop, so both are timed. op receives the context before any
        // init, must call the init of its own operation and must not keep the context.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(F().sm2Pkey, nullptr);
        Check(s, op(ctx));
        EVP_PKEY_CTX_free(ctx);
    }
}
void BM_Sm2SignDigest_openssl(benchmark::State &s)
{
    // Enough for the longest DER form: two integers of 33 bytes with 2 bytes of header each, plus
    // 2 for the sequence, make 72.
    u8 sig[80];
    EvpSm2Loop(s, [&](EVP_PKEY_CTX *ctx) {
        size_t len = sizeof sig;
        return EVP_PKEY_sign_init(ctx) == 1 &&
               EVP_PKEY_sign(ctx, sig, &len, F().digest.data(), 32) == 1;
    });
}

// ---- ECDSA P-256 ----
void BM_P256Sign_ko(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, KoSign(F().p256, KO_HASH_SHA256, F().msg).size() == 64);
}
void BM_P256Sign_openssl(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, !EvpSign(F().p256Pkey, EVP_sha256(), F().msg, false).empty());
}
void BM_P256Verify_ko(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, KoAsymVerifySignatureMsg(&F().p256, 0, KO_HASH_SHA256, F().msg.data(),
                                          (u32)F().msg.size(), F().p256Sig.data(), 64) == 0);
}
void BM_P256Verify_openssl(benchmark::State &s)
{
    for (auto _ : s)
        Check(s, EvpVerify(F().p256Pkey, EVP_sha256(), F().msg, F().p256SigSsl, false));
}

// ---- SM2 encryption of 32 bytes ----
void BM_Sm2Encrypt_ko(benchmark::State &s)
{
    u8 out[128];
    for (auto _ : s) {
        // Set anew each time because the call overwrites it with the length written; the next call
        // would otherwise be offered that as its room.
        u32 len = sizeof out;
        Check(s,
              KoSm2Enc(F().sm2.m_u1Sm2X, F().sm2.m_u1Sm2Y, F().plain32.data(), 32, out, &len) == 0);
    }
}
void BM_Sm2Encrypt_openssl(benchmark::State &s)
{
    u8 out[256];
    EvpSm2Loop(s, [&](EVP_PKEY_CTX *ctx) {
        size_t len = sizeof out;
        return EVP_PKEY_encrypt_init(ctx) == 1 &&
               EVP_PKEY_encrypt(ctx, out, &len, F().plain32.data(), 32) == 1;
    });
}
void BM_Sm2EncryptNewKey_ko(benchmark::State &s)
{
    u8 out[128];
    size_t i = 0;
    for (auto _ : s) {
        // Encryption needs only the public point, so the private half of the key is not used here.
        const BlkAsymKeyTag &k = F().many[i];
        u32 len = sizeof out;
        Check(s, KoSm2Enc(k.m_u1Sm2X, k.m_u1Sm2Y, F().plain32.data(), 32, out, &len) == 0);
        i = (i + 1) % Fixture::kManyKeys;
    }
}
void BM_Sm2EncryptNewKey_openssl(benchmark::State &s)
{
    u8 out[256];
    size_t i = 0;
    for (auto _ : s) {
        // EvpSm2Loop is tied to the fixture's single SM2 key, so this loop makes its own context
        // for the key whose turn it is.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(F().manyPkey[i], nullptr);
        size_t len = sizeof out;
        Check(s, EVP_PKEY_encrypt_init(ctx) == 1 &&
                     EVP_PKEY_encrypt(ctx, out, &len, F().plain32.data(), 32) == 1);
        EVP_PKEY_CTX_free(ctx);
        i = (i + 1) % Fixture::kManyKeys;
    }
}
void BM_Sm2Decrypt_ko(benchmark::State &s)
{
    u8 out[64];
    for (auto _ : s) {
        u32 len = sizeof out;
        Check(s,
              KoSm2Dec(F().sm2.m_u1Sm2D, F().sm2Ct.data(), (u32)F().sm2Ct.size(), out, &len) == 0);
    }
}
void BM_Sm2Decrypt_openssl(benchmark::State &s)
{
    u8 out[64];
    EvpSm2Loop(s, [&](EVP_PKEY_CTX *ctx) {
        size_t len = sizeof out;
        // Takes the DER ciphertext OpenSSL made; the raw one in sm2Ct would not parse.
        return EVP_PKEY_decrypt_init(ctx) == 1 &&
               EVP_PKEY_decrypt(ctx, out, &len, F().sm2CtSsl.data(), F().sm2CtSsl.size()) == 1;
    });
}

// Registers both functions of a pair under names main can look up: KO_PAIR(RsaSign) gives
// "RsaSign/ko" and "RsaSign/openssl". A new pair must also be added to the list in main, or it
// runs without a row in the summary.
#define KO_PAIR(name)                                                                              \
    BENCHMARK(BM_##name##_ko)->Name(#name "/ko");                                                  \
    BENCHMARK(BM_##name##_openssl)->Name(#name "/openssl");
KO_PAIR(RsaSign)
KO_PAIR(RsaVerify)
KO_PAIR(Sm2Sign)
KO_PAIR(Sm2SignDigest)
KO_PAIR(Sm2Verify)
KO_PAIR(Sm2VerifyNewKey)
KO_PAIR(P256Sign)
KO_PAIR(P256Verify)
KO_PAIR(Sm2Encrypt)
KO_PAIR(Sm2EncryptNewKey)
KO_PAIR(Sm2Decrypt)

} // namespace

// Sets the default flags, builds the fixture, runs the benchmarks through a reporter that collects
// the time of each repetition, and prints one row per pair from the medians.
int main(int argc, char **argv)
{
    // Every operation is single-threaded, so the thread's CPU time is its
    // cost; on a shared machine wall time also counts other work's spells.
    InitInterleaved(&argc, &argv, 9);
    F(); // keys and reference values before timing
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nmedian CPU time per operation\n%-17s %14s %14s %14s\n", "operation", "ours (us)",
                "OpenSSL (us)", "OpenSSL/ours");
    for (const char *name :
         {"RsaSign", "RsaVerify", "Sm2Sign", "Sm2SignDigest", "Sm2Verify", "Sm2VerifyNewKey",
          "P256Sign", "P256Verify", "Sm2Encrypt", "Sm2EncryptNewKey", "Sm2Decrypt"}) {
        double ko = reporter.Median(std::string(name) + "/ko");
        double ssl = reporter.Median(std::string(name) + "/openssl");
        // A median is 0 when no run of that name succeeded or a command-line filter left it out.
        // The row is then dropped, which also avoids dividing by zero.
        if (ko <= 0 || ssl <= 0)
            continue;
        // Medians are in seconds, printed as microseconds: 0.00002 for ours and 0.00005 for
        // OpenSSL's give 20.0, 50.0 and a ratio of 2.50, above 1 where ours is faster.
        std::printf("%-17s %14.1f %14.1f %14.2f\n", name, ko * 1e6, ssl * 1e6, ssl / ko);
    }
    benchmark::Shutdown();
    return 0;
}
