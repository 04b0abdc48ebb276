// Devices through the installed library: names, connecting, device
// information, label, random numbers, holding the key, and what becomes of
// handles when a device is disconnected or its key pulled out.
#include "ko/slot.h"
#include "skf_fixture.h"

namespace skfe2e {
namespace {

TEST(SkfExports, EveryFunctionIsFound)
{
    Process &p = Process::Get();
    ASSERT_TRUE(p.Ready()) << p.Error();
    EXPECT_EQ(p.Client().resolved, 99u);
}

class DeviceTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    // The slot service's own token record, through the slot function table
    // the same library exports.
    BlkTokenInfoTag TokenRecord(u32 slot)
    {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        const BlkSlotFunTag table = SlotTable();
        if (table.pfnSlotGetTokenInfo) {
            EXPECT_EQ(table.pfnSlotGetTokenInfo(slot, &info), 0u);
        }
        return info;
    }
};

TEST_P(DeviceTest, NamesConnectAndDeviceInformation)
{
    // Nothing plugged in: an empty list is size 0, not 2.
    ULONG size = 99;
    ASSERT_EQ(f->EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);

    const std::string serial = Plug(GetParam());
    ASSERT_EQ(f->EnumDev(TRUE, nullptr, &size), SAR_OK);
    ASSERT_EQ(size, 17u);
    char small[16];
    ULONG smallSize = sizeof small;
    EXPECT_EQ(f->EnumDev(TRUE, small, &smallSize), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(smallSize, 17u);
    // 0x100 as the flag counts as 0 (its low byte): every slot is listed.
    ULONG allSize = 0;
    EXPECT_EQ(f->EnumDev(0x100, nullptr, &allSize), SAR_OK);
    EXPECT_GE(allSize, 17u);
    char list[17];
    memset(list, 'x', sizeof list);
    ASSERT_EQ(f->EnumDev(TRUE, list, &size), SAR_OK);
    const std::string name(list);
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 7), "KOTOKEN");
    EXPECT_EQ(list[16], 0);
    const u32 slot = (u32)strtoul(name.c_str() + 7, nullptr, 16);
    EXPECT_EQ(name, DevName(slot)); // upper-case digits

    // Malformed names, a name of a slot without a key.
    DEVHANDLE h = nullptr;
    std::string lower = name;
    for (int i = 0; i < 7; ++i)
        lower[i] = (char)tolower(lower[i]);
    for (const std::string &bad :
         {lower, name + "0", name.substr(0, 14), std::string("KOTOKEN0000000G")})
        EXPECT_EQ(f->ConnectDev(Text(bad), &h), SAR_INVALIDPARAMERR) << bad;
    EXPECT_EQ(f->ConnectDev(Text(name), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->ConnectDev(Text(DevName(slot == 31 ? 30 : 31)), &h), SAR_KO_DEVICE_NOT_PRESENT);
    ULONG state = 9;
    EXPECT_EQ(f->GetDevState(Text(name + "XYZ"), &state), SAR_OK); // only 15 characters count
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(f->GetDevState(Text(DevName(slot == 31 ? 30 : 31)), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
    EXPECT_EQ(f->GetDevState(Text(lower), &state), SAR_INVALIDPARAMERR);

    // Two connections are two handles; the device information is the
    // token's, in both layouts.
    DEVHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(f->ConnectDev(Text(name), &a), SAR_OK);
    ASSERT_EQ(f->ConnectDev(Text(name), &b), SAR_OK);
    devices_ = {a, b};
    EXPECT_NE(a, b);
    for (DEVHANDLE x : {a, b}) {
        const u64 v = (u64)(uintptr_t)x;
        EXPECT_EQ(v >> 24, 0u) << "a device handle is its 24-bit id";
        EXPECT_NE(v, 0u);
    }
    DEVINFO info;
    ASSERT_EQ(f->GetDevInfo(a, &info), SAR_OK);
    EXPECT_EQ(info.Version.major, 2);
    EXPECT_EQ(info.Version.minor, 0);
    EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), serial);
    const BlkTokenInfoTag token = TokenRecord(slot);
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)),
              std::string(token.szLabel, token.u4LabelLen));
    EXPECT_EQ(std::string(info.Manufacturer, strnlen(info.Manufacturer, 64)),
              std::string(token.szManufacturer, token.u4ManufacturerLen));
    EXPECT_EQ((ULONG)info.TotalSpace, token.u4TotalSpace); // packed: read by value
    EXPECT_EQ((ULONG)info.MaxBufferSize, token.u4MaxBufferSize);
    DEVINFO_P0 aligned;
    ASSERT_EQ(f->GetDevInfoP0(b, &aligned), SAR_OK);
    EXPECT_EQ(aligned.Version.major, 2);
    EXPECT_EQ(memcmp(aligned.SerialNumber, info.SerialNumber, 32), 0);
    EXPECT_EQ(aligned.AlgSymCap, (ULONG)info.AlgSymCap);
    EXPECT_EQ(aligned.DevAuthAlgId, (ULONG)info.DevAuthAlgId);
    EXPECT_EQ(aligned.FreeSpace, (ULONG)info.FreeSpace);
    EXPECT_EQ(f->GetDevInfo(a, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->GetDevInfoP0(nullptr, &aligned), SAR_INVALIDPARAMERR);

    // Random numbers from the key, and the key held across calls.
    Bytes r1(24), r2(24);
    EXPECT_EQ(f->GenRandom(a, r1.data(), (ULONG)r1.size()), SAR_OK);
    EXPECT_EQ(f->GenRandom(a, r2.data(), (ULONG)r2.size()), SAR_OK);
    EXPECT_NE(r1, r2);
    EXPECT_EQ(f->GenRandom(a, r1.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->LockDev(a, 2000), SAR_OK);
    EXPECT_EQ(f->GetDevInfo(b, &info), SAR_OK); // the same process nests
    EXPECT_EQ(f->UnlockDev(a), SAR_OK);

    // Disconnecting one leaves the other.
    EXPECT_EQ(f->DisConnectDev(a), SAR_OK);
    EXPECT_EQ(f->GetDevInfo(a, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->DisConnectDev(a), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->GetDevInfo(b, &info), SAR_OK);
    devices_ = {b};
}

TEST_P(DeviceTest, LabelsOfThirtyThreeCharactersAreRefused)
{
    DEVHANDLE h = PlugAndConnect(GetParam());
    ASSERT_NE(h, nullptr);
    // 32 characters pass the interface's check; the product's configuration
    // allows labels of 2 to 16 characters, which the slot service enforces.
    const std::string label32(32, 'L');
    EXPECT_EQ(f->SetLabel(h, Text(label32 + "M")), SAR_NAMELENERR);
    EXPECT_EQ(f->SetLabel(h, nullptr), SAR_NAMELENERR);
    EXPECT_EQ(f->SetLabel(h, Text(label32)), SAR_INVALIDPARAMERR);
    const std::string label16(16, 'L');
    ASSERT_EQ(f->SetLabel(h, Text(label16)), SAR_OK);
    DEVINFO info;
    ASSERT_EQ(f->GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), label16);
    ASSERT_EQ(f->SetLabel(h, Text("SKF label")), SAR_OK);
    ASSERT_EQ(f->GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), "SKF label");
}

// Closing a device closes everything under it.
TEST_P(DeviceTest, DisconnectClosesEverythingUnderIt)
{
    DEVHANDLE h = PlugAndConnect(GetParam());
    ASSERT_NE(h, nullptr);
    HAPPLICATION app = OpenFirstApp(h);
    ASSERT_NE(app, nullptr);
    HANDLE hash = nullptr;
    ASSERT_EQ(f->DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    EXPECT_EQ(f->DisConnectDev(h), SAR_OK);
    devices_.clear();
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(f->GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->DigestUpdate(hash, data, sizeof data), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->CloseHandle(hash), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->CloseApplication(app), SAR_INVALIDHANDLEERR);
}

// A key pulled out takes the records under its device with it; the device
// handle fails until it is disconnected, also when the key comes back.
TEST_P(DeviceTest, PulledKeyLeavesNoUsableHandle)
{
    std::string serial;
    DEVHANDLE h = PlugAndConnect(GetParam(), &serial);
    ASSERT_NE(h, nullptr);
    HAPPLICATION app = OpenFirstApp(h);
    ASSERT_NE(app, nullptr);
    HANDLE hash = nullptr;
    ASSERT_EQ(f->DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);

    ASSERT_TRUE(Unplug(serial));
    EXPECT_TRUE(ListDevices().empty());
    ASSERT_TRUE(Replug(serial));
    EXPECT_EQ(ListDevices().size(), 1u);
    DEVINFO info;
    EXPECT_EQ(f->GetDevInfo(h, &info), SAR_FAIL);
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    EXPECT_EQ(f->GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->CloseHandle(hash), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->DisConnectDev(h), SAR_OK);
    EXPECT_EQ(f->DisConnectDev(h), SAR_INVALIDHANDLEERR);
    devices_.clear();
    EXPECT_NE(Connect(serial), nullptr); // a new connection works
}

TEST_P(DeviceTest, HandlesOfAnotherKindAreRefused)
{
    DEVHANDLE h = PlugAndConnect(GetParam());
    ASSERT_NE(h, nullptr);
    HAPPLICATION app = OpenFirstApp(h);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ((u64)(uintptr_t)app >> 24, 1u);
    HANDLE hash = nullptr;
    ASSERT_EQ(f->DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    EXPECT_EQ((u64)(uintptr_t)hash >> 24, 3u);

    // SKF_CloseHandle takes hashes, keys, MACs and agreements only.
    EXPECT_EQ(f->CloseHandle(h), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->CloseHandle(app), SAR_INVALIDHANDLEERR);
    DEVINFO info;
    EXPECT_EQ(f->GetDevInfo(h, &info), SAR_OK);
    // A handle where another kind belongs is unknown there.
    EXPECT_EQ(f->GetDevInfo(app, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->GetDevInfo(hash, &info), SAR_INVALIDHANDLEERR);
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    EXPECT_EQ(f->GetPINInfo(h, USER_TYPE, &max, &left, &isDefault), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->GetPINInfo(hash, USER_TYPE, &max, &left, &isDefault), SAR_INVALIDHANDLEERR);
    BYTE data[1] = {0};
    EXPECT_EQ(f->DigestUpdate(app, data, 1), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->DigestUpdate((HANDLE)(((uintptr_t)1 << 32) | (uintptr_t)hash), data, 1),
              SAR_INVALIDHANDLEERR);
    // Everything still works after the refusals.
    EXPECT_EQ(f->GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    EXPECT_EQ(f->CloseHandle(hash), SAR_OK);
    EXPECT_EQ(f->CloseHandle(hash), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->CloseApplication(app), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, DeviceTest, ::testing::Values(kFatHid, kGmHid, kGmCcid), KindName);

} // namespace
} // namespace skfe2e
