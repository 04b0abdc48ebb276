/* The frame of every C_* call: log lines, locks and the one translation of
 * slot-service results into CKR values. */
#include <stdio.h>

#include "global/p11_global.h"
#include "ko/platform_pkcs.h"
#include "ko/runtime.h"
#include "session/sess_session.h"

namespace {

/* CKR values of the standard (2.20, without 0x200) and three vendor values,
 * which pass unchanged. */
struct Range {
    // Both ends are included, so a single value is written twice, as in {0x54, 0x54}.
    u64 lo, hi;
};
constexpr Range kPassThrough[] = {
    {0x0, 0x3},
    {0x5, 0xA},
    {0x10, 0x13},
    {0x20, 0x21},
    {0x30, 0x32},
    {0x40, 0x41},
    {0x50, 0x51},
    {0x54, 0x54},
    {0x60, 0x60},
    {0x62, 0x6A},
    {0x70, 0x71},
    {0x82, 0x82},
    {0x90, 0x91},
    {0xA0, 0xA4},
    {0xB0, 0xB1},
    {0xB3, 0xB8},
    {0xC0, 0xC1},
    {0xD0, 0xD1},
    {0xE0, 0xE2},
    {0xF0, 0xF2},
    {0x100, 0x105},
    {0x110, 0x110},
    {0x112, 0x115},
    {0x120, 0x121},
    {0x130, 0x130},
    {0x150, 0x150},
    {0x160, 0x160},
    {0x170, 0x170},
    {0x180, 0x180},
    {0x190, 0x191},
    {0x1A0, 0x1A1},
    {0x80000000, 0x80000001},
    {0x80601C00, 0x80601C00},
};

/* Slot-service codes with a standard meaning. */
struct Translation {
    u64 code;
    CK_RV rv;
};
// Compared over all 64 bits. A slot-service code missing here still gets an answer from the family
// rule at the end of P11MapError.
constexpr Translation kTranslations[] = {
    {KO_R_PKCS_CHANGE_PIN, KO_CKR_CHANGE_PIN},
    {0xE0600002, CKR_HOST_MEMORY},
    {0xE0601003, CKR_HOST_MEMORY},
    {0xE0600005, CKR_BUFFER_TOO_SMALL},
    {0xE0602002, CKR_BUFFER_TOO_SMALL},
    // An SM2 ciphertext of a length no command of the key's card carries.
    {0xE0602003, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {0xE0600010, CKR_TOKEN_NOT_PRESENT},
    {0xE0601002, CKR_SLOT_ID_INVALID},
    {0xE0603000, CKR_SLOT_ID_INVALID},
    {0xE0603007, CKR_CANCEL},
    {0xE060300D, CKR_USER_NOT_LOGGED_IN},
    {0xE0616982, CKR_USER_NOT_LOGGED_IN},
    {0xE060300E, CKR_SIGNATURE_INVALID},
    {0xE060300F, CKR_PIN_LOCKED},
    {0xE0616983, CKR_PIN_LOCKED},
    {0xE0603108, CKR_DEVICE_MEMORY},
};

// Meant for the raw code, since mapping drops the high half: 0xE0616982 >> 16 is 0xE061, but its
// mapped value no longer shows where it came from.
bool IsSlotServiceFailure(u64 code)
{
    const u64 high = code >> 16;
    return high == 0xE060 || high == 0xE061;
}

} // namespace

void P11LogError(const char *file, u32 line, const char *text)
{
    KoLogEx(KO_LOG_WARN, file, line, "Error: %s", text);
}

void P11LogErrorNumber(const char *file, u32 line, int number)
{
    KoLogEx(KO_LOG_WARN, file, line, "Error: %d", number);
}

void P11LogValue(const char *file, u32 line, const char *label, u64 value)
{
    // Only the low 32 bits are printed, so 0x1E0600002 would appear as 0xE0600002.
    KoLogEx(KO_LOG_INFO, file, line, "...........%s: 0x%08X", label, (unsigned)(u32)value);
}

// The first rule that matches wins: platform hook, pass-through ranges, exact translations, code
// families, and last the code itself.
CK_RV P11MapError(const char *function, u64 code)
{
    const PlatformPkcsHooksTag &hooks = *PlatformPkcsGetHooks();
    if (hooks.pfnMapError) {
        u32 mapped = 0x80000000u;
        // The hook sees only the low 32 bits, and its output counts only when it returns 1;
        // otherwise the built-in rules decide.
        if (hooks.pfnMapError(function, (u32)code, &mapped) == 1)
            return mapped;
    }
    for (const Range &r : kPassThrough) {
        if (code >= r.lo && code <= r.hi)
            return code;
    }
    for (const Translation &t : kTranslations) {
        if (code == t.code)
            return t.rv;
    }
    const u64 high = code >> 16;
    if (high == 0xE060 || high == 0xE061 || high == 0x6060) {
        P11_VALUE("STD Error", code);
        // The low 16 bits survive for diagnosis: an unlisted 0xE0603FFF becomes KO_CKR_STD_ERROR |
        // 0x3FFF.
        return KO_CKR_STD_ERROR | (code & 0xFFFF);
    }
    P11_VALUE("Unknow Error", code);
    return code;
}

CK_RV P11MapPinError(P11Session *session, u64 code)
{
    // The mask ignores the last hex digit, so 0xE06163C0 to 0xE06163CF all match. It also clears
    // the upper 32 bits, hence the separate test that they are zero.
    if ((code & 0xFFFFFFF0u) == 0xE06163C0u && (code >> 32) == 0) {
        // The full code is kept in the session because CKR_PIN_INCORRECT loses its last digit.
        if (session)
            session->deviceError = code;
        return CKR_PIN_INCORRECT;
    }
    return code;
}

// Takes the library mutex first, then the slot lock if asked. On failure neither is held and both
// flags are false, so P11Unlock with those flags does nothing.
CK_RV P11Lock(bool withSlotLock, CK_SESSION_HANDLE session, bool *mutexHeld, bool *slotLockHeld,
              u64 *lockedSlot)
{
    *mutexHeld = false;
    *slotLockHeld = false;
    P11MutexLock();
    *mutexHeld = true;
    if (!withSlotLock)
        return CKR_OK;
    u64 slot = 0;
    CK_RV rv = SessFind(session, nullptr, &slot, nullptr);
    if (rv == CKR_OK) {
        // Reported before the lock is tried, so the caller learns the slot even if locking it
        // fails.
        if (lockedSlot)
            *lockedSlot = slot;
        rv = PKLib_LockSlot(slot);
    }
    if (rv != CKR_OK) {
        P11MutexUnlock();
        *mutexHeld = false;
        return rv;
    }
    *slotLockHeld = true;
    return CKR_OK;
}

void P11Unlock(u64 lockedSlot, bool mutexHeld, bool slotLockHeld)
{
    // Released in the reverse of the order P11Lock takes them.
    if (slotLockHeld)
        PKLib_UnlockSlot(lockedSlot);
    if (mutexHeld)
        P11MutexUnlock();
}

P11Entry::P11Entry(const char *file, u32 line, const char *name) : file_(file), name_(name)
{
    KoLogEx(KO_LOG_INFO, file, line, "++++++%s : start(hard)", name);
}

bool P11Entry::Initialized(u32 line) const
{
    if (P11IsInitialized())
        return true;
    KoLogEx(KO_LOG_WARN, file_, line, "Error: %s", "Library not initilized");
    return false;
}

CK_RV P11Entry::Lock(bool withSlotLock, CK_SESSION_HANDLE session, bool needInitialized)
{
    u64 slot = 0;
    const CK_RV rv = P11Lock(withSlotLock, session, &mutexHeld_, &slotLockHeld_, &slot);
    lockedSlot_ = slot;
    // Done before rv is checked, so a slot whose lock failed is watched too.
    if (slot && !watched_)
        Watch(slot, true);
    if (rv != CKR_OK)
        return rv;
    if (needInitialized && !P11IsInitialized()) { // finalised while this call waited
        // Releases everything here; the Unlock in Leave then finds both flags false and does
        // nothing.
        Unlock();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return CKR_OK;
}

CK_RV P11Entry::LockSlot(CK_SLOT_ID slotId, P11SlotEntry **entry, u64 *slotIndex,
                         bool needInitialized)
{
    // Takes the mutex only, so the session handle 0 is never looked up. If the slot id is then
    // refused, the mutex stays held until Leave.
    const CK_RV rv = Lock(false, 0, needInitialized);
    return rv != CKR_OK ? rv : P11GetSlotEntry(slotId, entry, slotIndex);
}

CK_RV P11Entry::LockSession(CK_SESSION_HANDLE handle, bool withSlotLock, P11SlotEntry **entry,
                            u64 *slotId, P11Session **session)
{
    CK_RV rv = Lock(withSlotLock, handle);
    if (rv != CKR_OK)
        return rv;
    u64 slot = 0;
    // Lock may already have looked the session up, but only for its slot; this fetches the entry
    // and session under the mutex. A failure here leaves the locks for Leave to release.
    if ((rv = SessFind(handle, entry, &slot, session)) != CKR_OK)
        return rv;
    Watch(slot, true);
    if (slotId)
        *slotId = slot;
    return CKR_OK;
}

// For a call that already holds the mutex through Lock but no slot lock: only one locked slot is
// remembered, and Unlock releases just that one.
CK_RV P11Entry::AddSlotLock(u64 slotId)
{
    const CK_RV rv = PKLib_LockSlot(slotId);
    if (rv != CKR_OK)
        return rv;
    slotLockHeld_ = true;
    lockedSlot_ = slotId;
    return CKR_OK;
}

void P11Entry::Unlock()
{
    P11Unlock(lockedSlot_, mutexHeld_, slotLockHeld_);
    mutexHeld_ = slotLockHeld_ = false;
    lockedSlot_ = 0;
}

CK_RV P11Entry::Leave(CK_RV rv, u32 line)
{
    // Locks go first, so the mapping hook and the slot query below run without them.
    Unlock();
    CK_RV mapped = P11MapError(name_, rv);
    // A failure from the slot service is replaced by removedRv_ if the watched slot no longer
    // lists a key. The raw rv is tested, and the slots are listed only after the cheaper
    // conditions hold.
    if (mapped != CKR_OK && watched_ && IsSlotServiceFailure(rv) && P11IsInitialized() &&
        P11SlotGone(watched_))
        mapped = removedRv_;
    // A call the exit let go (a button or dialog it waited for) failed
    // because the module ended.
    if (mapped != CKR_OK && KoCommonLibEnded())
        mapped = CKR_CRYPTOKI_NOT_INITIALIZED;
    if (mapped == CKR_OK)
        KoLogEx(KO_LOG_INFO, file_, line, "------%s : end (OK)", name_);
    else
        KoLogEx(KO_LOG_WARN, file_, line, "------%s : end (err=0x%08X)", name_, (unsigned)mapped);
    return mapped;
}
