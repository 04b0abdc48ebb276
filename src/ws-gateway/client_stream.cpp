#include "client_stream.h"

namespace ko {
namespace ws {

bool IsUtf8(const unsigned char *text, size_t length)
{
    size_t i = 0;
    while (i < length) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        /* The lead byte gives the sequence's length and the range of its
         * second byte, which rules out overlong forms, surrogates and code
         * points beyond U+10FFFF (RFC 3629, section 4). */
        size_t more;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c == 0xE0) {
            more = 2;
            low = 0xA0;
        } else if (c == 0xED) {
            more = 2;
            high = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            more = 2;
        } else if (c == 0xF0) {
            more = 3;
            low = 0x90;
        } else if (c == 0xF4) {
            more = 3;
            high = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3) {
            more = 3;
        } else {
            return false;
        }
        if (length - i - 1 < more || text[i + 1] < low || text[i + 1] > high)
            return false;
        for (size_t k = 2; k <= more; ++k)
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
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

bool ClientStream::FrameDone()
{
    part_ = Part::Head;
    partBytes_ = 0;
    if (collectClose_ && closeLength_ == 1) {
        /* A close body starts with a two-byte status (RFC 6455, 5.5.1). */
        Fail(1002, "close body of one byte");
        return false;
    }
    if (collectClose_ && closeLength_ > 2 && !IsUtf8(close_ + 2, closeLength_ - 2)) {
        Fail(1007, "close reason not UTF-8");
        return false;
    }
    collectClose_ = false;
    return true;
}

size_t ClientStream::FramesRead(const unsigned char *bytes, size_t n)
{
    if (phase_ == Phase::Failed)
        return 0;
    if (phase_ != Phase::Frames)
        return n;
    return Scan(bytes, n, false);
}

size_t ClientStream::BeforeClose(const unsigned char *bytes, size_t n) const
{
    if (phase_ != Phase::Frames)
        return n;
    ClientStream ahead = *this;
    const size_t at = ahead.Scan(bytes, n, true);
    return ahead.phase_ == Phase::Failed ? n : at;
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
                opcode_ = bytes[i++] & 0x0F;
                partBytes_ = 1;
                break;
            }
            if (!(bytes[i] & 0x80)) {
                Fail(1002, "frame not masked");
                return frameStart;
            }
            remaining_ = bytes[i++] & 0x7F;
            partBytes_ = 0;
            if (remaining_ >= 126) {
                lengthBytes_ = remaining_ == 126 ? 2 : 8;
                remaining_ = 0;
                part_ = Part::Length;
            } else {
                part_ = Part::Key;
            }
            break;
        case Part::Length:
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
            /* A longer close is libwebsockets' to refuse. */
            collectClose_ = opcode_ == 0x8 && remaining_ <= kMaxClose;
            closeLength_ = 0;
            part_ = Part::Payload;
            if (remaining_ == 0 && !FrameDone())
                return frameStart;
            break;
        case Part::Payload: {
            const size_t take = remaining_ < n - i ? static_cast<size_t>(remaining_) : n - i;
            if (collectClose_) {
                for (size_t k = 0; k < take; ++k, ++closeLength_)
                    close_[closeLength_] = bytes[i + k] ^ key_[closeLength_ & 3];
            }
            i += take;
            remaining_ -= take;
            if (remaining_ == 0 && !FrameDone())
                return frameStart;
            break;
        }
        }
    }
    return n;
}

} // namespace ws
} // namespace ko
