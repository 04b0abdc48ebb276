/* Sessions and login. */
#include <stdlib.h>

#include "global/p11_global.h"
#include "ko/pklib.h"
#include "session/sess_session.h"

namespace {

// The limit fits in one byte, so the mask with 0xFF in C_Login cuts nothing off a length that has
// passed the check.
constexpr CK_ULONG kMaxPinLen = 32;

/* What ends with the last session of a slot: the login, the cached SO PIN
 * and the applications opened for it. */
void EndSlotUse(P11SlotEntry *entry, u64 slot)
{
    PKLibSessionEndNotify(slot, entry->loginUserType);
    SessClearCachedPin(entry);
    PKLib_CloseSlotApps(slot);
}

/* Refusal of a login that conflicts with the slot's sessions, or CKR_OK. */
CK_RV LoginConflict(const P11SlotEntry *entry, CK_USER_TYPE userType)
{
    // The numbers select a kind of session: 2 a user session, 1 an SO session and, further down, 4
    // a read-only one. The result codes returned here and in C_OpenSession follow that reading.
    const bool user = SessExistsWithState(entry, 2), so = SessExistsWithState(entry, 1);
    // The code tells the caller who is in the way. With the SO logged in, a CKU_USER login gets
    // CKR_USER_ANOTHER_ALREADY_LOGGED_IN, while an SO login gets CKR_USER_ALREADY_LOGGED_IN.
    if (userType == CKU_USER) {
        if (user)
            return CKR_USER_ALREADY_LOGGED_IN;
        if (so)
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return CKR_OK;
    }
    // From here on the rules are those of the SO, and they apply to whatever type is not CKU_USER.
    if (user)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (so)
        return CKR_USER_ALREADY_LOGGED_IN;
    // PKCS#11 has no read-only SO session, so an open read-only session blocks the SO login.
    // C_OpenSession keeps the same rule from the other side.
    if (SessExistsWithState(entry, 4))
        return CKR_SESSION_READ_ONLY_EXISTS;
    return CKR_OK;
}

} // namespace

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    P11_ENTER("C_OpenSession");
    P11_VALUE("slotID", slotID);
    P11_VALUE("flags", flags);
    P11_VALUE("pApplication", reinterpret_cast<uintptr_t>(pApplication));
    // PKCS#11 requires CKF_SERIAL_SESSION to be set in each call; its absence is reported before
    // the module state or the other arguments are looked at.
    if (!(flags & CKF_SERIAL_SESSION)) {
        P11_ERROR("Session parallel not supported");
        P11_LEAVE(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!phSession)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (slotID == 0 || slotID > P11_SLOT_COUNT)
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    P11SlotEntry *entry = nullptr;
    u64 slotIndex = 0;
    const CK_RV rv = p11_.LockSlot(slotID, &entry, &slotIndex);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    // The counterpart of the read-only test in LoginConflict: while the SO is logged in, only
    // read/write sessions may be opened.
    if (!readWrite && SessExistsWithState(entry, 1)) {
        P11_ERROR("Session R/W SO exist");
        P11_LEAVE(CKR_SESSION_READ_WRITE_SO_EXISTS);
    }
    bool so = false, user = false;
    // A login belongs to the slot and not to one session, so a new session has to start in the
    // state the others are already in.
    SessGetLoginState(entry, &so, &user);
    // Zeroed memory gives the fields that are not set below, such as deviceError, a defined start.
    // The session must be freed here on failure until SessAdd has put it on the entry's list.
    auto *session = static_cast<P11Session *>(calloc(1, sizeof(P11Session)));
    if (!session) {
        P11_ERROR("Host memory");
        P11_LEAVE(CKR_HOST_MEMORY);
    }
    // The SO branch needs no read-only variant, as such a request was turned away above. With the
    // user logged in and CKF_RW_SESSION given, the state becomes CKS_RW_USER_FUNCTIONS.
    if (user)
        session->state = readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else if (so)
        session->state = CKS_RW_SO_FUNCTIONS;
    else
        session->state = readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    session->pApplication = pApplication;
    session->notify = Notify;
    u64 number = 0;
    if (SessNewHandle(entry, &number) != CKR_OK) {
        free(session);
        P11_ERROR("Get new session handle error");
        P11_LEAVE(CKR_SESSION_COUNT);
    }
    // The handle carries the slot index above bit 15 and the session number below: index 2 and
    // number 5 give 0x20005. The two stay apart only while the number fits in 16 bits.
    session->handle = (slotIndex << 16) | number;
    session->entry = entry;
    session->flags = flags;
    // Handle, entry and flags are filled in first, so the session is complete by the time it can
    // be found on the list.
    if (SessAdd(entry, session) != CKR_OK) {
        free(session);
        P11_ERROR("Add session to list error");
        P11_LEAVE(CKR_HOST_MEMORY);
    }
    *phSession = session->handle;
    P11_VALUE("opened hSession", session->handle);
    P11_LEAVE(CKR_OK);
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    P11_ENTER("C_CloseSession");
    P11_VALUE("hSession", hSession);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_RV rv = p11_.Lock(false);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    P11SlotEntry *entry = nullptr;
    u64 slot = 0;
    // Lock was given no handle, so the session is looked up here, after the lock is held; entry
    // and slot both come from this search.
    if (SessFind(hSession, &entry, &slot, nullptr) != CKR_OK) {
        P11_ERROR("Get info from Session handle error");
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    }
    SessClose(entry, hSession);
    // An empty list means the last session has gone, and by PKCS#11 the login ends with it. While
    // other sessions remain, the login and the cached PIN stay.
    if (!entry->sessions)
        EndSlotUse(entry, slot);
    P11_LEAVE(CKR_OK);
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    P11_ENTER("C_CloseAllSessions");
    P11_VALUE("slotID", slotID);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (slotID == 0)
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    if (slotID > P11_SLOT_COUNT) {
        P11_ERROR("Get info from slotid error");
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    }
    P11SlotEntry *entry = nullptr;
    const CK_RV rv = p11_.LockSlot(slotID, &entry);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    SessCloseAll(entry);
    // Done even if the slot had no session open, unlike in C_CloseSession, where it depends on the
    // list having become empty.
    EndSlotUse(entry, slotID);
    P11_LEAVE(CKR_OK);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    P11_ENTER("C_GetSessionInfo");
    P11_VALUE("hSession", hSession);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pInfo)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    P11SlotEntry *entry = nullptr;
    P11Session *session = nullptr;
    const CK_RV rv = p11_.LockSession(hSession, true, &entry, nullptr, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // The state is the session's current one, which a login or logout through another session of
    // the slot may have changed since opening; the flags are those given to C_OpenSession.
    pInfo->slotID = entry->slotId;
    pInfo->state = session->state;
    pInfo->flags = session->flags;
    pInfo->ulDeviceError = session->deviceError;
    P11_LEAVE(CKR_OK);
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen)
{
    P11_ENTER("C_Login");
    P11_VALUE("hSession", hSession);
    P11_VALUE("user type", userType);
    P11_VALUE("pin len", ulPinLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (ulPinLen > kMaxPinLen) {
        P11_ERROR("Pin len error");
        return CKR_PIN_INVALID;
    }
    P11SlotEntry *entry = nullptr;
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, false, &entry, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    u32 pinType = 0;
    // An unknown user type ends the login here, before a PIN is tried. The pin type obtained is
    // what SessSetLoginState takes once the PIN has been verified.
    if ((rv = PKLibGetPinType(slot, userType, &pinType)) != CKR_OK) {
        P11_ERROR("User type error");
        P11_LEAVE(rv);
    }
    if (SessOperationActive(session))
        P11_LEAVE(CKR_FUNCTION_FAILED);
    // Conflicts are settled before PKLib_VerifyPin, so a login that could not take effect does not
    // put a PIN to the token.
    if ((rv = LoginConflict(entry, userType)) != CKR_OK)
        P11_LEAVE(rv);
    rv = PKLib_VerifyPin(slot, pPin, ulPinLen & 0xFF, userType);
    // The slot's login state changes only after a successful check; a wrong PIN leaves it as it
    // was.
    if (rv == CKR_OK) {
        // Kept on the slot entry because C_Logout, C_InitPIN and C_SetPIN later need to know who
        // logged in, whichever session they are called with.
        entry->loginUserType = userType;
        SessSetLoginState(entry, pinType, true);
        // C_InitPIN receives only the new user PIN, yet PKLib_UnblockPin wants the SO PIN as well.
        // It is therefore held on the entry until C_Logout or EndSlotUse clears it.
        if (userType == CKU_SO)
            SessCachePin(entry, pPin, ulPinLen); // InitPIN without it fails on its own
    }
    P11_LEAVE(P11MapPinError(session, rv));
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    P11_ENTER("C_Logout");
    P11_VALUE("hSession", hSession);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11SlotEntry *entry = nullptr;
    P11Session *session = nullptr;
    u64 slot = 0;
    const CK_RV rv = p11_.LockSession(hSession, true, &entry, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    if (SessOperationActive(session))
        P11_LEAVE(CKR_FUNCTION_FAILED);
    // Login is shared by the slot's sessions, so a session in the public state (3) shows that
    // nobody is logged in.
    if (SessExistsWithState(entry, 3))
        P11_LEAVE(CKR_USER_NOT_LOGGED_IN);
    PKLibSessionEndNotify(slot, entry->loginUserType);
    SessClearCachedPin(entry);
    SessSetLoginState(entry, entry->loginUserType, false);
    // Under PKCS#11 private objects are not accessible after a logout, so what the slot's sessions
    // hold of them goes too, although the sessions themselves stay open.
    SessDropPrivateObjects(entry);
    P11_LEAVE(CKR_OK);
}

} // extern "C"
