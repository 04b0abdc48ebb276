// The key manager's refresh with the key pulled out once the card has
// answered each of the refresh's commands in turn, on both key models: the
// refresh fails with a code of a key that went away (never one of its own),
// and once the key stays in, it lists the key with its certificate.
#include <set>

#include "manager_fixture.h"

namespace {

using namespace mgrtest;

// The slot service's codes for a key that went away in the middle: no slot
// record, the device layer's "not connected" and transfer failures, a key
// plugged in again that could not be connected, the card lost, no secure
// messaging with the key.
const std::set<u32> kKeyGone = {0xE0603000u, 0xE0601001u, 0xE0601008u, 0xE060100Bu,
                                0xE0603001u, 0xE0616FF2u, 0xE061FFFFu};

std::string Hex(u32 v)
{
    char b[12];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

class ManagerPull : public OneKeyManagerSim {
protected:
    ManagerPull() : OneKeyManagerSim("Pull Holder") {}
    bool Plugged() { return ctl().StatusValue(serial, "plugged") == 1; }
    bool Fault(const std::string &what) { return Ok("fault serial=" + serial + " " + what); }
    // How many certificates (or applications) the key object holds.
    template <class Object>
    static u32 Count(ICryptDevice *d, Object *(ICryptDevice::*next)(u32 &))
    {
        u32 n = 0, position = 0;
        while (Object *o = (d->*next)(position)) {
            o->Release();
            ++n;
        }
        return n;
    }
    static u32 DeviceCerts(ICryptDevice *d) { return Count<ICert>(d, &ICryptDevice::EnumCert); }
    static u32 DeviceApps(ICryptDevice *d)
    {
        return Count<IApplication>(d, &ICryptDevice::EnumApp);
    }
    // Plugged in again and listed by the model as a new key.
    ICryptDevice *Replugged()
    {
        if (!Ok("plug serial=" + serial) ||
            !window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }))
            return nullptr;
        return window->DeviceOf(SlotOfSerial(serial));
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, ManagerPull, ::testing::Values(bridgetest::kFat, bridgetest::kGm),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_P(ManagerPull, RefreshFailsWithAKeyGoneCodeOrListsTheCertificate)
{
    ICryptDevice *d = window->DeviceOf(SlotOfSerial(serial));
    ASSERT_NE(d, nullptr);
    const u32 apps = DeviceApps(d);
    bool completed = false;
    for (long n = 0; n < 300 && !completed; ++n) {
        const std::string when = "pulled out after answer " + std::to_string(n);
        ASSERT_TRUE(Fault("answer skip=" + std::to_string(n) + " unplug"));
        const u32 rv = d->RefreshData();
        const u32 shown = rv == 0 ? window->RefreshDevice(d) : rv;
        completed = Plugged();
        ASSERT_TRUE(Fault("clear"));
        if (rv != 0) {
            EXPECT_EQ(kKeyGone.count(rv), 1u) << when << ": " << Hex(rv);
        }
        // The model drops a key that went away with what its object held:
        // what the refresh gave is looked at while the key is in.
        if (completed) {
            EXPECT_EQ(Hex(rv), Hex(0)) << when;
            EXPECT_EQ(Hex(shown), Hex(0)) << when;
            EXPECT_EQ(DeviceCerts(d), 1u) << when;
            EXPECT_EQ(DeviceApps(d), apps) << when;
            EXPECT_EQ(window->CertCount(d->GetSlotId()), 1) << when;
            break;
        }
        ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 0; })) << when;
        d->Release();
        d = Replugged();
        ASSERT_NE(d, nullptr) << when;
    }
    d->Release();
    EXPECT_TRUE(completed);
}

// The monitor thread handles a removal between a client's refresh of the key
// object and the window's rebuild of the key's record from it: the device
// manager clears the object's tables. The rebuild must not list the key
// without certificates as a success, and the object never fills again (its
// slot may already name the key's next insertion).
TEST_P(ManagerPull, RecordRebuiltFromAnObjectRemovedMeanwhileFails)
{
    ICryptDevice *d = window->DeviceOf(SlotOfSerial(serial));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(Hex(d->RefreshData()), Hex(0));
    EXPECT_EQ(d->IsDisconnected(), 0);
    u32 position = 0;
    ICert *listed = d->EnumCert(position);
    ASSERT_NE(listed, nullptr);
    const u32 cnt = listed->GetCntHandle(), spec = listed->GetKeySpec();
    listed->Release();
    ASSERT_EQ(manager->RemoveDevice(d->GetSlotId()), 0u);
    EXPECT_EQ(d->IsDisconnected(), 1);
    EXPECT_EQ(Hex(window->RefreshDevice(d)), Hex(0xE0603000u));
    EXPECT_EQ(Hex(d->RefreshData()), Hex(0xE0603000u));
    // A refresh that was already reading the key when it was removed.
    auto *object = dynamic_cast<CCryptDevice *>(d);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Hex(object->InsertCert(cnt, spec)), Hex(0xE0603000u));
    EXPECT_EQ(DeviceCerts(d), 0u);
    d->Release();
}

} // namespace
