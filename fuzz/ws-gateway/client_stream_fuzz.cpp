// What a client sends before libwebsockets parses it: its bytes cut into
// reads where the input says, and into reads that end where a close
// starts, against the same bytes in one read (the outcome may not depend
// on where reads end) and against a plain reading of the frames as a whole
// (the messages handed on are exactly those before a failing frame or the
// client's close: each gets its reply, nothing behind runs); the UTF-8
// check against a decoder written the other way round; and the opening
// handshake's checks on header values made of the input.
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "client_stream.h"
#include "opening_handshake.h"

using ko::ws::ClientStream;

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The cuts: [k][k sizes][stream]. Each size is a read's length (0 reads
// the rest); the last read takes what is left.
std::vector<size_t> Cuts(const uint8_t *&data, size_t &size)
{
    std::vector<size_t> cuts;
    if (size == 0)
        return cuts;
    const size_t k = data[0] % 8u;
    ++data;
    --size;
    for (size_t i = 0; i < k && size > 0; ++i, ++data, --size)
        cuts.push_back(data[0]);
    return cuts;
}

// UTF-8 decoded by code point: the value, then whether its form was the
// shortest and the value one that may be written.
bool DecodesAsUtf8(const uint8_t *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        size_t more = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : 9;
        if (more == 9 || n - i - 1 < more)
            return false;
        uint32_t cp = more == 0 ? c : c & (0x3Fu >> more);
        for (size_t k = 1; k <= more; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// Whether a text may still become UTF-8: whole, or its last character cut
// short where the lowest or the highest continuation bytes would make it
// one (the values between them are a range).
bool MayBeUtf8(const std::string &text)
{
    if (DecodesAsUtf8(reinterpret_cast<const uint8_t *>(text.data()), text.size()))
        return true;
    for (size_t cut = 1; cut <= 3; ++cut) {
        for (const char fill : {'\x80', '\xbf'}) {
            const std::string whole = text + std::string(cut, fill);
            if (DecodesAsUtf8(reinterpret_cast<const uint8_t *>(whole.data()), whole.size()))
                return true;
        }
    }
    return false;
}

// The frames read as a whole, rule by rule: the messages completed before
// the end (a failing frame's start or the end of the client's close; an
// unfinished frame ends nothing), and the status a failure closes with.
struct Reading {
    std::vector<std::string> messages;
    unsigned code = 0;
    size_t end = 0;
    bool closed = false;
    unsigned closeCode = 0; // the client's close's status, 0 when it has none
};

Reading ReadFrames(const uint8_t *d, size_t n)
{
    Reading r;
    std::string message;
    int open = 0; // the message in progress: 0 none, 1 text, 2 binary
    size_t at = 0;
    for (;;) {
        r.end = at;
        if (at >= n)
            return r;
        const uint8_t b0 = d[at];
        const unsigned op = b0 & 0x0F;
        const bool fin = b0 & 0x80, control = op >= 8;
        r.code = 1002;
        if ((b0 & 0x70) || (op >= 3 && op <= 7) || op >= 0xB || (control && !fin) ||
            (op == 0 && open == 0) || ((op == 1 || op == 2) && open != 0))
            return r;
        r.code = 0;
        if (n - at < 2)
            return r;
        const uint8_t b1 = d[at + 1];
        uint64_t length = b1 & 0x7F;
        r.code = 1002;
        if (!(b1 & 0x80) || (control && length > 125))
            return r;
        r.code = 0;
        size_t p = at + 2;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra == 8 && p < n && (d[p] & 0x80)) {
            r.code = 1002;
            return r;
        }
        if (n - p < extra + 4)
            return r;
        if (extra != 0) {
            length = 0;
            for (size_t k = 0; k < extra; ++k)
                length = length << 8 | d[p + k];
        }
        p += extra;
        const uint8_t *key = d + p;
        p += 4;
        const size_t have = n - p < length ? n - p : static_cast<size_t>(length);
        std::string payload;
        for (size_t k = 0; k < have; ++k)
            payload += static_cast<char>(d[p + k] ^ key[k & 3]);
        const bool text = op == 1 || (op == 0 && open == 1);
        if (text && !MayBeUtf8(message + payload)) {
            r.code = 1007;
            return r;
        }
        if (have < length)
            return r;
        at = p + have;
        if (op == 8) {
            if (payload.size() == 1) {
                r.code = 1002;
                return r;
            }
            if (payload.size() >= 2) {
                const unsigned code =
                    static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
                // RFC 6455's codes a peer may send, those IANA registered
                // since (1012-1014), and those of applications.
                if (!((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                      (code >= 3000 && code <= 4999))) {
                    r.code = 1002;
                    return r;
                }
                if (!DecodesAsUtf8(reinterpret_cast<const uint8_t *>(payload.data()) + 2,
                                   payload.size() - 2)) {
                    r.code = 1007;
                    return r;
                }
                r.closeCode = code;
            }
            r.end = at;
            r.closed = true;
            return r;
        }
        if (control)
            continue;
        message += payload;
        if (!fin) {
            open = open != 0 ? open : static_cast<int>(op);
            continue;
        }
        if (text &&
            !DecodesAsUtf8(reinterpret_cast<const uint8_t *>(message.data()), message.size())) {
            r.code = 1007; // end: where this last frame starts
            return r;
        }
        r.messages.push_back(message);
        message.clear();
        open = 0;
    }
}

// The messages libwebsockets gets out of what was handed on: every data
// message whose last frame came whole.
std::vector<std::string> Messages(const std::string &handed)
{
    std::vector<std::string> out;
    std::string message;
    size_t at = 0;
    while (handed.size() - at >= 2) {
        const uint8_t b0 = handed[at], b1 = handed[at + 1];
        uint64_t length = b1 & 0x7F;
        size_t p = at + 2;
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (handed.size() - p < extra + 4)
            break;
        if (extra != 0) {
            length = 0;
            for (size_t k = 0; k < extra; ++k)
                length = length << 8 | static_cast<uint8_t>(handed[p + k]);
        }
        p += extra + 4;
        if (handed.size() - p < length)
            break;
        const unsigned op = b0 & 0x0F;
        if (op < 8) {
            for (size_t k = 0; k < length; ++k)
                message += static_cast<char>(handed[p + k] ^ handed[p - 4 + (k & 3)]);
            if (b0 & 0x80) {
                out.push_back(message);
                message.clear();
            }
        }
        at = p + static_cast<size_t>(length);
    }
    return out;
}

// Frames, after a WebSocket upgrade.
void Frames(const uint8_t *data, size_t size)
{
    const std::vector<size_t> cuts = Cuts(data, size);
    ClientStream whole;
    whole.Upgraded();
    const size_t handedWhole = whole.FramesRead(data, size);
    Check(handedWhole <= size);

    const Reading reading = ReadFrames(data, size);
    Check(whole.failure().code == reading.code);
    Check(handedWhole == (reading.code == 0 && !reading.closed ? size : reading.end));
    Check((whole.phase() == ClientStream::Phase::Closed) == reading.closed);
    Check(whole.closeCode() == reading.closeCode); // the code its close is answered with

    ClientStream pieces;
    pieces.Upgraded();
    size_t at = 0, handed = 0;
    std::string handedBytes;
    for (size_t i = 0; i <= cuts.size() && at < size; ++i) {
        size_t n = i < cuts.size() && cuts[i] != 0 ? cuts[i] : size - at;
        if (n > size - at)
            n = size - at;
        const bool endedBefore = pieces.phase() != ClientStream::Phase::Frames;
        const size_t got = pieces.FramesRead(data + at, n);
        Check(got <= n);
        Check(!endedBefore || got == 0);
        if (pieces.phase() == ClientStream::Phase::Frames)
            Check(got == n);
        handedBytes.append(reinterpret_cast<const char *>(data + at), got);
        handed += got;
        at += n;
    }
    Check(whole.failure().code == pieces.failure().code);
    Check(whole.phase() == pieces.phase());
    Check(whole.closeCode() == pieces.closeCode());
    // A read that ends inside the failing frame may hand on its first
    // bytes; never all of them, never anything after.
    if (whole.phase() == ClientStream::Phase::Failed)
        Check(handed >= handedWhole);
    else if (whole.phase() == ClientStream::Phase::Closed)
        Check(handed == handedWhole);
    else
        Check(handed == size && handedWhole == size);
    // Every request before the end runs, nothing behind it does.
    Check(Messages(handedBytes) == reading.messages);

    // As the gateway reads: of the bytes it looks at (as many as the cuts
    // say), each read takes those up to where a close starts; a close at
    // the start of a read is taken with what follows it.
    ClientStream closes;
    closes.Upgraded();
    handedBytes.clear();
    at = 0;
    for (size_t i = 0; at < size && closes.phase() == ClientStream::Phase::Frames; ++i) {
        size_t seen = i < cuts.size() && cuts[i] != 0 ? cuts[i] : size - at;
        if (seen > size - at)
            seen = size - at;
        size_t n = 0;
        size_t got = closes.FramesReadToClose(data + at, seen, &n);
        Check(n <= seen && got <= n);
        if (closes.phase() == ClientStream::Phase::Frames && n < seen)
            Check((data[at + n] & 0x0F) == 0x8);
        if (n == 0) {
            n = seen;
            got = closes.FramesRead(data + at, n);
        }
        handedBytes.append(reinterpret_cast<const char *>(data + at), got);
        at += n;
    }
    Check(whole.failure().code == closes.failure().code);
    Check(whole.phase() == closes.phase());
    Check(Messages(handedBytes) == reading.messages);
}

// The UTF-8 check, of plain bytes and of a payload masked with a key of the
// input that arrives in two pieces: [key 4][cut 1][text].
void Utf8(const uint8_t *data, size_t size)
{
    Check(ko::ws::IsUtf8(data, size) == DecodesAsUtf8(data, size));
    if (size < 5)
        return;
    const uint8_t *key = data;
    const uint8_t *text = data + 5;
    const size_t n = size - 5, cut = data[4] % (n + 1);
    std::vector<uint8_t> masked(text, text + n);
    for (size_t i = 0; i < n; ++i)
        masked[i] ^= key[i & 3];
    ko::ws::Utf8Check check;
    const bool ok = check.AddMasked(masked.data(), cut, key, 0) &&
                    check.AddMasked(masked.data() + cut, n - cut, key, cut & 3) && check.Complete();
    Check(ok == DecodesAsUtf8(text, n));
}

// The handshake: reads as the room allows, up to the blank line.
void Handshake(const uint8_t *data, size_t size)
{
    const std::vector<size_t> cuts = Cuts(data, size);
    // The end: an empty line, lines ending with "\r\n" or "\n".
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    size_t end = std::string_view::npos;
    for (size_t lf = text.find('\n'); lf != std::string_view::npos && end == std::string_view::npos;
         lf = text.find('\n', lf + 1)) {
        if (text.substr(lf + 1, 1) == "\n")
            end = lf + 1;
        else if (text.substr(lf + 1, 2) == "\r\n")
            end = lf + 2;
    }
    ClientStream stream;
    size_t at = 0;
    for (size_t i = 0; at < size; ++i) {
        size_t n = i < cuts.size() && cuts[i] != 0 ? cuts[i] : size - at;
        if (n > size - at)
            n = size - at;
        const size_t room = stream.HandshakeRoom(data + at, n);
        Check(room <= n && (room != 0 || n == 0));
        stream.HandshakeRead(data + at, room);
        at += room;
        if (stream.phase() != ClientStream::Phase::Handshake)
            break;
    }
    if (end == std::string_view::npos) {
        Check(stream.phase() == ClientStream::Phase::Handshake && at == size);
    } else {
        Check(stream.phase() == ClientStream::Phase::Http && at == end + 1);
    }
}

// Header values separated by '\n': method, version, Host, Upgrade,
// Connection, key, Sec-WebSocket-Version.
void Opening(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string_view field[7];
    for (std::string_view &f : field) {
        const size_t nl = text.find('\n');
        f = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    ko::ws::OpeningRequest request;
    request.get = field[0] == "GET";
    request.http = field[1];
    request.host = field[2];
    request.upgrade = field[3];
    request.connection = field[4];
    request.key = field[5];
    request.version = field[6];
    const int status = ko::ws::OpeningRefusal(request);
    Check(status == 0 || status == 400 || status == 426);
    // Only the version decides between 426 and an upgrade.
    ko::ws::OpeningRequest spoken = request;
    spoken.version = ko::ws::kWebSocketVersion;
    if (status == 426)
        Check(ko::ws::OpeningRefusal(spoken) == 0);
    if (status == 0)
        Check(request.get && !request.host.empty() && request.key.size() >= 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] & 3u;
    ++data;
    --size;
    switch (mode) {
    case 0:
        Frames(data, size);
        break;
    case 1:
        Handshake(data, size);
        break;
    case 2:
        Utf8(data, size);
        break;
    default:
        Opening(data, size);
        break;
    }
    return 0;
}
