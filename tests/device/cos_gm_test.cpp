// The GM command layer over scripted card answers: exact command bytes of
// the commands whose forms vary, answers parsed, malformed answers refused,
// output conventions, the random loop, the PIN-change MAC (checked with
// OpenSSL) and the sending paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cos_gm_script.h"

using namespace ko;
using namespace ko::gm;

namespace {

// Writes two uppercase digits for each byte with no separators, so expected command strings can be
// compared directly. The three-character buffer holds the two digits and the terminator.
std::string Hex(const Bytes &b)
{
    std::string s;
    char t[3];
    for (u8 c : b) {
        snprintf(t, sizeof t, "%02X", c);
        s += t;
    }
    return s;
}

// Reads digits in pairs, so "C000" gives the bytes C0 and 00. The test i + 1 < h.size() drops an
// odd last digit and copes with an empty string without unsigned wrap-around.
Bytes Unhex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((u8)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

// A packed record's field as a value (gtest binds its arguments by reference).
template <class T>
T V(T x)
{
    return x;
}

// Gives each test a fresh scripted link. The scope takes the link's address, so link must be
// declared before it and is destroyed after it. The length is both input and output: a call reads
// it as the capacity of out and may leave a shorter length or a needed one, which is why tests set
// it again before the calls where capacity matters.
class GmCos : public ::testing::Test {
protected:
    ScriptLink link;
    ScopedLink scope{&link};
    u8 out[4096];
    u32 len = sizeof out;
};

// Four bytes without a terminator, so the length 4 has to be passed with it. In the command
// strings it shows up as 4E414D45.
const u8 kName[] = {'N', 'A', 'M', 'E'};

// ---- Command bytes ----

struct Sent {
    const char *what;
    std::function<u32()> call;
    // Counts the header and the length field too: a label of 32 bytes gives 7 + 32 = 39.
    size_t length;     // bytes of the command
    const char *start; // its first bytes in hexadecimal
};

// Runs each call against dummy answers and compares the last command sent. The call's own result
// is ignored, since 200 zero bytes are not a fitting answer for every command; answers are judged
// in the later tests.
TEST_F(GmCos, CommandBytes)
{
    u8 data[300] = {};
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    cp.m_u4Mode = 1;
    cp.m_u4IvLen = 16;
    cp.m_u4Padding = 1;
    BlkGMFileNameTag fn = {kName};
    FILEATTRIBUTE fa{};
    fa.FileSize = 256;
    u8 ver1 = 1, ver2 = 2;
    BlkAsymKeyTag key{};
    BlkPubKeyTag pubKey{};
    // Two length forms occur. Three bytes (00 and a 16-bit count) put the data at offset 7, one
    // byte puts it at offset 5. The private-key command uses both: 128 data bytes plus 10 of
    // fields and 3 of tag and length make 141, which fits one byte (8D), while 256 data bytes make
    // 269, sent as 00 01 0D. A file offset is split: 0x012345 puts 0001 into the third and fourth
    // header bytes and 2345 into the data.
    const Sent cases[] = {
        {"device information",
         [&] {
             BlkGMDevInfoTag i;
             return GMCosGetDevInfo(1, &i);
         },
         7, "80040000000000"},
        {"label of 32", [&] { return GMCosSetLabel(1, data, 32); }, 39, "80020000000020"},
        {"device key of 16", [&] { return GMCosChangeDevAuthKey(1, 2, data, 16); }, 23,
         "801200FF000010"},
        {"device key of 24, SM1", [&] { return GMCosChangeDevAuthKey(1, 512, data, 24); }, 31,
         "84120000000018"},
        {"device auth SM4 v1", [&] { return GMCosDevAuth(1, 1024, data, 16, &ver1); }, 23,
         "80100002000010"},
        {"device auth SM4 v2", [&] { return GMCosDevAuth(1, 1024, data, 16, &ver2); }, 23,
         "80100000000010"},
        {"file write at 0x012345", [&] { return GMCosFileWrite(1, 1, &fn, 4, 0x012345, data, 2); },
         21, "803A000100000E000123450004"},
        {"file create", [&] { return GMCosFileCreate(1, 0x0102, 0, fa); }, 51, "8030010200002C"},
        {"file create, long name", [&] { return GMCosFileCreate(1, 0x0102, 1, fa); }, 83,
         "8030010200004C"},
        {"file read at 0x20000",
         [&] { return GMCosFileRead(1, 1, &fn, 4, 0x20000, 16, out, &len); }, 19,
         "8038000200000C0001000000100004"},
        {"file information",
         [&] {
             FILEATTRIBUTE f;
             return GMCosFileGetInfo(1, 1, kName, 4, &f);
         },
         11, "803600010000044E414D45"},
        {"fingerprint delete all", [&] { return GMCos_Ex_FpDelete(1, 1, 1, 0xFF); }, 8,
         "80570400030001"},
        {"fingerprint delete 2", [&] { return GMCos_Ex_FpDelete(1, 1, 1, 2); }, 9,
         "8057040104000101"},
        {"fingerprint cancel", [&] { return GMCos_Ex_FpCancel(1); }, 5, "8057050000"},
        {"remote unblock",
         [&] { return GMCos_Ex_UnblockPinRemote(1, 1, 0x80000001u, data, 16, data, 32); }, 68,
         "803B03FF00003DC000040001"},
        {"container name of 64",
         [&] {
             u32 id;
             return GMCosCntCreate(1, 1, data, 64, &id);
         },
         73, "80400000000042"},
        {"private-key use, 128",
         [&] { return GMCos_Ex_RsaPriKeyOperation(1, 1, 2, 2, data, 128, out, &len); }, 146,
         "803300008DED008A0001000200010000"},
        {"private-key use, 256",
         [&] { return GMCos_Ex_RsaPriKeyOperation(1, 1, 2, 1, data, 256, out, &len); }, 276,
         "8033000000010DED010A"},
        {"ECC decryption, 112",
         [&] { return GMCos_Ex_EccDecrypt(1, 1, 2, 1, 32, data, 112, out, &len); }, 134,
         "8033000081ED007E"},
        {"ECC signing of a digest",
         [&] { return GMCosEccSignData(1, 1, 2, 1, nullptr, 0, data, 32, out, &len); }, 43,
         "807402000000240001"},
        {"stream init", [&] { return GMCosEncryptInit(1, 1, 2, 3, &cp); }, 43,
         "80A4000000002400010002000300000402"},
        {"decrypt final without data",
         [&] { return GMCosDecryptFinal(1, 1, 2, 3, nullptr, 0, out, &len); }, 13,
         "80B2000000000600010002"},
        {"agreement data",
         [&] {
             u32 id;
             return GMCosGenerateAgreementDataWithEcc(1, 1, 2, 1024, 0, data, 16, &id, &key);
         },
         35, "8082000000001C"},
        {"vendor SM2 key", [&] { return GMCos_Ex_GenRsaKeyPair(1, 1, 2, 2, 256, &pubKey); }, 15,
         "803300000AEA08000100020000"},
        {"digest init, SHA-256",
         [&] { return GMCosDigestInit(1, 0x80000003u, nullptr, nullptr, 0); }, 7, "80B40003000000"},
        {"set media id of 57", [&] { return GMCos_Ex_SetMediaId(1, data, 57); }, 64,
         "803300003BD039"},
    };
    for (const Sent &c : cases) {
        SCOPED_TRACE(c.what);
        link.sent.clear();
        link.answers.clear();
        // A cached device information record would let GMCosGetDevInfo answer without sending, and
        // the check for a sent command would then fail.
        link.blob.clear();
        // Three answers leave room for calls that send more than one command before the one that
        // is checked.
        for (int i = 0; i < 3; ++i)
            link.Answer(Bytes(200, 0));
        c.call();
        ASSERT_FALSE(link.sent.empty());
        // The last command is the one under test; a call may have sent others before it.
        const Bytes &s = link.sent.back();
        EXPECT_EQ(c.length, s.size());
        EXPECT_EQ(c.start, Hex(s).substr(0, strlen(c.start)));
        // Lc states exactly the bytes that follow.
        if (s.size() > 7 && s[4] == 0 && s[1] != 0x33) {
            // This branch is for the three-byte length form, where s[4] is zero. The one-byte
            // form, as in fingerprint deletion, has its nonzero count in s[4] and is skipped. For
            // the label of 32, s[5] and s[6] are 00 20 and 39 - 7 = 32.
            EXPECT_EQ(s.size() - 7, (size_t)(s[5] << 8 | s[6]));
        }
    }
}

// Arguments outside the accepted range must fail before the card sees anything. Several cases sit
// one step past a length accepted in CommandBytes: label 32 and 33, container name 64 and 65,
// media id 57 and 58. No answers are scripted, so a command that did go out would return the
// transport error instead of the expected code.
TEST_F(GmCos, RefusedBeforeSending)
{
    u8 data[300] = {};
    BlkGMCipherParamTag cp{};
    cp.m_u4AlgId = 1024;
    // The algorithm id is a valid one, so the refusal of this record comes from the padding flag.
    cp.m_u4Padding = 2;
    BlkPubKeyTag pubKey{};
    u8 ver = 0;
    const std::pair<const char *, std::function<u32()>> cases[] = {
        {"label of 33", [&] { return GMCosSetLabel(1, data, 33); }},
        {"device key of 24, id 2", [&] { return GMCosChangeDevAuthKey(1, 2, data, 24); }},
        {"device auth, id 2", [&] { return GMCosDevAuth(1, 2, data, 16, &ver); }},
        {"PIN type 3", [&] { return GMCosGetPinInfo(1, 1, 3, nullptr, nullptr, nullptr); }},
        {"container name of 65",
         [&] {
             u32 id;
             return GMCosCntCreate(1, 1, data, 65, &id);
         }},
        {"media id of 58 (does not fit)", [&] { return GMCos_Ex_SetMediaId(1, data, 58); }},
        {"padding flag 2", [&] { return GMCosEncryptInit(1, 1, 2, 3, &cp); }},
        {"session key, id 2048",
         [&] {
             u32 id;
             return GMCosImportSessionKey(1, 1, 2, 2048, 0, data, 16, &id);
         }},
        {"key pair of 3072", [&] { return GMCos_Ex_GenRsaKeyPair(1, 1, 2, 1, 3072, &pubKey); }},
        {"RSA import, mode 3",
         [&] { return GMCosImportRsaKeyPair(1, 1, 2, 1024, 3, data, 16, 1024, data, 16); }},
        {"alias of 17", [&] { return GMCos_Ex_FpSetAlias(1, 1, 1, 1, data, 17); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        link.sent.clear();
        EXPECT_EQ(KO_R_GMCOS_BAD_ARG, c.second());
        EXPECT_TRUE(link.sent.empty());
    }
    // This call stands outside the table because its refusal has its own code, for the kind of
    // key, rather than the general bad-argument one.
    link.sent.clear();
    EXPECT_EQ(KO_R_GMCOS_KEY_KIND, GMCos_Ex_CntClearKeys(1, 1, 2, 1, 24));
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(GmCos, LcStatesWhatIsSent)
{
    // A 384-byte modulus is 3072 bits, and a 3-byte exponent adds 3 bytes.
    BlkPubKeyTag k{};
    k.m_u4AlgId = KO_ASYM_RSA;
    k.m_u4ModLen = 384;
    k.m_u4ELen = 3;
    u8 sig[384] = {};
    link.Answer({});
    ASSERT_EQ(0u, GMCosExtRsaVerify(1, 1, 0x80000003u, &k, kName, 4, sig, 384));
    // A reference into link.sent lasts until the next command, because recording that one can move
    // the vector's elements. All checks on s therefore come before the second call.
    const Bytes &s = link.sent[0];
    EXPECT_EQ(s.size() - 7, (size_t)(s[5] << 8 | s[6]));
    // The modulus size is sent in bits as the first data field: 384 * 8 = 3072 = 0x0C00.
    EXPECT_EQ("00000C00", Hex(Bytes(s.begin() + 7, s.begin() + 11)));
    // The data adds up to 785 bytes, so the length field must read 03 11. Counting the exponent as
    // four bytes while sending three would break the equality above.
    EXPECT_EQ(7u + 4 + 384 + 3 + 4 + 4 + 2 + 384, s.size());

    // The second agreement step sends no first identifier and does not count one.
    BlkPubKeyTag e{};
    e.m_u4AlgId = KO_ASYM_SM2;
    e.m_u4ModLen = 32;
    const u8 id1[16] = {}, id2[16] = {};
    BlkGMAgreementParamTag p{1024, 0, &e, &e, id1, 16, id2, 16};
    // The key id comes back as four bytes, high byte first.
    link.Answer({0, 0, 0, 5});
    u32 keyId = 0;
    ASSERT_EQ(0u, GMCosGenerateKeyWithEcc(1, 1, 2, 9, &p, &keyId));
    EXPECT_EQ(5u, keyId);
    const Bytes &t = link.sent[1];
    EXPECT_EQ(t.size() - 7, (size_t)(t[5] << 8 | t[6]));
    // Both identifiers are 16 bytes long but the sum has one 16: 8 + 136 + 4 + 16 = 164 data
    // bytes. Counting id1 as well would state 180.
    EXPECT_EQ(7u + 8 + 2 * 68 + 4 + 16, t.size());
}

TEST_F(GmCos, EnvelopeImportLength)
{
    // The cipher bytes follow the record.
    std::vector<u8> buf(sizeof(ENVELOPEDKEYBLOB) + 31);
    ENVELOPEDKEYBLOB &env = *reinterpret_cast<ENVELOPEDKEYBLOB *>(buf.data());
    env.ulSymmAlgID = 0x401;
    env.ulBits = 256;
    env.PubKey.BitLen = 256;
    env.ECCCipherBlob.CipherLen = 32;
    link.Answer({});
    ASSERT_EQ(0u, GMCos_Ex_ImportEccKeyPairEnv(1, 1, 2, 2, 2, &env));
    const Bytes &s = link.sent[0];
    EXPECT_EQ(259u, (u32)(s[5] << 8 | s[6]));
    EXPECT_EQ(7u + 259, s.size());
    EXPECT_EQ(0x07, s[16]); // usage 2, signature key
    EXPECT_EQ(0x82, s[17]);
    // This length counts what follows it to the end of the command: the field ends at offset 22,
    // and 22 + 244 = 266 = 7 + 259.
    EXPECT_EQ(244u, Be32(&s[18]));
}

TEST_F(GmCos, SymAlgCodesAndHashBytes)
{
    // In the accepted pairs the low byte is 1 shifted left by the mode, on top of a base for the
    // algorithm: 1024 with mode 0 gives 0x401, 256 with mode 4 gives 0x200 + 0x10. A pair without
    // a code gives 0, which callers have to treat as unsupported.
    EXPECT_EQ(0x102u, GMCosConvertSymAlgId(512, 1));
    EXPECT_EQ(0x401u, GMCosConvertSymAlgId(1024, 0));
    EXPECT_EQ(0x80000804u, GMCosConvertSymAlgId(8, 2));
    EXPECT_EQ(0x210u, GMCosConvertSymAlgId(256, 4));
    EXPECT_EQ(0u, GMCosConvertSymAlgId(2, 3));
    EXPECT_EQ(0u, GMCosConvertSymAlgId(2048, 0));
    // The hash goes into the fourth header byte. Identifiers without a code of their own, here the
    // first and the last, are sent as 0xFF.
    const std::pair<u32, u8> hashes[] = {{0x80000001u, 0xFF}, {0x80000002u, 2}, {0x80000003u, 3},
                                         {0x80000004u, 4},    {0x80000005u, 5}, {0x80000006u, 1},
                                         {0x80000007u, 0xFF}};
    for (auto h : hashes) {
        // The result is not checked: the answer is there just to let the command go out and be
        // recorded.
        link.Answer(Bytes(4));
        GMCosRsaSignData(1, 1, 2, 1, h.first, kName, 4, out, &len);
        EXPECT_EQ(h.second, link.sent.back()[3]) << std::hex << h.first;
    }
}

TEST_F(GmCos, SplitSignature)
{
    // Each byte holds its own index, so a copy from a wrong offset shows up in the comparison.
    u8 src[128];
    for (int i = 0; i < 128; ++i)
        src[i] = (u8)i;
    u8 dst[64];
    u32 n = sizeof dst;
    // The source has two slots of 64 bytes and each half fills the first 32 bytes of its slot. The
    // output joins bytes 0 to 31 and 64 to 95 without the gap, 64 bytes in all.
    ASSERT_EQ(0u, GMCosSplitSignature(src, 32, dst, &n));
    EXPECT_EQ(64u, n);
    EXPECT_EQ(0, memcmp(dst, src, 32));
    EXPECT_EQ(0, memcmp(dst + 32, src + 64, 32));
    // One byte too little capacity is refused, and n is raised to the needed 64 so that the caller
    // can try again.
    n = 63;
    EXPECT_EQ(KO_R_GMCOS_SIG_TOO_SMALL, GMCosSplitSignature(src, 32, dst, &n));
    EXPECT_EQ(64u, n);
}

// ---- Answers ----

TEST_F(GmCos, DeviceInformationConvertedAndCached)
{
    // 288 bytes fill the whole record; the next test shows that 289 are refused. The numbers are
    // set high byte first, as the card sends them.
    Bytes a(288, 0);
    a[200] = 1, a[201] = 2, a[202] = 3, a[203] = 4;
    a[224] = 0x08, a[225] = 0x00;
    a[226] = 0x00, a[227] = 0x03;
    a[228] = 0x00, a[229] = 0x05;
    a[230] = 0xAA, a[231] = 0xBB;
    a[232] = 0x12, a[233] = 0x34;
    a[234] = 0xCC;
    // The serial number's field is 32 bytes starting at offset 164, and the zeros after "SN-1" end
    // it.
    memcpy(&a[164], "SN-1", 4);
    link.Answer(a);
    BlkGMDevInfoTag info;
    ASSERT_EQ(0u, GMCosGetDevInfo(1, &info));
    // The token model reads these by name: numbers in host order, bytes as sent.
    struct {
        const char *field;
        u32 got, want;
    } fields[] = {
        {"u4AlgSymCap", V(info.u4AlgSymCap), 0x01020304u},
        {"u2MaxBufferSize", V(info.u2MaxBufferSize), 0x800u},
        {"u2PinMode", V(info.u2PinMode), 3u},
        {"u2VerifyMode", V(info.u2VerifyMode), 5u},
        {"u1AppCreateParam1", info.u1AppCreateParam1, 0xAAu},
        {"u1AppCreateParam2", info.u1AppCreateParam2, 0xBBu},
        {"u2AppCreateParam3", V(info.u2AppCreateParam3), 0x1234u},
        {"au1Reserved[0]", info.au1Reserved[0], 0xCCu},
    };
    for (auto &f : fields)
        EXPECT_EQ(f.want, f.got) << f.field;
    ASSERT_EQ(0u, GMCosGetDevInfo(1, &info));
    EXPECT_EQ(1u, link.sent.size()); // the second read is the cached record

    // The serial number through the hook table, with the two-call rule.
    u32 n = 0;
    // A null buffer asks for the length alone. No further answer is scripted here, so the serial
    // number has to come from the cached record.
    ASSERT_EQ(0u, GMCosGetDevSn(1, nullptr, &n));
    EXPECT_EQ(4u, n);
    u8 sn[32];
    n = 2;
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL, GMCosGetDevSn(1, sn, &n));
    EXPECT_EQ(4u, n);
    n = sizeof sn;
    ASSERT_EQ(0u, GMCosGetDevSn(1, sn, &n));
    EXPECT_EQ("SN-1", std::string((char *)sn, n));
    // Writes into the cached record directly and fills the whole field, leaving no zero to stop
    // at. The length must then end at the field's 32 bytes and not run on into the next field.
    memset(link.blob.data() + 164, 'Z', 32);
    n = sizeof sn;
    ASSERT_EQ(0u, GMCosGetDevSn(1, sn, &n));
    EXPECT_EQ(32u, n);
}

TEST_F(GmCos, FailedDeviceInformationIsNotCached)
{
    link.Status(0x6A82);
    BlkGMDevInfoTag info;
    // A card status comes back as a result with 0xE061 in the upper half and the status word in
    // the lower. The cache must stay empty after it, or later reads would take a record the card
    // never gave.
    EXPECT_EQ(0xE0616A82u, GMCosGetDevInfo(1, &info));
    EXPECT_TRUE(link.blob.empty());
    // An answer longer than the record is no record (not a zero one).
    link.Answer(Bytes(289, 1));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGetDevInfo(1, &info));
    EXPECT_TRUE(link.blob.empty());
    BlkGMCntInfoTag cnt;
    // A well-formed container answer has 11 bytes, as in ContainerAndObjectAnswers; 20 must be
    // refused rather than cut to fit.
    link.Answer(Bytes(20, 1));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosCntGetInfo(1, 1, kName, 4, &cnt));
}

TEST_F(GmCos, RandomRoundsBoundedByTheCardMaximum)
{
    // Puts the card's maximum into the cache beforehand, so no device information command is sent
    // and link.sent holds just the random rounds: 16 + 16 + 8 = 40.
    link.Info(16);
    link.Answer(Bytes(16, 1));
    link.Answer(Bytes(16, 2));
    link.Answer(Bytes(8, 3));
    u8 r[40];
    ASSERT_EQ(0u, GMCosGenRandom(1, r, 40));
    ASSERT_EQ(3u, link.sent.size());
    EXPECT_EQ("80500000000010", Hex(link.sent[0]));
    EXPECT_EQ("80500000000008", Hex(link.sent[2]));
    // The last byte carries the third answer's fill value, so the rounds were placed one after
    // another up to the end.
    EXPECT_EQ(3, r[39]);

    // A short round goes on; an empty round or one longer than asked ends.
    const std::pair<const char *, std::vector<Bytes>> cases[] = {
        {"empty round", {Bytes(10, 1), Bytes()}},
        {"longer than asked", {Bytes(17, 1)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Removes what the previous case left unread; a leftover answer would be taken as this
        // case's first round.
        link.answers.clear();
        for (const Bytes &b : c.second)
            link.Answer(b);
        // After the 10-byte round 30 bytes remain and the loop asks again. The empty round that
        // follows must end it with an error, since going on without progress would not finish. In
        // the other case 17 bytes answer a request for 16.
        EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGenRandomSm(1, r, 40));
    }
    EXPECT_EQ(Way::kSecure, link.ways.back());
}

// A card that gives more random bytes per request than one answer carries:
// each round asks no more than the road brings back (and the command's
// answer buffer of 4,096 bytes holds), every round but the last that much.
TEST_F(GmCos, RandomRoundsAlsoFitOneAnswer)
{
    struct Case {
        const char *name;
        Way way;
        u16 cardMax;
        u32 plainAnswer, secureAnswer;
        // Each list adds up to 9,000, for example 4093 + 4093 + 814. The smallest of the card's
        // maximum, the way's answer limit and the 4,096-byte buffer sets the full rounds.
        std::vector<u32> asks; // for 9,000 bytes
    } cases[] = {
        {"plain, answer buffer", Way::kPlain, 8192, 4110, 4093, {4096, 4096, 808}},
        {"secure messaging", Way::kSecure, 8192, 4110, 4093, {4093, 4093, 814}},
        {"plain, narrow road", Way::kPlain, 8192, 3000, 4093, {3000, 3000, 3000}},
        {"card below the road", Way::kSecure, 2048, 4110, 4093, {2048, 2048, 2048, 2048, 808}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink l;
        // Installs a link of its own for each case, over the fixture's, so the cache, the limits
        // and the list of sent commands start afresh.
        ScopedLink inner(&l);
        l.Info(c.cardMax);
        l.plainAnswer = c.plainAnswer;
        l.secureAnswer = c.secureAnswer;
        // The answers have exactly the expected sizes. A smaller request would meet an answer
        // longer than asked and be refused, and a larger one would show up in the list of asks.
        for (u32 n : c.asks)
            l.Answer(Bytes(n, 7));
        Bytes r(9000);
        ASSERT_EQ(0u, c.way == Way::kPlain ? GMCosGenRandom(1, r.data(), 9000)
                                           : GMCosGenRandomSm(1, r.data(), 9000));
        std::vector<u32> asks;
        // The requested count stands in the sixth and seventh bytes of the command, high byte
        // first: 808 is sent as 03 28.
        for (const Bytes &cmd : l.sent)
            asks.push_back((u32)(cmd[5] << 8 | cmd[6]));
        EXPECT_EQ(c.asks, asks);
        EXPECT_EQ(c.way, l.ways.back());
    }
}

// The piece of a transfer cut into commands: the card's maximum while one
// exchange carries it, else what one exchange and the command's buffers
// (4,096 bytes each way) take after the command's other bytes (header, three
// length bytes, fields, name). Learning it sends nothing; a command of that
// piece keeps to the bound, and fills it when the road set the piece.
TEST_F(GmCos, PieceSizeKeepsToTheRoad)
{
    constexpr u32 kRead = GMCOS_PIECE_FILE_READ, kWrite = GMCOS_PIECE_FILE_WRITE,
                  kCipher = GMCOS_PIECE_CIPHER_UPDATE, kMac = GMCOS_PIECE_MAC_UPDATE;
    struct Case {
        const char *name;
        u32 kind, nameLen, cardMax;
        u32 apdu, answer; // what one plain exchange carries
        // For a write with a name of 32, an exchange of 3,190 bytes loses 7 for the header and
        // length and 40 for four two-byte fields and the name. That leaves 3,143, below the card's
        // 8,151. The same write with a name of 4 gains 28 bytes and takes 3,171.
        u32 piece;
    } cases[] = {
        {"read, card within the road", kRead, 4, 256, 3190, 4110, 256},
        {"read, answer buffer", kRead, 4, 8192, 3190, 4110, 4096},
        {"read, narrow answer", kRead, 4, 8192, 4112, 3000, 3000},
        {"write, card within the road", kWrite, 32, 215, 3190, 4110, 215},
        {"write over CCID, name of 32", kWrite, 32, 8151, 3190, 4110, 3190 - 7 - 40},
        {"write over CCID, name of 4", kWrite, 4, 8151, 3190, 4110, 3190 - 7 - 12},
        {"write, command buffer", kWrite, 32, 8151, 4112, 4110, 4096 - 7 - 40},
        {"cipher, card within the road", kCipher, 0, 224, 3190, 4110, 224},
        {"cipher over CCID", kCipher, 0, 8160, 3190, 4110, 3190 - 7 - 6},
        {"cipher, narrow answer", kCipher, 0, 8160, 4112, 3000, 3000},
        {"mac, answer not counted", kMac, 0, 8160, 4112, 3000, 4096 - 7 - 6},
    };
    // As large as the command buffer, so it covers the data of every piece sent below.
    const Bytes data(4096, 0x5C);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink l;
        ScopedLink inner(&l);
        l.plainApdu = c.apdu;
        l.plainAnswer = c.answer;
        u32 piece = 0;
        ASSERT_EQ(0u, GMCosGetPieceSize(1, c.kind, c.nameLen, c.cardMax, &piece));
        EXPECT_EQ(c.piece, piece);
        EXPECT_TRUE(l.sent.empty());
        // A read's piece limits the answer, not the command, so filling the command proves nothing
        // for it.
        if (c.kind == kRead)
            continue;
        const Bytes name(c.nameLen, 'n');
        const BlkGMFileNameTag fn = {name.data()};
        u8 back[4096];
        u32 backLen = sizeof back;
        // A cipher update returns as many bytes as it was given, while a write and a MAC update
        // answer with a status alone.
        l.Answer(c.kind == kCipher ? Bytes(piece, 1) : Bytes());
        ASSERT_EQ(0u, c.kind == kWrite
                          ? GMCosFileWrite(1, 1, &fn, c.nameLen, 0, data.data(), (u16)piece)
                      : c.kind == kCipher
                          ? GMCosEncryptUpdate(1, 1, 1, 1, data.data(), piece, back, &backLen)
                          : GMCosMacUpdate(1, 1, 1, 1, data.data(), piece));
        // One command is limited by the exchange and by the 4,096-byte command buffer, whichever
        // is smaller.
        const size_t bound = std::min<u32>(c.apdu, 4096);
        ASSERT_EQ(1u, l.sent.size());
        // A piece below the card's maximum was cut by the road, so its command must fill the bound
        // exactly. The exception is a cipher piece cut by the answer limit: 3,000 bytes of data
        // make a command of 3,013, well below 4,096.
        if (piece < c.cardMax && (c.kind != kCipher || piece < c.answer)) {
            EXPECT_EQ(bound, l.sent[0].size());
        } else {
            // Here the card or the answer limit set the piece, so the command may be shorter but
            // must not exceed the bound. A write of 215 bytes with a name of 32 makes 262.
            EXPECT_GE(bound, l.sent[0].size());
        }
    }

    // Each entry has one reason for refusal. A name of 0x10000 bytes does not fit its two-byte
    // length field, and an exchange of 47 bytes is used up by the header, length, fields and name
    // before the first data byte.
    const struct {
        const char *name;
        u32 kind, nameLen, cardMax, apdu;
    } refused[] = {
        {"unknown kind", 0, 0, 256, 3190},
        {"kind past the last", kMac + 1, 0, 256, 3190},
        {"name longer than its length field", kWrite, 0x10000, 256, 3190},
        {"card takes nothing", kRead, 4, 0, 3190},
        {"no room for one byte", kWrite, 32, 256, 4 + 3 + 40},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        ScriptLink l;
        ScopedLink inner(&l);
        l.plainApdu = r.apdu;
        u32 piece = 7;
        EXPECT_EQ(KO_R_GMCOS_BAD_ARG, GMCosGetPieceSize(1, r.kind, r.nameLen, r.cardMax, &piece));
        EXPECT_TRUE(l.sent.empty());
    }
    EXPECT_EQ(KO_R_GMCOS_BAD_ARG, GMCosGetPieceSize(1, kRead, 4, 256, nullptr));
}

TEST_F(GmCos, RemoteAuthorisationAnswer)
{
    // The answer is C0, a two-byte length n and n bytes, then C1, a two-byte length and its value.
    // Each entry breaks one part of that.
    const std::pair<const char *, Bytes> bad[] = {
        {"starts with C1", Unhex("C100020102C10084")},
        {"too short", Unhex("C000")},
        {"n beyond the answer",
         [] {
             // Resized to 140 bytes, the length of the good answer below, so that only n = 255 is
             // wrong: it would reach past the end.
             Bytes b = Unhex("C000FF0102C10084");
             b.resize(140);
             return b;
         }()},
        {"second tag missing",
         [] {
             Bytes b = Unhex("C000020102C20084");
             b.resize(141);
             return b;
         }()},
    };
    u8 second[64];
    for (const auto &c : bad) {
        SCOPED_TRACE(c.first);
        link.Answer(c.second);
        // The previous call may have changed the length, and a small value left over would fail
        // for capacity instead of for the answer's form.
        len = sizeof out;
        EXPECT_EQ(KO_R_GMCOS_MALFORMED,
                  GMCos_Ex_GetRemoteAuthParam(1, 1, kName, 4, out, &len, second));
    }
    // Builds 140 bytes: 8 up to the end of the C1 length, then 132 (0x84) of value. The 64 counted
    // bytes start 4 into that value, and these are what the second output must receive, so
    // second[63] is 63.
    Bytes good = Unhex("C000020102C10084");
    good.resize(8 + 4, 0);
    for (int i = 0; i < 64; ++i)
        good.push_back((u8)i);
    good.resize(8 + 132, 0);
    link.Answer(good);
    len = sizeof out;
    ASSERT_EQ(0u, GMCos_Ex_GetRemoteAuthParam(1, 1, kName, 4, out, &len, second));
    EXPECT_EQ(2u, len);
    EXPECT_EQ(63, second[63]);
    EXPECT_EQ(Way::kSecure, link.ways.back());
}

TEST_F(GmCos, ApplicationAnswers)
{
    // This status is taken as an empty list and not as an error. The length query then gives 1,
    // the size of an empty list with its closing zero.
    link.Status(0x6A88);
    len = 0;
    ASSERT_EQ(0u, GMCosAppEnum(1, nullptr, &len));
    EXPECT_EQ(1u, len);

    BlkGMAppOpenInfoTag info;
    // The application id is in bytes 8 and 9. Byte 11 is optional: this 12-byte answer has it as
    // FF, the 10-byte one below ends before it and must clear the flag, although info still holds
    // the earlier values.
    link.Answer(Unhex("0000000102030405000700FF"));
    ASSERT_EQ(0u, GMCosAppOpen(1, kName, 4, &info));
    EXPECT_EQ(7u, V(info.m_u2AppId));
    EXPECT_EQ(1u, V(info.m_u4HasByte11));
    EXPECT_EQ(0xFFu, V(info.m_u4Byte11));
    link.Answer(Unhex("00000001020304050007"));
    ASSERT_EQ(0u, GMCosAppOpen(1, kName, 4, &info));
    EXPECT_EQ(0u, V(info.m_u4HasByte11));

    u32 maxi = 0, left = 0, def = 0;
    // The card sends the maximum before the remaining tries, while the function takes the
    // remaining count first. Different values make a swap visible.
    link.Answer({10, 7, 1});
    ASSERT_EQ(0u, GMCosGetPinInfo(1, 7, KO_GM_PIN_ADMIN, &left, &maxi, &def));
    EXPECT_EQ("80140000000002"
              "0007",
              Hex(link.sent.back()));
    EXPECT_EQ(10u, maxi);
    EXPECT_EQ(7u, left);
    link.Answer({10, 7});
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGetPinInfo(1, 7, KO_GM_PIN_USER, &left, &maxi, &def));

    // Filled in host order. The call turns the numbers round inside this same record, so a caller
    // cannot go on reading them as they were.
    BlkGMAppCreateTag rec{};
    rec.m_u4AdminPinRetry = 10;
    rec.m_u4UserPinRetry = 6;
    rec.m_u4CreateFileRights = 0x10;
    link.Answer({});
    ASSERT_EQ(0u, GMCosAppCreate(1, &rec));
    EXPECT_EQ(Swap32(10), V(rec.m_u4AdminPinRetry)); // converted in place
    EXPECT_EQ(87u, link.sent.back().size());
    EXPECT_EQ(Way::kSecure, link.ways.back());
}

TEST_F(GmCos, FileAnswers)
{
    FILEATTRIBUTE fa;
    link.Answer(Bytes(16));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosFileGetInfo(1, 1, kName, 4, &fa));
    // Twelve bytes are three numbers, high byte first: size 0x100, then the two rights, with 0x11
    // the write rights.
    link.Answer(Unhex("000001000000001000000011"));
    ASSERT_EQ(0u, GMCosFileGetInfo(1, 1, kName, 4, &fa));
    EXPECT_EQ(256u, V(fa.FileSize));
    EXPECT_EQ(0x11u, V(fa.WriteRights));
    // The answer carries no name, so the one in the record comes from the argument. It must end in
    // a zero although kName has none.
    EXPECT_EQ("NAME", std::string(fa.FileName));

    // The list is "A" and "B", each with its zero, and one more zero to close it: 5 bytes,
    // reported for a null buffer.
    link.Answer(Unhex("4100420000"));
    len = 0;
    ASSERT_EQ(0u, GMCosFileEnum(1, 1, nullptr, &len));
    EXPECT_EQ(5u, len);
}

TEST_F(GmCos, FingerprintLists)
{
    struct Case {
        const char *what;
        // Reference 0xFF asks for both references, 0 and 1. The alias flag changes the entry size:
        // an index alone, or an index with a 16-byte alias.
        u32 ref, alias;
        Bytes answer;
        // A nonzero value is sent as the card's status in place of the answer bytes.
        u32 sw;
        u32 result;
        u32 count;
        std::vector<std::pair<u8, std::vector<u8>>> recs; // reference, indexes
    };
    // A group is a length byte, the reference and the entries, and the length leaves itself out.
    // One aliased entry gives 1 + 1 + 16 = 18 = 0x12. A length of 0x13 leaves 18 bytes for entries
    // of 17, which does not divide. In plain groups 03 00 02 05 means reference 0 with indexes 2
    // and 5.
    Bytes aliased = Unhex("120105");
    aliased.resize(3 + 16, 'a');
    const Case cases[] = {
        {"one aliased entry", 1, 1, aliased, 0, 0, 1, {{1, {5}}}},
        {"plain entries", 0xFF, 0, Unhex("03000205020107"), 0, 0, 2, {{0, {2, 5}}, {1, {7}}}},
        {"plain, no entries", 1, 0, Unhex("0101"), 0, 0, 1, {{1, {}}}},
        {"none, both references", 0xFF, 0, {}, 0x6A83, 0, 2, {{0, {}}, {1, {}}}},
        {"group length 0x13",
         1,
         1,
         [] {
             Bytes b = Unhex("1301");
             b.resize(21);
             return b;
         }(),
         0,
         KO_R_GMCOS_MALFORMED,
         0,
         {}},
        {"group beyond the answer",
         1,
         1,
         [] {
             Bytes b = Unhex("2301");
             b.resize(19);
             return b;
         }(),
         0,
         KO_R_GMCOS_MALFORMED,
         0,
         {}},
        {"aliased answer too short", 1, 1, Unhex("0101"), 0, KO_R_GMCOS_MALFORMED, 0, {}},
        {"more groups than records",
         0xFF,
         0,
         Unhex("0100010101020103"),
         0,
         KO_R_GMCOS_TOO_SMALL,
         0,
         {}},
        {"more than 10 entries", 1, 0, Unhex("0C01"), 0, KO_R_GMCOS_MALFORMED, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.answers.clear();
        if (c.sw)
            link.Status((u16)c.sw);
        else
            link.Answer(c.answer);
        BlkGMFpInfoTag recs[2];
        // The fill makes a field that was not written stand out, above all the zero entry count of
        // an empty record.
        memset(recs, 0xEE, sizeof recs);
        // Goes in as the number of records there is room for and comes back as the number filled.
        u32 count = 2;
        EXPECT_EQ(c.result, GMCos_Ex_FpEnum(1, 1, c.ref, c.alias, recs, &count));
        if (c.result)
            continue;
        EXPECT_EQ(c.count, count);
        for (size_t i = 0; i < c.recs.size(); ++i) {
            EXPECT_EQ(c.recs[i].first, recs[i].m_u1PinRef);
            // Stops the test on a wrong count, because the loop below indexes the entries by it.
            ASSERT_EQ(c.recs[i].second.size(), recs[i].m_u1Count);
            for (size_t j = 0; j < c.recs[i].second.size(); ++j)
                EXPECT_EQ(c.recs[i].second[j], recs[i].m_entries[j].m_u1Index);
        }
    }
    Bytes eleven = Unhex("0C01");
    // This group is complete, 13 bytes for a stated length of 12, so the check against the
    // answer's end passes. The result now comes from the 11 entries, one more than a record takes.
    // The two-byte answer in the table fails earlier, as malformed.
    eleven.resize(2 + 11, 1);
    link.Answer(eleven);
    BlkGMFpInfoTag rec;
    u32 one = 1;
    EXPECT_EQ(KO_R_GMCOS_TOO_SMALL, GMCos_Ex_FpEnum(1, 1, 1, 0, &rec, &one));
}

TEST_F(GmCos, FingerprintStatuses)
{
    // The first verify form falls back only on 6A86.
    link.Status(0x6A86);
    link.Answer({});
    EXPECT_EQ(0u, GMCos_Ex_FpVerify(1, 1, 1, 1));
    ASSERT_EQ(2u, link.sent.size());
    EXPECT_EQ("8057030205000101"
              "0000",
              Hex(link.sent[0]));
    EXPECT_EQ("8057030103000101", Hex(link.sent[1]));
    // When the command succeeds at once no second form follows, so the total rises from two to
    // three.
    link.Answer({});
    EXPECT_EQ(0u, GMCos_Ex_FpVerify(1, 1, 1, 1));
    EXPECT_EQ(3u, link.sent.size());
    // Any further command would find the script empty and return the transport error. Getting the
    // card's status back shows that no second form was tried.
    link.Status(0x90E3);
    EXPECT_EQ(0xE06190E3u, GMCos_Ex_FpVerify(1, 1, 1, 1));

    // The extended form gives three statuses results of their own, two of them the same one, and
    // passes others on as card results.
    const std::pair<u16, u32> ex[] = {{0x6300, KO_R_GMCOS_FP_NO_TRIES},
                                      {0x6A83, KO_R_GMCOS_FP_NO_MATCH},
                                      {0x6A8C, KO_R_GMCOS_FP_NO_MATCH},
                                      {0x6982, 0xE0616982u}};
    for (auto c : ex) {
        link.Status(c.first);
        EXPECT_EQ(c.second, GMCos_Ex_FpVerifyEx(1, 1, 1, 0x80000003u, kName, 4));
        EXPECT_EQ(33u, link.sent.back().size());
    }
    u32 left = 0, maxi = 0, flag = 9;
    // The maximum is in the first two bytes, the remaining tries in the next two, and a last byte
    // of 01 is reported as 2. Without that byte the answer is refused, as the next case shows.
    link.Answer(Unhex("0005000301"));
    ASSERT_EQ(0u, GMCos_Ex_FpGetStatus(1, 1, 1, 1, &left, &maxi, &flag));
    EXPECT_EQ(5u, maxi);
    EXPECT_EQ(3u, left);
    EXPECT_EQ(2u, flag);
    link.Answer(Unhex("00050003"));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCos_Ex_FpGetStatus(1, 1, 1, 0, &left, &maxi, &flag));
}

TEST_F(GmCos, ContainerAndObjectAnswers)
{
    u32 id = 0;
    // After this status the creation is sent again under instruction 0x42. The data must be the
    // same in both, so the comparison below starts after the 7 bytes of header and length.
    link.Status(0x6E02);
    link.Answer({0x00, 0x03});
    ASSERT_EQ(0u, GMCosCntCreate(1, 1, kName, 4, &id));
    EXPECT_EQ(3u, id);
    EXPECT_EQ(0x42, link.sent.back()[1]);
    EXPECT_EQ(Hex(Bytes(link.sent[0].begin() + 7, link.sent[0].end())),
              Hex(Bytes(link.sent[1].begin() + 7, link.sent[1].end())));

    // Taken as a list without containers: success, with the closing zero as its single byte.
    link.Status(0x6A94);
    len = sizeof out;
    ASSERT_EQ(0u, GMCosCntEnum(1, 1, out, &len));
    EXPECT_EQ(1u, len);

    BlkGMCntInfoTag info;
    // The two key values stand at offsets 1 and 5, each four bytes, high byte first, after one
    // leading byte. The final byte gives the value 0.
    link.Answer(Unhex("0100000001000000020100"));
    ASSERT_EQ(0u, GMCosCntGetInfo(1, 1, kName, 4, &info));
    EXPECT_EQ(1u, V(info.m_u4SignKey));
    EXPECT_EQ(2u, V(info.m_u4ExchKey));
    EXPECT_EQ(0u, V(info.m_u4Value11));

    // Four zero bytes state a length of 0, which is a valid empty object. Three bytes cannot hold
    // the length field and get their own error.
    link.Answer(Unhex("00000000"));
    len = sizeof out;
    ASSERT_EQ(0u, GMCos_Ex_ObjRead(1, 1, 2, 1, 0, out, &len));
    EXPECT_EQ(0u, len);
    link.Answer(Unhex("000000"));
    EXPECT_EQ(KO_R_GMCOS_OBJ_SHORT, GMCos_Ex_ObjRead(1, 1, 2, 1, 0, out, &len));
    // Deletion counts this status as done, so a caller sees success.
    link.Status(0x6A93);
    EXPECT_EQ(0u, GMCos_Ex_ObjDelete(1, 1, 2, 1, 0));
    EXPECT_EQ(KO_R_GMCOS_NULL_DATA, GMCos_Ex_ObjWrite(1, 1, 2, 1, nullptr, 0));

    // Certificate length checked against the answer.
    link.Answer(Unhex("00000005414243"));
    len = sizeof out;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosExportCertificate(1, 1, 2, 2, out, &len));
    EXPECT_EQ(0x01, link.sent.back()[2]);
    link.Answer(Unhex("00000003414243"));
    len = 2;
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL, GMCosExportCertificate(1, 1, 2, 1, out, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0x00, link.sent.back()[2]);
}

// The generation commands hand out the public-key record alone: a record
// followed by guard bytes keeps the guard, for the largest answer of each.
TEST_F(GmCos, GenerationWritesOnlyThePublicKeyRecord)
{
    struct Guarded {
        BlkPubKeyTag key;
        // Pads the structure to 2,828 bytes, so a write past the key record lands in the guard and
        // can be seen.
        u8 guard[2828 - sizeof(BlkPubKeyTag)];
    };
    const std::pair<const char *, std::function<u32(BlkPubKeyTag *)>> cases[] = {
        {"RSA 4096", [](BlkPubKeyTag *k) { return GMCosGenRsaKeyPair(1, 1, 2, 4096, k); }},
        {"ECC 256", [](BlkPubKeyTag *k) { return GMCosGenEccKeyPair(1, 1, 2, 256, k); }},
        {"vendor RSA 4096",
         [](BlkPubKeyTag *k) { return GMCos_Ex_GenRsaKeyPair(1, 1, 2, 1, 4096, k); }},
        {"vendor SM2", [](BlkPubKeyTag *k) { return GMCos_Ex_GenRsaKeyPair(1, 1, 2, 2, 256, k); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Guarded g;
        memset(&g, 0xA5, sizeof g);
        // 512 bytes are a full modulus of 4,096 bits, the largest key generated here.
        link.Answer(Bytes(512, 0x11));
        ASSERT_EQ(0u, c.second(&g.key));
        EXPECT_EQ(Bytes(sizeof g.guard, 0xA5), Bytes(g.guard, g.guard + sizeof g.guard));
    }
}

TEST_F(GmCos, KeyAnswers)
{
    BlkPubKeyTag key;
    link.Answer(Bytes(256, 0xAB));
    ASSERT_EQ(0u, GMCosGenRsaKeyPair(1, 1, 2, 2048, &key));
    // The command ends with the key size in bits, 2048 = 0x0800.
    EXPECT_EQ("0800", Hex(Bytes(link.sent.back().end() - 2, link.sent.back().end())));
    EXPECT_EQ(256u, key.m_u4ModLen);
    // The card answers with the modulus alone; the exponent 65537 is filled in here as four bytes.
    EXPECT_EQ("00010001", Hex(Bytes(key.m_u1E, key.m_u1E + 4)));
    // One byte less than 2048 / 8 must be refused, not padded.
    link.Answer(Bytes(255, 0xAB));
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosGenRsaKeyPair(1, 1, 2, 2048, &key));

    BlkPubKeyTag pub;
    // The second value is either the expected key type or the malformed code, and the loop below
    // tells them apart by that code. The first four answer bytes give the size in bits.
    const std::pair<Bytes, u32> exports[] = {
        {Unhex("00000100"), KO_R_GMCOS_MALFORMED},
        {[] {
             // 256 bits with 64 bytes after the size field: two coordinates of 32, read as an SM2
             // key.
             Bytes b = Unhex("00000100");
             b.resize(68, 7);
             return b;
         }(),
         KO_ASYM_SM2},
        {[] {
             // 1,024 bits mean 128 bytes of modulus, followed by four of exponent. The next entry
             // leaves the exponent out and is refused.
             Bytes b = Unhex("00000400");
             b.resize(4 + 128 + 4, 7);
             return b;
         }(),
         KO_ASYM_RSA},
        {[] {
             Bytes b = Unhex("00000400");
             b.resize(4 + 128, 7);
             return b;
         }(),
         KO_R_GMCOS_MALFORMED},
        {[] {
             // 0xFFF8 bits would be 8,191 bytes, far more than the 300 present.
             Bytes b = Unhex("0000FFF8");
             b.resize(4 + 300, 7);
             return b;
         }(),
         KO_R_GMCOS_MALFORMED},
    };
    for (const auto &c : exports) {
        link.Answer(c.first);
        u32 r = GMCosExportPublicKey(1, 1, 2, 1, &pub);
        if (c.second == KO_R_GMCOS_MALFORMED) {
            EXPECT_EQ(c.second, r);
        } else {
            ASSERT_EQ(0u, r);
            EXPECT_EQ(c.second, V(pub.m_u4AlgId));
        }
    }
    EXPECT_EQ("80880100000004"
              "00010002",
              Hex(link.sent.back()));
}

TEST_F(GmCos, SignatureAnswers)
{
    // The answer is the size in bits, 256, and two slots of 64 bytes. The counted bytes show which
    // part of each slot is copied.
    Bytes a = Unhex("00000100");
    for (int i = 0; i < 128; ++i)
        a.push_back((u8)i);
    const u8 dg[32] = {};
    link.Answer(a);
    len = sizeof out;
    ASSERT_EQ(0u, GMCosEccSignData(1, 1, 2, 1, nullptr, 0, dg, 32, out, &len));
    EXPECT_EQ(64u, len);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(64, out[32]); // s from its 64-byte slot
    // Cuts the answer one byte before the end of the 32 needed from the second slot.
    Bytes shortAnswer(a.begin(), a.begin() + 4 + 64 + 31);
    link.Answer(shortAnswer);
    len = sizeof out;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCosEccSignData(1, 1, 2, 1, nullptr, 0, dg, 32, out, &len));
    // The vendor form counts bytes.
    Bytes v = a;
    // The same signature with its size given as 32 bytes instead of 256 bits.
    v[2] = 0, v[3] = 32;
    link.Answer(v);
    len = 10;
    EXPECT_EQ(KO_R_GMCOS_SIG_TOO_SMALL,
              GMCos_Ex_EccSignData(1, 1, 2, 2, 0, nullptr, 0, dg, 32, out, &len));
    EXPECT_EQ(64u, len);

    // u32 m then m bytes, checked.
    link.Answer(Unhex("0000000A0102"));
    len = sizeof out;
    EXPECT_EQ(KO_R_GMCOS_MALFORMED, GMCos_Ex_RsaPriKeyOperation(1, 1, 2, 1, dg, 32, out, &len));
}

TEST_F(GmCos, SessionKeyOutputs)
{
    BlkPubKeyTag rsa{};
    rsa.m_u4AlgId = KO_ASYM_RSA;
    rsa.m_u4ModLen = 128;
    rsa.m_u4ELen = 3;
    rsa.m_u1E[0] = 0x01, rsa.m_u1E[2] = 0x01; // 65537 in 3 bytes, sent in 4
    u32 id = 0;
    // The key's id comes first, in two bytes, followed by the 128-byte wrapped key. The wrapped
    // key does not fit the 16 bytes offered, so the call fails and reports 128.
    Bytes a = {0x00, 0x09};
    a.resize(2 + 128, 0x55);
    link.Answer(a);
    len = 16;
    EXPECT_EQ(KO_R_GMCOS_TOO_SMALL,
              GMCosRsaGenExportSessionKey(1, 1, 2, 1024, 1, &rsa, &id, out, &len));
    EXPECT_EQ(128u, len);
    EXPECT_EQ(9u, id); // the key exists on the card: its id comes back
    const Bytes &s = link.sent.back();
    EXPECT_EQ(s.size() - 7, (size_t)(s[5] << 8 | s[6]));
    EXPECT_EQ("00010001", Hex(Bytes(s.end() - 4, s.end())));

    link.Answer(Bytes(3));
    EXPECT_EQ(KO_R_GMCOS_SYMKEY_ANSWER, GMCosSetSymKey(1, 1, 2, 1024, 0, kName, 4, &id));

    // Four bytes of room for an 8-byte MAC: refused, with the needed length handed back.
    link.Answer(Bytes(8, 1));
    len = 4;
    EXPECT_EQ(KO_R_GMCOS_TOO_SMALL, GMCosMacFinal(1, 1, 2, 3, nullptr, 0, out, &len));
    EXPECT_EQ(8u, len);

    // The ECC blob: cipher length checked against the answer and the buffer.
    BlkPubKeyTag ecc{};
    ecc.m_u4AlgId = KO_ASYM_SM2;
    ecc.m_u4ModLen = 32;
    // The layout is 4 bytes of size in bits, 96 bytes of fixed fields up to offset 100, a
    // four-byte cipher length, 16 cipher bytes and a two-byte key id, 0x0C.
    Bytes e = Unhex("00000100");
    e.resize(100, 0x11);
    for (u8 b : Unhex("00000010"))
        e.push_back(b);
    e.resize(104 + 16, 0x22);
    e.push_back(0x00);
    e.push_back(0x0C);
    // The record includes the first cipher byte, so 15 more hold all 16. That gives the 180 bytes
    // checked below.
    std::vector<u8> blob(sizeof(ECCCIPHERBLOB) + 15);
    u32 blen = (u32)blob.size();
    link.Answer(e);
    ASSERT_EQ(0u, GMCosEccGenExportSessionKey(1, 1, 2, 1024, 1, &ecc, &id,
                                              (ECCCIPHERBLOB *)blob.data(), &blen));
    EXPECT_EQ(12u, id);
    EXPECT_EQ(180u, blen);
    const ECCCIPHERBLOB *cb = (const ECCCIPHERBLOB *)blob.data();
    // The coordinate field is wider than 32 bytes and the value is set to its right end: zeros up
    // to index 31, the card's bytes from 32.
    EXPECT_EQ(0, cb->XCoordinate[31]);
    EXPECT_EQ(0x11, cb->XCoordinate[32]);
    EXPECT_EQ(16u, V(cb->CipherLen));
    Bytes lying = e;
    // Changes the cipher length from 16 to 64, while 18 bytes are left after that field.
    lying[103] = 0x40;
    link.Answer(lying);
    blen = (u32)blob.size();
    EXPECT_EQ(KO_R_GMCOS_MALFORMED,
              GMCosEccGenExportSessionKey(1, 1, 2, 1024, 1, &ecc, &id, (ECCCIPHERBLOB *)blob.data(),
                                          &blen));
    link.Answer(e);
    // Leaves room for one cipher byte out of 16; the call must refuse and report 180.
    blen = sizeof(ECCCIPHERBLOB);
    EXPECT_EQ(KO_R_GMCOS_TOO_SMALL,
              GMCosEccGenExportSessionKey(1, 1, 2, 1024, 1, &ecc, &id, (ECCCIPHERBLOB *)blob.data(),
                                          &blen));
    EXPECT_EQ(180u, blen);

    BlkAsymKeyTag tmp;
    // Four bytes of size, 64 of public key and four of id, 72 in all. Dropping the last byte
    // further down must make the answer malformed.
    Bytes g = Unhex("00000100");
    g.resize(68, 3);
    for (u8 b : Unhex("0000002A"))
        g.push_back(b);
    link.Answer(g);
    ASSERT_EQ(0u, GMCosGenerateAgreementDataWithEcc(1, 1, 2, 1024, 0, kName, 4, &id, &tmp));
    EXPECT_EQ(0x2Au, id);
    EXPECT_EQ(32u, tmp.m_u4ModLen);
    g.pop_back();
    link.Answer(g);
    EXPECT_EQ(KO_R_GMCOS_MALFORMED,
              GMCosGenerateAgreementDataWithEcc(1, 1, 2, 1024, 0, kName, 4, &id, &tmp));
}

// ---- PIN change MAC, with OpenSSL as the oracle ----

TEST_F(GmCos, ChangePinMac)
{
    // With the maximum already cached, the request for random bytes is the first command sent and
    // the PIN change the second.
    link.Info(0x800);
    const Bytes rnd = Unhex("0102030405060708");
    link.Answer(rnd);
    link.Answer({});
    const char *oldPin = "12345678";
    const Bytes block = Unhex("00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(0u, GMCosChangePin(1, 0x0101, KO_GM_PIN_USER, (const u8 *)oldPin, 8, block.data(),
                                 (u32)block.size()));
    ASSERT_EQ(2u, link.sent.size());
    EXPECT_EQ("80500000000008", Hex(link.sent[0]));
    const Bytes &c = link.sent[1];
    // The 13 bytes are 7 of header and length, 2 of application id and 4 of MAC. The length field
    // states 2 + 16 + 4 = 22 = 0x16.
    ASSERT_EQ(block.size() + 13, c.size());
    EXPECT_EQ("84160001000016"
              "0101",
              Hex(Bytes(c.begin(), c.begin() + 9)));
    EXPECT_EQ(Way::kSecure, link.ways[1]);

    u8 sha[20];
    // The MAC key is the first 16 of these 20 bytes; SM4 reads no more than that from the pointer.
    SHA1((const u8 *)oldPin, 8, sha);
    u8 iv[16] = {};
    // The card's 8 random bytes are the first half of the starting block, and zeros fill the rest.
    memcpy(iv, rnd.data(), 8);
    // The MAC covers the whole command before it, header included, and the length byte in there
    // already counts the MAC. Here that is 25 bytes; 0x80 and then zeros bring it to 32.
    Bytes m(c.begin(), c.end() - 4);
    m.push_back(0x80);
    while (m.size() % 16)
        m.push_back(0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, sha, iv));
    // The message is padded by hand to whole blocks, so OpenSSL must add nothing. EncryptUpdate
    // then delivers every block and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes enc(m.size() + 16);
    int n = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, enc.data(), &n, m.data(), (int)m.size()));
    EVP_CIPHER_CTX_free(ctx);
    // The MAC is the first four bytes of the last cipher block, here offsets 16 to 19.
    EXPECT_EQ(Hex(Bytes(enc.begin() + m.size() - 16, enc.begin() + m.size() - 12)),
              Hex(Bytes(c.end() - 4, c.end())));
}

// ---- Sending paths ----

TEST(GmCosHooks, EmptySecureEntryStopsSecureCommands)
{
    PlatformGMHooks empty{};
    empty.m_u8Size = sizeof empty;
    // The table is shared by the whole process, so it has to be put back at the end. The checks in
    // between use EXPECT, which carries on after a failure; ASSERT would leave the test before the
    // reset and later tests would run with empty entries.
    GMCosSetPlatformHooks(&empty);
    const u8 data[16] = {};
    u8 r[8];
    EXPECT_EQ(KO_R_GMCOS_NO_HOOK, GMCosVerifyPin(1, 1, KO_GM_PIN_USER, data, 16));
    EXPECT_EQ(KO_R_GMCOS_NO_HOOK, GMCosSendApduSm(1, 0xFFFF, 0xFFFF, data, 5, r, nullptr));
    u32 n = sizeof r;
    EXPECT_EQ(KO_R_GMCOS_NO_HOOK, GMCosGetDevSn(1, r, &n));
    // A null pointer restores the built-in table, as the two comparisons below confirm.
    GMCosSetPlatformHooks(nullptr);
    EXPECT_EQ(PlatformGMTokenSendSecureApdu, GMCosGetPlatformHooks()->m_pfnSendSecureApdu);
    EXPECT_EQ(PlatformGMTokenGetSn, GMCosGetPlatformHooks()->m_pfnGetSn);
}

// The link records the way of each command in sending order, so index 0 to 3 match the four calls.
// Their results are not checked. Setting a fingerprint alias goes plain, while deleting a
// fingerprint goes secure.
TEST_F(GmCos, PathsFollowTheTable)
{
    const u8 d[16] = {};
    link.Answer({});
    GMCosVerifyPin(1, 1, KO_GM_PIN_USER, d, 16);
    link.Answer({});
    GMCosSetLabel(1, d, 4);
    link.Answer({});
    GMCos_Ex_FpSetAlias(1, 1, 1, 1, d, 3);
    link.Answer({});
    GMCos_Ex_FpDelete(1, 1, 1, 1);
    ASSERT_EQ(4u, link.ways.size());
    EXPECT_EQ(Way::kSecure, link.ways[0]);
    EXPECT_EQ(Way::kPlain, link.ways[1]);
    EXPECT_EQ(Way::kPlain, link.ways[2]);
    EXPECT_EQ(Way::kSecure, link.ways[3]);
    EXPECT_EQ("80180001000012"
              "0001",
              Hex(link.sent[0]).substr(0, 18));
}

} // namespace
