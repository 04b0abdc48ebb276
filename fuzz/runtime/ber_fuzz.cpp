// BER parser: any input either parses into a tree that serialises, re-parses
// and compares equal, or is refused; the readers of a parsed tree stay
// within it.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../../src/runtime/asn1/asn1_internal.h"
#include "ko/ber.h"

namespace {

// Siblings are followed by the loop and children by recursion. A node with children has only its
// child list read; the integer and string readers run on the leaves, whose refusals are accepted.
void Walk(const BlkBerNodeTag *node, u32 depth)
{
    for (; node; node = node->m_pNext) {
        if (node->m_pChild) {
            u32 count = 0;
            KoBerTreeGetChildren(node, nullptr, &count);
            BlkBerNodeTag *two[2];
            // Room for two whatever count said, so a node with three or more children puts the
            // capacity limit to the test.
            u32 room = 2;
            KoBerTreeGetChildren(node, two, &room);
            Walk(node->m_pChild, depth + 1);
            continue;
        }
        u32 v = 0;
        KoBerGetInteger(node, &v);
        for (u32 form : {0u, 1u, 2u, 4u}) {
            u32 len = 0;
            if (KoBerCopySTRING(node, form, nullptr, &len) != KO_R_OK)
                continue;
            // Lengths count units, not bytes: with form 4 and len 5 the buffer needs 20 bytes
            // while room stays 5. Sizing it by len alone would let the copy overrun it.
            const u32 unit = form == 2 ? 2 : form == 4 ? 4 : 1;
            std::vector<u8> out((size_t)len * unit);
            u32 room = len;
            if (KoBerCopySTRING(node, form, out.data(), &room) != KO_R_OK || room != len)
                abort();
            // One unit too few must be refused, not answered with a cut string. A len of 1 is left
            // out because it would offer no room at all.
            if (len > 1) {
                room = len - 1;
                if (KoBerCopySTRING(node, form, out.data(), &room) != KO_R_BUFFER_TOO_SMALL)
                    abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    const u32 n = (u32)size;
    u16 tag = 0;
    u32 clen = 0, hlen = 0;
    // KoDerGetElementLen is given no input size, so it runs only after the bounded reader has
    // accepted the header. Both must give the same total: a 2-byte header with 3 content bytes
    // makes 5.
    if (n && KoDerGetTagAndLen(data, n, &tag, &clen, &hlen) == KO_R_OK) {
        u32 octets = 0;
        if (KoDerGetElementLen(data, &octets) != hlen + clen)
            abort();
    }
    // The bounded size reader agrees with the header reader on any input,
    // cut or whole, and stays within it.
    {
        const u32 bounded = ko::asn1::ElementLen(data, n, nullptr);
        const bool whole = n && KoDerGetTagAndLen(data, n, nullptr, &clen, &hlen) == KO_R_OK;
        if (bounded > n || (whole && bounded != hlen + clen))
            abort();
    }
    BlkBerNodeTag *tree = nullptr;
    if (KoBerTreeDeflat(data, n, &tree) != KO_R_OK)
        return 0;
    u32 len = 0;
    // The first call only asks for the size. The serialised form may be shorter than the input but
    // never longer.
    if (KoBerTreeFlat(tree, nullptr, &len) != KO_R_OK || len > n)
        abort();
    std::vector<u8> flat(len);
    if (KoBerTreeFlat(tree, flat.data(), &len) != KO_R_OK)
        abort();
    BlkBerNodeTag *again = nullptr;
    if (KoBerTreeDeflat(flat.data(), len, &again) != KO_R_OK)
        abort();
    if (!KoBerTreeCompare(tree, again))
        abort();
    // Walks the tree parsed from the input, so both trees are freed only afterwards.
    Walk(tree, 0);
    KoBerTreeFree(again);
    KoBerTreeFree(tree);
    return 0;
}
