// TLV trees under the standard codec and a card-style codec of a caller.
#include <gtest/gtest.h>

#include <vector>

#include "asn1_test_util.h"
#include "ko/tlv.h"

using asn1_test::Bytes;
using asn1_test::H;
using asn1_test::Hex;

namespace {

// Node links sit unaligned in the packed record: read them by value.
BlkTlvNodeTag *P(BlkTlvNodeTag *link) { return link; }

// Gives each test a fresh standard codec, which KoTlvInit supplies when all three callbacks are
// null. Tests own the trees they build or parse and free them themselves; TearDown releases just
// the codec.
class TlvTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KoTlvInit(nullptr, nullptr, nullptr, &codec), KO_R_OK); }
    void TearDown() override { KoTlvDeinit(codec); }

    // Asks for the size first and then fills a buffer of that size. The lengths come out in the
    // codec's own form, so the result can differ from the bytes a tree was parsed from.
    Bytes Flat(const BlkTlvNodeTag *node)
    {
        u32 len = 0;
        EXPECT_EQ(KoTlvTreeFlat(codec, node, nullptr, &len), KO_R_OK);
        Bytes out(len);
        // An empty vector may hand out a null pointer, which would turn the second call into
        // another size query.
        if (len) {
            EXPECT_EQ(KoTlvTreeFlat(codec, node, out.data(), &len), KO_R_OK);
        }
        return out;
    }

    // Makes an unlinked node that the caller has to free or link into a tree. An empty value is
    // passed as null with length zero, which is also how the tests create an empty container for
    // children.
    BlkTlvNodeTag *Leaf(u32 tag, const Bytes &value)
    {
        BlkTlvNodeTag *n = nullptr;
        EXPECT_EQ(KoTlvNewOneNode2(codec, tag, (u32)value.size(),
                                   value.empty() ? nullptr : value.data(), &n),
                  KO_R_OK);
        return n;
    }

    BlkTlvCodecTag *codec = nullptr;
};

TEST_F(TlvTest, StandardCodecReadsHeaders)
{
    // The low five bits of 9F are all ones, so the tag goes on into the next byte. The header is
    // therefore three bytes: two for the tag and one for the length.
    const Bytes one = H("9F 36 02 12 34");
    BlkTlvNodeTag *n = nullptr;
    ASSERT_EQ(KoTlvNewOneNode(codec, one.data(), (u32)one.size(), &n), KO_R_OK);
    EXPECT_EQ(n->m_u4Tag, 0x9F36u);
    EXPECT_EQ(n->m_u4Len, 2u);
    EXPECT_EQ(n->m_u1HeadLen, 3);
    EXPECT_EQ(Hex(n->m_pu1Value, 2), "12 34");
    KoTlvTreeFree(&n);
    EXPECT_EQ(n, nullptr);

    u32 tag = 0, len = 0, cons = 0;
    const Bytes e1 = H("E1 03 5A 01 12");
    // The return value is the size of the header alone, not of the whole element. Bit 0x20 of E1
    // marks it as constructed; in 9F that bit is clear.
    EXPECT_EQ(codec->m_pfnGetTagAndLen(e1.data(), (u32)e1.size(), &tag, &len, &cons), 2);
    EXPECT_EQ(tag, 0xE1u);
    EXPECT_EQ(cons, 1u);
    const Bytes e2 = H("9F 36 02 12 34");
    EXPECT_EQ(codec->m_pfnGetTagAndLen(e2.data(), (u32)e2.size(), &tag, &len, &cons), 3);
    EXPECT_EQ(cons, 0u);
    // Refused: indefinite length, 85+, value past the end, one byte only.
    for (const char *bad :
         {"5A 80 00", "5A 85 00 00 00 00 01 00", "5A 03 01 02", "5A", "9F 36", "5A 82 00"}) {
        const Bytes b = H(bad);
        // Zero is the codec's way to refuse a header. Two of the inputs are cut inside it: 9F 36
        // has no length byte, and 5A 82 00 announces two length bytes but holds one.
        EXPECT_EQ(codec->m_pfnGetTagAndLen(b.data(), (u32)b.size(), &tag, &len, &cons), 0) << bad;
        EXPECT_EQ(KoTlvNewOneNode(codec, b.data(), (u32)b.size(), &n), KO_R_BAD_DATA) << bad;
    }
}

TEST_F(TlvTest, StandardCodecWritesLongForm)
{
    // A built node gets the header size the codec would write, not the shortest one: one tag byte,
    // then 83 and three length bytes, even for two bytes of value.
    BlkTlvNodeTag *n = Leaf(0x5A, H("12 34"));
    EXPECT_EQ(n->m_u1HeadLen, 5);
    EXPECT_EQ(Hex(Flat(n)), "5A 83 00 00 02 12 34");
    KoTlvTreeFree(&n);
    u8 out[8];
    u8 len = 0;
    // 0x1000000 is the first length that no longer fits three bytes, so the form grows to 84 and
    // four bytes.
    EXPECT_EQ(KoTlvEncodeLen(codec, 0x1000000, nullptr, &len), KO_R_OK);
    EXPECT_EQ(len, 5);
    len = 4;
    EXPECT_EQ(KoTlvEncodeLen(codec, 0x1000000, out, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5);
    // Works without setting len again, because the failed call has just stored the needed 5 in it.
    EXPECT_EQ(KoTlvEncodeLen(codec, 0x1000000, out, &len), KO_R_OK);
    EXPECT_EQ(Hex(out, len), "84 01 00 00 00");
    len = sizeof out;
    EXPECT_EQ(KoTlvEncodeTag(codec, 0x9F36, out, &len), KO_R_OK);
    EXPECT_EQ(Hex(out, len), "9F 36");
}

TEST_F(TlvTest, ParsesNestedChains)
{
    // Two elements side by side, not one root: 70 holds 5A, and 9F36 follows as the sibling of 70.
    // The pointer returned stands for the whole chain.
    const Bytes der = H("70 03 5A 01 12 9F 36 02 12 34");
    BlkTlvNodeTag *t = nullptr;
    ASSERT_EQ(KoTlvTreeDeflat(codec, der.data(), (u32)der.size(), &t), KO_R_OK);
    EXPECT_EQ(t->m_u4Tag, 0x70u);
    EXPECT_EQ(t->m_u4Len, 3u);
    // A constructed node carries no value of its own; its content is found through its children.
    EXPECT_EQ(t->m_pu1Value, nullptr);
    ASSERT_NE(P(t->m_pChild), nullptr);
    EXPECT_EQ(t->m_pChild->m_u4Tag, 0x5Au);
    EXPECT_EQ(P(t->m_pChild->m_pParent), t);
    EXPECT_EQ(t->m_pChild->m_pu1Value[0], 0x12);
    ASSERT_NE(P(t->m_pNext), nullptr);
    EXPECT_EQ(KoTlvFindViaTag(t, 0x9F36), P(t->m_pNext));
    // 5A is a child of t, and this search does not go down to it.
    EXPECT_EQ(KoTlvFindViaTag2(t, 0x5A), nullptr);
    // Written back in the codec's own form, and that form parses to an
    // equal tree.
    const Bytes flat = Flat(t);
    // The child grows from three bytes to six in the long form, so the length of 70 is written as
    // 6 although the parsed node says 3. Flattening has to work lengths out afresh.
    EXPECT_EQ(Hex(flat), "70 83 00 00 06 5A 83 00 00 01 12 9F 36 83 00 00 02 12 34");
    BlkTlvNodeTag *again = nullptr;
    ASSERT_EQ(KoTlvTreeDeflat(codec, flat.data(), (u32)flat.size(), &again), KO_R_OK);
    EXPECT_EQ(Flat(again), flat);
    // One means equal. The two 5A nodes were read with headers of five and two bytes, so the size
    // of the header does not count in the comparison.
    EXPECT_EQ(KoTlvTreeCompare(again->m_pChild, t->m_pChild), 1u);
    EXPECT_EQ(KoTlvTreeCompare(again->m_pNext, t->m_pNext), 1u);
    KoTlvTreeFree(&again);
    KoTlvTreeFree(&t);

    for (const char *bad : {"70 03 5A 02 12", "5A 01 12 00", "5A 01 12 5A 02 12", "70 02 5A 01"}) {
        const Bytes b = H(bad);
        // The faults sit in different places: a child running past its parent, a stray last byte,
        // a cut second element, and a child header with no value behind it.
        EXPECT_NE(KoTlvTreeDeflat(codec, b.data(), (u32)b.size(), &t), KO_R_OK) << bad;
        // The earlier free cleared t, so a null here shows that a failed parse hands out no
        // partial tree.
        EXPECT_EQ(t, nullptr);
    }
}

TEST_F(TlvTest, RefusesNestingPastTheBound)
{
    Bytes der;
    // Builds from the inside out: each round puts the current size and then 70 in front, giving 70
    // 00, then 70 02 70 00, and so on, one level deeper than allowed.
    for (u32 i = 0; i < KO_TLV_MAX_DEPTH + 1; ++i) {
        der.insert(der.begin(), (u8)der.size());
        der.insert(der.begin(), 0x70);
    }
    // The root's content is 2*KO_TLV_MAX_DEPTH bytes, and its length is rewritten here in the 81
    // form. Inner lengths stay single bytes, so this holds up to a bound of 64; with 65 the next
    // level would get the length byte 80 and be refused for that reason instead.
    der[1] = 0x81, der.insert(der.begin() + 2, (u8)(der.size() - 2)); // root past 127 bytes
    BlkTlvNodeTag *t = nullptr;
    EXPECT_EQ(KoTlvTreeDeflat(codec, der.data(), (u32)der.size(), &t), KO_R_BAD_DATA);
}

TEST_F(TlvTest, BuildsTreesAndKeepsSizes)
{
    BlkTlvNodeTag *top = Leaf(0x70, {});
    BlkTlvNodeTag *child = Leaf(0x5A, H("12"));
    // Once linked, the child belongs to top and is freed with it. The length of top becomes the
    // child's full size, five header bytes and one of value.
    ASSERT_EQ(KoTlvTreeAddChild(codec, top, child), KO_R_OK);
    EXPECT_EQ(top->m_u4Len, 6u);
    EXPECT_EQ(top->m_u1HeadLen, 5);
    EXPECT_EQ(Hex(Flat(top)), "70 83 00 00 06 5A 83 00 00 01 12");

    // A grandchild resizes every ancestor.
    BlkTlvNodeTag *inner = Leaf(0xA1, {});
    ASSERT_EQ(KoTlvTreeAddSibling(codec, child, inner), KO_R_OK);
    EXPECT_EQ(P(inner->m_pParent), top);
    // The new leaf takes 5 + 2 = 7 bytes and its parent adds a header of 5, which brings top from
    // 6 to 18.
    ASSERT_EQ(KoTlvTreeAddChild(codec, inner, Leaf(0x01, H("AA BB"))), KO_R_OK);
    EXPECT_EQ(top->m_u4Len, 6u + 5 + 7);
    const Bytes flat = Flat(top);
    EXPECT_EQ(flat.size(), 5u + 18);
    BlkTlvNodeTag *parsed = nullptr;
    ASSERT_EQ(KoTlvTreeDeflat(codec, flat.data(), (u32)flat.size(), &parsed), KO_R_OK);
    EXPECT_EQ(KoTlvTreeCompare(parsed, top), 1u);
    KoTlvTreeFree(&parsed);

    // Loops are refused.
    EXPECT_EQ(KoTlvTreeAddChild(codec, inner, top), KO_R_INVALID_ARG);
    EXPECT_EQ(KoTlvTreeAddChild(codec, child, child), KO_R_INVALID_ARG);
    // The refused links above must have left the tree unchanged, or this free would walk a loop.
    KoTlvTreeFree(&top);
}

TEST_F(TlvTest, MovingALinkedNodeTakesItsFollowingSiblings)
{
    const Bytes der = H("70 09 01 01 AA 02 01 BB 03 01 CC 71 00");
    BlkTlvNodeTag *t = nullptr;
    ASSERT_EQ(KoTlvTreeDeflat(codec, der.data(), (u32)der.size(), &t), KO_R_OK);
    // Taken before the move, since afterwards the first child no longer leads to this node.
    BlkTlvNodeTag *second = t->m_pChild->m_pNext;
    BlkTlvNodeTag *other = t->m_pNext;
    ASSERT_EQ(KoTlvTreeAddChild(codec, other, second), KO_R_OK);
    EXPECT_EQ(P(t->m_pChild->m_pNext), nullptr);
    // Sizes count the children as they were read (two header bytes each).
    EXPECT_EQ(t->m_u4Len, 3u);
    EXPECT_EQ(other->m_u4Len, 6u); // 02 and 03 moved
    // Each node that came along needs its parent link changed too, not just the one named in the
    // call.
    EXPECT_EQ(P(second->m_pNext->m_pParent), other);
    KoTlvTreeFree(&t);
}

TEST_F(TlvTest, DeletesNodesByTag)
{
    const Bytes der = H("5A 01 01 5B 01 02 5A 01 03");
    BlkTlvNodeTag *t = nullptr;
    ASSERT_EQ(KoTlvTreeDeflat(codec, der.data(), (u32)der.size(), &t), KO_R_OK);
    // The head of the chain is itself a match, so the call takes the address of t and moves it on
    // to 5B. The last node goes as well: all matches are removed, not just the first.
    ASSERT_EQ(KoTlvTreeDelNode(codec, &t, 0x5A), KO_R_OK);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_u4Tag, 0x5Bu);
    EXPECT_EQ(P(t->m_pNext), nullptr);
    KoTlvTreeFree(&t);

    const Bytes nested = H("70 09 01 01 AA 02 01 BB 01 01 CC");
    ASSERT_EQ(KoTlvTreeDeflat(codec, nested.data(), (u32)nested.size(), &t), KO_R_OK);
    ASSERT_EQ(KoTlvTreeDelChild(codec, t, 0x01), KO_R_OK);
    ASSERT_NE(P(t->m_pChild), nullptr);
    EXPECT_EQ(t->m_pChild->m_u4Tag, 0x02u);
    EXPECT_EQ(t->m_u4Len, 3u); // the child as read: 02 01 BB
    // As before, flattening gives the child its long header, so 6 is written while m_u4Len stays
    // at 3.
    EXPECT_EQ(Hex(Flat(t)), "70 83 00 00 06 02 83 00 00 01 BB");
    // A chain starting in the middle of a parent's children: the node before
    // it is relinked.
    ASSERT_EQ(KoTlvTreeAddChild(codec, t, Leaf(0x03, H("DD"))), KO_R_OK);
    // tail is a separate copy of the link, so the call has to repair the link inside the tree as
    // well as this variable. It also takes the leaf's six bytes off the parent's length, from 9
    // back to 3.
    BlkTlvNodeTag *tail = t->m_pChild->m_pNext;
    ASSERT_EQ(KoTlvTreeDelNode(codec, &tail, 0x03), KO_R_OK);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(P(t->m_pChild->m_pNext), nullptr);
    EXPECT_EQ(t->m_u4Len, 3u);
    BlkTlvNodeTag *empty = nullptr;
    // An empty chain is not an error; there is simply nothing to delete.
    EXPECT_EQ(KoTlvTreeDelNode(codec, &empty, 1), KO_R_OK);
    KoTlvTreeFree(&t);
}

TEST_F(TlvTest, FlatTwoCallRule)
{
    BlkTlvNodeTag *n = Leaf(0x5A, H("12 34"));
    u8 out[7];
    u32 len = 6;
    EXPECT_EQ(KoTlvTreeFlat(codec, n, out, &len), KO_R_BUFFER_TOO_SMALL);
    // Seven bytes are needed, yet len keeps the caller's 6. Unlike KoTlvEncodeLen, this call does
    // not report the size on failure, so it has to be asked for with a null buffer.
    EXPECT_EQ(len, 6u);
    len = 0;
    EXPECT_EQ(KoTlvTreeFlat(codec, nullptr, out, &len), KO_R_OK);
    EXPECT_EQ(len, 0u);
    KoTlvTreeFree(&n);
}

TEST_F(TlvTest, CompareTrees)
{
    BlkTlvNodeTag *a = Leaf(1, H("01 02")), *b = Leaf(1, H("01 02")), *c = Leaf(1, H("01 03"));
    // The result is a yes or no, not an ordering as with memcmp: 1 for equal, 0 for different or
    // for a null on one side.
    EXPECT_EQ(KoTlvTreeCompare(a, b), 1u);
    EXPECT_EQ(KoTlvTreeCompare(a, c), 0u);
    EXPECT_EQ(KoTlvTreeCompare(a, nullptr), 0u);
    KoTlvTreeFree(&a);
    KoTlvTreeFree(&b);
    KoTlvTreeFree(&c);
}

TEST_F(TlvTest, ArgumentChecks)
{
    BlkTlvCodecTag *partial = nullptr;
    // The callbacks come as a full set or not at all; one alone is refused rather than filled up
    // with standard ones.
    EXPECT_EQ(KoTlvInit(codec->m_pfnGetTagAndLen, nullptr, nullptr, &partial), KO_R_INVALID_ARG);
    EXPECT_EQ(KoTlvInit(nullptr, nullptr, nullptr, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoTlvDeinit(nullptr), KO_R_INVALID_ARG);
    BlkTlvNodeTag *n = nullptr;
    // A null value is accepted just with length zero, as Leaf uses it.
    EXPECT_EQ(KoTlvNewOneNode2(codec, 1, 2, nullptr, &n), KO_R_INVALID_ARG);
    EXPECT_EQ(KoTlvTreeFree(nullptr), KO_R_INVALID_ARG);
}

// A caller's codec: one tag byte (0x80 constructed), two length bytes.
u8 CardRead(const u8 *data, u32 available, u32 *tag, u32 *valueLen, u32 *constructed)
{
    // Guards the reads of data[1] and data[2]. Zero tells the tree code that there is no usable
    // header.
    if (available < 3)
        return 0;
    *tag = data[0];
    *valueLen = (u32)data[1] << 8 | data[2];
    *constructed = data[0] >> 7;
    // Reports the header size without comparing the value length with the bytes available; that
    // check is left to the tree code.
    return 3;
}
// Returns the number of bytes whether or not it writes, so a null out serves as a size query.
u8 CardTag(u32 tag, u8 *out)
{
    if (out)
        out[0] = (u8)tag;
    return 1;
}
// Follows the same null rule. The length is stored high byte first in two bytes, so this codec
// suits values of up to 65535 bytes.
u8 CardLen(u32 length, u8 *out)
{
    if (out)
        out[0] = (u8)(length >> 8), out[1] = (u8)length;
    return 2;
}

TEST(TlvCodec, CallerCodecDrivesTheSameOperations)
{
    BlkTlvCodecTag *card = nullptr;
    ASSERT_EQ(KoTlvInit(CardRead, CardTag, CardLen, &card), KO_R_OK);
    const Bytes der = H("81 00 08 01 00 01 AA 02 00 01 BB");
    BlkTlvNodeTag *t = nullptr;
    ASSERT_EQ(KoTlvTreeDeflat(card, der.data(), (u32)der.size(), &t), KO_R_OK);
    EXPECT_EQ(t->m_u1HeadLen, 3);
    ASSERT_NE(P(t->m_pChild), nullptr);
    EXPECT_EQ(t->m_pChild->m_pNext->m_u4Tag, 2u);
    u32 len = 0;
    ASSERT_EQ(KoTlvTreeFlat(card, t, nullptr, &len), KO_R_OK);
    Bytes out(len);
    ASSERT_EQ(KoTlvTreeFlat(card, t, out.data(), &len), KO_R_OK);
    // Identical bytes come back because this codec has just one header form, whereas the standard
    // codec may lengthen what it has read.
    EXPECT_EQ(out, der);
    // A header the codec claims past the data is caught by the tree code.
    const Bytes lying = H("01 00 09 AA");
    BlkTlvNodeTag *n = nullptr;
    // CardRead accepts this header and reports nine value bytes, but one follows.
    EXPECT_EQ(KoTlvTreeDeflat(card, lying.data(), (u32)lying.size(), &n), KO_R_BAD_DATA);
    KoTlvTreeFree(&t);
    KoTlvDeinit(card);
}

} // namespace
