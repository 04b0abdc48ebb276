// Authentication blocks at a given time, for SafeCommunication and its tests.
#pragma once

#include <ko/base.h>

#include <ctime>

namespace ko_uiprotect {

bool BuildAuthBlockAt(const u8 *data, u32 length, u8 *out, u32 *outLength, time_t when);
bool VerifyAuthBlockAt(const u8 *block, u32 length, time_t now);

} // namespace ko_uiprotect
