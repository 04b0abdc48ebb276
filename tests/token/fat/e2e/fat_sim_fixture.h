// The FAT model against the simulated key: a fresh daemon and key per test,
// the slot library started with the FAT model installed.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ko/driver.h"
#include "ko/fat_token.h"
#include "ko/runtime.h"
#include "peer_process.h"
#include "simkey_harness.h"
#include "test_model.h"

namespace fattest {

using Bytes = std::vector<u8>;

struct Kind {
    const char *name;
    const char *plug;
    u16 pid; // the card reports the USB product id
};

class Peer : public kotest::PeerProcess {
public:
    Peer() : PeerProcess("fat_peer", KO_FAT_PEER) {}
};

class FatSim : public simkey::SimkeyTest, public ::testing::WithParamInterface<Kind> {
protected:
    u32 productId = 0;
    u32 slot = 0;
    // The image is named after the chip serial, which the simulated card
    // derives from the USB serial: one of its own per test, because tests
    // run side by side and images outlive them.
    std::string serial;

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        productId = 0x5F000000u | ((u32)getpid() & 0xFFFFFF);
        slottest::InstallPlatform(productId, PlatformFatTokenOpsInit, nullptr);
        static int count = 0;
        serial = "FAT" + std::to_string(getpid()) + "-" + std::to_string(++count);
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + std::string(GetParam().plug)));
        ASSERT_EQ(SlotLibInit(), 0u);
        slot = ListOne();
        ASSERT_NE(slot, 0u);
    }
    void TearDown() override
    {
        SlotLibFinal();
        SimkeyTest::TearDown();
    }
    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }
    u32 ListOne()
    {
        u32 slots[32], n = 32;
        if (SlotList(1, slots, &n) != 0 || n != 1)
            return 0;
        return slots[0];
    }
    BlkTokenInfoTag Info(u32 size = sizeof(BlkTokenInfoTag), u32 *rv = nullptr)
    {
        BlkTokenInfoTag info;
        std::memset(&info, 0x5A, sizeof info);
        info.u4Size = size;
        info.u4Version = size == sizeof info ? 2 : 0;
        const u32 r = SlotGetTokenInfo(slot, &info);
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        return info;
    }
    // Runs a token operation of the slot inside a transaction.
    template <class F>
    u32 InTransaction(F &&body)
    {
        BlkSlotTag *rec = nullptr;
        u32 rv = SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE);
        if (rv)
            return rv;
        rv = body(*rec);
        SlotTransactionEnd(rec);
        return rv;
    }
    u32 Format()
    {
        u8 record[392] = {};
        return InTransaction([&](BlkSlotTag &rec) {
            return rec.blkTokenOps.pfnTokenInit(
                slot, reinterpret_cast<const BlkInitTokenParamTag *>(record));
        });
    }
    // Writes a label into the token record on the card (file F001 sits in
    // cluster 0 of area 1 of the simulated card's layout).
    void SetCardLabel(const std::string &label)
    {
        const u32 record = 481 + 2 * 32 + 512 + 17;
        std::string hex;
        char b[3];
        for (unsigned char ch : label) {
            snprintf(b, sizeof b, "%02X", ch);
            hex += b;
        }
        ASSERT_EQ(
            Cos("file fid=2F3C hex=" + hex + " offset=" + std::to_string(record + 4)).substr(0, 2),
            "ok");
        snprintf(b, sizeof b, "%02X", (unsigned)label.size());
        ASSERT_EQ(
            Cos("file fid=2F3C hex=" + std::string(b) + " offset=" + std::to_string(record + 36))
                .substr(0, 2),
            "ok");
    }
    // Card file bytes as the simulated card holds them.
    std::string CardFile(const char *fid, u32 offset, u32 length)
    {
        return Cos("read fid=" + std::string(fid) + " offset=" + std::to_string(offset) +
                   " length=" + std::to_string(length));
    }
};

} // namespace fattest
