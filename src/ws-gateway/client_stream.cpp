#include "client_stream.h"

#include <cstring>

namespace ko {
namespace ws {

struct Utf8Check::Table {
    uint16_t next[kStates];

    static constexpr unsigned Next(unsigned state, unsigned c)
    {
        const bool continuation = c >= 0x80 && c <= 0xBF;
        switch (state) {
        case kBetween:
            if (c < 0x80)
                return kBetween;
            if (c >= 0xC2 && c <= 0xDF)
                return kOwe1;
            if (c == 0xE0)
                return kAfterE0;
            if (c == 0xED)
                return kAfterED;
            if (c >= 0xE1 && c <= 0xEF)
                return kOwe2;
            if (c == 0xF0)
                return kAfterF0;
            if (c == 0xF4)
                return kAfterF4;
            if (c >= 0xF1 && c <= 0xF3)
                return kOwe3;
            return kWrong; /* a continuation, C0, C1, F5..FF */
        case kOwe1:
            return continuation ? kBetween : kWrong;
        case kOwe2:
            return continuation ? kOwe1 : kWrong;
        case kOwe3:
            return continuation ? kOwe2 : kWrong;
        case kAfterE0:
            return c >= 0xA0 && c <= 0xBF ? kOwe1 : kWrong;
        case kAfterED:
            return c >= 0x80 && c <= 0x9F ? kOwe1 : kWrong;
        case kAfterF0:
            return c >= 0x90 && c <= 0xBF ? kOwe2 : kWrong;
        case kAfterF4:
            return c >= 0x80 && c <= 0x8F ? kOwe2 : kWrong;
        default:
            return kWrong;
        }
    }
    constexpr Table() : next()
    {
        for (unsigned state = 0; state < kStates; state += 256)
            for (unsigned c = 0; c < 256; ++c)
                next[state + c] = static_cast<uint16_t>(Next(state, c));
    }
};

constexpr Utf8Check::Table Utf8Check::kTable;

namespace {

/* The mask's bytes for eight payload bytes from the one at keyAt of the key. */
uint64_t MaskWord(const unsigned char key[4], size_t keyAt)
{
    unsigned char bytes[8];
    for (unsigned j = 0; j < 8; ++j)
        bytes[j] = key[(keyAt + j) & 3];
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's first byte is its low one");

} // namespace

bool Utf8Check::AddMasked(const unsigned char *bytes, size_t n, const unsigned char key[4],
                          unsigned keyAt)
{
    /* The mask repeats every four bytes: one word unmasks every eight. */
    const uint64_t mask = MaskWord(key, keyAt);
    size_t state = state_;
    size_t k = 0;
    while (n - k >= 8) {
        if (state == kBetween) {
            /* Between characters, sixteen bytes whose high bits are all
             * clear are sixteen ASCII characters. */
            const size_t blocksEnd = k + ((n - k) & ~size_t{15});
            for (; k != blocksEnd; k += 16) {
                uint64_t a, b;
                memcpy(&a, bytes + k, sizeof a);
                memcpy(&b, bytes + k + sizeof a, sizeof b);
                if (((a ^ mask) | (b ^ mask)) & kHighBits)
                    break;
            }
            if (n - k < 8)
                break;
        }
        /* Other text: a byte a step, a word at a time. The wrong state
         * stays wrong, so it is looked for once a word. */
        uint64_t word;
        memcpy(&word, bytes + k, sizeof word);
        word ^= mask;
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j, word >>= 8)
            state = kTable.next[state + static_cast<unsigned char>(word)];
        k += 8;
        if (state == kWrong) {
            state_ = kWrong;
            return false;
        }
    }
    for (; k < n; ++k)
        state = kTable.next[state + (bytes[k] ^ key[(keyAt + k) & 3])];
    state_ = static_cast<unsigned>(state);
    return state != kWrong;
}

bool IsUtf8(const unsigned char *text, size_t length)
{
    static const unsigned char kNoMask[4] = {0, 0, 0, 0};
    Utf8Check check;
    return check.AddMasked(text, length, kNoMask, 0) && check.Complete();
}

unsigned ClientStream::HeadEnd(unsigned state, unsigned char c)
{
    /* The request ends with an empty line. Its lines end with "\r\n" or,
     * as libwebsockets takes them too, with "\n": the end is a line feed
     * that follows a line feed and at most a carriage return. */
    if (c == '\n')
        return state == kAfterLineFeed || state == kAfterLineFeedReturn ? kEnded : kAfterLineFeed;
    if (c == '\r' && state == kAfterLineFeed)
        return kAfterLineFeedReturn;
    return kInLine;
}

size_t ClientStream::HandshakeRoom(const unsigned char *bytes, size_t n) const
{
    if (phase_ != Phase::Handshake)
        return n;
    unsigned state = headEnd_;
    for (size_t i = 0; i < n; ++i) {
        state = HeadEnd(state, bytes[i]);
        if (state == kEnded)
            return i + 1;
    }
    return n;
}

void ClientStream::HandshakeRead(const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n && phase_ == Phase::Handshake; ++i) {
        headEnd_ = HeadEnd(headEnd_, bytes[i]);
        if (headEnd_ == kEnded)
            phase_ = Phase::Http;
    }
}

void ClientStream::Upgraded()
{
    if (phase_ == Phase::Failed)
        return;
    phase_ = Phase::Frames;
    part_ = Part::Head;
    partBytes_ = 0;
}

void ClientStream::Fail(uint16_t code, const char *reason)
{
    phase_ = Phase::Failed;
    failure_.code = code;
    failure_.reason = reason;
}

uint16_t ClientStream::closeCode() const
{
    if (phase_ != Phase::Closed || closeLength_ < 2)
        return 0;
    return static_cast<uint16_t>(close_[0] << 8 | close_[1]);
}

bool ClientStream::CloseCodeAllowed(unsigned code)
{
    /* The codes RFC 6455 defines for a peer to send (7.4.1; 1004 is
     * reserved, 1005, 1006 and 1015 are never sent), those registered
     * with IANA since (1012 service restart, 1013 try again later, 1014
     * bad gateway), and those of libraries and applications (7.4.2). */
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

bool ClientStream::FrameStarts(unsigned char first)
{
    final_ = (first & 0x80) != 0;
    opcode_ = first & 0x0F;
    const bool control = (opcode_ & 0x8) != 0;
    /* No extension is agreed on: its bits stay clear (5.2). */
    if (first & 0x70) {
        Fail(1002, "reserved bits set");
        return false;
    }
    if ((opcode_ >= 0x3 && opcode_ <= 0x7) || opcode_ >= 0xB) {
        Fail(1002, "reserved opcode");
        return false;
    }
    if (control && !final_) {
        Fail(1002, "control frame fragmented");
        return false;
    }
    if (opcode_ == 0x0 && message_ == Message::None) {
        Fail(1002, "continuation outside a message");
        return false;
    }
    if ((opcode_ == 0x1 || opcode_ == 0x2) && message_ != Message::None) {
        Fail(1002, "new message inside a message");
        return false;
    }
    if (opcode_ == 0x1)
        text_ = Utf8Check();
    checkText_ = opcode_ == 0x1 || (opcode_ == 0x0 && message_ == Message::Text);
    return true;
}

bool ClientStream::FrameDone()
{
    part_ = Part::Head;
    partBytes_ = 0;
    if (opcode_ == 0x8) {
        /* A close body starts with a two-byte status (5.5.1). */
        if (closeLength_ == 1) {
            Fail(1002, "close body of one byte");
            return false;
        }
        if (closeLength_ >= 2 &&
            !CloseCodeAllowed(static_cast<unsigned>(close_[0]) << 8 | close_[1])) {
            Fail(1002, "close code not allowed");
            return false;
        }
        if (closeLength_ > 2 && !IsUtf8(close_ + 2, closeLength_ - 2)) {
            Fail(1007, "close reason not UTF-8");
            return false;
        }
        phase_ = Phase::Closed;
        return true;
    }
    if (opcode_ & 0x8)
        return true; /* ping, pong: between fragments too */
    if (!final_) {
        if (message_ == Message::None)
            message_ = opcode_ == 0x1 ? Message::Text : Message::Binary;
        return true;
    }
    if (checkText_ && !text_.Complete()) {
        Fail(1007, "text ends inside a character");
        return false;
    }
    message_ = Message::None;
    return true;
}

size_t ClientStream::FramesRead(const unsigned char *bytes, size_t n)
{
    if (phase_ == Phase::Failed || phase_ == Phase::Closed)
        return 0;
    if (phase_ != Phase::Frames)
        return n;
    return Scan(bytes, n, false);
}

size_t ClientStream::FramesReadToClose(const unsigned char *bytes, size_t n, size_t *read)
{
    *read = n;
    if (phase_ != Phase::Frames)
        return FramesRead(bytes, n);
    const size_t handed = Scan(bytes, n, true);
    /* A failing frame ends the read's use, not the read: what is behind it
     * is read and dropped. Otherwise the scan stopped where the read ends:
     * at the end of the bytes, where a close starts or where one ended. */
    if (phase_ != Phase::Failed)
        *read = handed;
    return handed;
}

size_t ClientStream::Scan(const unsigned char *bytes, size_t n, bool stopAtClose)
{
    size_t frameStart = 0; /* where the current frame began in these bytes */
    size_t i = 0;
    while (i < n) {
        switch (part_) {
        case Part::Head:
            if (partBytes_ == 0) {
                frameStart = i;
                if (stopAtClose && (bytes[i] & 0x0F) == 0x8)
                    return i;
                if (!FrameStarts(bytes[i]))
                    return frameStart;
                ++i;
                partBytes_ = 1;
                break;
            }
            if (!(bytes[i] & 0x80)) {
                Fail(1002, "frame not masked");
                return frameStart;
            }
            remaining_ = bytes[i++] & 0x7F;
            partBytes_ = 0;
            if ((opcode_ & 0x8) && remaining_ > kMaxControl) {
                Fail(1002, "control frame over 125 bytes");
                return frameStart;
            }
            if (remaining_ >= 126) {
                lengthBytes_ = remaining_ == 126 ? 2 : 8;
                remaining_ = 0;
                part_ = Part::Length;
            } else {
                part_ = Part::Key;
            }
            break;
        case Part::Length:
            if (lengthBytes_ == 8 && partBytes_ == 0 && (bytes[i] & 0x80)) {
                Fail(1002, "frame length beyond 63 bits");
                return frameStart;
            }
            remaining_ = remaining_ << 8 | bytes[i++];
            if (++partBytes_ == lengthBytes_) {
                partBytes_ = 0;
                part_ = Part::Key;
            }
            break;
        case Part::Key:
            key_[partBytes_++] = bytes[i++];
            if (partBytes_ < 4)
                break;
            partBytes_ = 0;
            keyAt_ = 0;
            collectClose_ = opcode_ == 0x8;
            closeLength_ = 0;
            part_ = Part::Payload;
            if (remaining_ == 0) {
                if (!FrameDone())
                    return frameStart;
                if (phase_ == Phase::Closed)
                    return i;
            }
            break;
        case Part::Payload: {
            const size_t take = remaining_ < n - i ? static_cast<size_t>(remaining_) : n - i;
            if (collectClose_) {
                for (size_t k = 0; k < take; ++k, ++closeLength_)
                    close_[closeLength_] = bytes[i + k] ^ key_[closeLength_ & 3];
            } else if (checkText_) {
                if (!text_.AddMasked(bytes + i, take, key_, keyAt_)) {
                    Fail(1007, "text not UTF-8");
                    return frameStart;
                }
                keyAt_ = (keyAt_ + take) & 3;
            }
            i += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                if (!FrameDone())
                    return frameStart;
                if (phase_ == Phase::Closed)
                    return i;
            }
            break;
        }
        }
    }
    return n;
}

} // namespace ws
} // namespace ko
