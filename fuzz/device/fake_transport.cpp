// The fake transport of the plain and protected answer targets.
#include "fake_transport.h"

#include "ko/cipher.h"

namespace fuzz {

// The target sets this before it sends a command and Transmit reads it for each answer, so a value
// stays in force until it is overwritten.
Session g_session;

namespace {

// Picked by the low three bits of a failing kind byte, so 0x83 gives KO_R_DRV_NOT_CONNECTED; the
// mask 7 relies on there being eight entries.
const u32 kFailures[8] = {KO_R_DRV_FEATURE_XFER,  KO_R_DRV_FEATURE_TMO,  KO_R_CARD_MALFORMED,
                          KO_R_DRV_NOT_CONNECTED, KO_R_BUFFER_TOO_SMALL, KO_R_DRV_TRANSPORT,
                          KO_R_CARD_BUSY_TIMEOUT, KO_R_CARD_SESSION_LOST};

u32 Ok() { return 0; }
u32 OkConn(void *) { return 0; }
u32 Listed(PFN_DrvInsert insert)
{
    insert("USB#Vid_2f3c&Pid_c025_BusNum_01_Address_09_Clase=03,Interface=00", nullptr, 0x2F3CC025u,
           KO_DRV_TYPE_HID);
    return 0;
}
// The handle only has to be non-null: the operations here ignore it and never dereference it.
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

// Answers to this command stay as the fuzzer wrote them even while a session is set.
bool IsNegotiation(const u8 *apdu, u32 len)
{
    return len >= 4 && apdu[0] == 0x80 && apdu[1] == 0x33 && apdu[2] == 0x4B && apdu[3] == 0x4E;
}

u32 Transmit(void *, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    // The capacity is read before the length is zeroed, so a failure leaves the caller with no
    // answer bytes.
    const u32 cap = *respLen;
    *respLen = 0;
    if (!g_input || g_input->Empty())
        return KO_R_DRV_FEATURE_XFER;
    std::vector<u8> c = g_input->Chunk(KO_DRV_RECV_SIZE + 3);
    const u8 kind = c.empty() ? 0x80 : c[0];
    if (kind & 0x80)
        return kFailures[kind & 7];
    // A chunk under three bytes has no full status word and counts as 9000 with no data.
    const u16 sw = c.size() >= 3 ? (u16)(c[1] << 8 | c[2]) : 0x9000;
    std::vector<u8> body(c.size() > 3 ? c.begin() + 3 : c.end(), c.end());
    if (g_session.alg && !IsNegotiation(apdu, len) && !body.empty()) {
        const size_t b = g_session.alg == 0x400 ? 16 : 8;
        // Whole blocks are needed for ECB, so 20 bytes become 32 under 0x400 and 24 otherwise.
        body.resize((body.size() + b - 1) / b * b, 0);
        u32 n = (u32)body.size();
        KoSymmEncEcb(g_session.alg, g_session.key, body.data(), n, body.data(), &n);
    }
    if (body.size() > cap)
        body.resize(cap);
    if (!body.empty())
        memcpy(resp, body.data(), body.size());
    *respLen = (u32)body.size();
    return sw == 0x9000 ? 0 : KO_R_CARD(sw);
}

const BlkDrvTypeOpsTag kOps = {Ok, Ok, Listed, MakeConn, OkConn, OkConn, Transmit, NoAtr};

} // namespace

bool StartDriverOnce()
{
    // The static's initialiser runs once per process, so a failed start is remembered and not
    // tried again.
    static bool started = [] {
        UseFakeClock();
        drv::SetTypeOpsOverride(KO_DRV_TYPE_HID, &kOps);
        BlkDrvInitParamTag p{};
        p.m_u4ProductId = 0x7F0F0000u;
        p.m_u4TypeMask = KO_DRV_TYPE_HID;
        p.m_hidInclude.m_u4Count = 1;
        p.m_hidInclude.m_u4Ids[0] = 0xFFFFFFFFu;
        if (DrvInit(&p) != 0)
            return false;
        u32 rem[32], ins[32], nr = 32, ni = 32;
        return DrvPollSlotEvent(rem, &nr, ins, &ni) == 0 && ni == 1 && ins[0] == 1;
    }();
    return started;
}

} // namespace fuzz
