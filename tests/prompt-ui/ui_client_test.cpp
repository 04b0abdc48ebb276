// The UI client and midware against the scripted prompt server: every dialog
// builder's request and answer, result mapping, the asynchronous wait, the
// press-the-key confirmation and the no-UI switch.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ui_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Checks for leaks at the point of the call and gives a nonzero value if there are some, without
// ending the process, so a test can assert on it.
#define KO_LEAKS_NOW() __lsan_do_recoverable_leak_check()
#else
// Without the address sanitizer the check counts as passed, and the same assertions still compile.
#define KO_LEAKS_NOW() 0
#endif

using kotest::U32At;

namespace {

using kotest::Cfg;

// Reads up to the terminating zero and ignores the separate length that follows the text, which
// tests check on their own.
std::string PinText(const u8 *field) { return std::string(reinterpret_cast<const char *>(field)); }

class UiClient : public ::testing::Test {
protected:
    // Brings up a scripted server and then the client for one product id. The session name is made
    // from that id, so a test that starts more than one server passes a different salt each time.
    void Start(const std::vector<std::string> &actions, u32 salt = 0)
    {
        productId_ = kotest::UniqueProductId(salt);
        // The process id keeps the dumps of test processes running at the same time apart.
        dump_ = std::string("/tmp/ko-ui-dump-") + std::to_string(getpid()) + "-";
        server_ = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId_),
                                                         actions, dump_);
        // The client is initialised only once the server is ready, so the first dialog finds a
        // session to connect to.
        ASSERT_TRUE(server_->Ready());
        UiMidwareInit(0, productId_, nullptr);
    }
    void TearDown() override
    {
        // The client is stopped while its server still exists, and the dumps are removed after the
        // server is gone. This also runs after tests that have already stopped the client
        // themselves.
        UiMidwareFinal();
        server_.reset();
        // Covers requests 0 to 31; a test that sends more would leave files behind. Names that do
        // not exist are simply skipped by unlink.
        for (int i = 0; i < 32; ++i)
            unlink((dump_ + std::to_string(i)).c_str());
    }
    // The n-th request as the server received it (deciphered).
    tagBlkUiParam Received(int n)
    {
        tagBlkUiParam b;
        memset(&b, 0, sizeof b);
        // Counting starts at 0. A missing dump gives a block of zeros instead of a failure here,
        // so a check that expects 0 does not prove that the request arrived.
        FILE *f = fopen((dump_ + std::to_string(n)).c_str(), "rb");
        if (f) {
            EXPECT_EQ(fread(&b, 1, sizeof b, f), sizeof b);
            fclose(f);
        }
        return b;
    }
    u32 ReceivedAt(int n, size_t offset)
    {
        // Reads the dump again on each call, so it can be used as soon as the dialog has returned.
        const tagBlkUiParam b = Received(n);
        return U32At(&b, offset);
    }
    u32 productId_ = 0;
    std::string dump_;
    std::unique_ptr<kotest::ScriptServer> server_;
};

TEST_F(UiClient, VerifyPinRequestAndAnswerCrossByteForByte)
{
    Start({"pin:135790"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    // The second argument is the PIN type, found at 361 in the request, and the third the retry
    // count at 357.
    ASSERT_EQ(UiVerifyPin(&cfg, 1, 1, pin), KO_R_OK);
    EXPECT_EQ(PinText(pin), "135790");
    // The length follows the 33 text bytes in the caller's buffer just as in the block, where 320
    // + 33 = 353.
    EXPECT_EQ(U32At(pin, 33), 6u);
    const tagBlkUiParam req = Received(0);
    EXPECT_EQ(U32At(&req, 4), UI_CMD_VERIFY_PIN);
    EXPECT_EQ(U32At(&req, 8), 0u);
    // The calling thread's id serves both as interaction id and as thread id, which is what keeps
    // dialogs of different threads apart.
    EXPECT_EQ(U32At(&req, 12), static_cast<u32>(KoOsGetCurrentTid()));
    EXPECT_EQ(U32At(&req, 16), static_cast<u32>(KoOsGetCurrentTid()));
    EXPECT_EQ(U32At(&req, 20), 1u); // client flag for a PIN dialog
    // A seed that is not all zeros shows that the request was sealed before it was sent.
    EXPECT_NE(KoMemCmpValue(reinterpret_cast<const u8 *>(&req) + 24, 0, 16), 0u);
    EXPECT_EQ(U32At(&req, 312), 6u);
    EXPECT_EQ(U32At(&req, 316), 16u);
    EXPECT_EQ(U32At(&req, 357), 1u);
    EXPECT_EQ(U32At(&req, 361), 1u);
    // Three context bytes, so the low byte of the length is enough to look at.
    EXPECT_EQ(reinterpret_cast<const u8 *>(&req)[3582], 3);
    EXPECT_EQ(memcmp(reinterpret_cast<const u8 *>(&req) + 3584, "\x01\x02\x03", 3), 0);
}

TEST_F(UiClient, AdministratorVerifyUsesTheAdministratorLimits)
{
    Start({"pin:adminpin"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    // PIN type 2 selects the limits 8 and 12 instead of the 6 and 16 sent for type 1.
    ASSERT_EQ(UiVerifyPin(&cfg, 2, 0, pin), KO_R_OK);
    const tagBlkUiParam req = Received(0);
    EXPECT_EQ(U32At(&req, 312), 8u);
    EXPECT_EQ(U32At(&req, 316), 12u);
    EXPECT_EQ(U32At(&req, 361), 2u);
}

TEST_F(UiClient, CancelGivesTheCancelledCode)
{
    Start({"cancel"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {};
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_SLOT_CANCELLED);
    // Nothing of a cancelled dialog may reach the caller's buffer.
    EXPECT_EQ(KoMemCmpValue(pin, 0, sizeof pin), 0u);
}

TEST_F(UiClient, EveryPinBuilderHandsBackItsFields)
{
    // Answers are handed out in order, one per dialog, so the calls below have to follow this
    // list, and the n-th call matches dump n, counted from 0.
    Start({"pin:newpin1", "pin:oldpin1/newpin2", "pin:oldpin2/newpin3", "pin:adminpin/newpin4",
           "label:Key A/123456", "label:Key B"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 a[UI_PIN_FIELD] = {}, b[UI_PIN_FIELD] = {}, label[UI_LABEL_FIELD] = {};
    ASSERT_EQ(UiGetPin(&cfg, a), KO_R_OK);
    EXPECT_EQ(PinText(a), "newpin1");
    EXPECT_EQ(ReceivedAt(0, 361), 1u);
    ASSERT_EQ(UiChangePin(&cfg, 2, a, b), KO_R_OK);
    EXPECT_EQ(PinText(a), "oldpin1");
    EXPECT_EQ(PinText(b), "newpin2");
    // In a change request the type comes first, at 312, so the minimum is at 316, not at 312 as in
    // a verify request.
    EXPECT_EQ(ReceivedAt(1, 312), 2u);
    EXPECT_EQ(ReceivedAt(1, 316), 8u);
    ASSERT_EQ(UiChangePinForced(&cfg, 1, a, b), KO_R_OK);
    EXPECT_EQ(ReceivedAt(2, 4), UI_CMD_CHANGE_PIN_FORCED);
    EXPECT_EQ(PinText(b), "newpin3");
    ASSERT_EQ(UiUnblockPin(&cfg, a, b), KO_R_OK);
    EXPECT_EQ(PinText(a), "adminpin");
    EXPECT_EQ(PinText(b), "newpin4");
    // Unblocking sends two sets of limits; these are the administrator's, 8 and 12.
    EXPECT_EQ(ReceivedAt(3, 394), 8u);
    EXPECT_EQ(ReceivedAt(3, 398), 12u);
    ASSERT_EQ(UiChangeLabelWithPin(&cfg, a, label), KO_R_OK);
    EXPECT_EQ(PinText(label), "Key A");
    // A label has 65 text bytes before its length; "Key A" counts 5.
    EXPECT_EQ(U32At(label, 65), 5u);
    EXPECT_EQ(PinText(a), "123456");
    EXPECT_EQ(ReceivedAt(4, 312), 6u);
    EXPECT_EQ(ReceivedAt(4, 324), 64u);
    ASSERT_EQ(UiChangeLabel(&cfg, label), KO_R_OK);
    EXPECT_EQ(PinText(label), "Key B");
    // Without a PIN the same label command goes out with both PIN limits at zero, where the call
    // above sent a minimum of 6.
    EXPECT_EQ(ReceivedAt(5, 312), 0u);
    EXPECT_EQ(ReceivedAt(5, 316), 0u);
}

TEST_F(UiClient, MessageAnswersMapToPromptCodes)
{
    Start({"button:1", "button:2", "button:3", "button:0", "cancel"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 msg[UI_MSG_RECORD] = {};
    // The message id is the first body field, so offset 0 here becomes 312 in the request.
    kotest::PutU32At(msg, 0, 0xE06163C3);
    // Cancelling counts as the second button, and button 0 maps to the code for any other answer.
    // The order matches the script above.
    const u32 expected[] = {UI_PROMPT_BUTTON1, UI_PROMPT_BUTTON2, UI_PROMPT_BUTTON3,
                            UI_PROMPT_OTHER, UI_PROMPT_BUTTON2};
    for (u32 e : expected)
        EXPECT_EQ(UiPrompt(&cfg, msg), e);
    EXPECT_EQ(ReceivedAt(0, 312), 0xE06163C3u);
    EXPECT_EQ(ReceivedAt(0, 20), 0u); // no client flag for a message
}

TEST_F(UiClient, CommandsTheServerDoesNotServeFail)
{
    // The scripted answer stays unused: the server replies to these commands that they were not
    // processed, and the client turns that into the UI failure code.
    Start({"pin:123456"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 pin[UI_PIN_FIELD] = {}, auth[64] = {};
    u32 authLen = sizeof auth;
    EXPECT_EQ(UiGetRemoteUnblockPin(&cfg, pin, auth, &authLen), KO_R_SLOT_UI_FAILED);
    EXPECT_EQ(UiSetLang(1), KO_R_SLOT_UI_FAILED);
    u8 record[UI_SELTOKEN_RECORD] = {};
    EXPECT_EQ(UiSelToken(record), KO_R_SLOT_UI_FAILED);
}

TEST_F(UiClient, DeviceInformationAboveTheLimitIsRefused)
{
    Start({"pin:123456"});
    BlkTokenUiCfgTag cfg = Cfg();
    // The context runs from 3584 to the end of the 4096-byte block, which is 512 bytes, so 513 is
    // the first length that does not fit.
    cfg.u2DevInfoLen = 513;
    u8 pin[UI_PIN_FIELD] = {};
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_TOO_SMALL);
}

TEST_F(UiClient, AsynchronousDialogIsWaitedFor)
{
    Start({"delay:400:pin:246810", "delay:300:cancel"});
    // The argument 1 makes the request asynchronous. The server then answers at once that the
    // dialog is running, yet UiVerifyPin still has to return only with the final answer. The
    // delays keep the dialog open long enough for the client to have to wait.
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 pin[UI_PIN_FIELD] = {};
    ASSERT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_OK);
    EXPECT_EQ(PinText(pin), "246810");
    // Cancelling has to come through the same wait with its own code.
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, pin), KO_R_SLOT_CANCELLED);
}

struct KeyPress {
    static std::atomic<int> calls;
    static int repeats;
    static u32 result;
    static u32 Poll(u32 slot, tagBlkUiParam *, void *, u32 *len, u32 *repeat)
    {
        // The first `repeats` calls ask to be called again and return OK; the next one ends the
        // wait with `result`. With repeats = 3, calls 1 to 3 set *repeat to 1 and call 4 sets it
        // to 0, giving four calls in all.
        ++calls;
        *repeat = calls <= repeats ? 1 : 0;
        // The length is optional; 77 is a marker that shows it was passed through to the caller.
        if (len)
            *len = 77;
        return calls <= repeats ? KO_R_OK : result;
    }
};
std::atomic<int> KeyPress::calls{0};
int KeyPress::repeats = 0;
u32 KeyPress::result = 0;

TEST_F(UiClient, ConfirmationWindowStaysWhileTheKeyIsPolled)
{
    Start({"hang"});
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 body[UI_BODY_SIZE] = {};
    kotest::PutU32At(body, 0, 7);     // tip type
    kotest::PutU32At(body, 3100, 30); // countdown at 3412
    tagBlkUiParam *block = nullptr;
    // Begin only prepares the block; the window is requested by the first update, which takes the
    // state from prepared to running.
    ASSERT_EQ(UiConfirmBegin(&cfg, body, &block), KO_R_OK);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->blkHeader.enRes, UI_RESULT_PREPARED);
    ASSERT_EQ(UiConfirmUpdate(block, body), KO_R_OK);
    EXPECT_EQ(block->blkHeader.enRes, UI_RESULT_RUNNING);
    KeyPress::calls = 0;
    KeyPress::repeats = 3;
    KeyPress::result = KO_R_OK;
    u32 len = 0;
    // The scripted dialog never answers, so the return can only come from the poll function.
    EXPECT_EQ(UiShowPrompting(1, block, KeyPress::Poll, nullptr, nullptr, &len), KO_R_OK);
    EXPECT_EQ(KeyPress::calls.load(), 4);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(ReceivedAt(0, 3412), 30u);
    EXPECT_EQ(ReceivedAt(0, 312), 7u);
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
    EXPECT_EQ(block, nullptr);
    // The first end freed the block and cleared the pointer, so a second one is told that there is
    // no valid handle.
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_SLOT_BAD_HANDLE);
}

// Ways the end of a window loses the prompt server's interaction.
struct LostEnd {
    const char *name;
    // Called between showing the window and ending it.
    void (*lose)(u32 productId);
};

// The second way initialises the client again for the same product id without stopping it first.
const LostEnd kLostEnds[] = {
    {"library stopped", [](u32) { UiMidwareFinal(); }},
    {"client started again", [](u32 id) { UiMidwareInit(0, id, nullptr); }},
};

// A window shown, its interaction lost, then ended and forgotten as the token
// models do; whether the end nulled the caller's pointer.
[[gnu::noinline]] bool ShowLoseAndEnd(const LostEnd &way, u32 productId, u32 *rv)
{
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 body[UI_BODY_SIZE] = {};
    tagBlkUiParam *block = nullptr;
    if (UiConfirmBegin(&cfg, body, &block) != KO_R_OK)
        return false;
    EXPECT_EQ(UiConfirmUpdate(block, body), KO_R_OK);
    // From here on the client no longer knows the interaction, while the caller still holds the
    // block.
    way.lose(productId);
    *rv = UiConfirmEnd(&block);
    const bool nulled = block == nullptr;
    // The result is saved above before the pointer is cleared. Together with keeping this function
    // out of line, this leaves no copy of the pointer in the test's own frame, where the leak
    // check would take the block as still in use.
    block = nullptr; // forgotten
    return nulled;
}

TEST_F(UiClient, AnEndThatCannotReachTheServerStillFreesTheBlock)
{
    u32 salt = 0x30;
    for (const LostEnd &way : kLostEnds) {
        SCOPED_TRACE(way.name);
        // The new server is constructed before the assignment destroys the previous one, so both
        // exist for a moment and each round passes its own salt.
        Start({"hang"}, salt++);
        u32 rv = 0;
        EXPECT_TRUE(ShowLoseAndEnd(way, productId_, &rv));
        // The failure to reach the server is still reported, even though the block is released and
        // the pointer cleared.
        EXPECT_EQ(rv, KO_R_SLOT_UI_FAILED);
        EXPECT_EQ(KO_LEAKS_NOW(), 0); // nothing of the 4 KiB block is left behind
        // Stops the client before the next round initialises it for another product id.
        UiMidwareFinal();
    }
}

TEST_F(UiClient, KeyPressFailureEndsTheWaitWithItsCode)
{
    Start({"hang"});
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 body[UI_BODY_SIZE] = {};
    tagBlkUiParam *block = nullptr;
    ASSERT_EQ(UiConfirmBegin(&cfg, body, &block), KO_R_OK);
    ASSERT_EQ(UiConfirmUpdate(block, body), KO_R_OK);
    KeyPress::calls = 0;
    // With no repeats the very first poll is final, and its code has to reach the caller
    // unchanged. The window is still open then, so the caller has to end it as after a success.
    KeyPress::repeats = 0;
    KeyPress::result = 0xE0616985;
    EXPECT_EQ(UiShowPrompting(1, block, KeyPress::Poll, nullptr, nullptr, nullptr), 0xE0616985u);
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
}

TEST_F(UiClient, AWaitOnAPreparedBlockGivesUp)
{
    Start({"hang"});
    const BlkTokenUiCfgTag cfg = Cfg(1);
    u8 body[UI_BODY_SIZE] = {};
    tagBlkUiParam *block = nullptr;
    ASSERT_EQ(UiConfirmBegin(&cfg, body, &block), KO_R_OK);
    // No update was sent, so there is no dialog to wait for: the wait returns with the state still
    // prepared.
    EXPECT_TRUE(UiViewWait(block, 200));
    EXPECT_EQ(block->blkHeader.enRes, UI_RESULT_PREPARED);
    // With no poll function either, prompting on a block that was never shown fails instead of
    // waiting forever.
    EXPECT_EQ(UiShowPrompting(1, block, nullptr, nullptr, nullptr, nullptr), KO_R_SLOT_UI_FAILED);
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
}

TEST_F(UiClient, TwoThreadsHaveTwoInteractions)
{
    // Both answers are delayed so that the two dialogs are open together.
    Start({"delay:200:pin:111111", "delay:200:pin:222222"});
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 a[UI_PIN_FIELD] = {}, b[UI_PIN_FIELD] = {};
    u32 ra = 0, rb = 0;
    std::thread ta([&] { ra = UiVerifyPin(&cfg, 1, 0, a); });
    std::thread tb([&] { rb = UiVerifyPin(&cfg, 1, 0, b); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, KO_R_OK);
    EXPECT_EQ(rb, KO_R_OK);
    // Which thread gets which answer depends on timing, so the PINs are compared as a set.
    std::set<std::string> pins{PinText(a), PinText(b)};
    EXPECT_EQ(pins, (std::set<std::string>{"111111", "222222"}));
    EXPECT_NE(ReceivedAt(0, 12), ReceivedAt(1, 12));
}

// The library start leaves the prompt server alone: a server that comes up
// only after it answers the first dialog, and the first dialogs of several
// threads at once share the main session they connect.
TEST_F(UiClient, AServerUpOnlyAfterTheStartAnswersTheFirstDialogs)
{
    // Start is not used here because it brings up the server first; this test needs the opposite
    // order.
    productId_ = kotest::UniqueProductId(0x41);
    UiMidwareInit(0, productId_, nullptr);
    dump_ = std::string("/tmp/ko-ui-dump-") + std::to_string(getpid()) + "-";
    const char *pins[] = {"311111", "322222", "333333", "344444"};
    std::vector<std::string> actions;
    for (const char *pin : pins)
        actions.push_back(std::string("delay:100:pin:") + pin);
    server_ =
        std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(productId_), actions, dump_);
    ASSERT_TRUE(server_->Ready());
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 got[4][UI_PIN_FIELD] = {};
    u32 rv[4] = {};
    std::vector<std::thread> threads;
    // The index is captured by value, as the loop variable changes while the threads run; each
    // thread writes only its own row and result.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { rv[i] = UiVerifyPin(&cfg, 1, 0, got[i]); });
    for (auto &t : threads)
        t.join();
    std::set<std::string> answered;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rv[i], KO_R_OK) << i;
        answered.insert(PinText(got[i]));
    }
    // Four threads and four different PINs: the sets are equal only if every answer reached
    // exactly one thread.
    EXPECT_EQ(answered, (std::set<std::string>(std::begin(pins), std::end(pins))));
}

// Started and stopped with nothing asked, with and without a server
// running: nothing of the client is left behind.
TEST_F(UiClient, AStartStoppedAtOnceLeavesNothing)
{
    for (bool withServer : {false, true}) {
        SCOPED_TRACE(withServer ? "server running" : "no server");
        if (withServer)
            Start({"hang"}, 0x42);
        else
            UiMidwareInit(0, kotest::UniqueProductId(0x43), nullptr);
        // The client must be stopped before the leak check, so that whatever it still holds counts
        // as lost.
        EXPECT_EQ(UiMidwareFinal(), 1u);
        EXPECT_EQ(KO_LEAKS_NOW(), 0);
        // Does nothing in the round without a server.
        server_.reset();
    }
}

TEST_F(UiClient, TerminateWithoutInteractionSendsNothing)
{
    Start({"hang"});
    tagBlkUiParam b;
    memset(&b, 0, sizeof b);
    // An id that no dialog was started under. Ending or waiting on it has to return false, as it
    // does for a null block, and the wait notes the reason in the block's result.
    b.blkHeader.uInteractionID = 0x5EED;
    EXPECT_FALSE(UiViewEnd(&b));
    EXPECT_FALSE(UiViewEnd(nullptr));
    EXPECT_FALSE(UiViewWait(nullptr, 10));
    EXPECT_FALSE(UiViewWait(&b, 10));
    EXPECT_EQ(b.blkHeader.enRes, UI_RESULT_NO_INTERACTION);
}

TEST(UiNoUi, DialogsAreOffAndTheKeyIsStillPolled)
{
    // The first argument 1 switches the dialogs off; no server is started for this test.
    UiMidwareInit(1, kotest::UniqueProductId(0xEE), nullptr);
    const BlkTokenUiCfgTag cfg = Cfg();
    u8 a[UI_PIN_FIELD] = {}, b[UI_PIN_FIELD] = {};
    u8 msg[UI_MSG_RECORD] = {};
    EXPECT_EQ(UiVerifyPin(&cfg, 1, 0, a), KO_R_UI_SWITCHED_OFF);
    EXPECT_EQ(UiGetPin(&cfg, a), KO_R_UI_SWITCHED_OFF);
    EXPECT_EQ(UiChangePin(&cfg, 1, a, b), KO_R_UI_SWITCHED_OFF);
    EXPECT_EQ(UiPrompt(&cfg, msg), KO_R_UI_SWITCHED_OFF);
    EXPECT_EQ(UiSetLang(0), KO_R_OK);
    // Starts as a non-null value that is never dereferenced, so the null found below must have
    // been written by UiConfirmBegin.
    tagBlkUiParam *block = reinterpret_cast<tagBlkUiParam *>(1);
    EXPECT_EQ(UiConfirmBegin(&cfg, msg, &block), KO_R_OK);
    EXPECT_EQ(block, nullptr);
    KeyPress::calls = 0;
    KeyPress::repeats = 2;
    KeyPress::result = KO_R_OK;
    // There is no window, but the key still has to be asked: two repeats and the final call make
    // three.
    EXPECT_EQ(UiShowPrompting(1, nullptr, KeyPress::Poll, nullptr, nullptr, nullptr), KO_R_OK);
    EXPECT_EQ(KeyPress::calls.load(), 3);
    // With the UI off, ending a null block succeeds; with it on, the same call gives the
    // bad-handle code.
    EXPECT_EQ(UiConfirmEnd(&block), KO_R_OK);
    EXPECT_EQ(UiMidwareFinal(), 1u);
}

TEST(UiHeader, ClientFlagAndCommandByKind)
{
    BlkTokenUiCfgTag cfg = Cfg(1);
    for (u32 kind = 1; kind <= 12; ++kind) {
        BlkUiHeaderTag h;
        memset(&h, 0, sizeof h);
        ASSERT_EQ(UiUtilsBuildHeader(kind, &cfg, &h), KO_R_OK);
        // The command is the kind added to 0x10000, so kind 12 becomes 0x1000C.
        EXPECT_EQ(h.enUiCmdType, 0x10000u + kind);
        EXPECT_EQ(h.u4Async, 1u);
        // The client flag is set for kinds 1, 2, 5 to 8 and 12, and stays 0 for 3, 4 and 9 to 11.
        const bool pinKind = kind == 1 || kind == 2 || (kind >= 5 && kind <= 8) || kind == 12;
        EXPECT_EQ(h.u4ClientFlag, pinKind ? 1u : 0u) << kind;
    }
    BlkUiHeaderTag h;
    memset(&h, 0, sizeof h);
    // 0 and 13 are the nearest values outside the valid range of 1 to 12.
    EXPECT_EQ(UiUtilsBuildHeader(0, &cfg, &h), KO_R_SLOT_UI_FAILED);
    EXPECT_EQ(UiUtilsBuildHeader(13, &cfg, &h), KO_R_SLOT_UI_FAILED);
    // With the switch off, the builder must not clear a flag the caller has already set.
    cfg.u4ClientFlagSwitch = 0;
    h.u4ClientFlag = 1; // kept when already set
    EXPECT_EQ(UiUtilsBuildHeader(1, &cfg, &h), KO_R_OK);
    EXPECT_EQ(h.u4ClientFlag, 1u);
}

} // namespace
