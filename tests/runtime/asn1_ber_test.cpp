// BER trees, length octets, character strings and flat DER elements.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "../../src/runtime/asn1/asn1_internal.h"
#include "asn1_test_util.h"
#include "ko/ber.h"
#include "ko/runtime.h"

using asn1_test::Bytes;
using asn1_test::H;
using asn1_test::Hex;

namespace {

// Serialises a tree in two calls: the null buffer asks for the size, then a buffer of just that
// size is filled. The last resize keeps the length the second call reports, so a count that
// differs between the calls shows up in the caller's comparison. The checks are EXPECT because
// gtest's ASSERT macros need a function returning void.
Bytes Flat(const BlkBerNodeTag *node)
{
    u32 len = 0;
    EXPECT_EQ(KoBerTreeFlat(node, nullptr, &len), KO_R_OK);
    Bytes out(len);
    EXPECT_EQ(KoBerTreeFlat(node, out.data(), &len), KO_R_OK);
    out.resize(len);
    return out;
}

// Holds a parsed tree and frees it at the end of the scope, also when a failed ASSERT leaves the
// test early. The root stays null until a parse stores one, so the free function may be given
// null.
struct Tree {
    BlkBerNodeTag *root = nullptr;
    ~Tree() { KoBerTreeFree(root); }
};

// A constructed node keeps its content as child nodes, so its data pointer is null while its
// length still counts the three content bytes. The header length of 2 is one tag byte plus one
// length octet.
TEST(Asn1Ber, ParsesSequenceWithOneInteger)
{
    const Bytes der = H("30 03 02 01 05");
    Tree t;
    ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK);
    EXPECT_EQ(t.root->m_u2Tag, 0x30);
    EXPECT_EQ(t.root->m_u4Constructed, 1u);
    EXPECT_EQ(t.root->m_u4Len, 3u);
    EXPECT_EQ(t.root->m_u1HeadLen, 2);
    EXPECT_EQ(t.root->m_pu1Data, nullptr);
    const BlkBerNodeTag *i = t.root->m_pChild;
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->m_u2Tag, 0x02);
    EXPECT_EQ(i->m_pParent, t.root);
    EXPECT_EQ(i->m_pNext, nullptr);
    ASSERT_EQ(i->m_u4Len, 1u);
    EXPECT_EQ(i->m_pu1Data[0], 0x05);
    EXPECT_EQ(Flat(t.root), der);
}

// Inputs refused as malformed: trailing bytes, children that do not fill
// their parent, indefinite and over-long lengths, truncation.
TEST(Asn1Ber, RefusesMalformedInput)
{
    const char *cases[] = {
        "30 03 02 01 05 00",    // one byte after the element
        "30 04 02 01 05 00",    // content 4, child 3, one stray byte
        "30 80 02 01 05 00 00", // indefinite length
        "30 85 01 00 00 00 00", // five significant length octets
        "30 FF 00",             // reserved length octet
        "30 05 02 01 05",       // content past the input
        "04 82 01",             // length octets cut off
        "30 03 02 05 05",       // child past its parent
        "9F 1F",                // two-byte tag, no length
        "05",                   // no length octet
    };
    for (const char *c : cases) {
        const Bytes der = H(c);
        BlkBerNodeTag *t = nullptr;
        EXPECT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t), KO_R_BAD_DATA) << c;
        // A refused parse hands out no tree, which is why a bare pointer is enough here and
        // nothing is freed.
        EXPECT_EQ(t, nullptr);
    }
    BlkBerNodeTag *t = nullptr;
    // No input at all is an argument error, told apart from input that is there but malformed.
    EXPECT_EQ(KoBerTreeDeflat(nullptr, 0, &t), KO_R_INVALID_ARG);
}

TEST(Asn1Ber, RefusesNestingPastTheBound)
{
    // Builds from the innermost element outwards: depth 1 is 30 00, depth 2 is 30 02 30 00, two
    // more bytes a level. It writes one short-form length octet, so it holds up to depth 64, where
    // the outermost length is 126; one level more would give 0x80, which means an indefinite
    // length.
    auto nested = [](u32 depth) {
        Bytes der;
        for (u32 i = 0; i < depth; ++i) {
            // The length goes in before the tag, while der still holds just the content of the new
            // level.
            der.insert(der.begin(), (u8)der.size());
            der.insert(der.begin(), 0x30);
        }
        return der;
    };
    Tree ok;
    Bytes fine = nested(KO_BER_MAX_DEPTH);
    EXPECT_EQ(KoBerTreeDeflat(fine.data(), (u32)fine.size(), &ok.root), KO_R_OK);
    Bytes deep = nested(KO_BER_MAX_DEPTH + 1);
    // The bound is inclusive: KO_BER_MAX_DEPTH levels parse, and one more is bad data.
    BlkBerNodeTag *t = nullptr;
    EXPECT_EQ(KoBerTreeDeflat(deep.data(), (u32)deep.size(), &t), KO_R_BAD_DATA);
}

// Non-minimal length octets, also inside a constructed child, come back
// as minimal DER.
TEST(Asn1Ber, NonMinimalLengthsFlattenToDer)
{
    // Lengths are worked out again from the inside. In the second row the inner header shrinks
    // from four bytes (31 82 00 03) to two, so the outer length drops from 7 to 5 as well.
    struct {
        const char *in, *out;
    } cases[] = {
        {"30 81 03 02 01 05", "30 03 02 01 05"},
        {"30 07 31 82 00 03 02 01 05", "30 05 31 03 02 01 05"},
        {"04 84 00 00 00 01 AA", "04 01 AA"},
    };
    for (const auto &c : cases) {
        const Bytes in = H(c.in);
        Tree t;
        ASSERT_EQ(KoBerTreeDeflat(in.data(), (u32)in.size(), &t.root), KO_R_OK) << c.in;
        EXPECT_EQ(Hex(Flat(t.root)), Hex(H(c.out))) << c.in;
    }
}

// When the low five bits of the first tag byte are all set, the tag goes on in a second byte, and
// the node stores both with the first on top: 0x9F1F. Bit 0x20 of the first byte marks a
// constructed element: BF has it and gets children, 9F does not.
TEST(Asn1Ber, TwoByteTag)
{
    const Bytes der = H("9F 1F 02 12 34");
    Tree t;
    ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK);
    EXPECT_EQ(t.root->m_u2Tag, 0x9F1F);
    EXPECT_EQ(t.root->m_u4Constructed, 0u);
    EXPECT_EQ(t.root->m_u1HeadLen, 3);
    EXPECT_EQ(Flat(t.root), der);
    const Bytes cons = H("BF 1F 03 02 01 05");
    Tree c;
    ASSERT_EQ(KoBerTreeDeflat(cons.data(), (u32)cons.size(), &c.root), KO_R_OK);
    EXPECT_EQ(c.root->m_u4Constructed, 1u);
    ASSERT_NE(c.root->m_pChild, nullptr);
}

// Lengths up to 127 are one octet; larger ones are 0x80 plus the number of octets, then the value
// with its high byte first, without leading zeros: 256 gives 82 01 00. The rows sit on both sides
// of the limits where another octet is needed.
TEST(Asn1Ber, LengthOctets)
{
    struct {
        u32 len;
        const char *bytes;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "81 80"},
        {255, "81 FF"},
        {256, "82 01 00"},
        {0xFFFF, "82 FF FF"},
        {0x10000, "83 01 00 00"},
        {0x1000000, "84 01 00 00 00"},
    };
    for (const auto &c : cases) {
        // Five bytes are the worst case for a 32-bit length: 84 and four value octets.
        u8 out[5];
        const u32 n = KoBerEncodeLen(c.len, out);
        // A null output only counts, and must give the same number as the call that writes.
        EXPECT_EQ(n, KoBerEncodeLen(c.len, nullptr));
        EXPECT_EQ(Hex(out, n), Hex(H(c.bytes))) << c.len;
    }
    u8 tag[2];
    EXPECT_EQ(KoBerEncodeTag(0x30, tag), 1u);
    EXPECT_EQ(KoBerEncodeTag(0x9F1F, tag), 2u);
    EXPECT_EQ(Hex(tag, 2), "9F 1F");
}

// The parser reads one header and checks that the content fits, without building child nodes. It
// accepts the non-minimal length 82 00 03, so the header is four bytes long.
TEST(Asn1Ber, ParseReadsHeaderAndChecksBounds)
{
    const Bytes der = H("30 82 00 03 02 01 05");
    BlkBerTag rec{};
    ASSERT_EQ(KoBerParse(der.data(), (u32)der.size(), &rec), KO_R_OK);
    EXPECT_EQ(rec.m_u2Tag, 0x30);
    EXPECT_EQ(rec.m_u4Len, 3u);
    EXPECT_EQ(rec.m_u1HeadLen, 4);
    EXPECT_EQ(rec.m_u4Constructed, 1u);
    // Header 4 plus content 3 need seven bytes; with six the element runs past its input.
    EXPECT_EQ(KoBerParse(der.data(), 6, &rec), KO_R_BAD_DATA);

    // The record comes back through the pointer and is released with KoBerFree. Its length is
    // asserted first, since the next check reads three bytes of its data.
    BlkBerTag *copy = nullptr;
    ASSERT_EQ(KoBerNew(der.data(), (u32)der.size(), &copy), KO_R_OK);
    ASSERT_EQ(copy->m_u4Len, 3u);
    EXPECT_EQ(Hex(copy->m_pu1Data, 3), "02 01 05");
    KoBerFree(copy);
}

TEST(Asn1Ber, FlatFollowsTheTwoCallRule)
{
    const Bytes der = H("30 06 02 01 05 04 01 AA");
    Tree t;
    ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK);
    u32 len = 0;
    EXPECT_EQ(KoBerTreeFlat(t.root, nullptr, &len), KO_R_OK);
    EXPECT_EQ(len, 8u);
    u8 out[8];
    // One byte short of the eight needed. The refusal leaves the length at 7 and does not report
    // the needed size, unlike KoBerCopySTRING, so a caller has to ask with a null buffer.
    len = 7;
    EXPECT_EQ(KoBerTreeFlat(t.root, out, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(KoBerTreeFlat(nullptr, out, &len), KO_R_INVALID_ARG);
}

// Nodes change owner as the tree grows: a and b go into seq, seq and c into outer, and the one
// free of outer at the end releases them all. The refused calls take nothing over, since the same
// a and b are merged right after.
TEST(Asn1Ber, BuildsTreesBottomUp)
{
    BlkBerNodeTag *a = nullptr, *b = nullptr, *seq = nullptr;
    const u8 five = 5, aa = 0xAA;
    ASSERT_EQ(KoBerTreeNew(0x02, 1, &five, &a), KO_R_OK);
    ASSERT_EQ(KoBerTreeNew(0x04, 1, &aa, &b), KO_R_OK);
    EXPECT_EQ(KoBerTreeAddChild(a, b), KO_R_INVALID_ARG); // primitive parent
    // 0x04 lacks the constructed bit, so a merge under that tag is refused like adding a child to
    // a primitive node.
    EXPECT_EQ(KoBerTreeMerge(0x04, a, b, &seq), KO_R_INVALID_ARG);
    ASSERT_EQ(KoBerTreeMerge(0x30, a, b, &seq), KO_R_OK);
    EXPECT_EQ(Hex(Flat(seq)), "30 06 02 01 05 04 01 AA");

    // A child of 200 bytes moves the parent to the long form.
    Bytes big(200, 0x11);
    // The child takes 04 81 C8 plus 200 bytes, 203 in all. That is past 127, so the parent's
    // header grows from two bytes to three as the child is added.
    BlkBerNodeTag *c = nullptr, *outer = nullptr;
    ASSERT_EQ(KoBerTreeNew(0x04, (u32)big.size(), big.data(), &c), KO_R_OK);
    ASSERT_EQ(KoBerTreeNew(0x30, 0, nullptr, &outer), KO_R_OK);
    ASSERT_EQ(KoBerTreeAddChild(outer, c), KO_R_OK);
    EXPECT_EQ(outer->m_u4Len, 203u);
    EXPECT_EQ(outer->m_u1HeadLen, 3);
    // Adding the 8 bytes of seq brings the content to 211, which is D3 in the header checked
    // below.
    ASSERT_EQ(KoBerTreeAddChild(outer, seq), KO_R_OK);
    const Bytes flat = Flat(outer);
    EXPECT_EQ(flat.size(), 3u + 203 + 8);
    EXPECT_EQ(Hex(flat.data(), 6), "30 81 D3 04 81 C8");
    KoBerTreeFree(outer);
}

TEST(Asn1Ber, ChildrenAccess)
{
    const Bytes der = H("30 09 02 01 01 02 01 02 02 01 03");
    Tree t;
    ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK);
    // With room for two of three children, the first two are stored in order and the count is set
    // to the full number, so a caller can retry with a larger array.
    BlkBerNodeTag *two[2] = {nullptr, nullptr};
    u32 count = 2;
    EXPECT_EQ(KoBerTreeGetChildren(t.root, two, &count), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(two[0], t.root->m_pChild);
    EXPECT_EQ(two[1], t.root->m_pChild->m_pNext);
    count = 0;
    EXPECT_EQ(KoBerTreeGetChildren(t.root, nullptr, &count), KO_R_OK);
    EXPECT_EQ(count, 3u);

    // This variant allocates the array itself. Only the array is released with KoMemFree; the
    // nodes in it still belong to the tree.
    BlkBerNodeTag **all = nullptr;
    ASSERT_EQ(KoBerTreeGetChildrenEx(t.root, &all, &count), KO_R_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(all[2]->m_pu1Data[0], 3);
    KoMemFree(&all);
    // A primitive node has no children: that is a success with a null array and count 0, so there
    // is nothing to free.
    EXPECT_EQ(KoBerTreeGetChildrenEx(t.root->m_pChild, &all, &count), KO_R_OK);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(count, 0u);
}

// The result is 1 for equal and 0 for different, not the sign of a memcmp. The trees of a and c
// are equal although c spells its length as 81 06: how a length was encoded does not count, tags
// and contents do.
TEST(Asn1Ber, CompareTrees)
{
    const Bytes a = H("30 06 02 01 05 04 01 AA");
    const Bytes b = H("30 06 02 01 05 04 01 AB");
    const Bytes c = H("30 81 06 02 01 05 04 01 AA");
    Tree ta, tb, tc;
    ASSERT_EQ(KoBerTreeDeflat(a.data(), (u32)a.size(), &ta.root), KO_R_OK);
    ASSERT_EQ(KoBerTreeDeflat(b.data(), (u32)b.size(), &tb.root), KO_R_OK);
    ASSERT_EQ(KoBerTreeDeflat(c.data(), (u32)c.size(), &tc.root), KO_R_OK);
    EXPECT_EQ(KoBerTreeCompare(ta.root, tc.root), 1u);
    EXPECT_EQ(KoBerTreeCompare(ta.root, tb.root), 0u);
    EXPECT_EQ(KoBerTreeCompare(ta.root, ta.root->m_pChild), 0u);
}

TEST(Asn1Ber, IntegerValues)
{
    // Empty content reads as 0. 2^31 is positive but above 0x7FFFFFFF, so it gets a status of its
    // own, 0xFFFFFFFF, with the same number as the value. A set top bit in the first content byte
    // makes the integer negative, which is bad data, as is another tag.
    struct {
        const char *der;
        u32 rv, value;
    } cases[] = {
        {"02 02 01 00", KO_R_OK, 256},
        {"02 01 00", KO_R_OK, 0},
        {"02 00", KO_R_OK, 0},
        {"02 04 7F FF FF FF", KO_R_OK, 0x7FFFFFFF},
        {"02 05 00 80 00 00 00", 0xFFFFFFFFu, 0xFFFFFFFF},
        {"02 01 80", KO_R_BAD_DATA, 0},
        {"04 01 05", KO_R_BAD_DATA, 0},
    };
    for (const auto &c : cases) {
        const Bytes der = H(c.der);
        Tree t;
        ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK);
        u32 v = 0;
        EXPECT_EQ(KoBerGetInteger(t.root, &v), c.rv) << c.der;
        // For bad data the value is left unchecked, so the 0 in those rows has no bearing.
        if (c.rv == KO_R_OK || c.rv == 0xFFFFFFFFu) {
            EXPECT_EQ(v, c.value) << c.der;
        }
    }
}

// String contents to UTF-8 (form 0), one-byte (form 1), UTF-16LE (form 2)
// and UCS-4LE (form 4); length in output units with the terminator.
TEST(Asn1Ber, CopyStringForms)
{
    // BMPString and UniversalString contents are big-endian, while forms 2 and 4 come out
    // little-endian: 00 41 becomes 41 00. Units are counted in the output form: 00 01 F6 00 is
    // four UTF-8 bytes plus the terminator, 5 units, but only 2 units in form 4.
    struct {
        const char *der;
        u32 form;
        const char *out; // with terminator
        u32 units;
    } cases[] = {
        {"13 02 41 62", 0, "41 62 00", 3},
        {"1E 04 00 41 00 62", 0, "41 62 00", 3},
        {"1E 04 00 41 00 62", 2, "41 00 62 00 00 00", 3},
        {"0C 06 E4 B8 AD E6 96 87", 0, "E4 B8 AD E6 96 87 00", 7},
        {"0C 06 E4 B8 AD E6 96 87", 2, "2D 4E 87 65 00 00", 3},
        {"0C 06 E4 B8 AD E6 96 87", 4, "2D 4E 00 00 87 65 00 00 00 00 00 00", 3},
        {"1C 04 00 01 F6 00", 0, "F0 9F 98 80 00", 5},
        {"1C 04 00 01 F6 00", 4, "00 F6 01 00 00 00 00 00", 2},
        {"16 01 E9", 0, "C3 A9 00", 3}, // Latin-1 to UTF-8
        {"16 01 E9", 1, "E9 00", 2},    // one-byte type to form 1: as it stands
        {"13 00", 0, "00", 1},
        {"1E 00", 2, "00 00", 1},
        {"1C 00", 4, "00 00 00 00", 1},
    };
    for (const auto &c : cases) {
        const Bytes der = H(c.der);
        Tree t;
        ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK) << c.der;
        u32 len = 0;
        ASSERT_EQ(KoBerCopySTRING(t.root, c.form, nullptr, &len), KO_R_OK) << c.der;
        EXPECT_EQ(len, c.units) << c.der;
        // The length counts units, not bytes, so the buffer needs scaling: 3 units in form 4 are
        // 12 bytes.
        const u32 unit = c.form == 2 ? 2 : c.form == 4 ? 4 : 1;
        // The filler is not zero, so a terminator that was never written shows in the comparison.
        Bytes out(len * unit, 0xCC);
        if (len > 1) {
            // One unit short leaves no room for the terminator alone, and that is already refused,
            // with the needed count reported. An empty string is left out, since its short length
            // would be 0.
            u32 small = len - 1;
            EXPECT_EQ(KoBerCopySTRING(t.root, c.form, out.data(), &small), KO_R_BUFFER_TOO_SMALL);
            EXPECT_EQ(small, len);
        }
        ASSERT_EQ(KoBerCopySTRING(t.root, c.form, out.data(), &len), KO_R_OK) << c.der;
        EXPECT_EQ(Hex(out), Hex(H(c.out))) << c.der << " form " << c.form;
    }
}

TEST(Asn1Ber, CopyStringRefusesBadContent)
{
    const char *bad[] = {
        "1E 03 00 41 00", // BMPString of odd length
        "1C 03 00 00 41", // UniversalString not a multiple of 4
        "0C 02 C0 80",    // overlong UTF-8
        "0C 01 E4",       // cut UTF-8 sequence
        "0C 01 80",       // stray continuation byte
        "02 01 05",       // INTEGER
        "04 01 41",       // OCTET STRING
        "1F 1F 01 41",    // two-byte tag: no universal string
    };
    for (const char *c : bad) {
        const Bytes der = H(c);
        Tree t;
        // The tree parser checks structure only, so each of these parses; it is the string copy
        // that has to refuse them.
        ASSERT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &t.root), KO_R_OK) << c;
        u32 len = 0;
        // The size query with a null buffer already validates the content, so no length is given
        // for a string that cannot be converted.
        EXPECT_EQ(KoBerCopySTRING(t.root, 0, nullptr, &len), KO_R_BAD_DATA) << c;
    }
    u32 len = 0;
    EXPECT_EQ(KoBerCopySTRING(nullptr, 0, nullptr, &len), KO_R_INVALID_ARG);
}

// An X.509 certificate made by OpenSSL is minimal DER: it parses and
// serialises back byte for byte.
TEST(Asn1Ber, OpensslCertificateRoundTrips)
{
    // With -nodes the key is not encrypted, so no passphrase is asked for, and the key itself is
    // thrown away.
    const Bytes cert = asn1_test::Openssl(
        "req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
        "-subj /CN=Alice/O=Example -days 1 -outform DER");
    // Stops here when the command gave no certificate, before the parser gets blamed for it.
    ASSERT_GT(cert.size(), 100u);
    Tree t;
    ASSERT_EQ(KoBerTreeDeflat(cert.data(), (u32)cert.size(), &t.root), KO_R_OK);
    EXPECT_EQ(Flat(t.root), cert);
    u32 n = 0;
    EXPECT_EQ(KoBerTreeGetChildren(t.root, nullptr, &n), KO_R_OK);
    EXPECT_EQ(n, 3u); // tbsCertificate, signatureAlgorithm, signature
}

// ---- Flat DER elements ----

TEST(Asn1Der, TagAndLengthOfFlatElements)
{
    // The header claims 0x0100, so 256 bytes of content, and the resize supplies them: 260 bytes
    // with the header. Given 259, the element is one byte short. The two length outputs may be
    // null.
    Bytes full = H("30 82 01 00");
    full.resize(4 + 256, 0);
    u16 tag = 0;
    u32 clen = 0, hlen = 0;
    ASSERT_EQ(KoDerGetTagAndLen(full.data(), (u32)full.size(), &tag, &clen, &hlen), KO_R_OK);
    EXPECT_EQ(tag, 0x30);
    EXPECT_EQ(clen, 256u);
    EXPECT_EQ(hlen, 4u);
    EXPECT_EQ(KoDerGetTagAndLen(full.data(), 259, &tag, nullptr, nullptr), KO_R_BAD_DATA);
    EXPECT_EQ(KoDerGetTagAndLen(full.data(), 0, &tag, nullptr, nullptr), KO_R_INVALID_ARG);

    // This reader is given no input size and returns what the header claims, header included: 04
    // 05 gives 7 though only two bytes are there. The second result counts the length octets, 82
    // 01 00 being three; a return of 0 means no usable length.
    u32 octets = 0;
    EXPECT_EQ(KoDerGetElementLen(full.data(), &octets), 260u);
    EXPECT_EQ(octets, 3u);
    EXPECT_EQ(KoDerGetElementLen(H("04 05").data(), &octets), 7u);
    EXPECT_EQ(octets, 1u);
    EXPECT_EQ(KoDerGetElementLen(H("30 80 00 00").data(), &octets), 0u);
}

// The bounded size reader stays within the bytes it is given, header
// included, and refuses a claim past them. Each input sits in a heap block
// of exactly its size, so a read past it is caught by the address sanitizer.
TEST(Asn1Der, BoundedElementLengthStaysWithinItsInput)
{
    // Size is the whole element, or 0 for a refusal. Leading zeros in the length are accepted,
    // even with five value octets: 30 85 00 00 00 00 01 05 is one tag byte, six length octets and
    // one content byte, 8 in all.
    struct {
        const char *der;
        u32 size, octets;
    } cases[] = {
        {"04 02 AA BB", 4, 1},
        {"30 81 80", 0, 0}, // long form, content missing
        {"30 82 01", 0, 0}, // length octets cut short
        {"30 84 00 00 00 01 05", 7, 5},
        {"30 84 FF FF FF F0", 0, 0}, // claims four gigabytes
        {"30 85 00 00 00 00 01 05", 8, 6},
        {"30 FF", 0, 0},
        {"30 80 00 00", 0, 0},
        {"1F 81", 0, 0}, // two-byte tag, no length
        {"1F 81 01 07", 4, 1},
        {"30", 0, 0},
        {"30 03 01 02", 0, 0}, // one content byte short
    };
    for (const auto &c : cases) {
        const Bytes der = H(c.der);
        std::unique_ptr<u8[]> heap(new u8[der.size()]);
        memcpy(heap.get(), der.data(), der.size());
        u32 octets = 99;
        EXPECT_EQ(ko::asn1::ElementLen(heap.get(), (u32)der.size(), &octets), c.size) << c.der;
        if (c.size) {
            EXPECT_EQ(octets, c.octets) << c.der;
            // A smaller bound than the element never passes.
            EXPECT_EQ(ko::asn1::ElementLen(heap.get(), c.size - 1, nullptr), 0u) << c.der;
        }
    }
    EXPECT_EQ(ko::asn1::ElementLen(nullptr, 10, nullptr), 0u);
}

// The readers move the cursor and the count of bytes left together. The input is a sequence of 5
// bytes followed by three integers of 5, 4 and 3 bytes.
TEST(Asn1Der, CursorReaders)
{
    const Bytes der = H("30 03 02 01 05 02 03 00 00 05 02 02 00 FF 02 01 00");
    const u8 *cur = der.data();
    u32 left = (u32)der.size();
    // A wrong tag leaves the cursor where it was, so the next call can still skip this element,
    // content included.
    EXPECT_EQ(KoDerSkipTlv(&cur, &left, 0x31), KO_R_BAD_DATA);
    ASSERT_EQ(KoDerSkipTlv(&cur, &left, 0x30), KO_R_OK);
    EXPECT_EQ(left, (u32)der.size() - 5);
    u8 out[4];
    u32 n = sizeof out;
    // Leading zero bytes are dropped: 00 00 05 comes out as the single byte 05.
    ASSERT_EQ(KoDerDecodeBigInt(&cur, &left, out, &n), KO_R_OK);
    EXPECT_EQ(Hex(out, n), "05");
    n = 0;
    // A buffer that is too small does not consume the integer either: the next call reads the same
    // one and gets FF.
    EXPECT_EQ(KoDerDecodeBigInt(&cur, &left, out, &n), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 0u); // unchanged
    n = sizeof out;
    ASSERT_EQ(KoDerDecodeBigInt(&cur, &left, out, &n), KO_R_OK);
    EXPECT_EQ(Hex(out, n), "FF");
    n = sizeof out;
    // The value zero loses its only byte too and comes out with length 0.
    ASSERT_EQ(KoDerDecodeBigInt(&cur, &left, out, &n), KO_R_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(left, 0u);
}

TEST(Asn1Der, EncodeSingleElements)
{
    // An integer's leading zeros are dropped, then one is put back if the top bit would read as a
    // sign: 00 00 80 becomes 00 80. All zeros keep one byte. A BIT STRING gets a first octet of 0
    // for its unused bits.
    struct {
        u32 tag;
        const char *data;
        const char *der;
    } cases[] = {
        {2, "00 00 80", "02 02 00 80"}, {2, "00 00 00", "02 01 00"}, {2, "7F", "02 01 7F"},
        {3, "12", "03 02 00 12"},       {4, "AA BB", "04 02 AA BB"},
    };
    for (const auto &c : cases) {
        const Bytes data = H(c.data);
        u8 out[16];
        const u32 n = KoDerEncode(c.tag, data.data(), (u32)data.size(), out);
        EXPECT_EQ(Hex(out, n), Hex(H(c.der))) << c.der;
    }
    Bytes big(300, 0x5A);
    Bytes out(310);
    ASSERT_EQ(KoDerEncode(4, big.data(), 300, out.data()), 304u);
    EXPECT_EQ(Hex(out.data(), 4), "04 82 01 2C");
    u8 oid[32];
    // For tag 6 the data is dotted text ended by its NUL, and the size passed is 0. The first two
    // numbers share a byte, 1 * 40 + 2 = 2A; the others go in groups of seven bits: 840 = 6 * 128
    // + 72 gives 86 48.
    const u32 n = KoDerEncode(6, reinterpret_cast<const u8 *>("1.2.840.113549"), 0, oid);
    EXPECT_EQ(Hex(oid, n), "06 06 2A 86 48 86 F7 0D");
    // Size 0 with a data pointer is refused with 0, while a null pointer asks for an empty
    // element, 04 00.
    EXPECT_EQ(KoDerEncode(4, big.data(), 0, out.data()), 0u);
    EXPECT_EQ(KoDerEncode(4, nullptr, 0, out.data()), 2u);
    Bytes huge(0x10000);
    Bytes hugeOut(0x10010);
    // 0x10000 content bytes are refused although the output has room for the whole element.
    EXPECT_EQ(KoDerEncode(4, huge.data(), (u32)huge.size(), hugeOut.data()), 0u);
    // In place: the output may be the data's own buffer.
    Bytes inplace = H("80 01 00 00 00 00");
    // The content 80 01 moves from offset 0 to 3, behind the header and the added sign byte, so it
    // has to be moved before the header is written over it.
    EXPECT_EQ(KoDerEncode(2, inplace.data(), 2, inplace.data()), 5u);
    EXPECT_EQ(Hex(inplace.data(), 5), "02 03 00 80 01");
}

} // namespace
