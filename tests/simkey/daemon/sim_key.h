// One simulated key: USB identity and descriptors, interfaces with their
// transports, the shared card (card OS and APDU layer), and injected faults.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apdu_layer.h"
#include "card_os.h"
#include "settings.h"
#include "transports.h"

namespace simkey {

enum class IfaceKind { Hid, Ccid, CcidOneEndpoint, MassStorage, Vendor };
enum class Dir { In, Out, Any };
enum class XferKind { Control, Bulk, Any };
enum class FrameChoice { Auto, Vendor, Gm };

struct KeyOptions {
    uint16_t vid = 0x2F3C;
    uint16_t pid = 0;
    std::string serial;
    std::vector<IfaceKind> ifaces{IfaceKind::Hid};
    FrameChoice frame = FrameChoice::Auto;
    std::string cos = "test";
    uint8_t bus = 1;
    Bytes atr; // empty: the card OS's
    std::string product = "SimKey USB Token";
    uint8_t flags = 0; // DeviceFlag bits of wire.h
};

struct XferFault {
    bool on = false;
    int error = -7; // LIBUSB_ERROR_TIMEOUT
    Dir dir = Dir::Any;
    XferKind kind = XferKind::Any;
    int count = 1; // 0: until cleared
    int skip = 0;
    uint32_t delay_ms = 0;
};

struct UnplugFault {
    bool on = false;
    Dir dir = Dir::Any;
    XferKind kind = XferKind::Any;
    int skip = 0;
};

struct OpenFault {
    int count = 0;  // failures left; -1: until cleared
    int error = -3; // LIBUSB_ERROR_ACCESS
};

// The kernel lets go of a dead process's claim when its files close, which
// can come after a lock the process held went: a claim whose client goes
// away stays, refusing the next `count` claims of others (0: until cleared).
struct DeadClaimFault {
    bool on = false;
    int count = 1;
};

// True when the id's token type (vendor << 16 | product) speaks the vendor
// HID frame; every other token type speaks the GM frame.
bool UsesVendorFrame(uint32_t id);

class SimKey {
public:
    explicit SimKey(KeyOptions o); // throws std::runtime_error for an unknown card OS

    const KeyOptions &options() const { return o_; }
    const std::string &serial() const { return o_.serial; }

    // USB side. `unplug` is set when a fault pulls the key out now.
    UsbResult Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                      uint16_t length, uint32_t timeout, const Bytes &out, bool &unplug);
    UsbResult Bulk(uint8_t endpoint, uint32_t length, uint32_t timeout, const Bytes &out,
                   bool &unplug);
    int Open();
    bool HasInterface(uint8_t number) const;

    void PowerCycle();
    void LoseSessions();
    std::string Status() const;

    // Bus state (kept by the bus).
    bool plugged = false;
    uint32_t instance = 0;
    uint8_t address = 0, port = 0;

    const Bytes &device_descriptor() const { return device_desc_; }
    const Bytes &config_descriptor() const { return config_desc_; }
    std::string strings[3];

    KeySettings settings;
    XferFault xfer_fault;
    UnplugFault unplug_fault;
    OpenFault open_fault;
    DeadClaimFault dead_claim_fault;
    uint64_t busy_claims = 0; // claims of its interfaces refused as busy
    CardOs &cos() { return *cos_; }
    ApduLayer &layer() { return *layer_; }

private:
    struct Interface {
        uint8_t number = 0;
        IfaceKind kind = IfaceKind::Hid;
        uint8_t ep_in = 0, ep_out = 0, ep_int = 0;
        std::unique_ptr<Transport> transport;
    };

    void BuildDescriptors();
    bool FaultHits(bool in, bool bulk, uint32_t timeout, UsbResult &r, bool &unplug);
    UsbResult Pulled(UsbResult r, bool &unplug);
    UsbResult Standard(uint8_t type, uint8_t request, uint16_t value, uint16_t length);

    KeyOptions o_;
    std::unique_ptr<CardOs> cos_;
    std::unique_ptr<ApduLayer> layer_;
    Bytes atr_;
    std::vector<Interface> ifaces_;
    Bytes device_desc_, config_desc_;
};

} // namespace simkey
