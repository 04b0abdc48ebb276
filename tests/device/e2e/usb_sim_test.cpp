// The USB layer against the simulated key: which interfaces become listed
// devices, the retried open, and chained CCID answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "drv_internal.h"
#include "drv_sim_fixture.h"

namespace {

using Bytes = std::vector<u8>;

class UsbSim : public drvsim::DriverSimTest {
protected:
    // Keys must be plugged before this call, since the returned list is what the tests compare
    // with the expected slots. EXPECT is used because gtest's fatal assertions cannot stand in a
    // function that returns a value.
    std::vector<u32> Start()
    {
        const BlkDrvInitParamTag p = drvsim::EveryKey(0x5D);
        EXPECT_EQ(0u, DrvInit(&p));
        started = true;
        return Inserted();
    }
    // Slots count from 1 but the device table from 0, so slot 1 reads entry 0.
    std::string PathOf(u32 slot) { return DrvGetDevInfo(slot - 1)->m_szPath; }
};

TEST_F(UsbSim, OneHidInterfaceMakesOneDevice)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    ASSERT_EQ(std::vector<u32>{1}, Start());
    std::string path = PathOf(1);
    EXPECT_EQ(0u, path.find("USB#Vid_2f3c&Pid_c025_BusNum_01_Address_")) << path;
    EXPECT_NE(std::string::npos, path.find("_Clase=03,Interface=00")) << path;
}

TEST_F(UsbSim, CompositeDeviceKeepsTheInterfaceAcceptedLast)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025, "ifaces=hid,ccid"));
    ASSERT_EQ(std::vector<u32>{1}, Start());
    // Both interfaces share slot 1; the entry ends up describing interface 01, the CCID one, not
    // the HID one before it.
    EXPECT_EQ(KO_DRV_TYPE_CCID, DrvGetDevInfo(0)->m_u4DevType);
    EXPECT_NE(std::string::npos, PathOf(1).find("_Clase=0B,Interface=01"));
}

TEST_F(UsbSim, FdKeyListsItsFirstHidInterfaceOnly)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xFD01, "ifaces=hid,hid"));
    ASSERT_EQ(std::vector<u32>{1}, Start());
    EXPECT_NE(std::string::npos, PathOf(1).find("Interface=00"));
}

TEST_F(UsbSim, InterfacesWithoutATransportAreNotListed)
{
    ASSERT_TRUE(ctl().Plug("K1", 0x8025, "ifaces=ccid1"));
    ASSERT_TRUE(ctl().Plug("K2", 0x8026, "ifaces=msc"));
    ASSERT_TRUE(ctl().Plug("K3", 0x8027, "ifaces=vendor"));
    EXPECT_TRUE(Start().empty());
}

TEST_F(UsbSim, OpenIsRetriedTenTimes)
{
    ASSERT_TRUE(ctl().Plug("K1", 0xC025));
    ASSERT_EQ(std::vector<u32>{1}, Start());
    Bytes apdu = {0x80, 0xEE, 0x00, 0x00, 0x01, 0x42};
    u8 out[16];
    u32 len = sizeof out;
    // Ten failed opens are absorbed inside one DrvSendApdu call; the eleventh uses up the
    // attempts.
    ASSERT_TRUE(ctl().Fault("K1", "open count=10"));
    EXPECT_EQ(0u, DrvSendApdu(1, 0, apdu.data(), (u32)apdu.size(), out, &len));
    ASSERT_TRUE(ctl().Fault("K1", "open count=11"));
    auto t0 = std::chrono::steady_clock::now();
    // The length is capacity going in and answer size coming out, so it is reset before the buffer
    // is used again.
    len = sizeof out;
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvSendApdu(1, 0, apdu.data(), (u32)apdu.size(), out, &len));
    // This runs on the real clock: the lower bound shows that the driver pauses between attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
}

TEST_F(UsbSim, ChainedCcidAnswerIsJoined)
{
    ASSERT_TRUE(ctl().Plug("K1", 0x8025, "ifaces=ccid"));
    // A 300-byte answer cannot fit one chunk of 100, which forces chaining.
    ASSERT_TRUE(ctl().Config("K1", "ccid-chunk=100"));
    ASSERT_EQ(std::vector<u32>{1}, Start());
    Bytes apdu = {0x80, 0xEE, 0x03, 0x00, 0x04, 0x00, 0x00, 0x01, 0x2C}; // 300 bytes
    Bytes out(512);
    u32 len = (u32)out.size();
    ASSERT_EQ(0u, DrvSendApdu(1, 0, apdu.data(), (u32)apdu.size(), out.data(), &len));
    ASSERT_EQ(300u, len);
    // The expected bytes wrap at 256, so a lost, repeated or swapped chunk shows as a shifted
    // pattern.
    for (u32 i = 0; i < len; ++i)
        ASSERT_EQ((u8)i, out[i]);
}

TEST_F(UsbSim, CcidCommandOverTheMessageLimitIsRefused)
{
    ASSERT_TRUE(ctl().Plug("K1", 0x8025, "ifaces=ccid"));
    ASSERT_EQ(std::vector<u32>{1}, Start());
    Bytes apdu(3191, 0x11);
    apdu[4] = 0;
    u32 len = 0;
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvSendApdu(1, 0, apdu.data(), (u32)apdu.size(), nullptr, &len));
}

} // namespace
