/* Token object handles. On a FAT token a handle is class << 24 | the low 24
 * bits of the slot object id, in the slot's only application; on a GM token
 * it is the object id itself, which the token model makes unique per token
 * (type, application number and private flag inside). */
#include "pklib/pklib_internal.h"

using namespace ko::pklib;

namespace {

// Answer of both table lookups when no row matches. PKLibParseObjectHandle does not pass it on but
// returns CKR_FUNCTION_FAILED instead.
constexpr u32 kFailed = 0xFFFFFFFFu;

// One table serves both directions, so slotType has to stay unique per row and so does the pair of
// objectClass and isPrivate; the first matching row wins.
struct ClassRow {
    u32 objectClass;
    u32 isPrivate;
    u32 slotType;
};
/* Slot object types of the PKCS#11 classes; the private forms of data and
 * secret keys have their own types. */
constexpr ClassRow kClassRows[] = {
    {CKO_DATA, 0, 0},
    {CKO_DATA, 1, PKLIB_SLOT_TYPE_PRIVATE | CKO_DATA},
    {CKO_CERTIFICATE, 0, 1},
    {CKO_PUBLIC_KEY, 0, 2},
    {CKO_PRIVATE_KEY, 0, 3},
    {CKO_SECRET_KEY, 0, 4},
    {CKO_SECRET_KEY, 1, PKLIB_SLOT_TYPE_PRIVATE | CKO_SECRET_KEY},
    {PKLIB_CLASS_APP_INFO, 0, PKLIB_CLASS_APP_INFO},
};

} // namespace

extern "C" {

// On an unknown class *slotType is left as it was, so the result has to be checked before the
// value is used.
u32 PKLibClassToSlotType(u32 objectClass, u32 isPrivate, u32 *slotType)
{
    // For the other classes isPrivate is ignored: CKO_PRIVATE_KEY asked with isPrivate 1 still
    // compares against 0 and finds slot type 3.
    const bool privateForm = objectClass == CKO_DATA || objectClass == CKO_SECRET_KEY;
    for (const ClassRow &r : kClassRows) {
        if (r.objectClass == objectClass && r.isPrivate == (privateForm && isPrivate ? 1u : 0u)) {
            *slotType = r.slotType;
            return KO_R_OK;
        }
    }
    return kFailed;
}

// The reverse lookup. isPrivate may be null, objectClass may not.
u32 PKLibSlotTypeToClass(u32 slotType, u32 *objectClass, u32 *isPrivate)
{
    for (const ClassRow &r : kClassRows) {
        if (r.slotType == slotType) {
            *objectClass = r.objectClass;
            if (isPrivate)
                *isPrivate = r.isPrivate;
            return KO_R_OK;
        }
    }
    return kFailed;
}

u32 PKLibMakeObjectHandle(u32 tokenType, u32 objectClass, u32 objectId, u64 *handle)
{
    if (!handle)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // FAT example: class 3 with object id 0x01000005 gives 0x03000005, the id's top byte being
    // dropped. A class above 0xFF does not fit the top byte and gives 0xFFFFFFFF, still with
    // KO_R_OK.
    if (tokenType != PKLIB_TOKEN_FAT)
        *handle = objectId;
    else if (objectClass > 0xFF)
        *handle = 0xFFFFFFFFu;
    else
        *handle = objectClass << 24 | (objectId & 0xFFFFFFu);
    return KO_R_OK;
}

u32 PKLibParseObjectHandle(u64 slot, u32 tokenType, u64 handle, u32 *objectClass, u32 *objectId,
                           u32 *isPrivate, u32 *appHandle)
{
    u32 cls = 0, id = 0, priv = 0, app = 0;
    // Handles travel as u64 but carry 32 bits; refusing larger ones here means the cast below
    // loses nothing.
    if (handle > 0xFFFFFFFFu)
        return KO_FAIL(CKR_OBJECT_HANDLE_INVALID);
    const u32 h = static_cast<u32>(handle);
    // The private flag is not part of a FAT handle, so isPrivate is reported as 0, and the slot
    // number stands in for the application handle.
    if (tokenType == PKLIB_TOKEN_FAT) {
        cls = h >> 24;
        id = h & 0xFFFFFFu;
        app = static_cast<u32>(slot);
    } else if (tokenType == PKLIB_TOKEN_GM) {
        // Has to come before the test of bit 31, which 0x9xxxxxxx also has set. The whole handle
        // is kept as the id, and application and private flag stay 0.
        if (h >> 28 == 0x9) {
            cls = PKLIB_CLASS_APP_INFO;
            id = h;
        } else if (h & 0x80000000u) {
            return KO_FAIL(CKR_FUNCTION_FAILED);
        } else {
            u32 slotType = 0;
            KO_TRY(XSlotObjectParseHandle(static_cast<u32>(slot), h, &slotType, &id, &app));
            if (PKLibSlotTypeToClass(slotType, &cls, &priv) != KO_R_OK)
                return KO_FAIL(CKR_FUNCTION_FAILED);
        }
    } else {
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    }
    // Outputs are optional and written only here, so a failed parse leaves them all untouched.
    if (objectClass)
        *objectClass = cls;
    if (objectId)
        *objectId = id;
    if (isPrivate)
        *isPrivate = priv;
    if (appHandle)
        *appHandle = app;
    return KO_R_OK;
}

// Picks the one id that belongs to the kind; the other two are ignored.
u32 PKLibMakeKeyObjectHandle(u32 tokenType, u32 kind, u32 publicId, u32 privateId, u32 certId,
                             u64 *handle)
{
    u32 id;
    switch (kind) {
    case CKO_PUBLIC_KEY:
        id = publicId;
        break;
    case CKO_PRIVATE_KEY:
        id = privateId;
        break;
    case CKO_CERTIFICATE:
        id = certId;
        break;
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    if (!handle)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return PKLibMakeObjectHandle(tokenType, kind, id, handle);
}

// Token type, then handle parts, then container: each call needs the result of the one before. The
// outputs may be null and are written only after all three succeed.
u32 PKLibGetObjectContainer(u64 slot, u64 handle, u32 *keySpec, u32 *container, u32 *objectClass,
                            u32 *appHandle)
{
    u32 type = 0, cls = 0, id = 0, app = 0, cnt = 0, spec = 0;
    KO_TRY(PKLibGetTokenType(slot, &type));
    KO_TRY(PKLibParseObjectHandle(slot, type, handle, &cls, &id, nullptr, &app));
    KO_TRY(XSlotObjectGetCntHandle(app, id, &cnt, &spec));
    if (keySpec)
        *keySpec = spec;
    if (container)
        *container = cnt;
    if (objectClass)
        *objectClass = cls;
    if (appHandle)
        *appHandle = app;
    return KO_R_OK;
}

} // extern "C"
