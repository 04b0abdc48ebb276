// A PKCS#11 caller whose process exits while it signs, as applications do:
//   exit_signer <module> <private key id> <mode> <serial> <report fd>
// at-exit: an exit handler registered after C_Initialize, before the first
// signature, signs; the process exits with status kStatus from main.
// other-thread: the key holds the signature until its button is pressed;
// once it owes that answer, a second thread calls exit(kStatus) while the
// main thread is still in C_Sign. An exit handler that runs before the
// module's own presses the button; one registered before the module was
// loaded (so it runs after all of the module's) keeps the exit going until
// C_Sign has returned, so that the rest of the call always overlaps the
// exit. Each writes what C_Sign answered to the report descriptor.
// in-call: as other-thread, but the main thread itself exits, from a signal
// handler that interrupts its C_Sign (the call, holding the module's lock,
// never returns); in-call-beside: the second thread then calls into the
// module too, where it waits for that lock or is refused. Nothing reports.
// The logged-in session and the module are left to the exit.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "p11_client.h"
#include "simkey_client.h"

namespace {

constexpr int kStatus = 42;
constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x10004;

CK_FUNCTION_LIST_PTR g_p11 = nullptr;
CK_SESSION_HANDLE g_session = 0;
CK_OBJECT_HANDLE g_key = 0;
int g_report = -1;
std::string g_serial;
int g_signed[2] = {-1, -1}; // C_Sign's result, from the main thread to the last handler

CK_RV Sign(CK_ULONG *length)
{
    CK_MECHANISM m = {kSm2Sm3, nullptr, 0};
    CK_RV rv = g_p11->C_SignInit(g_session, &m, g_key);
    if (rv != CKR_OK)
        return rv;
    static const CK_BYTE kData[] = "signed while the process exits";
    CK_BYTE sig[128];
    *length = sizeof sig;
    return g_p11->C_Sign(g_session, const_cast<CK_BYTE *>(kData), sizeof kData, sig, length);
}

void SignAtExit()
{
    if (!g_key)
        return;
    CK_ULONG n = 0;
    const CK_RV rv = Sign(&n);
    dprintf(g_report, "C_Sign at exit: 0x%lx, %s\n", rv,
            rv == CKR_OK && n > 0 ? "a signature" : "nothing");
}

bool Card(const std::string &command, char *reply = nullptr, size_t size = 0)
{
    const char *socket = getenv("SIMKEY_SOCKET");
    return socket && simkey_command(socket, command.c_str(), reply, size) == 0;
}

void PressAtExit() { Card("press serial=" + g_serial); }

void ReportInFlight()
{
    CK_RV rv = 0;
    if (read(g_signed[0], &rv, sizeof rv) == sizeof rv)
        dprintf(g_report, "C_Sign in flight at exit: 0x%lx\n", rv);
}

// Once the key owes the signature, the main thread is inside C_Sign.
void WaitUntilOwed()
{
    char status[256];
    while (Card("status serial=" + g_serial, status, sizeof status) && !strstr(status, " owed=1")) {
    }
}

void *ExitDuringSign(void *)
{
    WaitUntilOwed();
    exit(kStatus);
}

pthread_t g_main;
bool g_beside = false;

void ExitOnSignal(int) { exit(kStatus); }

void *SignalDuringSign(void *)
{
    WaitUntilOwed();
    pthread_kill(g_main, SIGUSR1);
    if (g_beside) {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        g_p11->C_GetSlotList(CK_TRUE, &slot, &count);
    }
    for (;;)
        pause(); // the exit ends the process
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    const std::string keyId = argv[2], mode = argv[3];
    g_serial = argv[4];
    g_report = atoi(argv[5]);
    const bool inCall = mode == "in-call" || mode == "in-call-beside";
    const bool otherThread = mode == "other-thread" || inCall;
    g_beside = mode == "in-call-beside";
    if (otherThread && !inCall) {
        if (pipe(g_signed) != 0)
            return 3;
        atexit(ReportInFlight);
    }
    P11Client client;
    if (P11ClientLoad(&client, argv[1]) != 0 || client.functions->C_Initialize(nullptr) != CKR_OK)
        return 3;
    g_p11 = client.functions;
    if (!otherThread)
        atexit(SignAtExit); // before anything of the module's first use of OpenSSL
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    static const char kPin[] = "12345678";
    if (g_p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
        g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) != CKR_OK ||
        g_p11->C_Login(g_session, CKU_USER, (CK_UTF8CHAR_PTR)kPin, strlen(kPin)) != CKR_OK)
        return 4;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_ID, const_cast<char *>(keyId.data()), keyId.size()}};
    count = 0;
    if (g_p11->C_FindObjectsInit(g_session, find, 2) != CKR_OK ||
        g_p11->C_FindObjects(g_session, &g_key, 1, &count) != CKR_OK || count != 1 ||
        g_p11->C_FindObjectsFinal(g_session) != CKR_OK)
        return 5;
    if (!otherThread)
        return kStatus;
    atexit(PressAtExit);
    g_main = pthread_self();
    signal(SIGUSR1, ExitOnSignal);
    pthread_t exiting;
    if (pthread_create(&exiting, nullptr, inCall ? SignalDuringSign : ExitDuringSign, nullptr) != 0)
        return 6;
    CK_ULONG n = 0;
    const CK_RV rv = Sign(&n);
    if (write(g_signed[1], &rv, sizeof rv) != sizeof rv)
        _exit(7);
    for (;;)
        pause(); // the exit ends the process
}
