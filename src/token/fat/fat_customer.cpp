/* The customer a card belongs to, from its serial number or its product id:
 * a table of serial prefixes, each with the character that picks the kinds. */
#include <string.h>

#include "fat_rules.h"

namespace {

// Packs four characters with the first in the high byte, so Code('Q', 'T', 'R', 'W') is
// 0x51545257.
constexpr u32 Code(char a, char b, char c, char d)
{
    return u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | u32(d);
}

/* Characters that set one kind byte to one value. */
struct KindRule {
    const char *chars;
    u8 kind; /* 1 to 4 */
    u8 value;
};

// position is a zero-based index into the serial. With prefix "70429" and position 6, a serial
// with 'A' at index 6 sets kind 1 to 0x11.
struct Prefix {
    const char *prefix;
    u32 code;
    u32 position;
    KindRule rules[5];
    KindRule other; /* any character not named, or none */
    KindRule always;
};

const Prefix kPrefixes[] = {
    {"70429",
     Code('Q', 'T', 'R', 'W'),
     6,
     {{"012345678", 1, 1}, {"ABYZ", 1, 0x11}, {"CDWX", 2, 0x11}, {"EFUV", 3, 0x11}, {}},
     {"", 2, 1},
     {}},
    {"0817", Code('P', 'L', 'M', 'V'), 5, {{"1", 1, 1}, {"3", 3, 1}}, {"", 2, 1}, {"", 4, 1}},
    {"BANKRQ",
     Code('N', 'U', 'S', 'K'),
     6,
     {{"019", 1, 1}, {"45B", 3, 1}, {"CF", 1, 0x11}, {"DG", 2, 0x11}, {"EH", 3, 0x11}},
     {"", 2, 1},
     {}},
};

// Kinds count from 1 and the array from 0. A rule left as {} has kind 0 and changes nothing.
void Apply(const KindRule &r, BlkFatCustomerTag *out)
{
    if (r.kind >= 1 && r.kind <= 4)
        out->u1Kind[r.kind - 1] = r.value;
}

} // namespace

extern "C" {

void fatCustomerFromSerial(const u8 *sn, u32 length, BlkFatCustomerTag *out)
{
    // The first matching prefix ends the search. Without a match, out is left as the caller set
    // it.
    for (const Prefix &p : kPrefixes) {
        const u32 n = static_cast<u32>(strlen(p.prefix));
        if (length < n || memcmp(sn, p.prefix, n) != 0)
            continue;
        out->u4Code = p.code;
        // Applied before the picked rule, so that rule would win if both named the same kind.
        Apply(p.always, out);
        const KindRule *hit = &p.other;
        if (p.position < length) {
            // strchr also finds the string's terminator, so a zero byte in the serial is ruled out
            // separately.
            for (const KindRule &r : p.rules)
                if (r.chars && r.kind && strchr(r.chars, sn[p.position]) && sn[p.position])
                    hit = &r;
        }
        Apply(*hit, out);
        return;
    }
}

void fatGetCustomerBySn(u32 slot, BlkFatCustomerTag *out)
{
    u8 sn[32];
    u32 length = sizeof sn;
    // A failed read is not reported; out simply keeps what it held.
    if (!out || CosGetSerialNumber(slot, sn, &length) != KO_R_OK)
        return;
    fatCustomerFromSerial(sn, length, out);
}

u32 fatCustomerFromPid(u16 pid)
{
    struct Row {
        u16 pid;
        u32 code;
    };
    static const Row kRows[] = {{0xD00C, Code('Q', 'T', 'R', 'W')},
                                {0xD015, Code('N', 'U', 'S', 'K')},
                                {0xD008, Code('P', 'L', 'M', 'V')}};
    for (const Row &r : kRows)
        if (r.pid == pid)
            return r.code;
    // 0 stands for a product id that is not in the table.
    return 0;
}

u32 fatGetCustomerByPid(u32 slot, u32 *code)
{
    if (!code)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 vid = 0, pid = 0;
    KO_TRY(CosGetVidPid(slot, &vid, &pid));
    *code = fatCustomerFromPid(pid);
    return KO_R_OK;
}

} // extern "C"
