/* A thread's SM2 decryptions in parts, for two key pairs, as the input
 * orders them: parts (some beginning with a point of the curve, as a
 * ciphertext does), size queries, last calls, abandoned gathers. Checked
 * against what the caller gave: every ciphertext the card may be given is
 * the tail of the parts from one part's start on, within the bound, the
 * longest first, and all the caller gave since its last ended decryption
 * is the first when it may be one; a part's size query changes nothing and
 * gets the part's answer; what is kept stays within the bound. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ko/sm2.h"
#include "slot_cnt_common.h"
#include "slot_sm2_gather.h"

namespace {

using ko::slot::Sm2Bytes;
using ko::slot::Sm2Gather;
using ko::slot::Sm2GatherKey;

// The curve's base point G, X || Y: a C1 a ciphertext may begin with.
const u8 kG[64] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A,
                   0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A,
                   0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7, 0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77,
                   0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C,
                   0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

struct Input {
    const uint8_t *at, *end;
    u8 Byte() { return at < end ? *at++ : 0; }
    u32 Upto(u32 most) { return (Byte() | u32(Byte()) << 8) % (most + 1); }
};

// What the caller gave for one key since its gather last ended, and where
// each part began.
struct Given {
    std::vector<u8> bytes;
    std::vector<size_t> starts;
};

// A part as the input makes it: any bytes, or G and any bytes after.
std::vector<u8> MakePart(Input &in)
{
    const bool point = in.Byte() & 1;
    const u32 n = in.Upto(point ? 260 : 200);
    std::vector<u8> part;
    if (point)
        part.assign(kG, kG + 64);
    for (u32 i = 0; i < n; ++i)
        part.push_back(in.Byte());
    return part;
}

// Whether tail is what follows one of the starts in all.
bool TailFromAStart(const std::vector<u8> &all, const std::vector<size_t> &starts, const u8 *tail,
                    size_t n)
{
    for (size_t s : starts)
        if (all.size() - s == n && memcmp(all.data() + s, tail, n) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    Input in{data, data + size};
    Sm2GatherKey keys[2] = {};
    for (u32 k = 0; k < 2; ++k) {
        keys[k] = {1, 1, 1, k + 1, {}, 4};
        memcpy(keys[k].chip, "CHIP", 4);
    }
    Given given[2];
    const u64 maxes[] = {160, 300, 1000, 1 << 20};
    const u64 max = maxes[in.Byte() % 4];
    while (in.at < in.end) {
        const u8 op = in.Byte();
        const u32 k = (op >> 4) & 1;
        Given &g = given[k];
        switch (op % 5) {
        case 0:   // a part
        case 1: { // a part's size query, then (when the input says) the part
            const std::vector<u8> part = MakePart(in);
            const bool keep = op % 5 == 0 || (in.Byte() & 1);
            const Sm2Gather *before = ko::slot::Sm2GatherFind(keys[k]);
            const Sm2Bytes kept = before ? before->bytes : Sm2Bytes();
            const std::vector<u32> starts = before ? before->starts : std::vector<u32>();
            u32 asked = KO_R_OK;
            if (op % 5 == 1) {
                asked = ko::slot::Sm2GatherPart(keys[k], part.data(), (u32)part.size(), max, false);
                const Sm2Gather *after = ko::slot::Sm2GatherFind(keys[k]);
                if (!after != !before ||
                    (after && (after->bytes != kept || after->starts != starts)))
                    __builtin_trap();
            }
            if (!keep)
                break;
            const u32 rv =
                ko::slot::Sm2GatherPart(keys[k], part.data(), (u32)part.size(), max, true);
            if (op % 5 == 1 && rv != asked)
                __builtin_trap(); // the query was told another answer
            const Sm2Gather *after = ko::slot::Sm2GatherFind(keys[k]);
            g.starts.push_back(g.bytes.size());
            g.bytes.insert(g.bytes.end(), part.begin(), part.end());
            if (after && after->bytes.size() > max)
                __builtin_trap(); // kept past the bound
            if (after && !after->bytes.empty() &&
                !TailFromAStart(g.bytes, g.starts, after->bytes.data(), after->bytes.size()))
                __builtin_trap(); // kept what was not given so
            break;
        }
        case 2:   // a last call's size query
        case 3: { // a last call
            const std::vector<u8> last = MakePart(in);
            std::vector<u64> lengths;
            Sm2Bytes joined;
            const u32 rv = ko::slot::Sm2GatherLast(keys[k], last.data(), (u32)last.size(), max,
                                                   &lengths, op % 5 == 3 ? &joined : nullptr);
            if (rv != KO_R_OK && rv != KO_R_SLOT_CIPHER_TOO_LONG && rv != KO_R_CARD_WRONG_DATA)
                __builtin_trap();
            if (rv == KO_R_OK) {
                std::vector<u8> all = g.bytes;
                all.insert(all.end(), last.begin(), last.end());
                std::vector<size_t> starts = g.starts;
                starts.push_back(g.bytes.size());
                if (lengths.empty())
                    __builtin_trap();
                for (size_t i = 0; i < lengths.size(); ++i)
                    if (lengths[i] > max || (i && lengths[i] >= lengths[i - 1]))
                        __builtin_trap(); // past the bound, or not the longest first
                if (!joined.empty()) {
                    for (u64 n : lengths)
                        if (!TailFromAStart(all, starts, joined.data() + joined.size() - n, n))
                            __builtin_trap(); // a ciphertext that is not the caller's
                } else if (op % 5 == 3 && (lengths.size() != 1 || lengths[0] != last.size())) {
                    __builtin_trap(); // the last part alone, yet another length
                }
                // What the caller gave since its last ended decryption goes
                // first whenever it may be a ciphertext.
                if (all.size() <= max && all.size() > 96 && ko::Sm2IsPoint(all.data()) &&
                    lengths[0] != all.size())
                    __builtin_trap();
            }
            if (op % 5 == 3 || rv != KO_R_OK) { // the slot service ends the gather
                ko::slot::Sm2GatherForget(keys[k]);
                g = Given();
            }
            break;
        }
        default: // given up
            ko::slot::Sm2GatherForget(keys[k]);
            g = Given();
            break;
        }
    }
    for (const Sm2GatherKey &key : keys)
        ko::slot::Sm2GatherForget(key);
    return 0;
}
