// The new-PIN pattern rules as a table, and the message of each judgement.
#include <gtest/gtest.h>

#include "ko/runtime.h"
#include "pin_validater.h"

namespace {

// One row: the three PIN entries handed to Validate and the single judgement expected.
struct Case {
    const char *oldPin;
    const char *newPin;
    const char *confirm;
    EnValidateResult expected;
};

// Runs count from six neighbouring characters on, wherever they start: a109876 holds 1, 0, 9, 8,
// 7, 6 after its first letter, while 12345x stops at five. Repeats must be adjacent as well, so
// ab11111x1 passes with six ones of which only five touch. The mismatch rows differ in length both
// ways and in the last character, so comparing just the shorter length would not do. Likewise
// k3y9m, a mere prefix of the new PIN, does not count as the same old PIN.
const Case kCases[] = {
    {"", "123456", "123456", VALIDATE_CONSECUTIVE_CHARS},
    {"", "789012", "789012", VALIDATE_CONSECUTIVE_CHARS}, // through 9 to 0
    {"", "xyzabc", "xyzabc", VALIDATE_CONSECUTIVE_CHARS}, // through z to a
    {"", "XYZABC", "XYZABC", VALIDATE_CONSECUTIVE_CHARS},
    {"", "654321", "654321", VALIDATE_CONSECUTIVE_CHARS},
    {"", "a109876", "a109876", VALIDATE_CONSECUTIVE_CHARS},   // descending through 0 to 9
    {"", "q!\"#$%&", "q!\"#$%&", VALIDATE_CONSECUTIVE_CHARS}, // punctuation climbs too
    {"", "12345x", "12345x", VALIDATE_OK},                    // a run needs six
    {"", "a12345", "a12345", VALIDATE_OK},
    {"", "777777", "777777", VALIDATE_REPEATED_CHARS},
    {"", "ab11111x1", "ab11111x1", VALIDATE_OK},
    {"", "zq333333", "zq333333", VALIDATE_REPEATED_CHARS},
    {"", "135790", "135790", VALIDATE_OK},        // digits only are allowed by the shipped setting
    {"", "abc123", "abc1234", VALIDATE_MISMATCH}, // a prefix of the confirmation
    {"", "abc1234", "abc123", VALIDATE_MISMATCH},
    {"", "k3y9m2", "k3y9m3", VALIDATE_MISMATCH},
    {"k3y9m2", "k3y9m2", "k3y9m2", VALIDATE_SAME_AS_OLD},
    {"k3y9m", "k3y9m2", "k3y9m2", VALIDATE_OK},
    {"", "", "", VALIDATE_SAME_AS_OLD}, // an empty new PIN equals the empty old one
};

TEST(PinRules, Table)
{
    // One validater judges all rows, so no result may depend on the PINs judged before it.
    CPinValidater v;
    for (const Case &c : kCases)
        EXPECT_EQ(v.Validate(c.oldPin, c.newPin, c.confirm), c.expected)
            << c.oldPin << " / " << c.newPin << " / " << c.confirm;
}

// The rules one by one, on both sides of the limit of six: five characters in a row fail to
// trigger a rule, six trigger it, also across the wrap from 9 to 0 or from a to z.
TEST(PinRules, SingleRules)
{
    CPinValidater v;
    EXPECT_FALSE(v.AreThereAscendingConsecutiveCharsFromBegin("12345"));
    EXPECT_TRUE(v.AreThereAscendingConsecutiveCharsFromBegin("890123"));
    EXPECT_TRUE(v.AreThereDescendingConsecutiveCharsFromBegin("cbazyx"));
    EXPECT_FALSE(v.AreThereSameAdjacentCharsFromBegin("aaaaa"));
    // The repeated run begins at the third character here, so this rule has to look beyond the
    // start of the text.
    EXPECT_TRUE(v.AreThereSameAdjacentChars("xyaaaaaa"));
    EXPECT_TRUE(CPinValidater::IsOnlyCharsOrNumbers(""));
    EXPECT_TRUE(CPinValidater::IsOnlyCharsOrNumbers("AbCd"));
    EXPECT_TRUE(CPinValidater::IsOnlyCharsOrNumbers("0987"));
    // True means a single class, all letters or all digits; a mixture is false, and the empty text
    // above counts as true.
    EXPECT_FALSE(CPinValidater::IsOnlyCharsOrNumbers("a1"));
    // A null PIN gets a judgement of its own instead of being read.
    EXPECT_EQ(v.Validate(nullptr), VALIDATE_INVALID);
}

TEST(PinRules, MessagesComeFromTheConfigurationStore)
{
    CConfig config;
    ASSERT_TRUE(config.IsOpen());
    config.SetLanguage(KO_LANG_EN);
    char text[1024];
    ValidateResultToMsgString(VALIDATE_MISMATCH, text, sizeof text, &config);
    EXPECT_STREQ(text, "New PIN inconsistent, please input again!");
    ValidateResultToMsgString(VALIDATE_SAME_AS_OLD, text, sizeof text, &config);
    EXPECT_STREQ(text, "New PIN can not be the same as original PIN, please input again!");
    ValidateResultToMsgString(VALIDATE_OK, text, sizeof text, &config);
    // The buffer still holds the previous message, so an empty result shows that the function
    // clears it when there is nothing to say.
    EXPECT_STREQ(text, "");
    // Shipped setting 1: no text for the one-class judgement.
    ValidateResultToMsgString(VALIDATE_ONLY_DIGITS_OR_LETTERS, text, sizeof text, &config);
    EXPECT_STREQ(text, "");
    ValidateResultToMsgString(VALIDATE_CONSECUTIVE_CHARS, text, sizeof text, &config);
    // Only a part of this message is compared, so the rest of its wording may change without
    // failing the test.
    EXPECT_NE(strstr(text, "consecutive chars"), nullptr);
}

} // namespace
