// Shared fixture of the simulated-key tests: a private daemon and a libusb
// context of the stand-in per test.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "simkey_harness.h"

namespace simkey::test {

inline const char *KindName(Kind k)
{
    return k == Kind::HidVendor ? "VendorHid" : k == Kind::HidGm ? "GmHid" : "Ccid";
}

// A key of each transport: vendor frame (token type 1), GM frame (type 2), CCID.
inline std::string PlugOptions(Kind k)
{
    switch (k) {
    case Kind::HidVendor:
        return "pid=2001 ifaces=hid";
    case Kind::HidGm:
        return "pid=2100 ifaces=hid";
    default:
        return "pid=2001 ifaces=ccid";
    }
}

class UsbTest : public SimkeyTest {
protected:
    void SetUp() override
    {
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(libusb_init(&ctx_), LIBUSB_SUCCESS);
    }
    void TearDown() override
    {
        if (ctx_)
            libusb_exit(ctx_);
        ctx_ = nullptr;
        SimkeyTest::TearDown();
    }

    void Plug(const std::string &serial, const std::string &options)
    {
        ASSERT_EQ(ctl().Command("plug serial=" + serial + " " + options).substr(0, 2), "ok");
    }

    std::unique_ptr<Host> OpenHost(const std::string &serial, Kind kind)
    {
        int err = 0;
        auto h = Host::Open(ctx_, serial, kind, &err);
        EXPECT_TRUE(h) << "cannot open " << serial << ": " << err;
        return h;
    }

    void PumpEvents()
    {
        timeval zero{0, 0};
        ASSERT_EQ(libusb_handle_events_timeout(ctx_, &zero), LIBUSB_SUCCESS);
    }

    // Runs the probe program (the stand-in reaches it through the inherited
    // LD_LIBRARY_PATH and SIMKEY_SOCKET) and returns its standard output.
    static std::string Probe(const std::string &args)
    {
        std::string out;
        FILE *p = ::popen((std::string(SIMKEY_PROBE) + " " + args).c_str(), "r");
        if (!p)
            return out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
        return out;
    }

    // Waits (up to some seconds) until the key reports an owed answer.
    bool WaitOwedOnKey(const std::string &serial)
    {
        for (int i = 0; i < 5000; ++i) {
            if (ctl().StatusValue(serial, "owed") == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    libusb_context *ctx_ = nullptr;
};

inline Bytes Echo(const Bytes &data)
{
    if (data.size() <= 255)
        return Cat({0x80, 0xEE, 0x00, 0x00, static_cast<uint8_t>(data.size())}, data);
    return Cat({0x80, 0xEE, 0x00, 0x00, 0x00, static_cast<uint8_t>(data.size() >> 8),
                static_cast<uint8_t>(data.size())},
               data);
}

inline Bytes Pattern(size_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

} // namespace simkey::test
