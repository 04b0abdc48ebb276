// Slots, tokens and mechanisms of the installed module with simulated keys.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "forked_child.h"
#include "module_fixture.h"

namespace {

using namespace p11e2e;

// These fields have a fixed width and no terminating zero, so the length must be passed in. The
// result keeps the trailing blanks, which is why it is compared with a Padded text and not with a
// bare literal.
std::string Field(const CK_UTF8CHAR *p, size_t n) { return std::string((const char *)p, n); }

// Builds the blank-filled form of a text: Padded("Vorelin", 7, 16) is seven letters and nine
// blanks. A text longer than n is cut to n by the same resize.
std::string Padded(const char *text, size_t length, size_t n)
{
    std::string s(text, length);
    s.resize(n, ' ');
    return s;
}

TEST_F(ModuleTest, NoKeyNoTokenSlot)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(Slots(CK_TRUE).empty());
    CK_INFO info;
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(Field(info.libraryDescription, 32), Padded("Vorelin PKCS11 library", 22, 32));
}

TEST_F(ModuleTest, TokensMatchTheSlotServiceRecords)
{
    ASSERT_TRUE(Plug("KOFAT0001", kFatHid));
    ASSERT_TRUE(Plug("KOGM0002", kGmCcid));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> present = Slots(CK_TRUE), all = Slots(CK_FALSE);
    ASSERT_EQ(present.size(), 2u);
    // Slots without a key may be listed too, so the full list can be longer, but it must contain
    // each present slot.
    EXPECT_GE(all.size(), present.size());
    for (CK_SLOT_ID s : present)
        EXPECT_NE(std::find(all.begin(), all.end(), s), all.end());
    // A short list: the needed count and nothing copied.
    CK_SLOT_ID one[1] = {0};
    // Goes in as the room in the array, 1, and comes back as the number needed, 2. The zero put in
    // one[0] shows that no slot id was written.
    CK_ULONG n = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(one[0], 0u);

    for (CK_SLOT_ID s : present) {
        SCOPED_TRACE("slot " + std::to_string(s));
        CK_SLOT_INFO slot;
        ASSERT_EQ(f->C_GetSlotInfo(s, &slot), CKR_OK);
        EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
        EXPECT_EQ(Field(slot.slotDescription, 64), Padded("Vorelin USBKey", 14, 64));

        // The slot service's record supplies the expected values, so the module's answer is
        // checked against what the service reports for the same slot.
        const BlkTokenInfoTag rec = TokenRecord(s);
        CK_TOKEN_INFO info;
        ASSERT_EQ(f->C_GetTokenInfo(s, &info), CKR_OK);
        EXPECT_EQ(Field(info.label, 32), Padded(rec.szLabel, rec.u4LabelLen, 32));
        EXPECT_EQ(Field(info.serialNumber, 16),
                  Padded(rec.szSerialNumber, rec.u4SerialNumberLen, 16));
        EXPECT_EQ(info.flags, rec.u4Flags);
        EXPECT_EQ(info.ulMinPinLen, rec.u4MinPinLen);
        EXPECT_EQ(info.ulMaxPinLen, rec.u4MaxPinLen);
        EXPECT_EQ(info.ulTotalPublicMemory, rec.u4TotalSpace1);
        EXPECT_EQ(info.ulFreePrivateMemory, rec.u4FreeSpace2);
        EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Vorelin", 7, 32));
        EXPECT_EQ(Field(info.model, 16), Padded("Vorelin", 7, 16));
        // This test opens no session, so the count must still be zero.
        EXPECT_EQ(info.ulSessionCount, 0u);
        // The order of the slots is not assumed: the image type picks the serial number to expect.
        // A type of 3 would pick KOGM0002 and then fail the last check, which wants 2.
        const std::string serial = rec.u4ImageType == 1 ? "KOFAT0001" : "KOGM0002";
        EXPECT_EQ(std::string(rec.szSerialNumber, rec.u4SerialNumberLen), serial);
        EXPECT_EQ(rec.u4ImageType, serial == "KOFAT0001" ? 1u : 2u);
    }
    // A slot without a key.
    for (CK_SLOT_ID s : all) {
        if (std::find(present.begin(), present.end(), s) != present.end())
            continue;
        CK_SLOT_INFO slot;
        ASSERT_EQ(f->C_GetSlotInfo(s, &slot), CKR_OK);
        EXPECT_EQ(slot.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
        CK_TOKEN_INFO info;
        EXPECT_EQ(f->C_GetTokenInfo(s, &info), CKR_TOKEN_NOT_PRESENT);
        // One empty slot is enough. If each slot holds a key, the loop ends without checking
        // anything.
        break;
    }
}

TEST_F(ModuleTest, MechanismsOfEverySlot)
{
    ASSERT_TRUE(Plug("KOGM0003", kGmHid));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> slots = Slots(CK_TRUE);
    ASSERT_EQ(slots.size(), 1u);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetMechanismList(slots[0], nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 63u);
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    // One less than the 63 needed. The vector really has room for 63, so only the stated count is
    // short.
    CK_ULONG shortCount = 62;
    EXPECT_EQ(f->C_GetMechanismList(slots[0], mechs.data(), &shortCount), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortCount, 63u);
    ASSERT_EQ(f->C_GetMechanismList(slots[0], mechs.data(), &n), CKR_OK);
    for (CK_MECHANISM_TYPE m : mechs) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(f->C_GetMechanismInfo(slots[0], m, &info), CKR_OK) << m;
        EXPECT_TRUE(info.flags & CKF_HW) << m;
    }
    CK_MECHANISM_INFO info;
    ASSERT_EQ(f->C_GetMechanismInfo(slots[0], CKM_SHA_1, &info), CKR_OK);
    // Compared whole, unlike in the loop above, which only asks for CKF_HW: an additional flag
    // fails here.
    EXPECT_EQ(info.flags, 0x401u);
}

// Fresh processes whose threads all make their first listing at once, a few
// processes at a time on the same keys: every process ends, each of its
// threads listing both keys and reading their token information.
TEST_F(ModuleTest, ThreadsFirstListingsInFreshProcessesEnd)
{
    ASSERT_TRUE(Plug("KOFAT0004", kFatHid));
    ASSERT_TRUE(Plug("KOGM0005", kGmCcid));
    constexpr int kProcesses = 30, kAtOnce = 3;
    const char *argv[] = {KO_FIRST_LISTERS, KO_TEST_MODULE, "32", "2", nullptr};
    // Ten rounds of three. Failures are looked at between rounds, so a bad round ends the test
    // before the next one starts.
    for (int started = 0; started < kProcesses && !HasFailure(); started += kAtOnce) {
        std::vector<std::pair<pid_t, int>> running;
        for (int i = 0; i < kAtOnce; ++i) {
            int out[2];
            ASSERT_EQ(pipe(out), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // The child's standard output becomes the pipe, and its copy of the read end is
            // closed.
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            pid_t pid = 0;
            const int spawned = posix_spawn(&pid, KO_FIRST_LISTERS, &actions, nullptr,
                                            const_cast<char **>(argv), environ);
            posix_spawn_file_actions_destroy(&actions);
            // The parent must drop its write end, or reading would never reach the end of the
            // output. Doing it before the next spawn also keeps later children from inheriting it.
            close(out[1]);
            // No process exists to wait for, so nothing is added to running. The failure is not
            // fatal, which lets the processes already started still be reaped below.
            if (spawned != 0) {
                close(out[0]);
                ADD_FAILURE() << "first_listers did not start";
                continue;
            }
            running.emplace_back(pid, out[0]);
        }
        // Reading begins only after the whole round has been started, so that its processes
        // overlap.
        for (const auto &[pid, out] : running) {
            std::string said;
            int status = 0;
            // The bound only turns a hang into a failure, with the stacks.
            const bool hung =
                kotest::ReadReportAndReap(pid, out, std::chrono::seconds(120), said, status);
            EXPECT_FALSE(hung) << "process " << started << ": its stacks are above";
            EXPECT_EQ(said, "");
            // A hang has already been reported above and is not counted again here. The exit code
            // means something only after a normal exit, hence WIFEXITED first; death by a signal
            // fails.
            EXPECT_TRUE(hung || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        }
    }
}

} // namespace
