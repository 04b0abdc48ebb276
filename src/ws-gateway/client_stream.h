/* What one client sends on its connection, looked at as libwebsockets reads
 * it, for what libwebsockets 4.1 gets wrong:
 * - it writes the handshake's answer into the buffer where the rest of that
 *   read still waits to be parsed, so a frame sent right behind the
 *   handshake's blank line is overwritten (closed with 1002 "frag ctl" or
 *   "bad opc"): it is given the handshake up to that line only, and the
 *   frames in a read of their own;
 * - it runs frames the client did not mask;
 * - it answers a close whose reason is not UTF-8 with a close of its own
 *   (or, checking UTF-8, drops the connection without saying why), and a
 *   close whose body is one byte with that byte;
 * - it answers a client's close as soon as it parses it, so a request in
 *   the same read loses its reply: BeforeClose() says where to stop a read.
 * A frame of the unmasked or malformed-close kinds fails the connection:
 * neither it nor anything behind it is handed on, and failure() says what
 * to close with. */
#pragma once
#include <cstddef>
#include <cstdint>

namespace ko {
namespace ws {

/* True when the bytes are well-formed UTF-8 (no overlong forms, no
 * surrogates, nothing beyond U+10FFFF). */
bool IsUtf8(const unsigned char *text, size_t length);

class ClientStream {
public:
    enum class Phase {
        Handshake, /* the HTTP request, up to its blank line */
        Http,      /* after the request, not (yet) a WebSocket */
        Frames,    /* a WebSocket: frames */
        Failed,    /* a frame failed the connection */
    };

    struct Failure {
        uint16_t code = 0; /* close status, 0 while the stream is sound */
        const char *reason = "";
    };

    Phase phase() const { return phase_; }
    const Failure &failure() const { return failure_; }

    /* Handshake: of n bytes the client has sent (looked at, not yet read),
     * how many may be read now: up to the blank line that ends the
     * request, or all n when it is not among them. */
    size_t HandshakeRoom(const unsigned char *bytes, size_t n) const;
    /* Handshake: n bytes were read. */
    void HandshakeRead(const unsigned char *bytes, size_t n);

    /* The connection became a WebSocket: its bytes are frames from now on. */
    void Upgraded();

    /* Frames: checks n bytes just read, in order. Returns how many of them
     * may be handed on: all, unless a frame in them fails the connection;
     * then those before that frame. */
    size_t FramesRead(const unsigned char *bytes, size_t n);
    /* Frames: of n bytes the client has sent (looked at, not yet read), how
     * many come before the first close frame that starts among them; n when
     * none does, or when a frame before it fails the connection. */
    size_t BeforeClose(const unsigned char *bytes, size_t n) const;

private:
    enum class Part { Head, Length, Key, Payload };
    /* The close payload's longest form: a control frame carries 125 bytes. */
    static constexpr size_t kMaxClose = 125;

    /* Where the request's end is sought: within a line, after a line
     * feed, after a line feed and a carriage return, past the end. */
    enum : unsigned { kInLine, kAfterLineFeed, kAfterLineFeedReturn, kEnded };
    static unsigned HeadEnd(unsigned state, unsigned char c);
    void Fail(uint16_t code, const char *reason);
    bool FrameDone();
    /* FramesRead, or with stopAtClose where a close frame starts. */
    size_t Scan(const unsigned char *bytes, size_t n, bool stopAtClose);

    Phase phase_ = Phase::Handshake;
    Failure failure_;
    unsigned headEnd_ = kInLine;

    Part part_ = Part::Head;
    unsigned partBytes_ = 0; /* bytes of the current header part seen */
    uint8_t opcode_ = 0;
    unsigned lengthBytes_ = 0;
    uint64_t remaining_ = 0; /* payload bytes still to come */
    unsigned char key_[4] = {0, 0, 0, 0};
    bool collectClose_ = false;
    unsigned char close_[kMaxClose] = {};
    size_t closeLength_ = 0;
};

} // namespace ws
} // namespace ko
