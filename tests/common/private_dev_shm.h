// A /dev/shm of this process's own: an empty memory file system mounted in a
// mount namespace of its own (in a user namespace that maps the user to
// itself, when the process may not make one otherwise). What the process
// and its children then make under /dev/shm (a log ring shared by the
// user's programs among it) is theirs alone, and what others made there is
// not seen. Made before the process has other threads: a user namespace is
// refused to a process with several.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace kotest {

namespace detail {
inline bool WriteProcFile(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}
} // namespace detail

// Empty when made; otherwise why not.
inline std::string PrivateDevShm()
{
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + strerror(errno);
        if (!detail::WriteProcFile("/proc/self/setgroups", "deny") ||
            !detail::WriteProcFile("/proc/self/uid_map",
                                   std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !detail::WriteProcFile("/proc/self/gid_map",
                                   std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "cannot map the user into its namespace";
    }
    // Nothing mounted here may reach the machine's own mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + strerror(errno);
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return std::string("mount tmpfs /dev/shm: ") + strerror(errno);
    return "";
}

} // namespace kotest
