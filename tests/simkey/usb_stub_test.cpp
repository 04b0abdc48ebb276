// The stand-in libusb: exports, enumeration, hot plug, descriptors, claims,
// several processes and threads on one simulated bus.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "fixture.h"

namespace simkey::test {
namespace {

// Checks the libusb calls themselves, with the card mostly in the background: which names the
// loaded library exports, how it acts without a daemon, and what a process sees as simulated keys
// come and go. The UsbTest cases change the bus through ctl() and look at the result through
// libusb; callbacks for such changes run only once the process handles events. Where a second
// process is needed, the probe program is run and its printed lines are compared. Device lists,
// references and handles are released by hand, so new cases must keep those calls paired.
std::set<std::string> DynamicNames(const std::string &path)
{
    std::set<std::string> names;
    FILE *p = ::popen(("nm -D --defined-only " + path).c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream ss(line);
        std::string addr, type, name;
        // The third field of an nm line is the symbol name; lines with fewer fields are passed
        // over. If nm cannot read the file, the set simply stays empty, which the caller has to
        // tell apart from a real result.
        if (ss >> addr >> type >> name)
            names.insert(name);
    }
    ::pclose(p);
    return names;
}

TEST(StandIn, IsLoadedAndExportsExactlyTheRealLibrarysNames)
{
    ASSERT_STREQ(libusb_get_version()->describe, "simkey stand-in")
        << "LD_LIBRARY_PATH does not lead to the stand-in";
    Dl_info info{};
    // Finds the file that libusb_init was really loaded from, so the names are taken from the
    // library in use and not from an assumed path.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&libusb_init), &info), 0);
    std::set<std::string> ours = DynamicNames(info.dli_fname);
    std::set<std::string> real = DynamicNames("/usr/lib/x86_64-linux-gnu/libusb-1.0.so.0");
    if (real.empty())
        GTEST_SKIP() << "system libusb not found";
    // Sets are compared both ways: a missing name fails the test, and so does an extra one.
    EXPECT_EQ(ours, real);
}

TEST(StandIn, WithoutDaemonTheBusIsEmptyAndABadSocketFailsInit)
{
    const char *saved = std::getenv("SIMKEY_SOCKET");
    // Copied before the variable is changed, because the pointer from getenv may not stay valid
    // after that.
    std::string keep = saved ? saved : "";
    ::unsetenv("SIMKEY_SOCKET");
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), LIBUSB_SUCCESS);
    libusb_device **list = nullptr;
    // No daemon is not an error: the result is an empty list, which still has to be freed like any
    // other.
    EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    ::setenv("SIMKEY_SOCKET", "/nonexistent/simkey.sock", 1);
    // A socket that is named but cannot be reached is different from none at all: init itself
    // fails, so a wrong path does not pass for an empty bus.
    EXPECT_EQ(libusb_init(&ctx), LIBUSB_ERROR_OTHER);
    // The variable belongs to the whole process, so it is put back for the tests that run after
    // this one, or removed if it was not set before.
    if (saved)
        ::setenv("SIMKEY_SOCKET", keep.c_str(), 1);
    else
        ::unsetenv("SIMKEY_SOCKET");
}

TEST(StandIn, UnsupportedCallsFailCleanly)
{
    libusb_transfer *t = libusb_alloc_transfer(2);
    ASSERT_NE(t, nullptr);
    // Allocating a transfer works, but submitting it is refused, so a caller that relies on
    // asynchronous transfers gets an error at once and does not wait for a completion.
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NOT_SUPPORTED);
    libusb_free_transfer(t);
    libusb_device_handle *h = nullptr;
    EXPECT_EQ(libusb_wrap_sys_device(nullptr, 3, &h), LIBUSB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_NO_DEVICE), "LIBUSB_ERROR_NO_DEVICE");
    EXPECT_NE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
    EXPECT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING),
              LIBUSB_SUCCESS);
}

// Filled in by Record through the user pointer of a callback. It must outlive the registration, so
// the tests deregister before it goes out of scope.
struct Seen {
    int arrived = 0, left = 0;
    std::vector<std::pair<int, int>> ids; // vid, pid of arrivals
    // The latest arrival, holding one reference of its own that the test must give back.
    libusb_device *last = nullptr;
};

int Record(libusb_context *, libusb_device *d, libusb_hotplug_event e, void *user)
{
    auto *s = static_cast<Seen *>(user);
    libusb_device_descriptor dd;
    EXPECT_EQ(libusb_get_device_descriptor(d, &dd), 0);
    if (e == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        ++s->arrived;
        s->ids.emplace_back(dd.idVendor, dd.idProduct);
        // Only the newest device is kept. The reference to the one before is returned first, or it
        // would leak when several keys arrive.
        if (s->last)
            libusb_unref_device(s->last);
        // Takes a reference so that the pointer can still be used after the callback has returned.
        s->last = libusb_ref_device(d);
    } else {
        ++s->left;
    }
    // 0 keeps the callback registered for further events.
    return 0;
}

TEST_F(UsbTest, EnumerateCallsBackOncePerAttachedKey)
{
    Plug("K1", "pid=2100");
    Plug("K2", "pid=2001 ifaces=ccid");
    Plug("K3", "pid=2001 ifaces=hid,ccid");
    Plug("M1", "vid=1234 pid=5678 ifaces=msc");
    Seen seen;
    libusb_hotplug_callback_handle cb;
    // With the enumerate flag, libusb calls back for the attached devices before the registration
    // returns, so the count is already complete without any event handling.
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, Record, &seen, &cb),
              LIBUSB_SUCCESS);
    EXPECT_EQ(seen.arrived, 4);
    // Sorted so that the check does not depend on the order of the calls. Pairs are kept with
    // repeats, because two of the keys have the same ids and each must be reported.
    std::sort(seen.ids.begin(), seen.ids.end());
    EXPECT_EQ(seen.ids,
              (std::vector<std::pair<int, int>>{
                  {0x1234, 0x5678}, {0x2F3C, 0x2001}, {0x2F3C, 0x2001}, {0x2F3C, 0x2100}}));
    PumpEvents(); // the enumeration is not repeated as arrivals
    EXPECT_EQ(seen.arrived, 4);
    EXPECT_EQ(seen.left, 0);
    libusb_hotplug_deregister_callback(ctx_, cb);
    libusb_unref_device(seen.last);
}

TEST_F(UsbTest, HotPlugIsDeliveredByEventHandlingWithZeroTimeout)
{
    Seen seen;
    libusb_hotplug_callback_handle cb;
    // No enumerate flag here, and the bus is still empty, so the only arrivals can come from the
    // keys plugged below. The vendor filter lets just one of them through.
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                  0x2F3C, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Record, &seen, &cb),
              LIBUSB_SUCCESS);
    Plug("K1", "pid=2001");
    Plug("X1", "vid=1234 pid=0001"); // filtered out by vendor
    EXPECT_EQ(seen.arrived, 0);      // nothing before events are handled
    PumpEvents();
    ASSERT_EQ(seen.arrived, 1);
    // The reference moves from the record to this variable, so it is returned exactly once, at the
    // end.
    libusb_device *dev = seen.last;
    seen.last = nullptr;
    libusb_device_handle *h = nullptr;
    // Opened while the key is still there: the test needs both a handle that loses its device and,
    // later, an attempt to open a device already gone.
    ASSERT_EQ(libusb_open(dev, &h), LIBUSB_SUCCESS);

    ASSERT_TRUE(ctl().Unplug("K1"));
    PumpEvents();
    EXPECT_EQ(seen.left, 1);
    // The device stays readable until its last reference goes, but it is gone.
    libusb_device_descriptor dd;
    EXPECT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
    EXPECT_EQ(dd.idProduct, 0x2001);
    uint8_t buf[8] = {0};
    // A HID Get_Report request for feature report 0x33. It fails because the key has left, not
    // because of anything in the request.
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 0x01, 0x0333, 0, buf, sizeof buf, 100),
              LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle *h2 = nullptr;
    EXPECT_EQ(libusb_open(dev, &h2), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    libusb_unref_device(dev);
    libusb_hotplug_deregister_callback(ctx_, cb);
}

// Pulled out and plugged in again before the process handled any event: a
// handle opened on the earlier insertion reaches no card at all (as a real
// key re-plugged gets a new address), so a process that has not noticed the
// removal cannot mix its commands into another's on the card.
TEST_F(UsbTest, AHandleFromBeforeARePlugReachesNothing)
{
    Plug("K1", "pid=2001");
    // Opens the only key on the bus, or returns not found if there is not exactly one. The list
    // can be freed right after, as an open handle keeps its own reference to the device.
    auto open = [&](libusb_device_handle **h) {
        libusb_device **list;
        int rc = LIBUSB_ERROR_NOT_FOUND;
        if (libusb_get_device_list(ctx_, &list) == 1)
            rc = libusb_open(list[0], h);
        libusb_free_device_list(list, 1);
        return rc;
    };
    libusb_device_handle *old = nullptr;
    ASSERT_EQ(open(&old), LIBUSB_SUCCESS);
    ASSERT_TRUE(ctl().Unplug("K1"));
    // No events are handled between the removal and this, so the library has had no chance to tell
    // the process about either.
    ASSERT_TRUE(ctl().Ok("plug serial=K1"));
    uint8_t buf[8] = {0};
    EXPECT_EQ(libusb_control_transfer(old, 0xA1, 0x01, 0x0333, 0, buf, sizeof buf, 100),
              LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle *fresh = nullptr;
    ASSERT_EQ(open(&fresh), LIBUSB_SUCCESS);
    // No command was sent, so the read may well fail in some other way; all that matters is that
    // the new handle does reach a device.
    EXPECT_NE(libusb_control_transfer(fresh, 0xA1, 0x01, 0x0333, 0, buf, sizeof buf, 100),
              LIBUSB_ERROR_NO_DEVICE);
    // Asked again after the new handle was opened and used, to show that this did not bring the
    // old one back to life.
    EXPECT_EQ(libusb_control_transfer(old, 0xA1, 0x01, 0x0333, 0, buf, sizeof buf, 100),
              LIBUSB_ERROR_NO_DEVICE);
    libusb_close(old);
    libusb_close(fresh);
}

TEST_F(UsbTest, AddressStaysWhilePluggedAndChangesWhenPluggedAgain)
{
    Plug("K1", "pid=2100 bus=3");
    // Returns bus and address of the only key. Both are -1 when there is not exactly one, which is
    // how the removal shows up further down.
    auto address = [&]() {
        libusb_device **list;
        int a = -1, b = -1;
        if (libusb_get_device_list(ctx_, &list) == 1) {
            a = libusb_get_device_address(list[0]);
            b = libusb_get_bus_number(list[0]);
        }
        libusb_free_device_list(list, 1);
        return std::make_pair(b, a);
    };
    auto first = address();
    EXPECT_EQ(first.first, 3);
    // Listing again must not hand out a new address; only a new insertion may.
    EXPECT_EQ(address(), first);
    ASSERT_TRUE(ctl().Unplug("K1"));
    EXPECT_EQ(address().second, -1);
    ASSERT_TRUE(ctl().Ok("plug serial=K1"));
    auto second = address();
    // The second plug command names no bus, so the key has to remember the one it was given at
    // first.
    EXPECT_EQ(second.first, 3);
    EXPECT_NE(second.second, first.second);
}

TEST_F(UsbTest, DescriptorsDescribeTheInterfacesAsPlugged)
{
    struct Case {
        const char *ifaces;
        std::vector<std::pair<int, int>> expect; // class, bulk endpoints per interface
    };
    // A HID interface has no bulk endpoints, CCID normally has two, and ccid1 is the form with
    // only one of them. The last two cases check keys with two interfaces, whose order must be
    // kept.
    const Case cases[] = {
        {"hid", {{3, 0}}},
        {"ccid", {{0x0B, 2}}},
        {"ccid1", {{0x0B, 1}}},
        {"msc", {{8, 2}}},
        {"hid,ccid", {{3, 0}, {0x0B, 2}}},
        {"hid,hid", {{3, 0}, {3, 0}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ifaces);
        // Each round plugs a key with a serial of its own, D0, D1 and so on, and unplugs it at the
        // end, so the list holds exactly one entry every time.
        std::string serial = "D" + std::to_string(n++);
        Plug(serial, std::string("pid=fd01 ifaces=") + c.ifaces);
        libusb_device **list;
        ssize_t count = libusb_get_device_list(ctx_, &list);
        ASSERT_EQ(count, 1);
        libusb_config_descriptor *cfg = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &cfg), 0);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < cfg->bNumInterfaces; ++i) {
            const libusb_interface_descriptor &alt = cfg->interface[i].altsetting[0];
            EXPECT_EQ(alt.bInterfaceNumber, i);
            int bulk = 0;
            // The low two bits of the attributes give the transfer type; the comparison adds 1 for
            // each bulk endpoint.
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                bulk += (alt.endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK;
            got.emplace_back(alt.bInterfaceClass, bulk);
        }
        EXPECT_EQ(got, c.expect);
        libusb_free_config_descriptor(cfg);
        libusb_device_handle *h;
        ASSERT_EQ(libusb_open(list[0], &h), 0);
        unsigned char text[64];
        libusb_device_descriptor dd;
        libusb_get_device_descriptor(list[0], &dd);
        // A positive result is the length of the text. libusb also ends it with a zero byte, so it
        // can be turned into a string directly.
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(text)), serial);
        libusb_close(h);
        libusb_free_device_list(list, 1);
        ASSERT_TRUE(ctl().Unplug(serial));
    }
}

TEST_F(UsbTest, UnreadableDescriptorsFailAsAsked)
{
    Plug("B1", "pid=2001 bad-descriptor");
    Plug("B2", "pid=2002 bad-config");
    libusb_device **list;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
    int descriptor_errors = 0, config_errors = 0;
    for (int i = 0; i < 2; ++i) {
        libusb_device_descriptor dd;
        libusb_config_descriptor *cfg = nullptr;
        // Failures are added up over both keys, so the test does not depend on their order in the
        // list. A total of exactly 1 for each kind also shows that either fault leaves the other
        // descriptor readable.
        descriptor_errors += libusb_get_device_descriptor(list[i], &dd) == LIBUSB_ERROR_IO;
        int rc = libusb_get_config_descriptor(list[i], 0, &cfg);
        config_errors += rc == LIBUSB_ERROR_IO;
        // Only a successful call hands over a descriptor that has to be freed.
        if (rc == 0)
            libusb_free_config_descriptor(cfg);
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(descriptor_errors, 1);
    EXPECT_EQ(config_errors, 1);
}

TEST_F(UsbTest, HidKernelDriverMustBeDetachedAndClaimsAreExclusiveAcrossProcesses)
{
    Plug("K1", "pid=2001 ifaces=hid,ccid");
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx_, 0x2F3C, 0x2001);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_kernel_driver_active(h, 1), 0); // no kernel driver for CCID
    // The key has interfaces 0 and 1 only, so 2 must give an error and not just "no driver".
    EXPECT_EQ(libusb_kernel_driver_active(h, 2), LIBUSB_ERROR_NOT_FOUND);
    // Refused while the kernel driver holds the interface; the same call succeeds after the detach
    // below.
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // The probe tries the same interface from a second process and prints the error it got. Once
    // it is released here, the same command must print 0.
    EXPECT_EQ(Probe("claim K1"), "claim " + std::to_string(LIBUSB_ERROR_BUSY) + "\n");
    ASSERT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(Probe("claim K1"), "claim 0\n");
    libusb_close(h);
}

// With the dead-claim fault a claim outlives its process for the claims
// asked, or until the fault is cleared. The first refusal after the holder
// ended may still find it alive (its end not yet seen); from the second on
// it is the dead claim's.
TEST_F(UsbTest, ClaimOfAProcessThatDiedStaysAsAsked)
{
    Plug("K1", "pid=2001 ifaces=hid");
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx_, 0x2F3C, 0x2001);
    ASSERT_NE(h, nullptr);
    // Detached at the start, so that any busy result further down comes from a claim and not from
    // the kernel driver.
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    auto busyClaims = [&] { return ctl().StatusValue("K1", "busy-claims"); };

    ASSERT_TRUE(ctl().Fault("K1", "dead-claim count=2"));
    ASSERT_EQ(Probe("hold K1"), "hold 0\n");
    long before = busyClaims();
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    // If the first refusal was still due to the living holder, it did not use up one of the two
    // asked for, and this third call is refused as well. The fourth must then succeed.
    int claimed = libusb_claim_interface(h, 0);
    if (claimed == LIBUSB_ERROR_BUSY)
        claimed = libusb_claim_interface(h, 0);
    EXPECT_EQ(claimed, 0);
    // Two or three refusals are possible for the same reason, so only the lower limit is checked.
    EXPECT_GE(busyClaims() - before, 2);
    ASSERT_EQ(libusb_release_interface(h, 0), 0);

    // A count of 0 sets no limit: all five tries below are refused and counted, and only clearing
    // the fault frees the interface.
    ASSERT_TRUE(ctl().Fault("K1", "dead-claim count=0"));
    ASSERT_EQ(Probe("hold K1"), "hold 0\n");
    before = busyClaims();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY) << i;
    EXPECT_EQ(busyClaims() - before, 5);
    ASSERT_TRUE(ctl().Fault("K1", "clear"));
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_close(h);
}

TEST_F(UsbTest, TwoProcessesSeeTheSameKeysAndShareTheCard)
{
    Plug("K1", "pid=2100");
    Plug("K2", "pid=2001 ifaces=hid,ccid");
    std::multiset<std::string> mine;
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        libusb_get_device_descriptor(list[i], &dd);
        char line[64];
        // The same format as the probe's list command, so the lines can be compared as text.
        std::snprintf(line, sizeof line, "%u %u %04x:%04x", libusb_get_bus_number(list[i]),
                      libusb_get_device_address(list[i]), dd.idVendor, dd.idProduct);
        mine.insert(line);
    }
    libusb_free_device_list(list, 1);
    std::multiset<std::string> theirs;
    std::istringstream out(Probe("list"));
    for (std::string line; std::getline(out, line);)
        theirs.insert(line);
    // Multisets ignore the order in which each process lists the keys but still notice a line that
    // is missing or doubled.
    EXPECT_EQ(mine, theirs);

    // Commands of both processes reach one card: the counter sees them all.
    auto host = OpenHost("K2", Kind::HidVendor);
    ASSERT_TRUE(host);
    Bytes data;
    uint16_t sw;
    ASSERT_EQ(host->Send(Echo({1, 2, 3}), data, sw), 0);
    // Goes in over CCID while this process has the HID interface of the same key open: the two
    // interfaces can be claimed separately.
    EXPECT_EQ(Probe("echo K2 ccid 0A0B"), "rc 0 sw 9000 data 0A0B\n");
    // 3 is the echo sent here, the probe's echo and the count command itself.
    EXPECT_EQ(Probe("count K2 ccid"), "rc 0 sw 9000 data 00000003\n");
}

TEST_F(UsbTest, ASecondProcessGetsHotPlugEvents)
{
    Plug("K1", "pid=2100");
    // The probe ends after three events: K1 found on registration, K1 removed, K2 plugged. The 10
    // seconds only limit how long a failing run can take.
    FILE *p = ::popen((std::string(SIMKEY_PROBE) + " watch 10000 3").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[256];
    // The probe prints ready once its callback is registered. Changing the bus before that could
    // let the removal go unseen.
    while (std::fgets(buf, sizeof buf, p)) {
        lines.emplace_back(buf);
        if (lines.back() == "ready\n")
            break;
    }
    // Read before the key is unplugged, since the expected lines need the address it had while
    // attached.
    long address = ctl().StatusValue("K1", "address");
    ASSERT_TRUE(ctl().Unplug("K1"));
    Plug("K2", "pid=2001");
    long address2 = ctl().StatusValue("K2", "address");
    // Reads until the probe closes its output by ending, so no line is missed.
    while (std::fgets(buf, sizeof buf, p))
        lines.emplace_back(buf);
    ::pclose(p);
    std::vector<std::string> expect = {"arrived 1 " + std::to_string(address) + " 2f3c:2100\n",
                                       "ready\n",
                                       "left 1 " + std::to_string(address) + " 2f3c:2100\n",
                                       "arrived 1 " + std::to_string(address2) + " 2f3c:2001\n"};
    EXPECT_EQ(lines, expect);
}

TEST_F(UsbTest, ThreadsExchangeInParallelWhileOthersHandleEvents)
{
    const int kKeys = 4, kRounds = 40;
    for (int i = 0; i < kKeys; ++i)
        Plug("T" + std::to_string(i), i % 2 ? "pid=2100" : "pid=2001 ifaces=ccid");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Handles events without pause and lists the bus each time round. No key comes or goes during
    // the test, so any other number of devices counts as a failure.
    std::thread events([&] {
        while (!stop) {
            timeval zero{0, 0};
            libusb_handle_events_timeout(ctx_, &zero);
            libusb_device **list;
            if (libusb_get_device_list(ctx_, &list) != kKeys)
                ++failures;
            libusb_free_device_list(list, 1);
        }
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < kKeys; ++i) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is shared by reference and outlives the joins below.
        workers.emplace_back([&, i] {
            auto host = Host::Open(ctx_, "T" + std::to_string(i), i % 2 ? Kind::HidGm : Kind::Ccid);
            if (!host) {
                ++failures;
                return;
            }
            for (int r = 0; r < kRounds; ++r) {
                // Lengths jump between 1 and 200: round 0 sends 1 byte, round 1 sends 38, round 6
                // sends 1 + 222 % 200 = 23. The key's number seeds the pattern, so an answer that
                // strayed over from another key does not match.
                Bytes want =
                    Pattern(static_cast<size_t>(1 + (r * 37) % 200), static_cast<uint8_t>(i));
                Bytes got;
                uint16_t sw = 0;
                if (host->Send(Echo(want), got, sw) != 0 || sw != 0x9000 || got != want)
                    ++failures;
            }
        });
    }
    // The workers finish first, so that events are handled during all of their exchanges; only
    // then is the event thread told to stop.
    for (auto &t : workers)
        t.join();
    stop = true;
    events.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace simkey::test
