// Instructions KoWsGateway executes per round trip of koLongDataTrans
// (64 B, 64 KiB and 1 MiB of ASCII; 64 KiB of two-, three- and four-byte
// UTF-8 and of ASCII with a Chinese character among it), everything the
// process runs counted: its own code, libwebsockets, the host bridge and
// the C library. The gateway runs under callgrind, whose counters are
// zeroed before and dumped after the load of one client
// (callgrind_control); the count does not depend on the machine's load, so
// two builds compare on a busy machine too.
//
//   ws_gateway_instructions [--gateway PATH --simkey-lib DIR] [benchmark flags]
//
// By default it runs the gateway of this build tree; --gateway runs another
// build's (with that build's stand-in libusb directory), so that a change
// can be set against the commit before it. Run it on a Release build: the
// figures of a Debug or sanitized build say nothing of the product.
// It needs valgrind (callgrind and callgrind_control) on the PATH.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ws_client.h"

namespace {

using wsbench::Client;

constexpr int kGatewayPort = 8666;

// The text of a request: `unit` repeated while it fits in `bytes`, the rest
// ASCII. Round trips counted per load: enough that what the gateway does
// between them (a timed-out poll, a once-a-second sweep) is lost in the
// count.
struct Load {
    const char *kind; // its benchmark's name after the size; none for ASCII
    int64_t bytes;
    const char *unit;
    int roundTrips;
};
constexpr Load kLoads[] = {
    {"", 64, "a", 2000},
    {"", 64 * 1024, "a", 40},
    {"", 1024 * 1024, "a", 6},
    // Names and certificate subjects: three-byte characters throughout.
    {"chinese", 64 * 1024, "\u5317\u4eac\u6570\u5b57\u8bc1\u4e66", 40},
    {"e-acute", 64 * 1024, "\u00e9", 40},
    {"4-byte", 64 * 1024, "\U0001F600\U00020000", 40},
    // ASCII with one three-byte character every 34 bytes.
    {"mixed", 64 * 1024, "abcdefghijklmnopqrstuvwxyz01234\u4e2d", 40},
};
// Round trips of each load before counting: the connection's buffers and
// the host bridge are sized for it, as in a gateway that has served a while.
constexpr int kWarmRoundTrips = 3;

std::string Text(int64_t bytes, const std::string &unit)
{
    std::string text;
    text.reserve(static_cast<size_t>(bytes));
    while (static_cast<int64_t>(text.size() + unit.size()) <= bytes)
        text += unit;
    text.append(static_cast<size_t>(bytes) - text.size(), 'a');
    return text;
}

std::string Request(const std::string &text)
{
    return "{\"Type\":\"koLongDataTrans\",\"InputMsg\":\"" + text + "\"}";
}

// Runs a program to its end with its output dropped; true on status 0.
bool Run(const std::vector<std::string> &argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The gateway under callgrind, its dumps in a directory of their own.
class CountedGateway {
public:
    CountedGateway(const std::string &gateway, const std::string &simkeyLib, const std::string &dir)
        : dir_(dir)
    {
        const std::string out = "--callgrind-out-file=" + dir + "/callgrind.out";
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a bench that died
            setenv("LD_LIBRARY_PATH", simkeyLib.c_str(), 1);
            unsetenv("SIMKEY_SOCKET");
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
            execlp("valgrind", "valgrind", "--tool=callgrind", "--quiet", out.c_str(),
                   gateway.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~CountedGateway()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Waits until the gateway takes connections; throws when it ended.
    void WaitListening() const
    {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kGatewayPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (;;) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const bool up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            close(fd);
            if (up)
                return;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                throw std::runtime_error("the gateway under valgrind ended at its start");
            usleep(20000);
        }
    }

    void Zero()
    {
        if (!Run({"callgrind_control", "--zero", std::to_string(pid_)}))
            throw std::runtime_error("callgrind_control --zero failed");
    }
    // Instructions since the last Zero, from the dump it makes now.
    uint64_t Dump()
    {
        const std::set<std::string> before = Files();
        if (!Run({"callgrind_control", "--dump", std::to_string(pid_)}))
            throw std::runtime_error("callgrind_control --dump failed");
        uint64_t total = 0;
        bool found = false;
        for (const std::string &name : Files()) {
            if (before.count(name))
                continue;
            std::ifstream in(dir_ + "/" + name);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                    total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            throw std::runtime_error("no callgrind dump");
        return total;
    }

private:
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (const dirent *e = readdir(d))
                if (strncmp(e->d_name, "callgrind.out", 13) == 0)
                    names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }

    std::string dir_;
    pid_t pid_ = -1;
};

std::map<std::string, double> g_perRoundTrip;

std::string Name(const Load &load)
{
    return std::to_string(load.bytes) + (*load.kind ? std::string("/") + load.kind : "");
}

void Counted(benchmark::State &state, CountedGateway *gateway, Client *client, Load load)
{
    const std::string text = Request(Text(load.bytes, load.unit));
    for (auto _ : state) {
        for (int i = 0; i < kWarmRoundTrips; ++i)
            client->RoundTrip(text);
        gateway->Zero();
        for (int i = 0; i < load.roundTrips; ++i) {
            if (client->RoundTrip(text) < static_cast<size_t>(load.bytes)) {
                state.SkipWithError("the gateway did not echo");
                return;
            }
        }
        const double perRoundTrip = static_cast<double>(gateway->Dump()) / load.roundTrips;
        g_perRoundTrip[Name(load)] = perRoundTrip;
        state.counters["instructions_per_round_trip"] = perRoundTrip;
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string gatewayPath = KO_BENCH_GATEWAY, simkeyLib = KO_BENCH_SIMKEY_LIB;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--gateway") == 0 && i + 1 < argc)
            gatewayPath = argv[++i];
        else if (strcmp(argv[i], "--simkey-lib") == 0 && i + 1 < argc)
            simkeyLib = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    wsbench::PrivateLoopback();

    char shmDir[] = "/dev/shm/ko-ws-count-XXXXXX";
    char tmpDir[] = "/tmp/ko-ws-count-XXXXXX";
    const char *dir = mkdtemp(shmDir) ? shmDir : mkdtemp(tmpDir);
    if (!dir)
        return 1;
    int rc = 0;
    try {
        CountedGateway gateway(gatewayPath, simkeyLib, dir);
        gateway.WaitListening();
        // Connects once the gateway listens; the first request binds the
        // host bridge's slot library.
        Client client(kGatewayPort);
        client.RoundTrip(Request(Text(8, "a")));
        if (client.reply().find("00000000---aaaaaaaa") == std::string::npos)
            throw std::runtime_error("gateway does not echo: " + client.reply());
        for (const Load &load : kLoads) {
            benchmark::RegisterBenchmark(("BM_GatewayInstructions/" + Name(load)).c_str(), Counted,
                                         &gateway, &client, load)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        printf("\ninstructions per round trip of koLongDataTrans through %s (callgrind, one "
               "client)\n",
               gatewayPath.c_str());
        for (const Load &load : kLoads)
            if (g_perRoundTrip.count(Name(load)))
                printf("%10" PRId64 " bytes %-8s %14.0f\n", load.bytes, load.kind,
                       g_perRoundTrip[Name(load)]);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    benchmark::Shutdown();
    if (system((std::string("rm -rf '") + dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    return rc;
}
