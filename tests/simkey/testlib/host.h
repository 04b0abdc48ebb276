// A small host for testing the simulated key: it speaks the vendor HID frame,
// the GM HID frame and CCID over libusb, joins split answers, and negotiates
// secure messaging with OpenSSL. It is written from the frame and message
// formats alone and shares no code with the daemon.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simkey::test {

using Bytes = std::vector<uint8_t>;

// Host-side outcomes besides libusb's negative codes.
constexpr int kBusyTimeout = 1001; // the key stayed busy beyond the wait
constexpr int kBadReply = 1002;    // malformed reply
constexpr int kKeyError = 1003;    // a status frame / C3 report carried an error code

enum class Kind { HidVendor, HidGm, Ccid };

Bytes Hex(const std::string &s);
std::string ToHex(const Bytes &b);
inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Vendor frame size coding: total size and report id for n data bytes.
void VendorFrameSize(size_t n, size_t &size, uint8_t &id);
Bytes VendorFrame(uint8_t type, const Bytes &data);

struct SmSession {
    uint32_t id = 0;
    Bytes key; // 16 bytes
    bool sm4 = false;
};

class Host {
public:
    ~Host();
    // Finds the key with this USB serial number and claims its interface of
    // the given kind (the HID interface's kernel driver is detached first).
    static std::unique_ptr<Host> Open(libusb_context *ctx, const std::string &serial, Kind kind,
                                      int *error = nullptr);

    // One transport exchange. An empty APDU asks for the answer to reset. The
    // answer is the response data followed by SW1 SW2 (the ATR alone for an
    // empty APDU). wait_ms limits how long a busy key is waited for.
    int Transmit(const Bytes &apdu, Bytes &answer, uint32_t wait_ms = 0xFFFFFFFF);
    // Waits for an answer the key owes, without sending a command.
    int WaitOwed(uint32_t wait_ms, Bytes &answer);
    // Transmit plus the 61 xx / 6A A6 continuations.
    int Send(const Bytes &apdu, Bytes &data, uint16_t &sw);

    // Vendor HID transport encipherment (frames 0x20 and 0x24).
    int KeyExchange();
    void set_enciphered(bool on) { enciphered_ = on; }
    uint32_t transport_session() const { return hid_sid_; }

    // Secure messaging.
    bool NegotiateRsaFirst(SmSession &s, std::string &why);
    bool NegotiateRsaSecond(SmSession &s, std::string &why);
    bool NegotiateSm2(SmSession &s, std::string &why);
    // Last negotiation answer length (for the length checks).
    size_t last_answer_size() const { return last_answer_size_; }
    static Bytes Protect(const SmSession &s, const Bytes &apdu);
    static bool Unprotect(const SmSession &s, const Bytes &cipher, Bytes &data, uint16_t &sw);
    // Protected exchange: sends, joins, deciphers. The int is the transport
    // result; `sw` is the outer status word when it is not 90 00.
    int SendProtected(const SmSession &s, const Bytes &apdu, Bytes &data, uint16_t &sw);

    // Raw access.
    int SetReport(const Bytes &report);
    int GetReport(uint8_t id, uint16_t length, Bytes &out);
    int BulkOut(const Bytes &message);
    int BulkIn(Bytes &message, int capacity = 3000);
    libusb_device_handle *handle() { return h_; }
    int busy_seen() const { return busy_seen_; }
    // Every report / message received in the last exchange.
    const std::vector<Bytes> &received() const { return received_; }

private:
    Host() = default;
    int VendorExchange(const Bytes *apdu, Bytes &answer, uint32_t wait_ms);
    int GmExchange(const Bytes *apdu, Bytes &answer, uint32_t wait_ms);
    int CcidExchange(const Bytes *apdu, Bytes &answer, uint32_t wait_ms);
    int CcidMessage(const Bytes *apdu, Bytes &answer);
    bool ParseVendorReply(const Bytes &frame, Bytes &answer, int &rc);

    libusb_device_handle *h_ = nullptr;
    Kind kind_ = Kind::HidVendor;
    int iface_ = 0;
    uint8_t ep_in_ = 0, ep_out_ = 0;
    bool enciphered_ = false;
    uint32_t hid_sid_ = 0;
    Bytes hid_key_;
    int busy_seen_ = 0;
    uint8_t seq_ = 0;
    size_t last_answer_size_ = 0;
    std::vector<Bytes> received_;
};

} // namespace simkey::test
