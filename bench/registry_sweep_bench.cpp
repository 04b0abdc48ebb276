// Instructions a process's start spends per registry record of another
// process that it finds in its runtime directory, by kind of record: its
// process running or ended, the record judged by the lock its process held
// or, without one (as earlier versions made them), by its process's id and
// start time. Callgrind counts a whole start of a program that only loads
// the runtime, once with 200 records of a kind and once with none; the
// difference per record does not depend on the machine's load.
//
//   registry_sweep_bench [--program PATH] [benchmark flags]
//
// The program started is this one (--start-only), or the given build's copy
// of it, so that a change can be set against the commit before it. Run it on
// a Release build: the figures of a Debug or sanitized build say nothing of
// the product. It needs valgrind (callgrind) on the PATH.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../src/runtime/ipc/ipc_internal.h"

namespace {

constexpr int kRecords = 200;

u32 NamespaceOf(const char *kind)
{
    struct stat st;
    return stat((std::string("/proc/self/ns/") + kind).c_str(), &st) == 0
               ? static_cast<u32>(st.st_ino)
               : 0;
}

// This process's start time (clock ticks after boot).
u64 OwnStart()
{
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    unsigned long long start = 0;
    if (close == std::string::npos ||
        sscanf(line.c_str() + close + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &start) != 1)
        return 0;
    return start;
}

struct Kind {
    const char *name;
    bool held;    // judged by its lock; else by its process's id
    bool running; // its process runs (this one holds the lock, or is the id)
};
constexpr Kind kKinds[] = {
    {"held_running", true, true},
    {"held_ended", true, false},
    {"by_id_running", false, true},
    {"by_id_ended", false, false},
};

// The i-th record of the kind in dir; fd receives a descriptor that holds
// its lock when its process runs.
bool Plant(const std::string &dir, const Kind &kind, int i, int *fd)
{
    const u32 pidNs = NamespaceOf("pid");
    BlkSHDataTag r;
    memset(&r, 0, sizeof r);
    r.u4State = 1;
    r.u4Count = 1;
    r.u8Table = 0x7F0000001000ull;
    r.u4Stamp = 0x1234;
    r.u4TimeNs = NamespaceOf("time");
    std::string name;
    if (kind.held) {
        // Of a pid namespace that nobody here can judge ids of.
        r.u4Magic = KO_SHDATA_MAGIC_HELD;
        r.u4Pid = static_cast<u32>(i + 1);
        r.u8Start = 1;
        r.u4PidNs = pidNs + 7;
        name = "ko.held.ns" + std::to_string(pidNs + 7) + "." + std::to_string(i + 1);
    } else {
        // This process's id: with its start time, or a later one's.
        r.u4Magic = KO_SHDATA_MAGIC;
        r.u4Pid = static_cast<u32>(getpid());
        r.u8Start = OwnStart() + (kind.running ? 0 : 1);
        r.u4PidNs = pidNs;
        name = "ko.by-id" + std::to_string(i) + ".ns" + std::to_string(pidNs) + "." +
               std::to_string(getpid());
    }
    const std::string path = dir + "/" + name;
    const int out = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    const bool written = write(out, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    if (written && kind.held && kind.running && flock(out, LOCK_SH) == 0) {
        *fd = out;
        return true;
    }
    close(out);
    return written;
}

// Instructions of one start of program with XDG_RUNTIME_DIR=dir; 0 when
// they could not be counted.
double CountedStart(const std::string &program, const std::string &dir)
{
    const std::string out = dir + ".callgrind";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        const std::string file = "--callgrind-out-file=" + out;
        execlp("valgrind", "valgrind", "--tool=callgrind", "--quiet", file.c_str(), program.c_str(),
               "--start-only", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 0;
    std::ifstream in(out);
    std::string line;
    double total = 0;
    while (std::getline(in, line))
        if (line.compare(0, 8, "summary:") == 0 || line.compare(0, 7, "totals:") == 0)
            total = atof(line.c_str() + line.find(':') + 1);
    unlink(out.c_str());
    return total;
}

std::map<std::string, double> g_perRecord;

void Counted(benchmark::State &state, const std::string &program, const Kind &kind)
{
    char made[] = "/tmp/ko-sweep-count-XXXXXX";
    if (!mkdtemp(made)) {
        state.SkipWithError("no runtime directory");
        return;
    }
    const std::string dir = made;
    for (auto _ : state) {
        const double none = CountedStart(program, dir);
        std::vector<int> held;
        bool planted = true;
        for (int i = 0; i < kRecords && planted; ++i) {
            int fd = -1;
            planted = Plant(dir, kind, i, &fd);
            if (fd >= 0)
                held.push_back(fd);
        }
        const double many = planted ? CountedStart(program, dir) : 0;
        for (int fd : held)
            close(fd);
        if (none == 0 || many == 0) {
            state.SkipWithError("a start could not be counted (valgrind on the PATH?)");
            break;
        }
        g_perRecord[kind.name] = (many - none) / kRecords;
        state.counters["instructions_per_record"] = g_perRecord[kind.name];
    }
    if (system(("rm -rf '" + dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // The counted start: the runtime's table of object files obtained (its
    // record made, the others judged), nothing else.
    if (argc == 2 && strcmp(argv[1], "--start-only") == 0)
        return KoIpcFileTable() ? 0 : 2;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    std::string program = self;
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    for (const Kind &kind : kKinds)
        benchmark::RegisterBenchmark((std::string("BM_SweepInstructions/") + kind.name).c_str(),
                                     Counted, program, kind)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    printf("\ninstructions per record a start of %s judges (callgrind)\n", program.c_str());
    for (const Kind &kind : kKinds)
        if (g_perRecord.count(kind.name))
            printf("  %-14s %8.0f\n", kind.name, g_perRecord[kind.name]);
    benchmark::Shutdown();
    return 0;
}
