/* Transports of the driver: the per-device-type operation table, the USB
 * layer over libusb, HID feature reports with the two HID frame formats, and
 * CCID messages. Internal to the driver: other subsystems reach a key only
 * through the driver's entries in ko/driver.h. */
#pragma once
#include "ko/base.h"

/* Receive buffer of an exchange: the largest answer a transport delivers. */
#define KO_DRV_RECV_SIZE 4112u
/* Vendor HID frame buffer and the largest APDU it carries. */
#define KO_HID_FRAME_SIZE 4112u
#define KO_HID_MAX_APDU 4104u
/* Feature report read for vendor replies and its frame size. */
#define KO_HID_READ_REPORT 51u
#define KO_HID_READ_SIZE 3344u
/* GM frame: fixed 64-byte reports with id 0x21 and 61 data bytes. */
#define KO_GM_REPORT_ID 0x21u
#define KO_GM_REPORT_SIZE 64u
#define KO_GM_FRAGMENT 61u
#define KO_GM_MAX_MESSAGE 4112u
/* CCID message limits: a whole message, its header, the APDU it carries and
 * one read of the answer (chained answers are joined). */
#define KO_CCID_MAX_COMMAND 3200u
#define KO_CCID_HEADER_SIZE 10u
#define KO_CCID_MAX_APDU (KO_CCID_MAX_COMMAND - KO_CCID_HEADER_SIZE)
#define KO_CCID_READ_SIZE 3000u

/* Vendor frame types. */
#define KO_HID_FT_STATUS 0x00u
#define KO_HID_FT_APDU 0x04u
#define KO_HID_FT_ATR 0x08u
#define KO_HID_FT_KEYEXCH 0x20u
#define KO_HID_FT_CIPHER 0x24u

KO_BEGIN_DECLS

/* Callback through which an enumerate operation reports each device. */
typedef u32 (*PFN_DrvInsert)(const char *path, const char *keyName, u32 id, u32 devType);

/* Operation table of a device type, in this order. */
typedef struct BlkDrvTypeOpsTag {
    u32 (*m_funInit)(void);
    u32 (*m_funFinal)(void);
    u32 (*m_funEnumerate)(PFN_DrvInsert insert);
    u32 (*m_funConnect)(const char *path, u32 tokenType, void **conn);
    u32 (*m_funIsPresent)(void *conn);
    u32 (*m_funDisconnect)(void *conn);
    u32 (*m_funTransmit)(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                         u32 *responseLen);
    u32 (*m_funPowerOn)(void *conn, u8 *atr, u32 *atrLen);
} BlkDrvTypeOpsTag;

/* Fills the table for types 1 (HID) and 2 (CCID); 0xE0601004 otherwise. */
KO_API u32 DrvGetTypeOps(u32 devType, BlkDrvTypeOpsTag *ops);

/* Feature-report primitives. received (may be null) gets the byte count. */
typedef u32 (*PFN_HidFeature)(u64 key, u8 *buffer, u16 length, u32 *received);

/* HID connection object. */
typedef struct BlkHidConnTag {
    u64 m_u8Key;           /* USB list record key */
    u8 m_u1LastReportId;   /* last report read, 0 = none */
    u32 m_u4KeyExchFailed; /* transport key exchange failed once */
    u32 m_u4SessionId;     /* 0 = no transport session */
    u8 m_u1SessionKey[16]; /* two-key 3DES */
    u32 m_u4TokenType;     /* 1: vendor frames, otherwise GM frames */
    PFN_HidFeature m_funSetFeature;
    PFN_HidFeature m_funGetFeature;
} BlkHidConnTag;

/* CCID connection object. */
typedef struct BlkCcidConnTag {
    u64 m_u8Key;
    u32 m_u4TokenType;
} BlkCcidConnTag;

#ifdef __cplusplus
static_assert(sizeof(BlkHidConnTag) == 56, "HID connection");
static_assert(offsetof(BlkHidConnTag, m_u4SessionId) == 16, "session id");
static_assert(offsetof(BlkHidConnTag, m_funSetFeature) == 40, "set feature");
static_assert(sizeof(BlkCcidConnTag) == 16, "CCID connection");
#endif

/* USB layer. */
KO_API u32 UsbInit(void);
KO_API void UsbFinal(void);
KO_API u32 UsbListDevices(u32 devType, char (*paths)[4096], u32 *ids, u8 *count);
KO_API u32 UsbFindKeyByPath(const char *path, u64 *key);
KO_API u32 UsbIsPresent(u64 key);
KO_API u32 UsbCheckKey(u64 key);
KO_API u32 _OpenDevice(u64 key, u32 expectedType);
KO_API u32 UsbReleaseDevice(u64 key);
KO_API u32 UsbListLock(u32 *taken);
KO_API u32 UsbListUnlock(u32 taken);
KO_API void UsbClearList(void);
/* Feature reports: GET_REPORT / SET_REPORT of the report named by buffer[0]. */
KO_API u32 HidGetFeature(u64 key, u8 *buffer, u16 length, u32 *received);
KO_API u32 HidSetFeature(u64 key, u8 *buffer, u16 length, u32 *received);
/* One CCID message exchange (chained answers joined). On entry
 * *responseLen is the capacity of response. */
KO_API u32 LibusbPcscSendApdu(u64 key, const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen);

/* HID operations. */
KO_API u32 HidEnumerate(PFN_DrvInsert insert);
KO_API u32 HidConnect(const char *path, u32 tokenType, void **conn);
KO_API u32 HidIsPresent(void *conn);
KO_API u32 HidDisconnect(void *conn);
KO_API u32 HidTransmit(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                       u32 *responseLen);
KO_API u32 HidPowerOn(void *conn, u8 *atr, u32 *atrLen);

/* CCID operations. */
KO_API u32 CcidEnumerate(PFN_DrvInsert insert);
KO_API u32 CcidConnect(const char *path, u32 tokenType, void **conn);
KO_API u32 CcidIsPresent(void *conn);
KO_API u32 CcidDisconnect(void *conn);
KO_API u32 CcidTransmit(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                        u32 *responseLen);
KO_API u32 CcidPowerOn(void *conn, u8 *atr, u32 *atrLen);
/* CCID exchange with 90 60 polling and the wait pseudo-command. */
KO_API u32 CcidExchange(u64 key, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                        u32 *responseLen);

/* Vendor HID frames. Frames live in KO_HID_FRAME_SIZE-byte buffers. */
KO_API u16 HidOrvexFrameBuild(u8 *frame, u16 dataLen);
/* Decodes a reply frame of frameLen received bytes. On entry *length is the
 * capacity of data (when data is given). */
KO_API u32 HidOrvexFrameParse(BlkHidConnTag *conn, u8 *data, u32 *length, const u8 *frame,
                              u32 frameLen);
KO_API u16 HidOrvexFrameEncrypt(BlkHidConnTag *conn, u8 *frame, u16 apduLen);
/* One request/reply exchange; the reply frame (replyLen bytes) stays in reply,
 * which holds KO_HID_FRAME_SIZE bytes. */
KO_API u32 HidFeatureOrvexCOS(BlkHidConnTag *conn, u8 *reply, u32 *replyLen, u8 *request,
                              u16 requestSize);
KO_API u32 HidKeyExchange(BlkHidConnTag *conn);
KO_API u32 HidCommandOrvexCos(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                              u8 *response, u32 *responseLen);
KO_API u32 HidFeatureGMCos(BlkHidConnTag *conn, u32 encType, const u8 *apdu, u32 apduLen,
                           u8 *response, u32 *responseLen);

/* The wait pseudo-command: FF FF FF FF and a host-order u32 of milliseconds. */
KO_API EnBool DrvIsWaitCommand(const u8 *apdu, u32 apduLen, u32 *waitMs);

KO_END_DECLS
