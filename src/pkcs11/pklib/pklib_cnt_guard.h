/* A container that the mapping made for an object (by its label) and that
 * stays empty because the object could not be written is removed again:
 * a failed creation leaves no container behind. */
#pragma once

#include <algorithm>
#include <vector>

#include "ko/slot.h"

namespace ko::pklib {

class NewCntGuard {
public:
    explicit NewCntGuard(u32 app) : app_(app) {}
    ~NewCntGuard()
    {
        if (armed_)
            XSlotCntDelete(cnt_, 0x33);
    }
    NewCntGuard(const NewCntGuard &) = delete;
    NewCntGuard &operator=(const NewCntGuard &) = delete;

    /* The containers there before the mapping runs. */
    u32 Before()
    {
        u32 list[kRoom] = {};
        u32 count = kRoom;
        KO_TRY(XSlotCntList(app_, list, &count));
        before_.assign(list, list + (count < kRoom ? count : kRoom));
        return KO_R_OK;
    }
    /* The container the mapping gave; new ones are removed unless kept. */
    void Found(u32 cnt)
    {
        cnt_ = cnt;
        armed_ = std::find(before_.begin(), before_.end(), cnt) == before_.end();
    }
    void Keep() { armed_ = false; }

private:
    static constexpr u32 kRoom = 256;
    u32 app_;
    u32 cnt_ = 0;
    bool armed_ = false;
    std::vector<u32> before_;
};

} // namespace ko::pklib
