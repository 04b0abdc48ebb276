/* The object store PKLib keeps on the token: attribute blobs (u32 type, u32
 * length, value, little-endian, back to back) and the helpers that read,
 * filter and build them; the stored attribute objects of container key
 * pairs; the two files of a certificate without key spec; and the readers
 * and writers of each object kind. Blob readers never read past the blob:
 * a record whose header or value would run past its end ends the walk. */
#pragma once

#include "ko/pklib.h"
#include "ko/slot.h"

/* Kinds of a container key pair's parts: the classes of their objects. */
#define PKLIB_KIND_CERT 1u
#define PKLIB_KIND_PUBLIC 2u
#define PKLIB_KIND_PRIVATE 3u

/* Attribute filters of the stored attribute objects. */
#define PKLIB_FILTER_CERT 1u
#define PKLIB_FILTER_PUBLIC 2u
#define PKLIB_FILTER_PRIVATE 3u

/* The working buffer of a read, and the spare room a generation or import
 * appends the public key's records in. */
#define PKLIB_READ_ROOM 61440u
#define PKLIB_KEY_ROOM 2000u

/* One item of a blob to build. */
typedef struct PKLibAttrItem {
    CK_ATTRIBUTE_TYPE type;
    const void *value;
    u32 length;
} PKLibAttrItem;

KO_BEGIN_DECLS

/* ---- Blobs ---- */
/* The next record from *offset: false at the end or at a damaged record. */
bool AttrBlobNext(const u8 *blob, u32 length, u32 *offset, u32 *type, const u8 **value,
                  u32 *valueLen);
/* Whether every record lies within the blob and no bytes are left over. */
bool AttrBlobValid(const u8 *blob, u32 length);
/* The first record of a type, copied (bounded by *length, which is set to
 * the value's length); CKR_FUNCTION_FAILED when absent. */
u32 AttrBlobFind(const u8 *blob, u32 length, u32 type, void *value, u32 *valueLen);
/* The value of the first record of a type inside the blob. */
u32 AttrBlobLocate(const u8 *blob, u32 length, u32 type, const u8 **value, u32 *offset);
u8 AttrBlobGetPrivate(const u8 *blob, u32 length);
u32 AttrBlobGetValue(const u8 *blob, u32 length, u8 *buffer, u32 *valueLen);
/* A CK_ULONG record (4 bytes stored). */
u32 AttrBlobGetWord(const u8 *blob, u32 length, u32 type, u32 *word);
/* Every record but the dropped ones, in order; out has the input's room. */
u32 PKLibFilterAttributes(u8 *out, u32 *outLen, const u8 *in, u32 inLen, u32 mode);
/* The two-call rule of the store. */
u32 PKLibCopyOut(u8 *buffer, u32 *length, const u8 *source, u32 sourceLen);
u32 PKLibBuildAttrBlob(const PKLibAttrItem *items, u32 count, u8 *out, u32 *length);
u32 PKLibSetAttrItem(PKLibAttrItem *items, u32 count, CK_ATTRIBUTE_TYPE type, const void *value,
                     u32 length);
/* The public key's records appended at *at (room checked): SM2 X and Y, or
 * RSA modulus and exponent. */
u32 PKLibAppendPublicKey(u8 *blob, u32 room, u32 *at, const BlkPubKeyTag *key);

/* ---- Containers ---- */
/* Two bits of a key-pair part: 1 present in the container, 2 a stored
 * attribute object exists. */
u32 PKLibCntItemState(const BlkCntAttrTag *attr, u32 keySpec, u32 kind);
u32 PKLibCntItemFlags(const BlkCntAttrTag *attr, u32 keySpec, u32 kind, u32 *present, u32 *stored);
/* The container's name, NUL-terminated, from its attribute record. */
void PKLibCntName(const BlkCntAttrTag *attr, char name[65]);
u32 PKLibReadCntAttr(u32 cnt, BlkCntAttrTag *attr);
/* name + "Cert0" and name + "CertA0". */
void PKLibObjectFileName(const char *cntName, char name[65]);
void PKLibPublicFileName(const char *cntName, char name[65]);
/* The public key of a key spec. */
u32 PKLibReadPubKey(u32 cnt, u32 keySpec, BlkPubKeyTag *key);

/* ---- Stored attribute objects ---- */
/* Replaces the attribute object of a key-pair part with the filtered blob
 * (an object the card refuses with 0x6A80 is left away); the certificate,
 * when given, goes into the container between the object's creation and
 * its write. */
u32 PKLibStoreKeyPairObject(u32 app, u32 cnt, u32 keySpec, u32 kind, const u8 *blob, u32 length,
                            const u8 *cert, u32 certLen, bool tolerate6A80);
u32 PKLibWriteCertFiles(u32 app, u32 cnt, const u8 *blob, u32 length, bool replace);
/* The handle of a key-pair part. */
u32 PKLibKeyPartHandle(u32 tokenType, u32 cnt, u32 keySpec, u32 kind, u64 *handle);

/* ---- Reading ---- */
/* place (may be null) gets where a key object's pair lives. */
u32 PKLibReadObjectByClass(u64 slot, u32 tokenType, u64 handle, u8 *buffer, u32 *length,
                           PKLibKeyPlace *place);
/* 1 no restriction, 2 no signing, 3 no decryption; attr is the container's
 * record, read in the same transaction. */
u32 PKLibCertUsageRule(const BlkCntAttrTag *attr, u32 cnt, u32 keySpec);

/* ---- Writing ---- */
u32 PKLibCreateObjectByClass(u64 slot, u64 *handle, const PKLibObjectDesc *object);
u32 PKLibUpdateObjectByClass(u64 slot, u32 tokenType, u64 handle, const u8 *blob, u32 length);
u32 PKLibDeleteObjectByClass(u64 slot, u32 tokenType, u64 handle);
u32 PKLibDeleteCntIfEmpty(u32 cnt);
/* The application of an object's attributes (the configured one), open. */
u32 PKLibObjectApp(u64 slot, u32 *app);

/* ---- Keys ---- */
u32 PKLibAttrsToPrivateKey(const u8 *blob, u32 length, BlkAsymKeyTag *key);
u32 PKLibAttrsToPublicKey(const u8 *blob, u32 length, BlkAsymKeyTag *key);
/* A private key given in clear goes into the container as an envelope;
 * with the update flag only its attribute object is replaced. */
u32 PKLibWritePrivateKeyObject(u64 slot, u32 app, u32 cnt, u32 keySpec, const u8 *blob, u32 length,
                               bool update);
u32 PKLibWritePublicKeyObject(u32 app, u32 cnt, u32 keySpec, const u8 *blob, u32 length);

KO_END_DECLS
