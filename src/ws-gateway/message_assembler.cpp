#include "message_assembler.h"

#include <algorithm>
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

void MessageAssembler::Clear()
{
    if (!complete_ || !buffer_)
        return;
    Wipe(buffer_.get(), length_);
}

void MessageAssembler::Reset()
{
    if (buffer_.size() > kKeptRoom)
        buffer_.reset();
    length_ = 0;
    oversize_ = false;
    complete_ = false;
}

void MessageAssembler::Reserve(size_t bytes, size_t ahead, bool last)
{
    const size_t room = buffer_.size();
    if (bytes <= room)
        return;
    /* At least double, so that a message arriving in many small fragments
     * is moved a few times only; never beyond what the limit can need, nor
     * beyond the message once its last bytes are here. */
    size_t grown = bytes;
    if (!last)
        grown = std::max(room > (limit_ + 1) / 2 ? limit_ + 1 : 2 * room, bytes + ahead);
    WipedBytes moved(grown);
    if (length_ != 0)
        memcpy(moved.get(), buffer_.get(), length_);
    buffer_ = std::move(moved);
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
    if (oversize_) {
        if (!last)
            return Step::Pending;
        Reset();
        return Step::Oversize;
    }
    const size_t arrived = length_ + length;
    /* The NUL behind the message always has its byte. */
    Reserve(arrived + 1, std::min({announced, kHeadStart, limit_ - arrived}), last);
    if (length != 0)
        memcpy(buffer_.get() + length_, data, length);
    length_ = arrived;
    if (!last)
        return Step::Pending;
    buffer_.get()[length_] = '\0';
    complete_ = true;
    return Step::Complete;
}

} // namespace ws
} // namespace ko
