// Slot, token and mechanism queries with their two-call forms, slot events,
// and a key pulled out while its sessions are open.
#include <atomic>
#include <thread>

#include "crypto/mech_table.h"
#include "p11_fixture.h"
#include "session/sess_session.h"

namespace {

using p11test::P11Test;

// Only the slot, type and serial are set; other fields keep the defaults of fake::Key, so a test
// can still change them before Start. The serial ends in the slot number: KeyIn(5) gives FAKE0005.
fake::Key KeyIn(u32 slot, u32 type = 1)
{
    fake::Key k;
    k.slot = slot;
    k.tokenType = type;
    k.serial = "FAKE000" + std::to_string(slot);
    return k;
}

TEST_F(P11Test, SlotListTwoCallForm)
{
    fake::Key absent = KeyIn(5);
    absent.present = false;
    // Slot 5 holds no key and still counts as a slot, which is why the full list has three entries
    // and the list with tokens has two.
    Start({KeyIn(1), KeyIn(2), absent});
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    std::vector<CK_SLOT_ID> slots(n);
    // Room for two when three are needed. The call must fail and write 3 back into the count, so
    // that a caller can size its buffer and try again.
    CK_ULONG shortCount = n - 1;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, slots.data(), &shortCount), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortCount, n);
    ASSERT_EQ(C_GetSlotList(CK_FALSE, slots.data(), &n), CKR_OK);
    EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{1, 2, 5}));
    // With tokens only.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    // The vector still has three elements from the call before, while n gives the room as 2. Just
    // the first two are compared, because the third is a leftover.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slots.begin(), slots.begin() + 2),
              (std::vector<CK_SLOT_ID>{1, 2}));
}

TEST_F(P11Test, SlotInfoWithAndWithoutToken)
{
    fake::Key absent = KeyIn(2);
    absent.present = false;
    Start({KeyIn(1), absent});
    CK_SLOT_INFO info;
    // Slot ids start at 1, and 32 is the highest that these tests use. 0 and 33 lie just outside
    // that range.
    for (CK_SLOT_ID bad : {0ul, 33ul})
        EXPECT_EQ(C_GetSlotInfo(bad, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    // The field is padded with blanks and has no terminating NUL, so the string is built with an
    // explicit length. The text has 14 characters, and 50 blanks fill the 64.
    EXPECT_EQ(std::string((char *)info.slotDescription, 64),
              "Vorelin USBKey" + std::string(50, ' '));
    EXPECT_EQ(std::string((char *)info.manufacturerID, 32), "Vorelin" + std::string(25, ' '));
    // Both parts are unsigned bytes, added as int, so a sum of 0 proves that both are 0.
    EXPECT_EQ(info.hardwareVersion.major + info.hardwareVersion.minor, 0);
    ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    CK_TOKEN_INFO token;
    // An empty slot can describe itself but not a token: C_GetSlotInfo succeeds on slot 2 while
    // this call is refused.
    EXPECT_EQ(C_GetTokenInfo(2, &token), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(P11Test, TokenInfoFromTheTokenRecord)
{
    fake::Key key = KeyIn(1);
    key.label = "My Label";
    key.serial = "SN-1234";
    key.flags = 0x400 | CKF_USER_PIN_TO_BE_CHANGED;
    Start({key});
    CK_TOKEN_INFO info;
    EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_SLOT_ID_INVALID);
    // One session of each sort makes the two counts differ: two sessions open, one of them
    // read/write. Swapped counters would show.
    const CK_SESSION_HANDLE rw = Open(1), ro = Open(1, CKF_SERIAL_SESSION);
    (void)rw;
    (void)ro;
    ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string((char *)info.label, 32), "My Label" + std::string(24, ' '));
    EXPECT_EQ(std::string((char *)info.serialNumber, 16), "SN-1234" + std::string(9, ' '));
    EXPECT_EQ(std::string((char *)info.manufacturerID, 32), "Vorelin" + std::string(25, ' '));
    // The model field is 16 bytes wide, so the comparison stops there. It holds the same
    // seven-letter name followed by nine blanks.
    EXPECT_EQ(memcmp(info.model, info.manufacturerID, 16), 0);
    EXPECT_EQ(info.flags, 0x400u | CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(info.ulMaxSessionCount, 0xFFFFu);
    EXPECT_EQ(info.ulMaxRwSessionCount, 0xFFFFu);
    EXPECT_EQ(info.ulSessionCount, 2u);
    EXPECT_EQ(info.ulRwSessionCount, 1u);
    EXPECT_EQ(info.ulMinPinLen, 6u);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulTotalPublicMemory, 700u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 300u);
    EXPECT_EQ(info.ulFreePublicMemory, 600u);
    EXPECT_EQ(info.ulFreePrivateMemory, 200u);
    EXPECT_EQ(info.hardwareVersion.major, 0);
    EXPECT_EQ(info.hardwareVersion.minor, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 1);
    // The local time as text, a NUL, then blanks.
    const std::string utc((char *)info.utcTime, 16);
    // The string was built with length 16, so it keeps the NUL and what follows. With 14
    // characters of time the NUL is at index 14, and 15 - 14 = 1 blank must come after it.
    const size_t nul = utc.find('\0');
    ASSERT_NE(nul, std::string::npos);
    EXPECT_GT(nul, 0u);
    EXPECT_EQ(utc.substr(nul + 1), std::string(15 - nul, ' '));
}

TEST_F(P11Test, MechanismListTwoCallFormAndInfo)
{
    Start();
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetMechanismList(1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetMechanismList(40, nullptr, &n), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(C_GetMechanismList(1, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 63u);
    std::vector<CK_MECHANISM_TYPE> mechs(63);
    CK_ULONG ten = 10;
    // The room of 10 is refused and replaced by 63. The list call below passes n, which still
    // holds the full count from the query.
    EXPECT_EQ(C_GetMechanismList(1, mechs.data(), &ten), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ten, 63u);
    ASSERT_EQ(C_GetMechanismList(1, mechs.data(), &n), CKR_OK);
    EXPECT_EQ(mechs.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
    // The list may name a type more than once, so an index or a count must not be taken for the
    // number of distinct mechanisms.
    EXPECT_EQ(mechs[21], 0x80000002u);
    EXPECT_EQ(mechs[60], 0x80000002u); // listed twice
    EXPECT_EQ(mechs.back(), CKM_EC_KEY_PAIR_GEN);

    struct Row {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } rows[] = {
        {CKM_SHA_1, 0, 0, 0x401},        {CKM_RSA_PKCS, 1024, 4096, 0x67B01},
        {0x80000002, 16, 16, 0x60301}, // the first row of that type
        {CKM_SM2_SM3, 256, 256, 0x2801}, {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, 0x80001},
    };
    for (const Row &r : rows) {
        // Zeroed for each row, so values left by the row before cannot satisfy the checks.
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(C_GetMechanismInfo(1, r.type, &info), CKR_OK) << r.type;
        EXPECT_EQ(info.ulMinKeySize, r.min);
        EXPECT_EQ(info.ulMaxKeySize, r.max);
        EXPECT_EQ(info.flags, r.flags);
    }
    CK_MECHANISM_INFO info;
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_AES_GCM, &info), CKR_MECHANISM_INVALID);
    // The mechanism is a listed one, so the refusal can come only from the null pointer.
    EXPECT_EQ(C_GetMechanismInfo(1, CKM_SHA_1, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Test, WaitForSlotEventReportsRemovalAndInsertion)
{
    Start({KeyIn(3), KeyIn(32)});
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Keys that were there at the start are no events: nothing is reported until a key is pulled
    // or plugged.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    fake::Pull(3);
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 3u);
    // Reporting an event uses it up, so the same removal is not seen twice.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // A blocking wait sees a key plugged while it waits.
    std::thread plugger([] { fake::Pull(32), fake::Plug(32); });
    // Both changes happen on slot 32, so the slot check below holds whether the removal or the
    // insertion ends the wait.
    ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    plugger.join();
    EXPECT_EQ(slot, 32u);
}

TEST_F(P11Test, FinalizeEndsABlockedWaiter)
{
    Start();
    std::atomic<CK_RV> rv{CKR_OK};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        started = true;
        rv = C_WaitForSlotEvent(0, &slot, nullptr);
    });
    // The flag alone says only that the thread is about to call. The library's own waiter state
    // shows that the wait has begun, and finalizing before that would test something else.
    while (!started || P11WaiterState.load() != P11_WAITER_WAITING)
        std::this_thread::yield();
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    waiter.join();
    // Read after the join, when the result is final. It starts as CKR_OK, so this code must have
    // come from the wait.
    EXPECT_EQ(rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(P11WaiterState.load(), P11_WAITER_NONE);
}

TEST_F(P11Test, CallsRacingFinalizeTouchNoFreedState)
{
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t)
        callers.emplace_back([&] {
            while (!stop) {
                CK_SESSION_HANDLE h = 0;
                // The handle is used only after a successful open, but a finalize can still fall
                // between the calls that follow. Their results are left unchecked for that reason.
                if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) ==
                    CKR_OK) {
                    CK_SESSION_INFO info;
                    C_GetSessionInfo(h, &info);
                    C_Login(h, CKU_USER, p11test::Pin("12345678"), 8);
                    C_CloseSession(h);
                }
            }
        });
    callers.emplace_back([&] {
        while (!stop) {
            CK_SLOT_ID slot;
            C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        }
    });
    for (int round = 0; round < 5; ++round) {
        // Each round ends with the library initialized again, so the callers keep meeting both
        // states and the last round leaves it ready for use.
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    // The callers loop until they see this flag, so it must be set before the joins or these would
    // not return.
    stop = true;
    for (std::thread &t : callers)
        t.join();
}

TEST_F(P11Test, PulledKeyClosesOnlyItsSessions)
{
    Start({KeyIn(1), KeyIn(2)});
    const CK_SESSION_HANDLE a = Open(1), b = Open(1), other = Open(2);
    // The login makes the library cache a PIN, which gives the removal something to clear. Slot 1
    // is entry 0 of the slot table.
    ASSERT_EQ(Login(a, CKU_SO, "87654321"), CKR_OK);
    ASSERT_NE(g_P11SlotTable[0].cachedPin, nullptr);
    fake::Pull(1);
    // The first call on a session of the pulled key finds it gone.
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_DEVICE_REMOVED);
    // The order of the two calls matters. The one on a reports the removal and drops the sessions
    // of slot 1, so b is by now an unknown handle.
    EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(g_P11SlotTable[0].cachedPin, nullptr);
    EXPECT_EQ(g_P11SlotTable[0].sessions, nullptr);
    ASSERT_EQ(C_GetSessionInfo(other, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 2u);
    CK_TOKEN_INFO token;
    EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_ID slot = 0;
    // The removal was already noticed by a session call, yet it stays pending as a slot event
    // until it is fetched.
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);
    // Back in: a new session starts public.
    fake::Plug(1);
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(State(Open(1)), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Test, RemovalSeenByTheSlotListCloses)
{
    Start({KeyIn(5), KeyIn(6)});
    const CK_SESSION_HANDLE h = Open(5), keep = Open(6);
    fake::Pull(5);
    CK_ULONG n = 0;
    // A bare count query is enough to notice the removal. It also closes the sessions, so h then
    // gives an invalid handle and not CKR_DEVICE_REMOVED as a first session call would.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(keep, &info), CKR_OK);
}

} // namespace
