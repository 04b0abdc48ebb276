// Socket client and server: TCP and UDP between this process (the client)
// and a server process (helper net_peer), all on the loopback address.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc_peer_util.h"
#include "ko/socket.h"

namespace {

using kotest::NowMs;
using kotest::Peer;

constexpr const char *kHelper = "net_peer";

// A socket of this process, closed at the end of the test.
class Sock {
public:
    // An empty Sock holds 0, ready for an init call to fill through out().
    Sock() = default;
    // The descriptor is widened to the u64 in which the Ko calls take their sockets; casting it
    // back to int for the system calls gives the same descriptor.
    explicit Sock(int fd) : m_fd(static_cast<u64>(fd)) {}
    // With two owners the same descriptor would be closed twice, and the second close could hit a
    // descriptor opened in between.
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    ~Sock()
    {
        // 0 marks an empty Sock, so one whose init call failed closes nothing.
        if (m_fd)
            close(static_cast<int>(m_fd));
    }
    u64 get() const { return m_fd; }
    // Lets an init call store its socket straight into the owner, which then closes it even when a
    // later ASSERT leaves the test early. It does not close a descriptor already held, so call it
    // on an empty Sock.
    u64 *out() { return &m_fd; }

private:
    u64 m_fd = 0;
};

// Asks the system for the port a socket is bound to, in host byte order. This is how the tests
// learn a port they left to the system by binding to 0. The address starts zeroed, so a failed
// getsockname() gives 0, which BindUdpClient checks for.
unsigned LocalPort(u64 socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

// A loopback port nobody listens on (bound for a moment, then released).
u16 FreePort()
{
    // The port in the zeroed address stays 0, so bind() picks a free one. LocalPort reads it
    // before the probe's destructor releases it at the return.
    Sock probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(static_cast<int>(probe.get()), reinterpret_cast<sockaddr *>(&a), sizeof(a));
    return static_cast<u16>(LocalPort(probe.get()));
}

// Text of n bytes that runs through 26 letters from the given one and starts over: with 'a' and
// 100, byte 25 is 'z', byte 26 is 'a' again and byte 99 is 'v'. Lost or swapped pieces therefore
// show up in a comparison, as long as the piece size is no multiple of 26.
std::string Message(size_t n, char first)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

// The line the helper is expected to print after a receive: result in eight hex digits, length,
// text. Got(0, "ping") gives "got 00000000 4 ping".
std::string Got(u32 rv, const std::string &text)
{
    char head[32];
    snprintf(head, sizeof(head), "got %08X %zu ", rv, text.size());
    return head + text;
}

// Starts the TCP server process and connects this process's client to it.
void ConnectTcp(Peer &server, Sock &client)
{
    // A failing ASSERT returns from this function only, not from the test, so each caller must
    // check HasFatalFailure() before it uses the connection.
    ASSERT_TRUE(server.Start(kHelper, {"tcp"}));
    const std::string port = server.ReadLine();
    // The server announces itself as "port N". rfind() from position 0 is a prefix test, and the +
    // 5 below skips "port " to reach the digits.
    ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
    BlkCommSockParamTag param = {"127.0.0.1", static_cast<u16>(atoi(port.c_str() + 5)), 0};
    ASSERT_EQ(KoCommClientInit(KO_COMM_TCP, &param, client.out()), 0u);

    char host[4096] = {0};
    // The host text goes into a buffer the caller supplies; a null one is refused (see NetErrors).
    // The port comes back in the same byte order as it was given to the init call.
    BlkCommSockInfoTag info = {host, 0};
    ASSERT_EQ(KoCommClientGetServerInfo(client.get(), &info), 0u);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_EQ(info.u2Port, param.u2Port);
    // The server sees this client's address and port.
    EXPECT_EQ(server.ReadLine(),
              "client 127.0.0.1 " + std::to_string(LocalPort(client.get())) + " 00000000");
}

// TCP keeps no message borders, so a receive must go on collecting until the requested count is
// there. The test checks this on both sides, then with a message much larger than the first two.
TEST(NetTcp, MessagesSentInPiecesWithPausesArriveWhole)
{
    KO_REQUIRE_HELPER(kHelper);
    Peer server;
    Sock client;
    ConnectTcp(server, client);
    if (HasFatalFailure())
        return;

    // Client to server: four sends 60 ms apart, one receive of 100 bytes.
    const std::string up = Message(100, 'a');
    // The command goes out before the data, so the server's single receive is already asked for
    // while the pieces trickle in.
    server.Send("recv 100");
    // Pieces start at 0, 25, 50 and 75. The pause after each keeps them from arriving as one
    // block; a receive that stopped at the first piece would report 25 bytes instead of 100.
    for (size_t at = 0; at < up.size(); at += 25) {
        ASSERT_EQ(KoCommClientSendData(client.get(), reinterpret_cast<const u8 *>(&up[at]), 25),
                  0u);
        usleep(60 * 1000);
    }
    EXPECT_EQ(server.ReadLine(), Got(0, up));

    // Server to client, with a receive time-out well above the pauses.
    const i32 seconds = 3;
    ASSERT_EQ(KoCommClientSetParam(client.get(), KO_COMM_PARAM_RECV_TIMEOUT, &seconds), 0u);
    const std::string down = Message(100, 'A');
    server.Send("send 5 80 " + down);
    std::vector<u8> buffer(200);
    // In and out: the count wanted on entry, the count received on return. It is this value and
    // not the buffer's 200 bytes that ends the receive; asking for 200 would keep the call waiting
    // for bytes nobody sends.
    u32 length = 100;
    ASSERT_EQ(KoCommClientRecvData(client.get(), buffer.data(), &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), length), down);
    // Each answer of the helper is read before the next command, or a later ReadLine() would get
    // this line instead of its own.
    EXPECT_EQ(server.ReadLine(), "sent 00000000");

    // More than one scratch block's worth in one receive.
    const std::string big = Message(50000, 'a');
    server.Send("send 3 20 " + big);
    // Refilled with zeros, so nothing of the previous message can pass for received data.
    buffer.assign(60000, 0);
    length = static_cast<u32>(big.size());
    ASSERT_EQ(KoCommClientRecvData(client.get(), buffer.data(), &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), length), big);
}

// The server is connected but never told to send, so the receive can end only through its
// time-out.
TEST(NetTcp, ReceiveTimesOutWhenNothingComes)
{
    KO_REQUIRE_HELPER(kHelper);
    Peer server;
    Sock client;
    ConnectTcp(server, client);
    if (HasFatalFailure())
        return;
    const i32 one = 1;
    ASSERT_EQ(KoCommClientSetParam(client.get(), KO_COMM_PARAM_RECV_TIMEOUT, &one), 0u);
    u8 buffer[16];
    // Set to 16 on entry, so the check for 0 below proves that the failing call wrote the length.
    u32 length = sizeof(buffer);
    const u64 start = NowMs();
    // EAGAIN is the system's own number for a socket receive whose time-out ran out.
    EXPECT_EQ(KoCommClientRecvData(client.get(), buffer, &length), static_cast<u32>(EAGAIN));
    const u64 waited = NowMs() - start;
    EXPECT_EQ(length, 0u);
    // The lower bound leaves 100 ms for differences between the clocks; the upper one is wide for
    // a loaded machine and still shows that the wait ends.
    EXPECT_GE(waited, 900u);
    EXPECT_LT(waited, 10000u);
}

TEST(NetTcp, PeerClosingEndsAReceiveWithWhatArrived)
{
    KO_REQUIRE_HELPER(kHelper);
    Peer server;
    Sock client;
    ConnectTcp(server, client);
    if (HasFatalFailure())
        return;
    const std::string part = Message(30, 'k');
    server.Send("send 1 0 " + part);
    // Both answers are awaited before the receive, so the 30 bytes were sent and the connection
    // closed by then. The receive asks for 100 bytes, gets 30 and then meets the end of the
    // stream.
    EXPECT_EQ(server.ReadLine(), "sent 00000000");
    server.Send("close");
    EXPECT_EQ(server.ReadLine(), "closed");
    u8 buffer[100];
    u32 length = sizeof(buffer);
    ASSERT_EQ(KoCommClientRecvData(client.get(), buffer, &length), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), part);
    // Nothing more will come: a failure, not an empty success.
    length = sizeof(buffer);
    EXPECT_EQ(KoCommClientRecvData(client.get(), buffer, &length), static_cast<u32>(ECONNRESET));
    EXPECT_EQ(length, 0u);
    // Sending to the closed connection is an error number, not a signal.
    const u8 byte = 1;
    u32 rv = 0;
    // The first send after the peer closed can still succeed, because the system takes the byte
    // before the peer's reset comes back. Hence up to 50 tries 10 ms apart, half a second in all,
    // until one fails.
    for (int i = 0; i < 50 && rv == 0; ++i, usleep(10000))
        rv = KoCommClientSendData(client.get(), &byte, 1);
    EXPECT_TRUE(rv == EPIPE || rv == ECONNRESET) << rv;
}

// Both a refusal and a time-out count as correct here; what matters is that the call comes back in
// under six seconds and hands out no socket.
TEST(NetTcp, ConnectWhereNothingListensFailsWithinTheConnectTimeOut)
{
    BlkCommSockParamTag param = {"127.0.0.1", FreePort(), 0};
    Sock client;
    const u64 start = NowMs();
    const u32 rv = KoCommClientInit(KO_COMM_TCP, &param, client.out());
    EXPECT_TRUE(rv == KO_R_TIMEOUT || rv == ECONNREFUSED) << std::hex << rv;
    EXPECT_LT(NowMs() - start, 6000u);
    EXPECT_EQ(client.get(), 0u);
}

// Values are set through the client call and read through the server call, so the test also shows
// that both work on the same setting of the socket. A negative number of seconds reads back as 0,
// which for a socket time-out means to wait without limit.
TEST(NetParams, TimeOutsReadBackInWholeSeconds)
{
    Sock s(socket(AF_INET, SOCK_STREAM, 0));
    struct Case {
        u32 which;
        i32 set;
        i32 get;
    };
    const Case cases[] = {
        {KO_COMM_PARAM_RECV_TIMEOUT, 3, 3},
        {KO_COMM_PARAM_RECV_TIMEOUT, -1, 0},
        {KO_COMM_PARAM_SEND_TIMEOUT, 7, 7},
        {KO_COMM_PARAM_SEND_TIMEOUT, -5, 0},
    };
    for (const Case &c : cases) {
        // A value no case expects, so a call that returns success without storing anything is
        // noticed.
        i32 got = 99;
        EXPECT_EQ(KoCommClientSetParam(s.get(), c.which, &c.set), 0u);
        EXPECT_EQ(KoCommServerGetParam(s.get(), c.which, &got), 0u);
        EXPECT_EQ(got, c.get) << c.which << " " << c.set;
    }
}

TEST(NetErrors, BadArgumentsAndFailingSocketCalls)
{
    // A descriptor that is no socket: the calls fail with the system's number.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Both pipe ends are owned from here on, so they are closed however the test ends.
    Sock in(fds[0]), out(fds[1]);
    const u64 pipeFd = out.get();

    // A listening server to collide with.
    BlkCommSockParamTag listenAt = {"127.0.0.1", 0, 4};
    // Port 0 lets the system choose; samePort below then asks for exactly that port while this
    // listener still holds it.
    Sock listener;
    ASSERT_EQ(KoCommServerInit(KO_COMM_TCP, &listenAt, listener.out()), 0u);
    BlkCommSockParamTag samePort = {"127.0.0.1", static_cast<u16>(LocalPort(listener.get())), 4};
    // Neither bound, listening nor connected: accepting on it gives EINVAL and asking for its peer
    // ENOTCONN.
    Sock unconnected(socket(AF_INET, SOCK_STREAM, 0));

    const u8 data[4] = {1, 2, 3, 4};
    u8 buffer[16];
    u32 length = sizeof(buffer);
    i32 seconds = 1;
    // Shared by the failing init calls of the table, and checked once after them.
    u64 sock = 0;
    char host[4096];
    BlkCommSockInfoTag info = {host, 0};
    BlkCommSockInfoTag noHost = {nullptr, 0};
    // 300 does not fit one part of a dotted address, so the text is refused before any connection
    // is tried.
    BlkCommSockParamTag badHost = {"127.0.0.300", 1, 0};
    BlkCommSockParamTag noHostTcp = {nullptr, 1, 0};
    struct Case {
        const char *what;
        u32 rv;
        u32 expected;
    };
    // The calls run here, in the order written, while the table is being filled; the loop below
    // only compares results. Objects they use must therefore be ready above this line. Each
    // argument error is paired with otherwise usable arguments where it can be: "client type 2"
    // passes the good listenAt, for one.
    const Case cases[] = {
        {"client type 2", KoCommClientInit(2, &listenAt, &sock), KO_R_INVALID_ARG},
        {"server type 2", KoCommServerInit(2, &listenAt, &sock), KO_R_INVALID_ARG},
        {"client null param", KoCommClientInit(KO_COMM_TCP, nullptr, &sock), KO_R_INVALID_ARG},
        {"client bad host", KoCommClientInit(KO_COMM_TCP, &badHost, &sock), KO_R_INVALID_ARG},
        {"client no host", KoCommClientInit(KO_COMM_TCP, &noHostTcp, &sock), KO_R_INVALID_ARG},
        {"udp bad host", KoCommClientInit(KO_COMM_UDP, &badHost, &sock), KO_R_INVALID_ARG},
        {"server bad host", KoCommServerInit(KO_COMM_TCP, &badHost, &sock), KO_R_INVALID_ARG},
        {"null data", KoCommClientSendData(pipeFd, nullptr, 4), KO_R_INVALID_ARG},
        {"server null data", KoCommServerSendData(pipeFd, nullptr, 4), KO_R_INVALID_ARG},
        {"socket 0", KoCommClientRecvData(0, buffer, &length), KO_R_INVALID_ARG},
        {"null buffer", KoCommServerRecvData(pipeFd, nullptr, &length), KO_R_INVALID_ARG},
        {"selector 3", KoCommClientSetParam(pipeFd, 3, &seconds), KO_R_INVALID_ARG},
        {"selector 0", KoCommServerGetParam(pipeFd, 0, &seconds), KO_R_INVALID_ARG},
        {"null seconds", KoCommClientSetParam(pipeFd, 1, nullptr), KO_R_INVALID_ARG},
        {"null info host", KoCommClientGetServerInfo(pipeFd, &noHost), KO_R_INVALID_ARG},
        {"null multicast group", KoCommClientMulticast(pipeFd, nullptr), KO_R_INVALID_ARG},
        {"send on a pipe", KoCommClientSendData(pipeFd, data, 4), static_cast<u32>(ENOTSOCK)},
        {"get on a pipe", KoCommClientGetParam(pipeFd, 1, &seconds), static_cast<u32>(ENOTSOCK)},
        {"set on a pipe", KoCommServerSetParam(pipeFd, 2, &seconds), static_cast<u32>(ENOTSOCK)},
        {"port in use", KoCommServerInit(KO_COMM_TCP, &samePort, &sock),
         static_cast<u32>(EADDRINUSE)},
        {"accept unlistened", KoCommServerWaitConnect(unconnected.get(), &sock),
         static_cast<u32>(EINVAL)},
        {"peer of unconnected", KoCommClientGetServerInfo(unconnected.get(), &info),
         static_cast<u32>(ENOTCONN)},
        {"client release", KoCommClientRelease(), 0},
        {"server release", KoCommServerRelease(), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rv, c.expected) << c.what << std::hex << " got " << c.rv;
    EXPECT_EQ(sock, 0u); // no failing init handed out a socket
}

// This process's UDP client bound to a free loopback port, its peer the same.
void BindUdpClient(Sock &client, unsigned *port)
{
    // Port 0 leaves the choice to the system, and the test reads it back for the server's command
    // line. It also means the client has no peer port yet: it can send only after a datagram has
    // shown it a sender.
    BlkCommSockParamTag param = {"127.0.0.1", 0, 0};
    ASSERT_EQ(KoCommClientInit(KO_COMM_UDP, &param, client.out()), 0u);
    *port = LocalPort(client.get());
    ASSERT_NE(*port, 0u);
    // A loopback peer keeps the bound socket off the other interfaces.
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(static_cast<int>(client.get()), reinterpret_cast<sockaddr *>(&local), &size);
    // INADDR_LOOPBACK is in host byte order, so the address is converted before the comparison.
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    // A lost datagram then ends the test's receive with EAGAIN instead of blocking it.
    const i32 seconds = 5;
    ASSERT_EQ(KoCommClientSetParam(client.get(), KO_COMM_PARAM_RECV_TIMEOUT, &seconds), 0u);
}

// Receives one datagram as text. Unlike in the TCP tests the length is 0 on entry: it is only an
// output here and does not limit the copy, so the buffer must hold the largest datagram the call
// accepts.
std::string RecvText(u64 socket, u32 *rv)
{
    std::vector<u8> buffer(KO_COMM_MAX_DATAGRAM);
    u32 length = 0;
    *rv = KoCommClientRecvData(socket, buffer.data(), &length);
    // After a failure the text is empty whatever the length says; callers tell that from an empty
    // datagram by rv.
    return std::string(reinterpret_cast<char *>(buffer.data()), *rv ? 0 : length);
}

TEST(NetUdp, RoundTripAndTheServerAnswersTheLastSender)
{
    KO_REQUIRE_HELPER(kHelper);
    Sock client;
    unsigned clientPort = 0;
    // The client is bound first, because the server takes the client's port as an argument.
    BindUdpClient(client, &clientPort);
    if (HasFatalFailure())
        return;
    Peer server;
    ASSERT_TRUE(server.Start(kHelper, {"udp", std::to_string(clientPort)}));
    ASSERT_EQ(server.ReadLine(), "ready");

    // The server's first datagram goes to its configured peer: this client.
    server.Send("send 1 0 hello");
    EXPECT_EQ(server.ReadLine(), "sent 00000000");
    const std::string port = server.ReadLine();
    ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
    const u16 serverPort = static_cast<u16>(atoi(port.c_str() + 5));
    u32 rv = 0;
    EXPECT_EQ(RecvText(client.get(), &rv), "hello");
    EXPECT_EQ(rv, 0u);

    // The client answers its last sender, the server.
    server.Send("recv 0");
    const std::string ping = "ping";
    // No address is given. The client's own peer port was 0, so this works only because "hello"
    // was received before and its sender remembered.
    ASSERT_EQ(KoCommClientSendData(client.get(), reinterpret_cast<const u8 *>(ping.data()), 4), 0u);
    EXPECT_EQ(server.ReadLine(), Got(0, ping));

    // Another sender writes to the server; the server's answer goes there.
    Sock other(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    local.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort);
    // The local port is left at 0 for the system to choose; the server can learn it only from the
    // datagram that follows.
    ASSERT_EQ(
        bind(static_cast<int>(other.get()), reinterpret_cast<sockaddr *>(&local), sizeof(local)),
        0);
    server.Send("recv 0");
    ASSERT_EQ(sendto(static_cast<int>(other.get()), "other", 5, 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              5);
    EXPECT_EQ(server.ReadLine(), Got(0, "other"));
    server.Send("send 1 0 answer");
    EXPECT_EQ(server.ReadLine(), "sent 00000000");
    char reply[64] = {0};
    // A plain socket outside the Ko calls, so its time-out is set directly to keep a missing
    // answer from blocking the test.
    timeval tv = {5, 0};
    setsockopt(static_cast<int>(other.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // "answer" has 6 bytes; the one byte held back keeps the text terminated for the comparison
    // below.
    EXPECT_EQ(recv(static_cast<int>(other.get()), reply, sizeof(reply) - 1, 0), 6);
    EXPECT_STREQ(reply, "answer");

    // The client got nothing of it.
    const i32 one = 1;
    // Lowered from 5 seconds, since this wait is expected to run out in full.
    ASSERT_EQ(KoCommClientSetParam(client.get(), KO_COMM_PARAM_RECV_TIMEOUT, &one), 0u);
    RecvText(client.get(), &rv);
    EXPECT_EQ(rv, static_cast<u32>(EAGAIN));
}

TEST(NetUdp, ADatagramLongerThanTheReceiveBlockIsAnErrorNotCut)
{
    Sock client;
    unsigned clientPort = 0;
    BindUdpClient(client, &clientPort);
    if (HasFatalFailure())
        return;
    Sock sender(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<u16>(clientPort));
    // One byte over the limit, the smallest size that must be refused.
    const std::string big(KO_COMM_MAX_DATAGRAM + 1, 'x'), small = "fits";
    // The large datagram goes first, so the second receive shows that the failed one used it up
    // and left the next intact.
    for (const std::string *d : {&big, &small})
        ASSERT_EQ(sendto(static_cast<int>(sender.get()), d->data(), d->size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(d->size()));
    u32 rv = 0;
    RecvText(client.get(), &rv);
    EXPECT_EQ(rv, static_cast<u32>(EMSGSIZE));
    EXPECT_EQ(RecvText(client.get(), &rv), small);
    EXPECT_EQ(rv, 0u);
}

TEST(NetUdp, MulticastGroupMustBeOne)
{
    Sock client;
    unsigned port = 0;
    BindUdpClient(client, &port);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(KoCommClientMulticast(client.get(), "not an address"), KO_R_INVALID_ARG);
    // This text is a valid address, so it passes the parsing that stops the line above, but it
    // lies outside the multicast range and gives a system error number instead.
    EXPECT_EQ(KoCommClientMulticast(client.get(), "127.0.0.1"), static_cast<u32>(EINVAL));
}

} // namespace
