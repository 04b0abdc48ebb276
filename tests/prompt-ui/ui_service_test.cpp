// One interaction session's service in this process: replaced asynchronous
// dialogs leave and are released while the session goes on, and an answer
// that cannot be enciphered never goes out in plain.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "gui_service.h"
#include "ui_test_support.h"

namespace {

// A dialog that stays until it is stopped, counting the live ones.
class StayingDialog : public GUIBase {
public:
    static std::atomic<int> live;
    StayingDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
        : GUIBase(request, std::move(config))
    {
        ++live;
    }
    ~StayingDialog() override { --live; }
    u32 run() override
    {
        std::lock_guard<std::mutex> screen(s_GuiMutex);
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

private:
    std::mutex m_wake;
    std::condition_variable m_cv;
};
std::atomic<int> StayingDialog::live{0};

GUIBase *CreateStaying(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    return new StayingDialog(request, std::move(config));
}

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
    BlkUiServiceParamTag param{};
    GUIService service(param, CreateStaying);
    constexpr int kShown = 12;
    for (int i = 0; i < kShown; ++i)
        ASSERT_EQ(Serve(service, UI_CMD_VERIFY_PIN, 1), UI_RESULT_RUNNING);
    // Each status request gives the service a turn to release what ended;
    // only the last dialog stays, still running.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (StayingDialog::live.load() > 1 && std::chrono::steady_clock::now() < bound) {
        EXPECT_EQ(Serve(service, UI_CMD_GET_STATUS, 1), UI_RESULT_RUNNING);
        std::this_thread::yield();
    }
    EXPECT_EQ(StayingDialog::live.load(), 1);
    EXPECT_EQ(Serve(service, UI_CMD_TERMINATE, 1), UI_RESULT_OK);
    EXPECT_EQ(StayingDialog::live.load(), 0);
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
