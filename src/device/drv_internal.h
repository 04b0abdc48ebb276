// Internal state and helpers shared by the driver's source files.
#pragma once
#include <stdint.h>
#include <string.h>

#include "ko/apdu.h"
#include "ko/driver.h"
#include "drv_slot.h"
#include "drv_transport.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"

#define DRV_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)
#define DRV_LOGI(...) DRV_LOG(KO_LOG_INFO, __VA_ARGS__)
#define DRV_LOGE(...) DRV_LOG(KO_LOG_ERROR, __VA_ARGS__)
#define DRV_LOGW(...) DRV_LOG(KO_LOG_WARN, __VA_ARGS__)

namespace drv {

// Type-mask bits in the order their transports start and stop.
extern const u32 kTypeOrder[5];

// Process-wide driver state.
struct State {
    bool started;
    u32 productId;
    u8 vendorData[64];
    u32 typeMask;
    BlkDrvIdListTag lists[6]; // HID, CCID, MSD include; HID, CCID, MSD exclude
    void *table;              // shared memory handle of the device table
    BlkDrvDevInfoTag *records;
    BlkDrvSlotTag slots[KO_DRV_SLOT_COUNT];
    u32 inserted[KO_DRV_SLOT_COUNT];
    u32 insertedCount;
    u32 connType[KO_DRV_SLOT_COUNT]; // device type of each slot's connection
    // A slot's connections are numbered; the transaction holding the slot's
    // device mutex in this process keeps the number its connection had when
    // it took the mutex (lockDepth counts its recursive holds).
    u32 connGen[KO_DRV_SLOT_COUNT];
    u32 lockGen[KO_DRV_SLOT_COUNT];
    u32 lockDepth[KO_DRV_SLOT_COUNT];
    // The connection number the slot service's record of the slot was
    // stored for: a record of an earlier connection is another key's.
    u32 recordGen[KO_DRV_SLOT_COUNT];
    // The holding thread (ThreadTag): only its own exchanges are held to the
    // number; a listing connecting a new key to the slot meanwhile is not.
    uintptr_t lockOwner[KO_DRV_SLOT_COUNT];
    // The thread (ThreadTag) a listing handed the slot to as inserted, until
    // it reports the slot's record made or given up; 0 when none. It is the
    // thread's own until then: it reports before it returns.
    uintptr_t inserting[KO_DRV_SLOT_COUNT];
    // A futex word: changes at each report.
    u32 insertsReported;
};
extern State g;

// Name of the cross-process mutex of one slot's transactions, from the
// product id and the slot's index (slot number - 1).
#define KO_DRV_DEV_MUTEX_NAME "KoDevMutex_%08X_%02d"

// Creates (or opens) the transaction mutex of the slot with index idx; a new
// handle at every call. The runtime's result, not logged.
u32 CreateDevMutex(u32 idx, void **mutex);

// Device-table lock (recursive for its holder).
u32 TableLock();
void TableUnlock();

// A slot's transport connection, kept alive while an exchange uses it: a
// disconnect that meets a running exchange is finished by the exchange.
// A transaction begun on an earlier connection of the slot (its key was
// pulled out and another one, or the same one again, connected in its place
// meanwhile) gets none: its commands were meant for the key that went.
// AcquireConn may throw std::bad_alloc; the others do not throw.
void *AcquireConn(BlkDrvSlotTag *slot);
void ReleaseConn(void *conn);
void SetConn(BlkDrvSlotTag *slot, void *conn);
// Number of the slot's current connection (one more at every SetConn).
u32 ConnGeneration(const BlkDrvSlotTag *slot);
// A tag unique to the calling thread while it runs.
uintptr_t ThreadTag();
// Whether the calling thread holds the lock of the slot with index idx.
inline bool HoldsLock(size_t idx)
{
    return __atomic_load_n(&g.lockDepth[idx], __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&g.lockOwner[idx], __ATOMIC_RELAXED) == ThreadTag();
}
// The slot with index idx no longer waits for its record, when the calling
// thread marked it (or anyThread); waiters look again.
void ReportInsertion(u32 idx, bool anyThread);
// Detaches the slot's connection; true when the caller must disconnect it
// now, false when a running exchange will do so (and wipe the slot's
// session) when it ends.
bool DetachConn(BlkDrvSlotTag *slot, u32 (*disconnect)(void *), void **conn);

// Operation table of the transport that made the slot's connection.
u32 SlotOps(const BlkDrvSlotTag *s, BlkDrvTypeOpsTag *ops);

// Lets go of a slot's connection; the shared record is freed only when
// freeRecord is set.
u32 DisconnectSlot(BlkDrvSlotTag *s, BlkDrvDevInfoTag *dev, const BlkDrvTypeOpsTag *ops,
                   bool freeRecord);

// Session-key-valid bit of a slot, touched from several threads.
void SmClearValid(BlkDrvSlotTag *slot);
bool SmIsValid(const BlkDrvSlotTag *slot);
void SmSetValid(BlkDrvSlotTag *slot);
// Ends a slot's session: valid bit cleared, session id and key wiped.
void WipeSession(BlkDrvSlotTag *slot);

// Time source and sleep of the exchange loops; tests replace them.
typedef void (*SleepFn)(u32 ms);
typedef u32 (*TickFn)();
void SetClock(SleepFn sleepFn, TickFn tickFn);
void Sleep(u32 ms);
u32 Tick();
// A busy key (its button, a confirmation on the key) is waited for only
// while the library runs: at the end mark of an exiting process the wait is
// given up, so that the call returns before the exit goes on.
inline u32 StillWaiting() { return KoCommonLibEnded() ? KO_R_DRV_ENDED : 0u; }
// The sleep between a busy key's polls (none for 0): KO_R_DRV_ENDED when the
// end mark is set, before or during the sleep.
u32 BusyWait(u32 ms);

// The first claim of an interface after this thread took a slot's device
// mutex may meet the claim of a process that died holding that mutex: the
// kernel lets go of a dead process's claim when its files close, which can
// come after its lock went. Such a claim alone, refused as busy, is tried
// again for a while (kClaimWaitMs, every kClaimPollMs). DrvLock arms it when
// it takes the mutex (not on a nested hold), DrvUnlock disarms it when it
// lets the mutex go, and the opening of a device takes it: true once per
// arming.
constexpr u32 kClaimWaitMs = 1000;
constexpr u32 kClaimPollMs = 10;
void ArmClaimWait();
void DisarmClaimWait();
bool TakeClaimWait();

// Secure messaging over an acquired connection (DrvSmSendApdu's body).
u32 SmSend(BlkDrvSlotTag *slot, BlkDrvDevInfoTag *dev, void *conn, u32 encType, const u8 *apdu,
           u32 apduLen, u8 *response, u32 *responseLen);

// The layout of secure messaging: a protected command is 80 33 53 4D, Lc,
// then 00 00 00 p and the session id (8 bytes) ahead of the APDU padded to
// whole cipher blocks; its answer, deciphered, is q, the answer data, the
// status word and q pad bytes, whole blocks received into kSmAnswerBuffer
// bytes.
constexpr u32 kSmWrapHeader = 4;
constexpr u32 kSmProtectedHead = 8;
constexpr u32 kSmAnswerFrame = 3;
constexpr u32 kSmAnswerBuffer = 4112;

// Cipher block of a session's encipherment: SM4 for encType 4, else 3DES.
constexpr u32 SmBlock(u32 encType) { return encType == KO_ENC_SM_SM2 ? 16 : 8; }

// The protected command that carries an APDU of apduLen bytes; 0 when no
// Lc can state its length.
constexpr u32 SmWireLength(u32 block, u32 apduLen)
{
    const u64 data = ((u64)apduLen + block - 1) / block * block + kSmProtectedHead;
    if (data > ko::Apdu::kMaxExtendedData)
        return 0;
    // Lc in one byte up to 255 data bytes, else 00 and two bytes.
    return (u32)(kSmWrapHeader + (data > ko::Apdu::kMaxShortData ? 3 : 1) + data);
}

// The longest APDU whose protected command is at most wireMax bytes.
constexpr u32 SmMaxApdu(u32 block, u32 wireMax)
{
    u32 best = 0;
    for (u32 lcBytes = 1; lcBytes <= 3; lcBytes += 2) {
        const u32 fixed = kSmWrapHeader + lcBytes + kSmProtectedHead;
        if (wireMax < fixed)
            continue;
        const u32 lcMax = lcBytes == 1 ? ko::Apdu::kMaxShortData : ko::Apdu::kMaxExtendedData;
        u32 m = (wireMax - fixed) / block * block;
        if (m + kSmProtectedHead > lcMax)
            m = (lcMax - kSmProtectedHead) / block * block;
        const u32 wire = SmWireLength(block, m);
        if (m > best && wire != 0 && wire <= wireMax)
            best = m;
    }
    return best;
}

// The most answer data a protected answer of at most wireAnswer bytes
// holds (status word excluded).
constexpr u32 SmMaxAnswer(u32 block, u32 wireAnswer)
{
    const u32 blocks =
        (wireAnswer < kSmAnswerBuffer ? wireAnswer : kSmAnswerBuffer) / block * block;
    return blocks > kSmAnswerFrame ? blocks - kSmAnswerFrame : 0;
}

// Most answer data the plain path joins from the parts of one answer.
constexpr u32 kMaxPlainAnswer = ko::Apdu::kMaxExtendedLe;

// Replaces the transport of a device type (tests run the driver over a
// scripted transport this way); null restores the USB transport.
void SetTypeOpsOverride(u32 devType, const BlkDrvTypeOpsTag *ops);

// Maker's SM2 verification point X||Y (64 bytes).
const u8 *MakerSm2Point();

// Frees records of the shared table that no listed device backs any more.
void SweepStaleRecords();

// Time limit of an exchange loop that waits without one.
const u32 kNoTimeLimit = 0xFFFFFFFFu;

// A transport failure outside the driver and card ranges becomes the
// driver's transport code.
inline u32 MapTransportFailure(u32 r)
{
    if (r == 0 || ko::IsCardStatus(r) || (r >> 16) == 0xE060u)
        return r;
    return KO_R_DRV_TRANSPORT;
}

// A failure that hands back no answer: neither success nor a card status
// word (a malformed answer is the driver's verdict, not the card's).
inline bool NoAnswer(u32 r) { return r != 0 && (!ko::IsCardStatus(r) || r == KO_R_CARD_MALFORMED); }

// Ends an entry whose body may have stopped anywhere (a guarded one): a
// failure hands back no length; a buffer too small keeps the size it needs.
inline u32 NoLengthOnFailure(u32 r, u32 *len)
{
    if (len && NoAnswer(r) && r != KO_R_BUFFER_TOO_SMALL)
        *len = 0;
    return r;
}

// The result code of an error a key reports in a status report: 0xE06190xx
// (unlike a status word, 00 is an error here, not success).
inline u32 KeyErrorResult(u8 code) { return KO_R_CARD(0x9000u | code); }

// Holds a slot's connection for a scope (null when the slot has none).
class ConnHold {
public:
    explicit ConnHold(BlkDrvSlotTag *slot) : conn_(AcquireConn(slot)) {}
    ~ConnHold()
    {
        if (conn_)
            ReleaseConn(conn_);
    }
    ConnHold(const ConnHold &) = delete;
    ConnHold &operator=(const ConnHold &) = delete;
    void *Get() const { return conn_; }

private:
    void *conn_;
};

// Holds the device-table lock for a scope.
class TableHold {
public:
    TableHold() : result_(TableLock()) {}
    ~TableHold()
    {
        if (result_ == 0)
            TableUnlock();
    }
    TableHold(const TableHold &) = delete;
    TableHold &operator=(const TableHold &) = delete;
    // 0 when the lock is held, else why not.
    u32 Result() const { return result_; }

private:
    u32 result_;
};

} // namespace drv
