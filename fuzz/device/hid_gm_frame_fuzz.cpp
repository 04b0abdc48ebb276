// GM HID frames from a key: 64-byte reports with sequence numbers, busy and
// poll reports, joined into one answer; every report read is the fuzzer's.
#include "fuzz_input.h"

namespace {

u32 SetReport(u64, u8 *, u16, u32 *)
{
    // The key may refuse a report now and then.
    return (fuzz::g_input->Byte() & 0x0F) == 0x0F ? KO_R_DRV_FEATURE_XFER : 0;
}

u32 GetReport(u64, u8 *buffer, u16 length, u32 *received)
{
    if (fuzz::g_input->Empty())
        return KO_R_DRV_FEATURE_TMO;
    std::vector<u8> r = fuzz::g_input->Chunk(length);
    if (r.empty())
        return KO_R_DRV_FEATURE_XFER;
    memcpy(buffer, r.data(), r.size());
    if (received)
        *received = (u32)r.size();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::g_input = &in;
    fuzz::UseFakeClock();
    const u8 mode = in.Byte();

    BlkHidConnTag conn{};
    conn.m_u4TokenType = KO_TOKEN_GM;
    conn.m_funSetFeature = SetReport;
    conn.m_funGetFeature = GetReport;

    std::vector<u8> apdu;
    const u8 *cmd = nullptr;
    if (mode & 1) {
        apdu = {0xFF, 0xFF, 0xFF, 0xFF};
        const u32 ms = in.Be16();
        apdu.insert(apdu.end(), (const u8 *)&ms, (const u8 *)&ms + 4);
        cmd = apdu.data();
    } else if (!(mode & 2)) {
        apdu = in.Chunk(200);
        if (apdu.size() < 4)
            apdu.resize(4);
        cmd = apdu.data();
    }
    std::vector<u8> response((mode & 4) ? 16 : KO_GM_MAX_MESSAGE);
    u32 len = (u32)response.size();
    HidFeatureGMCos(&conn, KO_ENC_PLAIN, cmd, (u32)apdu.size(),
                    (mode & 8) ? nullptr : response.data(), &len);
    fuzz::g_input = nullptr;
    return 0;
}
