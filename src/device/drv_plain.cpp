// The bottom of the APDU road: the plain path under both DrvSendApdu and
// secure messaging. Envelopes for extended-length APDUs, follow-up answers
// (6A A6, 61 xx) joined within the caller's capacity.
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
