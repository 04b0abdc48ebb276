// The HID and CCID transports: connection objects over the USB layer, each
// exchange opening the device, claiming its interface and closing it again.
#include <vector>

#include "drv_internal.h"

namespace {

// The path is looked up without regard to case in the USB layer's list as it stands, and no device
// is opened. A path that is no longer listed fails as a bad argument, just as a null one does.
u32 ConnectCommon(u32 devType, const char *path, u64 *key)
{
    if (!path || UsbFindKeyByPath(path, key) != 0)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return 0;
}

// Both transports' tables carry this pair. The USB layer keeps a started flag and no use count, so
// a second init does nothing and the first final ends the layer for HID and CCID alike.
u32 UsbInitOp() { return UsbInit(); }
u32 UsbFinalOp()
{
    UsbFinal();
    return 0;
}

u32 EnumerateCommon(u32 devType, PFN_DrvInsert insert)
{
    if (!insert)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    return ko::Guard(__FILE__, __LINE__, [&] {
        std::vector<char> buffer(KO_DRV_SLOT_COUNT * KO_DRV_PATH_SIZE);
        auto paths = reinterpret_cast<char(*)[KO_DRV_PATH_SIZE]>(buffer.data());
        u32 ids[KO_DRV_SLOT_COUNT];
        // Goes in as the room in both arrays and comes back as the number filled in.
        u8 n = KO_DRV_SLOT_COUNT;
        KO_TRY(UsbListDevices(devType, paths, ids, &n));
        // The list mutex was released when UsbListDevices returned, so insert may call back into
        // the USB layer.
        for (u32 i = 0; i < n; ++i)
            if (paths[i][0])
                insert(paths[i], nullptr, ids[i], devType);
        return 0u;
    });
}

} // namespace

// ---- HID ----

extern "C" u32 HidEnumerate(PFN_DrvInsert insert)
{
    return EnumerateCommon(KO_DRV_TYPE_HID, insert);
}

// On success the caller owns the connection until HidDisconnect; on failure *conn is left
// untouched.
extern "C" u32 HidConnect(const char *path, u32 tokenType, void **conn)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    u64 key = 0;
    KO_TRY(ConnectCommon(KO_DRV_TYPE_HID, path, &key));
    void *p = nullptr;
    if (KoMemAlloc(&p, nullptr, sizeof(BlkHidConnTag)) != 0 || !p)
        return KO_FAIL(KO_R_DRV_NO_MEMORY);
    BlkHidConnTag *c = (BlkHidConnTag *)p;
    // The connection keeps the record's key, not a pointer to the record. A device plugged in
    // again gets a new key, so an old connection stays dead and a new connect is needed.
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
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    KO_TRY(UsbIsPresent(((BlkHidConnTag *)conn)->m_u8Key));
    return 0;
}

// The block is freed even when the device has gone and an error is returned, so the caller must
// not use or disconnect conn again after either result.
extern "C" u32 HidDisconnect(void *conn)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkHidConnTag *c = (BlkHidConnTag *)conn;
    // Must come before the wipe, which takes the key with it.
    u32 r = UsbCheckKey(c->m_u8Key);
    KoMemSafeClear(c, sizeof *c); // holds the transport session key
    KoMemFree(&conn);
    return r ? KO_FAIL(r) : r;
}

extern "C" u32 HidTransmit(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                           u32 *responseLen)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkHidConnTag *c = (BlkHidConnTag *)conn;
    // A failed open leaves no handle in the record, so returning here without a release is right.
    KO_TRY(_OpenDevice(c->m_u8Key, KO_DRV_TYPE_HID));
    u32 r;
    if (c->m_u4TokenType == KO_TOKEN_FAT)
        r = HidCommandOrvexCos(c, encType, apdu, apduLen, response, responseLen);
    else
        r = HidFeatureGMCos(c, encType, apdu, apduLen, response, responseLen);
    // Runs whatever the exchange returned: a handle left in the record would make the next
    // _OpenDevice refuse the device.
    UsbReleaseDevice(c->m_u8Key);
    return r ? KO_FAIL(r) : r;
}

extern "C" u32 HidPowerOn(void *conn, u8 *atr, u32 *atrLen)
{
    return HidTransmit(conn, 0, nullptr, 0, atr, atrLen);
}

// ---- CCID ----

extern "C" u32 CcidEnumerate(PFN_DrvInsert insert)
{
    KO_TRY(EnumerateCommon(KO_DRV_TYPE_CCID, insert));
    return 0;
}

extern "C" u32 CcidConnect(const char *path, u32 tokenType, void **conn)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    u64 key = 0;
    KO_TRY(ConnectCommon(KO_DRV_TYPE_CCID, path, &key));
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
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    KO_TRY(UsbIsPresent(((BlkCcidConnTag *)conn)->m_u8Key));
    return 0;
}

extern "C" u32 CcidDisconnect(void *conn)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    u32 r = UsbCheckKey(((BlkCcidConnTag *)conn)->m_u8Key);
    KoMemFree(&conn);
    return r ? KO_FAIL(r) : r;
}

// Works on a device that _OpenDevice has already opened under this key. With both response and
// responseLen null the answer's data is dropped and only the status is returned.
extern "C" u32 CcidExchange(u64 key, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                            u32 *responseLen)
{
    if (encType != 0 || (response && !responseLen))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    // Nothing is delivered until an answer is in.
    ko::OutBuffer out(response, responseLen);
    // Cleared only after out was built, as out is handed the length the caller passed in.
    if (responseLen)
        *responseLen = 0;
    auto give = [&](const u8 *src, u32 n) { return responseLen ? out.Give(src, n) : 0u; };
    const u32 start = drv::Tick();
    u8 answer[KO_DRV_RECV_SIZE];
    u32 got = sizeof answer;
    // Without an APDU the USB layer sends a power-on message. Its answer carries no status word,
    // so it is delivered whole and never polled.
    if (!apdu) {
        KO_TRY(LibusbPcscSendApdu(key, nullptr, 0, answer, &got));
        KO_TRY(give(answer, got));
        return 0;
    }
    // The reader is polled with 00 C0 00 00 00 while it answers 90 60.
    u8 poll[5];
    const u32 pollLen =
        (u32)ko::Apdu(0x00, 0xC0, 0x00, 0x00).Le(ko::Apdu::kMaxShortLe).EncodeTo(poll, sizeof poll);
    u32 limit = drv::kNoTimeLimit;
    const u8 *msg = apdu;
    u32 msgLen = apduLen;
    // A wait command is not sent to the card: the poll takes its place from the first round, and
    // its limit bounds the polling. Other APDUs are polled with no time limit here.
    if (DrvIsWaitCommand(apdu, apduLen, &limit)) {
        msg = poll;
        msgLen = pollLen;
    } else {
        limit = drv::kNoTimeLimit;
    }
    for (;;) {
        // Capacity on the way in, length on the way out, so it is reset each round. After a 2-byte
        // 90 60 it would otherwise leave room for 2 bytes, and a longer answer would fail as
        // malformed.
        got = sizeof answer;
        KO_TRY(LibusbPcscSendApdu(key, msg, msgLen, answer, &got));
        if (got < 2)
            return KO_FAIL(KO_R_CARD_MALFORMED);
        const u16 sw = (u16)(answer[got - 2] << 8 | answer[got - 1]);
        if (sw == 0x9060) {
            // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10
            // is 0x20. Only a busy answer is tested, so a final one is accepted however late it
            // comes.
            if (limit != drv::kNoTimeLimit && (u32)(drv::Tick() - start) > limit)
                return KO_FAIL(KO_R_CARD_BUSY_TIMEOUT);
            KO_TRY(drv::StillWaiting());
            // From now on only the poll goes out; sending the APDU again could run the command
            // twice.
            msg = poll;
            msgLen = pollLen;
            continue;
        }
        // The data before the status word goes to the caller whatever the
        // status word: parts of an answer come with 61 xx or 6A A6.
        KO_TRY(give(answer, got - 2));
        const u32 res = ko::CardResult(sw);
        return res ? KO_FAIL(res) : res;
    }
}

extern "C" u32 CcidTransmit(void *conn, u32 encType, const u8 *apdu, u32 apduLen, u8 *response,
                            u32 *responseLen)
{
    if (!conn)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkCcidConnTag *c = (BlkCcidConnTag *)conn;
    KO_TRY(_OpenDevice(c->m_u8Key, KO_DRV_TYPE_CCID));
    // The interface stays claimed through all the polling, not just for one message.
    u32 r = CcidExchange(c->m_u8Key, encType, apdu, apduLen, response, responseLen);
    UsbReleaseDevice(c->m_u8Key);
    return r ? KO_FAIL(r) : r;
}

extern "C" u32 CcidPowerOn(void *conn, u8 *atr, u32 *atrLen)
{
    return CcidTransmit(conn, 0, nullptr, 0, atr, atrLen);
}

namespace {
// Indexed by the device type itself, so both type values must be below 3. A null entry means the
// built-in operations.
const BlkDrvTypeOpsTag *g_override[3];
} // namespace

// Keeps the pointer, so the table must outlive its use here; null restores the built-in
// operations. Tables already handed out by DrvGetTypeOps are copies and do not change.
void drv::SetTypeOpsOverride(u32 devType, const BlkDrvTypeOpsTag *ops)
{
    if (devType == KO_DRV_TYPE_HID || devType == KO_DRV_TYPE_CCID)
        g_override[devType] = ops;
}

extern "C" u32 DrvGetTypeOps(u32 devType, BlkDrvTypeOpsTag *ops)
{
    if (!ops)
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    // An unsupported type thus leaves null pointers in the caller's table, not stale ones.
    memset(ops, 0, sizeof *ops);
    // The type is tested before it is used as an index, since the caller may pass any number.
    if ((devType == KO_DRV_TYPE_HID || devType == KO_DRV_TYPE_CCID) && g_override[devType]) {
        *ops = *g_override[devType];
        return 0;
    }
    switch (devType) {
    // The entries are matched to the table's members by position, so their order must follow its
    // declaration.
    case KO_DRV_TYPE_HID:
        *ops = {UsbInitOp,    UsbFinalOp,    HidEnumerate, HidConnect,
                HidIsPresent, HidDisconnect, HidTransmit,  HidPowerOn};
        return 0;
    case KO_DRV_TYPE_CCID:
        *ops = {UsbInitOp,     UsbFinalOp,     CcidEnumerate, CcidConnect,
                CcidIsPresent, CcidDisconnect, CcidTransmit,  CcidPowerOn};
        return 0;
    // Mass-storage interfaces end here too: the USB layer can list them, but they have no
    // operations.
    default:
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    }
}
