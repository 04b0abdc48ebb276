// Small fixtures of the UI tests: a scripted prompt server in a process of
// its own, the main session name of a product id, the server's process id
// as the server reports it, and little-endian reads at fixed offsets.
#pragma once
#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../src/runtime/log/shm_logger.h"
#include "../common/child_processes.h"
#include "../common/log_ring_setup.h"
#include "ko/runtime.h"
#include "ko/session.h"
#include "ko/ui_block.h"
#include "ko/ui_midware.h"

namespace kotest {

inline u32 U32At(const void *block, size_t offset)
{
    const u8 *p = static_cast<const u8 *>(block) + offset;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
}

inline void PutU32At(void *block, size_t offset, u32 v)
{
    u8 *p = static_cast<u8 *>(block) + offset;
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

inline std::string TextAt(const void *block, size_t offset)
{
    return std::string(static_cast<const char *>(block) + offset);
}

// A slot's UI configuration: user PIN 6-16, administrator PIN 8-12, label 1-64.
inline BlkTokenUiCfgTag Cfg(u32 async = 0)
{
    BlkTokenUiCfgTag c;
    memset(&c, 0, sizeof c);
    c.u4SlotId = 1;
    c.u4AsyncMode = async;
    c.u4ClientFlagSwitch = 1;
    c.u2DevInfoLen = 3;
    memcpy(c.abDevInfo, "\x01\x02\x03", 3);
    c.u4UserPinMin = 6;
    c.u4UserPinMax = 16;
    c.u4SoPinMin = 8;
    c.u4SoPinMax = 12;
    c.u4LabelMin = 1;
    c.u4LabelMax = 64;
    return c;
}

// An asynchronous request of the kind for this thread's interaction, with the
// PIN lengths 6 to 16 of the verify and new-PIN dialogs.
inline tagBlkUiParam AsyncRequest(u32 kind)
{
    const BlkTokenUiCfgTag cfg = Cfg(1);
    tagBlkUiParam b;
    memset(&b, 0, sizeof b);
    UiUtilsBuildHeader(kind, &cfg, &b.blkHeader);
    b.unUiData.blkPin.u4MinLen = 6;
    b.unUiData.blkPin.u4MaxLen = 16;
    return b;
}

// The program a process runs, or empty when it is gone.
inline std::string ExeOf(u32 pid)
{
    char path[64], target[512] = {};
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, n) : "";
}

// A product id no other test process uses at the same time.
inline u32 UniqueProductId(u32 salt)
{
    return 0x7E000000u | (static_cast<u32>(getpid()) & 0xFFFFu) << 8 | (salt & 0xFFu);
}

inline std::string MainSessionName(u32 productId)
{
    char base[16];
    snprintf(base, sizeof base, "%X", productId);
    const struct passwd *pw = getpwuid(getuid());
    return std::string(base) + (pw ? pw->pw_name : "");
}

// The result of a connect to a main session (the session closed again).
inline u32 TryMainSession(const std::string &mainName, u32 waitMs, void **session = nullptr)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof param);
    param.u4Word1 = 1;
    snprintf(param.szName, sizeof param.szName, "%s", mainName.c_str());
    param.u4Capacity = UI_BLOCK_SIZE;
    void *opened = nullptr;
    const u32 rv = KoCommConnect(&param, waitMs, &opened);
    if (rv == KO_R_OK && session)
        *session = opened;
    else if (rv == KO_R_OK)
        KoCommDisconnect(opened);
    return rv;
}

// Asks the server of a main session for an interaction and reports its pid
// (0 when no server answers).
inline u32 ServerPidOf(const std::string &mainName, u32 waitMs = 500)
{
    void *session = nullptr;
    if (TryMainSession(mainName, waitMs, &session) != KO_R_OK)
        return 0;
    BlkUiInnerCommandTag cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.u4Command = 99; // answered without opening anything
    const u32 rv = KoCommCommit(session, &cmd, sizeof cmd, &cmd, sizeof cmd);
    KoCommDisconnect(session);
    return rv == KO_R_OK ? cmd.u4ServerPid : 0;
}

// Waits until the main session answers: a started server needs a moment, and
// an instrumented one on a loaded machine many seconds, so the default bound
// (about three minutes) is only there for a server that never answers.
inline u32 WaitServerPid(const std::string &mainName, int tries = 600)
{
    for (int i = 0; i < tries; ++i) {
        const u32 pid = ServerPidOf(mainName, 250);
        if (pid)
            return pid;
        usleep(100 * 1000);
    }
    return 0;
}

// Waits until a file exists, as a scripted server's dump of a request it
// took: false only after the generous bound, for a server that never got it.
inline bool WaitForFile(const std::string &path, int boundMs = 60000)
{
    for (int t = 0; access(path.c_str(), F_OK) != 0; t += 10) {
        if (t >= boundMs)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

// A dump prefix of this process for a scripted server; Remove deletes the
// dumps it wrote.
class DumpFiles {
public:
    explicit DumpFiles(const std::string &tag)
        : prefix_("/tmp/ko-ui-dump-" + std::to_string(getpid()) + "-" + tag + "-")
    {
        Remove();
    }
    ~DumpFiles() { Remove(); }
    const std::string &Prefix() const { return prefix_; }
    std::string Of(int request) const { return prefix_ + std::to_string(request); }
    void Remove() const
    {
        for (int i = 0; i < 8; ++i)
            unlink(Of(i).c_str());
    }

private:
    std::string prefix_;
};

// Ends a process this test started (or that a client started for it).
inline void EndProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Waits for a child process to end (it is reaped then, its wait status
// given in status); false when it still runs after the bound, which only
// keeps a process that never ends from hanging the test.
inline bool WaitExit(pid_t pid, int boundMs, int *status = nullptr)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return waitpid(pid, status, WNOHANG) == pid;
    pollfd p = {fd, POLLIN, 0};
    const bool ended = poll(&p, 1, boundMs) == 1;
    close(fd);
    return ended && waitpid(pid, status, 0) == pid;
}

#ifdef KO_TEST_PROMPT_UI
// The build's KoPromptUI started as a client starts it, on the display of
// the environment; its error output goes to err when one is given.
inline pid_t StartPromptUi(const std::string &mainName, int err = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (err >= 0)
            dup2(err, 2);
        execl(KO_TEST_PROMPT_UI, "KoPromptUI", mainName.c_str(), "--sync", (char *)nullptr);
        _exit(127);
    }
    return pid;
}
#endif

class ScriptServer {
public:
    // runner: the words that run it in IPC namespaces of its own (unshare's,
    // see namespace_peer.h), where its session cannot be reached from here;
    // empty: the server itself.
    ScriptServer(const std::string &mainName, const std::vector<std::string> &actions,
                 const std::string &dump = "", const std::vector<std::string> &runner = {})
    {
        std::vector<std::string> args = runner;
        args.push_back(KO_TEST_SCRIPT_SERVER);
        args.push_back(mainName);
        if (!dump.empty()) {
            args.push_back("--dump");
            args.push_back(dump);
        }
        args.insert(args.end(), actions.begin(), actions.end());
        // Made before the fork: the child of a process whose other threads
        // may allocate does not allocate before its exec.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0)
            why_ = std::string("the scripted server not started: ") + strerror(errno);
        ready_ = runner.empty() ? WaitOwnServer(mainName) : WaitServedElsewhere(mainName);
    }
    ~ScriptServer() { Kill(); }
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;
    bool Ready() const { return ready_; }
    // Why it is not ready: how it ended, or that it never served.
    const std::string &Why() const { return why_; }
    pid_t Pid() const { return pid_; }
    void Kill()
    {
        EndProcess(pid_);
        pid_ = -1;
    }
    // Whether the server ends by itself within the bound (see WaitExit).
    bool Ends(int boundMs)
    {
        if (pid_ <= 0 || !WaitExit(pid_, boundMs))
            return false;
        pid_ = -1;
        return true;
    }

private:
    // Until this server answers its session, or its process ends: a loaded
    // machine can take many seconds to start an instrumented program. The
    // bound only keeps a server that never answers from hanging the test.
    bool WaitOwnServer(const std::string &mainName)
    {
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            if (ServerPidOf(mainName, 250) == static_cast<u32>(pid_))
                return true;
            if (Ended())
                return false;
            usleep(100 * 1000);
        }
        if (pid_ > 0)
            why_ = "the scripted server did not serve " + mainName + " within the bound";
        return false;
    }
    // One in another IPC namespace serves once it is told from here as one
    // that cannot be reached; bounded as above.
    bool WaitServedElsewhere(const std::string &mainName)
    {
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            if (TryMainSession(mainName, 250) == KO_R_SESSION_UNREACHABLE)
                return true;
            if (Ended())
                return false;
        }
        if (pid_ > 0)
            why_ = "the scripted server did not serve " + mainName + " elsewhere within the bound";
        return false;
    }
    // It ended before serving: reaped, and why_ says how.
    bool Ended()
    {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        why_ = "the scripted server ended before serving: " + HowItEnded(status);
        return true;
    }

    pid_t pid_ = -1;
    bool ready_ = false;
    std::string why_;
};

// A runtime directory of the test's own (XDG_RUNTIME_DIR) while it lives,
// given to the servers it starts; removed by the test or at its end.
class OwnRuntimeDir {
public:
    // Where the servers log: in the run's log ring, or in a ring of the
    // directory's own, for a test that reads what they log (a reader of the
    // run's ring in another directory would take records from it).
    enum class Ring { Run, Own };
    // Made in the given directory (an empty one makes none).
    explicit OwnRuntimeDir(const std::string &base = "/tmp", Ring ring = Ring::Run)
        : ownRing_(ring == Ring::Own)
    {
        const char *given = getenv("XDG_RUNTIME_DIR");
        had_ = given != nullptr;
        saved_ = given ? given : "";
        std::string path = base + "/ko-test-own-XXXXXX";
        if (base.empty() || !mkdtemp(&path[0])) // 0700
            return;
        dir_ = path;
        PlaceRing();
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    ~OwnRuntimeDir()
    {
        Remove();
        // The servers that wrote into the earlier ones have ended by now.
        for (const std::string &gone : gone_)
            RemoveTree(gone);
        if (had_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    OwnRuntimeDir(const OwnRuntimeDir &) = delete;
    OwnRuntimeDir &operator=(const OwnRuntimeDir &) = delete;
    bool Ready() const { return !dir_.empty(); }
    std::string SessionBlock(const std::string &name) const
    {
        return dir_ + "/com.vorel.ipc/shm." + name;
    }
    // The directory leaves its name at once, even while a server that still
    // runs writes into it: it is renamed away first and then emptied, so a
    // file the server makes meanwhile lands in the renamed one, never under
    // the name. What could not be removed yet goes at the end.
    void Remove()
    {
        if (dir_.empty())
            return;
        const std::string away = dir_ + ".gone." + std::to_string(gone_.size());
        if (rename(dir_.c_str(), away.c_str()) != 0) {
            RemoveTree(dir_); // nothing there, or nowhere to rename it to
            return;
        }
        if (!RemoveTree(away))
            gone_.push_back(away);
    }
    // Removed and made again under the same name, empty but for the ring:
    // what the processes of the old one hold is found there no more.
    bool MakeAnew()
    {
        Remove();
        if (mkdir(dir_.c_str(), 0700) != 0)
            return false;
        PlaceRing();
        return true;
    }

private:
    // The run's log ring, so that the servers log where the run's go, or a
    // ring of the directory's own.
    void PlaceRing() const
    {
        if (ownRing_)
            (void)MakeLogRing(dir_);
        else if (had_)
            (void)link((saved_ + KO_LOG_RING_NAME).c_str(), (dir_ + KO_LOG_RING_NAME).c_str());
    }
    // Whether the tree is gone.
    static bool RemoveTree(const std::string &path)
    {
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
        struct stat st;
        return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    const bool ownRing_;
    std::string dir_, saved_;
    std::vector<std::string> gone_; // renamed away, not yet removed
    bool had_ = false;
};

} // namespace kotest
