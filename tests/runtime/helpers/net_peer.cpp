// The far side of the socket tests, in a process of its own: a TCP or UDP
// server on the loopback address driven by commands on standard input, one
// report line per step on standard output.
//   net_peer tcp              listens on a free port, reports "port N", accepts
//                             one connection and reports "client HOST PORT"
//   net_peer udp CLIENTPORT   a UDP server whose first peer is 127.0.0.1:CLIENTPORT
// Commands:
//   send PIECES PAUSEMS TEXT  sends TEXT cut into PIECES sends with pauses
//                             (UDP: one datagram; reports "port N" after the first)
//   recv N                    TCP: receives N bytes; UDP: one datagram
//                             reports "got RESULT LENGTH TEXT"
//   close                     closes the accepted connection
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ko/runtime.h"
#include "ko/socket.h"

namespace {

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

unsigned LocalPort(u64 socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

void Send(u64 socket, bool udp, unsigned pieces, unsigned pauseMs, const std::string &text)
{
    if (udp) {
        Say("sent %08X", KoCommServerSendData(socket, reinterpret_cast<const u8 *>(text.data()),
                                              static_cast<u32>(text.size())));
        return;
    }
    const size_t step = pieces ? (text.size() + pieces - 1) / pieces : text.size();
    u32 rv = 0;
    for (size_t at = 0; at < text.size() && rv == 0; at += step) {
        if (at)
            usleep(pauseMs * 1000u);
        const size_t n = text.size() - at < step ? text.size() - at : step;
        rv = KoCommServerSendData(socket, reinterpret_cast<const u8 *>(text.data() + at),
                                  static_cast<u32>(n));
    }
    Say("sent %08X", rv);
}

void Recv(u64 socket, bool udp, u32 expected)
{
    std::vector<u8> buffer(udp ? KO_COMM_MAX_DATAGRAM : expected + 1);
    u32 length = expected;
    const u32 rv = KoCommServerRecvData(socket, buffer.data(), &length);
    const std::string text(reinterpret_cast<const char *>(buffer.data()), length);
    Say("got %08X %u %s", rv, length, text.c_str());
}

int Serve(u64 socket, bool udp)
{
    char line[70000];
    bool reported = false;
    while (fgets(line, sizeof(line), stdin)) {
        line[strcspn(line, "\n")] = 0;
        unsigned pieces = 0, pauseMs = 0, n = 0;
        int used = 0;
        if (sscanf(line, "send %u %u %n", &pieces, &pauseMs, &used) == 2 && used > 0) {
            Send(socket, udp, pieces, pauseMs, line + used);
            if (udp && !reported) {
                Say("port %u", LocalPort(socket));
                reported = true;
            }
        } else if (sscanf(line, "recv %u", &n) == 1) {
            Recv(socket, udp, n);
        } else if (strcmp(line, "close") == 0) {
            close(static_cast<int>(socket));
            Say("closed");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "tcp") == 0) {
        BlkCommSockParamTag param = {"127.0.0.1", 0, 4};
        u64 listener = 0, client = 0;
        const u32 rv = KoCommServerInit(KO_COMM_TCP, &param, &listener);
        if (rv)
            return Say("init %08X", rv), 2;
        Say("port %u", LocalPort(listener));
        if (KoCommServerWaitConnect(listener, &client))
            return 2;
        char host[4096] = {0};
        BlkCommSockInfoTag info = {host, 0};
        const u32 infoRv = KoCommServerGetClientInfo(client, &info);
        Say("client %s %u %08X", host, info.u2Port, infoRv);
        return Serve(client, false);
    }
    if (argc >= 3 && strcmp(argv[1], "udp") == 0) {
        BlkCommSockParamTag param = {"127.0.0.1", static_cast<u16>(atoi(argv[2])), 0};
        u64 socket = 0;
        const u32 rv = KoCommServerInit(KO_COMM_UDP, &param, &socket);
        if (rv)
            return Say("init %08X", rv), 2;
        Say("ready");
        return Serve(socket, true);
    }
    fprintf(stderr, "usage: net_peer tcp | udp CLIENTPORT\n");
    return 2;
}
