/* The host bridge's own helpers: the command table, the member and result
 * helpers of the handlers, the control API's lookups, the read-file policy
 * and the redacted request text of the log. */
#pragma once
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ko/asym.h"
#include "ko/host_bridge.h"

/* The largest request the road to the host carries: the gateway's buffer. */
constexpr u32 kKoMaxRequestBytes = 1054720;
/* The configuration item listing the directories "koReadFile" serves. */
#define KO_CFG_ID_READ_FILE_DIRS 0x00310001u
/* Longest DN text the key-pair comparison takes (its buffer less the NUL). */
constexpr u32 kKoDnRoom = 4096;

/* One row of the command table. */
struct BlkNativeHostMethodTag {
    char szName[128];
    PFN_NativeHostMethod pfnMethod;
};
constexpr u32 kKoNativeHostMethods = 26;
extern const BlkNativeHostMethodTag g_NativeHostAPI[kKoNativeHostMethods];

/* A visitor of CtrlKeyPairTraverse: 0 accepts the key pair. */
typedef u32 (*PFN_CtrlKeyPairVisitor)(u32 u4CntHandle, u32 u4KeySpec, void *pContext);

KO_BEGIN_DECLS

/* ---- Command host ---- */
u32 KoStdCtrlAssertInit(void);
u32 KoStdCtrlRelease(void);
/* Releases the control API whatever its count: every reference of
 * KoCtrlInit, with the binding of libKoTokenCore the last one lets go. */
void KoCtrlReleaseAll(void);
/* The host's copy of the control function list (size word 180 once bound). */
BlkCtrlFuncListTag *KoStdCtrlFuncs(void);

/* ---- Member and result helpers ---- */
u32 StringToU4(const char *pszText, u32 u4Count);
u32 StringToU4Hex(const char *pszText, u32 u4Count);
u32 Power(int iBase, int iExponent);
u32 CtrlBinary2Base64Str(const u8 *pu1Data, u32 u4Length, char **ppszText);
u32 CtrlIsBase64(const char *pszText);
u32 CtrlBase64Str2Binary(const char *pszText, u8 **ppu1Data, u32 *pu4Length);
u32 CtrlFormatStringList(char *pszList, char *pszOut, u32 *pu4Size);
u32 ctrl_json_get_param_u4(KoJsonHandle hDocument, const char *pszName, u32 *pu4Value);
u32 ctrl_json_get_param_bindata(KoJsonHandle hDocument, const char *pszName, u8 **ppu1Data,
                                u32 *pu4Length);
u32 ctrl_format_ret(u32 u4Code, const char *pszText, char **ppszResult);
u32 IsDoubleCert(u32 u4CertType);

/* ---- Lookups of the control API ---- */
u32 CtrlFindSlotBySn(const char *pszSerial, u32 *pu4SlotId);
u32 CtrlKeyPairTraverse(PFN_CtrlKeyPairVisitor pfnVisitor, void *pContext, u32 *pu4SlotId,
                        u32 *pu4CntHandle, u32 *pu4KeySpec);
u32 CtrlGetKeyPairDn(u32 u4CntHandle, u32 u4KeySpec, char *pszDn, u32 *pu4Size);
/* The certificate of a key pair, read whole. */
u32 CtrlReadKeyPairCert(u32 u4CntHandle, u32 u4KeySpec, std::vector<u8> *cert);
u32 CtrlKeyPairCmpDn(u32 u4CntHandle, u32 u4KeySpec, void *pszDn);
u32 CtrlKeyPairCmpPubKey(u32 u4CntHandle, u32 u4KeySpec, void *pblkCertKey);
void FormatDn(char *pszDn);
u32 KoAsymPublicPkeyCmp(const BlkPubKeyTag *a, const BlkPubKeyTag *b);

/* ---- Enrolment ---- */
/* Envelopes a key pair for a wrap key (RSA or SM2) under a fresh session
 * key of symmAlg; *encPriKey is allocated (KoMemAlloc) for the caller. */
u32 KoGMEnvelopData(const BlkAsymKeyTag *wrapKey, u32 symmAlg, const BlkAsymKeyTag *keyPair,
                    u8 *encSymmKey, u32 *encSymmKeyLen, u8 **encPriKey, u32 *encPriKeyLen);

/* ---- Native messaging ---- */
u32 PlatformGetBlockMsg(const char *pszTabId, const char *pszType, const char *pszData, u32 u4Total,
                        u32 *pu4Offset, char *pszOut, u32 *pu4OutSize);

/* ---- Command handlers, each named after its command ---- */
#define KO_NATIVE_HOST_COMMANDS(X)                                                                 \
    X(koKeyEnum)                                                                                   \
    X(koKeyInit)                                                                                   \
    X(koKeyCheckDefaultPin)                                                                        \
    X(koKeyGetPinRetry)                                                                            \
    X(koKeyGetPinMaxRetry)                                                                         \
    X(koKeyVerifyPin)                                                                              \
    X(koKeyChangePin)                                                                              \
    X(koKeyUnblockPin)                                                                             \
    X(koKeyGetSnByCert)                                                                            \
    X(koKeyEnumCert)                                                                               \
    X(koKeySelectCertByDlg)                                                                        \
    X(koKeyReadCert)                                                                               \
    X(koKeyGenKeyPair)                                                                             \
    X(koKeySign)                                                                                   \
    X(koKeyHash)                                                                                   \
    X(koKeyAsymEnc)                                                                                \
    X(koKeyAsymDec)                                                                                \
    X(koKeyImportCert)                                                                             \
    X(koConstructP10)                                                                              \
    X(koConstructCertReqInfo)                                                                      \
    X(koReadFile)                                                                                  \
    X(koNativeHostQuit)                                                                            \
    X(koIssueCert)                                                                                 \
    X(koVerifySignature)                                                                           \
    X(koLongDataTrans)                                                                             \
    X(koKeyNew)
#define KO_NATIVE_HOST_DECLARE(name) u32 name(KoJsonHandle hRequest, char **ppszResult);
KO_NATIVE_HOST_COMMANDS(KO_NATIVE_HOST_DECLARE)
#undef KO_NATIVE_HOST_DECLARE

KO_END_DECLS

namespace ko::host {

/* This thread's number: given at its first call, never another thread's in
 * this process (ids and addresses are reused once a thread has ended). */
u64 ThisThread();
/* Whether serial is the calling thread's number; never for 0. Takes no
 * lock and allocates nothing: for fork handlers. */
bool IsThisThread(u64 serial);

/* The frame of a command handler: the bind check, the command's work, the
 * result string ("%08X" of a failure, else "00000000---" and the payload).
 * The work returns a code and may point *payload at text that lives until
 * the frame returns. Returns the code. */
template <class Work>
u32 RunCommand(char **ppszResult, Work &&work)
{
    const char *payload = "";
    u32 code = KoStdCtrlAssertInit();
    if (code != KO_R_OK)
        KO_LOG_RESULT(code);
    else
        code = work(&payload);
    if (code != KO_R_OK || !payload)
        payload = "";
    const size_t size = strlen(payload) + 1;
    PlatformGetRetData(code, payload, size < 0xFFFFFFFFu ? static_cast<u32>(size) : 0xFFFFFFFFu,
                       ppszResult);
    return code;
}

/* A list command: the control function fills a NUL-separated list into a
 * buffer of u4Room bytes; the payload is its "||" form. Returns 0. */
u32 ListCommand(char **ppszResult, u32 u4Room, const std::function<u32(char *, u32 *)> &list);

/* A required string member; a missing one (or one that is not a string)
 * fails with 0xE0600007, logged. */
u32 RequiredMember(KoJsonHandle hRequest, const char *pszName, const char **ppszText);

/* The request or reply text as the log may show it: names and numbers in
 * full, the PIN-bearing members and every other member as their length, a
 * reply's payload as its length; a text that is not a JSON object as its
 * length only. */
std::string RedactedForLog(KoJsonHandle hDocument);
std::string RedactedForLog(const char *pszText);

/* The directories whose regular files "koReadFile" serves, resolved. */
class ReadFileDirs {
public:
    /* From the configuration text: absolute paths separated by '|'; an entry
     * that is not absolute or does not resolve to a directory is left out. */
    explicit ReadFileDirs(const char *pszList);
    /* The product's list, read once from the configuration store. */
    static const ReadFileDirs &Configured();
    bool Empty() const { return dirs_.empty(); }
    /* Reads a regular file whose real path lies in a listed directory;
     * anything else fails with the code of a file that cannot be opened. */
    u32 Read(const char *pszPath, std::vector<u8> &content) const;

private:
    bool Holds(const std::string &realPath) const;
    std::vector<std::string> dirs_;
};

/* "koReadFile"'s work after the member is read: the Base64 text of the
 * file's content without a leading UTF-8 or UTF-16BE byte-order mark. */
u32 ReadFileBase64(const ReadFileDirs &dirs, const char *pszFileName, std::string &base64);

} // namespace ko::host
