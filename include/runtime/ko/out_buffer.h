/* The two-call output rule, written once and carried from an exported edge
 * inward as (buffer, capacity, length pointer):
 *   - a null buffer asks for the size: the length gets it, the result is 0;
 *   - a buffer smaller than the output gets the too-small code (0xE0600005 by
 *     default, a layer may name its own) with the needed size written back;
 *   - a failure hands back no data and no length: nothing is committed. */
#pragma once

#include <string.h>

#include "ko/base.h"

#ifdef __cplusplus
namespace ko {

class OutBuffer {
public:
    /* len is in/out: the capacity on entry, the produced or needed size on
     * return. A null len makes every call KO_R_INVALID_ARG. */
    OutBuffer(void *buf, u32 *len, u32 tooSmall = KO_R_BUFFER_TOO_SMALL)
        : buf_(static_cast<u8 *>(buf)), len_(len), cap_(len && buf ? *len : 0), tooSmall_(tooSmall)
    {}

    bool IsQuery() const { return buf_ == nullptr; }
    u32 Capacity() const { return cap_; }
    u8 *Data() const { return buf_; }

    /* True when n bytes may be written to Data(). Otherwise *result says
     * what to return: 0 after a size query (the size is answered), the
     * too-small code with the size written back, or KO_R_INVALID_ARG. */
    bool Room(u64 n, u32 *result)
    {
        if (!len_) {
            *result = KO_FAIL(KO_R_INVALID_ARG);
            return false;
        }
        if (n > 0xFFFFFFFFu) {
            *result = KO_FAIL(KO_R_INVALID_ARG);
            return false;
        }
        if (!buf_) {
            *len_ = static_cast<u32>(n);
            *result = KO_R_OK;
            return false;
        }
        if (n > cap_) {
            *len_ = static_cast<u32>(n);
            *result = KO_FAIL(tooSmall_);
            return false;
        }
        *result = KO_R_OK;
        return true;
    }

    /* Reports the n bytes written after Room() allowed at least n. */
    u32 Commit(u64 n)
    {
        if (!len_ || !buf_ || n > cap_)
            return KO_FAIL(KO_R_INVALID_ARG);
        *len_ = static_cast<u32>(n);
        return KO_R_OK;
    }

    /* Room, copy and commit in one step. */
    u32 Give(const void *src, u64 n)
    {
        u32 rv;
        if (!Room(n, &rv))
            return rv;
        if (n) {
            if (!src)
                return KO_FAIL(KO_R_INVALID_ARG);
            memmove(buf_, src, static_cast<size_t>(n));
        }
        return Commit(n);
    }

private:
    u8 *buf_;
    u32 *len_;
    u32 cap_;
    u32 tooSmall_;
};

} // namespace ko
#endif
