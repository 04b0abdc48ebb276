// Helpers of the IPC tests started in pid, time or IPC namespaces of their
// own, sharing the test's runtime directory and /dev/shm (and, but in an
// IPC namespace, the test's): as processes in containers or sandboxes of
// the same user do. util-linux's
// unshare makes them, in a user namespace of the test's own that maps this
// user to itself (object names and owners carry the user id).
#pragma once
#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include "../common/child_processes.h"

namespace kotest {

// PidWithoutProc: a pid namespace where no /proc tells a process its own.
// Ipc: an IPC namespace (System V semaphores apart from the test's); it
// shares the rest, /proc and /dev/shm among it.
enum class Namespace { Pid, Time, PidWithoutProc, Ipc };

inline const char *NameOf(Namespace ns)
{
    return ns == Namespace::Pid    ? "Pid"
           : ns == Namespace::Time ? "Time"
           : ns == Namespace::Ipc  ? "Ipc"
                                   : "PidWithoutProc";
}

inline void PrintTo(Namespace ns, std::ostream *os) { *os << NameOf(ns); }

// The unshare command line that runs a program in a new namespace of that
// kind, ended with it (a pid namespace gets a /proc of its own, as a
// container has; a time namespace a boot time 1000 s later). Without /proc,
// the program runs as root of the user namespace, which may cover /proc
// (and names its objects after that user id), and without the sanitizers'
// leak check, which reads /proc.
inline std::vector<std::string> UnshareInto(Namespace ns)
{
    switch (ns) {
    case Namespace::Pid:
        return {"unshare", "--map-current-user", "--pid", "--fork", "--mount-proc", "--kill-child"};
    case Namespace::Time:
        return {"unshare", "--map-current-user", "--time", "--boottime", "1000",
                "--fork",  "--kill-child"};
    case Namespace::Ipc: // the program itself, no child
        return {"unshare", "--map-current-user", "--ipc"};
    case Namespace::PidWithoutProc:
        break;
    }
    return {"unshare",
            "--map-root-user",
            "--pid",
            "--fork",
            "--mount",
            "--kill-child",
            "sh",
            "-c",
            "mount -t tmpfs none /proc && export "
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" && exec \"$0\" \"$@\""};
}

// Why such a namespace cannot be made here; empty when it can.
inline std::string CannotUnshare(Namespace ns)
{
    std::string command;
    for (const auto &word : UnshareInto(ns))
        command += "'" + word + "' ";
    command += "true 2>&1";
    FILE *run = popen(command.c_str(), "r");
    if (!run)
        return "cannot run unshare";
    std::string said;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, run))
        said += chunk;
    const int status = pclose(run);
    if (status == 0)
        return "";
    return "'" + command + "' failed (status " + std::to_string(status) + "): " + said;
}

// First statement of a test that needs such a namespace.
#define KO_REQUIRE_NAMESPACE(ns)                                                                   \
    do {                                                                                           \
        const std::string why = kotest::CannotUnshare(ns);                                         \
        if (!why.empty())                                                                          \
            GTEST_SKIP() << kotest::NameOf(ns) << " namespaces cannot be made here: " << why;      \
    } while (0)

// The child of a process (as this test's /proc shows it: the helper that
// unshare runs); 0 when it has none.
inline pid_t ChildOf(pid_t parent)
{
    const std::vector<ChildProcess> children = ChildrenOf(parent);
    return children.empty() ? 0 : children.front().pid;
}

} // namespace kotest
