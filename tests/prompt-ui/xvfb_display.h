// An X server of the test's own: Xvfb on a free display number (it picks and
// reports the number itself), ended by its process id; a display name that
// no X server answers; plus xdotool calls and a window capture for
// screenshots.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../common/child_processes.h"

namespace kotest {

class XvfbDisplay {
public:
    XvfbDisplay()
    {
        // Its error output is kept, so that a test it fails for says why.
        const int err = static_cast<int>(memfd_create("xvfb-stderr", MFD_CLOEXEC));
        int fds[2];
        if (err < 0 || pipe(fds) != 0) {
            why_ = std::string("Xvfb not started: ") + strerror(errno);
            if (err >= 0)
                close(err);
            return;
        }
        const std::string fd = std::to_string(fds[1]); // the child does not allocate
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(err, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                   "-nolisten", "tcp", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = 0, got = 0;
        if (pid_ > 0)
            while (got < (ssize_t)sizeof buf - 1 && (n = read(fds[0], buf + got, 1)) == 1 &&
                   buf[got] != '\n')
                ++got;
        close(fds[0]);
        if (got > 0) {
            display_ = ":" + std::string(buf, got);
            setenv("DISPLAY", display_.c_str(), 1);
        } else {
            why_ = Failed(err);
        }
        close(err);
    }
    ~XvfbDisplay()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unsetenv("DISPLAY");
    }
    bool Ready() const { return !display_.empty(); }
    // Why it is not ready: its exit and the end of its error output.
    const std::string &Why() const { return why_; }

private:
    // It told no display: it ended, or closed the descriptor without one.
    std::string Failed(int err)
    {
        if (pid_ < 0)
            return std::string("Xvfb not started: ") + strerror(errno);
        int status = 0;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::string why = "Xvfb told no display: " + HowItEnded(status);
        std::string out(2048, '\0');
        const off_t size = lseek(err, 0, SEEK_END);
        const off_t from = size > (off_t)out.size() ? size - (off_t)out.size() : 0;
        const ssize_t n = pread(err, &out[0], out.size(), from);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (!out.empty())
            why += "; its last output:\n" + out;
        return why;
    }
    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
};

// A display name (":n") that no X server answers while this lives. A client
// tries, for ":n", the abstract socket "/tmp/.X11-unix/Xn", the socket file
// of that name and TCP port 6000 + n on the loopback: the two addresses are
// bound here without listening, so each connection is refused and no X
// server can take the number meanwhile, and n is one without a socket file.
class UnansweredDisplay {
public:
    UnansweredDisplay()
    {
        for (int n = 20000; n < 21000 && name_.empty(); ++n) {
            const std::string file = "/tmp/.X11-unix/X" + std::to_string(n);
            if (access(file.c_str(), F_OK) == 0)
                continue;
            sockaddr_un local = {};
            local.sun_family = AF_UNIX;
            memcpy(local.sun_path + 1, file.data(), file.size()); // abstract: a NUL first
            sockaddr_in tcp = {};
            tcp.sin_family = AF_INET;
            tcp.sin_port = htons(static_cast<uint16_t>(6000 + n));
            tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (u >= 0 && t >= 0 &&
                bind(u, reinterpret_cast<sockaddr *>(&local),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + file.size())) ==
                    0 &&
                bind(t, reinterpret_cast<sockaddr *>(&tcp), sizeof tcp) == 0) {
                held_[0] = u;
                held_[1] = t;
                name_ = ":" + std::to_string(n);
            } else {
                if (u >= 0)
                    close(u);
                if (t >= 0)
                    close(t);
            }
        }
    }
    ~UnansweredDisplay()
    {
        for (int fd : held_)
            if (fd >= 0)
                close(fd);
    }
    UnansweredDisplay(const UnansweredDisplay &) = delete;
    UnansweredDisplay &operator=(const UnansweredDisplay &) = delete;
    // Empty when no number could be held.
    const std::string &Name() const { return name_; }

private:
    int held_[2] = {-1, -1};
    std::string name_;
};

// A second display name (":n") for the X server of the environment, whose
// clients from a given moment on are held unanswered: until Stall() a
// client's connection reaches the X server through the socket file of the
// name (a link to the X server's own), the abstract socket of the name (a
// client's first try) being bound here without listening, so that it is
// refused; after Stall() that socket listens and never accepts, so that a
// client that connects then waits for ever for the X server's first word,
// while those connected before go on. n is one without a socket file.
class StallingDisplay {
public:
    StallingDisplay()
    {
        const char *env = getenv("DISPLAY");
        const std::string target =
            env && env[0] == ':' ? "/tmp/.X11-unix/X" + std::string(env + 1) : "";
        for (int n = 21000; n < 22000 && name_.empty() && access(target.c_str(), F_OK) == 0; ++n) {
            const std::string file = "/tmp/.X11-unix/X" + std::to_string(n);
            sockaddr_un local = {};
            local.sun_family = AF_UNIX;
            memcpy(local.sun_path + 1, file.data(), file.size()); // abstract: a NUL first
            const int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (u >= 0 &&
                bind(u, reinterpret_cast<sockaddr *>(&local),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + file.size())) ==
                    0 &&
                symlink(target.c_str(), file.c_str()) == 0) {
                held_ = u;
                link_ = file;
                name_ = ":" + std::to_string(n);
            } else if (u >= 0) {
                close(u);
            }
        }
    }
    ~StallingDisplay()
    {
        if (!link_.empty())
            unlink(link_.c_str());
        if (held_ >= 0)
            close(held_);
    }
    StallingDisplay(const StallingDisplay &) = delete;
    StallingDisplay &operator=(const StallingDisplay &) = delete;
    // Empty when no number could be held.
    const std::string &Name() const { return name_; }
    bool Stall() { return held_ >= 0 && listen(held_, 16) == 0; }

private:
    int held_ = -1;
    std::string link_, name_;
};

// A window manager (openbox) on the display of the environment, ended by its
// process id; WindowWatch::WaitManaged tells when it has taken the screen.
class WindowManager {
public:
    WindowManager()
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execlp("openbox", "openbox", "--sm-disable", (char *)nullptr);
            _exit(127);
        }
    }
    ~WindowManager()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;
    // Whether it has ended (it is reaped then).
    bool Ended()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

private:
    pid_t pid_ = -1;
};

// Runs a shell command line and returns its output.
inline std::string Run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Visible windows of the prompt server.
inline std::vector<std::string> PromptWindows()
{
    std::vector<std::string> ids;
    std::string all = Run("xdotool search --onlyvisible --classname KoPromptUI 2>/dev/null");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            ids.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

// Waits for exactly one visible prompt window and returns its id ("" on time-out).
inline std::string WaitWindow(int ms = 10000)
{
    for (int t = 0; t < ms; t += 100) {
        auto ids = PromptWindows();
        if (ids.size() == 1)
            return ids[0];
        usleep(100 * 1000);
    }
    return "";
}

inline bool WaitNoWindow(int ms = 5000)
{
    for (int t = 0; t < ms; t += 100) {
        if (PromptWindows().empty())
            return true;
        usleep(100 * 1000);
    }
    return false;
}

inline void Type(const std::string &text) { Run("xdotool type --delay 20 '" + text + "'"); }
inline void Key(const std::string &key) { Run("xdotool key " + key); }
inline void Click(const std::string &window, int x, int y)
{
    Run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
        " click 1");
}
inline std::string WindowName(const std::string &window)
{
    return Run("xdotool getwindowname " + window);
}

// Captures a window into a binary PPM file; returns the number of distinct
// colours seen (0 when it could not be captured).
inline size_t Capture(const std::string &window, const std::string &path)
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return 0;
    const Window w = static_cast<Window>(strtoul(window.c_str(), nullptr, 10));
    XWindowAttributes attr;
    size_t colours = 0;
    if (XGetWindowAttributes(d, w, &attr)) {
        XImage *img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
        if (img) {
            std::set<unsigned long> seen;
            FILE *f = fopen(path.c_str(), "wb");
            if (f)
                fprintf(f, "P6\n%d %d\n255\n", attr.width, attr.height);
            for (int y = 0; y < attr.height; ++y) {
                for (int x = 0; x < attr.width; ++x) {
                    const unsigned long px = XGetPixel(img, x, y);
                    seen.insert(px);
                    const unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16),
                                                  static_cast<unsigned char>(px >> 8),
                                                  static_cast<unsigned char>(px)};
                    if (f)
                        fwrite(rgb, 1, 3, f);
                }
            }
            if (f) {
                fclose(f);
                colours = seen.size(); // a capture counts only once saved
            }
            XDestroyImage(img);
        }
    }
    XCloseDisplay(d);
    return colours;
}

// The pixels of a window as 0xRRGGBB values, row by row.
struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned long> px;
    unsigned long At(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

inline WindowImage Grab(const std::string &window)
{
    WindowImage image;
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return image;
    const Window w = static_cast<Window>(strtoul(window.c_str(), nullptr, 10));
    XWindowAttributes attr;
    if (XGetWindowAttributes(d, w, &attr)) {
        XImage *img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
        if (img) {
            image.width = attr.width;
            image.height = attr.height;
            for (int y = 0; y < attr.height; ++y)
                for (int x = 0; x < attr.width; ++x)
                    image.px.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
            XDestroyImage(img);
        }
    }
    XCloseDisplay(d);
    return image;
}

// The window shows more than its background: a loaded X server may map a
// window well before it draws it.
inline bool Drawn(const std::string &window)
{
    const WindowImage img = Grab(window);
    return std::set<unsigned long>(img.px.begin(), img.px.end()).size() > 8;
}

// The pixels of a window (empty when it could not be read).
inline std::vector<unsigned long> Pixels(const std::string &window) { return Grab(window).px; }

// A window that goes away while it is looked at is not an error here.
inline int IgnoreXErrors(Display *, XErrorEvent *) { return 0; }

// Watches the prompt server's top-level windows through X events on the root
// window: a wait ends with the state it waits for, or when the caller says
// that it cannot come any more (the dialog call has returned); the bound only
// keeps a broken build from hanging the suite.
class WindowWatch {
public:
    WindowWatch()
    {
        XSetErrorHandler(IgnoreXErrors);
        d_ = XOpenDisplay(nullptr);
        if (d_) {
            XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
            XSync(d_, False);
        }
    }
    ~WindowWatch()
    {
        if (d_)
            XCloseDisplay(d_);
    }
    WindowWatch(const WindowWatch &) = delete;
    WindowWatch &operator=(const WindowWatch &) = delete;

    // The visible prompt windows now.
    std::vector<Window> Shown()
    {
        std::vector<Window> out;
        if (!d_)
            return out;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n))
            return out;
        for (unsigned i = 0; i < n; ++i) {
            // A window manager keeps each window in a frame of its own.
            const Window w = IsPromptWindow(children[i]) ? children[i] : PromptIn(children[i]);
            if (w && Viewable(w))
                out.push_back(w);
        }
        if (children)
            XFree(children);
        return out;
    }

    // Waits for a visible prompt window (other than not) holding the
    // keyboard focus, so that typed keys reach it; 0 when over() turned true
    // or the bound passed.
    Window WaitFocused(const std::function<bool()> &over, Window not_ = 0, int boundMs = 120000)
    {
        Window found = 0;
        Until(
            [&] {
                for (Window w : Shown())
                    if (w != not_ && HasFocus(w))
                        found = w;
                return found != 0;
            },
            over, boundMs);
        return found;
    }

    // Waits for a visible prompt window; 0 as above.
    Window WaitShown(const std::function<bool()> &over, int boundMs = 120000)
    {
        Window found = 0;
        Until(
            [&] {
                auto shown = Shown();
                found = shown.empty() ? 0 : shown.front();
                return found != 0;
            },
            over, boundMs);
        return found;
    }

    // Waits until no prompt window is visible.
    bool WaitNoneShown(int boundMs = 120000)
    {
        return Until([&] { return Shown().empty(); }, [] { return false; }, boundMs);
    }

    // Waits until the window is drawn.
    bool WaitDrawn(const std::string &window, int boundMs = 120000)
    {
        return Until([&] { return Drawn(window); }, [] { return false; }, boundMs);
    }

    // Waits until a window manager has taken the screen; false when over()
    // turned true (it ended, say) or the bound passed.
    bool WaitManaged(const std::function<bool()> &over, int boundMs = 120000)
    {
        const Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
        return Until(
            [&] {
                Atom type = 0;
                int format = 0;
                unsigned long n = 0, left = 0;
                unsigned char *data = nullptr;
                const bool set =
                    XGetWindowProperty(d_, DefaultRootWindow(d_), check, 0, 1, False, XA_WINDOW,
                                       &type, &format, &n, &left, &data) == Success &&
                    n == 1;
                if (data)
                    XFree(data);
                return set;
            },
            over, boundMs);
    }

    // Waits until the window has handled every event sent to it so far: it
    // answers a ping (_NET_WM_PING) only after the events ahead of it. False
    // when over() turned true or the bound passed.
    bool Handled(Window w, const std::function<bool()> &over, int boundMs = 120000)
    {
        static long stamp = 0;
        const long id = ++stamp;
        const Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(d_, "_NET_WM_PING", False);
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(ping);
        e.xclient.data.l[1] = id;
        e.xclient.data.l[2] = static_cast<long>(w);
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
        // The answer goes to the root window, where this watch listens.
        bool answered = false;
        Until([&] { return answered; }, over, boundMs,
              [&](const XEvent &ev) {
                  answered = answered ||
                             (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
                              static_cast<Atom>(ev.xclient.data.l[0]) == ping &&
                              ev.xclient.data.l[1] == id);
              });
        return answered;
    }

    // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
    void Close(Window w)
    {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
    }

    // Re-examines the state whenever the X server reports a change of the
    // windows (and at least every 50 ms, for the focus).
    // seen() is shown every event that arrives meanwhile.
    bool Until(const std::function<bool()> &reached, const std::function<bool()> &over,
               int boundMs = 120000, const std::function<void(const XEvent &)> &seen = nullptr)
    {
        if (!d_)
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (std::chrono::steady_clock::now() < end) {
            if (reached())
                return true;
            if (over())
                return reached();
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (seen)
                    seen(e);
            }
            pollfd p = {ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return false;
    }

private:
    // The prompt window inside a window manager's frame (a few levels down),
    // or 0.
    Window PromptIn(Window frame, int depth = 3)
    {
        Window root = 0, parent = 0, *children = nullptr, found = 0;
        unsigned n = 0;
        if (depth == 0 || !XQueryTree(d_, frame, &root, &parent, &children, &n))
            return 0;
        for (unsigned i = 0; i < n && !found; ++i)
            found = IsPromptWindow(children[i]) ? children[i] : PromptIn(children[i], depth - 1);
        if (children)
            XFree(children);
        return found;
    }
    bool IsPromptWindow(Window w)
    {
        XClassHint hint = {};
        if (!XGetClassHint(d_, w, &hint))
            return false;
        const bool prompt = hint.res_name && std::string(hint.res_name) == "KoPromptUI";
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return prompt;
    }
    bool Viewable(Window w)
    {
        XWindowAttributes attr;
        return XGetWindowAttributes(d_, w, &attr) && attr.map_state == IsViewable;
    }
    // The focus is on the window or on one of its own windows.
    bool HasFocus(Window top)
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d_, &focus, &revert);
        while (focus && focus != PointerRoot && focus != DefaultRootWindow(d_)) {
            if (focus == top)
                return true;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d_, focus, &root, &parent, &children, &n))
                return false;
            if (children)
                XFree(children);
            focus = parent;
        }
        return false;
    }
    Display *d_ = nullptr;
};

} // namespace kotest
