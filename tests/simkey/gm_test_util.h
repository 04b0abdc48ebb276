// Test host helpers for the "gm" card OS: a GM key on the GM HID frame
// (2F3C:C101) or CCID (2F3C:3125), plain and protected commands, and the
// host-side PIN and MAC computations done with OpenSSL directly.
#pragma once

#include "fixture.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

namespace simkey::test {

inline Bytes Hx(const std::string &s) { return Hex(s); }

// Sixteen ASCII characters, the length of one SM4 key, so it can go to DeviceAuth() or Sm4Ecb()
// unchanged.
inline const Bytes kDefaultDevKey = {'1', '2', '3', '4', '5', '6', '7', '8',
                                     '1', '2', '3', '4', '5', '6', '7', '8'};

// Runs one whole message through a cipher in either direction. Without padding, the default, a
// block cipher needs input in whole blocks: 16 bytes in give 16 bytes out.
inline Bytes EvpCipher(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &iv,
                       const Bytes &in, bool pad = false)
{
    // Spare room for a padding block; the resize below cuts the buffer to what was written.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // ECB takes no IV, so an empty one is passed on as null.
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

inline Bytes Sm4Ecb(const Bytes &key, const Bytes &in)
{
    return EvpCipher(EVP_sm4_ecb(), true, key, {}, in);
}

// ISO/IEC 9797-1 MAC algorithm 1 with padding method 2 as SM4-CBC: the first
// four bytes of the last block.
inline Bytes Sm4CbcMac(const Bytes &key, const Bytes &iv, const Bytes &data)
{
    Bytes p = data;
    p.push_back(0x80);
    // The 80 goes in even when the data fills its blocks: 5 bytes become 16, but 16 bytes become
    // 32.
    while (p.size() % 16)
        p.push_back(0);
    Bytes c = EvpCipher(EVP_sm4_cbc(), true, key, iv, p);
    // For 32 bytes of ciphertext these are bytes 16 to 19.
    return Bytes(c.end() - 16, c.end() - 12);
}

inline Bytes PinKey(const std::string &pin)
{
    // SHA-1 gives 20 bytes and an SM4 key takes 16, so the last four are dropped.
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char *>(pin.data()), pin.size(), d);
    return Bytes(d, d + 16);
}

// New PIN block: u16 length low byte first, PIN, 80, zeros to 16-byte blocks.
inline Bytes PinBlock(const std::string &pin)
{
    // PIN "123456" gives 06 00, six digits, 80 and seven zeros: one block. Up to 13 characters fit
    // in one block; 14 need two.
    Bytes b{uint8_t(pin.size()), uint8_t(pin.size() >> 8)};
    b.insert(b.end(), pin.begin(), pin.end());
    b.push_back(0x80);
    while (b.size() % 16)
        b.push_back(0);
    return b;
}

// Lays out an 80-byte record: name at 0, admin PIN at 32 with its retry count at 48, user PIN at
// 52 with its count at 68, rights at 72, the rest zero. A name may take 32 bytes and a PIN 16
// before it runs into the next field.
inline Bytes AppRecord(const std::string &name, const std::string &admin, uint32_t admin_retry,
                       const std::string &user, uint32_t user_retry, uint32_t rights)
{
    Bytes r(80, 0);
    std::memcpy(&r[0], name.data(), name.size());
    std::memcpy(&r[32], admin.data(), admin.size());
    std::memcpy(&r[52], user.data(), user.size());
    auto u32 = [&](size_t off, uint32_t v) {
        // High byte first: 10 is stored as 00 00 00 0A.
        for (int i = 0; i < 4; ++i)
            r[off + i] = uint8_t(v >> (24 - 8 * i));
    };
    u32(48, admin_retry);
    u32(68, user_retry);
    u32(72, rights);
    return r;
}

// A sw of 0 means that no final status was read. Only SecureOwed() sets interim.
struct Answer {
    Bytes data;
    uint16_t sw = 0;
    uint16_t interim = 0;
};

// Each test starts with key G1 plugged in and a negotiated session in sm_, for the kind of
// interface given as the parameter.
class GmCardTest : public UsbTest, public ::testing::WithParamInterface<Kind> {
protected:
    Kind kind() const { return GetParam(); }
    std::string Options() const
    {
        return kind() == Kind::HidGm ? "pid=c101 ifaces=hid cos=gm" : "pid=3125 ifaces=ccid cos=gm";
    }
    void SetUp() override
    {
        UsbTest::SetUp();
        // A failed assertion in the base set-up returns only from that function, so it has to be
        // looked for here.
        if (HasFatalFailure())
            return;
        Plug("G1", Options());
        Open();
    }
    void TearDown() override
    {
        host_.reset();
        UsbTest::TearDown();
    }
    void Open()
    {
        // Used for the first opening and again by Replug(): a new host gets a newly negotiated
        // sm_, which the protected commands depend on.
        host_ = OpenHost("G1", kind());
        ASSERT_TRUE(host_);
        std::string why;
        ASSERT_TRUE(host_->NegotiateSm2(sm_, why)) << why;
    }
    void Replug()
    {
        // The host is let go before its key is unplugged.
        host_.reset();
        ASSERT_EQ(ctl().Command("unplug serial=G1").substr(0, 2), "ok");
        ASSERT_EQ(ctl().Command("plug serial=G1").substr(0, 2), "ok");
        PumpEvents();
        Open();
    }
    Answer Plain(const std::string &hex)
    {
        Answer a;
        int rc = host_->Send(Hx(hex), a.data, a.sw);
        EXPECT_EQ(rc, 0) << hex;
        return a;
    }
    Answer Secure(const std::string &hex)
    {
        Answer a;
        int rc = host_->SendProtected(sm_, Hx(hex), a.data, a.sw);
        // Code 1004 passes like 0, so callers judge the outcome by sw.
        EXPECT_TRUE(rc == 0 || rc == 1004) << hex << " rc " << rc;
        return a;
    }
    // A protected command the card answers with an interim status and then
    // owes until the sensor (the button) decides.
    Answer SecureOwed(const std::string &hex, const std::string &action)
    {
        Answer a;
        Bytes outer;
        uint16_t sw = 0;
        int rc = host_->Send(Host::Protect(sm_, Hx(hex)), outer, sw);
        EXPECT_EQ(rc, 0);
        // Holds the outer status unless a protected answer below yields the inner one.
        a.interim = sw;
        if (sw == 0x9000 && !outer.empty()) { // the interim status travels protected
            Bytes inner;
            EXPECT_TRUE(Host::Unprotect(sm_, outer, inner, a.interim));
        }
        // The action is sent only once the key owes an answer; sent earlier, it could come before
        // there is anything to decide.
        EXPECT_TRUE(WaitOwedOnKey("G1"));
        EXPECT_EQ(ctl().Command(action + " serial=G1").substr(0, 2), "ok");
        Bytes answer;
        EXPECT_EQ(host_->WaitOwed(3000, answer), 0);
        if (answer.size() < 2)
            return a;
        // The last two bytes are the status, high byte first: 90 00 reads as 0x9000.
        uint16_t outer_sw = uint16_t(answer[answer.size() - 2] << 8 | answer.back());
        answer.resize(answer.size() - 2);
        // An outer error or an empty body has nothing to unwrap, so the outer status is the
        // result.
        if (outer_sw != 0x9000 || answer.empty()) {
            a.sw = outer_sw;
            return a;
        }
        EXPECT_TRUE(Host::Unprotect(sm_, answer, a.data, a.sw));
        return a;
    }

    bool DeviceAuth(const Bytes &key)
    {
        // The key is proved by encrypting the card's random number, filled with zeros to one SM4
        // block.
        Bytes rnd = Secure("80 50 00 00 00 00 08").data;
        rnd.resize(16, 0);
        return Secure("80 10 00 00 00 00 10 " + ToHex(Sm4Ecb(key, rnd))).sw == 0x9000;
    }
    uint16_t OpenApp(const std::string &name)
    {
        Answer r = Plain("80 26 00 00 00 00 " + ToHex(Bytes{uint8_t(name.size())}) +
                         ToHex(Bytes(name.begin(), name.end())));
        // The application's id is in bytes 8 and 9, hence at least ten bytes; 0 stands for
        // failure.
        if (r.sw != 0x9000 || r.data.size() < 10)
            return 0;
        return uint16_t(r.data[8] << 8 | r.data[9]);
    }
    static std::string Id(uint16_t app) { return ToHex(Bytes{uint8_t(app >> 8), uint8_t(app)}); }
    uint16_t VerifyPin(uint16_t app, int type, const std::string &pin)
    {
        Bytes rnd = Secure("80 50 00 00 00 00 08").data;
        // 08 00, eight random bytes and 80 make 11 bytes, zero-filled to 16. The PIN itself is not
        // sent; it only forms the key. Length 12 hex is the 2-byte id plus this block.
        Bytes blk = Cat(Cat(Bytes{0x08, 0x00}, rnd), Bytes{0x80});
        blk.resize(16, 0);
        std::string p2 = type == 1 ? "01" : "00";
        return Secure("80 18 00 " + p2 + " 00 00 12 " + Id(app) + ToHex(Sm4Ecb(PinKey(pin), blk)))
            .sw;
    }
    // Change (84 16) or unblock (84 1A): block under the key, MAC with the
    // last random number as IV over header and data.
    uint16_t MacCommand(const Bytes &header, uint16_t app, const std::string &keypin,
                        const std::string &newpin)
    {
        Bytes iv = Secure("80 50 00 00 00 00 08").data;
        iv.resize(16, 0);
        Bytes key = PinKey(keypin);
        Bytes enc = Sm4Ecb(key, PinBlock(newpin));
        // The length counts the id (2) and the MAC (4) as well: a 16-byte block gives 22. The MAC
        // is computed over this final length, so it must be set first.
        Bytes apdu = Cat(header, Bytes{0x00, 0x00, uint8_t(enc.size() + 6)});
        apdu = Cat(apdu, Cat(Bytes{uint8_t(app >> 8), uint8_t(app)}, enc));
        return Secure(ToHex(Cat(apdu, Sm4CbcMac(key, iv, apdu)))).sw;
    }
    uint16_t ChangePin(uint16_t app, int type, const std::string &old, const std::string &pin)
    {
        return MacCommand({0x84, 0x16, 0x00, uint8_t(type == 1 ? 1 : 0)}, app, old, pin);
    }
    uint16_t Unblock(uint16_t app, const std::string &admin, const std::string &pin)
    {
        // The admin PIN forms the key both for the new PIN's block and for the MAC.
        return MacCommand({0x84, 0x1A, 0x00, 0x00}, app, admin, pin);
    }

    std::unique_ptr<Host> host_;
    SmSession sm_;
};

} // namespace simkey::test
