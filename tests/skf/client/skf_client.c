/*
 * Loads a shared library and fills a table of its SKF_ functions by name, one lookup per entry of
 * the header's list. A missing name does not stop the lookups: they run on, so resolved counts
 * what was found while error keeps the first miss. A load that fails this way leaves the library
 * open, so SkfClientUnload is still needed.
 */
#include "skf_client.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int SkfClientLoad(SkfClient *client, const char *path)
{
    memset(client, 0, sizeof *client);
    client->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!client->library) {
        snprintf(client->error, sizeof client->error, "dlopen: %s", dlerror());
        return -1;
    }
#define SKF_CLIENT_RESOLVE(n)                                                                      \
    client->api.n = (__typeof__(client->api.n))dlsym(client->library, "SKF_" #n);                  \
    if (client->api.n)                                                                             \
        ++client->resolved;                                                                        \
    else if (!client->error[0])                                                                    \
        snprintf(client->error, sizeof client->error, "no SKF_%s", #n);
    SKF_CLIENT_FUNCTIONS(SKF_CLIENT_RESOLVE)
#undef SKF_CLIENT_RESOLVE
    return client->error[0] ? -1 : 0;
}

void *SkfClientSymbol(SkfClient *client, const char *name)
{
    return client->library ? dlsym(client->library, name) : NULL;
}

void SkfClientUnload(SkfClient *client)
{
    if (client->library)
        dlclose(client->library);
    client->library = NULL;
    /* Clears the pointers into the closed library; resolved and error keep their values. */
    memset(&client->api, 0, sizeof client->api);
}
