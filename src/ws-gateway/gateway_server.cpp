#include "gateway_server.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <malloc.h>
#include <unistd.h>
#include <string_view>

#include "ko/runtime.h"

namespace ko {
namespace ws {

void *KoStdWebSocketsServer::s_hInst = nullptr;
PFN_DataStreamIn KoStdWebSocketsServer::s_funDataStreamIn = nullptr;
PFN_DataStreamOut KoStdWebSocketsServer::s_funDataStreamOut = nullptr;
PFN_CtrlRelease KoStdWebSocketsServer::s_funCtrlRelease = nullptr;

namespace {

/* The signal that stops the gateway, 0 while it serves; and whether the
 * service loop has been left since. */
volatile sig_atomic_t g_stopSignal = 0;
volatile sig_atomic_t g_loopLeft = 0;

/* How long a request that runs when the signal comes may hold the service
 * loop: one that waits for its user (a PIN dialog) may never return. */
constexpr unsigned kHeldLimitSeconds = 5;
/* How long the replies due when the gateway stops may take to leave, and
 * its clients to answer its close. */
constexpr std::chrono::seconds kGoingAwayLimit(10);
/* How long the whole orderly end may take once the loop is left: the
 * release waits for the key, which may no longer answer. */
constexpr unsigned kEndLimitSeconds = 30;

void OnStopSignal(int signal)
{
    const int saved = errno;
    if (g_stopSignal == 0) {
        g_stopSignal = signal;
        alarm(kHeldLimitSeconds);
    }
    WebSocketServer::StopFromSignal();
    errno = saved;
}

/* The loop is still held kHeldLimitSeconds after a stop signal, or the
 * orderly end still runs kEndLimitSeconds after the loop was left: the
 * gateway ends at once, as the signal ends a program that does not catch
 * it. No thread waits for this: a process with one thread makes its calls
 * to the sockets cheaper. */
void OnHeldTooLong(int)
{
    if (g_stopSignal == 0)
        return;
    static const char kHeld[] = "KoWsGateway: a request still runs after the stop signal; "
                                "ending at once\n";
    static const char kSlow[] = "KoWsGateway: its orderly end takes too long; ending at once\n";
    const ssize_t written = g_loopLeft ? write(STDERR_FILENO, kSlow, sizeof kSlow - 1)
                                       : write(STDERR_FILENO, kHeld, sizeof kHeld - 1);
    (void)written;
    const int signal = g_stopSignal;
    ::signal(signal, SIG_DFL);
    raise(signal);
    _exit(128 + signal);
}

/* SIGTERM and SIGINT end the service loop; the calls they interrupt on any
 * thread (the key's commands among them) go on. */
void CatchStopSignals()
{
    struct sigaction action = {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnHeldTooLong;
    sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

std::string FailureReply(u32 code)
{
    char text[64];
    snprintf(text, sizeof text, "{\"StringResult\":\"%08X\",\"TabID\":\"\",\"Type\":\"\"}",
             static_cast<unsigned>(code));
    return text;
}

void DescribeReply(const char *reply, size_t length, std::string &type, std::string &result)
{
    static const char kResult[] = "{\"StringResult\":\"";
    static const char kType[] = "\"Type\":\"";
    const std::string_view text(reply, length);
    type.clear();
    result = "?";
    if (text.compare(0, sizeof kResult - 1, kResult) == 0)
        result = std::string(text.substr(sizeof kResult - 1, 8));
    /* Quotes inside values are escaped, so the last unescaped "Type":" is the
     * member's name; the command host writes it last. */
    const size_t at = text.rfind(kType);
    if (at == std::string_view::npos)
        return;
    for (size_t i = at + sizeof kType - 1; i < text.size() && text[i] != '"' && type.size() < 32;
         ++i)
        type += std::isprint(static_cast<unsigned char>(text[i])) ? text[i] : '?';
}

KoStdWebSocketsServer::KoStdWebSocketsServer(int port)
    : WebSocketServer(port, std::string(), std::string(), OriginPolicy::Configured())
{}

int KoStdWebSocketsServer::Init(const char *path)
{
    if (s_hInst)
        return 1;
    s_hInst = dlopen(path, RTLD_NOW);
    if (!s_hInst) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Load library failed:%s", path);
        return 0;
    }
    s_funDataStreamIn = reinterpret_cast<PFN_DataStreamIn>(dlsym(s_hInst, "KoStdDataStreamIn"));
    s_funDataStreamOut = reinterpret_cast<PFN_DataStreamOut>(dlsym(s_hInst, "KoStdDataStreamOut"));
    s_funCtrlRelease = reinterpret_cast<PFN_CtrlRelease>(dlsym(s_hInst, "KoCtrlRelease"));
    if (!s_funDataStreamIn || !s_funDataStreamOut) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "Load Fun_DataStreamIn or Fun_DataStreamOut failed");
        return 0;
    }
    return 1;
}

int KoStdWebSocketsServer::Relase()
{
    if (s_hInst) {
        /* Its first request bound the control API, which loaded the key's
         * library and started its threads: they end before it goes. */
        if (s_funCtrlRelease) {
            const u32 rv = s_funCtrlRelease();
            if (rv != KO_R_OK)
                KO_LOG_RESULT(rv);
        }
        s_funCtrlRelease = nullptr;
        s_funDataStreamIn = nullptr;
        s_funDataStreamOut = nullptr;
        dlclose(s_hInst);
        s_hInst = nullptr;
    }
    return 1;
}

void KoStdWebSocketsServer::onConnect(int socketId)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s. socket id=%d", "onConnect", socketId);
}

void KoStdWebSocketsServer::onDisconnect(int socketId)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s. socket id=%d", "onDisconnect", socketId);
}

void KoStdWebSocketsServer::onError(int socketId, const std::string &message)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s. socket id=%d.message=%s", "onError", socketId,
            message.c_str());
}

void KoStdWebSocketsServer::Reply(int socketId, const char *reply, size_t length)
{
    if (!send(socketId, reinterpret_cast<const unsigned char *>(reply), static_cast<int>(length)))
        onError(socketId, "send ret data failed");
}

void KoStdWebSocketsServer::onOversize(int socketId)
{
    KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
            "request of socket id=%d longer than %u bytes, dropped", socketId,
            static_cast<unsigned>(kMaxMessage));
    KO_LOG_RESULT(KO_R_BUFFER_TOO_SMALL);
    const std::string reply = FailureReply(KO_R_BUFFER_TOO_SMALL);
    Reply(socketId, reply.data(), reply.size());
}

void KoStdWebSocketsServer::onMessage(int socketId, const char *data, unsigned long length)
{
    /* Requests carry PINs and replies decrypted data: only sizes, the type
     * and the result reach the log. */
    u32 size = 0;
    const u32 st = s_funDataStreamIn(data, static_cast<u32>(length), &size);
    if (st != KO_R_OK || size == 0) {
        KO_LOG_RESULT(st != KO_R_OK ? st : KO_R_GENERAL);
        const std::string reply = FailureReply(st != KO_R_OK ? st : KO_R_GENERAL);
        Reply(socketId, reply.data(), reply.size());
        return;
    }
    /* The bridge writes its reply straight behind the frame header's room
     * of the message that is queued, in the buffer the connection's last
     * reply left: the text is not copied again, nor a buffer taken anew. */
    Message message = ReplyRoom(socketId, size);
    char *const reply = reinterpret_cast<char *>(message.text());
    reply[0] = '\0';
    const u32 out = s_funDataStreamOut(reply, size);
    if (out != KO_R_OK)
        KO_LOG_RESULT(out);
    reply[size - 1] = '\0';
    const size_t replyLength = strnlen(reply, size);
    message.shrink(replyLength);
    std::string type, result;
    DescribeReply(reply, replyLength, type, result);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "socket id=%d request %lu bytes, type \"%s\", result %s, reply %zu bytes", socketId,
            length, type.c_str(), result.c_str(), replyLength);
    if (!send(socketId, std::move(message)))
        onError(socketId, "send ret data failed");
}

u32 RunGateway(const char *bridgePath, int port)
{
    /* A request passes through several buffers of its size, here and in the
     * host bridge, freed once it is answered. Given back to the kernel, their
     * pages fault in afresh for the next request, which with several clients
     * at once took most of a large request's time. Setting either value stops
     * glibc's own tuning of both, so both are set. */
    /* Blocks up to 4 MiB (a 1 MiB request and its copies) come from the heap,
     * not from a mapping of their own that is unmapped when freed; glibc's
     * 128 KiB is passed even by the reply text of a 64 KiB request. */
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    /* Up to 16 MiB free at the top of the heap stay with the process; glibc
     * gives back anything beyond 128 KiB, after every 64 KiB request too. */
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    CatchStopSignals();
    KoCommonLibInit();
    if (!KoStdWebSocketsServer::Init(bridgePath)) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoCtrlWebSocketsServer::Init failed");
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "u4Result = %08X", 0xE0600016u);
        KoStdWebSocketsServer::Relase();
        KoCommonLibRelease();
        return 0xE0600016u;
    }
    KoStdWebSocketsServer *server = nullptr;
    try {
        server = new KoStdWebSocketsServer(port);
    } catch (const std::exception &) {
        server = nullptr;
    }
    if (!server) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "Failed to new KoStdWebSocketsServer!");
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "u4Result = %08X", KO_R_NO_MEMORY);
        KoStdWebSocketsServer::Relase();
        KoCommonLibRelease();
        return KO_R_NO_MEMORY;
    }
    const auto serve = [server]() {
        try {
            server->wait(50);
        } catch (...) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "KoStdWebSocketsServer::run throw exception! Continue...");
            KoOsSleep(100);
        }
    };
    while (g_stopSignal == 0)
        serve();
    g_loopLeft = 1;
    alarm(kEndLimitSeconds);

    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "KoWsGateway stops on signal %d, %zu connections",
            static_cast<int>(g_stopSignal), server->getNumberOfConnections());
    server->GoAway();
    const auto limit = std::chrono::steady_clock::now() + kGoingAwayLimit;
    while (server->getNumberOfConnections() != 0 && std::chrono::steady_clock::now() < limit)
        serve();
    if (server->getNumberOfConnections() != 0)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%zu connections cut at the end",
                server->getNumberOfConnections());
    delete server;
    KoStdWebSocketsServer::Relase();
    KoCommonLibRelease();
    alarm(0);
    return KO_R_OK;
}

} // namespace ws
} // namespace ko
