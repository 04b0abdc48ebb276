/* The opening handshake a WebSocket client must send (RFC 6455, 4.2.1),
 * checked from the request line and headers libwebsockets has parsed:
 * libwebsockets 4.1 upgrades any request that asks for it. */
#pragma once
#include <string_view>

namespace ko {
namespace ws {

struct OpeningRequest {
    bool get = false;      /* the method is GET */
    std::string_view http; /* the request line's version, "HTTP/1.1" */
    std::string_view host; /* Host */
    std::string_view upgrade;
    std::string_view connection;
    std::string_view key;     /* Sec-WebSocket-Key */
    std::string_view version; /* Sec-WebSocket-Version; empty when absent */
};

/* The version this server speaks, as Sec-WebSocket-Version names it. */
constexpr std::string_view kWebSocketVersion = "13";

/* 0 when the request may be upgraded; otherwise the HTTP status to refuse
 * it with: 400 for a request that is not a valid opening handshake, 426
 * (with Sec-WebSocket-Version: 13) for one of another protocol version. */
int OpeningRefusal(const OpeningRequest &request);

} // namespace ws
} // namespace ko
