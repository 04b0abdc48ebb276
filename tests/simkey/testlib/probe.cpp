// simkey_probe: a second process for the simulated-key tests. It uses libusb
// (the stand-in, through LD_LIBRARY_PATH and SIMKEY_SOCKET) and prints what
// it saw on standard output.
//
//   simkey_probe list                         bus, address, vid:pid of each device
//   simkey_probe echo SERIAL hid|gm|ccid HEX  echo command, prints answer hex
//   simkey_probe count SERIAL hid|gm|ccid     the card's command counter
//   simkey_probe claim SERIAL                 claims the HID interface, prints the result
//   simkey_probe hold SERIAL                  claims it and ends holding it, as a process that
//                                             dies does (prints the result first)
//   simkey_probe sm2 SERIAL hid|gm|ccid HEX   own SM2 session, protected echo
//   simkey_probe watch MS [N]                 hot-plug events for MS milliseconds or until N events
#include <libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host.h"

using namespace simkey::test;

namespace {

Kind ParseKind(const std::string &s)
{
    return s == "ccid" ? Kind::Ccid : s == "gm" ? Kind::HidGm : Kind::HidVendor;
}

int g_events = 0;

int OnEvent(libusb_context *, libusb_device *d, libusb_hotplug_event e, void *)
{
    ++g_events;
    libusb_device_descriptor dd;
    libusb_get_device_descriptor(d, &dd);
    std::printf("%s %u %u %04x:%04x\n",
                e == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left",
                libusb_get_bus_number(d), libusb_get_device_address(d), dd.idVendor, dd.idProduct);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::string cmd = argv[1];
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 3;
    int status = 0;
    if (cmd == "list") {
        libusb_device **list;
        ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd;
            libusb_get_device_descriptor(list[i], &dd);
            std::printf("%u %u %04x:%04x\n", libusb_get_bus_number(list[i]),
                        libusb_get_device_address(list[i]), dd.idVendor, dd.idProduct);
        }
        if (n >= 0)
            libusb_free_device_list(list, 1);
    } else if ((cmd == "echo" || cmd == "sm2") && argc == 5) {
        int err = 0;
        auto host = Host::Open(ctx, argv[2], ParseKind(argv[3]), &err);
        if (!host) {
            std::printf("open %d\n", err);
            status = 1;
        } else {
            Bytes data = Hex(argv[4]);
            Bytes apdu = Cat({0x80, 0xEE, 0x00, 0x00, static_cast<uint8_t>(data.size())}, data);
            Bytes out;
            uint16_t sw = 0;
            int rc;
            if (cmd == "sm2") {
                SmSession s;
                std::string why;
                rc = host->NegotiateSm2(s, why) ? host->SendProtected(s, apdu, out, sw) : 1;
                if (rc == 0)
                    std::printf("session %08X\n", s.id);
            } else {
                rc = host->Send(apdu, out, sw);
            }
            std::printf("rc %d sw %04X data %s\n", rc, sw, ToHex(out).c_str());
            status = rc == 0 ? 0 : 1;
        }
    } else if (cmd == "count" && argc == 4) {
        auto host = Host::Open(ctx, argv[2], ParseKind(argv[3]));
        Bytes out;
        uint16_t sw = 0;
        int rc = host ? host->Send({0x80, 0xEE, 0x04, 0x00}, out, sw) : 1;
        std::printf("rc %d sw %04X data %s\n", rc, sw, ToHex(out).c_str());
        status = rc == 0 ? 0 : 1;
    } else if (cmd == "claim" && argc == 3) {
        int err = 0;
        auto host = Host::Open(ctx, argv[2], Kind::HidVendor, &err);
        std::printf("claim %d\n", host ? 0 : err);
    } else if (cmd == "hold" && argc == 3) {
        int err = 0;
        auto host = Host::Open(ctx, argv[2], Kind::HidVendor, &err);
        std::printf("hold %d\n", host ? 0 : err);
        std::fflush(stdout);
        _exit(0); // the claim is let go only as the connection closes
    } else if (cmd == "watch" && (argc == 3 || argc == 4)) {
        int wanted = argc == 4 ? std::atoi(argv[3]) : 0;
        libusb_hotplug_callback_handle h;
        libusb_hotplug_register_callback(
            ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, OnEvent, nullptr, &h);
        std::printf("ready\n");
        std::fflush(stdout);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
        while (std::chrono::steady_clock::now() < end && (wanted == 0 || g_events < wanted)) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        libusb_hotplug_deregister_callback(ctx, h);
    } else {
        status = 2;
    }
    libusb_exit(ctx);
    return status;
}
