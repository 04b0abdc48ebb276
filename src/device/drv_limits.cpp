// What one exchange with a key can carry, from the framing of the slot's
// transport and the wrapping of secure messaging, and the count of card
// streams begun on a key that every process shares.
#include "drv_internal.h"

namespace {

// What one exchange carries: the longest APDU and the most answer data
// (status word excluded).
struct Carried {
    u32 apdu, answer;
};

// One transmit of each transport on the plain path. CCID: one message, its
// chained answers joined, status word included in the receive buffer.
// Vendor HID frames: the key splits an answer longer than one reply frame
// with 6A A6 and the plain path joins the parts. GM HID frames: one message
// each way.
constexpr Carried kCcid = {KO_CCID_MAX_APDU, KO_DRV_RECV_SIZE - 2};
constexpr Carried kVendorHid = {KO_HID_MAX_APDU, drv::kMaxPlainAnswer};
constexpr Carried kGmHid = {KO_GM_MAX_MESSAGE, KO_GM_MAX_MESSAGE - 2};

// The same wrapped by secure messaging with cipher blocks of that size.
constexpr Carried Protected(Carried plain, u32 block)
{
    return {drv::SmMaxApdu(block, plain.apdu), drv::SmMaxAnswer(block, plain.answer)};
}

// Per transport: plain, 3DES (8-byte blocks), SM4 (16-byte blocks).
constexpr Carried kCarried[3][3] = {
    {kVendorHid, Protected(kVendorHid, 8), Protected(kVendorHid, 16)},
    {kGmHid, Protected(kGmHid, 8), Protected(kGmHid, 16)},
    {kCcid, Protected(kCcid, 8), Protected(kCcid, 16)},
};
static_assert(kCarried[0][2].apdu == 4080 && kCarried[0][2].answer == 4109, "vendor HID, SM4");
static_assert(kCarried[2][2].apdu == 3168 && kCarried[2][2].answer == 4093, "CCID, SM4");

// The slot's record and the transport its connection was made over (kept
// after a disconnect: an exchange on a slot without a connection fails
// anyway). No lock: the type changes only when a key is connected anew.
u32 SlotTransport(u32 slot, BlkDrvSlotTag **s, BlkDrvDevInfoTag **dev, u32 *devType)
{
    if (!drv::g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    KO_TRY(DrvGetSlot(slot, s, dev));
    *devType = __atomic_load_n(&drv::g.connType[slot - 1], __ATOMIC_ACQUIRE);
    if (*devType == 0 || !*dev)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    return 0;
}

} // namespace

extern "C" u32 DrvGetApduLimits(u32 slot, u32 encType, u32 *maxApdu, u32 *maxAnswer)
{
    if (!maxApdu || !maxAnswer)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkDrvSlotTag *s = nullptr;
    BlkDrvDevInfoTag *dev = nullptr;
    u32 devType = 0;
    KO_TRY(SlotTransport(slot, &s, &dev, &devType));
    u32 way;
    if (encType == KO_ENC_PLAIN)
        way = 0;
    else if (encType >= KO_ENC_SM_RSA_V2 && encType <= KO_ENC_SM_SM2)
        way = drv::SmBlock(encType) == 8 ? 1 : 2;
    else
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    const u32 transport = devType == KO_DRV_TYPE_CCID        ? 2
                          : s->m_u4TokenType == KO_TOKEN_FAT ? 0
                                                             : 1;
    *maxApdu = kCarried[transport][way].apdu;
    *maxAnswer = kCarried[transport][way].answer;
    return 0;
}

extern "C" u32 DrvCardStreamTicket(u32 slot, u32 begin, u64 *ticket)
{
    if (!ticket)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkDrvSlotTag *s = nullptr;
    BlkDrvDevInfoTag *dev = nullptr;
    u32 devType = 0;
    KO_TRY(SlotTransport(slot, &s, &dev, &devType));
    // Every process changes the count only while it holds the slot's device
    // mutex, which orders these accesses between processes.
    u32 *w = dev->m_au4StreamTicket;
    u64 t = (u64)__atomic_load_n(&w[1], __ATOMIC_ACQUIRE) << 32 |
            __atomic_load_n(&w[0], __ATOMIC_ACQUIRE);
    if (begin) {
        ++t;
        __atomic_store_n(&w[1], (u32)(t >> 32), __ATOMIC_RELEASE);
        __atomic_store_n(&w[0], (u32)t, __ATOMIC_RELEASE);
    }
    *ticket = t;
    return 0;
}
