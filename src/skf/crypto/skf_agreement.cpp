/* SM2 key agreement with a container's exchange key pair. The slot service
 * keeps the temporary private key and the agreement's state; this layer
 * passes identities and public keys and turns the agreed key into a
 * session-key handle. */
#include <string.h>

#include "frame/skf_frame.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

// Selects the container's exchange pair in both calls that start from a container.
// KoSKF_GenerateKeyWithECC does not pass it, as it continues from the agreement handle.
constexpr u32 kExchSpec = 1;
constexpr u32 kIdMax = 32;

// Identities are counted bytes, not terminated text: lengths 1 to 32 pass, while 0, 33 or a null
// pointer is refused.
bool IdOk(const BYTE *id, ULONG length) { return id && length >= 1 && length <= kIdMax; }

/* A peer's public key as a key record: an SM2 blob of 256 bits only. */
u32 PeerKey(const ECCPUBLICKEYBLOB *blob, BlkAsymKeyTag *key)
{
    // The null test has to come first, since BitLen is read through the pointer. Callers can
    // therefore pass a peer's blob on without checking it themselves.
    if (!blob || blob->BitLen != 256)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    KO_TRY(SkfAsymKeyFromBlob(blob, SKF_BLOB_SM2, 0, key));
    return KO_R_OK;
}

// Views the same storage as a public key, without a copy. What the slot service writes through
// this pointer is what SkfAsymKeyToBlob later reads from the whole record, so the two layouts have
// to agree.
BlkPubKeyTag *Pub(BlkAsymKeyTag *key) { return reinterpret_cast<BlkPubKeyTag *>(key); }

/* A session-key record for the agreed key; the slot key is destroyed when
 * no record can hold it. */
u32 AddAgreedKey(u64 hDev, u64 hApp, u64 hCnt, u32 slot, u32 cipher, u32 mode, u64 slotKey,
                 HANDLE *out)
{
    // The owners' handles are copied in with the slot key, so the record ties the key to its
    // device, application and container. Cipher and mode must be those the key was agreed for,
    // because later cipher calls take them from the record.
    SkfKeyRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.hDev = hDev;
    rec.hApp = hApp;
    rec.hCnt = hCnt;
    rec.u4SlotId = slot;
    rec.u4CipherId = cipher;
    rec.u4Mode = mode;
    rec.u8SKeyHandle = slotKey;
    // Until this succeeds, slotKey is held by nothing but this function, which is why the failure
    // branch destroys it. On success rec.hHandle holds the new handle.
    const u32 rv = SkfNewKeyHandle(&rec);
    if (rv != KO_R_OK) {
        XSlotSKeyDestroy(slotKey);
        return KO_FAIL(rv);
    }
    *out = ko::skf::ToHandle(rec.hHandle);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                       ULONG ulIDLen, HANDLE *phAgreementHandle)
{
    SKF_CALL_H("KoSKF_GenerateAgreementDataWithECC", "hContainer", hContainer);
    SKF_ARG("ulAlgId = 0x%08X", ulAlgId);
    // First half of the exchange for the side that starts it. The parsed cipher and mode go both
    // to the slot call and into the agreement record, where KoSKF_GenerateKeyWithECC finds them
    // later. The temporary public key is returned as a blob for the peer, and the agreement handle
    // is written last, once the record exists.
    SKF_RUN({
        if (!IdOk(pbID, ulIDLen) || !pTempECCPubKeyBlob || !phAgreementHandle)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        SkfAgreementRecord rec;
        memset(&rec, 0, sizeof rec);
        KO_TRY(SkfParseSymmAlgId(ulAlgId, &rec.u4CipherId, &rec.u4Mode));
        BlkAsymKeyTag temp;
        memset(&temp, 0, sizeof temp);
        KO_TRY(XSlotSm2KeyAgreeGenData(c->u4CntHandle, kExchSpec, rec.u4CipherId, rec.u4Mode, pbID,
                                       ulIDLen, Pub(&temp), &rec.u8AgrHandle));
        KO_TRY(SkfAsymKeyToBlob(&temp, SKF_BLOB_SM2, 0, pTempECCPubKeyBlob));
        rec.hDev = c->hDev;
        rec.hApp = c->hApp;
        rec.hCnt = c->hHandle;
        rec.u4SlotId = c->u4SlotId;
        KO_TRY(SkfNewAgreementHandle(&rec));
        *phAgreementHandle = ko::skf::ToHandle(rec.hHandle);
        return KO_R_OK;
    });
}

// Second half for the side that started: both blobs and the identity are the peer's. It takes no
// algorithm or container, because these come from the agreement record, so the agreement data has
// to be generated first.
u32 KoSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                             HANDLE *phKeyHandle)
{
    SKF_CALL_H("KoSKF_GenerateKeyWithECC", "hAgreementHandle", hAgreementHandle);
    // Both peer keys are converted before the slot service is asked for the key, so a blob of the
    // wrong size ends the call with no key made. The session-key record inherits its owners, slot,
    // cipher and mode from the agreement.
    SKF_RUN({
        if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !IdOk(pbID, ulIDLen) || !phKeyHandle)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfAgreementRecord *a = nullptr;
        KO_TRY(skf_.Agreement(hAgreementHandle, &a));
        BlkAsymKeyTag peer, peerTemp;
        KO_TRY(PeerKey(pECCPubKeyBlob, &peer));
        KO_TRY(PeerKey(pTempECCPubKeyBlob, &peerTemp));
        u64 key = 0;
        KO_TRY(XSlotSm2KeyAgreeGenKey(a->u8AgrHandle, pbID, ulIDLen, Pub(&peer), Pub(&peerTemp),
                                      &key));
        KO_TRY(AddAgreedKey(a->hDev, a->hApp, a->hCnt, a->u4SlotId, a->u4CipherId, a->u4Mode, key,
                            phKeyHandle));
        return KO_R_OK;
    });
}

// The answering side's whole exchange in one call: the sponsor's keys and identity are already
// known, so no agreement record is needed between two steps.
u32 KoSKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                             ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                             ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen,
                                             HANDLE *phKeyHandle)
{
    SKF_CALL_H("KoSKF_GenerateAgreementDataAndKeyWithECC", "hContainer", hContainer);
    SKF_ARG("ulAlgId = 0x%08X", ulAlgId);
    // PeerKey does the null checks for the two sponsor blobs. Mind the order of identities: the
    // slot call takes the sponsor's first and this side's second, the reverse of this function's
    // parameters. Swapping them would still compile but give a different key, as SM2 hashes the
    // initiator's identity before the responder's.
    SKF_RUN({
        BlkAsymKeyTag sponsor, sponsorTemp;
        if (!pTempECCPubKeyBlob || !IdOk(pbID, ulIDLen) || !IdOk(pbSponsorID, ulSponsorIDLen) ||
            !phKeyHandle)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        KO_TRY(PeerKey(pSponsorECCPubKeyBlob, &sponsor));
        KO_TRY(PeerKey(pSponsorTempECCPubKeyBlob, &sponsorTemp));
        u32 cipher = 0, mode = 0;
        KO_TRY(SkfParseSymmAlgId(ulAlgId, &cipher, &mode));
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        BlkAsymKeyTag temp;
        memset(&temp, 0, sizeof temp);
        u64 key = 0;
        KO_TRY(XSlotSm2KeyAgreeGenDataAndKey(c->u4CntHandle, kExchSpec, cipher, mode, pbSponsorID,
                                             ulSponsorIDLen, pbID, ulIDLen, Pub(&sponsor),
                                             Pub(&sponsorTemp), Pub(&temp), &key));
        HANDLE made = nullptr;
        KO_TRY(AddAgreedKey(c->hDev, c->hApp, c->hHandle, c->u4SlotId, cipher, mode, key, &made));
        KO_TRY(SkfAsymKeyToBlob(&temp, SKF_BLOB_SM2, 0, pTempECCPubKeyBlob));
        *phKeyHandle = made;
        return KO_R_OK;
    });
}

} // extern "C"
