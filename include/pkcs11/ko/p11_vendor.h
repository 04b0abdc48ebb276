/* The standard's types (p11-kit's public pkcs11.h) and this module's vendor
 * values: mechanisms, key types, attributes and result codes that are not in
 * the standard. Everything that names a C_* function includes this header,
 * so the standard's declarations are the exported ones. */
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include "ko/base.h"

/* Vendor mechanisms. 0x80000002 and 0x80000003 mean SSF33 CBC (and CBC with
 * padding) when ciphering, SM2 with SM3 when signing and SM3 when digesting. */
#define CKM_SSF33_KEY_GEN 0x80000000UL
#define CKM_SSF33_ECB 0x80000001UL
#define CKM_SSF33_CBC 0x80000002UL
#define CKM_SSF33_CBC_PAD 0x80000003UL
#define CKM_SCB2_KEY_GEN 0x80000010UL
#define CKM_SCB2_ECB 0x80000011UL
#define CKM_SCB2_CBC 0x80000012UL
#define CKM_SCB2_CBC_PAD 0x80000013UL
#define CKM_SSF33_CBC_NOPAD 0x8FFFFFFFUL
#define CKM_SM2_ENCRYPT 0x00010001UL
#define CKM_SM2_ENCRYPT_ALT 0x00010003UL
#define CKM_SM2_SM3 0x00010004UL
#define CKM_SM3 0x00010005UL
#define CKM_SM2_KEY_PAIR_GEN 0x00010009UL
/* The digest of a 36-byte MD5 || SHA-1 value signed with RSA. */
#define CKM_MD5_SHA1_DIGEST 0x80770001UL

/* Vendor key types: SM2 key pairs (0x80000001 is taken as SM2 too for
 * public and private keys), and the SSF33 and SCB2 secret keys. */
#define CKK_SM2 0x00010001UL
#define CKK_SM2_ALT 0x80000001UL
#define CKK_SSF33 0x80000001UL
#define CKK_SCB2 0x80000002UL

/* Vendor attributes of SM2 keys; the curve name "ChinaSM2Curve" goes in
 * CKA_SM2_CURVE. */
#define CKA_SM2_CURVE 0x00010001UL
#define CKA_SM2_X 0x00010002UL
#define CKA_SM2_Y 0x00010003UL
#define CKA_SM2_D 0x00010004UL
#define CKA_SM2_BITS 0x00010005UL

/* Vendor result codes: a slot-service code without a standard counterpart
 * keeps its low 16 bits behind KO_CKR_STD_ERROR; KO_CKR_CHANGE_PIN tells the
 * caller that the default user PIN must be changed first. */
#define KO_CKR_STD_ERROR 0x80000000UL
#define KO_CKR_CHANGE_PIN 0x00080000UL

KO_BEGIN_DECLS
/* Sets a new token label (mode 1); not in the standard's function list. */
CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG mode, CK_UTF8CHAR_PTR pLabel, CK_ULONG ulMaxLen)
    __attribute__((visibility("default")));
KO_END_DECLS
