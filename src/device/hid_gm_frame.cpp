// GM HID frames: the GM card OS's messages cut into fixed 64-byte feature
// reports with sequence numbers, busy and poll reports.
#include "drv_internal.h"

using drv::MapTransportFailure;

// Sends a message as reports of id, control byte, length byte and data, then joins the fragments
// of the reply. A wait command sends nothing and only polls under its limit; a null apdu sends one
// empty report.
extern "C" u32 HidFeatureGMCos(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                               u8 *response, u32 *responseLen)
{
    if (!conn || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    // The GM frame has no settled enciphered form; its keys use the
    // driver's secure messaging instead.
    if (apdu && encType != 0)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (apdu && apduLen > KO_GM_MAX_MESSAGE)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (!conn->m_funSetFeature || !conn->m_funGetFeature)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    // Nothing is delivered until the whole reply is in.
    ko::OutBuffer out(response, responseLen);
    // The length is zeroed only after out was built, while it still held the caller's capacity.
    if (responseLen)
        *responseLen = 0;
    u32 start = drv::Tick();
    u32 limit = drv::kNoTimeLimit;
    u8 report[KO_GM_REPORT_SIZE];
    const bool isWait = DrvIsWaitCommand(apdu, apduLen, &limit);
    if (!isWait)
        limit = drv::kNoTimeLimit;
    const u32 msgLen = apdu ? apduLen : 0;

    // Used for a null or empty message, and again after a C4 report.
    auto sendEmpty = [&]() -> u32 {
        memset(report, 0, sizeof report);
        report[0] = KO_GM_REPORT_ID;
        return conn->m_funSetFeature(conn->m_u8Key, report, sizeof report, nullptr);
    };

    // Send.
    if (!isWait) {
        u32 sent = 0, retries = 0, seq = 0;
        for (;;) {
            u32 r;
            u32 chunk = 0;
            if (msgLen == 0) {
                r = sendEmpty();
            } else {
                chunk = msgLen - sent > KO_GM_FRAGMENT ? KO_GM_FRAGMENT : msgLen - sent;
                memset(report, 0, sizeof report);
                report[0] = KO_GM_REPORT_ID;
                // The low four bits are the sequence number and 0x20 marks that more follows. The
                // second of three fragments carries 21 and the last 02.
                report[1] = (u8)((seq & 0x0F) | (sent + chunk < msgLen ? 0x20 : 0));
                report[2] = (u8)chunk;
                memcpy(report + 3, apdu + sent, chunk);
                r = conn->m_funSetFeature(conn->m_u8Key, report, sizeof report, nullptr);
            }
            if (r) {
                DRV_LOGW("HidFeatureGMCos()->HidSetFeature return %08X", r);
                // Three retries cover the whole message. Since sent is kept, only the failed
                // fragment and those after it go out again.
                if (retries >= 3)
                    return KO_FAIL(MapTransportFailure(r));
                ++retries;
                seq = 0; // the rest goes again, numbered from 0
                drv::Sleep(10);
                continue;
            }
            sent += chunk;
            ++seq;
            // An empty message leaves here after its one report, since 0 >= 0.
            if (sent >= msgLen)
                break;
        }
    }

    // Receive.
    u8 msg[KO_GM_MAX_MESSAGE];
    u32 have = 0, fragments = 0, lastSeq = 0, timeouts = 0;
    for (;;) {
        memset(report, 0, sizeof report);
        report[0] = KO_GM_REPORT_ID;
        u32 got = 0;
        u32 r = conn->m_funGetFeature(conn->m_u8Key, report, sizeof report, &got);
        if (r) {
            DRV_LOGW("HidFeatureGMCos()->HidGetFeature return %08X", r);
            // Good reports do not reset the count, so 11 timeouts are allowed in all.
            if (r == KO_R_DRV_FEATURE_TMO && timeouts < 11) {
                ++timeouts;
                drv::Sleep(10);
                continue;
            }
            return KO_FAIL(MapTransportFailure(r));
        }
        if (got < 3 || report[0] != KO_GM_REPORT_ID)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        u8 ctl = report[1], len = report[2];
        // C4 without data starts the reply over. With fragments at 0 the sequence check is
        // skipped, so the old lastSeq is not consulted.
        if (ctl == 0xC4 && len == 0) {
            KO_TRY(drv::BusyWait(1000));
            have = fragments = 0;
            if (!isWait) {
                r = sendEmpty();
                if (r)
                    return KO_FAIL(MapTransportFailure(r));
            }
            continue;
        }
        // The second test keeps the copy below within the bytes received.
        if (len > KO_GM_FRAGMENT || 3u + len > got)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        // C3 has two uses: no data for busy, one byte for an error.
        if (ctl == 0xC3) {
            if (len == 0) {
                KO_TRY(drv::BusyWait(50));
                if (limit != drv::kNoTimeLimit && (u32)(drv::Tick() - start) > limit)
                    return KO_FAIL(KO_R_CARD_BUSY_TIMEOUT);
                continue;
            }
            if (len == 1)
                return KO_FAIL(drv::KeyErrorResult(report[3]));
            return KO_FAIL(KO_R_CARD_MALFORMED);
        }
        // The first fragment may carry any number; after that each must be one higher, with 0
        // following 15.
        if (fragments > 0 && (ctl & 0x0F) != ((lastSeq + 1) & 0x0F))
            return KO_FAIL(KO_R_CARD_MALFORMED);
        if ((ctl & 0xF0) != 0 && (ctl & 0xF0) != 0x20)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        if (have + len > sizeof msg)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        memcpy(msg + have, report + 3, len);
        have += len;
        lastSeq = ctl & 0x0F;
        ++fragments;
        if ((ctl & 0xF0) == 0)
            break;
    }

    // Fewer than two bytes hold no status word, and have - 2 below would wrap. The call then
    // succeeds with length 0.
    if (have <= 1)
        return 0;
    if (!apdu) {
        if (responseLen)
            KO_TRY(out.Give(msg, have));
        return 0;
    }
    // The data before the status word goes to the caller whatever the status
    // word: parts of an answer come with 61 xx or 6A A6.
    if (responseLen)
        KO_TRY(out.Give(msg, have - 2));
    // Of 12 bytes, 10 were handed over above and msg[10] and msg[11] make the status word.
    const u32 res = ko::CardResult((u16)(msg[have - 2] << 8 | msg[have - 1]));
    return res ? KO_FAIL(res) : res;
}
