// The plain answer path: a key's answers with 6A A6 and 61 xx follow-ups,
// envelopes for extended-length commands, transport failures on the way,
// the caller's capacity, and the one retry after a lost session.
#include "fake_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz::StartDriverOnce())
        return 0;
    fuzz::Input in(data, size);
    fuzz::g_input = &in;
    fuzz::g_session.alg = 0;
    const u8 mode = in.Byte();

    BlkDrvDevInfoTag *dev = DrvGetDevInfo(0);
    if (mode & 1)
        __atomic_or_fetch(&dev->m_u4Flags, KO_DRV_FLAG_ENVELOPE, __ATOMIC_SEQ_CST);
    else
        __atomic_and_fetch(&dev->m_u4Flags, ~KO_DRV_FLAG_ENVELOPE, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&dev->m_u4Flags, KO_DRV_FLAG_PRESENT, __ATOMIC_SEQ_CST);

    std::vector<u8> apdu;
    if (mode & 2) {
        apdu = {0xFF, 0xFF, 0xFF, 0xFF};
        const u32 ms = in.Be16();
        apdu.insert(apdu.end(), (const u8 *)&ms, (const u8 *)&ms + 4);
    } else if (mode & 4) {
        // An extended-length command long enough for several envelopes.
        apdu.assign(7 + 300 + (in.Byte() << 2), 0x5A);
        apdu[4] = 0;
    } else {
        apdu = in.Chunk(300);
        if (apdu.size() < 4)
            apdu.resize(4);
    }
    const u32 cap = (mode & 8) ? in.Be16() : 65536;
    std::vector<u8> response(cap);
    u32 len = cap;
    DrvSendApdu(1, (mode & 16) ? KO_ENC_HID_CIPHER : KO_ENC_PLAIN, apdu.data(), (u32)apdu.size(),
                (mode & 32) ? nullptr : response.data(), &len);
    fuzz::g_input = nullptr;
    return 0;
}
