// The children of a process as /proc shows them, alike in every test that
// looks for what a program started or left behind.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace kotest {

// A child of a process as /proc shows it.
struct ChildProcess {
    pid_t pid;
    std::string name;
    char state; // 'Z': ended and not reaped
};

// The children of a process, this one unless another is named.
inline std::vector<ChildProcess> ChildrenOf(pid_t parent = getpid())
{
    std::vector<ChildProcess> children;
    DIR *proc = opendir("/proc");
    while (proc) {
        const struct dirent *e = readdir(proc);
        if (!e)
            break;
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        char path[64], line[512] = {};
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        const bool read = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        // The program name may hold anything, a ')' among it.
        const char *open = strchr(line, '('), *close = strrchr(line, ')');
        char state = 0;
        int ppid = 0;
        if (read && open && close && close > open &&
            sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            children.push_back({pid, std::string(open + 1, close), state});
    }
    if (proc)
        closedir(proc);
    return children;
}

// The pids of this process's children.
inline std::set<pid_t> ChildPids()
{
    std::set<pid_t> pids;
    for (const ChildProcess &c : ChildrenOf())
        pids.insert(c.pid);
    return pids;
}

// How a reaped child ended, in words for a test's failure message; exit
// status 127 is the shell's and execvp's callers' "could not be run".
inline std::string HowItEnded(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "it could not be run (exit status 127)";
    if (WIFEXITED(status))
        return "it exited with status " + std::to_string(WEXITSTATUS(status));
    return "it ended by signal " + std::to_string(WTERMSIG(status));
}

} // namespace kotest
