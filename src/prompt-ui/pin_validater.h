/* The pattern rules a new PIN is judged by before a new-PIN dialog hands it
 * back, and the message text of each judgement. */
#pragma once
#include "ko/prompt_server.h"

enum EnValidateResult : u32 {
    VALIDATE_INVALID = 0,
    VALIDATE_OK = 1,
    VALIDATE_CONSECUTIVE_CHARS = 2,
    VALIDATE_CONSECUTIVE_NUMBERS = 3,
    VALIDATE_CONSECUTIVE_LETTERS = 4,
    VALIDATE_REPEATED_CHARS = 5,
    VALIDATE_REPEATED_NUMBERS = 6,
    VALIDATE_REPEATED_LETTERS = 7,
    VALIDATE_SAME_AS_OLD = 10,
    VALIDATE_MISMATCH = 11,
    VALIDATE_ONLY_DIGITS_OR_LETTERS = 12,
};

/* Settings the rules and the dialogs read. */
#define KO_CFG_ID_PIN_ALLOW_SINGLE_CLASS 0x00220005u
#define KO_CFG_ID_PIN_ALLOW_WEAK 0x00220008u

class CPinValidater {
public:
    EnValidateResult Validate(const char *pin) const;
    EnValidateResult Validate(const char *oldPin, const char *newPin, const char *confirm) const;

    bool AreThereConsecutiveChars(const char *text) const;
    bool AreThereAscendingConsecutiveCharsFromBegin(const char *text) const;
    bool AreThereDescendingConsecutiveCharsFromBegin(const char *text) const;
    bool AreThereSameAdjacentChars(const char *text) const;
    bool AreThereSameAdjacentCharsFromBegin(const char *text) const;
    static bool IsOnlyCharsOrNumbers(const char *text);

private:
    int m_run = 6;
    int m_minDistinct = 3;
};

/* The message of a judgement (empty when it has none). */
void ValidateResultToMsgString(EnValidateResult result, char *buffer, u32 size, CConfig *config);
