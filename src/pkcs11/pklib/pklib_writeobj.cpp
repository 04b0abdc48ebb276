/* Creating, updating and deleting token objects. Certificates and keys
 * belong to a container key pair chosen by the product's mapping hooks; a
 * container made for an object that then cannot be written is removed
 * again. */
#include <string.h>

#include <algorithm>
#include <vector>

#include "ko/platform_pkcs.h"
#include "pklib/pklib_cnt_guard.h"
#include "pklib/pklib_internal.h"
#include "pklib/pklib_store.h"

using namespace ko::pklib;

namespace {

using Bytes = std::vector<u8>;

/* The container and key spec the product maps an object onto. */
u32 FindCnt(u64 slot, u32 app, u32 objectClass, const u8 *blob, u32 length, u32 *cnt, u32 *keySpec)
{
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (!hooks.pfnFindCntForObject)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    KO_TRY(hooks.pfnFindCntForObject(static_cast<u32>(slot), app, objectClass, blob, length, cnt,
                                     keySpec));
    return KO_R_OK;
}

u32 DataSlotType(u32 objectClass, const u8 *blob, u32 length)
{
    if (objectClass == CKO_SECRET_KEY)
        return CKO_SECRET_KEY;
    return AttrBlobGetPrivate(blob, length) ? PKLIB_SLOT_TYPE_PRIVATE | CKO_DATA : CKO_DATA;
}

/* A data object or secret key: the whole blob under a new (or the given)
 * id; a half-made object is removed again. */
u32 WriteDataObject(u32 app, u32 slotType, const u8 *blob, u32 length, u32 *id)
{
    KO_TRY(XSlotObjectCreate(app, slotType, length, id));
    const u32 rv = XSlotObjectWrite(app, *id, blob, length);
    if (rv != KO_R_OK) {
        XSlotObjectDelete(app, *id);
        return KO_FAIL(rv);
    }
    return KO_R_OK;
}

u32 WriteCert(u32 app, u32 cnt, u32 keySpec, const u8 *blob, u32 length, bool update)
{
    Bytes filtered(length ? length : 1), value;
    u32 filteredLen = 0;
    PKLibFilterAttributes(filtered.data(), &filteredLen, blob, length, PKLIB_FILTER_CERT);
    if (update)
        return PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_CERT, filtered.data(),
                                       filteredLen, nullptr, 0, true);
    u32 valueLen = 0;
    if (AttrBlobGetValue(blob, length, nullptr, &valueLen) != KO_R_OK)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    value.assign(valueLen ? valueLen : 1, 0);
    KO_TRY(AttrBlobGetValue(blob, length, value.data(), &valueLen));
    return PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_CERT, filtered.data(), filteredLen,
                                   value.data(), valueLen, true);
}

u32 CreateKeyPart(u64 slot, u32 tokenType, u32 app, const PKLibObjectDesc &object, u32 length,
                  u64 *handle)
{
    const u32 cls = static_cast<u32>(object.objectClass);
    NewCntGuard guard(app);
    KO_TRY(guard.Before());
    u32 cnt = 0, keySpec = 0;
    KO_TRY(FindCnt(slot, app, cls, object.blob, length, &cnt, &keySpec));
    guard.Found(cnt);
    BlkCntAttrTag attr;
    KO_TRY(PKLibReadCntAttr(cnt, &attr));
    if (cls == CKO_CERTIFICATE && keySpec == 0) {
        KO_TRY(PKLibWriteCertFiles(app, cnt, object.blob, length, false));
    } else {
        u32 present = 0, stored = 0;
        KO_TRY(PKLibCntItemFlags(&attr, keySpec, cls, &present, &stored));
        // A part that is there already is not overwritten; a public key may
        // gain its first stored attributes. A certificate's attribute object
        // without the certificate is what a write cut short leaves (the
        // object is made before the certificate goes in): it is replaced,
        // else no certificate could ever be written for that key spec again.
        const bool taken = cls == CKO_PUBLIC_KEY    ? (present && stored)
                           : cls == CKO_CERTIFICATE ? present
                                                    : (present || stored);
        if (taken)
            return KO_FAIL(CKR_FUNCTION_FAILED);
        if (cls == CKO_CERTIFICATE)
            KO_TRY(WriteCert(app, cnt, keySpec, object.blob, length, false));
        else if (cls == CKO_PUBLIC_KEY)
            KO_TRY(PKLibWritePublicKeyObject(app, cnt, keySpec, object.blob, length));
        else
            KO_TRY(PKLibWritePrivateKeyObject(slot, app, cnt, keySpec, object.blob, length, false));
    }
    KO_TRY(PKLibKeyPartHandle(tokenType, cnt, keySpec, cls, handle));
    guard.Keep();
    return KO_R_OK;
}

/* Container, key spec and application of a key-part handle. */
struct PartRef {
    u32 cls = 0, id = 0, app = 0, cnt = 0, keySpec = 0;
    u32 Resolve(u64 slot, u32 tokenType, u64 handle, bool needCnt)
    {
        KO_TRY(PKLibParseObjectHandle(slot, tokenType, handle, &cls, &id, nullptr, &app));
        if (needCnt)
            KO_TRY(XSlotObjectGetCntHandle(app, id, &cnt, &keySpec));
        return KO_R_OK;
    }
};

bool IsKeyPart(u32 cls)
{
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

/* A GM card keeps a key pair whole: no command takes one half off and
 * leaves the other, and what the token model notes of a dropped half lives
 * only in the key's shared image, which the next read of the card (another
 * process, a new initialisation) fills again from the pair. So while both
 * halves are there, the private key takes the pair off the card, public
 * key and attribute objects with it, and the public key is refused. *done
 * says whether the deletion was made here. */
u32 DeleteGmKeyHalf(const PartRef &ref, bool *done)
{
    *done = false;
    BlkCntAttrTag attr;
    KO_TRY(PKLibReadCntAttr(ref.cnt, &attr));
    u32 pubThere = 0, priThere = 0, stored = 0;
    KO_TRY(PKLibCntItemFlags(&attr, ref.keySpec, PKLIB_KIND_PUBLIC, &pubThere, &stored));
    KO_TRY(PKLibCntItemFlags(&attr, ref.keySpec, PKLIB_KIND_PRIVATE, &priThere, &stored));
    if (!pubThere || !priThere)
        return KO_R_OK; // one half only: it goes alone
    if (ref.cls == CKO_PUBLIC_KEY)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    u32 pub = 0, pri = 0, cert = 0;
    KO_TRY(XSlotObjectGetKeyPairId(ref.cnt, ref.keySpec, &pub, &pri, &cert));
    KO_TRY(XSlotCntDelete(ref.cnt, ref.keySpec | 0x20u));
    KO_TRY(XSlotObjectDelete(ref.app, pri));
    KO_TRY(XSlotObjectDelete(ref.app, pub));
    *done = true;
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 PKLibObjectApp(u64 slot, u32 *app)
{
    char name[33] = {};
    u32 nameLen = sizeof name, pinType = 0;
    KO_TRY(PKLibGetLoginTarget(slot, CKU_USER, &pinType, name, &nameLen));
    KO_TRY(PKLibOpenApp(slot, name, app));
    return KO_R_OK;
}

u32 PKLibWritePublicKeyObject(u32 app, u32 cnt, u32 keySpec, const u8 *blob, u32 length)
{
    Bytes filtered(length ? length : 1);
    u32 filteredLen = 0;
    PKLibFilterAttributes(filtered.data(), &filteredLen, blob, length, PKLIB_FILTER_PUBLIC);
    return PKLibStoreKeyPairObject(app, cnt, keySpec, PKLIB_KIND_PUBLIC, filtered.data(),
                                   filteredLen, nullptr, 0, true);
}

u32 PKLibCreateObjectByClass(u64 slot, u64 *handle, const PKLibObjectDesc *object)
{
    if (!object || (!object->blob && object->length) || object->length > 0xFFFFFFFFu)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    const u32 length = static_cast<u32>(object->length);
    u32 tokenType = 0, app = 0;
    KO_TRY(PKLibGetTokenType(slot, &tokenType));
    KO_TRY(PKLibObjectApp(slot, &app));
    const u32 cls = static_cast<u32>(object->objectClass);
    if (cls == CKO_DATA || cls == CKO_SECRET_KEY) {
        u32 id = 0;
        KO_TRY(WriteDataObject(app, DataSlotType(cls, object->blob, length), object->blob, length,
                               &id));
        KO_TRY(PKLibMakeObjectHandle(tokenType, cls, id, handle));
        return KO_R_OK;
    }
    if (!IsKeyPart(cls) || object->objectClass > 0xFFFFFFFFu)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    return CreateKeyPart(slot, tokenType, app, *object, length, handle);
}

u32 PKLibUpdateObjectByClass(u64 slot, u32 tokenType, u64 handle, const u8 *blob, u32 length)
{
    PartRef ref;
    KO_TRY(ref.Resolve(slot, tokenType, handle, false));
    if (ref.cls == CKO_DATA || ref.cls == CKO_SECRET_KEY) {
        // Written again under its old id: the handle stays valid.
        XSlotObjectDelete(ref.app, ref.id);
        u32 id = ref.id;
        KO_TRY(WriteDataObject(ref.app, DataSlotType(ref.cls, blob, length), blob, length, &id));
        return KO_R_OK;
    }
    if (!IsKeyPart(ref.cls))
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    KO_TRY(XSlotObjectGetCntHandle(ref.app, ref.id, &ref.cnt, &ref.keySpec));
    if (ref.cls == CKO_CERTIFICATE)
        return ref.keySpec == 0 ? PKLibWriteCertFiles(ref.app, ref.cnt, blob, length, true)
                                : WriteCert(ref.app, ref.cnt, ref.keySpec, blob, length, true);
    if (ref.cls == CKO_PUBLIC_KEY)
        return PKLibWritePublicKeyObject(ref.app, ref.cnt, ref.keySpec, blob, length);
    return PKLibWritePrivateKeyObject(slot, ref.app, ref.cnt, ref.keySpec, blob, length, true);
}

u32 PKLibDeleteCntIfEmpty(u32 cnt)
{
    BlkCntAttrTag attr;
    KO_TRY(PKLibReadCntAttr(cnt, &attr));
    for (u32 keySpec = 1; keySpec <= 2; ++keySpec) {
        for (u32 kind = PKLIB_KIND_CERT; kind <= PKLIB_KIND_PRIVATE; ++kind) {
            if (PKLibCntItemState(&attr, keySpec, kind))
                return KO_R_OK;
        }
    }
    KO_TRY(XSlotCntDelete(cnt, 0x33));
    return KO_R_OK;
}

u32 PKLibDeleteObjectByClass(u64 slot, u32 tokenType, u64 handle)
{
    PartRef ref;
    KO_TRY(ref.Resolve(slot, tokenType, handle, false));
    if (ref.cls == CKO_DATA || ref.cls == CKO_SECRET_KEY) {
        KO_TRY(XSlotObjectDelete(ref.app, ref.id));
        return KO_R_OK;
    }
    if (!IsKeyPart(ref.cls))
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    KO_TRY(XSlotObjectGetCntHandle(ref.app, ref.id, &ref.cnt, &ref.keySpec));
    if (ref.cls == CKO_CERTIFICATE && ref.keySpec == 0) {
        BlkCntAttrTag attr;
        KO_TRY(PKLibReadCntAttr(ref.cnt, &attr));
        char cntName[65], names[2][65];
        PKLibCntName(&attr, cntName);
        PKLibObjectFileName(cntName, names[0]);
        PKLibPublicFileName(cntName, names[1]);
        for (const char *name : names) {
            u32 file = 0;
            KO_TRY(XSlotFileFindEx(ref.app, name, &file));
            KO_TRY(XSlotFileDelete(ref.app, file));
        }
        return KO_R_OK;
    }
    bool done = false;
    if (tokenType == PKLIB_TOKEN_GM && ref.cls != CKO_CERTIFICATE)
        KO_TRY(DeleteGmKeyHalf(ref, &done));
    const u32 flag = ref.cls == CKO_CERTIFICATE  ? ref.keySpec | 0x10u
                     : ref.cls == CKO_PUBLIC_KEY ? ref.keySpec | 0x1000u
                                                 : ref.keySpec | 0x2000u;
    if (!done)
        KO_TRY(XSlotCntDelete(ref.cnt, flag));
    KO_TRY(PKLibDeleteCntIfEmpty(ref.cnt));
    return KO_R_OK;
}

u32 PKLib_CreateObject(u64 slot, u64 *handle, const PKLibObjectDesc *object)
{
    PKLIB_ENTER("PKLib_CreateObject");
    if (!handle)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    *handle = 0;
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    u64 made = 0;
    if (rv == KO_R_OK)
        rv = PK_STEP(ko::Guard(__FILE__, __LINE__,
                               [&] { return PKLibCreateObjectByClass(slot, &made, object); }));
    if (rv == KO_R_OK)
        *handle = made;
    PKLIB_LEAVE(rv);
}

u32 PKLib_UpdateObject(u64 slot, u64 handle, const u8 *blob, u64 length)
{
    PKLIB_ENTER("PKLib_UpdateObject");
    if (handle == 0)
        PKLIB_LEAVE(KO_FAIL(CKR_OBJECT_HANDLE_INVALID));
    if ((!blob && length) || length > 0xFFFFFFFFu)
        PKLIB_LEAVE(KO_FAIL(CKR_ARGUMENTS_BAD));
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    u32 tokenType = 0;
    if (rv == KO_R_OK)
        rv = PK_STEP(PKLibGetTokenType(slot, &tokenType));
    if (rv == KO_R_OK)
        rv = PK_STEP(ko::Guard(__FILE__, __LINE__, [&] {
            return PKLibUpdateObjectByClass(slot, tokenType, handle, blob,
                                            static_cast<u32>(length));
        }));
    PKLIB_LEAVE(rv);
}

u32 PKLib_DeleteObject(u64 slot, u64 handle)
{
    PKLIB_ENTER("PKLib_DeleteObject");
    SlotLockScope lock(slot);
    u32 rv = PK_STEP(lock.Take());
    u32 tokenType = 0;
    if (rv == KO_R_OK)
        rv = PK_STEP(PKLibGetTokenType(slot, &tokenType));
    if (rv == KO_R_OK)
        rv = PK_STEP(PKLibDeleteObjectByClass(slot, tokenType, handle));
    PKLIB_LEAVE(rv);
}

} // extern "C"
