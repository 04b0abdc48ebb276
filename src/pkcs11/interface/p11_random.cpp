/* Random data from the token, and the functions the module does not offer. */
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "session/sess_session.h"

namespace {

/* The dual-function updates: logged, refused. */
CK_RV Unsupported(const char *name, CK_SESSION_HANDLE hSession)
{
    P11_ENTER(name);
    P11_VALUE("hSession", hSession);
    P11_LEAVE(CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace

extern "C" {

// The seed and its length are not read, so a null seed or a zero length gives the same answer as
// real data. The handle is only compared with zero, and no lock is taken because nothing is done
// for the session.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    P11_ENTER("C_SeedRandom");
    P11_VALUE("hSession", hSession);
    // This test stands before the initialised check, so a zero handle gets
    // CKR_SESSION_HANDLE_INVALID even while the module is not initialised.
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11_LEAVE(CKR_OK); // the token's generator takes no seed
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    P11_ENTER("C_GenerateRandom");
    P11_VALUE("hSession", hSession);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    // A null buffer is refused even when ulRandomLen is 0; the success for zero bytes further down
    // needs a non-null pointer.
    if (!pRandomData)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // LockSession fills this from the handle, and PKLib_GetRandom addresses the token by it. If
    // the lock fails, the token is not asked and the lock's own error goes back to the caller.
    u64 slot = 0;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, nullptr);
    // No bytes asked is a success the token would refuse as a bad length.
    if (rv == CKR_OK && ulRandomLen)
        rv = PKLib_GetRandom(slot, pRandomData, ulRandomLen);
    P11_LEAVE(rv);
}

// Returns at once without the P11_ENTER frame that Unsupported uses, so the answer is the same
// whether or not the module is initialised. C_SetOperationState does likewise.
CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return Unsupported("C_DigestEncryptUpdate", hSession);
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return Unsupported("C_DecryptDigestUpdate", hSession);
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return Unsupported("C_SignEncryptUpdate", hSession);
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return Unsupported("C_DecryptVerifyUpdate", hSession);
}

} // extern "C"
