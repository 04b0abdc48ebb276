// The USB layer under both transports: a process-local list of the USB
// interfaces found, fed by libusb's hot-plug callback; opening a listed
// device for one exchange; HID feature reports and CCID bulk messages.
#include <errno.h>
#include <libusb.h>
#include <strings.h>

#include <atomic>

#include "drv_internal.h"
#include "ko/fork.h"
#include "ko/ipc.h"

namespace {

struct UsbRecord {
    libusb_device *dev;           // referenced while the record is used
    libusb_device_handle *handle; // open during one exchange only
    u32 ifNum;
    u8 epIn, epOut;
    u32 devType;
    u32 id;
    char base[KO_DRV_PATH_SIZE];
    char path[KO_DRV_PATH_SIZE];
    u64 key;
    // The device left while an exchange held it open: hidden from every
    // look-up but the exchange's own, and cleared when that exchange ends.
    bool gone;
};

const u32 kUsbTimeout = 5000;

UsbRecord g_list[KO_DRV_SLOT_COUNT];
libusb_context *g_ctx;
void *g_listMutex;
bool g_usbInit;
libusb_hotplug_callback_handle g_hotplug;
std::atomic<u64> g_nextKey{0};

// A forked child makes a USB context of its own. The parent's is given up
// with its devices, not ended: its event handling may wait for a thread of
// the parent's, and its handles are the parent's.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    memset(g_list, 0, sizeof g_list);
    g_ctx = nullptr;
    g_listMutex = nullptr;
    g_usbInit = false;
    g_hotplug = 0;
});

// Holds the list mutex for a scope; a failed wait never leads to a release.
struct ListGuard {
    u32 taken = 0;
    u32 result;
    ListGuard() { result = UsbListLock(&taken); }
    ~ListGuard() { UsbListUnlock(taken); }
};

u64 NewKey()
{
    u64 k;
    do
        k = ++g_nextKey;
    while (k == 0);
    return k;
}

// Runs pending libusb events (hot-plug callbacks among them) on this thread
// without waiting; never under the list mutex.
void ProcessEvents()
{
    if (!g_ctx)
        return;
    struct timeval zero = {0, 0};
    libusb_handle_events_timeout(g_ctx, &zero);
}

UsbRecord *FindByKey(u64 key, bool includeGone)
{
    if (key == 0)
        return nullptr;
    for (UsbRecord &r : g_list)
        if (r.dev && r.key == key && (includeGone || !r.gone))
            return &r;
    return nullptr;
}

void ZeroRecord(UsbRecord &r) { memset(&r, 0, sizeof r); }

void CloseRecord(UsbRecord &r)
{
    if (r.handle) {
        libusb_release_interface(r.handle, (int)r.ifNum);
        libusb_close(r.handle);
        r.handle = nullptr;
    }
}

// Two bulk endpoints of an interface, IN and OUT; false when it has not both.
bool BulkPair(const libusb_interface_descriptor *alt, u8 *in, u8 *out)
{
    u8 i = 0, o = 0;
    for (int e = 0; e < alt->bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = alt->endpoint[e];
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
            i = i ? i : ep.bEndpointAddress;
        else
            o = o ? o : ep.bEndpointAddress;
    }
    if (!i || !o)
        return false;
    *in = i;
    *out = o;
    return true;
}

u32 usbHandleDevInsert(libusb_device *dev);

int LIBUSB_CALL usbHandleDevRemove(libusb_context *, libusb_device *dev, libusb_hotplug_event event,
                                   void *)
{
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        usbHandleDevInsert(dev);
        return 0;
    }
    if (event != LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        return 0;
    DRV_LOGI("%s enter with device 0x%08lx", "usbHandleDevRemove", (unsigned long)(size_t)dev);
    {
        ListGuard lock;
        for (UsbRecord &r : g_list) {
            if (r.dev != dev)
                continue;
            DRV_LOGI("Remove a device = 0x%08lx, szDeviceName = %s", (unsigned long)(size_t)dev,
                     r.path);
            if (r.handle) {
                // An exchange runs on it: it fails as a pulled key does, and
                // its release clears the record.
                r.gone = true;
                continue;
            }
            libusb_unref_device(r.dev);
            ZeroRecord(r);
        }
    }
    DRV_LOGI("%s leave with 0x%08x", "usbHandleDevRemove", 0u);
    return 0;
}

u32 usbHandleDevInsert(libusb_device *dev)
{
    DRV_LOGI("%s enter with device: 0x%08lx", "usbHandleDevInsert", (unsigned long)(size_t)dev);
    if (!dev)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    ListGuard lock;
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) {
        DRV_LOGW("%s leave with 0x%08x", "usbHandleDevInsert", KO_R_DRV_DESCRIPTOR);
        return KO_FAIL(KO_R_DRV_DESCRIPTOR);
    }
    const u32 bus = libusb_get_bus_number(dev), address = libusb_get_device_address(dev);
    const u32 id = ((u32)desc.idVendor << 16) | desc.idProduct;
    const u32 configs = desc.bNumConfigurations ? desc.bNumConfigurations : 1;

    for (u32 c = 0; c < configs; ++c) {
        libusb_config_descriptor *cfg = nullptr;
        if (libusb_get_config_descriptor(dev, (u8)c, &cfg) != 0 || !cfg)
            continue;
        const u32 interfaces = cfg->bNumInterfaces ? cfg->bNumInterfaces : 1;
        for (u32 i = 0; i < interfaces && i < cfg->bNumInterfaces; ++i) {
            const libusb_interface &itf = cfg->interface[i];
            if (itf.num_altsetting < 1 || !itf.altsetting)
                continue;
            const libusb_interface_descriptor *alt = &itf.altsetting[0];
            u32 type;
            u8 in = 0, out = 0;
            switch (alt->bInterfaceClass) {
            case LIBUSB_CLASS_MASS_STORAGE:
                type = KO_DRV_TYPE_MSD;
                if (!BulkPair(alt, &in, &out))
                    continue;
                break;
            case LIBUSB_CLASS_SMART_CARD:
                type = KO_DRV_TYPE_CCID;
                if (!BulkPair(alt, &in, &out))
                    continue;
                break;
            case LIBUSB_CLASS_HID:
                type = KO_DRV_TYPE_HID;
                if ((desc.idProduct & 0xFF00) == 0xFD00 && alt->bInterfaceNumber != 0)
                    continue;
                break;
            default:
                continue;
            }
            char base[KO_DRV_PATH_SIZE], path[KO_DRV_PATH_SIZE];
            KoStrPrintf(base, sizeof base, "USB#Vid_%04x&Pid_%04x_BusNum_%02d_Address_%02x",
                        desc.idVendor, desc.idProduct, (int)bus, address);
            KoStrPrintf(path, sizeof path, "%s_Clase=%02X,Interface=%02X", base,
                        alt->bInterfaceClass, alt->bInterfaceNumber);
            if (DrvFilterDevice(path, id, type) != 0)
                continue;

            bool exists = false;
            for (UsbRecord &r : g_list)
                exists = exists || (r.dev && !r.gone && strcmp(r.path, path) == 0);
            if (exists) {
                DRV_LOGI("Device already exist, szDeviceName = %s", path);
                continue;
            }
            UsbRecord *slot = nullptr;
            for (UsbRecord &r : g_list) {
                if (r.dev == dev && !r.gone && !r.handle) {
                    slot = &r;
                    break;
                }
            }
            if (!slot) {
                for (UsbRecord &r : g_list) {
                    if (!r.dev) {
                        slot = &r;
                        break;
                    }
                }
            }
            if (!slot) {
                DRV_LOGW("buffer is full!!!");
                break;
            }
            if (slot->dev)
                libusb_unref_device(slot->dev); // one reference per record
            ZeroRecord(*slot);
            slot->dev = libusb_ref_device(dev);
            slot->ifNum = alt->bInterfaceNumber;
            slot->epIn = in;
            slot->epOut = out;
            slot->devType = type;
            slot->id = id;
            memcpy(slot->base, base, sizeof base);
            memcpy(slot->path, path, sizeof path);
            slot->key = NewKey();
            DRV_LOGI("Find a device = 0x%08lx, szDeviceName = %s", (unsigned long)(size_t)dev,
                     path);
        }
        libusb_free_config_descriptor(cfg);
    }
    DRV_LOGI("%s leave with 0x%08x", "usbHandleDevInsert", 0u);
    return 0;
}

// Ends an exchange's hold on its record: the interface released (when it
// was claimed), the handle closed, and the record cleared when its device
// left meanwhile.
void ReleaseRecord(UsbRecord &r, bool claimed)
{
    if (claimed) {
        CloseRecord(r);
    } else if (r.handle) {
        libusb_close(r.handle);
        r.handle = nullptr;
    }
    if (r.gone) {
        libusb_unref_device(r.dev);
        ZeroRecord(r);
    }
}

// The claim of a process that died holding the slot's device mutex goes
// once the kernel has closed that process's files: a claim refused as busy
// is tried again until it is granted or refused otherwise, the bound from
// the first refusal is past, or the library ends. The list mutex is not held
// while it waits (other devices' exchanges go on); the handle in the record
// keeps the record meanwhile. Whatever ends it but a granted claim ends the
// hold as a finished exchange does.
u32 AwaitClaim(u64 key, libusb_device_handle *h, int ifNum)
{
    const u32 start = drv::Tick();
    for (;;) {
        const u32 ended = drv::BusyWait(drv::kClaimPollMs);
        ListGuard lock;
        UsbRecord *r = FindByKey(key, true);
        // The list was cleared meanwhile (the layer ended): the handle with it.
        if (!r || r->handle != h)
            return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
        const int rv = ended || r->gone ? LIBUSB_ERROR_NO_DEVICE : libusb_claim_interface(h, ifNum);
        if (rv == 0)
            return 0;
        if (rv != LIBUSB_ERROR_BUSY || (u32)(drv::Tick() - start) >= drv::kClaimWaitMs) {
            DRV_LOGW("_OpenDevice->claim not granted, rv = %d, ended = %u", rv, ended ? 1u : 0u);
            ReleaseRecord(*r, false);
            return KO_FAIL(ended ? ended : KO_R_DRV_NOT_CONNECTED);
        }
    }
}

// Handle of the record with the key for a transfer: the running exchange's.
bool HandleForTransfer(u64 key, libusb_device_handle **handle, u8 *epIn, u8 *epOut)
{
    ListGuard lock;
    UsbRecord *r = FindByKey(key, true);
    if (!r || !r->handle)
        return false;
    *handle = r->handle;
    if (epIn)
        *epIn = r->epIn;
    if (epOut)
        *epOut = r->epOut;
    return true;
}

} // namespace

extern "C" u32 UsbListLock(u32 *taken)
{
    *taken = 0;
    if (!g_listMutex)
        return KO_FAIL(KO_R_DRV_NOT_STARTED);
    KO_TRY(KoMutexWait(g_listMutex, KO_WAIT_INFINITE));
    *taken = 1;
    return 0;
}

extern "C" u32 UsbListUnlock(u32 taken)
{
    if (taken)
        KO_TRY(KoMutexRelease(g_listMutex));
    return 0;
}

extern "C" void UsbClearList(void)
{
    for (UsbRecord &r : g_list) {
        CloseRecord(r);
        if (r.dev)
            libusb_unref_device(r.dev);
        ZeroRecord(r);
    }
}

extern "C" u32 UsbInit(void)
{
    if (g_usbInit)
        return 0;
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return KO_FAIL(KO_R_GENERAL);
    if (ctx != g_ctx)
        memset(g_list, 0, sizeof g_list);
    g_ctx = ctx;
    u32 r = KoMutexCreate(nullptr, &g_listMutex);
    if (r) {
        libusb_exit(g_ctx);
        g_ctx = nullptr;
        return KO_FAIL(r);
    }
    // With the enumerate flag the devices already attached are reported
    // before the registration returns, so the list is filled at start.
    if (libusb_hotplug_register_callback(
            g_ctx,
            (libusb_hotplug_event)(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                   LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, usbHandleDevRemove, nullptr, &g_hotplug) != 0) {
        {
            ListGuard lock;
            UsbClearList();
        }
        KoMutexDestroy(g_listMutex);
        g_listMutex = nullptr;
        libusb_exit(g_ctx);
        g_ctx = nullptr;
        return KO_FAIL(KO_R_GENERAL);
    }
    g_usbInit = true;
    return 0;
}

extern "C" void UsbFinal(void)
{
    if (!g_usbInit)
        return;
    {
        ListGuard lock;
        UsbClearList();
    }
    libusb_hotplug_deregister_callback(g_ctx, g_hotplug);
    libusb_exit(g_ctx);
    g_ctx = nullptr;
    KoMutexDestroy(g_listMutex);
    g_listMutex = nullptr;
    g_usbInit = false;
}

extern "C" u32 UsbListDevices(u32 devType, char (*paths)[4096], u32 *ids, u8 *count)
{
    if (!paths || !ids || !count)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    ProcessEvents();
    ListGuard lock;
    if (lock.result)
        return KO_FAIL(lock.result);
    u32 n = 0;
    for (const UsbRecord &r : g_list) {
        if (!r.dev || r.gone || r.devType != devType)
            continue;
        if (n >= *count)
            return KO_FAIL(KO_R_DRV_NO_MEMORY);
        memcpy(paths[n], r.path, KO_DRV_PATH_SIZE);
        ids[n] = r.id;
        ++n;
    }
    *count = (u8)n;
    return 0;
}

extern "C" u32 UsbFindKeyByPath(const char *path, u64 *key)
{
    if (!path || !*path || !key)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    ListGuard lock;
    for (const UsbRecord &r : g_list) {
        if (r.dev && !r.gone && strcasecmp(r.path, path) == 0) {
            *key = r.key;
            return 0;
        }
    }
    return KO_FAIL(KO_R_DRV_BAD_ARG);
}

extern "C" u32 UsbIsPresent(u64 key)
{
    ProcessEvents();
    ListGuard lock;
    return FindByKey(key, false) ? 0 : KO_FAIL(KO_R_DRV_NOT_CONNECTED);
}

extern "C" u32 UsbCheckKey(u64 key)
{
    ListGuard lock;
    return FindByKey(key, false) ? 0 : KO_FAIL(KO_R_DRV_BAD_ARG);
}

// Opens the device of the record with the key and claims its interface,
// under the list mutex. A claim refused as busy when mayWait is set leaves
// the unclaimed handle in the record and sets *busy.
static u32 OpenAndClaim(u64 key, u32 expectedType, bool mayWait, bool *busy,
                        libusb_device_handle **handle, int *ifNum)
{
    ListGuard lock;
    UsbRecord *r = FindByKey(key, false);
    if (!r)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    if (r->devType != expectedType) {
        DRV_LOGW("drvier type was not match!, current type=0x%08x, expected type=%08X", r->devType,
                 expectedType);
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    }
    if (r->handle) {
        // One exchange at a time per device; callers hold the slot's mutex.
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    }
    if (r->devType != KO_DRV_TYPE_HID && r->devType != KO_DRV_TYPE_CCID) {
        DRV_LOGW("drvier type was not supported!, u4DevType=%08X", r->devType);
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    }
    libusb_device_handle *h = nullptr;
    int rv = libusb_open(r->dev, &h);
    for (int retry = 0; rv != 0 && retry < 10; ++retry) {
        DRV_LOGW("libusb_open failed!, rv = %d, errno = %d\n", rv, errno);
        KoOsSleep(50);
        rv = libusb_open(r->dev, &h);
    }
    if (rv != 0) {
        DRV_LOGW("libusb_open failed!, rv = %d, errno = %d\n", rv, errno);
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    }
    if (r->devType == KO_DRV_TYPE_HID) {
        for (u32 i = 0; i <= r->ifNum; ++i) {
            if (libusb_kernel_driver_active(h, (int)i) == 1) {
                int d = libusb_detach_kernel_driver(h, (int)i);
                DRV_LOG(d == 0 ? KO_LOG_INFO : KO_LOG_WARN,
                        "_OpenDevice->nInterfaceIndex = %d  detach_kernel_driver return %d", (int)i,
                        d);
            }
        }
    }
    const int claimed = libusb_claim_interface(h, (int)r->ifNum);
    if (claimed != 0 && (claimed != LIBUSB_ERROR_BUSY || !mayWait)) {
        libusb_close(h);
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    }
    // From here the record holds the handle: a removal meanwhile only marks
    // it gone, as during an exchange.
    r->handle = h;
    *busy = claimed != 0;
    *handle = h;
    *ifNum = (int)r->ifNum;
    return 0;
}

extern "C" u32 _OpenDevice(u64 key, u32 expectedType)
{
    // Taken whatever happens below: only the first claim after the lock waits.
    const bool mayWait = drv::TakeClaimWait();
    bool busy = false;
    libusb_device_handle *h = nullptr;
    int ifNum = 0;
    const u32 r = OpenAndClaim(key, expectedType, mayWait, &busy, &h, &ifNum);
    if (r || !busy)
        return r;
    DRV_LOGW("_OpenDevice->claim busy right after the slot was locked, tried again up to %u ms",
             drv::kClaimWaitMs);
    return AwaitClaim(key, h, ifNum);
}

extern "C" u32 UsbReleaseDevice(u64 key)
{
    ListGuard lock;
    UsbRecord *r = FindByKey(key, true);
    if (!r)
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    ReleaseRecord(*r, true);
    return 0;
}

static u32 FeatureTransfer(bool get, u64 key, u8 *buffer, u16 length, u32 *received)
{
    if (received)
        *received = 0;
    libusb_device_handle *h;
    if (!buffer || !HandleForTransfer(key, &h, nullptr, nullptr))
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    const u16 value = (u16)(0x0300 | buffer[0]);
    int n = get ? libusb_control_transfer(h, 0xA1, 0x01, value, 0, buffer, length, kUsbTimeout)
                : libusb_control_transfer(h, 0x21, 0x09, value, 0, buffer, length, kUsbTimeout);
    if (n <= 0)
        return KO_FAIL((get && n == LIBUSB_ERROR_TIMEOUT) ? KO_R_DRV_FEATURE_TMO
                                                          : KO_R_DRV_FEATURE_XFER);
    if (received)
        *received = (u32)n;
    return 0;
}

extern "C" u32 HidGetFeature(u64 key, u8 *buffer, u16 length, u32 *received)
{
    return FeatureTransfer(true, key, buffer, length, received);
}

extern "C" u32 HidSetFeature(u64 key, u8 *buffer, u16 length, u32 *received)
{
    return FeatureTransfer(false, key, buffer, length, received);
}

// One CCID message exchange: PC_to_RDR_XfrBlock (or IccPowerOn without an
// APDU), then RDR_to_PC answers joined while the chain parameter says more.
static u32 UsbCcidMessage(libusb_device_handle *h, u8 epIn, u8 epOut, const u8 *apdu, u32 apduLen,
                          u8 *response, u32 capacity, u32 *responseLen)
{
    if (apdu && apduLen > KO_CCID_MAX_APDU) // no wrap for huge lengths
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    u8 msg[KO_CCID_MAX_COMMAND] = {}, in[KO_CCID_READ_SIZE];
    u8 seq = 0;
    u32 msgLen = 10;
    if (apdu && apduLen) {
        msg[0] = 0x6F;
        msg[1] = (u8)apduLen;
        msg[2] = (u8)(apduLen >> 8);
        msg[3] = (u8)(apduLen >> 16);
        msg[4] = (u8)(apduLen >> 24);
        memcpy(msg + 10, apdu, apduLen);
        msgLen += apduLen;
    } else {
        msg[0] = 0x62;
        msg[7] = 0x01;
    }
    msg[6] = seq;
    u32 total = 0;
    for (;;) {
        int done = 0;
        int rv = libusb_bulk_transfer(h, epOut, msg, (int)msgLen, &done, kUsbTimeout);
        if (rv == 0)
            rv = libusb_bulk_transfer(h, epIn, in, (int)sizeof in, &done, kUsbTimeout);
        if (rv != 0) {
            DRV_LOGI("libusb_bulk_transfer failed, u4Result = %08X", (u32)rv);
            return KO_FAIL(KO_R_DRV_TRANSPORT);
        }
        // The header and its length field are checked against what came.
        if (done < 10)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        u32 len = (u32)in[1] | (u32)in[2] << 8 | (u32)in[3] << 16 | (u32)in[4] << 24;
        if (len > (u32)done - 10 || len > capacity - total)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        memcpy(response + total, in + 10, len);
        total += len;
        const u8 chain = in[9];
        if (chain != 1 && chain != 3)
            break;
        memset(msg, 0, 10);
        msg[0] = 0x6F;
        msg[6] = ++seq;
        msg[8] = 0x10;
        msgLen = 10;
    }
    *responseLen = total;
    return 0;
}

extern "C" u32 LibusbPcscSendApdu(u64 key, const u8 *apdu, u32 apduLen, u8 *response,
                                  u32 *responseLen)
{
    DRV_LOGI("%s enter", "LibusbPcscSendApdu");
    libusb_device_handle *h;
    u8 epIn = 0, epOut = 0;
    if (!response || !responseLen || !HandleForTransfer(key, &h, &epIn, &epOut))
        return KO_FAIL(KO_R_DRV_NOT_CONNECTED);
    u32 capacity = *responseLen;
    *responseLen = 0;
    u32 r = UsbCcidMessage(h, epIn, epOut, apdu, apduLen, response, capacity, responseLen);
    if (r && r != KO_R_DRV_BAD_ARG && r != KO_R_CARD_MALFORMED)
        r = KO_R_DRV_TRANSPORT;
    DRV_LOGI("%s leave", "LibusbPcscSendApdu");
    return r ? KO_FAIL(r) : r;
}
