#include "web_socket_server.h"

#include <libwebsockets.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <syslog.h>

#include "ko/base.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "opening_handshake.h"

namespace ko {
namespace ws {

namespace {

/* One server per process: libwebsockets' callback reaches it through here. */
WebSocketServer *g_pWebSocketSelf = nullptr;

/* Loopback only: a page elsewhere on the network must not reach the key. */
const char *const kLoopbackV4 = "127.0.0.1";
const char *const kLoopbackV6 = "::1";

/* An Origin header longer than this names no site we would list. */
constexpr int kMaxOrigin = 512;
/* Longer handshake headers are read as absent: none of those checked is
 * valid at this length. */
constexpr int kMaxHeader = 256;

/* True while this thread runs lws_service outside the server's callbacks:
 * only then is a read libwebsockets' own. The callbacks run the key's
 * commands, whose sockets are read with recv() too. */
thread_local bool t_serving = false;

/* The reads of a client held while its close waits in its socket; the
 * queue's high water holds them with the plain on/off reason (bit 0). */
constexpr int kCloseHeldReason = 1 << 1;

/* The context a signal handler wakes, and how many handlers are waking it:
 * the context is destroyed only once it is out of reach and none is. */
std::atomic<lws_context *> g_wakeContext{nullptr};
std::atomic<int> g_waking{0};
/* The server goes away, or a signal asked it to. */
std::atomic<bool> g_stopping{false};
static_assert(std::atomic<lws_context *>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used in signal handlers");

/* The close frame of the server: code and reason, never masked (RFC 6455,
 * 5.5.1); a control frame carries at most 125 bytes. */
constexpr size_t kMaxCloseReason = 123;

/* libwebsockets' own blocks hold what clients send (a read put aside while
 * the client's reads are held) and what they are sent (the part of a reply
 * the socket did not take yet): each is wiped before it goes back to the
 * heap, when moved to a larger block too. */
void *WipingRealloc(void *block, size_t size, const char *)
{
    if (size == 0) {
        if (block) {
            Wipe(block, malloc_usable_size(block));
            free(block);
        }
        return nullptr;
    }
    if (!block)
        return malloc(size);
    const size_t held = malloc_usable_size(block);
    if (size <= held)
        return block;
    void *moved = malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, block, held);
    Wipe(block, held);
    free(block);
    return moved;
}

std::string Header(lws *wsi, lws_token_indexes token)
{
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0 || length > kMaxHeader)
        return std::string();
    char value[kMaxHeader + 1];
    const int copied = lws_hdr_copy(wsi, value, sizeof value, token);
    return copied > 0 ? std::string(value, static_cast<size_t>(copied)) : std::string();
}

const char *StatusText(int status)
{
    switch (status) {
    case 403:
        return "Forbidden";
    case 426:
        return "Upgrade Required";
    default:
        return "Bad Request";
    }
}

/* Answers a refused handshake with its status and no body; the connection
 * closes after it. 1 when the answer was written, -1 when not. */
int RefuseHandshake(lws *wsi, int status)
{
    char text[192];
    const bool version = status == 426; /* names the version spoken here */
    const int n = snprintf(text, sizeof text,
                           "HTTP/1.1 %d %s\r\n%s%.*s%sConnection: close\r\n"
                           "Content-Length: 0\r\n\r\n",
                           status, StatusText(status), version ? "Sec-WebSocket-Version: " : "",
                           version ? static_cast<int>(kWebSocketVersion.size()) : 0,
                           kWebSocketVersion.data(), version ? "\r\n" : "");
    unsigned char answer[LWS_PRE + sizeof text];
    memcpy(answer + LWS_PRE, text, static_cast<size_t>(n));
    return lws_write(wsi, answer + LWS_PRE, static_cast<size_t>(n), LWS_WRITE_HTTP_HEADERS) == n
               ? 1
               : -1;
}

int CallbackMain(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len);

const lws_protocols protocols[] = {
    {"/", CallbackMain, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

struct ServerCallback {
    static int Call(lws *wsi, int reason, void *in, size_t len)
    {
        if (!g_pWebSocketSelf)
            return 0;
        const bool serving = t_serving;
        t_serving = false;
        const int result = g_pWebSocketSelf->Dispatch(wsi, reason, in, len);
        t_serving = serving;
        return result;
    }
};

namespace {
int CallbackMain(lws *wsi, lws_callback_reasons reason, void *, void *in, size_t len)
{
    return ServerCallback::Call(wsi, static_cast<int>(reason), in, len);
}
} // namespace

WebSocketServer::WebSocketServer(int port, std::string certPath, const std::string &keyPath,
                                 const OriginPolicy &origins)
    : port_(port), keyPath_(keyPath), certPath_(std::move(certPath)), origins_(origins)
{
    /* libwebsockets' own errors and warnings to syslog; its information
     * lines come several per frame and would flood the system log. */
    lws_set_log_level(LLL_ERR | LLL_WARN, lwsl_emit_syslog);
    lws_set_allocator(WipingRealloc);

    lws_context_creation_info info = {};
    /* Frames are checked before libwebsockets sees them, UTF-8 among the
     * rest (ClientStream): libwebsockets' own check would close inside a
     * read, before the replies to the requests ahead of the text. */
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    const bool tls = !certPath_.empty() && !keyPath_.empty();
    if (tls) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "WebSocketServer::WebSocketServer, Using SSL certPath=%s, keyPath=%s.",
                certPath_.c_str(), keyPath_.c_str());
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    } else {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "WebSocketServer::WebSocketServer, Not using SSL");
    }
    info.gid = -1;
    info.uid = -1;
    info.pt_serv_buf_size = 0x20000;
    info.ka_time = 60;
    info.ka_probes = 10;
    info.ka_interval = 10;
    context_ = lws_create_context(&info);
    if (!context_)
        throw std::runtime_error("libwebsocket init failed");

    /* One listening socket per loopback address. IPv4 is required; a machine
     * without IPv6 loopback still serves IPv4. */
    for (const char *iface : {kLoopbackV4, kLoopbackV6}) {
        lws_context_creation_info vh = {};
        vh.port = port;
        vh.iface = iface;
        vh.vhost_name = iface;
        vh.protocols = protocols;
        vh.options = info.options;
        /* An IPv6 listener would take an IPv4 address as "any": each
         * address gets a socket of its own family. */
        vh.options |= iface == kLoopbackV4 ? LWS_SERVER_OPTION_DISABLE_IPV6
                                           : LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY |
                                                 LWS_SERVER_OPTION_IPV6_V6ONLY_VALUE;
        if (tls) {
            vh.ssl_cert_filepath = certPath_.c_str();
            vh.ssl_private_key_filepath = keyPath_.c_str();
        }
        vh.ka_time = info.ka_time;
        vh.ka_probes = info.ka_probes;
        vh.ka_interval = info.ka_interval;
        if (!lws_create_vhost(context_, &vh)) {
            if (iface == kLoopbackV4) {
                lws_context_destroy(context_);
                context_ = nullptr;
                throw std::runtime_error("libwebsocket init failed");
            }
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "WebSocketServer: %s not served", iface);
        }
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Server started on port 0x%08X",
            static_cast<unsigned>(port));
    g_pWebSocketSelf = this;
    g_stopping.store(false, std::memory_order_relaxed);
    g_wakeContext.store(context_);
}

WebSocketServer::~WebSocketServer()
{
    if (g_pWebSocketSelf == this)
        g_pWebSocketSelf = nullptr;
    lws_context *mine = context_;
    g_wakeContext.compare_exchange_strong(mine, nullptr);
    while (g_waking.load() != 0)
        sched_yield();
    connections_.clear();
    if (context_)
        lws_context_destroy(context_);
}

void WebSocketServer::StopFromSignal() noexcept
{
    g_stopping.store(true, std::memory_order_relaxed);
    g_waking.fetch_add(1);
    /* Writes a byte to the context's own pipe, which its poll watches. */
    if (lws_context *context = g_wakeContext.load())
        lws_cancel_service(context);
    g_waking.fetch_sub(1);
}

bool WebSocketServer::Stopping() noexcept { return g_stopping.load(std::memory_order_relaxed); }

void WebSocketServer::GoAway()
{
    goingAway_ = true;
    g_stopping.store(true, std::memory_order_relaxed);
    for (auto &entry : connections_)
        lws_callback_on_writable(entry.second->wsi);
}

void WebSocketServer::wait(unsigned int timeoutMs)
{
    t_serving = true;
    const int serviced = lws_service(context_, static_cast<int>(timeoutMs));
    t_serving = false;
    WipeReads();
    FailConnections();
    ReleaseIdle(time(nullptr));
    if (serviced < 0)
        throw std::runtime_error("Error polling for socket activity.");
}

void WebSocketServer::run()
{
    for (;;)
        wait(100);
}

void WebSocketServer::cancel() { lws_cancel_service(context_); }

bool WebSocketServer::OriginAllowed(lws *wsi) const
{
    const int length = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN);
    if (length <= 0)
        return true; /* no browser page: a program of this machine's loopback */
    if (length > kMaxOrigin)
        return false;
    char origin[kMaxOrigin + 1] = {0};
    if (lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN) != length)
        return false;
    return origins_.Allows(origin, static_cast<size_t>(length));
}

int WebSocketServer::HandshakeRefusal(lws *wsi) const
{
    char *uri = nullptr;
    int uriLength = 0;
    const std::string http = Header(wsi, WSI_TOKEN_HTTP), host = Header(wsi, WSI_TOKEN_HOST),
                      upgrade = Header(wsi, WSI_TOKEN_UPGRADE),
                      connection = Header(wsi, WSI_TOKEN_CONNECTION),
                      key = Header(wsi, WSI_TOKEN_KEY), version = Header(wsi, WSI_TOKEN_VERSION);
    OpeningRequest request;
    request.get = lws_http_get_uri_and_method(wsi, &uri, &uriLength) == LWSHUMETH_GET;
    request.http = http;
    request.host = host;
    request.upgrade = upgrade;
    request.connection = connection;
    request.key = key;
    request.version = version;
    if (const int status = OpeningRefusal(request))
        return status;
    /* A page's console shows the 403; a closed socket would say nothing. */
    return OriginAllowed(wsi) ? 0 : 403;
}

int WebSocketServer::Dispatch(lws *wsi, int reason, void *in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
        clients_[lws_get_socket_fd(wsi)] = Client{wsi, ClientStream()};
        return 0;
    case LWS_CALLBACK_WSI_DESTROY:
        EndClient(wsi);
        return 0;
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
    case LWS_CALLBACK_HTTP: {
        /* A request that asks for no upgrade comes as plain HTTP: nothing
         * is served here but the WebSocket, so it is refused at once. */
        int status = HandshakeRefusal(wsi);
        if (status == 0 && reason == LWS_CALLBACK_HTTP_CONFIRM_UPGRADE)
            return 0;
        status = status != 0 ? status : 400;
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "handshake refused with %d%s", status,
                status == 403 ? ": origin not allowed" : "");
        return RefuseHandshake(wsi, status);
    }
    case LWS_CALLBACK_ESTABLISHED: {
        const int socketId = lws_get_socket_fd(wsi);
        auto it = clients_.find(socketId);
        if (it != clients_.end() && it->second.wsi == wsi)
            it->second.stream.Upgraded();
        onConnectWrapper(socketId, wsi);
        if (goingAway_)
            lws_callback_on_writable(wsi); /* sent the close at once */
        return 0;
    }
    case LWS_CALLBACK_CLOSED:
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "callback_main, reason: LWS_CALLBACK_CLOSED.");
        onDisconnectWrapper(lws_get_socket_fd(wsi));
        return 0;
    case LWS_CALLBACK_RECEIVE:
        return Receive(lws_get_socket_fd(wsi), wsi, static_cast<const char *>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return Writable(lws_get_socket_fd(wsi), wsi);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        AnswerClose(wsi, static_cast<unsigned char *>(in), len);
        return 0;
    default:
        return 0;
    }
}

int WebSocketServer::Receive(int socketId, lws *wsi, const char *data, size_t len)
{
    auto it = connections_.find(socketId);
    if (it == connections_.end() || it->second->wsi != wsi)
        return -1; /* lost its record: close rather than answer nobody */
    Connection &c = *it->second;
    if (Stopping()) {
        /* Nothing received once the server is going away runs. */
        if (data && len != 0)
            WipeReceived(reinterpret_cast<unsigned char *>(const_cast<char *>(data)), len);
        return 0;
    }
    const size_t announced = lws_remaining_packet_payload(wsi);
    const bool last = lws_is_final_fragment(wsi) && announced == 0;
    c.lastMessage = time(nullptr);
    const MessageAssembler::Step step = c.assembler.Add(data, data ? len : 0, last, announced);
    /* libwebsockets unmasked the payload in its own buffer: the request
     * holds it now. */
    if (data && len != 0)
        WipeReceived(reinterpret_cast<unsigned char *>(const_cast<char *>(data)), len);
    switch (step) {
    case MessageAssembler::Step::Pending:
        break;
    case MessageAssembler::Step::Complete:
        onMessage(socketId, c.assembler.message(), c.assembler.length());
        c.assembler.Clear();
        break;
    case MessageAssembler::Step::Oversize:
        onOversize(socketId);
        break;
    }
    return 0;
}

int WebSocketServer::Writable(int socketId, lws *wsi)
{
    auto it = connections_.find(socketId);
    if (it == connections_.end() || it->second->wsi != wsi)
        return 0; /* nothing of ours to write */
    Connection &c = *it->second;
    /* This turn may write one message: libwebsockets keeps what the socket
     * did not take and calls again only when it is gone. Asking whether the
     * pipe is choked costs a poll of its own, so it is asked only before a
     * further message. */
    for (bool first = true; !c.queue.empty() && (first || !lws_send_pipe_choked(wsi));
         first = false) {
        Message &message = c.queue.front();
        const size_t length = message.length();
        const int written = lws_write(wsi, message.text(), length, LWS_WRITE_TEXT);
        if (written < 0 || static_cast<size_t>(written) < length) {
            onErrorWrapper(socketId, "Error writing to socket");
            return -1;
        }
        c.queued -= length;
        /* Sent, or the rest in libwebsockets' own copy: the text goes, its
         * room may serve the next reply. */
        Wipe(message.text(), length);
        KeepRoom(c, std::move(message));
        c.queue.pop_front();
    }
    if (c.readPaused && c.queued < kQueueHighWater / 2) {
        c.readPaused = false;
        lws_rx_flow_control(wsi, 1);
    }
    if (!c.queue.empty() || lws_partial_buffered(wsi)) {
        /* A close, the client's or the server's, and the end of the
         * server's side wait for the end of a reply libwebsockets has begun
         * too. */
        lws_callback_on_writable(wsi);
        return 0;
    }
    if (c.closing == Connection::Closing::None) {
        if (c.failure.code != 0) {
            /* The replies to the requests before the failing frame have
             * left; nothing the client sends from now on counts. */
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "socket id=%d closed with %u: %s", socketId,
                    static_cast<unsigned>(c.failure.code), c.failure.reason);
            c.clientDone = true;
            if (!SendClose(c, wsi, c.failure.code, c.failure.reason))
                return -1;
        } else if (goingAway_) {
            /* The replies due have left; a client's close waiting in its
             * socket is answered by this one. */
            static const char kReason[] = "going away";
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "socket id=%d closed with 1001: %s", socketId,
                    kReason);
            if (!SendClose(c, wsi, LWS_CLOSE_STATUS_GOINGAWAY, kReason))
                return -1;
        } else if (c.closeHeld && !Stopping()) {
            /* The replies before the client's close have left: it is read,
             * and answered, now. */
            c.closeHeld = false;
            lws_rx_flow_control(wsi, LWS_RXFLOW_REASON_APPLIES_ENABLE | kCloseHeldReason);
            return 0;
        }
    }
    return HalfCloseWhenDone(c, wsi) ? 0 : -1;
}

bool WebSocketServer::SendClose(Connection &c, lws *wsi, uint16_t code, const char *reason)
{
    /* Written as it goes on the wire: libwebsockets, given a close, shuts
     * and closes the socket right after it, whatever the client still
     * sends (which resets the connection). This way it keeps serving the
     * socket as it is, and the server closes it once the client has left. */
    const size_t reasonLength = std::min(strlen(reason), kMaxCloseReason);
    unsigned char frame[LWS_PRE + 4 + kMaxCloseReason];
    unsigned char *const start = frame + LWS_PRE;
    start[0] = 0x88; /* FIN, close */
    start[1] = static_cast<unsigned char>(2 + reasonLength);
    start[2] = static_cast<unsigned char>(code >> 8);
    start[3] = static_cast<unsigned char>(code & 0xFF);
    memcpy(start + 4, reason, reasonLength);
    const size_t length = 4 + reasonLength;
    const int written = lws_write(wsi, start, length, LWS_WRITE_RAW);
    if (written < 0 || static_cast<size_t>(written) < length)
        return false;
    c.closing = Connection::Closing::Sent;
    /* Nothing more goes to libwebsockets: a client's close held in its
     * socket is read now, and so is everything behind it. */
    if (c.closeHeld) {
        c.closeHeld = false;
        lws_rx_flow_control(wsi, LWS_RXFLOW_REASON_APPLIES_ENABLE | kCloseHeldReason);
    }
    auto it = clients_.find(lws_get_socket_fd(wsi));
    if (it != clients_.end() && it->second.wsi == wsi) {
        it->second.closeSent = true;
        if (it->second.stream.phase() != ClientStream::Phase::Frames)
            c.clientDone = true;
    }
    /* A client that never answers, nor leaves, is cut off then. */
    lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_ACK, kCloseAnswerLimit);
    return true;
}

bool WebSocketServer::HalfCloseWhenDone(Connection &c, lws *wsi)
{
    if (c.closing != Connection::Closing::Sent || !c.clientDone)
        return true;
    if (lws_partial_buffered(wsi)) {
        lws_callback_on_writable(wsi);
        return true;
    }
    /* RFC 6455, 7.1.1: the server ends the TCP connection first. Its side
     * is shut; the socket is closed once the client has closed its own,
     * each of its bytes read (ReadAfterClose). */
    c.closing = Connection::Closing::HalfClosed;
    return shutdown(lws_get_socket_fd(wsi), SHUT_WR) == 0;
}

void WebSocketServer::AnswerClose(lws *wsi, unsigned char *body, size_t len) const
{
    /* libwebsockets 4.1 answers the codes registered after RFC 6455 (1012
     * to 1014) with 1002, as if the client had broken the protocol, and
     * writes that into the body it answers with. The client's own code,
     * which the frame check allowed, goes back in. */
    if (!body || len < 2)
        return;
    auto it = clients_.find(lws_get_socket_fd(wsi));
    if (it == clients_.end() || it->second.wsi != wsi)
        return;
    const uint16_t code = it->second.stream.closeCode();
    if (code == 0)
        return;
    body[0] = static_cast<unsigned char>(code >> 8);
    body[1] = static_cast<unsigned char>(code & 0xFF);
}

void WebSocketServer::KeepRoom(Connection &c, Message &&sent)
{
    /* libwebsockets has sent the message or keeps its own copy of the rest:
     * the buffer is free for the next reply, up to the room kept. */
    if (sent.room_ > c.spareRoom && sent.room_ <= MessageAssembler::kKeptRoom) {
        c.spare = std::move(sent.bytes_);
        c.spareRoom = sent.room_;
    }
}

ssize_t WebSocketServer::ReadClient(int fd, void *buffer, size_t length, int flags) noexcept
{
    WebSocketServer *self = g_pWebSocketSelf;
    if (self && t_serving && flags == 0) {
        auto it = self->clients_.find(fd);
        if (it != self->clients_.end())
            return self->ReadThrough(it->second, fd, static_cast<unsigned char *>(buffer), length);
    }
    return recvfrom(fd, buffer, length, flags, nullptr, nullptr);
}

ssize_t WebSocketServer::ReadThrough(Client &client, int fd, unsigned char *buffer,
                                     size_t length) noexcept
{
    if (client.closeSent)
        return ReadAfterClose(client, fd, buffer, length);
    ClientStream &stream = client.stream;
    switch (stream.phase()) {
    case ClientStream::Phase::Handshake: {
        /* What follows the request's blank line stays in the socket: it is
         * read once libwebsockets has answered the handshake. */
        const ssize_t seen = recvfrom(fd, buffer, length, MSG_PEEK, nullptr, nullptr);
        if (seen <= 0)
            return seen;
        const size_t room = stream.HandshakeRoom(buffer, static_cast<size_t>(seen));
        const ssize_t got = recvfrom(fd, buffer, room, 0, nullptr, nullptr);
        if (got > 0)
            stream.HandshakeRead(buffer, static_cast<size_t>(got));
        return got;
    }
    case ClientStream::Phase::Frames: {
        /* libwebsockets answers a close as soon as it parses it, before the
         * replies to the requests in front of it could leave: a read ends
         * where a close starts, and the close itself waits in the socket
         * while those replies are queued. */
        const ssize_t seen = recvfrom(fd, buffer, length, MSG_PEEK, nullptr, nullptr);
        if (seen <= 0)
            return seen;
        size_t room = 0;
        size_t handed = stream.FramesReadToClose(buffer, static_cast<size_t>(seen), &room);
        if (room == 0) {
            if (HoldClose(fd, client.wsi)) {
                Wipe(buffer, static_cast<size_t>(seen));
                errno = EAGAIN;
                return -1;
            }
            room = static_cast<size_t>(seen);
            handed = stream.FramesRead(buffer, room);
        }
        /* The bytes looked at are in the buffer already: the socket drops
         * them without copying them again, exactly those the stream took. */
        for (size_t taken = 0; taken < room;) {
            const ssize_t got =
                recvfrom(fd, buffer + taken, room - taken, MSG_TRUNC, nullptr, nullptr);
            if (got <= 0) {
                /* The stream has taken them: a socket that cannot give them
                 * up ends its connection rather than be read again. */
                Wipe(buffer, static_cast<size_t>(seen));
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    errno = EIO;
                return got;
            }
            taken += static_cast<size_t>(got);
        }
        if (stream.phase() == ClientStream::Phase::Failed)
            clientFailed_ = true;
        /* What is not handed on is nobody's: bytes behind a failing frame
         * or the client's close, and those only looked at. */
        Wipe(buffer + handed, static_cast<size_t>(seen) - handed);
        if (handed != 0) {
            NoteRead(buffer, handed);
            return static_cast<ssize_t>(handed);
        }
        errno = EAGAIN;
        return -1;
    }
    case ClientStream::Phase::Closed:
    case ClientStream::Phase::Failed: {
        /* Read and dropped: libwebsockets gets nothing more of this client,
         * and its poll does not wake for these bytes again. */
        const ssize_t got = recvfrom(fd, buffer, length, 0, nullptr, nullptr);
        if (got <= 0)
            return got;
        Wipe(buffer, static_cast<size_t>(got));
        errno = EAGAIN;
        return -1;
    }
    case ClientStream::Phase::Http:
        break;
    }
    return recvfrom(fd, buffer, length, 0, nullptr, nullptr);
}

ssize_t WebSocketServer::ReadAfterClose(Client &client, int fd, unsigned char *buffer,
                                        size_t length) noexcept
{
    /* Read and dropped, never handed on: the client's frames are checked
     * still, for its close or a failing frame, which end what it sends. */
    const ssize_t got = recvfrom(fd, buffer, length, 0, nullptr, nullptr);
    if (got <= 0)
        return got; /* the client has left: libwebsockets closes the socket */
    ClientStream &stream = client.stream;
    if (stream.phase() == ClientStream::Phase::Frames)
        stream.FramesRead(buffer, static_cast<size_t>(got));
    Wipe(buffer, static_cast<size_t>(got));
    Connection *c = ConnectionOf(fd, client.wsi);
    if (c && !c->clientDone && stream.phase() != ClientStream::Phase::Frames) {
        c->clientDone = true;
        lws_callback_on_writable(client.wsi);
    }
    errno = EAGAIN;
    return -1;
}

WebSocketServer::Connection *WebSocketServer::ConnectionOf(int fd, lws *wsi) const noexcept
{
    auto it = connections_.find(fd);
    return it == connections_.end() || it->second->wsi != wsi ? nullptr : it->second.get();
}

bool WebSocketServer::HoldClose(int fd, lws *wsi) noexcept
{
    Connection *held = ConnectionOf(fd, wsi);
    if (!held)
        return false;
    Connection &c = *held;
    /* Once the server is to go away, its own close answers the client's. */
    if (c.queue.empty() && !lws_partial_buffered(wsi) && !Stopping())
        return false;
    if (!c.closeHeld) {
        c.closeHeld = true;
        /* At once: the close stays readable, so the poll would wake for it
         * again before the round applied the change. */
        lws_rx_flow_control(wsi, LWS_RXFLOW_REASON_APPLIES_DISABLE | kCloseHeldReason |
                                     LWS_RXFLOW_REASON_FLAG_PROCESS_NOW);
        lws_callback_on_writable(wsi);
    }
    return true;
}

void WebSocketServer::NoteRead(unsigned char *buffer, size_t length) noexcept
{
    for (size_t k = 0; k < readCount_; ++k) {
        if (reads_[k].bytes == buffer) {
            /* A new read over the last: none of it is wiped. */
            reads_[k].length = std::max(reads_[k].length, length);
            reads_[k].wiped = 0;
            return;
        }
    }
    if (readCount_ < reads_.size()) {
        reads_[readCount_++] = {buffer, length, 0};
        return;
    }
    /* libwebsockets 4.1 reads every client into its one buffer per service
     * thread; were it to use more, the first record would give way. */
    Wipe(reads_[0].bytes + reads_[0].wiped, reads_[0].length - reads_[0].wiped);
    reads_[0] = {buffer, length, 0};
}

void WebSocketServer::WipeReceived(unsigned char *data, size_t length) noexcept
{
    for (size_t k = 0; k < readCount_; ++k) {
        Read &r = reads_[k];
        if (data < r.bytes || data > r.bytes + r.length)
            continue;
        const size_t at = static_cast<size_t>(data - r.bytes);
        if (length > r.length - at)
            continue;
        /* libwebsockets parses a read in order: what comes before this
         * payload in it (frame headers, payloads handed over before) is
         * parsed too, and goes with it in one wipe. */
        const size_t end = at + length;
        if (end > r.wiped) {
            Wipe(r.bytes + r.wiped, end - r.wiped);
            r.wiped = end;
        }
        return;
    }
    /* Elsewhere (a copy libwebsockets made): on its own. */
    Wipe(data, length);
}

void WebSocketServer::WipeReads() noexcept
{
    /* libwebsockets has parsed them: the requests hold what they carried,
     * and its buffer is free until its next read. */
    for (size_t k = 0; k < readCount_; ++k)
        Wipe(reads_[k].bytes + reads_[k].wiped, reads_[k].length - reads_[k].wiped);
    readCount_ = 0;
}

void WebSocketServer::EndClient(lws *wsi)
{
    /* The socket is closed by now (its number reads -1) and its number may
     * be the next socket's, the key's among them: the client's records go
     * with it, found by what they knew of it. */
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->second.wsi != wsi)
            continue;
        const int socketId = it->first;
        clients_.erase(it);
        auto c = connections_.find(socketId);
        if (c != connections_.end() && c->second->wsi == wsi)
            onDisconnectWrapper(socketId);
        return;
    }
}

void WebSocketServer::FailConnections()
{
    if (!clientFailed_)
        return;
    clientFailed_ = false;
    for (auto &entry : clients_) {
        Client &client = entry.second;
        if (client.stream.phase() != ClientStream::Phase::Failed || client.failureTaken)
            continue;
        client.failureTaken = true;
        auto it = connections_.find(entry.first);
        if (it == connections_.end() || it->second->wsi != client.wsi)
            continue;
        it->second->failure = client.stream.failure();
        lws_callback_on_writable(client.wsi);
    }
}

void WebSocketServer::ReleaseIdle(time_t now)
{
    if (now == lastIdleSweep_)
        return;
    lastIdleSweep_ = now;
    for (auto &entry : connections_) {
        Connection &c = *entry.second;
        if (now - c.lastMessage < kIdleRelease)
            continue;
        c.assembler.Release();
        c.spare.reset();
        c.spareRoom = 0;
    }
}

void WebSocketServer::onConnectWrapper(int socketId, lws *wsi)
{
    std::unique_ptr<Connection> c(new Connection);
    c->wsi = wsi;
    c->createTime = time(nullptr);
    c->lastMessage = c->createTime;
    connections_[socketId] = std::move(c);
    onConnect(socketId);
}

void WebSocketServer::onDisconnectWrapper(int socketId)
{
    onDisconnect(socketId);
    _removeConnection(socketId);
}

void WebSocketServer::onErrorWrapper(int socketId, const std::string &message)
{
    KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "Error: %s, socketID = 0x%08X.", message.c_str(),
            static_cast<unsigned>(socketId));
    onError(socketId, message);
    _removeConnection(socketId);
}

void WebSocketServer::_removeConnection(int socketId) { connections_.erase(socketId); }

bool WebSocketServer::send(int socketId, const unsigned char *data, int length)
{
    if (!data || length < 0 || connections_.find(socketId) == connections_.end())
        return false;
    Message message = ReplyRoom(socketId, static_cast<size_t>(length));
    std::copy(data, data + length, message.text());
    return send(socketId, std::move(message));
}

WebSocketServer::Message::Message(size_t length)
    : bytes_(LWS_PRE + length), room_(length), length_(length)
{}

WebSocketServer::Message WebSocketServer::ReplyRoom(int socketId, size_t length)
{
    auto it = connections_.find(socketId);
    if (it == connections_.end() || it->second->spareRoom < length)
        return Message(length);
    Connection &c = *it->second;
    const size_t room = c.spareRoom;
    c.spareRoom = 0;
    return Message(std::move(c.spare), room, length);
}

size_t WebSocketServer::Message::headRoom() { return LWS_PRE; }

bool WebSocketServer::send(int socketId, Message &&message)
{
    auto it = connections_.find(socketId);
    if (it == connections_.end())
        return false;
    Connection &c = *it->second;
    if (c.closing != Connection::Closing::None)
        return false; /* nothing follows the server's close */
    const size_t length = message.length();
    c.queue.push_back(std::move(message));
    c.queued += length;
    if (!c.readPaused && c.queued >= kQueueHighWater) {
        c.readPaused = true;
        lws_rx_flow_control(c.wsi, 0);
    }
    lws_callback_on_writable(c.wsi);
    return true;
}

void WebSocketServer::broadcast(const unsigned char *data, int length)
{
    for (auto &entry : connections_)
        send(entry.first, data, length);
}

void WebSocketServer::setValue(int socketId, const std::string &name, const std::string &value)
{
    auto it = connections_.find(socketId);
    if (it != connections_.end())
        it->second->values[name] = value;
}

std::string WebSocketServer::getValue(int socketId, const std::string &name)
{
    auto it = connections_.find(socketId);
    return it == connections_.end() ? std::string() : it->second->values[name];
}

} // namespace ws
} // namespace ko
