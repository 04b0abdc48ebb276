// Base64 (RFC 4648 vectors) and Base58 (Bitcoin alphabet vectors).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>

#include <string>
#include <vector>

#include "ko/base64.h"

namespace {

// Every started group of three bytes takes four characters, plus one for the terminator: four
// input bytes need 4*2+1 = 9. The returned count leaves the terminator out.
std::string Enc64(const std::string &in)
{
    std::vector<char> out(4 * ((in.size() + 2) / 3) + 1);
    const u32 n = KoBase64Encode(reinterpret_cast<const u8 *>(in.data()), (u32)in.size(),
                                 out.data(), (u32)out.size());
    EXPECT_EQ(n, strlen(out.data()));
    return std::string(out.data(), n);
}

std::string Dec64(const std::string &text)
{
    // Rounds up so that unpadded text has room too; the decoder is given no capacity. The fill
    // byte CC makes the check for the final zero meaningful, since a fresh vector would already
    // hold zeros.
    std::vector<u8> out(3 * ((text.size() + 3) / 4) + 1, 0xCC);
    const u32 n = KoBase64Decode(text.data(), (u32)text.size(), out.data());
    EXPECT_EQ(out[n], 0); // terminated
    return std::string(out.begin(), out.begin() + n);
}

TEST(CodecBase64, Rfc4648Vectors)
{
    // The vectors cover one, two and no bytes left over. For "f", the bits 01100110 split into
    // 011001 = 25 (Z) and 10 padded to 100000 = 32 (g), then two pad characters.
    const char *vectors[][2] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                                {"abc", "YWJj"},      {"ab", "YWI="},        {"a", "YQ=="}};
    for (const auto &v : vectors) {
        EXPECT_EQ(Enc64(v[0]), v[1]);
        EXPECT_EQ(Dec64(v[1]), v[0]);
    }
    EXPECT_EQ(Dec64("YWI"), "ab"); // unpadded last group
    EXPECT_EQ(Dec64("YQ"), "a");
    EXPECT_EQ(Dec64("YWJjY"), "abc"); // a lone last character carries no byte
}

TEST(CodecBase64, EncodeChecksRoom)
{
    char out[8];
    // Four characters fit, but the terminator does not. The encoder returns 0 and leaves an empty
    // string instead of cut text.
    EXPECT_EQ(KoBase64Encode(reinterpret_cast<const u8 *>("abc"), 3, out, 4), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(KoBase64Encode(reinterpret_cast<const u8 *>("abc"), 3, out, 5), 4u);
    EXPECT_STREQ(out, "YWJj");
    // Empty input also returns 0, so that value alone does not tell an error from nothing to
    // encode.
    EXPECT_EQ(KoBase64Encode(reinterpret_cast<const u8 *>("abc"), 0, out, 5), 0u);
    EXPECT_EQ(KoBase64Encode(nullptr, 3, out, 5), 0u);
}

TEST(CodecBase64, DecodeRefusesCharactersOutsideTheAlphabet)
{
    u8 out[16];
    // Padding is accepted just at the end of a group that carries a byte: the list has it too
    // early, first, followed by more data, and after a single character.
    for (const char *bad : {"YW J", "YW\nJj", "Y=Jj", "YQ==YWJj", "YQ=a", "=QQQ", "YWJ*", "Y==="}) {
        EXPECT_EQ(KoBase64Decode(bad, (u32)strlen(bad), out), 0u) << bad;
    }
    EXPECT_EQ(KoBase64Decode("", 0, out), 0u);
    EXPECT_EQ(GetB64Char(63), '/');
    EXPECT_EQ(GetB64Char(64), '=');
    EXPECT_EQ(GetB64Index('+'), 62);
    // The pad character has no index, so the decoder must treat it apart from the alphabet,
    // although GetB64Char gives it for 64.
    EXPECT_EQ(GetB64Index('='), -1);
}

// Random lengths against libcrypto's Base64 (no line breaks).
TEST(CodecBase64, MatchesLibcrypto)
{
    // Steps of 7 shift the remainder modulo 3 by one each round, so all padding cases come up.
    for (int len = 1; len < 200; len += 7) {
        std::vector<u8> data(len);
        RAND_bytes(data.data(), len);
        std::vector<char> ours(4 * ((len + 2) / 3) + 1);
        const u32 n = KoBase64Encode(data.data(), len, ours.data(), (u32)ours.size());
        std::vector<unsigned char> theirs(ours.size() + 1);
        const int m = EVP_EncodeBlock(theirs.data(), data.data(), len);
        ASSERT_EQ((int)n, m);
        EXPECT_EQ(memcmp(ours.data(), theirs.data(), n), 0);
        std::vector<u8> back(3 * ((n + 3) / 4) + 1);
        ASSERT_EQ(KoBase64Decode(ours.data(), n, back.data()), (u32)len);
        EXPECT_EQ(memcmp(back.data(), data.data(), len), 0);
    }
}

std::string Enc58(const std::vector<u8> &in)
{
    // Two characters per byte plus two always covers the room the encoder demands, leading zeros
    // included.
    std::vector<char> out(in.size() * 2 + 2);
    u32 size = (u32)out.size();
    EXPECT_EQ(KoBase58Encode(in.data(), (u32)in.size(), out.data(), &size), KO_R_OK);
    // Here the size counts the terminator, unlike the value KoBase64Encode returns.
    EXPECT_EQ(size, strlen(out.data()) + 1);
    return out.data();
}

// The first call, with a null buffer, gives the exact decoded size; the second fills it.
std::vector<u8> Dec58(const std::string &text)
{
    u32 len = 0;
    EXPECT_EQ(KoBase58Decode(text.data(), (u32)text.size(), nullptr, &len), KO_R_OK);
    std::vector<u8> out(len);
    EXPECT_EQ(KoBase58Decode(text.data(), (u32)text.size(), out.data(), &len), KO_R_OK);
    return out;
}

std::vector<u8> Bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

TEST(CodecBase58, PublishedVectors)
{
    // Each leading zero byte becomes one "1", and the rest is a base 58 number: 00 00 01 gives
    // "11" and then "2", the digit for 1. 0x61 = 97 = 1*58+39 gives "2g".
    struct {
        std::vector<u8> in;
        const char *text;
    } vectors[] = {
        {{0x00, 0x00, 0x01}, "112"},
        {Bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
        {Bytes("The quick brown fox jumps over the lazy dog."),
         "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
        {{0x00, 0x00, 0x28, 0x7F, 0xB4, 0xCD}, "11233QC4"},
        {{0x00}, "1"},
        {{0x00, 0x00, 0x00}, "111"},
        {{0x61}, "2g"},
        {{0x62, 0x62, 0x62}, "a3gV"},
        {{0x00, 0xEB, 0x15, 0x23, 0x1D, 0xFC, 0xEB, 0x60, 0x92, 0x58, 0x86, 0xB6, 0x7D,
          0x06, 0x52, 0x99, 0x92, 0x59, 0x15, 0xAE, 0xB1, 0x72, 0xC0, 0x66, 0x47},
         "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(Enc58(v.in), v.text);
        EXPECT_EQ(Dec58(v.text), v.in) << v.text;
    }
}

TEST(CodecBase58, SizeRuleAndErrors)
{
    const u8 in[3] = {0, 0, 1};
    char out[8];
    // z + (length - z) * 138 / 100 + 2 = 2 + 1 + 2 = 5.
    u32 size = 4;
    EXPECT_EQ(KoBase58Encode(in, 3, out, &size), KO_R_BUFFER_TOO_SMALL);
    // The failed call leaves the size as it was and does not report the 5 it wanted.
    EXPECT_EQ(size, 4u);
    size = 5;
    EXPECT_EQ(KoBase58Encode(in, 3, out, &size), KO_R_OK);
    // Three characters and the terminator. Four bytes would have held the result, but the bound is
    // checked, not the final size.
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(out, "112");
    EXPECT_EQ(KoBase58Encode(in, 0, out, &size), KO_R_INVALID_ARG);
    EXPECT_EQ(KoBase58Encode(nullptr, 3, out, &size), KO_R_INVALID_ARG);
    u8 raw[8];
    u32 len = sizeof raw;
    EXPECT_EQ(KoBase58Decode("10OI", 4, raw, &len), KO_R_BAD_DATA);
    EXPECT_EQ(KoBase58Decode("1l", 2, raw, &len), KO_R_BAD_DATA);
    len = 1;
    EXPECT_EQ(KoBase58Decode("112", 3, raw, &len), KO_R_BUFFER_TOO_SMALL);
    // Unlike the encoder, the decoder does report the size it needs.
    EXPECT_EQ(len, 3u);
}

TEST(CodecBase58, RoundTrips)
{
    for (int len = 1; len < 120; len += 3) {
        std::vector<u8> data(len);
        RAND_bytes(data.data(), len);
        // Forces len % 4 leading zeros, from none to three over the rounds, because random data
        // would rarely start with one.
        for (int z = 0; z < len && z < (len % 4); ++z)
            data[z] = 0;
        EXPECT_EQ(Dec58(Enc58(data)), data);
    }
}

} // namespace
