/* Per-process slot records of the driver and the functions that work on
 * them: slot resolution, discovery internals, the plain APDU path and secure
 * messaging. Internal to the driver: the slot record holds session keys, so no
 * other subsystem sees it (they go through DrvSendApdu, DrvGet and DrvSet). */
#pragma once
#include "ko/driver.h"
#include "drv_transport.h"

#define KO_SM_FLAG_KEY_VALID 0x1u

#pragma pack(push, 4)
/* Secure-messaging context of a slot (wiped at stop). */
typedef struct BlkDrvSmCtxTag {
    u32 m_u4SessionId;     /* as the key sent it, in memory order */
    u8 m_u1SessionKey[16]; /* 3DES (two keys) or SM4 */
    u32 m_u4Flags;         /* KO_SM_FLAG_KEY_VALID */
    u32 m_u4Aux;           /* cleared by every negotiation */
    u32 m_u4SessionAlg;    /* cipher the session was agreed for */
    u8 m_u1Reserved[20];
} BlkDrvSmCtxTag;
#pragma pack(pop)

/* Per-process slot record; index = slot number - 1. */
typedef struct BlkDrvSlotTag {
    u32 m_u4SlotId;    /* 1..32 while in use by this process, else 0 */
    u32 m_u4TokenType; /* token type given to the transport at connect */
    void *m_hConn;     /* transport connection, null when not connected */
    void *m_hDevMutex; /* named device mutex, kept until the driver stops */
    BlkDrvSmCtxTag m_sm;
    void *m_pBlob[8]; /* driver values 256..263 */
    u32 m_u4BlobSize[8];
    u64 m_u8LastWake; /* wake counter seen at connect */
} BlkDrvSlotTag;

/* Context of the plain APDU path. */
typedef struct BlkDrvParamCtxTag {
    u32 (*m_funTransmit)(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                         u32 *responseLen);
    u32 m_u4Envelope; /* 1: extended-length APDUs go in 00 C2 envelopes */
    void *m_hConn;
    u32 m_u4EncType; /* given to the transmit operation */
} BlkDrvParamCtxTag;

#ifdef __cplusplus
static_assert(sizeof(BlkDrvSmCtxTag) == 52, "secure-messaging context");
#endif

KO_BEGIN_DECLS

/* Resolves a slot number; 0xE0601002 outside 1..32. */
KO_API u32 DrvGetSlot(u32 slot, BlkDrvSlotTag **slotRec, BlkDrvDevInfoTag **devInfo);

/* Discovery internals. */
KO_API u32 HandleDevInsert(const char *path, const char *keyName, u32 id, u32 devType);
KO_API u32 DrvEnumDevices(u32 *inserted, u32 *count);
KO_API u32 DrvConnectSlot(u32 slot, u32 tokenType);
KO_API u32 drvDisconnect(BlkDrvSlotTag *slotRec, BlkDrvDevInfoTag *devInfo,
                         const BlkDrvTypeOpsTag *ops);
KO_API u32 OsCheckSleepResume(u64 *lastWake);
KO_API u64 OsGetLastWakeTime(void);

/* Plain APDU path with envelopes and 6A A6 / 61 xx continuations. On entry
 * *responseLen is the capacity of response. */
KO_API u32 ParamSendApdu(const BlkDrvParamCtxTag *ctx, const u8 *apdu, u32 apduLen, u8 *response,
                         u32 *responseLen);

/* Secure messaging. */
KO_API u32 DrvSmSendApdu(BlkDrvSlotTag *slotRec, BlkDrvDevInfoTag *devInfo, u32 encType,
                         const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen);
KO_API u32 SmGetVendorRsaModulus(u32 selector, const u8 **modulus, u32 *length);
KO_API u16 SmCheckPkcs1Padding(const u8 *block, u16 length);

KO_END_DECLS
