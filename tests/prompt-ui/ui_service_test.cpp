// One interaction session's service in this process: replaced asynchronous
// dialogs leave and are released while the session goes on, and an answer
// that cannot be enciphered never goes out in plain.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gui_service.h"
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

} // namespace
