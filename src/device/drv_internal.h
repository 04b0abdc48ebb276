// Internal state and helpers shared by the driver's source files.
#pragma once
#include <string.h>

#include "ko/driver.h"
#include "drv_slot.h"
#include "drv_transport.h"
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
};
extern State g;

// Device-table lock (recursive for its holder).
u32 TableLock();
void TableUnlock();

// A slot's transport connection, kept alive while an exchange uses it: a
// disconnect that meets a running exchange is finished by the exchange.
void *AcquireConn(BlkDrvSlotTag *slot);
void ReleaseConn(void *conn);
void SetConn(BlkDrvSlotTag *slot, void *conn);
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

// Secure messaging over an acquired connection (DrvSmSendApdu's body).
u32 SmSend(BlkDrvSlotTag *slot, BlkDrvDevInfoTag *dev, void *conn, u32 encType, const u8 *apdu,
           u32 apduLen, u8 *response, u32 *responseLen);

// Replaces the transport of a device type (tests run the driver over a
// scripted transport this way); null restores the USB transport.
void SetTypeOpsOverride(u32 devType, const BlkDrvTypeOpsTag *ops);

// Maker's SM2 verification point X||Y (64 bytes).
const u8 *MakerSm2Point();

// Copies an answer of len bytes to the caller with the capacity rule: a null
// buffer asks for the length; a too-small buffer gives 0xE0600005 with the
// needed length.
u32 GiveAnswer(const u8 *src, u32 len, u8 *dst, u32 *ioLen);

// Frees records of the shared table that no listed device backs any more.
void SweepStaleRecords();

// Time limit of an exchange loop that waits without one.
const u32 kNoTimeLimit = 0xFFFFFFFFu;

// Shared by the two HID frame formats.
inline u32 FailMalformed(const char *file, int line)
{
    KoLogEx(KO_LOG_ERROR, file, line, "u4Result = %08X", KO_R_CARD_MALFORMED);
    return KO_R_CARD_MALFORMED;
}
#define MALFORMED() drv::FailMalformed(__FILE__, __LINE__)

inline u32 StatusResult(u8 sw1, u8 sw2)
{
    u32 sw = ((u32)sw1 << 8) | sw2;
    return sw == 0x9000 ? 0 : KO_R_CARD(sw);
}

inline u32 MapTransportFailure(u32 r)
{
    u32 hi = r >> 16;
    if (r == 0 || hi == 0xE060u || hi == 0xE061u)
        return r;
    return KO_R_DRV_TRANSPORT;
}

inline bool IsTransportCode(u32 r)
{
    u32 hi = r >> 16;
    return r != 0 && hi != 0xE061u;
}

} // namespace drv
