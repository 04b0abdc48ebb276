// A caller of the host bridge whose exit handler, registered before the
// bridge was loaded, fetches the reply left pending: that handler runs after
// the bridge's own exit handlers and the destruction of its objects. It
// writes what each fetch gave to the given descriptor.
//   late_fetch <bridge> <report descriptor> <request>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

uint32_t (*g_out)(void *, uint32_t) = nullptr;
uint32_t g_size = 0;
int g_report = -1;

// What a fetch of size bytes gave: its code and how many bytes it wrote.
void Fetch(const char *when, uint32_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    if (!text)
        return;
    memset(text, 0x7F, size + 1);
    const uint32_t rv = g_out(text, size);
    uint32_t written = 0;
    while (written < size && text[written] != 0x7F)
        ++written;
    dprintf(g_report, "%s: 0x%08X, %u bytes; ", when, rv, written);
    free(text);
}

void FetchLate() { Fetch("at exit", g_size); }

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    g_report = atoi(argv[2]);
    atexit(FetchLate);
    void *bridge = dlopen(argv[1], RTLD_NOW);
    auto in = bridge ? reinterpret_cast<uint32_t (*)(const char *, uint32_t, uint32_t *)>(
                           dlsym(bridge, "KoStdDataStreamIn"))
                     : nullptr;
    g_out =
        bridge
            ? reinterpret_cast<uint32_t (*)(void *, uint32_t)>(dlsym(bridge, "KoStdDataStreamOut"))
            : nullptr;
    if (!in || !g_out)
        return 3;
    Fetch("none pending", 64);
    if (in(argv[3], 0, &g_size) != 0)
        return 4;
    dprintf(g_report, "pending %u bytes; ", g_size);
    return 0; // the reply left to the exit handler
}
