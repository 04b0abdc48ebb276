// The bottom of the APDU road: the plain path under both DrvSendApdu and
// secure messaging. Envelopes for extended-length APDUs, follow-up answers
// (6A A6, 61 xx) joined within the caller's capacity.
#include "drv_internal.h"

namespace {

// Bounds of a joined answer: a key that keeps asking to be asked again must
// not hold the slot, and with it the cross-process device mutex, for ever.
// No command asks for more than an extended Le states.
const u32 kMaxAnswer = drv::kMaxPlainAnswer;
const u32 kMaxFollowUps = 1024;

// Longest piece of an envelope and the longest command built here.
const u32 kPiece = 255;
const u32 kMaxBuilt = 4 + 3 + kPiece + 3;

// One plain exchange: transmits into a scratch buffer and gathers the parts
// of the answer into the caller's buffer within its capacity, counting what
// does not fit.
class Link {
public:
    Link(const BlkDrvParamCtxTag *ctx, u8 *response, u32 *responseLen)
        : ctx_(ctx), out_(response, responseLen), wanted_(responseLen != nullptr)
    {}
    // Answers under transport encipherment may carry secrets: the part of
    // the scratch buffer that held one is wiped.
    ~Link()
    {
        if (ctx_->m_u4EncType != 0)
            KoMemSafeClear(scratch_, held_);
    }

    // One transmit; its answer data join the answer when keep is set.
    u32 Transmit(const u8 *apdu, u32 len, bool keep)
    {
        u32 got = sizeof scratch_;
        u32 r = ctx_->m_funTransmit(ctx_->m_hConn, ctx_->m_u4EncType, apdu, len, scratch_, &got);
        // A failed transmit may have written more than it reports.
        if (got > sizeof scratch_ || drv::NoAnswer(r))
            got = sizeof scratch_;
        if (got > held_)
            held_ = got;
        if (keep && !drv::NoAnswer(r) && !Add(scratch_, got))
            return KO_FAIL(KO_R_CARD_MALFORMED);
        return r;
    }

    u32 Send(const ko::Apdu &cmd, bool keep)
    {
        u8 wire[kMaxBuilt];
        const size_t n = cmd.EncodeTo(wire, sizeof wire);
        if (!n)
            return KO_FAIL(KO_R_DRV_BAD_ARG);
        u32 r = Transmit(wire, (u32)n, keep);
        KoMemSafeClear(wire, (u32)n); // envelope pieces carry the caller's APDU
        return r;
    }

    u32 Total() const { return total_; }

    // Hands the joined answer over under the two-call rule; a failure hands
    // back nothing.
    u32 Finish(u32 r)
    {
        if (drv::NoAnswer(r))
            return KO_FAIL(r);
        if (!wanted_)
            return r ? KO_FAIL(r) : r;
        u32 rv;
        if (!out_.Room(total_, &rv)) // a size query, or the buffer too small
            return rv ? rv : (r ? KO_FAIL(r) : r);
        KO_TRY(out_.Commit(total_)); // the parts are in place already
        return r ? KO_FAIL(r) : r;
    }

private:
    bool Add(const u8 *p, u32 n)
    {
        if (n > kMaxAnswer - total_)
            return false;
        if (out_.Data() && fits_ && n <= out_.Capacity() - total_)
            memcpy(out_.Data() + total_, p, n);
        else
            fits_ = false;
        total_ += n;
        return true;
    }

    const BlkDrvParamCtxTag *ctx_;
    ko::OutBuffer out_;
    bool wanted_;
    bool fits_ = true;
    u32 total_ = 0;
    u32 held_ = 0; // bytes of scratch_ a transmit may have written
    u8 scratch_[KO_DRV_RECV_SIZE];
};

u32 PlainSend(const BlkDrvParamCtxTag *ctx, const u8 *apdu, u32 apduLen, u8 *response,
              u32 *responseLen)
{
    if (!ctx || !ctx->m_funTransmit || !apdu || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    Link link(ctx, response, responseLen);
    // Nothing is delivered until the whole answer is in.
    if (responseLen)
        *responseLen = 0;
    u32 r;

    if (ctx->m_u4Envelope == 1 && ko::IsExtendedForm(apdu, apduLen)) {
        for (u32 off = 0; off < apduLen; off += kPiece) {
            const u32 n = apduLen - off < kPiece ? apduLen - off : kPiece;
            KO_TRY(link.Send(ko::Apdu(0x00, 0xC2, 0x00, 0x00).Append(apdu + off, n), false));
        }
        // The empty envelope ends the pieces and fetches the answer.
        r = link.Send(ko::Apdu(0x00, 0xC2, 0x00, 0x00).Le(ko::Apdu::kMaxShortLe), true);
    } else {
        r = link.Transmit(apdu, apduLen, true);
    }

    u32 followUps = 0;
    if (ko::StatusWord(r) == 0x6AA6) {
        DRV_LOGI("ParamSendApdu->6AA6");
        while (ko::StatusWord(r) == 0x6AA6) {
            if (++followUps > kMaxFollowUps) {
                r = KO_FAIL(KO_R_CARD_MALFORMED);
                break;
            }
            const u32 before = link.Total();
            r = link.Send(ko::Apdu(0x00, 0xA6, 0x00, 0x00).Le(8), true);
            DRV_LOGI("ParamSendApdu->*pu4RecvLen = %08X u4Result = %08X ", link.Total() - before,
                     r);
        }
        if (response && responseLen)
            DRV_LOGI("ParamSendApdu->*pu4RecvLen = %08X", link.Total());
    }
    if (ko::Sw1(r) == 0x61) {
        DRV_LOGI("ParamSendApdu->6100 u4Result = %08X", r);
        while (ko::Sw1(r) == 0x61) {
            if (++followUps > kMaxFollowUps) {
                r = KO_FAIL(KO_R_CARD_MALFORMED);
                break;
            }
            // GET RESPONSE for the xx bytes the key has ready (00: 256).
            const u8 xx = ko::Sw2(r);
            r = link.Send(ko::Apdu(0x00, 0xC0, 0x00, 0x00).Le(xx ? xx : ko::Apdu::kMaxShortLe),
                          true);
        }
    }
    return link.Finish(r);
}

} // namespace

extern "C" u32 ParamSendApdu(const BlkDrvParamCtxTag *ctx, const u8 *apdu, u32 apduLen,
                             u8 *response, u32 *responseLen)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return PlainSend(ctx, apdu, apduLen, response, responseLen); });
}
