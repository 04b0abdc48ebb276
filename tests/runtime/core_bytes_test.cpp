// Byte helpers, two-call outputs and padding schemes.
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <string.h>

#include <vector>

#include "ko/runtime.h"

using Bytes = std::vector<u8>;

// A refused copy still clears the whole destination, so a caller that overlooks the result finds
// zeros instead of stale bytes. The 0xEE fill before each refusal makes the clearing visible,
// because fresh stack bytes might be zero by chance.
TEST(CoreBytes, MemCpyRefusalsZeroFillTheDestination)
{
    u8 src[4] = {1, 2, 3, 4};
    u8 dst[3];
    EXPECT_EQ(KoMemCpy(nullptr, 0, nullptr, 0), 0u); // length 0 touches nothing
    EXPECT_EQ(KoMemCpy(nullptr, 4, src, 4), KO_R_INVALID_ARG);

    memset(dst, 0xEE, sizeof(dst));
    // The 2 bytes asked for would fit, so the null source alone causes this code. All 3
    // destination bytes are cleared, not just the 2 requested.
    EXPECT_EQ(KoMemCpy(dst, 3, nullptr, 2), KO_R_BAD_DATA);
    EXPECT_EQ(KoMemCmpValue(dst, 0, 3), 0u);

    memset(dst, 0xEE, sizeof(dst));
    // Four bytes do not fit into three, and the copy is refused as a whole rather than cut to what
    // fits.
    EXPECT_EQ(KoMemCpy(dst, 3, src, 4), KO_R_TOO_SMALL);
    EXPECT_EQ(KoMemCmpValue(dst, 0, 3), 0u);

    EXPECT_EQ(KoMemCpy(dst, 3, src, 3), 0u);
    EXPECT_EQ(memcmp(dst, src, 3), 0);

    u8 overlap[6] = {1, 2, 3, 4, 5, 6};
    // Source and destination share indexes 1 to 4. A plain forward byte loop would smear the first
    // byte into 1 1 1 1 1 1, so the expected 1 1 2 3 4 5 needs memmove behaviour.
    EXPECT_EQ(KoMemCpy(overlap + 1, 5, overlap, 5), 0u);
    EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{1, 1, 2, 3, 4, 5}));
    // KoMemCopy answers the other way round from KoMemCpy: 1 means copied and 0 means refused, so
    // the two results must not be tested alike.
    EXPECT_EQ(KoMemCopy(dst, 2, src, 3), 0u);
    EXPECT_EQ(KoMemCopy(dst, 3, src, 3), 1u);
}

// Each step works on the bytes the step before it left behind, so inserting or reordering calls
// changes every expected value after that point.
TEST(CoreBytes, FillsReversalsXorAndInversion)
{
    u8 b[4] = {1, 2, 3, 4};
    KoMemRev(b, 4);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{4, 3, 2, 1}));
    u8 r[4];
    KoMemRevCpy(b, r, 4);
    EXPECT_EQ(Bytes(r, r + 4), (Bytes{1, 2, 3, 4}));
    // The second argument is both operand and result: 4^1, 3^2, 2^3 and 1^4 give 5, 1, 1, 5, while
    // b keeps its bytes.
    KoMemXor(b, r, 4);
    EXPECT_EQ(Bytes(r, r + 4), (Bytes{5, 1, 1, 5}));
    // This is a bitwise complement, not an arithmetic negation: 5 becomes 0xFA, where -5 would be
    // 0xFB. The length of 2 leaves the last two bytes alone.
    KoMemNeg(r, 2);
    EXPECT_EQ(Bytes(r, r + 4), (Bytes{0xFA, 0xFE, 1, 5}));
    KoMemSet(r, 0x3C, 4);
    EXPECT_EQ(KoMemCmpValue(r, 0x3C, 4), 0u);
    EXPECT_EQ(KoMemCmpValue(r, 0x13C, 4), 0u); // low byte only
    EXPECT_EQ(KoMemCmpValue(r, 0x3D, 4), 0xFFFFFFFFu);
    // With no bytes to compare the answer is a match, although the same value fails over 4 bytes
    // just above.
    EXPECT_EQ(KoMemCmpValue(r, 0x3D, 0), 0u);
    // There is no result to check: the call passes by returning, which shows that a null
    // destination is ignored even with a non-zero length.
    KoMemSet(nullptr, 1, 4);
}

// Bytes are reversed in place inside each group of the given width. The returned pointer tells
// three outcomes apart: null for a refusal, the start of the data when nothing needs doing, and
// its end after a conversion.
TEST(CoreBytes, EndianConvert)
{
    u8 six[6] = {1, 2, 3, 4, 5, 6};
    // Six is no multiple of 4. The length is checked before any group is touched, otherwise the
    // first four bytes would already be reversed.
    EXPECT_EQ(KoEndianConvert(six, 4, 6), nullptr);
    EXPECT_EQ(Bytes(six, six + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(KoEndianConvert(six, 0, 6), nullptr);
    EXPECT_EQ(KoEndianConvert(nullptr, 2, 6), nullptr);
    EXPECT_EQ(KoEndianConvert(six, 2, 0), nullptr);
    EXPECT_EQ(KoEndianConvert(six, 1, 6), six);
    EXPECT_EQ(KoEndianConvert(six, 2, 6), six + 6);
    EXPECT_EQ(Bytes(six, six + 6), (Bytes{2, 1, 4, 3, 6, 5}));
    // This starts from the previous result, so the groups 2 1 4 and 3 6 5 become 4 1 2 and 5 6 3.
    EXPECT_EQ(KoEndianConvert(six, 3, 6), six + 6);
    EXPECT_EQ(Bytes(six, six + 6), (Bytes{4, 1, 2, 5, 6, 3}));
}

// Both kinds of path separator become 'A' and the other characters keep their places. The escaped
// backslash is a single character, so five characters go in and five come out, plus the
// terminator.
TEST(CoreBytes, StringReplaceChar)
{
    char out[16];
    KoStringReplaceChar("a/b\\c", out);
    EXPECT_STREQ(out, "aAbAc");
}

// A null output turns the call into a size query. With a real buffer the length is the capacity on
// the way in, and the size needed or written on the way out.
TEST(CoreBytes, TwoCallOutputs)
{
    const u8 src[5] = {1, 2, 3, 4, 5};
    u8 dst[8] = {0};
    u32 len = 0;
    EXPECT_EQ(KoGetReturnData(src, 5, nullptr, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoGetReturnData(src, 5, nullptr, &len), 0u);
    EXPECT_EQ(len, 5u);
    // One byte too few: the length is corrected to the 5 needed, and dst[0] still being 0 shows
    // that no partial copy was made.
    len = 4;
    EXPECT_EQ(KoGetReturnData(src, 5, dst, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(dst[0], 0);
    // The capacity of 8 is overwritten by the 5 bytes written, so a caller that reuses the buffer
    // has to set the length again.
    len = 8;
    EXPECT_EQ(KoGetReturnData(src, 5, dst, &len), 0u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(memcmp(dst, src, 5), 0);

    const u32 words[3] = {7, 8, 9};
    u32 out[3] = {0};
    // The count is in elements, with the element size as the last argument. The refused call
    // raises it from 2 to 3, which is why the next call succeeds without setting it again.
    u32 count = 2;
    EXPECT_EQ(KoGetReturnCount(words, 3, out, &count, 4), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(KoGetReturnCount(words, 3, out, &count, 4), 0u);
    EXPECT_EQ(out[2], 9u);

    char text[8];
    u32 size = 0;
    EXPECT_EQ(KoGetReturnString("abc", 3, nullptr, &size), 0u);
    EXPECT_EQ(size, 4u); // the NUL counted
    // The three characters would fit, but not their terminator.
    size = 3;
    EXPECT_EQ(KoGetReturnString("abc", 3, text, &size), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    memset(text, 'x', sizeof(text));
    // size is still the 4 left by the refused call. The length argument cuts the source to "abc",
    // and the NUL must replace the 'x' at index 3 for the string comparison to stop there.
    EXPECT_EQ(KoGetReturnString("abcdef", 3, text, &size), 0u);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(KoGetReturnString("abc", 3, text, nullptr), KO_R_INVALID_ARG);
}

namespace {

// Runs the size query and then the real call, and checks that both report the same length. A
// failure gives an empty vector, so a caller that must tell it from an empty result reads the code
// through rc.
Bytes Pad(const Bytes &in, u32 type, u32 block, u32 *rc = nullptr)
{
    u32 len = 0;
    u32 r = KoPadding(in.data(), static_cast<u32>(in.size()), type, block, nullptr, &len);
    if (rc)
        *rc = r;
    if (r)
        return {};
    Bytes out(len + 1, 0xEE);
    // The write is expected to succeed although this length starts at 0, so KoPadding does not
    // take it as the capacity. The buffer has to be sized from the query beforehand.
    u32 len2 = 0;
    r = KoPadding(in.data(), static_cast<u32>(in.size()), type, block, out.data(), &len2);
    if (rc)
        *rc = r;
    EXPECT_EQ(len, len2);
    // The spare byte behind the reported length must keep its fill value.
    EXPECT_EQ(out[len], 0xEE) << "wrote past the padded length";
    out.resize(len);
    return out;
}

// Offers as much room as the input has, which suffices because removal cannot lengthen the data.
// *out is assigned on success only, so after a failure it still holds an earlier result.
u32 Unpad(const Bytes &in, u32 type, u32 block, Bytes *out)
{
    Bytes buf(in.size() + 1, 0xEE);
    u32 len = static_cast<u32>(in.size());
    const u32 r =
        KoPaddingRemove(in.data(), static_cast<u32>(in.size()), type, block, buf.data(), &len);
    if (r == 0) {
        buf.resize(len);
        *out = buf;
    }
    return r;
}

// Neighbouring bytes differ, so data shifted by one place does not compare equal. Values wrap
// after 255: Seq(256) ends in 255, 0.
Bytes Seq(size_t n, u8 first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(first + i);
    return b;
}

} // namespace

TEST(CorePadding, Iso7816Style80)
{
    // Input that already fills its blocks gets no padding, yet empty input gets a whole block. For
    // 17 bytes the marker sits at index 17 and 14 zeros follow to reach 32.
    struct Case {
        size_t in;
        size_t out;
    } cases[] = {{16, 16}, {15, 16}, {17, 32}, {0, 16}};
    for (const auto &c : cases) {
        Bytes in = Seq(c.in, 0x11);
        Bytes out = Pad(in, KO_PAD_80, 16);
        ASSERT_EQ(out.size(), c.out) << c.in;
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
        if (c.out > c.in) {
            EXPECT_EQ(out[c.in], 0x80);
            // With 15 bytes in, the marker takes the last place and this compares zero bytes,
            // which counts as a match.
            EXPECT_EQ(KoMemCmpValue(out.data() + c.in + 1, 0, static_cast<u32>(c.out - c.in - 1)),
                      0u);
        }
    }
}

TEST(CorePadding, Remove80)
{
    Bytes out;
    // 13 data bytes, the marker and two zeros make 16. Removal has to look back over the zeros to
    // find the marker.
    Bytes block = Seq(13);
    block.insert(block.end(), {0x80, 0, 0});
    ASSERT_EQ(Unpad(block, KO_PAD_80, 16, &out), 0u);
    EXPECT_EQ(out, Seq(13));

    // Padding adds nothing to whole blocks, so a block whose last non-zero byte is not the marker
    // is taken as unpadded and returned complete.
    Bytes plain = Seq(14);
    plain.insert(plain.end(), {0x12, 0x34});
    ASSERT_EQ(Unpad(plain, KO_PAD_80, 16, &out), 0u);
    EXPECT_EQ(out, plain);

    // An all-zero block has neither a marker nor a final data byte, so it is bad data and not an
    // unpadded block.
    EXPECT_EQ(Unpad(Bytes(16, 0), KO_PAD_80, 16, &out), KO_R_BAD_DATA);
    Bytes tooManyZeros = {0x80};
    tooManyZeros.resize(32, 0); // 31 zeros after the marker, block 8
    EXPECT_EQ(Unpad(tooManyZeros, KO_PAD_80, 8, &out), KO_R_BAD_DATA);
    EXPECT_NE(Unpad(Seq(15), KO_PAD_80, 16, &out), 0u);

    // Two-call: a null output asks for the size, a short one is refused.
    u32 len = 0;
    EXPECT_EQ(KoPaddingRemove(block.data(), 16, KO_PAD_80, 16, nullptr, &len), 0u);
    EXPECT_EQ(len, 13u);
    // One byte less than the 13 needed, so the refusal must also put the required size into len.
    u8 small[12];
    len = sizeof(small);
    EXPECT_EQ(KoPaddingRemove(block.data(), 16, KO_PAD_80, 16, small, &len), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 13u);
}

// Every padding byte holds the number of padding bytes. Input that fills its block gains another
// whole one: 8 bytes become 16 with eight 8s, while 5 bytes get three 3s.
TEST(CorePadding, Pkcs5)
{
    Bytes out = Pad(Seq(8), KO_PAD_PKCS5, 8);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(KoMemCmpValue(out.data() + 8, 8, 8), 0u);
    out = Pad(Seq(5), KO_PAD_PKCS5, 8);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(KoMemCmpValue(out.data() + 5, 3, 3), 0u);

    // The last byte claims 9 padding bytes, more than a block of 8 can hold.
    Bytes bad = Seq(7);
    bad.push_back(9);
    Bytes stripped;
    EXPECT_EQ(Unpad(bad, KO_PAD_PKCS5, 8, &stripped), KO_R_BAD_DATA);
    // The final 3 is a plausible count, but one of the three bytes it covers is 2. All counted
    // bytes must agree, not just the last.
    Bytes mixed = Seq(5);
    mixed.insert(mixed.end(), {3, 2, 3});
    EXPECT_EQ(Unpad(mixed, KO_PAD_PKCS5, 8, &stripped), KO_R_BAD_DATA);
    // A count of 0 is invalid for this block size; it stands for 256 only when the block is 256
    // bytes long.
    Bytes zero(8, 0);
    EXPECT_EQ(Unpad(zero, KO_PAD_PKCS5, 8, &stripped), KO_R_BAD_DATA);
    EXPECT_NE(Unpad(Seq(7), KO_PAD_PKCS5, 8, &stripped), 0u); // not whole blocks
    // A block of 257 could need a count that no single byte can express, so it is refused and Pad
    // returns nothing.
    EXPECT_EQ(Pad(Seq(3), KO_PAD_PKCS5, 257).size(), 0u);

    // A whole 256-byte block of padding is stored as 00 bytes and still
    // comes back off.
    Bytes whole = Pad(Seq(256), KO_PAD_PKCS5, 256);
    ASSERT_EQ(whole.size(), 512u);
    EXPECT_EQ(KoMemCmpValue(whole.data() + 256, 0, 256), 0u);
    ASSERT_EQ(Unpad(whole, KO_PAD_PKCS5, 256, &stripped), 0u);
    EXPECT_EQ(stripped, Seq(256));
}

TEST(CorePadding, Pkcs1BlockTypesAgreeWithOpenSsl)
{
    // Type 1 with the shortest filler: 00 01 00 data.
    Bytes data = Seq(125, 0x40);
    Bytes out = Pad(data, KO_PAD_PKCS1_TYPE1, 128);
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 3));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // 117 is the longest message that leaves 8 filler bytes in a 128-byte block: 128 - 3 - 117 =
    // 8. Type 1 filler is fixed, so whole blocks can be compared; type 2 blocks are checked by
    // letting OpenSSL unpad them.
    for (u32 n : {1u, 20u, 117u}) {
        Bytes in = Seq(n, 0x30);
        Bytes ref(128);
        ASSERT_EQ(RSA_padding_add_PKCS1_type_1(ref.data(), 128, in.data(), static_cast<int>(n)), 1);
        EXPECT_EQ(Pad(in, KO_PAD_PKCS1_TYPE1, 128), ref) << n;

        Bytes t2 = Pad(in, KO_PAD_PKCS1_TYPE2, 128);
        ASSERT_EQ(t2.size(), 128u);
        Bytes back(128);
        // OpenSSL's check takes the block without its leading 00.
        const int got = RSA_padding_check_PKCS1_type_2(back.data(), 128, t2.data() + 1, 127, 128);
        ASSERT_EQ(got, static_cast<int>(n));
        EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
        // The filler starts at index 2 and is 128 - 3 - n bytes long. A zero inside it would be
        // read as the separator and end the padding early.
        EXPECT_EQ(memchr(t2.data() + 2, 0, 128 - 3 - n), nullptr);
    }
#pragma GCC diagnostic pop

    // Type 9 is laid out like type 1 with a different second byte: 16 - 3 - 10 leaves three FF
    // bytes.
    Bytes t9 = Pad(Seq(10), KO_PAD_PKCS1_TYPE9, 16);
    EXPECT_EQ(t9, (Bytes{0, 9, 0xFF, 0xFF, 0xFF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The second byte of the block must match the type asked for. Types 1 and 9 accept short filler,
// and type 1 even none, but type 1 needs at least one byte after the separator.
TEST(CorePadding, Pkcs1Removal)
{
    struct Case {
        Bytes block;
        u32 type;
        u32 rc;
        Bytes rest;
    } cases[] = {
        {{0, 1, 0xFF, 0xFF, 0, 7, 8, 9}, 1, 0, {7, 8, 9}},
        {{0, 1, 0, 1, 2, 3, 4, 5}, 1, 0, {1, 2, 3, 4, 5}},
        {{0, 9, 0xFF, 0, 1, 2, 3, 4}, 9, 0, {1, 2, 3, 4}},
        {{0, 2, 0x55, 0x66, 0, 1, 2, 3}, 2, KO_R_BAD_DATA, {}}, // 2 padding bytes, not 8
        {{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 7}, 1, 0, {7}},
        {{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 1, KO_R_BAD_DATA, {}}, // separator last
        {{0, 1, 0xFF, 0xFE, 0, 1, 2, 3}, 1, KO_R_BAD_DATA, {}},          // not FF, not 00
        {{1, 1, 0xFF, 0xFF, 0, 1, 2, 3}, 1, KO_R_BAD_DATA, {}},
        {{0, 2, 0xFF, 0xFF, 0, 1, 2, 3}, 1, KO_R_BAD_DATA, {}},
        {{0, 2, 1, 2, 3, 4, 5, 6}, 2, KO_R_BAD_DATA, {}}, // no separator
        {{0, 1, 0xFF, 0xFF, 0, 1, 2, 3}, 9, KO_R_BAD_DATA, {}},
    };
    for (const auto &c : cases) {
        Bytes out;
        EXPECT_EQ(Unpad(c.block, c.type, 8, &out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out, c.rest);
        }
    }
    Bytes out;
    EXPECT_NE(Unpad(Bytes{0, 1, 0, 1, 2, 3, 4}, 1, 8, &out), 0u); // length != block
}

// An encryption block carries at least 8 non-zero padding bytes before its
// separator; the message after it may be empty.
TEST(CorePadding, Pkcs1Type2NeedsEightPaddingBytes)
{
    // The tail bytes take their own index as value, 10 or more here, so they can never pass for a
    // separator. With 8 padding bytes and a separator, 11 places are used and 5 message bytes
    // remain.
    auto block = [](u32 padding, bool separator) {
        Bytes b = {0, 2};
        b.insert(b.end(), padding, 0x5A);
        if (separator)
            b.push_back(0);
        while (b.size() < 16)
            b.push_back(static_cast<u8>(b.size()));
        return b;
    };
    struct Case {
        Bytes block;
        u32 rc;
        size_t rest;
    } cases[] = {
        {block(8, true), 0, 5},
        {block(13, true), 0, 0}, // empty message
        {block(7, true), KO_R_BAD_DATA, 0},
        {block(3, true), KO_R_BAD_DATA, 0}, // a zero early in the padding
        {block(14, false), KO_R_BAD_DATA, 0},
    };
    for (const auto &c : cases) {
        Bytes out;
        // The pointer difference prints the row number of a failing case.
        ASSERT_EQ(Unpad(c.block, KO_PAD_PKCS1_TYPE2, 16, &out), c.rc) << &c - cases;
        if (c.rc == 0) {
            EXPECT_EQ(out.size(), c.rest);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), c.block.end() - c.rest));
        }
    }
    // The builder keeps to the same floor: 5 bytes fit a 16-byte block, 6 do not.
    u32 rc = 0;
    // 16 - 3 - 8 leaves room for 5 message bytes.
    EXPECT_EQ(Pad(Seq(5), KO_PAD_PKCS1_TYPE2, 16, &rc).size(), 16u);
    Pad(Seq(6), KO_PAD_PKCS1_TYPE2, 16, &rc);
    EXPECT_EQ(rc, KO_R_INVALID_ARG);
}

// A padded input whose length is no block of the scheme (not the modulus
// length, not whole blocks) is a wrong argument; a wrong padding inside a
// well-sized input is wrong data.
TEST(CorePadding, RemovalOfInputsOfTheWrongLength)
{
    const struct {
        u32 type;
        u32 length;
        u32 blockLen;
        u32 rc;
    } cases[] = {
        {KO_PAD_PKCS1_TYPE1, 15, 16, KO_R_INVALID_ARG},
        {KO_PAD_PKCS1_TYPE1, 17, 16, KO_R_INVALID_ARG},
        {KO_PAD_PKCS1_TYPE2, 15, 16, KO_R_INVALID_ARG},
        {KO_PAD_PKCS1_TYPE9, 24, 16, KO_R_INVALID_ARG},
        {KO_PAD_PKCS5, 15, 8, KO_R_INVALID_ARG},
        {KO_PAD_PKCS5, 7, 8, KO_R_INVALID_ARG},
        {KO_PAD_80, 15, 16, KO_R_INVALID_ARG},
        {KO_PAD_80, 20, 16, KO_R_INVALID_ARG},
        {KO_PAD_PKCS1_TYPE1, 16, 16, KO_R_BAD_DATA}, // right length, no 00 01 in front
        {KO_PAD_PKCS5, 16, 8, KO_R_BAD_DATA},        // right length, last byte 0x5A
    };
    for (const auto &c : cases) {
        // The 0x5A fill is wrong padding for the PKCS#1 and PKCS#5 rows as well, so getting the
        // argument code there shows that the length is judged before the content.
        Bytes in(c.length, 0x5A);
        Bytes out(c.length + 1);
        // Capacity exceeds the input, so no row can fail for lack of room.
        u32 len = static_cast<u32>(out.size());
        EXPECT_EQ(KoPaddingRemove(in.data(), c.length, c.type, c.blockLen, out.data(), &len), c.rc)
            << &c - cases;
    }
}

TEST(CorePadding, ZerosInFront)
{
    EXPECT_EQ(Pad({0x12, 0x34}, KO_PAD_ZERO_LEADING, 4), (Bytes{0, 0, 0x12, 0x34}));
    u32 rc = 0;
    // This scheme fills up to one block only: 5 bytes for a block of 4 are refused, not cut and
    // not extended to 8.
    Pad(Seq(5), KO_PAD_ZERO_LEADING, 4, &rc);
    EXPECT_NE(rc, 0u);
    Bytes out;
    // Every leading zero is stripped, so data that itself began with zeros would come back
    // shorter.
    ASSERT_EQ(Unpad({0, 0, 0x12, 0x34}, KO_PAD_ZERO_LEADING, 4, &out), 0u);
    EXPECT_EQ(out, (Bytes{0x12, 0x34}));
    // Nothing but zeros is valid here and yields an empty result, unlike the all-zero block under
    // KO_PAD_80.
    ASSERT_EQ(Unpad({0, 0, 0, 0}, KO_PAD_ZERO_LEADING, 4, &out), 0u);
    EXPECT_TRUE(out.empty());
}

// Input and output are the same buffer in both directions, so the functions must move the data
// without overwriting bytes they have yet to read.
TEST(CorePadding, InPlaceRoundTripsAndArgumentChecks)
{
    for (u32 type : {0u, 1u, 2u, 5u, 9u, 128u}) {
        // Type 2 needs 8 padding bytes: its block is 32 so that 13 bytes fit.
        const u32 blockLen = type == KO_PAD_PKCS1_TYPE2 ? 32 : 16;
        // 13 bytes in a block of 16 leave 3, just the fixed 00, type and 00 bytes of type 1 with
        // no filler.
        for (u32 n : {1u, 7u, 13u}) {
            Bytes buf(64, 0);
            // Values run from 0x21 to at most 0x2D, so the data holds no zero or 0x80 that a
            // scheme could mistake for its own padding.
            Bytes data = Seq(n, 0x21);
            std::copy(data.begin(), data.end(), buf.begin());
            u32 len = 0;
            ASSERT_EQ(KoPadding(buf.data(), n, type, blockLen, buf.data(), &len), 0u) << type;
            // Removal reads this as the capacity, so it is set to the buffer size and not to the
            // padded length.
            u32 outLen = 64;
            ASSERT_EQ(KoPaddingRemove(buf.data(), len, type, blockLen, buf.data(), &outLen), 0u)
                << type;
            ASSERT_EQ(outLen, n) << type;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin())) << type;
        }
    }
    u8 b[16] = {0};
    u32 len = 0;
    // Each call from here on breaks one rule: null input, zero block length, unknown type (3 and
    // 4), or empty padded input.
    EXPECT_EQ(KoPadding(nullptr, 4, 5, 16, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPadding(b, 4, 5, 0, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPadding(b, 4, 3, 16, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPaddingRemove(b, 0, 5, 16, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPaddingRemove(nullptr, 16, 5, 16, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPaddingRemove(b, 16, 5, 0, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPaddingRemove(b, 16, 4, 16, b, &len), KO_R_INVALID_ARG);
    EXPECT_EQ(KoPadding(b, 0, 1, 16, b, &len), KO_R_INVALID_ARG); // type 1 needs data
    // 14 data bytes and the 3 fixed bytes make 17, one more than the block.
    EXPECT_EQ(KoPadding(b, 14, 1, 16, b, &len), KO_R_INVALID_ARG);
}
