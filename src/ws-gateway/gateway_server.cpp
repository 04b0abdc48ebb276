#include "gateway_server.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <malloc.h>
#include <string_view>

#include "ko/runtime.h"

namespace ko {
namespace ws {

void *KoStdWebSocketsServer::s_hInst = nullptr;
PFN_DataStreamIn KoStdWebSocketsServer::s_funDataStreamIn = nullptr;
PFN_DataStreamOut KoStdWebSocketsServer::s_funDataStreamOut = nullptr;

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
    for (;;) {
        try {
            server->wait(50);
        } catch (...) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "KoStdWebSocketsServer::run throw exception! Continue...");
            KoOsSleep(100);
        }
    }
}

} // namespace ws
} // namespace ko
