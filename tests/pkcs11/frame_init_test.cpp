// Library start and stop: the C_Initialize argument matrix, C_Finalize, the
// function list and the functions that are never parallel.
#include "p11_fixture.h"

namespace {

using p11test::P11Test;

int g_callbackCalls = 0;
CK_RV CreateMutexCb(CK_VOID_PTR_PTR m)
{
    ++g_callbackCalls;
    *m = nullptr;
    return CKR_OK;
}
CK_RV OtherMutexCb(CK_VOID_PTR)
{
    ++g_callbackCalls;
    return CKR_OK;
}

struct InitCase {
    const char *name;
    bool withArgs;
    unsigned callbacks; // bit 0 create, 1 destroy, 2 lock, 3 unlock
    CK_FLAGS flags;
    bool reserved;
    CK_RV want;
};

// NSS passes CKF_LIBRARY_CANT_CREATE_OS_THREADS with CKF_OS_LOCKING_OK; the
// module starts no thread, so every form without a fault is accepted.
const InitCase kInitCases[] = {
    {"null", false, 0, 0, false, CKR_OK},
    {"no flags", true, 0, 0, false, CKR_OK},
    {"os locking", true, 0, CKF_OS_LOCKING_OK, false, CKR_OK},
    {"no os threads", true, 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS, false, CKR_OK},
    {"nss", true, 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, false, CKR_OK},
    {"all callbacks", true, 0xF, 0, false, CKR_OK},
    {"all callbacks, os locking", true, 0xF, CKF_OS_LOCKING_OK, false, CKR_OK},
    {"create and destroy only", true, 0x3, 0, false, CKR_ARGUMENTS_BAD},
    {"lock only", true, 0x4, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
    {"all but unlock", true, 0x7, 0, false, CKR_ARGUMENTS_BAD},
    {"reserved set", true, 0, 0, true, CKR_ARGUMENTS_BAD},
    {"reserved set, all callbacks", true, 0xF, 0, true, CKR_ARGUMENTS_BAD},
};

TEST_F(P11Test, InitializeArgumentMatrix)
{
    fake::AddKey(fake::Key{});
    int dummy = 0;
    for (const InitCase &c : kInitCases) {
        SCOPED_TRACE(c.name);
        fake::S().calls.clear();
        g_callbackCalls = 0;
        CK_C_INITIALIZE_ARGS args{};
        args.CreateMutex = (c.callbacks & 1) ? CreateMutexCb : nullptr;
        args.DestroyMutex = (c.callbacks & 2) ? OtherMutexCb : nullptr;
        args.LockMutex = (c.callbacks & 4) ? OtherMutexCb : nullptr;
        args.UnlockMutex = (c.callbacks & 8) ? OtherMutexCb : nullptr;
        args.flags = c.flags;
        args.pReserved = c.reserved ? &dummy : nullptr;
        EXPECT_EQ(C_Initialize(c.withArgs ? &args : nullptr), c.want);
        EXPECT_EQ(P11IsInitialized(), c.want == CKR_OK);
        EXPECT_EQ(g_callbackCalls, 0) << "the application's mutex callbacks are never used";
        if (c.want == CKR_OK) {
            CK_INFO info;
            EXPECT_EQ(C_GetInfo(&info), CKR_OK);
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        } else {
            // A refused call reached nothing: no binding, no slot call.
            EXPECT_TRUE(fake::S().calls.empty());
            EXPECT_EQ(fake::S().libRefs, 0);
        }
    }
}

TEST_F(P11Test, InitializeFinalizeSequences)
{
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    Start();
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    const CK_SESSION_HANDLE h = Open();
    int dummy = 0;
    EXPECT_EQ(C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(P11IsInitialized());
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fake::S().libRefs, 0);
    EXPECT_EQ(C_GetSessionInfo(h, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Again after finalising: the old session is gone.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11Test, InitializeFailingSlotServiceLeavesNothingBound)
{
    fake::AddKey(fake::Key{});
    // The binding itself, then the first slot listing.
    for (long step : {1L, 2L}) {
        SCOPED_TRACE(step);
        fake::FailAt(step);
        EXPECT_EQ(C_Initialize(nullptr), CKR_FUNCTION_FAILED);
        EXPECT_FALSE(P11IsInitialized());
        EXPECT_EQ(fake::S().libRefs, 0);
    }
    fake::FailAt(0);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
}

TEST_F(P11Test, FunctionListBeforeInitialize)
{
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    EXPECT_EQ(list->C_Initialize, &C_Initialize);
    EXPECT_EQ(list->C_Login, &C_Login);
    EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
    // 68 entries after the version, none empty.
    static_assert(sizeof(CK_FUNCTION_LIST) == 8 + 68 * sizeof(void *), "68 entry points");
    const auto *entries = reinterpret_cast<void *const *>(&list->C_Initialize);
    for (int i = 0; i < 68; ++i)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

TEST_F(P11Test, NeverParallelAndNotSupported)
{
    // Whatever the arguments and the library state.
    EXPECT_EQ(C_GetFunctionStatus(0), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_CancelFunction(0x12345), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    Start();
    const CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_DigestEncryptUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_SetOperationState(h, nullptr, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(P11Test, GetInfoDescribesTheLibrary)
{
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    Start();
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 2);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(std::string((char *)info.manufacturerID, 32), "Vorelin" + std::string(25, ' '));
    EXPECT_EQ(std::string((char *)info.libraryDescription, 32),
              "Vorelin PKCS11 library" + std::string(10, ' '));
}

} // namespace
