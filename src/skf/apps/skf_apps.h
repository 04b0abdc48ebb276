/* What applications and files share. */
#pragma once

#include "ko/base.h"
#include "ko/skf.h"

/* The access rights a file or an application's file creation may have:
 * never, administrator, user, anyone; no combination. */
inline bool SkfRightsOk(u32 rights)
{
    return rights == SECURE_NEVER_ACCOUNT || rights == SECURE_ADM_ACCOUNT ||
           rights == SECURE_USER_ACCOUNT || rights == SECURE_ANYONE_ACCOUNT;
}
