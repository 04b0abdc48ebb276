// Shared pieces of the certificate and PKCS tests: keys in both worlds
// (the key record and OpenSSL), a scratch folder and the openssl command.
#pragma once

#include <ko/asym.h>
#include <ko/cert.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "asym_test_util.h"

namespace pki_test {

using crypto_test::Bytes;

enum class Kind { Rsa, P256, Sm2 };

inline const char *Name(Kind k)
{
    return k == Kind::Rsa ? "RSA" : k == Kind::P256 ? "P256" : "SM2";
}

// A key pair held both as an OpenSSL key and as the record.
struct KeyPair {
    EVP_PKEY *pkey = nullptr;
    BlkAsymKeyTag rec{};
    KeyPair() = default;
    KeyPair(const KeyPair &) = delete;
    KeyPair &operator=(const KeyPair &) = delete;
    ~KeyPair() { EVP_PKEY_free(pkey); }
};

inline void FillEc(KeyPair &kp, u32 algId, const Bytes &d, const Bytes &xy)
{
    memset(&kp.rec, 0, sizeof kp.rec);
    kp.rec.m_u4AlgId = algId;
    kp.rec.m_u4ModLen = 32;
    if (algId == KO_ASYM_SM2) {
        memcpy(kp.rec.m_u1Sm2X, xy.data(), 32);
        memcpy(kp.rec.m_u1Sm2Y, xy.data() + 32, 32);
        memcpy(kp.rec.m_u1Sm2D, d.data(), 32);
    } else {
        memcpy(kp.rec.m_u1EccX, xy.data(), 32);
        memcpy(kp.rec.m_u1EccY, xy.data() + 32, 32);
        memcpy(kp.rec.m_u1EccD, d.data(), 32);
    }
}

inline void Generate(Kind k, KeyPair &kp, int rsaBits = 2048)
{
    if (k == Kind::Rsa) {
        kp.pkey = asym_test::GenOpenSslRsa(rsaBits);
        kp.rec = asym_test::RsaRecordFromPkey(kp.pkey);
        return;
    }
    Bytes d, xy;
    kp.pkey = asym_test::GenOpenSslEc(k == Kind::Sm2 ? "SM2" : "prime256v1", 32, &d, &xy);
    FillEc(kp, k == Kind::Sm2 ? KO_ASYM_SM2 : KO_ASYM_SECP256R1, d, xy);
}

// Signature hash the tests use with a key kind.
inline u32 HashOf(Kind k) { return k == Kind::Sm2 ? 0x80000006u : 0x80000003u; }

// A scratch folder, removed with its files.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/ko_pki_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch() { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs a shell command in the folder; its exit status.
    int Sh(const std::string &cmd) const
    {
        const std::string full = "cd '" + dir_ + "' && (" + cmd + ") >>log.txt 2>&1";
        return system(full.c_str());
    }
    std::string Log() const { return Text(Read("log.txt")); }
    Bytes Read(const std::string &name) const
    {
        std::ifstream f(Path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void Write(const std::string &name, const Bytes &data) const
    {
        std::ofstream f(Path(name), std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
    }
    void WriteKey(const std::string &name, EVP_PKEY *pkey) const
    {
        FILE *f = fopen(Path(name).c_str(), "w");
        PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
    static std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

private:
    std::string dir_;
};

// Certificates are compared in UTC.
inline void UseUtc()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

inline X509 *ParseX509(const Bytes &der)
{
    const u8 *p = der.data();
    return d2i_X509(nullptr, &p, (long)der.size());
}

// libcrypto's key usage of a certificate in this library's order: its KU_*
// bits are the BIT STRING's first two bytes as they stand (digitalSignature
// 0x80 ... decipherOnly 0x8000), where bit n here is KeyUsage bit n.
inline u32 KeyUsageOf(X509 *x)
{
    const u32 ku = X509_get_key_usage(x);
    u32 usage = 0;
    for (u32 n = 0; n < 8; ++n)
        if (ku & (0x80u >> n))
            usage |= 1u << n;
    return ku & 0x8000u ? usage | 0x100u : usage;
}

inline Bytes NameDer(const X509_NAME *name)
{
    u8 *out = nullptr;
    int n = i2d_X509_NAME(name, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

// YYYYMMDDhhmmss of an ASN1_TIME.
inline std::string TimeText(const ASN1_TIME *t)
{
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Public parts of two records agree.
inline bool SamePublic(const BlkAsymKeyTag &a, const BlkAsymKeyTag &b)
{
    if (a.m_u4AlgId != b.m_u4AlgId || a.m_u4ModLen != b.m_u4ModLen)
        return false;
    if (a.m_u4AlgId == KO_ASYM_RSA)
        return memcmp(a.m_u1N, b.m_u1N, a.m_u4ModLen) == 0;
    if (a.m_u4AlgId == KO_ASYM_SM2)
        return memcmp(a.m_u1Sm2X, b.m_u1Sm2X, 64) == 0;
    return memcmp(a.m_u1EccX, b.m_u1EccX, a.m_u4ModLen) == 0 &&
           memcmp(a.m_u1EccY, b.m_u1EccY, a.m_u4ModLen) == 0;
}

} // namespace pki_test
