// The prompt server's heartbeat threads held while a dialog is up, the rest
// of the server running, as a loaded machine leaves them unscheduled: the
// server's own tests of its sessions, which go on meanwhile, take the
// heartbeat for late, not the sessions for gone. The dialog stays, and what
// the person answers reaches the caller.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <future>
#include <string>
#include <vector>

#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "log_ring_consumer.h"
#include "thread_hold.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

// Named: a unity build puts the test files side by side.
namespace heldbeat {

constexpr const char *kHeartbeatThread = "ko-heartbeat";
constexpr const char *kSessionEnded = "CUiService: session service is not avaliable";
constexpr const char *kMainRebuilt = "ThreadKeepAlive: connect session failed";

// What the server logged of its own judgements of its sessions while its
// heartbeat was held.
struct Judgements {
    int interaction = 0;            // of the interaction's session: its self-tests
    int main = 0;                   // of the main session: the watchdog's rounds
    unsigned long long longest = 0; // the longest silence they measured, ms
    std::string ended;              // a line telling that a session was ended
    bool Enough(int rounds, unsigned long long silenceMs, int mainRounds) const
    {
        return interaction >= rounds && longest >= silenceMs && main >= mainRounds;
    }
};

// Adds a record of the server to what it judged; true when it is one.
bool Note(const tagBlkLogItem &r, const std::string &mainName, Judgements *j)
{
    if (strstr(r.szText, kSessionEnded) || strstr(r.szText, kMainRebuilt)) {
        if (j->ended.empty())
            j->ended = r.szText;
        return true;
    }
    const char *late = strstr(r.szText, ": no heartbeat for ");
    if (!late)
        return false;
    const unsigned long long ms = strtoull(late + strlen(": no heartbeat for "), nullptr, 10);
    if (strstr(r.szText, ("session " + mainName + ":").c_str())) {
        ++j->main;
    } else {
        ++j->interaction;
        j->longest = ms > j->longest ? ms : j->longest;
    }
    return true;
}

// Holds the server's heartbeat threads until it has judged its sessions
// enough rounds (by its own measure of the silence), or has ended one; then
// lets them go on and waits until each has run again. What it judged.
Judgements HoldHeartbeats(kotest::RingConsumer &ring, pid_t server, const std::string &mainName,
                          int rounds, unsigned long long silenceMs, int mainRounds)
{
    Judgements j;
    ring.Of(server); // what came before the hold
    kotest::ThreadHold hold;
    const std::string why = hold.Hold(server, kHeartbeatThread);
    if (!why.empty()) {
        j.ended = "not held: " + why;
        return j;
    }
    // The main session's and the interaction's.
    EXPECT_GE(hold.Held().size(), 2u);
    while (!j.Enough(rounds, silenceMs, mainRounds) && j.ended.empty()) {
        bool judged = false;
        for (const tagBlkLogItem &r : ring.Of(server, [&](const tagBlkLogItem &r) {
                 Judgements scratch;
                 return Note(r, mainName, &scratch);
             }))
            judged = Note(r, mainName, &j) || judged;
        if (!judged) {
            j.ended = "the server judged nothing";
            break;
        }
    }
    std::vector<std::pair<pid_t, long>> before;
    for (pid_t tid : hold.Held())
        before.emplace_back(tid, kotest::VoluntarySwitches(server, tid));
    hold.Release();
    for (const auto &[tid, switches] : before) {
        // It beats and sleeps again (only a hang guard bounds the wait).
        for (int i = 0; i < 120000; ++i) {
            const long now = kotest::VoluntarySwitches(server, tid);
            if (now < 0 || now >= switches + 2)
                break;
            usleep(1000);
        }
    }
    return j;
}

class UiHeartbeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        KO_REQUIRE_TRACE();
        ASSERT_TRUE(runtime_.Ready());
        ring_ = std::make_unique<kotest::RingConsumer>(kotest::RingConsumer::Keep::Everyone);
        ASSERT_TRUE(ring_->Connected());
    }
    void TearDown() override { ring_.reset(); }
    // What the servers log goes to a ring of the test's own, which it reads.
    kotest::OwnRuntimeDir runtime_{"/tmp", kotest::OwnRuntimeDir::Ring::Own};
    std::unique_ptr<kotest::RingConsumer> ring_;
};

template <class T>
bool Returned(std::future<T> &call)
{
    return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The real server, a verify dialog up, its heartbeat held twice: for as
// long as the server measures 1.5 s of silence, and 4 s, each over at least
// two of its self-tests. The PIN typed afterwards reaches the caller.
TEST_F(UiHeartbeat, AVerifyDialogOutlastsItsServersHeldHeartbeat)
{
    kotest::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.Ready()) << xvfb.Why();
    kotest::WindowWatch watch;
    const u32 id = kotest::UniqueProductId(0x70);
    const std::string name = kotest::MainSessionName(id);
    const pid_t server = kotest::StartPromptUi(name);
    ASSERT_GT(server, 0);
    if (kotest::WaitServerPid(name) != static_cast<u32>(server)) {
        kotest::EndProcess(server);
        FAIL() << "the server did not answer";
    }
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = kotest::Cfg(1); // polled: the session's loop runs meanwhile
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    const Window w = watch.WaitFocused([&] { return Returned(result); });
    EXPECT_NE(w, 0u) << "no prompt window";
    for (const unsigned long long silence : {1500ull, 4000ull}) {
        if (!w || HasFailure())
            break;
        SCOPED_TRACE("held for " + std::to_string(silence) + " ms");
        const Judgements j = HoldHeartbeats(*ring_, server, name, 2, silence, 0);
        EXPECT_EQ(j.ended, "");
        EXPECT_TRUE(j.Enough(2, silence, 0))
            << j.interaction << " self-tests, " << j.longest << " ms";
        EXPECT_FALSE(Returned(result)) << "the dialog ended";
    }
    if (w && !Returned(result)) {
        kotest::Type("135790");
        kotest::Key("Return");
    }
    if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog did not end";
        kotest::EndProcess(server);
    }
    EXPECT_EQ(result.get(), KO_R_OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(pin), "135790");
    EXPECT_TRUE(watch.WaitNoneShown());
    UiMidwareFinal();
    kotest::EndProcess(server);
}

// The watchdog, its period shortened (the scripted server), judges the main
// session as the self-tests judge theirs: held through two of its rounds,
// it rebuilds nothing and stops no dialog.
TEST_F(UiHeartbeat, TheWatchdogKeepsTheSessionsOfAServerWhoseHeartbeatIsHeld)
{
    const u32 id = kotest::UniqueProductId(0x71);
    const std::string name = kotest::MainSessionName(id);
    const std::string answer = std::string(getenv("XDG_RUNTIME_DIR")) + "/answer";
    kotest::DumpFiles dumps("heldbeat");
    kotest::ScriptServer server(name, {"--keep-alive", "200", "await:" + answer + ":pin:314159"},
                                dumps.Prefix());
    ASSERT_TRUE(server.Ready()) << server.Why();
    UiMidwareInit(0, id, nullptr);
    const BlkTokenUiCfgTag cfg = kotest::Cfg(1);
    u8 pin[UI_PIN_FIELD] = {};
    auto result = std::async(std::launch::async, [&] { return UiVerifyPin(&cfg, 1, 0, pin); });
    EXPECT_TRUE(kotest::WaitForFile(dumps.Of(0))) << "the dialog never came";
    const Judgements j = HoldHeartbeats(*ring_, server.Pid(), name, 2, 0, 2);
    EXPECT_EQ(j.ended, "");
    EXPECT_TRUE(j.Enough(2, 0, 2))
        << j.interaction << " self-tests, " << j.main << " watchdog rounds";
    EXPECT_FALSE(Returned(result)) << "the dialog ended";
    const int made = open(answer.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(made, 0);
    close(made);
    if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog did not end";
        server.Kill();
    }
    EXPECT_EQ(result.get(), KO_R_OK);
    EXPECT_STREQ(reinterpret_cast<const char *>(pin), "314159");
    UiMidwareFinal();
}

} // namespace heldbeat
