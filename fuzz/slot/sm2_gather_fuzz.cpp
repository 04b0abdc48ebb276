/* A thread's SM2 decryptions in parts, for two key pairs and the first
 * one's container on another card, as the input orders them: parts, size
 * queries of parts and of last calls, last calls, abandoned gathers, last
 * calls refused before the card is known, and the library's last stop.
 * Checked against what the caller gave: the ciphertext
 * a last call ends is exactly all the caller gave for that key since its
 * last ended decryption followed by the last part; a stream that passed
 * the bound is refused up to and including its last call; a size query
 * changes nothing and gets the answer its call would; nothing is kept past
 * the bound. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "slot_cnt_common.h"
#include "slot_sm2_gather.h"

namespace {

using ko::slot::Sm2Bytes;
using ko::slot::Sm2Gather;
using ko::slot::Sm2GatherKey;

struct Input {
    const uint8_t *at, *end;
    u8 Byte() { return at < end ? *at++ : 0; }
    u32 Upto(u32 most) { return (Byte() | u32(Byte()) << 8) % (most + 1); }
};

// What the caller gave for one key since its gather last ended.
struct Given {
    std::vector<u8> bytes;
    bool refused = false;
};

std::vector<u8> MakePart(Input &in)
{
    std::vector<u8> part(in.Upto(300));
    for (u8 &b : part)
        b = in.Byte();
    return part;
}

// The gather's state equals the caller's account of it.
void Check(const Sm2GatherKey &key, const Given &g, u64 max)
{
    const Sm2Gather *now = ko::slot::Sm2GatherFind(key);
    const bool refused = now && now->refused;
    if (refused != g.refused)
        __builtin_trap();
    const size_t held = now ? now->bytes.size() : 0;
    if (held > max || (refused && held))
        __builtin_trap(); // kept past the bound
    if (!refused &&
        (held != g.bytes.size() || (held && memcmp(now->bytes.data(), g.bytes.data(), held) != 0)))
        __builtin_trap(); // kept other than what was given
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    Input in{data, data + size};
    constexpr u32 kKeys = 3;
    Sm2GatherKey keys[kKeys] = {};
    for (u32 k = 0; k < kKeys; ++k) {
        keys[k] = {1, 1, 1, k == 1 ? 2u : 1u, {}, 4};
        memcpy(keys[k].chip, k == 2 ? "CHIQ" : "CHIP", 4);
    }
    Given given[kKeys];
    const u64 maxes[] = {160, 300, 1000, 1 << 20};
    const u64 max = maxes[in.Byte() % 4];
    while (in.at < in.end) {
        const u8 op = in.Byte();
        const u32 k = ((op >> 4) & 3) % kKeys;
        Given &g = given[k];
        if ((op & 0xC0) == 0xC0 && (op & 3) == 3) {
            if (op & 4) { // the library's last stop: every gather ends
                ko::slot::Sm2GatherEndAll();
                for (Given &each : given)
                    each = Given();
            } else { // a last call refused before the card is known
                ko::slot::Sm2GatherForgetAnyCard(keys[k]);
                for (u32 other = 0; other < kKeys; ++other)
                    if (keys[other].keySpec == keys[k].keySpec)
                        given[other] = Given();
            }
            for (u32 each = 0; each < kKeys; ++each)
                Check(keys[each], given[each], max);
            continue;
        }
        const std::vector<u8> part = op % 4 == 3 ? std::vector<u8>() : MakePart(in);
        const u32 n = (u32)part.size();
        const bool past = g.refused || g.bytes.size() + n > max;
        const u32 expect = past ? KO_R_SLOT_CIPHER_TOO_LONG : KO_R_OK;
        switch (op % 4) {
        case 0: { // a part, its size asked first when the input says
            if ((in.Byte() & 1) &&
                ko::slot::Sm2GatherPart(keys[k], part.data(), n, max, false) != expect)
                __builtin_trap();
            Check(keys[k], g, max); // the query changed nothing
            if (ko::slot::Sm2GatherPart(keys[k], part.data(), n, max, true) != expect)
                __builtin_trap();
            if (past && n) {
                g.bytes.clear();
                g.refused = true;
            } else if (!past) {
                g.bytes.insert(g.bytes.end(), part.begin(), part.end());
            }
            break;
        }
        case 1:   // a last call's size query
        case 2: { // a last call
            const bool query = op % 4 == 1;
            u64 total = 0;
            Sm2Bytes joined;
            const u32 rv = ko::slot::Sm2GatherLast(keys[k], part.data(), n, max, &total,
                                                   query ? nullptr : &joined);
            if (rv != expect)
                __builtin_trap();
            if (rv == KO_R_OK) {
                std::vector<u8> all = g.bytes;
                all.insert(all.end(), part.begin(), part.end());
                if (total != all.size())
                    __builtin_trap();
                const u8 *cipher = g.bytes.empty() ? part.data() : joined.data();
                if (!query && (joined.size() != (g.bytes.empty() ? 0 : all.size()) ||
                               (total && memcmp(cipher, all.data(), total) != 0)))
                    __builtin_trap(); // a ciphertext that is not the caller's
            }
            Check(keys[k], g, max); // judged without change
            if (!query) {           // the slot service ends the gather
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
        for (u32 each = 0; each < kKeys; ++each)
            Check(keys[each], given[each], max); // the others untouched
    }
    for (const Sm2GatherKey &key : keys)
        ko::slot::Sm2GatherForget(key);
    return 0;
}
