/* Class rules of public, private and secret keys: defaults, the attributes
 * each operation may set, the attributes a new key needs, and what a
 * sensitive key withholds. The rows of each table go from the narrowest
 * keys to every key; an attribute no row names takes the common rule. */
#include <string.h>

#include "global/p11_global.h"
#include "object/obj_rules.h"

namespace {

/* Key kinds, one bit each, so a row can name several. */
enum : u32 {
    kRsaPub = 1u << 0,
    kEcPub = 1u << 1,
    kSm2Pub = 1u << 2,
    kRsaPri = 1u << 3,
    kEcPri = 1u << 4,
    kSm2Pri = 1u << 5,
    kGeneric = 1u << 6,
    kDes = 1u << 7,
    kDes2 = 1u << 8,
    kDes3 = 1u << 9,
    kAes = 1u << 10,
    kSsf33 = 1u << 11,
    kScb2 = 1u << 12,
    // The combined masks serve rows and tests only. A key itself has exactly one bit, which is why
    // the switches below can compare a kind with single values.
    kPub = kRsaPub | kEcPub | kSm2Pub,
    kPri = kRsaPri | kEcPri | kSm2Pri,
    kSm2 = kSm2Pub | kSm2Pri,
    kFixedSecret = kDes | kDes2 | kDes3 | kAes | kSsf33 | kScb2,
    kSecret = kGeneric | kFixedSecret,
    kAnyKey = kPub | kPri | kSecret,
};

/* The policy switches of the module. */
constexpr bool kCheckDesParity = false;
// Read only through kUnwrapIfAllowed, which decides whether a generic secret may be given
// CKA_VALUE_LEN when unwrapped. The other secret keys accept it there regardless.
constexpr bool kAllowValueLen = true;

constexpr u32 kAllModes = 0xFFFFFFFFu;
// The modes that bring a key into being. An attribute limited to these cannot be changed on an
// existing key.
constexpr u32 kMakeModes = P11_MODE_CREATE | P11_MODE_GENERATE | P11_MODE_DERIVE | P11_MODE_UNWRAP;
constexpr u32 kUnwrapIfAllowed = kAllowValueLen ? P11_MODE_UNWRAP : 0u;

// Turns class and key type into one kind bit, or 0 for a pair without rules, such as a public key
// of type AES. A kind of 0 matches no row of the rule table.
u32 KindOf(CK_ULONG objectClass, CK_ULONG keyType)
{
    // Both SM2 type numbers lead to the same kind, so they share every rule; the number given is
    // still what KeyDefaults stores as CKA_KEY_TYPE.
    const bool sm2 = keyType == CKK_SM2 || keyType == CKK_SM2_ALT;
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
        const bool pub = objectClass == CKO_PUBLIC_KEY;
        if (keyType == CKK_RSA)
            return pub ? kRsaPub : kRsaPri;
        if (keyType == CKK_EC)
            return pub ? kEcPub : kEcPri;
        if (sm2)
            return pub ? kSm2Pub : kSm2Pri;
        return 0;
    }
    if (objectClass != CKO_SECRET_KEY)
        return 0;
    switch (keyType) {
    case CKK_GENERIC_SECRET:
        return kGeneric;
    case CKK_DES:
        return kDes;
    case CKK_DES2:
        return kDes2;
    case CKK_DES3:
        return kDes3;
    case CKK_AES:
        return kAes;
    case CKK_SSF33:
        return kSsf33;
    case CKK_SCB2:
        return kScb2;
    default:
        return 0;
    }
}

CK_RV ReadOnly()
{
    P11_ERROR_NUMBER(7);
    return CKR_ATTRIBUTE_READ_ONLY;
}

CK_RV ValueInvalid(int number)
{
    P11_ERROR_NUMBER(number);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

// Fails without touching the output when the length is not that of a CK_ULONG. Callers must test
// the result before using the number. The copy avoids any demand on the alignment of the stored
// value.
bool UlongOf(const AttrRecord *r, CK_ULONG *v)
{
    if (r->valueLen != sizeof *v)
        return false;
    memcpy(v, r->pValue, sizeof *v);
    return true;
}

// Only the first byte counts, and an empty value is false.
bool TrueValue(const AttrRecord *r)
{
    return r->valueLen && static_cast<const u8 *>(r->pValue)[0] != 0;
}

bool OddParity(u8 b)
{
    // Each step folds the upper half of the remaining bits onto the lower, until bit 0 holds the
    // XOR of all eight. 0x07 becomes 0x06, then 0x05, whose low bit is 1: three set bits, odd.
    b ^= b >> 4;
    b ^= b >> 2;
    b ^= b >> 1;
    return (b & 1) != 0;
}

// ---- Value checks of single rows ----

using ValueCheck = CK_RV (*)(AttrList *list, AttrRecord *r, u32 kind, u32 mode);

CK_RV ModulusBits(AttrList *, AttrRecord *r, u32, u32)
{
    CK_ULONG bits = 0;
    // The length test comes first, so a value of the wrong size never reaches the range test. 2048
    // passes; 2052 lies in range but leaves 4 when divided by 8 and fails.
    if (!UlongOf(r, &bits) || bits < 1024 || bits > 4096 || bits % 8)
        return ValueInvalid(9);
    return CKR_OK;
}

// Counts the bytes as given, leading zeros included, so a coordinate or private value must arrive
// padded to full width.
CK_RV Exactly32(AttrList *, AttrRecord *r, u32, u32)
{
    return r->valueLen == 32 ? CKR_OK : ValueInvalid(9);
}

// The row allows this attribute in every mode, but as 256 is the only value accepted, it can be
// restated and never changed.
CK_RV Sm2Bits(AttrList *, AttrRecord *r, u32, u32)
{
    CK_ULONG bits = 0;
    return UlongOf(r, &bits) && bits == 256 ? CKR_OK : ValueInvalid(7);
}

/* Any value where a key is made, elsewhere only true (a key never becomes
 * less sensitive). */
CK_RV Sensitive(AttrList *, AttrRecord *r, u32 kind, u32 mode)
{
    // A secret key may also choose false when derived, a private key may not. Unwrapping is in
    // neither set, so there only true is accepted.
    u32 anyValue = P11_MODE_CREATE | P11_MODE_GENERATE;
    if (kind & kSecret)
        anyValue |= P11_MODE_DERIVE;
    if ((mode & anyValue) || TrueValue(r))
        return CKR_OK;
    return ReadOnly();
}

/* False at any time (the key is then not "never extractable"); true only
 * where a key is made. */
CK_RV Extractable(AttrList *list, AttrRecord *r, u32 kind, u32 mode)
{
    if (!TrueValue(r))
        return AttrListSetBool(list, CKA_NEVER_EXTRACTABLE, false);
    // Reached only for a true value. Changing an existing key from not extractable to extractable
    // therefore ends in the read-only error.
    u32 allowed = P11_MODE_CREATE | P11_MODE_GENERATE;
    if (kind & kSecret)
        allowed |= P11_MODE_DERIVE;
    return (mode & allowed) ? CKR_OK : ReadOnly();
}

CK_RV SecretValue(AttrList *, AttrRecord *r, u32 kind, u32)
{
    const u64 n = r->valueLen;
    bool ok = true;
    // Works because kind is a single bit. A generic secret falls to the default branch and may
    // have any length, even none.
    switch (kind) {
    case kDes:
        ok = n == 8;
        break;
    case kDes2:
    case kSsf33:
        ok = n == 16;
        break;
    case kDes3:
        ok = n == 24;
        break;
    case kAes:
        ok = n == 16 || n == 24 || n == 32;
        break;
    case kScb2:
        ok = n == 32;
        break;
    default:
        break;
    }
    if (!ok)
        return ValueInvalid(9);
    // With the switch off, DES keys are accepted whatever their parity bits. If it is turned on,
    // one byte with an even number of set bits refuses the whole key.
    if (kCheckDesParity && (kind & (kDes | kDes2 | kDes3))) {
        for (u64 i = 0; i < n; ++i) {
            if (!OddParity(static_cast<const u8 *>(r->pValue)[i]))
                return ValueInvalid(9);
        }
    }
    return CKR_OK;
}

// Answers with the same code as the row's own refusal outside its modes, so a bad AES length and a
// misplaced one look alike to the caller.
CK_RV AesValueLen(AttrList *, AttrRecord *r, u32, u32)
{
    CK_ULONG n = 0;
    if (UlongOf(r, &n) && (n == 16 || n == 24 || n == 32))
        return CKR_OK;
    P11_ERROR_NUMBER(7);
    return CKR_TEMPLATE_INCONSISTENT;
}

CK_RV FixedValueLen(AttrList *, AttrRecord *r, u32 kind, u32)
{
    // DES wants 8, SCB2 32, and the remaining kinds of this row, DES2 and SSF33, 16. Triple DES
    // has a row of its own and must not be routed here, as it would be measured against 16.
    CK_ULONG n = 0, want = kind == kDes ? 8 : kind == kScb2 ? 32 : 16;
    return UlongOf(r, &n) && n == want ? CKR_OK : ValueInvalid(9);
}

// One line of the rule table: for the keys in kinds, how the attribute type is treated when a
// caller supplies it. ClassCheck reads the fields in the order modes, check, strip.
struct KeyAttrRule {
    u32 kinds;
    u64 type;
    // With 0 here no caller can supply the attribute in any mode; CKA_LOCAL and the two history
    // flags are kept by the module alone.
    u32 modes;        /* where the attribute may be given */
    bool strip;       /* leading zero bytes removed */
    // Runs only once the mode is accepted, and sees the value before any zeros are stripped.
    ValueCheck check; /* or null */
    CK_RV otherwise;  /* outside those modes */
};

constexpr u32 kEvery = kAllModes;
constexpr u32 kCreate = P11_MODE_CREATE;
// For values the caller may choose for a new key pair, such as the public exponent or the curve,
// unlike the modulus or point that generation yields.
constexpr u32 kCreateGen = P11_MODE_CREATE | P11_MODE_GENERATE;
constexpr CK_RV kRO = CKR_ATTRIBUTE_READ_ONLY;

// ClassCheck stops at the first row that matches both kind and type, so a later row for the same
// pair would have no effect. A new narrow exception must stand above the wider row it overrides.
const KeyAttrRule kRules[] = {
    // RSA public keys.
    {kRsaPub, CKA_MODULUS, kCreate, true, nullptr, kRO},
    {kRsaPub, CKA_PUBLIC_EXPONENT, kCreateGen, true, nullptr, kRO},
    {kRsaPub, CKA_MODULUS_BITS, P11_MODE_GENERATE, false, ModulusBits, kRO},
    // EC public keys.
    {kEcPub, CKA_EC_PARAMS, kCreateGen, false, nullptr, kRO},
    {kEcPub, CKA_EC_POINT, kCreate, false, nullptr, kRO},
    // SM2 keys.
    {kSm2Pub, CKA_SM2_X, kCreate, true, Exactly32, kRO},
    {kSm2Pub, CKA_SM2_Y, kCreate, true, Exactly32, kRO},
    {kSm2, CKA_SM2_BITS, kEvery, false, Sm2Bits, kRO},
    {kSm2, CKA_SM2_CURVE, kEvery, false, nullptr, kRO},
    // Private key components.
    {kRsaPri, CKA_MODULUS, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_PUBLIC_EXPONENT, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_PRIVATE_EXPONENT, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_PRIME_1, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_PRIME_2, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_EXPONENT_1, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_EXPONENT_2, kCreate, true, nullptr, kRO},
    {kRsaPri, CKA_COEFFICIENT, kCreate, true, nullptr, kRO},
    {kEcPri, CKA_VALUE, kCreate, true, nullptr, kRO},
    {kEcPri, CKA_EC_PARAMS, kCreate, false, nullptr, kRO},
    {kSm2Pri, CKA_SM2_X, kCreate, true, Exactly32, kRO},
    {kSm2Pri, CKA_SM2_Y, kCreate, true, Exactly32, kRO},
    {kSm2Pri, CKA_SM2_D, kCreate, true, Exactly32, kRO},
    // Secret key lengths.
    {kGeneric, CKA_VALUE_LEN, P11_MODE_GENERATE | P11_MODE_DERIVE | kUnwrapIfAllowed, false,
     nullptr, kRO},
    {kAes, CKA_VALUE_LEN, kMakeModes, false, AesValueLen, CKR_TEMPLATE_INCONSISTENT},
    {kDes | kDes2 | kSsf33 | kScb2, CKA_VALUE_LEN, kMakeModes, false, FixedValueLen, kRO},
    {kDes3, CKA_VALUE_LEN, kMakeModes, false, nullptr, kRO},
    {kSecret, CKA_VALUE, kCreate, false, SecretValue, kRO},
    // Usage flags of secret keys.
    {kSecret, CKA_ENCRYPT, kEvery, false, nullptr, kRO},
    {kSecret, CKA_DECRYPT, kEvery, false, nullptr, kRO},
    {kSecret, CKA_WRAP, kEvery, false, nullptr, kRO},
    {kSecret, CKA_UNWRAP, kEvery, false, nullptr, kRO},
    {kSecret, CKA_SIGN, kEvery, false, nullptr, kRO},
    {kSecret, CKA_VERIFY, kEvery, false, nullptr, kRO},
    // Private keys.
    {kPri, CKA_SUBJECT, kEvery, false, nullptr, kRO},
    {kPri, CKA_DECRYPT, kEvery, false, nullptr, kRO},
    {kPri, CKA_UNWRAP, kEvery, false, nullptr, kRO},
    {kPri, CKA_SIGN, kEvery, false, nullptr, kRO},
    {kPri, CKA_SIGN_RECOVER, kEvery, false, nullptr, kRO},
    // Private and secret keys.
    {kPri | kSecret, CKA_SENSITIVE, kEvery, false, Sensitive, kRO},
    {kPri | kSecret, CKA_EXTRACTABLE, kEvery, false, Extractable, kRO},
    {kPri | kSecret, CKA_NEVER_EXTRACTABLE, 0, false, nullptr, kRO},
    {kPri | kSecret, CKA_ALWAYS_SENSITIVE, 0, false, nullptr, kRO},
    // Public keys.
    {kPub, CKA_SUBJECT, kEvery, false, nullptr, kRO},
    {kPub, CKA_ENCRYPT, kEvery, false, nullptr, kRO},
    {kPub, CKA_WRAP, kEvery, false, nullptr, kRO},
    {kPub, CKA_VERIFY, kEvery, false, nullptr, kRO},
    {kPub, CKA_VERIFY_RECOVER, kEvery, false, nullptr, kRO},
    // Every key.
    {kAnyKey, CKA_KEY_TYPE, kMakeModes, false, nullptr, kRO},
    {kAnyKey, CKA_ID, kEvery, false, nullptr, kRO},
    {kAnyKey, CKA_DERIVE, kEvery, false, nullptr, kRO},
    {kAnyKey, CKA_START_DATE, kEvery, false, nullptr, kRO},
    {kAnyKey, CKA_END_DATE, kEvery, false, nullptr, kRO},
    {kAnyKey, CKA_LOCAL, 0, false, nullptr, kRO},
};

// ---- Defaults ----

constexpr ObjDefault kEveryKeyDefaults[] = {
    {CKA_ID, ObjDefault::kEmpty, 0},       {CKA_START_DATE, ObjDefault::kEmpty, 0},
    {CKA_END_DATE, ObjDefault::kEmpty, 0}, {CKA_DERIVE, ObjDefault::kFalse, 0},
    {CKA_LOCAL, ObjDefault::kFalse, 0},
};
// By default a public key verifies and wraps, but does not encrypt.
constexpr ObjDefault kPublicDefaults[] = {
    {CKA_CLASS, ObjDefault::kUlong, CKO_PUBLIC_KEY},
    {CKA_SUBJECT, ObjDefault::kEmpty, 0},
    {CKA_ENCRYPT, ObjDefault::kFalse, 0},
    {CKA_VERIFY, ObjDefault::kTrue, 0},
    {CKA_VERIFY_RECOVER, ObjDefault::kTrue, 0},
    {CKA_WRAP, ObjDefault::kTrue, 0},
};
// By default a private key signs and unwraps, but does not decrypt. CKA_PRIVATE is not in this
// table; the RSA rows in KeyDefaults add it.
constexpr ObjDefault kPrivateDefaults[] = {
    {CKA_CLASS, ObjDefault::kUlong, CKO_PRIVATE_KEY},
    {CKA_SUBJECT, ObjDefault::kEmpty, 0},
    {CKA_SENSITIVE, ObjDefault::kFalse, 0},
    {CKA_DECRYPT, ObjDefault::kFalse, 0},
    {CKA_SIGN, ObjDefault::kTrue, 0},
    {CKA_SIGN_RECOVER, ObjDefault::kTrue, 0},
    {CKA_UNWRAP, ObjDefault::kTrue, 0},
    {CKA_EXTRACTABLE, ObjDefault::kTrue, 0},
    {CKA_NEVER_EXTRACTABLE, ObjDefault::kFalse, 0},
    {CKA_ALWAYS_SENSITIVE, ObjDefault::kFalse, 0},
};
// Secret keys start with every usage flag listed here on, unlike the key pairs above. CKA_DERIVE
// is still false, from the table for every key.
constexpr ObjDefault kSecretDefaults[] = {
    {CKA_CLASS, ObjDefault::kUlong, CKO_SECRET_KEY},
    {CKA_SENSITIVE, ObjDefault::kFalse, 0},
    {CKA_ENCRYPT, ObjDefault::kTrue, 0},
    {CKA_DECRYPT, ObjDefault::kTrue, 0},
    {CKA_SIGN, ObjDefault::kTrue, 0},
    {CKA_VERIFY, ObjDefault::kTrue, 0},
    {CKA_WRAP, ObjDefault::kTrue, 0},
    {CKA_UNWRAP, ObjDefault::kTrue, 0},
    {CKA_EXTRACTABLE, ObjDefault::kTrue, 0},
    {CKA_ALWAYS_SENSITIVE, ObjDefault::kFalse, 0},
    {CKA_NEVER_EXTRACTABLE, ObjDefault::kFalse, 0},
};

// Takes the row count from the array's type, so these tables can grow without a count to keep in
// step. It needs a real array, not a pointer.
template <size_t N>
CK_RV Defaults(AttrList *list, const ObjDefault (&rows)[N])
{
    return ObjSetDefaults(list, rows, static_cast<u32>(N));
}

// Builds the defaults in layers: those of every key, those of the class, then the key type with
// its own rows. The first failure ends it, leaving the layers already added in the list.
CK_RV KeyDefaults(AttrList *list, CK_ULONG keyType, u32 kind, u32 mode)
{
    CK_RV rv = Defaults(list, kEveryKeyDefaults);
    if (rv == CKR_OK && (kind & kPub))
        rv = Defaults(list, kPublicDefaults);
    if (rv == CKR_OK && (kind & kPri))
        rv = Defaults(list, kPrivateDefaults);
    if (rv == CKR_OK && (kind & kSecret))
        rv = Defaults(list, kSecretDefaults);
    if (rv != CKR_OK)
        return rv;
    // The key type, and what each type adds.
    const bool creating = mode == P11_MODE_CREATE, generating = mode == P11_MODE_GENERATE;
    // A modulus size is a wish for generation only; in the other modes an RSA public key gets no
    // extra rows.
    static const ObjDefault kRsaPubGen[] = {{CKA_MODULUS_BITS, ObjDefault::kUlong, 0}};
    static const ObjDefault kEcPubRows[] = {{CKA_EC_PARAMS, ObjDefault::kEmpty, 0},
                                            {CKA_EC_POINT, ObjDefault::kEmpty, 0}};
    // Coordinates get empty places only when the caller is to supply them; a generated SM2 key
    // starts without them, as does its private value below.
    static const ObjDefault kSm2PubCreate[] = {{CKA_SM2_X, ObjDefault::kEmpty, 0},
                                               {CKA_SM2_Y, ObjDefault::kEmpty, 0}};
    static const ObjDefault kRsaPriRows[] = {{CKA_MODULUS, ObjDefault::kEmpty, 0},
                                             {CKA_PUBLIC_EXPONENT, ObjDefault::kEmpty, 0},
                                             {CKA_PRIVATE_EXPONENT, ObjDefault::kEmpty, 0},
                                             {CKA_PRIVATE, ObjDefault::kTrue, 0}};
    static const ObjDefault kEcPriRows[] = {{CKA_EC_PARAMS, ObjDefault::kEmpty, 0},
                                            {CKA_VALUE, ObjDefault::kEmpty, 0}};
    static const ObjDefault kSm2PriCreate[] = {{CKA_SM2_D, ObjDefault::kEmpty, 0}};
    static const ObjDefault kGenericRows[] = {{CKA_VALUE, ObjDefault::kEmpty, 0},
                                              {CKA_VALUE_LEN, ObjDefault::kUlong, 0}};
    static const ObjDefault kValueRow[] = {{CKA_VALUE, ObjDefault::kEmpty, 0}};
    // These stay null and 0 for kinds that add nothing in the present mode, and the count then
    // skips the second call below. Each count must match its table.
    const ObjDefault *rows = nullptr;
    u32 count = 0;
    switch (kind) {
    case kRsaPub:
        if (generating) {
            rows = kRsaPubGen;
            count = 1;
        }
        break;
    case kEcPub:
        rows = kEcPubRows;
        count = 2;
        break;
    case kSm2Pub:
        if (creating) {
            rows = kSm2PubCreate;
            count = 2;
        }
        break;
    case kRsaPri:
        rows = kRsaPriRows;
        count = 4;
        break;
    case kEcPri:
        rows = kEcPriRows;
        count = 2;
        break;
    case kSm2Pri:
        if (creating) {
            rows = kSm2PriCreate;
            count = 1;
        }
        break;
    case kGeneric:
        rows = kGenericRows;
        count = 2;
        break;
    // The secret keys of fixed length. A kind of 0 would land here too, but ObjKeyRules gives out
    // no rules for such a pair.
    default:
        rows = kValueRow;
        count = 1;
        break;
    }
    rv = AttrListSetUlong(list, CKA_KEY_TYPE, keyType);
    if (rv == CKR_OK && count)
        rv = ObjSetDefaults(list, rows, count);
    // Any failure of this last layer is reported as lack of memory, whereas the earlier layers
    // return their own code.
    if (rv != CKR_OK) {
        P11_ERROR_NUMBER(1);
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

// ---- Required attributes ----

CK_RV KeyRequired(AttrList *list, u32 kind, u32 mode)
{
    const bool creating = mode == P11_MODE_CREATE, generating = mode == P11_MODE_GENERATE;
    // Handled ahead of the common part, so creating a generic secret asks for its value only and
    // not for the key type or class.
    if (kind == kGeneric) {
        if (creating) {
            const u64 value = CKA_VALUE;
            const CK_RV rv = ObjRequire(list, &value, 1);
            if (rv != CKR_OK)
                return rv;
            // The length follows from the value and may not be given beside it. KeyDefaults adds
            // CKA_VALUE_LEN to every generic key, so the list tested here must not hold those
            // defaults yet, or each creation would be refused.
            if (AttrListFind(list, CKA_VALUE_LEN, nullptr))
                return ReadOnly();
        }
        return CKR_OK; // without a length the key-type row does not apply
    }
    if (creating) {
        // Inside this block the array hides the mode mask of the same name used by the rule table.
        static const u64 kEvery[] = {CKA_KEY_TYPE, CKA_CLASS};
        const CK_RV rv = ObjRequire(list, kEvery, 2);
        if (rv != CKR_OK)
            return rv;
    }
    static const u64 kRsaPubCreate[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    // Generation cannot be given a modulus, so its size is asked for in its place, along with the
    // exponent.
    static const u64 kRsaPubGen[] = {CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT};
    static const u64 kEcPubCreate[] = {CKA_EC_PARAMS, CKA_EC_POINT};
    static const u64 kEcParams[] = {CKA_EC_PARAMS};
    static const u64 kSm2PubCreate[] = {CKA_SM2_X, CKA_SM2_Y};
    static const u64 kRsaPriCreate[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
    static const u64 kSm2PriCreate[] = {CKA_SM2_D};
    static const u64 kValue[] = {CKA_VALUE};
    switch (kind) {
    case kRsaPub:
        if (creating)
            return ObjRequire(list, kRsaPubCreate, 2);
        return generating ? ObjRequire(list, kRsaPubGen, 2) : CKR_OK;
    case kEcPub:
        if (creating)
            return ObjRequire(list, kEcPubCreate, 2);
        return generating ? ObjRequire(list, kEcParams, 1) : CKR_OK;
    // Generating an SM2 pair needs no parameters: the size can only be 256.
    case kSm2Pub:
        return creating ? ObjRequire(list, kSm2PubCreate, 2) : CKR_OK;
    case kRsaPri:
        // All eight components are needed, the primes and the values derived from them included; a
        // modulus with the private exponent alone is incomplete.
        return creating ? ObjRequire(list, kRsaPriCreate, 8) : CKR_OK;
    case kEcPri:
        return creating ? ObjRequire(list, kEcPubCreate, 2) : CKR_OK;
    case kSm2Pri:
        return creating ? ObjRequire(list, kSm2PriCreate, 1) : CKR_OK;
    default: // the fixed-length secret keys
        return creating ? ObjRequire(list, kValue, 1) : CKR_OK;
    }
}

/* The class travels beside the key type: the rule sets are per class. */
template <CK_ULONG Class>
CK_RV ClassDefaults(AttrList *list, CK_ULONG keyType, u32 mode)
{
    // The kind is worked out afresh on each call, so the key type passed must be the one the rules
    // were chosen for.
    return KeyDefaults(list, keyType, KindOf(Class, keyType), mode);
}

// Judges one attribute from a caller's template. It may shorten the record's value, so the record
// must be writable and should be stored only after this returns CKR_OK.
template <CK_ULONG Class>
CK_RV ClassCheck(AttrList *list, AttrRecord *record, CK_ULONG keyType, u32 mode)
{
    if (!record) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    const u32 kind = KindOf(Class, keyType);
    for (const KeyAttrRule &row : kRules) {
        if (!(row.kinds & kind) || row.type != record->type)
            continue;
        // The mode is tested before the value, so a misplaced attribute gets the row's refusal
        // even if its value is also bad.
        if (!(mode & row.modes)) {
            // Number 49 goes with the one row that answers CKR_TEMPLATE_INCONSISTENT, the AES
            // value length; all others are plain read-only refusals.
            P11_ERROR_NUMBER(row.otherwise == CKR_TEMPLATE_INCONSISTENT ? 49 : 7);
            return row.otherwise;
        }
        if (row.check) {
            const CK_RV rv = row.check(list, record, kind, mode);
            if (rv != CKR_OK)
                return rv;
        }
        // Must follow the check: a 32-byte SM2 coordinate starting with 0x00 passes Exactly32 and
        // is then stored as 31 bytes, while stripping first would make it fail.
        if (row.strip)
            ObjStripLeadingZeros(record);
        // A matching row has the last word; the common rule is not asked as well.
        return CKR_OK;
    }
    return AttrCheckCommon(list, record, mode);
}

template <CK_ULONG Class>
CK_RV ClassRequired(AttrList *list, CK_ULONG keyType, u32 mode)
{
    return KeyRequired(list, KindOf(Class, keyType), mode);
}

// The callbacks receive a key type but no class, so the class is built into each function as a
// template argument.
template <CK_ULONG Class>
ObjClassRules RulesFor()
{
    return {ClassDefaults<Class>, ClassCheck<Class>, ClassRequired<Class>};
}

} // namespace

bool ObjKeyRules(CK_ULONG objectClass, CK_ULONG keyType, ObjClassRules *rules)
{
    // Settles every unsupported pair before the rules are touched, so on false the caller's
    // structure is unchanged.
    if (KindOf(objectClass, keyType) == 0)
        return false;
    switch (objectClass) {
    case CKO_PUBLIC_KEY:
        *rules = RulesFor<CKO_PUBLIC_KEY>();
        return true;
    case CKO_PRIVATE_KEY:
        *rules = RulesFor<CKO_PRIVATE_KEY>();
        return true;
    // Only secret keys can get here, because KindOf answers 0 for any class but the three.
    default:
        *rules = RulesFor<CKO_SECRET_KEY>();
        return true;
    }
}

// Tells whether one attribute may be read from a key that is already known to be sensitive. The
// key's own flags are not looked at, so the caller must test them first.
bool keySensitiveReadable(u64 type, CK_ULONG objectClass, CK_ULONG keyType)
{
    const u32 kind = KindOf(objectClass, keyType);
    switch (kind) {
    case kRsaPri:
        // The private components have consecutive type numbers, 0x123 to 0x128, so one range
        // covers all six. The modulus (0x120) and public exponent (0x122) lie below it and stay
        // readable.
        if (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) {
            P11_ERROR_NUMBER(86);
            return false;
        }
        return true;
    case kEcPri:
        // Just the private value is withheld; the curve parameters can still be read.
        return type != CKA_VALUE;
    case kSm2Pri:
        // The private value of a sensitive SM2 key stays in as well.
        return type != CKA_SM2_D && type != CKA_VALUE;
    default:
        // Goes by class and not by kind, so the value of a secret key whose type has no rules is
        // withheld too.
        if (objectClass == CKO_SECRET_KEY && type == CKA_VALUE) {
            P11_ERROR_NUMBER(86);
            return false;
        }
        if (objectClass == CKO_PRIVATE_KEY)
            P11_ERROR_NUMBER(9); // a private key of a type without rules
        return true;
    }
}
