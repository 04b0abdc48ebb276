// The gateway's handling of what a peer sends: fragments of messages as a
// connection delivers them (sizes and final flags chosen by the input, up to
// beyond the request limit), checked against a plain model of the message,
// and the handshake's Origin against a site list made of the same input.
#include <stdint.h>
#include <string.h>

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

// Input: records of [op][n][n bytes]. op bit 0: final fragment; bits 1-3:
// the bytes repeated 1, 2^6 ... 2^20 times (so a few records pass the limit).
void Fragments(const uint8_t *data, size_t size)
{
    MessageAssembler assembler;
    std::string model;
    size_t modelLength = 0; // bytes of the message so far, kept or not
    std::string fragment;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = data[at];
        size_t n = data[at + 1];
        at += 2;
        if (n > size - at)
            n = size - at;
        const unsigned shift = ((op >> 1) & 7u) == 0 ? 0 : 2 + 3 * ((op >> 1) & 7u);
        const size_t repeat = size_t{1} << shift;
        fragment.clear();
        for (size_t r = 0; r < repeat && n != 0; ++r)
            fragment.append(reinterpret_cast<const char *>(data + at), n);
        at += n;
        const bool last = op & 1u;
        modelLength += fragment.size();
        if (modelLength <= kMaxMessage)
            model += fragment;
        const MessageAssembler::Step step = assembler.Add(fragment.data(), fragment.size(), last);
        if (!last) {
            Check(step == MessageAssembler::Step::Pending);
            Check(assembler.pending() == (modelLength <= kMaxMessage ? modelLength : 0));
            continue;
        }
        if (modelLength > kMaxMessage) {
            Check(step == MessageAssembler::Step::Oversize);
        } else {
            Check(step == MessageAssembler::Step::Complete);
            Check(assembler.message() == model);
            Check(assembler.message().c_str()[model.size()] == '\0');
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
