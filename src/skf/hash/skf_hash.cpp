/* Digests through the slot service's hash objects, with the SM2
 * user-identity prefix Za (GM/T 0009) in front of the data when an SM3
 * digest starts with a public key. Only lengths and results are logged: the
 * data may be anything of the caller's. */
#include <string.h>

#include <string>

#include "frame/skf_frame.h"
#include "ko/sm2.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

constexpr u32 kSm3 = 0x80000006u;
constexpr u32 kZaLen = 32;
/* Za's ENTL counts the identity in 16 bits of bit length. */
constexpr u32 kIdMax = 0xFFFF / 8;

/* Feeds a pending Za into the slot hash object; it stays pending when that
 * fails. */
u32 FeedZa(SkfHashRecord *h, u32 last)
{
    if (!h->u4ZaPending)
        return KO_R_OK;
    KO_TRY(XSlotHashData(h->u4HashHandle, h->au1Za, kZaLen, last));
    h->u4ZaPending = 0;
    return KO_R_OK;
}

/* Digest lengths of the slot hash ids the interface uses. */
u32 DigestLength(u32 hashId)
{
    switch (hashId) {
    case 0x80000002u:
        return 20;
    case 0x80000004u:
        return 48;
    case 0x80000005u:
        return 64;
    default:
        return 32; /* SM3, SHA-256 */
    }
}

/* Room for the digest before the object is finished: a short buffer gets
 * the size and the object stays open for the call that follows. */
u32 DigestRoom(const SkfHashRecord &h, ULONG *pulHashLen)
{
    const u32 need = DigestLength(h.u4HashAlgId);
    if (*pulHashLen < need) {
        *pulHashLen = need;
        return KO_FAIL(SAR_BUFFER_TOO_SMALL);
    }
    return KO_R_OK;
}

/* The value is not logged: a digest of little data gives the data away. */
u32 ReadDigest(const SkfHashRecord &h, BYTE *out, ULONG *pulHashLen)
{
    KO_TRY(XSlotHashGetValue(h.u4HashHandle, out, pulHashLen));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                     ULONG ulIDLen, HANDLE *phHash)
{
    SKF_CALL_H("KoSKF_DigestInit", "hDev", hDev);
    SKF_ARG("ulAlgID = 0x%08X", ulAlgID);
    SKF_RUN({
        if (!phHash)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfDevRecord *d = nullptr;
        KO_TRY(skf_.Dev(hDev, &d));
        SkfHashRecord rec;
        memset(&rec, 0, sizeof rec);
        KO_TRY(SkfMapDigestAlg(ulAlgID, &rec.u4HashAlgId));
        if (rec.u4HashAlgId == kSm3 && pPubKey) {
            if (!pucID || ulIDLen > kIdMax)
                return KO_FAIL(SAR_INVALIDPARAMERR);
            // The identity goes on as text: bytes after a zero are not used.
            const std::string id(reinterpret_cast<const char *>(pucID), ulIDLen);
            KO_TRY(KoSm2GetZa(id.c_str(), pPubKey->XCoordinate + 32, pPubKey->YCoordinate + 32,
                              rec.au1Za));
            rec.u4ZaPending = 1;
        }
        rec.hDev = d->hHandle;
        rec.u4SlotId = d->u4SlotId;
        KO_TRY(XSlotHashInit(d->u4SlotId, rec.u4HashAlgId, &rec.u4HashHandle));
        const u32 added = SkfNewHashHandle(&rec);
        if (added != KO_R_OK) {
            XSlotHashRelease(rec.u4HashHandle);
            return KO_FAIL(added);
        }
        *phHash = ko::skf::ToHandle(rec.hHandle);
        return KO_R_OK;
    });
}

u32 KoSKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen)
{
    SKF_CALL_H("KoSKF_DigestUpdate", "hHash", hHash);
    SKF_ARG("ulDataLen = 0x%08X", ulDataLen);
    SKF_RUN({
        if (!pbData && ulDataLen != 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfHashRecord *h = nullptr;
        KO_TRY(skf_.Hash(hHash, &h));
        KO_TRY(FeedZa(h, 0));
        KO_TRY(XSlotHashData(h->u4HashHandle, pbData, ulDataLen, 0));
        return KO_R_OK;
    });
}

u32 KoSKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen)
{
    SKF_CALL_H("KoSKF_DigestFinal", "hHash", hHash);
    SKF_RUN({
        if (!pulHashLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfHashRecord *h = nullptr;
        KO_TRY(skf_.Hash(hHash, &h));
        if (pHashData) {
            KO_TRY(DigestRoom(*h, pulHashLen));
            if (h->u4ZaPending)
                KO_TRY(FeedZa(h, 1));
            else
                KO_TRY(XSlotHashData(h->u4HashHandle, nullptr, 0, 1));
            h->u4Finished = 1;
        }
        KO_TRY(ReadDigest(*h, pHashData, pulHashLen));
        return KO_R_OK;
    });
}

u32 KoSKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen)
{
    SKF_CALL_H("KoSKF_Digest", "hHash", hHash);
    SKF_ARG("ulDataLen = 0x%08X", ulDataLen);
    SKF_RUN({
        if (!pulHashLen || !pbData)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfHashRecord *h = nullptr;
        KO_TRY(skf_.Hash(hHash, &h));
        KO_TRY(FeedZa(h, 0));
        if (pbHashData) {
            KO_TRY(DigestRoom(*h, pulHashLen));
            KO_TRY(XSlotHashData(h->u4HashHandle, pbData, ulDataLen, 1));
            h->u4Finished = 1;
        }
        KO_TRY(ReadDigest(*h, pbHashData, pulHashLen));
        return KO_R_OK;
    });
}

} // extern "C"
