// A client's bytes as libwebsockets reads them, cut into reads anywhere:
// the handshake handed over up to its blank line, the frames that fail a
// connection found wherever a read ends, and nothing handed on behind a
// failing frame or the client's close.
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

std::string Frame(const std::string &payload, unsigned opcode = 0x1, bool masked = true,
                  bool final = true)
{
    std::string f(1, static_cast<char>((final ? 0x80 : 0) | opcode));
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

// A frame that leaves more of its message to come.
std::string First(const std::string &payload, unsigned opcode = 0x1)
{
    return Frame(payload, opcode, true, false);
}

// A frame with bits of its first byte set beside the final bit and opcode.
std::string WithBits(std::string frame, unsigned bits)
{
    frame[0] = static_cast<char>(frame[0] | bits);
    return frame;
}

// Frames of the stream in reads cut at each position: the bytes handed on
// in all, and the stream's failure status.
struct Outcome {
    size_t handed;
    unsigned code;
    Phase phase;
};
std::vector<Outcome> EveryCut(const std::string &stream)
{
    std::vector<Outcome> out;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ClientStream s;
        s.Upgraded();
        size_t handed = s.FramesRead(Bytes(stream), cut);
        handed += s.FramesRead(Bytes(stream) + cut, stream.size() - cut);
        out.push_back({handed, s.failure().code, s.phase()});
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
// never whole and nothing behind it: a read may end inside it before it
// shows what is wrong (after an unmasked frame's first byte, before a
// close's last one, before the byte that is not UTF-8).
TEST(ClientStream, FailingFrameFailsWhereverTheReadEnds)
{
    // Requests, a text in fragments with a control frame and a character
    // cut between them, a binary message that is no UTF-8.
    const std::string sound = Frame("{}") + First(std::string(200, 'a') + "\xc3") +
                              Frame("p", 0xA) + Frame("\xa9", 0x0) +
                              Frame(std::string(300, '\xff'), 0x2);
    const std::string text = First("{\"Pin\":\"\xe2\x82");
    const struct {
        const char *what;
        std::string before, bad;
        unsigned code;
    } cases[] = {
        {"unmasked", sound, Frame("{\"Type\":\"koKeyNew\"}", 0x1, false), 1002},
        {"unmasked continuation", sound + text, Frame("\xac\"}", 0x0, false), 1002},
        {"reserved bit 1", sound, WithBits(Frame("{}"), 0x40), 1002},
        {"reserved bit 2", sound, WithBits(Frame("{}"), 0x20), 1002},
        {"reserved bit 3 on a close", sound, WithBits(Frame("\x03\xe8", 0x8), 0x10), 1002},
        {"reserved opcode 3", sound, Frame("{}", 0x3), 1002},
        {"reserved opcode 7", sound, Frame("{}", 0x7), 1002},
        {"reserved opcode B", sound, Frame("", 0xB), 1002},
        {"reserved opcode F", sound, Frame("", 0xF), 1002},
        {"ping of 126 bytes", sound, Frame(std::string(126, 'p'), 0x9), 1002},
        {"close of 126 bytes", sound, Frame("\x03\xe8" + std::string(124, 'r'), 0x8), 1002},
        {"ping fragmented", sound, First("p", 0x9), 1002},
        {"continuation of nothing", sound, Frame("{}", 0x0), 1002},
        {"text inside a text", sound + text, Frame("{}"), 1002},
        {"binary inside a text", sound + text, First("{}", 0x2), 1002},
        {"length beyond 63 bits", sound, std::string("\x81\xff\x80\0\0\0\0\0\0\x01", 10), 1002},
        {"text not UTF-8", sound, Frame("{\"Pin\":\"\xff\"}"), 1007},
        {"surrogate in a text", sound, Frame("\xed\xa0\x80"), 1007},
        {"text not UTF-8 across fragments", sound + text, Frame("\x28\"}", 0x0), 1007},
        {"text ending inside a character", sound + text + Frame("p", 0x9), Frame("", 0x0), 1007},
        {"close reason not UTF-8", sound, Frame("\x03\xe8 \xc3\x28", 0x8), 1007},
        {"close body of one byte", sound, Frame("\x03", 0x8), 1002},
        {"close code 999", sound, Frame("\x03\xe7", 0x8), 1002},
        {"close code 1004", sound, Frame("\x03\xec", 0x8), 1002},
        {"close code 1005", sound, Frame("\x03\xed", 0x8), 1002},
        {"close code 1006", sound, Frame("\x03\xee", 0x8), 1002},
        {"close code 1015", sound, Frame("\x03\xf7", 0x8), 1002},
        {"close code 1016", sound, Frame("\x03\xf8", 0x8), 1002},
        {"close code 2999", sound, Frame("\x0b\xb7", 0x8), 1002},
        {"close code 5000", sound, Frame("\x13\x88", 0x8), 1002},
    };
    for (const auto &c : cases) {
        for (const Outcome &o : EveryCut(c.before + c.bad + Frame("{}"))) {
            EXPECT_GE(o.handed, c.before.size()) << c.what;
            EXPECT_LT(o.handed, c.before.size() + c.bad.size()) << c.what;
            EXPECT_EQ(o.code, c.code) << c.what;
        }
    }
}

// What RFC 6455 allows passes whole, up to the end of the client's close;
// nothing behind that close is handed on or looked at.
TEST(ClientStream, SoundFramesHandedUpToTheClose)
{
    const std::string sound = Frame("{}") + First(std::string(200, 'a') + "\xf0\x9f") +
                              Frame("", 0x9) + Frame("\x98\x80", 0x0) +
                              Frame(std::string(300, 'b'), 0x2) + Frame("\xef\xbf\xbf");
    const struct {
        const char *what;
        std::string stream, close;
    } cases[] = {
        {"no close", sound, ""},
        {"empty close", sound, Frame("", 0x8)},
        {"close 1000", sound, Frame("\x03\xe8", 0x8)},
        {"close 1003 with a reason", sound, Frame("\x03\xeb f\xc3\xbcr", 0x8)},
        {"close 1007", sound, Frame("\x03\xef", 0x8)},
        {"close 1011", sound, Frame("\x03\xf3", 0x8)},
        {"close 1012", sound, Frame("\x03\xf4", 0x8)},
        {"close 1013 with a reason", sound, Frame("\x03\xf5later", 0x8)},
        {"close 1014", sound, Frame("\x03\xf6", 0x8)},
        {"close 3000", sound, Frame("\x0b\xb8", 0x8)},
        {"close 4999", sound, Frame("\x13\x87", 0x8)},
        {"close between fragments", sound + First("{"), Frame("\x03\xe8", 0x8)},
    };
    // Behind the close: a request, a frame that would fail, a second close.
    const std::string behind =
        Frame("{}") + Frame("x", 0x1, false) + Frame("\x03", 0x8) + Frame("\x03\xe8", 0x8);
    for (const auto &c : cases) {
        const bool closes = !c.close.empty();
        const std::string stream = c.stream + c.close;
        for (const Outcome &o : EveryCut(closes ? stream + behind : stream)) {
            EXPECT_EQ(o.handed, stream.size()) << c.what;
            EXPECT_EQ(o.code, 0u) << c.what;
            EXPECT_EQ(o.phase, closes ? Phase::Closed : Phase::Frames) << c.what;
        }
    }
}

// Where the next read must end so that libwebsockets sees the requests
// before a close without the close: at the close's first byte, wherever
// the read before ended, whatever bytes the payloads before it hold. The
// bytes taken up to there are checked once, as a read of them would be.
TEST(ClientStream, ReadEndsWhereACloseStarts)
{
    const std::string masks = Frame("\x88\x82\x88", 0x2) + Frame(std::string(300, '\x88'), 0x2);
    const struct {
        const char *what;
        std::string before, rest;
        size_t expected; /* how much of what follows before may be read */
    } cases[] = {
        {"close behind requests", Frame("{}") + masks, Frame("\x03\xe8", 0x8) + Frame("{}"), 0},
        {"close behind a ping", Frame("p", 0x9), Frame("", 0x8), 0},
        {"close between fragments", First("{") + Frame("}", 0x0), Frame("", 0x8), 0},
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
            size_t room = 0;
            const size_t handed = s.FramesReadToClose(Bytes(stream) + cut, left, &room);
            EXPECT_EQ(room, c.expected == std::string::npos ? left : c.before.size() - cut)
                << c.what << " " << cut;
            // Taken as a read of those bytes would take them.
            ClientStream fresh;
            fresh.Upgraded();
            fresh.FramesRead(Bytes(stream), cut);
            EXPECT_EQ(handed, fresh.FramesRead(Bytes(stream) + cut, room)) << c.what << " " << cut;
            EXPECT_EQ(s.failure().code, fresh.failure().code) << c.what << " " << cut;
            EXPECT_EQ(s.phase(), fresh.phase()) << c.what << " " << cut;
            // And the stream reads on alike: the close, and what follows it.
            EXPECT_EQ(s.FramesRead(Bytes(stream) + cut + room, left - room),
                      fresh.FramesRead(Bytes(stream) + cut + room, left - room))
                << c.what << " " << cut;
            EXPECT_EQ(s.phase(), fresh.phase()) << c.what << " " << cut;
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

// Runs of ASCII are checked several bytes at a time: a character that is
// wrong (or right) is found so wherever it lies against those runs, in
// plain text and in a payload masked from any byte of its key, cut
// anywhere between two reads.
TEST(Utf8Check, CharacterFoundWhereverItLies)
{
    const struct {
        const char *character;
        bool utf8;
    } cases[] = {
        {"\xc3\xa9", true},      {"\xf0\x9f\x98\x80", true},
        {"\xed\x9f\xbf", true},  {"\xff", false},
        {"\x80", false},         {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xe2\x28\xa1", false}, {"\xf0\x9f\x98", false}, // cut short by the ASCII behind it
    };
    const unsigned char key[4] = {0x5a, 0x81, 0x7f, 0xc3};
    for (const auto &c : cases) {
        for (size_t before = 0; before <= 40; ++before) {
            for (size_t after : {0, 1, 15, 16, 17, 40}) {
                const std::string text =
                    std::string(before, 'a') + c.character + std::string(after, 'b');
                const std::string where = testing::PrintToString(text);
                EXPECT_EQ(IsUtf8(Bytes(text), text.size()), c.utf8) << where;
                const size_t n = text.size();
                for (unsigned keyAt = 0; keyAt < 4; ++keyAt) {
                    std::string masked = text;
                    for (size_t i = 0; i < n; ++i)
                        masked[i] = static_cast<char>(masked[i] ^ key[(keyAt + i) & 3]);
                    for (size_t cut : {size_t{0}, before, before + 1, n / 2, n}) {
                        ko::ws::Utf8Check check;
                        const bool ok =
                            check.AddMasked(Bytes(masked), cut, key, keyAt) &&
                            check.AddMasked(Bytes(masked) + cut, n - cut, key, (keyAt + cut) & 3) &&
                            check.Complete();
                        EXPECT_EQ(ok, c.utf8) << where << " key at " << keyAt << " cut " << cut;
                    }
                }
            }
        }
    }
}

// Characters and what is not one, cut at every byte: between two calls
// of the check (two reads, or two frames), a byte a call, at every place
// against the words checked at once and masked from every byte of the
// key; and in a text message cut into two frames at every byte, its frames
// read cut at every byte. A text ending inside a character is not UTF-8.
TEST(Utf8Check, EverySplit)
{
    const struct {
        const char *what;
        std::string character;
        bool utf8;
    } cases[] = {
        {"2-byte", "\xc3\xa9", true},
        {"lowest 2-byte", "\xc2\x80", true},
        {"3-byte", "\xe4\xb8\xad", true},
        {"lowest 3-byte", "\xe0\xa0\x80", true},
        {"before the surrogates", "\xed\x9f\xbf", true},
        {"after the surrogates", "\xee\x80\x80", true},
        {"4-byte", "\xf0\x9f\x98\x80", true},
        {"lowest 4-byte", "\xf0\x90\x80\x80", true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
        {"overlong 2-byte", "\xc0\x80", false},
        {"overlong 2-byte C1", "\xc1\xbf", false},
        {"overlong 3-byte", "\xe0\x9f\xbf", false},
        {"overlong 4-byte", "\xf0\x8f\xbf\xbf", false},
        {"surrogate D800", "\xed\xa0\x80", false},
        {"surrogate DFFF", "\xed\xbf\xbf", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"lead F5", "\xf5\x80\x80\x80", false},
        {"lead FF", "\xff", false},
        {"continuation alone", "\x80", false},
        {"3-byte cut short by ASCII",
         "\xe4\xb8"
         "a",
         false},
        {"4-byte with a lead inside", "\xf0\x9f\xe4\xb8\xad", false},
        {"2-byte cut short", "\xc3", false},
        {"3-byte cut short", "\xe4\xb8", false},
        {"4-byte cut short", "\xf0\x9f\x98", false},
    };
    const unsigned char key[4] = {0x5a, 0x81, 0x7f, 0xc3};
    for (const auto &c : cases) {
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {0, 1, 9}) {
                const std::string text =
                    std::string(before, 'a') + c.character + std::string(after, 'b');
                const size_t n = text.size();
                for (unsigned keyAt = 0; keyAt < 4; ++keyAt) {
                    std::string masked = text;
                    for (size_t i = 0; i < n; ++i)
                        masked[i] = static_cast<char>(masked[i] ^ key[(keyAt + i) & 3]);
                    const std::string where = c.what + (" after " + std::to_string(before)) +
                                              " key at " + std::to_string(keyAt);
                    for (size_t cut = 0; cut <= n; ++cut) {
                        ko::ws::Utf8Check check;
                        const bool ok =
                            check.AddMasked(Bytes(masked), cut, key, keyAt) &&
                            check.AddMasked(Bytes(masked) + cut, n - cut, key, (keyAt + cut) & 3) &&
                            check.Complete();
                        ASSERT_EQ(ok, c.utf8) << where << " cut " << cut;
                    }
                    ko::ws::Utf8Check check;
                    bool ok = true;
                    for (size_t i = 0; i < n && ok; ++i)
                        ok = check.AddMasked(Bytes(masked) + i, 1, key, (keyAt + i) & 3);
                    ASSERT_EQ(ok && check.Complete(), c.utf8) << where << " a byte a call";
                }
            }
        }
        const std::string text = "{\"Name\":\"" + c.character + "\"}";
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            const std::string stream =
                First(text.substr(0, cut)) + Frame(text.substr(cut), 0x0) + Frame("{}");
            for (const Outcome &o : EveryCut(stream)) {
                ASSERT_EQ(o.code, c.utf8 ? 0u : 1007u) << c.what << " frames cut at " << cut;
                ASSERT_EQ(o.handed == stream.size(), c.utf8) << c.what << " frames cut at " << cut;
            }
        }
    }
}

} // namespace
