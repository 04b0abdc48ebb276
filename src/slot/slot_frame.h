/* The frame every Slot* operation shares: enter and leave lines, and a
 * transaction that ends on every path. */
#pragma once
#include <string.h>

#include "ko/runtime.h"
#include "ko/slot.h"
#include "ko/xslot_forward.h" // CallThrough

namespace ko::slot {

/* A 64-bit handle, logged in full. */
struct Handle64 {
    u64 v;
};

/* Logs "<name> enter, <arg> = 0x%08X" now and the leave line on Leave. */
class OpLog {
public:
    OpLog(const char *file, u32 line, const char *name, const char *argName, u32 value)
        : file_(file), name_(name)
    {
        KoLogEx(KO_LOG_INFO, file, line, "%s enter, %s = 0x%08X", name, argName, value);
    }
    /* The 64-bit handles: "<name> enter, <arg> = 0x%016llX". */
    OpLog(const char *file, u32 line, const char *name, const char *argName, Handle64 value)
        : file_(file), name_(name)
    {
        KoLogEx(KO_LOG_INFO, file, line, "%s enter, %s = 0x%016llX", name, argName,
                (unsigned long long)value.v);
    }
    OpLog(const char *file, u32 line, const char *name) : file_(file), name_(name)
    {
        KoLogEx(KO_LOG_INFO, file, line, "%s enter", name);
    }
    /* Level 1 on success, 3 on failure; the result passes through unchanged. */
    u32 Leave(u32 line, u32 rv) const
    {
        KoLogEx(rv == KO_R_OK ? KO_LOG_INFO : KO_LOG_WARN, file_, line, "%s leave, ret = 0x%08X",
                name_, rv);
        return rv;
    }

private:
    const char *file_;
    const char *name_;
};

/* An operation of a library that has ended (unloaded, or its process
 * exiting) is refused before it touches anything; one in flight when the
 * process exits is waited for. */
#define KO_OP_REFUSE_ENDED()                                                                       \
    ko::EntryCall opCall_;                                                                         \
    if (!opCall_.Admitted())                                                                       \
    return KO_R_SLOT_NOT_BOUND
#define KO_OP_ENTER(name, argName, value)                                                          \
    KO_OP_REFUSE_ENDED();                                                                          \
    ko::slot::OpLog opLog_(__FILE__, __LINE__, name, argName, value)
#define KO_OP_ENTER64(name, argName, value)                                                        \
    KO_OP_REFUSE_ENDED();                                                                          \
    ko::slot::OpLog opLog_(__FILE__, __LINE__, name, argName, ko::slot::Handle64{value})
#define KO_OP_ENTER_NAME(name)                                                                     \
    KO_OP_REFUSE_ENDED();                                                                          \
    ko::slot::OpLog opLog_(__FILE__, __LINE__, name)
#define KO_OP_LEAVE(rv) opLog_.Leave(__LINE__, (rv))

/* SlotTransactionBegin; with anyConnection the slot's record is taken even
 * when it was made for an earlier connection of the slot (the removal
 * handling, which clears it). */
u32 BeginOnRecord(u32 u4SlotId, u32 u4CheckEvent, BlkSlotTag **pblkSlot, u32 u4TimeoutMs,
                  bool anyConnection);

/* One transaction on a slot: open with Begin, closed when it goes out of scope. */
class Transaction {
public:
    Transaction() = default;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() { End(); }

    u32 Begin(u32 slot) { return SlotTransactionBeginDefault(slot, &rec_); }
    /* For the PIN-cache operations, which must not run event handling first. */
    u32 BeginNoEvents(u32 slot) { return SlotTransactionBegin(slot, 0, &rec_, KO_WAIT_INFINITE); }
    void End()
    {
        SlotTransactionEnd(rec_);
        rec_ = nullptr;
    }
    TokenOps &Ops() const { return rec_->blkTokenOps; }
    BlkSlotTag *Record() const { return rec_; }
    /* The slot id as the slot record keeps it. */
    u32 Slot() const { return rec_->u4SlotId; }
    /* 1 FAT, 2 GM. */
    u32 Type() const { return rec_->u4TokenType; }

private:
    BlkSlotTag *rec_ = nullptr;
};

/* The session gate of the gated operations (slot hook 19). */
inline u32 RunGate()
{
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    return KO_CALL_ENTRY(hooks, pfnCheckSession);
}

/* The session gate as an operation's step: a refusal leaves at its line. */
#define KO_OP_GATE()                                                                               \
    do {                                                                                           \
        const u32 gate_ = ko::slot::RunGate();                                                     \
        if (gate_ != KO_R_OK)                                                                      \
            return KO_OP_LEAVE(KO_FAIL(gate_));                                                    \
    } while (0)

/* What follows an operation's enter line, gate and early checks when it is
 * one transaction on one slot: the transaction (a failure to open it logged
 * here), then body(t), which logs its own failing steps (KO_STEP, KO_FAIL),
 * then the leave line with the body's result. The slot is released after. */
template <class Body>
u32 InSlot(const OpLog &log, const char *file, u32 line, u32 slot, Body &&body)
{
    Transaction t;
    const u32 rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return log.Leave(line, KoLogResultAt(rv, file, line));
    return log.Leave(line, body(t));
}
#define KO_IN_SLOT(slotId, ...) ko::slot::InSlot(opLog_, __FILE__, __LINE__, (slotId), __VA_ARGS__)

/* Copies a versioned table led by {u32 size, u32 version} into the caller's,
 * whose size word says how much room it has: a longer one is cleared past the
 * full table, a shorter one gets the whole entries that fit and keeps its
 * version; one without room for its header is refused (0xE0603004). */
u32 CopyVersionedTable(const void *full, u32 fullSize, void *caller);

/* The whole key record a token model works on, standing for a caller's
 * 1,036-byte public key: In copies the caller's record in (none: zeros),
 * GiveTo copies back no more than those 1,036 bytes. Wiped on the way out,
 * since a model may leave a private half in it. */
class PubKeyStage {
public:
    PubKeyStage() { memset(&full_, 0, sizeof full_); }
    explicit PubKeyStage(const BlkPubKeyTag *in) : PubKeyStage()
    {
        if (in)
            memcpy(&full_, in, sizeof *in);
    }
    PubKeyStage(const PubKeyStage &) = delete;
    PubKeyStage &operator=(const PubKeyStage &) = delete;
    ~PubKeyStage() { KoMemSafeClear(&full_, sizeof full_); }
    BlkAsymKeyTag *Full() { return &full_; }
    void GiveTo(BlkPubKeyTag *out) const
    {
        if (out)
            memcpy(out, &full_, sizeof *out);
    }

private:
    BlkAsymKeyTag full_;
};

/* The hash id of a remote authorisation record: one the cards can name. */
inline bool RemoteHashOk(u32 hashAlgId)
{
    return (hashAlgId >= 0x80000001u && hashAlgId <= 0x80000007u) || hashAlgId == 0x800000FFu;
}

/* Names of applications and files: 1 to 32 characters. */
inline bool NameOk(const char *name) { return name && name[0] && strnlen(name, 33) <= 32; }

/* A failing step logged at its own line; success passes through silently. */
#define KO_STEP(expr)                                                                              \
    [&](u32 rv_, u32 line_) { return rv_ ? KoLogResultAt(rv_, __FILE__, line_) : rv_; }((expr),    \
                                                                                        __LINE__)

} // namespace ko::slot
