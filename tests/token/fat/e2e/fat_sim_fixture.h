// The FAT model against the simulated key: a fresh daemon and key per test,
// the slot library started with the FAT model installed.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat_fs.h"
#include "image_reuse.h"
#include "ko/driver.h"
#include "ko/fat_token.h"
#include "ko/runtime.h"
#include "peer_process.h"
#include "private_runtime_dir.h"
#include "simkey_harness.h"
#include "test_model.h"
#include "ui_test_support.h"

namespace fattest {

// Set before anything logs: some tests read their own log records back.
inline const bool g_privateRuntimeDir = kotest::UsePrivateRuntimeDir();

using Bytes = std::vector<u8>;

struct Kind {
    const char *name;
    const char *plug;
    u16 pid; // the card reports the USB product id
};

// The two ways a FAT key is reached: vendor HID and CCID.
inline const Kind kKeyKinds[] = {{"hid", "pid=2001 ifaces=hid cos=vendor", 0x2001},
                                 {"ccid", "pid=8025 ifaces=ccid cos=vendor", 0x8025}};

class Peer : public kotest::PeerProcess {
public:
    Peer() : PeerProcess("fat_peer", KO_FAT_PEER) {}
};

class FatSim : public simkey::SimkeyTest, public ::testing::WithParamInterface<Kind> {
protected:
    u32 product = 0; // a suite's own product id (a customer's); 0: one per process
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
        if (HasFatalFailure())
            return;
        productId = product ? product : 0x5F000000u | ((u32)getpid() & 0xFFFFFF);
        slottest::InstallPlatform(productId, PlatformFatTokenOpsInit, nullptr);
        static int count = 0;
        serial = "FAT" + std::to_string(getpid()) + "-" + std::to_string(++count);
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + std::string(GetParam().plug)));
        BeforeConnect();
        ASSERT_EQ(SlotLibInit(), 0u);
        slot = ListOne();
        ASSERT_NE(slot, 0u);
    }
    // The card as a suite wants it before the slot service first sees it.
    virtual void BeforeConnect() {}
    void TearDown() override
    {
        SlotLibFinal();
        prompt.reset();
        for (int i = 0; i < 16 && !dump.empty(); ++i)
            unlink((dump + std::to_string(i)).c_str());
        SimkeyTest::TearDown();
    }
    // The scripted prompt server on this product's main session, where the
    // UI client looks first: it then starts no prompt server of its own.
    std::unique_ptr<kotest::ScriptServer> prompt;
    std::string dump;
    void StartPrompt(const std::vector<std::string> &actions)
    {
        dump = "/tmp/ko-fat-ui-" + serial + "-";
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId), actions,
                                                        dump);
        ASSERT_TRUE(prompt->Ready()) << prompt->Why();
    }
    // The n-th window as the prompt server received it.
    tagBlkUiParam Shown(int n)
    {
        tagBlkUiParam b;
        std::memset(&b, 0, sizeof b);
        FILE *f = fopen((dump + std::to_string(n)).c_str(), "rb");
        if (f) {
            EXPECT_EQ(fread(&b, 1, sizeof b, f), sizeof b);
            fclose(f);
        }
        return b;
    }
    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }
    // The user PIN, which the card asks for before area 2, certificates and
    // key files are written and before a private key is used; it stays
    // verified until the key is unplugged or formatted.
    u32 Login(const std::string &pin = "12345678")
    {
        return SlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(pin.data()),
                             static_cast<u32>(pin.size()));
    }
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
    // The slot's token operations inside a transaction, and the container
    // steps most suites take.
    template <class F>
    u32 Ops(F &&f)
    {
        return InTransaction([&](BlkSlotTag &rec) { return f(rec.blkTokenOps); });
    }
    u32 Create(const char *name, u32 *index)
    {
        return Ops([&](TokenOps &t) { return t.pfnTokenCntCreate(slot, 0, name, index); });
    }
    u32 GenKey(u32 cnt, u32 spec, u32 alg, u32 bits)
    {
        return Ops(
            [&](TokenOps &t) { return t.pfnTokenCntGenKey(slot, 0, cnt, spec, alg, bits, 0); });
    }
    BlkAsymKeyTag PubKey(u32 cnt, u32 spec, u32 *rv = nullptr)
    {
        BlkAsymKeyTag k{};
        const u32 r =
            Ops([&](TokenOps &t) { return t.pfnTokenCntReadPubKey(slot, 0, cnt, spec, &k); });
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        return k;
    }
    u32 Delete(u32 cnt, u32 flags)
    {
        return Ops([&](TokenOps &t) { return t.pfnTokenCntDelete(slot, 0, cnt, flags); });
    }
    // Runs body on the slot's shared image under the slot's lock.
    template <class F>
    u32 OnImage(F &&body)
    {
        return InTransaction([&](BlkSlotTag &) -> u32 {
            BlkFatTokenCtxTag *ctx = nullptr;
            KO_TRY(fatGetFormattedContext(slot, &ctx));
            fat::SlotCard card(slot);
            fat::Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
            KO_TRY(v.Open());
            return body(v);
        });
    }
    // Starts the slot service in a second process with this test's product:
    // the peer's slot of the key, empty when it has none.
    std::string PeerSlot(Peer &peer)
    {
        char init[32];
        snprintf(init, sizeof init, "init %08X", productId);
        if (peer.Do(init) != "00000000")
            return "";
        const std::string listed = peer.Do("list");
        return listed.size() > 9 && listed.substr(0, 9) == "00000000 " ? listed.substr(9) : "";
    }
    bool Plugged() { return ctl().StatusValue(serial, "plugged") == 1; }
    // Plugs the key in again, pulling it out first unless a fault did, and
    // waits for its slot to connect: the model forgets the image of a key
    // that went, so the new one is loaded from the card.
    bool Replug()
    {
        if (Plugged() && !Ok("unplug serial=" + serial))
            return false;
        // The bounds (a minute each) only keep a lost key from hanging.
        for (int i = 0; i < 6000 && ListOne() != 0; ++i)
            usleep(10 * 1000);
        if (!Ok("plug serial=" + serial))
            return false;
        for (int i = 0; i < 6000; ++i) {
            slot = ListOne();
            BlkTokenInfoTag info{};
            info.u4Size = sizeof info;
            if (slot && SlotGetTokenInfo(slot, &info) == 0)
                return true;
            usleep(10 * 1000);
        }
        return false;
    }
    // Replug, then the user PIN again: the card forgot it when it lost power.
    bool Reconnect() { return Replug() && Login() == 0; }
    // Formats through the slot's operation table; a new user PIN goes into
    // the initialisation record.
    u32 Format(const std::string &newPin = "")
    {
        u8 record[392] = {};
        std::memcpy(record + 76, newPin.data(), newPin.size());
        const u32 pinLen = static_cast<u32>(newPin.size());
        std::memcpy(record + 140, &pinLen, 4);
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
