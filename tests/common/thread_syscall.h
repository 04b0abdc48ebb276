// What a thread of this process is doing in the system, from
// /proc/self/task/<tid>/syscall: a test that must act while another thread
// waits in a given call looks for that call, not for a time.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kotest {

// The calling thread's id, as the system names its threads.
inline long ThisThreadId() { return syscall(SYS_gettid); }

// The call the thread is in and its first four arguments; number -1 while
// it runs in user space, or when it is gone.
struct ThreadSyscall {
    long nr = -1;
    unsigned long args[4] = {};
};

inline ThreadSyscall SyscallOf(long tid)
{
    ThreadSyscall call;
    std::string line;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall"), line);
    if (sscanf(line.c_str(), "%ld %lx %lx %lx %lx", &call.nr, &call.args[0], &call.args[1],
               &call.args[2], &call.args[3]) != 5)
        call.nr = -1;
    return call;
}

// Whether thread tid sleeps in a futex wait on word.
inline bool WaitsOnFutex(long tid, const void *word)
{
    const ThreadSyscall call = SyscallOf(tid);
    return tid != 0 && call.nr == SYS_futex && call.args[0] == reinterpret_cast<uintptr_t>(word);
}

} // namespace kotest
