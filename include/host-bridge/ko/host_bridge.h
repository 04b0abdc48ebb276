/* libKoHostBridge: the JSON command host (one request text in, one reply
 * text out), its JSON facade and result-string builder, the control API with
 * its function list, and the native-messaging helpers. */
#pragma once
#include "ko/base.h"

/* A JSON document of the facade: owned by whoever loaded or created it and
 * freed with KoJsonFree. */
typedef struct KoJsonDoc *KoJsonHandle;

/* A command handler: reads its members from the request and leaves a result
 * string (KoMemAlloc, freed by the host) in *ppszResult. */
typedef u32 (*PFN_NativeHostMethod)(KoJsonHandle hRequest, char **ppszResult);

/* JSON types of KoJsonGetAttrNumeric. */
#define KO_JSON_INT 1u
#define KO_JSON_UINT 2u
#define KO_JSON_REAL 3u
#define KO_JSON_BOOL 5u

/* The control API: X(entry number, name, (parameters)). The function list
 * holds them in this order; the position is binary interface. The first two
 * start and stop the API, the others are the command families' functions. */
#define KO_CTRL_FUNCS(X) KO_CTRL_FRAME_FUNCS(X) KO_CTRL_FAMILY_FUNCS(X)
#define KO_CTRL_FRAME_FUNCS(X)                                                                     \
    X(1, KoCtrlInit, (void))                                                                       \
    X(2, KoCtrlRelease, (void))
#define KO_CTRL_FAMILY_FUNCS(X)                                                                    \
    X(3, KoCtrlListUsbKey, (char *pszList, u32 *pu4Size))                                          \
    X(4, KoCtrlFormatUsbKey, (const char *pszSerial))                                              \
    X(5, KoCtrlGetPinInfo,                                                                         \
      (const char *pszSerial, u32 u4PinType, u32 *pu4MaxRetry, u32 *pu4RetryLeft,                  \
       u32 *pu4IsDefault))                                                                         \
    X(6, KoCtrlVerifyPin, (const char *pszSerial, u32 u4PinType, const char *pszPin))              \
    X(7, KoCtrlChangePin,                                                                          \
      (const char *pszSerial, u32 u4PinType, const char *pszPin, const char *pszNewPin))           \
    X(8, KoCtrlUnblockPin, (const char *pszSerial, const char *pszSoPin, const char *pszNewPin))   \
    X(9, KoCtrlGetSnByCert, (const char *pszDn, char *pszSerial, u32 *pu4Size))                    \
    X(10, KoCtrlListCert, (char *pszList, u32 *pu4Size))                                           \
    X(11, KoCtrlSelectCertByDlg, (char *pszDn, u32 *pu4Size))                                      \
    X(12, KoCtrlReadCert, (const char *pszDn, u32 u4SignatureUsage, u8 *pu1Cert, u32 *pu4Size))    \
    X(13, KoCtrlSignData,                                                                          \
      (const char *pszDn, u32 u4HashAlg, const u8 *pu1Data, u32 u4Length, u8 *pu1Signature,        \
       u32 *pu4Size))                                                                              \
    X(14, KoCtrlGenKeyPair,                                                                        \
      (const char *pszSerial, u32 u4CertType, u32 u4KeyUseLimit, u8 *pu1SignPub,                   \
       u32 *pu4SignPubSize, u8 *pu1EncPub, u32 *pu4EncPubSize))                                    \
    X(15, KoCtrlConstructCertRequestInfo,                                                          \
      (u32 u4CertType, const char *pszDn, const u8 *pu1SignPub, u32 u4SignPubLen,                  \
       const u8 *pu1WrapPub, u32 u4WrapPubLen, u8 *pu1Out, u32 *pu4Size))                          \
    X(16, KoCtrlConstructP10,                                                                      \
      (const u8 *pu1ReqInfo, u32 u4ReqInfoLen, const u8 *pu1Signature, u32 u4SignatureLen,         \
       u32 u4HashAlg, u8 *pu1Out, u32 *pu4Size))                                                   \
    X(17, KoCtrlImportCert,                                                                        \
      (const u8 *pu1SignCert, u32 u4SignCertLen, const u8 *pu1EncSymmKey, u32 u4EncSymmKeyLen,     \
       const u8 *pu1EncPriKey, u32 u4EncPriKeyLen, const u8 *pu1EncCert, u32 u4EncCertLen))        \
    X(18, KoCtrlIssueCert,                                                                         \
      (const u8 *pu1P10, u32 u4P10Len, u8 *pu1SignCert, u32 *pu4SignCertSize, u8 *pu1EncSymmKey,   \
       u32 *pu4EncSymmKeySize, u8 *pu1EncPriKey, u32 *pu4EncPriKeySize, u8 *pu1EncCert,            \
       u32 *pu4EncCertSize))                                                                       \
    X(19, KoCtrlVerifySignature,                                                                   \
      (const u8 *pu1Cert, u32 u4CertLen, u32 u4HashAlg, const u8 *pu1Data, u32 u4Length,           \
       const u8 *pu1Signature, u32 u4SignatureLen))                                                \
    X(20, KoCtrlHash,                                                                              \
      (u32 u4HashAlg, const u8 *pu1Data, u32 u4Length, u8 *pu1Digest, u32 *pu4Size))               \
    X(21, KoCtrlAsymEnc,                                                                           \
      (const char *pszDn, const u8 *pu1Data, u32 u4Length, u8 *pu1Out, u32 *pu4Size))              \
    X(22, KoCtrlAsymDec,                                                                           \
      (const char *pszDn, const u8 *pu1Data, u32 u4Length, u8 *pu1Out, u32 *pu4Size))

#define KO_CTRL_FUNC_TYPE(n, name, params) typedef u32(*PFN_##name) params;
KO_CTRL_FUNCS(KO_CTRL_FUNC_TYPE)
#undef KO_CTRL_FUNC_TYPE

/* The control function list: a size word (180) and the 22 entry points,
 * packed at 4-byte alignment. */
#pragma pack(push, 4)
typedef struct BlkCtrlFuncListTag {
    u32 u4Size;
#define KO_CTRL_FUNC_FIELD(n, name, params) PFN_##name pfn##name;
    KO_CTRL_FUNCS(KO_CTRL_FUNC_FIELD)
#undef KO_CTRL_FUNC_FIELD
} BlkCtrlFuncListTag;
#pragma pack(pop)

#define KO_CTRL_FUNC_LIST_SIZE 180u

#ifdef __cplusplus
static_assert(sizeof(BlkCtrlFuncListTag) == KO_CTRL_FUNC_LIST_SIZE, "control function list");
#define KO_CTRL_FUNC_OFFSET(n, name, params)                                                       \
    static_assert(offsetof(BlkCtrlFuncListTag, pfn##name) == 4 + 8 * ((n)-1), #name);
KO_CTRL_FUNCS(KO_CTRL_FUNC_OFFSET)
#undef KO_CTRL_FUNC_OFFSET
#endif

KO_BEGIN_DECLS

/* ---- The JSON command host ---- */
/* Handles one NUL-terminated request (length is not used) and keeps its
 * reply; *pu4ReplySize = reply length + 1. 0 when the reply is ready, else
 * the number of reply-building steps that failed. */
KO_API u32 KoStdDataStreamIn(const char *pszRequest, u32 u4Length, u32 *pu4ReplySize);
/* Copies u4Size bytes of the pending reply (text and NUL) and releases it. */
KO_API u32 KoStdDataStreamOut(void *pDestination, u32 u4Size);
/* The handler of a command (binding the control API first), or null. */
KO_API PFN_NativeHostMethod KoGetMethodByName(const char *pszName);
/* "%08X" of a failure code, or "00000000---" and the payload; freed with
 * KoMemFree. */
KO_API u32 PlatformGetRetData(u32 u4Code, const char *pszPayload, u32 u4PayloadSize,
                              char **ppszResult);
/* The pending reply between KoStdDataStreamIn and KoStdDataStreamOut. */
KO_API extern char *g_pszOutputMsg;

/* ---- JSON facade ---- */
KO_API u32 KoJsonLoadFromMemory(const char *pszText, u32 u4Length, KoJsonHandle *phDocument);
KO_API u32 KoJsonFree(KoJsonHandle *phDocument);
KO_API u32 KoJsonCreate(const void *pUnused, KoJsonHandle *phDocument);
KO_API u32 KoJsonGetAttrString(KoJsonHandle hDocument, const char *pszName, const char **ppszText);
KO_API u32 KoJsonSetAttrString(KoJsonHandle hDocument, const char *pszName, const char *pszText);
/* Compact text with the members in key order; a null buffer asks the size
 * (text length + 1). */
KO_API u32 KoJsonWriteToMemory(KoJsonHandle hDocument, char *pszBuffer, u32 *pu4Size);
KO_API u32 KoJsonGetAttrNumeric(KoJsonHandle hDocument, u32 u4Type, const char *pszName,
                                void *pValue);

/* ---- The control API ---- */
KO_API u32 KoCtrlGetFuncList(BlkCtrlFuncListTag *pblkList);
#define KO_CTRL_FUNC_DECLARE(n, name, params) KO_API u32 name params;
KO_CTRL_FUNCS(KO_CTRL_FUNC_DECLARE)
#undef KO_CTRL_FUNC_DECLARE
/* Binds libKoTokenCore from the install directory (no device callback). */
KO_API u32 LoadSlotApi(void);
KO_API u32 FreeSlotApi(void);

/* ---- Commands that touch no key, exported under their command names ---- */
KO_API u32 koLongDataTrans(KoJsonHandle hRequest, char **ppszResult);
KO_API u32 koKeyNew(KoJsonHandle hRequest, char **ppszResult);

/* ---- Native messaging: frames of a u32 little-endian length and the text
 * on standard input and output ---- */
/* Reads a frame's text of u4Length bytes (the caller has read its length)
 * into a new NUL-terminated block (KoMemFree). A length over the largest
 * request is refused with 0xE0600005 after its bytes are skipped, so the
 * next frame is read from its start. */
KO_API u32 PlatformRecvMsg(u32 u4Length, char **ppszMessage);
/* Sends data as reply blocks of at most 0xFFF00 bytes ("End" "Continue"
 * until the last); pszOut is not written (each block gets a buffer sized
 * for it) and may be null. */
KO_API void PlatformSendData(const char *pszTabId, const char *pszType, const char *pszData,
                             u32 u4Total, char *pszOut);
/* Writes one frame: the text's length, low byte first, then the text. */
KO_API void CustomSendMsg(const char *pszText);

KO_END_DECLS
