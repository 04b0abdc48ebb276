// The key manager's model against the installed libKoTokenCore and the
// simulated keys: a device manager started as the main window starts it,
// the model as a window with a selection the test sets, and the scripted
// prompt server for the dialogs and messages of the actions.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge_fixture.h"
#include "ko/device_manager.h"
#include "ko/main_tool_manager.h"
#include "ko/model_classes.h"
#include "waiting_window.h"

namespace mgrtest {

using namespace vorelin;

// The window-independent model with what a window adds: the selection, and
// the tree refresh (here a signal for the waiting test).
class TestWindow : public WaitingWindow {
public:
    explicit TestWindow(IConfig *config) : WaitingWindow(config) {}
    ~TestWindow() override { Select(nullptr, nullptr); }

    // Waits until the check, run under the model's lock, holds (a minute at most).
    bool WaitFor(const std::function<bool(TestWindow &)> &check)
    {
        return WaitUntil([&] { return check(*this); });
    }

    // What a window reads, under the model's lock.
    std::vector<u32> Slots();
    std::vector<std::wstring> CertNames(u32 slot);
    // How many certificates the key's record holds; -1 when it is not listed.
    int CertCount(u32 slot);
    ICryptDevice *DeviceOf(u32 slot);
    ICert *CertOf(u32 slot, u32 index);
    std::wstring NameOf(u32 slot);
    u32 KeyCount() const { return m_u4KeyCount; }

    // The selection the actions work on (each keeps one reference).
    void Select(ICryptDevice *device, ICert *cert);
    ICryptDevice *GetSelectedDevice() override;
    ICert *GetSelectedCert() override;

private:
    const BlkKeyRecordTag *RecordOf(u32 slot) const;
    std::mutex selection_;
    ICryptDevice *device_ = nullptr;
    ICert *cert_ = nullptr;
};

// Counts the tags the device manager broadcast, in order.
class TagRecorder : public IDeviceEventHandler, public CObject {
public:
    u32 Lock(u32) override { return 0; }
    u32 Unlock() override { return 0; }
    EnBool IsEventSupported(EnDeviceEventTag) const override { return 1; }
    u32 HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) override;
    // The tags one slot was given, once n came: the monitor thread hands
    // them over after the window has already counted the key.
    std::vector<u32> Of(u32 slot, size_t n);
    // The tags one slot was given apart from the insertion's, once n came.
    std::vector<u32> After(u32 slot, size_t n);

private:
    template <class Keep>
    std::vector<u32> Await(u32 slot, size_t n, Keep keep);
    std::mutex lock_;
    std::condition_variable more_;
    std::vector<std::pair<u32, u32>> seen_;
};

class ManagerSim : public bridgetest::BridgeSim {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the middleware through the device manager (the monitor thread
    // delivers the keys already plugged).
    void Start();
    // SM2 key pairs with certificates on a key before the manager starts
    // (the binder is loaded and unloaded around it).
    void Certificates(const std::string &serial, const std::vector<bridgetest::Dn> &subjects);
    // A new scripted prompt server for the next dialogs and messages.
    void Script(const std::vector<std::string> &actions);
    // The dialog the prompt server is showing stays until this file exists.
    std::string AwaitPath() const { return awaitPath_; }

    u32 SlotOfSerial(const std::string &serial) { return SlotOf(serial); }
    // Selects a key and (optionally) one of its listed certificates.
    void SelectKey(u32 slot, int certIndex = -1);
    u32 PinLeft(u32 handle, u32 type);

    IConfig *config = nullptr;
    CDeviceManager *manager = nullptr;
    TestWindow *window = nullptr;
    TagRecorder *tags = nullptr;
    std::string awaitPath_;
};

// The manager started on one key of the test's kind, holding one certificate
// of the given holder, once the window lists the key.
class OneKeyManagerSim : public ManagerSim,
                         public ::testing::WithParamInterface<bridgetest::KeyKind> {
protected:
    explicit OneKeyManagerSim(std::string holder) : holder_(std::move(holder)) {}
    void SetUp() override
    {
        ManagerSim::SetUp();
        if (HasFatalFailure())
            return;
        serial = Plug(GetParam());
        Certificates(serial, {{{"O", "Orvex"}, {"CN", holder_}}});
        Start();
        ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
    }

    std::string serial;

private:
    std::string holder_;
};

} // namespace mgrtest
