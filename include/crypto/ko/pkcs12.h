/* PKCS#12 files (RFC 7292) and the password-based keys they use: the
 * PKCS#12 key derivation, PBES2 with PBKDF2 (RFC 8018) and PKCS#8 private
 * keys. */
#pragma once

#include "ko/asym.h"
#include "ko/ber.h"

/* Found flags of the bag readers. */
#define KO_P12_FOUND_KEY 0x1u
#define KO_P12_FOUND_CERT 0x2u

/* Default limit on the iteration counts of PKCS#12 MACs, PKCS#12
 * password-based encryption and PBKDF2: above what key stores and browsers
 * write (OWASP asks for 1.3 million rounds of HMAC-SHA-1), low enough that
 * one derivation takes seconds, not hours. */
#define KO_P12_MAX_ITERATIONS 5000000u

KO_BEGIN_DECLS

/* Sets the process-wide limit on iteration counts read from PKCS#12 files,
 * PBES1 and PBES2 parameters; a larger count is refused with 0xE0600003.
 * 0 restores KO_P12_MAX_ITERATIONS. Returns the previous limit. */
KO_API u32 KoPKCS12SetMaxIterations(u32 limit);

/* Reads a PFX file: its private key, and its certificate (two-call rule). */
KO_API u32 KoPfxParse(const char *path, const char *password, BlkAsymKeyTag *key, u8 *certificate,
                      u32 *certificateLen);
/* Named apart from libcrypto's PKCS12_verify_mac, which this library links. */
KO_API u32 KoPKCS12_verify_mac(const BlkBerNodeTag *authSafe, const BlkBerNodeTag *macData,
                               const char *password, u32 passwordLen);
/* RFC 7292 Appendix B.2; id 1 key, 2 IV, 3 MAC key. passwordLen
 * 0xFFFFFFFF: up to the NUL. The password is taken as UTF-8 and enters as
 * a BMPString. */
KO_API u32 PKCS12_gen_key(const char *password, u32 passwordLen, const u8 *salt, u32 saltLen,
                          u32 id, u32 iterations, u32 hashId, u8 *out, u32 outLen);
KO_API u32 KoPKCS12_PBE_keyivgen(const BlkBerNodeTag *algorithm, const char *password,
                                 u32 *cipherId, u32 *mode, u8 *key, u32 *keyLen, u8 *iv,
                                 u32 *ivLen);
KO_API u32 KoPKCS5_v2_PBE_keyivgen(const BlkBerNodeTag *algorithm, const char *password,
                                   u32 *cipherId, u32 *mode, u8 *key, u32 *keyLen, u8 *iv,
                                   u32 *ivLen);
KO_API u32 PKCS8_parse_prikey(const BlkBerNodeTag *privateKeyInfo, BlkAsymKeyTag *key);
KO_API u32 PKCS12_parse_bag(const BlkBerNodeTag *safeContents, const char *password,
                            BlkAsymKeyTag *key, u8 **certificate, u32 *certificateLen, u32 *found);
KO_API u32 PKCS12_parse_bags(const BlkBerNodeTag *node, const char *password, BlkAsymKeyTag *key,
                             u8 **certificate, u32 *certificateLen, u32 *found);

KO_END_DECLS
