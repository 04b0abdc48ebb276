/*
 * Judges a WebSocket upgrade request from header values already parsed out of it. OpeningRefusal
 * runs the helpers in one condition: a malformed handshake is settled first, and only a
 * well-formed one has its protocol version compared. The helpers work on views into the caller's
 * strings, which must stay alive during the call.
 */
#include "opening_handshake.h"

#include <cctype>

namespace ko {
namespace ws {

namespace {

bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

/* Whether a comma-separated header value lists the token, in any case. */
bool Lists(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // Only a whole element counts: "keep-alive, Upgrade" is cut at the comma, and the second
        // round matches once the blank is trimmed.
        if (SameLetters(Trimmed(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

/* Reads decimal digits (at most four) at the front of text. */
bool Number(std::string_view &text, unsigned &value)
{
    size_t n = 0;
    value = 0;
    // Four digits keep value at 9999 or less, so it cannot overflow; a fifth stays in text, where
    // Http11OrLater refuses it.
    while (n < text.size() && n < 4 && std::isdigit(static_cast<unsigned char>(text[n])))
        value = value * 10 + static_cast<unsigned>(text[n++] - '0');
    text.remove_prefix(n);
    return n != 0;
}

/* "HTTP/major.minor" of version 1.1 or later. */
bool Http11OrLater(std::string_view http)
{
    if (http.substr(0, 5) != "HTTP/")
        return false;
    http.remove_prefix(5);
    unsigned major = 0, minor = 0;
    if (!Number(http, major) || http.empty() || http.front() != '.')
        return false;
    http.remove_prefix(1);
    if (!Number(http, minor) || !http.empty())
        return false;
    return major > 1 || (major == 1 && minor >= 1);
}

bool Base64Letter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

/* Sixteen bytes in Base64: 22 letters and two pads. */
bool SixteenBytesBase64(std::string_view key)
{
    key = Trimmed(key);
    // The length is tested first, which keeps substr(22) and the loop's indexes in range.
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    for (size_t i = 0; i < 22; ++i)
        if (!Base64Letter(key[i]))
            return false;
    return true;
}

} // namespace

int OpeningRefusal(const OpeningRequest &request)
{
    if (!request.get || !Http11OrLater(request.http) || Trimmed(request.host).empty() ||
        !Lists(request.upgrade, "websocket") || !Lists(request.connection, "Upgrade") ||
        !SixteenBytesBase64(request.key) || Trimmed(request.version).empty())
        return 400;
    // A missing version has already got 400 above. The comparison is of text, so "8" and "013"
    // both get 426.
    if (Trimmed(request.version) != kWebSocketVersion)
        return 426;
    return 0;
}

} // namespace ws
} // namespace ko
