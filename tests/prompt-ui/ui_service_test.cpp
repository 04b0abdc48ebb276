// One interaction session's service in this process: replaced asynchronous
// dialogs leave and are released while the session goes on, and neither an
// answer that cannot be enciphered nor the deciphered request of one that
// failed ever goes out in plain.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "../runtime/ipc_peer_util.h"
#include "gui_service.h"
#include "ko/session.h"
#include "script_dialog.h"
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
