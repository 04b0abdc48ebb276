// The vendor card OS of one simulated key through the real driver: the
// simulated card's commands, the driver started on the key as the token
// layer starts it, and the user PIN.
#pragma once

#include <string>
#include <vector>

#include "drv_sim_fixture.h"
#include "ko/cos_vendor.h"
#include "vendor_pin_oracle.h"

// Named: a unity build puts the test files that include this side by side.
namespace vendorcard {

class VendorCardTest : public drvsim::DriverSimTest {
protected:
    explicit VendorCardTest(const char *serial) : serial_(serial) {}

    BlkDrvInitParamTag param{}; // what Connect starts the driver with
    u32 slot = 0;

    // What the simulated card OS answers a command of its control.
    std::string CosAnswer(const std::string &words)
    {
        return ctl().Command("cos serial=" + std::string(serial_) + " " + words);
    }
    bool Cos(const std::string &words)
    {
        const std::string a = CosAnswer(words);
        EXPECT_EQ(0u, a.find("ok")) << words << " -> " << a;
        return a.find("ok") == 0;
    }
    // The driver started with param, the one key plugged found, the token's
    // settings given and the card OS's version read.
    void Connect()
    {
        ASSERT_EQ(0u, DrvInit(&param));
        started = true;
        const std::vector<u32> inserted = Inserted();
        ASSERT_EQ(1u, inserted.size());
        slot = inserted[0];
        BlkTokenCfgTag cfg{};
        ASSERT_EQ(0u, DrvSet(slot, DRV_TAG_TOKEN_CFG, &cfg, sizeof cfg));
        u16 v = 0;
        ASSERT_EQ(0u, CosGetCosVersion(slot, 513, &v));
    }
    // The user PIN, which the card asks for before its key files are
    // written or a private key is used.
    void Login()
    {
        using Bytes = std::vector<u8>;
        u8 sn[8], c[16];
        u32 snLen = sizeof sn, cLen = sizeof c;
        ASSERT_EQ(0u, CosGetChipSn(slot, sn, &snLen));
        const u8 challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x10};
        ASSERT_EQ(0u, CosSendApdu(slot, challenge, sizeof challenge, c, &cLen));
        Bytes verify = {0x80, 0x82, 0x00, 0x01, 0x08};
        const Bytes proof =
            kotest::VendorPinProof("12345678", Bytes(sn, sn + snLen), Bytes(c, c + cLen));
        verify.insert(verify.end(), proof.begin(), proof.end());
        u8 answer[8];
        u32 n = sizeof answer;
        ASSERT_EQ(0u,
                  PlatformFatSendSecureApdu(slot, verify.data(), (u32)verify.size(), answer, &n));
    }

private:
    const char *serial_;
};

} // namespace vendorcard
