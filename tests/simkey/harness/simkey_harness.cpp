#include "simkey_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char **environ;

namespace simkey {
namespace {

bool WaitExit(pid_t pid, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

bool Harness::Start()
{
    Stop();
    error_.clear();
    std::string daemon_path = SIMKEY_DEFAULT_BIN_DIR "/simkeyd";
    if (const char *env = std::getenv("SIMKEYD"); env && *env)
        daemon_path = env;
    const char *daemon = daemon_path.c_str();
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/simkey-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    socket_ = dir_ + "/simkey.sock";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // posix_spawn, not fork: forking a large (sanitized) test process is slow.
    std::string parent = std::to_string(::getpid());
    std::string fd = std::to_string(ready[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], ready[1]); // keeps it open across exec
    const char *argv[] = {"simkeyd",    "--socket", socket_.c_str(), "--parent", parent.c_str(),
                          "--ready-fd", fd.c_str(), "--remove-dir",  nullptr};
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, daemon, &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error_ = std::string("cannot start ") + daemon + ": " + std::strerror(rc);
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    ::close(ready[1]);
    pid_ = pid;
    pollfd p{ready[0], POLLIN, 0};
    char one = 0;
    bool up = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    if (!up) {
        error_ = std::string("simkeyd did not start: ") + daemon;
        Stop();
        return false;
    }
    ::setenv("SIMKEY_SOCKET", socket_.c_str(), 1);
    ctl_ = std::make_unique<Control>(socket_);
    return true;
}

void Harness::Stop()
{
    if (pid_ > 0) {
        if (ctl_)
            ctl_->Command("shutdown");
        if (!WaitExit(pid_, 3000)) {
            ::kill(pid_, SIGKILL);
            WaitExit(pid_, 3000);
        }
        pid_ = -1;
    }
    ctl_.reset();
    if (!dir_.empty()) {
        ::unlink(socket_.c_str());
        ::rmdir(dir_.c_str());
        const char *cur = std::getenv("SIMKEY_SOCKET");
        if (cur && socket_ == cur)
            ::unsetenv("SIMKEY_SOCKET");
        dir_.clear();
        socket_.clear();
    }
}

} // namespace simkey
