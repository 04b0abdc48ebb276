// Socket client: a TCP connection to a server, or a UDP socket on a port
// shared with its peer (a server or a multicast group).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comm_socket.h"
#include "ko/runtime.h"

using ko::net::Side;

namespace {

// One budget for the whole connect, signal interruptions included, not for each poll.
constexpr int kConnectTimeoutMs = 5000;

// The calls below take type and peer from here, not from the descriptor they are given, so the
// last init decides how later sends and receives treat a socket.
Side g_client;

// Connects without blocking for longer than the connect time-out.
u32 ConnectStream(const sockaddr_in &server, int *out)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return KO_SOCKET_ERROR();
    // A non-blocking connect either finishes at once or reports EINPROGRESS and goes on in the
    // background; another errno is final.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof(server)) != 0) {
        if (errno != EINPROGRESS) {
            // The error is read before close, which may overwrite errno.
            const u32 rv = KO_SOCKET_ERROR();
            close(fd);
            return rv;
        }
        // The end is fixed once, so a signal does not restart the wait: interrupted after 2000 ms,
        // the next poll gets the remaining 3000.
        const u64 deadline = KoOsGetTickCount64() + kConnectTimeoutMs;
        int ready;
        for (;;) {
            const u64 now = KoOsGetTickCount64();
            pollfd p = {fd, POLLOUT, 0};
            // At or past the deadline poll is skipped. The unsigned difference would otherwise
            // wrap, and a negative time-out makes poll wait for ever.
            ready = now >= deadline ? 0 : poll(&p, 1, static_cast<int>(deadline - now));
            if (ready >= 0 || errno != EINTR)
                break;
        }
        int pending = 0;
        socklen_t size = sizeof(pending);
        // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded. A refused connection found here is returned as KO_R_TIMEOUT too.
        if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 ||
            pending != 0) {
            close(fd);
            return KO_FAIL(KO_R_TIMEOUT);
        }
    }
    // Blocking from here on: receives wait (up to the receive time-out) for
    // what the server still has to send instead of failing at once.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const u32 rv = KO_SOCKET_ERROR();
        close(fd);
        return rv;
    }
    *out = fd;
    return KO_R_OK;
}

// Reads the peer in g_client, so SetPeer has to run first.
u32 BindDatagram(const BlkCommSockParamTag &param, int *out)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return KO_SOCKET_ERROR();
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(param.u2Port);
    // A peer on this machine only ever talks over loopback: nothing outside
    // needs to reach the socket then.
    const bool localPeer = g_client.hasPeer && (ntohl(g_client.peer.sin_addr.s_addr) >> 24) == 127;
    local.sin_addr.s_addr = htonl(localPeer ? INADDR_LOOPBACK : INADDR_ANY);
    // The option only helps when set before bind; it lets several UDP sockets that all set it hold
    // the same port.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0) {
        const u32 rv = KO_SOCKET_ERROR();
        close(fd);
        return rv;
    }
    *out = fd;
    return KO_R_OK;
}

} // namespace

extern "C" {

KO_API u32 KoCommClientInit(u32 type, const BlkCommSockParamTag *param, u64 *socket)
{
    if (!param || !socket || (type != KO_COMM_TCP && type != KO_COMM_UDP))
        return KO_FAIL(KO_R_INVALID_ARG);
    int fd = -1;
    if (type == KO_COMM_TCP) {
        sockaddr_in server;
        if (!ko::net::ParseAddress(param->pszHost, param->u2Port, &server))
            return KO_FAIL(KO_R_INVALID_ARG);
        KO_TRY(ConnectStream(server, &fd));
    } else {
        // A null host is accepted: sends then fail until a multicast join or a received datagram
        // supplies a peer.
        KO_TRY(ko::net::SetPeer(g_client, param->pszHost, param->u2Port));
        KO_TRY(BindDatagram(*param, &fd));
    }
    // Set last, so a failed init keeps the former type; a failed UDP bind has already replaced the
    // peer, though.
    g_client.type = type;
    *socket = static_cast<u64>(fd);
    return KO_R_OK;
}

KO_API u32 KoCommClientSendData(u64 socket, const u8 *data, u32 length)
{
    return ko::net::SendData(g_client, socket, data, length);
}

KO_API u32 KoCommClientRecvData(u64 socket, u8 *buffer, u32 *length)
{
    return ko::net::RecvData(g_client, socket, buffer, length);
}

KO_API u32 KoCommClientGetParam(u64 socket, u32 which, i32 *seconds)
{
    return ko::net::GetParam(socket, which, seconds);
}

KO_API u32 KoCommClientSetParam(u64 socket, u32 which, const i32 *seconds)
{
    return ko::net::SetParam(socket, which, seconds);
}

// Joins the group and makes it the send target, on the port kept in g_client.peerPort. The peer
// changes only after both options succeed.
KO_API u32 KoCommClientMulticast(u64 socket, const char *group)
{
    const int fd = ko::net::Fd(socket);
    sockaddr_in address;
    if (fd < 0 || !ko::net::ParseAddress(group, g_client.peerPort, &address))
        return KO_FAIL(KO_R_INVALID_ARG);
    // Members on this machine get the group's datagrams as well.
    const u8 loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
        return KO_SOCKET_ERROR();
    ip_mreq request{};
    request.imr_multiaddr = address.sin_addr;
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
        return KO_SOCKET_ERROR();
    // Datagrams go to the group from now on.
    g_client.peer = address;
    g_client.hasPeer = true;
    return KO_R_OK;
}

KO_API u32 KoCommClientGetServerInfo(u64 socket, BlkCommSockInfoTag *info)
{
    return ko::net::PeerInfo(socket, info);
}

// Keeps nothing to free; descriptors handed out by init are not closed here.
KO_API u32 KoCommClientRelease(void) { return KO_R_OK; }

} // extern "C"
