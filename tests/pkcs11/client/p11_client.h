/* A small PKCS#11 client as applications are: it loads a module with dlopen,
 * finds C_GetFunctionList and calls everything through the list it gets. */
#ifndef KO_TEST_P11_CLIENT_H
#define KO_TEST_P11_CLIENT_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct P11Client {
    void *library;
    CK_FUNCTION_LIST_PTR functions;
    char error[256];
} P11Client;

/* 0 when the module is loaded and its function list fetched; otherwise -1
 * with the reason in error. */
int P11ClientLoad(P11Client *client, const char *path);
/* dlsym of any other export of the module (null when absent). */
void *P11ClientSymbol(P11Client *client, const char *name);
void P11ClientUnload(P11Client *client);

#ifdef __cplusplus
}
#endif

#endif
