// Command encoding in the short and extended forms, and status words as
// result codes.
#include <gtest/gtest.h>

#include "ko/apdu.h"

namespace {

// Takes ints so that the tables can use plain literals; each value is converted to u8 and must lie
// in 0 to 255.
std::vector<u8> Bytes(std::initializer_list<int> v) { return std::vector<u8>(v.begin(), v.end()); }

// One command and its expected encoding. The test puts the four header bytes and the data in
// itself, so head holds only the length bytes before the data, or a Le when there is no data.
struct EncodeCase {
    const char *name;
    size_t dataLen;
    u32 le;
    bool forceExt;
    std::vector<u8> head; // bytes after CLA INS P1 P2, before/without the data
    std::vector<u8> tail; // bytes after the data
};

TEST(ApduType, EncodesTheFormItsLengthsNeed)
{
    // The largest Le of each form is written as zeros: 256 as 00, 65536 as 00 00 00. One length
    // too big for the short form makes both fields extended, so 300 data bytes turn a Le of 16
    // into 00 10. After data the extended Le has two bytes, since the leading 00 already stands
    // before Lc.
    const EncodeCase cases[] = {
        {"case 1", 0, ko::Apdu::kNoLe, false, {}, {}},
        {"case 2 short", 0, 8, false, Bytes({0x08}), {}},
        {"case 2 short Le 256", 0, 256, false, Bytes({0x00}), {}},
        {"case 2 extended", 0, 257, false, Bytes({0x00, 0x01, 0x01}), {}},
        {"case 2 extended Le 65536", 0, 65536, false, Bytes({0x00, 0x00, 0x00}), {}},
        {"case 3 short", 3, ko::Apdu::kNoLe, false, Bytes({0x03}), {}},
        {"case 3 short 255", 255, ko::Apdu::kNoLe, false, Bytes({0xFF}), {}},
        {"case 3 extended 256", 256, ko::Apdu::kNoLe, false, Bytes({0x00, 0x01, 0x00}), {}},
        {"case 4 short", 2, 256, false, Bytes({0x02}), Bytes({0x00})},
        {"case 4 extended by data", 300, 16, false, Bytes({0x00, 0x01, 0x2C}), Bytes({0x00, 0x10})},
        {"case 4 extended by Le", 2, 300, false, Bytes({0x00, 0x00, 0x02}), Bytes({0x01, 0x2C})},
        {"forced extended", 1, ko::Apdu::kNoLe, true, Bytes({0x00, 0x00, 0x01}), {}},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> data(c.dataLen);
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so shifted or
        // dropped data shows in the comparison.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<u8>(i * 7 + 1);
        ko::Apdu a(0x80, 0xCA, 0x01, 0x02);
        a.Append(data.data(), data.size()).Le(c.le).Extended(c.forceExt);
        std::vector<u8> want = Bytes({0x80, 0xCA, 0x01, 0x02});
        want.insert(want.end(), c.head.begin(), c.head.end());
        want.insert(want.end(), data.begin(), data.end());
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(a.Encode(), want);
    }
}

TEST(ApduType, RefusesLengthsNoFormCanState)
{
    // 65536 data bytes are one more than a two-byte Lc can state, and a Le of 65537 is one more
    // than 00 00 can stand for. Encode reports both with an empty vector.
    ko::Apdu big(0x00, 0xD6, 0, 0);
    std::vector<u8> data(65536);
    big.Append(data.data(), data.size());
    EXPECT_FALSE(big.Encodable());
    EXPECT_TRUE(big.Encode().empty());
    ko::Apdu le(0x00, 0xB0, 0, 0);
    le.Le(65537);
    EXPECT_TRUE(le.Encode().empty());
}

// The room a command leaves for more data within a bound on its encoding:
// that much more still fits, one byte more does not (the short form ends at
// 255 data bytes, a Le takes its bytes, a forced extended form its three).
TEST(ApduType, DataRoomIsTheMostThatStillFits)
{
    // Room is maxSize less the header and length bytes: 100 - 4 - 1 = 95 in the short form, 263 -
    // 4 - 3 = 256 in the extended one. With a bound of 260 the room is 255, because a 256th byte
    // also makes Lc two bytes longer and needs 263.
    struct RoomCase {
        const char *name;
        size_t have;
        u32 le;
        bool forceExt;
        size_t maxSize;
        size_t room;
    } cases[] = {
        {"short", 0, ko::Apdu::kNoLe, false, 100, 95},
        {"short with data", 10, ko::Apdu::kNoLe, false, 100, 85},
        {"short with Le", 0, 16, false, 100, 94},
        {"last short length", 0, ko::Apdu::kNoLe, false, 260, 255},
        {"first extended length", 0, ko::Apdu::kNoLe, false, 263, 256},
        {"forced extended", 0, ko::Apdu::kNoLe, true, 3190, 3183},
        {"extended Le", 0, 300, false, 3190, 3181},
        {"largest Lc", 0, ko::Apdu::kNoLe, false, 70000, 65535},
        {"header only", 0, ko::Apdu::kNoLe, false, 5, 0},
        {"full already", 100, ko::Apdu::kNoLe, false, 105, 0},
    };
    for (const RoomCase &c : cases) {
        SCOPED_TRACE(c.name);
        ko::Apdu a(0x80, 0xD6, 0x00, 0x00);
        a.Append(std::vector<u8>(c.have, 1).data(), c.have).Le(c.le).Extended(c.forceExt);
        EXPECT_EQ(c.room, a.DataRoom(c.maxSize));
        ko::Apdu more = a;
        more.Append(std::vector<u8>(c.room, 2).data(), c.room);
        // With no room nothing was appended, so only the check with one more byte applies.
        if (c.room) {
            EXPECT_LE(more.EncodedSize(), c.maxSize);
        }
        // A size of 0 means that no form can hold the command, as when the "largest Lc" case grows
        // from 65535 to 65536 bytes.
        more.Append(3);
        EXPECT_TRUE(more.EncodedSize() == 0 || more.EncodedSize() > c.maxSize);
    }
}

TEST(ApduType, BigEndianFields)
{
    ko::Apdu a(0x80, 0x01, 0, 0);
    // 2 + 4 + 1 appended bytes give the Lc of 7 expected below.
    a.AppendBe16(0x1234).AppendBe32(0xA1B2C3D4).Append(0x55);
    EXPECT_EQ(a.Encode(), Bytes({0x80, 0x01, 0, 0, 7, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0x55}));
}

TEST(ApduType, StatusWordsAndResultCodes)
{
    // A status word sits in the low 16 bits under 0xE0610000, except that 0x9000 maps to 0 and 0
    // maps back to 0x9000.
    struct {
        u16 sw;
        u32 rv;
    } const cases[] = {
        {0x9000, 0}, {0x6982, 0xE0616982u}, {0x63C2, 0xE06163C2u}, {0x6FFF, 0xE0616FFFu}};
    for (const auto &c : cases) {
        EXPECT_EQ(ko::CardResult(c.sw), c.rv);
        EXPECT_EQ(ko::StatusWord(c.rv), c.sw);
        EXPECT_EQ(ko::Sw1(c.rv), c.sw >> 8);
        EXPECT_EQ(ko::Sw2(c.rv), c.sw & 0xFF);
    }
    EXPECT_TRUE(ko::IsCardStatus(0xE0616A82u));
    // Success does not count as a card status, although StatusWord turns 0 into 0x9000. A code
    // with another upper half, such as 0xE0601001, has no status word and gives 0.
    EXPECT_FALSE(ko::IsCardStatus(0));
    EXPECT_FALSE(ko::IsCardStatus(0xE0601001u));
    EXPECT_EQ(ko::StatusWord(0xE0601001u), 0);
}

} // namespace
