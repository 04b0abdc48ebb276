// SM9 input from outside: master public keys and user keys (G1 and G2
// point decoding), ciphertexts, encapsulated keys, key-exchange points and
// signatures, against one fixed set of keys. The first byte picks the
// parser; the rest is its input.
#include <ko/sm9.h>

#include "../../src/crypto/sm9/sm9_internal.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

struct Keys {
    u8 ke[32], ks[32], ppube[64], ppubs[128], deb[128], dea[128];
    Keys()
    {
        memset(ke, 0, 32);
        memset(ks, 0, 32);
        ke[31] = 0x2B;
        ks[31] = 0x3D;
        KoSm9Init();
        KoSM9GenMasterEncKey(ke, ppube);
        KoSM9GenMasterSignKey(ks, ppubs);
        KoSM9GenUserEncKey(3, ke, "fuzz", deb);
        KoSM9GenUserEncKey(2, ke, "fuzz", dea);
    }
};

const Keys &K()
{
    static Keys k;
    return k;
}

void Abort() { __builtin_trap(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const Keys &k = K();
    const u8 sel = data[0] % 6;
    const u8 *in = data + 1;
    const size_t n = size - 1;
    using namespace ko::sm9;
    switch (sel) {
    case 0: { // G1 point (Ppub-e, dsA, C1, C, RA, RB): what decodes re-encodes the same
        if (n < 64)
            return 0;
        G1Aff p;
        if (G1Decode(p, in)) {
            u8 out[64];
            G1Encode(out, p);
            if (memcmp(out, in, 64) != 0)
                Abort();
        }
        break;
    }
    case 1: { // G2 point (Ppub-s, deB, deA, P)
        if (n < 128)
            return 0;
        G2Aff p;
        if (G2Decode(p, in)) {
            u8 out[128];
            G2Encode(out, p);
            if (memcmp(out, in, 128) != 0 || !G2OnCurve(p))
                Abort();
        }
        break;
    }
    case 2: { // ciphertext: encType and mode in the first two bytes
        if (n < 2)
            return 0;
        const i32 encType = in[0] & 1, mode = in[1] & 1;
        std::vector<u8> m(n + 16);
        i32 mLen = 0;
        const u32 rv = KoSM9Dec(k.deb, "fuzz", in + 2, (i32)(n - 2), encType, mode, nullptr, 16, 32,
                                m.data(), &mLen);
        if (rv == 0 && (mLen < 0 || (size_t)mLen > n))
            Abort();
        break;
    }
    case 3: { // encapsulated key C
        if (n < 64)
            return 0;
        u8 key[32];
        KoSM9KeyDecap("fuzz", k.deb, in, 32, key);
        break;
    }
    case 4: { // signature h || S and the precomputed point P
        if (n < 96 + 128)
            return 0;
        KoSM9Verify2(k.ppubs, in + 96, in + 96 + 128, (i32)(n - 96 - 128), in, in + 32);
        break;
    }
    case 5: { // key exchange: RB and SB reaching the initiator, RA the responder
        if (n < 96)
            return 0;
        u8 ra[32] = {0}, RA[64], ska[16], sa[32];
        ra[31] = 7;
        KoSM9KeyExA1(2, k.ppube, "peer", ra, RA);
        KoSM9KeyExA2(k.ppube, "fuzz", k.dea, ra, RA, "peer", in, in + 64, 16, ska, sa);
        u8 rb[32] = {0}, RB[64], SB[32], g1[384], g2[384], g3[384], skb[16];
        rb[31] = 9;
        KoSM9KeyExB1(2, k.ppube, "peer", in, "fuzz", k.dea, 16, rb, RB, SB, g1, g2, g3, skb);
        break;
    }
    }
    return 0;
}
