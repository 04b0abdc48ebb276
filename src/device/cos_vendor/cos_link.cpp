// The driver's road for the vendor command layer, the FAT hook table with
// its secured-sending and serial entries, and the exchange helpers every
// command uses.
#include "ko/hook_table.h"
#include "cos_link.h"

#include <atomic>

#include "cos_driver_link.h"
#include "ko/out_buffer.h"

namespace ko {
namespace cosv {

// Carries the vendor layer's commands to a slot through the driver and brings back bounded
// answers. The helpers work on any Link; DriverLink sends plain commands straight to the driver
// but looks up the process-wide hook table for secured sends and the serial query. Until another
// table is installed, those lookups lead to the C entries at the end, which call the driver
// directly or come back through GetSnAnswer.
u32 Exchange(Link &l, Way way, const Apdu &cmd, Bytes *answer, u32 cap)
{
    Bytes wire = cmd.Encode();
    // Declared after the vector it refers to, so it is destroyed first and clears the bytes on
    // every return path while they still exist.
    Wipe wipeWire{wire};
    if (wire.empty())
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Bytes buf(answer ? cap : 0);
    Wipe wipeBuf{buf};
    u32 len = cap;
    u32 r = l.Send(way, wire.data(), (u32)wire.size(), answer ? buf.data() : nullptr,
                   answer ? &len : nullptr);
    if (r == KO_R_BUFFER_TOO_SMALL)
        return KO_FAIL(KO_R_COS_MALFORMED); // more than this command's answer can hold
    if (r)
        return r;
    if (answer) {
        // Keeps the copy inside buf: a Link reporting 50 bytes for a cap of 48 would otherwise
        // have the range run past its end.
        if (len > cap)
            return KO_FAIL(KO_R_COS_MALFORMED);
        answer->assign(buf.begin(), buf.begin() + len);
    }
    return KO_R_OK;
}

u32 StepOf(Link &l, Way way, u32 cardMax, const Apdu *head, u32 *step)
{
    Carried road{};
    KO_TRY(l.Limits(way, &road.apdu, &road.answer));
    *step = PieceStep(cardMax, road, head);
    if (*step == 0)
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    return KO_R_OK;
}

u32 GiveOut(const Bytes &data, u8 *out, u32 *ioLen)
{
    // With no length pointer, a null buffer means the data is not wanted and succeeds; a buffer of
    // unknown size is refused.
    if (!ioLen)
        return out ? KO_FAIL(KO_R_COS_BAD_ARG) : KO_R_OK;
    OutBuffer ob(out, ioLen, KO_R_COS_TOO_SMALL);
    return ob.Give(data.data(), data.size());
}

namespace {

const PlatformFatHooks kDefaultHooks = {
    sizeof(PlatformFatHooks), PlatformFatSendSecureApdu, PlatformFatGetSn, {}};

// The installed hook table, a copy of the caller's; the default one until then.
InstalledTable<PlatformFatHooks> g_hooks(&kDefaultHooks);

const PlatformFatHooks *Hooks() { return g_hooks.Get(); }

} // namespace

u32 DriverLink::Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    if (way == Way::kPlain)
        return DrvSendApdu(slot_, KO_ENC_PLAIN, apdu, len, resp, respLen);
    const PlatformFatHooks *h = Hooks();
    // The size is tested before the pointer, so an entry is used only when the table says it
    // reaches that far: 16 bytes here, 24 for the serial entry.
    if (h->m_u8Size < 16 || !h->m_pfnSendSecureApdu)
        return KO_FAIL(KO_R_COS_NO_HOOK);
    return h->m_pfnSendSecureApdu(slot_, apdu, len, resp, respLen);
}

u32 DriverLink::Info(BlkFatCardInfoTag **info)
{
    void *p = nullptr;
    u32 size = 0;
    u32 r = DrvGet(slot_, DRV_TAG_CARD_INFO, &p, &size);
    if (r)
        return r;
    // The size must cover the whole record before the cast, since callers use every field through
    // the pointer; *info stays untouched on failure.
    if (!p || size < sizeof(BlkFatCardInfoTag))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    *info = static_cast<BlkFatCardInfoTag *>(p);
    return KO_R_OK;
}

u32 DriverLink::CreateInfo(BlkFatCardInfoTag **info)
{
    KO_TRY(DrvSet(slot_, DRV_TAG_CARD_INFO, nullptr, sizeof(BlkFatCardInfoTag)));
    // Fetching the new record through Info also checks its size, which the clearing below relies
    // on.
    KO_TRY(Info(info));
    memset(*info, 0, sizeof(BlkFatCardInfoTag));
    return KO_R_OK;
}

void DriverLink::DropInfo() { DrvSet(slot_, DRV_TAG_CARD_INFO, nullptr, 0); }

u32 DriverLink::SetEnvelope()
{
    u32 on = 1;
    return DrvSet(slot_, DRV_TAG_EXT_APDU, &on, sizeof on);
}

u32 DriverLink::TokenCfg(BlkTokenCfgTag **cfg) { return TokenGetCfg(slot_, cfg); }

u32 DriverLink::Atr(u8 *out, u32 *len) { return DrvGetAtr(slot_, out, len); }

u32 DriverLink::GetSn(u8 *out, u32 *len)
{
    const PlatformFatHooks *h = Hooks();
    if (h->m_u8Size < 24 || !h->m_pfnGetSn)
        return KO_FAIL(KO_R_COS_NO_HOOK);
    return h->m_pfnGetSn(slot_, out, len);
}

// Secured commands go through the hook table's entry, which sends them with
// SM2 secure messaging (encType 4).
u32 DriverLink::Limits(Way way, u32 *maxApdu, u32 *maxAnswer)
{
    return DrvGetApduLimits(slot_, way == Way::kPlain ? KO_ENC_PLAIN : KO_ENC_SM_SM2, maxApdu,
                            maxAnswer);
}

u32 DriverLink::StreamTicket(bool begin, u64 *ticket)
{
    return DrvCardStreamTicket(slot_, begin ? 1u : 0u, ticket);
}

// The serial answer: byte 1 the length n, the serial from byte 2.
u32 GetSnAnswer(Link &l, u8 *out, u32 *ioLen)
{
    Apdu cmd(0x80, 0x33, 0x00, 0x00);
    // 0x0C is the count of zero bytes that follow, so it must change together with both 12s.
    cmd.Append(0xD1).Append(0x0C).Append(Bytes(12, 0).data(), 12);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 48));
    // Testing the size first makes a[1] readable and keeps the subtraction from wrapping. A
    // 10-byte answer allows a serial of 1 to 8 bytes; bytes after the serial are ignored.
    if (a.size() < 3 || a[1] == 0 || a[1] > a.size() - 2)
        return KO_FAIL(KO_R_COS_MALFORMED);
    if (!ioLen)
        return KO_FAIL(KO_R_INVALID_ARG);
    OutBuffer ob(out, ioLen);
    return ob.Give(a.data() + 2, a[1]);
}

} // namespace cosv
} // namespace ko

using namespace ko;
using namespace ko::cosv;

extern "C" u32 PlatformFatSendSecureApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *response,
                                         u32 *responseLen)
{
    // Goes to the driver itself, because DriverLink::Send would look up the hook and, with the
    // default table, return here endlessly.
    return DrvSendApdu(slot, KO_ENC_SM_SM2, apdu, apduLen, response, responseLen);
}

extern "C" u32 PlatformFatGetSn(u32 slot, u8 *out, u32 *ioLen)
{
    return Guard(__FILE__, __LINE__, [&] {
        DriverLink l(slot);
        return GetSnAnswer(l, out, ioLen);
    });
}

extern "C" const PlatformFatHooks *CosGetFatHooks(void) { return Hooks(); }

// DriverLink looks the table up on each call, so links that already exist follow the change too.
extern "C" void CosSetFatHooks(const PlatformFatHooks *hooks) { g_hooks.Install(hooks); }

extern "C" u32 CosSendApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *response, u32 *responseLen)
{
    return DrvSendApdu(slot, KO_ENC_PLAIN, apdu, apduLen, response, responseLen);
}
