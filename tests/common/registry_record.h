// Where a process's per-process registry record lives: the runtime names it
// "ko.<program>.ns<pid namespace>.<pid>" in the runtime directory (or, with
// a leading slash, in /dev/shm), so that processes with one id in two pid
// namespaces sharing the place never share a record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kotest {

// The pid namespace of a process (the inode of /proc/<pid>/ns/pid; 0 is
// this one); 0 when it cannot be read.
inline unsigned PidNamespaceOf(pid_t pid = 0)
{
    const std::string path =
        pid == 0 ? std::string("/proc/self/ns/pid") : "/proc/" + std::to_string(pid) + "/ns/pid";
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_ino) : 0;
}

// The record name of a process of that id in that pid namespace (this
// test's own by default).
inline std::string RegistryRecordName(const std::string &program, pid_t pid,
                                      unsigned pidNs = PidNamespaceOf())
{
    return "ko." + program + ".ns" + std::to_string(pidNs) + "." + std::to_string(pid);
}

} // namespace kotest
