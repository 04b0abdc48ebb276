// Vendor HID frames from a key: one reply frame decoded on its own, then a
// whole exchange (status polling, GET RESPONSE, plain or enciphered reply)
// over feature reports that answer with the fuzzer's bytes.
#include "fuzz_input.h"
#include "ko/cipher.h"

namespace {

u32 SetReport(u64, u8 *, u16, u32 *) { return 0; }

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

const u8 kSessionKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                            0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::g_input = &in;
    fuzz::UseFakeClock();
    const u8 mode = in.Byte();

    // A transport session already agreed (no key exchange: it would make an
    // RSA key for every input).
    BlkHidConnTag conn{};
    conn.m_u4TokenType = KO_TOKEN_FAT;
    conn.m_u4SessionId = 0x04030201;
    memcpy(conn.m_u1SessionKey, kSessionKey, 16);
    conn.m_funSetFeature = SetReport;
    conn.m_funGetFeature = GetReport;

    // One frame decoded on its own, into a buffer of a chosen capacity.
    {
        std::vector<u8> frame = in.Chunk(KO_HID_FRAME_SIZE);
        std::vector<u8> out(in.Byte());
        u32 len = (u32)out.size();
        HidOrvexFrameParse(&conn, (mode & 1) ? out.data() : nullptr, &len, frame.data(),
                           (u32)frame.size());
    }

    // A whole exchange.
    std::vector<u8> apdu;
    const u8 *cmd = nullptr;
    if (mode & 2) {
        apdu = {0xFF, 0xFF, 0xFF, 0xFF};
        const u32 ms = in.Be16();
        apdu.insert(apdu.end(), (const u8 *)&ms, (const u8 *)&ms + 4);
        cmd = apdu.data();
    } else if (!(mode & 4)) {
        apdu = in.Chunk(300);
        if (apdu.size() < 4)
            apdu.resize(4);
        cmd = apdu.data();
    }
    const u32 encType = (mode & 8) ? KO_ENC_HID_CIPHER : KO_ENC_PLAIN;
    std::vector<u8> response((mode & 16) ? 16 : KO_DRV_RECV_SIZE);
    u32 len = (u32)response.size();
    HidCommandOrvexCos(&conn, encType, cmd, (u32)apdu.size(),
                       (mode & 32) ? nullptr : response.data(), &len);
    fuzz::g_input = nullptr;
    return 0;
}
