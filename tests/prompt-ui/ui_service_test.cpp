// One interaction session's service in this process: replaced asynchronous
// dialogs leave and are released while the session goes on, and neither an
// answer that cannot be enciphered nor the deciphered request of one that
// failed ever goes out in plain. Its client is judged by its use of the
// session, and clients that never come to theirs leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "../runtime/ipc_peer_util.h"
#include "gui_service.h"
#include "ko/session.h"
#include "script_dialog.h"
#include "ui_client.h"
#include "ui_test_support.h"

namespace {

u32 Serve(GUIService &service, u32 command, u32 async)
{
    tagBlkUiParam request, reply;
    memset(&request, 0, sizeof request);
    memset(&reply, 0, sizeof reply);
    request.blkHeader.enUiCmdType = command;
    request.blkHeader.u4Async = async;
    request.blkHeader.uInteractionID = 9;
    u32 length = sizeof reply;
    service.ProcessRequestSvc(&request, sizeof request, &reply, &length);
    return reply.blkHeader.enRes;
}

TEST(UiService, ReplacedDialogsLeaveAndAreReleasedWhileTheSessionGoesOn)
{
    kotest::SetScript({"hang"}); // each dialog stays until it is stopped
    BlkUiServiceParamTag param{};
    GUIService service(param, kotest::CreateScriptDialog);
    constexpr int kShown = 12;
    for (int i = 0; i < kShown; ++i)
        ASSERT_EQ(Serve(service, UI_CMD_VERIFY_PIN, 1), UI_RESULT_RUNNING);
    // Each status request gives the service a turn to release what ended;
    // only the last dialog stays, still running.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (kotest::LiveScriptDialogs() > 1 && std::chrono::steady_clock::now() < bound) {
        EXPECT_EQ(Serve(service, UI_CMD_GET_STATUS, 1), UI_RESULT_RUNNING);
        std::this_thread::yield();
    }
    EXPECT_EQ(kotest::LiveScriptDialogs(), 1);
    EXPECT_EQ(Serve(service, UI_CMD_TERMINATE, 1), UI_RESULT_OK);
    EXPECT_EQ(kotest::LiveScriptDialogs(), 0);
}

// Under load the replacement can take the screen before the dialog it
// replaced had its turn; that one must not wait for the replacement to end.
TEST(UiService, AReplacedDialogWaitingForTheScreenLeavesAtOnce)
{
    kotest::SetScript({"hang"});
    BlkUiServiceParamTag param{};
    GUIService service(param, kotest::CreateScriptDialog);
    {
        // Another dialog is on the screen all along.
        const std::lock_guard<std::mutex> onScreen(GUIBase::s_GuiMutex);
        ASSERT_EQ(Serve(service, UI_CMD_VERIFY_PIN, 1), UI_RESULT_RUNNING);
        ASSERT_EQ(Serve(service, UI_CMD_VERIFY_PIN, 1), UI_RESULT_RUNNING);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (kotest::LiveScriptDialogs() > 1 && std::chrono::steady_clock::now() < bound) {
            EXPECT_EQ(Serve(service, UI_CMD_GET_STATUS, 1), UI_RESULT_RUNNING);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(kotest::LiveScriptDialogs(), 1);
    }
    EXPECT_EQ(Serve(service, UI_CMD_TERMINATE, 1), UI_RESULT_OK);
    EXPECT_EQ(kotest::LiveScriptDialogs(), 0);
}

u32 EncipherFails(tagBlkUiParam *) { return KO_R_BAD_DATA; }

// An answer holding a PIN, as a dialog writes it.
tagBlkUiParam Answer()
{
    tagBlkUiParam b;
    memset(&b, 0, sizeof b);
    b.blkHeader.enRes = UI_RESULT_OK;
    b.blkHeader.enUiCmdType = UI_CMD_VERIFY_PIN;
    b.blkHeader.abSeed[0] = 1;
    strcpy(b.unUiData.blkPin.szPin, "246810");
    b.unUiData.blkPin.u4PinLen = 6;
    return b;
}

TEST(UiService, AnAnswerThatCannotBeEncipheredIsWipedAndFails)
{
    tagBlkUiParam reply = Answer();
    EXPECT_NE(ProtectReply(&reply, true, EncipherFails), KO_R_OK);
    EXPECT_EQ(KoMemCmpValue(&reply, 0, sizeof reply), 0u); // "not processed", nothing else

    reply = Answer();
    ASSERT_EQ(ProtectReply(&reply, true, UiParamEnc), KO_R_OK);
    EXPECT_EQ(reply.blkHeader.u4Encrypted, 1u);
    EXPECT_EQ(memmem(&reply, sizeof reply, "246810", 6), nullptr);

    // A plain request is answered in plain: the cipher is not asked.
    reply = Answer();
    ASSERT_EQ(ProtectReply(&reply, false, EncipherFails), KO_R_OK);
    EXPECT_STREQ(reply.unUiData.blkPin.szPin, "246810");
}

// Dialogs for requests that fail once deciphered: none can be made, or one
// is made whose updates fail.
GUIBase *NoDialog(const tagBlkUiParam *, std::unique_ptr<CConfig>) { return nullptr; }

class UpdateFails : public GUIBase {
public:
    using GUIBase::GUIBase;
    u32 run() override
    {
        std::unique_lock<std::mutex> lock(m_wake);
        m_cv.wait(lock, [&] { return StopRequested(); });
        Finish();
        return KO_R_OK;
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(m_wake);
        m_cv.notify_all();
    }
    u32 update(const void *, u32) override { return KO_R_BAD_DATA; }

private:
    std::mutex m_wake;
    std::condition_variable m_cv;
};

GUIBase *UpdateFailsDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    return new UpdateFails(request, std::move(config));
}

TEST(UiService, ARequestFailingOnceDecipheredAnswersItsFailureWithoutItsBody)
{
    struct Case {
        const char *name;
        DialogFactory factory;
        u32 command;
        u32 async;
        u32 enRes;
    } cases[] = {
        {"dialog not shown", NoDialog, UI_CMD_VERIFY_PIN, 0, UI_RESULT_NOT_PROCESSED},
        {"dialog not started", NoDialog, UI_CMD_CONFIRM, 1, UI_RESULT_FAILED},
        {"update refused", UpdateFailsDialog, UI_CMD_UPDATE, 1, UI_RESULT_RUNNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlkUiServiceParamTag param{};
        GUIService service(param, c.factory);
        if (c.command == UI_CMD_UPDATE) { // the dialog the update is for
            ASSERT_EQ(Serve(service, UI_CMD_CONFIRM, 1), UI_RESULT_RUNNING);
        }
        tagBlkUiParam request;
        memset(&request, 0, sizeof request);
        request.blkHeader.enUiCmdType = c.command;
        request.blkHeader.u4Async = c.async;
        request.blkHeader.uInteractionID = 9;
        strcpy(request.unUiData.blkPin.szPin, "97531864");
        ASSERT_EQ(UiParamSeal(&request), KO_R_OK);
        ASSERT_EQ(UiParamEnc(&request), KO_R_OK);
        tagBlkUiParam reply;
        memset(&reply, 0xA5, sizeof reply);
        u32 length = sizeof reply;
        EXPECT_NE(service.ProcessRequestSvc(&request, sizeof request, &reply, &length), KO_R_OK);
        EXPECT_EQ(reply.blkHeader.enRes, c.enRes);
        EXPECT_EQ(reply.blkHeader.uInteractionID, 9u);
        EXPECT_EQ(KoMemCmpValue(&reply.unUiData, 0, sizeof reply.unUiData), 0u);
        EXPECT_EQ(memmem(&reply, sizeof reply, "97531864", 8), nullptr);
    }
}

} // namespace

namespace {

// The client is judged by its use of the interaction's session, not by its
// process id (which is its own pid namespace's): one not connected yet is
// kept whatever that id says, one connected is there while it has the
// session open, and its end ends the session.
TEST(UiService, TheClientIsJudgedByItsUseOfTheSession)
{
    KO_REQUIRE_HELPER("ipc_peer");
    const std::string name = "ui-client-judged-" + std::to_string(getpid());
    BlkCommInitParamTag p{};
    p.u4Word1 = 1;
    snprintf(p.szName, sizeof p.szName, "%s", name.c_str());
    p.u4Capacity = UI_BLOCK_SIZE;
    void *session = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &session), 0u);
    BlkUiServiceParamTag param{};
    param.hSession = session;
    snprintf(param.szSessionName, sizeof param.szSessionName, "%s", name.c_str());
    param.uClientPid = 0x7FFFFFF0; // no process here has it
    {
        GUIService service(param, kotest::CreateScriptDialog);
        EXPECT_TRUE(service.IsSessionAvaliable());
        kotest::Peer client;
        ASSERT_TRUE(
            client.Start("ipc_peer", {"session-client", name, std::to_string(UI_BLOCK_SIZE)}));
        ASSERT_EQ(client.ReadLine(), "connected");
        EXPECT_TRUE(service.IsSessionAvaliable());
        client.Kill();
        EXPECT_FALSE(service.IsSessionAvaliable());
    }
    KoCommDisconnect(session);
}

} // namespace

namespace {

BlkCommInitParamTag SessionParam(const std::string &name)
{
    BlkCommInitParamTag p{};
    p.u4Word1 = 1;
    snprintf(p.szName, sizeof p.szName, "%s", name.c_str());
    p.u4Capacity = UI_BLOCK_SIZE;
    return p;
}

// A client that holds no key while it comes (an earlier version does not)
// is given up once it has not come within the limit.
TEST(UiService, AClientThatNeverComesIsGivenUpAfterTheLimit)
{
    const std::string name = "ui-client-never-" + std::to_string(getpid());
    const BlkCommInitParamTag p = SessionParam(name);
    void *session = nullptr;
    ASSERT_EQ(KoCommConnectAsServer(&p, &session), 0u);
    BlkUiServiceParamTag param{};
    param.hSession = session;
    snprintf(param.szSessionName, sizeof param.szSessionName, "%s", name.c_str());
    {
        GUIService service(param, kotest::CreateScriptDialog, 1);
        // Only a hang guard: the limit is over at once.
        bool kept = true;
        for (int i = 0; i < 3000 && kept; ++i) {
            kept = service.IsSessionAvaliable();
            if (kept)
                usleep(10 * 1000);
        }
        EXPECT_FALSE(kept);
    }
    KoCommDisconnect(session);
}

// What a process holds that an interaction takes: threads, descriptors and
// the named segments it has mapped (under the names their files were made
// with, which are gone once they got their own).
struct Holding {
    size_t threads = 0, descriptors = 0, segments = 0;
    bool operator==(const Holding &o) const
    {
        return threads == o.threads && descriptors == o.descriptors && segments == o.segments;
    }
};

void PrintTo(const Holding &h, std::ostream *os)
{
    *os << h.threads << " threads, " << h.descriptors << " descriptors, " << h.segments
        << " segments";
}

size_t EntriesOf(const std::string &dir)
{
    size_t n = 0;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

Holding HoldingOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    Holding h;
    h.threads = EntriesOf(proc + "/task");
    h.descriptors = EntriesOf(proc + "/fd");
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);)
        h.segments += line.find(" rw-s ") != std::string::npos &&
                      line.find("/com.vorel.ipc/") != std::string::npos;
    return h;
}

// Waits until what the process holds is back; the bound, half the limit a
// client that never comes is waited for, only keeps a test that fails from
// hanging.
bool ComesBack(pid_t pid, const std::function<bool(const Holding &)> &back)
{
    for (int waited = 0; waited < 30000; waited += 10) {
        if (back(HoldingOf(pid)))
            return true;
        usleep(10 * 1000);
    }
    return back(HoldingOf(pid));
}

// Clients that ask for an interaction and end before they connect to it.
void AskAndEnd(const std::string &productId, int clients)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            CUIManagementClient client;
            char name[256];
            void *keyed = nullptr;
            const bool asked =
                client.Initialize(productId.c_str()) && client.ConnectServer() &&
                client.AskInteraction(UiCurrentThreadId(), name, sizeof name, &keyed);
            _exit(asked ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server opened none";
    }
}

// Clients that end after the server opened their interactions and before
// they connected to them leave nothing of them in the server: the key each
// held tells their end at once.
TEST(UiService, ClientsThatEndBeforeTheyConnectLeaveNothingInTheServer)
{
    const u32 id = kotest::UniqueProductId(0x40);
    char productId[16];
    snprintf(productId, sizeof productId, "%X", id);
    kotest::ScriptServer server(kotest::MainSessionName(id), {});
    ASSERT_TRUE(server.Ready()) << server.Why();
    const Holding started = HoldingOf(server.Pid());
    // One first, so that what the server opens once for good (its random
    // source, say) is in the count.
    AskAndEnd(productId, 1);
    ASSERT_TRUE(
        ComesBack(server.Pid(), [&](const Holding &now) { return now.threads == started.threads; }))
        << "its threads are not back: " << ::testing::PrintToString(HoldingOf(server.Pid()));
    const Holding before = HoldingOf(server.Pid());
    AskAndEnd(productId, 20);
    EXPECT_TRUE(ComesBack(server.Pid(), [&](const Holding &now) { return now == before; }))
        << "before " << ::testing::PrintToString(before) << ", now "
        << ::testing::PrintToString(HoldingOf(server.Pid()));
}

} // namespace
