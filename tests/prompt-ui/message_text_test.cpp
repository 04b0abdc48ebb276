// The message box's text and buttons by code and parameter, as a table.
#include <gtest/gtest.h>

#include "ko/runtime.h"
#include "message_text.h"

namespace {

// One row: the code and parameter given to ParseMessage, and the text and button layout it must
// answer.
struct Case {
    u32 msgId;
    u32 param;
    const char *text;
    u32 layout;
};

// The parameter can change the message of one code. 0xE06163CF gives the locked text for 0, one
// PIN chance left for 1, and two failed fingerprints for 0x000B0002, whose low half is 2. Codes
// without a text of their own fall back to the unknown-error text, with the code as eight
// lower-case hexadecimal digits.
const Case kCases[] = {
    {0xE06163C3, 0, "Your PIN is wrong,you have 3 chance(s) left to retry, continue?",
     MSG_LAYOUT_YES_NO},
    {0xE06163C0, 0, "Your KoKey PIN has been locked, please contact the bank to unblock it!",
     MSG_LAYOUT_OK},
    {0xE0616983, 11, "Your fingerprint has been locked, please unblock it!", MSG_LAYOUT_OK},
    {0xE06163CF, 0x000B0002, "Your fingerprint verification failed 2 times in a row, continue?",
     MSG_LAYOUT_YES_NO},
    {0xE06163CF, 0, "Your KoKey PIN has been locked, please contact the bank to unblock it!",
     MSG_LAYOUT_OK},
    {0xE06163CF, 1, "Your PIN is wrong,you have 1 chance(s) left to retry, continue?",
     MSG_LAYOUT_YES_NO},
    {0xE06163C5, 11, "Unknown error, error code: 0xe06163c5!", MSG_LAYOUT_OK},
    {0, 4, "Verify KoKey PIN successfully!", MSG_LAYOUT_OK},
    {0, 7, "Operation success!", MSG_LAYOUT_OK},
    {0x60606002, 0,
     "Initialization will cause any business dependent on certificate to fail. Continue or not?",
     MSG_LAYOUT_YES_NO},
    {0x0A0B0C0D, 0, "Unknown error, error code: 0x0a0b0c0d!", MSG_LAYOUT_OK},
    {0xE060300A, 0, "UI error!", MSG_LAYOUT_OK},
    {0xE0603007, 0, "Operation was canceled by user!", MSG_LAYOUT_OK},
    {0xE0603015, 12, "Fingerprint function is not blocked, no need to unblock!", MSG_LAYOUT_OK},
    {0xE0616FFE, 0, "Wrong key pressed!", MSG_LAYOUT_OK},
};

TEST(MessageText, ByCodeAndParameter)
{
    CConfig config;
    ASSERT_TRUE(config.IsOpen());
    // The expected texts are the English ones, so the language is fixed before the first lookup.
    config.SetLanguage(KO_LANG_EN);
    for (const Case &c : kCases) {
        const MessageChoice m = ParseMessage(c.msgId, c.param, &config);
        EXPECT_EQ(m.text, c.text) << std::hex << c.msgId << " " << c.param;
        EXPECT_EQ(m.layout, c.layout) << std::hex << c.msgId;
    }
}

TEST(MessageText, ConfiguredTextIsNeverAFormat)
{
    EXPECT_EQ(FormatConfigured("%ds left", 29), "29s left");
    EXPECT_EQ(FormatConfigured("code 0x%08x!", 0xAB), "code 0x000000ab!");
    // printf would take 5 as a pointer for %s and %n; here the whole text stays as it is, and even
    // the %d after them is not filled.
    EXPECT_EQ(FormatConfigured("%s %n %d", 5), "%s %n %d"); // only %d / %x are filled
    EXPECT_EQ(FormatConfigured("no number", 5), "no number");
    EXPECT_EQ(FormatConfigured("trailing %", 5), "trailing %");
}

// The press-the-key window's count in its configured text ("%ds left"), first
// shown at the start or after an update and then at each second.
TEST(MessageText, TheCountdownNeverShowsANegativeCount)
{
    CConfig config;
    ASSERT_TRUE(config.IsOpen());
    config.SetLanguage(KO_LANG_EN);
    char format[64] = {};
    ASSERT_EQ(config.GetString(0x00210077, format, sizeof format), KO_R_OK);
    // The strings expected below are built on this format, so a different configured text stops
    // the test here.
    ASSERT_STREQ(format, "%ds left");
    // A fresh Start shows one second less than requested, while a Restart shows the requested
    // number first. A request of 0 must stay at 0 and not wrap round to 0xFFFFFFFF. Large requests
    // are capped at 2147483647, the highest int. For Start the second comes off before the cap:
    // 0x80000000 less one is exactly 2147483647, whereas capping first would show 2147483646.
    struct Case {
        u32 requested;
        bool update;
        const char *shown[3];
    } cases[] = {
        {30, false, {"29s left", "28s left", "27s left"}},
        {1, false, {"0s left", "0s left", "0s left"}},
        {0, false, {"0s left", "0s left", "0s left"}},
        {0xFFFFFFFF, false, {"2147483647s left", "2147483646s left", "2147483645s left"}},
        {0x80000000, false, {"2147483647s left", "2147483646s left", "2147483645s left"}},
        {0x80000001, false, {"2147483647s left", "2147483646s left", "2147483645s left"}},
        {30, true, {"30s left", "29s left", "28s left"}},
        {0, true, {"0s left", "0s left", "0s left"}},
        {0xFFFFFFFF, true, {"2147483647s left", "2147483646s left", "2147483645s left"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.requested << (c.update ? " update" : ""));
        Countdown countdown;
        if (c.update) {
            // Restart is tried on a countdown that already runs; its first number must come from
            // the new request, not from the 5.
            countdown.Start(5);
            countdown.Restart(c.requested);
        } else {
            countdown.Start(c.requested);
        }
        // Each Next() gives the number to show and moves on, so the order of these calls is the
        // order of the seconds. Once at 0 it stays there.
        for (const char *shown : c.shown)
            EXPECT_EQ(FormatConfigured(format, countdown.Next()), shown);
    }
}

} // namespace
