// The APDU road: logging, the choice between the plain path and secure
// messaging, envelopes for extended-length APDUs, follow-up answers (6A A6,
// 61 xx), one retry after a lost session, status words as result codes.
#include <vector>

#include "drv_internal.h"

namespace {

const u32 kAnswer6AA6 = 0xE0616AA6u;

// Gathers the parts of an answer into the caller's buffer within its
// capacity, counting what does not fit.
struct Collector {
    u8 *dst;
    u32 cap;
    u32 total;
    bool overflow;

    void Add(const u8 *p, u32 n)
    {
        if (dst) {
            if (!overflow && n <= cap - total)
                memcpy(dst + total, p, n);
            else
                overflow = true;
        }
        total += n;
    }
};

struct Link {
    const BlkDrvParamCtxTag *ctx;
    std::vector<u8> scratch;
    Collector out;

    // One transmit; its answer data go to the collector when keep is set.
    u32 Send(const u8 *apdu, u32 len, bool keep)
    {
        u32 got = KO_DRV_RECV_SIZE;
        u32 r = ctx->m_funTransmit(ctx->m_hConn, ctx->m_u4EncType, apdu, len, scratch.data(), &got);
        if (got > KO_DRV_RECV_SIZE)
            got = KO_DRV_RECV_SIZE;
        if (keep && (r == 0 || (r >> 16) == 0xE061u))
            out.Add(scratch.data(), got);
        return r;
    }
};

bool IsProtected(u32 encType) { return encType != KO_ENC_PLAIN; }

} // namespace

extern "C" u32 ParamSendApdu(const BlkDrvParamCtxTag *ctx, const u8 *apdu, u32 apduLen,
                             u8 *response, u32 *responseLen)
{
    if (!ctx || !ctx->m_funTransmit || !apdu || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    Link link{ctx, std::vector<u8>(KO_DRV_RECV_SIZE), {response, 0, 0, false}};
    if (responseLen) {
        link.out.cap = response ? *responseLen : 0;
        *responseLen = 0;
    }
    u32 r;

    if (apduLen > 6 && ctx->m_u4Envelope == 1 && apdu[4] == 0) {
        u8 piece[5 + 255] = {0x00, 0xC2, 0x00, 0x00, 0x00};
        for (u32 off = 0; off < apduLen; off += 255) {
            u32 n = apduLen - off < 255 ? apduLen - off : 255;
            piece[4] = (u8)n;
            memcpy(piece + 5, apdu + off, n);
            r = link.Send(piece, 5 + n, false);
            if (r) {
                KoMemSafeClear(piece, sizeof piece);
                return KO_FAIL(r);
            }
        }
        KoMemSafeClear(piece, sizeof piece);
        static const u8 kEnd[5] = {0x00, 0xC2, 0x00, 0x00, 0x00};
        r = link.Send(kEnd, sizeof kEnd, true);
    } else {
        r = link.Send(apdu, apduLen, true);
    }

    if (r == kAnswer6AA6) {
        static const u8 kNext[5] = {0x00, 0xA6, 0x00, 0x00, 0x08};
        DRV_LOGI("ParamSendApdu->6AA6");
        while (r == kAnswer6AA6) {
            u32 before = link.out.total;
            r = link.Send(kNext, sizeof kNext, true);
            DRV_LOGI("ParamSendApdu->*pu4RecvLen = %08X u4Result = %08X ", link.out.total - before,
                     r);
        }
        if (response && responseLen)
            DRV_LOGI("ParamSendApdu->*pu4RecvLen = %08X", link.out.total);
    }
    if (r != 0 && (r & 0xFFFFFF00u) == 0xE0616100u) {
        DRV_LOGI("ParamSendApdu->6100 u4Result = %08X", r);
        while ((r & 0xFFFFFF00u) == 0xE0616100u) {
            u8 getResponse[5] = {0x00, 0xC0, 0x00, 0x00, (u8)(r & 0xFF)};
            r = link.Send(getResponse, sizeof getResponse, true);
        }
    }

    if (ctx->m_u4EncType != 0)
        KoMemSafeClear(link.scratch.data(), KO_DRV_RECV_SIZE);
    if (responseLen)
        *responseLen = link.out.total;
    if (link.out.overflow && !drv::IsTransportCode(r))
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    return r;
}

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
