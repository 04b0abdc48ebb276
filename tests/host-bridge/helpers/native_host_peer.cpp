// A native-messaging host made of the deliverable's helpers, as a browser
// would start one: frames in on standard input, each request handed to the
// JSON command host, its reply out as a frame (or, with --blocks, as the
// blocks of its result). A refused frame is answered with its code.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ko/host_bridge.h"

namespace {

template <class F>
F Get(void *lib, const char *name)
{
    F fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!fn) {
        fprintf(stderr, "missing %s\n", name);
        exit(2);
    }
    return fn;
}

} // namespace

int main(int argc, char **argv)
{
    const bool blocks = argc > 1 && strcmp(argv[1], "--blocks") == 0;
    void *lib = dlopen(KO_HOST_BRIDGE_LIB, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const auto recv = Get<decltype(&PlatformRecvMsg)>(lib, "PlatformRecvMsg");
    const auto send = Get<decltype(&CustomSendMsg)>(lib, "CustomSendMsg");
    const auto sendData = Get<decltype(&PlatformSendData)>(lib, "PlatformSendData");
    const auto in = Get<decltype(&KoStdDataStreamIn)>(lib, "KoStdDataStreamIn");
    const auto out = Get<decltype(&KoStdDataStreamOut)>(lib, "KoStdDataStreamOut");
    const auto load = Get<decltype(&KoJsonLoadFromMemory)>(lib, "KoJsonLoadFromMemory");
    const auto get = Get<decltype(&KoJsonGetAttrString)>(lib, "KoJsonGetAttrString");
    const auto release = Get<decltype(&KoJsonFree)>(lib, "KoJsonFree");
    const auto memFree = Get<void (*)(void **)>(lib, "KoMemFree");
    const auto ctrlRelease = Get<u32 (*)()>(lib, "KoCtrlRelease");
    for (;;) {
        unsigned char header[4];
        if (fread(header, 1, 4, stdin) != 4) {
            ctrlRelease(); // the slot service stops before the process ends
            return 0;
        }
        const u32 length = header[0] | header[1] << 8 | header[2] << 16 | (u32)header[3] << 24;
        char *message = nullptr;
        const u32 rv = recv(length, &message);
        if (rv != 0) {
            char text[64];
            snprintf(text, sizeof text, "{\"StringResult\":\"%08X\",\"TabID\":\"\",\"Type\":\"\"}",
                     rv);
            send(text);
            continue;
        }
        u32 size = 0;
        const u32 failed = in(message, length, &size);
        memFree(reinterpret_cast<void **>(&message));
        if (failed != 0)
            continue;
        std::string reply(size, '\0');
        out(&reply[0], size);
        if (!blocks) {
            send(reply.c_str());
            continue;
        }
        KoJsonHandle doc = nullptr;
        const char *result = "", *tabId = "", *type = "";
        if (load(reply.c_str(), 0, &doc) == 0) {
            get(doc, "StringResult", &result);
            get(doc, "TabID", &tabId);
            get(doc, "Type", &type);
        }
        if (!result)
            result = "";
        sendData(tabId ? tabId : "", type ? type : "", result, (u32)strlen(result), nullptr);
        release(&doc);
    }
}
