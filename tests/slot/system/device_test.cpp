// Device-level operations on both models over both transports: the media
// id, random numbers, a raw APDU and the card's answer to reset.
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kUnsupported = 0xE0603001u;

class SystemDevice : public SystemSim {};

INSTANTIATE_TEST_SUITE_P(Keys, SystemDevice, ::testing::ValuesIn(kKeyKinds), KindName);

std::string MediaId(u32 slot, u32 *rv)
{
    u32 n = 0;
    *rv = XSlotGetMediaId(slot, nullptr, &n);
    std::string id(n, '\0');
    if (*rv == 0)
        *rv = XSlotGetMediaId(slot, reinterpret_cast<u8 *>(&id[0]), &n);
    id.resize(*rv == 0 ? n : 0);
    return id;
}

// The media id is the key's serial number (the card's on a FAT key, the
// device's on a GM key); only a GM key lets it be changed.
TEST_P(SystemDevice, MediaIdIsTheSerialAndChangesOnGmOnly)
{
    u32 rv = 0;
    EXPECT_EQ(MediaId(slot, &rv), serial);
    EXPECT_EQ(rv, 0u);
    const std::string next = "MEDIA-" + std::to_string(getpid() % 100000);
    EXPECT_EQ(XSlotChangeMediaId(slot, reinterpret_cast<const u8 *>(next.data()), (u32)next.size()),
              Fat() ? kUnsupported : 0u);
    EXPECT_EQ(MediaId(slot, &rv), Fat() ? serial : next);
    EXPECT_EQ(rv, 0u);
}

// Random numbers of several lengths, longer ones than a GM key hands out in
// one answer among them; no two draws alike.
TEST_P(SystemDevice, RandomNumbers)
{
    std::vector<Bytes> drawn;
    for (u32 len : {1u, 16u, 32u, 300u}) {
        SCOPED_TRACE(len);
        Bytes r(len + 1, 0);
        ASSERT_EQ(XSlotGenRand(slot, r.data(), len), 0u);
        EXPECT_EQ(r[len], 0u) << "written past the length";
        r.resize(len);
        if (len >= 16) {
            EXPECT_NE(r, Bytes(len, 0));
            EXPECT_NE(Bytes(r.end() - 16, r.end()), Bytes(16, 0)) << "tail left empty";
            for (const Bytes &d : drawn)
                EXPECT_NE(Bytes(r.begin(), r.begin() + 16), Bytes(d.begin(), d.begin() + 16));
            drawn.push_back(r);
        }
    }
}

// A raw challenge, in each card OS's own form, answers its random bytes
// without the status word.
TEST_P(SystemDevice, RawApduAnswersItsData)
{
    const Bytes challenge = Fat() ? Bytes{0x00, 0x84, 0x00, 0x00, 0x08}
                                  : Bytes{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
    Bytes resp(64);
    u32 n = (u32)resp.size();
    ASSERT_EQ(XSlotSendApdu(slot, challenge.data(), (u32)challenge.size(), resp.data(), &n), 0u);
    EXPECT_EQ(n, 8u);
}

// The answer to reset is the simulated card's, whichever transport carries
// it, and the same after a second reset.
TEST_P(SystemDevice, AnswerToResetOnEveryTransport)
{
    // T=0 and T=1, then the card OS's historical bytes and the check byte.
    const Bytes history = Fat() ? Bytes{'S', 'i', 'm', 'K', 'e', 'y', 'V', 0x01}
                                : Bytes{'S', 'i', 'm', 'K', 'e', 'y', 'G', 'M'};
    Bytes want = {0x3B, u8(0x80 | history.size()), 0x80, 0x01};
    want.insert(want.end(), history.begin(), history.end());
    u8 tck = 0;
    for (size_t i = 1; i < want.size(); ++i)
        tck ^= want[i];
    want.push_back(tck);
    for (int reset = 0; reset < 2; ++reset) {
        SCOPED_TRACE(reset);
        Bytes atr(64);
        u32 n = (u32)atr.size();
        ASSERT_EQ(XSlotReset(slot, atr.data(), &n), 0u);
        atr.resize(n);
        EXPECT_EQ(atr, want);
    }
    u8 r[8];
    EXPECT_EQ(XSlotGenRand(slot, r, sizeof r), 0u) << "the key works after the resets";
}

} // namespace
