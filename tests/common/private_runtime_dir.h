// A runtime directory of this test process's own (0700 under /tmp), set as
// XDG_RUNTIME_DIR before anything logs and removed at exit: its IPC objects
// do not sit beside everyone else's. Child processes inherit the directory.
// A process whose runtime directory holds no log ring writes to the user's
// shared one, which every other process of the user floods at the same
// time; so the ring of the directory the process was given (its test run's)
// is linked in when there is one.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "../../src/runtime/log/shm_logger.h"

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
    if (const char *given = getenv("XDG_RUNTIME_DIR"))
        (void)link((std::string(given) + KO_LOG_RING_NAME).c_str(),
                   (dir + KO_LOG_RING_NAME).c_str());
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
