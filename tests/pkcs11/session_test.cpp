// Sessions and login: handles, the login rules of read-only and read/write
// sessions, wrong PINs, the cached SO PIN and the PIN changes.
#include <stdlib.h>

#include "p11_fixture.h"
#include "session/sess_session.h"

namespace {

using p11test::P11Test;
using p11test::Pin;

// PKCS #11 requires the serial flag on every open, so a read-only session is the serial flag
// alone.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Reaches the library's own session record, so that a test can set an operation active without
// starting one. The result of SessFind is dropped, so pass only handles of open sessions.
P11Session *SessionOf(CK_SESSION_HANDLE h)
{
    P11Session *s = nullptr;
    SessFind(h, nullptr, nullptr, &s);
    return s;
}

// The bits above the low 16 hold the slot number minus 1 and the low 16 count the sessions: the
// first session of slot 3 is 2 * 0x10000 + 1 = 0x20001.
TEST_F(P11Test, SessionHandlesCarryTheSlotAndCountUp)
{
    fake::Key third;
    third.slot = 3;
    Start({fake::Key{}, third});
    const CK_SESSION_HANDLE a = Open(1), b = Open(1), c = Open(1);
    EXPECT_EQ(a, 0x1u);
    EXPECT_EQ(Open(3), 0x20001u);
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    EXPECT_EQ(Open(1), 0x4u); // the largest + 1, not the hole
    // In order: number 0 in slot 1, number 0 in slot 2, a handle that works out to slot 33, a
    // number not yet given out, and the session closed above.
    for (CK_SESSION_HANDLE bad : {0x0ul, 0x10000ul, 0x200001ul, 0x5ul, b}) {
        CK_SESSION_INFO info;
        EXPECT_EQ(C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID) << bad;
    }
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(0, kRW, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_OpenSession(33, kRW, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_OpenSession(1, kRW, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    (void)c;
}

// The next number is the largest plus 1 until 0xFFFE is in use; then the first gap between open
// numbers is taken, so 1, 2, 4 and 0xFFFE give 3. With only 0xFFFD and 0xFFFE open there is no gap
// between them and the count is reported as exhausted.
TEST(SessNewHandle, NumbersRunOutIntoTheFirstHole)
{
    struct Case {
        std::vector<u64> open;
        CK_RV rv;
        u64 next;
    } cases[] = {
        {{}, CKR_OK, 1},
        {{1, 2, 3}, CKR_OK, 4},
        {{1, 0xFFFE}, CKR_OK, 2},
        {{1, 2, 4, 0xFFFE}, CKR_OK, 3},
        {{0xFFFD, 0xFFFE}, CKR_SESSION_COUNT, 0},
    };
    for (const Case &c : cases) {
        P11SlotEntry entry{};
        std::vector<P11Session *> made;
        for (u64 n : c.open) {
            // Zeroed memory leaves all operations of the session inactive. The test doesn't free
            // it: SessAdd hands it to the entry, and SessCloseAll empties the entry at the end of
            // the case.
            auto *s = static_cast<P11Session *>(calloc(1, sizeof(P11Session)));
            s->handle = n;
            ASSERT_EQ(SessAdd(&entry, s), CKR_OK);
        }
        u64 next = 0;
        EXPECT_EQ(SessNewHandle(&entry, &next), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(next, c.next);
        }
        SessCloseAll(&entry);
    }
}

// The login belongs to the slot and not to the session that made it: ro logs in, rw and the
// sessions opened later follow, and a logout through rw takes ro back too.
TEST_F(P11Test, LoginMovesEverySessionOfTheSlot)
{
    Start();
    const CK_SESSION_HANDLE ro = Open(1, kRO), rw = Open(1, kRW);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(ro, CKU_USER, "12345678"), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(State(Open(1, kRW)), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(State(Open(1, kRO)), CKS_RO_USER_FUNCTIONS);
    // The two refusals differ by who is logged in: the same user type again, or the other one.
    EXPECT_EQ(Login(rw, CKU_USER, "12345678"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(rw, CKU_SO, "87654321"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Test, SecurityOfficerNeedsReadWriteSessions)
{
    Start();
    const CK_SESSION_HANDLE ro = Open(1, kRO), rw = Open(1, kRW);
    // PKCS #11 has no read-only state for the security officer, so the rule is kept from both
    // sides: an open read-only session blocks this login, and the login later blocks opening one.
    EXPECT_EQ(Login(rw, CKU_SO, "87654321"), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, "87654321"), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(1, kRO, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(State(Open(1, kRW)), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_SO, "87654321"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(rw, CKU_USER, "12345678"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
}

TEST_F(P11Test, LoginArgumentsAndActiveOperations)
{
    Start();
    const CK_SESSION_HANDLE h = Open();
    // 33 is one character over the longest PIN taken; C_SetPIN answers the same length with
    // CKR_ARGUMENTS_BAD instead.
    EXPECT_EQ(Login(h, CKU_USER, std::string(33, '1')), CKR_PIN_INVALID);
    EXPECT_EQ(Login(h, CKU_CONTEXT_SPECIFIC, "12345678"), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(Login(0x99, CKU_USER, "12345678"), CKR_SESSION_HANDLE_INVALID);
    // The PIN is right, so the refusal can come only from the running operation; the same login
    // succeeds once the flag is cleared.
    SessionOf(h)->find.active = 1; // a search runs in this session
    EXPECT_EQ(Login(h, CKU_USER, "12345678"), CKR_FUNCTION_FAILED);
    SessionOf(h)->find.active = 0;
    ASSERT_EQ(Login(h, CKU_USER, "12345678"), CKR_OK);
    SessionOf(h)->sign.active = 1;
    EXPECT_EQ(C_Logout(h), CKR_FUNCTION_FAILED);
    SessionOf(h)->sign.active = 0;
    EXPECT_EQ(C_Logout(h), CKR_OK);
}

// The third wrong PIN uses up the last try but still answers CKR_PIN_INCORRECT. Only the next
// login reports the lock, and it does so even for the right PIN.
TEST_F(P11Test, WrongPinsCountDownThenTheTokenIsLocked)
{
    fake::Key key;
    key.userMax = key.userLeft = 3;
    Start({key});
    const CK_SESSION_HANDLE h = Open();
    for (u64 left : {2u, 1u, 0u}) {
        EXPECT_EQ(Login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
        CK_SESSION_INFO info{};
        ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        // The tries left sit in the last hex digit of the device error: 0xE06163C2, then
        // 0xE06163C1, then 0xE06163C0.
        EXPECT_EQ(info.ulDeviceError, 0xE06163C0u | left);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    }
    EXPECT_EQ(Login(h, CKU_USER, "12345678"), CKR_PIN_LOCKED);
}

TEST_F(P11Test, TheSoPinIsCachedForInitPinUntilLogout)
{
    Start();
    const CK_SESSION_HANDLE h = Open();
    const std::string so = "87654321", user = "13572468";
    // Nobody is logged in yet, so this also shows the order of the checks: the empty PIN is
    // refused before the login is looked at.
    EXPECT_EQ(C_InitPIN(h, Pin(user), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitPIN(h, Pin(user), user.size()), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h, CKU_SO, so), CKR_OK);
    // Slot 1 is entry 0 of the table. The reference stays valid across the logout, so the checks
    // below look at the same entry.
    P11SlotEntry &entry = g_P11SlotTable[0];
    ASSERT_NE(entry.cachedPin, nullptr);
    EXPECT_EQ(entry.cachedPinLen, 16u); // padded to whole blocks
    EXPECT_EQ(std::string((char *)entry.cachedPin, so.size()).find(so), std::string::npos);
    // C_InitPIN has no parameter for the SO PIN, which is why the login has to leave it in the
    // cache.
    ASSERT_EQ(C_InitPIN(h, Pin(user), user.size()), CKR_OK);
    EXPECT_EQ(fake::KeyAt(1)->userPin, user);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(entry.cachedPin, nullptr);
    EXPECT_EQ(entry.pinKey, nullptr);
    ASSERT_EQ(Login(h, CKU_USER, user), CKR_OK);
    // A user login is not enough: it gets the same answer as no login at all.
    EXPECT_EQ(C_InitPIN(h, Pin(user), user.size()), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(P11Test, ClosingTheLastSessionEndsTheLogin)
{
    Start();
    const CK_SESSION_HANDLE a = Open(), b = Open();
    ASSERT_EQ(Login(a, CKU_SO, "87654321"), CKR_OK);
    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    // The cache is tied to the slot, so it outlives the session that logged in for as long as
    // another one is open.
    EXPECT_NE(g_P11SlotTable[0].cachedPin, nullptr); // b still logged in
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    EXPECT_EQ(g_P11SlotTable[0].cachedPin, nullptr);
    // A read-only open would be refused under an SO login, so its success confirms that the login
    // has ended.
    EXPECT_EQ(State(Open(1, kRO)), CKS_RO_PUBLIC_SESSION);
    ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_CloseAllSessions(33), CKR_SLOT_ID_INVALID);
}

TEST_F(P11Test, SetPinRules)
{
    Start();
    const CK_SESSION_HANDLE ro = Open(1, kRO), rw = Open(1, kRW);
    const std::string old = "12345678", next = "24681357";
    EXPECT_EQ(C_SetPIN(ro, Pin(old), old.size(), Pin(next), next.size()), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(C_SetPIN(rw, Pin(old), 33, Pin(next), next.size()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SetPIN(rw, Pin(old), old.size(), Pin(next), 33), CKR_ARGUMENTS_BAD);
    // The configured user PIN lengths are 6 to 16.
    EXPECT_EQ(C_SetPIN(rw, Pin(old), old.size(), Pin(next), 5), CKR_PIN_LEN_RANGE);
    // Six characters pass the length rule, so this one gets as far as the comparison with the
    // token's PIN.
    EXPECT_EQ(C_SetPIN(rw, Pin("000000"), 6, Pin(next), next.size()), CKR_PIN_INCORRECT);
    // No one is logged in at this point, and it is the user PIN that changes.
    ASSERT_EQ(C_SetPIN(rw, Pin(old), old.size(), Pin(next), next.size()), CKR_OK);
    EXPECT_EQ(fake::KeyAt(1)->userPin, next);
    // Both lengths 0: the change-PIN dialog of the slot service.
    EXPECT_EQ(C_SetPIN(rw, nullptr, 0, nullptr, 0), CKR_CANCEL);
    ASSERT_EQ(fake::S().dialogs.size(), 1u);
    EXPECT_EQ(fake::S().dialogs[0], "change 1");
    // Logged in as SO: the SO PIN changes.
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(rw, CKU_SO, "87654321"), CKR_OK);
    ASSERT_EQ(C_SetPIN(rw, Pin("87654321"), 8, Pin("11223344"), 8), CKR_OK);
    EXPECT_EQ(fake::KeyAt(1)->soPin, "11223344");
}

} // namespace
