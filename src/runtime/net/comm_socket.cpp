// Sending, receiving, time-outs and peer information of both socket sides.
#include "comm_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ko/runtime.h"

namespace ko::net {

namespace {

// Receives go through a scratch block of this size, one receive at a time.
constexpr u32 kScratchSize = KO_COMM_MAX_DATAGRAM;

// Returns -1 for an unknown parameter, which GetParam and SetParam refuse before they reach the
// kernel.
int OptionOf(u32 which)
{
    switch (which) {
    case KO_COMM_PARAM_RECV_TIMEOUT:
        return SO_RCVTIMEO;
    case KO_COMM_PARAM_SEND_TIMEOUT:
        return SO_SNDTIMEO;
    default:
        return -1;
    }
}

// Returns success only when the kernel has taken all bytes. After an error part of the data may
// already be on its way, and the count is not reported; a length of 0 succeeds without a call.
u32 SendStream(int fd, const u8 *data, u32 length)
{
    u32 sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone away is an EPIPE result, not a
        // signal that ends the process.
        const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return KO_SOCKET_ERROR();
        // The kernel may take less than offered: of 1000 bytes it accepts 600, and the next round
        // sends 400 from offset 600.
        sent += static_cast<u32>(n);
    }
    return KO_R_OK;
}

u32 SendDatagram(const Side &side, int fd, const u8 *data, u32 length)
{
    if (!side.hasPeer)
        return KO_FAIL(KO_R_INVALID_ARG);
    ssize_t n;
    do {
        // No loop over the rest is needed: a datagram is sent whole or not at all.
        n = sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&side.peer),
                   sizeof(side.peer));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return KO_SOCKET_ERROR();
    return KO_R_OK;
}

// Waits for the expected count; ends early with what arrived when the peer
// closes or a wait fails (its time-out included) after part of it came.
u32 RecvStream(int fd, u8 *scratch, u8 *buffer, u32 *length)
{
    // The length is the wanted count on entry and the received count on return. It is zeroed first
    // and updated after each piece, so it also holds when the call fails.
    const u32 expected = *length;
    u32 got = 0;
    *length = 0;
    while (got < expected) {
        // Never asks for more than is still missing, so bytes of a following message stay in the
        // socket.
        const u32 want = expected - got < kScratchSize ? expected - got : kScratchSize;
        const ssize_t n = recv(fd, scratch, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short result is still KO_R_OK; callers have to compare the length with what they
            // asked for.
            if (got > 0)
                break;
            if (n == 0) // orderly close before anything came
                return KO_FAIL(static_cast<u32>(ECONNRESET));
            return KO_SOCKET_ERROR();
        }
        memcpy(buffer + got, scratch, static_cast<size_t>(n));
        got += static_cast<u32>(n);
        *length = got;
    }
    return KO_R_OK;
}

// Takes one datagram and remembers its sender as the side's peer. The length is only written here,
// so the buffer needs room for kScratchSize bytes.
u32 RecvDatagram(Side &side, int fd, u8 *scratch, u8 *buffer, u32 *length)
{
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n;
    do {
        // MSG_TRUNC gives the datagram's real length, so a cut one is seen.
        n = recvfrom(fd, scratch, kScratchSize, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                     &fromLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return KO_SOCKET_ERROR();
    // With MSG_TRUNC the count can exceed what lies in the scratch block, so this test must
    // precede the copy. The cut datagram is consumed, and the peer stays as it was.
    if (static_cast<size_t>(n) > kScratchSize)
        return KO_FAIL(static_cast<u32>(EMSGSIZE));
    memcpy(buffer, scratch, static_cast<size_t>(n));
    *length = static_cast<u32>(n);
    // Replaces a peer set at init or by a multicast join: later sends go to this sender.
    if (from.sin_family == AF_INET) {
        side.peer = from;
        side.peerPort = ntohs(from.sin_port);
        side.hasPeer = true;
    }
    return KO_R_OK;
}

} // namespace

// Has to run right after the failed call, before another one changes the error. EIO stands in when
// no error is recorded, so a failure cannot look like success.
u32 SocketError(u32 line)
{
    u32 error = KoOsGetLastError();
    if (error == 0)
        error = EIO;
    return KoLogResultAt(error, __FILE__, line);
}

// A caller's -1 widened to 64 bits is far above INT_MAX and comes back as -1 rather than as a
// truncated descriptor.
int Fd(u64 socket) { return socket > static_cast<u64>(INT_MAX) ? -1 : static_cast<int>(socket); }

// Family and port are filled in even when the text is null or invalid; SetPeer stores such an
// address for a null host.
bool ParseAddress(const char *text, u16 port, sockaddr_in *address)
{
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    return text && inet_pton(AF_INET, text, &address->sin_addr) == 1;
}

// Parses into a local first, so bad text leaves the side untouched. A null host clears hasPeer but
// keeps the port, which a later multicast join uses.
u32 SetPeer(Side &side, const char *host, u16 port)
{
    sockaddr_in address;
    const bool valid = ParseAddress(host, port, &address);
    if (host && !valid)
        return KO_FAIL(KO_R_INVALID_ARG);
    side.peer = address;
    side.peerPort = port;
    side.hasPeer = valid;
    return KO_R_OK;
}

u32 SendData(const Side &side, u64 socket, const u8 *data, u32 length)
{
    const int fd = Fd(socket);
    if (!data || fd < 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    return side.type == KO_COMM_TCP ? SendStream(fd, data, length)
                                    : SendDatagram(side, fd, data, length);
}

u32 RecvData(Side &side, u64 socket, u8 *buffer, u32 *length)
{
    const int fd = Fd(socket);
    // Zero is refused explicitly, since Fd would accept it as descriptor 0.
    if (socket == 0 || fd < 0 || !buffer || !length)
        return KO_FAIL(KO_R_INVALID_ARG);
    u8 *scratch = nullptr;
    const u32 rv = KoMemAlloc(&scratch, nullptr, kScratchSize);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    const u32 result = side.type == KO_COMM_TCP ? RecvStream(fd, scratch, buffer, length)
                                                : RecvDatagram(side, fd, scratch, buffer, length);
    // Both receive paths return to this point, so the scratch block is freed on failure too.
    KoMemFree(&scratch);
    return result;
}

u32 GetParam(u64 socket, u32 which, i32 *seconds)
{
    const int option = OptionOf(which);
    const int fd = Fd(socket);
    if (option < 0 || !seconds || fd < 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A socket without a time-out reports a zero timeval, so the caller reads 0 seconds.
    timeval tv{};
    socklen_t size = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &size) != 0)
        return KO_SOCKET_ERROR();
    *seconds = static_cast<i32>(tv.tv_sec + tv.tv_usec / 1000000);
    return KO_R_OK;
}

u32 SetParam(u64 socket, u32 which, const i32 *seconds)
{
    const int option = OptionOf(which);
    const int fd = Fd(socket);
    if (option < 0 || !seconds || fd < 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    timeval tv{};
    // A negative value such as -5 becomes 0, which the kernel takes as no time-out: calls then
    // wait without limit.
    tv.tv_sec = *seconds < 0 ? 0 : *seconds;
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) != 0)
        return KO_SOCKET_ERROR();
    return KO_R_OK;
}

// Works on connected sockets only. The UDP sockets of both sides are never connected, so
// getpeername fails for them.
u32 PeerInfo(u64 socket, BlkCommSockInfoTag *info)
{
    const int fd = Fd(socket);
    if (!info || !info->pszHost || fd < 0)
        return KO_FAIL(KO_R_INVALID_ARG);
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return KO_SOCKET_ERROR();
    if (address.sin_family != AF_INET)
        return KO_FAIL(static_cast<u32>(EAFNOSUPPORT));
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    KoStrCopy(info->pszHost, 4096, text);
    info->u2Port = ntohs(address.sin_port);
    return KO_R_OK;
}

} // namespace ko::net
