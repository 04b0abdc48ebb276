/* The applications PKLib opened on GM tokens, cached by token serial and
 * application name, and the application-information list. */
#pragma once

#include "ko/base.h"

namespace ko::pklib {

u32 AppListsCreate();
/* Closes every cached application and releases both lists. */
void AppListsRelease();

} // namespace ko::pklib
