/* RSA helpers shared by the RSA family and its tests. */
#pragma once

#include "crypto/mech_ops.h"

/* CKA_MODULUS's length, else CKA_MODULUS_BITS / 8, else 0. */
u64 rsaGetModulusLen(const AttrList *key);
/* A DigestInfo (inside a PKCS#1 type 1 block when the data is 128, 256 or
 * 512 bytes long) to its digest mechanism and value (room for 64 bytes);
 * false, with the mechanism 0xFFFFFFFF, when no row matches. */
bool rsaParseDigestInfo(const u8 *data, u64 length, CK_MECHANISM_TYPE *digest, u8 *value,
                        u64 *valueLen);
/* The data of a PKCS#1 v1.5 type 2 block; CKR_DATA_INVALID when it is not
 * one. */
CK_RV rsaRemoveType2(const u8 *block, u64 length, const u8 **data, u64 *dataLen);
/* The initialisations that may compute with the key's public numbers in the
 * host (encryption, verification and its recovery) refuse a key whose
 * CKA_MODULUS or CKA_PUBLIC_EXPONENT holds no bytes, as the operation
 * refuses a key without them: CKR_GENERAL_ERROR. */
CK_RV rsaCheckPublicNumbers(const AttrList *key);
