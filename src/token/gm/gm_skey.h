/* The GM session-key and SM2 key-agreement operations (table entries 94 to
 * 104). */
#pragma once

#include "ko/slot.h"

/* Declares the calls that manage session keys on the card, run cipher and MAC operations with
   them, and agree on keys by SM2. An operation goes Init, Update, Final on one key id; an
   agreement goes from the sponsor's GenData to the responder's GenDataAndKey and back to the
   sponsor's GenKey. */
KO_BEGIN_DECLS

u32 GMSKeyCreate(u32 slot, u32 appIndex, u32 cntId, u32 symmAlgId, u32 mode,
                 const BlkPubKeyTag *wrapKey, u8 *wrapped, u32 *wrappedLength, u32 *keyId);
/* Fails if this process already knows the key. */
u32 GMSKeyCreateHandle(u32 slot, u32 appIndex, u32 cntId, u32 symmAlgId, u32 mode, u32 keyId);
u32 GMSKeyExport(u32 slot, u32 appIndex, u32 cntId, u32 keyId, u32 unused,
                 const BlkPubKeyTag *wrapKey, u8 *out, u32 *outLength);
u32 GMSKeyImport(u32 slot, u32 appIndex, u32 cntId, const BlkSKeyWrapParamTag *description,
                 const u8 *key, u32 length, u32 *keyId);
u32 GMSKeyDestroy(u32 slot, u32 appIndex, u32 cntId, u32 keyId);
/* Must succeed before Update or Final; it also discards bytes held from an earlier operation. */
u32 GMSKeyOperationInit(u32 slot, u32 appIndex, u32 cntId, u32 keyId,
                        const BlkSKeyOpParamTag *params);
/* Holds back up to one block, so the output can be shorter than the input. A null out asks for the
   length, except for a MAC. */
u32 GMSKeyOperationUpdate(u32 slot, u32 appIndex, u32 cntId, u32 keyId, const u8 *data, u32 length,
                          u8 *out, u32 *outLength);
/* A null out asks for the length this final hands out. */
u32 GMSKeyOperationFinal(u32 slot, u32 appIndex, u32 cntId, u32 keyId, u8 *out, u32 *outLength);
u32 GMSm2KeyAgreeGenData(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 symmAlgId, u32 mode,
                         const u8 *idA, u32 idALength, BlkAsymKeyTag *tempPublicKey,
                         u32 *agreementId);
/* Responder: the sponsor's identity and keys in, this side's temporary key out. */
u32 GMSm2KeyAgreeGenDataAndKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 symmAlgId,
                               u32 mode, const u8 *sponsorId, u32 sponsorIdLength, const u8 *ownId,
                               u32 ownIdLength, const BlkPubKeyTag *sponsorKey,
                               const BlkPubKeyTag *sponsorTempKey, BlkAsymKeyTag *tempPublicKey,
                               u32 *keyId);
/* Takes the agreementId that GMSm2KeyAgreeGenData returned. */
u32 GMSm2KeyAgreeGenKey(u32 slot, u32 appIndex, u32 cntId, u32 agreementId, const u8 *idB,
                        u32 idBLength, const BlkPubKeyTag *responderKey,
                        const BlkPubKeyTag *responderTempKey, u32 *keyId);

KO_END_DECLS
