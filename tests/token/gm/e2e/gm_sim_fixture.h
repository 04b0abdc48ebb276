// The simulated-GM-key fixture of the end-to-end suites: one key per test
// (GM HID or CCID), the slot service with the GM model, a second process,
// and a transaction runner that hands out the model's context.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "gm_dev_auth_oracle.h"
#include "gm_ops.h"
#include "image_reuse.h"
#include "ko/driver.h"
#include "peer_process.h"
#include "simkey_harness.h"
#include "test_model.h"

namespace gmtest {

struct KeyKind {
    const char *name;
    const char *plug;
    const char *card = ""; // card settings made once it is plugged (cos set)
};

class Peer : public kotest::PeerProcess {
public:
    Peer() : PeerProcess("gm_peer", KO_GM_PEER) {}
};

class GmSim : public simkey::SimkeyTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    u32 productId = 0;
    char productHex[16] = {};
    // The serial names the shared image: one per test process, so that
    // tests running side by side never share one.
    std::string serial;
    BlkPlatCfgTag plat{};

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        productId = 0x5D000000u | ((u32)getpid() & 0xFFFFFF);
        snprintf(productHex, sizeof productHex, "%08X", productId);
        serial = "G" + std::string(productHex + 2);
        slottest::InstallPlatform(productId, nullptr, PlatformGMTokenOpsInit);
        BlkPlatCfgTag *p = nullptr;
        ASSERT_EQ(GetPlatCfg(&p), 0u);
        plat = *p;
        ASSERT_EQ(SlotLibInit(), 0u);
    }
    void TearDown() override
    {
        if (sim_.running()) // else the set-up ended before it started the slot service
            EXPECT_EQ(SlotLibFinal(), 0u);
        SimkeyTest::TearDown();
    }
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }
    u32 PlugOne()
    {
        EXPECT_EQ(ctl().Command("plug serial=" + serial + " " + GetParam().plug).substr(0, 2),
                  "ok");
        if (*GetParam().card) {
            EXPECT_EQ(Cos(std::string("set ") + GetParam().card), "ok");
        }
        u32 slots[32], n = 32;
        EXPECT_EQ(SlotList(1, slots, &n), 0u);
        EXPECT_EQ(n, 1u);
        return n ? slots[0] : 0;
    }
    // Runs body inside a transaction of the slot, as the slot service does.
    u32 InTxn(u32 slot, const std::function<u32(const TokenOps &, BlkGMTokenCtxTag *)> &body)
    {
        BlkSlotTag *rec = nullptr;
        const u32 rv = SlotTransactionBegin(slot, 0, &rec, 5000);
        if (rv)
            return rv;
        BlkGMTokenCtxTag *ctx = nullptr;
        u32 r = gmGetContext(slot, &ctx);
        if (r == 0)
            r = body(rec->blkTokenOps, ctx);
        SlotTransactionEnd(rec);
        return r;
    }
    std::string DefaultApp() const { return plat.szDefAppName; }
    std::string UserPin() const
    {
        return std::string((const char *)plat.u1DefUserPin, plat.u4DefUserPinLen);
    }
    std::string AdminPin() const
    {
        return std::string((const char *)plat.u1DefSoPin, plat.u4DefSoPinLen);
    }
};

// Device authentication as the card computes it: SM4-ECB under the device
// key of the last card random number, zero-padded (OpenSSL as the oracle).
inline u32 AuthenticateDevice(u32 slot, const TokenOps &ops)
{
    u8 random[8] = {};
    KO_TRY(GMCosGenRandom(slot, random, sizeof random));
    std::vector<u8> data = kotest::GmDevAuthData(random, sizeof random);
    return ops.pfnTokenDevAuth(slot, data.data(), (u32)data.size());
}

// Both GM transports: GM HID frames and CCID.
inline std::vector<KeyKind> KeyKinds()
{
    return {KeyKind{"GmHid", "pid=c101 ifaces=hid cos=gm"},
            KeyKind{"Ccid", "pid=3125 ifaces=ccid cos=gm"}};
}

// Keys whose card buffer (8 KiB) holds more than one exchange with the key
// carries: a CCID message, or a GM HID command.
inline std::vector<KeyKind> WideBufferKinds()
{
    return {KeyKind{"Ccid8K", "pid=3125 ifaces=ccid cos=gm", "random-max=8192"},
            KeyKind{"GmHid8K", "pid=c101 ifaces=hid cos=gm", "random-max=8192"}};
}

inline std::string KeyName(const ::testing::TestParamInfo<KeyKind> &info)
{
    return info.param.name;
}

} // namespace gmtest
