// A loaded machine of the test's own: the test and everything it starts
// afterwards (X server, prompt server) run on two CPUs that busy processes
// of the test keep saturated; the busy processes are ended by their pids.
#pragma once
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kotest {

class TwoLoadedCpus {
public:
    explicit TwoLoadedCpus(int busyPerCpu = 2)
    {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int picked = 0;
        for (int c = CPU_SETSIZE - 1; c >= 0 && picked < 2; --c) {
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &two);
                ++picked;
            }
        }
        // Threads and processes made from now on inherit the two CPUs.
        if (sched_setaffinity(0, sizeof two, &two) != 0)
            return;
        pinned_ = true;
        for (int i = 0; i < busyPerCpu * picked; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                busy_.push_back(pid);
        }
    }
    ~TwoLoadedCpus()
    {
        for (pid_t pid : busy_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (pinned_)
            sched_setaffinity(0, sizeof saved_, &saved_);
    }
    TwoLoadedCpus(const TwoLoadedCpus &) = delete;
    TwoLoadedCpus &operator=(const TwoLoadedCpus &) = delete;
    bool Ready() const { return pinned_ && !busy_.empty(); }

private:
    cpu_set_t saved_;
    bool pinned_ = false;
    std::vector<pid_t> busy_;
};

} // namespace kotest
