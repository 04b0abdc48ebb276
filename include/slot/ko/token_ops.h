/* Token operation table: the one way the slot service reaches a token model.
 * Each slot record holds its own copy, filled by the model of the slot's
 * token type when the key is connected; an entry the model does not provide
 * stays null. The slot service unpacks its handles and passes the slot, the
 * application id, the container id, the key spec and the session-key id as
 * separate u32 arguments, so no handle ever reaches a model. */
#pragma once
#include "ko/base.h"
#include "ko/asym.h"

/* Records the entries pass by pointer only; their owners define them. */
typedef struct BlkTokenConnInfoTag BlkTokenConnInfoTag;   /* connection information */
typedef struct BlkTokenInfoTag BlkTokenInfoTag;           /* token information */
typedef struct BlkInitTokenParamTag BlkInitTokenParamTag; /* format request */
typedef struct BlkTokenUiCfgTag BlkTokenUiCfgTag;         /* UI configuration of a dialog */
typedef struct BlkAppInfoTag BlkAppInfoTag;               /* application information */
typedef struct BlkCntAttrTag BlkCntAttrTag;               /* container attributes */
typedef struct BlkSignDataTag BlkSignDataTag;             /* sign data of a hash object */
typedef struct BlkEnvelopedKeyTag BlkEnvelopedKeyTag;     /* enveloped key pair */
typedef struct BlkDevSignatureTag BlkDevSignatureTag;     /* device-signature request */
typedef struct BlkCachePinTag BlkCachePinTag;             /* 72-byte cached-PIN entry */
typedef struct BlkSKeyWrapParamTag BlkSKeyWrapParamTag;   /* session-key description */
typedef struct BlkSKeyOpParamTag BlkSKeyOpParamTag;       /* session-key operation parameters */
typedef struct BlkFpEnumInfoTag BlkFpEnumInfoTag;         /* fingerprint alias list */

#define KO_TOKEN_OPS_SIZE 1008u
#define KO_TOKEN_OPS_VERSION 0x01000000u
#define KO_TOKEN_OPS_COUNT 125u

/* X(n, Name, (typed parameters)): entry n of the table lies at byte 8n.
 * Every entry returns a result code (0 success). A u32* length paired with an
 * output buffer is in/out: the room on entry, the bytes produced on return. */
/* clang-format off */
#define KO_TOKEN_OPS(X)                                                                            \
    /* The model fills 16 identification bytes; their second u32 is its token type. */             \
    X(1, TokenConnect, (u32 u4SlotId, u8 *pu1Ident, BlkTokenConnInfoTag *pblkConnInfo))            \
    /* u4Removed: 1 when the key is gone, so nothing more may be sent to it. */                    \
    X(2, TokenDisconnect, (u32 u4SlotId, u32 u4Removed))                                           \
    X(3, TokenUpdateAccessTime, (u32 u4SlotId))                                                    \
    /* u4ResumeOnly non-zero: only the sleep/resume check, no change counters. */                  \
    X(4, TokenGetEvent, (u32 u4SlotId, u32 u4ResumeOnly, u32 *pu4EventFlag))                       \
    X(5, TokenRaiseEvent, (u32 u4SlotId, u32 u4EventFlag))                                         \
    X(6, TokenHandleEvent, (u32 u4SlotId, u32 u4EventFlag))                                        \
    X(7, TokenGetVidPid, (u32 u4SlotId, u16 *pu2Vid, u16 *pu2Pid))                                 \
    X(8, TokenInit, (u32 u4SlotId, const BlkInitTokenParamTag *pblkInitParam))                     \
    /* pu1Data carries u4DataLen bytes for the key in and the parameters out. */                   \
    X(9, TokenGetRemoteAuthParam,                                                                  \
      (u32 u4SlotId, u32 u4AppId, u32 u4RemoteOp, u8 *pu1Data, u32 u4DataLen,                      \
       u32 *pu4ParamLen))                                                                          \
    /* pvRemoteAuth: u32 mode, then (pointer, u32 length) pairs; the card's answer comes back. */  \
    X(10, TokenInitRemote,                                                                         \
      (u32 u4SlotId, const void *pvRemoteAuth, const BlkInitTokenParamTag *pblkInitParam,          \
       u8 *pu1Resp, u32 *pu4RespLen))                                                              \
    /* The caller sets u4Size and u4Version; the model writes back the form it filled. */          \
    X(11, TokenGetInfo, (u32 u4SlotId, BlkTokenInfoTag *pblkTokenInfo))                            \
    /* pvParamEx: 512 zeroed bytes of extended device parameters. */                               \
    X(12, TokenGetParamEx, (u32 u4SlotId, void *pvParamEx))                                        \
    X(13, TokenGenRand, (u32 u4SlotId, u8 *pu1Buf, u32 u4Len))                                     \
    /* Protection-key records: version and time text out; key and version block in. */             \
    X(14, TokenGetProtectKeyInfo, (u32 u4SlotId, void *pvKeyInfo))                                 \
    X(15, TokenUpdateProtectKey, (u32 u4SlotId, const void *pvProtectKey))                         \
    X(16, TokenChangeLabel, (u32 u4SlotId, const u8 *pu1Label, u32 u4Len))                         \
    X(17, TokenGetCharSetList, (u32 u4SlotId, u32 *pu4List, u32 *pu4Count))                        \
    X(18, TokenGetCharSet, (u32 u4SlotId, u32 *pu4CharSet))                                        \
    X(19, TokenSetCharSet, (u32 u4SlotId, u32 u4CharSet))                                          \
    X(20, TokenGetLangIdList, (u32 u4SlotId, u32 *pu4List, u32 *pu4Count))                         \
    X(21, TokenGetLangId, (u32 u4SlotId, u32 *pu4LangId))                                          \
    X(22, TokenSetLangId, (u32 u4SlotId, u32 u4LangId))                                            \
    X(23, TokenSetWarningMsg, (u32 u4SlotId, const char *pszText))                                 \
    X(24, TokenGetWarningMsg, (u32 u4SlotId, char *pszBuf, u32 *pu4Len))                           \
    X(25, TokenGetMediaId, (u32 u4SlotId, u8 *pu1Buf, u32 *pu4Len))                                \
    /* u4Secure non-zero: through secure messaging, else a plain APDU. */                          \
    X(26, TokenSendApdu,                                                                           \
      (u32 u4SlotId, u32 u4Secure, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp,                  \
       u32 *pu4RespLen))                                                                           \
    /* Resets the card; the answer to reset comes back. */                                         \
    X(27, TokenReset, (u32 u4SlotId, u8 *pu1Atr, u32 *pu4Len))                                     \
    X(28, TokenSelectFile, (u32 u4SlotId, u16 u2FileId))                                           \
    /* Parameter record: three u32, the card parameter value last. */                              \
    X(29, TokenGetParam, (u32 u4SlotId, void *pvParam))                                            \
    X(30, TokenSetParam, (u32 u4SlotId, const void *pvParam))                                      \
    /* Seconds; the key keeps 16 bits of it. */                                                    \
    X(31, TokenSet2GSignTimeOut, (u32 u4SlotId, u32 u4TimeOut))                                    \
    /* A key pair kept in no key file: it lives only in the record handed back. */                 \
    X(32, TokenGenTempAsymKey,                                                                     \
      (u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKeyTag *pblkKey))                          \
    /* u4Kind: the dialog kind the configuration is for. */                                        \
    X(33, TokenUiGetConfig,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4Kind, BlkTokenUiCfgTag *pblkUiCfg))                        \
    X(34, TokenAppCreate,                                                                          \
      (u32 u4SlotId, const char *pszAppName, const u8 *pu1SoPin, u32 u4SoPinLen,                   \
       u32 u4SoPinRetry, const u8 *pu1UserPin, u32 u4UserPinLen, u32 u4UserPinRetry,               \
       u32 u4CreateFileRights, u32 *pu4AppId))                                                     \
    /* Names, each NUL-terminated, the list closed by an empty name. */                            \
    X(35, TokenAppEnum, (u32 u4SlotId, u8 *pu1Names, u32 *pu4Len))                                 \
    X(36, TokenAppDelete, (u32 u4SlotId, const char *pszAppName))                                  \
    X(37, TokenAppOpen, (u32 u4SlotId, const char *pszAppName, u32 *pu4AppId))                     \
    /* The id the card knows the application by. */                                                \
    X(38, TokenAppGetId, (u32 u4SlotId, u32 u4AppId, u32 *pu4Id))                                  \
    X(39, TokenAppClose, (u32 u4SlotId, u32 u4AppId))                                              \
    X(40, TokenClearSecureState, (u32 u4SlotId, u32 u4AppId))                                      \
    X(41, TokenAppGetInfo, (u32 u4SlotId, u32 u4AppId, BlkAppInfoTag *pblkAppInfo))                \
    /* The id the card knows the container by. */                                                  \
    X(42, TokenCntGetId, (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 *pu4Id))                     \
    X(43, TokenCntList, (u32 u4SlotId, u32 u4AppId, u32 *pu4CntIds, u32 *pu4Count))                \
    X(44, TokenCntListName, (u32 u4SlotId, u32 u4AppId, char *pszNames, u32 *pu4Len))              \
    X(45, TokenCntFind, (u32 u4SlotId, u32 u4AppId, const char *pszCntName, u32 *pu4CntId))        \
    X(46, TokenCntCreate, (u32 u4SlotId, u32 u4AppId, const char *pszCntName, u32 *pu4CntId))      \
    /* Flag bits: 0x01 exchange, 0x02 signature, 0x10 certificate, 0x20 key pair;                  \
     * 0x1001/0x1002 public key only, 0x2001/0x2002 private key only; 0x33 everything. */          \
    X(47, TokenCntDelete, (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4DeleteFlag))              \
    X(48, TokenCntGenKey,                                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits,          \
       u32 u4KeyPairUseLimit))                                                                     \
    X(49, TokenCntWriteCert,                                                                       \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen))   \
    X(50, TokenCntReadCert,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen))       \
    X(51, TokenCntGetInfo, (u32 u4SlotId, u32 u4AppId, u32 u4CntId, BlkCntAttrTag *pblkCntAttr))   \
    X(52, TokenCntReadPubKey,                                                                      \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, BlkAsymKeyTag *pblkPubKey))          \
    /* Key list: u32 count, then {u32 container id, u32 key spec} pairs; parameter block:          \
     * u32 mode flag, u32 value, 15 bytes. */                                                      \
    X(53, TokenCntReadEncryptedPubKey,                                                             \
      (u32 u4SlotId, u32 u4AppId, const u32 *pu4KeyList, const void *pvParam, u8 *pu1Out,          \
       u32 *pu4OutLen))                                                                            \
    /* u4Private non-zero: the record's key pair, else its public key alone. */                    \
    X(54, TokenCntWriteAsymKey,                                                                    \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, const BlkAsymKeyTag *pblkKey,        \
       u32 u4Private))                                                                             \
    /* u4FinalFlag non-zero ends an SM2 stream; u4Raw: RSA input already modulus-sized. */         \
    X(55, TokenCntEnc,                                                                             \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4FinalFlag, u32 u4Raw,          \
       const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen))                                  \
    X(56, TokenCntDec,                                                                             \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In,    \
       u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen))                                                   \
    /* pu1Hash is the finished value to sign; the slot service passes u4Raw 0. */                  \
    X(57, TokenCntSignHash,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4HashAlgId,                     \
       const u8 *pu1Hash, u32 u4HashLen, u32 u4Raw, u8 *pu1Sig, u32 *pu4SigLen))                   \
    /* Signs with on-key display: the sign data still holds the bytes to show. */                  \
    X(58, TokenCntSignHash2G,                                                                      \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, const BlkSignDataTag *pblkSignData,  \
       u8 *pu1Sig, u32 *pu4SigLen))                                                                \
    /* Verifications run in software on the public part of the caller's key record. */             \
    X(59, TokenVerifySignHash,                                                                     \
      (u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey, u32 u4HashAlgId, const u8 *pu1Hash,          \
       u32 u4HashLen, const u8 *pu1Sig, u32 u4SigLen))                                             \
    X(60, TokenVerifySignData,                                                                     \
      (u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey, const BlkSignDataTag *pblkSignData,          \
       const u8 *pu1Sig, u32 u4SigLen))                                                            \
    /* u4ProKeyType: the container key pair that unwraps (0 none, 1 exchange, 2 signature).        \
     * pblkPubKey may be null; one model reads the public key from it, the other fills it. */      \
    X(61, TokenCntEnvImportAsymKey,                                                                \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4ProKeyType,                    \
       const BlkEnvelopedKeyTag *pblkEnvKey, BlkAsymKeyTag *pblkPubKey))                           \
    X(62, TokenCntGetDevSignature,                                                                 \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, BlkDevSignatureTag *pblkDevSig))     \
    X(63, TokenCntGetKeyUsage,                                                                     \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4KeyUsage))                   \
    /* *pu4Match becomes 1 when the private and public key belong together. */                     \
    X(64, TokenCntCheckKeypairMatch,                                                               \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4Match))                      \
    X(65, TokenDevAuth, (u32 u4SlotId, const u8 *pu1AuthData, u32 u4Len))                          \
    X(66, TokenChangeDevAuthKey, (u32 u4SlotId, const u8 *pu1Key, u32 u4Len))                      \
    /* Turns a PIN into the card's form; the model may change the type (17 -> 1, 18 -> 2). */      \
    X(67, TokenConvertPin,                                                                         \
      (u32 u4SlotId, u32 *pu4PinType, const u8 *pu1Pin, u32 u4PinLen, u8 *pu1Out,                  \
       u32 *pu4OutLen))                                                                            \
    X(68, TokenVerifyPin,                                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen))                  \
    X(69, TokenChangePin,                                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1OldPin, u32 u4OldPinLen,             \
       const u8 *pu1NewPin, u32 u4NewPinLen))                                                      \
    X(70, TokenUnblockPin,                                                                         \
      (u32 u4SlotId, u32 u4AppId, const u8 *pu1SoPin, u32 u4SoPinLen, const u8 *pu1NewPin,         \
       u32 u4NewPinLen))                                                                           \
    /* pvRemoteAuth: u32 mode, then (pointer, u32 length) pairs; pu1DefPin may be null. */         \
    X(71, TokenUnblockPinRemote,                                                                   \
      (u32 u4SlotId, u32 u4AppId, const void *pvRemoteAuth, const u8 *pu1DefPin,                   \
       u32 u4DefPinLen, const u8 *pu1NewPin, u32 u4NewPinLen))                                     \
    /* u4Place: 1 this process's entry, 2 the entry shared between processes. */                   \
    X(72, TokenCachePinGet,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4Place, BlkCachePinTag *pblkCachePin))       \
    X(73, TokenCachePinSet,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, const BlkCachePinTag *pblkCachePin))              \
    X(74, TokenCachePinClear, (u32 u4SlotId, u32 u4AppId, u32 u4PinType))                          \
    /* Every application at once; u4Which 0 the configured place, 1 this process only. */          \
    X(75, TokenCachePinReset, (u32 u4SlotId, u32 u4PinType, u32 u4Which))                          \
    /* Each output may be null; *pu4IsDefault is 1 while the PIN is still the initial one. */      \
    X(76, TokenGetPinInfo,                                                                         \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 *pu4MaxRetry, u32 *pu4RetryLeft,              \
       u32 *pu4IsDefault))                                                                         \
    X(77, TokenCachePinInfoClr, (u32 u4SlotId, u32 u4AppId, u32 u4PinType))                        \
    /* Hashing on the key, in whole blocks; u4HashAlgId 1 to 6. */                                 \
    X(78, TokenHashInit, (u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1Data, u32 u4Len))            \
    X(79, TokenHashUpdate,                                                                         \
      (u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen))   \
    X(80, TokenHashFinal,                                                                          \
      (u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen))   \
    /* File attribute records are the model's own layout, passed through unchanged. */             \
    X(81, TokenFileCreate, (u32 u4SlotId, const void *pvFileAttr, u32 *pu4FileHandle))             \
    X(82, TokenFileDelete, (u32 u4SlotId, u32 u4AppId, u32 u4FileHandle))                          \
    X(83, TokenFileFind, (u32 u4SlotId, u16 u2FileId, u32 *pu4FileHandle))                         \
    X(84, TokenFileFindEx,                                                                         \
      (u32 u4SlotId, u32 u4AppId, const char *pszFileName, u32 *pu4FileHandle))                    \
    X(85, TokenFileGetAttr, (u32 u4SlotId, u32 u4FileHandle, void *pvFileAttr))                    \
    X(86, TokenFileGetAttrEx, (u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, void *pvFileAttr))     \
    X(87, TokenFileRead,                                                                           \
      (u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, u8 *pu1Buf, u32 u4Offset, u32 u4Size))         \
    X(88, TokenFileWrite,                                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, const u8 *pu1Data, u32 u4Offset,               \
       u32 u4Size))                                                                                \
    /* u4FileType: 1 or 2. */                                                                      \
    X(89, TokenFileCreateViaName,                                                                  \
      (u32 u4SlotId, const char *pszFileName, u32 u4FileSize, u32 u4FileType,                      \
       u32 *pu4FileHandle))                                                                        \
    X(90, TokenFileCreateViaNameEx,                                                                \
      (u32 u4SlotId, u32 u4AppId, const char *pszFileName, u32 u4FileSize, u32 u4ReadRights,       \
       u32 u4WriteRights, u32 *pu4FileHandle))                                                     \
    X(91, TokenFileEnum, (u32 u4SlotId, u32 u4FileType, u32 *pu4Handles, u32 *pu4Count))           \
    X(92, TokenFileEnumName, (u32 u4SlotId, u32 u4AppId, char *pszNames, u32 *pu4Len))             \
    /* The name's bytes, without a terminator. */                                                  \
    X(93, TokenFileGetName,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4FileHandle, u8 *pu1Name, u32 *pu4Len))                     \
    /* u4KeyKind: block mode of the new key; with no wrapping key nothing is exported. */          \
    X(94, TokenSKeyCreate,                                                                         \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4SymmAlgId, u32 u4KeyKind,                     \
       const BlkPubKeyTag *pblkWrapKey, u8 *pu1Wrapped, u32 *pu4WrappedLen, u32 *pu4KeyId))        \
    /* Registers a key the token already holds under u4KeyId. */                                   \
    X(95, TokenSKeyCreateHandle,                                                                   \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4SymmAlgId, u32 u4KeyKind, u32 u4KeyId))       \
    X(96, TokenSKeyExport,                                                                         \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, u32 u4SymmAlgId,                       \
       const BlkPubKeyTag *pblkWrapKey, u8 *pu1Out, u32 *pu4OutLen))                               \
    X(97, TokenSKeyImport,                                                                         \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, const BlkSKeyWrapParamTag *pblkWrapParam,           \
       const u8 *pu1Data, u32 u4DataLen, u32 *pu4KeyId))                                           \
    X(98, TokenSKeyDestroy, (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId))                 \
    X(99, TokenSKeyOperationInit,                                                                  \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, const BlkSKeyOpParamTag *pblkOpParam)) \
    X(100, TokenSKeyOperationUpdate,                                                               \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, const u8 *pu1In, u32 u4InLen,          \
       u8 *pu1Out, u32 *pu4OutLen))                                                                \
    /* A null pu1Out asks for the size. */                                                         \
    X(101, TokenSKeyOperationFinal,                                                                \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeyId, u8 *pu1Out, u32 *pu4OutLen))           \
    /* The initiator's temporary point comes back; *pu4AgrId names the agreement. */               \
    X(102, TokenSm2KeyAgreeGenData,                                                                \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind,      \
       const u8 *pu1IdA, u32 u4IdALen, BlkAsymKeyTag *pblkTempPubKey, u32 *pu4AgrId))              \
    /* Responder side: takes the initiator's two points, returns its own temporary point. */       \
    X(103, TokenSm2KeyAgreeGenDataAndKey,                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind,      \
       const u8 *pu1IdA, u32 u4IdALen, const u8 *pu1IdB, u32 u4IdBLen,                             \
       const BlkPubKeyTag *pblkSponsorKey, const BlkPubKeyTag *pblkSponsorTempKey,                 \
       BlkAsymKeyTag *pblkTempPubKey, u32 *pu4KeyId))                                              \
    X(104, TokenSm2KeyAgreeGenKey,                                                                 \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4AgrId, const u8 *pu1IdB, u32 u4IdBLen,        \
       const BlkPubKeyTag *pblkResponderKey, const BlkPubKeyTag *pblkResponderTempKey,             \
       u32 *pu4KeyId))                                                                             \
    /* u4Private 1: private objects, else public ones. */                                          \
    X(105, TokenObjectList,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4Private, u32 *pu4Ids, u32 *pu4Count))                      \
    /* Keeps, in place, the ids of that type and writes their number. */                           \
    X(106, TokenObjectFilter,                                                                      \
      (u32 u4SlotId, u32 u4AppId, u32 u4ObjectType, u32 *pu4Ids, u32 *pu4Count))                   \
    X(107, TokenObjectRead,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, u8 *pu1Buf, u32 *pu4Len))                        \
    X(108, TokenObjectWrite,                                                                       \
      (u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, const u8 *pu1Data, u32 u4Len))                   \
    /* *pu4ObjectId in: 0 lets the model choose, else the id to create; out: the id. */            \
    X(109, TokenObjectCreate,                                                                      \
      (u32 u4SlotId, u32 u4AppId, u32 u4ObjectType, u32 u4Size, u32 *pu4ObjectId))                 \
    X(110, TokenObjectDelete, (u32 u4SlotId, u32 u4AppId, u32 u4ObjectId))                         \
    /* Each output may be null. */                                                                 \
    X(111, TokenObjectGetKeyPairId,                                                                \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4PubKeyId,                    \
       u32 *pu4PriKeyId, u32 *pu4CertId))                                                          \
    X(112, TokenObjectGetCntHandle,                                                                \
      (u32 u4SlotId, u32 u4AppId, u32 u4ObjectId, u32 *pu4CntId, u32 *pu4KeySpec))                 \
    X(113, TokenSKeyFind,                                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4CntId, const BlkSKeyWrapParamTag *pblkWrapParam,           \
       u32 *pu4KeyId))                                                                             \
    X(114, TokenSetOption, (u32 u4SlotId, u32 u4Option))                                           \
    X(115, TokenSetParamData, (u32 u4SlotId, const u8 *pu1Data, u32 u4Len))                        \
    X(116, TokenResetParamData, (u32 u4SlotId))                                                    \
    /* Fingerprints: u4PinType 6 or 7; numbers 0 to 9 (255 in unregister: all of them). */         \
    X(117, TokenFpRegister,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u8 u1FpIndex, u32 u4Param,                        \
       const char *pszAlias))                                                                      \
    X(118, TokenFpUnregister, (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4FpIndex))           \
    X(119, TokenFpEnum,                                                                            \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u8 *pu1FpIndexes, u32 *pu4Count))                 \
    X(120, TokenFpGetAlias,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4FpIndex, char *pszAlias, u32 *pu4Len))      \
    X(121, TokenFpEnumAlias,                                                                       \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, BlkFpEnumInfoTag *pblkFpInfo))                    \
    /* u4Tries: attempts before giving up; a recognised finger may hand back a record. */          \
    X(122, TokenVerifyFp,                                                                          \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4Tries, u8 *pu1Out, u32 *pu4OutLen))         \
    /* Verifies with a 24-byte record from an earlier fingerprint verification. */                 \
    X(123, TokenVerifyFpEx,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, const u8 *pu1Record, u32 u4Len))                  \
    X(124, TokenFpSetAlias,                                                                        \
      (u32 u4SlotId, u32 u4AppId, u32 u4PinType, u32 u4FpIndex, const char *pszAlias))             \
    X(125, TokenChangeMediaId, (u32 u4SlotId, const u8 *pu1MediaId, u32 u4Len))
/* clang-format on */

#define KO_TOKEN_OP_TYPE(n, name, params) typedef u32(*PFN_##name) params;
KO_TOKEN_OPS(KO_TOKEN_OP_TYPE)
#undef KO_TOKEN_OP_TYPE

typedef struct TokenOps {
    u32 u4Size;    /* as the holder knows it */
    u32 u4Version; /* KO_TOKEN_OPS_VERSION */
#define KO_TOKEN_OP_FIELD(n, name, params) PFN_##name pfn##name;
    KO_TOKEN_OPS(KO_TOKEN_OP_FIELD)
#undef KO_TOKEN_OP_FIELD
} TokenOps;

#ifdef __cplusplus
/* Two u32 header words put entry 1 at byte 8, so entry n lies at 8n. */
static_assert(sizeof(TokenOps) == KO_TOKEN_OPS_SIZE, "token operation table");
#define KO_TOKEN_OP_OFFSET(n, name, params)                                                        \
    static_assert(offsetof(TokenOps, pfn##name) == 8 * (n), #name);
KO_TOKEN_OPS(KO_TOKEN_OP_OFFSET)
#undef KO_TOKEN_OP_OFFSET
#endif
