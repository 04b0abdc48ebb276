// Chosen threads of another process held stopped while the rest of it runs,
// as a loaded machine leaves some threads unscheduled: a stop signal would
// stop the whole process, a tracer's interrupt stops one thread. The
// threads are told by the name the process gave them; the process is one
// this test started (or one of the same user). Released by the holder's
// end at the latest.
#pragma once
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace kotest {

// The ids of the threads of a process that bear the name.
inline std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string &name)
{
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    while (dir) {
        const dirent *entry = readdir(dir);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + entry->d_name + "/comm"), comm);
        if (comm == name)
            found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    if (dir)
        closedir(dir);
    return found;
}

// How often a thread has given up the processor by itself (it waited, or
// slept): it ran meanwhile when the count has grown. -1 when it is gone.
inline long VoluntarySwitches(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Why this test cannot trace a process it started ("" when it can): a
// sandbox's rule may forbid it everywhere.
inline std::string CannotTrace()
{
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    if (child < 0)
        return strerror(errno);
    std::string why;
    if (ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0)
        why = strerror(errno);
    kill(child, SIGKILL);
    waitpid(child, nullptr, __WALL);
    return why;
}

#define KO_REQUIRE_TRACE()                                                                         \
    do {                                                                                           \
        const std::string why = kotest::CannotTrace();                                             \
        if (!why.empty())                                                                          \
            GTEST_SKIP() << "no thread of another process can be held here: " << why;              \
    } while (0)

// Holds threads stopped. All of its calls are made from one thread: a
// tracer is a thread, not a process.
class ThreadHold {
public:
    ThreadHold() = default;
    ~ThreadHold() { Release(); }
    ThreadHold(const ThreadHold &) = delete;
    ThreadHold &operator=(const ThreadHold &) = delete;

    // Holds every thread of the process that bears the name, and returns
    // once each is stopped. Empty when all are held; else why not (none is
    // then held).
    std::string Hold(pid_t pid, const std::string &name)
    {
        Release();
        const std::vector<pid_t> threads = ThreadsNamed(pid, name);
        if (threads.empty())
            return "no thread named " + name;
        for (pid_t tid : threads) {
            if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                const std::string why =
                    "cannot trace thread " + std::to_string(tid) + ": " + strerror(errno);
                Release();
                return why;
            }
            held_.push_back({tid, 0});
            if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || !Stopped(&held_.back())) {
                Release();
                return "thread " + std::to_string(tid) + " did not stop";
            }
        }
        return "";
    }

    // The threads held now.
    std::vector<pid_t> Held() const
    {
        std::vector<pid_t> tids;
        for (const Thread &t : held_)
            tids.push_back(t.tid);
        return tids;
    }

    // Lets them go on; a signal that came for one while it was stopped is
    // handed to it.
    void Release()
    {
        for (const Thread &t : held_)
            ptrace(PTRACE_DETACH, t.tid, nullptr, reinterpret_cast<void *>(long(t.signal)));
        held_.clear();
    }

private:
    struct Thread {
        pid_t tid;
        int signal; // one that stopped it on its way, to hand on
    };
    // Waits for the thread's stop: the interrupt's, or that of a signal
    // sent to it meanwhile (it stays stopped there as well).
    static bool Stopped(Thread *t)
    {
        int status = 0;
        for (;;) {
            const pid_t got = waitpid(t->tid, &status, __WALL);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != t->tid || !WIFSTOPPED(status))
                return false;
            if (status >> 16 != PTRACE_EVENT_STOP)
                t->signal = WSTOPSIG(status);
            return true;
        }
    }

    std::vector<Thread> held_;
};

} // namespace kotest
