/* The key manager calls the slot service of libKoTokenCore under the slot
 * API's own names (declared in ko/slot_ops.h); each forwards to the XSlot*
 * forwarder of the same name over the binder's slot function table (the
 * older forms map onto the newer operations). Before
 * SlotLibInitA succeeded every call fails with 0xE060001D. */
#pragma once

#include "ko/slot_ops.h"

KO_BEGIN_DECLS

/* Loads the library at path through the binder with the callback as device
 * event callback index 4 and starts the monitor thread; on failure index 4
 * is cleared again. */
u32 SlotLibInitA(const char *szPath, PFN_SlotDevEventCallback pfnCallback);
/* Why the calling thread's last SlotUi* call failed with 0xE060300A
 * (KO_UI_FAIL_*, ko/ui_block.h). */
u32 SlotUiLastFailure(void);

KO_END_DECLS
