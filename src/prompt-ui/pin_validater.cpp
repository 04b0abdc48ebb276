/*
 * Judges a new PIN by its patterns, reports the first rule it breaks, and finds the message for
 * that judgement. The pattern tests share RunFromBegin, which looks for a run at the start of a
 * text; the wider tests repeat it from each later character. The three-argument Validate compares
 * the entries with each other before it applies the pattern rules.
 */
#include "pin_validater.h"

#include <string.h>

#include "ko/runtime.h"

namespace {

/* b follows a by one, ascending, with the wraps 9->0, z->a, Z->A. */
bool StepsUp(unsigned char a, unsigned char b)
{
    // The sum is an int, so byte 255 does not wrap to 0. "890123" is a full ascending run through
    // the wrap from 9 to 0.
    return b == a + 1 || (a == '9' && b == '0') || (a == 'z' && b == 'a') || (a == 'Z' && b == 'A');
}

bool StepsDown(unsigned char a, unsigned char b) { return StepsUp(b, a); }

template <class Step>
bool RunFromBegin(const char *text, int run, Step step)
{
    // Keeps the loop inside the string, and ends the callers' search once fewer than run
    // characters are left. A run of 6 takes 5 steps.
    if (static_cast<int>(strlen(text)) < run)
        return false;
    for (int i = 1; i < run; ++i)
        if (!step(static_cast<unsigned char>(text[i - 1]), static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

u32 AllowSingleClass(u32 defaultValue)
{
    CConfig config;
    u32 language = 0;
    config.GetProductLanguage(&language);
    config.SetLanguage(language);
    return config.GetU4(KO_CFG_ID_PIN_ALLOW_SINGLE_CLASS, defaultValue);
}

} // namespace

bool CPinValidater::AreThereAscendingConsecutiveCharsFromBegin(const char *text) const
{
    return RunFromBegin(text, m_run, StepsUp);
}

bool CPinValidater::AreThereDescendingConsecutiveCharsFromBegin(const char *text) const
{
    return RunFromBegin(text, m_run, StepsDown);
}

bool CPinValidater::AreThereConsecutiveChars(const char *text) const
{
    // Tried from each position, so a run in the middle counts too: "x123456" matches from its
    // second character.
    for (const char *p = text; *p; ++p)
        if (AreThereAscendingConsecutiveCharsFromBegin(p) ||
            AreThereDescendingConsecutiveCharsFromBegin(p))
            return true;
    return false;
}

bool CPinValidater::AreThereSameAdjacentCharsFromBegin(const char *text) const
{
    return RunFromBegin(text, m_run, [](unsigned char a, unsigned char b) { return a == b; });
}

bool CPinValidater::AreThereSameAdjacentChars(const char *text) const
{
    for (const char *p = text; *p; ++p)
        if (AreThereSameAdjacentCharsFromBegin(p))
            return true;
    return false;
}

bool CPinValidater::IsOnlyCharsOrNumbers(const char *text)
{
    // An empty text leaves both true and so counts as a single class; one character outside A-Z,
    // a-z and 0-9 makes both false.
    bool letters = true, digits = true;
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        digits = digits && c >= '0' && c <= '9';
    }
    return letters || digits;
}

EnValidateResult CPinValidater::Validate(const char *pin) const
{
    if (!pin)
        return VALIDATE_INVALID;
    // The order decides which judgement is reported: "123456" breaks this rule and the next, and
    // gets this answer when the setting reads 0.
    if (AllowSingleClass(1) == 0 && IsOnlyCharsOrNumbers(pin))
        return VALIDATE_ONLY_DIGITS_OR_LETTERS;
    if (AreThereConsecutiveChars(pin))
        return VALIDATE_CONSECUTIVE_CHARS;
    if (AreThereSameAdjacentChars(pin))
        return VALIDATE_REPEATED_CHARS;
    return VALIDATE_OK;
}

EnValidateResult CPinValidater::Validate(const char *oldPin, const char *newPin,
                                         const char *confirm) const
{
    if (!oldPin || !newPin || !confirm)
        return VALIDATE_INVALID;
    const size_t n = strlen(newPin);
    // Lengths are compared first, so memcmp reads neither string past its end. A wrong
    // confirmation is reported even when the new PIN also equals the old one.
    if (strlen(confirm) != n || memcmp(newPin, confirm, n) != 0)
        return VALIDATE_MISMATCH;
    if (strlen(oldPin) != n || memcmp(newPin, oldPin, n) != 0)
        return Validate(newPin);
    return VALIDATE_SAME_AS_OLD;
}

void ValidateResultToMsgString(EnValidateResult result, char *buffer, u32 size, CConfig *config)
{
    if (!buffer || size == 0)
        return;
    // Judgements without a message, VALIDATE_OK among them, leave the buffer as this empty string.
    buffer[0] = '\0';
    u32 item = 0;
    switch (result) {
    case VALIDATE_INVALID:
        item = 0x00210089;
        break;
    case VALIDATE_CONSECUTIVE_CHARS:
        item = 0x0021008A;
        break;
    case VALIDATE_CONSECUTIVE_NUMBERS:
        item = 0x0021008B;
        break;
    case VALIDATE_CONSECUTIVE_LETTERS:
        item = 0x0021008C;
        break;
    case VALIDATE_REPEATED_CHARS:
        item = 0x0021008D;
        break;
    case VALIDATE_REPEATED_NUMBERS:
        item = 0x0021008E;
        break;
    case VALIDATE_REPEATED_LETTERS:
        item = 0x0021008F;
        break;
    case VALIDATE_SAME_AS_OLD:
        item = 0x00210092;
        break;
    case VALIDATE_MISMATCH:
        item = 0x00210093;
        break;
    // Has a message only while the setting forbids a single class; otherwise item stays 0 and the
    // text empty.
    case VALIDATE_ONLY_DIGITS_OR_LETTERS:
        if (config && config->GetU4(KO_CFG_ID_PIN_ALLOW_SINGLE_CLASS, 0) == 0)
            item = 0x00210091;
        break;
    default:
        break;
    }
    // Whatever a failed lookup left in the buffer is dropped.
    if (item && config && config->GetString(item, buffer, size) != KO_R_OK)
        buffer[0] = '\0';
}
