// The model lists the plugged keys with their certificates and follows
// plugging and pulling through the monitor thread.
#include "manager_fixture.h"

namespace {

using namespace mgrtest;
using bridgetest::kFat;
using bridgetest::kGm;

bool Has(const std::vector<u32> &v, u32 x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST_F(ManagerSim, ListsTwoKeysWithTheirCertificates)
{
    const std::string fat = Plug(kFat), gm = Plug(kGm);
    Certificates(fat, {{{"C", "CN"}, {"O", "Orvex"}, {"CN", "Fat Holder"}}});
    Certificates(gm, {{{"CN", "张三"}, {"O", "Orvex"}}, {{"O", "Orvex"}, {"CN", "Second"}}});
    Start();
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 2; }));
    const u32 fatSlot = SlotOfSerial(fat), gmSlot = SlotOfSerial(gm);
    ASSERT_NE(fatSlot, 0u);
    ASSERT_NE(gmSlot, 0u);

    const std::vector<std::wstring> fatCerts = window->CertNames(fatSlot);
    ASSERT_EQ(fatCerts.size(), 1u);
    EXPECT_EQ(fatCerts[0].substr(0, 14), L"CN=Fat Holder(");
    const std::vector<std::wstring> gmCerts = window->CertNames(gmSlot);
    ASSERT_EQ(gmCerts.size(), 2u);
    EXPECT_TRUE(gmCerts[0].rfind(L"CN=张三(", 0) == 0 || gmCerts[1].rfind(L"CN=张三(", 0) == 0);

    // The certificate objects read their fields from the key.
    ICert *cert = window->CertOf(fatSlot, 0);
    ASSERT_NE(cert, nullptr);
    char text[256];
    EXPECT_EQ(cert->GetCn(text, sizeof text), 0u);
    EXPECT_STREQ(text, "CN=Fat Holder");
    EXPECT_EQ(cert->GetDn(text, sizeof text), 0u);
    EXPECT_NE(strstr(text, "O=Orvex"), nullptr) << text;
    EXPECT_EQ(cert->IsSm2(), 1u);
    EXPECT_EQ(cert->GetKeySpec(), 2u);
    int days = 99;
    char from[32], to[32];
    EXPECT_EQ(cert->GetDateInfo(&days, from, sizeof from, to, sizeof to), 0u);
    EXPECT_EQ(days, 0) << "valid for an hour";
    EXPECT_EQ(strlen(from), 14u);
    char name[80];
    EXPECT_EQ(cert->GetCntName(name, sizeof name), 0u);
    EXPECT_STREQ(name, "MgrCnt1");
    cert->Release();

    // The device manager finds the keys by slot and by serial.
    ICryptDevice *bySerial = manager->GetDevice(gm.c_str());
    ASSERT_NE(bySerial, nullptr);
    EXPECT_EQ(bySerial->GetSlotId(), gmSlot);
    bySerial->Release();
    EXPECT_EQ(manager->GetDeviceCount(), 2u);

    // Each insertion of a key with the original user PIN gave tags 1 and 6.
    for (u32 slot : {fatSlot, gmSlot})
        EXPECT_EQ(tags->Of(slot, 2), (std::vector<u32>{1, 6})) << slot;
}

TEST_F(ManagerSim, FollowsPluggingAndPulling)
{
    const std::string gm = Plug(kGm);
    Start();
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
    const u32 gmSlot = SlotOfSerial(gm);
    const std::string fat = Plug(kFat);
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 2; }));
    const u32 fatSlot = SlotOfSerial(fat);
    EXPECT_TRUE(Has(window->Slots(), fatSlot));

    ASSERT_TRUE(Ok("unplug serial=" + gm));
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
    EXPECT_EQ(window->Slots(), std::vector<u32>{fatSlot});
    ASSERT_TRUE(Ok("unplug serial=" + fat));
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 0; }));
    EXPECT_EQ(manager->GetDeviceCount(), 0u);

    // Removing one of two keys gave tag 4 alone, the last one 4 and 18.
    EXPECT_EQ(tags->After(gmSlot, 1), std::vector<u32>{4});
    EXPECT_EQ(tags->After(fatSlot, 2), (std::vector<u32>{4, 18}));

    // Plugged in again: listed again.
    ASSERT_TRUE(Ok("plug serial=" + gm));
    ASSERT_TRUE(window->WaitFor([](TestWindow &w) { return w.KeyCount() == 1; }));
}

} // namespace
