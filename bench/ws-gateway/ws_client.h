// A small blocking WebSocket client for the load programs: one connection
// to a server on loopback, a masked text frame out and one frame back; and
// a network namespace of the program's own, so that a server's fixed port
// never meets another run's.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wsbench {

// Opens without O_CREAT, so the path must already exist, and makes a single write() call: the
// kernel takes a uid_map or gid_map whole in one write. A short write counts as failure.
inline bool WriteFile(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A network namespace with its loopback up: as root directly, otherwise in a
// user namespace of our own.
inline void PrivateLoopback()
{
    // Call this before starting threads: unshare moves only the calling thread, and CLONE_NEWUSER
    // is refused in a multithreaded process. Threads and children created afterwards inherit the
    // namespace.
    if (unshare(CLONE_NEWNET) != 0) {
        // Both ids are read before the unshare, because in a new user namespace without maps
        // getuid() and getgid() return the overflow id.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            throw std::runtime_error("no network namespace");
        // An unprivileged process may write gid_map only once setgroups is denied, so this comes
        // first.
        WriteFile("/proc/self/setgroups", "deny");
        // With uid 1000 this writes "0 1000 1": a range of one id, root inside standing for 1000
        // outside.
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        throw std::runtime_error("no loopback");
    // The flags were fetched first so that IFF_UP is added to them and the others stay as they
    // are.
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        throw std::runtime_error("loopback stays down");
    close(s);
}

// ---- the client: one connection, a masked text frame out, one frame back ----
class Client {
public:
    explicit Client(int port)
    {
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (;;) { // the server may still be starting
            // Each attempt takes a fresh socket, since a socket's state is unspecified after a
            // failed connect; attempts are 10 ms apart.
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
                break;
            close(fd_);
            usleep(10000);
        }
        int one = 1;
        // Without this, Nagle's algorithm could hold back a small last segment until earlier data
        // is acknowledged, and the wait would count as round-trip time.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string hello = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                  "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        Send(hello.data(), hello.size());
        std::string head;
        char c;
        // Reads byte by byte to stop exactly at the blank line, leaving whatever follows for the
        // first frame. The size test keeps size() - 4 from wrapping.
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            Recv(&c, 1);
            head += c;
        }
        if (head.find(" 101 ") == std::string::npos)
            throw std::runtime_error("handshake refused");
    }
    ~Client() { close(fd_); }

    // One request out, its reply back; returns the reply's length.
    size_t RoundTrip(const std::string &text)
    {
        frame_.clear();
        // FIN bit plus opcode 1: a whole text message in one frame.
        frame_ += static_cast<char>(0x81);
        const size_t n = text.size();
        if (n < 126) {
            frame_ += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            // 126 announces a 16-bit big-endian length: n = 300 is sent as 0x01 0x2C.
            frame_ += static_cast<char>(0x80 | 126);
            frame_ += static_cast<char>(n >> 8);
            frame_ += static_cast<char>(n);
        } else {
            frame_ += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i)
                frame_ += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame_.append(reinterpret_cast<const char *>(mask), 4);
        const size_t at = frame_.size();
        frame_ += text;
        // The mask restarts at the payload's first byte, so 'a' (0x61) at index 0 becomes 0x73.
        for (size_t i = 0; i < n; ++i)
            frame_[at + i] = static_cast<char>(frame_[at + i] ^ mask[i & 3]);
        Send(frame_.data(), frame_.size());

        unsigned char h[2];
        Recv(h, 2);
        // Drops the mask bit. Server frames are unmasked, so the payload directly follows the
        // length.
        uint64_t len = h[1] & 0x7F;
        if (len == 126 || len == 127) {
            unsigned char ext[8];
            const int k = len == 126 ? 2 : 8;
            Recv(ext, k);
            len = 0;
            for (int i = 0; i < k; ++i)
                len = len << 8 | ext[i];
        }
        // The string keeps its capacity between calls, so replies of equal size need no new
        // allocation. A length of 0 makes Recv return at once.
        reply_.resize(len);
        Recv(&reply_[0], len);
        return len;
    }
    // The reference shows the latest reply; the next RoundTrip overwrites it.
    const std::string &reply() const { return reply_; }

private:
    void Send(const void *p, size_t n)
    {
        const char *c = static_cast<const char *>(p);
        while (n) {
            // MSG_NOSIGNAL turns a closed peer into an error return, hence an exception, where
            // SIGPIPE would end the process. A partial send continues from the advanced pointer.
            const ssize_t w = send(fd_, c, n, MSG_NOSIGNAL);
            if (w <= 0)
                throw std::runtime_error("send failed");
            c += w;
            n -= static_cast<size_t>(w);
        }
    }
    void Recv(void *p, size_t n)
    {
        char *c = static_cast<char *>(p);
        while (n) {
            const ssize_t r = recv(fd_, c, n, 0);
            // 0 means the peer closed in the middle of an expected read, so it throws like an
            // error.
            if (r <= 0)
                throw std::runtime_error("connection closed");
            c += r;
            n -= static_cast<size_t>(r);
        }
    }

    int fd_ = -1;
    std::string frame_, reply_;
};

} // namespace wsbench
