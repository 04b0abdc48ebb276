// What DrvGetApduLimits says one exchange carries, checked against the real
// framing on the simulated key: on every transport, plain and under secure
// messaging (SM4 and 3DES blocks), the longest APDU it names goes through
// and one byte more does not; the longest answer it names comes back and
// one byte more does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_internal.h"
#include "drv_sim_fixture.h"

namespace {

using Bytes = std::vector<u8>;

struct LimitCase {
    const char *name;
    u16 pid;
    const char *options;
    u32 encType;
    bool answerBeyond; // an answer one byte longer can be asked of the card
};

class ApduLimits : public drvsim::DriverSimTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    u32 Send(const Bytes &apdu, Bytes *out)
    {
        out->assign(70000, 0);
        u32 len = (u32)out->size();
        const u32 r =
            DrvSendApdu(1, GetParam().encType, apdu.data(), (u32)apdu.size(), out->data(), &len);
        out->resize(r ? 0 : len);
        return r;
    }
    // The test card OS: 80 EE 00 echoes its data; 80 EE 03 answers n bytes.
    static Bytes Echo(u32 n)
    {
        Bytes a = {0x80, 0xEE, 0x00, 0x00, 0x00, (u8)(n >> 8), (u8)n};
        for (u32 i = 0; i < n; ++i)
            a.push_back((u8)(i * 5 + 1));
        return a;
    }
    static Bytes AnswerOf(u32 n)
    {
        return {0x80, 0xEE, 0x03, 0x00, 0x04, (u8)(n >> 24), (u8)(n >> 16), (u8)(n >> 8), (u8)n};
    }
};

TEST_P(ApduLimits, LongestApduAndAnswerGoThroughAndNoLonger)
{
    const LimitCase &c = GetParam();
    ASSERT_TRUE(ctl().Plug("K1", c.pid, c.options));
    const BlkDrvInitParamTag param = drvsim::EveryKey(0x5C);
    ASSERT_EQ(0u, DrvInit(&param));
    started = true;
    ASSERT_EQ(1u, Inserted().size());

    u32 maxApdu = 0, maxAnswer = 0;
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGetApduLimits(1, KO_ENC_HID_CIPHER, &maxApdu, &maxAnswer));
    ASSERT_EQ(0u, DrvGetApduLimits(1, c.encType, &maxApdu, &maxAnswer));
    ASSERT_GT(maxApdu, 7u + 256u);

    Bytes out;
    const Bytes longest = Echo(maxApdu - 7);
    ASSERT_EQ(0u, Send(longest, &out));
    EXPECT_EQ(Bytes(longest.begin() + 7, longest.end()), out);
    EXPECT_NE(0u, Send(Echo(maxApdu - 6), &out));

    ASSERT_EQ(0u, Send(AnswerOf(maxAnswer), &out));
    ASSERT_EQ(maxAnswer, out.size());
    for (u32 i = 0; i < maxAnswer; ++i)
        ASSERT_EQ((u8)i, out[i]) << i;
    if (c.answerBeyond) {
        EXPECT_NE(0u, Send(AnswerOf(maxAnswer + 1), &out));
    }
}

const LimitCase kCases[] = {
    // The key splits a long answer on the vendor frame: the plain path joins
    // up to what an extended Le states, all the card OS gives.
    {"vendor_hid_plain", 0xC025, "", KO_ENC_PLAIN, false},
    {"vendor_hid_sm2", 0xC025, "", KO_ENC_SM_SM2, true},
    {"vendor_hid_3des", 0xC025, "", KO_ENC_SM_RSA_V3, true},
    {"gm_hid_plain", 0xC101, "", KO_ENC_PLAIN, true},
    {"gm_hid_sm2", 0xC101, "", KO_ENC_SM_SM2, true},
    {"ccid_plain", 0x8025, "ifaces=ccid", KO_ENC_PLAIN, true},
    {"ccid_sm2", 0x8025, "ifaces=ccid", KO_ENC_SM_SM2, true},
    {"ccid_3des", 0x8025, "ifaces=ccid", KO_ENC_SM_RSA_V2, true},
};
INSTANTIATE_TEST_SUITE_P(Transports, ApduLimits, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

class ApduLimitsRefused : public ApduLimits {};

TEST_F(ApduLimitsRefused, WithoutDriverKeyOrBuffer)
{
    BlkDrvInitParamTag param{};
    param.m_u4ProductId = 0x5C000000u | ((u32)getpid() & 0xFFFFFF);
    param.m_u4TypeMask = 0x3;
    u32 a = 0, b = 0;
    EXPECT_EQ(KO_R_DRV_NOT_STARTED, DrvGetApduLimits(1, KO_ENC_PLAIN, &a, &b));
    ASSERT_EQ(0u, DrvInit(&param));
    started = true;
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvGetApduLimits(1, KO_ENC_PLAIN, &a, &b));
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvGetApduLimits(0, KO_ENC_PLAIN, &a, &b));
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGetApduLimits(1, KO_ENC_PLAIN, nullptr, &b));
}

} // namespace
