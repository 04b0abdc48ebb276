// The opening handshakes refused before libwebsockets upgrades them, as a
// table of what a request carries against the status it gets.
#include <gtest/gtest.h>

#include "opening_handshake.h"

namespace {

using ko::ws::OpeningRefusal;
using ko::ws::OpeningRequest;

// Baseline that must itself pass with status 0. Each row of the table starts from it, so a refusal
// can be put down to what that row changed.
OpeningRequest Usual()
{
    OpeningRequest r;
    r.get = true;
    r.http = "HTTP/1.1";
    r.host = "127.0.0.1:8666";
    r.upgrade = "websocket";
    r.connection = "Upgrade";
    // 24 Base64 characters: five full groups of 3 bytes and a last one with two pads, 5 * 3 + 1 =
    // 16 bytes, the length RFC 6455 asks of the nonce.
    r.key = "dGhlIHNhbXBsZSBub25jZQ==";
    r.version = "13";
    return r;
}

struct Case {
    const char *what;
    // Edits the request in place. A plain function pointer, so the lambdas in the table cannot
    // capture anything.
    void (*change)(OpeningRequest &);
    // The expected result of OpeningRefusal: 0 when the request is let through, otherwise the HTTP
    // status of the refusal.
    int status;
};

const Case kCases[] = {
    {"the usual request", [](OpeningRequest &) {}, 0},
    {"HTTP/2.0", [](OpeningRequest &r) { r.http = "HTTP/2.0"; }, 0},
    {"Upgrade in capitals", [](OpeningRequest &r) { r.upgrade = "WebSocket"; }, 0},
    {"Connection listing more", [](OpeningRequest &r) { r.connection = "keep-alive, upgrade"; }, 0},
    {"version with spaces", [](OpeningRequest &r) { r.version = " 13 "; }, 0},
    {"not GET", [](OpeningRequest &r) { r.get = false; }, 400},
    {"HTTP/1.0", [](OpeningRequest &r) { r.http = "HTTP/1.0"; }, 400},
    {"no HTTP version", [](OpeningRequest &r) { r.http = ""; }, 400},
    {"HTTP/1.1 with more", [](OpeningRequest &r) { r.http = "HTTP/1.1x"; }, 400},
    {"no Host", [](OpeningRequest &r) { r.host = ""; }, 400},
    {"Upgrade to another protocol", [](OpeningRequest &r) { r.upgrade = "h2c"; }, 400},
    {"Connection without Upgrade", [](OpeningRequest &r) { r.connection = "keep-alive"; }, 400},
    {"Connection naming upgrades", [](OpeningRequest &r) { r.connection = "upgrades"; }, 400},
    {"no key", [](OpeningRequest &r) { r.key = ""; }, 400},
    {"key of 15 bytes", [](OpeningRequest &r) { r.key = "dGhlIHNhbXBsZSBub25jZQ="; }, 400},
    {"key without pads", [](OpeningRequest &r) { r.key = "dGhlIHNhbXBsZSBub25jZQAA"; }, 400},
    {"key with a letter outside Base64",
     [](OpeningRequest &r) { r.key = "dGhlIHNhbXBsZSBub25jZ*=="; }, 400},
    {"no version", [](OpeningRequest &r) { r.version = ""; }, 400},
    {"version 8", [](OpeningRequest &r) { r.version = "8"; }, 426},
    {"versions listed", [](OpeningRequest &r) { r.version = "13, 8"; }, 426},
    {"version 8 and no key",
     [](OpeningRequest &r) {
         // Two faults at once pin the precedence: version 8 alone gets 426 and a missing key alone
         // 400, so 400 here means the key outranks the version.
         r.version = "8";
         r.key = "";
     },
     400},
};

TEST(OpeningHandshake, Table)
{
    for (const Case &c : kCases) {
        // A fresh request for each row, so one row's change cannot leak into the next.
        OpeningRequest request = Usual();
        c.change(request);
        EXPECT_EQ(OpeningRefusal(request), c.status) << c.what;
    }
}

} // namespace
