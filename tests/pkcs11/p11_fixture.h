// The module in this process over the fake slot service: a fresh fake and
// library state per test, and after every test no slot lock left held.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_slot.h"
#include "global/p11_global.h"
#include "ko/platform_pkcs.h"
#include "ko/pklib.h"

namespace p11test {

inline CK_UTF8CHAR_PTR Pin(const std::string &s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s.data()));
}

class P11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::Reset();
        PlatformPkcsSetHooks(nullptr);
    }
    void TearDown() override
    {
        if (P11IsInitialized()) {
            EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        }
        EXPECT_EQ(fake::LocksHeld(), 0) << "a slot lock was left held";
        EXPECT_EQ(fake::S().badUnlocks, 0) << "a slot lock was released that was not held";
        EXPECT_EQ(fake::S().libRefs, 0) << "the slot service binding outlived C_Finalize";
    }
    // Keys in slots 1.. (FAT unless given), then C_Initialize(NULL).
    void Start(std::vector<fake::Key> keys = {fake::Key{}})
    {
        for (const fake::Key &k : keys)
            fake::AddKey(k);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 1,
                           CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string &pin)
    {
        return C_Login(h, type, Pin(pin), pin.size());
    }
};

} // namespace p11test
