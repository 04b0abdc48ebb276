/* Containers (named holders of a signature and an exchange key pair and a
 * certificate for each) inside an application, and their certificates.
 * Opening or creating one adds a container record carrying the slot
 * handles every key operation uses. */
#include <string.h>

#include <initializer_list>

#include "frame/skf_frame.h"
#include "skf_impl.h"

namespace {

constexpr u32 kCntNameMax = 64;
constexpr u32 kDeleteWhole = 0x33;
constexpr u32 kSignSpec = 2, kExchSpec = 1;

bool NameOk(const char *name) { return ko::skf::TextOk(name, kCntNameMax) && name[0]; }

/* bSignFlag: any non-zero low byte selects the signature pair. */
u32 SpecOf(BOOL signFlag) { return (signFlag & 0xFF) != 0 ? kSignSpec : kExchSpec; }

const char *YesNo(BOOL flag) { return (flag & 0xFF) != 0 ? "TRUE" : "FALSE"; }

/* A container record under an application record. */
u32 AddCntRecord(const SkfAppRecord &a, u32 slotCnt, HCONTAINER *out)
{
    SkfCntRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.hDev = a.hDev;
    rec.hApp = a.hHandle;
    rec.u4SlotId = a.u4SlotId;
    rec.u4AppHandle = a.u4AppHandle;
    rec.u4CntHandle = slotCnt;
    KO_TRY(SkfNewCntHandle(&rec));
    *out = ko::skf::ToHandle(rec.hHandle);
    SKF_ARG("*phContainer = %08X", (unsigned)rec.hHandle);
    return KO_R_OK;
}

/* 1 RSA, 2 ECC, by the first key pair that has a key; 0 without one. */
u32 ContainerType(const BlkCntAttrTag &attr)
{
    for (const BlkCntKeyAttrTag *k : {&attr.m_blkSignKey, &attr.m_blkExchKey}) {
        if (k->m_u4ExistFlag & (KO_CNT_HAS_PUBKEY | KO_CNT_HAS_PRIKEY))
            return k->m_u4KeyType == 0 ? 1u : 2u;
    }
    return 0;
}

/* A container record for a container made (after the cached-PIN step) or
 * found on the token. */
u32 OpenOrCreate(ko::skf::Call &call, HAPPLICATION hApplication, const char *name, HCONTAINER *out,
                 bool create)
{
    SkfAppRecord *a = nullptr;
    KO_TRY(call.App(hApplication, &a));
    if (!NameOk(name) || !out)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u32 cnt = 0;
    if (create) {
        KO_TRY(SkfCachePinVerify(a->u4SlotId, a->u4AppHandle, KO_SKF_OP_CREATE_CNT));
        KO_TRY(XSlotCntCreate(a->u4AppHandle, name, &cnt));
    } else {
        KO_TRY(XSlotCntFind(a->u4AppHandle, name, &cnt));
    }
    KO_TRY(AddCntRecord(*a, cnt, out));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)
{
    SKF_CALL_H("KoSKF_CreateContainer", "hApplication", hApplication);
    SKF_ARG("szContainerName = %s", szContainerName ? szContainerName : "");
    SKF_RUN({ return OpenOrCreate(skf_, hApplication, szContainerName, phContainer, true); });
}

u32 KoSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)
{
    SKF_CALL_H("KoSKF_OpenContainer", "hApplication", hApplication);
    SKF_ARG("szContainerName = %s", szContainerName ? szContainerName : "");
    SKF_RUN({ return OpenOrCreate(skf_, hApplication, szContainerName, phContainer, false); });
}

u32 KoSKF_CloseContainer(HCONTAINER hContainer)
{
    SKF_CALL_H("KoSKF_CloseContainer", "hContainer", hContainer);
    SKF_RUN({
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        KO_TRY(SkfCloseCntHandle(c->hHandle));
        return KO_R_OK;
    });
}

u32 KoSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    SKF_CALL_H("KoSKF_DeleteContainer", "hApplication", hApplication);
    SKF_ARG("szContainerName = %s", szContainerName ? szContainerName : "");
    SKF_RUN({
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        if (!NameOk(szContainerName))
            return KO_FAIL(SAR_INVALIDPARAMERR);
        u32 cnt = 0;
        KO_TRY(XSlotCntFind(a->u4AppHandle, szContainerName, &cnt));
        KO_TRY(SkfCachePinVerify(a->u4SlotId, a->u4AppHandle, KO_SKF_OP_DELETE_CNT));
        KO_TRY(XSlotCntDelete(cnt, kDeleteWhole));
        // Every record of this process open on it goes, with its keys.
        KO_TRY(SkfCloseCntsBySlotHandle(cnt));
        return KO_R_OK;
    });
}

u32 KoSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize)
{
    SKF_CALL_H("KoSKF_EnumContainer", "hApplication", hApplication);
    SKF_RUN({
        if (!pulSize)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfAppRecord *a = nullptr;
        KO_TRY(skf_.App(hApplication, &a));
        KO_TRY(XSlotCntListName(a->u4AppHandle, szContainerName, pulSize));
        return KO_R_OK;
    });
}

u32 KoSKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType)
{
    SKF_CALL_H("KoSKF_GetContainerType", "hContainer", hContainer);
    SKF_RUN({
        if (!pulContainerType)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        BlkCntAttrTag attr;
        KO_TRY(skf_.CntInfo(hContainer, &c, &attr));
        *pulContainerType = ContainerType(attr);
        return KO_R_OK;
    });
}

u32 KoSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen)
{
    SKF_CALL_H("KoSKF_ImportCertificate", "hContainer", hContainer);
    SKF_ARG("bSignFlag = %s", YesNo(bSignFlag));
    SKF_RUN({
        if (!pbCert || ulCertLen == 0)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        const u32 spec = SpecOf(bSignFlag);
        BlkTokenInfoTag info;
        KO_TRY(SkfReadTokenInfo(c->u4SlotId, &info));
        // A FAT key keeps one certificate per key pair: the old one goes first.
        if (info.u4ImageType == KO_TOKEN_FAT)
            KO_TRY(XSlotCntDelete(c->u4CntHandle, 0x10 | spec));
        KO_TRY(XSlotCntWriteCert(c->u4CntHandle, spec, pbCert, ulCertLen));
        return KO_R_OK;
    });
}

u32 KoSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen)
{
    SKF_CALL_H("KoSKF_ExportCertificate", "hContainer", hContainer);
    SKF_ARG("bSignFlag = %s", YesNo(bSignFlag));
    SKF_RUN({
        if (!pulCertLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfCntRecord *c = nullptr;
        KO_TRY(skf_.Cnt(hContainer, &c));
        KO_TRY(XSlotCntReadCert(c->u4CntHandle, SpecOf(bSignFlag), pbCert, pulCertLen));
        return KO_R_OK;
    });
}

} // extern "C"
