// The protected answer path: a key that knows the session key and answers
// arbitrary plaintext (its padding count, data and status word) enciphered
// under it, in one part or in follow-up parts; refusals, lost sessions and
// the renegotiation that follows them.
#include "fake_transport.h"

namespace {

const u8 kKey[16] = {0x03, 0x14, 0x25, 0x36, 0x47, 0x58, 0x69, 0x7A,
                     0x8B, 0x9C, 0xAD, 0xBE, 0xCF, 0xD0, 0xE1, 0xF2};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz::StartDriverOnce())
        return 0;
    fuzz::Input in(data, size);
    fuzz::g_input = &in;
    const u8 mode = in.Byte();

    // SM4 (encType 4) or two-key 3DES (encType 2, first RSA form) session.
    const bool sm4 = !(mode & 1);
    const u32 encType = sm4 ? KO_ENC_SM_SM2 : KO_ENC_SM_RSA_V2;
    fuzz::g_session.alg = (mode & 2) ? 0 : (sm4 ? 0x400u : 2u); // 0: raw ciphertext
    memcpy(fuzz::g_session.key, kKey, 16);
    BlkDrvSlotTag *slot = nullptr;
    DrvGetSlot(1, &slot, nullptr);
    slot->m_sm.m_u4SessionId = 0x0A0B0C0D;
    memcpy(slot->m_sm.m_u1SessionKey, kKey, 16);
    slot->m_sm.m_u4SessionAlg = sm4 ? 0x400u : 2u;
    drv::SmSetValid(slot);

    BlkDrvDevInfoTag *dev = DrvGetDevInfo(0);
    if (mode & 4)
        __atomic_or_fetch(&dev->m_u4Flags, KO_DRV_FLAG_ENVELOPE, __ATOMIC_SEQ_CST);
    else
        __atomic_and_fetch(&dev->m_u4Flags, ~KO_DRV_FLAG_ENVELOPE, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&dev->m_u4Flags, KO_DRV_FLAG_PRESENT, __ATOMIC_SEQ_CST);

    std::vector<u8> apdu = in.Chunk(600);
    if (apdu.size() < 4)
        apdu.resize(4);
    const u32 cap = (mode & 8) ? in.Be16() : 65536;
    std::vector<u8> response(cap);
    u32 len = cap;
    DrvSendApdu(1, encType, apdu.data(), (u32)apdu.size(), (mode & 16) ? nullptr : response.data(),
                &len);
    fuzz::g_input = nullptr;
    return 0;
}
