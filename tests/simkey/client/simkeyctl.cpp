// simkeyctl: sends one control command to simkeyd and prints the answer.
//
//   simkeyctl [--socket PATH] <command words...>
//
// The socket defaults to $SIMKEY_SOCKET. Exit status 0 for "ok", 1 for
// "err", 2 when the daemon cannot be reached or the usage is wrong.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simkey_client.h"

int main(int argc, char **argv)
{
    const char *path = std::getenv("SIMKEY_SOCKET");
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "--socket") {
        path = argv[i + 1];
        i += 2;
    }
    if (!path || i >= argc) {
        std::fprintf(stderr, "usage: simkeyctl [--socket PATH] <command...>\n");
        return 2;
    }
    std::string line;
    for (; i < argc; ++i) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    char reply[8192];
    int rc = simkey_command(path, line.c_str(), reply, sizeof reply);
    if (rc < 0) {
        std::fprintf(stderr, "simkeyctl: cannot reach simkeyd at %s\n", path);
        return 2;
    }
    std::printf("%s\n", reply);
    return rc;
}
