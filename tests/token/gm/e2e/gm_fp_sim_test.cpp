// Fingerprints of the GM model through the XSlot forwarders against the
// simulated GM key and its sensor: enrolment through the key's wait states
// with the confirmation window of the scripted prompt server, verification
// with retries, lists with and without aliases, renaming, deletion, and the
// finger wait cancelled at the window.
#include <atomic>
#include <memory>
#include <thread>

#include "gm_fp.h"
#include "gm_sim_fixture.h"
#include "ko/slot_device.h"
#include "ui_test_support.h"

namespace {

using kotest::U32At;

constexpr u32 kBadArg = 0xE0603004u, kTooSmall = 0xE0600005u, kExists = 0xE0603109u;
constexpr u32 kNotRecognised = 0xE06163CFu, kCancelled = 0xE0603007u;
// Offsets of the confirmation body in a UI block.
constexpr size_t kTip = 312, kStatus = 324, kLeft = 328, kAttempt = 332, kCountdown = 3412;

class GmFpSim : public gmtest::GmSim {
protected:
    u32 slot = 0;
    std::unique_ptr<kotest::ScriptServer> prompt;
    std::string dump;

    void SetUp() override
    {
        GmSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = PlugOne();
        ASSERT_NE(slot, 0u);
        // The key enrols a finger for the user only after the user PIN.
        const std::string pin = UserPin();
        ASSERT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)pin.data(),
                                                         (u32)pin.size());
                        }),
                  0u);
        Button("press");
    }
    void TearDown() override
    {
        XSlotLibFinal();
        prompt.reset();
        for (int i = 0; i < 16 && !dump.empty(); ++i)
            unlink((dump + std::to_string(i)).c_str());
        GmSim::TearDown();
    }
    void Button(const std::string &mode)
    {
        const std::string polls = mode == "manual" ? "0" : "1";
        ASSERT_EQ(
            ctl()
                .Command("button serial=" + serial + " mode=" + mode + " after-polls=" + polls)
                .substr(0, 2),
            "ok");
    }
    void StartPrompt(const std::vector<std::string> &actions)
    {
        dump = "/tmp/ko-gm-fp-" + serial + "-";
        prompt = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId), actions,
                                                        dump);
        ASSERT_TRUE(prompt->Ready()) << prompt->Why();
    }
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
    std::vector<u8> Listed(u32 pinType = 6)
    {
        u8 ids[16] = {};
        u32 n = sizeof ids;
        EXPECT_EQ(XSlotFpEnum(slot, pinType, ids, &n), 0u);
        return std::vector<u8>(ids, ids + n);
    }
    u32 Enrol(u8 index, const char *alias, u32 pinType = 6)
    {
        return XSlotFpRegister(slot, pinType, index, 1, alias);
    }
    // Verification as the slot service's numbered parameter 8 asks it.
    u32 VerifyFp(u32 pinType, u32 tries)
    {
        return XSlotSetParamEx(slot, 8, nullptr, 0, pinType << 24 | tries);
    }
    u32 FpLeft()
    {
        u32 max = 0, left = 0, def = 0;
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenGetPinInfo(slot, 0, 6, &max, &left, &def);
                        }),
                  0u);
        return left;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmFpSim, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

TEST_P(GmFpSim, EnrolmentWaitsThroughEveryWaitStateOfTheKey)
{
    const char *states[] = {"90E0", "90E5", "90EA"};
    StartPrompt({"hang", "hang", "hang"});
    for (u8 i = 0; i < 3; ++i) {
        SCOPED_TRACE(states[i]);
        ASSERT_EQ(Cos(std::string("fp wait-sw=") + states[i]).substr(0, 2), "ok");
        EXPECT_EQ(Enrol(i, "finger"), 0u);
        const tagBlkUiParam shown = Shown(i);
        EXPECT_EQ(U32At(&shown, 4), UI_CMD_CONFIRM);
        EXPECT_EQ(U32At(&shown, kTip), 15u);
        // The enrolment's time-out of the product's tip configuration.
        EXPECT_EQ(U32At(&shown, kCountdown), plat.blkTipExt[0].u4Countdown);
    }
    EXPECT_EQ(Listed(), (std::vector<u8>{0, 1, 2}));
}

TEST_P(GmFpSim, RegisterRefusesBadRequestsBeforeTheKeyEnrols)
{
    StartPrompt({"hang"});
    ASSERT_EQ(Enrol(3, "thumb"), 0u);
    struct Case {
        const char *what;
        u32 type;
        u8 index;
        const char *alias;
        u32 rv;
    } cases[] = {
        {"number 10", 6, 10, "a", kBadArg},
        {"alias of 17 characters", 6, 4, "abcdefghijklmnopq", kBadArg},
        {"no alias", 6, 4, nullptr, kBadArg},
        {"PIN type 1", 1, 4, "a", kBadArg},
        {"number already registered", 6, 3, "again", kExists},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(XSlotFpRegister(slot, c.type, c.index, 1, c.alias), c.rv);
    }
    EXPECT_EQ(Listed(), (std::vector<u8>{3}));
    // No further window: the key was never asked to enrol.
    EXPECT_EQ(access((dump + "1").c_str(), F_OK), -1);
}

TEST_P(GmFpSim, ListsAliasesRenamesAndDeletes)
{
    StartPrompt({"hang", "hang"});
    ASSERT_EQ(Enrol(1, "left"), 0u);
    ASSERT_EQ(Enrol(2, "right"), 0u);

    u8 one[1];
    u32 n = 1;
    EXPECT_EQ(XSlotFpEnum(slot, 6, one, &n), kTooSmall);
    EXPECT_EQ(n, 2u);
    n = 0;
    EXPECT_EQ(XSlotFpEnum(slot, 6, nullptr, &n), 0u);
    EXPECT_EQ(n, 2u);

    BlkFpEnumInfoTag info;
    memset(&info, 0xA5, sizeof info);
    info.u4Size = 232;
    EXPECT_EQ(XSlotFpEnumAlias(slot, 6, &info), kTooSmall);
    info.u4Size = sizeof info;
    ASSERT_EQ(XSlotFpEnumAlias(slot, 6, &info), 0u);
    EXPECT_EQ(info.u4Zero, 0u);
    EXPECT_EQ(info.u4Size, 233u);
    EXPECT_EQ(info.u4PinType, 6u);
    ASSERT_EQ(info.u1Count, 2u);
    const u8 *e = info.au1Entries;
    EXPECT_EQ(e[0], 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(e + 1), "left");
    EXPECT_EQ(e[KO_FP_ENTRY_STRIDE], 2u);
    EXPECT_STREQ(reinterpret_cast<const char *>(e + KO_FP_ENTRY_STRIDE + 1), "right");
    for (u32 i = 2 * KO_FP_ENTRY_STRIDE; i < sizeof info.au1Entries; ++i)
        ASSERT_EQ(e[i], 0u) << i;

    u32 size = 0;
    EXPECT_EQ(XSlotFpGetAlias(slot, 6, 2, nullptr, &size), 0u);
    EXPECT_EQ(size, 17u);
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenFpSetAlias(slot, 0, 6, 2, "index");
                    }),
              0u);
    char alias[17] = {};
    size = sizeof alias;
    EXPECT_EQ(XSlotFpGetAlias(slot, 6, 2, alias, &size), 0u);
    EXPECT_STREQ(alias, "index");
    EXPECT_EQ(size, 6u);
    size = 3;
    EXPECT_EQ(XSlotFpGetAlias(slot, 6, 2, alias, &size), kTooSmall);
    EXPECT_EQ(size, 6u);
    size = sizeof alias;
    EXPECT_EQ(XSlotFpGetAlias(slot, 6, 7, alias, &size), 0xE0603107u);

    // A number that is not registered deletes nothing and succeeds.
    EXPECT_EQ(XSlotFpUnregister(slot, 6, 3), 0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{1, 2}));
    EXPECT_EQ(XSlotFpUnregister(slot, 6, 10), kBadArg);
    EXPECT_EQ(XSlotFpUnregister(slot, 6, 1), 0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{2}));
    EXPECT_EQ(XSlotFpUnregister(slot, 6, 255), 0u);
    EXPECT_TRUE(Listed().empty());
}

TEST_P(GmFpSim, VerificationRetriesUntilTheKeyRecognisesOrTriesRunOut)
{
    StartPrompt({"hang", "hang", "hang", "hang", "hang", "hang"});
    ASSERT_EQ(Enrol(4, "thumb"), 0u); // window 0
    const u32 before = FpLeft();
    ASSERT_GE(before, 3u);

    ASSERT_EQ(Cos("fp finger=none").substr(0, 2), "ok");
    EXPECT_EQ(VerifyFp(6, 3), kNotRecognised); // windows 1 to 3
    for (int i = 0; i < 3; ++i) {
        const tagBlkUiParam shown = Shown(1 + i);
        EXPECT_EQ(U32At(&shown, kTip), 16u);
        EXPECT_EQ(U32At(&shown, kStatus), 0x90E0u);
        EXPECT_EQ(U32At(&shown, kAttempt), (u32)i);
        EXPECT_EQ(U32At(&shown, kLeft), before - i);
    }
    EXPECT_EQ(FpLeft(), before - 3);

    ASSERT_EQ(Cos("fp finger=4").substr(0, 2), "ok");
    EXPECT_EQ(VerifyFp(6, 3), 0u); // window 4
    EXPECT_EQ(FpLeft(), before);
    EXPECT_EQ(VerifyFp(1, 3), kBadArg);
}

TEST_P(GmFpSim, VerificationWaitsOnlyForTheVerifyWaitStates)
{
    StartPrompt({"hang", "hang", "hang"});
    ASSERT_EQ(Enrol(5, "ring"), 0u);
    ASSERT_EQ(Cos("fp finger=5 wait-sw=90E9").substr(0, 2), "ok");
    EXPECT_EQ(VerifyFp(6, 1), 0u);
    // 90EA is an enrolment state: a verification answered with it fails.
    ASSERT_EQ(Cos("fp wait-sw=90EA").substr(0, 2), "ok");
    EXPECT_EQ(VerifyFp(6, 1), 0xE06190EAu);
}

TEST_P(GmFpSim, CancellingTheWindowStopsTheFingerWait)
{
    Button("manual");
    StartPrompt({"delay:1500:cancel", "delay:1500:cancel"});
    EXPECT_EQ(Enrol(6, "pinky"), kCancelled);
    EXPECT_TRUE(Listed().empty());
    // The key is free again: its next command is answered at once.
    u8 rnd[8];
    EXPECT_EQ(XSlotGenRand(slot, rnd, sizeof rnd), 0u);
}

TEST_P(GmFpSim, FingerprintPinTypesReportTheSensorsTries)
{
    StartPrompt({"hang"});
    ASSERT_EQ(Enrol(0, "a"), 0u);
    u32 max = 0, left = 0, def = 9;
    for (u32 type : {6u, 7u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenGetPinInfo(slot, 0, type, &max, &left, &def);
                        }),
                  0u);
        EXPECT_GT(max, 0u);
        EXPECT_EQ(left, max);
    }
    EXPECT_EQ(def, 0u); // nothing enrolled for the second kind
}

} // namespace

namespace {

// A recognised finger hands out the card's 24-byte record when the PIN cache
// is on; the record then verifies without the finger, by a MAC over a fresh
// card random number.
TEST_P(GmFpSim, RecordFromAFingerVerifiesWithoutIt)
{
    BlkPlatCfgTag *live = nullptr;
    ASSERT_EQ(GetPlatCfg(&live), 0u);
    const u32 saved = live->u4PinCacheSwitch;
    live->u4PinCacheSwitch = 1;
    StartPrompt({"hang", "hang"});
    ASSERT_EQ(Enrol(8, "middle"), 0u);
    ASSERT_EQ(Cos("fp finger=8").substr(0, 2), "ok");
    u8 record[64];
    u32 len = sizeof record;
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenVerifyFp(slot, 0, 6, 1, record, &len);
                    }),
              0u);
    live->u4PinCacheSwitch = saved;
    ASSERT_EQ(len, 24u);
    auto verifyEx = [&](const u8 *rec, u32 n) {
        return InTxn(slot, [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
            return ops.pfnTokenVerifyFpEx(slot, 0, 6, rec, n);
        });
    };
    EXPECT_EQ(verifyEx(record, 24), 0u);
    EXPECT_EQ(verifyEx(record, 23), kBadArg);
    record[20] ^= 1; // another MAC key
    EXPECT_NE(verifyEx(record, 24), 0u);
}

} // namespace

namespace {

// The default application's fingerprint list record in the shared image,
// or null.
BlkGMFpShmTag *ListRecord(BlkGMTokenCtxTag *ctx, const std::string &app)
{
    for (BlkGMFpShmTag &f : ctx->pImage->ablkFp)
        if (app == f.szAppName)
            return &f;
    return nullptr;
}

// The list record is the application's by its name: clearing the
// fingerprint PIN information drops it, so that a list the key changed
// behind the model is read again; the application's last close drops it too.
TEST_P(GmFpSim, ListRecordGoesWithItsApplication)
{
    StartPrompt({"hang", "hang"});
    ASSERT_EQ(Enrol(1, "left"), 0u);
    ASSERT_EQ(Enrol(2, "right"), 0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{1, 2}));
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                        EXPECT_NE(ListRecord(ctx, DefaultApp()), nullptr);
                        // The key forgets a finger without the model.
                        return GMCos_Ex_FpDelete(slot, ctx->pImage->ablkApp[0].u4AppId, 1, 2);
                    }),
              0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{1, 2})); // still the cached list
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                        KO_TRY(ops.pfnTokenCachePinInfoClr(slot, 0, 6));
                        EXPECT_EQ(ListRecord(ctx, DefaultApp()), nullptr);
                        return 0u;
                    }),
              0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{1}));

    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *ctx) -> u32 {
                        EXPECT_NE(ListRecord(ctx, DefaultApp()), nullptr);
                        EXPECT_EQ(u32(ctx->pImage->ablkApp[0].u4OpenCount), 1u);
                        KO_TRY(ops.pfnTokenAppClose(slot, 0)); // the last opener
                        EXPECT_EQ(ListRecord(ctx, DefaultApp()), nullptr);
                        return 0u;
                    }),
              0u);
}

// A list record whose count runs past its entries (any process may have
// written it) is not trusted: the key's list is read again.
TEST_P(GmFpSim, DamagedListRecordIsReadAgainFromTheKey)
{
    StartPrompt({"hang", "hang"});
    ASSERT_EQ(Enrol(1, "left"), 0u);
    ASSERT_EQ(Enrol(2, "right"), 0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{1, 2}));
    auto damage = [&]() {
        ASSERT_EQ(InTxn(slot,
                        [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                            BlkGMFpShmTag *f = ListRecord(ctx, DefaultApp());
                            EXPECT_NE(f, nullptr);
                            if (f)
                                f->u1Count = 200;
                            return 0u;
                        }),
                  0u);
    };
    damage();
    // The token operation itself, with room for as many ids as the count says.
    u8 ids[255] = {};
    u32 n = sizeof ids;
    ASSERT_EQ(
        InTxn(slot, [&](const TokenOps &ops,
                        BlkGMTokenCtxTag *) { return ops.pfnTokenFpEnum(slot, 0, 6, ids, &n); }),
        0u);
    EXPECT_EQ(std::vector<u8>(ids, ids + n), (std::vector<u8>{1, 2}));
    damage();
    n = sizeof ids;
    ASSERT_EQ(XSlotFpEnum(slot, 6, ids, &n), 0u);
    EXPECT_EQ(std::vector<u8>(ids, ids + n), (std::vector<u8>{1, 2}));
    damage();
    BlkFpEnumInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    ASSERT_EQ(XSlotFpEnumAlias(slot, 6, &info), 0u);
    EXPECT_EQ(info.u1Count, 2u);
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                        const BlkGMFpShmTag *f = ListRecord(ctx, DefaultApp());
                        EXPECT_NE(f, nullptr);
                        if (f) {
                            EXPECT_EQ(f->u1Count, 2u);
                        }
                        return 0u;
                    }),
              0u);
}

// Another process may write the list record while a list is read from it:
// a count written between the check and the copy reaches no caller. Here a
// thread of this process writes a damaged count and the right one in turn,
// as fast as it can, while the aliases are listed; without the copy's own
// check, a listing now and then wrote past its 233-byte answer.
TEST_P(GmFpSim, ListRecordWrittenWhileReadGivesNoCountPastItsEntries)
{
    StartPrompt({"hang", "hang"});
    ASSERT_EQ(Enrol(1, "left"), 0u);
    ASSERT_EQ(Enrol(2, "right"), 0u);
    EXPECT_EQ(Listed(), (std::vector<u8>{1, 2}));
    BlkGMFpShmTag *record = nullptr;
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                        record = ListRecord(ctx, DefaultApp());
                        return 0u;
                    }),
              0u);
    ASSERT_NE(record, nullptr);
    // A damaged record is dropped and the key's list written again in its
    // place (the first free one): the writer's aim stays on it.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            __atomic_store_n(&record->u1Count, u8{200}, __ATOMIC_RELAXED);
            __atomic_store_n(&record->u1Count, u8{2}, __ATOMIC_RELAXED);
        }
    });
    u32 wrong = 0;
    for (int i = 0; i < 10000 && wrong == 0; ++i) {
        BlkFpEnumInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        const u32 rv = XSlotFpEnumAlias(slot, 6, &info);
        if (rv != 0u || info.u1Count != 2u || info.au1Entries[0] != 1 ||
            info.au1Entries[KO_FP_ENTRY_AT(1)] != 2) {
            ADD_FAILURE() << "listing " << i << ": " << std::hex << rv << std::dec << ", "
                          << unsigned(info.u1Count) << " entries";
            ++wrong;
        }
    }
    stop = true;
    writer.join();
}

struct PinRestoresCase {
    const char *what;
    u32 option; // the model option word of the finger's unblocking PIN
    u32 pinType;
    bool restored;
};

// A right PIN gives the finger its tries back where the product lets that
// PIN stand for the finger (bit 0 user PIN, bit 1 administrator PIN).
TEST_P(GmFpSim, RightPinRestoresTheFingersTriesWhereConfigured)
{
    const PinRestoresCase cases[] = {
        {"user PIN, user bit", 1, 1, true},
        {"administrator PIN, user bit", 1, 2, false},
        {"user PIN, administrator bit", 2, 1, false},
        {"administrator PIN, administrator bit", 2, 2, true},
        {"administrator PIN, both bits", 3, 2, true},
        {"user PIN, no bit", 0, 1, false},
    };
    StartPrompt(std::vector<std::string>(1 + 2 * (sizeof cases / sizeof cases[0]), "hang"));
    ASSERT_EQ(Enrol(4, "thumb"), 0u);
    const u32 full = FpLeft();
    BlkPlatCfgTag *live = nullptr;
    ASSERT_EQ(GetPlatCfg(&live), 0u);
    const u32 saved = live->u4ModelOption[2];
    for (const PinRestoresCase &c : cases) {
        SCOPED_TRACE(c.what);
        live->u4ModelOption[2] = c.option;
        ASSERT_EQ(Cos("fp finger=none").substr(0, 2), "ok");
        EXPECT_EQ(VerifyFp(6, 1), kNotRecognised);
        ASSERT_EQ(FpLeft(), full - 1);
        const std::string pin = c.pinType == 1 ? UserPin() : AdminPin();
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenVerifyPin(slot, 0, c.pinType, (const u8 *)pin.data(),
                                                         (u32)pin.size());
                        }),
                  0u);
        EXPECT_EQ(FpLeft(), c.restored ? full : full - 1);
        // The right finger puts key and model back at the maximum.
        ASSERT_EQ(Cos("fp finger=4").substr(0, 2), "ok");
        EXPECT_EQ(VerifyFp(6, 1), 0u);
        ASSERT_EQ(FpLeft(), full);
    }
    live->u4ModelOption[2] = saved;
}

} // namespace
