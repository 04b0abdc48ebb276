// Starts the simulated key daemon for a benchmark program: the one built
// beside it unless SIMKEYD names another.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "simkey_harness.h"

inline bool StartBenchSimkey(simkey::Harness &sim)
{
    if (!getenv("SIMKEYD"))
        setenv("SIMKEYD", SIMKEYD_PATH, 1);
    if (!sim.Start()) {
        fprintf(stderr, "simulated key daemon: %s\n", sim.error().c_str());
        return false;
    }
    return true;
}

#ifdef SIMKEY_LIB_PATH
// A program that loads the installed library: the library finds libusb by
// the search path, not by this program's, so the stand-in must come first on
// it. Runs the program again with it there when it is not; false when that
// failed.
inline bool RunWithStandInLibusb(char **argv)
{
    const char *path = getenv("LD_LIBRARY_PATH");
    if (path && strncmp(path, SIMKEY_LIB_PATH, strlen(SIMKEY_LIB_PATH)) == 0)
        return true;
    setenv("LD_LIBRARY_PATH", SIMKEY_LIB_PATH, 1);
    execv("/proc/self/exe", argv);
    perror("execv");
    return false;
}
#endif

// The library's shared objects in a runtime directory of this run, removed
// at the end.
class BenchRuntimeDir {
public:
    explicit BenchRuntimeDir(const char *name)
    {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        if (mkdtemp(&pattern[0])) {
            dir_ = pattern;
            setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        }
    }
    ~BenchRuntimeDir()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    BenchRuntimeDir(const BenchRuntimeDir &) = delete;
    BenchRuntimeDir &operator=(const BenchRuntimeDir &) = delete;
    bool Ok() const { return !dir_.empty(); }

private:
    std::string dir_;
};
