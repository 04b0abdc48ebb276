/* Collects the fragments of one WebSocket message of one connection. A
 * message is complete when its last fragment has arrived, whatever its bytes
 * say; one that grows beyond the limit is dropped whole and answered once. */
#pragma once
#include <cstddef>
#include <string>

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

    explicit MessageAssembler(size_t limit = kMaxMessage) : limit_(limit) {}

    /* Adds one fragment; last is true for the message's final fragment. */
    Step Add(const char *data, size_t length, bool last);

    /* The completed message, valid until the next Add; a NUL follows it. */
    const std::string &message() const { return text_; }
    size_t pending() const { return text_.size(); }

private:
    static constexpr size_t kKeptRoom = 256u << 10;
    void Reset();

    size_t limit_;
    std::string text_;
    bool oversize_ = false;
    bool complete_ = false;
};

} // namespace ws
} // namespace ko
