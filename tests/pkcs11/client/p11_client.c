/*
 * Opens a PKCS#11 module, takes its function list through C_GetFunctionList and closes it again,
 * with the handle, the list and the error text kept in the caller's struct. A load that fails
 * after dlopen unloads again, which nulls both pointers but leaves the error text to read.
 */
#include "p11_client.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int P11ClientLoad(P11Client *client, const char *path)
{
    memset(client, 0, sizeof *client);
    client->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!client->library) {
        snprintf(client->error, sizeof client->error, "dlopen: %s", dlerror());
        return -1;
    }
    CK_C_GetFunctionList getList =
        (CK_C_GetFunctionList)dlsym(client->library, "C_GetFunctionList");
    if (!getList) {
        snprintf(client->error, sizeof client->error, "no C_GetFunctionList");
        P11ClientUnload(client);
        return -1;
    }
    const CK_RV rv = getList(&client->functions);
    /* CKR_OK with a null list fails too, so functions is non-null after a return of 0. */
    if (rv != CKR_OK || !client->functions) {
        snprintf(client->error, sizeof client->error, "C_GetFunctionList: 0x%lX", rv);
        P11ClientUnload(client);
        return -1;
    }
    return 0;
}

void *P11ClientSymbol(P11Client *client, const char *name)
{
    return client->library ? dlsym(client->library, name) : NULL;
}

void P11ClientUnload(P11Client *client)
{
    if (client->library)
        dlclose(client->library);
    client->library = NULL;
    client->functions = NULL;
}
