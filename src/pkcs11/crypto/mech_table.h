/* The one table of mechanisms the module announces, in the order
 * C_GetMechanismList reports them. */
#pragma once

#include "ko/p11_vendor.h"

struct P11MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};

struct P11MechanismTableTag {
    P11MechanismRow rows[63];
    u64 count;
};

extern const P11MechanismTableTag P11MechanismTable;

/* The first row of that type, or null. */
const P11MechanismRow *mechFindRow(CK_MECHANISM_TYPE type);
/* CKR_OK when the mechanism's type is in the table, else
 * CKR_MECHANISM_INVALID. */
CK_RV mechCheckSupported(const CK_MECHANISM *mechanism);
