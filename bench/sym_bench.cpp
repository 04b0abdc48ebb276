// Hash and symmetric-cipher speed beside libcrypto's EVP on the same inputs:
// SM3, SHA-256, SM4-ECB, SM4-CBC (both directions) and AES-128-CBC on
// 64-byte and 16 KiB messages, the cipher streams on 1 MiB ones too. Each pair of runs ends up in a
// summary with the ratio EVP time / our time (above 1.0 means ours is faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ko/cipher.h"
#include "ko/hash.h"

namespace {

// Measures the library's hash and cipher calls and their EVP counterparts on identical input, then
// prints both times and their ratio. The kPairs table drives it all: main registers two benchmarks
// per row and size, the reporter files each time under the benchmark's name, and main walks the
// table again to look the times up. Label, "/ko" or "/evp" suffix and size must therefore be
// spelled alike at registration and lookup, or the row drops out of the summary.
const size_t kSizes[] = {64, 16384};
// Sizes must stay multiples of 16, the block size of SM4 and AES, because the EVP side runs
// without padding: 64 bytes are 4 blocks, 1 << 20 are 65536.
const size_t kStreamSizes[] = {64, 16384, 1 << 20};

// A fixed pattern gives both sides of a pair the same bytes on every run. The cast keeps the low 8
// bits: the first values are 7, 138 and 13 (269 - 256).
std::vector<u8> Input(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(i * 131 + 7);
    return v;
}

// 16 bytes is the key length of both SM4 and AES-128, so one key serves every cipher row.
const u8 kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                     0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const u8 kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

void KoHash(benchmark::State &state, u32 id)
{
    std::vector<u8> in = Input((size_t)state.range(0));
    u8 md[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(KoHashData(id, in.data(), (u32)in.size(), md));
        // Makes the compiler treat the digest in md as read, so the writes to it count as needed.
        benchmark::ClobberMemory();
    }
    // Feeds the throughput column of the console output; the summary ratio uses times only.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// The strongest ordinary EVP use: digest fetched once, context reused.
void EvpHash(benchmark::State &state, const char *name)
{
    std::vector<u8> in = Input((size_t)state.range(0));
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    u8 out[64];
    unsigned len = 0;
    for (auto _ : state) {
        // A finished context must be initialised again before the next message. The fetched md is
        // reused, so the algorithm lookup is not timed.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// decrypt takes precedence over cbc: true selects CBC decryption whatever cbc says, and ECB
// encryption runs only when both are false.
void KoCipher(benchmark::State &state, u32 id, bool cbc, bool decrypt = false)
{
    std::vector<u8> in = Input((size_t)state.range(0)), out(in.size());
    for (auto _ : state) {
        // len goes in by address, so it is set to the full buffer size again for each call.
        u32 len = (u32)out.size();
        u32 rc = decrypt ? KoSymmDecCbc(id, kKey, kIv, in.data(), (u32)in.size(), out.data(), &len)
                 : cbc   ? KoSymmEncCbc(id, kKey, kIv, in.data(), (u32)in.size(), out.data(), &len)
                         : KoSymmEncEcb(id, kKey, in.data(), (u32)in.size(), out.data(), &len);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// One-shot encryption with EVP: cipher fetched once, context reused, key and
// IV set per message (as our one-shot calls take them per call).
void EvpCipher(benchmark::State &state, const char *name, int encrypt = 1)
{
    // EVP_CipherUpdate may write up to one block more than its input in general, hence the 16
    // spare bytes.
    std::vector<u8> in = Input((size_t)state.range(0)), out(in.size() + 16);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, m = 0;
        EVP_CipherInit_ex2(ctx, cipher, kKey, kIv, encrypt, nullptr);
        // Has to follow the init, which sets up the cipher. Without padding the output is as long
        // as the input, and decryption accepts the plain test pattern, which would hardly pass a
        // padding check.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
        // Final writes behind the n bytes of the update. With whole blocks and no padding it adds
        // nothing, so m ends as 0.
        EVP_CipherFinal_ex(ctx, out.data() + n, &m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// Streaming: a context per message, the whole message in one update.
void KoHashStream(benchmark::State &state, u32 id)
{
    std::vector<u8> in = Input((size_t)state.range(0));
    u8 md[64];
    for (auto _ : state) {
        // Creating and releasing the context is part of the timed work here, while EvpHash on the
        // other side of the pair reuses one context.
        BlkHashCtxTag *ctx = nullptr;
        KoHashInit(&ctx, nullptr, id);
        KoHashUpdate(ctx, in.data(), (u32)in.size());
        KoHashFinal(ctx, md);
        KoHashRelease(ctx);
        benchmark::DoNotOptimize(md);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// As in KoHashStream, the context's setup and release are timed with each message, against an EVP
// side that keeps its context.
void KoCipherStream(benchmark::State &state, u32 id, u32 encrypt)
{
    std::vector<u8> in = Input((size_t)state.range(0)), out(in.size() + 16);
    for (auto _ : state) {
        BlkSymmCipherCtxTag *ctx = nullptr;
        KoSymmCipherInit(0, id, 16, kKey, 16, kIv, 16, KO_SYMM_MODE_CBC, 0, &ctx);
        // n enters as the room in out, 80 for a 64-byte message, and is then used as the offset
        // where Final writes, with m as the 16 bytes left for it.
        u32 n = (u32)out.size(), m = 16;
        KoSymmCipherUpdate(ctx, encrypt, out.data(), &n, in.data(), (u32)in.size());
        KoSymmCipherFinal(ctx, encrypt, out.data() + n, &m);
        KoSymmCipherRelease(ctx);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// One summary row. The plain function pointers accept only lambdas without captures.
struct Pair {
    const char *name;
    void (*ours)(benchmark::State &);
    void (*evp)(benchmark::State &);
    bool stream = false; /* also run on 1 MiB */
};

// The call arguments are pasted into lambda bodies, so they must name the state s, and they run
// when the benchmark does, not when the table is built. stream is left at its default, false.
#define KO_PAIR(label, ourCall, evpCall)                                                           \
    Pair                                                                                           \
    {                                                                                              \
        label, [](benchmark::State &s) { ourCall; }, [](benchmark::State &s) { evpCall; }          \
    }
#define KO_STREAM_PAIR(label, ourCall, evpCall)                                                    \
    Pair                                                                                           \
    {                                                                                              \
        label, [](benchmark::State &s) { ourCall; }, [](benchmark::State &s) { evpCall; }, true    \
    }

// The direction arguments have opposite senses: true as KoCipher's last argument means decrypt,
// while 0 means decrypt for KoCipherStream and EvpCipher. Both calls in a row must go the same
// way.
const Pair kPairs[] = {
    KO_PAIR("SM3", KoHash(s, KO_HASH_SM3), EvpHash(s, "SM3")),
    KO_PAIR("SHA-256", KoHash(s, KO_HASH_SHA256), EvpHash(s, "SHA256")),
    KO_PAIR("SM4-ECB", KoCipher(s, KO_SYMM_SM4, false), EvpCipher(s, "SM4-ECB")),
    KO_PAIR("SM4-CBC", KoCipher(s, KO_SYMM_SM4, true), EvpCipher(s, "SM4-CBC")),
    KO_PAIR("SM4-CBC-dec", KoCipher(s, KO_SYMM_SM4, true, true), EvpCipher(s, "SM4-CBC", 0)),
    KO_PAIR("AES-128-CBC", KoCipher(s, KO_SYMM_AES128, true), EvpCipher(s, "AES-128-CBC")),
    KO_PAIR("SHA-256-strm", KoHashStream(s, KO_HASH_SHA256), EvpHash(s, "SHA256")),
    KO_PAIR("SM3-strm", KoHashStream(s, KO_HASH_SM3), EvpHash(s, "SM3")),
    KO_STREAM_PAIR("AES-CBC-strm", KoCipherStream(s, KO_SYMM_AES128, 1),
                   EvpCipher(s, "AES-128-CBC")),
    KO_STREAM_PAIR("AES-CBCd-strm", KoCipherStream(s, KO_SYMM_AES128, 0),
                   EvpCipher(s, "AES-128-CBC", 0)),
    KO_STREAM_PAIR("SM4-CBC-strm", KoCipherStream(s, KO_SYMM_SM4, 1), EvpCipher(s, "SM4-CBC")),
    KO_STREAM_PAIR("SM4-CBCd-strm", KoCipherStream(s, KO_SYMM_SM4, 0), EvpCipher(s, "SM4-CBC", 0)),
};

// Console output as usual, plus the time per iteration of every run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by full name, such as "SM3/ko/64", with the time in nanoseconds, the library's default
    // unit.
    std::map<std::string, double> times;
    // Single runs and medians share one key. Aggregates are reported after the repetitions they
    // sum up, so the median overwrites the single times and is what stays.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                times[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // The machine may be shared: unless told otherwise, repeat every run,
    // interleave the repetitions of all runs in random order (so a busy spell
    // falls on both sides of a pair alike) and compare medians.
    std::vector<char *> args(argv, argv + argc);
    bool repetitionsGiven = false;
    // rfind with position 0 is a starts-with test. A repetitions flag from the user, even "=1",
    // turns off all three defaults, interleaving included.
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0)
            repetitionsGiven = true;
    // Writable arrays, because argv holds char pointers that are not const.
    static char kRepeat[] = "--benchmark_repetitions=5";
    static char kAggregates[] = "--benchmark_report_aggregates_only=true";
    static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven) {
        args.push_back(kRepeat);
        args.push_back(kAggregates);
        args.push_back(kInterleave);
    }
    argc = (int)args.size();
    // argv ends with a null pointer that argc does not count, so it is added after argc is taken.
    args.push_back(nullptr);
    // Taken after the last push_back, since a growing vector may move its storage.
    argv = args.data();

    const std::vector<size_t> sizes(std::begin(kSizes), std::end(kSizes));
    const std::vector<size_t> streamSizes(std::begin(kStreamSizes), std::end(kStreamSizes));
    for (const Pair &p : kPairs) {
        for (size_t n : p.stream ? streamSizes : sizes) {
            // Arg appends the size to the name, which gives "SM3/ko/64" for the first row.
            benchmark::RegisterBenchmark((std::string(p.name) + "/ko").c_str(), p.ours)
                ->Arg((int64_t)n);
            benchmark::RegisterBenchmark((std::string(p.name) + "/evp").c_str(), p.evp)
                ->Arg((int64_t)n);
        }
    }
    // Initialize removes the flags it knows from argv; whatever is left is reported as an error
    // and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-12s %8s %14s %14s %8s\n", "algorithm", "bytes", "ours (ns)", "EVP (ns)",
                "EVP/ours");
    for (const Pair &p : kPairs) {
        for (size_t n : p.stream ? streamSizes : sizes) {
            std::string arg = std::to_string(n);
            auto a = reporter.times.find(std::string(p.name) + "/ko/" + arg);
            auto b = reporter.times.find(std::string(p.name) + "/evp/" + arg);
            // A benchmark filter can leave one or both sides without a time. find, unlike
            // operator[], adds no zero entry, and the row is skipped.
            if (a == reporter.times.end() || b == reporter.times.end())
                continue;
            // With 300 ns for ours and 450 ns for EVP the last column shows 1.50.
            std::printf("%-12s %8zu %14.1f %14.1f %8.2f\n", p.name, n, a->second, b->second,
                        b->second / a->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
