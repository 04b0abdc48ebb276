// What the front ends may rely on of the slot service, checked where they
// meet it: the XSlot forwarders, each record at exactly the size the slot
// headers give it and on the heap, so that the sanitizer reports any byte
// read or written past it, on both token models (FAT and GM simulated keys).
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>

#include "system_fixture.h"

namespace contract {

using systest::Bytes;

// A record of exactly n bytes of its own on the heap.
class Sized {
public:
    explicit Sized(size_t n, u8 fill = 0) : p_(static_cast<u8 *>(malloc(n))), n_(n)
    {
        memset(p_, fill, n);
    }
    ~Sized() { free(p_); }
    Sized(const Sized &) = delete;
    Sized &operator=(const Sized &) = delete;

    template <class R>
    R *As()
    {
        return reinterpret_cast<R *>(p_);
    }
    u8 *data() { return p_; }
    size_t size() const { return n_; }
    u32 U32(size_t at) const
    {
        u32 v = 0;
        memcpy(&v, p_ + at, 4);
        return v;
    }
    void PutU32(size_t at, u32 v) { memcpy(p_ + at, &v, 4); }
    std::string Text(size_t at, size_t n) const
    {
        return std::string(reinterpret_cast<const char *>(p_ + at),
                           strnlen((const char *)p_ + at, n));
    }

private:
    u8 *p_;
    size_t n_;
};

class ContractSim : public systest::SystemSim {
protected:
    // A new scripted prompt server, its window count starting at 0 again.
    void RestartPrompt(const std::vector<std::string> &actions)
    {
        prompt.reset();
        for (int i = 0; i < 16 && !dump.empty(); ++i)
            unlink((dump + std::to_string(i)).c_str());
        StartPrompt(actions);
    }
    // The key's windows (button, finger) stay open until the key answers,
    // and its button presses itself.
    void KeyWaits()
    {
        StartPrompt(std::vector<std::string>(40, "hang"));
        PressEverything();
    }
    // An SM2 key pair of key spec 2 in a new container.
    u32 Sm2Cnt(u32 app, const char *name)
    {
        const u32 cnt = Cnt(app, name);
        EXPECT_EQ(XSlotCntGenKey(cnt, 2, KO_ASYM_SM2, 256, 0), 0u);
        return cnt;
    }
};

} // namespace contract
