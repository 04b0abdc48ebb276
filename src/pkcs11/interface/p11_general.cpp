/* Library start and stop, the function list and the library information. */
#include <string.h>

#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"

namespace {

// Brings the module up and down, hands callers the table of entry points, and reports the
// library's identity. C_GetFunctionList works on its own and checks no state, so a caller can
// fetch the table first and call C_Initialize through it. C_Initialize creates the mutex, sets up
// the library and raises the initialized flag last; C_Finalize clears that flag first and then
// releases in reverse order. The flag is what C_Finalize and C_GetInfo test before doing work.
CK_FUNCTION_LIST g_functionList;

// The initializer is positional, so the entries must keep the exact member order of
// CK_FUNCTION_LIST. Neighbours with the same signature, such as C_GetFunctionStatus and
// C_CancelFunction, could be swapped without a compile error and callers would then reach the
// wrong function.
void FillFunctionList(CK_FUNCTION_LIST *list)
{
    *list = CK_FUNCTION_LIST{
        {2, 20},
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        C_EncryptInit,
        C_Encrypt,
        C_EncryptUpdate,
        C_EncryptFinal,
        C_DecryptInit,
        C_Decrypt,
        C_DecryptUpdate,
        C_DecryptFinal,
        C_DigestInit,
        C_Digest,
        C_DigestUpdate,
        C_DigestKey,
        C_DigestFinal,
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        C_DigestEncryptUpdate,
        C_DecryptDigestUpdate,
        C_SignEncryptUpdate,
        C_DecryptVerifyUpdate,
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        C_GetFunctionStatus,
        C_CancelFunction,
        C_WaitForSlotEvent,
    };
}

/* The four mutex callbacks are all given or none. */
bool MutexCallbacksPartial(const CK_C_INITIALIZE_ARGS *args)
{
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    // With three callbacks given this is true and the call is refused; with none or all four it is
    // false.
    return given != 0 && given != 4;
}

} // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    P11_ENTER("C_Initialize");
    // This first look is taken without the mutex, which may not exist yet; the check is repeated
    // once the lock is held.
    if (P11IsInitialized()) {
        P11_ERROR("Library already initialized");
        P11_LEAVE(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    }
    // The arguments first: a refused call leaves nothing behind.
    if (pInitArgs) {
        const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);
        if (args->pReserved) {
            P11_ERROR("Reserved param must be 0");
            P11_LEAVE(CKR_ARGUMENTS_BAD);
        }
        if (MutexCallbacksPartial(args)) {
            P11_ERROR("Mutex functions not complete");
            P11_LEAVE(CKR_ARGUMENTS_BAD);
        }
        // The module starts no thread of its own, so it works as well for a
        // caller whose threads it may not create (NSS asks this way).
        if (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Can't create OS threads.... This is OK");
        // Callbacks and CKF_OS_LOCKING_OK: the module's own locking serves.
    }
    // The mutex has to exist before it can be locked, and its own error code goes back to the
    // caller unchanged.
    const CK_RV created = P11MutexCreate();
    if (created != CKR_OK)
        P11_LEAVE(created);
    P11MutexLock();
    CK_RV rv = CKR_OK;
    if (P11IsInitialized()) { // another thread won the race
        P11_ERROR("Library already initialized");
        rv = CKR_CRYPTOKI_ALREADY_INITIALIZED;
    } else if (P11LibInit() != CKR_OK) {
        // Whatever code P11LibInit fails with, the caller sees CKR_FUNCTION_FAILED, and the
        // initialized flag stays clear.
        rv = CKR_FUNCTION_FAILED;
    } else {
        // The callback is registered before the flag is raised, so it is in place by the time
        // other calls find the library initialized.
        PKLib_RegSlotEvent(SlotEventCallback);
        P11SetInitialized(true);
    }
    P11MutexUnlock();
    P11_LEAVE(rv);
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    P11_ENTER("C_Finalize");
    // State is tested before the argument: a non-null pReserved on a library that is down gives
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pReserved) {
        P11_ERROR("Reserved param must be 0");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    // Calls in progress end first; calls after this see the library down.
    P11MutexLock();
    // Reading and clearing the flag under one lock lets just one of two racing calls see true and
    // go on to the release; the other leaves with CKR_CRYPTOKI_NOT_INITIALIZED.
    const bool wasUp = P11IsInitialized();
    P11SetInitialized(false);
    P11MutexUnlock();
    if (!wasUp)
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // A waiter sees the cleared bit within its period and leaves before any
    // state it might touch is released.
    if (P11WaiterState.load() != P11_WAITER_NONE) {
        for (int i = 0; i < 100 && P11WaiterState.load() != P11_WAITER_LEFT; ++i)
            KoOsSleep(50);
        P11WaiterState.store(P11_WAITER_NONE);
    }
    P11LibRelease();
    P11MutexDestroy();
    P11_LEAVE(CKR_OK);
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    P11_ENTER("C_GetFunctionList");
    if (!ppFunctionList)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    // The table is static, so the returned pointer stays valid after the call, and refilling it
    // writes the same values each time.
    FillFunctionList(&g_functionList);
    *ppFunctionList = &g_functionList;
    P11_LEAVE(CKR_OK);
}

// Answers the same with the library up or down, and the session handle is not looked at.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    P11_ENTER("C_GetInfo");
    if (!pInfo) {
        P11_ERROR("Argument error");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_RV rv = p11_.Lock(false);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    PKLibLibInfo info;
    // Zeroed first so that a field PKLib_GetLibInfo leaves alone reads as zero.
    memset(&info, 0, sizeof info);
    rv = PKLib_GetLibInfo(&info);
    if (rv == CKR_OK) {
        // Must agree with the version at the head of the function list. The caller's structure is
        // written only on success.
        pInfo->cryptokiVersion = {2, 20};
        // Copies the full fixed width of the destination, not up to a terminator, so the source
        // field must be at least as wide.
        memcpy(pInfo->manufacturerID, info.manufacturerID, sizeof pInfo->manufacturerID);
        pInfo->flags = 0;
        memcpy(pInfo->libraryDescription, info.libraryDescription,
               sizeof pInfo->libraryDescription);
        pInfo->libraryVersion = {info.versionMajor, info.versionMinor};
    }
    P11_LEAVE(rv);
}

} // extern "C"
