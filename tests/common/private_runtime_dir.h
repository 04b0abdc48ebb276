// A runtime directory of this test process's own (0700 under /tmp), set as
// XDG_RUNTIME_DIR before anything logs and removed at exit. Without one, a
// test process writes to the user's shared log ring, which every other test
// process without one floods at the same time: a test that reads its own
// records back could find them discarded to make room, and its IPC objects
// would sit beside everyone else's. Child processes inherit the directory.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace kotest {

// The directory, made on the first call; empty when it could not be made.
inline const std::string &PrivateRuntimeDir()
{
    static std::string dir; // destroyed only after the removal below has run
    if (!dir.empty())
        return dir;
    char path[] = "/tmp/ko-test-run-XXXXXX"; // mkdtemp makes it 0700
    if (!mkdtemp(path))
        return dir;
    dir = path;
    setenv("XDG_RUNTIME_DIR", path, 1);
    atexit([] {
        nftw(
            dir.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    });
    return dir;
}

inline bool UsePrivateRuntimeDir() { return !PrivateRuntimeDir().empty(); }

} // namespace kotest
