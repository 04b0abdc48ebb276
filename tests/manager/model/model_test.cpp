// The model of keys over stand-in keys: records moved on removal, replaced
// on a second insertion, the 32-key limit, SM2 hidden marks, names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko/main_tool_manager.h"
#include "stand_ins.h"

namespace {

using namespace vorelin;
using mgrtest::StandInKey;

// Opens the model's record table to the tests and replaces the redraw of the tree by a counter, so
// no window is needed. SlotAt and At do not check their index; it must be below Count().
class ModelView : public CMainToolManager {
public:
    ModelView() : CMainToolManager(nullptr) {}
    u32 Count() const { return m_u4KeyCount; }
    u32 SlotAt(u32 i) const { return m_blkKeys[i].m_pDevice->GetSlotId(); }
    const BlkKeyRecordTag &At(u32 i) const { return m_blkKeys[i]; }
    u32 refreshes = 0;
    u32 RefreshDeviceTree() override
    {
        ++refreshes;
        return 0;
    }
};

// Holds one reference to each key for the length of a test. The destructor expects its own Release
// to be the last, so a test must release the model before this object goes out of scope.
struct Keys {
    std::vector<StandInKey *> keys;
    StandInKey *Make(u32 slot, const std::string &label)
    {
        StandInKey *k = new StandInKey(slot, label);
        k->AddRef();
        keys.push_back(k);
        return k;
    }
    ~Keys()
    {
        for (StandInKey *k : keys) {
            k->DropCerts();
            EXPECT_EQ(k->Release(), 0u) << "the model let go of key " << k->GetSlotId();
        }
    }
};

TEST(ManagerModel, RecordsMoveDownAndAreReplaced)
{
    Keys keys;
    ModelView *model = new ModelView();
    model->AddRef();
    for (u32 slot : {1u, 2u, 3u})
        ASSERT_EQ(model->AddDevice(keys.Make(slot, "Key" + std::to_string(slot))), 0u);
    EXPECT_EQ(model->Count(), 3u);
    EXPECT_EQ(std::wstring(model->At(1).m_wszName), L"Key2");
    EXPECT_EQ(model->At(1).m_u4Loaded, 1u);

    // Removing the first of slots 1, 2, 3 moves the others down: index 0 then holds slot 2 and
    // index 1 slot 3.
    ASSERT_EQ(model->RemoveDevice(keys.keys[0]), 0u);
    ASSERT_EQ(model->Count(), 2u);
    EXPECT_EQ(model->SlotAt(0), 2u);
    EXPECT_EQ(model->SlotAt(1), 3u);
    EXPECT_EQ(model->RemoveDevice(keys.keys[0]), 0u) << "not found is no failure";

    // A second insertion of slot 2 drops its record and appends a fresh one.
    ASSERT_EQ(model->AddDevice(keys.keys[1]), 0u);
    // From 2, 3 the old record of slot 2 is dropped, leaving 3, and the new one goes to the end:
    // 3, 2.
    EXPECT_EQ(model->SlotAt(0), 3u);
    EXPECT_EQ(model->SlotAt(1), 2u);
    // Refreshing a key the model does not hold is an error and does not add it, unlike removal,
    // which accepts an unknown key.
    EXPECT_EQ(model->RefreshDevice(keys.Make(30, "Other")), 0xE0600008u);
    EXPECT_EQ(model->Release(), 0u);
}

TEST(ManagerModel, ThirtyThirdKeyIsNotShown)
{
    Keys keys;
    ModelView *model = new ModelView();
    model->AddRef();
    for (u32 slot = 1; slot <= 32; ++slot)
        ASSERT_EQ(model->AddDevice(keys.Make(slot, "K")), 0u);
    // The refused key must not be kept by reference either; the destructor of Keys checks that as
    // well.
    EXPECT_EQ(model->AddDevice(keys.Make(33, "K")), 0xE0600005u);
    EXPECT_EQ(model->Count(), 32u);
    EXPECT_EQ(model->Release(), 0u);
}

TEST(ManagerModel, CertificateNamesAndSm2Marks)
{
    Keys keys;
    StandInKey *key = keys.Make(4, "Mine");
    // Of the three, only this one is added with true, and its hidden mark follows the SM2 switch
    // below while Bob's stays 0.
    key->AddCert(0x00010004, 2, true, "CN=Alice");
    key->AddCert(0x00010004, 1, false, "CN=Bob");
    key->AddCert(0x00020004, 2, false, "CN=" + std::string(490, 'x'));
    ModelView *model = new ModelView();
    model->AddRef();
    ASSERT_EQ(model->AddDevice(key), 0u);
    // A reference into the model's table, not a copy, so the checks below see each change. The
    // refresh further down fills the same record again.
    const BlkKeyRecordTag &r = model->At(0);
    EXPECT_EQ(std::wstring(r.m_blkCerts[0].m_wszName), L"CN=Alice(20260101-20271231)");
    EXPECT_EQ(std::wstring(r.m_blkCerts[1].m_wszName), L"CN=Bob(20260101-20271231)");
    // 493 characters and 20 more do not fit 512: empty name, the refresh goes on.
    ASSERT_NE(r.m_blkCerts[2].m_pCert, nullptr);
    // The 20 are the 19 characters of "(20260101-20271231)" and the NUL, which makes 513.
    EXPECT_EQ(std::wstring(r.m_blkCerts[2].m_wszName), L"");

    EXPECT_EQ(model->ReverseSM2ShowState(), 0u);
    EXPECT_EQ(r.m_blkCerts[0].m_u4Hidden, 1u);
    EXPECT_EQ(r.m_blkCerts[1].m_u4Hidden, 0u);
    // A refresh while SM2 certificates are hidden keeps them hidden.
    EXPECT_EQ(model->RefreshDevice(key), 0u);
    EXPECT_EQ(r.m_blkCerts[0].m_u4Hidden, 1u);
    EXPECT_EQ(model->ReverseSM2ShowState(), 0u);
    EXPECT_EQ(r.m_blkCerts[0].m_u4Hidden, 0u);
    // The argument is the hidden state, whatever the name suggests: 1 hides the SM2 certificates.
    EXPECT_EQ(model->ShowSm2Cert(1), 0u);
    EXPECT_EQ(r.m_blkCerts[0].m_u4Hidden, 1u);
    // A lower bound only: five calls above change or reload the model, and at least three of them
    // must have redrawn the tree.
    EXPECT_GE(model->refreshes, 3u);

    // Actions without a selection.
    EXPECT_EQ(model->VerifyUserPin(), 0xE0600010u);
    EXPECT_EQ(model->DeleteCert(), 0xE0600010u);
    EXPECT_EQ(model->DeleteApp(), 0xE0600010u);
    // This action answers a missing selection with another code than its neighbours, so callers
    // cannot test for a single value.
    EXPECT_EQ(model->ViewCertContent(), 0xE0600008u);
    EXPECT_EQ(model->RegisterCert(), 0xE0600010u);
    EXPECT_EQ(model->Release(), 0u);
}

TEST(ManagerModel, EventsTheModelTakes)
{
    ModelView *model = new ModelView();
    model->AddRef();
    const u32 wanted[] = {1, 2, 3, 4, 11, 16, 17, 18};
    // Runs from 0 to 20, past the highest wanted tag 18, so unknown tags on both sides are checked
    // too.
    for (u32 tag = 0; tag <= 20; ++tag) {
        const bool want = std::find(std::begin(wanted), std::end(wanted), tag) != std::end(wanted);
        EXPECT_EQ(model->IsEventSupported(static_cast<EnDeviceEventTag>(tag)), want ? 1u : 0u)
            << tag;
    }
    // The handler owns the reference it is given, whatever the tag.
    Keys keys;
    StandInKey *key = keys.Make(6, "K");
    for (u32 tag : {1u, 4u, 18u, 3u}) {
        // One reference is handed over per event. If the handler kept one, the final Release in
        // Keys would not return 0.
        key->AddRef();
        model->HandleEvent(static_cast<EnDeviceEventTag>(tag), key);
    }
    EXPECT_EQ(model->Count(), 0u) << "slot 6 does not answer: nothing added";
    EXPECT_EQ(model->Release(), 0u);
}

} // namespace
