// Card side of the USB transports: vendor HID frames, GM HID frames (64-byte
// reports) and CCID messages over two bulk endpoints.
#pragma once

#include <deque>
#include <optional>

#include "apdu_layer.h"
#include "card_os.h"
#include "secure_messaging.h"
#include "settings.h"

namespace simkey {

struct UsbResult {
    int32_t status = 0; // bytes transferred, or a libusb error code
    Bytes data;         // IN data
    uint32_t delay_ms = 0;
};

// What every transport of a key shares.
struct KeyCore {
    CardOs &cos;
    ApduLayer &layer;
    KeySettings &settings;
    const Bytes &atr;
};

class Transport {
public:
    explicit Transport(KeyCore core) : k_(core) {}
    virtual ~Transport() = default;
    // Class request addressed to this interface.
    virtual UsbResult Control(uint8_t type, uint8_t request, uint16_t value, uint16_t length,
                              const Bytes &out);
    virtual UsbResult BulkOut(uint8_t endpoint, const Bytes &data);
    virtual UsbResult BulkIn(uint8_t endpoint, uint32_t length);
    // Power lost or restored: pending replies and transport sessions go.
    virtual void PowerCycle() {}
    virtual void LoseSessions() {}
    virtual size_t sessions() const { return 0; }

protected:
    KeyCore k_;
};

// Vendor HID frame: report id codes the size, byte 1 pad count, byte 2 type.
namespace hidframe {
// Total frame size and report id for `n` data bytes.
void SizeFor(size_t n, size_t &size, uint8_t &report_id);
// Frame size a report id stands for, 0 when invalid; `max_pad` receives the
// largest pad count allowed.
size_t SizeOf(uint8_t report_id, size_t &max_pad);
Bytes Build(uint8_t type, const Bytes &data);
} // namespace hidframe

constexpr size_t kVendorReadSize = 3344; // the frame size of report 51, which the host reads

class HidVendorTransport : public Transport {
public:
    using Transport::Transport;
    UsbResult Control(uint8_t type, uint8_t request, uint16_t value, uint16_t length,
                      const Bytes &out) override;
    void PowerCycle() override
    {
        pending_.reset();
        sessions_.Clear();
    }
    void LoseSessions() override { sessions_.Clear(); }
    size_t sessions() const override { return sessions_.size(); }

private:
    void Request(const Bytes &frame);
    void Handle(const Bytes &apdu, const std::optional<Session> &enc);
    Bytes Reply(const LayerOut &out, const std::optional<Session> &enc);
    Bytes Status(uint8_t status, uint8_t kind = 0, uint8_t value = 0);

    std::optional<Bytes> pending_;
    std::optional<Session> owed_enc_; // cipher of the request whose answer is owed
    SessionTable sessions_;
};

class HidGmTransport : public Transport {
public:
    using Transport::Transport;
    UsbResult Control(uint8_t type, uint8_t request, uint16_t value, uint16_t length,
                      const Bytes &out) override;
    void PowerCycle() override
    {
        replies_.clear();
        message_.clear();
        receiving_ = false;
    }

private:
    void Complete();
    void QueueMessage(const Bytes &m);
    void QueueOut(const LayerOut &out);

    Bytes message_;
    bool receiving_ = false;
    std::deque<Bytes> replies_;
};

// The longest message the reader takes (its class descriptor's
// dwMaxCCIDMessageLength): the 10-byte header and an APDU of 3,190 bytes.
constexpr uint32_t kCcidMaxMessage = 3200;

class CcidTransport : public Transport {
public:
    CcidTransport(KeyCore core, uint8_t ep_out, uint8_t ep_in)
        : Transport(core), out_(ep_out), in_(ep_in)
    {}
    UsbResult BulkOut(uint8_t endpoint, const Bytes &data) override;
    UsbResult BulkIn(uint8_t endpoint, uint32_t length) override;
    void PowerCycle() override
    {
        reply_.reset();
        chain_.clear();
    }

private:
    void DataBlock(uint8_t seq, const Bytes &data, uint8_t chain);
    void SlotStatus(uint8_t seq, uint8_t status, uint8_t error);
    void SendChunked(uint8_t seq, Bytes answer);

    uint8_t out_, in_;
    std::optional<Bytes> reply_;
    uint32_t reply_delay_ = 0;
    Bytes chain_; // rest of a chained answer
};

} // namespace simkey
