// A fresh process's first listings, as a threaded application makes them:
//   first_listers <module> <threads> <keys>
// loads the module, C_Initialize, then every thread at once lists the slots
// with a token (C_GetSlotList(TRUE)) and asks each for its token
// information; joins them and finalises. Prints one line per failure, and
// exits 0 when there was none.
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p11_client.h"

namespace {

std::mutex g_printLock;

void Fault(const char *what, CK_ULONG a, CK_ULONG b)
{
    std::lock_guard<std::mutex> hold(g_printLock);
    printf("%s %lX %lX\n", what, a, b);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    P11Client client{};
    if (P11ClientLoad(&client, argv[1]) != 0) {
        printf("load: %s\n", client.error);
        return 1;
    }
    CK_FUNCTION_LIST_PTR f = client.functions;
    const int threads = atoi(argv[2]);
    const CK_ULONG keys = strtoul(argv[3], nullptr, 10);
    if (CK_RV rv = f->C_Initialize(nullptr)) {
        Fault("C_Initialize", rv, 0);
        return 1;
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> listers;
    for (int i = 0; i < threads; ++i) {
        listers.emplace_back([&] {
            CK_SLOT_ID slots[32];
            CK_ULONG n = 32;
            if (CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &n)) {
                Fault("C_GetSlotList", rv, 0);
                failed = true;
                return;
            }
            if (n != keys) {
                Fault("slots listed", n, keys);
                failed = true;
            }
            for (CK_ULONG s = 0; s < n; ++s) {
                CK_TOKEN_INFO info;
                if (CK_RV rv = f->C_GetTokenInfo(slots[s], &info)) {
                    Fault("C_GetTokenInfo", slots[s], rv);
                    failed = true;
                }
            }
        });
    }
    for (std::thread &t : listers)
        t.join();
    if (CK_RV rv = f->C_Finalize(nullptr)) {
        Fault("C_Finalize", rv, 0);
        return 1;
    }
    return failed ? 1 : 0;
}
