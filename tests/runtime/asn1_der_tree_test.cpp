// DER tree building, object identifiers and names from text.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "asn1_test_util.h"
#include "ko/der_tree.h"

using asn1_test::Bytes;
using asn1_test::H;
using asn1_test::Hex;

namespace {

// Calls the flattener twice: the null buffer asks for the size, then a buffer of exactly that size
// takes the bytes. The tree stays with the caller, who still has to free it.
Bytes Flat(const BlkBerNodeTag *node)
{
    u32 len = 0;
    EXPECT_EQ(KoBerTreeFlat(node, nullptr, &len), KO_R_OK);
    Bytes out(len);
    EXPECT_EQ(KoBerTreeFlat(node, out.data(), &len), KO_R_OK);
    return out;
}

// Flattens and frees a freshly built tree.
Bytes Take(BlkBerNodeTag *node)
{
    // Flattening has to come before the free. The pointer arrives by value, so the caller's own
    // variable is not cleared and must not be used again until a constructor has written to it.
    Bytes out = Flat(node);
    KoDerTreeFree(&node);
    return out;
}

// Gives the whole TLV, tag and length bytes included, as the text encoder writes it.
Bytes OidTlv(const char *oid)
{
    u8 tlv[KO_DER_OID_TLV_MAX];
    // In-out value: the room in tlv going in, the bytes written coming out. The return line relies
    // on the second meaning.
    u32 len = sizeof tlv;
    EXPECT_EQ(KoDerOidStr2Hex(oid, tlv, &len), KO_R_OK) << oid;
    return Bytes(tlv, tlv + len);
}

// Every OID the library's tables hold, with a few of other shapes.
const char *const kOids[] = {
    "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.3.14.3.2.29",
    "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",
    "1.2.156.10197.1.504", "1.2.840.113549.2.5", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1",
    "2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.3", "1.2.156.10197.1.401",
    "1.2.156.10197.1.301", "1.2.156.10197.1.301.1", "1.2.156.10197.1.501", "1.2.156.10197.1.301.3",
    "1.3.6.1.4.1.4929.1.7", "1.2.840.10045.2.1", "1.2.840.10045.4.1", "1.2.840.10045.4.3.2",
    "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4", "1.2.840.10045.3.1.1", "1.3.132.0.33",
    "1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35", "1.3.132.0.31", "1.3.132.0.32",
    "1.3.132.0.10", "1.2.840.113549.1.12.1.1", "1.2.840.113549.1.12.1.2", "1.2.840.113549.1.12.1.3",
    "1.2.840.113549.1.12.1.4", "1.2.840.113549.1.12.1.5", "1.2.840.113549.1.5.11",
    "1.2.840.113549.1.12.1.6", "1.2.840.113549.1.5.3", "1.2.840.113549.1.5.6",
    "1.2.840.113549.1.5.10", "2.16.840.1.101.3.4.1.1", "2.16.840.1.101.3.4.1.2",
    "2.16.840.1.101.3.4.1.21", "2.16.840.1.101.3.4.1.22", "2.16.840.1.101.3.4.1.41",
    "2.16.840.1.101.3.4.1.42", "1.3.14.3.2.6", "1.3.14.3.2.7", "1.2.840.113549.3.7",
    "1.2.840.113549.1.9.1", "2.5.4.3", "2.5.4.72", "2.5.29.15",
    // shapes: big first arc under 2, 32-bit arc, zero arcs
    "2.999.3", "1.2.4294967295", "0.0", "2.47"};

// Runs each OID both ways against the openssl command, which therefore has to be on the path. The
// last shapes test the arithmetic: in 2.999.3 the first two arcs join to 2*40+999 = 1079, which
// takes the two bytes 88 37, while 2.47 joins to 127 and still fits the single byte 7F.
TEST(Asn1Oid, TablesEncodeLikeOpenssl)
{
    for (const char *oid : kOids) {
        const Bytes expected = asn1_test::GenStr(std::string("OID:") + oid);
        // GenStr returns no bytes when openssl cannot be run or writes nothing. Stopping here
        // reports that as a missing reference instead of a wrong encoding.
        ASSERT_FALSE(expected.empty()) << oid;
        EXPECT_EQ(Hex(OidTlv(oid)), Hex(expected)) << oid;
        // ... and back to the same text.
        char text[KO_DER_OID_TEXT_SIZE];
        // Decodes the bytes from openssl, not our own, so an error made alike in encoder and
        // decoder cannot cancel out.
        ASSERT_EQ(KoDerOidHex2Str(expected.data(), (u32)expected.size(), text, sizeof text),
                  KO_R_OK);
        EXPECT_STREQ(text, oid);
    }
}

TEST(Asn1Oid, ConversionEdges)
{
    // 1.2 joins to 42 = 2A, 840 = 6*128+72 gives 86 48, and 113549 gives 86 F7 0D: six content
    // bytes behind tag and length.
    EXPECT_EQ(Hex(OidTlv("1.2.840.113549")), "06 06 2A 86 48 86 F7 0D");
    // Two-call size answer.
    u32 len = 0;
    EXPECT_EQ(KoDerOidStr2Hex("1.2.840.113549", nullptr, &len), KO_R_OK);
    EXPECT_EQ(len, 8u);
    u8 small[7];
    len = sizeof small;
    // One byte short of the eight needed. The call fails but still puts the needed size in len, so
    // a caller can allocate and retry.
    EXPECT_EQ(KoDerOidStr2Hex("1.2.840.113549", small, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 8u);
    // Malformed text.
    for (const char *bad : {"1", "", "1.", "1.2.", ".1.2", "1..2", "a.b", "1.2.x", "3.1", "1.40",
                            "1.2.4294967296", "1.2 .3"}) {
        u8 out[KO_DER_OID_TLV_MAX];
        len = sizeof out;
        // Besides empty and non-numeric arcs, the list holds range errors: a first arc above 2
        // (3.1), a second arc above 39 under first arc 1 (1.40), and an arc one past the 32-bit
        // maximum.
        EXPECT_EQ(KoDerOidStr2Hex(bad, out, &len), KO_R_BAD_DATA) << bad;
    }
    // 128 content bytes or more do not fit a short-form length.
    std::string longOid = "1.2";
    // 268435455 is 2^28-1, the largest arc that fits four 7-bit groups. The content comes to 1 +
    // 40*4 = 161 bytes, well over the 127 a single length byte can state.
    for (int i = 0; i < 40; ++i)
        longOid += ".268435455"; // four bytes each
    // The loop above left its own results in len, so the capacity is set again.
    len = KO_DER_OID_TLV_MAX;
    u8 out[KO_DER_OID_TLV_MAX];
    EXPECT_EQ(KoDerOidStr2Hex(longOid.c_str(), out, &len), KO_R_BAD_DATA);

    // Content that is no OID gives no text.
    char text[32];
    // The final byte 86 has its continuation bit set, so the arc never ends. The text buffer is
    // emptied on this failure, which the next check relies on.
    EXPECT_EQ(KoDerOidHexValue2Str(H("2A 86").data(), 2, text, sizeof text), KO_R_BAD_DATA);
    EXPECT_STREQ(text, "");
    // An arc may not begin with 80, since that is a padding group of zero bits and would give one
    // OID several encodings.
    EXPECT_EQ(KoDerOidHexValue2Str(H("2A 80 01").data(), 3, text, sizeof text), KO_R_BAD_DATA);
    // Output cut to the text size, always terminated.
    EXPECT_EQ(KoDerOidHexValue2Str(H("2A 86 48 86 F7 0D").data(), 6, text, 6), KO_R_OK);
    // Six bytes of room hold five characters and the terminator. The call still returns KO_R_OK,
    // so a caller cannot learn of the cut from the return code.
    EXPECT_STREQ(text, "1.2.8");
    // TLV form checks its own length against the input.
    EXPECT_EQ(KoDerOidHex2Str(H("06 06 2A 86 48").data(), 5, text, sizeof text), KO_R_BAD_DATA);
    // The length agrees with the input here; the tag 04 (OCTET STRING) alone makes it fail.
    EXPECT_EQ(KoDerOidHex2Str(H("04 01 2A").data(), 3, text, sizeof text), KO_R_BAD_DATA);
}

// Checks the translation from OID nodes to the library's numeric ids. A zero in a table is an
// expected output, meaning that the OID yields no id for that column.
TEST(Asn1Oid, AlgorithmIdMapping)
{
    struct {
        const char *oid;
        u32 key, hash;
    } rows[] = {
        {"1.2.840.113549.1.1.1", 1, 0},
        {"1.2.840.113549.1.1.11", 1, 0x80000003},
        {"1.3.14.3.2.29", 1, 0x80000002},
        {"1.2.840.113549.2.5", 1, 0x80000001},
        {"2.16.840.1.101.3.4.2.3", 0, 0x80000005},
        {"1.2.156.10197.1.401", 0, 0x80000006},
        {"1.2.156.10197.1.301.1", 2, 0},
        {"1.2.156.10197.1.501", 2, 0x80000006},
        {"1.2.156.10197.1.301.3", 0x400, 0},
        {"1.3.6.1.4.1.4929.1.7", 4, 0},
        {"1.2.840.10045.2.1", 3, 0},
        {"1.2.840.10045.4.3.2", 3, 0x80000003},
        {"1.2.840.10045.3.1.7", 0x103, 0},
        {"1.3.132.0.10", 0x113, 0},
    };
    for (const auto &r : rows) {
        BlkBerNodeTag *node = nullptr;
        ASSERT_EQ(KoDerTreeNewOid(r.oid, &node), KO_R_OK);
        // 0xFF appears in no row, so an output the call forgets to write cannot pass for an
        // expected zero.
        u32 key = 0xFF, hash = 0xFF;
        // EXPECT rather than ASSERT, so that a failing row still reaches the free at the end of
        // the round.
        EXPECT_EQ(KoDerOid2KoAlgId(node, &key, &hash), KO_R_OK) << r.oid;
        EXPECT_EQ(key, r.key) << r.oid;
        EXPECT_EQ(hash, r.hash) << r.oid;
        KoDerTreeFree(&node);
    }
    BlkBerNodeTag *node = nullptr;
    // This OID is well formed and builds a node, but has no id in the mapping. The NULL node after
    // it fails because it is no OID at all. Both give the same code.
    ASSERT_EQ(KoDerTreeNewOid("1.2.840.113549.1.1.2", &node), KO_R_OK);
    u32 key, hash;
    EXPECT_EQ(KoDerOid2KoAlgId(node, &key, &hash), KO_R_BAD_DATA);
    KoDerTreeFree(&node);
    ASSERT_EQ(KoDerTreeNewNull(&node), KO_R_OK);
    EXPECT_EQ(KoDerOid2KoAlgId(node, &key, &hash), KO_R_BAD_DATA);
    KoDerTreeFree(&node);

    struct {
        const char *oid;
        u32 hash, cipher, mode;
    } pbe[] = {
        {"1.2.840.113549.1.12.1.3", 0x80000002, 0x4, 1},
        {"1.2.840.113549.1.5.11", 0x80000002, 0x2000, 1},
        {"1.2.840.113549.1.5.3", 0x80000001, 0x1, 1},
        {"2.16.840.1.101.3.4.1.41", 0, 0x20, 0},
        {"2.16.840.1.101.3.4.1.42", 0, 0x20, 1},
        {"1.3.14.3.2.6", 0, 0x1, 0},
        {"1.2.840.113549.3.7", 0, 0x4, 1},
    };
    // Same pattern with three outputs. The rows ending in 41 and 42 share cipher 0x20 and differ
    // just in mode, so the mode has to come from the OID and not from the cipher id.
    for (const auto &r : pbe) {
        ASSERT_EQ(KoDerTreeNewOid(r.oid, &node), KO_R_OK);
        u32 h = 0xFF, c = 0xFF, m = 0xFF;
        EXPECT_EQ(KoDerOid2PBEKoAlgId(node, &h, &c, &m), KO_R_OK) << r.oid;
        EXPECT_EQ(h, r.hash) << r.oid;
        EXPECT_EQ(c, r.cipher) << r.oid;
        EXPECT_EQ(m, r.mode) << r.oid;
        KoDerTreeFree(&node);
    }
    // The function takes no buffer size, so the caller has to provide room by this constant.
    char curve[KO_DER_CURVE_OID_SIZE];
    EXPECT_EQ(KoEccAlgId2StrOid(0x101, curve), KO_R_OK);
    EXPECT_STREQ(curve, "1.2.840.10045.3.1.1");
    // Id 2 is a valid key id in the mapping above, yet this lookup does not take it.
    EXPECT_EQ(KoEccAlgId2StrOid(2, curve), KO_R_INVALID_ARG);
}

// Both constructors treat their input as an unsigned number and write the shortest DER form:
// leading zero bytes go, and one 00 is put in front when the top bit would otherwise make the
// value negative. Thus FF becomes 02 02 00 FF, and 00 7F becomes 02 01 7F.
TEST(Asn1DerTree, IntegerConstructors)
{
    struct {
        const char *in, *der;
    } big[] = {
        {"00 00 00", "02 01 00"}, {"FF", "02 02 00 FF"}, {"00 7F", "02 01 7F"}, {"", "02 01 00"}};
    for (const auto &c : big) {
        // For the empty row the vector has size zero and its data pointer may be null. The
        // constructor has to accept that and encode zero, which still needs one content byte.
        const Bytes in = H(c.in);
        BlkBerNodeTag *node = nullptr;
        ASSERT_EQ(KoDerTreeNewBigInt(in.data(), (u32)in.size(), &node), KO_R_OK);
        EXPECT_EQ(Hex(Take(node)), Hex(H(c.der))) << c.in;
    }
    struct {
        u32 v;
        const char *der;
    } ints[] = {{1, "02 01 01"},
                {0x80, "02 02 00 80"},
                {0xFFFFFFFF, "02 05 00 FF FF FF FF"},
                {0, "02 01 00"}};
    for (const auto &c : ints) {
        BlkBerNodeTag *node = nullptr;
        // Four bytes of FF need the extra 00 as well, so a 32-bit value can take five content
        // bytes.
        ASSERT_EQ(KoDerTreeNewInteger(c.v, &node), KO_R_OK);
        EXPECT_EQ(Hex(Take(node)), Hex(H(c.der))) << c.v;
    }
}

TEST(Asn1DerTree, StringsAndWrappers)
{
    BlkBerNodeTag *n = nullptr;
    ASSERT_EQ(KoDerTreeNewPrintableString("CN", &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), "13 02 43 4E");
    ASSERT_EQ(KoDerTreeNewUtc("260101000000Z", &n), KO_R_OK);
    // Looks at the tag byte alone: 17 is UTCTime, and 18 below is GeneralizedTime.
    EXPECT_EQ(Take(n)[0], 0x17);
    ASSERT_EQ(KoDerTreeNewGeneralizedTime("20260101000000Z", &n), KO_R_OK);
    EXPECT_EQ(Take(n)[0], 0x18);
    ASSERT_EQ(KoDerTreeNewBitString(H("AB").data(), 1, &n), KO_R_OK);
    // The 00 before the data is the count of unused bits, which the constructor adds. Its length
    // argument counts whole bytes.
    EXPECT_EQ(Hex(Take(n)), "03 02 00 AB");
    ASSERT_EQ(KoDerTreeNewOctString(nullptr, 0, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), "04 00");
    ASSERT_EQ(KoDerTreeNew(0xA0, nullptr, 0, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), "A0 00");
    // A0 has the constructed bit set. Such a node may start empty, but raw content is refused;
    // children supply the content instead.
    EXPECT_EQ(KoDerTreeNew(0xA0, H("05 00").data(), 2, &n), KO_R_INVALID_ARG);

    // [0] EXPLICIT around an INTEGER, then a SEQUENCE of two.
    BlkBerNodeTag *a = nullptr, *b = nullptr;
    ASSERT_EQ(KoDerTreeNewInteger(2, &a), KO_R_OK);
    // 04 is a primitive tag and cannot hold children. The refusal leaves a intact, as the
    // successful wrap on the next line shows.
    EXPECT_EQ(KoDerTreeNewParent(0x04, &a), KO_R_INVALID_ARG);
    // The pointer is replaced in place: a now names the new parent, with the INTEGER below it.
    ASSERT_EQ(KoDerTreeNewParent(0xA0, &a), KO_R_OK);
    ASSERT_EQ(KoDerTreeNewNull(&b), KO_R_OK);
    EXPECT_EQ(KoDerTreeNewParent2(0x02, &b, &a), KO_R_INVALID_ARG);
    // The node in the last argument becomes the first child and the one before it the second.
    // Afterwards a names the SEQUENCE, and b is cleared because its node now belongs to that tree.
    // The length 07 is five bytes for the [0] wrapper plus two for NULL.
    ASSERT_EQ(KoDerTreeNewParent2(0x30, &b, &a), KO_R_OK);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(Hex(Take(a)), "30 07 A0 03 02 01 02 05 00");

    // AlgorithmIdentifiers.
    ASSERT_EQ(KoDerTreeNewSequenceOid("1.2.840.113549.1.1.11", nullptr, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
    // Failure also sets the output to null, which matters here because n still held the address of
    // a tree that Take had freed.
    EXPECT_EQ(KoDerTreeNewSequenceOid("1", nullptr, &n), KO_R_BAD_DATA);
    EXPECT_EQ(n, nullptr);
    u8 flat[64];
    u32 len = sizeof flat;
    // Does the same job without handing out a tree. Absent parameters again become an explicit
    // NULL, 05 00.
    ASSERT_EQ(KoDerEncodeAlg("1.2.840.113549.1.1.11", nullptr, 0, flat, &len), KO_R_OK);
    EXPECT_EQ(Hex(flat, len), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
    const Bytes curve = OidTlv("1.2.840.10045.3.1.7");
    len = 0;
    // Parameters are passed as finished DER. The key OID takes 9 bytes and the curve OID 10, and
    // the SEQUENCE header adds 2, which makes 21.
    ASSERT_EQ(KoDerEncodeAlg("1.2.840.10045.2.1", curve.data(), (u32)curve.size(), nullptr, &len),
              KO_R_OK);
    EXPECT_EQ(len, 21u);
    len = 20;
    EXPECT_EQ(KoDerEncodeAlg("1.2.840.10045.2.1", curve.data(), (u32)curve.size(), flat, &len),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 21u);
}

TEST(Asn1DerTree, SignatureAlgorithmIdentifiers)
{
    BlkBerNodeTag *n = nullptr;
    ASSERT_EQ(KoDerTreeNewSignOid(1, 0, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    // With key id 1 the hash picks the signature OID. CF 55 is 79*128+85 = 10197 and 83 78 is
    // 3*128+120 = 504, so this is 1.2.156.10197.1.504.
    ASSERT_EQ(KoDerTreeNewSignOid(1, 0x80000006, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), Hex(H("30 0C 06 08 2A 81 1C CF 55 01 83 78 05 00")));
    EXPECT_EQ(KoDerTreeNewSignOid(1, 0x80000007, &n), KO_R_INVALID_ARG);
    EXPECT_EQ(n, nullptr);
    // SM2 whatever the hash: id-ecPublicKey with the SM2 curve.
    const Bytes sm2 = H("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D");
    // 0x12345 is deliberately no hash id: for key id 2 the hash is not even validated, whereas key
    // id 1 refuses an unknown one.
    for (u32 hash : {0u, 0x80000003u, 0x12345u}) {
        ASSERT_EQ(KoDerTreeNewSignOid(2, hash, &n), KO_R_OK);
        EXPECT_EQ(Hex(Take(n)), Hex(sm2));
    }
    // For curve ids the parameters hold the curve's OID instead of NULL.
    ASSERT_EQ(KoDerTreeNewSignOid(0x103, 0, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)),
              Hex(H("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07")));
    EXPECT_EQ(KoDerTreeNewSignOid(0x106, 0, &n), KO_R_INVALID_ARG);
}

TEST(Asn1DerName, BuildsNameFromText)
{
    BlkBerNodeTag *n = nullptr;
    const char dn[] = "CN=Alice,O=Example,C=CN";
    // The length leaves out the terminating zero of the array. Each item becomes a SET holding a
    // SEQUENCE of type and value, in text order, and the outer length is 16 + 18 + 13 = 47 = 2F.
    // Values are UTF8String (0C), the country included.
    ASSERT_EQ(KoDerTreeNewSubjectSequence(dn, sizeof dn - 1, &n), KO_R_OK);
    EXPECT_EQ(Hex(Take(n)), Hex(H("30 2F"
                                  " 31 0E 30 0C 06 03 55 04 03 0C 05 41 6C 69 63 65"
                                  " 31 10 30 0E 06 03 55 04 0A 0C 07 45 78 61 6D 70 6C 65"
                                  " 31 0B 30 09 06 03 55 04 06 0C 02 43 4E")));
}

TEST(Asn1DerName, TypeNamesAndSkippedItems)
{
    auto name = [](const std::string &text) {
        BlkBerNodeTag *n = nullptr;
        EXPECT_EQ(KoDerTreeNewSubjectSequence(text.data(), (u32)text.size(), &n), KO_R_OK);
        return Hex(Take(n));
    };
    const std::string cnBob = name("CN=Bob");
    EXPECT_EQ(name("commonName=Bob"), cnBob);
    // Type names are matched by case here, so cn is unknown and its item is dropped. The call
    // still succeeds with an empty SEQUENCE, so success does not mean that every item was taken.
    EXPECT_EQ(name("cn=Bob"), "30 00");
    // An unknown type skips its own item and parsing goes on, unlike an item without "=".
    EXPECT_EQ(name("XYZ=1,CN=Bob"), cnBob);
    EXPECT_EQ(name(""), "30 00");
    EXPECT_EQ(name("CN=Bob,junk"), cnBob); // an item without "=" ends the name
    const std::string email = name("E=v");
    // Both cases of this one name are accepted, so the case rule depends on the name.
    EXPECT_EQ(name("e=v"), email);
    EXPECT_NE(email.find(Hex(OidTlv("1.2.840.113549.1.9.1"))), std::string::npos);
    // The prefix OID. lets a caller give any type by number: 2A 03 is 1.2.3, and the content
    // lengths build up from 7 to 9 to 11.
    EXPECT_EQ(name("OID.1.2.3=v"), "30 0B 31 09 30 07 06 02 2A 03 0C 01 76");
    EXPECT_EQ(name("ST=x"), name("S=x"));
    EXPECT_EQ(name("GN=x"), name("givenName=x"));
    // No trimming: a space after the comma belongs to the next type.
    EXPECT_EQ(name("CN=Bob, O=x"), cnBob);
}

TEST(Asn1DerListing, WritesOneLinePerOid)
{
    char path[] = "/tmp/ko_oid_listXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used just to reserve a unique name. The list builder opens the path by itself, so
    // this descriptor is closed first.
    close(fd);
    ASSERT_EQ(KoBuildAlgOidList(path), KO_R_OK);
    // Binary mode keeps the carriage returns, which the search for the end of the first line
    // needs.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    unlink(path);
    const std::string text = all.str();
    const std::string first = text.substr(0, text.find("\r\n"));
    // {"RSA", at 0, the OID text at 48, its TLV as \x escapes from 97.
    EXPECT_EQ(first.substr(0, 7), "{\"RSA\",");
    EXPECT_EQ(first.substr(48, 17), "\"1.2.840.113549\",");
    // Position 96 is the opening quote and the escapes follow it. These offsets hold because
    // columns are padded to fixed widths, so changing a width breaks these checks.
    EXPECT_EQ(first.substr(96), "\"\\x06\\x06\\x2A\\x86\\x48\\x86\\xF7\\x0D\"},");
    EXPECT_NE(text.find("{\"NIST_sha512\","), std::string::npos);
    EXPECT_NE(text.find("\"1.2.156.10197.1.504\","), std::string::npos);
    // A lower bound, so new table entries do not break the test.
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 100);
    EXPECT_EQ(KoBuildAlgOidList("/nonexistent-dir/list.txt"), KO_R_OPEN_FAILED);
}

TEST(Asn1DerListing, HexCode)
{
    char out[16];
    // Each byte becomes four characters, and the returned 8 leaves out the terminator. No buffer
    // size is passed, so the caller has to provide 4*n+1 characters.
    EXPECT_EQ(KoHex2Code(H("06 AB").data(), 2, out), 8u);
    EXPECT_STREQ(out, "\\x06\\xAB");
}

} // namespace
