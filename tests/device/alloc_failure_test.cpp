// An allocation that fails inside a driver entry gives a result code: no
// exception reaches the C caller, whose process lives on. This test binary
// replaces operator new so that the n-th allocation of a call can fail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "../common/failing_new.h"

namespace {

using Bytes = std::vector<u8>;

// Fails each allocation of a call in turn, until the call needs no more.
template <class F>
void EachAllocationFails(const char *what, u32 okResult, F call)
{
    int failures = 0;
    for (long n = 0; n < 10000; ++n) {
        g_failed = false;
        g_allocsLeft = n;
        const u32 r = call();
        g_allocsLeft = -1;
        if (!g_failed) {
            EXPECT_EQ(okResult, r) << what;
            EXPECT_GT(failures, 0) << what << ": nothing was allocated";
            return;
        }
        ++failures;
        if (r != okResult) {
            EXPECT_TRUE(r == KO_R_NO_MEMORY || r == KO_R_DRV_NO_MEMORY)
                << what << ", allocation " << n << ": " << std::hex << r;
        }
    }
    ADD_FAILURE() << what << ": the call never got through";
}

u32 EchoTransmit(void *, u32, const u8 *, u32, u8 *resp, u32 *respLen)
{
    resp[0] = 0x42;
    *respLen = 1;
    return 0;
}

TEST(AllocationFailure, PlainPathWithEnvelopes)
{
    BlkDrvParamCtxTag ctx{EchoTransmit, 1, (void *)1, 0};
    Bytes apdu(300, 0x33);
    apdu[4] = 0; // extended length: goes in envelopes
    EachAllocationFails("ParamSendApdu", 0, [&] {
        u8 out[8];
        u32 len = sizeof out;
        const u32 r = ParamSendApdu(&ctx, apdu.data(), (u32)apdu.size(), out, &len);
        if (r != 0) {
            EXPECT_EQ(0u, len) << "a failure hands back no length";
        }
        return r;
    });
}

u32 NoFeature(u64, u8 *, u16, u32 *) { return 0; }
u32 ApduReply(u64, u8 *buffer, u16, u32 *received)
{
    // Type 4 reply 01 90 00 in an 8-byte frame.
    const u8 frame[8] = {1, 2, 4, 0x01, 0x90, 0x00, 0, 0};
    memcpy(buffer, frame, sizeof frame);
    *received = sizeof frame;
    return 0;
}

TEST(AllocationFailure, VendorHidCommand)
{
    BlkHidConnTag conn{};
    conn.m_u4TokenType = 1;
    conn.m_funSetFeature = NoFeature;
    conn.m_funGetFeature = ApduReply;
    Bytes apdu = {0x80, 0x10, 0, 0};
    EachAllocationFails("HidCommandOrvexCos", 0, [&] {
        u8 out[8];
        u32 len = sizeof out;
        const u32 r = HidCommandOrvexCos(&conn, 0, apdu.data(), (u32)apdu.size(), out, &len);
        if (r != 0) {
            EXPECT_EQ(0u, len) << "a failure hands back no length";
        }
        return r;
    });
}

// The driver over a transport that answers at once.
u32 Ok() { return 0; }
u32 OkConn(void *) { return 0; }
u32 Listed(PFN_DrvInsert insert)
{
    insert("USB#Vid_2f3c&Pid_c025_BusNum_01_Address_07_Clase=03,Interface=00", nullptr, 0x2F3CC025u,
           1);
    return 0;
}
u32 MakeConn(const char *, u32, void **conn)
{
    *conn = (void *)0x10;
    return 0;
}
u32 NoAtr(void *, u8 *, u32 *len)
{
    *len = 0;
    return 0;
}
const BlkDrvTypeOpsTag kOps = {Ok, Ok, Listed, MakeConn, OkConn, OkConn, EchoTransmit, NoAtr};

TEST(AllocationFailure, DriverEntries)
{
    drv::SetTypeOpsOverride(1, &kOps);
    BlkDrvInitParamTag p{};
    p.m_u4ProductId = 0x7D000000u | ((u32)getpid() & 0xFFFFFF);
    p.m_u4TypeMask = 1;
    p.m_hidInclude.m_u4Count = 1;
    p.m_hidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
    ASSERT_EQ(0u, DrvInit(&p));
    auto poll = [] {
        u32 rem[32], ins[32], nr = 32, ni = 32;
        return DrvPollSlotEvent(rem, &nr, ins, &ni);
    };
    // The key is placed first; later polls list the devices again.
    ASSERT_EQ(0u, poll());
    u32 list[32], n = 0;
    ASSERT_EQ(0u, DrvGetSlotList(1, list, &n));
    ASSERT_EQ(1u, n);
    EachAllocationFails("DrvPollSlotEvent", 0, poll);
    Bytes apdu = {0x00, 0xB0, 0, 0};
    EachAllocationFails("DrvSendApdu", 0, [&] {
        u8 out[8];
        u32 len = sizeof out;
        const u32 r = DrvSendApdu(1, 0, apdu.data(), (u32)apdu.size(), out, &len);
        if (r != 0) {
            EXPECT_EQ(0u, len) << "a failure hands back no length";
        }
        return r;
    });
    // Secure messaging over an agreed session; the one-byte answer is not
    // whole cipher blocks.
    BlkDrvSlotTag *slot = nullptr;
    ASSERT_EQ(0u, DrvGetSlot(1, &slot, nullptr));
    slot->m_sm.m_u4SessionId = 0x01020304;
    memset(slot->m_sm.m_u1SessionKey, 0x5C, 16);
    slot->m_sm.m_u4SessionAlg = 0x400;
    drv::SmSetValid(slot);
    EachAllocationFails("DrvSendApdu protected", KO_R_SM_NOT_BLOCKS, [&] {
        u8 out[8];
        u32 len = sizeof out;
        const u32 r = DrvSendApdu(1, KO_ENC_SM_SM2, apdu.data(), (u32)apdu.size(), out, &len);
        EXPECT_EQ(0u, len) << "a failure hands back no length";
        return r;
    });
    EXPECT_EQ(0u, DrvFinal());
    drv::SetTypeOpsOverride(1, nullptr);
}

} // namespace
