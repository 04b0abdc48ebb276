/*
 * Answers the USB transfers of a simulated key, turning host writes into APDUs for the shared
 * layer and the layer's output back into the framing of each transport. A host write runs the
 * command at once and leaves the answer in the transport's own state: one pending frame, a queue
 * of reports, or one CCID reply. A later read takes that answer out, so reading again does not
 * repeat it. The two HID transports also poll the layer when a read finds nothing stored while an
 * answer is still owed. Transfers that a transport does not override end in a pipe error, which is
 * how libusb reports a stalled endpoint.
 */
#include "transports.h"

#include <libusb.h>

#include <algorithm>
#include <cstdint>

namespace simkey {
namespace {

// HID class request codes, followed by the request types they arrive with: 0x21 is host to device,
// class, interface, and 0xA1 is the same with the direction bit 0x80 set.
constexpr uint8_t kSetReport = 0x09, kGetReport = 0x01, kSetIdle = 0x0A;
constexpr uint8_t kClassOut = 0x21, kClassIn = 0xA1;
// The report type travels in the high byte of the request value; the low byte, the report number,
// is not looked at here.
constexpr uint8_t kFeature = 0x03;
// Most answer bytes one vendor frame of kVendorReadSize can carry, plain or
// enciphered (3 header bytes, 5 bytes of cipher header, 8-byte blocks).
constexpr size_t kVendorMaxData = 3334;
// Passed by the transports that split a long answer themselves, GM HID into reports and CCID into
// chained blocks.
constexpr size_t kNoLimit = SIZE_MAX;

// libusb error codes are negative, so the status field can hold either a failure or a byte count
// without a second flag.
UsbResult Fail(int code) { return UsbResult{code, {}, 0}; }
UsbResult Wrote(size_t n) { return UsbResult{static_cast<int32_t>(n), {}, 0}; }
UsbResult Read(const Bytes &b, uint32_t length)
{
    // An answer longer than the host's buffer is cut to `length`. Both callers have already taken
    // the frame out of their state, so the bytes cut off cannot be read later.
    size_t n = std::min<size_t>(b.size(), length);
    return UsbResult{static_cast<int32_t>(n), Bytes(b.begin(), b.begin() + static_cast<long>(n)),
                     0};
}

Bytes Body(const LayerOut &o)
{
    // The answer as the host sees it: the data, then the status word high byte first, so 0x9000
    // ends as 90 00.
    Bytes b = o.data;
    b.push_back(static_cast<uint8_t>(o.sw >> 8));
    b.push_back(static_cast<uint8_t>(o.sw));
    return b;
}

Bytes SwBytes(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

} // namespace

UsbResult Transport::Control(uint8_t, uint8_t, uint16_t, uint16_t, const Bytes &)
{
    return Fail(LIBUSB_ERROR_PIPE);
}
UsbResult Transport::BulkOut(uint8_t, const Bytes &) { return Fail(LIBUSB_ERROR_PIPE); }
UsbResult Transport::BulkIn(uint8_t, uint32_t) { return Fail(LIBUSB_ERROR_PIPE); }

// ---- vendor HID frames ------------------------------------------------------

namespace hidframe {

// Ids step through four ranges: 1 to 34 grow by 8 bytes, 35 to 38 by 64, 39 to 42 by 128, and
// higher ones by 256. The 3 header bytes count towards the size. With n = 270, t is 273, which
// rounds up to 272 + 64 = 336 under id 35. The id is one byte, so the total must not exceed 55,568
// bytes (id 255).
void SizeFor(size_t n, size_t &size, uint8_t &id)
{
    size_t t = n + 3;
    if (t <= 272) {
        size = (t + 7) / 8 * 8;
        id = static_cast<uint8_t>(size / 8);
    } else if (t <= 528) {
        size = 272 + (t - 272 + 63) / 64 * 64;
        id = static_cast<uint8_t>(34 + (size - 272) / 64);
    } else if (t <= 1040) {
        size = 528 + (t - 528 + 127) / 128 * 128;
        id = static_cast<uint8_t>(38 + (size - 528) / 128);
    } else {
        size = 1040 + (t - 1040 + 255) / 256 * 256;
        id = static_cast<uint8_t>(42 + (size - 1040) / 256);
    }
}

// Inverse of SizeFor. The constants come from writing each range as a line through its start: 272
// + (id - 34) * 64 equals id * 64 - 1904. Id 51 gives 13056 - 9712 = 3344. For id 0 `max_pad` is
// left untouched, so test the returned size first.
size_t SizeOf(uint8_t id, size_t &max_pad)
{
    if (id == 0)
        return 0;
    if (id <= 34) {
        // One less than the step of the range, because SizeFor never rounds up by more than that.
        max_pad = 7;
        return id * 8u;
    }
    if (id <= 38) {
        max_pad = 63;
        return id * 64u - 1904;
    }
    if (id <= 42) {
        max_pad = 127;
        return id * 128u - 4336;
    }
    max_pad = 255;
    return id * 256u - 9712;
}

Bytes Build(uint8_t type, const Bytes &data)
{
    size_t size;
    uint8_t id;
    SizeFor(data.size(), size, id);
    // Zero filling supplies the padding after the data. Two data bytes make the 8-byte frame 01 03
    // type d0 d1 00 00 00, where 03 counts the trailing filler. The count fits one byte because
    // the largest step is 256.
    Bytes f(size, 0);
    f[0] = id;
    f[1] = static_cast<uint8_t>(size - 3 - data.size());
    f[2] = type;
    std::copy(data.begin(), data.end(), f.begin() + 3);
    return f;
}

} // namespace hidframe

// Five data bytes and the three header bytes fill the smallest frame exactly, so there is no
// padding and the status is the last byte of the report.
Bytes HidVendorTransport::Status(uint8_t status, uint8_t kind, uint8_t value)
{
    // Bytes 3 and 4 unused, 5 wait kind, 6 value, 7 status.
    return hidframe::Build(0x00, {0x00, 0x00, kind, value, status});
}

UsbResult HidVendorTransport::Control(uint8_t type, uint8_t request, uint16_t value,
                                      uint16_t length, const Bytes &out)
{
    // Must come before the report type check, since the high byte of a SET_IDLE value is a
    // duration and not a report type.
    if (type == kClassOut && request == kSetIdle)
        return Wrote(0);
    if ((value >> 8) != kFeature)
        return Fail(LIBUSB_ERROR_PIPE);
    if (type == kClassOut && request == kSetReport) {
        // A bad request still counts as written in full; the host learns of the error from the
        // frame it reads next.
        Request(out);
        return Wrote(out.size());
    }
    if (type == kClassIn && request == kGetReport) {
        Bytes frame;
        // A stored frame goes first and is removed, so only a read that follows it can reach the
        // poll for an owed answer.
        if (pending_) {
            frame = std::move(*pending_);
            pending_.reset();
        } else if (k_.layer.HasOwed()) {
            // The owed answer is enciphered under the session of the request that caused it, or
            // sent plain if that request was plain, whatever was exchanged since.
            frame = Reply(
                k_.layer.Poll(TransportKind::HidVendor, !k_.settings.data_ready, kVendorMaxData),
                owed_enc_);
        } else {
            // Nothing asked and nothing owed.
            LayerOut none;
            none.sw = 0x6985;
            frame = Reply(none, std::nullopt);
        }
        return Read(frame, length);
    }
    return Fail(LIBUSB_ERROR_PIPE);
}

// Checks one frame from the host and acts on its type. Each path leaves `pending_` set, replacing
// an answer the host did not read.
void HidVendorTransport::Request(const Bytes &frame)
{
    size_t max_pad = 0;
    size_t size = frame.empty() ? 0 : hidframe::SizeOf(frame[0], max_pad);
    // The tests run in this order so that byte 1 is read only once the frame is known to be long
    // enough. The last one keeps the data range from running backwards: an 8-byte frame may carry
    // 5 pad bytes (no data), but 6 are refused. Bytes past the coded size are ignored.
    if (size == 0 || frame.size() < size || frame[1] > max_pad || frame[1] + 2u >= size) {
        pending_ = hidframe::Build(0x04, SwBytes(0x6700));
        return;
    }
    Bytes data(frame.begin() + 3, frame.begin() + static_cast<long>(size - frame[1]));
    switch (frame[2]) {
    case 0x08:
        pending_ = hidframe::Build(0x08, k_.atr);
        return;
    case 0x04:
        Handle(data, std::nullopt);
        return;
    case 0x20: {
        // Key exchange: 00 and the host's 1,024-bit modulus; the answer holds
        // session id and 3DES key in a PKCS#1 type 2 block under the host key.
        crypto::PKey host;
        // If the request is too short or lacks the leading 00, `host` stays empty and the request
        // ends in the 6A80 answer below.
        if (data.size() >= 129 && data[0] == 0x00)
            host = crypto::RsaPublicFromModulus(Bytes(data.begin() + 1, data.begin() + 129));
        Bytes block;
        if (host) {
            Session &s = sessions_.Create(crypto::Cipher::Des3Ecb, k_.settings.max_sessions);
            // The id goes high byte first, the order in which a type 0x24 frame names the session
            // again.
            Bytes secret{uint8_t(s.id >> 24), uint8_t(s.id >> 16), uint8_t(s.id >> 8),
                         uint8_t(s.id)};
            secret.insert(secret.end(), s.key.begin(), s.key.end());
            if (!crypto::RsaPkcs1Encrypt(host.get(), secret, block))
                block.clear();
        }
        // An empty block stands both for an unusable modulus and for failed encryption; success
        // gives 128 bytes, the length of a 1,024-bit modulus.
        if (block.size() != 128) {
            pending_ = hidframe::Build(0x04, SwBytes(0x6A80));
            return;
        }
        Bytes reply{0x00};
        reply.insert(reply.end(), block.begin(), block.end());
        pending_ = hidframe::Build(0x20, reply);
        return;
    }
    case 0x24: {
        // The least an enciphered request can hold: pad count, 4-byte session id and one 8-byte
        // cipher block, 1 + 4 + 8 = 13.
        if (data.size() < 13) {
            pending_ = hidframe::Build(0x04, SwBytes(0x6700));
            return;
        }
        uint8_t pad = data[0];
        uint32_t id = (uint32_t(data[1]) << 24) | (data[2] << 16) | (data[3] << 8) | data[4];
        Session *s = sessions_.Find(id);
        if (!s) {
            // The key forgot the transport session: the host exchanges keys again.
            pending_ = hidframe::Build(0x04, SwBytes(0x6FFB));
            return;
        }
        Bytes ct(data.begin() + 5, data.end()), pt;
        // Blocks are 8 bytes, so at most 7 can be padding. The last test needs the decrypted
        // length and so must follow the Ecb call.
        if (ct.size() % 8 != 0 || pad > 7 || !crypto::Ecb(s->cipher, false, s->key, ct, pt) ||
            pad > pt.size()) {
            pending_ = hidframe::Build(0x04, SwBytes(0x6988));
            return;
        }
        pt.resize(pt.size() - pad);
        // The optional parameter receives a copy of the session, so the reply does not depend on
        // the table entry staying in place.
        Handle(pt, *s);
        return;
    }
    default:
        pending_ = hidframe::Build(0x04, SwBytes(0x6F00));
        return;
    }
}

void HidVendorTransport::Handle(const Bytes &apdu, const std::optional<Session> &enc)
{
    LayerOut o = k_.layer.Command(apdu, TransportKind::HidVendor, kVendorMaxData);
    // Remembered only while an answer is owed. A plain request stores an empty value, which makes
    // the later answer plain too.
    if (o.busy || k_.layer.HasOwed())
        owed_enc_ = enc;
    pending_ = Reply(o, enc);
}

Bytes HidVendorTransport::Reply(const LayerOut &o, const std::optional<Session> &enc)
{
    // Busy and ready notices go out unenciphered even when the request came in under a session.
    if (o.busy)
        return Status(0x60, k_.settings.busy_kind, k_.settings.busy_value);
    if (o.ready_notice)
        return Status(0xC0);
    Bytes body = Body(o);
    if (!enc)
        return hidframe::Build(0x04, body);
    // Pads with 80 00 ... only when needed: a lone status word gets 6 bytes, while a body that is
    // a multiple of 8 gets none, which is why the frame carries the count. The largest body, 3334
    // + 2 = 3336 bytes, is 417 full blocks, and with 5 + 3 header bytes it fills the 3,344-byte
    // frame exactly.
    uint8_t pad = static_cast<uint8_t>((8 - body.size() % 8) % 8);
    if (pad) {
        body.push_back(0x80);
        body.insert(body.end(), pad - 1, 0x00);
    }
    Bytes ct;
    crypto::Ecb(enc->cipher, true, enc->key, body, ct);
    Bytes data{pad, uint8_t(enc->id >> 24), uint8_t(enc->id >> 16), uint8_t(enc->id >> 8),
               uint8_t(enc->id)};
    data.insert(data.end(), ct.begin(), ct.end());
    return hidframe::Build(0x24, data);
}

// ---- GM HID frames ------------------------------------------------------------

UsbResult HidGmTransport::Control(uint8_t type, uint8_t request, uint16_t value, uint16_t length,
                                  const Bytes &out)
{
    if (type == kClassOut && request == kSetIdle)
        return Wrote(0);
    if ((value >> 8) != kFeature)
        return Fail(LIBUSB_ERROR_PIPE);
    if (type == kClassOut && request == kSetReport) {
        // A report is three header bytes and up to 61 data bytes, 64 in total. The length byte is
        // read only after the first test has shown that it exists.
        if (out.size() < 3 || out[2] > 61 || out.size() < 3u + out[2]) {
            // A malformed report: drop what was gathered and report error FB.
            message_.clear();
            receiving_ = false;
            replies_.clear();
            Bytes r(64, 0);
            r[0] = 0x21;
            r[1] = 0xC3;
            r[2] = 1;
            r[3] = 0xFB;
            replies_.push_back(r);
            return Wrote(out.size());
        }
        // Fragments are gathered until one without the "more" bit; a host that
        // resends after a failed report numbers from 0 again, so the sequence
        // number does not restart the message.
        if (!receiving_)
            message_.clear();
        message_.insert(message_.end(), out.begin() + 3, out.begin() + 3 + out[2]);
        // Bit 0x20 of the second byte announces another fragment; the message is handed on only
        // when a report arrives without it.
        receiving_ = (out[1] & 0x20) != 0;
        if (!receiving_)
            Complete();
        return Wrote(out.size());
    }
    if (type == kClassIn && request == kGetReport) {
        // Either branch queues at least one report, which the `front()` call below relies on.
        if (replies_.empty()) {
            if (k_.layer.HasOwed())
                QueueOut(k_.layer.Poll(TransportKind::HidGm, true, kNoLimit));
            else
                QueueMessage(SwBytes(0x6985));
        }
        Bytes r = std::move(replies_.front());
        replies_.pop_front();
        return Read(r, length);
    }
    return Fail(LIBUSB_ERROR_PIPE);
}

void HidGmTransport::Complete()
{
    // Unread reports of an earlier command are dropped, so the host cannot take them for the
    // answer to this one.
    replies_.clear();
    Bytes m;
    m.swap(message_);
    if (m.empty()) {
        // An empty report asks for the answer to reset, or polls an owed answer.
        if (k_.layer.HasOwed())
            QueueOut(k_.layer.Poll(TransportKind::HidGm, true, kNoLimit));
        else
            QueueMessage(k_.atr);
        return;
    }
    QueueOut(k_.layer.Command(m, TransportKind::HidGm, kNoLimit));
}

void HidGmTransport::QueueOut(const LayerOut &o)
{
    // Busy is a single report without data; the host comes back with an empty report or another
    // read to poll.
    if (o.busy) {
        Bytes r(64, 0);
        r[0] = 0x21;
        r[1] = k_.settings.gm_busy_c4 ? 0xC4 : 0xC3;
        replies_.push_back(r);
        return;
    }
    QueueMessage(Body(o));
}

void HidGmTransport::QueueMessage(const Bytes &m)
{
    // Splits into reports of 61 bytes. A 130-byte message gives lengths 61, 61 and 8 with second
    // bytes 20, 21 and 02. The number wraps after 16 reports. The loop tests at its end so that an
    // empty message still yields one report.
    size_t pos = 0;
    uint8_t seq = 0;
    do {
        size_t n = std::min<size_t>(61, m.size() - pos);
        bool more = pos + n < m.size();
        Bytes r(64, 0);
        r[0] = 0x21;
        r[1] = static_cast<uint8_t>((seq & 0x0F) | (more ? 0x20 : 0x00));
        r[2] = static_cast<uint8_t>(n);
        std::copy(m.begin() + static_cast<long>(pos), m.begin() + static_cast<long>(pos + n),
                  r.begin() + 3);
        replies_.push_back(r);
        pos += n;
        ++seq;
    } while (pos < m.size());
}

// ---- CCID ---------------------------------------------------------------------------

void CcidTransport::DataBlock(uint8_t seq, const Bytes &data, uint8_t chain)
{
    // The length field is little-endian, unlike the big-endian fields inside APDUs, and `seq` is
    // echoed so the host can match the answer to its command.
    uint32_t n = static_cast<uint32_t>(data.size());
    Bytes m{0x80, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), 0x00, seq, 0x00,
            0x00, chain};
    m.insert(m.end(), data.begin(), data.end());
    reply_ = std::move(m);
}

void CcidTransport::SlotStatus(uint8_t seq, uint8_t status, uint8_t error)
{
    reply_ = Bytes{0x81, 0, 0, 0, 0, 0x00, seq, status, error, 0x00};
}

void CcidTransport::SendChunked(uint8_t seq, Bytes answer)
{
    // At least 1, or a setting of 0 would send empty blocks without ever using up the answer. With
    // a chunk of 100, a 250-byte answer goes out as 100 (chain 01), 100 (03) and 50 (02); a short
    // answer goes whole with 00.
    size_t chunk = std::max<uint32_t>(1, k_.settings.ccid_chunk);
    if (answer.size() <= chunk) {
        DataBlock(seq, answer, 0x00);
        return;
    }
    DataBlock(seq, Bytes(answer.begin(), answer.begin() + static_cast<long>(chunk)), 0x01);
    chain_.assign(answer.begin() + static_cast<long>(chunk), answer.end());
}

UsbResult CcidTransport::BulkOut(uint8_t endpoint, const Bytes &msg)
{
    if (endpoint != out_)
        return Fail(LIBUSB_ERROR_PIPE);
    // Forgets the delay of an earlier busy answer, which must not hold back this one.
    reply_delay_ = 0;
    if (msg.size() < 10)
        return Wrote(msg.size()); // not a CCID message: nothing to answer
    uint32_t len = msg[1] | (msg[2] << 8) | (msg[3] << 16) | (uint32_t(msg[4]) << 24);
    uint8_t seq = msg[6];
    // A message the reader cannot hold reaches no card: failed, bad dwLength.
    if (msg.size() - 10 < len || msg.size() > kCcidMaxMessage) {
        // The error byte names the offset of the offending field, and the length field starts at
        // byte 1.
        SlotStatus(seq, 0x40, 0x01);
        return Wrote(msg.size());
    }
    Bytes payload(msg.begin() + 10, msg.begin() + 10 + len);
    switch (msg[0]) {
    case 0x62: // PC_to_RDR_IccPowerOn
        chain_.clear();
        DataBlock(seq, k_.atr, 0x00);
        break;
    case 0x6F: { // PC_to_RDR_XfrBlock
        uint16_t level = static_cast<uint16_t>(msg[8] | (msg[9] << 8));
        // An empty block with level 0x0010 asks for the next part of a chained answer. With
        // nothing left over it fails instead of reaching the card.
        if (len == 0 && level == 0x0010) {
            if (chain_.empty()) {
                SlotStatus(seq, 0x40, 0x00);
                break;
            }
            size_t n =
                std::min<size_t>(std::max<uint32_t>(1, k_.settings.ccid_chunk), chain_.size());
            Bytes part(chain_.begin(), chain_.begin() + static_cast<long>(n));
            chain_.erase(chain_.begin(), chain_.begin() + static_cast<long>(n));
            DataBlock(seq, part, chain_.empty() ? 0x02 : 0x03);
            break;
        }
        // A new command gives up whatever was left of the previous answer, so parts of two answers
        // cannot be mixed.
        chain_.clear();
        LayerOut o = k_.layer.Command(payload, TransportKind::Ccid, kNoLimit);
        if (o.busy) {
            // Busy travels as an ordinary two-byte answer, and the delay set here is handed out
            // with it by BulkIn.
            DataBlock(seq, SwBytes(0x9060), 0x00);
            reply_delay_ = k_.settings.ccid_busy_delay_ms;
        } else {
            SendChunked(seq, Body(o));
        }
        break;
    }
    case 0x65: // PC_to_RDR_GetSlotStatus
        SlotStatus(seq, 0x00, 0x00);
        break;
    case 0x63: // PC_to_RDR_IccPowerOff
        SlotStatus(seq, 0x01, 0x00);
        break;
    default:
        SlotStatus(seq, 0x40, 0x00); // command not supported
        break;
    }
    return Wrote(msg.size());
}

UsbResult CcidTransport::BulkIn(uint8_t endpoint, uint32_t length)
{
    if (endpoint != in_)
        return Fail(LIBUSB_ERROR_PIPE);
    if (!reply_)
        return Fail(LIBUSB_ERROR_TIMEOUT); // the reader has nothing to say
    // The reply is kept in this case, so a read with a larger buffer can still fetch it.
    if (reply_->size() > length)
        return Fail(LIBUSB_ERROR_OVERFLOW);
    // Braced initialisers are evaluated left to right, so the size is taken before the bytes are
    // moved out. The reset afterwards is needed because a moved-from optional still counts as set.
    UsbResult r{static_cast<int32_t>(reply_->size()), std::move(*reply_), reply_delay_};
    reply_.reset();
    reply_delay_ = 0;
    return r;
}

} // namespace simkey
