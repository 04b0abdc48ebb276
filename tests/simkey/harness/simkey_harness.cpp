/*
 * Runs one daemon process per harness, from a fresh directory to its removal. Start() makes the
 * directory, spawns the daemon with one end of a pipe and waits for a byte on it before it creates
 * the control client and publishes the socket in SIMKEY_SOCKET. Stop() undoes whatever part of
 * this was reached, so Start() also uses it to clear an earlier run and to clean up after a daemon
 * that did not come up.
 */
#include "simkey_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

extern char **environ;

namespace simkey {
namespace {

constexpr char kSocketName[] = "simkey.sock";

// Reaps the process within ms; its wait status goes to *status.
bool WaitExit(pid_t pid, int ms, int *status = nullptr)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int unused;
    for (;;) {
        pid_t r = ::waitpid(pid, status ? status : &unused, WNOHANG);
        // ECHILD means that someone else has reaped the process already; it counts as ended, and
        // *status is then not written.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The template of the daemon's directory: under TMPDIR, unless the socket's
// path there would not fit a socket address (a long TMPDIR); then under /tmp.
std::string DirTemplate()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    const std::string dir = "/simkey-XXXXXX";
    // Equal length is too long as well, since the terminating zero needs a place: with 108 bytes,
    // 107 characters fit.
    if ((base + dir + "/" + kSocketName).size() >= sizeof(sockaddr_un{}.sun_path))
        base = "/tmp";
    return base + dir;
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
    std::string tmpl = DirTemplate();
    if (!::mkdtemp(tmpl.data())) {
        error_ = "cannot make a directory " + tmpl + ": " + std::strerror(errno);
        return false;
    }
    // Set only once the directory exists, because Stop() removes whatever dir_ names.
    dir_ = tmpl;
    socket_ = dir_ + "/" + kSocketName;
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
    // With both numbers equal, close-on-exec is cleared in the child only.
    posix_spawn_file_actions_adddup2(&actions, ready[1], ready[1]); // keeps it open across exec
    const char *argv[] = {"simkeyd",    "--socket", socket_.c_str(), "--parent", parent.c_str(),
                          "--ready-fd", fd.c_str(), "--remove-dir",  nullptr};
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, daemon, &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number itself.
        error_ = std::string("cannot start ") + daemon + ": " + std::strerror(rc);
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    ::close(ready[1]);
    pid_ = pid;
    pollfd p{ready[0], POLLIN, 0};
    char one = 0;
    const int polled = ::poll(&p, 1, 20000);
    // Our copy of the write end is closed by now, so a daemon that ends early makes poll return
    // and read give 0 instead of waiting out the 20 s.
    bool up = polled == 1 && ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    if (!up) {
        // Closed without the byte: the daemon ended, its reason is on the
        // standard error output.
        int st = 0;
        if (polled == 1 && WaitExit(pid_, 3000, &st)) {
            // Already reaped: Stop() must not signal a number that may belong to another process
            // by now.
            pid_ = -1;
            error_ = std::string(daemon) + " ended before it listened on " + socket_ + " (" +
                     (WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                      : "exit status " + std::to_string(WEXITSTATUS(st))) +
                     ")";
        } else {
            error_ = std::string(daemon) + " did not listen on " + socket_ + " in 20 s";
        }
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
            // Reaps the killed process, so that no zombie stays.
            WaitExit(pid_, 3000);
        }
        pid_ = -1;
    }
    ctl_.reset();
    if (!dir_.empty()) {
        // With whatever a test put there (the slot tests' event files).
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        const char *cur = std::getenv("SIMKEY_SOCKET");
        // Another harness may have set the variable since; its value is left alone.
        if (cur && socket_ == cur)
            ::unsetenv("SIMKEY_SOCKET");
        dir_.clear();
        socket_.clear();
    }
}

} // namespace simkey
