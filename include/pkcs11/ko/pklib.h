/* PKLib: the PKCS#11 module's one road to the slot service. It turns PKCS#11
 * slot ids, object handles, user types and mechanisms into slot-service
 * handles and ids, calls the XSlot* forwarders and hands product decisions to
 * the PKCS#11 platform hooks. Results are slot-service codes (0xE06xxxxx,
 * passed up unchanged) or CKR values PKLib sets itself; the C_* frame maps
 * both. Every operation that takes the slot lock releases it before it
 * returns. */
#pragma once

#include "ko/p11_vendor.h"
#include "ko/slot.h"
#include "ko/slot_device.h"

/* Token types of the token information record. */
#define PKLIB_TOKEN_FAT 1u
#define PKLIB_TOKEN_GM 2u

/* Object classes an object handle carries (the PKCS#11 classes), and the
 * application-information class of the GM objects whose top bits are 9. */
#define PKLIB_CLASS_APP_INFO 0x80000001u

/* Slot object types of the slot service's object store. */
#define PKLIB_SLOT_TYPE_PRIVATE 0x8000u

/* Cipher families and the mode index of PKLib_Encrypt / PKLib_Decrypt. */
#define PKLIB_FAMILY_DES 16u
#define PKLIB_FAMILY_SSF33 17u
#define PKLIB_FAMILY_SCB2 18u
#define PKLIB_FAMILY_AES 19u

/* Texts copied into blank-padded fields, blanks first, then the text
 * without a terminator (a text longer than the field leaves it zeroed). */
#pragma pack(push, 1)
typedef struct PKLibTokenInfo {
    u64 flags; /* the token flags word, in PKCS#11 token-flag bits */
    char label[32];
    char manufacturerID[32];
    char serialNumber[16];
    u8 maxPinLen;
    u8 minPinLen;
    u64 word100; /* total space word of the token record */
    u64 word104; /* free space word of the token record */
    u16 hardwareVersion;
    u16 firmwareVersion;
    u64 totalPublicMemory;
    u64 freePublicMemory;
    u64 totalPrivateMemory;
    u64 freePrivateMemory;
} PKLibTokenInfo;

typedef struct PKLibLibInfo {
    u8 reserved[8]; /* left to the caller */
    u8 versionMajor;
    u8 versionMinor;
    char manufacturerID[32];
    char libraryDescription[32];
} PKLibLibInfo;
#pragma pack(pop)

/* The arguments of C_InitToken as the token-initialisation hook reads them. */
typedef struct PKLibInitTokenArgs {
    u8 *pSoPin; /* a copy of the SO PIN, or null */
    u8 u1SoPinLen;
    u8 au1Reserved[7];
    char label[32]; /* the caller's 32 bytes as given */
    u8 au1Rest[32];
} PKLibInitTokenArgs;

#ifdef __cplusplus
static_assert(sizeof(PKLibTokenInfo) == 142, "token information of PKLib");
static_assert(offsetof(PKLibTokenInfo, maxPinLen) == 88, "PIN lengths");
static_assert(offsetof(PKLibTokenInfo, hardwareVersion) == 106, "versions");
static_assert(sizeof(PKLibLibInfo) == 74, "library information of PKLib");
static_assert(offsetof(PKLibLibInfo, manufacturerID) == 10, "library manufacturer");
static_assert(offsetof(PKLibInitTokenArgs, label) == 16, "initialisation label");
#endif

KO_BEGIN_DECLS

/* ---- Start, stop, events and slots ---- */
u32 PKLib_Initialize(void);
u32 PKLib_Finalize(void);
u32 PKLib_RegSlotEvent(PFN_SlotDevEventCallback callback);
u32 PKLib_UnregSlotEvent(void);
/* Lists slot ids (token-present flag as the slot service takes it); a null
 * list asks for the count; a short list gives CKR_BUFFER_TOO_SMALL and the
 * needed count, the list unwritten. Runs the slot service's device-change
 * detection, so it may raise device-event callbacks on this thread. */
u32 PKLib_ListSlot(u8 tokenPresent, u64 *slotList, u64 *count);
u32 PKLib_ConnectSlot(u64 slot);
u32 PKLib_DisconnectSlot(u64 slot);
u32 PKLib_GetSlotInfo(u64 slot, CK_SLOT_INFO *info);
u32 PKLib_GetTokenInfo(u64 slot, PKLibTokenInfo *info);
u32 PKLib_GetLibInfo(PKLibLibInfo *info);
u32 PKLib_SetTokenInfo(u64 slot, u64 mode, const char *label, u64 maxLen);
u32 PKLib_InitToken(u64 slot, const PKLibInitTokenArgs *args);
u32 PKLib_GetRandom(u64 slot, u8 *buffer, u64 length);
/* The token type (1 FAT, 2 GM) from the token information. */
u32 PKLibGetTokenType(u64 slot, u32 *tokenType);

/* ---- The slot lock: the slot service's transaction lock ---- */
u32 PKLib_LockSlot(u64 slot);
u32 PKLib_UnlockSlot(u64 slot);
/* held becomes 1 only when the lock was taken; the unlock acts only then. */
u32 PKLib_LockSlotFlag(u64 slot, u32 *held);
u32 PKLib_UnlockSlotFlag(u64 slot, u32 held);

/* ---- Applications ---- */
/* user type -> slot PIN type and the application name (33-byte buffer). */
u32 PKLibGetLoginTarget(u64 slot, u64 userType, u32 *pinType, char *name, u32 *nameLength);
u32 PKLibOpenApp(u64 slot, const char *name, u32 *appHandle);
u32 PKLib_CloseSlotApps(u64 slot);
u32 PKLib_ForgetSlotApps(u64 slot);
u32 PKLibSessionEndNotify(u64 slot, u64 userType);

/* ---- PINs ---- */
u32 PKLib_VerifyPin(u64 slot, const u8 *pin, u64 pinLen, u64 userType);
u32 PKLibGetPinType(u64 slot, u64 userType, u32 *pinType);
u32 PKLib_UpdatePin(u64 slot, u64 userType, const u8 *oldPin, u64 oldLen, const u8 *newPin,
                    u64 newLen);
u32 PKLib_UnblockPin(u64 slot, const u8 *soPin, u64 soLen, const u8 *newPin, u64 newLen);

/* ---- Token object handles ---- */
/* FAT: class << 24 | low 24 bits of the id; GM: the id itself. */
u32 PKLibMakeObjectHandle(u32 tokenType, u32 objectClass, u32 objectId, u64 *handle);
/* The class, slot object id, private flag and application of a handle. */
u32 PKLibParseObjectHandle(u64 slot, u32 tokenType, u64 handle, u32 *objectClass, u32 *objectId,
                           u32 *isPrivate, u32 *appHandle);
u32 PKLibClassToSlotType(u32 objectClass, u32 isPrivate, u32 *slotType);
u32 PKLibSlotTypeToClass(u32 slotType, u32 *objectClass, u32 *isPrivate);
/* The handle of kind 2 (public key), 3 (private key) or 1 (certificate) from
 * the ids XSlotObjectGetKeyPairId gave. */
u32 PKLibMakeKeyObjectHandle(u32 tokenType, u32 kind, u32 publicId, u32 privateId, u32 certId,
                             u64 *handle);
/* Key spec, container, class and application of a key object. */
u32 PKLibGetObjectContainer(u64 slot, u64 handle, u32 *keySpec, u32 *container, u32 *objectClass,
                            u32 *appHandle);

/* Where a key object's pair lives on the token: what
 * PKLibGetObjectContainer resolves from its handle. */
typedef struct PKLibKeyPlace {
    u32 keySpec;
    u32 container;
    u32 objectClass;
    u32 app;
} PKLibKeyPlace;

/* ---- Keys on the token ---- */
u32 PKLib_PriKeySign(u64 digestMech, u64 ignored, u64 slot, u64 keyHandle, u64 hashHandle,
                     u8 *signature, u64 *signatureLen);
u32 PKLib_PriKeyDec(u64 slot, u64 keyHandle, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                    u32 finalFlag);
u32 PKLib_PubKeyEnc(u64 slot, u64 keyHandle, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                    u32 finalFlag);
u32 PKLib_Verify(u64 ignored, u64 slot, u64 keyHandle, u64 hashHandle, const u8 *signature,
                 u64 signatureLen);
/* The same operations on a key whose place an operation resolved once, at
 * its initialisation: the handle is not resolved again (and a signature
 * goes to the policy and the token without the checks in front of it that
 * the initialisation's read of the key already made). */
u32 PKLibPriKeySignAt(u64 digestMech, u64 slot, const PKLibKeyPlace *key, u64 hashHandle,
                      u8 *signature, u64 *signatureLen);
u32 PKLibPriKeyDecAt(u64 slot, const PKLibKeyPlace *key, u8 *out, u64 *outLen, const u8 *in,
                     u64 inLen, u32 finalFlag);
u32 PKLibPubKeyEncAt(u64 slot, const PKLibKeyPlace *key, u8 *out, u64 *outLen, const u8 *in,
                     u64 inLen, u32 finalFlag);
u32 PKLibVerifyAt(u64 slot, const PKLibKeyPlace *key, u64 hashHandle, const u8 *signature,
                  u64 signatureLen);
u32 PKLibReadEccPublicKey(u64 slot, u64 keyHandle, u8 *x, u64 *xLen, u8 *y, u64 *yLen);

/* ---- Token objects: attribute blobs and the containers' keys ---- */
/* What the object layer hands over: the class and the object's attribute
 * blob. */
typedef struct PKLibObjectDesc {
    u64 objectClass;
    const u8 *blob;
    u64 length;
} PKLibObjectDesc;

/* Class selectors of the listing. */
#define PKLIB_LIST_ALL 0u
#define PKLIB_LIST_PUBLIC 1u  /* what is readable without login */
#define PKLIB_LIST_PRIVATE 2u /* private keys, private data, secret keys */

/* The handles of the slot's token objects; CKR_ARGUMENTS_BAD (nothing
 * written) when more than *count exist. */
u32 PKLib_ListObject(u64 slot, u64 *handles, u64 *count, u64 ignored, u32 selector);
/* One object's attributes as a blob: stored attributes, or the default set
 * built from the container. Two-call form (CKR_BUFFER_TOO_SMALL with the
 * needed length). */
u32 PKLib_ReadObject(u64 slot, u64 handle, u8 *buffer, u64 *length);
/* The same, and for a key of a container (class 1 to 3) where its pair
 * lives, resolved by the read (place untouched for other objects). */
u32 PKLibReadObjectPlaced(u64 slot, u64 handle, u8 *buffer, u64 *length, PKLibKeyPlace *place);
u32 PKLib_CreateObject(u64 slot, u64 *handle, const PKLibObjectDesc *object);
u32 PKLib_UpdateObject(u64 slot, u64 handle, const u8 *blob, u64 length);
u32 PKLib_DeleteObject(u64 slot, u64 handle);
/* A key pair generated in the container the templates name. */
u32 PKLib_GenerateKeyPair(u64 keyType, u64 slot, const PKLibObjectDesc *publicKey,
                          const PKLibObjectDesc *privateKey, u64 *publicHandle, u64 *privateHandle);
/* An enveloped key pair imported into the container the template names. */
u32 PKLibImportKeyPair(u64 slot, u64 keyType, u64 unwrappingKey, const u8 *tmpl, u64 tmplLen,
                       const u8 *wrapped, u64 wrappedLen, u64 *handle);

/* ---- Hash objects of the slot service ---- */
u32 PKLib_HashMechToSlot(u64 mechanism, u32 *hashId);
u32 PKLibHashInit(u64 slot, u64 digestMech, u64 *hashHandle);
u32 PKLibHashUpdate(u64 hashHandle, const u8 *data, u64 length);
u32 PKLibHashFinal(u64 hashHandle, u8 *out, u64 *length);
/* The last data and the end of the hash in one call (data may be null). */
u32 PKLibHashLast(u64 hashHandle, const u8 *data, u64 length);
u32 PKLibHashSetValue(u64 hashHandle, const u8 *value);
u32 PKLibHashRelease(u64 hashHandle);

/* ---- Symmetric ciphers: SSF33 on the token, the others on the host ---- */
u32 PKLib_Encrypt(u64 slot, u64 ignored, u32 family, u32 modeIndex, const u8 *key, u64 keyLen,
                  const u8 *iv, u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen);
u32 PKLib_Decrypt(u64 slot, u64 ignored, u32 family, u32 modeIndex, const u8 *key, u64 keyLen,
                  const u8 *iv, u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen);

KO_END_DECLS
