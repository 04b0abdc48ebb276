/* The 142 slot operations, in the order of the slot function table, as one X-macro list. */
#pragma once
#include "ko/base.h"
#include "ko/asym.h"

/* Records handed to the slot operations only by pointer; their layouts live with their owners. */
typedef struct BlkTokenInfoTag BlkTokenInfoTag;
/* Incomplete in this header: a pointer to it can be passed on, but sizeof and member access need
   the full definition. Slot 7 (SlotGetInfo) takes it as a plain, non-const pointer with no length
   beside it, so the call cannot tell how much room the caller has. The caller must therefore
   supply a whole record, and growing the layout means rebuilding the code on both sides of the
   table together. */
typedef struct BlkSlotInfoTag BlkSlotInfoTag;
/* Used by slot 27 (SlotCntGetInfo) alone, which takes a u32 container handle of the kind slots 20
   and 21 return through pu4CntHandle. The pointer is non-const and no size goes with it, unlike
   slot 26, where pu4CertLen travels with the buffer. A short buffer therefore cannot be reported
   through the arguments, and the caller has to provide the complete record. */
typedef struct BlkCntAttrTag BlkCntAttrTag;
/* Passed const by slots 6 (SlotInitToken) and 93 (SlotInitTokenRemote), so both format paths share
   one layout and a change to it affects both. ko/slot_device.h completes the type as a packed
   record of 392 bytes and repeats this typedef, which C++ and C11 accept as long as both name the
   same struct tag. Neither row passes a size, so the caller must always hand over all 392 bytes,
   even for a request of zeros. Slot 93 also takes the remote authorisation record and a response
   buffer with its length. */
typedef struct BlkInitTokenParamTag BlkInitTokenParamTag;
/* Taken const by three import rows that differ in the arguments around it. Slot 62 has no key
   spec, slot 98 adds u4KeySpec, and both take the public key as a const BlkAsymKey2048Tag. Slot
   129 keeps the argument order of slot 98 but takes a writable BlkPubKeyTag. Of the three only
   slot 129 has the forwarded flag set, so the other two are reached through the table. When moving
   a caller from 98 to 129, change the type of the public key record as well as the name. */
typedef struct BlkEnvelopedKeyTag BlkEnvelopedKeyTag;
/* Slots 28, 30, 31, 35, 61, 62 and 98 use this record, and each of them has forwarded set to 0.
   The rows with BlkPubKeyTag or BlkAsymKeyTag in its place are 126 for 28, 127 for 30 and 31, 128
   for 35, 125 for 61, and 129 for 62 and 98. Slot 127 also needs u4KeyKind, because it covers what
   30 and 31 split into two calls. The two families are distinct struct types, so a pointer to one
   must not be cast to the other. The old rows have to stay in the list, since removing one would
   break the fixed numbering. */
typedef struct BlkAsymKey2048Tag BlkAsymKey2048Tag; /* legacy key record of the old key forms */
/* Filled through slot 82 (SlotCntGetDevSignature), which identifies the key by container handle
   and key spec. Slot 34 returns its signature as raw bytes with an in-out style length pointer,
   whereas here the pointer to the record is the whole output argument. The caller therefore has to
   own a complete record before the call, and the two results are not interchangeable. */
typedef struct BlkDevSignatureTag BlkDevSignatureTag;
/* Shared by slots 117 (SlotSKeyImport) and 119 (SlotSKeyFind), const in both, so neither call may
   use it to return anything. Slot 117 takes the wrapped bytes and their length beside it, while
   slot 119 takes the record alone. Both give their result through a u64 pointer, although their
   first argument u4Handle is u32. A caller that stores the returned session-key handle in a u32
   loses its upper half and can no longer name the key in slots 67 to 69, 116 or 118. */
typedef struct BlkSKeyWrapParamTag BlkSKeyWrapParamTag;
/* Handed over once, in slot 67 (SlotSKeyOperationInit). Slots 68 and 69 take only the session-key
   handle and the data buffers, so whatever they depend on from this record has to be set before
   slot 67 is called. The order is therefore 67, then 68 for the data, then 69 to finish. Changing
   the caller's record between those calls is no way to switch parameters, because the later rows
   have no argument to pass it in. */
typedef struct BlkSKeyOpParamTag BlkSKeyOpParamTag;
/* Output of slot 107 (SlotAppGetInfo), selected by the u32 application handle that slots 101 and
   104 return, not by slot number. Both kinds of number are plain u32, so the compiler does not
   notice when a slot number is passed in place of the application handle. No room is passed with
   the pointer either, so the caller must supply the complete record. */
typedef struct BlkAppInfoTag BlkAppInfoTag;
/* Slot 66 takes this as a non-const pointer, but it is not output only: the caller sets u4Extended
   first, so an uninitialised record leaves the requested form undefined. The basic form ends after
   4 + 3 * 64 + 8 + 4 = 208 bytes, and the extended form adds 64 + 1 for 273 in all. Block 4 lies
   at 132, ahead of block 3 at 208, because block 3 belongs to the extended form only. Keep that
   order, since ko/slot_device.h asserts both offsets. Code that reads block 3 or the last byte
   must have asked for the extended form. */
typedef struct BlkCosFeaturesTag BlkCosFeaturesTag;
/* Output of slot 135, but the size word at offset 4 is read first, so the caller must set it
   before each call. au1Entries starts at 17 and KO_FP_ENTRY_AT gives the place of the finger
   number, not of the zero bytes before it. For entry 3 this is 66, so the number is at 17 + 66 =
   83 and the alias fills 84 to 100; the general rule gives the same, 13 + 66 = 79 for the four
   zero bytes. Entry 9 starts at 17 + 198 = 215 and needs 18 bytes, which ends the record at
   exactly 233. */
typedef struct BlkFpEnumInfoTag BlkFpEnumInfoTag;
/* Belongs to slot 112 (SlotFileGetAttrEx) only. Slots 46 and 49 carry the id-based file attributes
   as void pointers, so the compiler would accept this record there without complaint although the
   layout is a different one. Slot 112 has the typed pointer and gives no such freedom in C++. The
   first argument differs too: slot 112 wants an application handle where slot 49 wants a slot
   number, and both are u32, so that mix-up also compiles. */
typedef struct BlkFileAttrExTag BlkFileAttrExTag;
/* Passed const by slots 91 (SlotUnblockPinRemote) and 93 (SlotInitTokenRemote), in both directly
   after the handle or slot number. Slot 91 follows it with the plain flag and the new user PIN,
   slot 93 with the format request and a response buffer. Slots 92 and 139 return their remote
   parameters as raw bytes with a length, not as this record, so their output buffer cannot simply
   be passed on under this type. The argument is named pRemoteAuth, without the blk prefix that
   most typed records here carry. */
typedef struct BlkRemoteAuthTag BlkRemoteAuthTag;

/* Device-event callback: called once per event bit, its result is not used. */
typedef void (*PFN_SlotDevEventCallback)(u32 u4SlotId, u32 u4EventFlag);

/* X(n, Name, forwarded, (typed parameters), (argument names))
 * n: slot number in the table (1..142); the position is binary interface, never reorder.
 * forwarded: 1 when an XSlot<Name> forwarder exists; the others are reached only through the
 * table (or, for the library start and stop, by the binder itself).
 * Every operation returns a u32 result code. Session-key and agreement handles are u64;
 * every other handle is u32. Records whose layout belongs to the token model (the id-based
 * file attributes, parameter and protection-key records) pass as void *.
 * SlotUiVerifyPin takes a two-word record {entry mode, dialog mode}: entry mode 0 is the
 * default verification; the dialog mode is the policy kind of PlatformGetCfgByType (the host
 * bridge passes 4).
 * Public keys in and out are BlkPubKeyTag (1,036 bytes): no more of the caller's record is
 * read or written (ko/slot_records.h). */
/* The formatter would read the pointer stars inside the rows as products. */
/* clang-format off */
#define KO_SLOT_OPS(X)                                                                             \
    X(1, SlotLibInit, 0, (void), ())                                                               \
    X(2, SlotLibFinal, 0, (void), ())                                                              \
    X(3, SlotList, 1, (u32 u4Flag, u32 *pu4SlotIdList, u32 *pu4SlotIdCount),                     \
      (u4Flag, pu4SlotIdList, pu4SlotIdCount))                                                     \
    X(4, SlotLock, 1, (u32 u4SlotId), (u4SlotId))                                                  \
    X(5, SlotUnlock, 1, (u32 u4SlotId), (u4SlotId))                                                \
    X(6, SlotInitToken, 1, (u32 u4SlotId, const BlkInitTokenParamTag *pblkInitParam),              \
      (u4SlotId, pblkInitParam))                                                                   \
    X(7, SlotGetInfo, 1, (u32 u4SlotId, BlkSlotInfoTag *pblkSlotInfo), (u4SlotId, pblkSlotInfo))  \
    X(8, SlotGetTokenInfo, 1, (u32 u4SlotId, BlkTokenInfoTag *pblkTokenInfo),                     \
      (u4SlotId, pblkTokenInfo))                                                                   \
    X(9, SlotGenRand, 1, (u32 u4SlotId, u8 *pu1Rand, u32 u4Len), (u4SlotId, pu1Rand, u4Len))      \
    X(10, SlotGetProtectKeyInfo, 1, (u32 u4SlotId, void *pKeyInfo), (u4SlotId, pKeyInfo))          \
    X(11, SlotUpdateProtectKey, 1, (u32 u4SlotId, const void *pProtectKey),                        \
      (u4SlotId, pProtectKey))                                                                     \
    X(12, SlotChangeLabel, 1, (u32 u4SlotId, const char *szLabel), (u4SlotId, szLabel))            \
    X(13, SlotGetCharSetList, 1, (u32 u4SlotId, u32 *pu4CharSetList, u32 *pu4Count),             \
      (u4SlotId, pu4CharSetList, pu4Count))                                                        \
    X(14, SlotGetCharSet, 1, (u32 u4SlotId, u32 *penCharSet), (u4SlotId, penCharSet))             \
    X(15, SlotSetCharSet, 1, (u32 u4SlotId, u32 enCharSet), (u4SlotId, enCharSet))                 \
    X(16, SlotGetLangIdList, 1, (u32 u4SlotId, u32 *pu4LangIdList, u32 *pu4Count),               \
      (u4SlotId, pu4LangIdList, pu4Count))                                                         \
    X(17, SlotGetLangId, 1, (u32 u4SlotId, u32 *penLangId), (u4SlotId, penLangId))                \
    X(18, SlotSetLangId, 1, (u32 u4SlotId, u32 enLangId), (u4SlotId, enLangId))                    \
    X(19, SlotRegDevEventCallback, 1,                                                              \
      (u32 u4Index, u32 u4Flag, PFN_SlotDevEventCallback pfnCallback),                             \
      (u4Index, u4Flag, pfnCallback))                                                              \
    X(20, SlotCntFind, 1, (u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle),             \
      (u4AppHandle, szCntName, pu4CntHandle))                                                      \
    X(21, SlotCntCreate, 1, (u32 u4AppHandle, const char *szCntName, u32 *pu4CntHandle),           \
      (u4AppHandle, szCntName, pu4CntHandle))                                                      \
    X(22, SlotCntDelete, 1, (u32 u4CntHandle, u32 u4DeleteFlag), (u4CntHandle, u4DeleteFlag))      \
    X(23, SlotCntList, 1, (u32 u4AppHandle, u32 *pu4CntHandleList, u32 *pu4Count),               \
      (u4AppHandle, pu4CntHandleList, pu4Count))                                                   \
    X(24, SlotCntGenKey, 1,                                                                        \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits, u32 u4KeyPairUseLimit),         \
      (u4CntHandle, u4KeySpec, u4AlgId, u4ModBits, u4KeyPairUseLimit))                             \
    X(25, SlotCntWriteCert, 1, (u32 u4CntHandle, u32 u4KeySpec, const u8 *pu1Cert, u32 u4CertLen), \
      (u4CntHandle, u4KeySpec, pu1Cert, u4CertLen))                                                \
    X(26, SlotCntReadCert, 1, (u32 u4CntHandle, u32 u4KeySpec, u8 *pu1Cert, u32 *pu4CertLen),    \
      (u4CntHandle, u4KeySpec, pu1Cert, pu4CertLen))                                               \
    X(27, SlotCntGetInfo, 1, (u32 u4CntHandle, BlkCntAttrTag *pblkCntAttr),                       \
      (u4CntHandle, pblkCntAttr))                                                                  \
    X(28, SlotCntReadPubKey, 0, (u32 u4CntHandle, u32 u4KeySpec, BlkAsymKey2048Tag *pblkPubKey),  \
      (u4CntHandle, u4KeySpec, pblkPubKey))                                                        \
    X(29, SlotCntReadEncryptedPubKey, 1,                                                           \
      (u32 u4AppHandle, const u32 *pu4KeyList, const void *pParam, u8 *pu1Out, u32 *pu4OutLen),    \
      (u4AppHandle, pu4KeyList, pParam, pu1Out, pu4OutLen))                                        \
    X(30, SlotCntWritePubKey, 0,                                                                   \
      (u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey),                          \
      (u4CntHandle, u4KeySpec, pblkKey))                                                           \
    X(31, SlotCntWritePriKey, 0,                                                                   \
      (u32 u4CntHandle, u32 u4KeySpec, const BlkAsymKey2048Tag *pblkKey),                          \
      (u4CntHandle, u4KeySpec, pblkKey))                                                           \
    X(32, SlotCntEnc, 1,                                                                           \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,  \
       u32 *pu4OutLen),                                                                            \
      (u4CntHandle, u4KeySpec, u4FinalFlag, pu1In, u4InLen, pu1Out, pu4OutLen))                    \
    X(33, SlotCntDec, 1,                                                                           \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4FinalFlag, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,  \
       u32 *pu4OutLen),                                                                            \
      (u4CntHandle, u4KeySpec, u4FinalFlag, pu1In, u4InLen, pu1Out, pu4OutLen))                    \
    X(34, SlotCntSignHash, 1,                                                                      \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4HashHandle, u8 *pu1Sig, u32 *pu4SigLen),            \
      (u4CntHandle, u4KeySpec, u4HashHandle, pu1Sig, pu4SigLen))                                   \
    X(35, SlotVerifySignHash, 0,                                                                   \
      (u32 u4SlotId, const BlkAsymKey2048Tag *pblkPubKey, u32 u4HashHandle, const u8 *pu1Sig,      \
       u32 u4SigLen),                                                                              \
      (u4SlotId, pblkPubKey, u4HashHandle, pu1Sig, u4SigLen))                                      \
    X(36, SlotVerifyPin, 1, (u32 u4Handle, u32 u4PinType, const u8 *pu1Pin, u32 u4PinLen),         \
      (u4Handle, u4PinType, pu1Pin, u4PinLen))                                                     \
    X(37, SlotChangePin, 1,                                                                        \
      (u32 u4Handle, u32 u4PinType, const u8 *pu1OldPin, u32 u4OldPinLen, const u8 *pu1NewPin,     \
       u32 u4NewPinLen),                                                                           \
      (u4Handle, u4PinType, pu1OldPin, u4OldPinLen, pu1NewPin, u4NewPinLen))                       \
    X(38, SlotCachePinSet, 1, (u32 u4AppHandle, const u8 *pu1Pin, u32 u4PinLen),                   \
      (u4AppHandle, pu1Pin, u4PinLen))                                                             \
    X(39, SlotCachePinVerify, 0, (u32 u4AppHandle), (u4AppHandle))                                 \
    X(40, SlotHashInit, 1, (u32 u4SlotId, u32 u4HashAlgId, u32 *pu4HashHandle),                   \
      (u4SlotId, u4HashAlgId, pu4HashHandle))                                                      \
    X(41, SlotHashData, 1, (u32 u4HashHandle, const u8 *pu1Data, u32 u4DataLen, u32 u4FinalFlag),  \
      (u4HashHandle, pu1Data, u4DataLen, u4FinalFlag))                                             \
    X(42, SlotHashGetValue, 1, (u32 u4HashHandle, u8 *pu1Value, u32 *pu4ValueLen),               \
      (u4HashHandle, pu1Value, pu4ValueLen))                                                       \
    X(43, SlotHashSetValue, 1, (u32 u4HashHandle, const u8 *pu1Value), (u4HashHandle, pu1Value))   \
    X(44, SlotHashGetDataType, 1, (u32 u4HashHandle, u32 *pu4HashDataType),                       \
      (u4HashHandle, pu4HashDataType))                                                             \
    X(45, SlotHashRelease, 1, (u32 u4HashHandle), (u4HashHandle))                                  \
    X(46, SlotFileCreate, 1, (u32 u4SlotId, const void *pFileAttr, u32 *pu4FileHandle),            \
      (u4SlotId, pFileAttr, pu4FileHandle))                                                        \
    X(47, SlotFileDelete, 1, (u32 u4AppHandle, u32 u4FileHandle), (u4AppHandle, u4FileHandle))     \
    X(48, SlotFileFind, 1, (u32 u4SlotId, u16 u2FileId, u32 *pu4FileHandle),                      \
      (u4SlotId, u2FileId, pu4FileHandle))                                                         \
    X(49, SlotFileGetAttr, 1, (u32 u4SlotId, u32 u4FileHandle, void *pFileAttr),                   \
      (u4SlotId, u4FileHandle, pFileAttr))                                                         \
    X(50, SlotFileRead, 1,                                                                         \
      (u32 u4AppHandle, u32 u4FileHandle, u8 *pu1Buf, u32 u4Offset, u32 u4ReadSize),              \
      (u4AppHandle, u4FileHandle, pu1Buf, u4Offset, u4ReadSize))                                   \
    X(51, SlotFileWrite, 1,                                                                        \
      (u32 u4AppHandle, u32 u4FileHandle, const u8 *pu1Data, u32 u4Offset, u32 u4WriteSize),       \
      (u4AppHandle, u4FileHandle, pu1Data, u4Offset, u4WriteSize))                                 \
    X(52, SlotUiGetPin, 1,                                                                         \
      (u32 u4AppHandle, u32 u4PinType, EnBool bNeedConfirm, u8 *pu1Pin, u32 *pu4PinLen),         \
      (u4AppHandle, u4PinType, bNeedConfirm, pu1Pin, pu4PinLen))                                   \
    X(53, SlotUiVerifyPin, 1, (u32 u4AppHandle, u32 u4PinType, const u32 *pu4EntryMode),           \
      (u4AppHandle, u4PinType, pu4EntryMode))                                                      \
    X(54, SlotUiChangePin, 1, (u32 u4AppHandle, u32 u4PinType), (u4AppHandle, u4PinType))          \
    X(55, SlotUiChangeLabel, 1, (u32 u4SlotId), (u4SlotId))                                        \
    X(56, SlotUiPrompt, 1, (u32 u4Code, u32 u4Param, const void *pData, u32 u4DataLen),            \
      (u4Code, u4Param, pData, u4DataLen))                                                         \
    X(57, SlotUiSelToken, 1, (u32 *pu4SlotId), (pu4SlotId))                                       \
    X(58, SlotUiSetLang, 1, (u32 u4Lang), (u4Lang))                                                \
    X(59, SlotGetCfcaId, 1, (u32 u4SlotId, u8 *pu1CfcaId, u32 *pu4Len),                          \
      (u4SlotId, pu1CfcaId, pu4Len))                                                               \
    X(60, SlotGetChipSn, 1, (u32 u4SlotId, u8 *pu1ChipSn, u32 *pu4Len),                          \
      (u4SlotId, pu1ChipSn, pu4Len))                                                               \
    X(61, SlotGenTempAsymKey, 0,                                                                   \
      (u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKey2048Tag *pblkKey),                     \
      (u4SlotId, u4AlgId, u4ModBits, pblkKey))                                                     \
    X(62, SlotCntEnvImportAsymKey, 0,                                                              \
      (u32 u4CntHandle, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,                    \
       const BlkAsymKey2048Tag *pblkPubKey),                                                       \
      (u4CntHandle, u4ProKeyType, pblkEnvKey, pblkPubKey))                                         \
    X(63, SlotObjectRead, 1, (u32 u4AppHandle, u32 u4ObjectId, u8 *pu1Buf, u32 *pu4Len),         \
      (u4AppHandle, u4ObjectId, pu1Buf, pu4Len))                                                   \
    X(64, SlotObjectWrite, 1,                                                                      \
      (u32 u4AppHandle, u32 u4ObjectId, const u8 *pu1Data, u32 u4ObjectAttrLen),                   \
      (u4AppHandle, u4ObjectId, pu1Data, u4ObjectAttrLen))                                         \
    X(65, SlotSetWarningMsg, 1, (u32 u4SlotId, const char *szMsg), (u4SlotId, szMsg))              \
    X(66, SlotGetCosFeatures, 1, (u32 u4SlotId, BlkCosFeaturesTag *pblkCosFeatures),              \
      (u4SlotId, pblkCosFeatures))                                                                 \
    X(67, SlotSKeyOperationInit, 1, (u64 u64tSKeyHandle, const BlkSKeyOpParamTag *pblkParam),      \
      (u64tSKeyHandle, pblkParam))                                                                 \
    X(68, SlotSKeyOperationUpdate, 1,                                                              \
      (u64 u64tSKeyHandle, const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen),              \
      (u64tSKeyHandle, pu1In, u4InLen, pu1Out, pu4OutLen))                                         \
    X(69, SlotSKeyOperationFinal, 1, (u64 u64tSKeyHandle, u8 *pu1Out, u32 *pu4OutLen),           \
      (u64tSKeyHandle, pu1Out, pu4OutLen))                                                         \
    X(70, SlotFileCreateViaName, 1,                                                                \
      (u32 u4SlotId, const char *szFileName, u32 u4FileSize, u32 u4FileType, u32 *pu4FileHandle),  \
      (u4SlotId, szFileName, u4FileSize, u4FileType, pu4FileHandle))                               \
    X(71, SlotFileEnum, 1,                                                                         \
      (u32 u4SlotId, u32 u4FileType, u32 *pu4FileHandleList, u32 *pu4Count),                     \
      (u4SlotId, u4FileType, pu4FileHandleList, pu4Count))                                         \
    X(72, SlotFileGetName, 1, (u32 u4AppHandle, u32 u4FileHandle, char *pcName, u32 *pu4Len),      \
      (u4AppHandle, u4FileHandle, pcName, pu4Len))                                                 \
    X(73, SlotObjectList, 1,                                                                       \
      (u32 u4AppHandle, EnBool bPrivate, u32 *pu4ObjectIdList, u32 *pu4Count),                   \
      (u4AppHandle, bPrivate, pu4ObjectIdList, pu4Count))                                          \
    X(74, SlotObjectCreate, 1,                                                                     \
      (u32 u4AppHandle, u32 u4ObjectType, u32 u4ObjectAttrLen, u32 *pu4ObjectId),                 \
      (u4AppHandle, u4ObjectType, u4ObjectAttrLen, pu4ObjectId))                                   \
    X(75, SlotObjectDelete, 1, (u32 u4AppHandle, u32 u4ObjectId), (u4AppHandle, u4ObjectId))       \
    X(76, SlotObjectGetKeyPairId, 1,                                                               \
      (u32 u4CntHandle, u32 u4KeySpec, u32 *pu4ObjectIdPubKey, u32 *pu4ObjectIdPriKey,           \
       u32 *pu4ObjectIdCert),                                                                     \
      (u4CntHandle, u4KeySpec, pu4ObjectIdPubKey, pu4ObjectIdPriKey, pu4ObjectIdCert))             \
    X(77, SlotUnblockPin, 1,                                                                       \
      (u32 u4AppHandle, const u8 *pu1AdminPin, u32 u4AdminPinLen, const u8 *pu1UserPin,            \
       u32 u4UserPinLen),                                                                          \
      (u4AppHandle, pu1AdminPin, u4AdminPinLen, pu1UserPin, u4UserPinLen))                         \
    X(78, SlotUiUnblockPin, 1, (u32 u4AppHandle), (u4AppHandle))                                   \
    X(79, SlotLockTimeout, 1, (u32 u4SlotId, u32 u4TimeoutMs), (u4SlotId, u4TimeoutMs))            \
    X(80, SlotGetMediaId, 1, (u32 u4SlotId, u8 *pu1MediaId, u32 *pu4Len),                        \
      (u4SlotId, pu1MediaId, pu4Len))                                                              \
    X(81, SlotGetPinInfo, 1,                                                                       \
      (u32 u4AppHandle, u32 u4PinType, u32 *pu4MaxRetry, u32 *pu4RemainRetry,                    \
       EnBool *pbDefaultPin),                                                                     \
      (u4AppHandle, u4PinType, pu4MaxRetry, pu4RemainRetry, pbDefaultPin))                         \
    X(82, SlotCntGetDevSignature, 1,                                                               \
      (u32 u4CntHandle, u32 u4KeySpec, BlkDevSignatureTag *pblkDevSignature),                     \
      (u4CntHandle, u4KeySpec, pblkDevSignature))                                                  \
    X(83, SlotSetFontType, 1, (u32 u4SlotId, u32 enFontType), (u4SlotId, enFontType))              \
    X(84, SlotGetFontType, 1, (u32 u4SlotId, u32 *penFontType), (u4SlotId, penFontType))          \
    X(85, SlotSetParam, 1, (u32 u4SlotId, const void *pParam), (u4SlotId, pParam))                 \
    X(86, SlotGetParam, 1, (u32 u4SlotId, void *pParam), (u4SlotId, pParam))                       \
    X(87, SlotCntCheckKeypairMatch, 1, (u32 u4CntHandle, u32 u4KeySpec, u32 *pu4Match),           \
      (u4CntHandle, u4KeySpec, pu4Match))                                                          \
    X(88, SlotUnblockPinEx, 1,                                                                     \
      (u32 u4AppHandle, EnBool bPlain, const u8 *pu1AdminPin, u32 u4AdminPinLen,                   \
       const u8 *pu1UserPin, u32 u4UserPinLen),                                                    \
      (u4AppHandle, bPlain, pu1AdminPin, u4AdminPinLen, pu1UserPin, u4UserPinLen))                 \
    X(89, SlotSendApduPlus, 1,                                                                     \
      (u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen,               \
       u32 u4NeedEnc),                                                                             \
      (u4SlotId, pu1Apdu, u4ApduLen, pu1Resp, pu4RespLen, u4NeedEnc))                              \
    X(90, SlotSelectFile, 1, (u32 u4SlotId, u16 u2FileId), (u4SlotId, u2FileId))                   \
    X(91, SlotUnblockPinRemote, 1,                                                                 \
      (u32 u4AppHandle, const BlkRemoteAuthTag *pRemoteAuth, EnBool bPlain, const u8 *pu1UserPin,  \
       u32 u4UserPinLen),                                                                          \
      (u4AppHandle, pRemoteAuth, bPlain, pu1UserPin, u4UserPinLen))                                \
    X(92, SlotGetRemoteAuthParam, 1,                                                               \
      (u32 u4Handle, u32 enRemoteOp, u8 *pu1Param, u32 *pu4ParamLen),                            \
      (u4Handle, enRemoteOp, pu1Param, pu4ParamLen))                                               \
    X(93, SlotInitTokenRemote, 1,                                                                  \
      (u32 u4SlotId, const BlkRemoteAuthTag *pRemoteAuth,                                          \
       const BlkInitTokenParamTag *pblkInitParam,                                                  \
       u8 *pu1Resp, u32 *pu4RespLen),                                                              \
      (u4SlotId, pRemoteAuth, pblkInitParam, pu1Resp, pu4RespLen))                                 \
    X(94, SlotGetParamEx, 1, (u32 u4Handle, u32 u4Param, u8 *pu1Buf, u32 *pu4Len, u32 u4Flag),   \
      (u4Handle, u4Param, pu1Buf, pu4Len, u4Flag))                                                 \
    X(95, SlotSetParamEx, 1,                                                                       \
      (u32 u4Handle, u32 u4Param, const u8 *pu1Data, u32 u4Len, u32 u4Flag),                       \
      (u4Handle, u4Param, pu1Data, u4Len, u4Flag))                                                 \
    X(96, SlotUiGetRemoteUnblockPin, 1,                                                            \
      (u32 u4AppHandle, u8 *pu1Pin, u32 *pu4PinLen, u8 *pu1Auth, u32 *pu4AuthLen),             \
      (u4AppHandle, pu1Pin, pu4PinLen, pu1Auth, pu4AuthLen))                                       \
    X(97, SlotSet2GSignTimeOut, 1, (u32 u4SlotId, u32 u4TimeOut), (u4SlotId, u4TimeOut))           \
    X(98, SlotCntEnvImportAsymKeyWithKeySpec, 0,                                                   \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,     \
       const BlkAsymKey2048Tag *pblkPubKey),                                                       \
      (u4CntHandle, u4KeySpec, u4ProKeyType, pblkEnvKey, pblkPubKey))                              \
    X(99, SlotSendApdu, 1,                                                                         \
      (u32 u4SlotId, const u8 *pu1Apdu, u32 u4ApduLen, u8 *pu1Resp, u32 *pu4RespLen),              \
      (u4SlotId, pu1Apdu, u4ApduLen, pu1Resp, pu4RespLen))                                         \
    X(100, SlotReset, 1, (u32 u4SlotId, u8 *pu1Atr, u32 *pu4AtrLen),                             \
      (u4SlotId, pu1Atr, pu4AtrLen))                                                               \
    X(101, SlotAppCreate, 1,                                                                       \
      (u32 u4SlotId, const char *szAppName, const u8 *pu1SoPin, u32 u4SoPinLen, u32 u4SoPinRetry,  \
       const u8 *pu1UserPin, u32 u4UserPinLen, u32 u4UserPinRetry, u32 u4CreateFileRights,         \
       u32 *pu4AppHandle),                                                                         \
      (u4SlotId, szAppName, pu1SoPin, u4SoPinLen, u4SoPinRetry, pu1UserPin, u4UserPinLen,          \
       u4UserPinRetry, u4CreateFileRights, pu4AppHandle))                                          \
    X(102, SlotAppEnum, 1, (u32 u4SlotId, char *pcAppList, u32 *pu4Len),                           \
      (u4SlotId, pcAppList, pu4Len))                                                               \
    X(103, SlotAppDelete, 1, (u32 u4SlotId, const char *szAppName), (u4SlotId, szAppName))         \
    X(104, SlotAppOpen, 1, (u32 u4SlotId, const char *szAppName, u32 *pu4AppHandle),               \
      (u4SlotId, szAppName, pu4AppHandle))                                                         \
    X(105, SlotAppClose, 1, (u32 u4AppHandle), (u4AppHandle))                                      \
    X(106, SlotClearSecureState, 1, (u32 u4AppHandle), (u4AppHandle))                              \
    X(107, SlotAppGetInfo, 1, (u32 u4AppHandle, BlkAppInfoTag *pblkAppInfo),                      \
      (u4AppHandle, pblkAppInfo))                                                                  \
    X(108, SlotCntListName, 1, (u32 u4AppHandle, char *pcCntNameList, u32 *pu4Len),                \
      (u4AppHandle, pcCntNameList, pu4Len))                                                        \
    /* PIN types 1, 6 and 17 (0 is taken as 1) forget the cached user PIN, both of its records;    \
     * 2, 7 and 18 succeed, such PINs are never cached; another type gives 0xE0603004. */          \
    X(109, SlotCachePinClr, 1, (u32 u4AppHandle, u32 u4PinType), (u4AppHandle, u4PinType))         \
    X(110, SlotCachePinSetEx, 1,                                                                   \
      (u32 u4AppHandle, EnBool bPlainPin, const u8 *pu1Pin, u32 u4PinLen),                         \
      (u4AppHandle, bPlainPin, pu1Pin, u4PinLen))                                                  \
    X(111, SlotFileCreateViaNameEx, 1,                                                             \
      (u32 u4AppHandle, const char *szFileName, u32 u4FileSize, u32 u4Readrights,                  \
       u32 u4Writerights, u32 *pu4FileHandle),                                                     \
      (u4AppHandle, szFileName, u4FileSize, u4Readrights, u4Writerights, pu4FileHandle))           \
    /* Writes the whole 176-byte BlkFileAttrExTag (ko/slot_records.h). */                          \
    X(112, SlotFileGetAttrEx, 1,                                                                   \
      (u32 u4AppHandle, u32 u4FileHandle, BlkFileAttrExTag *pblkFileAttr),                         \
      (u4AppHandle, u4FileHandle, pblkFileAttr))                                                   \
    X(113, SlotFileFindEx, 1, (u32 u4AppHandle, const char *szFileName, u32 *pu4FileHandle),       \
      (u4AppHandle, szFileName, pu4FileHandle))                                                    \
    X(114, SlotFileEnumName, 1, (u32 u4AppHandle, char *pcFileNameList, u32 *pu4Len),              \
      (u4AppHandle, pcFileNameList, pu4Len))                                                       \
    X(115, SlotSKeyCreate, 1,                                                                      \
      (u32 u4CntHandle, u32 u4SymmAlgId, u32 u4KeyKind, const BlkPubKeyTag *pblkExtPubKey,         \
       u8 *pu1WrappedKey, u32 *pu4WrappedKeyLen, u64 *pu64tSKeyHandle),                            \
      (u4CntHandle, u4SymmAlgId, u4KeyKind, pblkExtPubKey, pu1WrappedKey, pu4WrappedKeyLen,        \
       pu64tSKeyHandle))                                                                           \
    X(116, SlotSKeyExport, 1,                                                                      \
      (u64 u64tSKeyHandle, u32 u4SymmAlgId, const BlkPubKeyTag *pblkExtPubKey, u8 *pu1WrappedKey,  \
       u32 *pu4WrappedKeyLen),                                                                     \
      (u64tSKeyHandle, u4SymmAlgId, pblkExtPubKey, pu1WrappedKey, pu4WrappedKeyLen))               \
    X(117, SlotSKeyImport, 1,                                                                      \
      (u32 u4Handle, const BlkSKeyWrapParamTag *pblkWrapParam, const u8 *pu1WrappedData,           \
       u32 u4WrappedDataLen, u64 *pu64tSKeyHandle),                                                \
      (u4Handle, pblkWrapParam, pu1WrappedData, u4WrappedDataLen, pu64tSKeyHandle))                \
    X(118, SlotSKeyDestroy, 1, (u64 u64tSKeyHandle), (u64tSKeyHandle))                             \
    X(119, SlotSKeyFind, 1,                                                                        \
      (u32 u4Handle, const BlkSKeyWrapParamTag *pblkWrapParam, u64 *pu64tSKeyHandle),              \
      (u4Handle, pblkWrapParam, pu64tSKeyHandle))                                                  \
    X(120, SlotSm2KeyAgreeGenData, 1,                                                              \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind, const u8 *pu1IdA,           \
       u32 u4IdALen, BlkPubKeyTag *pblkTempPubKey, u64 *pu64tAgrHandle),                           \
      (u4CntHandle, u4KeySpec, u4SymmAlgId, u4KeyKind, pu1IdA, u4IdALen, pblkTempPubKey,           \
       pu64tAgrHandle))                                                                            \
    X(121, SlotSm2KeyAgreeGenDataAndKey, 1,                                                        \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4SymmAlgId, u32 u4KeyKind, const u8 *pu1IdA,           \
       u32 u4IdALen, const u8 *pu1IdB, u32 u4IdBLen, const BlkPubKeyTag *pblkPubKeyA,              \
       const BlkPubKeyTag *pblkTempPubKeyA, BlkPubKeyTag *pblkTempPubKeyB, u64 *pu64tSKeyHandle),  \
      (u4CntHandle, u4KeySpec, u4SymmAlgId, u4KeyKind, pu1IdA, u4IdALen, pu1IdB, u4IdBLen,         \
       pblkPubKeyA, pblkTempPubKeyA, pblkTempPubKeyB, pu64tSKeyHandle))                            \
    X(122, SlotSm2KeyAgreeGenKey, 1,                                                               \
      (u64 u64tAgrHandle, const u8 *pu1IdB, u32 u4IdBLen, const BlkPubKeyTag *pblkPubKeyB,         \
       const BlkPubKeyTag *pblkTempPubKeyB, u64 *pu64tSKeyHandle),                                 \
      (u64tAgrHandle, pu1IdB, u4IdBLen, pblkPubKeyB, pblkTempPubKeyB, pu64tSKeyHandle))            \
    X(123, SlotObjectFilter, 1,                                                                    \
      (u32 u4AppHandle, u32 u4ObjectType, u32 *pu4ObjectIdList, u32 *pu4Count),                  \
      (u4AppHandle, u4ObjectType, pu4ObjectIdList, pu4Count))                                      \
    X(124, SlotObjectGetCntHandle, 1,                                                              \
      (u32 u4AppHandle, u32 u4ObjectId, u32 *pu4CntHandle, u32 *pu4KeySpec),                     \
      (u4AppHandle, u4ObjectId, pu4CntHandle, pu4KeySpec))                                         \
    X(125, SlotGenTempAsymKey2, 1,                                                                 \
      (u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkPubKeyTag *pblkKey),                          \
      (u4SlotId, u4AlgId, u4ModBits, pblkKey))                                                     \
    X(126, SlotCntReadPubKey2, 1, (u32 u4CntHandle, u32 u4KeySpec, BlkPubKeyTag *pblkPubKey),     \
      (u4CntHandle, u4KeySpec, pblkPubKey))                                                        \
    X(127, SlotCntWriteAsymKey, 1,                                                                 \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4KeyKind, const BlkAsymKeyTag *pblkKey),               \
      (u4CntHandle, u4KeySpec, u4KeyKind, pblkKey))                                                \
    X(128, SlotVerifySignHash2, 1,                                                                 \
      (u32 u4SlotId, const BlkPubKeyTag *pblkPubKey, u32 u4HashHandle, const u8 *pu1Sig,           \
       u32 u4SigLen),                                                                              \
      (u4SlotId, pblkPubKey, u4HashHandle, pu1Sig, u4SigLen))                                      \
    X(129, SlotCntEnvImportAsymKey2, 1,                                                            \
      (u32 u4CntHandle, u32 u4KeySpec, u32 u4ProKeyType, const BlkEnvelopedKeyTag *pblkEnvKey,     \
       BlkPubKeyTag *pblkPubKey),                                                                  \
      (u4CntHandle, u4KeySpec, u4ProKeyType, pblkEnvKey, pblkPubKey))                              \
    X(130, SlotObjectGetHandle, 1,                                                                 \
      (u32 u4AppHandle, u32 u4ObjectType, u32 u4ObjectId, u32 *pu4ObjectHandle),                  \
      (u4AppHandle, u4ObjectType, u4ObjectId, pu4ObjectHandle))                                    \
    X(131, SlotObjectParseHandle, 1,                                                               \
      (u32 u4SlotId, u32 u4ObjectHandle, u32 *pu4ObjectType, u32 *pu4ObjectId,                   \
       u32 *pu4AppHandle),                                                                        \
      (u4SlotId, u4ObjectHandle, pu4ObjectType, pu4ObjectId, pu4AppHandle))                        \
    X(132, SlotFpRegister, 1,                                                                      \
      (u32 u4Handle, u32 u4PinType, u8 u1FpIndex, u32 u4Mode, const char *szAlias),                \
      (u4Handle, u4PinType, u1FpIndex, u4Mode, szAlias))                                           \
    X(133, SlotFpUnregister, 1, (u32 u4Handle, u32 u4PinType, u32 u4FpIndex),                      \
      (u4Handle, u4PinType, u4FpIndex))                                                            \
    X(134, SlotFpEnum, 1, (u32 u4AppHandle, u32 u4PinType, u8 *pu1FpIndexList, u32 *pu4Count),   \
      (u4AppHandle, u4PinType, pu1FpIndexList, pu4Count))                                          \
    X(135, SlotFpEnumAlias, 1,                                                                     \
      (u32 u4AppHandle, u32 u4PinType, BlkFpEnumInfoTag *pblkFpEnumInfo),                         \
      (u4AppHandle, u4PinType, pblkFpEnumInfo))                                                    \
    X(136, SlotFpGetAlias, 1,                                                                      \
      (u32 u4AppHandle, u32 u4PinType, u32 u4FpIndex, char *pcAlias, u32 *pu4Len),                 \
      (u4AppHandle, u4PinType, u4FpIndex, pcAlias, pu4Len))                                        \
    X(137, SlotChangeMediaId, 1, (u32 u4SlotId, const u8 *pu1MediaId, u32 u4Len),                  \
      (u4SlotId, pu1MediaId, u4Len))                                                               \
    /* PIN type 1 (the front ends' value; 0 is taken as 1): the cached user PIN verified on        \
     * the token; 6: the finger's cached record first when fingers are enrolled, then the          \
     * user PIN; 0xE060300D when nothing usable is cached; another type gives 0xE0603004. */       \
    X(138, SlotCachePinVerifyEx, 1, (u32 u4AppHandle, u32 u4PinType), (u4AppHandle, u4PinType))    \
    X(139, SlotGetRemoteAuthParamEx, 1,                                                            \
      (u32 u4Handle, u32 enRemoteOp, u8 *pu1Buf, u32 u4DataLen, u32 *pu4ParamLen),               \
      (u4Handle, enRemoteOp, pu1Buf, u4DataLen, pu4ParamLen))                                      \
    X(140, SlotGetIdViaHandle, 1, (u64 hHandle, u32 u4HandleType, u32 u4IdType, u32 *pu4Id),      \
      (hHandle, u4HandleType, u4IdType, pu4Id))                                                    \
    X(141, SlotSKeyCreateHandle, 1,                                                                \
      (u32 u4CntHandle, u32 u4SymmAlgId, u32 u4KeyKind, u32 u4KeyId, u64 *pu64tSKeyHandle),       \
      (u4CntHandle, u4SymmAlgId, u4KeyKind, u4KeyId, pu64tSKeyHandle))                             \
    X(142, SlotGetEvent, 1, (u32 u4SlotId, u32 *pu4EventFlag), (u4SlotId, pu4EventFlag))
/* clang-format on */

KO_BEGIN_DECLS
#define KO_SLOT_DECLARE(n, name, fwd, params, args) u32 name params;
KO_SLOT_OPS(KO_SLOT_DECLARE)
#undef KO_SLOT_DECLARE
/* Second forwarder of slot 53: SlotUiVerifyPin with the entry-mode record {0, u4Value}. */
u32 XSlotUiVerifyPinDefaultMode(u32 u4AppHandle, u32 u4PinType, u32 u4Value);
/* Closes the block that holds one prototype per row of KO_SLOT_OPS and the extra forwarder. Row 5,
   for example, expands to u32 SlotUnlock(u32 u4SlotId); the number, the forwarded flag and the
   argument names are dropped, so rows with flag 0 are declared as well. Parameters and names each
   sit in their own parentheses, which keeps their commas from splitting the macro arguments.
   KO_SLOT_OPS stays defined, so another expansion can use the columns ignored here, such as the
   names for a forwarding call. The extra forwarder is declared by hand because a row of its own
   would add a table position. */
KO_END_DECLS
