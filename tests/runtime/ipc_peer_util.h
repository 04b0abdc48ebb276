// Starting and following the helper processes of the IPC tests.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ko/base.h"
#include "registry_record.h"

#include <string>
#include <vector>

extern char **environ;

namespace kotest {

inline u64 NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

// The directory of the helper programs: KO_TEST_BIN_DIR, else beside this test.
inline std::string HelperPath(const char *name)
{
    const char *dir = getenv("KO_TEST_BIN_DIR");
    std::string base;
    if (dir && *dir) {
        base = dir;
    } else {
        char self[4096] = {0};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0) {
            base.assign(self, static_cast<size_t>(n));
            base.erase(base.rfind('/'));
        }
    }
    return base + "/" + name;
}

// Whether a helper program was built (it is a target of its own).
inline bool HaveHelper(const char *name) { return access(HelperPath(name).c_str(), X_OK) == 0; }

// First statement of a test that starts helpers: it fails before the test
// has made any object it would then leave behind.
#define KO_REQUIRE_HELPER(name)                                                                    \
    ASSERT_TRUE(kotest::HaveHelper(name))                                                          \
        << "helper program " << kotest::HelperPath(name) << " missing: build its target"

// A name no other test process uses.
inline std::string UniqueName(const char *tag)
{
    static unsigned counter = 0;
    return "kotest-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + tag;
}

// A runtime directory of the test's own: a fresh directory, private (0700)
// to the given user (this one by default), removed with its content at the
// end. Env() is the variable that names it, for a helper's environment.
class TempRuntimeDir {
public:
    explicit TempRuntimeDir(uid_t uid = -1, gid_t gid = -1, const char *base = "/tmp")
    {
        std::string made = std::string(base) + "/ko-runtime-XXXXXX";
        char *dir = &made[0];
        if (!mkdtemp(dir) || chmod(dir, 0700) != 0)
            return;
        if (uid != static_cast<uid_t>(-1) && chown(dir, uid, gid) != 0)
            return;
        m_path = dir;
    }
    ~TempRuntimeDir()
    {
        if (!m_path.empty())
            (void)system(("rm -rf '" + m_path + "'").c_str());
    }
    TempRuntimeDir(const TempRuntimeDir &) = delete;
    TempRuntimeDir &operator=(const TempRuntimeDir &) = delete;
    bool Made() const { return !m_path.empty(); }
    const std::string &Path() const { return m_path; }
    std::string Env() const { return "XDG_RUNTIME_DIR=" + m_path; }

private:
    std::string m_path;
};

// XDG_RUNTIME_DIR of this process set (or, with null, removed) until the end
// of the scope.
class ScopedRuntimeDirVar {
public:
    explicit ScopedRuntimeDirVar(const char *value)
    {
        const char *old = getenv("XDG_RUNTIME_DIR");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        Set(value);
    }
    ~ScopedRuntimeDirVar() { Set(m_had ? m_old.c_str() : nullptr); }
    ScopedRuntimeDirVar(const ScopedRuntimeDirVar &) = delete;
    ScopedRuntimeDirVar &operator=(const ScopedRuntimeDirVar &) = delete;
    static void Set(const char *value)
    {
        if (value)
            setenv("XDG_RUNTIME_DIR", value, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

private:
    bool m_had = false;
    std::string m_old;
};

class Peer {
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { Stop(); }

    // wrapper: a program and its arguments that run the helper (unshare,
    // say); the helper is then its child.
    bool Start(const char *program, const std::vector<std::string> &args,
               const std::vector<std::string> &wrapper = {})
    {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        m_program = program;
        const std::string path = HelperPath(program);
        std::vector<char *> argv;
        for (const auto &w : wrapper)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int rc =
            wrapper.empty()
                ? posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ)
                : posix_spawnp(&m_pid, wrapper[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        m_out = out[0];
        m_in = in[1];
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // Starts the helper held before its program runs (its process id is
    // known), optionally as another user and with changes to its environment
    // ("NAME=value" sets, "NAME" removes); Resume lets it go on.
    bool StartHeld(const char *program, const std::vector<std::string> &args, uid_t uid = -1,
                   gid_t gid = -1, const std::vector<std::string> &env = {})
    {
        // Made before the fork: the child only calls what is safe after it.
        std::vector<std::string> vars;
        for (char **e = environ; *e; ++e) {
            const std::string var = *e;
            bool replaced = false;
            for (const auto &change : env) {
                const std::string name = change.substr(0, change.find('='));
                replaced = replaced || var.compare(0, name.size() + 1, name + "=") == 0;
            }
            if (!replaced)
                vars.push_back(var);
        }
        for (const auto &change : env)
            if (change.find('=') != std::string::npos)
                vars.push_back(change);
        std::vector<char *> envp;
        for (auto &v : vars)
            envp.push_back(const_cast<char *>(v.c_str()));
        envp.push_back(nullptr);
        int out[2], in[2], hold[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return false;
        m_program = program;
        const std::string path = HelperPath(program);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            char go = 0;
            if (read(hold[0], &go, 1) != 1)
                _exit(120);
            if (gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0))
                _exit(121);
            if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0)
                _exit(122);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(123);
        }
        close(out[1]);
        close(in[0]);
        close(hold[0]);
        m_out = out[0];
        m_in = in[1];
        m_hold = hold[1];
        return m_pid > 0;
    }

    void Resume()
    {
        if (m_hold >= 0) {
            if (write(m_hold, "g", 1) != 1)
                perror("resume helper");
            close(m_hold);
            m_hold = -1;
        }
    }

    // Next line of the helper's output, or "" after the time-out or its end.
    std::string ReadLine(int timeoutMs = 10000)
    {
        const u64 deadline = NowMs() + static_cast<u64>(timeoutMs);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const u64 now = NowMs();
            if (now >= deadline || m_out < 0)
                return "";
            struct pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) {
                close(m_out);
                m_out = -1;
                continue;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    void Send(const std::string &line)
    {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) < 0)
            perror("write to helper");
    }

    // Stops the helper (a stop signal, as a loaded machine leaves a process
    // unscheduled) and returns once every thread of it has stopped; false
    // when it ended instead. kill() returns before that: the signal wakes
    // one thread, which stops the others once it gets to run, and until then
    // they go on (a heartbeat thread still sets its event). Told by the
    // system to the helper's parent: not for a helper run by a wrapper.
    bool Halt()
    {
        if (m_pid <= 0 || kill(m_pid, SIGSTOP) != 0)
            return false;
        siginfo_t info;
        for (;;) {
            memset(&info, 0, sizeof info);
            // Left to be reaped by Kill or Wait, should it have ended.
            if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0)
                return info.si_code == CLD_STOPPED;
            if (errno != EINTR)
                return false;
        }
    }

    // kill -9: the helper leaves its objects as a crash would. Its registry
    // record (a name of its own) is swept so that runs leave nothing behind.
    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            const std::string registry = "/" + RegistryRecordName(m_program, m_pid);
            shm_unlink(registry.c_str());
            m_pid = -1;
        }
        CloseFds();
    }

    // Ends the helper the orderly way: its standard input ends and it closes
    // what it holds; killed when it does not end in time.
    void Stop(int timeoutMs = 5000)
    {
        if (m_in >= 0) {
            close(m_in);
            m_in = -1;
        }
        if (m_pid > 0 && Wait(timeoutMs) == -1)
            Kill();
        CloseFds();
    }

    // The helper's exit status, or -1 when it has not ended within the time.
    int Wait(int timeoutMs = 10000)
    {
        if (m_pid <= 0)
            return -1;
        const u64 deadline = NowMs() + static_cast<u64>(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                CloseFds();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (NowMs() >= deadline)
                return -1;
            usleep(2000);
        }
    }

    pid_t Pid() const { return m_pid; }

private:
    void CloseFds()
    {
        if (m_hold >= 0)
            close(m_hold);
        m_hold = -1;
        if (m_out >= 0)
            close(m_out);
        if (m_in >= 0)
            close(m_in);
        m_out = m_in = -1;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    int m_hold = -1;
    std::string m_buffer;
    std::string m_program;
};

} // namespace kotest
