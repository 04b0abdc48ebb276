// Readers of parsed DER: bit strings, EC signatures, algorithm ids, key
// usage and names, with libcrypto as the oracle where it has a say.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <string.h>

#include <string>

#include "asn1_test_util.h"
#include "ko/der_tree.h"

using asn1_test::Bytes;
using asn1_test::H;
using asn1_test::Hex;

namespace {

// Owns a parsed tree for one scope: the constructor parses, the destructor frees root and with it
// the nodes the tests reach through it. Some tests pass a temporary buffer that is gone by the
// next statement, so they rely on the tree not pointing into its input. Don't copy a Tree, as each
// copy would free the same root.
struct Tree {
    BlkBerNodeTag *root = nullptr;
    explicit Tree(const Bytes &der)
    {
        // gtest's fatal assertions can't be used in a constructor, so a failed parse is recorded
        // here and the test body still runs on.
        EXPECT_EQ(KoBerTreeDeflat(der.data(), (u32)der.size(), &root), KO_R_OK) << Hex(der);
    }
    ~Tree() { KoBerTreeFree(root); }
};

// Joins the parts in order and adds nothing, so callers write the DER tag and length bytes
// themselves and must keep them in step with the content.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Bit strings ----

TEST(Asn1DerRead, BitStringContent)
{
    // The first content byte counts the unused low bits of the last byte, and those bits come out
    // as zero: 04 AB FF drops four bits, so FF becomes F0. A count above 7, a non-zero count with
    // no byte after it, and content without a count byte are refused.
    struct {
        const char *content;
        u32 rv;
        const char *out;
    } cases[] = {
        {"00 AB CD", KO_R_OK, "AB CD"}, {"04 AB FF", KO_R_OK, "AB F0"}, {"00", KO_R_OK, ""},
        {"01", KO_R_BAD_DATA, ""},      {"08 FF", KO_R_BAD_DATA, ""},   {"", KO_R_BAD_DATA, ""},
    };
    for (const auto &c : cases) {
        const Bytes in = H(c.content);
        u8 out[8];
        u32 len = sizeof out;
        // Empty input goes in as a null pointer with size 0, and must give an error code like
        // other bad data.
        EXPECT_EQ(
            DerBitStringRemovePadding(in.empty() ? nullptr : in.data(), (u32)in.size(), out, &len),
            c.rv)
            << c.content;
        if (c.rv == KO_R_OK) {
            EXPECT_EQ(Hex(out, len), Hex(H(c.out))) << c.content;
        }
    }
    const Bytes der = H("03 03 00 AB CD");
    u8 out[2];
    // One byte is too few for AB CD. The refused call sets len to 2, and the next call succeeds
    // with that same len.
    u32 len = 1;
    EXPECT_EQ(KoDerGetBitString2(der.data(), (u32)der.size(), out, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(KoDerGetBitString2(der.data(), (u32)der.size(), out, &len), KO_R_OK);
    EXPECT_EQ(Hex(out, 2), "AB CD");
    // The content would do for an empty bit string, but tag 04 is OCTET STRING, so the tag alone
    // causes the refusal. The tree reader gets the same bytes below.
    EXPECT_EQ(KoDerGetBitString2(H("04 01 00").data(), 3, out, &len), KO_R_BAD_DATA);
    Tree t(der);
    len = 2;
    EXPECT_EQ(KoDerGetBitString(t.root, out, &len), KO_R_OK);
    Tree other(H("04 01 00"));
    EXPECT_EQ(KoDerGetBitString(other.root, out, &len), KO_R_BAD_DATA);
}

// ---- Elliptic-curve signatures ----

TEST(Asn1DerRead, SignatureWorkedExamples)
{
    // r is 5 and s is 7. With no width given, both halves take the length of the longer integer,
    // here one byte. With width 32 each is padded on the left, so 5 lands at index 31 and 7 at
    // index 63. The SM2 reader takes no width and gives the same 64 bytes.
    const Bytes der = H("30 06 02 01 05 02 01 07");
    u8 rs[64];
    u32 len = sizeof rs;
    ASSERT_EQ(KoDerDecodeEccSignature(der.data(), (u32)der.size(), rs, &len), KO_R_OK);
    EXPECT_EQ(Hex(rs, len), "05 07");
    len = sizeof rs;
    ASSERT_EQ(KoDerDecodeEccSignatureEx(der.data(), (u32)der.size(), 32, rs, &len), KO_R_OK);
    Bytes expect(64, 0);
    expect[31] = 5;
    expect[63] = 7;
    EXPECT_EQ(Hex(rs, len), Hex(expect));
    len = sizeof rs;
    ASSERT_EQ(KoDerDecodeSm2Signature(der.data(), (u32)der.size(), rs, &len), KO_R_OK);
    EXPECT_EQ(Hex(rs, len), Hex(expect));

    // r with a leading 00: the 32 bytes; a shorter s is padded to them.
    Bytes r(32, 0x80);
    // r has its top bit set, so DER puts 00 before it to keep it positive: 33 content bytes (21
    // hex). With 2 header bytes and the 3 bytes of s that makes 38, or 26 hex.
    const Bytes withZero = Cat({H("30 26 02 21 00"), r, H("02 01 01")});
    len = sizeof rs;
    ASSERT_EQ(KoDerDecodeEccSignature(withZero.data(), (u32)withZero.size(), rs, &len), KO_R_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(Hex(rs, 32), Hex(r));
    EXPECT_EQ(rs[63], 1);
    // One byte short of the two 32-byte halves: the call fails and len reports the 64 needed.
    len = 63;
    EXPECT_EQ(KoDerDecodeEccSignature(withZero.data(), (u32)withZero.size(), rs, &len),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);

    // In order: an r without content, a SET in place of the SEQUENCE, an OCTET STRING as s, a
    // missing s, a third integer, and an s whose length runs past the end.
    for (const char *bad :
         {"30 05 02 00 02 01 07", "31 06 02 01 05 02 01 07", "30 06 02 01 05 04 01 07",
          "30 03 02 01 05", "30 09 02 01 05 02 01 07 02 01 01", "30 06 02 01 05 02 02 07"}) {
        const Bytes b = H(bad);
        len = sizeof rs;
        EXPECT_EQ(KoDerDecodeEccSignature(b.data(), (u32)b.size(), rs, &len), KO_R_BAD_DATA) << bad;
    }
}

TEST(Asn1DerRead, SignatureEncodingAndPadding)
{
    // Only r starts with a set top bit, so only r gets a 00 byte. r takes 2 + 33 = 35 bytes and s
    // takes 2 + 32 = 34, which gives content length 69 (45 hex) and 71 bytes (47 hex) in all. The
    // header of s follows at 2 + 35 = 37.
    Bytes rs(64, 0x11);
    rs[0] = 0x80;
    u8 der[80];
    u32 len = sizeof der;
    ASSERT_EQ(KoDerEncodeEccSignature(rs.data(), 64, der, &len), KO_R_OK);
    EXPECT_EQ(Hex(der, 5), "30 45 02 21 00");
    EXPECT_EQ(Hex(der + 37, 2), "02 20");
    EXPECT_EQ(len, 0x47u);
    len = sizeof der;
    // r and s are the two equal halves of the input, so an odd length can't be split, and a length
    // of zero is refused too.
    EXPECT_EQ(KoDerEncodeEccSignature(rs.data(), 63, der, &len), KO_R_BAD_DATA);
    EXPECT_EQ(KoDerEncodeSm2Signature(rs.data(), 0, der, &len), KO_R_BAD_DATA);

    u8 out[70];
    len = sizeof out;
    ASSERT_EQ(innerPaddingEccSignature(32, rs.data(), 64, out, &len), KO_R_OK);
    EXPECT_EQ(Bytes(out, out + len), rs);
    // Halves of 33 bytes don't fit width 32. The 70-byte buffer has room to spare, so the refusal
    // comes from the width and not from the space.
    const Bytes wide(66, 1);
    len = sizeof out;
    EXPECT_EQ(innerPaddingEccSignature(32, wide.data(), 66, out, &len), KO_R_BAD_DATA);
    len = sizeof out;
    // The halves 05 and 07 are each padded on the left to three bytes.
    ASSERT_EQ(innerPaddingEccSignature(3, H("05 07").data(), 2, out, &len), KO_R_OK);
    EXPECT_EQ(Hex(out, len), "00 00 05 00 00 07");
    EXPECT_EQ(innerPaddingEccSignature(0, rs.data(), 64, out, &len), KO_R_INVALID_ARG);
}

// Random r and s of P-256, P-521 and SM2 lengths, some with leading zero
// bytes or a set top bit: our DER equals i2d_ECDSA_SIG and OpenSSL's DER
// decodes to the same r||s.
TEST(Asn1DerRead, SignaturesMatchOpenssl)
{
    // 32 serves P-256 and SM2, 66 serves P-521. At 66 bytes a half the SEQUENCE content normally
    // passes 127 bytes, so the long form of the DER length is exercised as well.
    for (u32 L : {32u, 66u}) {
        for (int round = 0; round < 40; ++round) {
            Bytes rs(2 * L);
            RAND_bytes(rs.data(), (int)rs.size());
            // r loses its first byte and gets no 00 in its place, because the next byte has its
            // top bit cleared. The rounds below give s a 00 prefix, or strip at least three
            // leading zero bytes from it; every fourth round stays purely random.
            if (round % 4 == 1)
                rs[0] = 0, rs[1] &= 0x7F;
            if (round % 4 == 2)
                rs[L] |= 0x80;
            if (round % 4 == 3)
                memset(rs.data() + L, 0, 3);
            ECDSA_SIG *sig = ECDSA_SIG_new();
            // The signature takes ownership of both numbers, so ECDSA_SIG_free releases them too.
            ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), (int)L, nullptr),
                           BN_bin2bn(rs.data() + L, (int)L, nullptr));
            // A null pointer makes i2d allocate the buffer, which is released with OPENSSL_free at
            // the end of the round.
            u8 *ossl = nullptr;
            const int osslLen = i2d_ECDSA_SIG(sig, &ossl);
            ECDSA_SIG_free(sig);
            ASSERT_GT(osslLen, 0);
            u8 der[200];
            u32 len = sizeof der;
            ASSERT_EQ(KoDerEncodeEccSignature(rs.data(), (u32)rs.size(), der, &len), KO_R_OK);
            EXPECT_EQ(Hex(der, len), Hex(ossl, (size_t)osslLen));
            u8 back[200];
            u32 backLen = sizeof back;
            // DER drops leading zero bytes, so the width L has to be passed in to get back exactly
            // the bytes of rs.
            ASSERT_EQ(KoDerDecodeEccSignatureEx(ossl, (u32)osslLen, L, back, &backLen), KO_R_OK);
            EXPECT_EQ(Hex(back, backLen), Hex(rs));
            OPENSSL_free(ossl);
        }
    }
}

// ---- Algorithm identifiers ----

TEST(Asn1DerRead, AlgorithmIdentifiers)
{
    const Bytes p256 = H("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07");
    const Bytes sm2 = H("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D");
    const Bytes ecNoParams = H("30 09 06 07 2A 86 48 CE 3D 02 01");
    const Bytes ecNullParams = H("30 0B 06 07 2A 86 48 CE 3D 02 01 05 00");
    const Bytes rsaSha256 = H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00");
    // rv, key and hash belong to KoDerGetAlgIdFromAlgSequence, rv2 and key2 to the two
    // asymmetric-key readers. They differ on an EC key without a named curve: the first succeeds
    // with key 0, the others refuse it.
    struct {
        const Bytes *der;
        u32 rv, key, hash;
        u32 rv2, key2;
    } cases[] = {
        {&p256, KO_R_OK, 0x103, 0, KO_R_OK, 0x103},
        {&sm2, KO_R_OK, 2, 0, KO_R_OK, 2},
        {&ecNoParams, KO_R_OK, 0, 0, KO_R_BAD_DATA, 0},
        {&ecNullParams, KO_R_OK, 0, 0, KO_R_BAD_DATA, 0},
        {&rsaSha256, KO_R_OK, 1, 0x80000003, KO_R_OK, 1},
    };
    for (const auto &c : cases) {
        Tree t(*c.der);
        // Neither start value is an expected result, so a 0 in the table proves that the reader
        // wrote it.
        u32 key = 0xFF, hash = 0xFF;
        EXPECT_EQ(KoDerGetAlgIdFromAlgSequence(t.root, &key, &hash), c.rv) << Hex(*c.der);
        EXPECT_EQ(key, c.key) << Hex(*c.der);
        EXPECT_EQ(hash, c.hash) << Hex(*c.der);
        key = 0;
        EXPECT_EQ(KoDerGetAsymAlgIdFromSequence2(t.root, &key), c.rv2) << Hex(*c.der);
        if (c.rv2 == KO_R_OK) {
            EXPECT_EQ(key, c.key2);
        }
        key = 0;
        EXPECT_EQ(KoDerGetAsymAlgIdFromSequence(c.der->data(), (u32)c.der->size(), &key), c.rv2);
    }
    // The OID inside is well formed; only the outer tag, SET instead of SEQUENCE, is wrong.
    Tree notSeq(H("31 03 06 01 2A"));
    u32 key, hash;
    EXPECT_EQ(KoDerGetAlgIdFromAlgSequence(notSeq.root, &key, &hash), KO_R_BAD_DATA);
    // With the last byte cut off, the outer length claims more than the input holds.
    EXPECT_EQ(KoDerGetAsymAlgIdFromSequence(p256.data(), (u32)p256.size() - 1, &key),
              KO_R_BAD_DATA);
}

// ---- Key usage ----

Bytes Extensions(const Bytes &keyUsageBits, bool critical)
{
    // An extension is its OID, an optional critical flag and an OCTET STRING around the encoded
    // value. Lengths are written as one byte, so each part built here has to stay below 128 bytes.
    const Bytes ku = Cat({H("06 03 55 1D 0F"), critical ? H("01 01 FF") : Bytes(), H("04"),
                          Bytes{(u8)keyUsageBits.size()}, keyUsageBits});
    const Bytes other = H("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"); // basicConstraints
    const Bytes kuSeq = Cat({H("30"), Bytes{(u8)ku.size()}, ku});
    // The other extension comes first, so the reader has to go past one that doesn't match before
    // it finds key usage.
    const Bytes list = Cat({other, kuSeq});
    const Bytes seq = Cat({H("30"), Bytes{(u8)list.size()}, list});
    return Cat({H("A3"), Bytes{(u8)seq.size()}, seq});
}

TEST(Asn1DerRead, KeyUsageBits)
{
    // Bit n of the BIT STRING, counted from the top bit of the first byte, becomes 1 << n in
    // usage. A0 sets bits 0 and 2, giving 0x05; 80 80 sets bits 0 and 8, giving 0x101; 86 sets
    // bits 0, 5 and 6, giving 0x61.
    struct {
        const char *bits;
        u32 usage;
    } cases[] = {
        {"03 02 05 A0", 0x05},
        {"03 03 07 80 80", 0x101},
        {"03 02 07 80", 0x01},
        {"03 02 01 06", 0x60},
        {"03 02 00 FF", 0xFF},
        {"03 01 00", 0x00},
        // More than two content bytes, which some issuers write: trailing
        // zero bytes, or bits past the ninth, are read past as libcrypto
        // reads them.
        {"03 04 05 A0 00 00", 0x05},
        {"03 05 00 86 00 00 00", 0x61},
        {"03 04 07 80 80 00", 0x101},
        {"03 04 00 80 80 80", 0x101},
    };
    for (const auto &c : cases) {
        for (bool critical : {false, true}) {
            Tree t(Extensions(H(c.bits), critical));
            // A start value no case expects, so that the row with usage 0x00 shows the output
            // being written.
            u32 usage = 0xDEAD;
            EXPECT_EQ(KoDerTreeGetKeyUsage(t.root, &usage), KO_R_OK) << c.bits;
            EXPECT_EQ(usage, c.usage) << c.bits;
        }
    }
    // A BIT STRING that claims more than it holds, or has no unused-bits
    // byte, is malformed.
    const char *malformed[] = {"03 03 05 A0", "03 00", "03 02 08 80"};
    u32 usage = 0;
    for (const char *bits : malformed) {
        // Tree expects its own parse to succeed, since the bad bytes sit inside an OCTET STRING.
        // The error must therefore come from the key usage reader, which leaves usage as it was.
        Tree t(Extensions(H(bits), false));
        usage = 0xDEAD;
        EXPECT_EQ(KoDerTreeGetKeyUsage(t.root, &usage), KO_R_BAD_DATA) << bits;
        EXPECT_EQ(usage, 0xDEADu) << bits;
    }
    // No key usage extension, and an empty [3]: success, output untouched.
    Tree none(H("A3 10 30 0E 30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"));
    usage = 0xDEAD;
    EXPECT_EQ(KoDerTreeGetKeyUsage(none.root, &usage), KO_R_OK);
    EXPECT_EQ(usage, 0xDEADu);
    Tree empty(H("A3 00"));
    EXPECT_EQ(KoDerTreeGetKeyUsage(empty.root, &usage), KO_R_OK);
    EXPECT_EQ(usage, 0xDEADu);
    Tree wrongTag(H("A2 00"));
    EXPECT_EQ(KoDerTreeGetKeyUsage(wrongTag.root, &usage), KO_R_BAD_DATA);
    // The extension begins with an INTEGER where its OID belongs, so it is an error and not just
    // an extension to pass over.
    Tree badExt(H("A3 09 30 07 30 05 02 01 01 04 00"));
    EXPECT_EQ(KoDerTreeGetKeyUsage(badExt.root, &usage), KO_R_BAD_DATA);
}

TEST(Asn1DerRead, KeyUsageOfOpensslCertificate)
{
    const Bytes cert = asn1_test::Openssl(
        "req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
        "-subj /CN=K -days 1 -outform DER "
        "-addext keyUsage=critical,digitalSignature,keyCertSign,decipherOnly");
    // Fatal, because the child pointers below are followed without null checks.
    ASSERT_GT(cert.size(), 100u);
    Tree t(cert);
    // tbsCertificate's last child is [3].
    const BlkBerNodeTag *ext = t.root->m_pChild->m_pChild;
    while (ext->m_pNext)
        ext = ext->m_pNext;
    u32 usage = 0;
    ASSERT_EQ(KoDerTreeGetKeyUsage(ext, &usage), KO_R_OK);
    // digitalSignature is bit 0, keyCertSign bit 5 and decipherOnly bit 8, the one that needs a
    // second content byte.
    EXPECT_EQ(usage, 0x01u | 0x20u | 0x100u);
}

// ---- Names ----

std::string Dn(const Bytes &der)
{
    Tree t(der);
    u32 len = 0;
    // The null buffer asks for the size only. An error is returned as text, so callers can check
    // names and failures with the same comparison.
    u32 rv = KoDerTreeGetDnFromSubject(t.root, nullptr, &len);
    if (rv != KO_R_OK)
        return "error " + std::to_string(rv);
    std::string text(len, '\0');
    EXPECT_EQ(KoDerTreeGetDnFromSubject(t.root, &text[0], &len), KO_R_OK);
    // The size counts the terminating NUL, which is dropped here so that the result compares equal
    // to plain text.
    text.resize(len ? len - 1 : 0);
    return text;
}

// Names made by libcrypto in the string types a certificate may carry.
Bytes OpensslName(std::initializer_list<std::pair<const char *, std::pair<int, std::string>>> items)
{
    X509_NAME *name = X509_NAME_new();
    // An MBSTRING type tells libcrypto how the input is encoded and lets it choose the ASN.1 type;
    // a V_ASN1 type is used as given. The size is passed explicitly because BMP and Universal
    // values contain zero bytes.
    for (const auto &item : items)
        X509_NAME_add_entry_by_txt(
            name, item.first, item.second.first,
            reinterpret_cast<const unsigned char *>(item.second.second.data()),
            (int)item.second.second.size(), -1, 0);
    u8 *der = nullptr;
    const int len = i2d_X509_NAME(name, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_NAME_free(name);
    return out;
}

TEST(Asn1DerRead, NamesToText)
{
    const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";
    // Attributes are printed in the order they are encoded, not reversed.
    EXPECT_EQ(Dn(OpensslName({{"CN", {MBSTRING_UTF8, zh}}, {"C", {V_ASN1_PRINTABLESTRING, "CN"}}})),
              "CN=" + zh + ",C=CN");
    // Types with a short name use the one expected here: E, S and G for emailAddress, ST and GN. A
    // type without one is written as OID. and its dotted number.
    EXPECT_EQ(Dn(OpensslName({{"emailAddress", {V_ASN1_IA5STRING, "a@b.c"}},
                              {"2.5.4.99", {V_ASN1_UTF8STRING, "v"}},
                              {"ST", {MBSTRING_UTF8, "x"}},
                              {"GN", {MBSTRING_UTF8, "y"}}})),
              "E=a@b.c,OID.2.5.4.99=v,S=x,G=y");
    // BMPString and UniversalString values come out as UTF-8; a Latin-1
    // T61String byte as its UTF-8 sequence.
    EXPECT_EQ(Dn(OpensslName({{"O", {MBSTRING_BMP, std::string("\x4E\x2D\x00\x41", 4)}},
                              {"OU", {MBSTRING_UNIV, std::string("\x00\x00\x65\x87", 4)}},
                              {"L", {V_ASN1_T61STRING, "\xE9"}}})),
              "O=" + std::string("\xE4\xB8\xAD") + "A,OU=\xE6\x96\x87,L=\xC3\xA9");
    // Multi-valued RDN: attributes of the SET joined by "," in order.
    X509_NAME *multi = X509_NAME_new();
    X509_NAME_add_entry_by_txt(multi, "CN", MBSTRING_UTF8, (const unsigned char *)"a", 1, -1, 0);
    X509_NAME_add_entry_by_txt(multi, "O", MBSTRING_UTF8, (const unsigned char *)"b", 1, -1, 1);
    u8 *der = nullptr;
    int len = i2d_X509_NAME(multi, &der);
    EXPECT_EQ(Dn(Bytes(der, der + len)), "CN=a,O=b");
    OPENSSL_free(der);
    X509_NAME_free(multi);

    // An empty Name (a subject named only in subjectAltName) is the empty text.
    EXPECT_EQ(Dn(H("30 00")), "");
    // An RDN with an empty SET is refused, and so is the next name, whose attribute has a type but
    // no value.
    EXPECT_EQ(Dn(H("30 02 31 00")), "error " + std::to_string(KO_R_BAD_DATA));
    EXPECT_EQ(Dn(H("30 09 31 07 30 05 06 03 55 04 03")), "error " + std::to_string(KO_R_BAD_DATA));
    // Values of types that are no string are "#" and the hexadecimal of
    // their DER (RFC 4514), as libcrypto prints them.
    EXPECT_EQ(Dn(H("30 0C 31 0A 30 08 06 03 55 04 03 02 01 05")), "CN=#020105");
    EXPECT_EQ(Dn(H("30 0D 31 0B 30 09 06 03 55 04 2D 03 02 07 80")), "OID.2.5.4.45=#03020780");
    // For a constructed value the hexadecimal covers the whole element, its own tag and length
    // included.
    EXPECT_EQ(Dn(H("30 0E 31 0C 30 0A 06 03 55 04 03 30 03 02 01 01")), "CN=#3003020101");
    // A string type with malformed content stays refused.
    EXPECT_EQ(Dn(H("30 0C 31 0A 30 08 06 03 55 04 03 1E 01 41")),
              "error " + std::to_string(KO_R_BAD_DATA));
}

TEST(Asn1DerRead, NameTextRoundTrip)
{
    // The result is compared character for character, so this text must already use the spellings,
    // order and separators that the reader prints.
    const std::string text = "CN=Alice,O=Example,C=CN,E=a@b.c,OID.1.2.3.4=x,SERIALNUMBER=42";
    BlkBerNodeTag *name = nullptr;
    ASSERT_EQ(KoDerTreeNewSubjectSequence(text.data(), (u32)text.size(), &name), KO_R_OK);
    u32 len = 0;
    ASSERT_EQ(KoDerTreeGetDnFromSubject(name, nullptr, &len), KO_R_OK);
    EXPECT_EQ(len, text.size() + 1);
    std::string out(len, '\0');
    // Short by just the terminating NUL: still refused, and small then holds the full size.
    u32 small = len - 1;
    EXPECT_EQ(KoDerTreeGetDnFromSubject(name, &out[0], &small), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, len);
    ASSERT_EQ(KoDerTreeGetDnFromSubject(name, &out[0], &len), KO_R_OK);
    // out holds the NUL as part of its length, so it is compared as a C string.
    EXPECT_STREQ(out.c_str(), text.c_str());

    // One attribute at a time, with the two-call size.
    const BlkBerNodeTag *atv = name->m_pChild->m_pChild;
    u32 size = 0;
    // The arguments are the attribute's type node and the value node next to it.
    ASSERT_EQ(MakeX509Name(atv->m_pChild, atv->m_pChild->m_pNext, nullptr, &size), KO_R_OK);
    // Eight characters of CN=Alice and the NUL.
    EXPECT_EQ(size, 9u);
    char item[9];
    ASSERT_EQ(MakeX509Name(atv->m_pChild, atv->m_pChild->m_pNext, item, &size), KO_R_OK);
    EXPECT_STREQ(item, "CN=Alice");
    // This tree was built from text and isn't held by a Tree, so it is released by hand, after the
    // last use of atv.
    KoDerTreeFree(&name);
}

} // namespace
