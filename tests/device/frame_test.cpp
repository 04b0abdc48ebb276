// Vendor HID frame codec: size coding, round trips of every APDU size, and
// the refusal of malformed or oversized replies.
#include <gtest/gtest.h>

#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"

namespace {

// All frame sizes the coding allows, in order, with their report ids.
std::vector<std::pair<u32, u32>> AllSizes()
{
    std::vector<std::pair<u32, u32>> v;
    for (u32 id = 1; id <= 54; ++id) {
        // The step widens with the id: 8 bytes up to 272 (id 34), 64 up to 528 (id 38), 128 up to
        // 1040 (id 42), then 256 up to 4112 (id 54).
        u32 s = id <= 34   ? id * 8
                : id <= 38 ? 272 + (id - 34) * 64
                : id <= 42 ? 528 + (id - 38) * 128
                           : 1040 + (id - 42) * 256;
        v.push_back({s, id});
    }
    return v;
}

BlkHidConnTag Conn()
{
    // The session id and key are fixed, so a test can play the key's side with the same values.
    BlkHidConnTag c{};
    c.m_u4TokenType = 1;
    c.m_u4SessionId = 0x11223344;
    for (int i = 0; i < 16; ++i)
        c.m_u1SessionKey[i] = (u8)(0xA0 + i);
    return c;
}

// For a valid case, size equals dataLen plus 3 header bytes plus pad; id and pad are expected in
// frame bytes 0 and 1.
struct SizeCase {
    u32 dataLen, size, id, pad;
};

TEST(HidFrameBuild, SizeCoding)
{
    // The cases sit on both sides of the step changes. With 269 data bytes the frame is exactly
    // 272 and needs no pad; with 270 it needs 273, so it moves up to 336 with 63 bytes of pad.
    const SizeCase cases[] = {
        {5, 8, 1, 0},          {6, 16, 2, 7},       {0, 8, 1, 5},        {269, 272, 34, 0},
        {270, 336, 35, 63},    {525, 528, 38, 0},   {526, 656, 39, 127}, {1037, 1040, 42, 0},
        {1038, 1296, 43, 255}, {4109, 4112, 54, 0},
    };
    for (const SizeCase &c : cases) {
        // The buffer starts non-zero, so the zeros checked below must have been written by the
        // builder.
        std::vector<u8> f(KO_HID_FRAME_SIZE, 0xEE);
        EXPECT_EQ(c.size, HidOrvexFrameBuild(f.data(), (u16)c.dataLen)) << c.dataLen;
        EXPECT_EQ(c.id, f[0]) << c.dataLen;
        EXPECT_EQ(c.pad, f[1]) << c.dataLen;
        for (u32 i = c.dataLen + 3; i < c.size; ++i)
            ASSERT_EQ(0, f[i]) << "pad byte " << i;
    }
    // 4110 data bytes and the header make 4113, one more than the largest size. The spare 300
    // bytes keep the input length within the test's own buffer.
    std::vector<u8> f(KO_HID_FRAME_SIZE + 300);
    EXPECT_EQ(0, HidOrvexFrameBuild(f.data(), 4110)); // beyond the frame buffer
}

// Every APDU size from 0 to the largest the frame buffer carries: the request
// frame has the smallest allowed size, and a reply frame of the same data
// plus a status word parses back to the data.
TEST(HidFrameBuild, RoundTripEverySize)
{
    const auto sizes = AllSizes();
    BlkHidConnTag conn = Conn();
    std::vector<u8> frame(KO_HID_FRAME_SIZE), out(KO_HID_FRAME_SIZE);
    for (u32 n = 0; n <= KO_HID_MAX_APDU; ++n) {
        // The sizes are in rising order, so the first one that holds the header and n bytes is the
        // smallest.
        u32 expected = 0;
        for (auto &s : sizes)
            if (s.first >= n + 3) {
                expected = s.first;
                break;
            }
        frame[2] = KO_HID_FT_APDU;
        // The pattern shifts with n, because the buffers are reused and data left from the
        // previous round must not pass for new data.
        for (u32 i = 0; i < n; ++i)
            frame[3 + i] = (u8)(i * 7 + n);
        ASSERT_EQ(expected, HidOrvexFrameBuild(frame.data(), (u16)n)) << n;

        // The request becomes a reply in place: the status word goes right behind the data, over
        // the former padding, and the frame is built again for n + 2 bytes.
        frame[3 + n] = 0x90;
        frame[4 + n] = 0x00;
        u16 size = HidOrvexFrameBuild(frame.data(), (u16)(n + 2));
        ASSERT_NE(0, size) << n;
        u32 len = (u32)out.size();
        ASSERT_EQ(0u, HidOrvexFrameParse(&conn, out.data(), &len, frame.data(), size)) << n;
        // The status word is taken off the answer, so the length comes back as n and not n + 2.
        ASSERT_EQ(n, len);
        for (u32 i = 0; i < n; ++i)
            ASSERT_EQ((u8)(i * 7 + n), out[i]) << n;
    }
}

// Enciphered frames: what the host enciphers, the key's side deciphers with
// the session key; an enciphered reply decodes back to data and status word.
TEST(HidFrameCipher, RoundTrip)
{
    BlkHidConnTag conn = Conn();
    std::vector<u8> frame(KO_HID_FRAME_SIZE), out(KO_HID_FRAME_SIZE), plain(KO_HID_FRAME_SIZE);
    // Each length up to 40 is tried, which covers every remainder modulo the 8-byte block; after
    // that, strides of 61 keep the run short while still changing the remainder.
    for (u32 n = 0; n + 2 <= KO_HID_MAX_APDU; n += (n < 40 ? 1 : 61)) {
        frame[2] = KO_HID_FT_CIPHER;
        // Enciphered data starts at offset 8, behind the 3-byte header, the padding count in byte
        // 3 and the session id in bytes 4 to 7.
        for (u32 i = 0; i < n; ++i)
            frame[8 + i] = (u8)(i + 3);
        frame[8 + n] = 0x62;
        frame[9 + n] = 0x83;
        u16 dataLen = HidOrvexFrameEncrypt(&conn, frame.data(), (u16)(n + 2));
        // Rounds up to whole 8-byte blocks: n = 0 gives 2 bytes padded to 8 with a count of 6, and
        // n = 6 gives exactly 8 with a count of 0.
        const u32 padded = (n + 2 + 7) / 8 * 8;
        ASSERT_EQ(padded + 5, dataLen);
        ASSERT_EQ(padded - (n + 2), frame[3]);
        ASSERT_EQ(0, memcmp(frame.data() + 4, &conn.m_u4SessionId, 4));
        // The key's side: decipher and find the padding method 2 bytes.
        u32 pl = padded;
        ASSERT_EQ(
            0u, KoSymmDecEcb(2, conn.m_u1SessionKey, frame.data() + 8, padded, plain.data(), &pl));
        // A full last block gets no padding at all, so only the count in byte 3 tells the two
        // cases apart.
        if (padded != n + 2) {
            ASSERT_EQ(0x80, plain[n + 2]);
        }
        u16 size = HidOrvexFrameBuild(frame.data(), dataLen);
        u32 len = (u32)out.size();
        // A status word other than 9000 is returned as 0xE061 in the high half and the word in the
        // low half; the data is delivered all the same.
        ASSERT_EQ(0xE0616283u, HidOrvexFrameParse(&conn, out.data(), &len, frame.data(), size))
            << n;
        ASSERT_EQ(n, len);
        for (u32 i = 0; i < n; ++i)
            ASSERT_EQ((u8)(i + 3), out[i]);
    }
}

// The received count is kept apart from the frame's bytes, so that a case can claim less than its
// header promises.
struct BadFrame {
    const char *what;
    std::vector<u8> frame;
    u32 received;
    u32 result;
};

TEST(HidFrameParse, RefusesMalformedReplies)
{
    BlkHidConnTag conn = Conn();
    auto make = [](u8 id, u8 pad, u8 type, u32 total) {
        // At least 16 bytes are allocated, so the session id at bytes 4 to 7 can be written even
        // for the short cases.
        std::vector<u8> f(total > 16 ? total : 16);
        f[0] = id;
        f[1] = pad;
        f[2] = type;
        return f;
    };
    std::vector<u8> wrongSession = make(2, 0, KO_HID_FT_CIPHER, 16);
    // Byte 4 begins the session id. The value also marks this case for the loop below, which must
    // not put the right id in.
    wrongSession[4] = 0x99;
    // The pad limits follow from the sizes: id 34 with pad 8 would have fitted id 33, and id 35
    // with pad 64 would have fitted id 34. The short cases count data as size - 3 - pad: 8 - 3 - 4
    // leaves 1 byte where a status word needs 2, and 16 - 3 - 1 leaves 12, less than the 5 prefix
    // bytes and one cipher block.
    std::vector<BadFrame> cases = {
        {"id 34 with pad 8", make(34, 8, 4, 272), 272, KO_R_CARD_MALFORMED},
        {"id 0", make(0, 0, 4, 16), 16, KO_R_CARD_MALFORMED},
        {"id 35 with pad 64", make(35, 64, 4, 336), 336, KO_R_CARD_MALFORMED},
        {"frame longer than received", make(3, 0, 4, 24), 16, KO_R_CARD_MALFORMED},
        {"too short to hold a header", make(1, 0, 4, 8), 2, KO_R_CARD_MALFORMED},
        {"type 4 without status word", make(1, 4, 4, 8), 8, KO_R_CARD_MALFORMED},
        {"type 0x24 from another session", wrongSession, 16, KO_R_CARD_MALFORMED},
        {"type 0x24 shorter than 13", make(2, 1, KO_HID_FT_CIPHER, 16), 16, KO_R_CARD_MALFORMED},
        {"type 0x20 shorter than 128", make(16, 0, KO_HID_FT_KEYEXCH, 128), 128,
         KO_R_CARD_MALFORMED},
        {"unknown type", make(1, 0, 0x33, 8), 8, KO_R_CARD_SESSION_LOST},
    };
    for (BadFrame &c : cases) {
        // The right session id is filled in so that the length, not the session, is the reason for
        // the refusal.
        if (c.frame[2] == KO_HID_FT_CIPHER && c.frame[4] != 0x99)
            memcpy(c.frame.data() + 4, &conn.m_u4SessionId, 4);
        u8 out[64];
        u32 len = sizeof out;
        EXPECT_EQ(c.result, HidOrvexFrameParse(&conn, out, &len, c.frame.data(), c.received))
            << c.what;
    }
}

TEST(HidFrameParse, CipherPaddingCountBeyondData)
{
    BlkHidConnTag conn = Conn();
    std::vector<u8> frame(KO_HID_FRAME_SIZE);
    frame[2] = KO_HID_FT_CIPHER;
    u16 dataLen = HidOrvexFrameEncrypt(&conn, frame.data(), 8); // 8 bytes, no padding
    frame[3] = 7; // claims 7 padding bytes: nothing left for a status word
    // The count lies outside the enciphered bytes, so changing it leaves the cipher data intact
    // and only the count rule is tested.
    u16 size = HidOrvexFrameBuild(frame.data(), dataLen);
    u32 len = 64;
    u8 out[64];
    EXPECT_EQ(KO_R_CARD_MALFORMED, HidOrvexFrameParse(&conn, out, &len, frame.data(), size));
}

TEST(HidFrameParse, AnswerLongerThanTheBuffer)
{
    BlkHidConnTag conn = Conn();
    std::vector<u8> frame(64);
    frame[2] = KO_HID_FT_APDU;
    for (int i = 0; i < 10; ++i)
        frame[3 + i] = (u8)i;
    // The second status byte, at offset 14, is already zero from the vector.
    frame[13] = 0x90;
    u16 size = HidOrvexFrameBuild(frame.data(), 12);
    u8 out[16] = {};
    u32 len = 5;
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL, HidOrvexFrameParse(&conn, out, &len, frame.data(), size));
    // On a short buffer the length reports the size needed, so a caller can try again with 10
    // bytes.
    EXPECT_EQ(10u, len);
    EXPECT_EQ(0, out[5]) << "nothing written past the stated capacity";
    // A null buffer with length 0 is a size query: it succeeds and gives the same 10.
    len = 0;
    EXPECT_EQ(0u, HidOrvexFrameParse(&conn, nullptr, &len, frame.data(), size));
    EXPECT_EQ(10u, len);
}

} // namespace
