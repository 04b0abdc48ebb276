/* The session-key operations' own routine: the wrapping-key check that the
 * create and export share. */
#pragma once
#include "ko/slot.h"

KO_BEGIN_DECLS

/* Algorithm known; a wrapping key of a usable kind and size, or none for a
 * create that exports nothing; an output that can hold the wrapped key. */
u32 SlotSKeyCheckArgs(u32 u4SymmAlgId, u32 u4Create, const BlkPubKeyTag *pblkKey, const u8 *pu1Out,
                      const u32 *pu4OutLen);

KO_END_DECLS
