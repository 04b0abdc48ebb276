// What a client sends before libwebsockets parses it: its bytes cut into
// reads where the input says, and into reads that end where a close
// starts, against the same bytes in one read (the outcome may not depend
// on where reads end); the UTF-8 check against a
// decoder written the other way round; and the opening handshake's checks
// on header values made of the input.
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

// Frames, after a WebSocket upgrade.
void Frames(const uint8_t *data, size_t size)
{
    const std::vector<size_t> cuts = Cuts(data, size);
    ClientStream whole;
    whole.Upgraded();
    const size_t handedWhole = whole.FramesRead(data, size);
    Check(handedWhole <= size);

    ClientStream pieces;
    pieces.Upgraded();
    size_t at = 0, handed = 0;
    for (size_t i = 0; i <= cuts.size() && at < size; ++i) {
        size_t n = i < cuts.size() && cuts[i] != 0 ? cuts[i] : size - at;
        if (n > size - at)
            n = size - at;
        const bool failedBefore = pieces.phase() == ClientStream::Phase::Failed;
        const size_t got = pieces.FramesRead(data + at, n);
        Check(got <= n);
        Check(!failedBefore || got == 0);
        if (pieces.phase() != ClientStream::Phase::Failed)
            Check(got == n);
        handed += got;
        at += n;
    }
    Check(whole.failure().code == pieces.failure().code);
    Check(whole.phase() == pieces.phase());
    // A read that ends inside the failing frame may hand on its first
    // bytes; never all of them, never anything after.
    if (whole.phase() == ClientStream::Phase::Failed)
        Check(handed >= handedWhole);
    else
        Check(handed == size && handedWhole == size);

    // As the gateway reads: each read up to where a close starts, a close
    // at the start of a read taken with what follows it.
    ClientStream closes;
    closes.Upgraded();
    for (at = 0; at < size && closes.phase() != ClientStream::Phase::Failed;) {
        size_t n = closes.BeforeClose(data + at, size - at);
        Check(n <= size - at);
        if (n < size - at)
            Check((data[at + n] & 0x0F) == 0x8);
        n = n != 0 ? n : size - at;
        closes.FramesRead(data + at, n);
        at += n;
    }
    Check(whole.failure().code == closes.failure().code);
    Check(whole.phase() == closes.phase());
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
        Check(ko::ws::IsUtf8(data, size) == DecodesAsUtf8(data, size));
        break;
    default:
        Opening(data, size);
        break;
    }
    return 0;
}
