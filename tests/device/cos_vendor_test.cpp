// The vendor command layer over scripted card answers: the exact command
// bytes and the way each goes, the pieces of long transfers, and what the
// layer does with short, inconsistent and oversize answers.
#include <gtest/gtest.h>

#include "cos_vendor_script.h"

namespace ko {
namespace cosv {
// Declared by hand so the tests can call it directly. If the definition's parameters change, this
// line must change with them, or the test program no longer links.
u32 WriteKeyFile(Link &l, u16 fid, const BlkAsymKeyTag *key, bool priv);
}
} // namespace ko

namespace {

using namespace ko::cosv;
using Bytes = std::vector<u8>;

const u32 kMalformed = KO_R_COS_MALFORMED;
const u32 kBadArg = KO_R_COS_BAD_ARG;

// Joins a fixed header to a run of filler bytes. The parentheses in a part matter: Bytes(10, 0) is
// ten zero bytes, while Bytes{10, 0} would be the two bytes 10 and 0.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CosVendorScript, VersionIsAskedOnceAndRetriedOnBusyAnswers)
{
    ScriptLink l;
    l.Answer({}, 0xE0619FFBu);
    l.Answer({}, 0xE0616FFAu);
    l.Answer({0xBD, 0x02, 0x02, 0x05});
    u16 v = 0;
    // One call uses up all three scripted answers: the two busy statuses each cause the command to
    // be sent again, and the third carries the version. Versions travel high byte first, so 513
    // goes out as 02 01 and the answer's 02 05 comes back as 517.
    ASSERT_EQ(0u, GetCosVersion(l, 513, &v));
    EXPECT_EQ(517, v);
    ASSERT_EQ(3u, l.sent.size());
    EXPECT_EQ((Bytes{0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x02, 0x01}), l.sent[0]);
    EXPECT_EQ(0u, GetCosVersion(l, 513, &v)); // from the record
    EXPECT_EQ(3u, l.sent.size());

    // A failed or short answer leaves no record behind to answer "version 0".
    ScriptLink bad;
    // The length byte promises two version bytes but one follows. hasInfo must stay false here,
    // since a set record would make the next call return without asking the card.
    bad.Answer({0xBD, 0x02, 0x02});
    EXPECT_EQ(kMalformed, GetCosVersion(bad, 513, &v));
    EXPECT_FALSE(bad.hasInfo);
}

TEST(CosVendorScript, VersionFromAnExistingRecord)
{
    // A record that holds no version answers without a value: the caller's
    // stays as it was, and the card is not asked.
    struct {
        u16 stored;
        u16 want;
    } cases[] = {{0, 0x1234}, {517, 517}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.stored);
        ScriptLink l;
        l.hasInfo = true;
        l.info.m_u2CosVersion = c.stored;
        // Seeded with a value that neither case stores, so a version of 0 written by mistake would
        // show up as a change from 0x1234.
        u16 v = 0x1234;
        ASSERT_EQ(0u, GetCosVersion(l, 513, &v));
        EXPECT_EQ(c.want, v);
        EXPECT_TRUE(l.sent.empty());
    }
}

TEST(CosVendorScript, CosInformationBlock)
{
    ScriptLink l;
    l.hasInfo = true;
    l.info.m_u2CosVersion = 517;
    // Bytes 7-9 version, 10 flags, 11: usage-word bit 7 and C1||C3||C2 bit 0.
    l.Answer({0xBB, 0x0B, 0x04, 0x00, 0x02, 0x00, 0x07, 1, 2, 3, 0x02, 0x81, 0x09});
    // Two big-endian words follow the tag and length: 00 00 00 01 becomes u4CosValue 1, and 00 03
    // 00 00 becomes u4CosSpace 0x30000.
    l.Answer({0xB3, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00});
    BlkCosInfoTag info;
    // Filled with 0xEE so that a checked field GetCosInfo fails to write cannot pass as a
    // plausible zero.
    memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(0u, GetCosInfo(l, reinterpret_cast<u8 *>(&info)));
    // u1CosFlags combines two answer bytes: byte 10 gives 0x02 and bit 7 of byte 11 (0x81) is
    // added, making 0x82. Bit 0 of the same byte 11 becomes u4Sm2CipherOrder, and byte 12 becomes
    // u4CosParam.
    struct {
        const char *field;
        u32 got, want;
    } fields[] = {
        {"u4InfoRead", info.u4InfoRead, 1},
        {"au1CosVersion[0]", info.au1CosVersion[0], 1},
        {"au1CosVersion[1]", info.au1CosVersion[1], 2},
        {"au1CosVersion[2]", info.au1CosVersion[2], 3},
        {"u1CosFlags", info.u1CosFlags, 0x82},
        {"u4CosValue", info.u4CosValue, 1},
        {"u4CosSpace", info.u4CosSpace, 0x30000},
        {"u4CosParam", info.u4CosParam, 9},
        {"u4Sm2CipherOrder", info.u4Sm2CipherOrder, 1},
    };
    for (auto &f : fields)
        EXPECT_EQ(f.want, f.got) << f.field;
    EXPECT_EQ(kBadArg, GetCosInfo(l, nullptr));
}

TEST(CosVendorScript, DeviceParametersByVersion)
{
    // The request has to reserve as many zero bytes as the card's version answers with: ten up to
    // the 516 tried here, eleven at 517. The command length counts the tag and length bytes too,
    // so it is 0x0C in the first case and 0x0D in the second.
    struct {
        u16 version;
        Bytes command;
    } cases[] = {{516, Cat({{0x80, 0x33, 0, 0, 0x0C, 0xBB, 0x0A}, Bytes(10, 0)})},
                 {517, Cat({{0x80, 0x33, 0, 0, 0x0D, 0xBB, 0x0B}, Bytes(11, 0)})}};
    for (auto &c : cases) {
        ScriptLink l;
        l.hasInfo = true;
        l.info.m_u2CosVersion = c.version;
        // byte 11: C1 ‖ C3 ‖ C2 bit, envelope bit and usage-word bit.
        l.Answer({0xBB, 0x0B, 0x04, 0x00, 0x02, 0x00, 0x07, 1, 2, 3, 0x04, 0x83, 0x09});
        l.Answer({0xB3, 0x08, 0, 0, 0, 1, 0, 3, 0, 0});
        BlkFatCardInfoTag *ci = nullptr;
        ASSERT_EQ(0u, LoadInfo(l, &ci));
        EXPECT_EQ(c.command, l.sent[0]);
        EXPECT_EQ(0x400, ci->m_u2MaxRead);
        EXPECT_EQ(0x200, ci->m_u2MaxWrite);
        EXPECT_EQ(7, ci->m_u1Param6);
        // The fourth byte is byte 10 (0x04) with bit 7 of byte 11 (0x83) merged in, giving 0x84.
        // The other two set bits of 0x83 show up separately: bit 0 in m_u4Param11Bit0 and bit 1 in
        // the link's envelope flag.
        EXPECT_EQ((Bytes{1, 2, 3, 0x84}), Bytes(ci->m_u1Param7, ci->m_u1Param7 + 4));
        EXPECT_EQ(9u, ci->m_u4Param12);
        EXPECT_EQ(1u, ci->m_u4Param11Bit0);
        EXPECT_EQ(1u, ci->m_u4Param2A);
        EXPECT_EQ(0x30000u, ci->m_u4Param2B);
        EXPECT_TRUE(l.envelope);
    }
    // Twelve bytes: byte 12 counts as 5. No room to read: refused.
    ScriptLink l;
    l.hasInfo = true;
    // Indexes run from 0 to 11, so there is no byte 12 to take the value from and the default
    // applies.
    l.Answer({0xBB, 0x0A, 0x04, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0});
    l.Answer({0xB3, 0x08, 0, 0, 0, 1, 0, 3, 0, 0});
    BlkFatCardInfoTag *ci = nullptr;
    ASSERT_EQ(0u, LoadInfo(l, &ci));
    EXPECT_EQ(5u, ci->m_u4Param12);
    ScriptLink zero;
    zero.hasInfo = true;
    // The write maximum is still 0x200 here; it is the zero in bytes 2 and 3, the read maximum,
    // that gets the answer refused.
    zero.Answer({0xBB, 0x0A, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(kMalformed, LoadInfo(zero, &ci));
}

TEST(CosVendorScript, PinInformationForms)
{
    // Which request form is used depends on more than the version: 511 gets the four-byte form and
    // 512 the six-byte one, but product 0xD015 gets the long form at 511 as well. Type 4 is not
    // sent as it stands: it goes out as 0x84 followed by 0x1A.
    struct {
        const char *name;
        u16 version, vid, pid;
        u8 type;
        Bytes command;
    } cases[] = {
        {"short", 511, 0x2F3C, 0xC025, 1, {0x80, 0x33, 0, 0, 0x06, 0xB9, 0x04, 1, 0, 0, 0}},
        {"long", 512, 0x2F3C, 0xC025, 1, {0x80, 0x33, 0, 0, 0x08, 0xB9, 0x06, 1, 0, 0, 0, 0, 0}},
        {"old D015",
         511,
         0x2F3C,
         0xD015,
         2,
         {0x80, 0x33, 0, 0, 0x08, 0xB9, 0x06, 2, 0, 0, 0, 0, 0}},
        {"type 4", 517, 0, 0, 4, {0x80, 0x33, 0, 0, 0x08, 0xB9, 0x06, 0x84, 0x1A, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink l;
        l.Loaded(c.version);
        l.info.m_u2CardVid = c.vid;
        l.info.m_u2CardPid = c.pid;
        // One byte holds both counts: in 0xA7 the low half is the 7 remaining and the high half,
        // 0xA, is the maximum of 10. The byte after it, 3, is the flags value.
        l.Answer({0xB9, 0x06, c.type, 0, 0, 0xA7, 0x03, 0});
        u32 rem = 0, max = 0, flags = 9;
        ASSERT_EQ(0u, GetPinInfo(l, c.type, &rem, &max, &flags));
        EXPECT_EQ(c.command, l.sent[0]);
        EXPECT_EQ(7u, rem);
        EXPECT_EQ(10u, max);
        // Flags are taken from the answer when the long form was sent, whose command is 5 + 8 = 13
        // bytes. After the short form the caller's 9 must survive, even though the scripted answer
        // contains a flags byte.
        EXPECT_EQ(c.command.size() == 13 ? 3u : 9u, flags);
    }
    ScriptLink l;
    l.Loaded();
    // This particular status is turned into success with nothing remaining. The seeded 5 must
    // become 0, while max keeps the caller's 10 because no answer data came with it.
    l.Answer({}, 0xE0616983u);
    u32 rem = 5, max = 10;
    EXPECT_EQ(0u, GetPinInfo(l, 1, &rem, &max, nullptr));
    EXPECT_EQ(0u, rem);
    EXPECT_EQ(10u, max);
    // Five bytes end just before the one that holds the counts, so there is nothing to decode. The
    // null flags pointer is accepted in both calls.
    l.Answer({0xB9, 0x06, 1, 0, 0});
    EXPECT_EQ(kMalformed, GetPinInfo(l, 1, &rem, &max, nullptr));
}

TEST(CosVendorScript, SerialAnswers)
{
    // The length byte decides how much is serial: extra bytes after it are dropped, but a length
    // of zero or one reaching past the end is refused. The 60-byte answer would fit the 64-byte
    // buffer, so the caller's space is not the reason it fails.
    struct {
        const char *name;
        Bytes answer;
        u32 rc;
        Bytes serial;
    } cases[] = {
        {"ok", {0xD1, 3, 'A', 'B', 'C'}, 0, {'A', 'B', 'C'}},
        {"trailing bytes", {0xD1, 2, 'A', 'B', 'C'}, 0, {'A', 'B'}},
        {"two bytes", {0xD1, 0}, kMalformed, {}},
        {"zero length", {0xD1, 0, 'A'}, kMalformed, {}},
        {"length past the answer", {0xD1, 9, 'A', 'B'}, kMalformed, {}},
        {"oversize", Bytes(60, 1), kMalformed, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink l;
        l.Answer(c.answer);
        u8 out[64];
        u32 n = sizeof out;
        EXPECT_EQ(c.rc, GetSnAnswer(l, out, &n));
        // The check runs for the refused answers too: the request is the same whatever comes back.
        EXPECT_EQ(Cat({{0x80, 0x33, 0, 0, 0x0E, 0xD1, 0x0C}, Bytes(12, 0)}), l.sent[0]);
        if (!c.rc) {
            EXPECT_EQ(c.serial, Bytes(out, out + n));
        }
    }
}

TEST(CosVendorScript, TransfersGoInPiecesOfTheCardsSizes)
{
    ScriptLink l;
    l.Loaded(517, 2048, 2048);
    // 5000 bytes at 2048 a piece leave 5000 - 4096 = 904 for the last read, which is the 0x0388 in
    // the third command. The offset travels in P1 P2, so the third piece starts at 0x1000.
    for (u32 n : {2048u, 2048u, 904u})
        l.Answer(Bytes(n, (u8)(n & 0xFF)));
    Bytes out(5000);
    ASSERT_EQ(0u, ReadBinary(l, 0, 5000, out.data()));
    ASSERT_EQ(3u, l.sent.size());
    EXPECT_EQ((Bytes{0x80, 0xB0, 0x00, 0x00, 0x00, 0x08, 0x00}), l.sent[0]);
    EXPECT_EQ((Bytes{0x80, 0xB0, 0x08, 0x00, 0x00, 0x08, 0x00}), l.sent[1]);
    EXPECT_EQ((Bytes{0x80, 0xB0, 0x10, 0x00, 0x00, 0x03, 0x88}), l.sent[2]);

    // A short piece is not success with stale bytes.
    ScriptLink s;
    s.Loaded(517, 16, 16);
    // Ten bytes arrive for a piece of sixteen. Accepting them would leave the last six bytes of
    // the caller's buffer as they were before the read.
    s.Answer(Bytes(10, 1));
    EXPECT_EQ(kMalformed, ReadBinary(s, 0, 16, out.data()));

    ScriptLink w;
    w.Loaded(517, 2048, 2048);
    // The offset has just the 16 bits of P1 P2 to travel in. 0x10000 would wrap to 0 and overwrite
    // the start of the file, so it has to be refused before a command goes out.
    EXPECT_EQ(KO_R_COS_BAD_ARG, UpdateBinary(w, Way::kPlain, out.data(), 0x10000, 1));
    EXPECT_TRUE(w.sent.empty());

    // Hash: every piece, the last with P1 = 8, the digest from it.
    ScriptLink h;
    // The write maximum governs hashing, as the data goes towards the card: 2500 bytes become
    // 1000, 1000 and 500, or 0x03E8 twice and then 0x01F4. Pieces before the last may be answered
    // with no data.
    h.Loaded(517, 1000, 1000);
    h.Answer({});
    h.Answer({});
    h.Answer(Bytes(32, 0xAA));
    u8 digest[64];
    u32 dn = sizeof digest;
    ASSERT_EQ(0u, HashData(h, 0xC5, 1, out.data(), 2500, digest, &dn));
    ASSERT_EQ(3u, h.sent.size());
    EXPECT_EQ((Bytes{0x80, 0xCC, 0x07, 0xC5, 0x00, 0x03, 0xE8}),
              Bytes(h.sent[0].begin(), h.sent[0].begin() + 7));
    EXPECT_EQ((Bytes{0x80, 0xCC, 0x08, 0xC5, 0x00, 0x01, 0xF4}),
              Bytes(h.sent[2].begin(), h.sent[2].begin() + 7));
    EXPECT_EQ(32u, dn);
}

// The pieces of 8,192 bytes each transfer goes in: the smaller of the
// card's maximum and what one exchange of that way carries, every piece but
// the last as long as that.
TEST(CosVendorScript, PiecesAreNoLongerThanOneExchangeCarries)
{
    // The apdu limits cover the whole command, so its 7-byte header comes off first: 3190 leaves
    // 3183 for a plain write and 3168 leaves 3161 for a protected one. A read is held by
    // plainAnswer instead, which counts data alone. Each list adds up to 8,192, so a changed limit
    // means working out the last entry again, for example 8192 - 2 * 3183 = 1826.
    struct Case {
        const char *name;
        u32 plainApdu, plainAnswer, secureApdu, secureAnswer; // the road
        u16 maxRead, maxWrite;                                // the card
        std::vector<u32> reads, writes, secureWrites, ciphers;
    } cases[] = {
        {"CCID, card of 8 KiB",
         3190,
         4110,
         3168,
         4093,
         8192,
         8192,
         {4110, 4082},
         {3183, 3183, 1826},
         {3161, 3161, 1870},
         {3168, 3168, 1856}},
        {"vendor HID, card of 8 KiB",
         4104,
         65536,
         4080,
         4109,
         8192,
         8192,
         {8192},
         {4097, 4095},
         {4073, 4073, 46},
         {4096, 4096}},
        {"CCID, card of 2 KiB",
         3190,
         4110,
         3168,
         4093,
         2048,
         2048,
         {2048, 2048, 2048, 2048},
         {2048, 2048, 2048, 2048},
         {2048, 2048, 2048, 2048},
         {2048, 2048, 2048, 2048}},
        {"CCID, card reads more and writes less",
         3190,
         4110,
         3168,
         4093,
         5000,
         3000,
         {4110, 4082},
         {3000, 3000, 2192},
         {3000, 3000, 2192},
         {2992, 2992, 2208}},
    };
    const u32 n = 8192;
    const Bytes data(n, 0x5A);
    // Offsets in P1 P2 and lengths in the extended Lc or Le of each command.
    auto pieces = [](const ScriptLink &l) {
        std::vector<u32> out;
        for (const Bytes &c : l.sent)
            out.push_back((u32)(c[5] << 8 | c[6]));
        return out;
    };
    // Checks that the pieces neither overlap nor leave gaps: each offset must equal the sum of the
    // lengths before it. Writes of 3183, 3183 and 1826 must start at 0, 3183 and 6366.
    auto offsetsFollow = [](const ScriptLink &l, const std::vector<u32> &lens) {
        u32 at = 0;
        for (size_t i = 0; i < lens.size(); ++i) {
            if ((u32)(l.sent[i][2] << 8 | l.sent[i][3]) != at)
                return false;
            at += lens[i];
        }
        return true;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a fresh link per transfer, so that sent holds the commands of that transfer alone
        // and the pieces can be counted from index 0.
        auto link = [&c](size_t answers, size_t answerLen = 0) {
            ScriptLink l;
            l.Loaded(517, c.maxRead, c.maxWrite);
            l.plainApdu = c.plainApdu;
            l.plainAnswer = c.plainAnswer;
            l.secureApdu = c.secureApdu;
            l.secureAnswer = c.secureAnswer;
            for (size_t i = 0; i < answers; ++i)
                l.Answer(Bytes(answerLen, 0));
            return l;
        };
        // Starts without answers because a read needs each one at the exact length of its piece; a
        // shorter one would fail as malformed.
        ScriptLink r = link(0);
        for (u32 len : c.reads)
            r.Answer(Bytes(len, 0));
        Bytes out(n);
        ASSERT_EQ(0u, ReadBinary(r, 0, n, out.data()));
        EXPECT_EQ(c.reads, pieces(r));
        EXPECT_TRUE(offsetsFollow(r, c.reads));

        ScriptLink w = link(c.writes.size());
        ASSERT_EQ(0u, UpdateBinary(w, Way::kPlain, data.data(), 0, n));
        EXPECT_EQ(c.writes, pieces(w));
        EXPECT_TRUE(offsetsFollow(w, c.writes));

        ScriptLink s = link(c.secureWrites.size());
        ASSERT_EQ(0u, UpdateBinary(s, Way::kSecure, data.data(), 0, n));
        EXPECT_EQ(c.secureWrites, pieces(s));
        EXPECT_TRUE(offsetsFollow(s, c.secureWrites));

        // A hash piece has the header of a write.
        ScriptLink h = link(c.writes.size(), 32);
        u8 digest[64];
        u32 dn = sizeof digest;
        ASSERT_EQ(0u, HashData(h, 0xC5, 1, data.data(), n, digest, &dn));
        EXPECT_EQ(c.writes, pieces(h));

        // Cipher pieces are whole blocks.
        ScriptLink e = link(c.ciphers.size());
        // The piece limit is rounded down to a multiple of 16: 3183 becomes 3168, 4097 becomes
        // 4096 and 3000 becomes 2992. What is cut off moves on to the last piece, so 8192 - 2 *
        // 2992 leaves 2208.
        u32 en = n;
        ASSERT_EQ(0u, SymmData(e, 8, 1, data.data(), n, out.data(), &en));
        EXPECT_EQ(c.ciphers, pieces(e));
    }
}

// A private key file written under secure messaging on a road narrower than
// the file: pieces that fill the longest protected command, the file whole.
TEST(CosVendorScript, KeyWriteOverSecureMessagingAtTheRoadsLimit)
{
    BlkAsymKeyTag key{};
    key.m_u4AlgId = KO_ASYM_RSA;
    key.m_u4ModLen = 256;
    // The order of this array is the order the parts must have in the file. Part k starts at the
    // value k * 50, so two swapped parts or a shifted one would break the comparison at the end.
    u8 *parts[] = {key.m_u1P, key.m_u1Q, key.m_u1Dp, key.m_u1Dq, key.m_u1QInv};
    for (u32 k = 0; k < 5; ++k)
        for (u32 i = 0; i < 128; ++i)
            parts[k][i] = (u8)(k * 50 + i);
    ScriptLink l;
    l.Loaded(517, 8192, 8192);
    // The road is now far narrower than the card's 8192: 300 bytes less the 7-byte header leave
    // 293 of data. Four answers are needed, one for the command that comes before the data and
    // three for the pieces.
    l.secureApdu = 300;
    for (int i = 0; i < 4; ++i)
        l.Answer({});
    ASSERT_EQ(0u, WriteKeyFile(l, 0x9001, &key, true));
    ASSERT_EQ(4u, l.sent.size());
    Bytes file;
    const u32 lens[] = {293, 293, 58}; // 644 bytes: 4 of header and 5 parts of 128
    u32 at = 0;
    for (int i = 0; i < 3; ++i) {
        // sent[0] is the command before the data, hence the i + 1. The file is put together again
        // from what follows each 7-byte header.
        const Bytes &c = l.sent[i + 1];
        EXPECT_EQ(Way::kSecure, l.ways[i + 1]);
        EXPECT_EQ((Bytes{0x80, 0xD6, (u8)(at >> 8), (u8)at, 0x00, (u8)(lens[i] >> 8), (u8)lens[i]}),
                  Bytes(c.begin(), c.begin() + 7));
        // Nothing may follow the data in the plain command, or the bytes gathered in file would
        // include more than the key.
        EXPECT_EQ(7 + lens[i], c.size());
        file.insert(file.end(), c.begin() + 7, c.end());
        at += lens[i];
    }
    EXPECT_EQ(300u, l.sent[1].size());
    ASSERT_EQ(644u, file.size());
    EXPECT_EQ((Bytes{0x85, 0x01, 0x00, 0x00}), Bytes(file.begin(), file.begin() + 4));
    for (u32 i = 0; i < 640; ++i)
        ASSERT_EQ((u8)(i / 128 * 50 + i % 128), file[4 + i]) << i;
}

TEST(CosVendorScript, KeyAnswers)
{
    // The exponent takes four bytes at the end, so the whole is 4 + 256 + 4 = 264. Its leading
    // zero is dropped on parsing, which is why the length below is 3 and the bytes are 1, 0, 1.
    const Bytes rsaPub = Cat({{0x02, 0x01, 0x00, 0x00}, Bytes(256, 0xC3), {0, 1, 0, 1}});
    const Bytes rsaPri = Cat({{0x85, 0x01, 0x00, 0x00}, Bytes(640, 0x11)});
    BlkAsymKeyTag key;
    // 264 bytes: the public key only.
    ASSERT_EQ(0u, ParseGenAnswer(rsaPub, &key));
    EXPECT_EQ(256u, key.m_u4ModLen);
    EXPECT_EQ(3u, key.m_u4ELen);
    EXPECT_EQ((Bytes{1, 0, 1}), Bytes(key.m_u1E, key.m_u1E + 3));
    // key was never initialised, so a zero here shows that parsing clears the private parts when
    // the answer has none. The check must come before the next parse, which fills them.
    EXPECT_EQ(0, key.m_u1P[0]);
    ASSERT_EQ(0u, ParseGenAnswer(Cat({rsaPub, rsaPri}), &key));
    // The last byte of the last private part: it holds 0x11 only if all five parts of 128 bytes
    // were found at their places behind the 264 public bytes.
    EXPECT_EQ(0x11, key.m_u1QInv[127]);

    // RSA lengths of 127 and 513 bytes are refused from the header, with another code than a cut
    // answer gets. ECC headers count bits: 0x0208 is 520 bits, or 65 bytes per coordinate, and all
    // 130 are supplied, so that case fails on the record's capacity and not on missing data.
    // Likewise the 700 bytes are ample for the 0x80 private part; its disagreement with the public
    // 256 is what fails.
    struct {
        const char *name;
        Bytes answer;
        u32 rc;
    } bad[] = {
        {"header only", {0x02, 0x01}, kMalformed},
        {"RSA too short", {0x02, 0x00, 0x7F, 0x00}, KO_R_GENERAL},
        {"RSA too long", {0x02, 0x02, 0x01, 0x00}, KO_R_GENERAL},
        {"RSA cut", Bytes(rsaPub.begin(), rsaPub.end() - 1), kMalformed},
        {"ECC zero bits", {0x00, 0x00, 0x00, 0x01}, kMalformed},
        {"ECC beyond the record", Cat({{0x00, 0x02, 0x08, 0x01}, Bytes(130, 1)}), kMalformed},
        {"ECC cut", Cat({{0x00, 0x01, 0x00, 0x01}, Bytes(63, 1)}), kMalformed},
        {"private part of another size", Cat({rsaPub, {0x85, 0x00, 0x80, 0x00}, Bytes(700, 0x11)}),
         kMalformed},
    };
    for (auto &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, ParseGenAnswer(c.answer, &key));
    }
    // A generation answer goes under secure messaging, with the usage word
    // only where the card takes one.
    ScriptLink l;
    l.Loaded();
    l.info.m_u1Param7[3] = 0x80;
    l.cfg.u4Is1GKey = 1;
    l.Answer(rsaPub);
    ASSERT_EQ(0u, GenKeyPair(l, 0x9000, 0x8000, 0x30, 0x1234, &key));
    // The first two arguments go out high byte first and 0x30 becomes P2. With bit 7 set and
    // u4Is1GKey at 1, the last word sent is 00 05 and not the caller's 0x1234.
    EXPECT_EQ((Bytes{0x80, 0x46, 0x00, 0x30, 0x06, 0x90, 0x00, 0x80, 0x00, 0x00, 0x05}), l.sent[0]);
    EXPECT_EQ(Way::kSecure, l.ways[0]);
}

TEST(CosVendorScript, PrivateKeyFilesGoOnlyUnderSecureMessaging)
{
    BlkAsymKeyTag key{};
    key.m_u4AlgId = KO_ASYM_SM2;
    key.m_u4ModLen = 32;
    // The private and public halves get different fill bytes, so the first byte after the file
    // header tells which half was written.
    memset(key.m_u1Sm2D, 0x5A, 32);
    memset(key.m_u1Sm2X, 0x01, 32);
    for (bool priv : {true, false}) {
        ScriptLink l;
        l.Loaded();
        l.Answer({});
        l.Answer({});
        ASSERT_EQ(0u, WriteKeyFile(l, 0x9000, &key, priv));
        ASSERT_EQ(2u, l.sent.size());
        EXPECT_EQ(Way::kPlain, l.ways[0]);
        EXPECT_EQ(priv ? Way::kSecure : Way::kPlain, l.ways[1]);
        // The length word 01 00 counts bits here: a 32-byte key is 256 bits. In the RSA file
        // header the same two bytes mean 256 bytes.
        EXPECT_EQ(priv ? (Bytes{0x80, 0x01, 0x00, 0x01, 0x5A})
                       : (Bytes{0x00, 0x01, 0x00, 0x01, 0x01}),
                  Bytes(l.sent[1].begin() + 7, l.sent[1].begin() + 12));
        // After the 7-byte command header come 4 bytes of file header, then 32 of private value or
        // 64 for the two public coordinates.
        EXPECT_EQ(7u + (priv ? 36u : 68u), l.sent[1].size());
    }
}

TEST(CosVendorScript, Sm2DecryptionPieces)
{
    // A final call on a fresh state: the size without sending, then one kind 3.
    ScriptLink l;
    l.Loaded(517, 2048, 2048);
    BlkCosSm2DecStateTag st{};
    Bytes ct(300, 7);
    u32 n = 0;
    ASSERT_EQ(0u, AsymDecrypt(l, 0x9000, 1, &st, ct.data(), 300, nullptr, &n));
    // An SM2 ciphertext is longer than its plaintext by the 64-byte point and the 32-byte hash:
    // 300 - 96 = 204.
    EXPECT_EQ(204u, n);
    EXPECT_TRUE(l.sent.empty());
    u8 small[100];
    n = sizeof small;
    // A buffer that is too small is reported with the needed size and must leave st untouched,
    // because the same state is used again below for the real call.
    EXPECT_EQ(KO_R_COS_TOO_SMALL, AsymDecrypt(l, 0x9000, 1, &st, ct.data(), 300, small, &n));
    EXPECT_EQ(204u, n);
    l.Answer(Bytes(204, 0x42));
    Bytes out(204);
    n = 204;
    ASSERT_EQ(0u, AsymDecrypt(l, 0x9000, 1, &st, ct.data(), 300, out.data(), &n));
    ASSERT_EQ(1u, l.sent.size());
    // 0x012E is 302: the 300 ciphertext bytes plus the two of the key's id, which goes behind the
    // data, as the next check shows.
    EXPECT_EQ((Bytes{0x80, 0x34, 0x03, 0x00, 0x00, 0x01, 0x2E}),
              Bytes(l.sent[0].begin(), l.sent[0].begin() + 7));
    EXPECT_EQ((Bytes{0x90, 0x00}), Bytes(l.sent[0].end() - 2, l.sent[0].end()));

    // Part rules fail before anything is sent.
    ScriptLink p;
    p.Loaded();
    Bytes plain;
    EXPECT_EQ(KO_R_COS_NO_LAYOUT, DecryptPart(p, 1, 0, ct.data(), 100, &plain));
    EXPECT_EQ(KO_R_COS_BAD_ARG, DecryptPart(p, 1, 5, ct.data(), 64, &plain));
    // An empty part is success without a command, unlike the two refusals above.
    EXPECT_EQ(0u, DecryptPart(p, 1, 2, ct.data(), 0, &plain));
    EXPECT_TRUE(p.sent.empty());
}

TEST(CosVendorScript, DeviceSignatureAnswers)
{
    // Each entry is a tag, a two-byte length and the value. The unknown tag 0xC9 is stepped over
    // by its length, so the 0xC1 behind it is still found, and a zero-length 0xC2 is valid.
    struct {
        const char *name;
        Bytes answer;
        u32 rc;
    } cases[] = {
        {"all three and another tag",
         {0xC0, 0, 2, 1, 2, 0xC9, 0, 1, 7, 0xC1, 0, 1, 3, 0xC2, 0, 0},
         0},
        {"value larger than its buffer",
         {0xC0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         KO_R_COS_TOO_SMALL},
        {"length past the answer", {0xC1, 0, 5, 1, 2}, kMalformed},
        {"header cut", {0xC0, 0}, kMalformed},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        u8 b0[8] = {}, b1[8] = {}, b2[8] = {};
        // The lengths go in as buffer capacities and come out as the sizes found: 8 becomes 2 for
        // the first value. A nine-byte value therefore does not fit.
        BlkCosDevSignAnsTag ans = {b0, sizeof b0, b1, sizeof b1, b2, sizeof b2};
        EXPECT_EQ(c.rc, ParseDevSignature(c.answer, &ans));
        if (!c.rc) {
            EXPECT_EQ(2, ans.m_u2C0Len);
            EXPECT_EQ(3, b1[0]);
            EXPECT_EQ(0, ans.m_u2C2Len);
        } else {
            EXPECT_EQ(8, ans.m_u2C0Len); // nothing written on failure
        }
    }
}

} // namespace
