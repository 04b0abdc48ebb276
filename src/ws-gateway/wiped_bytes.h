/* A heap block for a request or a reply, which may carry a PIN or deciphered
 * data: wiped whenever it goes back to the heap (destroyed, reset, or
 * replaced by another block), on every path. */
#pragma once
#include <cstddef>

#include "ko/wipe.h"

namespace ko {
namespace ws {

/* Where the blocks come from and go back to. */
struct HeapBlocks {
    static unsigned char *Take(size_t n) { return new unsigned char[n]; }
    static void Give(unsigned char *p, size_t) { delete[] p; }
};

template <class Heap>
class BasicWipedBytes {
public:
    BasicWipedBytes() = default;
    /* n bytes, not cleared. */
    explicit BasicWipedBytes(size_t n) : bytes_(Heap::Take(n)), size_(n) {}
    BasicWipedBytes(BasicWipedBytes &&other) noexcept : bytes_(other.bytes_), size_(other.size_)
    {
        other.bytes_ = nullptr;
        other.size_ = 0;
    }
    BasicWipedBytes &operator=(BasicWipedBytes &&other) noexcept
    {
        if (this != &other) {
            reset();
            bytes_ = other.bytes_;
            size_ = other.size_;
            other.bytes_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    BasicWipedBytes(const BasicWipedBytes &) = delete;
    BasicWipedBytes &operator=(const BasicWipedBytes &) = delete;
    ~BasicWipedBytes() { reset(); }

    void reset() noexcept
    {
        if (!bytes_)
            return;
        Wipe(bytes_, size_);
        Heap::Give(bytes_, size_);
        bytes_ = nullptr;
        size_ = 0;
    }
    unsigned char *get() const { return bytes_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    unsigned char *bytes_ = nullptr;
    size_t size_ = 0;
};

using WipedBytes = BasicWipedBytes<HeapBlocks>;

} // namespace ws
} // namespace ko
