// The control API's frame without a key: the function list and how much of
// it a caller gets, DN normalisation, and the public-key comparison.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"

namespace {

// Entry n of a list block (1-based); the entries are only 4-byte aligned.
void *Entry(const void *list, u32 n)
{
    void *fn = nullptr;
    // Entry 1 is at byte 4, entry 3 at 20 and entry 22 at 172. Such offsets are not multiples of
    // eight, so the pointer is copied out and not read in place.
    memcpy(&fn, static_cast<const u8 *>(list) + 4 + 8 * (n - 1), sizeof fn);
    return fn;
}
// Gives functions of different signatures one type, so that they compare with the pointers Entry
// reads.
template <class F>
void *Fn(F *fn)
{
    return reinterpret_cast<void *>(fn);
}

TEST(HostCtrlList, CopiesWhatTheCallerHasRoomFor)
{
    EXPECT_EQ(KoCtrlGetFuncList(nullptr), KO_R_INVALID_ARG);

    BlkCtrlFuncListTag full;
    memset(&full, 0xAB, sizeof full);
    full.u4Size = sizeof full;
    ASSERT_EQ(KoCtrlGetFuncList(&full), 0u);
    // 4 + 22 * 8 = 180: the size word and 22 entries.
    EXPECT_EQ(full.u4Size, 180u);
    EXPECT_EQ(Entry(&full, 1), Fn(KoCtrlInit));
    EXPECT_EQ(Entry(&full, 2), Fn(KoCtrlRelease));
    EXPECT_EQ(Entry(&full, 3), Fn(KoCtrlListUsbKey));
    EXPECT_EQ(Entry(&full, 6), Fn(KoCtrlVerifyPin));
    EXPECT_EQ(Entry(&full, 22), Fn(KoCtrlAsymDec));

    // Room for the size word and three entries: those, and nothing beyond.
    struct {
        // The memory behind the list is larger than the size it will state, so a copy that ran too
        // far would change filler bytes that the loop below reads.
        BlkCtrlFuncListTag list;
        u8 guard[16];
    } small;
    memset(&small, 0xAB, sizeof small);
    small.list.u4Size = 4 + 3 * 8;
    ASSERT_EQ(KoCtrlGetFuncList(&small.list), 0u);
    EXPECT_EQ(small.list.u4Size, 28u);
    EXPECT_EQ(Entry(&small.list, 3), Fn(KoCtrlListUsbKey));
    // Byte 28 is where entry 4 would start.
    const u8 *after = reinterpret_cast<const u8 *>(&small.list) + 28;
    for (size_t i = 0; i < sizeof small - 28; ++i)
        ASSERT_EQ(after[i], 0xAB) << "byte " << 28 + i;

    // A larger block: cleared up to its size, the list copied, 180 told.
    std::vector<u8> large(400, 0xAB);
    // The size word is copied in and out because the block is a plain byte vector.
    u32 size = 400;
    memcpy(large.data(), &size, 4);
    ASSERT_EQ(KoCtrlGetFuncList(reinterpret_cast<BlkCtrlFuncListTag *>(large.data())), 0u);
    memcpy(&size, large.data(), 4);
    EXPECT_EQ(size, 180u);
    for (size_t i = 180; i < large.size(); ++i)
        ASSERT_EQ(large[i], 0) << "byte " << i;
}

std::string Formatted(const std::string &dn)
{
    // FormatDn works in place on text that ends in a NUL, so it gets a writable copy with the NUL
    // added; an empty DN is a lone NUL.
    std::vector<char> text(dn.begin(), dn.end());
    text.push_back('\0');
    FormatDn(text.data());
    return text.data();
}

TEST(HostDn, Normalisation)
{
    // Parts compare by byte value. "CN=Alice" comes before "C=CN" because 'N' is greater than '=',
    // and " O=Org" stays last because its kept space is less than 'C'. The prefix goes before the
    // sort: "oid.2.5.4.6=y" would otherwise lead, as 'o' is greater than 'O'.
    const struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"CN=Alice", "CN=Alice"},
        // Spaces around '=' go; spaces after ',' stay; parts sort descending.
        {"CN = Alice , O=Org", "CN=Alice , O=Org"},
        {"O=Org,CN=Alice,C=CN", "O=Org,CN=Alice,C=CN"},
        {"C=CN,CN=Alice,O=Org", "O=Org,CN=Alice,C=CN"},
        {"OU=b,OU=a,OU=c", "OU=c,OU=b,OU=a"},
        // Only these two spellings of the prefix go.
        {"OID.2.5.4.3=x,oid.2.5.4.6=y,Oid.1=z", "Oid.1=z,2.5.4.6=y,2.5.4.3=x"},
        {"CN=x=y", "CN=x=y"},
        {"", ""},
        {",", ","},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Formatted(r.in), r.out) << r.in;
}

TEST(HostDn, MoreThan128PartsKeepTheirRestInTheLast)
{
    std::string dn;
    for (int i = 0; i < 130; ++i) {
        char part[8];
        snprintf(part, sizeof part, "p%03d", i);
        dn += (i ? "," : "") + std::string(part);
    }
    const std::string out = Formatted(dn);
    EXPECT_EQ(out.size(), dn.size());
    // The first 127 parts are p000 to p126 and the 128th is the uncut rest "p127,p128,p129". That
    // rest sorts first as one part, its inside order kept, and p126 follows.
    EXPECT_EQ(out.substr(0, 20), "p127,p128,p129,p126,");
    EXPECT_EQ(out.substr(out.size() - 9), "p001,p000");
}

BlkPubKeyTag Rsa(u32 modLen, const std::vector<u8> &e, u8 fill)
{
    BlkPubKeyTag k;
    memset(&k, 0, sizeof k);
    k.m_u4AlgId = KO_ASYM_RSA;
    k.m_u4ModLen = modLen;
    k.m_u4ELen = static_cast<u32>(e.size());
    memcpy(k.m_u1E, e.data(), e.size());
    // The fill stops at the end of the field, so the row with length 600 can state too great a
    // length without this helper writing past the modulus.
    memset(k.m_u1N, fill, modLen < sizeof k.m_u1N ? modLen : sizeof k.m_u1N);
    return k;
}

BlkPubKeyTag Sm2(u8 x, u8 y)
{
    BlkPubKeyTag k;
    memset(&k, 0, sizeof k);
    k.m_u4AlgId = KO_ASYM_SM2;
    // The length is that of one coordinate, 32 bytes, not of the whole point.
    k.m_u4ModLen = 32;
    memset(k.m_u1Sm2X, x, 32);
    memset(k.m_u1Sm2Y, y, 32);
    return k;
}

TEST(HostPublicKey, Comparison)
{
    // e4 and e3 are the same number, 65537, with and without a leading zero byte. The rows show
    // that the order of arguments matters: the zero is accepted in the token's key, which comes
    // first, but not in the certificate's.
    const std::vector<u8> e4 = {0, 1, 0, 1}, e3 = {1, 0, 1}, e1 = {3};
    const struct {
        const char *what;
        BlkPubKeyTag token, cert;
        u32 rv;
    } rows[] = {
        {"same RSA key", Rsa(128, e3, 7), Rsa(128, e3, 7), 0},
        {"token exponent in four bytes", Rsa(128, e4, 7), Rsa(128, e3, 7), 0},
        {"certificate exponent in four bytes", Rsa(128, e3, 7), Rsa(128, e4, 7), KO_R_NOT_FOUND},
        {"other exponent", Rsa(128, e1, 7), Rsa(128, e3, 7), KO_R_NOT_FOUND},
        {"other modulus", Rsa(128, e3, 7), Rsa(128, e3, 8), KO_R_NOT_FOUND},
        {"other length", Rsa(256, e3, 7), Rsa(128, e3, 7), KO_R_NOT_FOUND},
        {"length beyond the field", Rsa(600, e3, 7), Rsa(600, e3, 7), KO_R_NOT_FOUND},
        {"same SM2 key", Sm2(1, 2), Sm2(1, 2), 0},
        {"other Y", Sm2(1, 2), Sm2(1, 3), KO_R_NOT_FOUND},
        {"other algorithm", Sm2(1, 2), Rsa(32, e3, 1), KO_R_NOT_FOUND},
    };
    for (const auto &r : rows)
        EXPECT_EQ(KoAsymPublicPkeyCmp(&r.token, &r.cert), r.rv) << r.what;
    const BlkPubKeyTag k = Sm2(1, 2);
    // A missing certificate key counts as no match and gets the same code as a different key.
    EXPECT_EQ(KoAsymPublicPkeyCmp(&k, nullptr), KO_R_NOT_FOUND);
}

} // namespace
