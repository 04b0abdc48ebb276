// Where a process's per-process registry record lives: the runtime names it
// "ko.<program>.ns<pid namespace>.<pid>" in the runtime directory (or, with
// a leading slash, in /dev/shm), so that processes with one id in two pid
// namespaces sharing the place never share a record.
#pragma once

#include <dirent.h>
#include <stdlib.h>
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

// The file of this process's own record, in its runtime directory or else
// in /dev/shm; false when there is none.
inline bool OwnRecordFile(const std::string &program, struct stat *file)
{
    const std::string name = "/" + RegistryRecordName(program, getpid());
    const char *dir = getenv("XDG_RUNTIME_DIR");
    return (dir && stat((dir + name).c_str(), file) == 0) ||
           stat(("/dev/shm" + name).c_str(), file) == 0;
}

// How many descriptors of the calling process lead to that file (named
// still or not): while no copy is attaching, each one is a copy's hold of
// the record's lock. Safe in a forked child of a threaded process: it
// allocates only in opendir.
inline int DescriptorsOf(const struct stat &file)
{
    int n = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (fds) {
        const struct dirent *e = readdir(fds);
        if (!e)
            break;
        struct stat st;
        if (e->d_name[0] != '.' && fstat(atoi(e->d_name), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino)
            ++n;
    }
    if (fds)
        closedir(fds);
    return n;
}

} // namespace kotest
