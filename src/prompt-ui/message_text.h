/* The text and button layout of a message box, chosen by a result or
 * message code and its parameter. */
#pragma once
#include <atomic>
#include <string>

#include "ko/prompt_server.h"

#define MSG_LAYOUT_OK 0u
#define MSG_LAYOUT_YES_NO 2u

struct MessageChoice {
    std::string text;
    u32 layout;
};

MessageChoice ParseMessage(u32 msgId, u32 param, CConfig *config);
/* The configured text with its first "%d" (or "%x"-family) replaced by value:
 * a text of the table is never used as a printf format. */
std::string FormatConfigured(const std::string &text, u32 value);

/* The seconds the press-the-key window shows: the request's count less one
 * (an update's count as it is) down to 0, where it stays. The texts show a
 * count as "%d", so one past the largest it shows as positive is cut to that
 * one instead of showing negative. */
class Countdown {
public:
    void Start(u32 requested) { Set(requested ? requested - 1 : 0); }
    void Restart(u32 requested) { Set(requested); }
    /* The count to show now; the next call shows one less, down to 0. */
    u32 Next();

private:
    void Set(u32 seconds);
    std::atomic<u32> m_left{0};
};
