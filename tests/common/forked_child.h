// A forked child of the test process that runs some steps and reports.
// The child never returns into the test: it ends with _exit, so that the
// test process's exit handlers (its prompt server, its runtime directory)
// stay the parent's. It runs no gtest assertion either; the steps answer
// an empty text when all went as they should, else what did not.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// AddressSanitizer's allocator of this tool chain takes none of its locks
// around a fork: a thread of the parent that holds one at the fork leaves it
// held in the child for ever.
#if defined(__SANITIZE_ADDRESS__)
#define KOTEST_FORK_UNGUARDED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOTEST_FORK_UNGUARDED_ALLOCATOR 1
#endif
#endif

namespace kotest {

// Every thread's stack of a process, printed by gdb on the test's error
// output, so that a child that hangs shows where.
inline void PrintStacks(pid_t pid)
{
    const std::string gdb = "gdb -batch -nx -iex 'set debuginfod enabled off' -p " +
                            std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
    const std::string command =
        "if command -v gdb >/dev/null; then timeout 120 " + gdb + "; else echo 'no gdb'; fi";
    fprintf(stderr, "--- the stacks of process %d:\n", static_cast<int>(pid));
    if (FILE *out = popen(command.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, out))
            fputs(line, stderr);
        pclose(out);
    }
    fprintf(stderr, "--- end of the stacks of process %d\n", static_cast<int>(pid));
}

// The threads of this process besides the calling one (and the one given,
// whose signal handler is to fork when the caller has sent it the signal
// and gone to wait in the system) that a fork now could find inside the
// allocator, one "thread <id> (<name>): <system call or running>" each;
// empty when a fork is sound. Under AddressSanitizer only a thread that
// waits in the system for a file lock (fcntl F_SETLKW) is out of the
// allocator's way, and stays so while another process holds that lock;
// without it every thread is, the C library's fork taking its allocator's
// locks.
inline std::string ThreadsInTheAllocatorsWay(long forking = 0)
{
    std::string busy;
#ifdef KOTEST_FORK_UNGUARDED_ALLOCATOR
    const long self = syscall(SYS_gettid);
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return "no /proc/self/task";
    while (const struct dirent *e = readdir(tasks)) {
        const long tid = strtol(e->d_name, nullptr, 10);
        if (tid <= 0 || tid == self || tid == forking)
            continue;
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        std::string name, call;
        std::getline(std::ifstream(task + "/comm"), name);
        std::getline(std::ifstream(task + "/syscall"), call);
        long nr = -1, fd = -1, cmd = -1;
        if (sscanf(call.c_str(), "%ld %lx %lx", &nr, &fd, &cmd) == 3 && nr == SYS_fcntl &&
            (cmd == F_SETLKW || cmd == F_OFD_SETLKW))
            continue;
        busy += (busy.empty() ? "" : "; ") + std::string("thread ") + std::to_string(tid) + " (" +
                name + "): " + (call.empty() ? "gone" : call.substr(0, call.find(' ')));
    }
    closedir(tasks);
#endif
    return busy;
}

// Reads a child's report on fd to its end, which the child's exit makes,
// appending it to said; a child that has not got there within bound has its
// stacks printed and is killed. Closes fd and reaps the child, its wait
// status in status. True when it was killed.
inline bool ReadReportAndReap(pid_t pid, int fd, std::chrono::milliseconds bound, std::string &said,
                              int &status)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    bool hung = false;
    char buf[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready == 0) {
            hung = true;
            PrintStacks(pid);
            kill(pid, SIGKILL);
            break;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            said.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd);
    status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return hung;
}

class ForkedChild {
public:
    // Forks once a fork is sound (see ThreadsInTheAllocatorsWay; up to half
    // a minute); the child runs the steps, writes what failed and ends.
    explicit ForkedChild(const std::function<std::string()> &steps)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string busy = ThreadsInTheAllocatorsWay();
        while (!busy.empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            busy = ThreadsInTheAllocatorsWay();
        }
        if (!busy.empty()) {
            failed_ = "not forked beside threads at work (" + busy + ")";
            return;
        }
        int report[2];
        if (pipe(report) != 0) {
            failed_ = "no pipe";
            return;
        }
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Lets the test's gdb attach where Yama keeps that to ancestors.
            prctl(PR_SET_PTRACER, static_cast<unsigned long>(parent), 0, 0, 0);
            close(report[0]);
            const std::string failed = steps();
            for (size_t at = 0; at < failed.size();) {
                const ssize_t n = write(report[1], failed.data() + at, failed.size() - at);
                if (n <= 0 && errno != EINTR)
                    break;
                at += n > 0 ? static_cast<size_t>(n) : 0;
            }
            _exit(failed.empty() ? 0 : 1);
        }
        close(report[1]);
        if (pid_ < 0) {
            close(report[0]);
            failed_ = "fork failed";
            return;
        }
        report_ = report[0];
    }
    ~ForkedChild() { Report(); }
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    // The child's report once it has ended: empty when its steps succeeded
    // and it exited. The report is read to its end, which the child's exit
    // makes; a child that has not got there within the bound has its stacks
    // printed and is killed, so that a hang fails the test, saying where,
    // instead of stopping it.
    std::string Report(std::chrono::seconds bound = std::chrono::seconds(120))
    {
        if (pid_ <= 0)
            return failed_;
        int status = 0;
        const bool hung = ReadReportAndReap(pid_, report_, bound, failed_, status);
        pid_ = 0;
        if (hung)
            failed_ += " (the child had not ended in time and was killed; its stacks are above)";
        else if (!WIFEXITED(status))
            failed_ += " (the child ended without exiting, status " + std::to_string(status) + ")";
        else if (WEXITSTATUS(status) != 0 && failed_.empty())
            failed_ = "the child exited with " + std::to_string(WEXITSTATUS(status));
        return failed_;
    }

private:
    pid_t pid_ = 0;
    int report_ = -1;
    std::string failed_;
};

// Forks, and waits for the child's report.
inline std::string RunForkedChild(const std::function<std::string()> &steps)
{
    return ForkedChild(steps).Report();
}

} // namespace kotest
