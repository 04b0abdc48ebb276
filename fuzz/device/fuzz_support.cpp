// Support of the driver's fuzz targets: the input the fakes answer from, a
// clock that never waits, and a stand-in for libusb with one CCID reader
// whose bulk answers are the fuzzer's bytes. Linked into the targets in
// place of the system's libusb functions.
#include <libusb.h>

#include "fuzz_input.h"

namespace fuzz {

// Points at an Input on the running target's stack; the targets clear it before returning, hence
// the null checks in the transfers below.
Input *g_input;
// Vendor, product, bus, address and class repeat what the fakes below report (2F3C, 8025, 1, 2,
// smart card), so change them together.
const char kCcidPath[] = "USB#Vid_2f3c&Pid_8025_BusNum_01_Address_02_Clase=0B,Interface=00";

namespace {
// Not reset between inputs: time only moves when something sleeps, and it carries on from one
// input to the next.
u32 g_now;
void FakeSleep(u32 ms) { g_now += ms; }
u32 FakeTick() { return g_now; }
} // namespace

void UseFakeClock() { drv::SetClock(FakeSleep, FakeTick); }

} // namespace fuzz

struct libusb_context {
    int unused;
};
struct libusb_device {
    int refs;
};
struct libusb_device_handle {
    libusb_device *dev;
};

namespace {

libusb_context g_ctx;
// One static reader serves every caller; its count is kept, but reaching zero frees nothing.
libusb_device g_reader;
libusb_device_handle g_handle{&g_reader};

// 0x81 is the IN endpoint and 0x02 the OUT one; libusb_bulk_transfer tells them apart by the
// direction bit 0x80.
const libusb_endpoint_descriptor kEndpoints[2] = {
    {7, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x02, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
};
// The endpoint count of 2 must agree with the size of kEndpoints, since a reader of the descriptor
// walks the array by it.
const libusb_interface_descriptor kCcidAlt = {
    9, LIBUSB_DT_INTERFACE, 0, 0, 2, LIBUSB_CLASS_SMART_CARD, 0, 0, 0, kEndpoints, nullptr, 0};
const libusb_interface kInterface = {&kCcidAlt, 1};

} // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    *ctx = &g_ctx;
    return 0;
}
void LIBUSB_CALL libusb_exit(libusb_context *) {}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context *ctx, int, int, int, int, int,
                                                 libusb_hotplug_callback_fn cb, void *user,
                                                 libusb_hotplug_callback_handle *handle)
{
    *handle = 1;
    // The arrival is reported before registration returns, whatever flags were asked for, so the
    // callback must be ready to run by then. The handle is written first, and the callback's
    // return value is ignored.
    cb(ctx, &g_reader, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user);
    return 0;
}
void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context *,
                                                    libusb_hotplug_callback_handle)
{}
// Returns at once with no event, as the only arrival was already delivered at registration.
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *, struct timeval *) { return 0; }

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    ++dev->refs;
    return dev;
}
void LIBUSB_CALL libusb_unref_device(libusb_device *dev) { --dev->refs; }

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *, libusb_device_descriptor *desc)
{
    // Fields not set below stay zero, including the device class, which in USB means that the
    // class is given by the interface.
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = 0x2F3C;
    desc->idProduct = 0x8025;
    desc->bNumConfigurations = 1;
    return 0;
}
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *, uint8_t index,
                                             libusb_config_descriptor **config)
{
    // Only index 0 exists, in step with bNumConfigurations being 1.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // Owned by the caller until libusb_free_config_descriptor deletes it; the interface it points
    // to is static and is not freed with it.
    auto *c = new libusb_config_descriptor();
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bNumInterfaces = 1;
    c->interface = &kInterface;
    *config = c;
    return 0;
}
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config) { delete config; }
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) { return 1; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *) { return 2; }

int LIBUSB_CALL libusb_open(libusb_device *, libusb_device_handle **handle)
{
    *handle = &g_handle;
    return 0;
}
void LIBUSB_CALL libusb_close(libusb_device_handle *) {}
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle *, int) { return 0; }
// Zero says that no kernel driver holds the interface, so there is nothing to detach.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) { return 0; }

// OUT transfers are taken whole; each IN transfer is the next answer.
int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *, unsigned char endpoint,
                                     unsigned char *data, int length, int *actual, unsigned int)
{
    if (!(endpoint & LIBUSB_ENDPOINT_IN)) {
        *actual = length;
        return 0;
    }
    // Running out of input shows up as a reader that stopped answering; actual is left untouched
    // on this path.
    if (!fuzz::g_input || fuzz::g_input->Empty())
        return LIBUSB_ERROR_TIMEOUT;
    // Chunk cuts the answer to length, so the copy fits the caller's buffer. An empty chunk is
    // still a success, with zero bytes received.
    std::vector<u8> answer = fuzz::g_input->Chunk((size_t)length);
    if (!answer.empty())
        memcpy(data, answer.data(), answer.size());
    *actual = (int)answer.size();
    return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *, uint8_t type, uint8_t, uint16_t,
                                        uint16_t, unsigned char *data, uint16_t length,
                                        unsigned int)
{
    // Control transfers return the byte count itself, not zero, so an OUT request reports its full
    // length as sent.
    if (!(type & LIBUSB_ENDPOINT_IN))
        return length;
    if (!fuzz::g_input || fuzz::g_input->Empty())
        return LIBUSB_ERROR_TIMEOUT;
    std::vector<u8> answer = fuzz::g_input->Chunk(length);
    if (!answer.empty())
        memcpy(data, answer.data(), answer.size());
    // Unlike a bulk transfer, an empty answer here is an I/O error, so an IN request never returns
    // zero.
    return answer.empty() ? LIBUSB_ERROR_IO : (int)answer.size();
}

} // extern "C"
