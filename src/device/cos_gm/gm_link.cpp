// The template table of the GM command layer, the driver's link, the GM hook
// table with its secured-sending and serial entries, and the framework calls
// (sending, algorithm codes, bounded copy, signature halves).
#include "ko/hook_table.h"
#include "gm_link.h"

#include <atomic>

namespace ko {
namespace gm {

namespace {

// One-letter names keep each table row on a single line. P and S choose the path that
// DriverLink::Send takes, X and H the length form that Encode writes.
constexpr Way P = Way::kPlain;
constexpr Way S = Way::kSecure;
constexpr Form X = Form::kExt;
constexpr Form H = Form::kShort;

// One row per command: CLA INS P1 P2 as in the template (variable bytes 00),
// length form, path, vendor sub-command, command buffer, answer buffer.
constexpr Template kTable[] = {
    {Cmd::SetLabel, 0x80, 0x02, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ReadDevInfo, 0x80, 0x04, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DevAuth, 0x80, 0x10, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::ChangeDevAuthKey16, 0x80, 0x12, 0, 0xFF, X, S, 0, 4096, 4096},
    {Cmd::ChangeDevAuthKey, 0x84, 0x12, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::GetPinInfo, 0x80, 0x14, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ChangePin, 0x84, 0x16, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::VerifyPin, 0x80, 0x18, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::UnblockPin, 0x84, 0x1A, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::ClearSecureState, 0x80, 0x1C, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::AppCreate, 0x80, 0x20, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::AppEnum, 0x80, 0x22, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::AppDelete, 0x80, 0x24, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::AppOpen, 0x80, 0x26, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::AppClose, 0x80, 0x28, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::FileCreate, 0x80, 0x30, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::FileDelete, 0x80, 0x32, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::FileEnum, 0x80, 0x34, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::FileGetInfo, 0x80, 0x36, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::FileRead, 0x80, 0x38, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::FileWrite, 0x80, 0x3A, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::GetRemoteAuthParam, 0x80, 0x3B, 0x02, 0, H, S, 0, 4096, 4096},
    {Cmd::UnblockPinRemote, 0x80, 0x3B, 0x03, 0, X, S, 0, 4096, 4096},
    {Cmd::CntCreate, 0x80, 0x40, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::CntOpen, 0x80, 0x42, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::CntClose, 0x80, 0x44, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::CntEnum, 0x80, 0x46, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::CntDelete, 0x80, 0x48, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::CntGetInfo, 0x80, 0x4A, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ImportCertificate, 0x80, 0x4C, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ExportCertificate, 0x80, 0x4E, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::GenRandom, 0x80, 0x50, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::GenRandomSm, 0x80, 0x50, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::GenRsaKeyPair, 0x80, 0x54, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ImportRsaKeyPair, 0x80, 0x56, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::RsaSignData, 0x80, 0x58, 0x02, 0, X, S, 0, 4096, 4096},
    {Cmd::RsaGenExportSessionKey, 0x80, 0x5A, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::RsaExportSessionKey, 0x80, 0x5C, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ExtRsaVerify, 0x80, 0x5E, 0x02, 0, X, P, 0, 4096, 4096},
    {Cmd::GenEccKeyPair, 0x80, 0x70, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ImportEccKeyPair, 0x80, 0x72, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::EccSignData, 0x80, 0x74, 0x02, 0, X, S, 0, 4096, 4096},
    {Cmd::ExtEccVerify, 0x80, 0x76, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::EccGenExportSessionKey, 0x80, 0x78, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::ExtEccEncrypt, 0x80, 0x7A, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::EccExportSessionKey, 0x80, 0x80, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::GenAgreementData, 0x80, 0x82, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::GenAgreementDataAndKey, 0x80, 0x84, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::GenKeyWithEcc, 0x80, 0x86, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::ExportPublicKey, 0x80, 0x88, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::ImportSessionKey, 0x80, 0xA0, 0, 0, X, S, 0, 4096, 4096},
    {Cmd::SetSymKey, 0x80, 0xA2, 0, 0, X, S, 0, 256, 4096},
    {Cmd::EncryptInit, 0x80, 0xA4, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::Encrypt, 0x80, 0xA6, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::EncryptUpdate, 0x80, 0xA8, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::EncryptFinal, 0x80, 0xAA, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DecryptInit, 0x80, 0xAC, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::Decrypt, 0x80, 0xAE, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DecryptUpdate, 0x80, 0xB0, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DecryptFinal, 0x80, 0xB2, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DigestInit, 0x80, 0xB4, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::Digest, 0x80, 0xB6, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DigestUpdate, 0x80, 0xB8, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DigestFinal, 0x80, 0xBA, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::MacInit, 0x80, 0xBC, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::Mac, 0x80, 0xBE, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::MacUpdate, 0x80, 0xC0, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::MacFinal, 0x80, 0xC2, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::DestroySessionKey, 0x80, 0xC4, 0, 0, X, P, 0, 4096, 4096},
    {Cmd::SetMediaId, 0x80, 0x33, 0, 0, H, S, 0xD0, 64, 4096},
    {Cmd::ReadSn, 0x80, 0x33, 0, 0, H, P, 0xD1, 48, 4096},
    {Cmd::SetParamData, 0x80, 0x33, 0, 0, X, S, 0xE0, 256, 4096},
    {Cmd::ResetParamData, 0x80, 0x33, 0, 0, X, S, 0xE0, 16, 4096},
    {Cmd::ExGetPinInfo, 0x80, 0x33, 0, 0, X, P, 0xE3, 4096, 4096},
    {Cmd::ExGetPinInfoShort, 0x80, 0x33, 0, 0, H, P, 0xE3, 4096, 4096},
    {Cmd::ExAppCreate, 0x80, 0x33, 0, 0, H, S, 0xE4, 4096, 4096},
    {Cmd::ObjCreate, 0x80, 0x33, 0, 0, H, P, 0xE5, 4096, 4096},
    {Cmd::AttrFileGetFileSize, 0x80, 0x33, 0, 0, H, P, 0xE6, 4096, 4096},
    {Cmd::ObjRead, 0x80, 0x33, 0, 0, H, P, 0xE7, 4096, 4096},
    {Cmd::ObjWrite, 0x80, 0x33, 0, 0, X, P, 0xE8, 4096, 4096},
    {Cmd::ObjDelete, 0x80, 0x33, 0, 0, H, P, 0xE9, 4096, 4096},
    {Cmd::ExGenRsaKeyPair, 0x80, 0x33, 0, 0, H, P, 0xEA, 4096, 4096},
    {Cmd::CntClearKeys32, 0x80, 0x33, 0, 0, H, P, 0xEB, 4096, 4096},
    {Cmd::CntClearKeys16, 0x80, 0x33, 0, 0, H, P, 0xEC, 4096, 4096},
    {Cmd::ExEccSignData, 0x80, 0x33, 0, 0, Form::kP2Len, S, 0xED, 4096, 4096},
    {Cmd::RsaPriKeyOperation, 0x80, 0x33, 0, 0, Form::kAuto, S, 0xED, 2048, 2048},
    {Cmd::EccDecrypt, 0x80, 0x33, 0, 0, Form::kAuto, S, 0xED, 2048, 2048},
    {Cmd::ImportEnv, 0x80, 0x33, 0, 0, X, S, 0xEF, 4096, 4096},
    {Cmd::ExImportSessionKey, 0x80, 0x33, 0, 0, H, S, 0xF7, 4096, 4096},
    {Cmd::FpEnum, 0x80, 0x57, 0x00, 0, H, S, 0, 4096, 4096},
    {Cmd::FpGetStatus, 0x80, 0x57, 0x01, 0, H, S, 0, 4096, 4096},
    {Cmd::FpEnroll, 0x80, 0x57, 0x02, 0, H, S, 0, 4096, 4096},
    {Cmd::FpVerify1, 0x80, 0x57, 0x03, 0x01, H, S, 0, 4096, 4096},
    {Cmd::FpVerify2, 0x80, 0x57, 0x03, 0x02, H, S, 0, 4096, 4096},
    {Cmd::FpDelete, 0x80, 0x57, 0x04, 0, H, S, 0, 4096, 4096},
    {Cmd::FpCancel, 0x80, 0x57, 0x05, 0, H, P, 0, 4096, 4096},
    {Cmd::FpSetAlias, 0x80, 0x57, 0x0B, 0x01, H, P, 0, 4096, 4096},
    {Cmd::FpVerifyEx, 0x80, 0x57, 0x0D, 0, H, S, 0, 4096, 4096},
};

// Row finds a template by using the command's number as an index, so two swapped rows would send
// one command with another's header and no error at run time. Checking this at compile time turns
// such a slip into a build failure.
constexpr bool TableInOrder()
{
    for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i)
        if (static_cast<size_t>(kTable[i].cmd) != i)
            return false;
    // The loop cannot notice rows missing at the end; comparing the count with kCount does.
    return sizeof kTable / sizeof kTable[0] == static_cast<size_t>(Cmd::kCount);
}
static_assert(TableInOrder(), "one template row per command, in the order of Cmd");

// Both cipher updates are cut by the encryption's row.
constexpr bool SameRoad(Cmd a, Cmd b)
{
    // These four fields are what StepOf takes from a row. GMCosGetPieceSize works out the cipher
    // piece from EncryptUpdate and has no case for decryption, so its result holds for
    // DecryptUpdate just as long as the two rows agree.
    const Template &x = kTable[static_cast<size_t>(a)], &y = kTable[static_cast<size_t>(b)];
    return x.form == y.form && x.way == y.way && x.room == y.room && x.cap == y.cap;
}
static_assert(SameRoad(Cmd::EncryptUpdate, Cmd::DecryptUpdate), "cipher update rows differ");

// The link that replaces the driver on this thread, or null for the normal path. It is set and
// restored by ScopedLink, and calls on other threads do not see it.
thread_local Link *t_link = nullptr;

// Holds nothing but the slot number, so RunOn can afford to build a new one for each call.
class DriverLink : public Link {
public:
    explicit DriverLink(u32 slot) : slot_(slot) {}
    u32 Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) override
    {
        // Plain commands go straight to the driver. Secured ones take the entry of the installed
        // hook table, which lets a replacement table carry them another way.
        if (way == Way::kPlain)
            return DrvSendApdu(slot_, KO_ENC_PLAIN, apdu, len, resp, respLen);
        const PlatformGMHooks *h = GMCosGetPlatformHooks();
        // The size field tells how much of the table its owner filled in, so it is tested before
        // the entry is read. 16 bytes reach to the end of the first entry with 8-byte pointers; a
        // shorter table counts as having no hook.
        if (h->m_u8Size < 16 || !h->m_pfnSendSecureApdu)
            return KO_FAIL(KO_R_GMCOS_NO_HOOK);
        return h->m_pfnSendSecureApdu(slot_, apdu, len, resp, respLen);
    }
    u32 InfoBlob(void **p, u32 *size) override { return DrvGet(slot_, DRV_TAG_CARD_INFO, p, size); }
    // No data is passed, just a size. ReadDevInfo uses this to reserve a record and, with size 0,
    // to drop it again.
    u32 SetInfoBlob(u32 size) override { return DrvSet(slot_, DRV_TAG_CARD_INFO, nullptr, size); }
    u32 Atr(u8 *out, u32 *len) override { return DrvGetAtr(slot_, out, len); }
    u32 VidPid(u32 *id) override
    {
        u32 size = sizeof *id;
        return DrvGet(slot_, DRV_TAG_VID_PID, id, &size);
    }
    u32 Slot() const override { return slot_; }
    // Secured commands go through the hook table's entry, which sends them
    // with SM2 secure messaging (encType 4).
    u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) override
    {
        // The limits are asked for under the same encryption type that the command will be sent
        // with, so a piece worked out for a secured command is not based on the plain limit.
        return DrvGetApduLimits(slot_, way == Way::kPlain ? KO_ENC_PLAIN : KO_ENC_SM_SM2, maxApdu,
                                maxAnswer);
    }

private:
    u32 slot_;
};

} // namespace

// The earlier link is kept so that scopes can nest. They have to end in reverse order and on the
// thread that made them, or the wrong link would stay in place.
ScopedLink::ScopedLink(Link *l) : prev_(t_link) { t_link = l; }
ScopedLink::~ScopedLink() { t_link = prev_; }

// Runs a call's body with the link it should use. Guard is given the caller's file and line along
// with the work.
u32 RunOn(u32 slot, const char *file, u32 line, u32 (*body)(Link &, void *), void *ctx)
{
    return Guard(file, line, [&] {
        // A link set by ScopedLink wins, and slot then plays no part in choosing where commands
        // go.
        if (t_link)
            return body(*t_link, ctx);
        // This link lives until the body returns, so a body must not keep a reference to it.
        DriverLink l(slot);
        return body(l, ctx);
    });
}

// No range check: c must be a real command, below kCount.
const Template &Row(Cmd c) { return kTable[static_cast<size_t>(c)]; }

// A negative p1 or p2 keeps the template's byte, and any other value replaces it.
// Make(Cmd::ExportPublicKey, 1) thus sets P1 to 1 and leaves the rest of the header to the row.
Apdu Make(Cmd c, int p1, int p2)
{
    const Template &t = Row(c);
    Apdu a(t.cla, t.ins, p1 < 0 ? t.p1 : (u8)p1, p2 < 0 ? t.p2 : (u8)p2);
    // Many rows share INS 0x33 and differ in this sub-command, which goes in as the first data
    // byte. It therefore counts toward the data length in Encode. An object read starts with E7
    // 09, the second byte being the count added by the caller.
    if (t.sub)
        a.Append(t.sub);
    return a;
}

// An empty result is the failure signal, used when the data does not fit the form or the row's
// buffer. Exchange turns it into an error.
Bytes Encode(Cmd c, const Apdu &cmd)
{
    const Template &t = Row(c);
    Bytes out;
    const size_t n = cmd.Data().size();
    switch (t.form) {
    case Form::kExt: {
        // The command is const, so the length settings go on a copy. That copy holds the same key
        // bytes and gets its own wipe.
        Apdu a = cmd;
        WipeApdu wa{a};
        a.Extended();
        // Applies when there is neither data nor an expected length, as for the device
        // information. GenRandom sets its own length, and that one must survive.
        if (n == 0 && a.ExpectedLength() == Apdu::kNoLe)
            a.Le(Apdu::kMaxExtendedLe); // 00 00 00
        out = a.Encode();
        break;
    }
    case Form::kShort: {
        // The short form has one length byte, so larger data cannot be expressed and is refused,
        // not cut.
        if (n > Apdu::kMaxShortData)
            return Bytes();
        Apdu a = cmd;
        WipeApdu wa{a};
        if (n == 0)
            a.Le(Apdu::kMaxShortLe); // one 00 byte
        out = a.Encode();
        break;
    }
    case Form::kAuto:
        // No form is forced here; Apdu::Encode decides from the command itself.
        out = cmd.Encode();
        break;
    case Form::kP2Len:
        if (n <= Apdu::kMaxShortData) {
            out = cmd.Encode();
        } else if (n <= 0xFFFF) {
            // Beyond the short limit this form puts the high length byte in P2 and the low one in
            // the usual length place. 300 bytes are 0x012C, so P2 is 01 and the length byte 2C;
            // the P2 set in the command is not sent. More than 0xFFFF bytes leaves out empty and
            // so fails.
            out = {cmd.Cla(), cmd.Ins(), cmd.P1(), (u8)(n >> 8), (u8)n};
            out.insert(out.end(), cmd.Data().begin(), cmd.Data().end());
        }
        break;
    }
    // The room covers the encoded command with header and length bytes, not just its data. The
    // bytes are cleared before they are dropped, as they may hold keys or PINs.
    if (out.size() > t.room) {
        KoMemSafeClear(out.data(), (u32)out.size());
        return Bytes();
    }
    return out;
}

u32 SendRaw(Link &l, Way way, const Bytes &wire, Bytes *answer, u32 cap)
{
    // Without an answer pointer no buffer is made, and the link gets null for both the buffer and
    // its length.
    Bytes buf(answer ? cap : 0);
    Wipe wipeBuf{buf};
    u32 len = cap;
    u32 r = l.Send(way, wire.data(), (u32)wire.size(), answer ? buf.data() : nullptr,
                   answer ? &len : nullptr);
    // Passed on unchanged, this code would look to the caller like a fault of its own output
    // buffer, although that buffer has not been used yet.
    if (r == KO_R_BUFFER_TOO_SMALL)
        return KO_FAIL(KO_R_GMCOS_MALFORMED); // more than the command's answer buffer holds
    // Returned as it came, because callers such as GMCosCntCreate and GMCosCntEnum test the status
    // word inside it.
    if (r)
        return r;
    if (answer) {
        // A length above cap would make the assign below read past the end of buf.
        if (len > cap)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        answer->assign(buf.begin(), buf.begin() + len);
    }
    return KO_R_OK;
}

// The path from command to card: the row gives the form, the way and the answer limit, Encode
// makes the bytes and SendRaw sends them. The encoded copy is wiped on every return, and cmd
// itself stays the caller's to wipe.
u32 Exchange(Link &l, Cmd c, const Apdu &cmd, Bytes *answer)
{
    Bytes wire = Encode(c, cmd);
    Wipe wipeWire{wire};
    if (wire.empty())
        return KO_FAIL(KO_R_GMCOS_BAD_ARG); // a field that does not fit fails the command
    return SendRaw(l, Row(c).way, wire, answer, Row(c).cap);
}

// Finds how much data one command of a series can carry. The link's limits are cut down to the
// row's buffers, and PieceStep combines them with the card's own maximum. head is the command
// without its piece, so its size can be taken off; it is null when the data comes back in the
// answer, as for FileRead and GenRandom.
u32 StepOf(Link &l, Cmd c, u32 cardMax, const Apdu *head, u32 *step)
{
    const Template &t = Row(c);
    Carried road{};
    KO_TRY(l.Limits(t.way, &road.apdu, &road.answer));
    // The smaller limit counts: a link that takes 8192 bytes still gives 4096 for a row with that
    // room.
    if (road.apdu > t.room)
        road.apdu = t.room;
    if (road.answer > t.cap)
        road.answer = t.cap;
    // An extended length takes more header bytes than a short one. Measuring head without the
    // switch would give a piece that Encode then finds too long.
    if (head && t.form == Form::kExt) {
        Apdu h = *head; // as Encode sends it
        h.Extended();
        *step = PieceStep(cardMax, road, &h);
    } else {
        *step = PieceStep(cardMax, road, head);
    }
    // A step of 0 means that not even one byte fits. It has to be an error, because a loop that
    // moves by the step would not end.
    if (*step == 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return KO_R_OK;
}

u8 HashByte(u32 hashAlgId)
{
    // The ids do not map by their last digit alone: 0x80000003 gives 3, but 0x80000006 gives 1.
    // 0xFF marks an id without a code.
    switch (hashAlgId) {
    case 0x80000002u:
        return 2;
    case 0x80000003u:
        return 3;
    case 0x80000004u:
        return 4;
    case 0x80000005u:
        return 5;
    case 0x80000006u:
        return 1;
    default:
        return 0xFF;
    }
}

int VersionP2(u32 symAlgId, const u8 *version)
{
    // A missing version counts as an older one.
    const bool newer = version && *version >= 2;
    // For 512 and 1024 the values 0 and 2 change places from version 2 on, while 256 gives 1 for
    // both. The -1 for other algorithms has to be tested by the caller, since Make reads a
    // negative P2 as the template's value.
    switch (symAlgId) {
    case 512:
        return newer ? 2 : 0;
    case 256:
        return 1;
    case 1024:
        return newer ? 0 : 2;
    default:
        return -1;
    }
}

u32 GiveTwoCall(const u8 *data, size_t n, u8 *out, u32 *ioLen)
{
    // OutBuffer is built on ioLen, so null is refused here. For the serial number this is the
    // first test of the pointer, as neither GMCosGetDevSn nor its default hook looks at it.
    if (!ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    OutBuffer ob(out, ioLen);
    return ob.Give(data, n);
}

u32 GiveIfFits(const u8 *data, size_t n, u8 *out, u32 *ioLen)
{
    if (!ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Differs from GiveTwoCall in the error code handed to OutBuffer for this use.
    OutBuffer ob(out, ioLen, KO_R_GMCOS_TOO_SMALL);
    return ob.Give(data, n);
}

// Asks the card once and then serves the record from the link's info blob. *info points into that
// blob and not at a copy, so callers must not free it, and a change made through it would show in
// later calls.
u32 ReadDevInfo(Link &l, BlkGMDevInfoTag **info)
{
    void *p = nullptr;
    u32 size = 0;
    // A blob of full size counts as a finished record whose fields are already in host order. They
    // must not be swapped again, or they would return to wire order.
    if (l.InfoBlob(&p, &size) == KO_R_OK && p && size >= sizeof(BlkGMDevInfoTag)) {
        *info = static_cast<BlkGMDevInfoTag *>(p);
        return KO_R_OK;
    }
    KO_TRY(l.SetInfoBlob(sizeof(BlkGMDevInfoTag)));
    // The pointer from the first query may be null or belong to a smaller blob, so it is fetched
    // again once the space is reserved.
    p = nullptr;
    size = 0;
    KO_TRY(l.InfoBlob(&p, &size));
    if (!p || size < sizeof(BlkGMDevInfoTag))
        return KO_FAIL(KO_R_DRV_BAD_ARG);
    BlkGMDevInfoTag *rec = static_cast<BlkGMDevInfoTag *>(p);
    memset(rec, 0, sizeof *rec);
    Bytes a;
    u32 r = Exchange(l, Cmd::ReadDevInfo, Make(Cmd::ReadDevInfo), &a);
    // From the reservation on, the blob has its full size and would pass as a cached record. Every
    // failure after that point therefore has to set it back to 0.
    if (r) {
        l.SetInfoBlob(0); // no half-filled record stays cached
        return KO_FAIL(r);
    }
    // A shorter answer leaves the rest zero; a longer one is no device
    // information record at all.
    if (a.size() > sizeof *rec) {
        l.SetInfoBlob(0);
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    }
    if (!a.empty())
        memcpy(rec, a.data(), a.size());
    rec->u4AlgSymCap = Swap32(rec->u4AlgSymCap);
    rec->u4AlgAsymCap = Swap32(rec->u4AlgAsymCap);
    rec->u4AlgHashCap = Swap32(rec->u4AlgHashCap);
    rec->u4DevAuthAlgId = Swap32(rec->u4DevAuthAlgId);
    rec->u4TotalSpace = Swap32(rec->u4TotalSpace);
    rec->u4FreeSpace = Swap32(rec->u4FreeSpace);
    // GenRandom takes its limit per request from this field: 01 00 on the wire must read as 256,
    // which a little-endian host would otherwise see as 1.
    rec->u2MaxBufferSize = Swap16(rec->u2MaxBufferSize);
    rec->u2PinMode = Swap16(rec->u2PinMode);
    rec->u2VerifyMode = Swap16(rec->u2VerifyMode);
    rec->u2AppCreateParam3 = Swap16(rec->u2AppCreateParam3);
    *info = rec;
    return KO_R_OK;
}

// Fills out in rounds, since a card gives a limited number of bytes per request. If a later round
// fails, the bytes of the earlier ones are already in out, so the buffer counts on success alone.
u32 GenRandom(Link &l, Way way, u8 *out, u32 len)
{
    if (!out)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    BlkGMDevInfoTag *info = nullptr;
    KO_TRY(ReadDevInfo(l, &info));
    const u32 m = info->u2MaxBufferSize;
    if (m == 0 && len)
        return KO_FAIL(KO_R_GMCOS_MALFORMED); // a card that gives no random bytes per request
    // The way belongs to the row and not to the call, so the secured variant is a command of its
    // own with the same header bytes.
    const Cmd c = way == Way::kPlain ? Cmd::GenRandom : Cmd::GenRandomSm;
    if (len == 0)
        return KO_R_OK;
    // A round's answer also fits one exchange and the command's answer buffer.
    u32 step = 0;
    KO_TRY(StepOf(l, c, m, nullptr, &step));
    u32 left = len;
    while (left) {
        // With len 600 and a step of 256 the requests are 256, 256 and 88. A card may answer with
        // fewer bytes than asked; left then shrinks by what really came, and the loop asks for the
        // rest.
        const u32 ask = left > step ? step : left;
        Apdu cmd = Make(c);
        cmd.Le(ask);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, c, cmd, &a));
        if (a.empty() || a.size() > ask)
            return KO_FAIL(KO_R_GMCOS_MALFORMED); // no progress, or more than asked
        // len - left is the number of bytes already stored: after the first 256 of 600, left is
        // 344 and the next write starts at 256.
        memcpy(out + (len - left), a.data(), a.size());
        left -= (u32)a.size();
    }
    return KO_R_OK;
}

} // namespace gm
} // namespace ko

using namespace ko;
using namespace ko::gm;

namespace {
// The size is that of the whole struct, so the size tests in DriverLink::Send and GMCosGetDevSn
// pass for this table.
const PlatformGMHooks kDefaultHooks = {
    sizeof(PlatformGMHooks), PlatformGMTokenSendSecureApdu, PlatformGMTokenGetSn, {}};

// The installed hook table, a copy of the caller's; the default one until then.
InstalledTable<PlatformGMHooks> g_hooks(&kDefaultHooks);
} // namespace

// Looked up again for each secured command and each serial number request, so a newly installed
// table takes effect with the next one.
extern "C" const PlatformGMHooks *GMCosGetPlatformHooks(void) { return g_hooks.Get(); }

extern "C" void GMCosSetPlatformHooks(const PlatformGMHooks *hooks) { g_hooks.Install(hooks); }

extern "C" u32 PlatformGMTokenSendSecureApdu(u32 slot, const u8 *apdu, u32 apduLen, u8 *response,
                                             u32 *responseLen)
{
    // Goes to the driver directly. A hook that called GMCosSendApduSm for the same slot would come
    // back through DriverLink::Send to itself without end.
    return DrvSendApdu(slot, KO_ENC_SM_SM2, apdu, apduLen, response, responseLen);
}

extern "C" u32 PlatformGMTokenGetSn(u32 slot, u8 *out, u32 *ioLen)
{
    // The serial number is read from the device information and not through GMCosGetDevSn, which
    // would call this hook again. The field has 32 bytes and may be full without a terminator;
    // then all 32 are given. Otherwise the length ends at the first zero, so "AB12" gives 4, and
    // the zero is not copied.
    return GM_ON(slot, {
        BlkGMDevInfoTag info;
        u32 r = GMCosGetDevInfo(slot, &info);
        if (r)
            return KO_FAIL(r);
        u32 n = info.szSerialNumber[31] ? 32 : (u32)strnlen(info.szSerialNumber, 32);
        return GiveTwoCall((const u8 *)info.szSerialNumber, n, out, ioLen);
    });
}

// Sends ready-made bytes: no template, length form or row limit applies, and the link's result is
// returned as it is. The two unnamed parameters are accepted and ignored.
extern "C" u32 GMCosSendApdu(u32 slot, u32, u32, const u8 *apdu, u32 apduLen, u8 *response,
                             u32 *responseLen)
{
    return GM_ON(slot, { return l.Send(Way::kPlain, apdu, apduLen, response, responseLen); });
}

// The secured twin of GMCosSendApdu. On the driver's link it ends in the hook table's sending
// entry.
extern "C" u32 GMCosSendApduSm(u32 slot, u32, u32, const u8 *apdu, u32 apduLen, u8 *response,
                               u32 *responseLen)
{
    return GM_ON(slot, { return l.Send(Way::kSecure, apdu, apduLen, response, responseLen); });
}

extern "C" u32 GMCosGetPieceSize(u32 slot, u32 kind, u32 nameLen, u32 cardMax, u32 *piece)
{
    // The name length is sent as a 16-bit field, so a larger one could not be expressed in the
    // command.
    if (!piece || nameLen > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        // Each command as it goes without its piece: the fields GMCosFileWrite
        // and the stream updates put ahead of the data.
        switch (kind) {
        case GMCOS_PIECE_FILE_READ:
            // The piece travels in the answer here, so there is no head to subtract.
            KO_TRY(StepOf(l, Cmd::FileRead, cardMax, nullptr, piece));
            return KO_R_OK;
        case GMCOS_PIECE_FILE_WRITE: {
            // Just the size of the head matters, so zeros stand in for the real fields. They take
            // 8 bytes plus the name: a name of 10 bytes makes 18. If GMCosFileWrite gains a field,
            // this has to follow.
            Apdu head = Make(Cmd::FileWrite);
            head.AppendBe16(0).AppendBe16(0).AppendBe16((u16)nameLen);
            head.Append(Bytes(nameLen, 0).data(), nameLen).AppendBe16(0);
            KO_TRY(StepOf(l, Cmd::FileWrite, cardMax, &head, piece));
            return KO_R_OK;
        }
        case GMCOS_PIECE_CIPHER_UPDATE:
        case GMCOS_PIECE_MAC_UPDATE: {
            // Both updates put the same three 16-bit fields ahead of the data, so they share this
            // case and differ in the row alone.
            const Cmd c = kind == GMCOS_PIECE_MAC_UPDATE ? Cmd::MacUpdate : Cmd::EncryptUpdate;
            Apdu head = Make(c);
            head.AppendBe16(0).AppendBe16(0).AppendBe16(0);
            KO_TRY(StepOf(l, c, cardMax, &head, piece));
            // The first result allows for the command; this second pass hands it in as the card's
            // maximum, with no head, to fit it to the answer as well. The MAC update skips this
            // step.
            if (c == Cmd::EncryptUpdate) // the same length comes back
                KO_TRY(StepOf(l, c, *piece, nullptr, piece));
            return KO_R_OK;
        }
        default:
            return KO_FAIL(KO_R_GMCOS_BAD_ARG);
        }
    });
}

extern "C" u32 GMCosGetDevSn(u32 slot, u8 *out, u32 *ioLen)
{
    const PlatformGMHooks *h = GMCosGetPlatformHooks();
    // 24 bytes reach to the end of the second entry. A table made for the sending hook alone is
    // shorter and gives an error instead of a read past what its owner filled in.
    if (h->m_u8Size < 24 || !h->m_pfnGetSn)
        return KO_FAIL(KO_R_GMCOS_NO_HOOK);
    return h->m_pfnGetSn(slot, out, ioLen);
}

extern "C" u32 GMCosConvertSymAlgId(u32 symAlgId, u32 mode)
{
    u32 modeCode;
    // The codes are single bits, but not in the order of the modes: 0, 1 and 2 give 01, 02 and 04,
    // while 4 gives 10 and 8 gives 08. As each is nonzero, a valid result cannot be 0, which
    // leaves 0 free to mean unsupported.
    switch (mode) {
    case 0:
        modeCode = 0x01;
        break;
    case 1:
        modeCode = 0x02;
        break;
    case 2:
        modeCode = 0x04;
        break;
    case 4:
        modeCode = 0x10;
        break;
    case 8:
        modeCode = 0x08;
        break;
    default:
        return 0;
    }
    switch (symAlgId) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
        // The algorithm's bit moves up one byte to make room for the mode: algorithm 4 with mode 2
        // gives 0x80000404.
        return 0x80000000u | symAlgId << 8 | modeCode;
    case 512:
        // For these three the code is not the id itself: 512 becomes 0x100, 256 becomes 0x200 and
        // 1024 becomes 0x400. 512 with mode 1 gives 0x102.
        return 0x100u | modeCode;
    case 256:
        return 0x200u | modeCode;
    case 1024:
        return 0x400u | modeCode;
    default:
        return 0;
    }
}

extern "C" u32 GMCosPutData(u8 *dest, u32 room, const u8 *src, u32 len)
{
    // All or nothing: data longer than room is not cut but refused with 0. An empty copy returns 0
    // too, and src may then be null.
    if (!dest || (!src && len) || len > room)
        return 0;
    // memmove allows src and dest to overlap, so data can be shifted within one buffer.
    if (len)
        memmove(dest, src, len);
    return len;
}

extern "C" u32 GMCosSplitSignature(const u8 *src, u32 n, u8 *dest, u32 *ioLen)
{
    // The halves lie in two 64-byte fields, so n may not reach beyond the first. src has to hold
    // at least 64 + n bytes.
    if (!src || !ioLen || n > 64)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // A null dest serves as a size query: the needed length is stored, but the return value is
    // still the too-small error, not success.
    if (!dest || *ioLen < 2 * n) {
        *ioLen = 2 * n;
        return KO_FAIL(KO_R_GMCOS_SIG_TOO_SMALL);
    }
    memcpy(dest, src, n);
    // The second half starts at offset 64 whatever n is. With n = 32, bytes 0 to 31 and 64 to 95
    // of src become 64 bytes in a row.
    memcpy(dest + n, src + 64, n);
    *ioLen = 2 * n;
    return KO_R_OK;
}
