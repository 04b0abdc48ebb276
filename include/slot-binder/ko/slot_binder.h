/* The binder of a process that does not carry the slot service
 * (libKoHostBridge, KoKeyManager): it loads libKoTokenCore, lets it fill the
 * process's slot function table, starts and stops its slot service and,
 * given a device-event callback, runs a monitor thread that delivers the
 * events. The XSlot* forwarders of ko/slot.h call through that table.
 * Linking this library instead of the slot library selects it. */
#pragma once
#include "ko/slot.h"

#ifndef KO_SLOT_BINDER_DLOPEN
#error "ko/slot_binder.h needs the ko_slot_binder library"
#endif

KO_BEGIN_DECLS

/* Loads the library at szLibPath on the first call (a failed load is not
 * tried again: later calls fail with 0xE0603FFF), runs its SlotLibInit for
 * the first user and, with a callback, registers it under u4CallbackIndex
 * and starts the monitor thread. Reference-counted. */
KO_API u32 XSlotLibInit(const char *szLibPath, u32 u4CallbackIndex,
                        PFN_SlotDevEventCallback pfnCallback);
/* Drops one reference; the last one stops the monitor thread, waits for the
 * forwarded calls of other threads, runs SlotLibFinal and unloads. */
KO_API u32 XSlotLibFinal(void);
/* Drops every reference the process still holds, as its users' last
 * XSlotLibFinal would: for the library that carries this binder when it is
 * unloaded. Stops at a failing one. */
void XSlotLibFinalAll(void);
/* The monitor thread's procedure. */
u32 ThreadMonitorProc(void *pCallback);

KO_END_DECLS
