/* The key manager's device manager: one key object per inserted key, the
 * slot service's device events turned into the manager's tags and handed to
 * the registered handlers on the binder's monitor thread. */
#pragma once

#include "ko/manager_objects.h"

namespace vorelin {

class CDeviceManager : public IDeviceManager, public CObject {
public:
    /* One parser row: the check gives 0 when the tag applies to the event. */
    struct BlkDeviceEventParserTag {
        EnDeviceEventTag tag;
        u32 (*check)(u32 slotEvent, EnDeviceEventTag tag, ICryptDevice *device);
    };
    static constexpr u32 kMaxDevices = 32;
    static constexpr u32 kMaxHandlers = 128;
    static constexpr u32 kParserCount = 11;

    explicit CDeviceManager(IConfig *config);
    ~CDeviceManager() override;

    u32 Init() override;
    u32 Init(const char *path) override;
    u32 SetUiLangId(u32 language) override;
    u32 Final() override;
    ICryptDevice *GetDevice(u32 slotId) const override;
    ICryptDevice *GetDevice(const char *serial) const override;
    u32 GetDeviceCount() const override;
    ICryptDevice *EnumDevice(u32 &position) override;
    u32 RegisterEventHandler(IDeviceEventHandler *handler) override;
    u32 UnregisterEventHandler(IDeviceEventHandler *handler) override;
    u32 UnregisterAllHandler() override;
    u32 BroadcastMessage(EnDeviceEventTag tag, ICryptDevice *device) override;

    virtual u32 OnSlotEvent(u32 slotId, u32 slotEvent);
    virtual u32 AddDevice(u32 slotId, ICryptDevice **device);
    virtual u32 RemoveDevice(u32 slotId);
    virtual EnBool IsDeviceExisted(u32 slotId);
    virtual u32 Lock() const;
    virtual u32 Unlock() const;
    virtual u32 GetEventParsers(BlkDeviceEventParserTag *rows, u32 *count);

    static void SlotEventCallBack(u32 slotId, u32 slotEvent);
    static u32 CheckDeviceEvent(u32 slotEvent, EnDeviceEventTag tag, ICryptDevice *device);
    /* The tags of one event in table order; *count: room in, tags out. */
    u32 ParseDeviceEvent(u32 slotEvent, ICryptDevice *device, EnDeviceEventTag *tags, u32 *count);

    static const BlkDeviceEventParserTag s_blkEventParsers[kParserCount];
    static std::atomic<CDeviceManager *> ms_pSingeltonDeviceManager;

private:
    IConfig *m_pConfig;
    ICryptDevice *m_pDevices[kMaxDevices];
    void *m_hMutex;
    IDeviceEventHandler *m_pHandlers[kMaxHandlers];
};

} // namespace vorelin
