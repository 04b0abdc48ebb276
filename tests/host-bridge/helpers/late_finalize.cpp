// A PKCS#11 caller that starts the module and leaves its finalisation to an
// exit handler registered before the module was loaded, as OpenSSL's engine
// does: that handler runs after the module's own exit handlers and the
// destruction of its objects. It writes what it saw to the given descriptor.
//   late_finalize <module> <report descriptor>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

CK_FUNCTION_LIST_PTR g_p11 = nullptr;
int g_report = -1;

void FinalizeLate()
{
    if (g_p11)
        dprintf(g_report, "C_Finalize at exit: 0x%lx\n", g_p11->C_Finalize(nullptr));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    g_report = atoi(argv[2]);
    atexit(FinalizeLate);
    void *module = dlopen(argv[1], RTLD_NOW);
    auto getList = module ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
                                dlsym(module, "C_GetFunctionList"))
                          : nullptr;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK || p11->C_Initialize(nullptr) != CKR_OK)
        return 3;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 4;
    dprintf(g_report, "initialized; ");
    g_p11 = p11;
    return 0; // the session and the module left to the exit
}
