// The simulated USB bus: the keys the daemon holds, plugging, the device
// listing the stand-in libusb reads, interface claims per client, and the
// text control commands.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_key.h"

namespace simkey {

class Bus {
public:
    // Control command (one line, see README.md); answers "ok ..." or "err ...".
    std::string Text(const std::string &line);
    // Listing for a client that knows generation `known`.
    Bytes List(uint64_t known);
    int32_t Open(uint32_t instance);
    int32_t Claim(uint32_t instance, uint8_t iface, int client);
    int32_t Release(uint32_t instance, uint8_t iface, int client);
    UsbResult Control(uint32_t instance, uint8_t type, uint8_t request, uint16_t value,
                      uint16_t index, uint16_t length, uint32_t timeout, const Bytes &out);
    UsbResult Bulk(uint32_t instance, uint8_t endpoint, uint32_t length, uint32_t timeout,
                   const Bytes &out);
    void ClientGone(int client);
    bool shutdown_requested() const { return shutdown_; }

private:
    SimKey *Plugged(uint32_t instance);
    void Plug(SimKey &k);
    void Unplug(SimKey &k);
    std::string DoText(const std::vector<std::string> &words);

    std::vector<std::unique_ptr<SimKey>> keys_;
    uint64_t generation_ = 1;
    uint32_t next_instance_ = 1;
    std::map<uint8_t, uint8_t> next_address_;
    // A claim of an interface (key instance, interface number).
    struct Held {
        int client = 0;
        bool dead = false; // its client went away; kept by the dead-claim fault
        int left = -1;     // refusals before a dead claim goes; -1: until cleared
    };
    void DropDeadClaims(uint32_t instance);

    std::map<std::pair<uint32_t, uint8_t>, Held> claims_;
    bool shutdown_ = false;
};

} // namespace simkey
