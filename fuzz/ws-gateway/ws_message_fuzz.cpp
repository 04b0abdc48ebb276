// The gateway's handling of what a peer sends: fragments of messages as a
// connection delivers them (sizes and final flags chosen by the input, up to
// beyond the request limit), checked against a plain model of the message
// and against the room a pending message may hold (what has arrived, not
// what was announced), and the handshake's Origin against a site list made
// of the same input. A message once handled is wiped.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "message_assembler.h"
#include "origin_policy.h"

using ko::ws::kMaxMessage;
using ko::ws::MessageAssembler;

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Input: [limit: u16][records of [op][n][n bytes]]. Limit 0 is the
// gateway's limit, any other that many bytes (the same code, quicker to
// reach). op bit 0: final fragment; bits 1-2: 0 to 3 quarters of the limit
// in filler bytes before the n bytes; bits 3-4: bytes the sender announces
// beyond the fragment (none, n KiB, half the limit, or the most a frame
// can say); bit 5: the connection gives its room back after the fragment
// (idle), which must keep a message still being collected.
void Fragments(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    const size_t given = data[0] | static_cast<size_t>(data[1]) << 8;
    const size_t limit = given == 0 ? kMaxMessage : given;
    data += 2;
    size -= 2;
    MessageAssembler assembler(limit);
    std::string model;
    size_t modelLength = 0; // bytes of the message so far, kept or not
    size_t startRoom = 0;   // room the message found, kept from the last one
    std::string fragment;
    size_t at = 0, total = 0;
    // Past twice the limit nothing new happens; the cap keeps runs fast.
    while (at + 2 <= size && total <= 2 * limit) {
        const uint8_t op = data[at];
        size_t n = data[at + 1];
        at += 2;
        if (n > size - at)
            n = size - at;
        fragment.assign(((op >> 1) & 3u) * (limit / 4 + 1), static_cast<char>(op));
        fragment.append(reinterpret_cast<const char *>(data + at), n);
        at += n;
        total += fragment.size();
        const bool last = op & 1u;
        if (modelLength == 0)
            startRoom = assembler.room() <= MessageAssembler::kKeptRoom ? assembler.room() : 0;
        modelLength += fragment.size();
        if (modelLength <= limit)
            model += fragment;
        const size_t announcedBy[4] = {0, n << 10, limit / 2, SIZE_MAX};
        const MessageAssembler::Step step =
            assembler.Add(fragment.data(), fragment.size(), last, announcedBy[(op >> 3) & 3u]);
        const bool idle = op & 0x20u;
        const size_t arrived = modelLength <= limit ? modelLength : 0;
        Check(assembler.room() <=
              std::max({startRoom, 2 * arrived, arrived + MessageAssembler::kHeadStart}) + 1);
        if (!last) {
            Check(step == MessageAssembler::Step::Pending);
            if (idle)
                assembler.Release();
            Check(assembler.pending() == (modelLength <= limit ? modelLength : 0));
            continue;
        }
        if (modelLength > limit) {
            Check(step == MessageAssembler::Step::Oversize);
        } else {
            Check(step == MessageAssembler::Step::Complete);
            Check(std::string(assembler.message(), assembler.length()) == model);
            Check(assembler.message()[model.size()] == '\0');
            Check(assembler.room() <= limit + 1);
            // Handled: its bytes are gone, its room stays.
            const size_t room = assembler.room();
            assembler.Clear();
            Check(assembler.room() == room);
            Check(std::all_of(assembler.message(), assembler.message() + model.size(),
                              [](char c) { return c == 0; }));
        }
        if (idle) {
            assembler.Release();
            Check(assembler.room() == 0);
        }
        model.clear();
        modelLength = 0;
    }
}

void Origins(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t cut = text.find('\n');
    const std::string list = text.substr(0, cut);
    const std::string origin = cut == std::string::npos ? text : text.substr(cut + 1);
    const ko::ws::OriginPolicy policy(list);
    const bool allowed = policy.Allows(origin.data(), origin.size());
    Check(!policy.Allows("null", 4));
    Check(!policy.Allows(nullptr, 0));
    // What passes names a site: listed on its own, it passes that list too.
    if (allowed) {
        Check(origin.find("://") != std::string::npos);
        Check(origin.find_first_of("|?#@ /", origin.find("://") + 3) == std::string::npos);
        const ko::ws::OriginPolicy self(origin);
        Check(self.Allows(origin.data(), origin.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 0x80)
        Origins(data + 1, size - 1);
    else
        Fragments(data + 1, size - 1);
    return 0;
}
