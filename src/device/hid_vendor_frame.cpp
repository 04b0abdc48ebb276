// Vendor HID frames: the vendor card OS's size-coded feature reports with
// status polling, the transport key exchange and encipherment.
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "ko/rsa.h"
#include "ko/wipe.h"

namespace {

const u32 kDes3 = 2; // two-key triple DES, ECB

// Frame size from report id and pad count; false for an id or pad count the
// size coding does not allow.
bool DecodeFrameSize(u8 id, u8 pad, u32 *size)
{
    // This reverses the size choice in HidOrvexFrameBuild, and the two must stay in step. The
    // sizes run on where ranges meet: 34 * 8 = 272, then 35 * 64 - 1904 = 336, which is 64 more.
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
    // At most size - 3 bytes may be padding, so the subtraction in FrameData cannot wrap.
    if ((u32)pad + 2 >= s)
        return false;
    *size = s;
    return true;
}

// A whole, well-formed frame within the received bytes; its data length.
bool FrameData(const u8 *frame, u32 frameLen, u32 *dataLen)
{
    u32 size;
    if (frameLen < 3 || !DecodeFrameSize(frame[0], frame[1], &size) || size > frameLen)
        return false;
    *dataLen = size - 3u - frame[1];
    return true;
}

const char *Prefix(const BlkHidConnTag *conn)
{
    return conn->m_u4TokenType == KO_TOKEN_FAT ? "HidCommand" : "HidCommandGMCos";
}

} // namespace

using drv::MapTransportFailure;

// Rounds header plus data up to the next size an id can express. An enciphered GET RESPONSE of 13
// data bytes makes 16, id 2, no padding; 600 data bytes make 603, so 528 + 128 = 656, id 39, pad
// 53. The caller fills byte 2 and the data beforehand.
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

static u32 FrameParse(BlkHidConnTag *conn, u8 *data, u32 *length, const u8 *frame, u32 frameLen)
{
    u32 d;
    if (!conn || !frame || (data && !length))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    // A refused frame delivers nothing: the length is 0 unless an answer is
    // given out.
    ko::OutBuffer out(data, length);
    // Zeroed only after out was built, while length still held the caller's capacity.
    if (length)
        *length = 0;
    // With a null length nothing is handed over and the caller learns only the result.
    auto give = [&](const u8 *src, u32 n) { return length ? out.Give(src, n) : 0u; };
    if (!FrameData(frame, frameLen, &d))
        return KO_FAIL(KO_R_CARD_MALFORMED);

    switch (frame[2]) {
    case KO_HID_FT_ATR:
        KO_TRY(give(frame + 3, d));
        return 0;
    case KO_HID_FT_KEYEXCH:
        if (d < 128)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        if (length)
            *length = d; // the data stay in the frame
        return 0;
    case KO_HID_FT_CIPHER: {
        // Thirteen is a pad count, a 4-byte session id and one 8-byte block. A frame whose id
        // differs from the connection's is refused before deciphering.
        if (d < 13 || memcmp(frame + 4, &conn->m_u4SessionId, 4) != 0)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        u32 cipherLen = d - 5, p = frame[3];
        // At least two bytes must be left beside the padding for the status word. With 8 cipher
        // bytes and 3 of padding, n is 3 and the status word is plain[3] and plain[4].
        if (cipherLen % 8 != 0 || cipherLen <= p + 1)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        std::vector<u8> plain(cipherLen);
        u32 outLen = cipherLen;
        u32 r =
            KoSymmDecEcb(kDes3, conn->m_u1SessionKey, frame + 8, cipherLen, plain.data(), &outLen);
        if (r) {
            KoMemSafeClear(plain.data(), cipherLen);
            return KO_FAIL(KO_R_CARD_MALFORMED);
        }
        u32 n = cipherLen - p - 2;
        u32 res = ko::CardResult((u16)(plain[n] << 8 | plain[n + 1]));
        // The outcome is held in g so that the plaintext is wiped before KO_TRY can leave the
        // function.
        u32 g = give(plain.data(), n);
        KoMemSafeClear(plain.data(), cipherLen);
        KO_TRY(g);
        return res;
    }
    case KO_HID_FT_APDU: {
        if (d < 2)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        u32 n = d - 2;
        KO_TRY(give(frame + 3, n));
        return ko::CardResult((u16)(frame[3 + n] << 8 | frame[4 + n]));
    }
    default:
        // A frame of unknown type names a length but hands nothing over.
        return KO_FAIL(KO_R_CARD_SESSION_LOST);
    }
}

// FrameParse allocates a vector and so can throw, which is why it runs inside ko::Guard and not
// directly in this C entry point.
extern "C" u32 HidOrvexFrameParse(BlkHidConnTag *conn, u8 *data, u32 *length, const u8 *frame,
                                  u32 frameLen)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return FrameParse(conn, data, length, frame, frameLen); });
}

// The command must lie at byte 8 already, with up to 7 spare bytes behind it, and is enciphered
// where it stands. The return value counts the pad byte, the 4-byte session id and the ciphertext:
// 12 command bytes are padded to 16 and give 21. Zero means the cipher failed.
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

// Each pass of the outer loop sends one request, and the inner loop reads until a frame arrives
// that is not a status. A GET RESPONSE is written over the caller's request, so the old content is
// lost and the buffer needs room for it.
extern "C" u32 HidFeatureOrvexCOS(BlkHidConnTag *conn, u8 *reply, u32 *replyLen, u8 *request,
                                  u16 requestSize)
{
    if (!conn || !reply || !request)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (!conn->m_funSetFeature || !conn->m_funGetFeature)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    // One start time serves the whole call, so every busy report counts against the same limit.
    u32 start = drv::Tick();

    for (;;) {
        // Send, or take the time limit of a wait pseudo-command.
        u32 limit = drv::kNoTimeLimit;
        // This matches 3 header bytes followed by the 8-byte wait command. Byte 3 of an enciphered
        // command is its pad count, 7 at most, so it cannot be mistaken for one.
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
            // Cleared each time so that bytes of the previous status frame cannot pass for part of
            // a shorter new one.
            memset(reply, 0, KO_HID_READ_SIZE);
            reply[0] = KO_HID_READ_REPORT;
            conn->m_u1LastReportId = KO_HID_READ_REPORT;
            u32 r = conn->m_funGetFeature(conn->m_u8Key, reply, KO_HID_READ_SIZE, &got);
            if (r) {
                DRV_LOGW("HidFeatureOrvexCOS()->HidGetFeature return %08X", r);
                if (r == KO_R_DRV_FEATURE_TMO && timeouts < 11) {
                    ++timeouts;
                    drv::Sleep(10);
                    continue;
                }
                return KO_FAIL(r);
            }
            // The frame checks compare against got, so it may not exceed what the buffer holds.
            if (got > KO_HID_READ_SIZE)
                got = KO_HID_READ_SIZE;
            if (replyLen)
                *replyLen = got;
            if (got < 3)
                return KO_FAIL(KO_R_CARD_MALFORMED);
            // Id 0 is let through as well, and HidOrvexFrameParse then refuses it, as no size
            // belongs to it.
            if (reply[2] != KO_HID_FT_STATUS || reply[0] == 0)
                return 0;

            u32 d;
            // Bytes 5, 6 and 7 are read below and the data begin at byte 3, hence at least 5.
            if (!FrameData(reply, got, &d) || d < 5)
                return KO_FAIL(KO_R_CARD_MALFORMED);
            timeouts = 0;
            u8 kind = reply[5], value = reply[6], status = reply[7];
            if (status == 0x60) {
                // Kind 2 asks for seconds, kind 3 for steps of 5 ms.
                const u32 ms = kind == 2 ? value * 1000u + 100u : kind == 3 ? value * 5u : 0u;
                // A value of 2 waits 2100 for kind 2 and 10 for kind 3. The limit is looked at
                // only after the wait, and the unsigned tick difference holds across a counter
                // wrap.
                KO_TRY(drv::BusyWait(ms));
                if (limit != drv::kNoTimeLimit && (u32)(drv::Tick() - start) > limit)
                    return KO_FAIL(KO_R_CARD_BUSY_TIMEOUT);
            } else if (status == 0x00) {
                if (value != 0x86)
                    return KO_FAIL(drv::KeyErrorResult(value));
            } else if (status == 0xC0) {
                // GET RESPONSE 00 C0 00 00 00 in place of the request.
                const ko::Apdu getResponse =
                    ko::Apdu(0x00, 0xC0, 0x00, 0x00).Le(ko::Apdu::kMaxShortLe);
                u16 dataLen;
                // The new request keeps the transport of the old one. HidOrvexFrameEncrypt expects
                // the command at byte 8, while the plain form has it at byte 3.
                if (request[2] == KO_HID_FT_CIPHER) {
                    const u16 n = (u16)getResponse.EncodeTo(request + 8, 16);
                    dataLen = HidOrvexFrameEncrypt(conn, request, n);
                    if (!n || !dataLen)
                        return KO_FAIL(KO_R_DRV_TRANSPORT);
                } else {
                    request[2] = KO_HID_FT_APDU;
                    dataLen = (u16)getResponse.EncodeTo(request + 3, 16);
                }
                requestSize = HidOrvexFrameBuild(request, dataLen);
                resend = true;
            }
        }
    }
}

// Uses a fresh RSA pair for each exchange: the modulus goes out, and the block that comes back is
// deciphered with the private half. The connection's session fields are written only after the
// last step succeeded.
static u32 KeyExchange(BlkHidConnTag *conn)
{
    std::vector<u8> frames(2 * KO_HID_FRAME_SIZE);
    u8 *request = frames.data(), *reply = request + KO_HID_FRAME_SIZE;
    // The host's key pair and the deciphered block are wiped on every path.
    ko::EphemeralRsaKey key;
    u8 block[128];
    ko::WipeOnExit wipeBlock(block, sizeof block);
    u32 r = key.Generate();
    if (r) {
        return KO_FAIL(r);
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
            r = KO_R_CARD_MALFORMED;
        else if ((r = HidOrvexFrameParse(conn, nullptr, &d, reply, got)) == 0 && d < 129)
            r = KO_R_CARD_MALFORMED; // the 128-byte block runs from frame byte 4
    }
    if (r == 0)
        r = key.Decrypt(reply + 4, block);
    if (r == 0) {
        // The session data fill the end of the block, the id at 108 to 111 and the key at 112 to
        // 127.
        memcpy(&conn->m_u4SessionId, block + 108, 4);
        memcpy(conn->m_u1SessionKey, block + 112, 16);
    }
    KoMemSafeClear(reply, KO_HID_FRAME_SIZE);
    return r ? KO_FAIL(r) : r;
}

extern "C" u32 HidKeyExchange(BlkHidConnTag *conn)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&] { return KeyExchange(conn); });
}

// Chooses plain or enciphered transport for a non-zero encType; true when the
// message goes enciphered (a transport session exists).
static bool HidUseCipher(BlkHidConnTag *conn)
{
    // The mark is set by a failed exchange and not cleared here, so later commands go plain
    // without another attempt.
    if (conn->m_u4KeyExchFailed) {
        DRV_LOGI("%s keyExchg failed --- Plain Apdu!!!", Prefix(conn));
        return false;
    }
    // Id 0 means no session. VendorCommand sets it back to 0 when the key answers 6F FB, which
    // brings about a new exchange at the next enciphered command.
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

// A null apdu asks for the ATR, whose reply is handed over whole, without a status word. Failures
// while carrying the frame pass through MapTransportFailure, while the result of the decoded reply
// is returned unmapped.
static u32 VendorCommand(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                         u8 *response, u32 *responseLen)
{
    if (!conn || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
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
        // The wait command is left in the clear at byte 3 because HidFeatureOrvexCOS recognises it
        // there and does not send it.
        if (DrvIsWaitCommand(apdu, apduLen, nullptr)) {
            memcpy(request + 3, apdu, apduLen);
            dataLen = (u16)apduLen;
        } else {
            // Bytes 3 to 7 are left for the pad count and session id that HidOrvexFrameEncrypt
            // fills in.
            memcpy(request + 8, apdu, apduLen);
            dataLen = HidOrvexFrameEncrypt(conn, request, (u16)apduLen);
            // The buffer may still hold the command in the clear, so it is wiped before returning.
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
    if (r)
        return KO_FAIL(MapTransportFailure(r));
    // A key-exchange reply carries no answer to a command: taken as one it
    // would report success with a length over bytes never delivered.
    if (got >= 3 && reply[2] == KO_HID_FT_KEYEXCH)
        return KO_FAIL(KO_R_CARD_MALFORMED);
    if (responseLen)
        *responseLen = cap; // the capacity, for the frame decoder
    r = HidOrvexFrameParse(conn, response, responseLen, reply, got);
    // The id and key are dropped together, and the zero id makes HidUseCipher start a new exchange
    // next time. This command is not repeated; its caller gets the error.
    if (ko::StatusWord(r) == 0x6FFB && encType != 0 && conn->m_u4SessionId != 0) {
        DRV_LOGI("HidCommandOrvexCos 0xE0616FFB == u4Result !!!");
        conn->m_u4SessionId = 0;
        KoMemSafeClear(conn->m_u1SessionKey, sizeof conn->m_u1SessionKey);
    }
    if (ciphered)
        KoMemSafeClear(reply, KO_HID_FRAME_SIZE);
    return r ? KO_FAIL(r) : r;
}

extern "C" u32 HidCommandOrvexCos(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                                  u8 *response, u32 *responseLen)
{
    const u32 r = ko::Guard(__FILE__, __LINE__, [&] {
        return VendorCommand(conn, encType, apdu, apduLen, response, responseLen);
    });
    return drv::NoLengthOnFailure(r, responseLen);
}
