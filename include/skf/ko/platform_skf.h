/* The SKF platform hook table: where one product build of the SKF interface
 * differs from another (the key-pair use limit, the policy in front of
 * signing, the cached-PIN step, the conversion of wrapped session keys, and
 * hooks this build leaves empty) behind one table of optional functions. The
 * SKF functions call an entry when it is present and go their standard way
 * when it is empty. */
#pragma once

#include "ko/base.h"
#include "ko/slot_skey.h"

/* Operation classes of the cached-PIN step. */
#define KO_SKF_OP_GENKEY 1u
#define KO_SKF_OP_DECRYPT 2u
#define KO_SKF_OP_SIGN 3u
#define KO_SKF_OP_DELETE_CNT 5u
#define KO_SKF_OP_CREATE_CNT 6u
#define KO_SKF_OP_IMPORT_KEYPAIR 8u

/* The platform policy's answer that the user must act first. */
#define KO_R_SKF_USER_MUST_ACT 0x60606001u

/* u64 byte size (0x70), then 13 optional hooks; slot n at byte 8n. */
typedef struct PlatformSkfHooksTag {
    u64 u8Size;
    u32 (*pfnGetGenKeyMode)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 keyAlg, u32 bits,
                            u32 *useLimit); /* 1 */
    u32 (*pfnPrepareSignData)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId,
                              u32 hashHandle); /* 2 */
    u32 (*pfnPrepareSignHash)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId,
                              u32 hashHandle);                       /* 3 */
    u32 (*pfnCachePinVerify)(u32 slot, u32 app, u32 opClass);        /* 4 */
    u32 (*pfnMapError)(const char *function, u32 code, u32 *mapped); /* 5: 1 when mapped */
    u32 (*pfnCheckSessionKey)(u32 slot, u32 app, u32 cnt, const BlkSKeyWrapParamTag *block); /* 6 */
    u32 (*pfnCheckPin)(u32 skfPinType, const char *pin);                                     /* 7 */
    u32 (*pfnWaitForDevEvent)(char *name, u32 *nameLen, u32 *event);                         /* 8 */
    u32 (*pfnBeforeGenEccKeyPair)(u64 hContainer, u32 algId, void *blob);                    /* 9 */
    u32 (*pfnVerifyPin)(u32 slot, u32 app, u32 slotPinType, const char *pin); /* 10 */
    u32 (*pfnAppCreate)(u32 slot, const char *name, const u8 *adminPin, u32 adminLen,
                        u32 adminRetry, const u8 *userPin, u32 userLen, u32 userRetry,
                        u32 createFileRights, u32 *app); /* 11 */
    u32 (*pfnConvertWrappedKey)(u32 slot, u32 app, u32 cnt, const BlkSKeyWrapParamTag *block,
                                const u8 *wrapped, u32 length, u8 **out,
                                u32 *outLength); /* 12: the buffer is freed with KoMemFree */
    u32 (*pfnPrvKeyOpMode)(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *data, u32 length,
                           u32 *mode); /* 13 */
} PlatformSkfHooksTag;

#ifdef __cplusplus
static_assert(sizeof(PlatformSkfHooksTag) == 0x70, "SKF hook table");
static_assert(offsetof(PlatformSkfHooksTag, pfnCachePinVerify) == 32, "hook slot 4");
static_assert(offsetof(PlatformSkfHooksTag, pfnMapError) == 40, "hook slot 5");
static_assert(offsetof(PlatformSkfHooksTag, pfnConvertWrappedKey) == 96, "hook slot 12");
static_assert(offsetof(PlatformSkfHooksTag, pfnPrvKeyOpMode) == 104, "hook slot 13");
#endif

KO_BEGIN_DECLS
/* The table in force: this build's, until a test installs its own (copied
 * up to its size word; a null table restores this build's). */
const PlatformSkfHooksTag *PlatformSkfGetHooks(void);
u32 PlatformSkfSetHooks(const PlatformSkfHooksTag *hooks);

/* This build's five hooks. */
u32 PlatformSkfGetGenKeyMode(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 keyAlg, u32 bits,
                             u32 *useLimit);
u32 PlatformSkfPrepareSign(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, u32 hashHandle);
u32 PlatformSkfCheckPinPolicy(u32 slot, u32 opClass);
u32 PlatformSkfCachePinVerify(u32 slot, u32 app, u32 opClass);
u32 PlatformSkfConvertWrappedKey(u32 slot, u32 app, u32 cnt, const BlkSKeyWrapParamTag *block,
                                 const u8 *wrapped, u32 length, u8 **out, u32 *outLength);

/* Tears the interface down (its handles, its hold on the slot service); for
 * the library's unload. Does nothing when it was never set up. */
void SkfGlobalRelease(void);
KO_END_DECLS
