// TLV parser under the standard codec and under a card-style codec (one tag
// byte, two length bytes): parse, serialise, re-parse, compare, edit.
#include <stdlib.h>

#include <vector>

#include "ko/tlv.h"

namespace {

// One tag byte (bit 0x80 constructed), two big-endian length bytes.
u8 CardRead(const u8 *data, u32 available, u32 *tag, u32 *valueLen, u32 *constructed)
{
    if (available < 3)
        return 0;
    const u32 len = (u32)data[1] << 8 | data[2];
    if (len > available - 3)
        return 0;
    *tag = data[0];
    *valueLen = len;
    *constructed = (data[0] & 0x80u) ? 1u : 0u;
    return 3;
}

u8 CardTag(u32 tag, u8 *out)
{
    if (out)
        out[0] = (u8)tag;
    return 1;
}

u8 CardLen(u32 length, u8 *out)
{
    if (out) {
        out[0] = (u8)(length >> 8);
        out[1] = (u8)length;
    }
    return 2;
}

std::vector<u8> Flat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *tree)
{
    u32 len = 0;
    if (KoTlvTreeFlat(codec, tree, nullptr, &len) != KO_R_OK)
        abort();
    std::vector<u8> out(len);
    if (len && KoTlvTreeFlat(codec, tree, out.data(), &len) != KO_R_OK)
        abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 0xFFFF)
        return 0;
    const bool card = data[0] & 1;
    ++data;
    --size;
    BlkTlvCodecTag *codec = nullptr;
    if (card ? KoTlvInit(CardRead, CardTag, CardLen, &codec)
             : KoTlvInit(nullptr, nullptr, nullptr, &codec))
        abort();
    BlkTlvNodeTag *tree = nullptr;
    if (KoTlvTreeDeflat(codec, data, (u32)size, &tree) == KO_R_OK) {
        std::vector<u8> flat = Flat(codec, tree);
        BlkTlvNodeTag *again = nullptr;
        if (KoTlvTreeDeflat(codec, flat.data(), (u32)flat.size(), &again) != KO_R_OK)
            abort();
        // The card codec has one header form, so the re-parsed tree is the
        // same tree; the standard one rewrites header sizes of other forms.
        if (card && !KoTlvTreeCompare(tree, again))
            abort();
        if (Flat(codec, again) != flat)
            abort();
        // Edits keep the sizes consistent: add a leaf under the first node,
        // delete every node with the second node's tag, serialise again.
        BlkTlvNodeTag *leaf = nullptr;
        const u8 v[3] = {1, 2, 3};
        if (KoTlvNewOneNode2(codec, 0x5A, sizeof v, v, &leaf) == KO_R_OK &&
            KoTlvTreeAddChild(codec, again, leaf) != KO_R_OK)
            KoTlvTreeFree(&leaf);
        if (again->m_pNext)
            KoTlvTreeDelNode(codec, &again, again->m_pNext->m_u4Tag);
        if (again && again->m_pChild)
            KoTlvTreeDelChild(codec, again, again->m_pChild->m_u4Tag);
        Flat(codec, again);
        KoTlvTreeFree(&again);
        KoTlvTreeFree(&tree);
    }
    BlkTlvNodeTag *one = nullptr;
    if (size && KoTlvNewOneNode(codec, data, (u32)size, &one) == KO_R_OK)
        KoTlvTreeFree(&one);
    KoTlvDeinit(codec);
    return 0;
}
