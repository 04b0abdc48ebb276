/* The platform record built from a given record area: GetPlatCfg's work
 * without the process-wide copy, so that any table can be checked. */
#pragma once
#include "ko/slot_config.h"

/* Fills rec from the records in the given system language; the store's
 * error on the first item that cannot be read. */
u32 KoPlatCfgBuild(const u8 *records, u32 length, u32 language, BlkPlatCfgTag *rec);
