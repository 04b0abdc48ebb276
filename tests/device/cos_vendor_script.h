// A Link of scripted card answers for the vendor command layer: records what
// was sent and answers each command with the next scripted answer, under
// the driver's capacity rule (an answer longer than the buffer is refused
// with the needed length).
#pragma once

#include <deque>
#include <vector>

#include "../../src/device/cos_vendor/cos_link.h"

namespace ko {
namespace cosv {

struct ScriptAnswer {
    Bytes data;
    u32 result;
};

class ScriptLink : public Link {
public:
    std::deque<ScriptAnswer> answers;
    std::vector<Bytes> sent;
    std::vector<Way> ways;
    BlkFatCardInfoTag info{};
    bool hasInfo = false;
    BlkTokenCfgTag cfg{};
    bool envelope = false;
    Bytes atr = {0x3B, 0x00};
    // What one command carries, as a HID key's transport gives it (plain,
    // and with SM2 secure messaging).
    u32 plainApdu = 4104, plainAnswer = 65536, secureApdu = 4080, secureAnswer = 4109;
    // The card's count of SM2 decryptions begun.
    u64 ticket = 0;

    void Answer(Bytes data, u32 result = 0) { answers.push_back({std::move(data), result}); }

    u32 Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) override
    {
        sent.emplace_back(apdu, apdu + len);
        ways.push_back(way);
        if (answers.empty())
            return KO_R_DRV_TRANSPORT;
        ScriptAnswer a = answers.front();
        answers.pop_front();
        if (respLen) {
            if (resp && a.data.size() > *respLen) {
                *respLen = (u32)a.data.size();
                return KO_R_BUFFER_TOO_SMALL;
            }
            if (resp && !a.data.empty())
                memcpy(resp, a.data.data(), a.data.size());
            *respLen = (u32)a.data.size();
        }
        return a.result;
    }
    u32 Info(BlkFatCardInfoTag **p) override
    {
        if (!hasInfo)
            return KO_R_DRV_BAD_ARG;
        *p = &info;
        return 0;
    }
    u32 CreateInfo(BlkFatCardInfoTag **p) override
    {
        info = BlkFatCardInfoTag{};
        hasInfo = true;
        *p = &info;
        return 0;
    }
    void DropInfo() override { hasInfo = false; }
    u32 SetEnvelope() override
    {
        envelope = true;
        return 0;
    }
    u32 TokenCfg(BlkTokenCfgTag **p) override
    {
        *p = &cfg;
        return 0;
    }
    u32 Atr(u8 *out, u32 *len) override
    {
        if (*len < atr.size())
            return KO_R_BUFFER_TOO_SMALL;
        memcpy(out, atr.data(), atr.size());
        *len = (u32)atr.size();
        return 0;
    }
    u32 GetSn(u8 *out, u32 *len) override { return GetSnAnswer(*this, out, len); }
    u32 Slot() const override { return 1; }
    u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) override
    {
        *maxApdu = way == Way::kPlain ? plainApdu : secureApdu;
        *maxAnswer = way == Way::kPlain ? plainAnswer : secureAnswer;
        return 0;
    }
    u32 StreamTicket(bool begin, u64 *t) override
    {
        if (begin)
            ++ticket;
        *t = ticket;
        return 0;
    }

    // A record with the device parameters loaded.
    void Loaded(u16 version = 517, u16 maxRead = 0x800, u16 maxWrite = 0x800)
    {
        info = BlkFatCardInfoTag{};
        hasInfo = true;
        info.m_u2CosVersion = version;
        info.m_u2MaxRead = maxRead;
        info.m_u2MaxWrite = maxWrite;
        info.m_u4Flags = KO_COS_INFO_PARAMS;
    }
};

} // namespace cosv
} // namespace ko
