// Pieces of the container and signing code that need no key: the SM2 part
// reordering, the legacy key record, the sign-data parser and the signature
// length.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ko/hash.h"
#include "ko/slot.h"
#include "ko/runtime.h"
#include "ko/xml.h"
#include "slot_cnt_common.h"

namespace {

// Feeds fixed inputs to routines that need no device and compares their full outputs, so each test
// stands alone and can run in any order. Seq supplies the byte pattern: the step of 7 is odd, so
// the first 256 bytes all differ and a misplaced part cannot compare equal by chance. The
// reordering and legacy-key tests go there and back and compare with the start. The parser tests
// run a table of small documents and then one oversized document. Results are checked through
// return codes as well as contents, because some inputs succeed while changing nothing.
std::vector<u8> Seq(u32 n)
{
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; ++i)
        v[i] = (u8)(i * 7 + 1);
    return v;
}

TEST(Sm2Order, MovesC3AndBack)
{
    // The lengths give C2 sizes of 0, 1 and 104 bytes: no message at all, the shortest one, and
    // one longer than C3, where source and target positions overlap.
    for (u32 n : {96u, 97u, 200u}) {
        const std::vector<u8> c123 = Seq(n); // C1 | C2 (n-96) | C3
        u8 *c132 = nullptr;
        // The third argument picks the direction: 1 moves C3 ahead of C2 and 0 moves it back. The
        // result is a new buffer that the caller must release with KoMemFree.
        ASSERT_EQ(ko::slot::Sm2OtherOrder(c123.data(), n, 1, &c132), 0u);
        EXPECT_EQ(memcmp(c132, c123.data(), 64), 0) << n;
        EXPECT_EQ(memcmp(c132 + 64, c123.data() + n - 32, 32), 0) << n;
        EXPECT_EQ(memcmp(c132 + 96, c123.data() + 64, n - 96), 0) << n;
        u8 *back = nullptr;
        ASSERT_EQ(ko::slot::Sm2OtherOrder(c132, n, 0, &back), 0u);
        EXPECT_EQ(std::vector<u8>(back, back + n), c123) << n;
        KoMemFree(reinterpret_cast<void **>(&c132));
        KoMemFree(reinterpret_cast<void **>(&back));
    }
    u8 *none = nullptr;
    // C1 and C3 alone take 64 + 32 = 96 bytes, so 95 cannot hold both and is refused.
    EXPECT_EQ(ko::slot::Sm2OtherOrder(Seq(95).data(), 95, 1, &none), KO_R_SLOT_BAD_ARG);
}

TEST(LegacyKey, RsaFieldsMapBothWays)
{
    // Zero-filled because the round trip ends in a memcmp of the whole record, where fields the
    // test never sets are compared too.
    BlkAsymKey2048Tag legacy{};
    legacy.m_u4AlgId = KO_ASYM_RSA;
    legacy.m_u4ModLen = 256;
    legacy.u.rsa.m_u4ELen = 3;
    memset(legacy.u.rsa.m_u1N, 0xAB, 256);
    memset(legacy.u.rsa.m_u1QInv, 0xCD, 128);
    BlkAsymKeyTag key{};
    ASSERT_EQ(ko::slot::KeyFromLegacy(&legacy, &key), 0u);
    EXPECT_EQ(key.m_u4ModLen, 256u);
    EXPECT_EQ(key.m_u4ELen, 3u);
    // Index 255 is the last byte a 256-byte modulus fills and 256 the first beyond it. Together
    // they show that the number sits at the front of the larger field with zeros after it, not
    // right-aligned. The same holds for the half-length m_u1QInv at 127 and 128.
    EXPECT_EQ(key.m_u1N[255], 0xAB);
    EXPECT_EQ(key.m_u1N[256], 0);
    EXPECT_EQ(key.m_u1QInv[127], 0xCD);
    EXPECT_EQ(key.m_u1QInv[128], 0);
    BlkAsymKey2048Tag back{};
    ASSERT_EQ(ko::slot::KeyToLegacy(&key, &back), 0u);
    EXPECT_EQ(memcmp(&back, &legacy, sizeof back), 0);

    key.m_u4ModLen = 512; // RSA-4096 has no legacy form
    EXPECT_EQ(ko::slot::KeyToLegacy(&key, &back), KO_R_SLOT_BAD_ARG);
    // The length is in bytes, and 257 is one more than the 256 the conversion accepts above.
    legacy.m_u4ModLen = 257;
    EXPECT_EQ(ko::slot::KeyFromLegacy(&legacy, &key), KO_R_SLOT_BAD_ARG);
}

TEST(LegacyKey, Sm2CopiedAndOtherAlgorithmsLeaveTheTarget)
{
    BlkAsymKey2048Tag legacy{};
    legacy.m_u4AlgId = KO_ASYM_SM2;
    legacy.m_u4ModLen = 32;
    const std::vector<u8> xyd = Seq(96);
    memcpy(&legacy.u.sm2, xyd.data(), 96);
    BlkAsymKeyTag key{};
    ASSERT_EQ(ko::slot::KeyFromLegacy(&legacy, &key), 0u);
    // Compares 96 bytes starting at m_u1Sm2X, which runs on past that field, so the SM2 fields
    // must stay adjacent and in the same order in both records.
    EXPECT_EQ(memcmp(key.m_u1Sm2X, xyd.data(), 96), 0);

    // An algorithm that is neither RSA nor SM2 returns 0 yet writes nothing. Callers cannot learn
    // from the return code whether the target was filled; the 0x5A pattern makes any write
    // visible.
    legacy.m_u4AlgId = 0x103;
    BlkAsymKeyTag untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    BlkAsymKeyTag target = untouched;
    EXPECT_EQ(ko::slot::KeyFromLegacy(&legacy, &target), 0u);
    EXPECT_EQ(memcmp(&target, &untouched, sizeof target), 0);
}

// One parser input with its expected result. Type 2 means the text was accepted as display rows
// and type 1 that it was not; a type 2 result may still have an empty display, as with "other
// children only".
struct ParseCase {
    const char *name;
    u32 alg;
    std::string data;
    u32 type;
    i32 charset;
    bool hostIsLength; // else 0
    const char *display;
};

std::string Rows(const std::string &rows) { return "<T><D>" + rows + "</D></T>"; }

const std::string kAmount = Rows("<M><k>Amount:</k><v>100</v></M>");

TEST(SignDataParser, Table)
{
    // Builds 33 separate D groups, each well formed by itself, so the type 1 result comes from
    // their number and not from their content.
    std::string many = "<T>";
    for (int i = 0; i < 33; ++i)
        many += "<D><M><k>a</k><v>b</v></M></D>";
    many += "</T>";
    // The host length equals the input size when the hash is not SM3 and the text was not taken as
    // rows; otherwise it is 0. So kAmount gives 0 under SHA-256 but its full size under SHA-1, for
    // which rows are not parsed.
    const ParseCase cases[] = {
        {"amount sm3", KO_HASH_SM3, kAmount, 2, -1, false, "Amount:100<BR>"},
        {"amount sha1 not parsed", KO_HASH_SHA1, kAmount, 1, -1, true, ""},
        {"amount sha256", KO_HASH_SHA256, kAmount, 2, -1, false, "Amount:100<BR>"},
        {"not xml sm3", KO_HASH_SM3, "hello", 1, -1, false, ""},
        {"not xml sha256", KO_HASH_SHA256, "hello", 1, -1, true, ""},
        {"gbk declared", KO_HASH_SM3, "<?xml version=\"1.0\" encoding=\"GBK\"?>" + kAmount, 2, 1,
         false, "Amount:100<BR>"},
        {"lower-case root", KO_HASH_SM3, "<t><d><m><K>a</K><V>b</V></m></d></t>", 2, -1, false,
         "ab<BR>"},
        {"last k wins, empty v", KO_HASH_SM3, Rows("<M><k>x</k><k>y</k><v/></M>"), 2, -1, false,
         "y<BR>"},
        {"white space kept", KO_HASH_SM3, Rows("<M><k> a  b </k><v>1</v></M>"), 2, -1, false,
         " a  b 1<BR>"},
        {"other children only", KO_HASH_SM3, "<T><X>1</X></T>", 2, -1, false, ""},
        {"no root", KO_HASH_SM3, "<R><D/></R>", 1, -1, false, ""},
        {"no children", KO_HASH_SM3, "<T></T>", 1, -1, false, ""},
        {"33 rows", KO_HASH_SM3, many, 1, -1, false, ""},
        {"empty group", KO_HASH_SM3, "<T><D></D></T>", 1, -1, false, ""},
        {"group child not M", KO_HASH_SM3, Rows("<N><k>a</k><v>b</v></N>"), 1, -1, false, ""},
        {"one cell", KO_HASH_SM3, Rows("<M><k>a</k></M>"), 1, -1, false, ""},
        {"no v", KO_HASH_SM3, Rows("<M><k>a</k><k>b</k></M>"), 1, -1, false, ""},
    };
    for (const ParseCase &c : cases) {
        // A fresh zeroed record for each case, so no field can pass on a value left by the
        // previous one.
        BlkSignDataParseTag out{};
        const u8 *data = reinterpret_cast<const u8 *>(c.data.data());
        ASSERT_EQ(PlatformParseSignDataTypeStd(1, c.alg, data, (u32)c.data.size(), &out), 0u)
            << c.name;
        EXPECT_EQ(out.m_u4DataType, c.type) << c.name;
        EXPECT_EQ(out.m_i4Charset, c.charset) << c.name;
        EXPECT_EQ(out.m_u4HostHashLen, c.hostIsLength ? (u32)c.data.size() : 0u) << c.name;
        EXPECT_STREQ(out.m_szDisplay, c.display) << c.name;
        // The result points at the caller's own bytes, not at a copy, so the input must outlive
        // the parsed record.
        EXPECT_EQ(out.m_pu1Data, data) << c.name;
        EXPECT_EQ(out.m_u4ZaFlag, 1u) << c.name;
        // The user ID is the customary SM2 default of 16 characters. It is read by its length
        // field, and it is set for both data types.
        EXPECT_EQ(std::string(out.m_szUserId, out.m_u4UserIdLen), "1234567812345678") << c.name;
    }
}

TEST(SignDataParser, DisplayIsCutAt2048AndWhiteSpaceSettingRestored)
{
    // Each row displays as 100 + 1 + 4 = 105 characters ("k" run, "v", "<BR>"), so 30 rows need
    // 3150. The cut leaves 2047 plus the terminator: 19 whole rows make 1995, and the 20th stops
    // after 52 characters.
    std::string rows;
    for (int i = 0; i < 30; ++i)
        rows += "<M><k>" + std::string(100, 'k') + "</k><v>v</v></M>";
    const std::string xml = Rows(rows);
    BlkSignDataParseTag out{};
    ASSERT_EQ(PlatformParseSignDataTypeStd(1, KO_HASH_SM3, reinterpret_cast<const u8 *>(xml.data()),
                                           (u32)xml.size(), &out),
              0u);
    EXPECT_EQ(out.m_u4DataType, 2u);
    EXPECT_EQ(strlen(out.m_szDisplay), 2047u);
    // The setting is read without naming a document, so it is shared. The parser keeps blanks
    // inside cells, yet condensing must be on again afterwards. Starting from 0 shows that the
    // getter really wrote the 1.
    u32 condense = 0;
    ASSERT_EQ(KoXmlGetCondenseWhiteSpace(&condense), 0u);
    EXPECT_EQ(condense, 1u);
}

TEST(SignLen, ByAlgorithm)
{
    // RSA signatures are as long as the modulus, 2048 / 8 = 256 bytes. An SM2 signature is two
    // 32-byte numbers, 64 bytes whatever form the key size takes.
    const struct {
        u32 alg, bits, len;
    } cases[] = {{KO_ASYM_RSA, 2048, 256}, {KO_ASYM_RSA, 1024, 128}, {KO_ASYM_SM2, 256, 64}};
    for (const auto &c : cases) {
        u32 len = 0;
        EXPECT_EQ(PlatformGetSignLen(1, c.alg, c.bits, 2, &len), 0u);
        EXPECT_EQ(len, c.len) << c.alg << "/" << c.bits;
    }
}

} // namespace
