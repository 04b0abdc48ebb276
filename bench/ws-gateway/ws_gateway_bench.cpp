// Round trips per second of koLongDataTrans (64 B and 64 KiB) through
// KoWsGateway from the build tree, against a bare libwebsockets echo server
// of this program, all driven by the same small blocking client over
// loopback: one client, then 8 and 64 at once (a thread each). The run
// lives in a network namespace of its own, so the gateway's fixed port
// never meets another run's.
//
// The ratio's baseline is the echo server in a process of its own, as the
// gateway is. The same server as a thread of the client is measured too:
// there a round trip never switches address spaces, which on some virtual
// machines is a large part of a small round trip's cost, and not one a
// server can avoid. Beside each rate the run gives the CPU time each server
// process spent per round trip, which shows what one server thread costs
// per request however busy the machine is.
//
// The gateway's runtime directory (its log ring, its IPC objects) is on
// tmpfs, as a login session's XDG_RUNTIME_DIR is: on a disk-backed /tmp the
// kernel would write the large shared ring back to disk during the run.
//   ws_gateway_bench [--without-log-ring] [benchmark flags]
// --without-log-ring takes the ring's name with an empty file, which the
// runtime refuses, so that the gateway's log records are dropped: the
// difference to a normal run is what writing the records costs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "json_facade.h"
#include "ko/base.h"
#include "ws_client.h"

namespace {

using wsbench::Client;
using wsbench::PrivateLoopback;

constexpr int kGatewayPort = 8666;
constexpr int kEchoPort = 8667;       // echo server, a process of its own
constexpr int kEchoThreadPort = 8668; // echo server, a thread of this program
constexpr int64_t kSizes[] = {64, 64 * 1024};
constexpr int kClients[] = {1, 8, 64}; // connections served at once

// ---- the baseline: a bare libwebsockets echo server ----
struct EchoSession {
    std::string *in;
    std::string *out;
};

int EchoCallback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    EchoSession *s = static_cast<EchoSession *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        s->in = new std::string;
        s->out = new std::string(LWS_PRE, '\0');
        break;
    case LWS_CALLBACK_RECEIVE:
        s->in->append(static_cast<const char *>(in), len);
        if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
            s->out->resize(LWS_PRE);
            *s->out += *s->in;
            s->in->clear();
            lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (s->out->size() > LWS_PRE) {
            const size_t n = s->out->size() - LWS_PRE;
            if (lws_write(wsi, reinterpret_cast<unsigned char *>(&(*s->out)[LWS_PRE]), n,
                          LWS_WRITE_TEXT) < static_cast<int>(n))
                return -1;
            s->out->resize(LWS_PRE);
        }
        break;
    case LWS_CALLBACK_CLOSED:
        delete s->in;
        delete s->out;
        break;
    default:
        break;
    }
    return 0;
}

const lws_protocols kEchoProtocols[] = {
    {"/", EchoCallback, sizeof(EchoSession), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

lws_context *EchoContext(int port)
{
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info = {};
    info.port = port;
    info.iface = "127.0.0.1";
    info.protocols = kEchoProtocols;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.gid = -1;
    info.uid = -1;
    info.pt_serv_buf_size = 0x20000;
    return lws_create_context(&info);
}

// The echo server as a thread of this program: a switch between it and the
// client keeps the address space.
class EchoThread {
public:
    explicit EchoThread(int port) : context_(EchoContext(port))
    {
        if (!context_)
            throw std::runtime_error("echo server failed");
        thread_ = std::thread([this] {
            while (!stop_)
                lws_service(context_, 50);
        });
    }
    ~EchoThread()
    {
        stop_ = true;
        lws_cancel_service(context_);
        thread_.join();
        lws_context_destroy(context_);
    }

private:
    lws_context *context_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The echo server as a process of its own, as the gateway is: each round
// trip switches address spaces twice, which costs a lot on some virtual
// machines, and that cost is the layout's rather than the server's.
class EchoProcess {
public:
    explicit EchoProcess(int port)
    {
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("echo server failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives a bench that died
            if (getppid() == 1)
                _exit(1);
            lws_context *context = EchoContext(port);
            if (!context)
                _exit(1);
            for (;;)
                lws_service(context, 1000);
        }
    }
    ~EchoProcess()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

std::string Request(int64_t n)
{
    return "{\"Type\":\"koLongDataTrans\",\"InputMsg\":\"" + std::string(n, 'a') + "\"}";
}

// CPU time all threads of a process have run so far, in nanoseconds (the
// scheduler's own count, finer than the clock ticks of /proc/<pid>/stat).
double ProcessCpuNs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return 0;
    double total = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE *f = fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1)
            total += static_cast<double>(ns);
        if (f)
            fclose(f);
    }
    closedir(dir);
    return total;
}

// What the threads of one benchmark share: how many have connected, so that
// the server's CPU time is read once all handshakes are done; and, per
// repetition, the server's CPU time per round trip.
struct Clients {
    std::atomic<int> connected{0};
    std::vector<double> cpuPerRoundTrip;
};
std::map<std::string, std::shared_ptr<Clients>> g_clients;

// Each thread is one client with a connection of its own; the benchmark's
// time per iteration, over all its threads, is the time per round trip of
// the server as a whole.
void RoundTrips(benchmark::State &state, int port, pid_t server, int64_t n, Clients *shared)
{
    Client client(port);
    const std::string text = Request(n);
    client.RoundTrip(text);
    double cpuBefore = 0;
    shared->connected.fetch_add(1);
    if (state.thread_index() == 0) {
        while (shared->connected.load() < state.threads())
            sched_yield();
        cpuBefore = ProcessCpuNs(server);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(client.RoundTrip(text));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every thread ran as many iterations, and all have stopped.
        const double roundTrips = static_cast<double>(state.iterations()) * state.threads();
        if (roundTrips > 0 && server > 0)
            shared->cpuPerRoundTrip.push_back((ProcessCpuNs(server) - cpuBefore) / roundTrips);
        shared->connected = 0;
    }
}

double MedianOf(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t k = v.size();
    return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

// The host bridge's JSON work of one request alone, in this process: the
// request read and its reply written through the facade (the bridge's own
// reader and compact writer), nothing sent. No gateway round trip can cost less
// than an echo's plus this.
void JsonAlone(benchmark::State &state, int64_t n)
{
    const std::string text = Request(n);
    std::string result;
    ko::host::WipedText reply;
    for (auto _ : state) {
        KoJsonHandle request = nullptr, answer = nullptr;
        if (ko::json::Parse(text.data(), text.size(), &request) != KO_R_OK ||
            KoJsonCreate(nullptr, &answer) != KO_R_OK) {
            state.SkipWithError("the facade failed");
            break;
        }
        result = "00000000---";
        result += ko::json::GetString(request, "InputMsg");
        ko::json::SetString(answer, "Type", ko::json::GetString(request, "Type"));
        ko::json::SetString(answer, "StringResult", result.c_str());
        ko::json::Write(*answer, reply);
        KoJsonFree(&answer);
        KoJsonFree(&request);
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(state.iterations());
}

std::string Name(const char *base, int64_t n, int clients = 1)
{
    std::string name = std::string(base) + "/" + std::to_string(n);
    if (clients > 1)
        name += "/clients:" + std::to_string(clients);
    return name;
}

// A round-trip benchmark of one server with that many clients at once.
void RegisterRoundTrips(const char *base, int port, pid_t server, int64_t n, int clients)
{
    const std::string name = Name(base, n, clients);
    auto shared = std::make_shared<Clients>();
    g_clients[name] = shared;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [port, server, n, shared](benchmark::State &state) {
                                     RoundTrips(state, port, server, n, shared.get());
                                 })
        ->Threads(clients)
        ->UseRealTime();
}

double CpuPerRoundTrip(const std::string &name)
{
    auto it = g_clients.find(name);
    return it == g_clients.end() ? 0 : MedianOf(it->second->cpuPerRoundTrip);
}

} // namespace

// Where the runtime looks for the user's log ring in its runtime directory.
constexpr char kLogRingName[] = "/KoShmLog-4b1a";
constexpr int kLogRingSlots = 32768; // records the ring holds

int main(int argc, char **argv)
{
    bool withoutLogRing = false;
    if (argc > 1 && strcmp(argv[1], "--without-log-ring") == 0) {
        withoutLogRing = true;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    InitInterleaved(&argc, &argv, 5);
    PrivateLoopback();

    char shmDir[] = "/dev/shm/ko-ws-bench-XXXXXX";
    char tmpDir[] = "/tmp/ko-ws-bench-XXXXXX";
    const char *dir = mkdtemp(shmDir) ? shmDir : mkdtemp(tmpDir);
    if (!dir)
        return 1;
    if (withoutLogRing) {
        const int fd = open((std::string(dir) + kLogRingName).c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            return 1;
        close(fd);
        printf("the gateway runs without its log ring\n");
    }
    const pid_t gateway = fork();
    if (gateway == 0) {
        setenv("LD_LIBRARY_PATH", KO_BENCH_SIMKEY_LIB, 1);
        unsetenv("SIMKEY_SOCKET");
        setenv("XDG_RUNTIME_DIR", dir, 1);
        execl(KO_BENCH_GATEWAY, "KoWsGateway", static_cast<char *>(nullptr));
        _exit(127);
    }
    int rc = 0;
    try {
        EchoProcess echo(kEchoPort);
        EchoThread echoThread(kEchoThreadPort);
        {
            // The first request binds the host bridge's slot library: not a
            // cost of a round trip.
            Client warm(kGatewayPort);
            warm.RoundTrip(Request(8));
            if (warm.reply().find("00000000---aaaaaaaa") == std::string::npos) {
                fprintf(stderr, "gateway answered %s\n", warm.reply().c_str());
                throw std::runtime_error("gateway does not echo");
            }
            // A lap of the log ring (two records a request): the gateway's
            // first store into each page of the ring costs tens of
            // microseconds on some virtual machines, once per process and
            // page. A gateway that has served a while has paid it.
            const std::string small = Request(8);
            for (int i = 0; i < kLogRingSlots / 2; ++i)
                warm.RoundTrip(small);
        }
        for (int64_t n : kSizes) {
            for (int clients : kClients) {
                RegisterRoundTrips("BM_EchoServer", kEchoPort, echo.pid(), n, clients);
                RegisterRoundTrips("BM_Gateway", kGatewayPort, gateway, n, clients);
            }
            RegisterRoundTrips("BM_EchoThread", kEchoThreadPort, 0, n, 1);
            benchmark::RegisterBenchmark(Name("BM_JsonAlone", n).c_str(), JsonAlone, n)
                ->UseRealTime();
        }
        MedianReporter reporter(true);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printf("\nmedian round trips per second of all clients together: echo server (a "
               "process), gateway (ratio gateway/echo); each server's CPU time per round "
               "trip\n");
        printf("%8s %7s %11s %11s %7s %11s %11s\n", "bytes", "clients", "echo", "gateway", "ratio",
               "echo CPU", "gateway CPU");
        for (int64_t n : kSizes) {
            for (int clients : kClients) {
                const double echoTime = reporter.Median(Name("BM_EchoServer", n, clients));
                const double gwTime = reporter.Median(Name("BM_Gateway", n, clients));
                if (echoTime > 0 && gwTime > 0)
                    printf("%8lld %7d %9.0f/s %9.0f/s %7.3f %8.1f us %8.1f us\n",
                           static_cast<long long>(n), clients, 1 / echoTime, 1 / gwTime,
                           echoTime / gwTime,
                           CpuPerRoundTrip(Name("BM_EchoServer", n, clients)) / 1e3,
                           CpuPerRoundTrip(Name("BM_Gateway", n, clients)) / 1e3);
            }
        }
        printf("\none client: the echo server as a thread of the client, and the ratio the "
               "gateway reaches against it\n");
        for (int64_t n : kSizes) {
            const double threadTime = reporter.Median(Name("BM_EchoThread", n));
            const double gwTime = reporter.Median(Name("BM_Gateway", n));
            if (threadTime > 0 && gwTime > 0)
                printf("%8lld bytes  %10.0f/s (%.3f)\n", static_cast<long long>(n), 1 / threadTime,
                       threadTime / gwTime);
        }
        printf("\nthe bridge's JSON work of a request alone: time, and the best ratio it "
               "leaves the gateway with one client, echo/(echo + JSON)\n");
        for (int64_t n : kSizes) {
            const double echoTime = reporter.Median(Name("BM_EchoServer", n));
            const double jsonTime = reporter.Median(Name("BM_JsonAlone", n));
            if (echoTime > 0 && jsonTime > 0)
                printf("%8lld bytes  %10.1f us  (%.3f)\n", static_cast<long long>(n),
                       jsonTime * 1e6, echoTime / (echoTime + jsonTime));
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    kill(gateway, SIGTERM);
    waitpid(gateway, nullptr, 0);
    benchmark::Shutdown();
    if (system((std::string("rm -rf '") + dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    return rc;
}
