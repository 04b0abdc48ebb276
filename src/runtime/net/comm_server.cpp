// Socket server: a listening TCP socket that accepts connections, or a UDP
// socket that answers the last datagram's sender.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm_socket.h"
#include "ko/runtime.h"

using ko::net::Side;

namespace {

// For UDP the peer in here moves with the traffic: RecvData stores the sender of an IPv4 datagram
// and the next SendData answers it.
Side g_server;

u32 Listen(const BlkCommSockParamTag &param, int *out)
{
    sockaddr_in local;
    // Without a host the server listens on all IPv4 interfaces. A given host must be a dotted
    // address, as names are not resolved.
    if (!ko::net::ParseAddress(param.pszHost ? param.pszHost : "0.0.0.0", param.u2Port, &local))
        return KO_FAIL(KO_R_INVALID_ARG);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return KO_SOCKET_ERROR();
    const int on = 1;
    // SO_REUSEADDR comes before bind so that a restarted server gets its port back while old
    // connections are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0 ||
        listen(fd, param.i4Backlog) != 0) {
        // Taken before close can change errno.
        const u32 rv = KO_SOCKET_ERROR();
        close(fd);
        return rv;
    }
    *out = fd;
    return KO_R_OK;
}

} // namespace

extern "C" {

KO_API u32 KoCommServerInit(u32 type, const BlkCommSockParamTag *param, u64 *socket)
{
    if (!param || !socket || (type != KO_COMM_TCP && type != KO_COMM_UDP))
        return KO_FAIL(KO_R_INVALID_ARG);
    int fd = -1;
    if (type == KO_COMM_TCP) {
        KO_TRY(Listen(*param, &fd));
    } else {
        // Host and port name the peer here, not a local address. The socket is left unbound, and
        // the kernel gives it a local port at the first send.
        KO_TRY(ko::net::SetPeer(g_server, param->pszHost, param->u2Port));
        // The parameter named socket hides the function, hence the leading colons.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return KO_SOCKET_ERROR();
    }
    g_server.type = type;
    *socket = static_cast<u64>(fd);
    return KO_R_OK;
}

// Blocks until a connection arrives. The new descriptor goes to the same send and receive calls as
// the listener's side, and the listener stays open for more.
KO_API u32 KoCommServerWaitConnect(u64 socket, u64 *client)
{
    const int fd = ko::net::Fd(socket);
    if (fd < 0 || !client)
        return KO_FAIL(KO_R_INVALID_ARG);
    int accepted;
    do {
        // The flag is given again because an accepted socket does not inherit close-on-exec from
        // the listener.
        accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0)
        return KO_SOCKET_ERROR();
    *client = static_cast<u64>(accepted);
    return KO_R_OK;
}

KO_API u32 KoCommServerSendData(u64 socket, const u8 *data, u32 length)
{
    return ko::net::SendData(g_server, socket, data, length);
}

KO_API u32 KoCommServerRecvData(u64 socket, u8 *buffer, u32 *length)
{
    return ko::net::RecvData(g_server, socket, buffer, length);
}

KO_API u32 KoCommServerGetParam(u64 socket, u32 which, i32 *seconds)
{
    return ko::net::GetParam(socket, which, seconds);
}

KO_API u32 KoCommServerSetParam(u64 socket, u32 which, const i32 *seconds)
{
    return ko::net::SetParam(socket, which, seconds);
}

KO_API u32 KoCommServerGetClientInfo(u64 socket, BlkCommSockInfoTag *info)
{
    return ko::net::PeerInfo(socket, info);
}

KO_API u32 KoCommServerRelease(void) { return KO_R_OK; }

} // extern "C"
