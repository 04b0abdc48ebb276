// Stand-in for libusb-1.0.so.0 that talks to the simulated keys of simkeyd.
//
// Test programs that put this library's directory first on LD_LIBRARY_PATH get
// it instead of the system libusb. Every libusb function exists; the ones the
// simulated bus cannot give (asynchronous transfers, streams, BOS descriptors,
// wrapping system devices) fail with LIBUSB_ERROR_NOT_SUPPORTED.
//
// One context holds one stream connection to the daemon (path from
// SIMKEY_SOCKET, read at libusb_init). Without SIMKEY_SOCKET the bus is empty;
// with a path that cannot be reached libusb_init fails with
// LIBUSB_ERROR_OTHER. Hot-plug events are found by comparing the daemon's
// device list with the context's list whenever the caller lists devices or
// handles events, and are delivered by the event-handling calls.
#include <libusb.h>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

using simkey::Bytes;
using simkey::Reader;
using simkey::Writer;

namespace {

// One request is answered by one reply on this stream. The mutex is held across the whole
// exchange, so two threads can never pick up each other's answers.
struct Conn {
    std::mutex mu;
    int fd = -1;
    // Process that opened fd. Call compares it with getpid() to notice that it is running in a
    // forked child.
    pid_t pid = 0;
    std::string path;

    ~Conn()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Sends one request and waits for its reply, connecting first when no stream is open. Returns
    // false when connecting, greeting or the exchange fails. The failed request is not repeated,
    // but the next Call starts again with a fresh connection.
    bool Call(const Bytes &request, Bytes &reply)
    {
        std::lock_guard<std::mutex> g(mu);
        if (fd >= 0 && pid != ::getpid()) {
            // A forked child must not share the parent's stream.
            ::close(fd);
            fd = -1;
        }
        // Reached on first use, after an earlier failure and after a fork. A new stream must be
        // greeted before the caller's request goes out, and the greeting's reply must be read here
        // or it would be taken for the answer to that request.
        if (fd < 0) {
            fd = simkey::ConnectUnix(path);
            if (fd < 0)
                return false;
            pid = ::getpid();
            Writer hello;
            hello.U8(simkey::kOpHello);
            hello.U32(static_cast<uint32_t>(pid));
            hello.Str("libusb");
            Bytes r;
            if (!simkey::SendMessage(fd, hello.bytes()) || !simkey::RecvMessage(fd, r)) {
                ::close(fd);
                fd = -1;
                return false;
            }
        }
        // After a half-finished exchange the position in the stream is unknown, so the connection
        // is dropped rather than reused. A late reply could otherwise be matched to the wrong
        // request.
        if (!simkey::SendMessage(fd, request) || !simkey::RecvMessage(fd, reply)) {
            ::close(fd);
            fd = -1;
            return false;
        }
        return true;
    }
};

struct DevInfo {
    // Identifies one plugged-in key in the daemon's list and in the requests. Sync compares this
    // number, not bus and address, to decide whether a device is still the same one.
    uint32_t instance = 0;
    uint8_t bus = 0, address = 0, port = 0, flags = 0;
    Bytes device_desc;
    Bytes config_desc;
    std::string strings[3]; // manufacturer, product, serial number
};

} // namespace

// Shared by the context's list, queued events, open handles and the caller, each holding a counted
// reference. The object therefore outlives an unplug for as long as someone still refers to it.
struct libusb_device {
    // Starts at 1 for the creator. Sync hands that first reference to the context's device list.
    std::atomic<int> refs{1};
    // Not owned and not counted. Requests for the device go through this context's connection, so
    // the context must outlive any use of the device that talks to the daemon.
    libusb_context *ctx = nullptr;
    DevInfo info;
    // Set by Sync when the instance leaves the daemon's list and never cleared. A key that shows
    // up again later gets a new libusb_device. Atomic because the calls that test it do not hold
    // ctx->mu.
    std::atomic<bool> gone{false};
    // Guards detached and configuration, which belong to the device and are shared by its handles.
    std::mutex mu;
    uint32_t detached = 0; // interfaces whose kernel driver was detached
    // Either 1 (configured) or 0 (unconfigured). It is kept in this process and not sent to the
    // daemon.
    int configuration = 1;
};

struct libusb_device_handle {
    libusb_device *dev = nullptr;
    std::mutex mu;
    // Bit n is set while this handle has interface n claimed, so interfaces 0 and 2 together give
    // 0b101. Guarded by mu.
    uint32_t claimed = 0;
    bool auto_detach = false;
};

namespace {

// One registered callback with its filter. It is a plain value, so Deliver can copy it and run the
// function without holding ctx->mu.
struct HotplugCb {
    int handle;
    int events;
    int flags;
    int vendor, product, dev_class;
    libusb_hotplug_callback_fn fn;
    void *user;
    // Lowest event number this callback may see. Registration sets it to the context's next_seq,
    // which leaves out events queued before that.
    uint64_t min_seq;
};

struct Event {
    uint64_t seq;
    libusb_hotplug_event type;
    libusb_device *dev; // holds one reference
};

} // namespace

// Two locks matter most here: mu protects the lists and is released before user callbacks run,
// while events_lock admits one event-handling thread at a time and stays held during callbacks.
struct libusb_context {
    bool has_bus = false;
    Conn conn;
    std::mutex mu; // everything below
    // Generation of the last device list taken over from the daemon. Sending it lets the daemon
    // answer "unchanged" without the list.
    uint64_t known_generation = 0;
    std::vector<libusb_device *> devices; // each holds one reference
    std::deque<Event> events;
    uint64_t next_seq = 1;
    std::vector<HotplugCb> callbacks;
    int next_handle = 1;
    // Recursive because a thread may take it through libusb_lock_events and then call an
    // event-handling function, which locks it again in Deliver.
    std::recursive_mutex events_lock;
    std::mutex waiters_mu;
    std::condition_variable waiters_cv;
    // Stays set until HandleEvents consumes it, so an interrupt raised just before a thread starts
    // waiting is not lost.
    std::atomic<bool> interrupted{false};
    // Number of libusb_init(nullptr) calls not yet matched by libusb_exit(nullptr). It is used
    // only for the default context and is guarded by g_default_mu, not by mu.
    int default_refs = 0;
};

namespace {

std::mutex g_default_mu;
libusb_context *g_default = nullptr;

// Maps a null context to the default one. The result is still null when no default context has
// been initialised, so callers have to check it.
libusb_context *Ctx(libusb_context *ctx)
{
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> g(g_default_mu);
    return g_default;
}

bool IsIn(uint8_t request_type) { return (request_type & 0x80) != 0; }

void SleepMs(uint32_t ms)
{
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The caller must already hold a reference, or a lock that keeps one alive. Raising the count of
// an object that is being deleted would not save it.
libusb_device *Ref(libusb_device *d)
{
    d->refs.fetch_add(1);
    return d;
}

// fetch_sub returns the count before the subtraction, so a result of 1 means this was the last
// reference. Null is accepted.
void Unref(libusb_device *d)
{
    if (d && d->refs.fetch_sub(1) == 1)
        delete d;
}

// ---- descriptors ---------------------------------------------------------

void FreeConfig(libusb_config_descriptor *c)
{
    if (!c)
        return;
    // Walks the tree by the counts stored in it, releasing inner arrays before the arrays that
    // point to them. The counts must still be the ones ParseConfig wrote, otherwise blocks leak or
    // foreign memory is freed.
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        const libusb_interface &itf = c->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor &alt = itf.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                std::free(const_cast<unsigned char *>(alt.endpoint[e].extra));
            std::free(const_cast<libusb_endpoint_descriptor *>(alt.endpoint));
            std::free(const_cast<unsigned char *>(alt.extra));
        }
        std::free(const_cast<libusb_interface_descriptor *>(itf.altsetting));
    }
    std::free(const_cast<libusb_interface *>(c->interface));
    std::free(const_cast<unsigned char *>(c->extra));
    std::free(c);
}

// Appends one descriptor to a growing "extra" block. With len 9 and a 7-byte descriptor the block
// grows to 16 bytes and the new bytes start at offset 9. If realloc fails, the old block and its
// length stay valid and the new descriptor is left out.
void AppendExtra(const unsigned char *&extra, int &len, const uint8_t *p, size_t n)
{
    auto *grown =
        static_cast<unsigned char *>(std::realloc(const_cast<unsigned char *>(extra), len + n));
    if (!grown)
        return;
    std::memcpy(grown + len, p, n);
    extra = grown;
    len += static_cast<int>(n);
}

// Parses a full configuration descriptor (with its interface, endpoint and
// class descriptors) into libusb's structures.
int ParseConfig(const Bytes &raw, libusb_config_descriptor **out)
{
    // The fixed part of a configuration descriptor is 9 bytes, and bytes up to raw[8] are read
    // below without further checks.
    if (raw.size() < 9 || raw[1] != LIBUSB_DT_CONFIG)
        return LIBUSB_ERROR_IO;
    auto *c =
        static_cast<libusb_config_descriptor *>(std::calloc(1, sizeof(libusb_config_descriptor)));
    if (!c)
        return LIBUSB_ERROR_NO_MEM;
    c->bLength = raw[0];
    c->bDescriptorType = raw[1];
    // USB descriptors are little-endian: bytes 0x29 0x00 give 41. The value is only passed on; the
    // parse loop is bounded by raw.size().
    c->wTotalLength = static_cast<uint16_t>(raw[2] | (raw[3] << 8));
    c->bConfigurationValue = raw[5];
    c->iConfiguration = raw[6];
    c->bmAttributes = raw[7];
    c->MaxPower = raw[8];
    // Working form of one alternate setting. Endpoints are collected in a vector because their
    // number is known only after the walk, while libusb's structure wants a plain array.
    struct Alt {
        libusb_interface_descriptor d{};
        std::vector<libusb_endpoint_descriptor> eps;
    };
    // Grouping by interface number joins the alternate settings of one interface even if they are
    // not adjacent in the raw bytes. The map also returns the interfaces in ascending order.
    std::map<uint8_t, std::vector<Alt>> itfs;
    // cur and cur_ep point into vectors that may move when they grow. Both are set again right
    // after the push_back that could move their target, so keep that pairing when changing the
    // loop.
    Alt *cur = nullptr;
    libusb_endpoint_descriptor *cur_ep = nullptr;
    size_t pos = raw[0];
    // The length and type bytes must both be inside the buffer before they are read.
    while (pos + 2 <= raw.size()) {
        uint8_t len = raw[pos], type = raw[pos + 1];
        // A length below 2 could stall the walk, and a length past the end would read outside the
        // buffer. Either one ends the walk, and what was parsed up to there is still returned as a
        // success.
        if (len < 2 || pos + len > raw.size())
            break;
        const uint8_t *p = raw.data() + pos;
        // An interface descriptor shorter than 9 bytes does not get in here. It falls through to
        // the branches below and is kept as extra bytes.
        if (type == LIBUSB_DT_INTERFACE && len >= 9) {
            Alt a;
            a.d.bLength = p[0];
            a.d.bDescriptorType = p[1];
            a.d.bInterfaceNumber = p[2];
            a.d.bAlternateSetting = p[3];
            a.d.bInterfaceClass = p[5];
            a.d.bInterfaceSubClass = p[6];
            a.d.bInterfaceProtocol = p[7];
            a.d.iInterface = p[8];
            itfs[p[2]].push_back(a);
            cur = &itfs[p[2]].back();
            // Without this reset, a class descriptor that follows the new interface would be
            // attached to the last endpoint of the previous one.
            cur_ep = nullptr;
        } else if (type == LIBUSB_DT_ENDPOINT && len >= 7 && cur) {
            libusb_endpoint_descriptor e{};
            e.bLength = p[0];
            e.bDescriptorType = p[1];
            e.bEndpointAddress = p[2];
            e.bmAttributes = p[3];
            e.wMaxPacketSize = static_cast<uint16_t>(p[4] | (p[5] << 8));
            e.bInterval = p[6];
            cur->eps.push_back(e);
            cur_ep = &cur->eps.back();
        } else if (cur_ep) {
            // Descriptors of other types belong to whatever came last before them: an endpoint if
            // there is one, else the interface, else the configuration. A HID descriptor between
            // an interface and its first endpoint therefore ends up in the interface's extra
            // bytes.
            AppendExtra(cur_ep->extra, cur_ep->extra_length, p, len);
        } else if (cur) {
            AppendExtra(cur->d.extra, cur->d.extra_length, p, len);
        } else {
            AppendExtra(c->extra, c->extra_length, p, len);
        }
        pos += len;
    }
    // Counted from the interfaces found, not copied from raw[4], so the count always describes the
    // array built below and loops over it stay inside.
    c->bNumInterfaces = static_cast<uint8_t>(itfs.size());
    // At least one element is requested because calloc with a count of zero may return null.
    auto *ifs = static_cast<libusb_interface *>(
        std::calloc(itfs.size() ? itfs.size() : 1, sizeof(libusb_interface)));
    c->interface = ifs;
    size_t i = 0;
    for (auto &[num, alts] : itfs) {
        auto *ad = static_cast<libusb_interface_descriptor *>(
            std::calloc(alts.size(), sizeof(libusb_interface_descriptor)));
        for (size_t a = 0; a < alts.size(); ++a) {
            // Copies the structure together with its extra pointer, so ownership of that block
            // passes to the array and FreeConfig releases it later.
            ad[a] = alts[a].d;
            ad[a].bNumEndpoints = static_cast<uint8_t>(alts[a].eps.size());
            // With no endpoints the pointer stays null from calloc, which free accepts.
            if (!alts[a].eps.empty()) {
                auto *ep = static_cast<libusb_endpoint_descriptor *>(
                    std::calloc(alts[a].eps.size(), sizeof(libusb_endpoint_descriptor)));
                std::copy(alts[a].eps.begin(), alts[a].eps.end(), ep);
                ad[a].endpoint = ep;
            }
        }
        ifs[i].altsetting = ad;
        ifs[i].num_altsetting = static_cast<int>(alts.size());
        ++i;
    }
    *out = c;
    return LIBUSB_SUCCESS;
}

// Class of an interface of the device's configuration, -1 when absent.
int InterfaceClass(libusb_device *dev, int number)
{
    // Parses the descriptor anew on each call and frees it before returning, so no parsed tree has
    // to be kept with the device.
    libusb_config_descriptor *c = nullptr;
    if (ParseConfig(dev->info.config_desc, &c) != LIBUSB_SUCCESS)
        return -1;
    int cls = -1;
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        const libusb_interface &itf = c->interface[i];
        // Compares the interface number rather than the array position, since a device may number
        // its interfaces with gaps. The first alternate setting stands for the whole interface.
        if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceNumber == number)
            cls = itf.altsetting[0].bInterfaceClass;
    }
    FreeConfig(c);
    return cls;
}

// ---- device list and hot plug ---------------------------------------------

bool ParseDevices(Reader &r, std::vector<DevInfo> &out)
{
    uint32_t n = r.U32();
    // Testing r.ok() each round stops the loop as soon as the reply runs out, even if it announced
    // a huge count. Entries read so far remain in out, so the caller has to discard them when
    // false is returned.
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
        DevInfo d;
        d.instance = r.U32();
        d.bus = r.U8();
        d.address = r.U8();
        d.port = r.U8();
        d.flags = r.U8();
        d.device_desc = r.Blob();
        d.config_desc = r.Blob();
        for (auto &s : d.strings)
            s = r.Str();
        out.push_back(std::move(d));
    }
    return r.ok();
}

// Brings the context's device list up to the daemon's and queues the
// arrivals and removals. Caller holds ctx->mu.
void Sync(libusb_context *ctx)
{
    // Without a bus there is no connection to ask, and the device list stays empty.
    if (!ctx->has_bus)
        return;
    Writer w;
    w.U8(simkey::kOpList);
    w.U64(ctx->known_generation);
    Bytes reply;
    std::vector<DevInfo> now;
    // Stays 0, with "now" empty, if the call fails. The code below then treats each known device
    // as removed.
    uint64_t gen = 0;
    if (ctx->conn.Call(w.bytes(), reply)) {
        Reader r(reply);
        gen = r.U64();
        bool changed = r.U8() != 0;
        // A malformed reply changes nothing: the generation and the list keep their old values,
        // and the next Sync asks again from the same point.
        if (!r.ok())
            return;
        if (!changed)
            return;
        if (!ParseDevices(r, now))
            return;
    }
    // A lost daemon looks like an empty bus; generation 0 makes the next
    // successful listing complete.
    ctx->known_generation = gen;
    // The merge keeps the existing objects of devices that are still present, so pointers held by
    // the caller stay meaningful. For example, with instances 1 and 2 known and 2 and 3 reported,
    // 1 gets a LEFT event, 2 keeps its object and 3 gets a new object and an ARRIVED event.
    std::vector<libusb_device *> keep;
    for (libusb_device *d : ctx->devices) {
        bool present = std::any_of(now.begin(), now.end(), [&](const DevInfo &i) {
            return i.instance == d->info.instance;
        });
        if (present) {
            keep.push_back(d);
        } else {
            // Marked before the event is delivered, so calls on open handles start failing at once
            // and not only when the callback has run.
            d->gone = true;
            ctx->events.push_back(
                {ctx->next_seq++, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, d}); // list's reference moves
        }
    }
    for (DevInfo &i : now) {
        bool known = std::any_of(keep.begin(), keep.end(),
                                 [&](libusb_device *d) { return d->info.instance == i.instance; });
        if (known)
            continue;
        // The new object's initial reference goes to the list, and the extra Ref taken for the
        // event is dropped by Deliver.
        auto *d = new libusb_device;
        d->ctx = ctx;
        d->info = std::move(i);
        keep.push_back(d);
        ctx->events.push_back({ctx->next_seq++, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, Ref(d)});
    }
    // Removals were queued before arrivals, so a key replaced between two listings is reported as
    // left first and arrived second.
    ctx->devices = std::move(keep);
}

bool Matches(const HotplugCb &cb, libusb_device *d, libusb_hotplug_event type)
{
    // events is a bit mask of event types, so one callback can ask for arrivals, removals or both.
    if (!(cb.events & type))
        return false;
    const Bytes &dd = d->info.device_desc;
    // A USB device descriptor has 18 bytes. A device with a shorter one matches no callback, not
    // even one whose filters are all "match any".
    if (dd.size() < 18)
        return false;
    // Vendor and product are little-endian: dd[8] = 0x34 and dd[9] = 0x12 give 0x1234. The class
    // is the one of the device, not of its interfaces.
    int vid = dd[8] | (dd[9] << 8), pid = dd[10] | (dd[11] << 8), cls = dd[4];
    if (cb.vendor != LIBUSB_HOTPLUG_MATCH_ANY && cb.vendor != vid)
        return false;
    if (cb.product != LIBUSB_HOTPLUG_MATCH_ANY && cb.product != pid)
        return false;
    if (cb.dev_class != LIBUSB_HOTPLUG_MATCH_ANY && cb.dev_class != cls)
        return false;
    return true;
}

// The caller holds ctx->mu. A handle that is not registered leaves the list unchanged.
void RemoveCallback(libusb_context *ctx, int handle)
{
    auto &v = ctx->callbacks;
    v.erase(
        std::remove_if(v.begin(), v.end(), [&](const HotplugCb &c) { return c.handle == handle; }),
        v.end());
}

// Delivers the queued events; only one thread at a time does this, the
// others return at once (as libusb does when another thread handles events).
int Deliver(libusb_context *ctx)
{
    // try_to_lock keeps a second thread from waiting while callbacks run. The lock is recursive,
    // so the thread that already holds it can still get in.
    std::unique_lock<std::recursive_mutex> el(ctx->events_lock, std::try_to_lock);
    if (!el.owns_lock())
        return 0;
    int n = 0;
    for (;;) {
        Event ev;
        // The matching callbacks are copied under ctx->mu and called after it is released. A
        // callback may then call functions that take ctx->mu themselves, such as those that list
        // devices or deregister a callback, without deadlocking.
        std::vector<HotplugCb> targets;
        {
            std::lock_guard<std::mutex> g(ctx->mu);
            if (ctx->events.empty())
                break;
            ev = ctx->events.front();
            ctx->events.pop_front();
            for (const HotplugCb &cb : ctx->callbacks)
                if (cb.min_seq <= ev.seq && Matches(cb, ev.dev, ev.type))
                    targets.push_back(cb);
        }
        for (const HotplugCb &cb : targets) {
            {
                // Skip a callback deregistered by an earlier one of this round.
                std::lock_guard<std::mutex> g(ctx->mu);
                bool still = std::any_of(ctx->callbacks.begin(), ctx->callbacks.end(),
                                         [&](const HotplugCb &c) { return c.handle == cb.handle; });
                if (!still)
                    continue;
            }
            // A return value of 1 asks for deregistration. It is done by handle, because the
            // vector may have changed while the callback ran and the copy's position means
            // nothing.
            if (cb.fn(ctx, ev.dev, ev.type, cb.user) == 1) {
                std::lock_guard<std::mutex> g(ctx->mu);
                RemoveCallback(ctx, cb.handle);
            }
        }
        // Gives up the event's reference. For a removed device this is often the last one, so
        // ev.dev must not be touched afterwards.
        Unref(ev.dev);
        // Events count as handled even when no callback matched them, and HandleEvents then
        // returns to its caller.
        ++n;
    }
    return n;
}

int HandleEvents(libusb_context *ctx, const timeval *tv, int *completed)
{
    ctx = Ctx(ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A null timeout means 60 seconds. Otherwise the time is cut down to whole milliseconds: {2,
    // 500000} gives 2500, and {0, 999} gives 0.
    long long timeout_ms =
        tv ? static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000 : 60000;
    if (tv && (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000))
        return LIBUSB_ERROR_INVALID_PARAM;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each round synchronises, delivers, and then checks for a reason to stop. With a zero timeout
    // exactly one round runs, so pending events are still delivered by a non-blocking call.
    for (;;) {
        {
            // Sync needs ctx->mu, but Deliver locks it itself. This scope has to end before
            // Deliver is called because the mutex is not recursive.
            std::lock_guard<std::mutex> g(ctx->mu);
            Sync(ctx);
        }
        int n = Deliver(ctx);
        // The tests are evaluated in order, so the interrupt flag is consumed only if nothing was
        // delivered and completed is not set. Otherwise it remains for the next call.
        if (n > 0 || (completed && *completed) || ctx->interrupted.exchange(false))
            return LIBUSB_SUCCESS;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return LIBUSB_SUCCESS;
        // New events are found only by asking the daemon again, so the wait is cut into steps of
        // at most 10 ms. With 4 ms left the step is 4 ms.
        auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                  std::chrono::milliseconds(10));
        std::unique_lock<std::mutex> wl(ctx->waiters_mu);
        // A notification or a spurious wake-up merely starts the next round early, so no predicate
        // is needed.
        ctx->waiters_cv.wait_for(wl, step);
    }
}

// ---- transfers -----------------------------------------------------------

int Transfer(libusb_device_handle *h, Writer &w, bool in, unsigned char *data, int length,
             int *actual)
{
    // Cleared first, so the early returns below do not leave an old count behind.
    if (actual)
        *actual = 0;
    libusb_device *d = h->dev;
    if (d->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    Bytes reply;
    // Losing the daemon is reported like an unplugged key. Sync sets d->gone later, when it next
    // fails to get a list.
    if (!d->ctx->conn.Call(w.bytes(), reply))
        return LIBUSB_ERROR_NO_DEVICE;
    Reader r(reply);
    // The reply carries a status, a delay in milliseconds and the data. All three are read before
    // r.ok() is tested, so one check covers the lot.
    int32_t status = r.I32();
    uint32_t delay = r.U32();
    Bytes got = r.Blob();
    if (!r.ok())
        return LIBUSB_ERROR_IO;
    // Simulates the time the key takes. The connection's lock has already been released, so other
    // threads can talk to the daemon during the sleep.
    SleepMs(delay);
    if (status < 0)
        return status;
    if (in) {
        // The copy is limited to the caller's buffer: 64 bytes received with length 8 copy 8 bytes
        // and report 8.
        size_t n = std::min<size_t>(got.size(), static_cast<size_t>(length));
        if (n)
            std::memcpy(data, got.data(), n);
        // For IN transfers the result is the number of bytes copied. For OUT transfers the
        // daemon's own non-negative status is passed on as the count.
        status = static_cast<int32_t>(n);
    }
    if (actual)
        *actual = status;
    return status;
}

// Common exchange for claiming and releasing: operation, device instance and interface number go
// out, and one status comes back. Callers check the range with ValidInterface or loop over 0 to
// 31, so the cast to a byte loses nothing.
int SimpleOp(libusb_device *d, uint8_t op, int interface_number)
{
    Writer w;
    w.U8(op);
    w.U32(d->info.instance);
    w.U8(static_cast<uint8_t>(interface_number));
    Bytes reply;
    if (!d->ctx->conn.Call(w.bytes(), reply))
        return LIBUSB_ERROR_NO_DEVICE;
    Reader r(reply);
    int32_t s = r.I32();
    return r.ok() ? s : LIBUSB_ERROR_IO;
}

// The claimed and detached masks have 32 bits, so 31 is the highest interface number that can be
// shifted safely.
bool ValidInterface(int n) { return n >= 0 && n < 32; }

} // namespace

extern "C" {

// ---- library and context -------------------------------------------------

int LIBUSB_CALL libusb_init(libusb_context **out)
{
    // A null out asks for the shared default context. If it already exists, this only adds a user,
    // and the environment is not read again.
    if (!out) {
        std::lock_guard<std::mutex> g(g_default_mu);
        if (g_default) {
            ++g_default->default_refs;
            return LIBUSB_SUCCESS;
        }
    }
    // Built without holding g_default_mu, because connecting may take time and would hold up other
    // threads looking for the default context. The price is the second check further down.
    auto *ctx = new libusb_context;
    const char *path = std::getenv(simkey::kSocketEnv);
    if (path && *path) {
        ctx->has_bus = true;
        ctx->conn.path = path;
        // Sent to force the connection now, so an unreachable daemon is noticed at initialisation.
        // Call greets a new stream itself, which makes this a second greeting with the same
        // content.
        Writer w;
        w.U8(simkey::kOpHello);
        w.U32(static_cast<uint32_t>(::getpid()));
        w.Str("libusb");
        Bytes reply;
        if (!ctx->conn.Call(w.bytes(), reply)) {
            delete ctx;
            return LIBUSB_ERROR_OTHER;
        }
    }
    if (out) {
        *out = ctx;
        return LIBUSB_SUCCESS;
    }
    // The default context may have been created while this thread was connecting. In that case the
    // new one is thrown away and the existing one gains a user.
    std::lock_guard<std::mutex> g(g_default_mu);
    if (g_default) { // another thread won the race
        ++g_default->default_refs;
        delete ctx;
    } else {
        ctx->default_refs = 1;
        g_default = ctx;
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    if (!ctx) {
        std::lock_guard<std::mutex> g(g_default_mu);
        // After two libusb_init(nullptr) calls the first exit lowers the count from 2 to 1 and
        // returns; the second reaches 0 and destroys the context. With no default context nothing
        // happens.
        if (!g_default || --g_default->default_refs > 0)
            return;
        ctx = g_default;
        g_default = nullptr;
    }
    // The lists are moved out under the lock and released after it. Events still queued are
    // dropped without calling anyone, but their device references have to be returned.
    std::vector<libusb_device *> devs;
    std::deque<Event> evs;
    {
        std::lock_guard<std::mutex> g(ctx->mu);
        devs.swap(ctx->devices);
        evs.swap(ctx->events);
        ctx->callbacks.clear();
    }
    for (libusb_device *d : devs)
        Unref(d);
    for (Event &e : evs)
        Unref(e.dev);
    // Devices the caller still references survive this, but their ctx pointer does not. Handles
    // must therefore be closed before the context, since closing may send release requests.
    delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context *, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option, ...)
{
    switch (option) {
    // Accepted without effect. The variable argument that goes with an option is never read.
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
        return LIBUSB_SUCCESS;
    case LIBUSB_OPTION_USE_USBDK:
        return LIBUSB_ERROR_NOT_SUPPORTED;
    default:
        return LIBUSB_ERROR_INVALID_PARAM;
    }
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void)
{
    // Static, so the returned pointer stays valid for the life of the process.
    static const libusb_version v = {1, 0, 26, 0, "", "simkey stand-in"};
    return &v;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
    case LIBUSB_CAP_HAS_HOTPLUG:
    case LIBUSB_CAP_HAS_HID_ACCESS:
    case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
        return 1;
    default:
        return 0;
    }
}

const char *LIBUSB_CALL libusb_error_name(int code)
{
    // Error codes are negative and transfer statuses positive, so both fit in one switch. Zero is
    // shared by the two, which is why its name lists both.
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR:
        return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
        return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
        return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "LIBUSB_TRANSFER_OVERFLOW";
    default:
        return "**UNKNOWN**";
    }
}

int LIBUSB_CALL libusb_setlocale(const char *locale)
{
    // Any string of two or more characters is accepted, but libusb_strerror keeps answering in
    // English.
    if (!locale || std::strlen(locale) < 2)
        return LIBUSB_ERROR_INVALID_PARAM;
    return LIBUSB_SUCCESS;
}

const char *LIBUSB_CALL libusb_strerror(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return "Success";
    case LIBUSB_ERROR_IO:
        return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
        return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
        return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
        return "Entity not found";
    case LIBUSB_ERROR_BUSY:
        return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
        return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
        return "Overflow";
    case LIBUSB_ERROR_PIPE:
        return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
        return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
        return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER:
        return "Other error";
    default:
        return "Unknown error";
    }
}

// ---- devices --------------------------------------------------------------

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    ctx = Ctx(ctx);
    if (!ctx || !list)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Held from Sync to the end of the copy, so the size allocated, the entries written and the
    // count returned describe the same list.
    std::lock_guard<std::mutex> g(ctx->mu);
    Sync(ctx);
    // The extra slot is zeroed by calloc and ends the list: two devices need three slots, and the
    // return value is 2.
    auto **out = static_cast<libusb_device **>(
        std::calloc(ctx->devices.size() + 1, sizeof(libusb_device *)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    // Each entry carries its own reference, so the list stays usable even if a later Sync drops
    // the device.
    for (size_t i = 0; i < ctx->devices.size(); ++i)
        out[i] = Ref(ctx->devices[i]);
    *list = out;
    return static_cast<ssize_t>(ctx->devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    // The walk relies on the null entry at the end. If unref_devices is 0, the references stay
    // with the caller, who must return them with libusb_unref_device.
    if (unref_devices)
        for (libusb_device **p = list; *p; ++p)
            Unref(*p);
    std::free(list);
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    return dev ? Ref(dev) : nullptr;
}
void LIBUSB_CALL libusb_unref_device(libusb_device *dev) { Unref(dev); }

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev,
                                             struct libusb_device_descriptor *desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    const Bytes &b = dev->info.device_desc;
    // The flag makes a simulated key fail here although its descriptor bytes are present. Hot-plug
    // matching reads those bytes directly and is not affected by it.
    if ((dev->info.flags & simkey::kDevBadDescriptor) || b.size() < 18)
        return LIBUSB_ERROR_IO;
    desc->bLength = b[0];
    desc->bDescriptorType = b[1];
    desc->bcdUSB = static_cast<uint16_t>(b[2] | (b[3] << 8));
    desc->bDeviceClass = b[4];
    desc->bDeviceSubClass = b[5];
    desc->bDeviceProtocol = b[6];
    desc->bMaxPacketSize0 = b[7];
    desc->idVendor = static_cast<uint16_t>(b[8] | (b[9] << 8));
    desc->idProduct = static_cast<uint16_t>(b[10] | (b[11] << 8));
    desc->bcdDevice = static_cast<uint16_t>(b[12] | (b[13] << 8));
    desc->iManufacturer = b[14];
    desc->iProduct = b[15];
    desc->iSerialNumber = b[16];
    desc->bNumConfigurations = b[17];
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t index,
                                             struct libusb_config_descriptor **config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A simulated device has one configuration, at index 0.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    if (dev->info.flags & simkey::kDevBadConfig)
        return LIBUSB_ERROR_IO;
    return ParseConfig(dev->info.config_desc, config);
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    struct libusb_config_descriptor **config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(dev->mu);
    // Configuration 0 means unconfigured, so there is no active descriptor to return.
    if (dev->configuration != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    if (dev->info.flags & simkey::kDevBadConfig)
        return LIBUSB_ERROR_IO;
    return ParseConfig(dev->info.config_desc, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device *dev, uint8_t value,
                                                      struct libusb_config_descriptor **config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Byte 5 is bConfigurationValue. It is compared before the bad-config flag is looked at, so a
    // wrong value gives NOT_FOUND even on a device whose configuration is set to fail.
    if (dev->info.config_desc.size() < 9 || dev->info.config_desc[5] != value)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    FreeConfig(config);
}

int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(
    libusb_context *, const struct libusb_endpoint_descriptor *,
    struct libusb_ss_endpoint_companion_descriptor **out)
{
    // Set to null so that a caller who passes the pointer to the matching free function regardless
    // of the result does no harm.
    if (out)
        *out = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL
libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor *p)
{
    std::free(p);
}

int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle *,
                                          struct libusb_bos_descriptor **bos)
{
    if (bos)
        *bos = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_free_bos_descriptor(struct libusb_bos_descriptor *bos) { std::free(bos); }

int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(
    libusb_context *, struct libusb_bos_dev_capability_descriptor *,
    struct libusb_usb_2_0_extension_descriptor **out)
{
    if (out)
        *out = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL
libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor *p)
{
    std::free(p);
}

int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(
    libusb_context *, struct libusb_bos_dev_capability_descriptor *,
    struct libusb_ss_usb_device_capability_descriptor **out)
{
    if (out)
        *out = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(
    struct libusb_ss_usb_device_capability_descriptor *p)
{
    std::free(p);
}

int LIBUSB_CALL libusb_get_container_id_descriptor(libusb_context *,
                                                   struct libusb_bos_dev_capability_descriptor *,
                                                   struct libusb_container_id_descriptor **out)
{
    if (out)
        *out = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_free_container_id_descriptor(struct libusb_container_id_descriptor *p)
{
    std::free(p);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev ? dev->info.bus : 0; }
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) { return dev ? dev->info.port : 0; }
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return dev ? dev->info.address : 0;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *ports, int len)
{
    if (!dev || !ports || len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Devices have a single port number and no parent, so the path is one entry long and a buffer
    // of length 1 is enough.
    ports[0] = dev->info.port;
    return 1;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context *, libusb_device *dev, uint8_t *path,
                                     uint8_t len)
{
    return libusb_get_port_numbers(dev, path, len);
}

libusb_device *LIBUSB_CALL libusb_get_parent(libusb_device *) { return nullptr; }
int LIBUSB_CALL libusb_get_device_speed(libusb_device *) { return LIBUSB_SPEED_FULL; }

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint)
{
    if (!dev)
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_config_descriptor *c = nullptr;
    int rc = ParseConfig(dev->info.config_desc, &c);
    if (rc != LIBUSB_SUCCESS)
        return LIBUSB_ERROR_OTHER;
    int found = LIBUSB_ERROR_NOT_FOUND;
    for (int i = 0; i < c->bNumInterfaces; ++i)
        for (int a = 0; a < c->interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor &alt = c->interface[i].altsetting[a];
            // There is no early exit, so if several alternate settings contain the endpoint, the
            // last one found decides. The mask keeps bits 0 to 10, the packet size proper: 0x1400
            // gives 0x400, which is 1024.
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                if (alt.endpoint[e].bEndpointAddress == endpoint)
                    found = alt.endpoint[e].wMaxPacketSize & 0x7FF;
        }
    FreeConfig(c);
    return found;
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device *dev, unsigned char endpoint)
{
    return libusb_get_max_packet_size(dev, endpoint);
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context *, intptr_t, libusb_device_handle **h)
{
    if (h)
        *h = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// ---- handles --------------------------------------------------------------

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **out)
{
    if (!dev || !out)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Avoids a request for a device already known to be unplugged. If it left since the last Sync,
    // the daemon's status decides.
    if (dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    Writer w;
    w.U8(simkey::kOpOpen);
    w.U32(dev->info.instance);
    Bytes reply;
    if (!dev->ctx->conn.Call(w.bytes(), reply))
        return LIBUSB_ERROR_NO_DEVICE;
    Reader r(reply);
    int32_t s = r.I32();
    if (!r.ok())
        return LIBUSB_ERROR_IO;
    // The delay comes before the status check, so a refused open takes its simulated time as well.
    SleepMs(r.U32());
    if (s != LIBUSB_SUCCESS)
        return s;
    auto *h = new libusb_device_handle;
    // The handle's own reference keeps the device alive after the caller frees the device list.
    h->dev = Ref(dev);
    *out = h;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *h)
{
    if (!h)
        return;
    // Returns the interfaces still claimed, which would otherwise stay claimed in the daemon.
    // Results are ignored because closing cannot fail. No lock is taken, so no other thread may be
    // using the handle.
    for (int i = 0; i < 32; ++i)
        if (h->claimed & (1u << i))
            SimpleOp(h->dev, simkey::kOpRelease, i);
    // Must come after the loop, which still needs the device to send its requests.
    Unref(h->dev);
    delete h;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *h)
{
    // The pointer is borrowed from the handle. A caller who wants it beyond libusb_close has to
    // take a reference.
    return h ? h->dev : nullptr;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vid,
                                                                  uint16_t pid)
{
    libusb_device **list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0)
        return nullptr;
    libusb_device_handle *h = nullptr;
    for (libusb_device **p = list; *p; ++p) {
        libusb_device_descriptor d;
        // Devices whose descriptor cannot be read are passed over. The first match ends the search
        // even if opening it fails, so a second key with the same IDs is not tried.
        if (libusb_get_device_descriptor(*p, &d) == 0 && d.idVendor == vid && d.idProduct == pid) {
            if (libusb_open(*p, &h) != 0)
                h = nullptr;
            break;
        }
    }
    // Returns the list's references. The opened device stays alive through the one its handle
    // took.
    libusb_free_device_list(list, 1);
    return h;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *h, int *config)
{
    if (!h || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    std::lock_guard<std::mutex> g(h->dev->mu);
    *config = h->dev->configuration;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *h, int configuration)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // Both -1 and 0 leave the device unconfigured, and 1 is the one real configuration.
    if (configuration != -1 && configuration != 0 && configuration != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    {
        // The configuration cannot change while this handle has claimed interfaces. The inner
        // scope releases h->mu before the device's lock is taken, so the two are not nested.
        std::lock_guard<std::mutex> hg(h->mu);
        if (h->claimed)
            return LIBUSB_ERROR_BUSY;
    }
    std::lock_guard<std::mutex> g(h->dev->mu);
    h->dev->configuration = configuration == 1 ? 1 : 0;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *h, int n)
{
    if (!h || !ValidInterface(n))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // Done before taking the lock, since it only reads the configuration bytes and parsing need
    // not hold up other handles.
    int cls = InterfaceClass(h->dev, n);
    if (cls < 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> g(h->dev->mu);
    // The HID class driver binds HID interfaces until someone detaches it.
    return (cls == LIBUSB_CLASS_HID && !(h->dev->detached & (1u << n))) ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *h, int n)
{
    // Checks the arguments, the device and the interface as well. It locks h->dev->mu internally,
    // so it must be called before that non-recursive mutex is taken below.
    int active = libusb_kernel_driver_active(h, n);
    if (active < 0)
        return active;
    if (active == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> g(h->dev->mu);
    h->dev->detached |= 1u << n;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *h, int n)
{
    int active = libusb_kernel_driver_active(h, n);
    if (active < 0)
        return active;
    if (active == 1)
        return LIBUSB_ERROR_BUSY;
    // "Not active" has two causes: the driver was detached, or the interface is not HID and never
    // had one. Only the first can be undone.
    if (InterfaceClass(h->dev, n) != LIBUSB_CLASS_HID)
        return LIBUSB_ERROR_NOT_FOUND;
    {
        std::lock_guard<std::mutex> hg(h->mu);
        if (h->claimed & (1u << n))
            return LIBUSB_ERROR_BUSY;
    }
    std::lock_guard<std::mutex> g(h->dev->mu);
    // Clears the one bit: detached 0b11 with n = 1 becomes 0b01, so interface 0 stays detached.
    h->dev->detached &= ~(1u << n);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *h, int enable)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(h->mu);
    h->auto_detach = enable != 0;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int n)
{
    if (!h || !ValidInterface(n))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    {
        // Claiming twice through the same handle succeeds without asking the daemon again. The
        // lock is released here because the steps below take it again.
        std::lock_guard<std::mutex> g(h->mu);
        if (h->claimed & (1u << n))
            return LIBUSB_SUCCESS;
    }
    int active = libusb_kernel_driver_active(h, n);
    if (active < 0)
        return active;
    if (active == 1) {
        bool auto_detach;
        {
            std::lock_guard<std::mutex> g(h->mu);
            auto_detach = h->auto_detach;
        }
        // A HID interface stays busy until its driver is detached, either explicitly beforehand or
        // here when the handle has auto-detach on.
        if (!auto_detach)
            return LIBUSB_ERROR_BUSY;
        int rc = libusb_detach_kernel_driver(h, n);
        if (rc != LIBUSB_SUCCESS)
            return rc;
    }
    int rc = SimpleOp(h->dev, simkey::kOpClaim, n);
    // The bit is set only after the daemon has agreed, so claimed never lists an interface it
    // refused.
    if (rc == LIBUSB_SUCCESS) {
        std::lock_guard<std::mutex> g(h->mu);
        h->claimed |= 1u << n;
    }
    return rc;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int n)
{
    if (!h || !ValidInterface(n))
        return LIBUSB_ERROR_INVALID_PARAM;
    {
        std::lock_guard<std::mutex> g(h->mu);
        if (!(h->claimed & (1u << n)))
            return LIBUSB_ERROR_NOT_FOUND;
        // Cleared before the request is sent, so a second release gets NOT_FOUND and libusb_close
        // will not release the interface again, whatever the daemon answers.
        h->claimed &= ~(1u << n);
    }
    int rc = SimpleOp(h->dev, simkey::kOpRelease, n);
    // For an unplugged key the missing device matters more to the caller than the status of the
    // release request.
    return h->dev->gone ? LIBUSB_ERROR_NO_DEVICE : rc;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *h, int n, int alt)
{
    if (!h || !ValidInterface(n))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    std::lock_guard<std::mutex> g(h->mu);
    if (!(h->claimed & (1u << n)))
        return LIBUSB_ERROR_NOT_FOUND;
    // Alternate setting 0 is the one accepted, and since it is already in use nothing has to be
    // sent.
    return alt == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *h, unsigned char)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    // No halt state is kept here, so for a present device there is nothing to clear.
    return h->dev->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *h)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    return h->dev->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle *, uint32_t, unsigned char *, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_free_streams(libusb_device_handle *, unsigned char *, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
unsigned char *LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle *, size_t) { return nullptr; }
int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle *, unsigned char *, size_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// ---- synchronous transfers -----------------------------------------------

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char *data, uint16_t length, unsigned int timeout)
{
    // A null buffer is allowed when length is 0, as for requests without a data stage.
    if (!h || (length && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    Writer w;
    w.U8(simkey::kOpControl);
    w.U32(h->dev->info.instance);
    w.U8(request_type);
    w.U8(request);
    w.U16(value);
    w.U16(index);
    w.U16(length);
    w.U32(timeout);
    // Bit 7 of the request type gives the direction. An IN request sends an empty blob, and the
    // daemon learns the wanted size from the length field written above.
    if (IsIn(request_type))
        w.Blob(nullptr, 0);
    else
        w.Blob(data, length);
    // Returns the byte count or a negative error directly, so no separate counter is needed.
    return Transfer(h, w, IsIn(request_type), data, length, nullptr);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint,
                                     unsigned char *data, int length, int *actual,
                                     unsigned int timeout)
{
    if (actual)
        *actual = 0;
    if (!h || length < 0 || (length && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    bool in = (endpoint & 0x80) != 0;
    Writer w;
    w.U8(simkey::kOpBulk);
    w.U32(h->dev->info.instance);
    w.U8(endpoint);
    w.U32(static_cast<uint32_t>(length));
    w.U32(timeout);
    if (in)
        w.Blob(nullptr, 0);
    else
        w.Blob(data, static_cast<size_t>(length));
    int rc = Transfer(h, w, in, data, length, actual);
    // Unlike a control transfer, success is reported as 0. The byte count reaches the caller
    // through actual.
    return rc < 0 ? rc : LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *h, unsigned char, unsigned char *,
                                          int, int *actual, unsigned int)
{
    if (actual)
        *actual = 0;
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    return h->dev->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t index,
                                                   unsigned char *data, int length)
{
    if (!h || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // In USB, index 0 holds the table of supported languages, not a text.
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // The index is tied to a fixed order: 1 manufacturer, 2 product, 3 serial number. An empty
    // string counts as absent and fails like a stalled request.
    if (index > 3 || h->dev->info.strings[index - 1].empty())
        return LIBUSB_ERROR_PIPE;
    const std::string &s = h->dev->info.strings[index - 1];
    // One byte is kept for the terminator: 10 characters with length 8 copy 7, and data[7] becomes
    // 0. The return value does not include the terminator.
    int n = std::min<int>(static_cast<int>(s.size()), length - 1);
    std::memcpy(data, s.data(), static_cast<size_t>(n));
    data[n] = 0;
    return n;
}

// ---- asynchronous transfers (not available on the simulated bus) ---------

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    // The packet descriptors lie directly behind the structure in the same block, so a single free
    // releases both.
    size_t size = sizeof(libusb_transfer) +
                  sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets);
    auto *t = static_cast<libusb_transfer *>(std::calloc(1, size));
    if (t)
        t->num_iso_packets = iso_packets;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *t)
{
    if (!t)
        return;
    // The buffer belongs to the caller unless this flag hands it over. It must then come from
    // malloc or a related function.
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
        std::free(t->buffer);
    std::free(t);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *t)
{
    return t ? LIBUSB_ERROR_NOT_SUPPORTED : LIBUSB_ERROR_INVALID_PARAM;
}
// Submitting never succeeds, so there is never a transfer in progress to cancel.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *) { return LIBUSB_ERROR_NOT_FOUND; }
void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer *, uint32_t) {}
uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer *) { return 0; }

// ---- event handling ---------------------------------------------------------

int LIBUSB_CALL libusb_try_lock_events(libusb_context *ctx)
{
    ctx = Ctx(ctx);
    if (!ctx)
        return 1;
    // The result is inverted as in libusb: 0 means the lock was obtained, 1 that it was not.
    return ctx->events_lock.try_lock() ? 0 : 1;
}
void LIBUSB_CALL libusb_lock_events(libusb_context *ctx)
{
    if ((ctx = Ctx(ctx)))
        ctx->events_lock.lock();
}
void LIBUSB_CALL libusb_unlock_events(libusb_context *ctx)
{
    if ((ctx = Ctx(ctx))) {
        ctx->events_lock.unlock();
        // Wakes threads in libusb_wait_for_event so that one of them can take over event handling.
        ctx->waiters_cv.notify_all();
    }
}
int LIBUSB_CALL libusb_event_handling_ok(libusb_context *) { return 1; }
int LIBUSB_CALL libusb_event_handler_active(libusb_context *ctx)
{
    ctx = Ctx(ctx);
    if (!ctx)
        return 0;
    // Probes the lock: if it cannot be taken, another thread is handling events. A successful try
    // must be undone at once.
    if (!ctx->events_lock.try_lock())
        return 1;
    ctx->events_lock.unlock();
    return 0;
}
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx)
{
    if ((ctx = Ctx(ctx))) {
        // Set before the notification, so a thread woken by it finds the flag when it checks.
        ctx->interrupted = true;
        ctx->waiters_cv.notify_all();
    }
}
void LIBUSB_CALL libusb_lock_event_waiters(libusb_context *ctx)
{
    if ((ctx = Ctx(ctx)))
        ctx->waiters_mu.lock();
}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context *ctx)
{
    if ((ctx = Ctx(ctx)))
        ctx->waiters_mu.unlock();
}
int LIBUSB_CALL libusb_wait_for_event(libusb_context *ctx, struct timeval *tv)
{
    ctx = Ctx(ctx);
    if (!ctx)
        return 1;
    // The caller holds the waiters lock, as libusb requires.
    std::unique_lock<std::mutex> wl(ctx->waiters_mu, std::adopt_lock);
    std::cv_status st = std::cv_status::no_timeout;
    if (tv)
        st = ctx->waiters_cv.wait_for(wl, std::chrono::seconds(tv->tv_sec) +
                                              std::chrono::microseconds(tv->tv_usec));
    else
        ctx->waiters_cv.wait(wl);
    // Detaches the wrapper without unlocking. The caller locked the mutex and still expects to
    // hold it when this returns.
    wl.release();
    // 1 means the time ran out. A spurious wake-up also gives 0, so callers need to check their
    // own condition again.
    return st == std::cv_status::timeout ? 1 : 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed)
{
    return HandleEvents(ctx, tv, completed);
}
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
    return HandleEvents(ctx, tv, nullptr);
}
int LIBUSB_CALL libusb_handle_events(libusb_context *ctx)
{
    // With neither a timeout nor a completion flag, this returns after an event, an interrupt or
    // the 60-second limit in HandleEvents.
    return HandleEvents(ctx, nullptr, nullptr);
}
int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed)
{
    return HandleEvents(ctx, nullptr, completed);
}
int LIBUSB_CALL libusb_handle_events_locked(libusb_context *ctx, struct timeval *tv)
{
    // The caller already holds the event lock. Deliver can take it again because it is recursive.
    return HandleEvents(ctx, tv, nullptr);
}
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context *) { return 1; }

int LIBUSB_CALL libusb_get_next_timeout(libusb_context *, struct timeval *tv)
{
    // Returning 0 says that no timeout is pending. The cleared time only gives the caller a
    // defined value.
    if (tv)
        *tv = timeval{0, 0};
    return 0;
}

const struct libusb_pollfd **LIBUSB_CALL libusb_get_pollfds(libusb_context *)
{
    // One zeroed element is an empty, null-terminated list. There are no descriptors to poll, so
    // callers have to use the event-handling calls.
    return static_cast<const libusb_pollfd **>(std::calloc(1, sizeof(libusb_pollfd *)));
}
void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd **pollfds)
{
    std::free(const_cast<libusb_pollfd **>(pollfds));
}
void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context *, libusb_pollfd_added_cb,
                                             libusb_pollfd_removed_cb, void *)
{}

// ---- hot plug -----------------------------------------------------------------

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags,
                                                 int vendor_id, int product_id, int dev_class,
                                                 libusb_hotplug_callback_fn cb_fn, void *user_data,
                                                 libusb_hotplug_callback_handle *callback_handle)
{
    ctx = Ctx(ctx);
    if (!ctx || !cb_fn || events == 0 ||
        (events & ~(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)))
        return LIBUSB_ERROR_INVALID_PARAM;
    // Rejects values outside 16 bits for the IDs and 8 bits for the class: 0x12345 & ~0xFFFF
    // leaves 0x10000, so it is refused. "Match any" is tested first because its bits would fail
    // the mask.
    if ((vendor_id != LIBUSB_HOTPLUG_MATCH_ANY && (vendor_id & ~0xFFFF)) ||
        (product_id != LIBUSB_HOTPLUG_MATCH_ANY && (product_id & ~0xFFFF)) ||
        (dev_class != LIBUSB_HOTPLUG_MATCH_ANY && (dev_class & ~0xFF)))
        return LIBUSB_ERROR_INVALID_PARAM;
    HotplugCb cb{0, events, flags, vendor_id, product_id, dev_class, cb_fn, user_data, 0};
    std::vector<libusb_device *> present;
    {
        std::lock_guard<std::mutex> g(ctx->mu);
        // Synchronising first gives devices already plugged in event numbers below min_seq. If
        // next_seq is then 4, events 1 to 3 are skipped, and with the ENUMERATE flag those devices
        // are reported once by the loop below instead of twice.
        Sync(ctx);
        cb.handle = ctx->next_handle++;
        cb.min_seq = ctx->next_seq; // earlier queued events are not this callback's
        ctx->callbacks.push_back(cb);
        // References are taken under the lock because the callbacks run after its release, when
        // another thread's Sync may drop a device from the list.
        if (flags & LIBUSB_HOTPLUG_ENUMERATE)
            for (libusb_device *d : ctx->devices)
                present.push_back(Ref(d));
    }
    // Written before the first callback runs, so that callback can already use the handle.
    if (callback_handle)
        *callback_handle = cb.handle;
    bool deregister = false;
    for (libusb_device *d : present) {
        // After a callback has returned 1 the function is not called again, but the loop goes on
        // because the remaining references still have to be returned.
        if (!deregister && Matches(cb, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED))
            deregister = cb_fn(ctx, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data) == 1;
        Unref(d);
    }
    if (deregister) {
        std::lock_guard<std::mutex> g(ctx->mu);
        RemoveCallback(ctx, cb.handle);
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context *ctx,
                                                    libusb_hotplug_callback_handle handle)
{
    ctx = Ctx(ctx);
    if (!ctx)
        return;
    {
        std::lock_guard<std::mutex> g(ctx->mu);
        RemoveCallback(ctx, handle);
    }
    // Lets waiting threads look again at whether they still have a reason to wait. It is sent
    // after ctx->mu has been released, so a woken thread does not block on it.
    ctx->waiters_cv.notify_all();
}

void *LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context *ctx,
                                               libusb_hotplug_callback_handle handle)
{
    ctx = Ctx(ctx);
    if (!ctx)
        return nullptr;
    std::lock_guard<std::mutex> g(ctx->mu);
    for (const HotplugCb &c : ctx->callbacks)
        if (c.handle == handle)
            return c.user;
    // Reached for a handle that was never registered or is already removed. A callback registered
    // with null user data gives the same result.
    return nullptr;
}

} // extern "C"
