/* PKCS#7 (RFC 2315) content types in their RSA form and in the GM/T 0010
 * form: content type, data, password-encrypted data, and signed data with
 * one signer whose signature the caller computes.
 *
 * Allocated outputs are freed by the caller with KoMemFree. */
#pragma once

#include "ko/ber.h"

#define KO_P7_DATA 1u
#define KO_P7_SIGNED_DATA 2u
#define KO_P7_ENVELOPED_DATA 3u
#define KO_P7_SIGNED_ENVELOPED_DATA 4u
#define KO_P7_DIGESTED_DATA 5u
#define KO_P7_ENCRYPTED_DATA 6u

KO_BEGIN_DECLS

KO_API u32 KoP7GetDataType(const u8 *der, u32 derLen, u32 *type);
KO_API u32 KoP7EncodeData(const u8 *content, u32 contentLen, u8 **der, u32 *derLen);
KO_API u32 KoP7DecodeData(const u8 *der, u32 derLen, u8 **content, u32 *contentLen);
KO_API u32 KoP7Decode(const u8 *der, u32 derLen, u8 **content, u32 *contentLen);
KO_API u32 KoP7DecodeEncryptedData(const u8 *der, u32 derLen, const char *password, u8 **content,
                                   u32 *contentLen);
/* Signed data around a signature made by the caller (none: certificates
 * only). The certificate's size comes from its own header (a SEQUENCE with
 * at most four length octets, read first); the caller vouches for the whole
 * size it claims. */
KO_API u32 KoP7EncodeSignedData(u32 u4KeyAlgId, u32 u4HashAlgId, const u8 *content, u32 contentLen,
                                const u8 *certificate, const u8 *signature, u32 signatureLen,
                                u8 **der, u32 *derLen);
/* Splits signed data. content/contentLen and signature/signatureLen follow
 * the two-call rule; certificates (concatenated DER) too when
 * certificatesLen is given, else it must hold up to 32768 bytes. */
KO_API u32 KoP7DecodeSignedData(const u8 *der, u32 derLen, u8 *content, u32 *contentLen,
                                u8 *certificates, u32 *certificateCount, u32 *keyAlgId,
                                u32 *hashAlgId, u8 *signature, u32 *signatureLen);
/* The same with the size of the certificates output (two-call rule): the
 * certificates are not limited to 32768 bytes. A message without signers
 * and without content (none, an empty [0] or an empty OCTET STRING) is a
 * certificates-only bundle. */
KO_API u32 KoP7DecodeSignedDataEx(const u8 *der, u32 derLen, u8 *content, u32 *contentLen,
                                  u8 *certificates, u32 *certificatesLen, u32 *certificateCount,
                                  u32 *keyAlgId, u32 *hashAlgId, u8 *signature, u32 *signatureLen);

/* Inner forms on parsed trees. */
KO_API u32 innerP7DecodeData(const BlkBerNodeTag *tree, u8 **content, u32 *contentLen);
KO_API u32 innerP7DecodeEncryptedData(const BlkBerNodeTag *tree, const char *password, u8 **content,
                                      u32 *contentLen);
KO_API u32 innerP7DecryptData(const BlkBerNodeTag *algorithm, const char *password, u8 **content,
                              u32 *contentLen);
KO_API u32 P7GetDataType(const BlkBerNodeTag *oid, u32 *type);

KO_END_DECLS
