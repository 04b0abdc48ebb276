/* Algorithm ids: SGD ids to slot cipher ids, mode codes and wrap codes, the
 * sign algorithm words, and the capability words of the token information.
 * Each map is a table; its rows are the cases. */
#include "maps/skf_maps.h"

namespace {

struct Pair {
    u32 from, to;
};

template <size_t N>
bool Look(const Pair (&table)[N], u32 key, u32 *out)
{
    for (const Pair &p : table) {
        if (p.from == key) {
            *out = p.to;
            return true;
        }
    }
    return false;
}

/* Bits 8-31 of an SGD id -> slot cipher id. */
constexpr Pair kCipherFamilies[] = {
    {0x000000, SKF_CIPHER_3DES_2KEY}, {0x000001, SKF_CIPHER_SM1}, {0x000002, SKF_CIPHER_SSF33},
    {0x000004, SKF_CIPHER_SM4},       {0x800001, SKF_CIPHER_DES}, {0x800002, SKF_CIPHER_3DES_2KEY},
    {0x800004, SKF_CIPHER_3DES_3KEY}, {0xF10000, SKF_CIPHER_DES}, {0xF20000, SKF_CIPHER_3DES_3KEY},
};

/* Low byte of an SGD id -> mode code, and the key form's reading. */
constexpr Pair kModes[] = {
    {0x01, SKF_MODE_ECB}, {0x02, SKF_MODE_CBC}, {0x04, SKF_MODE_CFB},
    {0x08, SKF_MODE_OFB}, {0x10, SKF_MODE_MAC},
};
constexpr Pair kKeyModes[] = {
    {0x01, SKF_MODE_ECB}, {0x02, SKF_MODE_CBC}, {0x04, SKF_MODE_CFB},
    {0x08, SKF_MODE_OFB}, {0x10, SKF_MODE_OFB},
};

/* SGD id without its low byte -> wrap code. */
constexpr Pair kWrapCodes[] = {
    {0x00000100, 4}, {0x00000200, 3}, {0x00000400, 8}, {0x80000200, 2},
    {0x80000400, 1}, {0x80000800, 5}, {0x80001000, 6}, {0x80002000, 7},
};

/* Sign algorithm words: family (bits 8-31) -> key type, low byte -> hash. */
constexpr Pair kSignFamilies[] = {{0x10000 >> 8, 1}, {0x20200 >> 8, 2}};
constexpr Pair kSignHashes[] = {{0x01, 0x80000006}, {0x02, 0x80000002}, {0x04, 0x80000003}};

/* Capability word bit -> SGD bits. */
struct CapBit {
    u32 bit, sgd;
};
constexpr CapBit kSymmCaps[] = {
    {8, 0x8000011F},  {9, 0x8000021F},  {10, 0x8000041F},
    {17, 0x0000011F}, {16, 0x0000021F}, {18, 0x0000041F},
};
/* Mode bits announced only when the word has the mode's bit. */
constexpr CapBit kSymmModes[] = {{0, 0x02}, {1, 0x04}, {3, 0x08}, {2, 0x10}};
constexpr CapBit kAsymCaps[] = {{0, 0x00010000}, {1, 0x00020300}, {2, 0x00020400}, {3, 0x00020800}};
constexpr CapBit kHashCaps[] = {{1, 0x02}, {2, 0x04}, {3, 0x10}, {4, 0x20}, {5, 0x01}};

template <size_t N>
u32 OrBits(const CapBit (&table)[N], u32 word)
{
    u32 out = 0;
    for (const CapBit &c : table) {
        if (word & (1u << c.bit))
            out |= c.sgd;
    }
    return out;
}

constexpr Pair kPinTypes[] = {{ADMIN_TYPE, 2}, {USER_TYPE, 1}};
constexpr Pair kDigests[] = {{SGD_SM3, 0x80000006},
                             {SGD_SHA1, 0x80000002},
                             {SGD_SHA256, 0x80000003},
                             {16, 0x80000004},
                             {32, 0x80000005}};

/* An id read as a family (bits 8-31) and a low byte, each looked up in its
 * table; both outputs written only when both are known. */
template <size_t N, size_t M>
u32 ParseFamilyAndLowByte(const Pair (&families)[N], const Pair (&lows)[M], u32 id, u32 *first,
                          u32 *second)
{
    u32 a = 0, b = 0;
    if (!Look(families, id >> 8, &a) || !Look(lows, id & 0xFF, &b))
        return KO_FAIL(SAR_NOTSUPPORTYETERR);
    if (first)
        *first = a;
    if (second)
        *second = b;
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 SkfParseSymmAlgId(u32 sgdId, u32 *cipherId, u32 *mode)
{
    return ParseFamilyAndLowByte(kCipherFamilies, kModes, sgdId, cipherId, mode);
}

u32 SkfParseSymmKeyAlgId(u32 sgdId, u32 *cipherId, u32 *mode)
{
    return ParseFamilyAndLowByte(kCipherFamilies, kKeyModes, sgdId, cipherId, mode);
}

u32 SkfParseWrapAlgId(u32 sgdId, u32 *wrapCode)
{
    u32 code = 0;
    const u32 mode = sgdId & 0xFF;
    if (!Look(kWrapCodes, sgdId & 0xFFFFFF00u, &code) || (mode != 1 && mode != 2))
        return KO_FAIL(SAR_NOTSUPPORTYETERR);
    if (wrapCode)
        *wrapCode = mode == 2 ? code | 0x80000000u : code;
    return KO_R_OK;
}

u32 SkfParseSignAlg(u32 signAlg, u32 *keyType, u32 *hashId)
{
    return ParseFamilyAndLowByte(kSignFamilies, kSignHashes, signAlg, keyType, hashId);
}

u32 SkfSymmCapToSgd(u32 word)
{
    u32 out = OrBits(kSymmCaps, word);
    for (const CapBit &m : kSymmModes) {
        if (!(word & (1u << m.bit)))
            out &= ~m.sgd;
    }
    return out;
}

u32 SkfAsymCapToSgd(u32 word) { return OrBits(kAsymCaps, word); }

u32 SkfHashCapToSgd(u32 word) { return OrBits(kHashCaps, word); }

u32 SkfMapPinType(u32 skfPinType, u32 *slotPinType)
{
    u32 t = 0;
    if (!Look(kPinTypes, skfPinType, &t))
        return KO_FAIL(SAR_USER_TYPE_INVALID);
    if (slotPinType)
        *slotPinType = t;
    return KO_R_OK;
}

u32 SkfMapDigestAlg(u32 sgdHash, u32 *hashId)
{
    u32 h = 0;
    if (!Look(kDigests, sgdHash, &h))
        return KO_FAIL(SAR_INVALIDPARAMERR);
    if (hashId)
        *hashId = h;
    return KO_R_OK;
}

} // extern "C"
