#include "message_assembler.h"

#include <cstring>
#include <utility>

namespace ko {
namespace ws {

void MessageAssembler::Release()
{
    if (length_ != 0 && !complete_)
        return;
    buffer_.reset();
    length_ = 0;
    complete_ = false;
}

void MessageAssembler::Reset()
{
    if (buffer_.size() > kKeptRoom)
        buffer_.reset();
    length_ = 0;
    oversize_ = false;
    complete_ = false;
}

void MessageAssembler::Reserve(size_t bytes)
{
    const size_t held = buffer_.size();
    if (bytes <= held)
        return;
    /* At least double, so that a message arriving in many small fragments
     * is moved a few times only; never beyond what the limit can need. */
    size_t room = held > (limit_ + 1) / 2 ? limit_ + 1 : 2 * held;
    if (room < bytes)
        room = bytes;
    WipedBytes grown(room);
    if (length_ != 0)
        memcpy(grown.get(), buffer_.get(), length_);
    buffer_ = std::move(grown);
}

MessageAssembler::Step MessageAssembler::Add(const char *data, size_t length, bool last,
                                             size_t announced)
{
    if (complete_)
        Reset();
    if (!oversize_ && length > limit_ - length_) {
        buffer_.reset(); /* nothing of it is kept, nor room for it */
        length_ = 0;
        oversize_ = true;
    }
    if (!oversize_ && length != 0) {
        const size_t left = limit_ - length_ - length;
        Reserve(length_ + length + (announced < left ? announced : left) + 1);
        memcpy(buffer_.get() + length_, data, length);
        length_ += length;
    }
    if (!last)
        return Step::Pending;
    if (oversize_) {
        Reset();
        return Step::Oversize;
    }
    Reserve(length_ + 1);
    buffer_.get()[length_] = '\0';
    complete_ = true;
    return Step::Complete;
}

} // namespace ws
} // namespace ko
