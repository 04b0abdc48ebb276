// Prime-field elliptic curves over OpenSSL's EC_GROUP: the curve table,
// contexts, keys, points, the value to sign, ECDSA and SM2 signatures.
#include <ko/ecc.h>

#include <ko/asym.h>
#include <ko/fork.h>
#include <ko/hash.h>
#include <ko/runtime.h>
#include <ko/wipe.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ecc_internal.h"
#include "rsa_private.h"
#include "common/process_cache.h"
#include "sm2_curve.h"

using namespace ko_asym;

namespace {

// OpenSSL's largest supported field (OPENSSL_ECC_MAX_FIELD_BITS).
constexpr int kMaxFieldBits = 661;

// One record of the built-in curve table.
struct BlkEccCurveTag {
    // 0 marks an unused slot and never matches a lookup.
    u32 u4Id;
    u16 u2FieldType;
    // Bytes of one coordinate, the bit length rounded up: 521 bits take 66 bytes and 225 bits take
    // 29.
    u16 u2ModLen;
    u16 u2BitLen;
    // Room for 256 hex digits and the closing NUL, so these texts can describe at most 128 bytes;
    // the order's field is twice as wide.
    char szP[257];
    char szA[257];
    char szB[257];
    char szGx[257];
    char szGy[257];
    char szN[513];
    u8 u1Cofactor;
    char szDescription[65];
};

// kCurves, kCurveNids and g_cache are indexed by the same slot number, so a new curve has to go
// into the first two at the same position.
constexpr int kTableSlots = 10;

// Values of GM/T 0003 part 5 (SM2) and SEC 2 (the secp curves).
const BlkEccCurveTag kCurves[kTableSlots] = {
    {2, 1, 32, 256, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
     "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
     "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
     "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123", 1,
     "SM2 curve over a 256 bit binary field"},
    {0x101, 1, 24, 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831", 1,
     "NIST/X9.62/SECG curve over a 192 bit Fp field"},
    {0x102, 1, 28, 224, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", 1,
     "SECG curve over a 224 bit Fp field"},
    {0x103, 1, 32, 256, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 1,
     "X9.62/SECG curve over a 256 bit Fp field"},
    {0x104, 1, 48, 384,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFF"
     "FFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFF"
     "FFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2"
     "AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760"
     "AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0"
     "E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52"
     "973",
     1, "NIST/SECG curve over a 384 bit Fp field"},
    {0x105, 1, 66, 521,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3"
     "BB1BF073573DF88"
     "3D2C34F1EF451FD46B503F00",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A"
     "2FFA8DE3348B3C1"
     "856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013"
     "FAD0761353C7086"
     "A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F"
     "709A5D03BB5C9B8"
     "899C47AEBB6FB71E91386409",
     1, "NIST/SECG curve over a 521 bit Fp field"},
    {0x111, 1, 24, 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37",
     "000000000000000000000000000000000000000000000000",
     "000000000000000000000000000000000000000000000003",
     "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
     "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D", 1, "SECG curve over a 192 bit Fp field"},
    {0x112, 1, 29, 225, "00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D",
     "0000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000005",
     "00A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     "007E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7", 1,
     "SECG curve over a 224 bit Fp field"},
    {0x113, 1, 32, 256, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000007",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 1,
     "SECG curve over a 256 bit Fp field"},
    {0, 0, 0, 0, "", "", "", "", "", "", 0, ""},
};

// OpenSSL's names for the table's curves, slot by slot.
const int kCurveNids[kTableSlots] = {
    NID_sm2,       NID_X9_62_prime192v1, NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1,
    NID_secp521r1, NID_secp192k1,        NID_secp224k1, NID_secp256k1,        NID_undef};

int FindSlot(u32 id)
{
    // The id test against 0 keeps the empty last slot from answering a lookup for id 0.
    for (int i = 0; i < kTableSlots; ++i)
        if (kCurves[i].u4Id != 0 && kCurves[i].u4Id == id)
            return i;
    return -1;
}

void FreeCurveData(KoCurveData *c)
{
    if (c == nullptr)
        return;
    // The OpenSSL free calls accept null, so a curve abandoned halfway through ParseCurve or
    // BuildGroup can be handed in as it is.
    for (BIGNUM *b : {c->p, c->a, c->b, c->gx, c->gy, c->n, c->nMinus2})
        BN_free(b);
    EC_GROUP_free(c->group);
    BN_MONT_CTX_free(c->montN);
    delete c;
}

// The texts of a curve, wherever they come from.
struct CurveTexts {
    // The text pointers are borrowed. ParseCurve converts or copies what they point to, so they
    // need not outlive that call.
    u16 modLen, bitLen, fieldType;
    u8 cofactor;
    const char *p, *a, *b, *gx, *gy, *n, *description;
};

// Checks and converts the texts into numbers (no group yet).
u32 ParseCurve(const CurveTexts &t, KoCurveData **out)
{
    // Byte and bit length must agree: 521 bits require (521 + 7) / 8 = 66. The limit of 256 bytes
    // is what the fixed buffers e[256] and XY[512] in the message calls rely on.
    if (t.modLen < 1 || t.modLen > 256 || t.modLen != (t.bitLen + 7) / 8)
        return KO_R_INVALID_ARG;
    if (t.fieldType != 1 && t.fieldType != 2)
        return KO_R_INVALID_ARG;
    if (!t.p || !t.a || !t.b || !t.gx || !t.gy || !t.n)
        return KO_R_INVALID_ARG;
    // The parentheses zero the plain members, so pointers not yet filled are null when
    // FreeCurveData runs on an error path, and BuildGroup can test group against null.
    KoCurveData *c = new (std::nothrow) KoCurveData();
    if (c == nullptr)
        return KO_R_NO_MEMORY;
    c->p = BN_new(), c->a = BN_new(), c->b = BN_new(), c->gx = BN_new(), c->gy = BN_new(),
    c->n = BN_new();
    if (!c->p || !c->a || !c->b || !c->gx || !c->gy || !c->n) {
        FreeCurveData(c);
        return KO_R_NO_MEMORY;
    }
    // The two arrays run in step; a change of order in one needs the same change in the other.
    const char *texts[] = {t.p, t.a, t.b, t.gx, t.gy, t.n};
    BIGNUM *nums[] = {c->p, c->a, c->b, c->gx, c->gy, c->n};
    for (int i = 0; i < 6; ++i) {
        // Each text may be shorter than the modulus but not longer. On the first bad one the whole
        // curve is dropped and *out is left alone.
        u32 rv = HexStr2Big(texts[i], t.modLen, nums[i]);
        if (rv != KO_R_OK) {
            FreeCurveData(c);
            return rv;
        }
    }
    c->u2ModLen = t.modLen;
    c->u2BitLen = t.bitLen;
    c->u2FieldType = t.fieldType;
    c->u1Cofactor = t.cofactor;
    if (t.description != nullptr) {
        // strncpy does not end a text that fills the field, so the last byte is set by hand.
        strncpy(c->szDescription, t.description, sizeof c->szDescription - 1);
        c->szDescription[sizeof c->szDescription - 1] = 0;
    }
    *out = c;
    return KO_R_OK;
}

bool SameParams(const EC_GROUP *g, const KoCurveData *c, BN_CTX *ctx)
{
    BnFrame f(ctx);
    BIGNUM *p = f.get(), *a = f.get(), *b = f.get(), *x = f.get(), *y = f.get();
    // Once BN_CTX_get has failed, later calls on the same context return null too. Testing the
    // last number therefore covers all five; the other functions here rely on this as well.
    if (y == nullptr || !EC_GROUP_get_curve(g, p, a, b, ctx))
        return false;
    if (!EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, ctx))
        return false;
    // Every value is compared, generator, order and cofactor included, so OpenSSL's group stands
    // in for the table entry only when both describe exactly the same curve.
    return BN_cmp(p, c->p) == 0 && BN_cmp(a, c->a) == 0 && BN_cmp(b, c->b) == 0 &&
           BN_cmp(x, c->gx) == 0 && BN_cmp(y, c->gy) == 0 &&
           BN_cmp(EC_GROUP_get0_order(g), c->n) == 0 &&
           BN_is_word(EC_GROUP_get0_cofactor(g), c->u1Cofactor);
}

// Sets up the group: OpenSSL's named curve (and its optimised code) when the
// parameters are that curve's, otherwise a curve from the parameters.
u32 BuildGroup(KoCurveData *c, int nid)
{
    // On failure this function frees a group it has not yet stored in c. Everything already
    // stored, and c itself, stays with the caller, who must call FreeCurveData.
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx)
        return KO_R_NO_MEMORY;
    // A named curve that OpenSSL lacks, or one whose numbers differ, is no error: group stays null
    // and the next block builds the curve from the parameters.
    if (nid != NID_undef) {
        EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
        if (g != nullptr && SameParams(g, c, ctx.get()))
            c->group = g;
        else
            EC_GROUP_free(g);
    }
    if (c->group == nullptr) {
        // Checked up front so that an oversized field gets its own code, KO_R_UNSUPPORTED, instead
        // of the KO_R_BAD_DATA of a failed construction.
        if (BN_num_bits(c->p) > kMaxFieldBits)
            return KO_R_UNSUPPORTED;
        EC_GROUP *g = EC_GROUP_new_curve_GFp(c->p, c->a, c->b, ctx.get());
        if (g == nullptr) {
            ERR_clear_error();
            return KO_R_BAD_DATA;
        }
        EC_POINT *G = EC_POINT_new(g);
        BnPtr cof(BN_new());
        // A cofactor of 0 means that none was given; passing null lets OpenSSL work it out from
        // the field size and the order. EC_GROUP_set_generator copies its arguments, so G and cof
        // are freed here either way.
        bool ok = G != nullptr && cof && BN_set_word(cof.get(), c->u1Cofactor) &&
                  EC_POINT_set_affine_coordinates(g, G, c->gx, c->gy, ctx.get()) &&
                  EC_GROUP_set_generator(g, G, c->n, c->u1Cofactor ? cof.get() : nullptr);
        EC_POINT_free(G);
        if (!ok) {
            ERR_clear_error();
            EC_GROUP_free(g);
            return KO_R_BAD_DATA;
        }
        c->group = g;
    }
    c->montN = BN_MONT_CTX_new();
    if (c->montN == nullptr)
        return KO_R_NO_MEMORY;
    // Montgomery arithmetic needs an odd modulus. ScalarMul and OrderInverse use montN for all
    // products modulo the order.
    if (!BN_is_odd(c->n) || !BN_MONT_CTX_set(c->montN, c->n, ctx.get())) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    // The exponent that OrderInverse raises to: for a prime n, a^(n-2) is the inverse of a.
    c->nMinus2 = BN_dup(c->n);
    if (c->nMinus2 == nullptr || !BN_sub_word(c->nMinus2, 2))
        return KO_R_NO_MEMORY;
    return KO_R_OK;
}

CurveTexts TableTexts(int slot)
{
    const BlkEccCurveTag &r = kCurves[slot];
    return CurveTexts{r.u2ModLen, r.u2BitLen, r.u2FieldType, r.u1Cofactor, r.szP,          r.szA,
                      r.szB,      r.szGx,     r.szGy,        r.szN,        r.szDescription};
}

// Multiples of the generator, kept with a shared table curve, speed up the
// s G part of verification. Signing and key generation multiply through
// OpenSSL's constant-time ladder, which does not use them. A group that
// cannot have them simply works without.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void PrecomputeGenerator(EC_GROUP *g)
{
    // OpenSSL's named groups may already come with such a table, and then there is nothing to do.
    if (EC_GROUP_have_precompute_mult(g))
        return;
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx || !EC_GROUP_precompute_mult(g, ctx.get()))
        ERR_clear_error();
}
#pragma GCC diagnostic pop

// Table curves are built once per process and shared read-only; freed
// only when the library is unloaded.
struct CurveCache {
    std::mutex lock;
    // Read without the lock on the fast path. A non-null pointer means that the curve is complete,
    // because it is stored only after the last build step.
    std::atomic<KoCurveData *> data{nullptr};
    u32 error = 0; // a build that failed is not tried again
};
CurveCache g_cache[kTableSlots];

// A curve built before a fork stays; one a thread of the parent was
// building is built again by the child, under a lock of its own.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    // The child has only the thread that called fork, so a lock held by another thread of the
    // parent would never be released there.
    for (CurveCache &cc : g_cache)
        ko::Renew(cc.lock);
});

u32 BuildTableCurve(int slot, CurveCache &cc)
{
    std::lock_guard<std::mutex> lock(cc.lock);
    // Another thread may have finished the build while this one waited for the lock. Relaxed order
    // is enough because the lock already orders the two.
    if (cc.data.load(std::memory_order_relaxed) != nullptr || cc.error != 0)
        return KO_R_OK;
    KoCurveData *c = nullptr;
    u32 rv = ParseCurve(TableTexts(slot), &c);
    if (rv == KO_R_OK) {
        // The id is set for table curves alone; PointCheck and Sm2Own use it to tell them from
        // curves built from parameters.
        c->u4Id = kCurves[slot].u4Id;
        rv = BuildGroup(c, kCurveNids[slot]);
    }
    if (rv == KO_R_OK)
        PrecomputeGenerator(c->group);
    if (rv != KO_R_OK) {
        // c is still null when ParseCurve itself failed, which FreeCurveData accepts.
        FreeCurveData(c);
        cc.error = rv;
        // Returns success although the build failed: the failure is kept in cc.error, and
        // TableCurve reads it from there. A non-zero return from the guarded call thus stands for
        // a problem with the lock alone.
        return KO_R_OK;
    }
    // The release store pairs with the acquire loads in TableCurve, so a thread that sees the
    // pointer also sees the finished numbers and group behind it.
    cc.data.store(c, std::memory_order_release);
    return KO_R_OK;
}

u32 TableCurve(int slot, const KoCurveData **out)
{
    CurveCache &cc = g_cache[slot];
    // The usual path: once a curve is built, getting it costs one atomic load and no lock.
    KoCurveData *data = cc.data.load(std::memory_order_acquire);
    if (data == nullptr) {
        // Locking may throw (a system error); no exception leaves the library.
        const u32 built = ko::Guard(__FILE__, __LINE__, [&] { return BuildTableCurve(slot, cc); });
        if (built != KO_R_OK)
            return built;
        data = cc.data.load(std::memory_order_acquire);
    }
    // Still null after a build without an exception means that the build failed, now or earlier;
    // the stored code is handed to each later caller.
    if (data == nullptr) {
        std::lock_guard<std::mutex> lock(cc.lock);
        return cc.error != 0 ? cc.error : KO_R_GENERAL;
    }
    *out = data;
    return KO_R_OK;
}

BlkEccCtxTag *NewContext(u32 *rv)
{
    // calloc leaves curve and owned null, so FreeContext works on a context that never received a
    // curve.
    BlkEccCtxTag *ctx = static_cast<BlkEccCtxTag *>(calloc(1, sizeof(BlkEccCtxTag)));
    if (ctx == nullptr) {
        *rv = KO_R_NO_MEMORY;
        return nullptr;
    }
    if (mrBnInstanceInit(&ctx->inst, KO_BN_MAX_BYTES) != KO_R_OK) {
        free(ctx);
        *rv = KO_R_NO_MEMORY;
        return nullptr;
    }
    *rv = KO_R_OK;
    return ctx;
}

void FreeContext(BlkEccCtxTag *ctx)
{
    if (ctx == nullptr)
        return;
    mrBnInstanceFinal(&ctx->inst);
    // Only owned is freed. ctx->curve may point at a shared table curve, which other contexts
    // still use.
    FreeCurveData(ctx->owned);
    free(ctx);
}

void AdoptCurve(BlkEccCtxTag *ctx, const KoCurveData *c)
{
    // The context borrows c here. Who frees it depends on ctx->owned: set for a curve from
    // parameters, null for a table curve.
    ctx->curve = c;
    ctx->u4ModLen = c->u2ModLen;
    ctx->u2BitLen = c->u2BitLen;
    ctx->u2FieldType = c->u2FieldType;
    ctx->u1Cofactor = c->u1Cofactor;
    memcpy(ctx->szDescription, c->szDescription, sizeof ctx->szDescription);
}

bool TextEqualNoCase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

bool MatchesTable(const BlkEccCurveParamTag *p, const BlkEccCurveTag &r)
{
    // The comparison is by text, so padding matters: a prime of the 225-bit table entry given
    // without its leading 00 is a valid parameter but no match, and the curve is then built from
    // the parameters.
    return r.u4Id != 0 && p->u2ModLen == r.u2ModLen && p->u2BitLen == r.u2BitLen &&
           p->u2FieldType == r.u2FieldType && TextEqualNoCase(p->szP, r.szP) &&
           TextEqualNoCase(p->szA, r.szA) && TextEqualNoCase(p->szB, r.szB) &&
           TextEqualNoCase(p->szGx, r.szGx) && TextEqualNoCase(p->szGy, r.szGy) &&
           TextEqualNoCase(p->szN, r.szN) && p->u1Cofactor == r.u1Cofactor;
}

// A bounded copy of a fixed text field (the field may lack its NUL).
void FieldText(const char *field, size_t size, char *out)
{
    // At most size - 1 characters are taken, so out needs size bytes to hold the text and its NUL.
    size_t n = strnlen(field, size - 1);
    memcpy(out, field, n);
    out[n] = 0;
}

} // namespace

namespace ko_asym {

u32 PointFromBytes(BlkEccCtxTag *ctx, const u8 *XY, EC_POINT *point)
{
    return Bin2Point(ctx, XY, point);
}

u32 PointToBytes(BlkEccCtxTag *ctx, const EC_POINT *point, u8 *XY)
{
    const u32 L = ModLen(ctx);
    BnFrame f(ctx->inst.pCtx);
    BIGNUM *x = f.get(), *y = f.get();
    if (y == nullptr)
        return KO_R_NO_MEMORY;
    // The point at infinity has no coordinates and is reported as KO_R_BAD_DATA. Callers that
    // allow it, such as KoEccPointAdd, test for it before they come here.
    if (EC_POINT_is_at_infinity(ctx->curve->group, point) ||
        !EC_POINT_get_affine_coordinates(ctx->curve->group, point, x, y, ctx->inst.pCtx)) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    if (BN_bn2binpad(x, XY, (int)L) < 0 || BN_bn2binpad(y, XY + L, (int)L) < 0)
        return KO_R_BAD_DATA;
    return KO_R_OK;
}

u32 RandScalar(BlkEccCtxTag *ctx, BIGNUM *k)
{
    // The draw covers [0, n - 1] and a zero is drawn again, so k lies in [1, n - 1].
    do {
        if (BN_priv_rand_range(k, ctx->curve->n) != 1)
            return KO_R_RANDOM_FAILED;
    } while (BN_is_zero(k));
    return KO_R_OK;
}

bool ScalarMul(BlkEccCtxTag *ctx, BIGNUM *out, const BIGNUM *a, const BIGNUM *b)
{
    BnFrame f(ctx->inst.pCtx);
    BIGNUM *t = f.get();
    if (t == nullptr)
        return false;
    BN_set_flags(t, BN_FLG_CONSTTIME);
    // One conversion is enough. t holds b R mod n, and the Montgomery product divides by R once: a
    // * b R / R = a b mod n, already in ordinary form. Both a and b must be below n.
    return BN_to_montgomery(t, b, ctx->curve->montN, ctx->inst.pCtx) &&
           BN_mod_mul_montgomery(out, a, t, ctx->curve->montN, ctx->inst.pCtx);
}

bool OrderInverse(BlkEccCtxTag *ctx, BIGNUM *out, const BIGNUM *a)
{
    const KoCurveData *c = ctx->curve;
    BN_CTX *bc = ctx->inst.pCtx;
    BnFrame f(bc);
    BIGNUM *t = f.get(), *one = f.get(), *ac = f.get();
    if (ac == nullptr)
        return false;
    BN_set_flags(t, BN_FLG_CONSTTIME);
    BN_set_flags(ac, BN_FLG_CONSTTIME);
    // Example with n = 7 and a = 3: 3^5 = 243 = 5 mod 7, and 3 * 5 = 15 = 1 mod 7. The work
    // depends on the size of n and not on the secret a.
    if (!BN_mod_exp_mont_consttime(t, a, c->nMinus2, c->n, bc, c->montN))
        return false;
    // a t = 1 holds for a prime order; an explicit curve may have another.
    if (!ScalarMul(ctx, one, a, t))
        return false;
    // With n = 15 and a = 2 the power gives 2^13 mod 15 = 2, and 2 * 2 = 4 is not 1, so the
    // general inverse below has to find 8.
    if (BN_is_one(one))
        return BN_copy(out, t) != nullptr;
    // The copy carries the constant-time flag, which makes BN_mod_inverse take its branch-free
    // path even when the caller's a is unflagged. a is read before out is written, so both may be
    // the same number, as in Sm2KeyInverseBytes.
    const bool ok = BN_copy(ac, a) != nullptr && BN_mod_inverse(out, ac, c->n, bc) != nullptr;
    ERR_clear_error();
    return ok;
}

// Decides between the Sm2... routines and the general OpenSSL path. A caller's own parameters that
// match the table entry also qualify, because KoEccInitWithCurve then shares the table curve with
// its id.
bool Sm2Own(const BlkEccCtxTag *ctx)
{
    return IsSm2(ctx) && ctx->curve != nullptr && ctx->curve->u4Id == kSm2CurveId;
}

} // namespace ko_asym

extern "C" {

// ---------------------------------------------------------------------------
// Texts and points.

KO_API u32 HexStr2Big(const char *text, u32 u4ModLen, BIGNUM *big)
{
    if (text == nullptr || big == nullptr)
        return KO_R_BAD_DATA;
    size_t n = strlen(text);
    // Whole bytes only, and no more than the modulus length: at 32 bytes a text has 2 to 64
    // digits. Shorter texts are accepted as smaller numbers.
    if (n == 0 || n % 2 != 0 || n > 2 * (size_t)u4ModLen)
        return KO_R_BAD_DATA;
    // BN_hex2bn would accept a leading minus sign and stop quietly at the first character that is
    // no digit, so each character is checked first.
    for (size_t i = 0; i < n; ++i)
        if (!isxdigit((unsigned char)text[i]))
            return KO_R_BAD_DATA;
    // With a non-null number behind the pointer, BN_hex2bn fills that number and allocates no new
    // one, so the caller's pointer stays valid.
    if (BN_hex2bn(&big, text) == 0)
        return KO_R_BAD_DATA;
    return KO_R_OK;
}

KO_API u32 mrEccGetCurveHexStr(const BIGNUM *big, u32 u4ModLen, char *text, u32 textSize)
{
    // Two digits for each byte and a NUL: 66 bytes need 133 characters.
    if (big == nullptr || text == nullptr || textSize < 2 * u4ModLen + 1)
        return KO_R_BUFFER_TOO_SMALL;
    static const char kHex[] = "0123456789ABCDEF";
    u8 bytes[256];
    // A number wider than u4ModLen bytes is refused and not cut; text is still untouched at this
    // point.
    if (u4ModLen > sizeof bytes || BN_bn2binpad(big, bytes, (int)u4ModLen) < 0)
        return KO_R_BUFFER_TOO_SMALL;
    for (u32 i = 0; i < u4ModLen; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 15];
    }
    text[2 * u4ModLen] = 0;
    return KO_R_OK;
}

KO_API u32 Bin2Point(BlkEccCtxTag *ctx, const u8 *XY, EC_POINT *point)
{
    const u32 L = ModLen(ctx);
    BnFrame f(ctx->inst.pCtx);
    BIGNUM *x = f.get(), *y = f.get();
    if (y == nullptr)
        return KO_R_NO_MEMORY;
    BN_bin2bn(XY, (int)L, x);
    BN_bin2bn(XY + L, (int)L, y);
    // Coordinates must be below p. Otherwise x and x + p would be two encodings of the same point.
    if (BN_cmp(x, ctx->curve->p) >= 0 || BN_cmp(y, ctx->curve->p) >= 0)
        return KO_R_BAD_DATA;
    // Refuses points that are not on the curve.
    if (!EC_POINT_set_affine_coordinates(ctx->curve->group, point, x, y, ctx->inst.pCtx)) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    return KO_R_OK;
}

KO_API u32 PointCheck(BlkEccCtxTag *ctx, const EC_POINT *point)
{
    const EC_GROUP *g = ctx->curve->group;
    // Infinity is tested on its own because OpenSSL counts it as a point on the curve.
    if (EC_POINT_is_at_infinity(g, point))
        return KO_R_BAD_DATA;
    if (EC_POINT_is_on_curve(g, point, ctx->inst.pCtx) != 1) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    // A table curve has prime order n, so every finite point on it has order
    // n; other curves are checked by multiplying.
    if (ctx->curve->u4Id != 0 && FindSlot(ctx->curve->u4Id) >= 0 && ctx->u1Cofactor == 1)
        return KO_R_OK;
    PointPtr t(EC_POINT_new(g));
    if (!t)
        return KO_R_NO_MEMORY;
    // n times the point must give infinity. This fails for a point outside the subgroup of order
    // n, which can exist when the cofactor is larger than 1.
    if (!EC_POINT_mul(g, t.get(), nullptr, point, ctx->curve->n, ctx->inst.pCtx) ||
        !EC_POINT_is_at_infinity(g, t.get())) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    return KO_R_OK;
}

// ---------------------------------------------------------------------------
// Contexts.

KO_API u32 mrEccInit(u32 u4CurveId, BlkEccCtxTag **ctx)
{
    u32 rv;
    // The context is made before the id is looked up, so each failure below has to free it. *ctx
    // is written only on success and is not tested for null here; KoEccInit does that.
    BlkEccCtxTag *c = NewContext(&rv);
    if (c == nullptr)
        return rv;
    int slot = FindSlot(u4CurveId);
    if (slot < 0) {
        FreeContext(c);
        return KO_R_UNSUPPORTED;
    }
    const KoCurveData *data = nullptr;
    rv = TableCurve(slot, &data);
    if (rv != KO_R_OK) {
        FreeContext(c);
        return rv;
    }
    c->u4CurveId = u4CurveId;
    AdoptCurve(c, data);
    *ctx = c;
    return KO_R_OK;
}

KO_API u32 KoEccInit(u32 u4CurveId, BlkEccCtxTag **ctx)
{
    if (ctx == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(mrEccInit(u4CurveId, ctx));
    return KO_R_OK;
}

KO_API u32 mrEccSetCurveParam(BlkEccCtxTag *ctx, const BlkEccCurveParamTag *param)
{
    // Each row has room for the widest field, the order with 513 characters.
    char texts[6][513];
    FieldText(param->szP, sizeof param->szP, texts[0]);
    FieldText(param->szA, sizeof param->szA, texts[1]);
    FieldText(param->szB, sizeof param->szB, texts[2]);
    FieldText(param->szGx, sizeof param->szGx, texts[3]);
    FieldText(param->szGy, sizeof param->szGy, texts[4]);
    FieldText(param->szN, sizeof param->szN, texts[5]);
    char desc[65];
    FieldText(param->szDescription, sizeof param->szDescription, desc);
    CurveTexts t{
        param->u2ModLen, param->u2BitLen, param->u2FieldType, param->u1Cofactor, texts[0], texts[1],
        texts[2],        texts[3],        texts[4],           texts[5],          desc};
    KoCurveData *c = nullptr;
    // Parsed before anything in ctx changes, so bad parameters leave the context with the curve it
    // had.
    u32 rv = ParseCurve(t, &c);
    if (rv != KO_R_OK)
        return rv;
    // The previous curve is freed only now that its replacement exists. The new one has numbers
    // but no group yet: BuildGroup must run, as in KoEccInitWithCurve, before points can be used.
    FreeCurveData(ctx->owned);
    ctx->owned = c;
    AdoptCurve(ctx, c);
    return KO_R_OK;
}

KO_API u32 KoEccInitWithCurve(const BlkEccCurveParamTag *param, BlkEccCtxTag **ctx)
{
    if (param == nullptr || ctx == nullptr || param->u4Reserved != 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    u32 rv;
    BlkEccCtxTag *c = NewContext(&rv);
    if (c == nullptr)
        return KO_FAIL(rv);
    c->u4CurveId = KO_ASYM_ECC_CUSTOM;
    rv = mrEccSetCurveParam(c, param);
    if (rv != KO_R_OK) {
        FreeContext(c);
        return KO_FAIL(rv);
    }
    int slot = -1;
    // Stops at the first match, and the empty slot never matches because MatchesTable demands a
    // non-zero id.
    for (int i = 0; i < kTableSlots && slot < 0; ++i)
        if (MatchesTable(param, kCurves[i]))
            slot = i;
    if (slot >= 0) {
        // The table's curve: share its group, keep the caller's description.
        const KoCurveData *data = nullptr;
        rv = TableCurve(slot, &data);
        if (rv != KO_R_OK) {
            FreeContext(c);
            return KO_FAIL(rv);
        }
        // The parsed copy is freed only after the table curve has been obtained. Until curve is
        // redirected two lines down, it still points at the freed copy, so nothing may use it in
        // between.
        FreeCurveData(c->owned);
        c->owned = nullptr;
        // Set directly and not through AdoptCurve, which would overwrite the description; the
        // lengths already agree because MatchesTable compared them.
        c->curve = data;
        // From here on the context reports the table's id and no longer KO_ASYM_ECC_CUSTOM.
        c->u4CurveId = kCurves[slot].u4Id;
    } else {
        // Id 0 keeps this curve off the shortcuts for table curves in PointCheck and Sm2Own.
        c->owned->u4Id = 0;
        rv = BuildGroup(c->owned, NID_undef);
        if (rv != KO_R_OK) {
            FreeContext(c);
            return KO_FAIL(rv);
        }
    }
    *ctx = c;
    return KO_R_OK;
}

KO_API u32 KoEccRelease(BlkEccCtxTag **ctx)
{
    // A null context is accepted, and clearing the pointer makes a second release do nothing.
    if (ctx == nullptr || *ctx == nullptr)
        return KO_R_OK;
    FreeContext(*ctx);
    *ctx = nullptr;
    return KO_R_OK;
}

KO_API u32 KoEccGetCurveParam(const BlkEccCtxTag *ctx, u32 *curveId, BlkEccCurveParamTag *param)
{
    if (ctx == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    // Both outputs are optional: a null param asks for the id alone.
    if (curveId != nullptr)
        *curveId = ctx->u4CurveId;
    if (param == nullptr)
        return KO_R_OK;
    const KoCurveData *c = ctx->curve;
    const u32 L = (u16)ctx->u4ModLen;
    // Clears the reserved field too, so the result can be passed straight to KoEccInitWithCurve,
    // which demands 0 there.
    memset(param, 0, sizeof *param);
    param->u2BitLen = ctx->u2BitLen;
    param->u2ModLen = (u16)L;
    param->u2FieldType = ctx->u2FieldType;
    struct {
        const BIGNUM *bn;
        char *field;
        u32 size;
    } out[] = {{c->p, param->szP, sizeof param->szP},    {c->a, param->szA, sizeof param->szA},
               {c->b, param->szB, sizeof param->szB},    {c->gx, param->szGx, sizeof param->szGx},
               {c->gy, param->szGy, sizeof param->szGy}, {c->n, param->szN, sizeof param->szN}};
    for (auto &o : out) {
        // All numbers are written at the full modulus width, upper case and with leading zeros. On
        // a failure the fields before it stay filled.
        u32 rv = mrEccGetCurveHexStr(o.bn, L, o.field, o.size);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    }
    param->u1Cofactor = ctx->u1Cofactor;
    memcpy(param->szDescription, ctx->szDescription, sizeof param->szDescription);
    return KO_R_OK;
}

KO_API u32 KoEccGetModLen(u32 u4CurveId)
{
    int slot = FindSlot(u4CurveId);
    // 0 stands for an unknown id; no table curve has that length.
    return slot < 0 ? 0 : kCurves[slot].u2ModLen;
}

KO_API u32 KoEccGetModBitLen(u32 u4CurveId)
{
    int slot = FindSlot(u4CurveId);
    return slot < 0 ? 0 : kCurves[slot].u2BitLen;
}

// ---------------------------------------------------------------------------
// Keys and points.

KO_API u32 KoEccGenKey(BlkEccCtxTag *ctx, u8 *d, u8 *XY)
{
    if (ctx == nullptr || d == nullptr || XY == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 L = ModLen(ctx);
    if (L == 0)
        return KO_FAIL(KO_R_ECC_NO_CURVE);
    BN_CTX *bc = ctx->inst.pCtx;
    BnFrame f(bc);
    BIGNUM *k = f.get(), *bound = f.get();
    PointPtr P(EC_POINT_new(ctx->curve->group));
    // The public point is computed and converted before the private key is written, so on failure
    // d is left as it was.
    if (bound == nullptr || !P)
        return KO_FAIL(KO_R_NO_MEMORY);
    // The flag asks OpenSSL for code whose timing does not follow the secret. In the draw below, n
    // = 7 gives bound 5, a number from 0 to 4 and, after adding 1, a key from 1 to 5 = n - 2.
    BN_set_flags(k, BN_FLG_CONSTTIME);
    // d in [1, n - 2]: never 0, and 1 + d stays invertible for SM2.
    if (!BN_sub(bound, ctx->curve->n, BN_value_one()) || !BN_sub(bound, bound, BN_value_one()) ||
        BN_priv_rand_range(k, bound) != 1 || !BN_add(k, k, BN_value_one()))
        return KO_FAIL(KO_R_RANDOM_FAILED);
    if (Sm2Own(ctx)) {
        u8 kb[32];
        // The local copy of the private key is wiped on each way out of this block, the failing
        // ones included.
        ko::WipeOnExit wipeK(kb, sizeof kb);
        if (BN_bn2binpad(k, kb, 32) < 0 || !Sm2MulBase(kb, XY))
            return KO_FAIL(KO_R_BAD_DATA);
        memcpy(d, kb, 32);
        return KO_R_OK;
    }
    if (!EC_POINT_mul(ctx->curve->group, P.get(), k, nullptr, nullptr, bc))
        return KO_FAIL(KO_R_BAD_DATA);
    // k is between 1 and n - 2, so on a curve whose generator has order n the point is never
    // infinity.
    u32 rv = PointToBytes(ctx, P.get(), XY);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    BN_bn2binpad(k, d, (int)L);
    return KO_R_OK;
}

KO_API u32 KoEccGetPubKey(BlkEccCtxTag *ctx, const u8 *d, u8 *XY)
{
    if (ctx == nullptr || d == nullptr || XY == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 L = ModLen(ctx);
    if (Sm2Own(ctx)) {
        // The point at infinity (d a multiple of n) is no public key.
        if (!Sm2MulBase(d, XY))
            return KO_FAIL(KO_R_BAD_DATA);
        return KO_R_OK;
    }
    BN_CTX *bc = ctx->inst.pCtx;
    BnFrame f(bc);
    BIGNUM *k = f.get();
    PointPtr P(EC_POINT_new(ctx->curve->group));
    if (k == nullptr || !P)
        return KO_FAIL(KO_R_NO_MEMORY);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    // d is not compared with n. A larger value gives the same point as d mod n, and a multiple of
    // n ends at infinity, which PointCheck refuses.
    BN_bin2bn(d, (int)L, k);
    if (!EC_POINT_mul(ctx->curve->group, P.get(), k, nullptr, nullptr, bc))
        return KO_FAIL(KO_R_BAD_DATA);
    u32 rv = PointCheck(ctx, P.get());
    if (rv == KO_R_OK)
        rv = PointToBytes(ctx, P.get(), XY);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoEccPointAdd(BlkEccCtxTag *ctx, const u8 *P1, const u8 *P2, u8 *sum)
{
    if (ctx == nullptr || P1 == nullptr || P2 == nullptr || sum == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (Sm2Own(ctx)) {
        // 0 means that the inputs were refused and 1 that the sum is infinity; any other value
        // means that sum holds the result.
        const int r = Sm2AddPoints(P1, P2, sum);
        if (r == 0)
            return KO_FAIL(KO_R_BAD_DATA);
        if (r == 1)
            memset(sum, 0, 64); // the point at infinity, as zeros
        return KO_R_OK;
    }
    const EC_GROUP *g = ctx->curve->group;
    PointPtr a(EC_POINT_new(g)), b(EC_POINT_new(g));
    if (!a || !b)
        return KO_FAIL(KO_R_NO_MEMORY);
    // Both inputs must be finite points on the curve. The zeros written below for infinity are
    // accepted as an input only if (0, 0) happens to satisfy the curve's equation.
    u32 rv = Bin2Point(ctx, P1, a.get());
    if (rv == KO_R_OK)
        rv = Bin2Point(ctx, P2, b.get());
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // The sum goes into a, which OpenSSL allows to be an input as well.
    if (!EC_POINT_add(g, a.get(), a.get(), b.get(), ctx->inst.pCtx))
        return KO_FAIL(KO_R_NO_MEMORY);
    if (EC_POINT_is_at_infinity(g, a.get())) {
        // The point at infinity has no affine form: written as zeros.
        memset(sum, 0, 2 * ModLen(ctx));
        return KO_R_OK;
    }
    rv = PointToBytes(ctx, a.get(), sum);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoEccPointMul(BlkEccCtxTag *ctx, const u8 *k, const u8 *P, u8 *product)
{
    if (ctx == nullptr || k == nullptr || P == nullptr || product == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (Sm2Own(ctx)) {
        if (!Sm2MulPoint(k, P, product))
            return KO_FAIL(KO_R_BAD_DATA);
        return KO_R_OK;
    }
    const EC_GROUP *g = ctx->curve->group;
    BnFrame f(ctx->inst.pCtx);
    BIGNUM *s = f.get();
    PointPtr a(EC_POINT_new(g));
    if (s == nullptr || !a)
        return KO_FAIL(KO_R_NO_MEMORY);
    u32 rv = Bin2Point(ctx, P, a.get());
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // The multiplier may be a private key, so it is flagged before it is used.
    BN_set_flags(s, BN_FLG_CONSTTIME);
    BN_bin2bn(k, (int)ModLen(ctx), s);
    if (!EC_POINT_mul(g, a.get(), nullptr, a.get(), s, ctx->inst.pCtx))
        return KO_FAIL(KO_R_BAD_DATA);
    // A product at infinity is an error here, KO_R_BAD_DATA, whereas KoEccPointAdd reports it as
    // zeros.
    rv = PointToBytes(ctx, a.get(), product);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoEccPointCheck(BlkEccCtxTag *ctx, const u8 *P, u32 pointLen)
{
    // The length must be exactly X and Y together, 64 for a 32-byte modulus. A prefix byte or a
    // compressed form is not accepted.
    if (ctx == nullptr || P == nullptr || pointLen != 2 * ModLen(ctx))
        return KO_FAIL(KO_R_INVALID_ARG);
    if (Sm2Own(ctx)) {
        // Prime order: every point on the curve but infinity will do.
        if (!Sm2OnCurve(P))
            return KO_FAIL(KO_R_BAD_DATA);
        return KO_R_OK;
    }
    PointPtr a(EC_POINT_new(ctx->curve->group));
    if (!a)
        return KO_FAIL(KO_R_NO_MEMORY);
    u32 rv = Bin2Point(ctx, P, a.get());
    // Bin2Point covers the range and the curve equation, PointCheck the order.
    if (rv == KO_R_OK)
        rv = PointCheck(ctx, a.get());
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// ---------------------------------------------------------------------------
// The value to sign.

KO_API u32 mrEccGenSignData(BlkEccCtxTag *ctx, u32 u4HashAlgId, const u8 *X, const u8 *Y,
                            const u8 *message, u32 messageLen, u8 *e)
{
    const u32 L = ModLen(ctx);
    // Only this case uses the public key. For any other pair of curve and hash, X and Y are
    // ignored and may be null.
    if (IsSm2(ctx) && u4HashAlgId == KO_HASH_SM3)
        return Sm2SignData(ctx, X, Y, message, messageLen, e);
    u32 digestSize = 0;
    u32 rv = KoHashGetParam(u4HashAlgId, nullptr, nullptr, &digestSize);
    if (rv != KO_R_OK)
        return rv;
    u8 digest[KO_HASH_MAX_DIGEST_LEN];
    if (digestSize == 0 || digestSize > sizeof digest)
        return KO_R_INVALID_ARG;
    // The call returns the number of bytes written, so anything other than the full digest is
    // treated as a failure.
    if (KoHashData(u4HashAlgId, message, messageLen, digest) != digestSize)
        return KO_R_INVALID_ARG;
    // e = the leftmost b bits of the digest, as ceil(b/8) = L bytes.
    const u32 b = ctx->u2BitLen;
    memset(e, 0, L);
    // With a digest longer than the field, whole bytes are taken first and the surplus bits
    // shifted out. For 225 bits and a 32-byte digest: bytes = 29, shift = 232 - 225 = 7, which
    // leaves the leftmost 225 bits.
    if (b < 8 * digestSize) {
        const u32 bytes = (b + 7) / 8, shift = 8 * bytes - b;
        memcpy(e, digest, bytes);
        if (shift != 0) {
            // Runs from the last byte to the first so that e[i - 1] still has its old value when
            // its low bits move into e[i].
            for (u32 i = bytes; i-- > 0;) {
                u8 hi = i > 0 ? e[i - 1] : 0;
                e[i] = (u8)((e[i] >> shift) | (hi << (8 - shift)));
            }
        }
    } else {
        // A shorter digest is right-aligned: 64 bytes in a 66-byte field follow two zero bytes.
        // The difference cannot be negative, because b is at least 8 * digestSize here.
        memcpy(e + (L - digestSize), digest, digestSize);
    }
    return KO_R_OK;
}

KO_API u32 KoEccGenSignData(u32 u4CurveId, u32 u4HashAlgId, const u8 *X, const u8 *Y,
                            const u8 *message, u32 messageLen, u8 *e)
{
    if (message == nullptr || messageLen == 0 || e == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A context for this one call. It is released before the result is looked at, so both outcomes
    // free it.
    BlkEccCtxTag *ctx = nullptr;
    u32 rv = KoEccInit(u4CurveId, &ctx);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    rv = mrEccGenSignData(ctx, u4HashAlgId, X, Y, message, messageLen, e);
    KoEccRelease(&ctx);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

// ---------------------------------------------------------------------------
// Signatures.

namespace {

// ECDSA on OpenSSL's named curves goes through OpenSSL itself: its
// constant-time order inversion and scalar code for these groups, and nonces
// from its private generator. The EC_KEY calls are deprecated in OpenSSL 3
// but remain the way to sign with a bare scalar without a DER round trip.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct EcKeyFree {
    void operator()(EC_KEY *k) const { EC_KEY_free(k); }
};
using EcKeyPtr = std::unique_ptr<EC_KEY, EcKeyFree>;

// The digest as OpenSSL's ECDSA should see it: leading zero bytes dropped;
// false (use our own arithmetic) for a group of its own or when OpenSSL
// would keep only the leftmost bits of the value where we reduce it whole.
bool NamedEcdsaDigest(const BlkEccCtxTag *ctx, const u8 *e, const u8 **dgst, int *dlen)
{
    const KoCurveData *c = ctx->curve;
    const int nid = EC_GROUP_get_curve_name(c->group);
    // A curve built from parameters has no name in OpenSSL and gets NID_undef here, so it takes
    // the general path.
    if (IsSm2(ctx) || nid == NID_undef || nid == NID_sm2)
        return false;
    // OpenSSL counts the length it is given, leading zeros included, when it decides how many bits
    // to cut. For a 64-byte digest on the 521-bit curve L is 66: 528 bits would be cut by 7, but
    // without the two zero bytes 512 bits remain and nothing is cut.
    u32 L = ModLen(ctx), skip = 0;
    while (skip < L && e[skip] == 0)
        ++skip;
    // False is no failure: mrEccSign and mrEccVerify then go on with their own arithmetic.
    if ((L - skip) * 8 > (u32)BN_num_bits(c->n))
        return false;
    *dgst = e + skip;
    *dlen = (int)(L - skip);
    return true;
}

u32 NamedEcdsaSign(const BlkEccCtxTag *ctx, const BIGNUM *d, const u8 *dgst, int dlen, u8 *rs)
{
    const u32 L = ModLen(ctx);
    EcKeyPtr key(EC_KEY_new());
    // EC_KEY_set_private_key copies d, and EC_KEY_free clears that copy. The public half is not
    // needed for signing.
    if (!key || !EC_KEY_set_group(key.get(), ctx->curve->group) ||
        !EC_KEY_set_private_key(key.get(), d)) {
        ERR_clear_error();
        return KO_R_NO_MEMORY;
    }
    ECDSA_SIG *sig = ECDSA_do_sign(dgst, dlen, key.get());
    if (sig == nullptr) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    // r and s stay the property of sig, so they are written out before it is freed. Each is padded
    // to L bytes, whatever its own length.
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, (int)L) >= 0 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + L, (int)L) >= 0;
    ECDSA_SIG_free(sig);
    return ok ? KO_R_OK : KO_R_BAD_DATA;
}

// r and s already checked to lie in [1, n - 1].
u32 NamedEcdsaVerify(const BlkEccCtxTag *ctx, const EC_POINT *P, const u8 *dgst, int dlen,
                     const BIGNUM *r, const BIGNUM *s)
{
    EcKeyPtr key(EC_KEY_new());
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // Copies are needed because ECDSA_SIG_set0 takes ownership, while r and s belong to the
    // caller's frame.
    BIGNUM *rc = BN_dup(r), *sc = BN_dup(s);
    if (!key || sig == nullptr || rc == nullptr || sc == nullptr || !ECDSA_SIG_set0(sig, rc, sc)) {
        // ECDSA_SIG_set0 takes the numbers only when it succeeds. On this path they are still ours
        // and have to be freed apart from sig.
        BN_free(rc);
        BN_free(sc);
        ECDSA_SIG_free(sig);
        ERR_clear_error();
        return KO_R_NO_MEMORY;
    }
    u32 rv = KO_R_NO_MEMORY;
    // ECDSA_do_verify returns 1 for a match, 0 for a mismatch and -1 for an error; both others are
    // reported as a bad signature.
    if (EC_KEY_set_group(key.get(), ctx->curve->group) && EC_KEY_set_public_key(key.get(), P))
        rv = ECDSA_do_verify(dgst, dlen, sig, key.get()) == 1 ? KO_R_OK : KO_R_BAD_SIGNATURE;
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return rv;
}

#pragma GCC diagnostic pop

// (1 + d)^-1 mod n of recently used SM2 keys. It depends on the key alone
// and costs about a twentieth of a signature; a key signs again and again.
using Sm2InverseCache = RecentCache<32, 32, 16>;

ko_crypto::ProcessCache<Sm2InverseCache> g_inverses;

// A forked child starts this cache empty: a thread of the parent may have
// held its lock at the fork.
[[maybe_unused]] const bool g_inversesForkHandled = ko::AtForkChild([] { ko::Renew(g_inverses); });

Sm2InverseCache &Sm2Inverses() { return g_inverses.Get(); }

// u = (1 + d)^-1 mod n on the SM2 curve, d in [1, n - 2], as bytes.
bool Sm2KeyInverseBytes(BlkEccCtxTag *ctx, const u8 db[32], u8 ub[32])
{
    // An exception from the cache, for example from its lock, counts as a miss, so the cache can
    // slow signing down but not stop it.
    const bool cached =
        ko::GuardOr(false, __FILE__, __LINE__, [&] { return Sm2Inverses().Get(db, ub); });
    if (cached)
        return true;
    BnFrame f(ctx->inst.pCtx);
    BIGNUM *u = f.get();
    if (u == nullptr)
        return false;
    BN_set_flags(u, BN_FLG_CONSTTIME);
    // d is at most n - 2, so 1 + d stays below n as ScalarMul needs, and it is at least 2. With n
    // = 7 and d = 2 the result is 3^-1 = 5.
    const bool ok = BN_bin2bn(db, 32, u) != nullptr && BN_add(u, u, BN_value_one()) &&
                    OrderInverse(ctx, u, u) && BN_bn2binpad(u, ub, 32) >= 0;
    // Ending a frame returns a number to the context's pool without wiping it, so the secret is
    // cleared here, also when a step failed.
    BN_clear(u);
    if (!ok)
        return false;
    // A failed Put is ignored: ub already holds the result and will simply be computed again next
    // time.
    ko::GuardOr(0, __FILE__, __LINE__, [&] {
        Sm2Inverses().Put(db, ub);
        return 0;
    });
    return true;
}

bool Sm2KeyInverse(BlkEccCtxTag *ctx, const BIGNUM *d, BIGNUM *u)
{
    u8 db[32], ub[32];
    // Both buffers hold secrets, the key and a value from which it can be recovered, so both are
    // wiped on every return.
    ko::WipeOnExit wipeD(db, sizeof db), wipeU(ub, sizeof ub);
    return BN_bn2binpad(d, db, 32) >= 0 && Sm2KeyInverseBytes(ctx, db, ub) &&
           BN_bin2bn(ub, 32, u) != nullptr;
}

// SM2 verification on our own point code, with the same answers as the
// general path below: a point off the curve is a bad argument, r or s out
// of [1, n - 1] or r + s = n a bad signature.
u32 Sm2Verify(BlkEccCtxTag *ctx, const u8 *XY, const u8 *e, const u8 *rs)
{
    const KoCurveData *c = ctx->curve;
    BN_CTX *bc = ctx->inst.pCtx;
    // A bad key is told apart from a bad signature: the first gives KO_R_INVALID_ARG, the second
    // KO_R_BAD_SIGNATURE.
    if (!Sm2OnCurve(XY))
        return KO_R_INVALID_ARG;
    BnFrame f(bc);
    BIGNUM *r = f.get(), *s = f.get(), *be = f.get(), *t = f.get(), *x1 = f.get();
    if (x1 == nullptr)
        return KO_R_NO_MEMORY;
    BN_bin2bn(rs, 32, r);
    BN_bin2bn(rs + 32, 32, s);
    BN_bin2bn(e, 32, be);
    // The range is checked before any arithmetic; otherwise r and r + n would both pass for the
    // same signature.
    if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, c->n) >= 0 || BN_cmp(s, c->n) >= 0)
        return KO_R_BAD_SIGNATURE;
    // t = (r + s) mod n; (x1, y1) = s G + t P; R = (e + x1) mod n.
    if (!BN_nnmod(be, be, c->n, bc) || !BN_mod_add(t, r, s, c->n, bc))
        return KO_R_NO_MEMORY;
    if (BN_is_zero(t))
        return KO_R_BAD_SIGNATURE;
    // R = r means x1 = (r - e) mod n, or that plus n while below p.
    u8 tb[32], xs[64];
    if (!BN_mod_sub(x1, r, be, c->n, bc) || BN_bn2binpad(t, tb, 32) < 0 ||
        BN_bn2binpad(x1, xs, 32) < 0 || !BN_add(x1, x1, c->n))
        return KO_R_NO_MEMORY;
    // In small numbers, with n = 7 and p = 11: r - e = 2 allows x1 = 2 or 9, while r - e = 5
    // allows 5 alone, since 12 is not below p. A third candidate cannot exist because p is less
    // than 2 n on this curve.
    const int count = BN_cmp(x1, c->p) < 0 ? 2 : 1;
    if (count == 2 && BN_bn2binpad(x1, xs + 32, 32) < 0)
        return KO_R_NO_MEMORY;
    // s, t, the key and the candidates for x1 go in together; 1 is the only answer that accepts
    // the signature.
    return Sm2MatchDouble(rs + 32, tb, XY, xs, count) == 1 ? KO_R_OK : KO_R_BAD_SIGNATURE;
}

} // namespace

KO_API u32 mrEccSign(BlkEccCtxTag *ctx, const u8 *d, const u8 *e, u8 *rs)
{
    if (Sm2Own(ctx)) {
        // Our own point and scalar code, no big numbers but on a new key.
        if (!Sm2KeyUsable(d))
            return KO_R_INVALID_ARG;
        u8 u[32];
        ko::WipeOnExit wipeU(u, sizeof u);
        if (!Sm2KeyInverseBytes(ctx, d, u))
            return KO_R_BAD_DATA;
        // u is the inverse of 1 + d, prepared above; it depends on the key and not on the message.
        return Sm2SignDigest(d, u, e, rs);
    }
    const u32 L = ModLen(ctx);
    const KoCurveData *c = ctx->curve;
    const bool sm2 = IsSm2(ctx);
    BN_CTX *bc = ctx->inst.pCtx;
    BnFrame f(bc);
    BIGNUM *bd = f.get(), *be = f.get(), *k = f.get(), *r = f.get(), *s = f.get(), *x1 = f.get();
    BIGNUM *t = f.get(), *u = f.get();
    PointPtr R(EC_POINT_new(c->group));
    if (u == nullptr || !R)
        return KO_R_NO_MEMORY;
    // Flags the key, the nonce and the values derived from them. r and s are public once the
    // signature is out, but s is computed from secrets.
    for (BIGNUM *b : {bd, k, s, t, u})
        BN_set_flags(b, BN_FLG_CONSTTIME);
    BN_bin2bn(d, (int)L, bd);
    BN_bin2bn(e, (int)L, be);
    // A private scalar outside [1, n - 1] (SM2: [1, n - 2]) is no key.
    if (BN_is_zero(bd) || BN_cmp(bd, c->n) >= 0)
        return KO_R_INVALID_ARG;
    const u8 *dgst = nullptr;
    int dlen = 0;
    // OpenSSL chooses the nonce and does its own retries on this path, so the loop below is not
    // reached.
    if (!sm2 && NamedEcdsaDigest(ctx, e, &dgst, &dlen))
        return NamedEcdsaSign(ctx, bd, dgst, dlen, rs);
    // e may be as large as L bytes allow, thus n or more. BN_mod_add_quick in the loop requires
    // both its inputs to be below n.
    if (!BN_nnmod(be, be, c->n, bc))
        return KO_R_NO_MEMORY;
    if (sm2) {
        // u = (1 + d)^-1 mod n, once for every attempt.
        if (!BN_add(u, bd, BN_value_one()) || BN_cmp(u, c->n) == 0)
            return KO_R_INVALID_ARG;
        // Overwrites u, which held 1 + d only for the test against n.
        if (!Sm2KeyInverse(ctx, bd, u))
            return KO_R_BAD_DATA;
    }
    for (;;) {
        // Each attempt draws a fresh k. Reusing one for two different messages would let the
        // private key be computed from the two signatures.
        if (u32 rv = RandScalar(ctx, k); rv != KO_R_OK) {
            return rv;
        } else if (!EC_POINT_mul(c->group, R.get(), k, nullptr, nullptr, bc) ||
                   !EC_POINT_get_affine_coordinates(c->group, R.get(), x1, nullptr, bc)) {
            ERR_clear_error();
            return KO_R_BAD_DATA;
        }
        // In small numbers, with n = 7, d = 2, k = 4 and r = 1: u = 3^-1 = 5 and s = 5 * (4 - 1 *
        // 2) = 10 = 3 mod 7. Verification gets t = 1 + 3 = 4 and s + t d = 3 + 8 = 11 = 4 mod 7,
        // which is k again.
        if (sm2) {
            // r = (e + x1) mod n; r = 0 or r + k = n: another k.
            if (!BN_mod_add(r, be, x1, c->n, bc))
                return KO_R_NO_MEMORY;
            if (BN_is_zero(r))
                continue;
            // A plain sum without reduction: r and k both lie between 1 and n - 1, so r + k is a
            // multiple of n exactly when it equals n.
            if (!BN_add(t, r, k))
                return KO_R_NO_MEMORY;
            if (BN_cmp(t, c->n) == 0)
                continue;
            // s = (1 + d)^-1 (k - r d) mod n.
            if (!ScalarMul(ctx, t, r, bd) || !BN_mod_sub(t, k, t, c->n, bc) ||
                !ScalarMul(ctx, s, t, u))
                return KO_R_NO_MEMORY;
        } else {
            // r = x1 mod n; s = k^-1 (e + r d) mod n.
            if (!BN_nnmod(r, x1, c->n, bc))
                return KO_R_NO_MEMORY;
            if (BN_is_zero(r))
                continue;
            // Here u is the inverse of the nonce and changes with each attempt. With n = 7, d = 2,
            // e = 3, k = 4 and r = 1: u = 2, t = 1 * 2 + 3 = 5 and s = 5 * 2 = 10 = 3 mod 7.
            if (!OrderInverse(ctx, u, k))
                return KO_R_BAD_DATA;
            if (!ScalarMul(ctx, t, r, bd) || !BN_mod_add_quick(t, t, be, c->n) ||
                !ScalarMul(ctx, s, t, u))
                return KO_R_NO_MEMORY;
        }
        // mrEccVerify refuses s = 0, so such a signature is thrown away and a new k is drawn.
        if (BN_is_zero(s))
            continue;
        break;
    }
    // r and s are each padded to L bytes, so rs needs 2 * L bytes for every signature.
    if (BN_bn2binpad(r, rs, (int)L) < 0 || BN_bn2binpad(s, rs + L, (int)L) < 0)
        return KO_R_BAD_DATA;
    return KO_R_OK;
}

KO_API u32 mrEccVerify(BlkEccCtxTag *ctx, const u8 *XY, const u8 *e, const u8 *rs)
{
    const u32 L = ModLen(ctx);
    const KoCurveData *c = ctx->curve;
    BN_CTX *bc = ctx->inst.pCtx;
    if (Sm2Own(ctx))
        return Sm2Verify(ctx, XY, e, rs);
    PointPtr P(EC_POINT_new(c->group)), R(EC_POINT_new(c->group));
    if (!P || !R)
        return KO_R_NO_MEMORY;
    // Covers coordinates of p or more and points off the curve. As in Sm2Verify, the key is
    // checked before the signature's range.
    if (Bin2Point(ctx, XY, P.get()) != KO_R_OK)
        return KO_R_INVALID_ARG;
    BnFrame f(bc);
    BIGNUM *r = f.get(), *s = f.get(), *be = f.get(), *t = f.get(), *u1 = f.get(), *x1 = f.get();
    if (x1 == nullptr)
        return KO_R_NO_MEMORY;
    BN_bin2bn(rs, (int)L, r);
    BN_bin2bn(rs + L, (int)L, s);
    BN_bin2bn(e, (int)L, be);
    // Runs before the choice of path because NamedEcdsaVerify relies on r and s being in range.
    if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, c->n) >= 0 || BN_cmp(s, c->n) >= 0)
        return KO_R_BAD_SIGNATURE;
    const u8 *dgst = nullptr;
    int dlen = 0;
    // Signing makes the same choice from the same e, and both paths use the same value of e, so a
    // signature made on one also verifies on the other.
    if (NamedEcdsaDigest(ctx, e, &dgst, &dlen))
        return NamedEcdsaVerify(ctx, P.get(), dgst, dlen, r, s);
    if (!BN_nnmod(be, be, c->n, bc))
        return KO_R_NO_MEMORY;
    if (IsSm2(ctx)) {
        // t = (r + s) mod n; (x1, y1) = s G + t P; R = (e + x1) mod n.
        if (!BN_mod_add(t, r, s, c->n, bc))
            return KO_R_NO_MEMORY;
        if (BN_is_zero(t))
            return KO_R_BAD_SIGNATURE;
        // Adds s times the generator and t times the key in a single call. Nothing here is secret,
        // so no constant-time flag is set.
        if (!EC_POINT_mul(c->group, R.get(), s, P.get(), t, bc))
            return KO_R_BAD_DATA;
    } else {
        // w = s^-1; u1 = e w; u2 = r w; (x1, y1) = u1 G + u2 P.
        if (BN_mod_inverse(t, s, c->n, bc) == nullptr) {
            ERR_clear_error();
            return KO_R_BAD_SIGNATURE;
        }
        // The order of the two products matters: t holds w until the second one replaces it with
        // u2. With r = 1, s = 3, e = 3 and n = 7: w = 5, u1 = 15 = 1 and u2 = 5.
        if (!BN_mod_mul(u1, be, t, c->n, bc) || !BN_mod_mul(t, r, t, c->n, bc))
            return KO_R_NO_MEMORY;
        if (!EC_POINT_mul(c->group, R.get(), u1, P.get(), t, bc))
            return KO_R_BAD_DATA;
    }
    // Infinity has no x to compare, so the signature is refused before the coordinates are asked
    // for.
    if (EC_POINT_is_at_infinity(c->group, R.get()))
        return KO_R_BAD_SIGNATURE;
    if (!EC_POINT_get_affine_coordinates(c->group, R.get(), x1, nullptr, bc)) {
        ERR_clear_error();
        return KO_R_BAD_DATA;
    }
    if (IsSm2(ctx)) {
        if (!BN_mod_add(x1, be, x1, c->n, bc))
            return KO_R_NO_MEMORY;
    } else if (!BN_nnmod(x1, x1, c->n, bc)) {
        return KO_R_NO_MEMORY;
    }
    // x1 now holds the value recomputed from the key and e, reduced modulo n like r, so plain
    // equality decides.
    return BN_cmp(x1, r) == 0 ? KO_R_OK : KO_R_BAD_SIGNATURE;
}

// d and e are L bytes each, where L is the curve's modulus length, and rs receives 2 * L bytes. e
// is the finished value to sign, as KoEccGenSignData makes it; no hashing happens here.
KO_API u32 KoEccSign(BlkEccCtxTag *ctx, const u8 *d, const u8 *e, u8 *rs)
{
    if (ctx == nullptr || d == nullptr || e == nullptr || rs == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(mrEccSign(ctx, d, e, rs));
    return KO_R_OK;
}

KO_API u32 KoEccVerify(BlkEccCtxTag *ctx, const u8 *XY, const u8 *e, const u8 *rs)
{
    if (ctx == nullptr || XY == nullptr || e == nullptr || rs == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    KO_TRY(mrEccVerify(ctx, XY, e, rs));
    return KO_R_OK;
}

KO_API u32 KoEccSignMsg(BlkEccCtxTag *ctx, const u8 *d, u32 u4HashAlgId, const u8 *message,
                        u32 messageLen, u8 *rs)
{
    if (ctx == nullptr || d == nullptr || message == nullptr || messageLen == 0 || rs == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 L = ModLen(ctx);
    // Sized for the longest modulus that ParseCurve accepts, 256 bytes; XY below holds two
    // coordinates of that size.
    u8 e[256];
    u32 rv;
    // The SM2 value covers the signer's public key as well as the message. The caller passes only
    // d, so the key is derived from it on each call.
    if (IsSm2(ctx) && u4HashAlgId == KO_HASH_SM3) {
        u8 XY[512];
        rv = KoEccGetPubKey(ctx, d, XY);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        rv = mrEccGenSignData(ctx, u4HashAlgId, XY, XY + L, message, messageLen, e);
    } else {
        rv = mrEccGenSignData(ctx, u4HashAlgId, nullptr, nullptr, message, messageLen, e);
    }
    if (rv == KO_R_OK)
        rv = mrEccSign(ctx, d, e, rs);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

KO_API u32 KoEccVerifySignatureMsg(BlkEccCtxTag *ctx, const u8 *XY, u32 u4HashAlgId,
                                   const u8 *message, u32 messageLen, const u8 *rs)
{
    if (ctx == nullptr || XY == nullptr || message == nullptr || messageLen == 0 || rs == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    const u32 L = ModLen(ctx);
    u8 e[256];
    // X and Y are passed on for each hash; mrEccGenSignData uses them only for SM2 with SM3, so
    // this call needs no case of its own.
    u32 rv = mrEccGenSignData(ctx, u4HashAlgId, XY, XY + L, message, messageLen, e);
    if (rv == KO_R_OK)
        rv = mrEccVerify(ctx, XY, e, rs);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

} // extern "C"

// Contexts on a table curve point straight into g_cache, so they must be released before this
// call, and no other thread may be using the curves. Later calls build again what they need.
extern "C" void KoCryptoReleaseCaches(void)
{
    ko_asym::Sm2ReleaseTables();
    ko_asym::Sm2ReleaseZas();
    ko_asym::RsaReleaseKeyCache();
    ko_asym::RsaReleaseMonts();
    g_inverses.Release();
    for (CurveCache &cc : g_cache) {
        std::lock_guard<std::mutex> lock(cc.lock);
        // The pointer is swapped for null before the curve is freed, so the next TableCurve finds
        // an empty slot and builds it anew.
        FreeCurveData(cc.data.exchange(nullptr, std::memory_order_acq_rel));
        // Also forgets an earlier failure, which gives a curve that could not be built, for
        // example for lack of memory, another try.
        cc.error = 0;
    }
}
