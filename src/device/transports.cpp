// The HID and CCID transports: connection objects over the USB layer, each
// exchange opening the device, claiming its interface and closing it again.
#include <vector>

#include "drv_internal.h"

namespace {

const u32 kUnlimited = 0xFFFFFFFFu;

u32 ConnectCommon(u32 devType, const char *path, u64 *key)
{
    if (!path || UsbFindKeyByPath(path, key) != 0)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return 0;
}

u32 UsbInitOp() { return UsbInit(); }
u32 UsbFinalOp()
{
    UsbFinal();
    return 0;
}

u32 EnumerateCommon(u32 devType, PFN_DrvInsert insert)
{
    if (!insert)
        return KO_R_DRV_BAD_ARG;
    std::vector<char> buffer(KO_DRV_SLOT_COUNT * KO_DRV_PATH_SIZE);
    auto paths = reinterpret_cast<char(*)[KO_DRV_PATH_SIZE]>(buffer.data());
    u32 ids[KO_DRV_SLOT_COUNT];
    u8 n = KO_DRV_SLOT_COUNT;
    u32 r = UsbListDevices(devType, paths, ids, &n);
    if (r)
        return r;
    for (u32 i = 0; i < n; ++i)
        if (paths[i][0])
            insert(paths[i], nullptr, ids[i], devType);
    return 0;
}

} // namespace

// ---- HID ----

extern "C" u32 HidEnumerate(PFN_DrvInsert insert)
{
    return EnumerateCommon(KO_DRV_TYPE_HID, insert);
}

extern "C" u32 HidConnect(const char *path, u32 tokenType, void **conn)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    u64 key = 0;
    u32 r = ConnectCommon(KO_DRV_TYPE_HID, path, &key);
    if (r)
        return r;
    void *p = nullptr;
    if (KoMemAlloc(&p, nullptr, sizeof(BlkHidConnTag)) != 0 || !p)
        return KO_FAIL(KO_R_DRV_NO_MEMORY);
    BlkHidConnTag *c = (BlkHidConnTag *)p;
    c->m_u8Key = key;
    c->m_u4TokenType = tokenType;
    c->m_funSetFeature = HidSetFeature;
    c->m_funGetFeature = HidGetFeature;
    *conn = c;
    return 0;
}

extern "C" u32 HidIsPresent(void *conn)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    return UsbIsPresent(((BlkHidConnTag *)conn)->m_u8Key);
}

extern "C" u32 HidDisconnect(void *conn)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    BlkHidConnTag *c = (BlkHidConnTag *)conn;
    u32 r = UsbCheckKey(c->m_u8Key);
    KoMemSafeClear(c, sizeof *c); // holds the transport session key
    KoMemFree(&conn);
    return r;
}

extern "C" u32 HidTransmit(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                           u32 *responseLen)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    BlkHidConnTag *c = (BlkHidConnTag *)conn;
    u32 r = _OpenDevice(c->m_u8Key, KO_DRV_TYPE_HID);
    if (r)
        return KO_FAIL(r);
    if (c->m_u4TokenType == KO_TOKEN_FAT)
        r = HidCommandOrvexCos(c, encType, apdu, apduLen, response, responseLen);
    else
        r = HidFeatureGMCos(c, encType, apdu, apduLen, response, responseLen);
    UsbReleaseDevice(c->m_u8Key);
    return r;
}

extern "C" u32 HidPowerOn(void *conn, u8 *atr, u32 *atrLen)
{
    return HidTransmit(conn, 0, nullptr, 0, atr, atrLen);
}

// ---- CCID ----

extern "C" u32 CcidEnumerate(PFN_DrvInsert insert)
{
    u32 r = EnumerateCommon(KO_DRV_TYPE_CCID, insert);
    if (r)
        DRV_LOGI("u4Result = %08X", r);
    return r;
}

extern "C" u32 CcidConnect(const char *path, u32 tokenType, void **conn)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    u64 key = 0;
    u32 r = ConnectCommon(KO_DRV_TYPE_CCID, path, &key);
    if (r)
        return r;
    void *p = nullptr;
    if (KoMemAlloc(&p, nullptr, sizeof(BlkCcidConnTag)) != 0 || !p)
        return KO_FAIL(KO_R_DRV_NO_MEMORY);
    BlkCcidConnTag *c = (BlkCcidConnTag *)p;
    c->m_u8Key = key;
    c->m_u4TokenType = tokenType;
    *conn = c;
    return 0;
}

extern "C" u32 CcidIsPresent(void *conn)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    return UsbIsPresent(((BlkCcidConnTag *)conn)->m_u8Key);
}

extern "C" u32 CcidDisconnect(void *conn)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    u32 r = UsbCheckKey(((BlkCcidConnTag *)conn)->m_u8Key);
    KoMemFree(&conn);
    return r;
}

extern "C" u32 CcidExchange(u64 key, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                            u32 *responseLen)
{
    if (encType != 0)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    if (response && !responseLen)
        return KO_R_DRV_BAD_ARG;
    // Nothing is delivered until an answer is in.
    const u32 cap = (response && responseLen) ? *responseLen : 0;
    if (responseLen)
        *responseLen = 0;
    auto give = [&](const u8 *src, u32 n) {
        if (responseLen)
            *responseLen = cap;
        return drv::GiveAnswer(src, n, response, responseLen);
    };
    const u32 start = drv::Tick();
    std::vector<u8> answer(KO_DRV_RECV_SIZE);
    u32 got = KO_DRV_RECV_SIZE;
    if (!apdu) {
        u32 r = LibusbPcscSendApdu(key, nullptr, 0, answer.data(), &got);
        if (r)
            return r;
        return give(answer.data(), got);
    }
    static const u8 kPoll[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    u32 limit = kUnlimited;
    const u8 *msg = apdu;
    u32 msgLen = apduLen;
    if (DrvIsWaitCommand(apdu, apduLen, &limit)) {
        msg = kPoll;
        msgLen = sizeof kPoll;
    } else {
        limit = kUnlimited;
    }
    for (;;) {
        got = KO_DRV_RECV_SIZE;
        u32 r = LibusbPcscSendApdu(key, msg, msgLen, answer.data(), &got);
        if (r)
            return r;
        if (got < 2)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        const u32 sw = ((u32)answer[got - 2] << 8) | answer[got - 1];
        if (sw == 0x9060) {
            if (limit != kUnlimited && (u32)(drv::Tick() - start) > limit)
                return KO_FAIL(KO_R_CARD_BUSY_TIMEOUT);
            msg = kPoll;
            msgLen = sizeof kPoll;
            continue;
        }
        // The data before the status word goes to the caller whatever the
        // status word: parts of an answer come with 61 xx or 6A A6.
        u32 g = give(answer.data(), got - 2);
        if (g)
            return g;
        return sw == 0x9000 ? 0 : KO_R_CARD(sw);
    }
}

extern "C" u32 CcidTransmit(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                            u32 *responseLen)
{
    if (!conn)
        return KO_R_DRV_BAD_ARG;
    BlkCcidConnTag *c = (BlkCcidConnTag *)conn;
    u32 r = _OpenDevice(c->m_u8Key, KO_DRV_TYPE_CCID);
    if (r)
        return KO_FAIL(r);
    r = CcidExchange(c->m_u8Key, encType, apdu, apduLen, response, responseLen);
    UsbReleaseDevice(c->m_u8Key);
    return r;
}

extern "C" u32 CcidPowerOn(void *conn, u8 *atr, u32 *atrLen)
{
    return CcidTransmit(conn, 0, nullptr, 0, atr, atrLen);
}

namespace {
const BlkDrvTypeOpsTag *g_override[3];
} // namespace

void drv::SetTypeOpsOverride(u32 devType, const BlkDrvTypeOpsTag *ops)
{
    if (devType == KO_DRV_TYPE_HID || devType == KO_DRV_TYPE_CCID)
        g_override[devType] = ops;
}

extern "C" u32 DrvGetTypeOps(u32 devType, BlkDrvTypeOpsTag *ops)
{
    if (!ops)
        return KO_R_DRV_BAD_ARG;
    memset(ops, 0, sizeof *ops);
    if ((devType == KO_DRV_TYPE_HID || devType == KO_DRV_TYPE_CCID) && g_override[devType]) {
        *ops = *g_override[devType];
        return 0;
    }
    switch (devType) {
    case KO_DRV_TYPE_HID:
        *ops = {UsbInitOp,    UsbFinalOp,    HidEnumerate, HidConnect,
                HidIsPresent, HidDisconnect, HidTransmit,  HidPowerOn};
        return 0;
    case KO_DRV_TYPE_CCID:
        *ops = {UsbInitOp,     UsbFinalOp,     CcidEnumerate, CcidConnect,
                CcidIsPresent, CcidDisconnect, CcidTransmit,  CcidPowerOn};
        return 0;
    default:
        return KO_R_DRV_BAD_ARG;
    }
}
