// The runtime directory of a test run.
//   test_run_dir make-ring <dir>  lays out the log ring in it, so that the
//       run's processes log there: without one of its own, a process with a
//       runtime directory still writes to the user's shared ring.
//   test_run_dir check <root>     checks that this process's IPC objects and
//       log ring lie in the runtime directory it was given, inside <root>: a
//       directory the product refuses (not 0700, not the user's) silently
//       sends everything to the shared places, where runs side by side meet.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "../../../src/runtime/ipc/linux_ipc.h"
#include "../../../src/runtime/log/shm_logger.h"
#include "../../common/log_ring_setup.h"

static bool Under(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

static int Check(const std::string &root)
{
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
    struct stat st;
    if (lstat(ring, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("FAIL: no log ring %s: the shared one is used instead\n", ring);
        return 1;
    }
    printf("runtime directory %s\n", var);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "make-ring") == 0)
        return kotest::MakeLogRing(argv[2]) ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], "check") == 0)
        return Check(argv[2]);
    fprintf(stderr, "usage: test_run_dir make-ring <dir> | check <root>\n");
    return 2;
}
