// CCID answers from a reader: message headers, lengths and the chain
// parameter, the 90 60 polling and the status word, over the USB layer with
// a stand-in libusb whose bulk reads are the fuzzer's bytes.
#include "fuzz_input.h"

namespace {

bool StartOnce()
{
    static bool started = [] {
        fuzz::UseFakeClock();
        BlkDrvInitParamTag p{};
        p.m_u4ProductId = 0x7F0CC1D0u;
        p.m_u4TypeMask = KO_DRV_TYPE_CCID;
        p.m_ccidInclude.m_u4Count = 1;
        p.m_ccidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
        return DrvInit(&p) == 0;
    }();
    return started;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!StartOnce())
        return 0;
    fuzz::Input in(data, size);
    fuzz::g_input = &in;
    fuzz::UseFakeClock();
    const u8 mode = in.Byte();

    void *conn = nullptr;
    if (CcidConnect(fuzz::kCcidPath, KO_TOKEN_FAT, &conn) == 0) {
        std::vector<u8> apdu;
        const u8 *cmd = nullptr;
        if (mode & 1) {
            apdu = {0xFF, 0xFF, 0xFF, 0xFF};
            const u32 ms = in.Be16();
            apdu.insert(apdu.end(), (const u8 *)&ms, (const u8 *)&ms + 4);
            cmd = apdu.data();
        } else if (!(mode & 2)) {
            apdu = in.Chunk(400);
            if (apdu.size() < 4)
                apdu.resize(4);
            cmd = apdu.data();
        }
        std::vector<u8> response((mode & 4) ? 16 : KO_DRV_RECV_SIZE);
        u32 len = (u32)response.size();
        CcidTransmit(conn, KO_ENC_PLAIN, cmd, (u32)apdu.size(),
                     (mode & 8) ? nullptr : response.data(), &len);
        CcidDisconnect(conn);
    }
    fuzz::g_input = nullptr;
    return 0;
}
