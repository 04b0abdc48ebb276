// What a fuzzed key answers: the fuzzer's bytes read front to back as a
// few control bytes and a sequence of length-prefixed answers.
#pragma once

#include <stddef.h>
#include <string.h>

#include <vector>

#include "drv_internal.h"

namespace fuzz {

class Input {
public:
    Input(const u8 *data, size_t size) : p_(data), n_(size) {}

    bool Empty() const { return n_ == 0; }
    u8 Byte()
    {
        if (!n_)
            return 0;
        --n_;
        return *p_++;
    }
    u16 Be16() { return (u16)(Byte() << 8 | Byte()); }
    // One answer: a 16-bit little-endian length (cut to what is left, and
    // to max), then that many bytes.
    std::vector<u8> Chunk(size_t max)
    {
        size_t len = Byte();
        len |= (size_t)Byte() << 8;
        if (len > n_)
            len = n_;
        if (len > max)
            len = max;
        std::vector<u8> out(p_, p_ + len);
        p_ += len;
        n_ -= len;
        return out;
    }

private:
    const u8 *p_;
    size_t n_;
};

// The input the fake key and the fake USB library answer from.
extern Input *g_input;

// A clock that never waits: sleeping advances it.
void UseFakeClock();

// The USB path of the fake library's CCID reader.
extern const char kCcidPath[];

} // namespace fuzz
