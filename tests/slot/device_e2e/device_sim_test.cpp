// The device-level slot operations through the XSlot forwarders on both
// token models against the simulated keys: settings written and read back,
// the argument checks, initialisation seen by a second process, the remote
// parameters and the cleared secure state.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gm_dev_auth_oracle.h"
#include "ko/driver.h"
#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "ko/slot_device.h"
#include "ko/ui_block.h"
#include "peer_process.h"
#include "simkey_harness.h"
#include "test_model.h"
#include "ui_test_support.h"

namespace {

// These names feed the expected-result columns of the tables below, so one wrong value here shifts
// the verdict of many rows at once.
constexpr u32 kOk = 0, kBadArg = 0xE0603004u, kUnsupported = 0xE0603001u;
constexpr u32 kTooSmall = 0xE0600005u, kNoLength = 0xE0600007u;

// The value chooses which of a row's two expected results counts, through Fat() and Expect().
enum Model { kFat, kGm };

// One parameter set of the suite. The plug text is appended to the simulator's plug command, and
// the peer name and path start the second process of the initialisation test.
struct KeyKind {
    const char *name;
    const char *plug;
    Model model;
    const char *peer;
    const char *peerPath;
};

// Runs a token operation of a slot inside a transaction.
template <class F>
u32 InTxnFor(u32 slot, F &&body)
{
    BlkSlotTag *rec = nullptr;
    // If the transaction can't begin, its code is returned and the body isn't run, so there is
    // nothing to end on that path.
    const u32 rv = SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE);
    if (rv)
        return rv;
    // A return inside the body leaves just the callable, so the transaction is still ended on the
    // next line whatever the body answers. The result of the body is what the caller sees.
    const u32 r = body(*rec);
    SlotTransactionEnd(rec);
    return r;
}

class Peer : public kotest::PeerProcess {
public:
    Peer(const char *name, const char *path) : PeerProcess(name, path) {}
};

// Each TEST_P of this fixture runs once per KeyKind. SetUp leaves one plugged key, an initialised
// slot library and a button that presses by itself; the tests then compare results through
// Expect().
class DeviceSim : public simkey::SimkeyTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    u32 productId = 0;
    u32 slot = 0;
    std::string serial;
    // Created last in SetUp, so it is still null when an earlier step of the set-up failed.
    std::unique_ptr<kotest::ScriptServer> prompt;

    void SetUp() override
    {
        // The last argument 0 keeps a value that is already in the environment, so a caller can
        // point the test at another simulator program.
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the rest would run with no simulator behind it.
        if (HasFatalFailure())
            return;
        // The low 24 bits come from the process id, so test processes running side by side get
        // separate products: process 4660 (0x1234) uses 0x5E001234.
        productId = 0x5E000000u | ((u32)getpid() & 0xFFFFFF);
        slottest::InstallPlatform(productId, PlatformFatTokenOpsInit, PlatformGMTokenOpsInit);
        // The counter gives each test of this process its own serial: process 4660 plugs DEV4660-1
        // first and DEV4660-2 in the next test.
        static int count = 0;
        serial = "DEV" + std::to_string(getpid()) + "-" + std::to_string(++count);
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + GetParam().plug));
        ASSERT_EQ(XSlotLibInit(), 0u);
        // n carries the room in entries into the call and the number of slots found out of it.
        // Exactly one is expected, so slots[0] is the key plugged above.
        u32 slots[32], n = 32;
        ASSERT_EQ(XSlotList(1, slots, &n), 0u);
        ASSERT_EQ(n, 1u);
        slot = slots[0];
        // This is the default for the tests; one that needs a refusal sends the button command
        // again with another mode.
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
        // Every confirmation window is answered by the key, not the user.
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId),
                                                        std::vector<std::string>(8, "hang"));
        ASSERT_TRUE(prompt->Ready()) << prompt->Why();
    }
    void TearDown() override
    {
        // gtest calls TearDown after a failed SetUp too, so this can run without a successful
        // XSlotLibInit, and its result isn't checked. The library is closed while the prompt
        // server and the simulator still exist.
        XSlotLibFinal();
        prompt.reset();
        SimkeyTest::TearDown();
    }
    // Just the first two characters are compared, so a reply that carries more text after ok
    // passes as well.
    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }
    // Hands back the simulator's whole reply. With the word state it shows what the card itself
    // holds, independent of the slot functions under test.
    std::string Cos(const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }
    bool Fat() const { return GetParam().model == kFat; }
    u32 Expect(u32 fat, u32 gm) const { return Fat() ? fat : gm; }
    template <class F>
    u32 InTxn(F &&body)
    {
        return InTxnFor(slot, body);
    }
};

const KeyKind kKinds[] = {
    {"Fat", "pid=2001 ifaces=hid cos=vendor", kFat, "fat_peer", KO_FAT_PEER},
    {"Gm", "pid=c101 ifaces=hid cos=gm", kGm, "gm_peer", KO_GM_PEER},
};

// The lambda puts the model into the test name, as in
// Keys/DeviceSim.SettingsReadBackAfterWriting/Fat.
INSTANTIATE_TEST_SUITE_P(Keys, DeviceSim, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KeyKind> &i) { return i.param.name; });

// One setting: written, then read back as a number.
struct Setting {
    const char *what;
    std::function<u32(u32)> set;
    // Each getter boils its read down to one number, so texts and records fit the same comparison
    // as plain values.
    std::function<u32(u32, u32 *)> get;
    u32 value;
    u32 fat, gm; // result of the write on each model
};

// Each row is written, its result compared with the model's column, and the value read back only
// if the write was accepted.
TEST_P(DeviceSim, SettingsReadBackAfterWriting)
{
    const Setting settings[] = {
        {"language", [](u32 s) { return XSlotSetLangId(s, 1); },
         [](u32 s, u32 *v) { return XSlotGetLangId(s, v); }, 1, kOk, kUnsupported},
        {"character set", [](u32 s) { return XSlotSetCharSet(s, 2); },
         [](u32 s, u32 *v) { return XSlotGetCharSet(s, v); }, 2, kOk, kUnsupported},
        {"font", [](u32 s) { return XSlotSetFontType(s, 24); },
         [](u32 s, u32 *v) { return XSlotGetFontType(s, v); }, 24, kOk, 0xE0616700u},
        {"card parameter",
         [](u32 s) {
             // The third word carries the value; the getter below picks the same word out again.
             const u32 rec[3] = {0, 0, 1};
             return XSlotSetParam(s, rec);
         },
         [](u32 s, u32 *v) {
             u32 rec[3] = {};
             const u32 rv = XSlotGetParam(s, rec);
             *v = rec[2];
             return rv;
         },
         1, kOk, kUnsupported},
        // A GM key reports its device serial as the media id.
        {"media id",
         [](u32 s) { return XSlotChangeMediaId(s, reinterpret_cast<const u8 *>("MEDIA7"), 6); },
         [](u32 s, u32 *v) {
             // The row's value 1 stands for a non-empty id, not for the text that was written.
             u8 id[64] = {};
             u32 n = sizeof id;
             const u32 rv = XSlotGetMediaId(s, id, &n);
             *v = n > 0;
             return rv;
         },
         1, kUnsupported, kOk},
        {"warning text", [](u32 s) { return XSlotSetWarningMsg(s, "mind the key"); },
         [](u32 s, u32 *v) {
             // The buffer starts as zeros, so the 12 characters read into it end in a zero byte
             // for strcmp.
             char text[32] = {};
             u32 n = sizeof text;
             // The warning text is read through the token's operation table rather than an XSlot
             // function, so the test opens the transaction itself.
             const u32 rv = InTxnFor(s, [&](BlkSlotTag &r) {
                 return r.blkTokenOps.pfnTokenGetWarningMsg(s, text, &n);
             });
             *v = strcmp(text, "mind the key") == 0;
             return rv;
         },
         1, kOk, kOk},
    };
    for (const Setting &c : settings) {
        SCOPED_TRACE(c.what);
        const u32 rv = c.set(slot);
        ASSERT_EQ(rv, Expect(c.fat, c.gm));
        // A refused write has nothing to read back; its result code was already the whole check.
        if (rv != kOk)
            continue;
        // No row expects all ones, so a getter that succeeds without storing a value fails the
        // comparison.
        u32 v = 0xFFFFFFFFu;
        EXPECT_EQ(c.get(slot, &v), kOk);
        EXPECT_EQ(v, c.value);
    }
    if (Fat()) {
        // The timeout is looked up in the card's own state text, so the check doesn't rest on a
        // slot function that reads it.
        EXPECT_EQ(XSlotSet2GSignTimeOut(slot, 45), kOk);
        EXPECT_NE(Cos("state").find("sign-timeout=45"), std::string::npos) << Cos("state");
    } else {
        EXPECT_EQ(XSlotSet2GSignTimeOut(slot, 45), kUnsupported);
    }
}

// The numbered parameters: what each model takes and what it refuses.
TEST_P(DeviceSim, NumberedParametersByModel)
{
    const u32 option = 1;
    const u8 block[4] = {1, 2, 3, 4};
    // The lambdas capture locals by reference, so they must be called while this test's variables
    // exist, as the loop below does.
    struct Case {
        const char *what;
        std::function<u32()> call;
        u32 fat, gm;
    } cases[] = {
        {"option, 3 bytes",
         [&] { return XSlotSetParamEx(slot, 4, reinterpret_cast<const u8 *>(&option), 3, 0); },
         kBadArg, kBadArg},
        {"option",
         [&] { return XSlotSetParamEx(slot, 4, reinterpret_cast<const u8 *>(&option), 4, 0); },
         kUnsupported, kOk},
        {"parameter block reset", [&] { return XSlotSetParamEx(slot, 5, nullptr, 0, 0); },
         kUnsupported, kOk},
        {"parameter block without data", [&] { return XSlotSetParamEx(slot, 6, nullptr, 0, 0); },
         kBadArg, kBadArg},
        {"fingerprint verification as PIN type 1",
         [&] { return XSlotSetParamEx(slot, 8, nullptr, 0, 1u << 24 | 1); }, kBadArg, kBadArg},
        {"unknown parameter to set", [&] { return XSlotSetParamEx(slot, 9, block, 4, 0); }, kBadArg,
         kBadArg},
        {"unknown parameter to get",
         [&] {
             u8 out[16];
             u32 n = sizeof out;
             return XSlotGetParamEx(slot, 1, out, &n, 0);
         },
         kBadArg, kBadArg},
        {"hash data of an unknown hash",
         [&] {
             u8 out[16];
             u32 n = sizeof out;
             // The slot goes into the top byte and the hash id into the low bits: slot 2 with hash
             // 77 gives 0x0200004D.
             return XSlotGetParamEx(slot, 2, out, &n, slot << 24 | 77);
         },
         0xE0603005u, 0xE0603005u},
        {"extended parameters, room 511",
         [&] {
             // One byte under the 512 that the call after the loop offers. Both models give the
             // length error here, even GM, which answers unsupported once the room is sufficient.
             u32 n = 511;
             return XSlotGetParamEx(slot, 0, nullptr, &n, 0);
         },
         0xE060300Cu, 0xE060300Cu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), Expect(c.fat, c.gm));
    }
    u8 ex[512];
    u32 n = sizeof ex;
    EXPECT_EQ(XSlotGetParamEx(slot, 0, ex, &n, 0), Expect(kOk, kUnsupported));
    if (Fat()) {
        u16 vid = 0, pid = 0;
        // The fields are copied out by byte offset, since ex is a plain byte array with no
        // alignment promise for wider types.
        memcpy(&vid, ex + 12, 2);
        memcpy(&pid, ex + 14, 2);
        // The expected id is the one in the plug text of the Fat entry of kKinds.
        EXPECT_EQ(pid, 0x2001u);
        EXPECT_EQ(n, 512u);
        u32 sm2 = 0;
        memcpy(&sm2, ex + 20, 4);
        EXPECT_EQ(sm2, 0x80000006u);
    }
    // The calling thread's UI failure reason: a u32 by the two-call rule,
    // none while this thread has shown no dialog.
    u32 reason = 0xFFFFFFFFu, room = 0;
    // The size query passes slot 0 and no buffer, and must report four bytes. The next two calls
    // offer one byte and then the full four.
    EXPECT_EQ(XSlotGetParamEx(0, KO_SLOT_PARAM_UI_FAILURE, nullptr, &room, 0), kOk);
    EXPECT_EQ(room, sizeof reason);
    room = 1;
    EXPECT_EQ(
        XSlotGetParamEx(0, KO_SLOT_PARAM_UI_FAILURE, reinterpret_cast<u8 *>(&reason), &room, 0),
        0xE0600005u);
    room = sizeof reason;
    EXPECT_EQ(
        XSlotGetParamEx(0, KO_SLOT_PARAM_UI_FAILURE, reinterpret_cast<u8 *>(&reason), &room, 0),
        kOk);
    EXPECT_EQ(reason, KO_UI_FAIL_NONE);
}

TEST_P(DeviceSim, ArgumentChecksAndTwoCallOutputs)
{
    // Most rows expect the same code on both models; the row where they differ calls Expect()
    // itself.
    struct Case {
        const char *what;
        std::function<u32()> call;
        u32 rv;
    } cases[] = {
        {"font 12", [&] { return XSlotSetFontType(slot, 12); }, kBadArg},
        {"random of length 0",
         [&] {
             u8 b[1];
             return XSlotGenRand(slot, b, 0);
         },
         kBadArg},
        {"empty warning text", [&] { return XSlotSetWarningMsg(slot, ""); }, kBadArg},
        {"media id of 33 bytes",
         [&] {
             // The FAT model can't change the media id at all, yet it answers bad argument here,
             // so the length check comes first.
             u8 id[33] = {};
             return XSlotChangeMediaId(slot, id, 33);
         },
         kBadArg},
        {"CA id",
         [&] {
             u32 n = 0;
             return XSlotGetCfcaId(slot, nullptr, &n);
         },
         Expect(kOk, kUnsupported)},
        {"reset without a length", [&] { return XSlotReset(slot, nullptr, nullptr); }, kNoLength},
        {"APDU without its bytes",
         [&] {
             // The pointer is judged together with the length: null bytes with a claimed length of
             // 5 are refused.
             u32 n = 0;
             return XSlotSendApdu(slot, nullptr, 5, nullptr, &n);
         },
         kBadArg},
        {"feature record missing", [&] { return XSlotGetCosFeatures(slot, nullptr); }, kBadArg},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.rv);
    }

    u32 n = 0;
    EXPECT_EQ(XSlotGetChipSn(slot, nullptr, &n), kOk);
    if (Fat()) { // a GM key reports no chip serial
        // The check also keeps n - 1 below from wrapping round to a huge room.
        ASSERT_GT(n, 0u);
        std::vector<u8> sn(n);
        // One byte short must fail and still report the full length; a 16-byte serial offered 15
        // answers too small and 16.
        u32 small = n - 1;
        EXPECT_EQ(XSlotGetChipSn(slot, sn.data(), &small), kTooSmall);
        EXPECT_EQ(small, n);
    }

    u8 atr[64];
    n = sizeof atr;
    EXPECT_EQ(XSlotReset(slot, atr, &n), kOk);
    EXPECT_EQ(atr[0], 0x3Bu);

    // The basic feature form leaves the extended fields alone.
    BlkCosFeaturesTag f;
    // The pattern marks fields the call leaves alone. u4Extended is set after the fill because it
    // is an input that selects the form, and the pattern would count as non-zero.
    memset(&f, 0xA5, sizeof f);
    f.u4Extended = 0;
    EXPECT_EQ(XSlotGetCosFeatures(slot, &f), kOk);
    EXPECT_EQ(f.u1CosFeatureByte, 0xA5u);
    f.u4Extended = 1;
    EXPECT_EQ(XSlotGetCosFeatures(slot, &f), kOk);
    BlkTokenCfgTag *cfg = nullptr;
    // The configuration of the same slot is the reference for the extended fields, so the two
    // sources must agree.
    ASSERT_EQ(InTxn([&](BlkSlotTag &) { return TokenGetCfg(slot, &cfg); }), kOk);
    EXPECT_EQ(f.u1CosFeatureByte, cfg->u1CosFeatureByte);
    EXPECT_EQ(memcmp(f.au4CosFeature3, cfg->au4CosFeature3, sizeof f.au4CosFeature3), 0);

    if (Fat()) {
        u32 one = 0;
        // The room counts entries, not bytes: one u32 is offered, and the answer says that three
        // are needed.
        u32 room = 1;
        EXPECT_EQ(XSlotGetLangIdList(slot, &one, &room), kTooSmall);
        EXPECT_EQ(room, 3u);
        // A plain APDU through the raw channel: eight random bytes.
        const u8 challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
        // The last command byte asks for eight bytes, and the length must come back as 8, so the
        // two status bytes aren't counted in it.
        u8 resp[16];
        n = sizeof resp;
        EXPECT_EQ(XSlotSendApdu(slot, challenge, sizeof challenge, resp, &n), kOk);
        EXPECT_EQ(n, 8u);
    }
}

// What only the FAT model does, on a vendor key.
class FatDeviceSim : public DeviceSim {};
// These tests take kKinds[0], so the Fat entry has to stay first in that array.
INSTANTIATE_TEST_SUITE_P(Keys, FatDeviceSim, ::testing::Values(kKinds[0]),
                         [](const ::testing::TestParamInfo<KeyKind> &i) { return i.param.name; });

// The FAT label lives in the token record on the card: 32 bytes at most.
TEST_P(FatDeviceSim, LabelAndProtectionKeyOfAnotherCustomer)
{
    // The longest label that fits. The 33-byte one further down uses another letter, so a refused
    // write that still changed the card would show up when read again.
    const std::string label32(32, 'L');
    EXPECT_EQ(InTxn([&](BlkSlotTag &r) {
                  return r.blkTokenOps.pfnTokenChangeLabel(
                      slot, reinterpret_cast<const u8 *>(label32.data()), 32);
              }),
              kOk);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // The caller states the record's size and version before the call; the fill with zeros must
    // come before these two lines.
    info.u4Size = sizeof info;
    info.u4Version = 2;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), kOk);
    // Built from pointer and length, since a label that fills all 32 bytes need not be followed by
    // a zero.
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), label32);
    const std::string label33(33, 'M');
    EXPECT_EQ(InTxn([&](BlkSlotTag &r) {
                  return r.blkTokenOps.pfnTokenChangeLabel(
                      slot, reinterpret_cast<const u8 *>(label33.data()), 33);
              }),
              kBadArg);
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), kOk);
    EXPECT_EQ(std::string(info.szLabel, info.u4LabelLen), label32);

    // Only the protection-key customer may change the key.
    u8 record[8 + 24] = {};
    // Byte 4 holds 24, the number of bytes that follow the 8-byte head of the record.
    record[4] = 24;
    EXPECT_EQ(XSlotUpdateProtectKey(slot, record), kUnsupported);
    u8 keyInfo[32] = {};
    // Reading the key information works for this customer even though changing the key was refused
    // just above.
    EXPECT_EQ(XSlotGetProtectKeyInfo(slot, keyInfo), kOk);
}

// The FAT writes that the key confirms: the window waits for the button.
TEST_P(FatDeviceSim, SettingsWaitForTheKeysButton)
{
    const u32 param[3] = {0, 0, 2};
    // The rows depend on their order: the refused 88 must leave the 77 of the row before, and the
    // refused third word 3 must leave the 2 of the first row.
    struct Case {
        const char *confirm, *button;
        std::function<u32()> call;
        const char *state; // in the card's state afterwards
        u32 rv;
    } cases[] = {
        {"setparam=908E", "press", [&] { return XSlotSetParam(slot, param); }, "param=02", kOk},
        {"signtimeout=9087", "press", [&] { return XSlotSet2GSignTimeOut(slot, 77); },
         "sign-timeout=77", kOk},
        {"signtimeout=9087", "refuse", [&] { return XSlotSet2GSignTimeOut(slot, 88); },
         "sign-timeout=77", 0xE0603007u},
        {"setparam=908E", "refuse",
         [&] {
             const u32 other[3] = {0, 0, 3};
             return XSlotSetParam(slot, other);
         },
         "param=02", 0xE0603007u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.confirm) + " " + c.button);
        ASSERT_EQ(Cos(std::string("confirm ") + c.confirm), "ok");
        // The button mode is set anew for each row and replaces the press mode from SetUp or from
        // the previous row.
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=" + c.button + " after-polls=1"));
        EXPECT_EQ(c.call(), c.rv);
        EXPECT_NE(Cos("state").find(c.state), std::string::npos) << Cos("state");
    }
}

BlkInitTokenParamTag Record(u32 mode)
{
    BlkInitTokenParamTag p;
    // Everything except the mode is zero, so a test case changes just the fields that it names.
    memset(&p, 0, sizeof p);
    p.u4Mode = mode;
    return p;
}

TEST_P(DeviceSim, InitialisationChecksItsRecord)
{
    // Static storage lets the capture-free lambdas below use the array, and its address stays
    // valid after they return.
    static const u8 kZeroPin[8] = {};
    struct Case {
        const char *what;
        std::function<void(BlkInitTokenParamTag &)> edit;
        bool fat, gm; // the models the case applies to
    } cases[] = {
        {"mode 4", [](BlkInitTokenParamTag &p) { p.u4Mode = 4; }, true, true},
        {"label length 65", [](BlkInitTokenParamTag &p) { p.u4LabelLen = 65; }, true, true},
        {"SO PIN length 65", [](BlkInitTokenParamTag &p) { p.u4PinLen = 65; }, true, true},
        {"mode 1 with an all-zero user PIN",
         [](BlkInitTokenParamTag &p) {
             p.u4Mode = 1;
             // Only the length is given; the PIN bytes remain the zeros from Record(), which is
             // what has to be refused.
             p.u4PinLen = 6;
         },
         true, true},
        {"mode 1 value above 32",
         [](BlkInitTokenParamTag &p) {
             p.u4Mode = 1;
             p.u4Mode1Limit = 33;
         },
         true, true},
        {"mode 1 keeping an empty PIN",
         [](BlkInitTokenParamTag &p) {
             p.u4Mode = 1;
             p.u4KeepPin = 1;
         },
         true, true},
        {"mode 3 with a user PIN length of 65",
         [](BlkInitTokenParamTag &p) {
             p.u4Mode = 3;
             p.u4PinLen = 65;
         },
         true, false},
        // The GM model's mode 3 passes its PINs by pointer.
        {"mode 3 with an all-zero administrator PIN",
         [](BlkInitTokenParamTag &p) {
             p.u4Mode = 3;
             const u8 *pin = kZeroPin;
             const u32 len = sizeof kZeroPin;
             // This copies the pointer itself into the record, not the PIN bytes; the length of 8
             // follows at offset 32.
             memcpy(reinterpret_cast<u8 *>(&p) + 24, &pin, sizeof pin);
             memcpy(reinterpret_cast<u8 *>(&p) + 32, &len, 4);
         },
         false, true},
        {"mode 3 with an empty user PIN",
         [](BlkInitTokenParamTag &p) {
             p.u4Mode = 3;
             const u8 *pin = kZeroPin;
             // The pointer is set but its length stays 0, so the PIN counts as empty although the
             // pointer isn't null.
             memcpy(reinterpret_cast<u8 *>(&p) + 40, &pin, sizeof pin);
         },
         false, true},
    };
    for (const Case &c : cases) {
        if (!(Fat() ? c.fat : c.gm))
            continue;
        SCOPED_TRACE(c.what);
        // A new record for each row keeps one row's edits out of the next.
        BlkInitTokenParamTag p = Record(0);
        c.edit(p);
        EXPECT_EQ(XSlotInitToken(slot, &p), kBadArg);
    }
    EXPECT_EQ(XSlotInitToken(slot, nullptr), kBadArg);
    const BlkInitTokenParamTag format = Record(0);
    const u8 auth[16] = {1};
    const BlkRemoteAuthTag remoteRec = {0, 0x80000003u, auth, sizeof auth, nullptr, 0};
    // The authentication data is the same as in the format call below, so the mode is what this
    // refusal turns on: the remote form doesn't take mode 1.
    BlkInitTokenParamTag mode1 = Record(1);
    EXPECT_EQ(XSlotInitTokenRemote(slot, &remoteRec, &mode1, nullptr, nullptr), kBadArg);
    const BlkRemoteAuthTag noData = {};
    EXPECT_EQ(XSlotInitTokenRemote(slot, &noData, &format, nullptr, nullptr), kBadArg);
    // The FAT standard table has no remote format command; GM keys have no
    // remote format at all.
    EXPECT_EQ(XSlotInitTokenRemote(slot, &remoteRec, &format, nullptr, nullptr),
              Expect(0xE0600003u, kUnsupported));
}

TEST_P(DeviceSim, InitialisationIsSeenByASecondProcess)
{
    // The peer must be initialised before the token is, as it has to notice a change made by this
    // process.
    Peer peer(GetParam().peer, GetParam().peerPath);
    char product[16];
    // The peer gets the product id in hexadecimal, so both processes work on the same product.
    snprintf(product, sizeof product, "%X", productId);
    ASSERT_EQ(peer.Do(std::string("init ") + product), "00000000");
    ASSERT_EQ(peer.Do("list").substr(0, 8), "00000000");
    // This request comes before the initialisation; the bits are examined in the reply to the one
    // after it.
    ASSERT_EQ(peer.Do("event " + std::to_string(slot)).substr(0, 8), "00000000");
    if (!Fat()) { // the GM card formats only for an authenticated device
        u8 random[8] = {};
        // The random bytes must be fetched first, because the authentication data is computed over
        // exactly these eight.
        ASSERT_EQ(XSlotGenRand(slot, random, sizeof random), 0u);
        const std::vector<u8> data = kotest::GmDevAuthData(random, sizeof random);
        ASSERT_EQ(XSlotVerifyPin(slot, 4, data.data(), (u32)data.size()), 0u);
    }
    const BlkInitTokenParamTag plain = Record(0);
    ASSERT_EQ(XSlotInitToken(slot, &plain), kOk);
    const std::string event = peer.Do("event " + std::to_string(slot));
    ASSERT_EQ(event.substr(0, 8), "00000000");
    // The reply is eight result digits, a separator and then the bits in hexadecimal, so the
    // number starts at offset 9.
    const u32 bits = (u32)strtoul(event.substr(9).c_str(), nullptr, 16);
    EXPECT_TRUE(bits & KO_EVENT_INITIALISED) << event;
}

TEST_P(DeviceSim, RemoteParametersAndClearedSecureState)
{
    u8 buf[256] = {};
    u32 n = sizeof buf;
    // An application handle is for GM keys and their operation 1 only.
    EXPECT_EQ(XSlotGetRemoteAuthParam(slot | 1u << 8, 2, buf, &n), kBadArg);
    if (Fat()) {
        // Application 1 goes above the slot byte, so slot 2 becomes 0x102. The FAT model refuses
        // such a handle for operation 1 too.
        EXPECT_EQ(XSlotGetRemoteAuthParam(slot | 1u << 8, 1, buf, &n), kBadArg);
        // The standard hook table has no remote-parameter command.
        EXPECT_EQ(XSlotGetRemoteAuthParam(slot, 1, buf, &n), 0xE0600003u);
        return;
    }
    // This form takes the room, 8, as its own argument and uses n for the resulting length.
    EXPECT_EQ(XSlotGetRemoteAuthParamEx(slot, 1, buf, 8, &n), kOk);
    EXPECT_GT(n, 0u);
    // A null buffer is an error here, not a size query, although n holds a usable length from the
    // call before.
    EXPECT_EQ(XSlotGetRemoteAuthParam(slot, 1, nullptr, &n), kBadArg);

    ASSERT_EQ(InTxn([&](BlkSlotTag &r) {
                  BlkPlatCfgTag *plat = nullptr;
                  KO_TRY(GetPlatCfg(&plat));
                  return r.blkTokenOps.pfnTokenVerifyPin(slot, 0, 1, plat->u1DefUserPin,
                                                         plat->u4DefUserPinLen);
              }),
              kOk);
    // The user must be seen as logged in first, or the check after the clearing would pass without
    // proving anything.
    EXPECT_NE(Cos("state").find("u,"), std::string::npos) << Cos("state");
    EXPECT_EQ(XSlotClearSecureState(slot), kOk);
    EXPECT_EQ(Cos("state").find("u,"), std::string::npos) << Cos("state");
}

} // namespace
