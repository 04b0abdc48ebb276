// Starts a private simkeyd for a test and stops it again.
//
//   simkey::Harness sim;
//   ASSERT_TRUE(sim.Start()) << sim.error();   // before libusb_init / DrvInit
//   sim.ctl().Plug("K1", 0x2100);
//
// Start() runs $SIMKEYD on a socket in a fresh private directory (under
// TMPDIR, or under /tmp when TMPDIR is too long for a socket's path) and sets
// SIMKEY_SOCKET for this process (and the processes it starts), so the
// stand-in libusb finds the daemon. The daemon ends with Stop(), with the
// harness, and on its own when the test process dies (it watches its parent)
// or the directory goes. Call Start() from a thread that lives as long as the
// daemon should (the main thread): the daemon also ends when that thread ends.
// When Start() failed, error() tells why and ctl() answers every command
// "err unreachable".
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "simkey_client.h"

namespace simkey {

class Harness {
public:
    Harness() = default;
    ~Harness() { Stop(); }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    bool Start();
    void Stop();
    bool running() const { return pid_ > 0; }

    Control &ctl() { return ctl_ ? *ctl_ : unreachable_; }
    const std::string &socket_path() const { return socket_; }
    const std::string &dir() const { return dir_; }
    const std::string &error() const { return error_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_, socket_, error_;
    pid_t pid_ = -1;
    std::unique_ptr<Control> ctl_;
    Control unreachable_{""};
};

// A fresh daemon for every test. A fixture that goes on after
// SimkeyTest::SetUp() returns when HasFatalFailure(): the daemon is not there.
class SimkeyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim_.Start()) << sim_.error(); }
    void TearDown() override { sim_.Stop(); }
    Control &ctl() { return sim_.ctl(); }
    Harness sim_;
};

} // namespace simkey
