// What one exchange with a key can carry, from the framing of the slot's
// transport and the wrapping of secure messaging, and the count of card
// streams begun on a key that every process shares.
#include "drv_internal.h"

namespace {

// One transmit of a transport: the longest APDU its framing takes and the
// most answer data (status word excluded) the plain path brings back.
void TransportLimits(u32 devType, u32 tokenType, u32 *apdu, u32 *answer)
{
    if (devType == KO_DRV_TYPE_CCID) {
        *apdu = KO_CCID_MAX_APDU;
        // One answer, its chained messages joined, status word included.
        *answer = KO_DRV_RECV_SIZE - 2;
    } else if (tokenType == KO_TOKEN_FAT) {
        *apdu = KO_HID_MAX_APDU;
        // The key splits an answer longer than one reply frame with 6A A6;
        // the plain path joins the parts.
        *answer = drv::kMaxPlainAnswer;
    } else {
        *apdu = KO_GM_MAX_MESSAGE;
        *answer = KO_GM_MAX_MESSAGE - 2;
    }
}

u32 ConnectedRecord(u32 slot, BlkDrvSlotTag **s, BlkDrvDevInfoTag **dev)
{
    if (!drv::g.started)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    KO_TRY(DrvGetSlot(slot, s, dev));
    drv::ConnHold hold(*s);
    if (!hold.Get() || !*dev || drv::g.connType[slot - 1] == 0)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    return 0;
}

} // namespace

extern "C" u32 DrvGetApduLimits(u32 slot, u32 encType, u32 *maxApdu, u32 *maxAnswer)
{
    if (!maxApdu || !maxAnswer)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        BlkDrvSlotTag *s = nullptr;
        BlkDrvDevInfoTag *dev = nullptr;
        KO_TRY(ConnectedRecord(slot, &s, &dev));
        u32 apdu = 0, answer = 0;
        TransportLimits(drv::g.connType[slot - 1], s->m_u4TokenType, &apdu, &answer);
        if (encType == KO_ENC_PLAIN) {
            *maxApdu = apdu;
            *maxAnswer = answer;
            return 0u;
        }
        if (encType < KO_ENC_SM_RSA_V2 || encType > KO_ENC_SM_SM2)
            return KO_FAIL(KO_R_DRV_BAD_ARG);
        *maxApdu = drv::SmMaxApdu(encType, apdu);
        *maxAnswer = drv::SmMaxAnswer(encType, answer);
        return 0u;
    });
}

extern "C" u32 DrvCardStreamTicket(u32 slot, u32 begin, u64 *ticket)
{
    if (!ticket)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        BlkDrvSlotTag *s = nullptr;
        BlkDrvDevInfoTag *dev = nullptr;
        KO_TRY(ConnectedRecord(slot, &s, &dev));
        // Every process changes the count only while it holds the slot's
        // device mutex, which orders these accesses between processes.
        u32 *w = dev->m_au4StreamTicket;
        u64 t = (u64)__atomic_load_n(&w[1], __ATOMIC_ACQUIRE) << 32 |
                __atomic_load_n(&w[0], __ATOMIC_ACQUIRE);
        if (begin) {
            ++t;
            __atomic_store_n(&w[1], (u32)(t >> 32), __ATOMIC_RELEASE);
            __atomic_store_n(&w[0], (u32)t, __ATOMIC_RELEASE);
        }
        *ticket = t;
        return 0u;
    });
}
