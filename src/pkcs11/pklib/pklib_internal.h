/* What the PKLib files share: the start/end lines of every public operation,
 * the slot lock held for a scope, the token information and the platform
 * configuration. */
#pragma once

#include "ko/pklib.h"
#include "ko/runtime.h"

namespace ko::pklib {

/* "++++++%s : start(hard)" now, the end line on Leave. */
class Trace {
public:
    Trace(const char *file, u32 line, const char *name) : file_(file), name_(name)
    {
        KoLogEx(KO_LOG_INFO, file, line, "++++++%s : start(hard)", name);
    }
    u32 Leave(u32 line, u32 rv) const
    {
        if (rv == 0)
            KoLogEx(KO_LOG_INFO, file_, line, "------%s : end (OK)", name_);
        else
            KoLogEx(KO_LOG_WARN, file_, line, "------%s : end (err=0x%08X)", name_, rv);
        return rv;
    }

private:
    const char *file_;
    const char *name_;
};

#define PKLIB_ENTER(name) ko::pklib::Trace pkTrace_(__FILE__, __LINE__, (name))
#define PKLIB_LEAVE(rv) return pkTrace_.Leave(__LINE__, (rv))

/* The slot lock for one scope: taken by Take, released when the scope ends
 * (on every path), and never released when the take failed. */
class SlotLockScope {
public:
    explicit SlotLockScope(u64 slot) : slot_(slot) {}
    ~SlotLockScope() { PKLib_UnlockSlotFlag(slot_, held_); }
    SlotLockScope(const SlotLockScope &) = delete;
    SlotLockScope &operator=(const SlotLockScope &) = delete;
    u32 Take() { return PKLib_LockSlotFlag(slot_, &held_); }

private:
    u64 slot_;
    u32 held_ = 0;
};

/* A failing step logged at its own line; success passes silently. */
#define PK_STEP(expr)                                                                              \
    [&](u32 rv_, u32 line_) { return rv_ ? KoLogResultAt(rv_, __FILE__, line_) : rv_; }((expr),    \
                                                                                        __LINE__)

/* The 588-byte token information, zeroed with its size and version set. */
u32 ReadTokenInfo(u64 slot, BlkTokenInfoTag *info);
/* The process-wide platform configuration record: 0xE0600003 when the root
 * hook table has no GetPlatCfg, CKR_GENERAL_ERROR for a null record. */
u32 PlatCfg(BlkPlatCfgTag **cfg);
/* Blanks, then the text without terminator; a text longer than the field
 * leaves it zeroed. */
void CopyPadded(char *field, u32 fieldSize, const char *text, u32 textLen);

} // namespace ko::pklib
