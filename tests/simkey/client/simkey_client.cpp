/*
 * Sends one-line text commands to a daemon over a Unix socket and turns the answers into results
 * for C and C++ callers. Both routes go through Call, which writes an opcode and the line and
 * reads one reply. simkey_command opens and closes a connection per call; Control keeps one under
 * a mutex and reconnects when an exchange fails. An answer counts as success when it begins with
 * "ok".
 */
#include "simkey_client.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "wire.h"

namespace {

bool Call(int fd, const std::string &line, std::string &answer)
{
    simkey::Writer w;
    w.U8(simkey::kOpText);
    w.Str(line);
    simkey::Bytes reply;
    if (!simkey::SendMessage(fd, w.bytes()) || !simkey::RecvMessage(fd, reply))
        return false;
    simkey::Reader r(reply);
    answer = r.Str();
    return r.ok();
}

} // namespace

extern "C" int simkey_command(const char *socket_path, const char *command, char *reply,
                              size_t reply_size)
{
    // Cleared first, so reply is a valid string on the -1 paths too.
    if (reply && reply_size)
        reply[0] = '\0';
    if (!socket_path || !command)
        return -1;
    int fd = simkey::ConnectUnix(socket_path);
    if (fd < 0)
        return -1;
    std::string answer;
    bool ok = Call(fd, command, answer);
    ::close(fd);
    if (!ok)
        return -1;
    if (reply && reply_size) {
        size_t n = answer.size() < reply_size - 1 ? answer.size() : reply_size - 1;
        std::memcpy(reply, answer.data(), n);
        reply[n] = '\0';
    }
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

namespace simkey {

Control::~Control()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string Control::Command(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    // A kept connection may have gone dead, so a failed exchange closes it and the line is sent
    // once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0)
            fd_ = ConnectUnix(path_);
        if (fd_ < 0)
            return "err unreachable";
        std::string answer;
        if (Call(fd_, line, answer))
            return answer;
        ::close(fd_);
        fd_ = -1;
    }
    return "err unreachable";
}

bool Control::Ok(const std::string &line) { return Command(line).rfind("ok", 0) == 0; }

bool Control::Plug(const std::string &serial, uint16_t pid, const std::string &options)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", pid);
    return Ok("plug serial=" + serial + " pid=" + hex + (options.empty() ? "" : " " + options));
}

// The "=" belongs to the match, so "addr" does not find "address=5". A value that is not a number
// gives 0.
long Control::StatusValue(const std::string &serial, const std::string &name)
{
    std::stringstream ss(Status(serial));
    std::string w;
    while (ss >> w)
        if (w.rfind(name + "=", 0) == 0)
            return std::strtol(w.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

} // namespace simkey
