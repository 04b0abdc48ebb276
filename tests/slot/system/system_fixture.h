// The whole slot service against the simulated keys: both token models
// installed, one key per test (FAT or GM, HID or CCID), reached only through
// XSlotLibInit and the XSlot forwarders, a scripted prompt server, an event
// recorder and a second process running the same slot service.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cnt_test_support.h"
#include "gm_dev_auth_oracle.h"
#include "ko/driver.h"
#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "peer_process.h"
#include "simkey_harness.h"
#include "test_model.h"
#include "ui_test_support.h"

namespace systest {

using Bytes = std::vector<u8>;

enum Model { kFat, kGm };

struct KeyKind {
    const char *name;
    const char *plug;
    Model model;
};

// Both models on both of their transports.
inline const KeyKind kKeyKinds[] = {
    {"FatHid", "pid=2001 ifaces=hid cos=vendor", kFat},
    {"FatCcid", "pid=8025 ifaces=ccid cos=vendor", kFat},
    {"GmHid", "pid=c101 ifaces=hid cos=gm", kGm},
    {"GmCcid", "pid=3125 ifaces=ccid cos=gm", kGm},
};

inline std::string KindName(const ::testing::TestParamInfo<KeyKind> &i) { return i.param.name; }

// Every (slot, event bit) the registered callback was given, in order.
class EventLog {
public:
    static EventLog &Get()
    {
        static EventLog log;
        return log;
    }
    static void Callback(u32 slot, u32 flag)
    {
        std::lock_guard<std::mutex> l(Get().lock_);
        Get().seen_.emplace_back(slot, flag);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(lock_);
        seen_.clear();
    }
    std::vector<std::pair<u32, u32>> Seen()
    {
        std::lock_guard<std::mutex> l(lock_);
        return seen_;
    }
    // How many times the callback saw this bit for this slot.
    size_t Count(u32 slot, u32 flag)
    {
        size_t n = 0;
        for (const auto &e : Seen())
            n += e.first == slot && e.second == flag;
        return n;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<u32, u32>> seen_;
};

// The second process: the slot service with both models for the same
// product (commands: tests/slot/model/peer_main.h and system_peer.cpp).
class Peer : public kotest::PeerProcess {
public:
    Peer() : PeerProcess("system_peer", KO_SYSTEM_PEER) {}
};

class SystemSim : public simkey::SimkeyTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    static constexpr u32 kCallbackIndex = 4;
    u32 productId = 0;
    char productHex[16] = {};
    u32 slot = 0;
    // The serial names the key's shared image: one per test, because tests
    // run side by side and images outlive them.
    std::string serial;
    BlkPlatCfgTag plat{};
    std::unique_ptr<kotest::ScriptServer> prompt;
    std::string dump;

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        productId = 0x5C000000u | ((u32)getpid() & 0xFFFFFF);
        snprintf(productHex, sizeof productHex, "%08X", productId);
        slottest::InstallPlatform(productId, PlatformFatTokenOpsInit, PlatformGMTokenOpsInit);
        BlkPlatCfgTag *p = nullptr;
        ASSERT_EQ(GetPlatCfg(&p), 0u);
        plat = *p;
        static int count = 0;
        serial = "SYS" + std::to_string(getpid()) + "-" + std::to_string(++count);
        EventLog::Get().Clear();
        ASSERT_EQ(XSlotLibInit(), 0u);
        ASSERT_EQ(XSlotRegDevEventCallback(kCallbackIndex, 1, EventLog::Callback), 0u);
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + GetParam().plug));
        BeforeList();
        if (HasFatalFailure() || !listInSetUp)
            return;
        slot = ListOne();
        ASSERT_NE(slot, 0u);
    }
    void TearDown() override
    {
        XSlotRegDevEventCallback(kCallbackIndex, 0, nullptr);
        XSlotLibFinal();
        prompt.reset();
        for (int i = 0; i < 16 && !dump.empty(); ++i)
            unlink((dump + std::to_string(i)).c_str());
        SimkeyTest::TearDown();
    }

    // Runs once the key is plugged in and before it is listed (connected):
    // card state set here is what the token model reads at connect.
    virtual void BeforeList() {}
    // Cleared by a test whose own first listing connects the key (slot then
    // stays 0 after the set-up).
    bool listInSetUp = true;

    bool Fat() const { return GetParam().model == kFat; }
    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }
    bool Unplug() { return Ok("unplug serial=" + serial); }
    bool Replug() { return Ok("plug serial=" + serial); }

    // The slots XSlotList reports (it also delivers inserts and removals).
    std::vector<u32> List()
    {
        u32 slots[32], n = 32;
        if (XSlotList(1, slots, &n) != 0)
            return {};
        return std::vector<u32>(slots, slots + n);
    }
    u32 ListOne()
    {
        const std::vector<u32> s = List();
        return s.size() == 1 ? s[0] : 0;
    }

    // The scripted prompt server on this product's main session; the UI
    // client then starts no prompt server of its own.
    void StartPrompt(const std::vector<std::string> &actions)
    {
        dump = "/tmp/ko-sys-ui-" + serial + "-";
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId), actions,
                                                        dump);
        ASSERT_TRUE(prompt->Ready()) << prompt->Why();
    }
    // The n-th window as the prompt server received it.
    tagBlkUiParam Shown(int n)
    {
        tagBlkUiParam b;
        memset(&b, 0, sizeof b);
        FILE *f = fopen((dump + std::to_string(n)).c_str(), "rb");
        if (f) {
            EXPECT_EQ(fread(&b, 1, sizeof b, f), sizeof b);
            fclose(f);
        }
        return b;
    }

    // The default application: the slot itself on a FAT key, the platform's
    // default application opened by name on a GM key.
    u32 OpenApp()
    {
        if (Fat())
            return slot;
        u32 app = 0;
        EXPECT_EQ(XSlotAppOpen(slot, plat.szDefAppName, &app), 0u);
        return app;
    }
    std::string UserPin() const
    {
        return Fat() ? std::string("12345678")
                     : std::string((const char *)plat.u1DefUserPin, plat.u4DefUserPinLen);
    }
    std::string AdminPin() const
    {
        return std::string((const char *)plat.u1DefSoPin, plat.u4DefSoPinLen);
    }
    u32 Login(u32 app)
    {
        return XSlotVerifyPin(app, 1, (const u8 *)UserPin().data(), (u32)UserPin().size());
    }
    // Device authentication of a GM key as its callers do it: a card random
    // number enciphered under the factory device key.
    u32 AuthenticateDevice()
    {
        u8 random[8] = {};
        const u32 rv = XSlotGenRand(slot, random, sizeof random);
        if (rv != 0)
            return rv;
        Bytes data = kotest::GmDevAuthData(random, sizeof random);
        return XSlotVerifyPin(slot, 4, data.data(), (u32)data.size());
    }

    // Polls the slot's events until the callback saw `flag`; the bound only
    // keeps a lost event from hanging the suite.
    bool WaitEvent(u32 flag, int ms = 60000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            u32 bits = 0;
            XSlotGetEvent(slot, &bits);
            if (EventLog::Get().Count(slot, flag) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Token information, PINs, containers, hash objects and signatures.
    // The windows a FAT key opens while it waits for its button go to the
    // scripted prompt server and stay until the key answers.
    void KeyWindows() { StartPrompt(std::vector<std::string>(40, "hang")); }
    static const u8 *B(const std::string &s) { return reinterpret_cast<const u8 *>(s.data()); }
    static u32 L(const std::string &s) { return static_cast<u32>(s.size()); }
    BlkTokenInfoTag TokenInfo(u32 *rv = nullptr)
    {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        const u32 r = XSlotGetTokenInfo(slot, &info);
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        return info;
    }
    // Tries left of a PIN type as the slot service reports them.
    u32 PinLeft(u32 app, u32 type = 1)
    {
        u32 left = 99;
        EXPECT_EQ(XSlotGetPinInfo(app, type, nullptr, &left, nullptr), 0u);
        return left;
    }
    // Sets the card's own counter of the user PIN.
    bool SetUserPinLeft(u32 left)
    {
        const std::string n = std::to_string(left);
        return Cos(Fat() ? "pin ref=1 left=" + n
                         : "pin app=" + std::string(plat.szDefAppName) + " which=user left=" + n)
                   .substr(0, 2) == "ok";
    }
    u32 UiVerify(u32 app, u32 policyKind)
    {
        const u32 mode[2] = {0, policyKind};
        return XSlotUiVerifyPin(app, 1, mode);
    }
    bool Dumped(int n) { return access((dump + std::to_string(n)).c_str(), F_OK) == 0; }
    // How many windows the prompt server has shown so far.
    int Windows()
    {
        int n = 0;
        while (n < 16 && Dumped(n))
            ++n;
        return n;
    }
    u32 Cnt(u32 app, const char *name)
    {
        u32 h = 0;
        EXPECT_EQ(XSlotCntCreate(app, name, &h), 0u) << name;
        return h;
    }
    BlkPubKeyTag Pub(u32 cnt, u32 spec) { return kotest::ReadPub(cnt, spec); }
    // A finished hash object over the data.
    u32 HashOf(u32 alg, const Bytes &data) { return kotest::HashObject(slot, alg, data); }
    // The signature of a hash object by the two-call rule; empty on failure.
    Bytes Sign(u32 cnt, u32 spec, u32 hash, u32 *rv)
    {
        return kotest::SignHashObject(cnt, spec, hash, rv);
    }

    // Paths P8-P13 and the log scan.
    //
    // A secret the log scan cannot know by constant (session keys, private
    // keys made for a test) goes to the suite's secrets list, one line
    // "<what> <hex>", when the suite runs with a log directory of its own.
    void Secret(const std::string &what, const Bytes &value)
    {
        const char *dir = getenv("KO_SYSTEM_LOG_DIR");
        if (!dir || value.empty())
            return;
        FILE *f = fopen((std::string(dir) + "/secrets").c_str(), "a");
        if (!f)
            return;
        fchmod(fileno(f), 0600); // in a private directory already
        fprintf(f, "%s(%s) ", what.c_str(), GetParam().name);
        for (u8 b : value)
            fprintf(f, "%02X", b);
        fprintf(f, "\n");
        fclose(f);
    }
    // The key's button presses itself (confirmations, the finger's wait).
    void PressEverything()
    {
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
    }
    // The user logged in to the first application, the key pressing its own
    // button and the prompt server leaving its windows open.
    void LogInToApp(u32 *app)
    {
        StartPrompt(std::vector<std::string>(8, "hang"));
        PressEverything();
        *app = OpenApp();
        ASSERT_EQ(Login(*app), 0u);
    }
};

} // namespace systest
