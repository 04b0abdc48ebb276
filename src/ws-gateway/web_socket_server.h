/* The WebSocket server layer: one libwebsockets context serving one protocol
 * on loopback, a record per connection with its message being collected and
 * its queue of replies, and the events handed to a derived class. Everything
 * runs on the thread that calls wait(). */
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "client_stream.h"
#include "message_assembler.h"
#include "origin_policy.h"
#include "wiped_bytes.h"

struct lws;
struct lws_context;

namespace ko {
namespace ws {

class WebSocketServer {
public:
    /* Serves port on 127.0.0.1 and ::1 only; TLS when both paths are given.
     * Throws "libwebsocket init failed" when the loopback IPv4 address
     * cannot be served (the port is taken, for instance). */
    WebSocketServer(int port, std::string certPath, const std::string &keyPath,
                    const OriginPolicy &origins);
    virtual ~WebSocketServer();
    WebSocketServer(const WebSocketServer &) = delete;
    WebSocketServer &operator=(const WebSocketServer &) = delete;

    /* One service round of at most timeoutMs; throws "Error polling for
     * socket activity." when servicing fails. */
    void wait(unsigned int timeoutMs);
    void run();
    /* Queues one text message for the connection; false when it has no record. */
    bool send(int socketId, const unsigned char *data, int length);
    /* A text message written in place, with room for its frame header in
     * front; its bytes are not cleared first, and are wiped when freed. */
    class Message {
    public:
        explicit Message(size_t length);
        unsigned char *text() { return bytes_.get() + headRoom(); }
        size_t length() const { return length_; }
        /* Keeps the first length bytes of the text. */
        void shrink(size_t length) { length_ = length < length_ ? length : length_; }

    private:
        friend class WebSocketServer;
        Message(WipedBytes bytes, size_t room, size_t length)
            : bytes_(std::move(bytes)), room_(room), length_(length)
        {}
        static size_t headRoom();
        WipedBytes bytes_;
        size_t room_;   /* text bytes the buffer holds */
        size_t length_; /* text bytes of the message */
    };
    /* A message of length bytes for the connection, in the room its last
     * reply left when that is large enough. */
    Message ReplyRoom(int socketId, size_t length);
    /* Queues a message; false when the connection has no record. */
    bool send(int socketId, Message &&message);
    void broadcast(const unsigned char *data, int length);
    size_t getNumberOfConnections() const { return connections_.size(); }
    void cancel();
    /* The server is going away: no request received from now on runs, and
     * each connection closes with 1001 once the replies due on it have
     * left. Serve (wait) until getNumberOfConnections() is 0: a connection
     * counts until its client has answered the close and left. */
    void GoAway();
    /* The server is to go away: no request runs from now on, even one read
     * in the service round under way; GoAway() does the rest. Wakes the
     * thread in wait() at once; async-signal-safe, for a signal handler on
     * any thread. */
    static void StopFromSignal() noexcept;
    void setValue(int socketId, const std::string &name, const std::string &value);
    std::string getValue(int socketId, const std::string &name);

    /* Reads a client's socket for libwebsockets (the program's recv):
     * a read libwebsockets makes on its own in the service round, of the
     * socket of a client connected now, goes through that client's
     * ClientStream; every other read (another socket or thread, or one
     * made by the server's own handlers, the key's commands among them)
     * is the C library's. Takes no memory. */
    static ssize_t ReadClient(int fd, void *buffer, size_t length, int flags) noexcept;

    /* Bytes queued for one connection beyond which it is read no more until
     * its peer has taken some of its replies. */
    static constexpr size_t kQueueHighWater = 4u << 20;
    /* Seconds without a message after which a connection gives its
     * buffers back; it takes new ones with its next message. */
    static constexpr time_t kIdleRelease = 10;
    /* Seconds a client has, once the server's close has been sent, to
     * answer it and leave; its socket is closed then all the same. */
    static constexpr int kCloseAnswerLimit = 10;

protected:
    virtual void onConnect(int socketId) = 0;
    /* A whole message: its last fragment has arrived; data[length] is 0. */
    virtual void onMessage(int socketId, const char *data, unsigned long length) = 0;
    /* A message longer than kMaxMessage: its bytes were dropped. */
    virtual void onOversize(int socketId) = 0;
    virtual void onDisconnect(int socketId) = 0;
    virtual void onError(int socketId, const std::string &message) = 0;

    void onConnectWrapper(int socketId, lws *wsi);
    void onDisconnectWrapper(int socketId);
    void onErrorWrapper(int socketId, const std::string &message);
    void _removeConnection(int socketId);

private:
    friend struct ServerCallback;
    struct Connection {
        lws *wsi = nullptr;
        std::list<Message> queue;
        size_t queued = 0; /* payload bytes in queue */
        bool readPaused = false;
        MessageAssembler assembler;
        /* The room of the last reply sent, for the next one; it held a
         * reply, so it is wiped when it goes. */
        WipedBytes spare;
        size_t spareRoom = 0;
        /* Set when a frame failed the connection: it closes with this
         * status once the replies before it have left. */
        ClientStream::Failure failure;
        /* The client's close is next in its socket, left there until the
         * replies before it have left. */
        bool closeHeld = false;
        /* The server's close: None while it serves; Sent once its close
         * frame is written (libwebsockets takes nothing more of the
         * client's, which is read and dropped); HalfClosed once its side of
         * the socket is shut, after the client's close or a failing frame:
         * the client's bytes are read and dropped until it leaves, so that
         * none is left unread when the socket is closed, which would reset
         * the connection and lose the replies the client has not read. */
        enum class Closing { None, Sent, HalfClosed };
        Closing closing = Closing::None;
        /* Nothing more the client sends counts: its close has been read, or
         * a frame failed the connection. */
        bool clientDone = false;
        std::map<std::string, std::string> values;
        time_t createTime = 0;
        time_t lastMessage = 0;
    };
    /* A client's socket from its accept on, before and after it becomes a
     * connection, until libwebsockets frees it. */
    struct Client {
        lws *wsi = nullptr;
        ClientStream stream;
        bool failureTaken = false; /* its connection knows of the failure */
        /* The server's close has been written: what the client sends is
         * read and dropped (ReadAfterClose). */
        bool closeSent = false;
    };

    int Dispatch(lws *wsi, int reason, void *in, size_t len);
    int Receive(int socketId, lws *wsi, const char *data, size_t len);
    int Writable(int socketId, lws *wsi);
    /* The client's close, about to be answered with its body. */
    void AnswerClose(lws *wsi, unsigned char *body, size_t len) const;
    /* Writes the server's close frame; false when the socket failed. */
    bool SendClose(Connection &c, lws *wsi, uint16_t code, const char *reason);
    /* After the server's close: shuts its side of the socket once the client
     * is done and the close has left; false when the socket failed. */
    bool HalfCloseWhenDone(Connection &c, lws *wsi);
    /* A read of a client that has been sent the server's close. */
    ssize_t ReadAfterClose(Client &client, int fd, unsigned char *buffer, size_t length) noexcept;
    /* The connection of a client socket, if it still has its record. */
    Connection *ConnectionOf(int fd, lws *wsi) const noexcept;
    /* GoAway() or StopFromSignal() has been called: no request runs. */
    static bool Stopping() noexcept;
    bool OriginAllowed(lws *wsi) const;
    /* 0, or the HTTP status a handshake is refused with. */
    int HandshakeRefusal(lws *wsi) const;
    ssize_t ReadThrough(Client &client, int fd, unsigned char *buffer, size_t length) noexcept;
    /* Whether the client's close must stay in its socket for now: replies
     * to its requests before it have not all left. Holds its reads if so. */
    bool HoldClose(int fd, lws *wsi) noexcept;
    /* A read of frames handed to libwebsockets: its bytes are wiped once
     * the round has parsed them (WipeReads), or as far as a payload once
     * the request holds it (WipeReceived). */
    void NoteRead(unsigned char *buffer, size_t length) noexcept;
    /* A payload libwebsockets handed over, unmasked where it lies, once the
     * request holds it: in a read of this round, with what of that read
     * was parsed before it; anywhere else, alone. */
    void WipeReceived(unsigned char *data, size_t length) noexcept;
    void WipeReads() noexcept;
    /* Ends what the server keeps of a client libwebsockets has freed. */
    void EndClient(lws *wsi);
    void FailConnections();
    void ReleaseIdle(time_t now);
    static void KeepRoom(Connection &c, Message &&sent);

    std::map<int, std::unique_ptr<Connection>> connections_;
    /* By socket number: a record lives exactly as long as its socket. */
    std::unordered_map<int, Client> clients_;
    bool clientFailed_ = false; /* a client's stream failed in this round */
    bool goingAway_ = false;
    /* The buffers libwebsockets read frames into in this round, each with
     * the longest read: it reads into one buffer per service thread. The
     * bytes before wiped are wiped already. */
    struct Read {
        unsigned char *bytes;
        size_t length;
        size_t wiped;
    };
    std::array<Read, 4> reads_{};
    size_t readCount_ = 0;
    time_t lastIdleSweep_ = 0;
    int port_;
    std::string keyPath_;
    std::string certPath_;
    const OriginPolicy &origins_;
    lws_context *context_ = nullptr;
};

} // namespace ws
} // namespace ko
