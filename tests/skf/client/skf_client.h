/* A small GM/T 0016 client as outside applications are: it loads the
 * library with dlopen and finds every SKF_* function with dlsym, typed by
 * the interface's header. */
#ifndef KO_TEST_SKF_CLIENT_H
#define KO_TEST_SKF_CLIENT_H

#include "ko/skf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's functions, without their SKF_ prefix. */
/* clang-format off */
#define SKF_CLIENT_FUNCTIONS(X) \
    X(WaitForDevEvent) \
    X(CancelWaitForDevEvent) \
    X(EnumDev) \
    X(ConnectDev) \
    X(DisConnectDev) \
    X(GetDevState) \
    X(SetLabel) \
    X(GetDevInfo) \
    X(GetDevInfoP0) \
    X(LockDev) \
    X(UnlockDev) \
    X(Transmit) \
    X(GenRandom) \
    X(DevAuth) \
    X(ChangeDevAuthKey) \
    X(Ex_ChangeDevAuthKey) \
    X(GetPINInfo) \
    X(VerifyPIN) \
    X(ChangePIN) \
    X(UnblockPIN) \
    X(ClearSecureState) \
    X(CreateApplication) \
    X(EnumApplication) \
    X(DeleteApplication) \
    X(OpenApplication) \
    X(CloseApplication) \
    X(CreateFile) \
    X(DeleteFile) \
    X(EnumFiles) \
    X(GetFileInfo) \
    X(ReadFile) \
    X(WriteFile) \
    X(CreateContainer) \
    X(DeleteContainer) \
    X(OpenContainer) \
    X(CloseContainer) \
    X(EnumContainer) \
    X(GetContainerType) \
    X(ImportCertificate) \
    X(ExportCertificate) \
    X(GenRSAKeyPair) \
    X(GenECCKeyPair) \
    X(Ex_GenRSAKeyPair) \
    X(Ex_GenECCKeyPair) \
    X(ImportRSAKeyPair) \
    X(ImportECCKeyPair) \
    X(ExportPublicKey) \
    X(SetSymmKey) \
    X(Ex_GenerateKey) \
    X(Ex_GetSessionKey) \
    X(ImportSessionKey) \
    X(RSAExportSessionKey) \
    X(ECCExportSessionKey) \
    X(Ex_RSAExportSessionKeyByHandle) \
    X(Ex_ECCExportSessionKeyByHandle) \
    X(EncryptInit) \
    X(Encrypt) \
    X(EncryptUpdate) \
    X(EncryptFinal) \
    X(DecryptInit) \
    X(Decrypt) \
    X(DecryptUpdate) \
    X(DecryptFinal) \
    X(MacInit) \
    X(Mac) \
    X(MacUpdate) \
    X(MacFinal) \
    X(DigestInit) \
    X(Digest) \
    X(DigestUpdate) \
    X(DigestFinal) \
    X(SignData) \
    X(RSASignData) \
    X(RSASignHash) \
    X(ECCSignData) \
    X(ECCSignHash) \
    X(RSADecrypt) \
    X(Ex_RSAPrvKeyDecrypt) \
    X(ECCDecrypt) \
    X(Ex_PrvKeyDecrypt) \
    X(RSAVerify) \
    X(ECCVerify) \
    X(ExtECCEncrypt) \
    X(ExtECCDecrypt) \
    X(ExtECCSign) \
    X(ExtECCVerify) \
    X(ExtRSAPubKeyOperation) \
    X(ExtRSAPriKeyOperation) \
    X(GenExtRSAKey) \
    X(GenerateAgreementDataWithECC) \
    X(GenerateKeyWithECC) \
    X(GenerateAgreementDataAndKeyWithECC) \
    X(Ex_FpVerify) \
    X(Ex_FpRegister) \
    X(Ex_FpUnregister) \
    X(Ex_FpGetInfo) \
    X(Ex_HasFingerprint) \
    X(Ex_FpEnum) \
    X(CloseHandle)
/* clang-format on */

typedef struct SkfApi {
#define SKF_CLIENT_FIELD(n) __typeof__(SKF_##n) *n;
    SKF_CLIENT_FUNCTIONS(SKF_CLIENT_FIELD)
#undef SKF_CLIENT_FIELD
} SkfApi;

typedef struct SkfClient {
    void *library;
    SkfApi api;
    unsigned resolved; /* how many of the functions were found */
    char error[256];
} SkfClient;

/* 0 when the library is loaded and every function found; otherwise -1 with
 * the reason (the first name missing) in error. */
int SkfClientLoad(SkfClient *client, const char *path);
/* dlsym of any other export (null when absent). */
void *SkfClientSymbol(SkfClient *client, const char *name);
void SkfClientUnload(SkfClient *client);

#ifdef __cplusplus
}
#endif

#endif
