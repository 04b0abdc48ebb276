// A client's bytes as libwebsockets reads them, cut into reads anywhere:
// the handshake handed over up to its blank line, and the frames that fail
// a connection found wherever a read ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_stream.h"

namespace {

using ko::ws::ClientStream;
using ko::ws::IsUtf8;
using Phase = ClientStream::Phase;

const unsigned char *Bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

std::string Frame(const std::string &payload, unsigned opcode = 0x1, bool masked = true)
{
    std::string f(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    const char bit = masked ? '\x80' : '\0';
    if (n < 126) {
        f += static_cast<char>(bit | static_cast<char>(n));
    } else if (n < 65536) {
        f += static_cast<char>(bit | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(bit | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>(static_cast<unsigned long long>(n) >> (8 * i));
    }
    if (!masked)
        return f + payload;
    const char key[4] = {'\x5a', '\x01', '\x7f', '\x33'};
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i)
        f += static_cast<char>(payload[i] ^ key[i & 3]);
    return f;
}

// Frames of the stream in reads cut at each position: the bytes handed on
// in all, and the stream's failure status.
struct Outcome {
    size_t handed;
    unsigned code;
};
std::vector<Outcome> EveryCut(const std::string &stream)
{
    std::vector<Outcome> out;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ClientStream s;
        s.Upgraded();
        size_t handed = s.FramesRead(Bytes(stream), cut);
        if (s.phase() != Phase::Failed)
            handed += s.FramesRead(Bytes(stream) + cut, stream.size() - cut);
        out.push_back({handed, s.failure().code});
    }
    return out;
}

TEST(ClientStream, HandshakeHandedUpToItsBlankLine)
{
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string frame = Frame("{}");
    const std::string sent = request + frame;
    for (size_t cut = 1; cut < request.size(); ++cut) {
        ClientStream s;
        // What one read may take of the first part, then of the rest.
        const size_t first = s.HandshakeRoom(Bytes(sent), cut);
        ASSERT_EQ(first, cut) << cut;
        s.HandshakeRead(Bytes(sent), first);
        ASSERT_EQ(s.phase(), Phase::Handshake) << cut;
        const size_t second = s.HandshakeRoom(Bytes(sent) + cut, sent.size() - cut);
        EXPECT_EQ(cut + second, request.size()) << cut;
        s.HandshakeRead(Bytes(sent) + cut, second);
        EXPECT_EQ(s.phase(), Phase::Http) << cut;
    }
}

TEST(ClientStream, RequestEndsWhereLibwebsocketsEndsIt)
{
    // Lines end with "\r\n" or "\n"; an empty line ends the request, a
    // carriage return alone ends nothing.
    const struct {
        const char *request;
        const char *after;
    } cases[] = {
        {"GET / HTTP/1.1\r\nA: b\r\n\r\n", "\x81"},
        {"GET / HTTP/1.1\nA: b\n\n", "\x81"},
        {"GET / HTTP/1.1\nA: b\r\n\n", "\x81"},
        {"GET / HTTP/1.1\r\nA: b\n\r\n", "\r\n"},
        {"GET / HTTP/1.1\r\nA: b\r\n\r\r\nC: d\r\n\r\n", "rest"},
    };
    for (const auto &c : cases) {
        const std::string request = c.request, sent = request + c.after;
        ClientStream s;
        EXPECT_EQ(s.HandshakeRoom(Bytes(sent), sent.size()), request.size()) << request;
    }
}

TEST(ClientStream, HttpAndFramesPassedWhole)
{
    ClientStream s;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    s.HandshakeRead(Bytes(request), request.size());
    const std::string unmasked = Frame("x", 0x1, false);
    // Not a WebSocket (yet): not looked at.
    EXPECT_EQ(s.FramesRead(Bytes(unmasked), unmasked.size()), unmasked.size());
    s.Upgraded();
    const std::string frames = Frame("{}") + Frame(std::string(300, 'a')) +
                               Frame(std::string(70000, 'b'), 0x2) + Frame("", 0x9);
    EXPECT_EQ(s.FramesRead(Bytes(frames), frames.size()), frames.size());
    EXPECT_EQ(s.phase(), Phase::Frames);
}

// Everything before the failing frame is handed on, the failing frame
// never whole: a read may end inside it before it shows what is wrong
// (after an unmasked frame's first byte, before a close's last one).
TEST(ClientStream, UnmaskedFrameFailsWhereverTheReadEnds)
{
    const std::string before = Frame("{}") + Frame(std::string(200, 'a'), 0x0) + Frame("p", 0xA);
    const std::string stream = before + Frame("{\"Type\":\"koKeyNew\"}", 0x1, false) + Frame("{}");
    for (const Outcome &o : EveryCut(stream)) {
        EXPECT_GE(o.handed, before.size());
        EXPECT_LE(o.handed, before.size() + 1);
        EXPECT_EQ(o.code, 1002u);
    }
}

TEST(ClientStream, CloseReasonNotUtf8FailsWhereverTheReadEnds)
{
    const std::string before = Frame("{}") + Frame("\x03\xe8ok", 0x8);
    const std::string close = Frame("\x03\xe8 \xc3\x28", 0x8);
    for (const Outcome &o : EveryCut(before + close + Frame("{}"))) {
        EXPECT_GE(o.handed, before.size());
        EXPECT_LT(o.handed, before.size() + close.size());
        EXPECT_EQ(o.code, 1007u);
    }
    // A status alone, or a reason in UTF-8, is sound.
    for (const Outcome &o : EveryCut(Frame("\x03\xe8", 0x8) + Frame("\x03\xe8 f\xc3\xbcr", 0x8)))
        EXPECT_EQ(o.code, 0u);
}

TEST(ClientStream, CloseBodyOfOneByteFailsWhereverTheReadEnds)
{
    const std::string before = Frame("{}") + Frame("\x03\xe8", 0x8);
    const std::string close = Frame("\x03", 0x8);
    for (const Outcome &o : EveryCut(before + close + Frame("{}"))) {
        EXPECT_GE(o.handed, before.size());
        EXPECT_LT(o.handed, before.size() + close.size());
        EXPECT_EQ(o.code, 1002u);
    }
}

// Where the next read must end so that libwebsockets sees the requests
// before a close without the close: at the close's first byte, wherever
// the read before ended, whatever bytes the payloads before it hold.
TEST(ClientStream, ReadEndsWhereACloseStarts)
{
    const std::string masks = Frame("\x88\x82\x88") + Frame(std::string(300, '\x88'), 0x2);
    const struct {
        const char *what;
        std::string before, rest;
        size_t expected; /* how much of what follows before may be read */
    } cases[] = {
        {"close behind requests", Frame("{}") + masks, Frame("\x03\xe8", 0x8) + Frame("{}"), 0},
        {"close behind a ping", Frame("p", 0x9), Frame("", 0x8), 0},
        {"close between fragments", Frame("{", 0x1) + Frame("}", 0x0), Frame("", 0x8), 0},
        {"no close", Frame("{}") + masks, Frame("{}"), std::string::npos},
        {"failing frame first", Frame("{}"), Frame("x", 0x1, false) + Frame("", 0x8),
         std::string::npos},
    };
    for (const auto &c : cases) {
        const std::string stream = c.before + c.rest;
        for (size_t cut = 0; cut <= c.before.size(); ++cut) {
            ClientStream s;
            s.Upgraded();
            ASSERT_EQ(s.FramesRead(Bytes(stream), cut), cut) << c.what << " " << cut;
            const size_t left = stream.size() - cut;
            const size_t room = s.BeforeClose(Bytes(stream) + cut, left);
            EXPECT_EQ(room, c.expected == std::string::npos ? left : c.before.size() - cut)
                << c.what << " " << cut;
            // Only looked at: the stream reads on as one never looked at.
            ClientStream fresh;
            fresh.Upgraded();
            fresh.FramesRead(Bytes(stream), cut);
            EXPECT_EQ(s.FramesRead(Bytes(stream) + cut, room),
                      fresh.FramesRead(Bytes(stream) + cut, room))
                << c.what << " " << cut;
            EXPECT_EQ(s.failure().code, fresh.failure().code) << c.what << " " << cut;
        }
    }
}

TEST(ClientStream, NothingHandedAfterFailure)
{
    ClientStream s;
    s.Upgraded();
    const std::string bad = Frame("x", 0x1, false);
    EXPECT_EQ(s.FramesRead(Bytes(bad), bad.size()), 0u);
    const std::string good = Frame("{}");
    EXPECT_EQ(s.FramesRead(Bytes(good), good.size()), 0u);
    EXPECT_EQ(s.phase(), Phase::Failed);
    EXPECT_STREQ(s.failure().reason, "frame not masked");
}

TEST(IsUtf8, Table)
{
    const struct {
        const char *text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},         // U+00E9
        {"\xe2\x82\xac", true},     // U+20AC
        {"\xf0\x9f\x98\x80", true}, // U+1F600
        {"\xef\xbf\xbf", true},     // U+FFFF
        {"\xf4\x8f\xbf\xbf", true}, // U+10FFFF
        {"\xed\x9f\xbf", true},     // U+D7FF, before the surrogates
        {"\xff", false},
        {"\x80", false},             // continuation without a lead
        {"\xc0\xaf", false},         // overlong '/'
        {"\xc1\xbf", false},         // overlong
        {"\xe0\x9f\xbf", false},     // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false}, // overlong four-byte form
        {"\xed\xa0\x80", false},     // U+D800, a surrogate
        {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xc3", false}, // cut short
        {"\xe2\x82", false},
        {"\xe2\x28\xa1", false},     // second byte no continuation
        {"\xf0\x9f\x98\x28", false}, // last byte no continuation
    };
    for (const auto &c : cases) {
        const std::string text(c.text);
        EXPECT_EQ(IsUtf8(Bytes(text), text.size()), c.utf8) << testing::PrintToString(text);
    }
}

} // namespace
