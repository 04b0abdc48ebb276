// Control client of simkeyd, for tests (C and C++).
//
// Commands are one text line each ("plug pid=2100 serial=K1", "press
// serial=K1", "fault serial=K1 xfer error=timeout dir=in", ...; the full list
// is in tests/simkey/README.md). The daemon answers "ok ..." or "err ...".
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sends one command to the daemon at socket_path. Returns 0 when it answered
// "ok", 1 when it answered "err", -1 when it could not be reached. The answer
// text is copied to reply (truncated, always terminated) when reply_size > 0.
int simkey_command(const char *socket_path, const char *command, char *reply, size_t reply_size);

#ifdef __cplusplus
}

#include <cstdint>
#include <mutex>
#include <string>

namespace simkey {

class Control {
public:
    explicit Control(std::string socket_path) : path_(std::move(socket_path)) {}
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // Sends a command; returns the answer ("ok ...", "err ..."), or
    // "err unreachable" when the daemon cannot be reached.
    std::string Command(const std::string &line);
    // Command() and true when the answer starts with "ok".
    bool Ok(const std::string &line);

    bool Plug(const std::string &serial, uint16_t pid, const std::string &options = "");
    bool Unplug(const std::string &serial) { return Ok("unplug serial=" + serial); }
    bool Press(const std::string &serial) { return Ok("press serial=" + serial); }
    bool Refuse(const std::string &serial) { return Ok("refuse serial=" + serial); }
    bool Expire(const std::string &serial) { return Ok("expire serial=" + serial); }
    bool Button(const std::string &serial, const std::string &spec)
    {
        return Ok("button serial=" + serial + " " + spec);
    }
    bool Config(const std::string &serial, const std::string &spec)
    {
        return Ok("config serial=" + serial + " " + spec);
    }
    bool Fault(const std::string &serial, const std::string &spec)
    {
        return Ok("fault serial=" + serial + " " + spec);
    }
    std::string Status(const std::string &serial) { return Command("status serial=" + serial); }
    // A value of Status(), e.g. StatusValue(s, "address"); -1 when absent.
    long StatusValue(const std::string &serial, const std::string &name);

    const std::string &socket_path() const { return path_; }

private:
    std::string path_;
    std::mutex mu_;
    int fd_ = -1;
};

} // namespace simkey
#endif
