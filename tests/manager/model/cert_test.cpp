// Certificate fields the key manager shows: common name and DN of
// OpenSSL-made certificates, days left, and the delete flags of a key spec.
#include <gtest/gtest.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "ko/cert.h"
#include "ko/model_classes.h"

namespace {

using namespace vorelin;

struct Rdn {
    const char *type;
    const char *value;
    int set; // -1 a new RDN, 0 added to the previous one (multi-valued)
};

// A self-signed DER certificate with the given subject.
std::vector<u8> CertWith(const std::vector<Rdn> &subject)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME *name = X509_get_subject_name(x);
    for (const Rdn &r : subject)
        X509_NAME_add_entry_by_txt(name, r.type, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(r.value), -1, -1, r.set);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    u8 *p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<u8> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// The subject text as the key manager renders it.
std::string DnOf(const std::vector<u8> &der)
{
    BlkCertInfoTag info;
    memset(&info, 0, sizeof info);
    info.m_u4Level = 1;
    EXPECT_EQ(KoCertParse(der.data(), static_cast<u32>(der.size()), nullptr, 0, &info), 0u);
    char dn[4096] = {0};
    u32 length = sizeof dn;
    EXPECT_EQ(KoCertParseDn(info.m_pu1Subject, info.m_u4SubjectLen, dn, &length), 0u);
    return dn;
}

std::string CnOf(const std::string &dn, u32 size = 2048, u32 *rv = nullptr)
{
    std::vector<char> text(size + 1, '\x7F');
    const u32 r = CertCnOfDn(dn.c_str(), text.data(), size);
    if (rv)
        *rv = r;
    return r == 0 ? std::string(text.data()) : "";
}

TEST(ManagerCert, CommonNameOfOpenSslCertificates)
{
    struct Case {
        std::vector<Rdn> subject;
        std::string cn;
    };
    const Case cases[] = {
        {{{"C", "CN", -1}, {"O", "Orvex", -1}, {"CN", "Alice", -1}}, "CN=Alice"},
        {{{"CN", "Bob", -1}, {"O", "Orvex", -1}}, "CN=Bob"},
        // A multi-valued RDN: the common name shares a set with the unit.
        {{{"O", "Orvex", -1}, {"OU", "Sales", -1}, {"CN", "Carol", 0}}, "CN=Carol"},
        {{{"CN", "张三", -1}, {"C", "CN", -1}}, "CN=张三"},
        {{{"C", "TW", -1}, {"CN", "測試使用者", -1}}, "CN=測試使用者"},
    };
    for (const Case &c : cases) {
        const std::string dn = DnOf(CertWith(c.subject));
        EXPECT_EQ(CnOf(dn), c.cn) << dn;
    }
    u32 rv = 0;
    EXPECT_EQ(CnOf(DnOf(CertWith({{"O", "Nobody", -1}})), 2048, &rv), "");
    EXPECT_EQ(rv, 0xE0600008u) << "no common name";
}

TEST(ManagerCert, CommonNameRoom)
{
    u32 rv = 0;
    EXPECT_EQ(CnOf("C=CN, CN=Alice, O=X", 8, &rv), "") << "8 characters need 9 bytes";
    EXPECT_EQ(rv, 0xE0600005u);
    EXPECT_EQ(CnOf("C=CN, CN=Alice, O=X", 9), "CN=Alice");
    EXPECT_EQ(CnOf("C=CN, CN=Alice", 8, &rv), "");
    EXPECT_EQ(CnOf("C=CN, CN=Alice"), "CN=Alice") << "the last part runs to the end";
}

// Local time of a date and hour.
i64 At(int y, int mo, int d, int h, int mi = 0, int s = 0)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<i64>(mktime(&t));
}

TEST(ManagerCert, DaysLeft)
{
    struct Case {
        const char *end;
        i64 now;
        int days;
    };
    const Case cases[] = {
        {"20260315235959", At(2026, 3, 15, 12), 0},  // ends tonight
        {"20260317235959", At(2026, 3, 15, 12), 1},  // two days later
        {"20260308120000", At(2026, 3, 15, 12), -7}, // ended a week ago
        {"20260201235959", At(2026, 1, 31, 12), 0},  // across a month end
        {"20260302235959", At(2026, 2, 28, 12), 1},  // February of a common year
        {"20280301235959", At(2028, 2, 28, 12), 1},  // ... and of a leap year
        {"20270101235959", At(2026, 12, 31, 12), 0}, // across a year end
        {"20270105235959", At(2026, 12, 30, 12), 5},
        {"20251231120000", At(2026, 1, 1, 12), -1},   // expired across a year end
        {"21000101000000", At(2026, 1, 1, 0), 27027}, // beyond 2038
    };
    for (const Case &c : cases) {
        int days = 12345;
        ASSERT_EQ(CertDaysLeft(c.end, c.now, &days), 0u) << c.end;
        EXPECT_EQ(days, c.days) << c.end;
    }
    int days = 0;
    EXPECT_EQ(CertDaysLeft("2026X315235959", 0, &days), 0xE0600003u);
}

TEST(ManagerCert, DeleteFlags)
{
    struct Case {
        u32 spec, sign, exch, flags;
    };
    const Case cases[] = {
        {1, 0, 7, 0x33}, // the signature pair is empty: it goes too
        {1, 7, 7, 0x31}, {2, 7, 0, 0x33}, {2, 7, 7, 0x32}, {1, 0, 0, 0x33},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CCryptDevice::DeleteFlags(c.spec, c.sign, c.exch), c.flags) << c.spec;
}

} // namespace
