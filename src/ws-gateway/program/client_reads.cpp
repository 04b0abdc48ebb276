/* libwebsockets reads its clients' sockets with recv(). A program's own
 * definition comes first in the symbol lookup, ahead of the C library's: the
 * gateway's service thread checks each read of a client's bytes before
 * libwebsockets parses them (see client_stream.h); every other read (another
 * socket, another thread, the gateway's own handlers and the key's commands
 * they run) gets what the C library's recv would give. libwebsockets 4.1
 * has no way in between a socket and its frame parser: a socket handed over
 * with bytes read already (lws_adopt_socket_vhost_readbuf) covers the
 * handshake only, and every frame after it libwebsockets reads itself. */
#include <sys/socket.h>

#include "../web_socket_server.h"

extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void *buffer, size_t length,
                                                               int flags)
{
    return ko::ws::WebSocketServer::ReadClient(fd, buffer, length, flags);
}
