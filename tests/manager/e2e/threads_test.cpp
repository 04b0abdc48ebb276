// Events on the monitor thread, actions on a worker and a reader of the
// model (as the windows' toolkit thread) at once: the model is changed and
// read only under its lock (run under ThreadSanitizer too).
#include <atomic>
#include <thread>

#include "manager_fixture.h"

namespace {

using namespace mgrtest;

TEST_F(ManagerSim, EventsWhileActionsRun)
{
    const std::string gm = Plug(bridgetest::kGm);
    Start();
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
    const u32 gmSlot = SlotOfSerial(gm);
    SelectKey(gmSlot);

    std::atomic<bool> done{false};
    std::atomic<u32> failures{0};
    // The worker: actions without dialogs on the selected key.
    std::thread worker([&] {
        while (!done) {
            ICryptDevice *key = window->GetSelectedDevice();
            if (!key)
                break;
            const std::string pin = bridgetest::kUserPin;
            if (key->VerifyPin(1, pin.c_str()) != 0 ||
                key->ChangePin(1, pin.c_str(), pin.c_str()) != 0)
                ++failures;
            char label[64];
            key->GetLabel(label, sizeof label);
            key->Release();
        }
    });
    // The reader: what a window draws.
    std::thread reader([&] {
        while (!done) {
            for (u32 slot : window->Slots()) {
                window->CertNames(slot);
                window->NameOf(slot);
            }
            u32 position = 0;
            while (ICryptDevice *d = manager->EnumDevice(position))
                d->Release();
        }
    });
    // Events: a second key plugged and pulled.
    std::string fat;
    for (int round = 0; round < 3; ++round) {
        fat = round == 0 ? Plug(bridgetest::kFat) : fat;
        if (round > 0) {
            ASSERT_TRUE(Ok("plug serial=" + fat));
        }
        ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 2; }));
        ASSERT_TRUE(Ok("unplug serial=" + fat));
        ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
    }
    done = true;
    worker.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(window->Slots(), std::vector<u32>{gmSlot});
}

} // namespace
