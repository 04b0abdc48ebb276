// A place on disk for the tests' runtime directories. Disk file systems give
// a removed directory's inode number to the next one made, and keep its
// birth time coarsely or not at all; the memory file systems of /dev/shm,
// /tmp on many machines and the login session's runtime directory number
// their inodes afresh, so they never show a directory that looks like the
// one before it. KO_TEST_DISK_DIR lies in the build tree.
#pragma once

#include <errno.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <string>

namespace kotest {

// The place, made when missing; empty when it is not on disk (a build tree
// in memory) or cannot be made.
inline std::string DiskTempBase()
{
    const char *base = KO_TEST_DISK_DIR;
    if (mkdir(base, 0700) != 0 && errno != EEXIST)
        return "";
    struct statfs fs;
    if (statfs(base, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
        return "";
    return base;
}

} // namespace kotest
