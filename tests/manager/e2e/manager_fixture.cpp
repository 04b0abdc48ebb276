/*
 * Reads the manager's key table for the tests, records the broadcast tags and builds and tears
 * down the manager around each test. The reads copy values, or take a reference, under the model's
 * lock, so their results can be used after it is released. The selection and the recorded tags
 * each have a mutex of their own, because test threads and the monitor thread reach them at once.
 * Set-up registers the window and the recorder as handlers, and events reach them once Start has
 * run.
 */
#include "manager_fixture.h"

#include <unistd.h>

#include <chrono>
#include <clocale>

#include "ko/asym.h"

namespace mgrtest {

// Takes no lock: the caller holds the model's lock for the call and for as long as it uses the
// pointer, which points into the table itself.
const BlkKeyRecordTag *TestWindow::RecordOf(u32 slot) const
{
    for (u32 i = 0; i < m_u4KeyCount; ++i)
        if (m_blkKeys[i].m_pDevice->GetSlotId() == slot)
            return &m_blkKeys[i];
    return nullptr;
}

std::vector<u32> TestWindow::Slots()
{
    Lock(0xFFFFFFFF);
    std::vector<u32> slots;
    for (u32 i = 0; i < m_u4KeyCount; ++i)
        slots.push_back(m_blkKeys[i].m_pDevice->GetSlotId());
    Unlock();
    return slots;
}

std::vector<std::wstring> TestWindow::CertNames(u32 slot)
{
    Lock(0xFFFFFFFF);
    std::vector<std::wstring> names;
    if (const BlkKeyRecordTag *r = RecordOf(slot))
        for (const BlkCertEntryTag &e : r->m_blkCerts)
            if (e.m_pCert)
                names.push_back(e.m_wszName);
    Unlock();
    return names;
}

int TestWindow::CertCount(u32 slot)
{
    Lock(0xFFFFFFFF);
    int n = -1;
    if (const BlkKeyRecordTag *r = RecordOf(slot)) {
        n = 0;
        for (const BlkCertEntryTag &e : r->m_blkCerts)
            n += e.m_pCert ? 1 : 0;
    }
    Unlock();
    return n;
}

std::wstring TestWindow::NameOf(u32 slot)
{
    Lock(0xFFFFFFFF);
    const BlkKeyRecordTag *r = RecordOf(slot);
    std::wstring name = r ? r->m_wszName : L"";
    Unlock();
    return name;
}

ICryptDevice *TestWindow::DeviceOf(u32 slot)
{
    Lock(0xFFFFFFFF);
    ICryptDevice *d = nullptr;
    if (const BlkKeyRecordTag *r = RecordOf(slot)) {
        d = r->m_pDevice;
        // Taken before Unlock, so the object outlives the model dropping the key. The caller
        // releases it.
        d->AddRef();
    }
    Unlock();
    return d;
}

ICert *TestWindow::CertOf(u32 slot, u32 index)
{
    Lock(0xFFFFFFFF);
    ICert *c = nullptr;
    if (const BlkKeyRecordTag *r = RecordOf(slot)) {
        u32 n = 0;
        for (const BlkCertEntryTag &e : r->m_blkCerts) {
            // Empty entries don't advance n: with entries A, empty, B, index 1 gives B. CertNames
            // skips the same entries, so its positions match these indexes.
            if (e.m_pCert && n++ == index) {
                c = e.m_pCert;
                c->AddRef();
                break;
            }
        }
    }
    Unlock();
    return c;
}

void TestWindow::Select(ICryptDevice *device, ICert *cert)
{
    std::lock_guard<std::mutex> lock(selection_);
    // The new references are taken before the old ones go, so selecting the same object again
    // can't free it in between.
    if (device)
        device->AddRef();
    if (cert)
        cert->AddRef();
    if (device_)
        device_->Release();
    if (cert_)
        cert_->Release();
    device_ = device;
    cert_ = cert;
}

ICryptDevice *TestWindow::GetSelectedDevice()
{
    std::lock_guard<std::mutex> lock(selection_);
    if (device_)
        device_->AddRef();
    return device_;
}

ICert *TestWindow::GetSelectedCert()
{
    std::lock_guard<std::mutex> lock(selection_);
    if (cert_)
        cert_->AddRef();
    return cert_;
}

u32 TagRecorder::HandleEvent(EnDeviceEventTag tag, ICryptDevice *device)
{
    std::lock_guard<std::mutex> lock(lock_);
    seen_.emplace_back(device ? device->GetSlotId() : 0, tag);
    more_.notify_all();
    // The reference that comes with the call is the handler's to drop, after the slot has been
    // read.
    if (device)
        device->Release();
    return 0;
}

// Each wake-up rebuilds the list from all recorded tags, so it may hold more than n. After 60
// seconds it returns what there is, and the test's comparison fails instead of hanging.
template <class Keep>
std::vector<u32> TagRecorder::Await(u32 slot, size_t n, Keep keep)
{
    std::unique_lock<std::mutex> lock(lock_);
    std::vector<u32> got;
    more_.wait_for(lock, std::chrono::seconds(60), [&] {
        got.clear();
        for (const auto &e : seen_)
            if (e.first == slot && keep(e.second))
                got.push_back(e.second);
        return got.size() >= n;
    });
    return got;
}

std::vector<u32> TagRecorder::Of(u32 slot, size_t n)
{
    return Await(slot, n, [](u32) { return true; });
}

// Leaves out the insertion's tags 1 and 6: a slot that was given 1, 6, 4, 18 yields 4, 18.
std::vector<u32> TagRecorder::After(u32 slot, size_t n)
{
    return Await(slot, n, [](u32 tag) { return tag != 1 && tag != 6; });
}

void ManagerSim::SetUp()
{
    // The program runs in the user's (UTF-8) locale, which its toolkit sets
    // up: names are converted to wide characters in it.
    setlocale(LC_ALL, "C.UTF-8");
    BridgeSim::SetUp();
    // A failed ASSERT in the base set-up only returns from that function, so it has to be checked
    // here.
    if (HasFatalFailure())
        return;
    awaitPath_ = std::string("/tmp/ko-mgr-await-") + std::to_string(getpid());
    // A file left under this name would end the wait of a dialog at once.
    unlink(awaitPath_.c_str());
    config = IManagerFactory::GetInstance()->CreateConfig(1);
    manager = new CDeviceManager(config);
    manager->AddRef();
    window = new TestWindow(config);
    window->AddRef();
    tags = new TagRecorder();
    tags->AddRef();
    ASSERT_EQ(manager->RegisterEventHandler(window), 0u);
    ASSERT_EQ(manager->RegisterEventHandler(tags), 0u);
}

void ManagerSim::TearDown()
{
    if (!manager) { // the set-up ended before it made one
        BridgeSim::TearDown();
        return;
    }
    // As the main window's destroy handler: stop, then let go of the handlers.
    EXPECT_EQ(manager->Final(), 0u);
    EXPECT_EQ(manager->UnregisterAllHandler(), 0u);
    // Drops the selection's references to the key and certificate while the manager still exists.
    window->Select(nullptr, nullptr);
    EXPECT_EQ(window->Release(), 0u);
    EXPECT_EQ(tags->Release(), 0u);
    EXPECT_EQ(manager->Release(), 0u);
    EXPECT_EQ(config->Release(), 0u);
    unlink(awaitPath_.c_str());
    BridgeSim::TearDown();
}

void ManagerSim::Start() { ASSERT_EQ(manager->Init(bridgetest::kTokenCore.c_str()), 0u); }

void ManagerSim::Certificates(const std::string &serial,
                              const std::vector<bridgetest::Dn> &subjects)
{
    Bind();
    const u32 slot = SlotOf(serial);
    ASSERT_NE(slot, 0u) << serial;
    KeyWindows();
    int n = 0;
    for (const bridgetest::Dn &dn : subjects) {
        // Numbering restarts with each call: two subjects give MgrCnt1 and MgrCnt2.
        const std::string name = "MgrCnt" + std::to_string(++n);
        TokenKeyPair(slot, name.c_str(), 2, KO_ASYM_SM2, 256, dn);
    }
    Unbind();
    prompt_.reset();
}

void ManagerSim::Script(const std::vector<std::string> &actions)
{
    // The old server has to go first: the assignment alone would build the new one while the old
    // still holds the same session name.
    prompt_.reset();
    prompt_ = std::make_unique<kotest::ScriptServer>(
        kotest::MainSessionName(bridgetest::kProductId), actions);
    ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
}

void ManagerSim::SelectKey(u32 slot, int certIndex)
{
    ICryptDevice *device = window->DeviceOf(slot);
    ICert *cert = certIndex >= 0 ? window->CertOf(slot, static_cast<u32>(certIndex)) : nullptr;
    window->Select(device, cert);
    // Select took references of its own, so those from DeviceOf and CertOf are dropped here. A
    // slot that isn't listed clears the selection.
    if (device)
        device->Release();
    if (cert)
        cert->Release();
}

u32 ManagerSim::PinLeft(u32 handle, u32 type)
{
    u32 left = 99;
    // EXPECT, since ASSERT can't be used in a function that returns a value. If the call writes
    // nothing, 99 comes back.
    EXPECT_EQ(XSlotGetPinInfo(handle, type, nullptr, &left, nullptr), 0u);
    return left;
}

} // namespace mgrtest
