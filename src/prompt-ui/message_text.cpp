/*
 * Chooses the text and buttons of a message box from a code and its parameter, and counts down the
 * seconds of another window. ParseMessage first tries the codes that need a rule of their own,
 * then searches a table of fixed pairs, and ends at the text for unknown codes. Texts are read
 * from the configuration by item number, and FormatConfigured puts the number into those that
 * carry one. Countdown stands apart and keeps its whole state in one atomic.
 */
#include "message_text.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "ko/runtime.h"

namespace {

struct CodeText {
    u32 code;
    u32 item;
};

/* Codes with one text and the single OK button. */
const CodeText kCodes[] = {
    {0x60606001, 0x00210051}, {0xE0600001, 0x00010023}, {0xE0600002, 0x00010024},
    {0xE0600003, 0x00010025}, {0xE0600004, 0x00010026}, {0xE0602001, 0x00010026},
    {0xE0600005, 0x00010027}, {0xE0602002, 0x00010027}, {0xE0600006, 0x00010028},
    {0xE0600007, 0x00010029}, {0xE0601004, 0x00010029}, {0xE0602000, 0x00010029},
    {0xE0603004, 0x00010029}, {0xE0600008, 0x0001002B}, {0xE0603107, 0x0001002B},
    {0xE0601000, 0x0001002C}, {0xE0601001, 0x0001002D}, {0xE0616FF2, 0x0001002D},
    {0xE0601002, 0x0001002E}, {0xE0603000, 0x0001002E}, {0xE0601003, 0x0001002F},
    {0xE0603108, 0x0001002F}, {0xE0601005, 0x00010030}, {0xE0601006, 0x00010031},
    {0xE0601007, 0x00010032}, {0xE0601008, 0x00010033}, {0xE0603002, 0x00010034},
    {0xE0603003, 0x00010035}, {0xE0603005, 0x00010036}, {0xE0603007, 0x0001002A},
    {0xE0603008, 0x00010037}, {0xE0603009, 0x00010038}, {0xE060300A, 0x00010039},
    {0xE0603100, 0x0001003A}, {0xE0603102, 0x0001003B}, {0xE0603103, 0x0001003D},
    {0xE0603104, 0x0001003E}, {0xE0603105, 0x0001003F}, {0xE0603106, 0x00010040},
    {0xE0603109, 0x00010041}, {0xE0606000, 0x00010046}, {0xE061FFFF, 0x00010045},
    {0xE0602003, 0x00010026}, // a data length no command of the card carries
};

/* Success texts by parameter (message code 0). */
const CodeText kSuccess[] = {
    {1, 0x0001001D}, {2, 0x0001001E}, {3, 0x0001001F},  {4, 0x00010020},  {5, 0x00010022},
    {6, 0x00010021}, {9, 0x00010053}, {10, 0x00010057}, {11, 0x00010055}, {12, 0x0021012E},
};

constexpr u32 kUnknownItem = 0x00010048;
constexpr u32 kFingerprint = 11;

// A null config or a failed lookup gives an empty text; found tells that apart from an item
// configured as empty, so that a caller can fall back to another item.
std::string Get(CConfig *config, u32 item, bool *found = nullptr)
{
    char buffer[1024] = {};
    const bool ok = config && config->GetString(item, buffer, sizeof buffer) == KO_R_OK;
    if (found)
        *found = ok;
    return ok ? buffer : "";
}

// Bits 16 to 23 hold the mark and the low 16 bits the number: 0x000B0003 is a fingerprint count of
// 3.
bool FingerprintCount(u32 count) { return ((count >> 16) & 0xFF) == kFingerprint; }

} // namespace

std::string FormatConfigured(const std::string &text, u32 value)
{
    // Just the first '%' is looked at: when no d, x or X follows its digits, the text comes back
    // unchanged, even if a later "%d" would fit.
    const size_t at = text.find('%');
    if (at == std::string::npos || at + 1 >= text.size())
        return text;
    size_t end = at + 1;
    while (end < text.size() &&
           (isdigit(static_cast<unsigned char>(text[end])) || text[end] == '0'))
        ++end;
    if (end >= text.size())
        return text;
    const char conv = text[end];
    // With "%08X" the width is "08" and conv 'X', so the value 0x1F becomes "0000001F"; 'd'
    // ignores the width.
    const std::string width = text.substr(at + 1, end - at - 1);
    char number[32];
    if (conv == 'd')
        snprintf(number, sizeof number, "%d", static_cast<int>(value));
    else if (conv == 'x' || conv == 'X')
        snprintf(number, sizeof number, conv == 'x' ? "%0*x" : "%0*X",
                 width.empty() ? 0 : atoi(width.c_str()), value);
    else
        return text;
    return text.substr(0, at) + number + text.substr(end + 1);
}

void Countdown::Set(u32 seconds)
{
    m_left.store(seconds > static_cast<u32>(INT_MAX) ? static_cast<u32>(INT_MAX) : seconds);
}

u32 Countdown::Next()
{
    // A failed exchange reloads n, so the step is retried from the newest count. The value before
    // the step is returned: after Start(3) the calls give 2, 1, 0, 0.
    u32 n = m_left.load();
    // A restart meanwhile wins over this step down.
    while (n > 0 && !m_left.compare_exchange_weak(n, n - 1)) {
    }
    return n;
}

MessageChoice ParseMessage(u32 msgId, u32 param, CConfig *config)
{
    u32 code = msgId;
    u32 count = param;
    // The low digit of these codes is the count and replaces param: 0xE06163C2 goes on as
    // 0xE06163CF with count 2. 0xE06163CF itself has no count in its digit and keeps param.
    if (code >= 0xE06163C0 && code <= 0xE06163CF && (code & 0xF) != 0xF && param != kFingerprint) {
        count = code & 0xF;
        code = 0xE06163CF;
    }
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "GUImessage::ParseMessage enter, u4MsgId = %08X",
            code);
    if (code == 0) {
        for (const CodeText &s : kSuccess)
            if (s.code == param)
                return {Get(config, s.item), MSG_LAYOUT_OK};
        return {Get(config, 0x0001004C), MSG_LAYOUT_OK};
    }
    if (code == 0x60606002)
        return {Get(config, 0x00010022), MSG_LAYOUT_YES_NO};
    if (code == 0xE0603015)
        return {Get(config, param == 12 ? 0x0021012C : 0x00010059), MSG_LAYOUT_OK};
    // 0xE06163C0 gets here only with param 11, since the step above has rewritten it otherwise.
    if (code == 0xE06163C0 || code == 0xE0616983)
        return {
            Get(config, FingerprintCount(count) || count == kFingerprint ? 0x0001005B : 0x00010049),
            MSG_LAYOUT_OK};
    if (code == 0xE06163CF) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "GUImessage::ParseMessage, u4MsgParam = 0x%08X",
                count);
        // Tested before the plain counts, because the mark makes even a fingerprint count of 0 a
        // nonzero number.
        if (FingerprintCount(count))
            return {FormatConfigured(Get(config, 0x0001005A), count & 0xFFFF), MSG_LAYOUT_YES_NO};
        if (count == 0)
            return {Get(config, 0x00010049), MSG_LAYOUT_OK};
        // The text for a count of 1 is optional; without it the general text is used, with the
        // number 1 and the yes/no buttons.
        if (count == 1) {
            bool found = false;
            std::string one = Get(config, 0x0001004D, &found);
            if (found)
                return {one, MSG_LAYOUT_OK};
        }
        return {FormatConfigured(Get(config, 0x00010043), count), MSG_LAYOUT_YES_NO};
    }
    if (code == 0xE0616FFE) {
        bool found = false;
        std::string text = Get(config, 0x00010047, &found);
        if (found)
            return {text, MSG_LAYOUT_OK};
    }
    for (const CodeText &c : kCodes)
        if (c.code == code)
            return {Get(config, c.item), MSG_LAYOUT_OK};
    return {FormatConfigured(Get(config, kUnknownItem), code), MSG_LAYOUT_OK};
}
