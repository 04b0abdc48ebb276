/* What one client sends on its connection, looked at as libwebsockets reads
 * it, before libwebsockets parses it:
 * - libwebsockets 4.1 writes the handshake's answer into the buffer where
 *   the rest of that read still waits to be parsed, so a frame sent right
 *   behind the handshake's blank line is overwritten (closed with 1002
 *   "frag ctl" or "bad opc"): it is given the handshake up to that line
 *   only, and the frames in a read of their own;
 * - every frame is checked here as RFC 6455 has it (sections 5.2, 5.5, 7.4
 *   and 8.1: masked, no reserved bits or opcodes, control frames whole and
 *   of at most 125 bytes, continuations only inside a message and no new
 *   message inside one, text and close reasons in UTF-8 over all their
 *   fragments, close codes a peer may send). libwebsockets, given a frame
 *   that breaks a rule, closes the connection inside the read, and the
 *   replies to the requests before that frame in the same read are lost;
 *   so the frame that breaks one and everything behind it are never handed
 *   on, and failure() says what to close with;
 * - it answers a client's close as soon as it parses it, so a request in
 *   the same read loses its reply: FramesReadToClose() says where to stop
 *   a read;
 * - a client's close ends what it sends: nothing behind it is handed on. */
#pragma once
#include <cstddef>
#include <cstdint>

namespace ko {
namespace ws {

/* UTF-8 checked as it arrives, in pieces: well formed means no overlong
 * forms, no surrogates, nothing beyond U+10FFFF. */
class Utf8Check {
public:
    /* Adds n bytes of a WebSocket payload masked with key, the first of
     * them at keyAt of the key (RFC 6455, 5.3); false when one of them
     * cannot follow those before it (and for every call after). Runs of
     * ASCII are checked sixteen bytes at a time, other text eight bytes a
     * word, each byte one step of an automaton. */
    bool AddMasked(const unsigned char *bytes, size_t n, const unsigned char key[4],
                   unsigned keyAt);
    /* No character is left open. */
    bool Complete() const { return state_ == kBetween; }

private:
    /* The automaton's states (RFC 3629, section 4): wrong for good;
     * between characters; owing one, two or three continuation bytes
     * (80..BF); after a lead byte whose next one has a narrower range (E0:
     * A0..BF, ED: 80..9F, F0: 90..BF, F4: 80..8F, which rule out overlong
     * forms, surrogates and code points beyond U+10FFFF). Each is where
     * its row of 256 starts in the transition table. */
    enum : unsigned {
        kWrong = 0,
        kBetween = 1 << 8,
        kOwe1 = 2 << 8,
        kOwe2 = 3 << 8,
        kOwe3 = 4 << 8,
        kAfterE0 = 5 << 8,
        kAfterED = 6 << 8,
        kAfterF0 = 7 << 8,
        kAfterF4 = 8 << 8,
        kStates = 9 << 8,
    };
    /* The state after each state and byte, at the state plus the byte. */
    struct Table;
    static const Table kTable;

    unsigned state_ = kBetween;
};

/* True when the bytes are well-formed UTF-8. */
bool IsUtf8(const unsigned char *text, size_t length);

class ClientStream {
public:
    enum class Phase {
        Handshake, /* the HTTP request, up to its blank line */
        Http,      /* after the request, not (yet) a WebSocket */
        Frames,    /* a WebSocket: frames */
        Closed,    /* the client's close has been read: the rest is dropped */
        Failed,    /* a frame failed the connection */
    };

    struct Failure {
        uint16_t code = 0; /* close status, 0 while the stream is sound */
        const char *reason = "";
    };

    Phase phase() const { return phase_; }
    const Failure &failure() const { return failure_; }
    /* The status the client's close carries, once read; 0 when none. */
    uint16_t closeCode() const;

    /* Handshake: of n bytes the client has sent (looked at, not yet read),
     * how many may be read now: up to the blank line that ends the
     * request, or all n when it is not among them. */
    size_t HandshakeRoom(const unsigned char *bytes, size_t n) const;
    /* Handshake: n bytes were read. */
    void HandshakeRead(const unsigned char *bytes, size_t n);

    /* The connection became a WebSocket: its bytes are frames from now on. */
    void Upgraded();

    /* Frames: checks n bytes just read, in order. Returns how many of them
     * may be handed on: all, unless a frame in them fails the connection
     * (then those before that frame) or the client's close ends among them
     * (then those up to its end). */
    size_t FramesRead(const unsigned char *bytes, size_t n);
    /* Frames: n bytes the client has sent, looked at and not yet read, are
     * checked as FramesRead does, up to where the read of them must end:
     * where the first close frame that starts among them starts, unless a
     * frame before it fails the connection. *read says how many were taken
     * (the caller reads exactly those): n, or where that close starts (0
     * when it starts first: nothing was taken, and the caller either
     * leaves the close in its socket or reads all with FramesRead). Returns
     * how many of those taken may be handed on, as FramesRead does. */
    size_t FramesReadToClose(const unsigned char *bytes, size_t n, size_t *read);

private:
    enum class Part { Head, Length, Key, Payload };
    /* A fragmented message in progress, by the kind of its first frame. */
    enum class Message { None, Text, Binary };
    /* A control frame carries at most 125 bytes. */
    static constexpr size_t kMaxControl = 125;

    /* Where the request's end is sought: within a line, after a line
     * feed, after a line feed and a carriage return, past the end. */
    enum : unsigned { kInLine, kAfterLineFeed, kAfterLineFeedReturn, kEnded };
    static unsigned HeadEnd(unsigned state, unsigned char c);
    void Fail(uint16_t code, const char *reason);
    /* The frame's first byte; false when it fails the connection. */
    bool FrameStarts(unsigned char first);
    /* The frame's last byte has been seen; false when it failed. */
    bool FrameDone();
    static bool CloseCodeAllowed(unsigned code);
    /* FramesRead, or with stopAtClose where a close frame starts. */
    size_t Scan(const unsigned char *bytes, size_t n, bool stopAtClose);

    Phase phase_ = Phase::Handshake;
    Failure failure_;
    unsigned headEnd_ = kInLine;

    Part part_ = Part::Head;
    unsigned partBytes_ = 0; /* bytes of the current header part seen */
    uint8_t opcode_ = 0;
    bool final_ = false;
    unsigned lengthBytes_ = 0;
    uint64_t remaining_ = 0; /* payload bytes still to come */
    unsigned char key_[4] = {0, 0, 0, 0};
    unsigned keyAt_ = 0; /* payload bytes of the frame seen, modulo 4 */
    Message message_ = Message::None;
    bool checkText_ = false; /* this frame's payload is text */
    Utf8Check text_;         /* the text message's bytes so far */
    bool collectClose_ = false;
    unsigned char close_[kMaxControl] = {};
    size_t closeLength_ = 0;
};

} // namespace ws
} // namespace ko
