#include "message_assembler.h"

namespace ko {
namespace ws {

void MessageAssembler::Reset()
{
    /* Room of ordinary requests is kept; a large one leaves no large buffer. */
    if (text_.capacity() > kKeptRoom)
        std::string().swap(text_);
    else
        text_.clear();
    oversize_ = false;
    complete_ = false;
}

MessageAssembler::Step MessageAssembler::Add(const char *data, size_t length, bool last)
{
    if (complete_)
        Reset();
    if (!oversize_ && length > limit_ - text_.size()) {
        std::string().swap(text_);
        oversize_ = true;
    }
    if (!oversize_ && length != 0)
        text_.append(data, length);
    if (!last)
        return Step::Pending;
    if (oversize_) {
        Reset();
        return Step::Oversize;
    }
    complete_ = true;
    return Step::Complete;
}

} // namespace ws
} // namespace ko
