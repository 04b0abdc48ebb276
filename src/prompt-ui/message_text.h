/* The text and button layout of a message box, chosen by a result or
 * message code and its parameter. */
#pragma once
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
