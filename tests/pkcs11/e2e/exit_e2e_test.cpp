// A process that exits while it uses the module: an exit handler registered
// after C_Initialize signs, or another thread calls exit() while the main
// thread is in C_Sign. Whatever the module started (OpenSSL included) is
// torn down only after the module's end mark, and a call in flight either
// finishes or is refused: the process ends with the status its caller gave,
// never a crash or a sanitizer report.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

extern char **environ;

namespace {

using namespace p11e2e;

constexpr int kCallersStatus = 42; // exit_signer's
constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009;

class ExitTest : public UserSessionTest {
protected:
    std::string keyId; // of the signature key pair the token made

    void SetUp() override
    {
        UserSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}};
        CK_ATTRIBUTE pri[] = {{CKA_SIGN, &yes, 1}};
        CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(h, &gen, pub, 1, pri, 1, &pubKey, &priKey), CKR_OK);
        char id[64] = {};
        CK_ATTRIBUTE a{CKA_ID, id, sizeof id - 1};
        ASSERT_EQ(f->C_GetAttributeValue(h, priKey, &a, 1), CKR_OK);
        keyId.assign(id, a.ulValueLen);
        // The key's button is pressed only when the test says so.
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=manual"));
    }

    // The key holds each signature until its button is pressed: not by
    // itself after a poll, as the fixture's key windows have it.
    void HoldSignatures()
    {
        ASSERT_EQ(Cos(serial, GetParam().model == kFat ? "confirm sign=busy" : "confirm 74=busy")
                      .substr(0, 2),
                  "ok");
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=manual after-polls=0"));
    }

    struct Ran {
        int status;
        std::string said;
        double exitSeconds; // from its "exiting" to its end; -1 when never said
    };

    // One run of exit_signer: its exit status and what it reported.
    std::pair<int, std::string> Run(const char *mode)
    {
        Ran r = RunTimed(mode);
        return {r.status, r.said};
    }

    // Starts exit_signer in a mode (dialog: the number of the prompt
    // server's request the run waits for); *pid is 0 when it did not start.
    // Returns the descriptor its report comes on.
    int Spawn(const char *mode, const std::string &dialog, pid_t *pid)
    {
        int report[2];
        EXPECT_EQ(pipe(report), 0);
        const std::string fd = std::to_string(report[1]);
        const char *argv[] = {KO_EXIT_SIGNER,
                              KO_TEST_MODULE,
                              keyId.c_str(),
                              mode,
                              serial.c_str(),
                              fd.c_str(),
                              dialog.empty() ? nullptr : dialog.c_str(),
                              nullptr};
        // What the process leaves allocated at its exit is not what these
        // runs check (a sanitized build's leak check would set the status).
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.emplace_back(*e);
        const char *asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        env.push_back("KO_TEST_UI_DUMP=" + ProcessShared::Get().DumpPrefix());
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        *pid = 0;
        if (posix_spawn(pid, KO_EXIT_SIGNER, nullptr, nullptr, const_cast<char **>(argv),
                        envp.data()) != 0)
            *pid = 0;
        close(report[1]);
        return report[0];
    }

    Ran RunTimed(const char *mode, const std::string &dialog = "")
    {
        pid_t pid = 0;
        const int report = Spawn(mode, dialog, &pid);
        const int spawned = pid > 0 ? 0 : -1;
        std::string said;
        char buf[256];
        using Clock = std::chrono::steady_clock;
        Clock::time_point exiting{};
        for (ssize_t n; spawned == 0 && (n = read(report, buf, sizeof buf)) > 0;) {
            said.append(buf, static_cast<size_t>(n));
            if (exiting == Clock::time_point{} && said.find("exiting\n") != std::string::npos)
                exiting = Clock::now();
        }
        close(report);
        int status = -1;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid)
            ADD_FAILURE() << "exit_signer did not run";
        const double took = exiting == Clock::time_point{}
                                ? -1
                                : std::chrono::duration<double>(Clock::now() - exiting).count();
        return {status, said, took};
    }

    // A run that exited at once with status 0, having said only "exiting".
    static void ExpectExitedAtOnce(const Ran &r, int run)
    {
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "run " << run << ", status " << r.status << ": " << r.said;
        EXPECT_EQ(r.said, "exiting\n") << "run " << run;
        EXPECT_GE(r.exitSeconds, 0) << "run " << run;
        EXPECT_LT(r.exitSeconds, 2.0) << "run " << run;
    }
};

// The handler runs before the module's end mark: it signs as any caller does.
TEST_P(ExitTest, HandlerRegisteredAfterInitializeSigns)
{
    for (int run = 1; run <= 2; ++run) {
        const auto [status, said] = Run("at-exit");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCallersStatus)
            << "run " << run << ", status " << status << ": " << said;
        EXPECT_EQ(said, "C_Sign at exit: 0x0, a signature\n") << "run " << run;
    }
}

// The call in flight finishes (its key answers once the exit has begun), or
// is refused as the module ends; nothing it uses is gone under it.
TEST_P(ExitTest, ExitFromAnotherThreadDuringSign)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    for (int run = 1; run <= 20; ++run) {
        const auto [status, said] = Run("other-thread");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCallersStatus)
            << "run " << run << ", status " << status << ": " << said;
        EXPECT_TRUE(said == "C_Sign in flight at exit: 0x0\n" ||
                    said == "C_Sign in flight at exit: 0x190\n")
            << "run " << run << ": " << said;
    }
}

// The exit reached from inside a call (a signal handler on the thread that is
// in C_Sign), alone or with another thread calling in beside it: the exit
// neither waits for the call it interrupted nor hangs on a thread that waits
// for that call's lock.
TEST_P(ExitTest, ExitFromInsideACall)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    for (const char *mode : {"in-call", "in-call-beside"}) {
        const auto [status, said] = Run(mode);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCallersStatus)
            << mode << ", status " << status << ": " << said;
    }
}

// The exit lets a call go that waits for the key's button: the process ends
// with its own status at once, whatever the key does later.
TEST_P(ExitTest, ExitWhileASignatureWaitsForTheButton)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    for (int run = 1; run <= 20; ++run)
        ExpectExitedAtOnce(RunTimed("held-at-exit"), run);
}

// A HID key that answers busy for a minute at a time (kind 2, value 60)
// keeps no exit waiting: the sleep between its polls ends at the end mark.
TEST_P(ExitTest, ExitWhileTheKeyAsksForAMinute)
{
    if (strstr(GetParam().plug, "ifaces=hid") == nullptr)
        GTEST_SKIP() << "a CCID key's busy answers are polled with no sleep between";
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    ASSERT_TRUE(Ok("config serial=" + serial + " busy-kind=2 busy-value=60"));
    for (int run = 1; run <= 3; ++run)
        ExpectExitedAtOnce(RunTimed("busy-at-exit"), run);
}

// So through SKF: the process ends with its own status at once while
// SKF_ECCSignData waits for the button, and a thread waiting in
// SKF_WaitForDevEvent is answered SAR_NOTINITIALIZEERR.
TEST_P(ExitTest, SkfExitWhileASignatureWaitsForTheButton)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    for (int run = 1; run <= 20; ++run) {
        const bool waiter = run % 2 == 0;
        const Ran r = RunTimed(waiter ? "skf-wait-at-exit" : "skf-held-at-exit");
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "run " << run << ", status " << r.status << ": " << r.said;
        EXPECT_NE(r.said.find("exiting\n"), std::string::npos) << "run " << run;
        if (waiter) {
            EXPECT_NE(r.said.find("SKF_WaitForDevEvent at exit: 0xa00000c\n"), std::string::npos)
                << "run " << run << ": " << r.said;
        }
        EXPECT_GE(r.exitSeconds, 0) << "run " << run;
        EXPECT_LT(r.exitSeconds, 2.0) << "run " << run;
    }
}

// The exit lets a login go whose PIN dialog waits for its user: the
// process ends with its own status at once, and the dialog goes with it.
TEST_P(ExitTest, ExitWhileThePinDialogIsUp)
{
    if (GetParam().model != kFat)
        GTEST_SKIP() << "a GM key without a protected path asks for no dialog";
    ASSERT_TRUE(ProcessShared::Get().PromptReady());
    const std::string dumps = ProcessShared::Get().DumpPrefix();
    auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
    int next = 0;
    while (exists(dumps + std::to_string(next)))
        ++next;
    for (int run = 1; run <= 20; ++run, ++next) {
        const std::string dialog = std::to_string(next);
        ExpectExitedAtOnce(RunTimed("pin-dialog-at-exit", dialog), run);
        // The server stops a dialog whose client has gone; the bound only
        // keeps a dialog that stays from hanging the suite.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!exists(dumps + dialog + ".ended") && std::chrono::steady_clock::now() < until)
            usleep(10000);
        EXPECT_TRUE(exists(dumps + dialog + ".ended")) << "run " << run << ": the dialog stayed";
    }
}

// The exit waits only for the calls of threads this process still has: not
// for a call a child's fork interrupted and that the child then finished,
// nor for its parent's threads (a child made without fork handlers), nor
// for a thread that left its call by a long jump and ended.
TEST_P(ExitTest, ExitWaitsOnlyForLiveThreadsCalls)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    struct Case {
        const char *mode;
        const char *said; // besides "exiting"
    };
    const Case cases[] = {
        {"fork-in-calls", "children 40, slow 0\n"},
        {"fork-no-handlers", ""},
        // The thread that left its call ended: the module's lock is free.
        {"long-jump", "information after the jump: 0x0\n"},
    };
    for (const Case &c : cases) {
        const Ran r = RunTimed(c.mode);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == kCallersStatus)
            << c.mode << ", status " << r.status << ": " << r.said;
        if (strcmp(c.mode, "fork-in-calls") == 0) {
            EXPECT_EQ(r.said, c.said) << c.mode;
            continue;
        }
        EXPECT_EQ(r.said, std::string(c.said) + "exiting\n") << c.mode;
        EXPECT_GE(r.exitSeconds, 0) << c.mode;
        EXPECT_LT(r.exitSeconds, 2.0) << c.mode;
    }
}

// A process that holds the key (its signature waits for the button) and
// dies while this one waits for the key in C_Initialize. The kernel lets go
// of the dead process's claim on the key's interface when its files close,
// which can come after its hold on the key's mutex went; the simulated key
// keeps such a claim for the next claims of others (count, 0: until it is
// let go), so that every round meets it.
class DeadHolderTest : public ExitTest {
protected:
    struct Death {
        const char *name;
        int signal; // what exit_signer's die-holding mode ends by
    };

    // Starts the holder, waits until it holds the key, then, with this
    // process's C_Initialize under way on another thread, ends the holder and
    // waits for its end. Returns C_Initialize's answer.
    CK_RV InitializeWhileTheHolderDies(const Death &death)
    {
        // A HID key's busy answers ask for a minute, so that the holder's
        // exchange, and its claim, stay open until it dies (a CCID key is
        // polled without a pause, in one exchange).
        EXPECT_TRUE(Ok("config serial=" + serial + " busy-kind=2 busy-value=60"));
        pid_t pid = 0;
        const int report = Spawn("die-holding", "", &pid);
        std::string said;
        char buf[256];
        for (ssize_t n; pid > 0 && said.find("holding\n") == std::string::npos &&
                        (n = read(report, buf, sizeof buf)) > 0;)
            said.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(said, "holding\n");
        CK_RV initialized = CKR_GENERAL_ERROR;
        std::thread waiting([&] { initialized = f->C_Initialize(nullptr); });
        int status = -1;
        if (pid <= 0 || kill(pid, death.signal) != 0 || waitpid(pid, &status, 0) != pid)
            ADD_FAILURE() << "the holder did not run";
        EXPECT_TRUE(Ok("config serial=" + serial + " busy-kind=3 busy-value=2"));
        waiting.join();
        close(report);
        if (death.signal == SIGTERM)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return initialized;
    }

    // Every dialog the prompt server took so far has ended (a FAT key shows
    // one for each signature; a dead holder's goes once the server sees its
    // client gone): each round begins with no dialog up, as the first does.
    // The bound only keeps a dialog that stays from hanging the test.
    void DialogsEnded()
    {
        const std::string dumps = ProcessShared::Get().DumpPrefix();
        auto exists = [](const std::string &path) { return access(path.c_str(), F_OK) == 0; };
        for (int n = 0; exists(dumps + std::to_string(n)); ++n) {
            const std::string ended = dumps + std::to_string(n) + ".ended";
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!exists(ended) && std::chrono::steady_clock::now() < until)
                usleep(10000);
            EXPECT_TRUE(exists(ended)) << "dialog " << n << " stayed";
        }
    }

    // A user session on the key signs with the key pair the test made.
    void Signs()
    {
        CK_SESSION_HANDLE s = UserSessionOf(serial);
        ASSERT_NE(s, 0u);
        CK_OBJECT_HANDLE key = One(s, CKO_PRIVATE_KEY, keyId);
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
        CK_MECHANISM m = {kSm2Sm3, nullptr, 0};
        ASSERT_EQ(f->C_SignInit(s, &m, key), CKR_OK);
        CK_BYTE data[] = "signed by the next holder", sig[128];
        CK_ULONG n = sizeof sig;
        EXPECT_EQ(f->C_Sign(s, data, sizeof data, sig, &n), CKR_OK);
        EXPECT_GT(n, 0u);
        EXPECT_EQ(f->C_CloseSession(s), CKR_OK);
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=manual after-polls=0"));
    }

    static constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x10004;
};

TEST_P(DeadHolderTest, WaitingProcessGetsTheKeyAndSigns)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    ASSERT_TRUE(Ok("fault serial=" + serial + " dead-claim count=3"));
    struct Rounds {
        Death death;
        int rounds;
    };
    const Rounds table[] = {
        {{"_exit", SIGUSR1}, 30},
        {{"quick_exit", SIGUSR2}, 3},
        {{"SIGTERM", SIGTERM}, 3},
    };
    for (const Rounds &r : table) {
        for (int run = 1; run <= r.rounds; ++run) {
            SCOPED_TRACE(std::string(r.death.name) + " round " + std::to_string(run));
            DialogsEnded();
            ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK); // this process lets go of the key
            const long busy = ctl().StatusValue(serial, "busy-claims");
            ASSERT_EQ(InitializeWhileTheHolderDies(r.death), CKR_OK);
            EXPECT_GE(ctl().StatusValue(serial, "busy-claims") - busy, 3);
            ASSERT_NO_FATAL_FAILURE(Signs());
        }
    }
}

// A key whose claim stays busy still fails C_Initialize, as it always did
// (the wait is bounded); once the claim goes, the key is found again.
TEST_P(DeadHolderTest, KeyThatStaysClaimedStillFails)
{
    ASSERT_NO_FATAL_FAILURE(HoldSignatures());
    ASSERT_TRUE(Ok("fault serial=" + serial + " dead-claim count=0"));
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    const long busy = ctl().StatusValue(serial, "busy-claims");
    EXPECT_EQ(InitializeWhileTheHolderDies({"_exit", SIGUSR1}), CKR_FUNCTION_FAILED);
    EXPECT_GT(ctl().StatusValue(serial, "busy-claims") - busy, 1);
    ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_NE(SlotOf(serial), 0u);
    ASSERT_NO_FATAL_FAILURE(Signs());
}

INSTANTIATE_TEST_SUITE_P(BothModels, ExitTest, ::testing::Values(kFatHid, kGmCcid), KindName);
INSTANTIATE_TEST_SUITE_P(BothModels, DeadHolderTest, ::testing::Values(kFatHid, kGmCcid), KindName);

} // namespace
