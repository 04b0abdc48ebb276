// Slot events to the manager's tags, the parser table, the handler table
// and its reference rule, over stand-in keys.
#include <gtest/gtest.h>

#include <vector>

#include "ko/device_manager.h"
#include "stand_ins.h"

namespace {

using namespace vorelin;
using mgrtest::StandInKey;

// The process's device manager (no key in its table here).
CDeviceManager *Manager()
{
    static IDeviceManager *m = IManagerFactory::GetInstance()->GetSingletonDeviceManager(nullptr);
    return dynamic_cast<CDeviceManager *>(m);
}

std::vector<u32> Tags(u32 event, bool originalPin)
{
    StandInKey *key = new StandInKey(3, "K");
    key->AddRef();
    key->original = originalPin ? 1 : 0;
    EnDeviceEventTag tags[64];
    u32 count = 64;
    EXPECT_EQ(Manager()->ParseDeviceEvent(event, key, tags, &count), 0u);
    key->Release();
    return std::vector<u32>(tags, tags + count);
}

TEST(ManagerEvents, EventToTags)
{
    ASSERT_NE(Manager(), nullptr);
    ASSERT_EQ(Manager()->GetDeviceCount(), 0u);
    struct Case {
        u32 event;
        bool original;
        std::vector<u32> tags;
    };
    const Case cases[] = {
        {1, true, {1, 6}}, // insertion with the original user PIN
        {1, false, {1}},          {0x80000001, true, {2, 6}},
        {0x80000001, false, {2}}, {2, false, {4, 18}}, // the last key removed
        {512, false, {18}},                            // tag 17 has no parser row
        {4, false, {3}},          {8, false, {11}},
        {16, false, {16}},        {32, false, {}}, // tag 12 has no parser row
        {64, false, {13}},        {128, false, {14}},
        {256, false, {15}},       {1024, false, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Tags(c.event, c.original), c.tags) << std::hex << c.event;
}

TEST(ManagerEvents, EachParserRule)
{
    ASSERT_EQ(Manager()->GetDeviceCount(), 0u) << "tag 18 asks the process's device manager";
    StandInKey *key = new StandInKey(5, "K");
    key->AddRef();
    key->original = 1;
    struct Case {
        u32 tag;
        u32 hit;  // an event the rule takes
        u32 miss; // one it does not
    };
    const Case cases[] = {
        {1, 1, 0x80000001}, {2, 0x80000001, 1}, {3, 4, 8},    {4, 2, 512},  {6, 1, 2},
        {11, 8, 16},        {12, 32, 64},       {13, 64, 32}, {14, 128, 8}, {15, 256, 128},
        {16, 16, 8},        {17, 512, 2},       {18, 512, 1},
    };
    for (const Case &c : cases) {
        const auto tag = static_cast<EnDeviceEventTag>(c.tag);
        EXPECT_EQ(CDeviceManager::CheckDeviceEvent(c.hit, tag, key), 0u) << c.tag;
        EXPECT_EQ(CDeviceManager::CheckDeviceEvent(c.miss, tag, key), 0xE0600008u) << c.tag;
    }
    EXPECT_EQ(CDeviceManager::CheckDeviceEvent(2, DEVICE_EVENT_LAST_REMOVED, key), 0u);
    key->original = 0;
    EXPECT_EQ(CDeviceManager::CheckDeviceEvent(1, DEVICE_EVENT_INSERT_ORIGINAL_PIN, key),
              0xE0600008u);
    // Tag 7 asks the slot service, here not loaded: its code comes back.
    EXPECT_EQ(CDeviceManager::CheckDeviceEvent(0, DEVICE_EVENT_SO_PIN_INFO, key), 0xE060001Du);
    key->Release();
}

TEST(ManagerEvents, ParserTableQueries)
{
    CDeviceManager::BlkDeviceEventParserTag rows[11];
    u32 count = 10;
    EXPECT_EQ(Manager()->GetEventParsers(rows, &count), 0xE0600005u);
    EXPECT_EQ(count, 11u);
    count = 0;
    EXPECT_EQ(Manager()->GetEventParsers(nullptr, &count), 0u);
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(Manager()->GetEventParsers(rows, &count), 0u);
    const u32 order[] = {1, 2, 3, 4, 6, 11, 13, 14, 15, 16, 18};
    for (u32 i = 0; i < 11; ++i)
        EXPECT_EQ(rows[i].tag, order[i]);
    // Too little room for the tags of one event.
    StandInKey *key = new StandInKey(3, "K");
    key->AddRef();
    key->original = 1;
    EnDeviceEventTag tags[1];
    u32 room = 1;
    EXPECT_EQ(Manager()->ParseDeviceEvent(1, key, tags, &room), 0xE0600005u);
    EXPECT_EQ(room, 1u);
    key->Release();
}

TEST(ManagerEvents, EmptyDeviceTable)
{
    u32 position = 40;
    EXPECT_EQ(Manager()->EnumDevice(position), nullptr);
    EXPECT_EQ(position, 40u);
    position = 0;
    EXPECT_EQ(Manager()->EnumDevice(position), nullptr);
    EXPECT_EQ(position, 32u);
    EXPECT_EQ(Manager()->GetDevice(7u), nullptr);
    EXPECT_EQ(Manager()->GetDevice("none"), nullptr);
    EXPECT_EQ(Manager()->RemoveDevice(7), 0xE0600008u);
    EXPECT_EQ(Manager()->Init(), 0xE0600007u);
    // An event for a slot without a key object.
    EXPECT_EQ(Manager()->OnSlotEvent(7, 8), 0xE0600008u);
}

// A handler that counts what it got and keeps the rule: it releases the
// device reference the broadcast gave it.
class Recorder : public IDeviceEventHandler, public CObject {
public:
    u32 Lock(u32) override { return 0; }
    u32 Unlock() override { return 0; }
    EnBool IsEventSupported(EnDeviceEventTag tag) const override { return tag == 4 ? 1 : 0; }
    u32 HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) override
    {
        seen.push_back(tag);
        if (device)
            device->Release();
        return 0;
    }
    std::vector<u32> seen;
};

TEST(ManagerEvents, HandlerTableAndBroadcast)
{
    CDeviceManager *const singleton = Manager();
    CDeviceManager manager(nullptr);
    Recorder *handler = new Recorder();
    handler->AddRef();
    EXPECT_EQ(manager.UnregisterEventHandler(handler), 0u) << "never registered";
    for (u32 i = 0; i < 128; ++i)
        ASSERT_EQ(manager.RegisterEventHandler(handler), 0u);
    EXPECT_EQ(manager.RegisterEventHandler(handler), 0xE0600005u);
    EXPECT_EQ(handler->AddRef(), 130u) << "one per entry, none for the refused one";
    handler->Release();

    StandInKey *key = new StandInKey(9, "K");
    key->AddRef();
    EXPECT_EQ(manager.BroadcastMessage(DEVICE_EVENT_REMOVE, key), 0u);
    EXPECT_EQ(manager.BroadcastMessage(DEVICE_EVENT_INSERT, key), 0u);
    EXPECT_EQ(handler->seen.size(), 128u) << "only the supported tag";
    EXPECT_EQ(key->Release(), 0u) << "every handler released its reference";

    EXPECT_EQ(manager.UnregisterEventHandler(handler), 0u);
    EXPECT_EQ(handler->AddRef(), 129u) << "one entry fewer";
    handler->Release();
    EXPECT_EQ(manager.UnregisterAllHandler(), 0u);
    EXPECT_EQ(handler->Release(), 0u);
    // A second manager took the static pointer the callback uses.
    CDeviceManager::ms_pSingeltonDeviceManager = singleton;
}

} // namespace
