// Fingerprints: enrolled through the GM key's wait states with the simulated
// sensor, verified, listed and deleted; a FAT key offers none of it.
#include "ko/slot_device.h"
#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kUnsupported = 0xE0603001u, kNotRecognised = 0xE06163CFu;

// Each test starts with app logged in by SetUp. On a GM key the single test runs in order, since
// verification, listing and deletion all work on the fingers enrolled first.
class SystemFp : public SystemSim {
protected:
    u32 app = 0;
    void SetUp() override
    {
        SystemSim::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the login would run on a half-prepared fixture.
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
    }
    std::vector<u8> Listed()
    {
        u8 ids[16] = {};
        // Goes in as the capacity of ids and comes back as the number of ids filled, which bounds
        // the returned vector.
        u32 n = sizeof ids;
        EXPECT_EQ(XSlotFpEnum(app, 6, ids, &n), 0u);
        return std::vector<u8>(ids, ids + n);
    }
    // Verification as the slot service's numbered parameter 8 asks it.
    u32 Verify(u32 tries) { return XSlotSetParamEx(slot, 8, nullptr, 0, 6u << 24 | tries); }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemFp, ::testing::ValuesIn(kKeyKinds), KindName);

TEST_P(SystemFp, EnrolVerifyListDelete)
{
    if (Fat()) {
        u8 ids[16];
        u32 n = sizeof ids;
        BlkFpEnumInfoTag info{};
        info.u4Size = sizeof info;
        char alias[17];
        u32 size = sizeof alias;
        const u32 rvs[] = {
            XSlotFpRegister(app, 6, 1, 1, "thumb"), XSlotFpEnum(app, 6, ids, &n),
            XSlotFpEnumAlias(app, 6, &info),        XSlotFpGetAlias(app, 6, 1, alias, &size),
            XSlotFpUnregister(app, 6, 1),
        };
        for (u32 rv : rvs)
            EXPECT_EQ(rv, kUnsupported);
        return;
    }
    // Each wait state the key may answer while the finger is read.
    const struct {
        const char *state, *alias;
    } enrol[] = {{"90E0", "thumb"}, {"90E5", "index"}, {"90EA", "ring"}};
    // The loop index is the finger id, so id 1 is "index", which the alias query and the first
    // deletion below rely on.
    for (u8 i = 0; i < 3; ++i) {
        SCOPED_TRACE(enrol[i].state);
        ASSERT_EQ(Cos(std::string("fp wait-sw=") + enrol[i].state).substr(0, 2), "ok");
        EXPECT_EQ(XSlotFpRegister(app, 6, i, 1, enrol[i].alias), 0u);
    }
    EXPECT_EQ(Listed(), (std::vector<u8>{0, 1, 2}));
    char alias[17] = {};
    u32 size = sizeof alias;
    ASSERT_EQ(XSlotFpGetAlias(app, 6, 1, alias, &size), 0u);
    EXPECT_STREQ(alias, "index");

    const struct {
        const char *finger;
        u32 rv;
    } verify[] = {{"1 wait-sw=90E9", 0}, {"none", kNotRecognised}};
    for (const auto &v : verify) {
        SCOPED_TRACE(v.finger);
        ASSERT_EQ(Cos(std::string("fp finger=") + v.finger).substr(0, 2), "ok");
        EXPECT_EQ(Verify(1), v.rv);
    }

    EXPECT_EQ(XSlotFpUnregister(app, 6, 1), 0u);
    // Deleting id 1 leaves a gap; the remaining ids are not renumbered.
    EXPECT_EQ(Listed(), (std::vector<u8>{0, 2}));
    // Id 255 stands for every finger, so 0 and 2 go in one call.
    EXPECT_EQ(XSlotFpUnregister(app, 6, 255), 0u);
    EXPECT_TRUE(Listed().empty());
}

} // namespace
