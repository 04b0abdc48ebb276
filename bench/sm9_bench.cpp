// SM9 operations beside one OpenSSL ECDSA P-256 signature measured in the
// same run. Prints, per operation, its cost in P-256 signatures (our time /
// OpenSSL's): the pairing should stay within 30, signing (also under a new
// master key) and decryption within 40, verification within 50.
#include <benchmark/benchmark.h>

#include <ko/sm9.h>

#include "../src/crypto/sm9/sm9_internal.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_args.h"

namespace {

using Bytes = std::vector<u8>;

// Times SM9 calls and an OpenSSL P-256 signature in one benchmark run, so that each SM9 cost can
// be printed as a ratio instead of a bare time. One shared fixture makes the keys, a signature and
// a ciphertext once; the benchmark functions take their inputs from it and write results into
// local buffers, except the one that cycles through master keys of its own. main builds the
// fixture, runs everything through a reporter and asks it for medians by name, so the names given
// at registration must match those looked up there.
struct Fixture {
    Bytes ks = Bytes(32), ke = Bytes(32), ppubs = Bytes(128), ppube = Bytes(64);
    Bytes dsa = Bytes(64), dea = Bytes(128), deb = Bytes(128), dexb = Bytes(128);
    Bytes msg = Bytes(32, 0x61), h = Bytes(32), s = Bytes(64), p = Bytes(128);
    Bytes ct = Bytes(256);
    i32 ctLen = 0;
    EVP_PKEY *p256 = nullptr;

    // The order is fixed: user keys are derived from the master keys, and the signature and
    // ciphertext need both to exist.
    Fixture()
    {
        KoSm9Init();
        KoSM9GenMasterSignKey(ks.data(), ppubs.data());
        KoSM9GenMasterEncKey(ke.data(), ppube.data());
        KoSM9GenUserSignKey(1, ks.data(), "Alice", dsa.data());
        KoSM9GenUserEncKey(2, ke.data(), "Alice", dea.data());
        KoSM9GenUserEncKey(3, ke.data(), "Bob", deb.data());
        // Bob's second key differs from deb in the first argument: deb is made with 3, as the
        // encryption calls pass, dexb with 2, as the key exchange calls pass.
        KoSM9GenUserEncKey(2, ke.data(), "Bob", dexb.data());
        KoSM9Sign(ppubs.data(), dsa.data(), msg.data(), 32, h.data(), s.data());
        KoSM9VerifyPre(1, ppubs.data(), "Alice", p.data());
        // BM_Decrypt passes the same 0, 0, nullptr, 16, 32 when it opens ct, so the two calls have
        // to change together.
        KoSM9Enc(3, ppube.data(), "Bob", msg.data(), 32, 0, 0, nullptr, 16, 32, ct.data(), &ctLen);
        p256 = EVP_EC_gen("P-256");
    }
};

// The static local is constructed on the first call and shared by later ones, so key generation
// happens once.
Fixture &F()
{
    static Fixture f;
    return f;
}

// SkipWithError marks the run as failed but does not leave the caller, so the current iteration
// still runs to its end.
void Check(benchmark::State &state, u32 rv)
{
    if (rv != 0)
        state.SkipWithError("operation failed");
}

void BM_P256Sign(benchmark::State &state)
{
    Fixture &f = F();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A DER-encoded P-256 signature takes at most 72 bytes, so 80 is enough.
    u8 sig[80];
    for (auto _ : state) {
        // EVP_DigestSign reads len as the room in sig and overwrites it with the length written.
        // DER lengths vary, so a short signature would otherwise shrink the room for the next.
        size_t len = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, f.p256);
        if (EVP_DigestSign(ctx, sig, &len, f.msg.data(), f.msg.size()) != 1)
            state.SkipWithError("openssl failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_MD_CTX_free(ctx);
}

void BM_Pairing(benchmark::State &state)
{
    using namespace ko::sm9;
    Fixture &f = F();
    G2Aff q;
    // Decoding the point stays outside the loop, so only the pairing is timed.
    G2Decode(q, f.ppubs.data());
    Fp12 r;
    for (auto _ : state) {
        Pairing(r, G1Generator(), q);
        benchmark::DoNotOptimize(r);
    }
}

void BM_UserKey(benchmark::State &state)
{
    Fixture &f = F();
    u8 out[128];
    for (auto _ : state)
        Check(state, KoSM9GenUserEncKey(3, f.ke.data(), "Bob", out));
}

void BM_Sign(benchmark::State &state)
{
    Fixture &f = F();
    u8 h[32], s[64];
    for (auto _ : state)
        Check(state, KoSM9Sign(f.ppubs.data(), f.dsa.data(), f.msg.data(), 32, h, s));
}

/* Signing under five master keys in turn: more than the cache keeps, so
 * every call checks Ppub-s and computes a pairing with it. */
void BM_SignNewKey(benchmark::State &state)
{
    // Row i of ks, pub and dsa belongs to one master key, so a call must take pub and dsa from the
    // same row.
    u8 ks[5][32] = {}, pub[5][128], dsa[5][64], h[32], s[64];
    const u8 msg[32] = {0x61};
    for (int i = 0; i < 5; ++i) {
        KoSM9GenMasterSignKey(ks[i], pub[i]);
        KoSM9GenUserSignKey(1, ks[i], "Alice", dsa[i]);
    }
    unsigned i = 0;
    for (auto _ : state) {
        // Calls 0 to 4 use rows 0 to 4 and call 5 returns to row 0, after four other keys have
        // been used.
        Check(state, KoSM9Sign(pub[i % 5], dsa[i % 5], msg, 32, h, s));
        ++i;
    }
}

void BM_Verify(benchmark::State &state)
{
    Fixture &f = F();
    for (auto _ : state)
        Check(state,
              KoSM9Verify(1, f.ppubs.data(), "Alice", f.msg.data(), 32, f.h.data(), f.s.data()));
}

void BM_Encrypt(benchmark::State &state)
{
    Fixture &f = F();
    u8 c[256];
    i32 len = 0;
    for (auto _ : state)
        Check(state,
              KoSM9Enc(3, f.ppube.data(), "Bob", f.msg.data(), 32, 0, 0, nullptr, 16, 32, c, &len));
}

void BM_Decrypt(benchmark::State &state)
{
    Fixture &f = F();
    u8 m[256];
    i32 len = 0;
    for (auto _ : state)
        Check(state,
              KoSM9Dec(f.deb.data(), "Bob", f.ct.data(), f.ctLen, 0, 0, nullptr, 16, 32, m, &len));
}

void BM_Encap(benchmark::State &state)
{
    Fixture &f = F();
    u8 c[64], k[32];
    for (auto _ : state)
        Check(state, KoSM9KeyEncap(3, f.ppube.data(), "Bob", 32, c, k));
}

/* One whole exchange: A1, B1, A2 and B2. */
void BM_KeyExchange(benchmark::State &state)
{
    Fixture &f = F();
    u8 ra[32], rb[32], RA[64], RB[64], SA[32], SB[32], g1[384], g2[384], g3[384], ska[16], skb[16];
    for (auto _ : state) {
        // ra goes to A1 and then to A2. Clearing both buffers keeps the previous iteration's
        // contents out of the next exchange.
        memset(ra, 0, 32);
        memset(rb, 0, 32);
        Check(state, KoSM9KeyExA1(2, f.ppube.data(), "Bob", ra, RA));
        // B1 needs the RA that A1 filled; its RB and SB feed A2, and its g1, g2 and g3 are kept
        // for B2, which also takes A2's SA. The four steps cannot be reordered.
        Check(state, KoSM9KeyExB1(2, f.ppube.data(), "Alice", RA, "Bob", f.dexb.data(), 16, rb, RB,
                                  SB, g1, g2, g3, skb));
        Check(state, KoSM9KeyExA2(f.ppube.data(), "Alice", f.dea.data(), ra, RA, "Bob", RB, SB, 16,
                                  ska, SA));
        Check(state, KoSM9KeyExB2("Alice", "Bob", g1, g2, g3, RA, RB, SA));
    }
}

BENCHMARK(BM_P256Sign)->Name("P256Sign/openssl");
BENCHMARK(BM_Pairing)->Name("Pairing");
BENCHMARK(BM_UserKey)->Name("UserKey");
BENCHMARK(BM_Sign)->Name("Sign");
BENCHMARK(BM_SignNewKey)->Name("SignNewKey");
BENCHMARK(BM_Verify)->Name("Verify");
BENCHMARK(BM_Encrypt)->Name("Encrypt32");
BENCHMARK(BM_Decrypt)->Name("Decrypt32");
BENCHMARK(BM_Encap)->Name("KeyEncap");
BENCHMARK(BM_KeyExchange)->Name("KeyExchange");

} // namespace

int main(int argc, char **argv)
{
    InitInterleaved(&argc, &argv, 9);
    // Called here so that building the keys does not fall into the first benchmark that asks for
    // the fixture.
    F();
    // Medians of the interleaved repetitions, in wall-clock time as before.
    MedianReporter reporter(true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.Median("P256Sign/openssl");
    // The base is the divisor of every row, so without a positive one the table is left out.
    if (base > 0) {
        std::printf("\nCost in OpenSSL ECDSA P-256 signatures (our time / OpenSSL's; "
                    "targets: Pairing <= 30, Sign, SignNewKey and Decrypt32 <= 40, "
                    "Verify <= 50;\n"
                    "SignNewKey: a master key not seen in the last four calls):\n");
        for (const char *name : {"Pairing", "UserKey", "Sign", "SignNewKey", "Verify", "Encrypt32",
                                 "Decrypt32", "KeyEncap", "KeyExchange"}) {
            const double t = reporter.Median(name);
            // Rows without a positive median are skipped. A median of 0.002 s over a base of
            // 0.0001 s prints as 20.0 and 2.000 ms.
            if (t > 0)
                std::printf("  %-12s %7.1f  (%.3f ms)\n", name, t / base, t * 1e3);
        }
    }
    benchmark::Shutdown();
    return 0;
}
