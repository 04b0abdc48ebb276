/* Key values across wrapping and unwrapping. */
#pragma once

#include "crypto/mech_ops.h"

/* A one-byte boolean attribute: set when absent, replaced only when asked. */
CK_RV mechSetBoolAttr(AttrList *list, u64 type, bool value, bool overwrite);

/* A secret key's CKA_VALUE from unwrapped bytes (raw: a whole RSA block
 * with the key at its end), then the flags of a key that was not made on
 * the token. */
CK_RV skeySetUnwrappedValue(AttrList *list, CK_ULONG keyType, const u8 *data, u64 length, u32 raw);
/* An RSA or DSA private key's components from a PKCS#8 PrivateKeyInfo. */
CK_RV pkeySetUnwrappedValue(AttrList *list, CK_ULONG keyType, const u8 *data, u64 length);
CK_RV AttrSetUnwrappedValue(AttrList *list, CK_ULONG objectClass, CK_ULONG keyType, const u8 *data,
                            u64 length, u32 raw);

/* What a key gives to be wrapped, in a malloc'ed buffer the caller wipes
 * and frees: a secret key's value, an RSA private key's PrivateKeyInfo. */
CK_RV skeyGetWrapValue(const AttrList *list, CK_ULONG keyType, u8 **out, u64 *outLen,
                       bool lengthOnly);
CK_RV rsaGetWrapValue(const AttrList *list, u8 **out, u64 *outLen);
CK_RV AttrGetKeyForWrap(const AttrList *list, u8 **out, u64 *outLen);
