// Wire protocol between the stand-in libusb, the control clients and simkeyd.
//
// Every message in both directions is a u32 little-endian length of the rest,
// then the rest. A request's rest starts with one operation byte. The daemon
// answers every request with exactly one reply, in order, on the same stream.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace simkey {

using Bytes = std::vector<uint8_t>;

// Environment variable holding the daemon's socket path.
constexpr const char *kSocketEnv = "SIMKEY_SOCKET";
constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kMaxMessage = 1u << 20;

enum Op : uint8_t {
    kOpHello = 1,   // u32 pid, str name                -> u32 version
    kOpList = 2,    // u64 known generation             -> u64 generation, u8 changed, [devices]
    kOpOpen = 3,    // u32 instance                     -> i32 status
    kOpClaim = 4,   // u32 instance, u8 interface       -> i32 status
    kOpRelease = 5, // u32 instance, u8 interface       -> i32 status
    kOpClose = 6,   // u32 instance                     -> i32 status
    kOpControl =
        7, // u32 inst, u8 type, u8 req, u16 value, u16 index, u16 length, u32 timeout, bytes out
           //                                  -> i32 status, u32 delay ms, bytes in
    kOpBulk = 8, // u32 inst, u8 endpoint, u32 length, u32 timeout, bytes out
                 //                                  -> i32 status, u32 delay ms, bytes in
    kOpText = 9, // str command                      -> str reply
};

// Flags of a listed device.
enum DeviceFlag : uint8_t {
    kDevBadDescriptor = 0x01, // reading the device descriptor fails
    kDevBadConfig = 0x02,     // reading the configuration descriptor fails
};

class Writer {
public:
    void U8(uint8_t v) { b_.push_back(v); }
    void U16(uint16_t v)
    {
        U8(v & 0xFF);
        U8(v >> 8);
    }
    void U32(uint32_t v)
    {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void U64(uint64_t v)
    {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Blob(const uint8_t *p, size_t n)
    {
        U32(static_cast<uint32_t>(n));
        b_.insert(b_.end(), p, p + n);
    }
    void Blob(const Bytes &v) { Blob(v.data(), v.size()); }
    void Str(const std::string &s) { Blob(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }
    Bytes &bytes() { return b_; }

private:
    Bytes b_;
};

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const Bytes &b) : Reader(b.data(), b.size()) {}
    bool ok() const { return ok_; }
    uint8_t U8() { return Need(1) ? p_[pos_++] : 0; }
    uint16_t U16()
    {
        uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    uint32_t U32()
    {
        uint32_t lo = U16();
        return lo | (static_cast<uint32_t>(U16()) << 16);
    }
    uint64_t U64()
    {
        uint64_t lo = U32();
        return lo | (static_cast<uint64_t>(U32()) << 32);
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    Bytes Blob()
    {
        uint32_t n = U32();
        if (!Need(n))
            return {};
        Bytes v(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return v;
    }
    std::string Str()
    {
        Bytes v = Blob();
        return std::string(v.begin(), v.end());
    }

private:
    bool Need(size_t k)
    {
        if (!ok_ || n_ - pos_ < k) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

inline bool WriteAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool ReadAll(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Sends one message (length prefix added here).
inline bool SendMessage(int fd, const Bytes &body)
{
    Bytes m(4 + body.size());
    uint32_t n = static_cast<uint32_t>(body.size());
    m[0] = n & 0xFF;
    m[1] = (n >> 8) & 0xFF;
    m[2] = (n >> 16) & 0xFF;
    m[3] = n >> 24;
    if (!body.empty())
        std::memcpy(m.data() + 4, body.data(), body.size());
    return WriteAll(fd, m.data(), m.size());
}

inline bool RecvMessage(int fd, Bytes &body)
{
    uint8_t h[4];
    if (!ReadAll(fd, h, 4))
        return false;
    uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
    if (n > kMaxMessage)
        return false;
    body.resize(n);
    return n == 0 || ReadAll(fd, body.data(), n);
}

// Connects a blocking stream socket to the daemon; -1 on failure.
inline int ConnectUnix(const std::string &path)
{
    sockaddr_un a{};
    if (path.empty() || path.size() >= sizeof(a.sun_path))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    while (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        if (errno == EINTR)
            continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace simkey
