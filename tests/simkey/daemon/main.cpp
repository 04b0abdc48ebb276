// simkeyd: holds the simulated keys of one test and serves the stand-in
// libusb and the control clients over a UNIX socket.
//
//   simkeyd --socket PATH [--parent PID] [--ready-fd N] [--remove-dir] [--verbose]
//
// With --parent the daemon ends when that process ends (PR_SET_PDEATHSIG and
// a check of getppid). It always ends when its socket file is removed or
// replaced, on SIGTERM/SIGINT and on the control command "shutdown".
// --ready-fd: a file descriptor to write one byte to (and close) once the
// socket accepts connections. --remove-dir: on exit also remove the socket's
// directory when it is empty (the harness's private directory).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bus.h"
#include "secure_messaging.h"
#include "wire.h"

namespace {

// The type a signal handler may write; the main loop reads it before each pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Client {
    int id;
    simkey::Bytes in;
};

bool g_verbose = false;

// Handles one request; false when the request is malformed.
bool Handle(simkey::Bus &bus, int client, const simkey::Bytes &body, simkey::Bytes &reply)
{
    using namespace simkey;
    if (body.empty())
        return false;
    // The first byte is the operation code, and the reader starts at the fields after it.
    Reader r(body.data() + 1, body.size() - 1);
    Writer w;
    switch (body[0]) {
    case kOpHello: {
        uint32_t pid = r.U32();
        std::string name = r.Str();
        if (g_verbose)
            std::fprintf(stderr, "simkeyd: client %d is %s (pid %u)\n", client, name.c_str(), pid);
        w.U32(kProtocolVersion);
        break;
    }
    case kOpList:
        w.bytes() = bus.List(r.U64());
        break;
    case kOpOpen:
        w.I32(bus.Open(r.U32()));
        w.U32(0);
        break;
    case kOpClaim: {
        // The instance is read in its own statement because C++ does not fix the order in which
        // function arguments are evaluated; two reads inside one call could swap the fields.
        uint32_t inst = r.U32();
        w.I32(bus.Claim(inst, r.U8(), client));
        break;
    }
    case kOpRelease: {
        uint32_t inst = r.U32();
        w.I32(bus.Release(inst, r.U8(), client));
        break;
    }
    case kOpControl: {
        uint32_t inst = r.U32();
        uint8_t type = r.U8(), req = r.U8();
        uint16_t value = r.U16(), index = r.U16(), length = r.U16();
        uint32_t timeout = r.U32();
        Bytes out = r.Blob();
        // A truncated request is turned down before it reaches the bus, so no transfer runs with
        // fields that were not sent.
        if (!r.ok())
            return false;
        UsbResult u = bus.Control(inst, type, req, value, index, length, timeout, out);
        w.I32(u.status);
        w.U32(u.delay_ms);
        w.Blob(u.data);
        break;
    }
    case kOpBulk: {
        uint32_t inst = r.U32();
        uint8_t ep = r.U8();
        uint32_t length = r.U32(), timeout = r.U32();
        Bytes out = r.Blob();
        if (!r.ok())
            return false;
        UsbResult u = bus.Bulk(inst, ep, length, timeout, out);
        w.I32(u.status);
        w.U32(u.delay_ms);
        w.Blob(u.data);
        break;
    }
    case kOpText: {
        std::string line = r.Str();
        if (!r.ok())
            return false;
        std::string answer = bus.Text(line);
        if (g_verbose)
            std::fprintf(stderr, "simkeyd: %s -> %s\n", line.c_str(), answer.c_str());
        w.Str(answer);
        break;
    }
    default:
        return false;
    }
    // Catches truncated requests of the operations without a check of their own. The reply is
    // filled only after this point.
    if (!r.ok())
        return false;
    reply = std::move(w.bytes());
    return true;
}

// Tells whether path still names the socket this daemon bound, by inode and device. A removed file
// and a new one under the same name both give false.
bool SameFile(const std::string &path, const struct stat &mine)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_ino == mine.st_ino && st.st_dev == mine.st_dev;
}

int Usage()
{
    std::fprintf(
        stderr,
        "usage: simkeyd --socket PATH [--parent PID] [--ready-fd N] [--remove-dir] [--verbose]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string path;
    long parent = 0;
    int ready_fd = -1;
    bool remove_dir = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but comes last fails its test, falls through to the final
        // else and ends in the usage message.
        if (a == "--socket" && i + 1 < argc)
            path = argv[++i];
        else if (a == "--parent" && i + 1 < argc)
            parent = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--ready-fd" && i + 1 < argc)
            ready_fd = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        else if (a == "--verbose")
            g_verbose = true;
        else if (a == "--remove-dir")
            remove_dir = true;
        else
            return Usage();
    }
    // The command line wins; the environment variable is only read when no socket was given.
    if (path.empty()) {
        const char *env = std::getenv(simkey::kSocketEnv);
        if (env)
            path = env;
    }
    if (path.empty())
        return Usage();

    if (parent > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal is only sent for a parent that ends after prctl, so the parent is
        // compared afterwards. In the other order, a death between the two steps would go
        // unnoticed.
        if (::getppid() != parent)
            return 0; // the parent died before we got here
    }
    // The handler just sets a flag, so cleanup happens after the loop. SIGPIPE is ignored so that
    // writing to a client that has closed its end gives an error instead of ending the daemon.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Loads the embedded keys before the socket exists, so a key that cannot be parsed stops the
    // start with a message and not in the middle of a negotiation.
    try {
        simkey::KeyMaterial::Get();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "simkeyd: %s\n", e.what());
        return 1;
    }

    sockaddr_un addr{};
    // One byte is needed for the terminating zero, which the copy below includes. With Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "simkeyd: socket path too long\n");
        return 1;
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat old;
    // Clears a socket left at this path, since bind fails if the name exists. lstat does not
    // follow symbolic links, and anything that is not a socket stays, so bind then reports the
    // error.
    if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode))
        ::unlink(path.c_str());
    // The mask makes bind create the socket file without rights for group and others; the previous
    // mask is put back at once.
    mode_t mask = ::umask(0077);
    int bound = ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    ::umask(mask);
    if (listener < 0 || bound != 0 || ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "simkeyd: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Remembers which file was bound, for the check in the loop and before the removal at exit.
    struct stat mine;
    ::stat(path.c_str(), &mine);
    // Sent after listen, so whoever waits for the byte can connect right away; connections queue
    // until the loop accepts them.
    if (ready_fd >= 0) {
        char one = 1;
        if (::write(ready_fd, &one, 1) != 1)
            std::fprintf(stderr, "simkeyd: ready signal lost\n");
        ::close(ready_fd);
    }

    simkey::Bus bus;
    std::map<int, Client> clients; // by fd
    int next_client = 1;
    while (!g_stop && !bus.shutdown_requested()) {
        // The listener is at index 0 and clients follow from 1. The list is rebuilt on each pass,
        // so a client accepted now is first polled in the next one.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (auto &[fd, c] : clients)
            fds.push_back({fd, POLLIN, 0});
        // The timeout makes an idle daemon check its parent and socket file about five times a
        // second. An interrupted poll also goes through these checks and then starts over.
        int n = ::poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR)
            break;
        if ((parent > 0 && ::getppid() != parent) || !SameFile(path, mine))
            break;
        if (n <= 0)
            continue;
        // Accepting comes before serving, so a descriptor closed further down cannot be handed out
        // again while this pass still has it in its list.
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients[fd] = Client{next_client++, {}};
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            Client &c = clients[fd];
            uint8_t buf[65536];
            ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the peer closed the connection. An interrupted or empty read keeps the
            // client; other errors drop it.
            bool drop = k <= 0 && !(k < 0 && (errno == EINTR || errno == EAGAIN));
            if (k > 0)
                c.in.insert(c.in.end(), buf, buf + k);
            // Serve every complete request in the buffer, in order.
            while (!drop && c.in.size() >= 4) {
                // The length prefix is little-endian: 05 01 00 00 is 5 + 256 = 261 bytes of body.
                // The top byte is cast first because shifting it as a signed int could overflow.
                uint32_t len =
                    c.in[0] | (c.in[1] << 8) | (c.in[2] << 16) | (uint32_t(c.in[3]) << 24);
                if (len > simkey::kMaxMessage) {
                    drop = true;
                    break;
                }
                // The rest of the message has not arrived; what is there stays in the buffer for a
                // later pass.
                if (c.in.size() < 4 + len)
                    break;
                simkey::Bytes body(c.in.begin() + 4, c.in.begin() + 4 + len);
                c.in.erase(c.in.begin(), c.in.begin() + 4 + len);
                simkey::Bytes reply;
                // A malformed request or a failed send ends this client, and requests still in its
                // buffer are not served.
                if (!Handle(bus, c.id, body, reply) || !simkey::SendMessage(fd, reply))
                    drop = true;
            }
            if (drop) {
                // The bus is told by client number and not by descriptor, since the system reuses
                // descriptors while the counter gives each client a new number. This comes before
                // erase, which destroys c.
                bus.ClientGone(c.id);
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
    for (auto &[fd, c] : clients)
        ::close(fd);
    ::close(listener);
    // A file that someone else has put at this path in the meantime is left alone.
    if (SameFile(path, mine))
        ::unlink(path.c_str());
    if (remove_dir) {
        // For /tmp/x/sock this is /tmp/x. For /sock it is empty, and nothing is removed.
        std::string dir = path.substr(0, path.find_last_of('/'));
        if (!dir.empty())
            ::rmdir(dir.c_str()); // fails harmlessly when not empty
    }
    // Nobody reads the daemon's exit status; skipping the exit-time work (the
    // sanitizer's leak scan above all) keeps every test's stop fast.
    std::fflush(nullptr);
    ::_exit(0);
}
