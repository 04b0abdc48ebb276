/* The PKCS#11 platform hook table: the decisions in which one product build of
 * the module differs from another (PIN verification, the policies that guard
 * signing and decryption, token initialisation, key generation and import,
 * object-to-container mapping) behind one table of optional functions. An
 * empty slot skips its step or fails the caller with 0xE0600003, as each
 * caller says. */
#pragma once

#include "ko/pklib.h"

/* Operation classes of the slot service's configuration (verify flag and
 * PIN-policy flag per class). */
#define KO_PKCS_OP_GENKEY 1u
#define KO_PKCS_OP_DECRYPT 2u
#define KO_PKCS_OP_SIGN_1G 3u
#define KO_PKCS_OP_SIGN 4u
#define KO_PKCS_OP_IMPORT 8u

/* The user must change the default user PIN before the operation. */
#define KO_R_PKCS_CHANGE_PIN 0x60606001u

/* Hooks whose callers this build leaves without a product decision. */
typedef u32 (*PFN_PkcsHookUnused)(void);

/* u64 byte size, then 22 optional hooks; slot n at byte 8n. */
typedef struct PlatformPkcsHooksTag {
    u64 u8Size;
    u32 (*pfnGetCkaId)(const void *keyRecord, const char *cntName, u32 keySpec, u8 *ckaId,
                       u32 *length); /* 1 */
    u32 (*pfnGetGenKeyMode)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algId, u32 bits,
                            u32 *useLimit);      /* 2 */
    u32 (*pfnPrepareDecrypt)(u32 slot, u32 app); /* 3 */
    u32 (*pfnPrepareImport)(u32 slot, u32 app);  /* 4 */
    u32 (*pfnPrepareSign)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId,
                          u32 hashHandle);                           /* 5 */
    u32 (*pfnMapError)(const char *function, u32 code, u32 *mapped); /* 6: 1 when mapped */
    u32 (*pfnInitToken)(u32 slot, const PKLibInitTokenArgs *args,
                        BlkInitTokenParamTag *record); /* 7 */
    u32 (*pfnFindCntForKeyPair)(u32 slot, u32 app, const u8 *blob, u32 blobLen, u32 *cnt,
                                u32 *keySpec); /* 8 */
    u32 (*pfnFindCntForObject)(u32 slot, u32 app, u32 objectClass, const u8 *blob, u32 blobLen,
                               u32 *cnt, u32 *keySpec); /* 9 */
    u32 (*pfnFindCntByLabel)(u32 slot, u32 app, u64 unwrappingKey, const u8 *blob, u32 blobLen,
                             u32 *cnt);                                                 /* 10 */
    u32 (*pfnAfterImport)(u32 slot, u32 app, u32 cnt);                                  /* 11 */
    u32 (*pfnKeyPairMatch)(const u8 *blobA, u32 lengthA, const u8 *blobB, u32 lengthB); /* 12 */
    u32 (*pfnGetLoginTarget)(u32 slot, u64 userType, u32 *pinType, char *name,
                             u32 *nameLength);                                       /* 13 */
    PFN_PkcsHookUnused pfnGetObjectAppName;                                          /* 14 */
    PFN_PkcsHookUnused pfnCreateObjectClass;                                         /* 15 */
    PFN_PkcsHookUnused pfnListObjectExtra;                                           /* 16 */
    PFN_PkcsHookUnused pfnAppInfoName;                                               /* 17 */
    PFN_PkcsHookUnused pfnDefaultAttrNames;                                          /* 18 */
    PFN_PkcsHookUnused pfnAppInfoRead;                                               /* 19 */
    u32 (*pfnVerifyPin)(u32 slot, u32 app, u64 userType, const u8 *pin, u32 pinLen); /* 20 */
    u32 (*pfnEnvImportKeyPair)(u32 slot, u32 app, u32 cnt, u32 keyAlg, u32 keySpec,
                               u32 protectingKeySpec, const u8 *envelope, u32 envelopeLen); /* 21 */
    u32 (*pfnCntSignHash)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle,
                          u8 *signature, u32 *signatureLen); /* 22 */
} PlatformPkcsHooksTag;

#ifdef __cplusplus
static_assert(sizeof(PlatformPkcsHooksTag) == 0xB8, "PKCS#11 hook table");
static_assert(offsetof(PlatformPkcsHooksTag, pfnMapError) == 48, "hook slot 6");
static_assert(offsetof(PlatformPkcsHooksTag, pfnInitToken) == 56, "hook slot 7");
static_assert(offsetof(PlatformPkcsHooksTag, pfnGetLoginTarget) == 104, "hook slot 13");
static_assert(offsetof(PlatformPkcsHooksTag, pfnVerifyPin) == 160, "hook slot 20");
static_assert(offsetof(PlatformPkcsHooksTag, pfnCntSignHash) == 176, "hook slot 22");
#endif

KO_BEGIN_DECLS
/* The table in force: this build's, until a test installs its own (copied
 * up to its size word; a null table restores this build's). */
const PlatformPkcsHooksTag *PlatformPkcsGetHooks(void);
u32 PlatformPkcsSetHooks(const PlatformPkcsHooksTag *hooks);

/* This build's hooks. */
u32 PlatformPkcsPrepareDecrypt(u32 slot, u32 app);
u32 PlatformPkcsPrepareImport(u32 slot, u32 app);
u32 PlatformPkcsPrepareSign(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle);
u32 PlatformPkcsInitToken(u32 slot, const PKLibInitTokenArgs *args, BlkInitTokenParamTag *record);
u32 PlatformPkcsVerifyPin(u32 slot, u32 app, u64 userType, const u8 *pin, u32 pinLen);
u32 PlatformPkcsCntSignHash(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle,
                            u8 *signature, u32 *signatureLen);
u32 PlatformPkcsGetCkaId(const void *keyRecord, const char *cntName, u32 keySpec, u8 *ckaId,
                         u32 *length);
u32 PlatformPkcsGetGenKeyMode(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algId, u32 bits,
                              u32 *useLimit);
u32 PlatformPkcsFindCntForKeyPair(u32 slot, u32 app, const u8 *blob, u32 blobLen, u32 *cnt,
                                  u32 *keySpec);
u32 PlatformPkcsFindCntForObject(u32 slot, u32 app, u32 objectClass, const u8 *blob, u32 blobLen,
                                 u32 *cnt, u32 *keySpec);
u32 PlatformPkcsFindCntByLabel(u32 slot, u32 app, u64 unwrappingKey, const u8 *blob, u32 blobLen,
                               u32 *cnt);
u32 PlatformPkcsKeyPairMatch(const u8 *blobA, u32 lengthA, const u8 *blobB, u32 lengthB);
/* Imports an enveloped key pair: on a GM token the blob of the envelope
 * format below, on a FAT token a CFCA envelope. */
u32 PlatformPkcsEnvImportKeyPair(u32 slot, u32 app, u32 cnt, u32 keyAlg, u32 keySpec,
                                 u32 protectingKeySpec, const u8 *envelope, u32 envelopeLen);
/* Shared by the key-use hooks: the PIN policy and the cached-PIN check of an
 * operation class. */
u32 PlatformPkcsPrepareKeyUse(u32 slot, u32 app, u32 opClass);
u32 PlatformPkcsCheckPinPolicy(u32 slot, u32 app, u32 opClass);
/* True when the PIN equals the configured placeholder value. */
EnBool PlatformPkcsIsPlaceholderPin(const u8 *pin, u32 pinLen);
KO_END_DECLS
