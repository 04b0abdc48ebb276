// CosDecryptPart's pieces with the caller's room for their plaintext, over
// answers taken from the fuzzer's bytes: a card write, then up to eight
// pieces (a kind, a length, and a room from none to more than the piece
// gives, or no bound), then the card's answers (a length pair, a status word
// pair and that many bytes each). Checked on every piece: a buffer too short
// is told the plaintext's length with no command sent; a refusal for the
// piece's length or its stream sends nothing; a piece that goes through
// gives exactly its plaintext's length, within the room; and once a stream
// is refused or ended (a piece that failed after it reached the card, an
// end, a whole part, a first part that did not begin one), its middles and
// ends are refused, unsent, until a first part begins a new one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../tests/device/cos_vendor_script.h"

using namespace ko::cosv;

namespace {

constexpr u32 kHead = 96; // C1 || C3
constexpr u32 kMaxLength = 1200;

// A property that does not hold: the line that says which, then abort.
void Check(bool ok, int line)
{
    if (ok)
        return;
    fprintf(stderr, "cos_vendor_sm2_room_fuzz.cpp:%d: a property does not hold\n", line);
    abort();
}
#define CHECK(x) Check((x), __LINE__)

// The plaintext a piece of that kind and length gives (0 for a length its
// kind cannot have).
u32 PlainOf(u8 kind, u32 length)
{
    if (kind == 1 || kind == 3)
        return length > kHead ? length - kHead : 0;
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const u16 write = (u16)(data[0] << 8 | data[1]);
    const u32 pieces = data[2] % 9;
    size_t at = 3;
    if (size < at + 4 * pieces)
        return 0;
    const u8 *ops = data + at;
    at += 4 * pieces;

    ScriptLink l;
    l.Loaded(517, 0x800, write ? write : 0x800);
    if (data[2] & 0x80) // the CCID road's figures
        l.secureApdu = 3168, l.secureAnswer = 4093;
    while (size - at >= 4) {
        const u8 *h = data + at;
        at += 4;
        size_t len = (size_t)(h[0] << 8 | h[1]) % 4200;
        len = len < size - at ? len : size - at;
        l.Answer(Bytes(data + at, data + at + len), ko::CardResult((u16)(h[2] << 8 | h[3])));
        at += len;
    }

    static u8 cipher[kMaxLength];
    for (u32 i = 0; i < kMaxLength; ++i)
        cipher[i] = (u8)(i * 31 + 7);

    // The thread's stream from an earlier input is ended first: an empty
    // first part begins a refused one.
    Bytes plain;
    CHECK(DecryptPart(l, 0x9000, 1, cipher, 0, &plain) == KO_R_OK);
    bool open = false;
    for (u32 i = 0; i < pieces; ++i) {
        const u8 *op = ops + 4 * i;
        const u8 kind = (op[0] & 0x80) ? 5 : (op[0] & 3);
        const u32 length = (u32)(op[1] << 8 | op[2]) % (kMaxLength + 1);
        const u32 due = PlainOf(kind, length);
        const bool bounded = op[3] != 0xFF;
        const u32 given = bounded ? (due + op[3] > 128 ? due + op[3] - 128 : 0) : 0;
        u32 room = given;
        const size_t sent = l.sent.size();
        const u64 ticket = l.ticket;
        plain.clear();
        const u32 rv =
            DecryptPart(l, 0x9000, kind, cipher, length, bounded ? &room : nullptr, &plain);
        const bool unsent = l.sent.size() == sent;
        if (rv == KO_R_COS_TOO_SMALL) {
            CHECK(bounded && unsent && room == due && given < due);
        } else if (bounded) {
            CHECK(room == given);
        }
        // (The card's own 6985 is KO_R_COS_STREAM_LOST too: that one was sent.)
        if (rv == KO_R_COS_NO_LAYOUT || rv == KO_R_COS_BAD_ARG)
            CHECK(unsent);
        if (rv == KO_R_OK) {
            CHECK(plain.size() == (length ? due : 0));
            CHECK(!bounded || plain.size() <= given);
        }
        // A refused or ended stream's middles and ends go nowhere.
        if ((kind == 0 || kind == 2) && length && !open)
            CHECK(rv != KO_R_OK && unsent);
        switch (kind) {
        case 1:
            open = rv == KO_R_OK && length > 0;
            break;
        case 0:
            if (rv != KO_R_OK && rv != KO_R_COS_TOO_SMALL && length)
                open = false;
            break;
        case 2:
            if (length && rv != KO_R_COS_TOO_SMALL)
                open = false;
            break;
        case 3:
            if (l.ticket != ticket)
                open = false;
            break;
        default:
            break;
        }
    }
    return 0;
}
