// The top of the APDU road: logging, the choice between the plain path and
// secure messaging, one retry after a lost session, status words as result
// codes.
#include "drv_internal.h"

namespace {

// The key lost its secure-messaging session (6F FF, or 6F FB).
bool SessionLost(u32 r)
{
    const u16 sw = ko::StatusWord(r);
    return ko::IsCardStatus(r) && (sw == 0x6FFF || sw == 0x6FFB);
}

// Command and answer bodies carry PINs, keys and deciphered data, on the
// plain path as much as under secure messaging: the log gets the command's
// header and the lengths, never a body.
void LogCommand(u32 slot, u32 encType, const u8 *apdu, u32 apduLen)
{
    DRV_LOGI("DrvSendApdu->Send: u4SlotId = %08X u4EncType = %02X", slot, encType);
    if (!apdu)
        return;
    KoLogByteArrayEx(KO_LOG_INFO, __FILE__, __LINE__, apdu, apduLen < 4 ? apduLen : 4);
    DRV_LOGI("DrvSendApdu->Send: Len=%u", apduLen);
}

// Logs how much the caller was handed: never more than was written to its
// buffer.
void LogAnswer(u32 slot, u32 r, const u8 *response, const u32 *responseLen, u32 capacity)
{
    if (!response || !responseLen)
        return;
    const u32 shown = (!drv::NoAnswer(r) && *responseLen <= capacity) ? *responseLen : 0;
    DRV_LOGI("DrvSendApdu->Recv: u4SlotId = %08X, Len=%u", slot, shown);
}

// One attempt over the slot's connection.
u32 Attempt(BlkDrvSlotTag *s, BlkDrvDevInfoTag *dev, void *conn, u32 encType, const u8 *apdu,
            u32 apduLen, u8 *response, u32 *responseLen)
{
    if (encType >= KO_ENC_SM_RSA_V2 && encType <= KO_ENC_SM_SM2)
        return drv::SmSend(s, dev, conn, encType, apdu, apduLen, response, responseLen);
    if (encType > KO_ENC_SM_SM2)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkDrvTypeOpsTag ops;
    KO_TRY(drv::SlotOps(s, &ops));
    // The record's flags are changed atomically by the thread that lists
    // the devices: read them the same way.
    const u32 flags = __atomic_load_n(&dev->m_u4Flags, __ATOMIC_SEQ_CST);
    BlkDrvParamCtxTag ctx = {ops.m_funTransmit, (flags & KO_DRV_FLAG_ENVELOPE) ? 1u : 0u, conn,
                             encType};
    return ParamSendApdu(&ctx, apdu, apduLen, response, responseLen);
}

u32 SendApdu(u32 slot, u32 encType, const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen)
{
    LogCommand(slot, encType, apdu, apduLen);
    BlkDrvSlotTag *s = nullptr;
    BlkDrvDevInfoTag *dev = nullptr;
    KO_TRY(DrvGetSlot(slot, &s, &dev));
    if (!apdu || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    drv::ConnHold hold(s);
    void *const conn = hold.Get();
    if (!conn || !dev)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    const u32 capacity = (responseLen && response) ? *responseLen : 0;
    if (responseLen)
        *responseLen = 0;

    u32 r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (responseLen)
            *responseLen = capacity;
        r = Attempt(s, dev, conn, encType, apdu, apduLen, response, responseLen);
        // A failure hands back no length; a short buffer gets the size it needs.
        if (drv::NoAnswer(r) && r != KO_R_BUFFER_TOO_SMALL && responseLen)
            *responseLen = 0;
        if (r == KO_R_CARD_DEVICE_LOST) {
            // The key is gone, whichever path noticed.
            __atomic_and_fetch(&dev->m_u4Flags, ~KO_DRV_FLAG_PRESENT, __ATOMIC_SEQ_CST);
            break;
        }
        if (!SessionLost(r))
            break;
        // The key lost the session: its key is of no further use.
        drv::WipeSession(s);
        if (DrvIsWaitCommand(apdu, apduLen, nullptr) || attempt == 1)
            break;
        DRV_LOGI("Clear skey and try again. u4SlotId = %08X", slot);
    }
    LogAnswer(slot, r, response, responseLen, capacity);
    DRV_LOGI("DrvSendApdu()-> u4Result %08X", r);
    return r ? KO_FAIL(r) : r;
}

} // namespace

extern "C" u32 DrvSendApdu(u32 slot, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                           u32 *responseLen)
{
    const u32 r = ko::Guard(__FILE__, __LINE__, [&] {
        return SendApdu(slot, encType, apdu, apduLen, response, responseLen);
    });
    return drv::NoLengthOnFailure(r, responseLen);
}
