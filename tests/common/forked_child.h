// A forked child of the test process that runs some steps and reports.
// The child never returns into the test: it ends with _exit, so that the
// test process's exit handlers (its prompt server, its runtime directory)
// stay the parent's. It runs no gtest assertion either; the steps answer
// an empty text when all went as they should, else what did not.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace kotest {

class ForkedChild {
public:
    // Forks; the child runs the steps, writes what failed and ends.
    explicit ForkedChild(const std::function<std::string()> &steps)
    {
        int report[2];
        if (pipe(report) != 0) {
            failed_ = "no pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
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
    // makes; a child that has not got there within the bound is killed, so
    // that a hang fails the test instead of stopping it.
    std::string Report(std::chrono::seconds bound = std::chrono::seconds(120))
    {
        if (pid_ <= 0)
            return failed_;
        const auto end = std::chrono::steady_clock::now() + bound;
        bool hung = false;
        char buf[256];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            struct pollfd p = {report_, POLLIN, 0};
            const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready == 0) {
                hung = true;
                kill(pid_, SIGKILL);
                break;
            }
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            const ssize_t n = read(report_, buf, sizeof buf);
            if (n > 0)
                failed_.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(report_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        if (hung)
            failed_ += " (the child had not ended in time and was killed)";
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
