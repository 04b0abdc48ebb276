// HID frames: the vendor card OS's size-coded feature reports with status
// polling and transport encipherment, and the GM card OS's 64-byte reports.
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "ko/rsa.h"
#include "ko/wipe.h"

namespace {

// A wait command that itself carries FF FF FF FF as its limit is therefore polled without a limit
// too.
const u32 kUnlimited = 0xFFFFFFFFu;
const u32 kDes3 = 2; // two-key triple DES, ECB

// Frame size from report id and pad count; false for an id or pad count the
// size coding does not allow.
bool DecodeFrameSize(u8 id, u8 pad, u32 *size)
{
    // The id ranges step by 8, 64, 128 and 256 bytes, and each constant joins a range to the one
    // before: id 34 gives 272, 35 gives 336, 42 gives 1040 and 43 gives 1296. HidOrvexFrameBuild
    // holds the same coding in reverse, so the two must change together.
    u32 s;
    if (id == 0)
        return false;
    if (id <= 34) {
        s = id * 8u;
        if (pad > 7)
            return false;
    } else if (id <= 38) {
        s = id * 64u - 1904u;
        if (pad > 63)
            return false;
    } else if (id <= 42) {
        s = id * 128u - 4336u;
        if (pad > 127)
            return false;
    } else {
        s = id * 256u - 9712u;
    }
    // Header and padding must fit in the frame, which keeps the subtraction in FrameData from
    // wrapping. At size 8 a pad count of 5 passes and leaves no data, while 6 is refused.
    if ((u32)pad + 2 >= s)
        return false;
    *size = s;
    return true;
}

// A whole, well-formed frame within the received bytes; its data length.
bool FrameData(const u8 *frame, u32 frameLen, u32 *dataLen)
{
    u32 size;
    // The length test comes first because the decoder reads bytes 0 and 1. Extra received bytes
    // behind the frame are allowed. Id 2 with pad count 3 gives 16 - 3 - 3 = 10 data bytes.
    if (frameLen < 3 || !DecodeFrameSize(frame[0], frame[1], &size) || size > frameLen)
        return false;
    *dataLen = size - 3u - frame[1];
    return true;
}

u32 FailMalformed(const char *file, int line)
{
    KoLogEx(KO_LOG_ERROR, file, line, "u4Result = %08X", KO_R_CARD_MALFORMED);
    return KO_R_CARD_MALFORMED;
}
#define MALFORMED() FailMalformed(__FILE__, __LINE__)

u32 StatusResult(u8 sw1, u8 sw2)
{
    u32 sw = ((u32)sw1 << 8) | sw2;
    return sw == 0x9000 ? 0 : KO_R_CARD(sw);
}

// Results with E060 or E061 in the upper half keep their detail, such as 0xE0619005 made from
// error byte 5. Other failures, for instance a raw code from a report callback, become
// KO_R_DRV_TRANSPORT.
u32 MapTransportFailure(u32 r)
{
    u32 hi = r >> 16;
    if (r == 0 || hi == 0xE060u || hi == 0xE061u)
        return r;
    return KO_R_DRV_TRANSPORT;
}

const char *Prefix(const BlkHidConnTag *conn)
{
    return conn->m_u4TokenType == KO_TOKEN_FAT ? "HidCommand" : "HidCommandGMCos";
}

} // namespace

// A wait command is exactly 8 bytes: FF FF FF FF, then a 32-bit limit in host byte order. The
// senders do not pass it to the key but poll for a reply under that limit. On a mismatch waitMs is
// left untouched.
extern "C" EnBool DrvIsWaitCommand(const u8 *apdu, u32 apduLen, u32 *waitMs)
{
    if (!apdu || apduLen != 8 || apdu[0] != 0xFF || apdu[1] != 0xFF || apdu[2] != 0xFF ||
        apdu[3] != 0xFF)
        return 0;
    if (waitMs)
        memcpy(waitMs, apdu + 4, 4);
    return 1;
}

// The caller has already put the type in byte 2 and the data from byte 3. The total is rounded up
// to the next codable size: 129 data bytes make 132, so size 136, id 17, pad 4; 297 make 300, so
// size 336, id 35, pad 36. Returns 0 when frame is null or the size exceeds KO_HID_FRAME_SIZE.
extern "C" u16 HidOrvexFrameBuild(u8 *frame, u16 dataLen)
{
    u32 total = (u32)dataLen + 3u, size, id;
    if (total <= 272) {
        size = (total + 7u) & ~7u;
        id = size / 8u;
    } else if (total <= 528) {
        size = 272u + ((total - 272u + 63u) & ~63u);
        id = 34u + (size - 272u) / 64u;
    } else if (total <= 1040) {
        size = 528u + ((total - 528u + 127u) & ~127u);
        id = 38u + (size - 528u) / 128u;
    } else {
        size = 1040u + ((total - 1040u + 255u) & ~255u);
        id = 42u + (size - 1040u) / 256u;
    }
    if (!frame || size > KO_HID_FRAME_SIZE)
        return 0;
    frame[0] = (u8)id;
    frame[1] = (u8)(size - total);
    memset(frame + total, 0, size - total);
    return (u16)size;
}

// On entry length holds the room in data, on return the answer's length. A status word other than
// 90 00 comes back as an error although the data before it are still handed over. A failure to
// hand them over outranks the status word.
extern "C" u32 HidOrvexFrameParse(BlkHidConnTag *conn, u8 *data, u32 *length, const u8 *frame,
                                  u32 frameLen)
{
    u32 d;
    if (!conn || !frame)
        return KO_R_DRV_BAD_ARG;
    if (data && !length)
        return KO_R_DRV_BAD_ARG;
    // A refused frame delivers nothing: the length is 0 unless an answer is
    // given out.
    const u32 cap = length ? *length : 0;
    if (length)
        *length = 0;
    // The length was zeroed above, so the caller's capacity is put back just before GiveAnswer
    // receives it.
    auto give = [&](const u8 *src, u32 n) {
        if (length)
            *length = cap;
        return drv::GiveAnswer(src, n, data, length);
    };
    if (!FrameData(frame, frameLen, &d))
        return MALFORMED();

    switch (frame[2]) {
    case KO_HID_FT_ATR:
        return give(frame + 3, d);
    case KO_HID_FT_KEYEXCH:
        if (d < 128)
            return MALFORMED();
        if (length)
            *length = d;
        return 0;
    case KO_HID_FT_CIPHER: {
        // The data are a pad count in byte 3, the session id in bytes 4 to 7 and the ciphertext
        // from byte 8, so 13 is the least that holds one 8-byte block. A frame with another
        // session id is refused before deciphering.
        if (d < 13 || memcmp(frame + 4, &conn->m_u4SessionId, 4) != 0)
            return MALFORMED();
        u32 cipherLen = d - 5, p = frame[3];
        // Two bytes must remain beside the padding for the status word, or n below would wrap.
        // With 16 cipher bytes and a pad count of 6, n is 8 and the status word sits at plain[8]
        // and plain[9].
        if (cipherLen % 8 != 0 || cipherLen <= p + 1)
            return MALFORMED();
        std::vector<u8> plain(cipherLen);
        u32 outLen = cipherLen;
        u32 r =
            KoSymmDecEcb(kDes3, conn->m_u1SessionKey, frame + 8, cipherLen, plain.data(), &outLen);
        if (r) {
            KoMemSafeClear(plain.data(), cipherLen);
            return MALFORMED();
        }
        u32 n = cipherLen - p - 2;
        u32 res = StatusResult(plain[n], plain[n + 1]);
        u32 g = give(plain.data(), n);
        KoMemSafeClear(plain.data(), cipherLen);
        return g ? g : res;
    }
    case KO_HID_FT_APDU: {
        if (d < 2)
            return MALFORMED();
        u32 n = d - 2;
        u32 res = StatusResult(frame[3 + n], frame[4 + n]);
        u32 g = give(frame + 3, n);
        return g ? g : res;
    }
    default:
        if (length)
            *length = d;
        return KO_FAIL(KO_R_CARD_SESSION_LOST);
    }
}

// Works in place: the command must already lie at byte 8 with room for up to 7 more bytes. A
// 5-byte command is padded with 80 00 00, byte 3 becomes 3, and the result is 8 + 5 = 13 data
// bytes. A length divisible by 8 gets no padding. Returns 0 when the cipher fails.
extern "C" u16 HidOrvexFrameEncrypt(BlkHidConnTag *conn, u8 *frame, u16 apduLen)
{
    u32 n = apduLen;
    memcpy(frame + 4, &conn->m_u4SessionId, 4);
    if (n % 8 != 0) {
        u32 added = 8 - n % 8;
        frame[8 + n] = 0x80;
        memset(frame + 9 + n, 0, added - 1);
        frame[3] = (u8)added;
        n += added;
    } else {
        frame[3] = 0;
    }
    u32 outLen = n;
    if (KoSymmEncEcb(kDes3, conn->m_u1SessionKey, frame + 8, n, frame + 8, &outLen) != 0)
        return 0;
    return (u16)(n + 5);
}

// Sends a built frame and polls past status frames. Success means only that some other frame is in
// reply; judging it is left to the caller. The reply buffer must hold KO_HID_READ_SIZE bytes, and
// the request may be overwritten.
extern "C" u32 HidFeatureOrvexCOS(BlkHidConnTag *conn, u8 *reply, u32 *replyLen, u8 *request,
                                  u16 requestSize)
{
    if (!conn || !reply || !request)
        return KO_R_DRV_BAD_ARG;
    if (!conn->m_funSetFeature || !conn->m_funGetFeature)
        return KO_R_DRV_NOT_CONNECTED;
    u32 start = drv::Tick();

    for (;;) {
        // Send, or take the time limit of a wait pseudo-command.
        u32 limit = kUnlimited;
        // Eleven is the 3-byte header plus the 8-byte wait command. An enciphered command cannot
        // match by chance, since its byte 3 is a pad count of at most 7. A match skips the send
        // and goes straight to reading.
        if (requestSize >= 11 && request[3] == 0xFF && request[4] == 0xFF && request[5] == 0xFF &&
            request[6] == 0xFF) {
            memcpy(&limit, request + 7, 4);
        } else {
            u32 r = 0;
            for (int attempt = 0; attempt < 4; ++attempt) {
                r = conn->m_funSetFeature(conn->m_u8Key, request, requestSize, nullptr);
                if (r == 0)
                    break;
                DRV_LOGW("HidFeatureOrvexCOS()->HidSetFeature return %08X", r);
                if (attempt < 3)
                    drv::Sleep(10);
            }
            if (r)
                return KO_FAIL(r);
        }

        // Read until an answer, a failure, or the key asks for GET RESPONSE.
        bool resend = false;
        for (int timeouts = 0; !resend;) {
            u32 got = 0;
            memset(reply, 0, KO_HID_READ_SIZE);
            reply[0] = KO_HID_READ_REPORT;
            conn->m_u1LastReportId = KO_HID_READ_REPORT;
            u32 r = conn->m_funGetFeature(conn->m_u8Key, reply, KO_HID_READ_SIZE, &got);
            if (r) {
                DRV_LOGW("HidFeatureOrvexCOS()->HidGetFeature return %08X", r);
                // Up to 11 timeouts in a row are retried and the twelfth is returned. A valid
                // status frame sets the count back to 0, so a key that keeps reporting busy does
                // not use it up.
                if (r == KO_R_DRV_FEATURE_TMO && timeouts < 11) {
                    ++timeouts;
                    drv::Sleep(10);
                    continue;
                }
                return KO_FAIL(r);
            }
            if (got > KO_HID_READ_SIZE)
                got = KO_HID_READ_SIZE;
            if (replyLen)
                *replyLen = got;
            if (got < 3)
                return MALFORMED();
            if (reply[2] != KO_HID_FT_STATUS || reply[0] == 0)
                return 0;

            u32 d;
            if (!FrameData(reply, got, &d) || d < 5)
                return MALFORMED();
            timeouts = 0;
            u8 kind = reply[5], value = reply[6], status = reply[7];
            // Status 0x60 means busy. A value of 3 sleeps 3100 for kind 2 and 15 for kind 3. The
            // unsigned difference of ticks stays right when the counter wraps.
            if (status == 0x60) {
                if (kind == 2)
                    drv::Sleep(value * 1000u + 100u);
                else if (kind == 3)
                    drv::Sleep(value * 5u);
                if (limit != kUnlimited && (u32)(drv::Tick() - start) > limit)
                    return KO_FAIL(KO_R_CARD_BUSY_TIMEOUT);
            } else if (status == 0x00) {
                // Value 0x86 means read again; any other ends the call, so 0x05 comes back as
                // 0xE0619005.
                if (value != 0x86)
                    return KO_FAIL(0xE0619000u + value);
            } else if (status == 0xC0) {
                // Status 0xC0 means the answer has to be fetched. The request is replaced in
                // place, enciphered if the old one had the cipher type, and the outer loop sends
                // it.
                static const u8 kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
                u16 dataLen;
                if (request[2] == KO_HID_FT_CIPHER) {
                    memcpy(request + 8, kGetResponse, sizeof kGetResponse);
                    dataLen = HidOrvexFrameEncrypt(conn, request, sizeof kGetResponse);
                    if (!dataLen)
                        return KO_R_DRV_TRANSPORT;
                } else {
                    request[2] = KO_HID_FT_APDU;
                    memcpy(request + 3, kGetResponse, sizeof kGetResponse);
                    dataLen = sizeof kGetResponse;
                }
                requestSize = HidOrvexFrameBuild(request, dataLen);
                resend = true;
            }
        }
    }
}

// Sends the host's RSA modulus and takes the session id and key out of the block that comes back
// enciphered under it. Both connection fields change only when every step before them succeeded.
extern "C" u32 HidKeyExchange(BlkHidConnTag *conn)
{
    std::vector<u8> frames(2 * KO_HID_FRAME_SIZE);
    u8 *request = frames.data(), *reply = request + KO_HID_FRAME_SIZE;
    // The host's key pair and the deciphered block are wiped on every path.
    ko::EphemeralRsaKey key;
    u8 block[128];
    ko::WipeOnExit wipeBlock(block, sizeof block);
    u32 r = key.Generate();
    if (r) {
        KO_LOG_RESULT(r);
        return r;
    }
    request[2] = KO_HID_FT_KEYEXCH;
    request[3] = 0;
    memcpy(request + 4, key.Modulus(), 128);
    u16 size = HidOrvexFrameBuild(request, 129);
    u32 got = 0;
    r = HidFeatureOrvexCOS(conn, reply, &got, request, size);
    if (r == 0) {
        u32 d = 0;
        if (got < 3 || reply[2] != KO_HID_FT_KEYEXCH)
            r = MALFORMED();
        else if ((r = HidOrvexFrameParse(conn, nullptr, &d, reply, got)) == 0 && d < 129)
            r = MALFORMED(); // the 128-byte block runs from frame byte 4
    }
    if (r == 0)
        r = key.Decrypt(reply + 4, block);
    if (r == 0) {
        // The session data fill the end of the block: 108 + 4 = 112 and 112 + 16 = 128. A zero id
        // is not refused here but in HidUseCipher.
        memcpy(&conn->m_u4SessionId, block + 108, 4);
        memcpy(conn->m_u1SessionKey, block + 112, 16);
    } else {
        KO_LOG_RESULT(r);
    }
    KoMemSafeClear(reply, KO_HID_FRAME_SIZE);
    return r;
}

// Chooses plain or enciphered transport for a non-zero encType; true when the
// message goes enciphered (a transport session exists).
static bool HidUseCipher(BlkHidConnTag *conn)
{
    if (conn->m_u4KeyExchFailed) {
        DRV_LOGI("%s keyExchg failed --- Plain Apdu!!!", Prefix(conn));
        return false;
    }
    // Session id 0 stands for no session, so the exchange runs at the first enciphered command and
    // again after HidCommandOrvexCos has dropped a session. An exchange that yields id 0 counts as
    // failed.
    if (conn->m_u4SessionId == 0) {
        u32 r = HidKeyExchange(conn);
        if (r != 0 || conn->m_u4SessionId == 0) {
            DRV_LOGE("%s keyExchg failed!!!", Prefix(conn));
            conn->m_u4KeyExchFailed = 1;
            DRV_LOGI("%s keyExchg failed --- Plain Apdu!!!", Prefix(conn));
            return false;
        }
    }
    return true;
}

// Builds one frame, has HidFeatureOrvexCOS carry it and decodes the reply. A null apdu asks for
// the ATR. A non-zero encType asks for encipherment, and the plain form is used when no session
// can be set up.
extern "C" u32 HidCommandOrvexCos(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                                  u8 *response, u32 *responseLen)
{
    if (!conn || (response && !responseLen))
        return KO_R_DRV_BAD_ARG;
    if (apdu && apduLen > KO_HID_MAX_APDU)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    std::vector<u8> frames(2 * KO_HID_FRAME_SIZE);
    u8 *request = frames.data(), *reply = request + KO_HID_FRAME_SIZE;
    u16 dataLen;
    bool ciphered = false;
    if (!apdu) {
        request[2] = KO_HID_FT_ATR;
        dataLen = 0;
    } else if (encType != 0 && HidUseCipher(conn)) {
        ciphered = true;
        request[2] = KO_HID_FT_CIPHER;
        // The wait command stays readable at byte 3, where HidFeatureOrvexCOS looks for it. The
        // cipher type in byte 2 still counts: a GET RESPONSE that takes its place is enciphered.
        if (DrvIsWaitCommand(apdu, apduLen, nullptr)) {
            memcpy(request + 3, apdu, apduLen);
            dataLen = (u16)apduLen;
        } else {
            memcpy(request + 8, apdu, apduLen);
            dataLen = HidOrvexFrameEncrypt(conn, request, (u16)apduLen);
            if (!dataLen) {
                KoMemSafeClear(request, KO_HID_FRAME_SIZE);
                return KO_FAIL(KO_R_DRV_TRANSPORT);
            }
        }
    } else {
        request[2] = KO_HID_FT_APDU;
        memcpy(request + 3, apdu, apduLen);
        dataLen = (u16)apduLen;
    }
    u16 size = HidOrvexFrameBuild(request, dataLen);
    // Nothing is delivered until a reply frame is decoded.
    const u32 cap = (response && responseLen) ? *responseLen : 0;
    if (responseLen)
        *responseLen = 0;
    u32 got = 0;
    u32 r = HidFeatureOrvexCOS(conn, reply, &got, request, size);
    if (ciphered)
        KoMemSafeClear(request, KO_HID_FRAME_SIZE);
    if (r) {
        r = MapTransportFailure(r);
        return r;
    }
    // A key-exchange reply carries no answer to a command: taken as one it
    // would report success with a length over bytes never delivered.
    if (got >= 3 && reply[2] == KO_HID_FT_KEYEXCH)
        return MALFORMED();
    if (responseLen)
        *responseLen = cap;
    r = HidOrvexFrameParse(conn, response, responseLen, reply, got);
    // A frame of unknown type names its data length but hands nothing over.
    if (responseLen && reply[2] != KO_HID_FT_APDU && reply[2] != KO_HID_FT_CIPHER &&
        reply[2] != KO_HID_FT_ATR)
        *responseLen = 0;
    // Status word 6F FB drops the session: with id 0 the next enciphered command runs a new key
    // exchange. This command is not sent again, and its caller still gets the error.
    if ((r & 0xFFFFu) == 0x6FFBu && (r >> 16) == 0xE061u && encType != 0 &&
        conn->m_u4SessionId != 0) {
        DRV_LOGI("HidCommandOrvexCos 0xE0616FFB == u4Result !!!");
        conn->m_u4SessionId = 0;
        KoMemSafeClear(conn->m_u1SessionKey, sizeof conn->m_u1SessionKey);
    }
    if (ciphered)
        KoMemSafeClear(reply, KO_HID_FRAME_SIZE);
    return r;
}

extern "C" u32 HidFeatureGMCos(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                               u8 *response, u32 *responseLen)
{
    if (!conn || (response && !responseLen))
        return KO_R_DRV_BAD_ARG;
    // The GM frame has no settled enciphered form; its keys use the
    // driver's secure messaging instead.
    if (apdu && encType != 0)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (apdu && apduLen > KO_GM_MAX_MESSAGE)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (!conn->m_funSetFeature || !conn->m_funGetFeature)
        return KO_R_DRV_NOT_CONNECTED;
    // Nothing is delivered until the whole reply is in.
    const u32 cap = (response && responseLen) ? *responseLen : 0;
    if (responseLen)
        *responseLen = 0;
    u32 start = drv::Tick();
    u32 limit = kUnlimited;
    u8 report[KO_GM_REPORT_SIZE];
    const bool isWait = DrvIsWaitCommand(apdu, apduLen, &limit);
    if (!isWait)
        limit = kUnlimited;
    const u32 msgLen = apdu ? apduLen : 0;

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
                // The low four bits number the fragment and 0x20 says more follow: the third of
                // four carries 22 and the last 03. After 15 the number returns to 0.
                report[1] = (u8)((seq & 0x0F) | (sent + chunk < msgLen ? 0x20 : 0));
                report[2] = (u8)chunk;
                memcpy(report + 3, apdu + sent, chunk);
                r = conn->m_funSetFeature(conn->m_u8Key, report, sizeof report, nullptr);
            }
            if (r) {
                DRV_LOGW("HidFeatureGMCos()->HidSetFeature return %08X", r);
                // Three retries are shared by the whole message. Only the numbering starts over;
                // sent stays, so the fragment that failed goes out as number 0.
                if (retries >= 3) {
                    KO_LOG_RESULT(r);
                    return MapTransportFailure(r);
                }
                ++retries;
                seq = 0; // the rest goes again, numbered from 0
                drv::Sleep(10);
                continue;
            }
            sent += chunk;
            ++seq;
            if (sent >= msgLen)
                break;
        }
    }

    // Receive.
    std::vector<u8> msg(KO_GM_MAX_MESSAGE);
    u32 have = 0, fragments = 0, lastSeq = 0, timeouts = 0;
    for (;;) {
        memset(report, 0, sizeof report);
        report[0] = KO_GM_REPORT_ID;
        u32 got = 0;
        u32 r = conn->m_funGetFeature(conn->m_u8Key, report, sizeof report, &got);
        if (r) {
            DRV_LOGW("HidFeatureGMCos()->HidGetFeature return %08X", r);
            // Unlike in HidFeatureOrvexCOS, a good report does not reset the count, so 11 timeouts
            // are allowed over the whole reply.
            if (r == KO_R_DRV_FEATURE_TMO && timeouts < 11) {
                ++timeouts;
                drv::Sleep(10);
                continue;
            }
            KO_LOG_RESULT(r);
            return MapTransportFailure(r);
        }
        if (got < 3 || report[0] != KO_GM_REPORT_ID)
            return MALFORMED();
        u8 ctl = report[1], len = report[2];
        // C4 without data starts the reply over: the fragments collected so far are dropped and
        // the next one may carry any number. After a wait command no empty report is sent, as
        // nothing was sent before.
        if (ctl == 0xC4 && len == 0) {
            drv::Sleep(1000);
            have = fragments = 0;
            if (!isWait) {
                r = sendEmpty();
                if (r) {
                    KO_LOG_RESULT(r);
                    return MapTransportFailure(r);
                }
            }
            continue;
        }
        if (len > KO_GM_FRAGMENT || 3u + len > got)
            return MALFORMED();
        // C3 without data means still busy, and with one byte it carries a key error. Only the
        // busy case looks at the time limit.
        if (ctl == 0xC3) {
            if (len == 0) {
                drv::Sleep(50);
                if (limit != kUnlimited && (u32)(drv::Tick() - start) > limit)
                    return KO_FAIL(KO_R_CARD_BUSY_TIMEOUT);
                continue;
            }
            if (len == 1)
                return KO_FAIL(0xE0619000u + report[3]);
            return MALFORMED();
        }
        // The first fragment sets the count and each later one must follow it modulo 16, so 0
        // comes after 15.
        if (fragments > 0 && (ctl & 0x0F) != ((lastSeq + 1) & 0x0F))
            return MALFORMED();
        if ((ctl & 0xF0) != 0 && (ctl & 0xF0) != 0x20)
            return MALFORMED();
        if (have + len > msg.size())
            return MALFORMED();
        memcpy(msg.data() + have, report + 3, len);
        have += len;
        lastSeq = ctl & 0x0F;
        ++fragments;
        if ((ctl & 0xF0) == 0)
            break;
    }

    if (have <= 1)
        return 0;
    if (responseLen)
        *responseLen = cap;
    if (!apdu)
        return drv::GiveAnswer(msg.data(), have, response, responseLen);
    // The data before the status word goes to the caller whatever the status
    // word: parts of an answer come with 61 xx or 6A A6.
    u32 res = StatusResult(msg[have - 2], msg[have - 1]);
    u32 g = drv::GiveAnswer(msg.data(), have - 2, response, responseLen);
    return g ? g : res;
}
