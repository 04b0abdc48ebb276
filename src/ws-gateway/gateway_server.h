/* The gateway's server: each whole message of a connection goes to the host
 * bridge's JSON command host and its reply back to that connection. */
#pragma once
#include <string>

#include "ko/base.h"
#include "web_socket_server.h"

namespace ko {
namespace ws {

/* The host bridge's two entry points of the JSON command host. */
typedef u32 (*PFN_DataStreamIn)(const char *request, u32 length, u32 *replySize);
typedef u32 (*PFN_DataStreamOut)(void *destination, u32 size);
/* The bridge's release of the control API its first request bound. */
typedef u32 (*PFN_CtrlRelease)(void);

/* The reply to a request that got no reply of the host bridge. */
std::string FailureReply(u32 code);

/* "Type" and result of a reply of the command host, for the log: the type is
 * cut to printable characters, the result to its eight-digit code. */
void DescribeReply(const char *reply, size_t length, std::string &type, std::string &result);

class KoStdWebSocketsServer : public WebSocketServer {
public:
    explicit KoStdWebSocketsServer(int port);

    /* 1 when the library is loaded and both entry points are bound. */
    static int Init(const char *path);
    /* Releases what the library bound (the key's library and its threads
     * with the control API), unbinds and unloads it. */
    static int Relase();

protected:
    void onConnect(int socketId) override;
    void onMessage(int socketId, const char *data, unsigned long length) override;
    void onOversize(int socketId) override;
    void onDisconnect(int socketId) override;
    void onError(int socketId, const std::string &message) override;

private:
    void Reply(int socketId, const char *reply, size_t length);

    static void *s_hInst;
    static PFN_DataStreamIn s_funDataStreamIn;
    static PFN_DataStreamOut s_funDataStreamOut;
    static PFN_CtrlRelease s_funCtrlRelease;
};

/* The program: runtime, host bridge from bridgePath, server on port, then
 * the service loop until SIGTERM or SIGINT. Returns a start-up failure's
 * code, or 0 once stopped by one of those: its connections closed (1001,
 * after the replies due), the host bridge and the runtime released. */
u32 RunGateway(const char *bridgePath, int port);

} // namespace ws
} // namespace ko
