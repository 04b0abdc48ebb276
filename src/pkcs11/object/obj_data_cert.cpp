/* Class rules of data objects and certificates. */
#include <string.h>

#include "global/p11_global.h"
#include "object/obj_rules.h"

namespace {

// Keeps the error number and the return code together, so the refusals below report alike.
CK_RV ReadOnly()
{
    P11_ERROR_NUMBER(7);
    return CKR_ATTRIBUTE_READ_ONLY;
}

// Shared by the required checks of data objects and certificates. Modes other than creation pass
// without looking at the list.
CK_RV CreatingNeedsClass(const AttrList *list, u32 mode)
{
    if (mode == P11_MODE_CREATE) {
        const u64 cls = CKA_CLASS;
        return ObjRequire(list, &cls, 1);
    }
    return CKR_OK;
}

// ---- Data objects ----

CK_RV dataDefaults(AttrList *list, CK_ULONG, u32)
{
    // The row count passed below is written by hand and must follow this table when a row is added
    // or removed.
    static const ObjDefault kRows[] = {
        {CKA_CLASS, ObjDefault::kUlong, CKO_DATA},
        {CKA_APPLICATION, ObjDefault::kEmpty, 0},
        {CKA_VALUE, ObjDefault::kEmpty, 0},
    };
    return ObjSetDefaults(list, kRows, 3);
}

CK_RV dataCheckAttr(AttrList *list, AttrRecord *record, CK_ULONG, u32 mode)
{
    if (!record) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    // These three attributes may be set in every mode and with any length; the remaining ones are
    // left to the common rule, which sees the mode.
    switch (record->type) {
    case CKA_APPLICATION:
    case CKA_VALUE:
    case CKA_OBJECT_ID:
        return CKR_OK;
    default:
        return AttrCheckCommon(list, record, mode);
    }
}

CK_RV dataCheckRequired(AttrList *list, CK_ULONG, u32 mode)
{
    return CreatingNeedsClass(list, mode);
}

// ---- Certificates ----

/* The certificate type: X.509 or a vendor's, set only when creating. */
CK_RV CheckCertificateType(const AttrRecord *record, u32 mode)
{
    if (mode != P11_MODE_CREATE)
        return ReadOnly();
    CK_ULONG type = 0;
    // The length is checked before the copy, so a short value is never read past its end and type
    // is always fully set.
    if (record->valueLen != sizeof type) {
        P11_ERROR_NUMBER(9);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    memcpy(&type, record->pValue, sizeof type);
    // Types between X.509 (0) and the vendor range (from 0x80000000) are refused: 1 fails,
    // 0x80000001 passes.
    if (type != CKC_X_509 && type < CKC_VENDOR_DEFINED) {
        P11_ERROR_NUMBER(9);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV certX509Defaults(AttrList *list, CK_ULONG, u32)
{
    static const ObjDefault kRows[] = {
        {CKA_ID, ObjDefault::kEmpty, 0},
        {CKA_ISSUER, ObjDefault::kEmpty, 0},
        {CKA_SERIAL_NUMBER, ObjDefault::kEmpty, 0},
        {CKA_CERTIFICATE_TYPE, ObjDefault::kUlong, CKC_X_509},
    };
    return ObjSetDefaults(list, kRows, 4);
}

CK_RV certCheckAttr(AttrList *list, AttrRecord *record, CK_ULONG, u32 mode)
{
    if (!record) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    if (record->type == CKA_CERTIFICATE_TYPE)
        return CheckCertificateType(record, mode);
    return AttrCheckCommon(list, record, mode);
}

// Handles the attributes peculiar to X.509 and passes the rest on to certCheckAttr, so the
// certificate type is judged by the same code for both kinds of certificate.
CK_RV certX509CheckAttr(AttrList *list, AttrRecord *record, CK_ULONG subtype, u32 mode)
{
    if (!record) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    switch (record->type) {
    case CKA_VALUE:
    case CKA_SUBJECT:
        // The encoded certificate and its subject are fixed once the object exists, while the
        // issuer, serial number and ID below stay changeable.
        return mode == P11_MODE_CREATE ? CKR_OK : ReadOnly();
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_ID:
        return CKR_OK;
    default:
        return certCheckAttr(list, record, subtype, mode);
    }
}

CK_RV certCheckRequired(AttrList *list, CK_ULONG, u32 mode)
{
    if (mode == P11_MODE_CREATE && !AttrListFind(list, CKA_CERTIFICATE_TYPE, nullptr))
        P11_ERROR_NUMBER(48);
    return CreatingNeedsClass(list, mode);
}

CK_RV certX509CheckRequired(AttrList *list, CK_ULONG subtype, u32 mode)
{
    // Tested before the mode is looked at, so a list without a subject or value fails in every
    // mode, not just at creation.
    if (!AttrListFind(list, CKA_SUBJECT, nullptr) || !AttrListFind(list, CKA_VALUE, nullptr)) {
        P11_ERROR_NUMBER(9);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    return certCheckRequired(list, subtype, mode);
}

// Fills the defaults slot of certificates other than X.509: it adds nothing to the list and
// succeeds.
CK_RV CommonOnly(AttrList *, CK_ULONG, u32) { return CKR_OK; }

} // namespace

// The rules are written only when the answer is true; for other classes they keep what the caller
// had in them. Data objects ignore the subtype.
bool ObjDataCertRules(CK_ULONG objectClass, CK_ULONG subtype, ObjClassRules *rules)
{
    if (objectClass == CKO_DATA) {
        *rules = {dataDefaults, dataCheckAttr, dataCheckRequired};
        return true;
    }
    if (objectClass != CKO_CERTIFICATE)
        return false;
    // Any other subtype gets the general certificate rules here; an unsupported type value is
    // refused later by CheckCertificateType, when the attribute itself is checked.
    if (subtype == CKC_X_509)
        *rules = {certX509Defaults, certX509CheckAttr, certX509CheckRequired};
    else
        *rules = {CommonOnly, certCheckAttr, certCheckRequired};
    return true;
}
