// The message box's text and buttons by code and parameter, as a table.
#include <gtest/gtest.h>

#include "ko/runtime.h"
#include "message_text.h"

namespace {

struct Case {
    u32 msgId;
    u32 param;
    const char *text;
    u32 layout;
};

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
    EXPECT_EQ(FormatConfigured("%s %n %d", 5), "%s %n %d"); // only %d / %x are filled
    EXPECT_EQ(FormatConfigured("no number", 5), "no number");
    EXPECT_EQ(FormatConfigured("trailing %", 5), "trailing %");
}

} // namespace
