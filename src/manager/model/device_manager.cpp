// The device manager: one key object per inserted key, and the slot
// service's device events turned into the manager's tags for the handlers.
#include <string.h>

#include "ko/device_manager.h"
#include "ko/ipc.h"
#include "ko/manager_slot_api.h"
#include "ko/runtime.h"

namespace vorelin {

namespace {
constexpr u32 kSlotInsert = 1;
constexpr u32 kSlotInsertEx = 0x80000001;
constexpr u32 kSlotRemove = 2;
constexpr u32 kSlotRemove512 = 512;
constexpr u32 kMaxTags = 64;
constexpr u32 kParserRoom = 128;
constexpr u32 kSerialRoom = 65;
} // namespace

// The slot library's callback carries no context, so the static SlotEventCallBack finds the
// manager here. The manager built last gets the events.
std::atomic<CDeviceManager *> CDeviceManager::ms_pSingeltonDeviceManager{nullptr};

// Rows are tried in this order and the tags are broadcast in it too: after an insertion handlers
// hear of the insertion before DEVICE_EVENT_INSERT_ORIGINAL_PIN, and after a removal
// DEVICE_EVENT_REMOVE comes before DEVICE_EVENT_LAST_REMOVED.
const CDeviceManager::BlkDeviceEventParserTag
    CDeviceManager::s_blkEventParsers[CDeviceManager::kParserCount] = {
        {DEVICE_EVENT_INSERT, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_INSERT_EX, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_RESUME, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_REMOVE, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_INSERT_ORIGINAL_PIN, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_CHANGE_8, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_CHANGE_64, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_CHANGE_128, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_CHANGE_256, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_CHANGE_16, &CDeviceManager::CheckDeviceEvent},
        {DEVICE_EVENT_LAST_REMOVED, &CDeviceManager::CheckDeviceEvent},
};

CDeviceManager::CDeviceManager(IConfig *config) : m_pConfig(config), m_hMutex(nullptr)
{
    if (m_pConfig)
        m_pConfig->AddRef();
    memset(m_pDevices, 0, sizeof m_pDevices);
    memset(m_pHandlers, 0, sizeof m_pHandlers);
    ms_pSingeltonDeviceManager = this;
    KoMutexCreate(nullptr, &m_hMutex);
}

CDeviceManager::~CDeviceManager()
{
    Final();
    CDeviceManager *self = this;
    // Clears the pointer just when it still names this object; a manager built later keeps
    // receiving events.
    ms_pSingeltonDeviceManager.compare_exchange_strong(self, nullptr);
    UnregisterAllHandler();
    if (m_pConfig)
        m_pConfig->Release();
    if (m_hMutex)
        KoMutexDestroy(m_hMutex);
}

// Methods holding the lock call others that take it, as OnSlotEvent does with AddDevice, so the
// mutex must let its owning thread in again.
u32 CDeviceManager::Lock() const { return KoMutexWait(m_hMutex, 0xFFFFFFFF); }

u32 CDeviceManager::Unlock() const { return KoMutexRelease(m_hMutex); }

u32 CDeviceManager::Init() { return KO_R_INVALID_ARG; }

u32 CDeviceManager::Init(const char *path)
{
    return SlotLibInitA(path, &CDeviceManager::SlotEventCallBack);
}

u32 CDeviceManager::SetUiLangId(u32 language) { return SlotUiSetLang(language); }

u32 CDeviceManager::Final()
{
    // The library is ended before the table is emptied, since an insertion event in between could
    // add a key again.
    SlotLibFinal();
    Lock();
    for (ICryptDevice *&device : m_pDevices) {
        // RemoveDevice finds the same entry by its slot id, clears it and drops the table's
        // reference; the loop must not release it a second time.
        if (device)
            RemoveDevice(device->GetSlotId());
        device = nullptr;
    }
    Unlock();
    return KO_R_OK;
}

ICryptDevice *CDeviceManager::GetDevice(u32 slotId) const
{
    Lock();
    ICryptDevice *found = nullptr;
    for (ICryptDevice *device : m_pDevices) {
        if (device && device->GetSlotId() == slotId) {
            found = device;
            found->AddRef();
            break;
        }
    }
    Unlock();
    return found;
}

// Reads the serial number of each key through GetSn while the lock is held. The loop goes on after
// a match, so the last equal one wins, and a read that fails ends it with what was found so far.
// The reference is added once, after the loop.
ICryptDevice *CDeviceManager::GetDevice(const char *serial) const
{
    Lock();
    ICryptDevice *found = nullptr;
    for (ICryptDevice *device : m_pDevices) {
        if (!device)
            continue;
        char sn[kSerialRoom] = {0};
        const u32 rv = device->GetSn(sn, sizeof sn);
        if (rv != KO_R_OK) {
            KO_FAIL(rv);
            break;
        }
        if (serial && strcmp(sn, serial) == 0)
            found = device;
    }
    if (found)
        found->AddRef();
    Unlock();
    return found;
}

u32 CDeviceManager::GetDeviceCount() const
{
    Lock();
    u32 count = 0;
    for (ICryptDevice *device : m_pDevices)
        count += device ? 1 : 0;
    Unlock();
    return count;
}

// Start with position 0 and pass the variable back until null comes. The caller must release each
// key returned.
ICryptDevice *CDeviceManager::EnumDevice(u32 &position)
{
    if (position > kMaxDevices - 1)
        return nullptr;
    Lock();
    for (u32 i = position; i < kMaxDevices; ++i) {
        if (m_pDevices[i]) {
            ICryptDevice *device = m_pDevices[i];
            device->AddRef();
            position = i + 1;
            Unlock();
            return device;
        }
    }
    position = kMaxDevices;
    Unlock();
    return nullptr;
}

u32 CDeviceManager::RegisterEventHandler(IDeviceEventHandler *handler)
{
    for (IDeviceEventHandler *&entry : m_pHandlers) {
        // A handler registered twice takes two places and hears each event twice, and
        // UnregisterEventHandler removes one of them per call.
        if (!entry) {
            entry = handler;
            if (handler)
                handler->AddRef();
            return KO_R_OK;
        }
    }
    return KO_R_BUFFER_TOO_SMALL;
}

u32 CDeviceManager::UnregisterEventHandler(IDeviceEventHandler *handler)
{
    for (IDeviceEventHandler *&entry : m_pHandlers) {
        if (entry && entry == handler) {
            entry->Release();
            entry = nullptr;
            break;
        }
    }
    return KO_R_OK;
}

u32 CDeviceManager::UnregisterAllHandler()
{
    for (IDeviceEventHandler *&entry : m_pHandlers) {
        if (entry) {
            entry->Release();
            entry = nullptr;
        }
    }
    return KO_R_OK;
}

u32 CDeviceManager::BroadcastMessage(EnDeviceEventTag tag, ICryptDevice *device)
{
    for (IDeviceEventHandler *handler : m_pHandlers) {
        // The device reference added for a handler is not released here, so it passes to
        // HandleEvent, which has to release it.
        if (handler && handler->IsEventSupported(tag) == 1) {
            if (device)
                device->AddRef();
            handler->HandleEvent(tag, device);
        }
    }
    return KO_R_OK;
}

EnBool CDeviceManager::IsDeviceExisted(u32 slotId)
{
    u8 id[64];
    u32 length = sizeof id;
    return SlotGetMediaId(slotId, id, &length) == KO_R_OK ? 1 : 0;
}

u32 CDeviceManager::AddDevice(u32 slotId, ICryptDevice **device)
{
    Lock();
    int freeIndex = -1;
    ICryptDevice *found = nullptr;
    // The search does not stop at a free place, as an entry for the same slot may stand behind it.
    // A slot already known is refreshed and returned, not added twice.
    for (u32 i = 0; i < kMaxDevices; ++i) {
        if (!m_pDevices[i]) {
            freeIndex = static_cast<int>(i);
        } else if (m_pDevices[i]->GetSlotId() == slotId) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "CDeviceManager::AddDevice()-> Device already exists u4SlotId = %d",
                    (int)slotId);
            found = m_pDevices[i];
            found->RefreshData();
            break;
        }
    }
    if (!found) {
        if (freeIndex < 0) {
            Unlock();
            return KO_R_BUFFER_TOO_SMALL;
        }
        // The key may be gone by the time its event is handled; without this test a dead slot
        // would get an object.
        if (!IsDeviceExisted(slotId)) {
            Unlock();
            return KO_R_NOT_FOUND;
        }
        found = IManagerFactory::GetInstance()->CreateDevice(slotId, this);
        m_pDevices[freeIndex] = found;
    }
    // One reference belongs to the table, from CreateDevice, and this one to the caller, so
    // RemoveDevice cannot destroy the object under it.
    found->AddRef();
    *device = found;
    Unlock();
    return KO_R_OK;
}

u32 CDeviceManager::RemoveDevice(u32 slotId)
{
    Lock();
    for (ICryptDevice *&device : m_pDevices) {
        if (device && device->GetSlotId() == slotId) {
            ICryptDevice *gone = device;
            // The place is emptied first. ClearData then marks the object as removed and drops its
            // certificates, which breaks the references between them; Release gives up the table's
            // own. A caller with a reference keeps a valid object that reports itself
            // disconnected.
            device = nullptr;
            gone->ClearData();
            gone->Release();
            Unlock();
            return KO_R_OK;
        }
    }
    Unlock();
    return KO_R_NOT_FOUND;
}

u32 CDeviceManager::GetEventParsers(BlkDeviceEventParserTag *rows, u32 *count)
{
    // count is the room on entry and becomes the number of rows needed, also on failure. Null rows
    // asks for the number alone; a room of 10 against 11 rows gives KO_R_BUFFER_TOO_SMALL with
    // count 11.
    const u32 room = *count;
    *count = kParserCount;
    if (!rows)
        return KO_R_OK;
    if (room < kParserCount)
        return KO_R_BUFFER_TOO_SMALL;
    memcpy(rows, s_blkEventParsers, sizeof s_blkEventParsers);
    return KO_R_OK;
}

u32 CDeviceManager::CheckDeviceEvent(u32 value, EnDeviceEventTag tag, ICryptDevice *device)
{
    // Values are compared whole, not as bits: 12 matches neither the case for 8 nor the one for 4.
    // KO_R_OK means that the tag applies.
    bool applies = false;
    switch (tag) {
    case DEVICE_EVENT_INSERT:
        applies = value == kSlotInsert;
        break;
    case DEVICE_EVENT_INSERT_EX:
        applies = value == kSlotInsertEx;
        break;
    case DEVICE_EVENT_RESUME:
        applies = value == 4;
        break;
    case DEVICE_EVENT_REMOVE:
        applies = value == kSlotRemove;
        break;
    case DEVICE_EVENT_INSERT_ORIGINAL_PIN:
        applies = (value == kSlotInsert || value == kSlotInsertEx) && device &&
                  device->IsUserPinOriginal() == 1;
        break;
    case DEVICE_EVENT_SO_PIN_INFO: {
        if (!device)
            return KO_R_NOT_FOUND;
        EnBool original = 0;
        KO_TRY(SlotGetPinInfo(device->GetSlotId(), 2, nullptr, nullptr, &original));
        return KO_R_OK;
    }
    case DEVICE_EVENT_CHANGE_8:
        applies = value == 8;
        break;
    case DEVICE_EVENT_CHANGE_32:
        applies = value == 32;
        break;
    case DEVICE_EVENT_CHANGE_64:
        applies = value == 64;
        break;
    case DEVICE_EVENT_CHANGE_128:
        applies = value == 128;
        break;
    case DEVICE_EVENT_CHANGE_256:
        applies = value == 256;
        break;
    case DEVICE_EVENT_CHANGE_16:
        applies = value == 16;
        break;
    case DEVICE_EVENT_CHANGE_512:
        applies = value == kSlotRemove512;
        break;
    case DEVICE_EVENT_LAST_REMOVED: {
        CDeviceManager *manager = ms_pSingeltonDeviceManager;
        // Relies on OnSlotEvent having taken the key out of the table before the event is parsed;
        // the count would otherwise still include it.
        applies = (value == kSlotRemove512 || value == kSlotRemove) && manager &&
                  manager->GetDeviceCount() == 0;
        break;
    }
    }
    return applies ? KO_R_OK : KO_R_NOT_FOUND;
}

u32 CDeviceManager::ParseDeviceEvent(u32 value, ICryptDevice *device, EnDeviceEventTag *tags,
                                     u32 *count)
{
    BlkDeviceEventParserTag rows[kParserRoom];
    u32 rowCount = kParserRoom;
    KO_TRY(GetEventParsers(rows, &rowCount));
    u32 n = 0;
    for (u32 i = 0; i < rowCount; ++i) {
        // Several rows can apply to one value: 2 for the last key gives DEVICE_EVENT_REMOVE and
        // DEVICE_EVENT_LAST_REMOVED, so count becomes 2, while 8 gives one tag. On a lack of room
        // count keeps its old value.
        if (rows[i].check(value, rows[i].tag, device) != KO_R_OK)
            continue;
        if (n >= *count)
            return KO_R_BUFFER_TOO_SMALL;
        tags[n++] = rows[i].tag;
    }
    *count = n;
    return KO_R_OK;
}

u32 CDeviceManager::OnSlotEvent(u32 slotId, u32 value)
{
    ICryptDevice *device = nullptr;
    u32 rv = KO_R_OK;
    Lock();
    if (value == kSlotInsert || value == kSlotInsertEx) {
        rv = AddDevice(slotId, &device);
    } else if (value == kSlotRemove || value == kSlotRemove512) {
        // Fetched before the removal: the reference keeps the object for the handlers that are
        // told about it. The entry is then dropped only if the slot no longer answers, as a key
        // may be there again by now.
        device = GetDevice(slotId);
        if (!IsDeviceExisted(slotId))
            RemoveDevice(slotId);
    } else {
        device = GetDevice(slotId);
    }
    // From here the reference alone holds the device. The refresh and the handlers run without the
    // lock, so they do not keep other threads from the manager.
    Unlock();
    if (!device) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "CDeviceManager::OnSlotEvent()->No Device u4SlotId = %d, u4SlotEventType = %d",
                (int)slotId, (int)value);
        return KO_FAIL(rv != KO_R_OK ? rv : KO_R_NOT_FOUND);
    }
    if (rv != KO_R_OK) {
        device->Release();
        return KO_FAIL(rv);
    }
    if (value != kSlotRemove && value != kSlotRemove512)
        device->RefreshData();
    EnDeviceEventTag tags[kMaxTags];
    u32 count = kMaxTags;
    rv = ParseDeviceEvent(value, device, tags, &count);
    if (rv != KO_R_OK) {
        device->Release();
        return KO_FAIL(rv);
    }
    for (u32 i = 0; i < count; ++i)
        BroadcastMessage(tags[i], device);
    device->Release();
    return KO_R_OK;
}

void CDeviceManager::SlotEventCallBack(u32 slotId, u32 slotEvent)
{
    // Read once into a local, so the test and the call use the same pointer; an event with no
    // manager is dropped.
    CDeviceManager *manager = ms_pSingeltonDeviceManager;
    if (manager)
        manager->OnSlotEvent(slotId, slotEvent);
}

} // namespace vorelin
