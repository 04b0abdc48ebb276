// The Link of the exported functions: the driver and the installed hooks.
#pragma once

#include "cos_link.h"

namespace ko {
namespace cosv {

class DriverLink : public Link {
public:
    explicit DriverLink(u32 slot) : slot_(slot) {}
    u32 Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) override;
    u32 Info(BlkFatCardInfoTag **info) override;
    u32 CreateInfo(BlkFatCardInfoTag **info) override;
    void DropInfo() override;
    u32 SetEnvelope() override;
    u32 TokenCfg(BlkTokenCfgTag **cfg) override;
    u32 Atr(u8 *out, u32 *len) override;
    u32 GetSn(u8 *out, u32 *len) override;
    u32 Slot() const override { return slot_; }
    u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) override;
    u32 StreamTicket(bool begin, u64 *ticket) override;

private:
    u32 slot_;
};

// Runs a layer function on the slot's driver link, exceptions kept inside.
template <class F>
u32 OnSlot(u32 slot, const char *file, u32 line, F &&body)
{
    return Guard(file, line, [&] {
        DriverLink l(slot);
        return body(static_cast<Link &>(l));
    });
}
#define KO_COS_ON(slot, ...)                                                                       \
    ::ko::cosv::OnSlot((slot), __FILE__, __LINE__,                                                 \
                       [&](::ko::cosv::Link &l) -> u32 { return (__VA_ARGS__); })

} // namespace cosv
} // namespace ko
