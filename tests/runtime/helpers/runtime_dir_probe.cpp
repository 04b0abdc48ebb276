// Where this process's IPC objects and log ring go, checked against the
// runtime directory a test run is meant to have: a directory the product
// refuses (not 0700, not the user's) silently sends everything to the
// shared places, where runs side by side would meet.
// Usage: runtime_dir_probe <directory the runtime directory must lie in>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../../../src/runtime/ipc/linux_ipc.h"
#include "../../../src/runtime/log/shm_logger.h"

static bool Under(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string root = argv[1];
    const char *var = getenv("XDG_RUNTIME_DIR");
    if (!var || !Under(var, root)) {
        printf("FAIL: XDG_RUNTIME_DIR is %s, not in %s\n", var ? var : "unset", root.c_str());
        return 1;
    }
    char runtime[KO_IPC_RUNTIME_DIR_MAX] = {0};
    if (!KoIpcRuntimeDir(runtime, sizeof(runtime)) || strcmp(runtime, var) != 0) {
        printf("FAIL: %s is not taken as the runtime directory\n", var);
        return 1;
    }
    char ipc[KO_IPC_RUNTIME_DIR_MAX + 32] = {0}, ring[KO_LOG_RING_NAME_SIZE] = {0};
    if (!KoIpcDirName(ipc, sizeof(ipc)) || !Under(ipc, var) || !KoLogRingName(ring, sizeof(ring)) ||
        !Under(ring, var)) {
        printf("FAIL: IPC directory %s, log ring %s, not in %s\n", ipc, ring, var);
        return 1;
    }
    printf("runtime directory %s\n", var);
    return 0;
}
