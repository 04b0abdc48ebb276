/*
 * Keeps the constant table of mechanisms this module announces, each row pairing a type with
 * key-size bounds and capability flags, and searches it by type. The rows share a few named flag
 * sets whose sums are checked at compile time. mechCheckSupported is the yes-or-no form of
 * mechFindRow, so a mechanism is accepted exactly when some row has its type. The table is
 * constant, so a lookup needs no lock and no setup call.
 */
#include "crypto/mech_table.h"

namespace {

constexpr CK_FLAGS kKeyPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS kKeyGen = CKF_HW | CKF_GENERATE;
constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                             CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
// The HMAC and SSL3 MAC rows use this set too, since PKCS #11 treats a MAC as a signature.
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;
constexpr CK_FLAGS kDerive = CKF_HW | CKF_DERIVE;

// Pins the numeric sums, so an edited set or a differing CKF_ constant stops the build instead of
// changing what applications are told. kCipher, for instance, is 0x1 + 0x100 + 0x200 + 0x20000 +
// 0x40000 = 0x60301.
static_assert(kKeyPairGen == 0x10001 && kKeyGen == 0x8001 && kRsaAll == 0x67B01 &&
                  kSignVerify == 0x2801 && kCipher == 0x60301 && kDigest == 0x401 &&
                  kDerive == 0x80001,
              "flag sums of the mechanism table");

} // namespace

/* 0x80000002 is listed twice (SSF33 CBC, then SM2 with SM3); a lookup finds
 * the first. */
const P11MechanismTableTag P11MechanismTable = {
    {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, kKeyPairGen},
        {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, kKeyGen},
        {CKM_DES_KEY_GEN, 0, 0, kKeyGen},
        {CKM_DES3_KEY_GEN, 0, 0, kKeyGen},
        {CKM_DES2_KEY_GEN, 0, 0, kKeyGen},
        {CKM_RSA_PKCS, 1024, 4096, kRsaAll},
        {CKM_RSA_X_509, 1024, 4096, kRsaAll},
        {CKM_MD2_RSA_PKCS, 1024, 4096, kSignVerify},
        {CKM_MD5_RSA_PKCS, 1024, 4096, kSignVerify},
        {CKM_SHA1_RSA_PKCS, 1024, 4096, kSignVerify},
        {CKM_SHA256_RSA_PKCS, 1024, 4096, kSignVerify},
        {CKM_SHA384_RSA_PKCS, 1024, 4096, kSignVerify},
        {CKM_SHA512_RSA_PKCS, 1024, 4096, kSignVerify},
        {CKM_DES_ECB, 0, 0, kCipher},
        {CKM_DES_CBC, 0, 0, kCipher},
        {CKM_DES_CBC_PAD, 0, 0, kCipher},
        {CKM_DES3_ECB, 0, 0, kCipher},
        {CKM_DES3_CBC, 0, 0, kCipher},
        {CKM_DES3_CBC_PAD, 0, 0, kCipher},
        {CKM_SSF33_KEY_GEN, 0, 0, kKeyGen},
        {CKM_SSF33_ECB, 16, 16, kCipher},
        {CKM_SSF33_CBC, 16, 16, kCipher},
        {CKM_SSF33_CBC_PAD, 16, 16, kCipher},
        {CKM_SCB2_KEY_GEN, 32, 32, kKeyGen},
        {CKM_SCB2_ECB, 32, 32, kCipher},
        {CKM_SCB2_CBC, 32, 32, kCipher},
        {CKM_SCB2_CBC_PAD, 32, 32, kCipher},
        {CKM_SHA_1, 0, 0, kDigest},
        {CKM_SHA_1_HMAC, 0, 0, kSignVerify},
        {CKM_SHA_1_HMAC_GENERAL, 0, 0, kSignVerify},
        {CKM_SHA256, 0, 0, kDigest},
        {CKM_SHA256_HMAC, 0, 0, kSignVerify},
        {CKM_SHA256_HMAC_GENERAL, 0, 0, kSignVerify},
        {CKM_SHA384, 0, 0, kDigest},
        {CKM_SHA384_HMAC, 0, 0, kSignVerify},
        {CKM_SHA384_HMAC_GENERAL, 0, 0, kSignVerify},
        {CKM_SHA512, 0, 0, kDigest},
        {CKM_SHA512_HMAC, 0, 0, kSignVerify},
        {CKM_SHA512_HMAC_GENERAL, 0, 0, kSignVerify},
        {CKM_MD2, 0, 0, kDigest},
        {CKM_MD2_HMAC, 0, 0, kSignVerify},
        {CKM_MD2_HMAC_GENERAL, 0, 0, kSignVerify},
        {CKM_MD5, 0, 0, kDigest},
        {CKM_MD5_HMAC, 0, 0, kSignVerify},
        {CKM_MD5_HMAC_GENERAL, 0, 0, kSignVerify},
        {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, kKeyGen},
        {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, kDerive},
        {CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, kDerive},
        {CKM_SSL3_MD5_MAC, 384, 384, kSignVerify},
        {CKM_SSL3_SHA1_MAC, 384, 384, kSignVerify},
        {CKM_SSF33_CBC_NOPAD, 16, 16, kCipher},
        {CKM_SM3, 0, 0, kDigest},
        {CKM_SM2_KEY_PAIR_GEN, 0, 0, kKeyPairGen},
        {CKM_SM2_SM3, 256, 256, kSignVerify},
        {CKM_SM2_ENCRYPT, 256, 256, kCipher},
        {CKM_SM2_ENCRYPT_ALT, 256, 256, kCipher},
        {CKM_AES_KEY_GEN, 0, 0, kKeyGen},
        {CKM_AES_ECB, 0, 0, kCipher},
        {CKM_AES_CBC, 0, 0, kCipher},
        {CKM_AES_CBC_PAD, 0, 0, kCipher},
        {CKM_SSF33_CBC, 256, 256, kSignVerify}, /* SM2 with SM3, the signing meaning */
        {CKM_SSF33_CBC_PAD, 0, 0, kDigest},     /* SM3, the digesting meaning */
        {CKM_EC_KEY_PAIR_GEN, 0, 0, kKeyPairGen},
    },
    63,
};

const P11MechanismRow *mechFindRow(CK_MECHANISM_TYPE type)
{
    // count is a literal, not derived from the rows, so it must change together with the array
    // size in the header. A search for CKM_SSF33_CBC stops at the row with sizes 16 and 16 and
    // cipher flags; the later row with 256 and kSignVerify is reached only by walking the table
    // directly.
    for (u64 i = 0; i < P11MechanismTable.count; ++i) {
        if (P11MechanismTable.rows[i].type == type)
            return &P11MechanismTable.rows[i];
    }
    return nullptr;
}

CK_RV mechCheckSupported(const CK_MECHANISM *mechanism)
{
    // The null test must come first because the type is read through the pointer. Flags and key
    // sizes are not compared, so CKM_SHA256 passes here even for a caller about to encrypt.
    if (!mechanism || !mechFindRow(mechanism->mechanism))
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}
