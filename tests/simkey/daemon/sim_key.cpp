/*
 * Simulates one USB key in software, answering the host's control and bulk transfers with results
 * in libusb's error codes. The constructor builds the card OS, then the APDU layer over it, then
 * the interfaces with their transports, and last the descriptors that announce those interfaces. A
 * transfer first meets the injected faults, then goes to the standard request handler or to the
 * transport of the addressed interface. All transports share one card and one APDU layer, so what
 * a command changes through one interface concerns the others too. After a transport has answered,
 * the layer is asked whether the key is to be pulled out, which replaces the answer with a
 * no-device error.
 */
#include "sim_key.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace simkey {
namespace {

// USB descriptor fields are little-endian, so the low byte goes first: 0x0110 becomes 10 01.
void Put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, which keeps the whole value little-endian: 0x000404BE becomes BE 04 04 00.
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// The leading 7 is the descriptor's own length: four bytes here, two for the packet size and one
// for the interval. Bit 7 of the address marks an IN endpoint.
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval)
{
    Bytes e{7, LIBUSB_DT_ENDPOINT, address, attributes};
    Put16(e, max_packet);
    e.push_back(interval);
    return e;
}

// The first byte, 0x36, promises 54 bytes, the sum of all fields below. Hosts step from one
// descriptor to the next by this length, so adding or resizing a field means changing it too.
Bytes CcidClassDescriptor()
{
    Bytes d{0x36, 0x21};
    Put16(d, 0x0110);     // bcdCCID
    d.push_back(0);       // bMaxSlotIndex
    d.push_back(0x07);    // 5 V, 3 V, 1.8 V
    Put32(d, 0x00000003); // T=0 and T=1
    Put32(d, 3580);       // default clock, kHz
    Put32(d, 3580);       // maximum clock
    d.push_back(0);
    Put32(d, 9600); // data rate
    Put32(d, 9600);
    d.push_back(0);
    Put32(d, 254);             // IFSD
    Put32(d, 0);               // synch protocols
    Put32(d, 0);               // mechanical
    Put32(d, 0x000404BE);      // automatic parameters, short and extended APDU exchange
    Put32(d, kCcidMaxMessage); // longest message
    d.push_back(0xFF);         // bClassGetResponse
    d.push_back(0xFF);         // bClassEnvelope
    Put16(d, 0);               // no LCD
    d.push_back(0);            // no PIN pad
    d.push_back(1);            // busy slots
    return d;
}

// Each character becomes one 16-bit unit, so "SimKey" gives 2 + 2 * 6 = 14 bytes. The length must
// fit in one byte, which limits the text to 126 characters.
Bytes StringDescriptor(const std::string &s)
{
    Bytes d{static_cast<uint8_t>(2 + 2 * s.size()), LIBUSB_DT_STRING};
    for (char c : s)
        Put16(d, static_cast<uint8_t>(c));
    return d;
}

// A fault without a direction or kind filter matches both values of it; otherwise the filter must
// equal the transfer's own property. Both parts must agree, so In with Bulk leaves a control read
// alone.
bool Matches(Dir d, XferKind k, bool in, bool bulk)
{
    return (d == Dir::Any || (d == Dir::In) == in) &&
           (k == XferKind::Any || (k == XferKind::Bulk) == bulk);
}

} // namespace

bool UsesVendorFrame(uint32_t id)
{
    uint16_t vendor = id >> 16, product = id & 0xFFFF;
    // These whole ids are tested before the vendor, because 0x1234ABCD and 0 would otherwise count
    // as foreign vendors and get the vendor frame.
    if (id == 0x1234ABCD || id == 0 || id == 0x2F3CB00A || id == 0x2F3CB00B)
        return false;
    if (vendor != 0x2F3C)
        return true;
    // Within vendor 0x2F3C the high byte of the product decides: 0x2F3C2134 masks to 0x2100 and
    // yields false. Product 0xB006 masks to 0xB000, reaches the default and is the one exception
    // there.
    switch (product & 0xFF00) {
    case 0x2100:
    case 0xC100:
    case 0x3100:
    case 0x5100:
    case 0x6100:
    case 0xFD00:
        return false;
    default:
        return product != 0xB006;
    }
}

SimKey::SimKey(KeyOptions o) : o_(std::move(o))
{
    KeyIdentity id{o_.vid, o_.pid, o_.serial};
    cos_ = MakeCardOs(o_.cos, id);
    // Must come before the layer is made, which dereferences the pointer.
    if (!cos_)
        throw std::runtime_error("unknown card OS " + o_.cos);
    layer_ = std::make_unique<ApduLayer>(*cos_, settings, o_.serial);
    atr_ = o_.atr.empty() ? cos_->Atr() : o_.atr;
    strings[0] = "SimKey";
    strings[1] = o_.product;
    strings[2] = o_.serial;
    KeyCore core{*cos_, *layer_, settings, atr_};
    // An explicit frame choice wins; the id is consulted for Auto alone. The result matters just
    // for HID interfaces.
    bool vendor =
        o_.frame == FrameChoice::Vendor ||
        (o_.frame == FrameChoice::Auto && UsesVendorFrame((uint32_t(o_.vid) << 16) | o_.pid));
    // One counter runs across all interfaces so that no endpoint number is used twice; it starts
    // at 1 because endpoint 0 is the control pipe. A HID followed by a CCID interface gets 0x81,
    // then 0x02, 0x83 and 0x84.
    uint8_t ep = 1;
    for (size_t i = 0; i < o_.ifaces.size(); ++i) {
        Interface itf;
        itf.number = static_cast<uint8_t>(i);
        itf.kind = o_.ifaces[i];
        switch (itf.kind) {
        case IfaceKind::Hid:
            itf.ep_int = static_cast<uint8_t>(0x80 | ep++);
            if (vendor)
                itf.transport = std::make_unique<HidVendorTransport>(core);
            else
                itf.transport = std::make_unique<HidGmTransport>(core);
            break;
        case IfaceKind::Ccid:
            itf.ep_out = ep++;
            itf.ep_in = static_cast<uint8_t>(0x80 | ep++);
            itf.ep_int = static_cast<uint8_t>(0x80 | ep++);
            itf.transport = std::make_unique<CcidTransport>(core, itf.ep_out, itf.ep_in);
            break;
        // This kind and the two below get no transport: they appear in the descriptors, but class
        // and vendor requests or bulk transfers to them end in a pipe error.
        case IfaceKind::CcidOneEndpoint:
            itf.ep_in = static_cast<uint8_t>(0x80 | ep++);
            itf.ep_int = static_cast<uint8_t>(0x80 | ep++);
            break;
        case IfaceKind::MassStorage:
            itf.ep_in = static_cast<uint8_t>(0x80 | ep++);
            itf.ep_out = ep++;
            break;
        case IfaceKind::Vendor:
            break;
        }
        ifaces_.push_back(std::move(itf));
    }
    // Last, since it reads the interface numbers and endpoint addresses assigned above.
    BuildDescriptors();
}

void SimKey::BuildDescriptors()
{
    device_desc_ = {18, LIBUSB_DT_DEVICE};
    Put16(device_desc_, 0x0200);
    device_desc_.insert(device_desc_.end(), {0x00, 0x00, 0x00, 0x40});
    Put16(device_desc_, o_.vid);
    Put16(device_desc_, o_.pid);
    Put16(device_desc_, 0x0100);
    // Indexes 1, 2 and 3 point to strings[0] to strings[2]; the final 1 is the number of
    // configurations.
    device_desc_.insert(device_desc_.end(), {1, 2, 3, 1});

    // Interface blocks are gathered first because the configuration header states the total
    // length. A single HID interface takes 9 + 9 + 7 = 25 bytes, giving a total of 34.
    Bytes body;
    for (const Interface &itf : ifaces_) {
        Bytes head{9, LIBUSB_DT_INTERFACE, itf.number, 0};
        switch (itf.kind) {
        case IfaceKind::Hid: {
            head.insert(head.end(), {1, LIBUSB_CLASS_HID, 0, 0, 0});
            body.insert(body.end(), head.begin(), head.end());
            Bytes hid{9, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22};
            Put16(hid, 34);
            body.insert(body.end(), hid.begin(), hid.end());
            Bytes e = Endpoint(itf.ep_int, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64, 10);
            body.insert(body.end(), e.begin(), e.end());
            break;
        }
        case IfaceKind::Ccid:
        case IfaceKind::CcidOneEndpoint: {
            // The endpoint count in the header must equal the number of endpoint descriptors
            // appended below: three with the bulk OUT endpoint, two without.
            bool both = itf.kind == IfaceKind::Ccid;
            head.insert(head.end(),
                        {static_cast<uint8_t>(both ? 3 : 2), LIBUSB_CLASS_SMART_CARD, 0, 0, 0});
            body.insert(body.end(), head.begin(), head.end());
            Bytes c = CcidClassDescriptor();
            body.insert(body.end(), c.begin(), c.end());
            if (both) {
                Bytes o = Endpoint(itf.ep_out, LIBUSB_TRANSFER_TYPE_BULK, 64, 0);
                body.insert(body.end(), o.begin(), o.end());
            }
            Bytes i = Endpoint(itf.ep_in, LIBUSB_TRANSFER_TYPE_BULK, 64, 0);
            Bytes n = Endpoint(itf.ep_int, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8, 16);
            body.insert(body.end(), i.begin(), i.end());
            body.insert(body.end(), n.begin(), n.end());
            break;
        }
        case IfaceKind::MassStorage: {
            head.insert(head.end(), {2, LIBUSB_CLASS_MASS_STORAGE, 0x06, 0x50, 0});
            body.insert(body.end(), head.begin(), head.end());
            Bytes i = Endpoint(itf.ep_in, LIBUSB_TRANSFER_TYPE_BULK, 64, 0);
            Bytes o = Endpoint(itf.ep_out, LIBUSB_TRANSFER_TYPE_BULK, 64, 0);
            body.insert(body.end(), i.begin(), i.end());
            body.insert(body.end(), o.begin(), o.end());
            break;
        }
        case IfaceKind::Vendor:
            head.insert(head.end(), {0, LIBUSB_CLASS_VENDOR_SPEC, 0, 0, 0});
            body.insert(body.end(), head.begin(), head.end());
            break;
        }
    }
    config_desc_ = {9, LIBUSB_DT_CONFIG};
    Put16(config_desc_, static_cast<uint16_t>(9 + body.size()));
    // Interface count, configuration value 1 (the one GET_CONFIGURATION reports), no string, bus
    // powered, and 50 units of 2 mA.
    config_desc_.insert(config_desc_.end(), {static_cast<uint8_t>(ifaces_.size()), 1, 0, 0x80, 50});
    config_desc_.insert(config_desc_.end(), body.begin(), body.end());
}

bool SimKey::HasInterface(uint8_t number) const
{
    return std::any_of(ifaces_.begin(), ifaces_.end(),
                       [&](const Interface &i) { return i.number == number; });
}

// Returns true when a fault replaces the transfer, with r filled in. The unplug fault goes first;
// while it is still skipping, the same transfer also counts against the transfer fault. unplug is
// written only to set it, so the caller must start it at false.
bool SimKey::FaultHits(bool in, bool bulk, uint32_t timeout, UsbResult &r, bool &unplug)
{
    if (unplug_fault.on && Matches(unplug_fault.dir, unplug_fault.kind, in, bulk)) {
        if (unplug_fault.skip > 0) {
            --unplug_fault.skip;
        } else {
            // Disarmed on firing, so the key is pulled out once per arming.
            unplug_fault.on = false;
            unplug = true;
            r = UsbResult{LIBUSB_ERROR_NO_DEVICE, {}, 0};
            return true;
        }
    }
    if (xfer_fault.on && Matches(xfer_fault.dir, xfer_fault.kind, in, bulk)) {
        if (xfer_fault.skip > 0) {
            --xfer_fault.skip;
        } else {
            // A count of 0 never reaches the decrement and stays armed. With a count of 2, the
            // second hit brings it to 0 and disarms the fault.
            if (xfer_fault.count > 0 && --xfer_fault.count == 0)
                xfer_fault.on = false;
            uint32_t delay = xfer_fault.delay_ms;
            // A transfer cannot outlast its timeout: a delay of 500 ms under a timeout of 200
            // becomes 200. A timeout of 0 means no limit in libusb, so the delay then stays whole.
            if (timeout && delay > timeout)
                delay = timeout;
            r = UsbResult{xfer_fault.error, {}, delay};
            return true;
        }
    }
    return false;
}

int SimKey::Open()
{
    if (open_fault.count != 0) {
        // A negative count is left as it is, so opening keeps failing until the fault is cleared.
        if (open_fault.count > 0)
            --open_fault.count;
        return open_fault.error;
    }
    return LIBUSB_SUCCESS;
}

UsbResult SimKey::Standard(uint8_t type, uint8_t request, uint16_t value, uint16_t length)
{
    // Cuts the answer to the length the host asked for. Hosts commonly read the first 9 bytes of
    // the configuration, take the total length from them and then ask for all of it.
    auto in = [&](const Bytes &b) {
        size_t n = std::min<size_t>(b.size(), length);
        return UsbResult{static_cast<int32_t>(n),
                         Bytes(b.begin(), b.begin() + static_cast<long>(n)), 0};
    };
    if (type == 0x80 && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        uint8_t kind = value >> 8, index = value & 0xFF;
        if (kind == LIBUSB_DT_DEVICE)
            return in(device_desc_);
        if (kind == LIBUSB_DT_CONFIG && index == 0)
            return in(config_desc_);
        if (kind == LIBUSB_DT_STRING) {
            // Index 0 is the list of languages, here US English (0x0409), and not a text.
            if (index == 0)
                return in(Bytes{4, LIBUSB_DT_STRING, 0x09, 0x04});
            if (index <= 3)
                return in(StringDescriptor(strings[index - 1]));
        }
        return UsbResult{LIBUSB_ERROR_PIPE, {}, 0};
    }
    if (type == 0x80 && request == LIBUSB_REQUEST_GET_STATUS)
        return in(Bytes{0, 0});
    if (type == 0x80 && request == LIBUSB_REQUEST_GET_CONFIGURATION)
        return in(Bytes{1});
    // Any configuration value is accepted and none is stored; the answer above stays 1.
    if (type == 0x00 && request == LIBUSB_REQUEST_SET_CONFIGURATION)
        return UsbResult{0, {}, 0};
    return UsbResult{LIBUSB_ERROR_PIPE, {}, 0};
}

UsbResult SimKey::Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length, uint32_t timeout, const Bytes &out, bool &unplug)
{
    UsbResult r;
    // A fault here returns before the transport is called, so the card never sees the command. A
    // pull reported through Pulled comes after the card has processed it.
    if (FaultHits((type & 0x80) != 0, false, timeout, r, unplug))
        return r;
    // Bits 5 and 6 of the request type are zero for standard requests, which need no transport.
    if ((type & 0x60) == 0)
        return Standard(type, request, value, length);
    if ((type & 0x1F) != LIBUSB_RECIPIENT_INTERFACE)
        return UsbResult{LIBUSB_ERROR_PIPE, {}, 0};
    // The low byte of index names the interface.
    for (Interface &itf : ifaces_)
        if (itf.number == (index & 0xFF) && itf.transport)
            return Pulled(itf.transport->Control(type, request, value, length, out), unplug);
    return UsbResult{LIBUSB_ERROR_PIPE, {}, 0};
}

// Callers pass the transport's finished result, so the command has run by the time the layer is
// asked. The key's plugged flag is not touched here; unplug tells the caller.
UsbResult SimKey::Pulled(UsbResult r, bool &unplug)
{
    // The card processed the command; its answer is lost with the key.
    if (!layer_->TakePull())
        return r;
    unplug = true;
    return UsbResult{LIBUSB_ERROR_NO_DEVICE, {}, 0};
}

UsbResult SimKey::Bulk(uint8_t endpoint, uint32_t length, uint32_t timeout, const Bytes &out,
                       bool &unplug)
{
    bool in = (endpoint & 0x80) != 0;
    UsbResult r;
    if (FaultHits(in, true, timeout, r, unplug))
        return r;
    for (Interface &itf : ifaces_) {
        // Compares the full address, direction bit included. Interrupt endpoints are not looked
        // up, so a transfer to one falls through to the I/O error at the end.
        if (in ? itf.ep_in != endpoint : itf.ep_out != endpoint)
            continue;
        if (!itf.transport)
            return UsbResult{LIBUSB_ERROR_PIPE, {}, 0};
        return Pulled(in ? itf.transport->BulkIn(endpoint, length)
                         : itf.transport->BulkOut(endpoint, out),
                      unplug);
    }
    return UsbResult{LIBUSB_ERROR_IO, {}, 0};
}

// Resets the shared card layer once, then the state held by the transports.
void SimKey::PowerCycle()
{
    layer_->PowerCycle();
    for (Interface &itf : ifaces_)
        if (itf.transport)
            itf.transport->PowerCycle();
}

void SimKey::LoseSessions()
{
    layer_->LoseSessions();
    for (Interface &itf : ifaces_)
        if (itf.transport)
            itf.transport->LoseSessions();
}

// hid-sessions adds up the sessions of all interfaces that have a transport, whatever their kind,
// while sessions is the layer's own number.
std::string SimKey::Status() const
{
    size_t hid_sessions = 0;
    for (const Interface &itf : ifaces_)
        if (itf.transport)
            hid_sessions += itf.transport->sessions();
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "plugged=%d instance=%u bus=%u address=%u owed=%d busy-polls=%u sessions=%zu "
                  "hid-sessions=%zu answers=%llu busy-claims=%llu",
                  plugged ? 1 : 0, instance, o_.bus, address, layer_->HasOwed() ? 1 : 0,
                  layer_->busy_polls(), layer_->sessions(), hid_sessions,
                  static_cast<unsigned long long>(layer_->answers()),
                  static_cast<unsigned long long>(busy_claims));
    return buf;
}

} // namespace simkey
