// The top of the APDU road: logging, the choice between the plain path and
// secure messaging, one retry after a lost session, status words as result
// codes.
#include "drv_internal.h"

namespace {

bool IsProtected(u32 encType) { return encType != KO_ENC_PLAIN; }

} // namespace

extern "C" u32 DrvSendApdu(u32 slot, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                           u32 *responseLen)
{
    DRV_LOGI("DrvSendApdu->Send: u4SlotId = %08X u4EncType = %02X", slot, encType);
    if (apdu) {
        if (!IsProtected(encType)) {
            KoLogByteArrayEx(KO_LOG_INFO, __FILE__, __LINE__, apdu, apduLen);
        } else {
            // Protected commands carry PINs and keys: the header and length only.
            DRV_LOGI("DrvSendApdu->Send: protected APDU, u4Len = %u, header:", apduLen);
            KoLogByteArrayEx(KO_LOG_INFO, __FILE__, __LINE__, apdu, apduLen < 4 ? apduLen : 4);
        }
    }

    BlkDrvSlotTag *s = nullptr;
    BlkDrvDevInfoTag *dev = nullptr;
    u32 r = DrvGetSlot(slot, &s, &dev);
    if (r)
        return KO_FAIL(r);
    if (!apdu || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    void *conn = drv::AcquireConn(s);
    if (!conn || !dev) {
        if (conn)
            drv::ReleaseConn(conn);
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    }
    const u32 capacity = (responseLen && response) ? *responseLen : 0;
    if (responseLen)
        *responseLen = 0;

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (responseLen)
            *responseLen = capacity;
        if (encType >= KO_ENC_SM_RSA_V2 && encType <= KO_ENC_SM_SM2) {
            r = drv::SmSend(s, dev, conn, encType, apdu, apduLen, response, responseLen);
        } else if (encType > KO_ENC_SM_SM2) {
            r = KO_R_DRV_BAD_ARG;
            if (responseLen)
                *responseLen = 0;
            KO_LOG_RESULT(r);
            break;
        } else {
            BlkDrvTypeOpsTag ops;
            r = drv::SlotOps(s, &ops);
            if (r) {
                if (responseLen)
                    *responseLen = 0;
                KO_LOG_RESULT(r);
                break;
            }
            BlkDrvParamCtxTag ctx = {ops.m_funTransmit,
                                     (dev->m_u4Flags & KO_DRV_FLAG_ENVELOPE) ? 1u : 0u, conn,
                                     encType};
            r = ParamSendApdu(&ctx, apdu, apduLen, response, responseLen);
            if (r == KO_R_CARD_DEVICE_LOST) {
                __atomic_and_fetch(&dev->m_u4Flags, ~KO_DRV_FLAG_PRESENT, __ATOMIC_SEQ_CST);
                break;
            }
        }
        u32 low = r & 0xFFFFu;
        if (r == 0 || (low != 0x6FFFu && low != 0x6FFBu))
            break;
        // The key lost the session: its key is of no further use.
        drv::WipeSession(s);
        if (DrvIsWaitCommand(apdu, apduLen, nullptr) || attempt == 1)
            break;
        DRV_LOGI("Clear skey and try again. u4SlotId = %08X", slot);
    }
    drv::ReleaseConn(conn);

    if (response && responseLen) {
        if (*responseLen != 0 && r != KO_R_BUFFER_TOO_SMALL) {
            if (!IsProtected(encType)) {
                DRV_LOGI("DrvSendApdu->Recv: u4SlotId = %08X", slot);
                KoLogByteArrayEx(KO_LOG_INFO, __FILE__, __LINE__, response, *responseLen);
            } else {
                DRV_LOGI("DrvSendApdu->Recv: u4SlotId = %08X, Len=%u (protected)", slot,
                         *responseLen);
            }
        } else {
            DRV_LOGI("DrvSendApdu->Recv: u4SlotId = %08X, Len=0", slot);
        }
    }
    DRV_LOGI("DrvSendApdu()-> u4Result %08X", r);
    return r;
}
