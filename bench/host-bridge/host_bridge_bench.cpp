// The JSON command host against jsoncpp's JSON work alone, per request of
// "koLongDataTrans" with 64 bytes, 64 KiB and 1 MiB of data:
//   BM_Jsoncpp_<n>  parse the request, build the reply object, write it
//                   compactly (the reader and writer the host used before
//                   it had its own, which wipe what they held);
//   BM_Host_<n>     KoStdDataStreamIn and KoStdDataStreamOut: the host's own
//                   parse and write plus the command lookup, the handler,
//                   the result string, the reply's buffers and the log
//                   record of every request;
//   BM_HostUnlogged_<n>  the same with the logger stopped: the host's own code.
// At the end the host's times are printed as ratios of the jsoncpp time.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "host_internal.h"
#include "ko/runtime.h"

namespace {

const int64_t kSizes[] = {64, 64 << 10, 1 << 20};

std::string Request(int64_t n)
{
    std::string data(static_cast<size_t>(n), 'a');
    for (size_t i = 0; i < data.size(); i += 61)
        data[i] = static_cast<char>('A' + i % 26);
    return R"({"Type":"koLongDataTrans","TabID":"1","InputMsg":")" + data + "\"}";
}

void Jsoncpp(benchmark::State &state, int64_t n)
{
    const std::string request = Request(n);
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    const std::unique_ptr<Json::StreamWriter> writer(compact.newStreamWriter());
    std::ostringstream text;
    for (auto _ : state) {
        Json::Value root;
        if (!reader->parse(request.data(), request.data() + request.size(), &root, nullptr)) {
            state.SkipWithError("parse failed");
            break;
        }
        Json::Value reply;
        reply["Type"] = root["Type"];
        reply["TabID"] = root["TabID"];
        reply["StringResult"] = "00000000---" + root["InputMsg"].asString();
        text.str(std::string());
        writer->write(reply, &text);
        benchmark::DoNotOptimize(text.tellp());
    }
    state.SetBytesProcessed(state.iterations() * n);
}

void Host(benchmark::State &state, int64_t n)
{
    const std::string request = Request(n);
    std::vector<char> reply;
    for (auto _ : state) {
        u32 size = 0;
        if (KoStdDataStreamIn(request.c_str(), static_cast<u32>(request.size()), &size) != 0) {
            state.SkipWithError("no reply");
            break;
        }
        if (reply.size() < size)
            reply.resize(size);
        KoStdDataStreamOut(reply.data(), size);
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(state.iterations() * n);
}

std::string Name(const char *what, int64_t n)
{
    return std::string(what) + "_" + std::to_string(n);
}

} // namespace

int main(int argc, char **argv)
{
    InitInterleaved(&argc, &argv, 9);
    // The control API counts as bound: the command touches no key.
    BlkCtrlFuncListTag *funcs = KoStdCtrlFuncs();
    funcs->u4Size = KO_CTRL_FUNC_LIST_SIZE;
    KoCtrlGetFuncList(funcs);
    for (int64_t n : kSizes) {
        benchmark::RegisterBenchmark(Name("BM_Jsoncpp", n).c_str(), Jsoncpp, n);
        benchmark::RegisterBenchmark(Name("BM_Host", n).c_str(), Host, n);
        benchmark::RegisterBenchmark(Name("BM_HostUnlogged", n).c_str(), Host, n);
    }
    // First with no logger: the host's own code.
    MedianReporter bare;
    benchmark::RunSpecifiedBenchmarks(&bare, "BM_Jsoncpp|BM_HostUnlogged");
    // Then logging as in service, into a log ring of this run's own. A
    // process that has served a while has touched its ring once: the first
    // touch of the ring's pages is no cost of a request, so the ring is
    // filled once over first (no viewer reads it, as on most desktops).
    // Each phase is compared with the jsoncpp runs of the same phase.
    char dir[] = "/tmp/ko-bridge-bench-XXXXXX";
    if (mkdtemp(dir))
        setenv("XDG_RUNTIME_DIR", dir, 1);
    KoCommonLibInit();
    for (u32 i = 0; i < 2 * 32768; ++i)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "warm-up %u", i);
    MedianReporter logged;
    benchmark::RunSpecifiedBenchmarks(&logged, "BM_Jsoncpp|BM_Host_");
    printf("\nmedian CPU time per request: jsoncpp, host (ratio); jsoncpp, host without its log "
           "record (ratio)\n");
    for (int64_t n : kSizes) {
        const double base = logged.Median(Name("BM_Jsoncpp", n));
        const double host = logged.Median(Name("BM_Host", n));
        const double bareBase = bare.Median(Name("BM_Jsoncpp", n));
        const double bareHost = bare.Median(Name("BM_HostUnlogged", n));
        if (base > 0 && bareBase > 0)
            printf("%8lld bytes  %10.2f us %10.2f us (%.3f);  %10.2f us %10.2f us (%.3f)\n",
                   static_cast<long long>(n), base * 1e6, host * 1e6, host / base, bareBase * 1e6,
                   bareHost * 1e6, bareHost / bareBase);
    }
    KoCommonLibRelease();
    benchmark::Shutdown();
    if (dir[0] && system((std::string("rm -rf '") + dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    return 0;
}
