/* The token and its PINs: initialisation, the user PIN set by the SO, PIN
 * changes and the label. */
#include <stdlib.h>
#include <string.h>

#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "session/sess_session.h"

namespace {

// Small enough for one byte, so the masks with 0xFF in C_InitPIN and C_SetPIN lose nothing of a
// length that was checked against it.
constexpr CK_ULONG kMaxPinLen = 32;

} // namespace

extern "C" {

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel)
{
    P11_ENTER("C_InitToken");
    P11_VALUE("slotID", slotID);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (slotID == 0 || slotID > P11_SLOT_COUNT)
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    p11_.Watch(slotID);
    CK_RV rv = p11_.LockSlot(slotID);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    PKLibInitTokenArgs args;
    // Zeroed so that an absent PIN reaches the service as a null pointer with length 0, and an
    // absent label as zero bytes.
    memset(&args, 0, sizeof args);
    if (pPin) {
        // At least one byte is requested because malloc(0) may return null, which would be taken
        // for a lack of memory. The copy belongs to this function, which releases it below.
        args.pSoPin = static_cast<u8 *>(malloc(ulPinLen ? ulPinLen : 1));
        if (!args.pSoPin)
            P11_LEAVE(CKR_HOST_MEMORY);
        if (ulPinLen)
            memcpy(args.pSoPin, pPin, ulPinLen);
        args.u1SoPinLen = static_cast<u8>(ulPinLen);
    }
    // As many bytes as the label field has are read, without looking for a NUL: PKCS#11 labels are
    // blank-padded to a fixed width, so the caller must supply all of it.
    if (pLabel)
        memcpy(args.label, pLabel, sizeof args.label);
    rv = PKLib_InitToken(slotID, &args);
    // The PIN copy is wiped before it is freed, whether or not the initialisation succeeded.
    if (args.pSoPin) {
        KoMemSafeClear(args.pSoPin, static_cast<u32>(ulPinLen));
        free(args.pSoPin);
    }
    P11_LEAVE(rv);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    P11_ENTER("C_InitPIN");
    P11_VALUE("hSession", hSession);
    if (ulPinLen == 0 || ulPinLen > kMaxPinLen || !pPin)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11SlotEntry *entry = nullptr;
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, &entry, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // Only the SO may set the user PIN. The session's state is tested first, then the login type
    // noted on the slot by C_Login.
    if (session->state != CKS_RW_SO_FUNCTIONS)
        P11_LEAVE(CKR_USER_NOT_LOGGED_IN);
    if (entry->loginUserType != CKU_SO)
        P11_LEAVE(CKR_USER_TYPE_INVALID);
    u8 soPin[64] = {};
    // Goes in as the room in soPin and comes back as the length of the cached PIN.
    u32 soLen = sizeof soPin;
    rv = SessGetCachedPin(entry, soPin, &soLen);
    // Without a cached SO PIN the token is not asked, and the error from the cache is what gets
    // mapped and returned.
    if (rv == CKR_OK)
        rv = PKLib_UnblockPin(slot, soPin, soLen & 0xFF, pPin, ulPinLen & 0xFF);
    // Wiped on success and failure alike; the early exits above happen before the SO PIN is in the
    // buffer.
    KoMemSafeClear(soPin, sizeof soPin);
    P11_LEAVE(P11MapPinError(session, rv));
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    P11_ENTER("C_SetPIN");
    P11_VALUE("hSession", hSession);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11SlotEntry *entry = nullptr;
    P11Session *session = nullptr;
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, &entry, &slot, &session);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    // A PIN change writes to the token, so both read-only states are refused. Public, user and SO
    // read/write sessions may go on.
    if (session->state == CKS_RO_PUBLIC_SESSION || session->state == CKS_RO_USER_FUNCTIONS) {
        P11_ERROR("Session read only");
        P11_LEAVE(CKR_SESSION_READ_ONLY);
    }
    // Only the upper bound is checked, for both PINs; a length of zero is passed on for
    // PKLib_UpdatePin to judge.
    if (ulOldLen > kMaxPinLen) {
        P11_ERROR("Old Pin related Params error");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    if (ulNewLen > kMaxPinLen) {
        P11_ERROR("New Pin related Params error");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    // A public read/write session changes the user PIN; a logged-in one the
    // PIN of whoever logged in.
    const u64 userType =
        session->state == CKS_RW_PUBLIC_SESSION ? static_cast<u64>(CKU_USER) : entry->loginUserType;
    rv = PKLib_UpdatePin(slot, userType, pOldPin, ulOldLen & 0xFF, pNewPin, ulNewLen & 0xFF);
    if (rv != CKR_OK)
        P11_ERROR("Update pin error");
    P11_LEAVE(P11MapPinError(session, rv));
}

// Works by slot and needs no session. The mode, the label and its length are not examined here but
// handed to PKLib_SetTokenInfo as they come.
CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG mode, CK_UTF8CHAR_PTR pLabel, CK_ULONG ulMaxLen)
{
    P11_ENTER("C_SetTokenInfo");
    P11_VALUE("slotID", slotID);
    if (slotID == 0 || slotID > P11_SLOT_COUNT)
        P11_LEAVE(CKR_SLOT_ID_INVALID);
    p11_.Watch(slotID);
    // No initialised check: before C_Initialize the slot service refuses.
    CK_RV rv = p11_.LockSlot(slotID, nullptr, nullptr, false);
    if (rv == CKR_OK)
        rv = PKLib_SetTokenInfo(slotID, mode, reinterpret_cast<const char *>(pLabel), ulMaxLen);
    P11_LEAVE(rv);
}

} // extern "C"
