/* Collects the fragments of one WebSocket message of one connection. A
 * message is complete when its last fragment has arrived, whatever its bytes
 * say; one that grows beyond the limit is dropped whole and answered once.
 * The buffer grows with the bytes that arrive, never with what a frame
 * header announces, so a pending message holds what its client has sent;
 * it stays with the connection from one message to the next, so a client's
 * requests of similar size reuse the room the first one took, and it is
 * wiped whenever it goes back to the heap (requests carry PINs). */
#pragma once
#include <cstddef>

#include "wiped_bytes.h"

namespace ko {
namespace ws {

/* The largest request a connection may send, in bytes. */
constexpr size_t kMaxMessage = 1054720;

class MessageAssembler {
public:
    enum class Step {
        Pending,  /* more fragments of this message to come */
        Complete, /* message() holds the whole message */
        Oversize, /* the message was too long; its bytes are gone */
    };

    /* Room a connection keeps between its messages; the room of a longer
     * message goes back to the heap when the next one starts. */
    static constexpr size_t kKeptRoom = 256u << 10;
    /* Room a pending message may take ahead of its bytes when its frame
     * announces more: an announcement costs its sender nothing, so it buys
     * no more than this. */
    static constexpr size_t kHeadStart = 4u << 10;

    explicit MessageAssembler(size_t limit = kMaxMessage) : limit_(limit) {}

    /* Adds one fragment; last is true for the message's final fragment.
     * announced is how many more bytes the sender has already announced
     * for this fragment (the rest of its frame): room for no more than
     * kHeadStart of them is taken ahead. Room grown for a message still
     * arriving at least doubles, so the message is moved a few times only
     * and holds at most twice its bytes, or its bytes and the head start. */
    Step Add(const char *data, size_t length, bool last, size_t announced = 0);

    /* The completed message, valid until the next Add or Release; a NUL
     * follows its length bytes. */
    const char *message() const
    {
        return buffer_ ? reinterpret_cast<const char *>(buffer_.get()) : "";
    }
    size_t length() const { return length_; }
    size_t pending() const { return complete_ ? 0 : length_; }
    /* Bytes of room held now, the NUL's included. */
    size_t room() const { return buffer_.size(); }

    /* Gives the room back to the heap. Between messages only: a message
     * being collected keeps it. */
    void Release();
    /* Wipes a completed message once it has been handled: the room stays,
     * its bytes go. */
    void Clear();

private:
    void Reset();
    void Reserve(size_t bytes, size_t ahead, bool last);

    size_t limit_;
    WipedBytes buffer_;
    size_t length_ = 0;
    bool oversize_ = false;
    bool complete_ = false;
};

} // namespace ws
} // namespace ko
