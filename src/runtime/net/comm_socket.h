// What the socket client and server share: the per-side state and the calls
// that work the same on either side.
#pragma once
#include <netinet/in.h>

#include "ko/socket.h"

namespace ko::net {

// One side's state: its type and, for UDP, the peer datagrams go to.
struct Side {
    u32 type = KO_COMM_TCP;
    bool hasPeer = false;
    u16 peerPort = 0; // host byte order
    sockaddr_in peer{};
};

// The errno of the socket call that just failed, logged; never 0.
u32 SocketError(u32 line);

// A descriptor from a caller's socket value, or -1 when it cannot be one.
int Fd(u64 socket);

// Parses dotted IPv4 text; false when it is not such text.
bool ParseAddress(const char *text, u16 port, sockaddr_in *address);

// Sets the side's UDP peer from the init parameters (a null host: no peer yet).
u32 SetPeer(Side &side, const char *host, u16 port);

u32 SendData(const Side &side, u64 socket, const u8 *data, u32 length);
u32 RecvData(Side &side, u64 socket, u8 *buffer, u32 *length);
u32 GetParam(u64 socket, u32 which, i32 *seconds);
u32 SetParam(u64 socket, u32 which, const i32 *seconds);
u32 PeerInfo(u64 socket, BlkCommSockInfoTag *info);

} // namespace ko::net

#define KO_SOCKET_ERROR() ko::net::SocketError(__LINE__)
