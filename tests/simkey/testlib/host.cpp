#include "host.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "embedded_keys.h"

namespace simkey::test {
namespace {

using Clock = std::chrono::steady_clock;

Bytes Sub(const Bytes &b, size_t from, size_t n)
{
    if (from > b.size())
        return {};
    n = std::min(n, b.size() - from);
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

bool Expired(Clock::time_point start, uint32_t wait_ms)
{
    if (wait_ms == 0xFFFFFFFF)
        return false;
    return Clock::now() - start > std::chrono::milliseconds(wait_ms);
}

void Nap(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Bytes Md(const EVP_MD *md, const Bytes &d)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}
Bytes Sha1(const Bytes &d) { return Md(EVP_sha1(), d); }
Bytes Sm3(const Bytes &d) { return Md(EVP_sm3(), d); }

Bytes Rand(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

const Bytes kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                           0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
Bytes DigestInfo(const Bytes &sha1) { return Cat(kSha1Prefix, sha1); }

// Raw RSA with BIGNUMs: out = in^exp mod n, |n| bytes.
Bytes ModExp(const Bytes &in, const Bytes &exp, const Bytes &n)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *a = BN_bin2bn(in.data(), static_cast<int>(in.size()), nullptr);
    BIGNUM *e = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
    BIGNUM *m = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM *r = BN_new();
    Bytes out(n.size());
    if (!BN_mod_exp(r, a, e, m, ctx) ||
        BN_bn2binpad(r, out.data(), static_cast<int>(out.size())) < 0)
        out.clear();
    BN_free(a);
    BN_free(e);
    BN_free(m);
    BN_free(r);
    BN_CTX_free(ctx);
    return out;
}
const Bytes kE65537 = {0x01, 0x00, 0x01};

// 00 01, at least 8 bytes FF, 00: offset after the 00, else 0.
size_t PadCheck(const Bytes &b)
{
    if ((b.size() != 128 && b.size() != 256) || b[0] != 0 || b[1] != 1)
        return 0;
    size_t i = 2;
    while (i < b.size() && b[i] == 0xFF)
        ++i;
    if (i - 2 < 8 || i >= b.size() - 1 || b[i] != 0)
        return 0;
    return i + 1;
}

Bytes Type1(const Bytes &payload, size_t k)
{
    Bytes b(k, 0xFF);
    b[0] = 0;
    b[1] = 1;
    b[k - payload.size() - 1] = 0;
    std::copy(payload.begin(), payload.end(), b.end() - static_cast<long>(payload.size()));
    return b;
}

Bytes Param(EVP_PKEY *k, const char *name, size_t len)
{
    BIGNUM *bn = nullptr;
    Bytes out(len);
    if (!EVP_PKEY_get_bn_param(k, name, &bn) ||
        BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0)
        out.clear();
    BN_free(bn);
    return out;
}

EVP_PKEY *LoadPem(const char *pem)
{
    BIO *b = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

Bytes MakerModulus(bool big)
{
    EVP_PKEY *k = LoadPem(big ? keys::kMakerRsa2048Pem : keys::kMakerRsa1024Pem);
    Bytes n = Param(k, OSSL_PKEY_PARAM_RSA_N, big ? 256 : 128);
    EVP_PKEY_free(k);
    return n;
}

Bytes PointOf(EVP_PKEY *k)
{
    return Cat(Param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32), Param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
}

Bytes MakerPoint()
{
    EVP_PKEY *k = LoadPem(keys::kMakerSm2Pem);
    Bytes p = PointOf(k);
    EVP_PKEY_free(k);
    return p;
}

EVP_PKEY *Sm2Public(const Bytes &xy)
{
    Bytes pub = Cat({0x04}, xy);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// DER pieces for the SM2 signature and ciphertext.
Bytes DerLen(size_t n)
{
    if (n < 128)
        return {static_cast<uint8_t>(n)};
    if (n < 256)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
Bytes Der(uint8_t tag, const Bytes &v) { return Cat(Cat({tag}, DerLen(v.size())), v); }
Bytes DerInt(Bytes v)
{
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
        v.erase(v.begin());
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return Der(0x02, v);
}

bool Sm2Verify(const Bytes &point, const Bytes &e, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    Bytes der = Der(0x30, Cat(DerInt(Sub(rs, 0, 32)), DerInt(Sub(rs, 32, 32))));
    EVP_PKEY *k = Sm2Public(point);
    EVP_PKEY_CTX *c = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
    bool ok = c && EVP_PKEY_verify_init(c) > 0 &&
              EVP_PKEY_verify(c, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
}

bool Ecb(bool sm4, bool enc, const Bytes &key, const Bytes &in, Bytes &out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    out.resize(in.size() + 16);
    int a = 0, b = 0;
    bool ok = EVP_CipherInit_ex(c, sm4 ? EVP_sm4_ecb() : EVP_des_ede_ecb(), nullptr, key.data(),
                                nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(ok ? static_cast<size_t>(a + b) : 0);
    return ok;
}

struct RsaPair {
    Bytes n, d;
};

RsaPair GenRsa()
{
    EVP_PKEY *k = EVP_RSA_gen(1024);
    RsaPair p{Param(k, OSSL_PKEY_PARAM_RSA_N, 128), Param(k, OSSL_PKEY_PARAM_RSA_D, 128)};
    EVP_PKEY_free(k);
    return p;
}

uint32_t U32(const Bytes &b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

} // namespace

Bytes Hex(const std::string &s)
{
    Bytes b;
    std::string h;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c)))
            h += c;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

std::string ToHex(const Bytes &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

void VendorFrameSize(size_t n, size_t &size, uint8_t &id)
{
    size_t t = n + 3;
    if (t <= 272) {
        size = (t + 7) & ~size_t(7);
        id = static_cast<uint8_t>(size / 8);
    } else if (t <= 528) {
        size = 272 + ((t - 272 + 63) & ~size_t(63));
        id = static_cast<uint8_t>(34 + (size - 272) / 64);
    } else if (t <= 1040) {
        size = 528 + ((t - 528 + 127) & ~size_t(127));
        id = static_cast<uint8_t>(38 + (size - 528) / 128);
    } else {
        size = 1040 + ((t - 1040 + 255) & ~size_t(255));
        id = static_cast<uint8_t>(42 + (size - 1040) / 256);
    }
}

Bytes VendorFrame(uint8_t type, const Bytes &data)
{
    size_t size;
    uint8_t id;
    VendorFrameSize(data.size(), size, id);
    Bytes f(size, 0);
    f[0] = id;
    f[1] = static_cast<uint8_t>(size - 3 - data.size());
    f[2] = type;
    std::copy(data.begin(), data.end(), f.begin() + 3);
    return f;
}

Host::~Host()
{
    if (h_) {
        libusb_release_interface(h_, iface_);
        libusb_close(h_);
    }
}

std::unique_ptr<Host> Host::Open(libusb_context *ctx, const std::string &serial, Kind kind,
                                 int *error)
{
    int dummy;
    if (!error)
        error = &dummy;
    *error = LIBUSB_ERROR_NOT_FOUND;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        *error = static_cast<int>(n);
        return nullptr;
    }
    std::unique_ptr<Host> host;
    for (ssize_t i = 0; i < n && !host; ++i) {
        libusb_device_descriptor dd;
        libusb_device_handle *h = nullptr;
        if (libusb_get_device_descriptor(list[i], &dd) != 0 || libusb_open(list[i], &h) != 0)
            continue;
        unsigned char text[128] = {0};
        if (libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text) < 0 ||
            serial != reinterpret_cast<char *>(text)) {
            libusb_close(h);
            continue;
        }
        libusb_config_descriptor *cfg = nullptr;
        int found = -1;
        uint8_t ep_in = 0, ep_out = 0;
        if (libusb_get_active_config_descriptor(list[i], &cfg) == 0) {
            for (int f = 0; f < cfg->bNumInterfaces && found < 0; ++f) {
                const libusb_interface_descriptor &alt = cfg->interface[f].altsetting[0];
                bool want = kind == Kind::Ccid ? alt.bInterfaceClass == LIBUSB_CLASS_SMART_CARD
                                               : alt.bInterfaceClass == LIBUSB_CLASS_HID;
                if (!want)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                    if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                        continue;
                    if (ep.bEndpointAddress & 0x80)
                        ep_in = ep.bEndpointAddress;
                    else
                        ep_out = ep.bEndpointAddress;
                }
                found = alt.bInterfaceNumber;
            }
            libusb_free_config_descriptor(cfg);
        }
        if (found < 0) {
            libusb_close(h);
            *error = LIBUSB_ERROR_NOT_FOUND;
            break;
        }
        if (libusb_kernel_driver_active(h, found) == 1)
            libusb_detach_kernel_driver(h, found);
        int rc = libusb_claim_interface(h, found);
        if (rc != 0) {
            libusb_close(h);
            *error = rc;
            break;
        }
        host.reset(new Host);
        host->h_ = h;
        host->kind_ = kind;
        host->iface_ = found;
        host->ep_in_ = ep_in;
        host->ep_out_ = ep_out;
        *error = 0;
    }
    libusb_free_device_list(list, 1);
    return host;
}

int Host::SetReport(const Bytes &r)
{
    int rc = libusb_control_transfer(h_, 0x21, 0x09, static_cast<uint16_t>(0x0300 | r[0]),
                                     static_cast<uint16_t>(iface_), const_cast<uint8_t *>(r.data()),
                                     static_cast<uint16_t>(r.size()), 5000);
    return rc < 0 ? rc : 0;
}

int Host::GetReport(uint8_t id, uint16_t length, Bytes &out)
{
    out.assign(length, 0);
    out[0] = id;
    int rc = libusb_control_transfer(h_, 0xA1, 0x01, static_cast<uint16_t>(0x0300 | id),
                                     static_cast<uint16_t>(iface_), out.data(), length, 5000);
    if (rc < 0)
        return rc;
    out.resize(static_cast<size_t>(rc));
    return 0;
}

int Host::BulkOut(const Bytes &m)
{
    int done = 0;
    int rc = libusb_bulk_transfer(h_, ep_out_, const_cast<uint8_t *>(m.data()),
                                  static_cast<int>(m.size()), &done, 5000);
    return rc;
}

int Host::BulkIn(Bytes &m, int capacity)
{
    m.assign(static_cast<size_t>(capacity), 0);
    int done = 0;
    int rc = libusb_bulk_transfer(h_, ep_in_, m.data(), capacity, &done, 5000);
    m.resize(rc == 0 ? static_cast<size_t>(done) : 0);
    return rc;
}

int Host::Transmit(const Bytes &apdu, Bytes &answer, uint32_t wait_ms)
{
    busy_seen_ = 0;
    received_.clear();
    switch (kind_) {
    case Kind::HidVendor:
        return VendorExchange(&apdu, answer, wait_ms);
    case Kind::HidGm:
        return GmExchange(&apdu, answer, wait_ms);
    default:
        return CcidExchange(&apdu, answer, wait_ms);
    }
}

int Host::WaitOwed(uint32_t wait_ms, Bytes &answer)
{
    busy_seen_ = 0;
    received_.clear();
    switch (kind_) {
    case Kind::HidVendor:
        return VendorExchange(nullptr, answer, wait_ms);
    case Kind::HidGm:
        return GmExchange(nullptr, answer, wait_ms);
    default:
        return CcidExchange(nullptr, answer, wait_ms);
    }
}

// ---- vendor HID frame --------------------------------------------------------------

bool Host::ParseVendorReply(const Bytes &f, Bytes &answer, int &rc)
{
    rc = kBadReply;
    if (f.size() < 3)
        return false;
    uint8_t id = f[0], pad = f[1];
    size_t size, max_pad;
    if (id >= 1 && id <= 34)
        size = id * 8u, max_pad = 7;
    else if (id >= 35 && id <= 38)
        size = id * 64u - 1904, max_pad = 63;
    else if (id >= 39 && id <= 42)
        size = id * 128u - 4336, max_pad = 127;
    else if (id >= 43)
        size = id * 256u - 9712, max_pad = 255;
    else
        return false;
    if (pad > max_pad || pad + 2u >= size || f.size() < size)
        return false;
    Bytes data = Sub(f, 3, size - 3 - pad);
    switch (f[2]) {
    case 0x08:
    case 0x20:
        answer = data;
        break;
    case 0x04:
        if (data.size() < 2)
            return false;
        answer = data;
        break;
    case 0x24: {
        if (data.size() < 13 || U32(data, 1) != hid_sid_)
            return false;
        Bytes pt;
        if (!Ecb(false, false, hid_key_, Sub(data, 5, data.size() - 5), pt) ||
            pt.size() < data[0] + 2u)
            return false;
        pt.resize(pt.size() - data[0]);
        answer = pt;
        break;
    }
    default:
        return false;
    }
    rc = 0;
    return true;
}

int Host::VendorExchange(const Bytes *apdu, Bytes &answer, uint32_t wait_ms)
{
    auto frame_for = [&](const Bytes &a) {
        if (a.empty())
            return VendorFrame(0x08, {});
        if (!enciphered_)
            return VendorFrame(0x04, a);
        Bytes body = a;
        uint8_t pad = static_cast<uint8_t>((8 - body.size() % 8) % 8);
        if (pad) {
            body.push_back(0x80);
            body.insert(body.end(), pad - 1, 0);
        }
        Bytes ct;
        Ecb(false, true, hid_key_, body, ct);
        Bytes d{pad, uint8_t(hid_sid_ >> 24), uint8_t(hid_sid_ >> 16), uint8_t(hid_sid_ >> 8),
                uint8_t(hid_sid_)};
        return VendorFrame(0x24, Cat(d, ct));
    };
    if (apdu) {
        int rc = SetReport(frame_for(*apdu));
        if (rc < 0)
            return rc;
    }
    auto start = Clock::now();
    for (;;) {
        Bytes r;
        int rc = GetReport(51, 3344, r);
        if (rc < 0)
            return rc;
        received_.push_back(r);
        if (r.size() >= 8 && r[0] != 0 && r[2] == 0x00) { // status frame
            uint8_t status = r[7];
            if (status == 0x60) {
                ++busy_seen_;
                if (Expired(start, wait_ms))
                    return kBusyTimeout;
                Nap(1);
                continue;
            }
            if (status == 0xC0) {
                rc = SetReport(frame_for({0x00, 0xC0, 0x00, 0x00, 0x00}));
                if (rc < 0)
                    return rc;
                continue;
            }
            if (status == 0x00 && r[6] != 0x86)
                return kKeyError;
            continue;
        }
        ParseVendorReply(r, answer, rc);
        return rc;
    }
}

int Host::KeyExchange()
{
    RsaPair k = GenRsa();
    int rc = SetReport(VendorFrame(0x20, Cat({0x00}, k.n)));
    if (rc < 0)
        return rc;
    Bytes r;
    rc = GetReport(51, 3344, r);
    if (rc < 0)
        return rc;
    if (r.size() < 132 || r[2] != 0x20)
        return kBadReply;
    Bytes plain = ModExp(Sub(r, 4, 128), k.d, k.n);
    if (plain.size() != 128 || plain[0] != 0x00 || plain[1] != 0x02)
        return kBadReply;
    hid_sid_ = U32(plain, 108);
    hid_key_ = Sub(plain, 112, 16);
    enciphered_ = true;
    return 0;
}

// ---- GM HID frame -------------------------------------------------------------------

int Host::GmExchange(const Bytes *apdu, Bytes &answer, uint32_t wait_ms)
{
    auto empty_report = [] {
        Bytes r(64, 0);
        r[0] = 0x21;
        return r;
    };
    if (apdu) {
        if (apdu->empty()) {
            int rc = SetReport(empty_report());
            if (rc < 0)
                return rc;
        }
        for (size_t pos = 0, seq = 0; pos < apdu->size(); ++seq) {
            size_t n = std::min<size_t>(61, apdu->size() - pos);
            Bytes r = empty_report();
            r[1] = static_cast<uint8_t>((seq & 0x0F) | (pos + n < apdu->size() ? 0x20 : 0));
            r[2] = static_cast<uint8_t>(n);
            std::copy(apdu->begin() + static_cast<long>(pos),
                      apdu->begin() + static_cast<long>(pos + n), r.begin() + 3);
            int rc = SetReport(r);
            if (rc < 0)
                return rc;
            pos += n;
        }
    }
    auto start = Clock::now();
    Bytes msg;
    int expect = -1;
    for (;;) {
        Bytes r;
        int rc = GetReport(0x21, 64, r);
        if (rc < 0)
            return rc;
        received_.push_back(r);
        if (r.size() < 3 || r[0] != 0x21 || r[2] > 61)
            return kBadReply;
        if (r[1] == 0xC4 && r[2] == 0) {
            ++busy_seen_;
            if (Expired(start, wait_ms))
                return kBusyTimeout;
            msg.clear();
            expect = -1;
            if (apdu) {
                rc = SetReport(empty_report());
                if (rc < 0)
                    return rc;
            }
            continue;
        }
        if (r[1] == 0xC3) {
            if (r[2] == 1)
                return kKeyError;
            ++busy_seen_;
            if (Expired(start, wait_ms))
                return kBusyTimeout;
            Nap(1);
            continue;
        }
        if (expect >= 0 && (r[1] & 0x0F) != expect)
            return kBadReply;
        msg.insert(msg.end(), r.begin() + 3, r.begin() + 3 + r[2]);
        if ((r[1] & 0xF0) == 0x00)
            break;
        if ((r[1] & 0xF0) != 0x20)
            return kBadReply;
        expect = (r[1] + 1) & 0x0F;
    }
    answer = msg;
    return 0;
}

// ---- CCID ------------------------------------------------------------------------------

int Host::CcidMessage(const Bytes *apdu, Bytes &answer)
{
    answer.clear();
    Bytes m(10, 0);
    if (apdu && !apdu->empty()) {
        uint32_t n = static_cast<uint32_t>(apdu->size());
        m[0] = 0x6F;
        m[1] = uint8_t(n);
        m[2] = uint8_t(n >> 8);
        m[3] = uint8_t(n >> 16);
        m[4] = uint8_t(n >> 24);
        m.insert(m.end(), apdu->begin(), apdu->end());
    } else {
        m[0] = 0x62;
        m[7] = 0x01;
    }
    for (;;) {
        m[6] = seq_++;
        int rc = BulkOut(m);
        if (rc < 0)
            return rc;
        Bytes r;
        rc = BulkIn(r);
        if (rc < 0)
            return rc;
        received_.push_back(r);
        if (r.size() < 10)
            return kBadReply;
        uint32_t len = r[1] | (r[2] << 8) | (r[3] << 16) | (uint32_t(r[4]) << 24);
        if (r.size() - 10 < len)
            return kBadReply;
        answer.insert(answer.end(), r.begin() + 10, r.begin() + 10 + len);
        if (r[9] != 0x01 && r[9] != 0x03)
            return 0;
        m.assign(10, 0);
        m[0] = 0x6F;
        m[8] = 0x10;
    }
}

int Host::CcidExchange(const Bytes *apdu, Bytes &answer, uint32_t wait_ms)
{
    if (apdu && apdu->empty())
        return CcidMessage(nullptr, answer);
    const Bytes poll = {0x00, 0xC0, 0x00, 0x00, 0x00};
    Bytes cmd = apdu ? *apdu : poll;
    auto start = Clock::now();
    for (;;) {
        int rc = CcidMessage(&cmd, answer);
        if (rc != 0)
            return rc;
        if (answer.size() < 2)
            return kBadReply;
        if (answer[answer.size() - 2] == 0x90 && answer.back() == 0x60) {
            ++busy_seen_;
            if (Expired(start, wait_ms))
                return kBusyTimeout;
            cmd = poll;
            continue;
        }
        return 0;
    }
}

// ---- APDU level ------------------------------------------------------------------------

int Host::Send(const Bytes &apdu, Bytes &data, uint16_t &sw)
{
    Bytes a;
    int rc = Transmit(apdu, a);
    if (rc != 0)
        return rc;
    if (a.size() < 2)
        return kBadReply;
    data.assign(a.begin(), a.end() - 2);
    sw = static_cast<uint16_t>((a[a.size() - 2] << 8) | a.back());
    while (sw == 0x6AA6 || (sw >> 8) == 0x61) {
        Bytes next = sw == 0x6AA6 ? Bytes{0x00, 0xA6, 0x00, 0x00, 0x08}
                                  : Bytes{0x00, 0xC0, 0x00, 0x00, uint8_t(sw)};
        rc = Transmit(next, a);
        if (rc != 0)
            return rc;
        if (a.size() < 2)
            return kBadReply;
        data.insert(data.end(), a.begin(), a.end() - 2);
        sw = static_cast<uint16_t>((a[a.size() - 2] << 8) | a.back());
    }
    return 0;
}

// ---- secure messaging ------------------------------------------------------------------

bool Host::NegotiateRsaFirst(SmSession &s, std::string &why)
{
    Bytes c1 = Cat({0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03}, Rand(4));
    Bytes a1;
    uint16_t sw = 0;
    if (Send(Cat({0x80, 0x33, 0x4B, 0x4E, 0x0C}, c1), a1, sw) != 0 || sw != 0x9000)
        return why = "step 1 failed", false;
    last_answer_size_ = a1.size();
    bool big = a1.size() > 1 && a1[1] == 0;
    size_t k = big ? 256 : 128;
    if (a1.size() < 12 + k)
        return why = "step 1 answer too short", false;
    Bytes block = ModExp(Sub(a1, 12, k), kE65537, MakerModulus(big));
    size_t f = PadCheck(block);
    if (!f)
        return why = "maker signature padding", false;
    Bytes digest = Sub(block, f, 20);
    Bytes mod = Sub(block, f + 20, k - f - 20);
    if (k - f != 148)
        mod = Cat(mod, Sub(a1, 12 + k, 31));
    if (mod.size() != 128 || Sha1(mod) != digest)
        return why = "card modulus digest", false;

    RsaPair host = GenRsa();
    Bytes d2 = Cat({0x01, 0x01, 0x00, 0x00}, host.n);
    Bytes transcript = Cat(Cat(c1, a1), d2);
    Bytes sig = ModExp(Type1(DigestInfo(Sha1(transcript)), 128), host.d, host.n);
    Bytes a2;
    if (Send(Cat(Cat({0x80, 0x33, 0x4B, 0x4E, 0x00, 0x01, 0x04}, d2), sig), a2, sw) != 0 ||
        sw != 0x9000)
        return why = "step 2 failed", false;
    last_answer_size_ = a2.size();
    if (a2.size() < 256)
        return why = "step 2 answer too short", false;
    Bytes h2 = Cat(Cat(transcript, sig), Sub(a2, 0, 128));
    Bytes card = ModExp(Sub(a2, 128, 128), kE65537, mod);
    size_t f2 = PadCheck(card);
    if (!f2 || Sub(card, f2, 35) != DigestInfo(Sha1(h2)))
        return why = "card signature", false;
    Bytes sess = ModExp(Sub(a2, 0, 128), host.d, host.n);
    if (sess[0] != 0 || sess[1] != 2)
        return why = "session block", false;
    s = SmSession{U32(sess, 108), Sub(sess, 112, 16), false};
    return true;
}

bool Host::NegotiateRsaSecond(SmSession &s, std::string &why)
{
    RsaPair host = GenRsa();
    Bytes d = Cat({0x02, 0x00, 0x00, 0x00}, host.n);
    Bytes a;
    uint16_t sw = 0;
    if (Send(Cat({0x80, 0x33, 0x4B, 0x4E, 0x00, 0x00, 0x84}, d), a, sw) != 0 || sw != 0x9000)
        return why = "exchange failed", false;
    last_answer_size_ = a.size();
    if (a.size() != 384)
        return why = "answer is not 384 bytes", false;
    Bytes h = Sha1(Cat(d, Sub(a, 0, 256)));
    Bytes b1 = ModExp(Sub(a, 0, 128), kE65537, MakerModulus(false));
    size_t f = PadCheck(b1);
    if (!f)
        return why = "maker block padding", false;
    Bytes digest = Sub(b1, f + 15, 20);
    Bytes mod = Sub(b1, f + 35, 128 - f - 35);
    Bytes b2 = ModExp(Sub(a, 128, 128), host.d, host.n);
    if (b2[0] != 0 || b2[1] != 2)
        return why = "session block", false;
    mod = Cat(mod, Sub(b2, 62, 46));
    if (mod.size() != 128 || Sha1(mod) != digest)
        return why = "card modulus digest", false;
    Bytes b3 = ModExp(Sub(a, 256, 128), kE65537, mod);
    size_t f3 = PadCheck(b3);
    if (!f3 || Sub(b3, f3, 35) != DigestInfo(h))
        return why = "card signature", false;
    s = SmSession{U32(b2, 108), Sub(b2, 112, 16), false};
    return true;
}

bool Host::NegotiateSm2(SmSession &s, std::string &why)
{
    EVP_PKEY *host = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    Bytes d = Cat({0x02, 0x00, 0x00, 0x08}, PointOf(host));
    Bytes a;
    uint16_t sw = 0;
    bool ok = false;
    do {
        if (Send(Cat({0x80, 0x33, 0x4B, 0x4E, 0x44}, d), a, sw) != 0 || sw != 0x9000) {
            why = "exchange failed";
            break;
        }
        last_answer_size_ = a.size();
        if (a.size() != 312) {
            why = "answer is not 312 bytes";
            break;
        }
        if (!Sm2Verify(MakerPoint(), Sm3(Sub(a, 0, 68)), Sub(a, 68, 64))) {
            why = "maker signature";
            break;
        }
        if (!Sm2Verify(Sub(a, 4, 64), Sm3(Cat(d, Sub(a, 0, 248))), Sub(a, 248, 64))) {
            why = "card signature";
            break;
        }
        // OpenSSL takes the ciphertext as SEQUENCE { x, y, C3, C2 }.
        Bytes der = Der(0x30, Cat(Cat(DerInt(Sub(a, 132, 32)), DerInt(Sub(a, 164, 32))),
                                  Cat(Der(0x04, Sub(a, 196, 32)), Der(0x04, Sub(a, 228, 20)))));
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(host, nullptr);
        Bytes plain(64);
        size_t n = plain.size();
        bool dec = c && EVP_PKEY_decrypt_init(c) > 0 &&
                   EVP_PKEY_decrypt(c, plain.data(), &n, der.data(), der.size()) > 0;
        EVP_PKEY_CTX_free(c);
        if (!dec || n != 20) {
            why = "session ciphertext";
            break;
        }
        s = SmSession{U32(plain, 0), Sub(plain, 4, 16), true};
        ok = true;
    } while (false);
    EVP_PKEY_free(host);
    return ok;
}

Bytes Host::Protect(const SmSession &s, const Bytes &apdu)
{
    size_t b = s.sm4 ? 16 : 8;
    size_t p = (b - apdu.size() % b) % b;
    Bytes pt = apdu;
    if (p) {
        pt.push_back(0x80);
        pt.insert(pt.end(), p - 1, 0x00);
    }
    Bytes ct;
    Ecb(s.sm4, true, s.key, pt, ct);
    size_t lc = ct.size() + 8;
    Bytes cmd = {0x80, 0x33, 0x53, 0x4D};
    if (lc <= 255)
        cmd.push_back(static_cast<uint8_t>(lc));
    else
        cmd.insert(cmd.end(), {0x00, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc)});
    cmd.insert(cmd.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(p), uint8_t(s.id >> 24),
                           uint8_t(s.id >> 16), uint8_t(s.id >> 8), uint8_t(s.id)});
    return Cat(cmd, ct);
}

bool Host::Unprotect(const SmSession &s, const Bytes &cipher, Bytes &data, uint16_t &sw)
{
    size_t b = s.sm4 ? 16 : 8;
    Bytes pt;
    if (cipher.empty() || cipher.size() % b || !Ecb(s.sm4, false, s.key, cipher, pt))
        return false;
    size_t l = pt.size(), q = pt[0];
    if (l < 3 || q > l - 3)
        return false;
    data = Sub(pt, 1, l - 3 - q);
    sw = static_cast<uint16_t>((pt[1 + data.size()] << 8) | pt[2 + data.size()]);
    return true;
}

int Host::SendProtected(const SmSession &s, const Bytes &apdu, Bytes &data, uint16_t &sw)
{
    Bytes outer;
    int rc = Send(Protect(s, apdu), outer, sw);
    if (rc != 0)
        return rc;
    if (sw != 0x9000)
        return 1004;
    return Unprotect(s, outer, data, sw) ? 0 : kBadReply;
}

} // namespace simkey::test
