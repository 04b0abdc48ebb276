// A Link of scripted card answers for the GM command layer: records what was
// sent and answers each command with the next scripted answer, under the
// driver's capacity rule (an answer longer than the buffer is refused with
// the needed length).
#pragma once

#include <string.h>

#include <deque>
#include <vector>

#include "../../src/device/cos_gm/gm_link.h"

namespace ko {
namespace gm {

struct ScriptAnswer {
    Bytes data;
    u32 result;
};

class ScriptLink : public Link {
public:
    std::deque<ScriptAnswer> answers;
    std::vector<Bytes> sent;
    std::vector<Way> ways;
    Bytes blob; // the device information blob, empty when none
    Bytes atr = {0x3B, 0x00};
    u32 id = 0x2F3CC101u;
    // What one command carries, as a GM HID key's transport gives it (plain,
    // and with SM2 secure messaging).
    u32 plainApdu = 4112, plainAnswer = 4110, secureApdu = 4096, secureAnswer = 4093;

    void Answer(Bytes data, u32 result = 0) { answers.push_back({std::move(data), result}); }
    void Status(u16 sw) { answers.push_back({Bytes(), CardResult(sw)}); }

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
    u32 InfoBlob(void **p, u32 *size) override
    {
        if (blob.empty())
            return KO_R_DRV_BAD_ARG;
        *p = blob.data();
        *size = (u32)blob.size();
        return 0;
    }
    u32 SetInfoBlob(u32 size) override
    {
        blob.assign(size, 0);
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
    u32 VidPid(u32 *v) override
    {
        *v = id;
        return 0;
    }
    u32 Slot() const override { return 1; }
    u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) override
    {
        *maxApdu = way == Way::kPlain ? plainApdu : secureApdu;
        *maxAnswer = way == Way::kPlain ? plainAnswer : secureAnswer;
        return 0;
    }

    // A cached device information record with the given random maximum.
    void Info(u16 maxRandom)
    {
        blob.assign(sizeof(BlkGMDevInfoTag), 0);
        reinterpret_cast<BlkGMDevInfoTag *>(blob.data())->u2MaxBufferSize = maxRandom;
    }
};

} // namespace gm
} // namespace ko
