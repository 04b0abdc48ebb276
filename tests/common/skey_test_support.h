// What the session-key suites share: OpenSSL as the independent cipher
// (ECB, CBC, CBC-MAC), the records the operations take, and this process's
// log records read back from the daily file, to look for key bytes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../src/runtime/log/logger.h"
#include "../runtime/test_file_lock.h"
#include "ko/log_record.h"
#include "ko/slot.h"

namespace kotest {

using Bytes = std::vector<uint8_t>;

// EVP ciphers by symmetric algorithm id and block mode (0 ECB, 2 CFB with
// whole-block feedback, 8 OFB, else CBC).
inline const EVP_CIPHER *CipherOf(u32 alg, u32 mode)
{
    struct Row {
        u32 alg;
        const EVP_CIPHER *(*ecb)(), *(*cbc)(), *(*cfb)(), *(*ofb)();
    };
    static const Row rows[] = {
        {0x2, EVP_des_ede_ecb, EVP_des_ede_cbc, EVP_des_ede_cfb64, EVP_des_ede_ofb},
        {0x4, EVP_des_ede3_ecb, EVP_des_ede3_cbc, EVP_des_ede3_cfb64, EVP_des_ede3_ofb},
        {0x8, EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb},
        {0x20, EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb},
        {0x400, EVP_sm4_ecb, EVP_sm4_cbc, EVP_sm4_cfb128, EVP_sm4_ofb},
    };
    for (const Row &r : rows)
        if (r.alg == alg)
            return mode == 0 ? r.ecb() : mode == 2 ? r.cfb() : mode == 8 ? r.ofb() : r.cbc();
    return nullptr;
}

inline Bytes Crypt(u32 alg, u32 mode, bool encrypt, bool pad, const Bytes &key, const Bytes &iv,
                   const Bytes &in)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    const Bytes zero(16, 0);
    const bool ok = EVP_CipherInit_ex(c, CipherOf(alg, mode), nullptr, key.data(),
                                      mode == 0 ? nullptr : (iv.empty() ? zero.data() : iv.data()),
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(c, out.data(), &n1, in.data(), (int)in.size()) == 1 &&
                    EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok);
    out.resize(ok ? size_t(n1 + n2) : 0);
    return out;
}

// CBC-MAC over whole blocks: the last ciphertext block.
inline Bytes CbcMac(u32 alg, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    const Bytes c = Crypt(alg, 1, true, false, key, iv, in);
    const size_t b = (size_t)EVP_CIPHER_get_block_size(CipherOf(alg, 1));
    return c.size() < b ? c : Bytes(c.end() - (long)b, c.end());
}

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + 7 * i);
    return b;
}

inline std::string Hex(const Bytes &b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

inline BlkSKeyWrapParamTag WrapParam(u32 wrapType, u32 keySpec, u32 alg, u32 mode)
{
    BlkSKeyWrapParamTag p;
    std::memset(&p, 0, sizeof p);
    p.u4Size = sizeof p;
    p.u4WrapType = wrapType;
    p.u4KeySpec = keySpec;
    p.u4SymmAlgId = alg;
    p.u4Mode = mode;
    return p;
}

inline BlkSKeyOpParamTag OpParam(u32 alg, bool encrypt, u32 mode, u32 padding, const Bytes &iv = {})
{
    BlkSKeyOpParamTag p;
    std::memset(&p, 0, sizeof p);
    p.u4SymmAlgId = alg;
    p.u4Encrypt = encrypt ? 1 : 0;
    p.u4BlockMode = mode;
    p.u4PaddingMode = padding;
    p.u4IvLen = (u32)iv.size();
    if (!iv.empty())
        std::memcpy(p.au1Iv, iv.data(), iv.size());
    return p;
}

// An SM2 public point X || Y as the public key record the slot operations take.
inline BlkPubKeyTag PointKey(const Bytes &xy)
{
    BlkPubKeyTag k;
    std::memset(&k, 0, sizeof k);
    k.m_u4AlgId = 2;
    k.m_u4ModLen = 32;
    std::memcpy(k.m_u1Sm2X, xy.data(), 64);
    return k;
}

// One operation with a session key: init, the updates in the given pieces
// (each after its size query; a MAC step hands nothing out), then the final
// after its size query; what came out, in order.
inline Bytes RunSKey(u64 h, const BlkSKeyOpParamTag &p, const Bytes &in,
                     std::vector<size_t> pieces = {})
{
    EXPECT_EQ(XSlotSKeyOperationInit(h, &p), 0u);
    Bytes out;
    size_t at = 0;
    pieces.push_back(in.size());
    for (size_t n : pieces) {
        n = std::min(n, in.size() - at);
        u32 len = 0;
        if (p.u4BlockMode == 4) {
            EXPECT_EQ(XSlotSKeyOperationUpdate(h, in.data() + at, (u32)n, nullptr, nullptr), 0u);
        } else {
            EXPECT_EQ(XSlotSKeyOperationUpdate(h, in.data() + at, (u32)n, nullptr, &len), 0u);
            Bytes part(len + 1);
            EXPECT_EQ(XSlotSKeyOperationUpdate(h, in.data() + at, (u32)n, part.data(), &len), 0u);
            out.insert(out.end(), part.begin(), part.begin() + len);
        }
        at += n;
    }
    u32 len = 0;
    EXPECT_EQ(XSlotSKeyOperationFinal(h, nullptr, &len), 0u);
    Bytes last(len + 1);
    EXPECT_EQ(XSlotSKeyOperationFinal(h, last.data(), &len), 0u);
    out.insert(out.end(), last.begin(), last.begin() + len);
    return out;
}

// A key pair outside the token, to wrap session keys under: its public
// record as the slot service takes it, and the opening of what it wrapped
// (RSA PKCS#1 type 2; SM2 X || Y || HASH || C).
class OutsideKey {
public:
    explicit OutsideKey(bool sm2)
        : k_(sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)1024)),
          sm2_(sm2)
    {
        std::memset(&pub_, 0, sizeof pub_);
        if (sm2) {
            u8 pt[65];
            size_t n = 0;
            EVP_PKEY_get_octet_string_param(k_, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
            pub_.m_u4AlgId = 2;
            pub_.m_u4ModLen = 32;
            std::memcpy(pub_.m_u1Sm2X, pt + 1, 64);
        } else {
            BIGNUM *n = nullptr, *e = nullptr;
            EVP_PKEY_get_bn_param(k_, OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(k_, OSSL_PKEY_PARAM_RSA_E, &e);
            pub_.m_u4AlgId = 1;
            pub_.m_u4ModLen = 128;
            pub_.m_u4ELen = (u32)BN_num_bytes(e);
            BN_bn2bin(e, pub_.m_u1E);
            BN_bn2binpad(n, pub_.m_u1N, 128);
            BN_free(n), BN_free(e);
        }
    }
    ~OutsideKey() { EVP_PKEY_free(k_); }
    OutsideKey(const OutsideKey &) = delete;
    OutsideKey &operator=(const OutsideKey &) = delete;

    const BlkPubKeyTag &Pub() const { return pub_; }
    Bytes Open(const Bytes &wrapped) const
    {
        Bytes in = sm2_ ? Der(wrapped) : wrapped;
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k_, nullptr);
        size_t n = 512;
        Bytes out(n);
        bool ok = EVP_PKEY_decrypt_init(c) == 1;
        if (ok && !sm2_)
            ok = EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1;
        ok = ok && EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()) == 1;
        EVP_PKEY_CTX_free(c);
        out.resize(ok ? n : 0);
        return out;
    }

private:
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c }
    // (the parts have short lengths: a session key is short).
    static Bytes Der(const Bytes &raw)
    {
        Bytes body;
        auto put = [&body](uint8_t tag, Bytes v) {
            body.push_back(tag);
            body.push_back((uint8_t)v.size());
            body.insert(body.end(), v.begin(), v.end());
        };
        for (int i = 0; i < 2; ++i) {
            Bytes v(raw.begin() + 32 * i, raw.begin() + 32 * (i + 1));
            while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
                v.erase(v.begin());
            if (v[0] & 0x80)
                v.insert(v.begin(), 0);
            put(0x02, v);
        }
        put(0x04, Bytes(raw.begin() + 64, raw.begin() + 96));
        put(0x04, Bytes(raw.begin() + 96, raw.end()));
        // The whole is longer than 127 bytes for keys of 24 bytes and more.
        Bytes out = {0x30};
        if (body.size() > 127)
            out.push_back(0x81);
        out.push_back((uint8_t)body.size());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    EVP_PKEY *k_;
    bool sm2_;
    BlkPubKeyTag pub_;
};

// Switches this process's logger to the daily file for the scope and reads
// back the texts it wrote since.
class LogFileCapture {
public:
    LogFileCapture()
    {
        if (!KoLogProcessLogger() ||
            KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}) != KO_LOG_SINK_FILE)
            return;
        char name[96];
        if (NamespaceLogToFile::GetLogName(name, sizeof name) != 1)
            return;
        file_ = name;
        std::ifstream in(file_, std::ios::binary | std::ios::ate);
        start_ = in ? (long long)in.tellg() : 0;
    }
    ~LogFileCapture()
    {
        if (KoLogProcessLogger())
            KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_RING});
    }
    LogFileCapture(const LogFileCapture &) = delete;
    LogFileCapture &operator=(const LogFileCapture &) = delete;

    bool Ready() const { return !file_.empty(); }
    std::vector<std::string> Texts() const
    {
        std::ifstream in(file_, std::ios::binary);
        in.seekg(start_ < 4096 ? 4096 : start_);
        std::vector<std::string> out;
        auto r = std::make_unique<tagBlkLogItem>();
        while (in.read(reinterpret_cast<char *>(r.get()), sizeof *r))
            if (r->u4ProcessId == (u32)getpid())
                out.push_back(r->szText);
        return out;
    }
    // The texts that hold any of the values in hexadecimal (either case).
    std::vector<std::string> Holding(const std::vector<Bytes> &values) const
    {
        std::vector<std::string> hits;
        for (std::string t : Texts()) {
            for (char &ch : t)
                ch = (char)toupper((unsigned char)ch);
            for (const Bytes &v : values)
                if (t.find(Hex(v)) != std::string::npos)
                    hits.push_back(t);
        }
        return hits;
    }

private:
    DailyFileLock lock_;
    std::string file_;
    long long start_ = 0;
};

} // namespace kotest
