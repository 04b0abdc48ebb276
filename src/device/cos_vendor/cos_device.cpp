// Vendor card-OS commands: card information, device parameters, chip and
// serial, card parameter, application data, PIN information, language and
// character set, device signature, ATR, and the maker-key commands.
#include <string.h>

#include <atomic>
#include <mutex>

#include "cos_driver_link.h"
#include "ko/cipher.h"
#include "ko/fork.h"
#include "ko/hash.h"
#include "ko/out_buffer.h"

namespace ko {
namespace cosv {

namespace {
// Talks to the card about itself and its keys: an exported function opens a Link on the slot
// through KO_COS_ON, and the layer function it runs builds an Apdu, hands it to Exchange, checks
// the answer's length and picks fields out by position. Answers worth keeping go into the card
// record that the Link hands out, and flag bits there say which parts are filled. GetCosVersion is
// the one function here that creates that record, so it comes before the calls that start with
// Info or LoadInfo. CosSetMakerValues likewise has to run before ExternalAuthDefault and WriteKey,
// which share its mutex-guarded values.
const u32 kRetryVersion1 = 0xE0619FFBu, kRetryVersion2 = 0xE0616FFAu;
const u32 kPinBlocked = 0xE0616983u;
const u32 kChipRefused = 0xE0616A80u;

// Starts the 80 33 command family, whose data field opens with a sub-command and a length byte.
// The length is only announced here: the caller has to append exactly len more bytes, as LoadInfo
// does with 0x0B and eleven zeros.
Apdu Cmd33(u8 sub, u8 len)
{
    Apdu a(0x80, 0x33, 0x00, 0x00);
    a.Append(sub).Append(len);
    return a;
}
Apdu &Zeros(Apdu &a, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        a.Append(u8(0));
    return a;
}
} // namespace

// Returns the version from the card record if there is one, without a card command; param
// therefore reaches the card only when no record exists. Otherwise a record is created first,
// filled from the answer, and dropped again if the command fails.
u32 GetCosVersion(Link &l, u16 param, u16 *version)
{
    if (!version)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    BlkFatCardInfoTag *ci = nullptr;
    if (l.Info(&ci) == KO_R_OK) {
        // A record without a version (made by another reader) leaves the
        // caller's value as it was.
        if (ci->m_u2CosVersion)
            *version = ci->m_u2CosVersion;
        return KO_R_OK;
    }
    KO_TRY(l.CreateInfo(&ci));
    Apdu cmd = Cmd33(0xBD, 0x02);
    cmd.AppendBe16(param);
    Bytes a;
    u32 r = Exchange(l, Way::kPlain, cmd, &a, 16);
    // These two statuses get the command repeated, at most twice, so Exchange is called three
    // times at most. Any other status ends the loop at once.
    for (int i = 0; i < 2 && (r == kRetryVersion1 || r == kRetryVersion2); ++i)
        r = Exchange(l, Way::kPlain, cmd, &a, 16);
    // The version sits in bytes 2 and 3, so four bytes are the least that can be read.
    if (r == KO_R_OK && a.size() < 4)
        r = KO_R_COS_MALFORMED;
    if (r) {
        // No record without a version: the next call asks the card again.
        l.DropInfo();
        return KO_FAIL(r);
    }
    // The record is looked up again after the exchange rather than reached through the earlier
    // pointer; if it has gone in the meantime, the version is not reported.
    if (l.Info(&ci) != KO_R_OK)
        return KO_FAIL(KO_R_GENERAL);
    ci->m_u2CosVersion = Be16(&a[2]);
    *version = ci->m_u2CosVersion;
    return KO_R_OK;
}

// Copies a block of the card record as it lies in memory, so the fields from m_u4Param2Read
// onwards must keep the layout of BlkCosInfoTag. The caller's buffer must hold
// sizeof(BlkCosInfoTag) bytes.
u32 GetCosInfo(Link &l, u8 *out24)
{
    if (!out24)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    memcpy(out24, &ci->m_u4Param2Read, sizeof(BlkCosInfoTag));
    return KO_R_OK;
}

// Fills the record with two parameter answers, once: later calls see KO_COS_INFO_PARAMS and return
// without a card command. It does not create a record, so it fails when Info does. A null out is
// allowed for callers that only want the record filled.
u32 LoadInfo(Link &l, BlkFatCardInfoTag **out)
{
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(l.Info(&ci));
    if (ci->m_u4Flags & KO_COS_INFO_PARAMS) {
        if (out)
            *out = ci;
        return KO_R_OK;
    }

    // 516 is 0x0204. Cards above that version get eleven zero bytes after the sub-command, the
    // others ten; the length byte and the padding have to change together.
    const bool longForm = ci->m_u2CosVersion > 516;
    Apdu dp = Cmd33(0xBB, longForm ? 0x0B : 0x0A);
    Zeros(dp, longForm ? 11 : 10);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, dp, &a, 32));
    // Byte 11 is read below, so twelve bytes are the minimum; byte 12 is optional.
    if (a.size() < 12)
        return KO_FAIL(KO_R_COS_MALFORMED);
    const u16 maxRead = Be16(&a[2]), maxWrite = Be16(&a[4]);
    // A card that reports no room would make every transfer loop for ever.
    if (maxRead == 0 || maxWrite == 0)
        return KO_FAIL(KO_R_COS_MALFORMED);
    ci->m_u2MaxRead = maxRead;
    ci->m_u2MaxWrite = maxWrite;
    ci->m_u1Param6 = a[6];
    // Four bytes are stored, then the top bit of byte 11 is folded into the last of them, where
    // GenKeyPair tests it. With byte 10 as 0x01 and byte 11 as 0x83, the last stored byte becomes
    // 0x81, m_u4Param11Bit0 becomes 1, and bit 1 leads to SetEnvelope.
    memcpy(ci->m_u1Param7, &a[7], 4);
    if (a[11] & 0x80)
        ci->m_u1Param7[3] |= 0x80;
    // An answer of exactly twelve bytes lacks this value, and 5 stands in for it.
    ci->m_u4Param12 = a.size() > 12 ? a[12] : 5;
    ci->m_u4Param11Bit0 = a[11] & 1;
    if (a[11] & 2)
        KO_TRY(l.SetEnvelope());

    Apdu p2 = Cmd33(0xB3, 0x08);
    Zeros(p2, 8);
    KO_TRY(Exchange(l, Way::kPlain, p2, &a, 32));
    // Two leading bytes and two four-byte words make ten.
    if (a.size() < 10)
        return KO_FAIL(KO_R_COS_MALFORMED);
    ci->m_u4Param2A = Be32(&a[2]);
    ci->m_u4Param2B = Be32(&a[6]);
    ci->m_u4Param2Read = 1;
    // Set only after both answers have been stored, so a failure in between makes the next call
    // ask for both again.
    ci->m_u4Flags |= KO_COS_INFO_PARAMS;
    if (out)
        *out = ci;
    return KO_R_OK;
}

// Reads the vendor id, product id and chip serial into the record it is given, which need not be
// the slot's own. The version in that record is an input, because it picks the length tried first.
u32 ReadChipInfo(Link &l, BlkFatCardInfoTag *ci)
{
    if (!ci)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    u8 lc = ci->m_u2CosVersion < 512 ? 0x16 : 0x1E;
    Bytes a;
    u32 r = KO_R_OK;
    // A card that refuses the length gets one more try with eight bytes fewer. From version 512
    // on, the first try carries 28 zeros (0x1E - 2) and the second 20; below 512 it is 20 and then
    // 12. Success or any other error stops the loop, and a second refusal is returned as the
    // error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Apdu cmd = Cmd33(0xB6, (u8)(lc - 2));
        Zeros(cmd, lc - 2);
        r = Exchange(l, Way::kPlain, cmd, &a, 48);
        if (r != kChipRefused)
            break;
        lc -= 8;
    }
    if (r)
        return KO_FAIL(r);
    // Two leading bytes, two ids of two bytes and eight serial bytes make fourteen.
    if (a.size() < 14)
        return KO_FAIL(KO_R_COS_MALFORMED);
    ci->m_u2CardVid = Be16(&a[2]);
    ci->m_u2CardPid = Be16(&a[4]);
    memcpy(ci->m_u1ChipSn, &a[6], 8);
    ci->m_u1ChipSnLen = 8;
    ci->m_u4Flags |= KO_COS_INFO_CHIP;
    return KO_R_OK;
}

namespace {
// Makes sure both the parameters and the chip ids are in the record. On success *ci points at the
// slot's record, so the exported getters can copy straight from it.
u32 ChipLoaded(Link &l, BlkFatCardInfoTag **ci)
{
    KO_TRY(LoadInfo(l, ci));
    if (!((*ci)->m_u4Flags & KO_COS_INFO_CHIP))
        KO_TRY(ReadChipInfo(l, *ci));
    return KO_R_OK;
}
} // namespace

// Serves the serial from the record when KO_COS_INFO_SN is set, otherwise asks the driver and
// remembers the answer. A record must already exist, even for the first read.
u32 GetSerialNumber(Link &l, u8 *out, u32 *ioLen)
{
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(l.Info(&ci));
    if (ci->m_u4Flags & KO_COS_INFO_SN)
        return GiveOut(Bytes(ci->m_u1Sn, ci->m_u1Sn + ci->m_u1SnLen), out, ioLen);
    Bytes sn(64);
    u32 n = (u32)sn.size();
    KO_TRY(l.GetSn(sn.data(), &n));
    // The length comes back from the driver; without this check a larger value would make the
    // resize below add zero bytes that were never received.
    if (n > sn.size())
        return KO_FAIL(KO_R_COS_MALFORMED);
    sn.resize(n);
    // Remembering the serial is optional: if it does not fit the field, or the record can no
    // longer be found, the caller still gets it and the next call asks the driver again.
    if (n <= sizeof ci->m_u1Sn && l.Info(&ci) == KO_R_OK) {
        memcpy(ci->m_u1Sn, sn.data(), n);
        ci->m_u1SnLen = (u8)n;
        ci->m_u4Flags |= KO_COS_INFO_SN;
    }
    return GiveOut(sn, out, ioLen);
}

// Reads the try counters of one PIN. The three output pointers may each be null. The result of
// LoadInfo is kept in r instead of being returned at once, so that it is logged on failure too.
u32 GetPinInfo(Link &l, u8 pinType, u32 *remaining, u32 *maximum, u32 *flags)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, " CosGetPinInfo, u4Result : 0x%08X", 0u);
    BlkFatCardInfoTag *ci = nullptr;
    u32 r = LoadInfo(l, &ci);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, " CosGetPinInfo, u4Result : 0x%08X", r);
    if (r)
        return KO_FAIL(r);
    // Decides the command length and whether the answer carries the flags byte: version 512 and
    // up, or one of two products of one vendor id.
    const bool longForm =
        ci->m_u2CosVersion >= 512 ||
        (ci->m_u2CardVid == 0x2F3C && (ci->m_u2CardPid == 0xD015 || ci->m_u2CardPid == 0xD016));
    const bool type4 = pinType == 4;
    Apdu cmd = Cmd33(0xB9, longForm ? 0x06 : 0x04);
    // Type 4 is sent as the pair 84 1A, the other types as given followed by zero. In the long
    // form type 4 yields the data B9 06 84 1A 00 00 00 00.
    cmd.Append(type4 ? u8(0x84) : pinType).Append(type4 ? u8(0x1A) : u8(0));
    Zeros(cmd, longForm ? 4 : 2);
    Bytes a;
    r = Exchange(l, Way::kPlain, cmd, &a, 16);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, " CosGetPinInfo, u4Result : 0x%08X", r);
    // A blocked PIN is reported as success with zero tries, not as an error; the flags stay
    // untouched as well as the maximum.
    if (r == kPinBlocked) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "CosGetPinInfo u4SlotId = 0x%08X 0xE0616983 = u4Result!!!", l.Slot());
        // A blocked PIN has no tries left; the maximum stays as the caller knew it.
        if (remaining)
            *remaining = 0;
        return KO_R_OK;
    }
    if (r)
        return KO_FAIL(r);
    // The seventh byte is demanded only when the long form is in use and the caller wants the
    // flags.
    if (a.size() < 6 || (longForm && flags && a.size() < 7))
        return KO_FAIL(KO_R_COS_MALFORMED);
    // One byte holds both counters: 0x63 means 3 tries remaining out of a maximum of 6.
    if (remaining)
        *remaining = a[5] & 0x0F;
    if (maximum)
        *maximum = a[5] >> 4;
    // In the short form the caller's flags keep their old value, so they should be set before the
    // call.
    if (longForm && flags)
        *flags = a[6] & 3;
    return KO_R_OK;
}

// Reads up to 256 bytes stored under a tag. When the card itself answers with an error status, the
// call succeeds with found at 0 and out untouched; other errors are passed on. Callers have to
// look at found, not just at the result.
u32 GetAppData(Link &l, u16 tag, u16 length, u32 *found, u8 *out)
{
    if (!found || (length && !out) || length > 256)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    *found = 0;
    Apdu cmd = Cmd33(0xD7, 0x06);
    cmd.AppendBe16(tag).AppendBe16(0).AppendBe16(length);
    Bytes a;
    u32 r = Exchange(l, Way::kPlain, cmd, &a, 256);
    if (IsCardStatus(r)) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "CosGetAppData failed with(0x%08x)!!!!", r);
        return KO_R_OK;
    }
    if (r)
        return KO_FAIL(r);
    // The record is as long as the card keeps it: a shorter answer fills
    // the front of the capacity and the rest reads as zeros.
    const size_t got = a.size() < length ? a.size() : length;
    // The data is taken from the first byte of the answer, with no two leading bytes to skip as in
    // the version or parameter answers.
    if (length) {
        memset(out, 0, length);
        if (got) // an answer without data may have no buffer to copy from
            memcpy(out, a.data(), got);
    }
    *found = 1;
    return KO_R_OK;
}

// Reads two 16-bit values and up to 14 further bytes. An answer of two bytes or fewer counts as
// success and leaves both outputs unchanged, so the caller must preset them to notice it.
u32 GetProtectKeyInfo(Link &l, u16 *values2, u8 *bytes14)
{
    if (!values2 || !bytes14)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd = Cmd33(0xD6, 0x18);
    Zeros(cmd, 24);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 64));
    if (a.size() <= 2)
        return KO_R_OK;
    if (a.size() < 6)
        return KO_FAIL(KO_R_COS_MALFORMED);
    values2[0] = Be16(&a[2]);
    values2[1] = Be16(&a[4]);
    // The tail is cut at 14 bytes, and a shorter one leaves the end of bytes14 as it was: 12
    // answer bytes give 6, and 30 give 14. With exactly 6 bytes there is no element 6, hence the
    // pointer sum in the copy.
    size_t n = a.size() - 6 < 14 ? a.size() - 6 : 14;
    memcpy(bytes14, a.data() + 6, n);
    return KO_R_OK;
}

// Widens each answer byte into one u32 of the list. A null list only reports the number of
// entries; a list that is too short gets the needed number in count and no entries. The card is
// asked on each call, the counting one included.
u32 GetLangList(Link &l, u8 p2, u32 *list, u32 *count)
{
    if (!count)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd(0x80, 0x36, 0x03, p2);
    cmd.Le(Apdu::kMaxShortLe);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 32));
    if (!list) {
        *count = (u32)a.size();
        return KO_R_OK;
    }
    if (*count < a.size()) {
        *count = (u32)a.size();
        return KO_FAIL(KO_R_COS_TOO_SMALL);
    }
    for (size_t i = 0; i < a.size(); ++i)
        list[i] = a[i];
    *count = (u32)a.size();
    return KO_R_OK;
}

// Splits the answer into parts of one tag byte, a two-byte length and the value. The length fields
// of ans are input and output: buffer capacity before the call, bytes received after it. A part
// that does not appear leaves its length field as the caller set it.
u32 ParseDevSignature(const Bytes &a, BlkCosDevSignAnsTag *ans)
{
    // The capacity is copied up front because the second pass overwrites the caller's length field
    // through len; a repeated tag is still measured against the original capacity.
    struct Slot {
        u8 *buf;
        u16 *len;
        u16 cap;
    } slots[3] = {{ans->m_pC0, &ans->m_u2C0Len, ans->m_u2C0Len},
                  {ans->m_pC1, &ans->m_u2C1Len, ans->m_u2C1Len},
                  {ans->m_pC2, &ans->m_u2C2Len, ans->m_u2C2Len}};
    // Check the whole answer before anything is written.
    for (int pass = 0; pass < 2; ++pass) {
        size_t i = 0;
        // For C0 00 02 AA BB C2 00 01 CC the index goes 0, 3, 5, 8, 9: two bytes land in the first
        // buffer and one in the third. Since i never passes the size, the subtractions below
        // cannot wrap.
        while (i < a.size()) {
            if (a.size() - i < 3)
                return KO_FAIL(KO_R_COS_MALFORMED);
            const u8 tag = a[i];
            const size_t n = Be16(&a[i + 1]);
            i += 3;
            if (n > a.size() - i)
                return KO_FAIL(KO_R_COS_MALFORMED);
            // Parts with other tags are stepped over, but their lengths are still checked.
            if (tag >= 0xC0 && tag <= 0xC2) {
                Slot &s = slots[tag - 0xC0];
                if (pass == 0 && (n > s.cap || (n && !s.buf)))
                    return KO_FAIL(KO_R_COS_TOO_SMALL);
                if (pass == 1) {
                    // An empty part may come with a null buffer and may end the answer, where a[i]
                    // does not exist.
                    if (n)
                        memcpy(s.buf, &a[i], n);
                    *s.len = (u16)n;
                }
            }
            i += n;
        }
    }
    return KO_R_OK;
}

u32 GetDevSignature(Link &l, const BlkCosDevSignReqTag *req, BlkCosDevSignAnsTag *ans)
{
    if (!req || !ans || (req->m_u2Data1Len && !req->m_pData1) ||
        (req->m_u1Data2Len && !req->m_pData2))
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd(0x80, 0xFB, 0x00, 0x00);
    cmd.Extended();
    // The fixed block announces 8 bytes: a zero, a two-byte value, three single bytes and another
    // two-byte value.
    cmd.Append(0xC0).Append(0x08).Append(u8(0)).AppendBe16(req->m_u2Value1);
    cmd.Append(req->m_u1Byte1).Append(req->m_u1Byte2).Append(req->m_u1Byte3);
    cmd.AppendBe16(req->m_u2Value2);
    // In the request C1 has a two-byte length but C2 only one byte; the answer parser expects two
    // bytes for each part.
    cmd.Append(0xC1).AppendBe16(req->m_u2Data1Len).Append(req->m_pData1, req->m_u2Data1Len);
    cmd.Append(0xC2).Append(req->m_u1Data2Len).Append(req->m_pData2, req->m_u1Data2Len);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 2048));
    return ParseDevSignature(a, ans);
}

namespace {

// Deployment values of the maker's default keys; unset until given.
std::mutex g_makerMutex;
// Guarded by g_makerMutex together with the two arrays below, whose contents count only while this
// is true.
bool g_makerSet = false;
u8 g_defaultKey[16];
u8 g_writeConst[9];

// The values stay with a forked child; a lock a thread held at the fork
// does not.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { ko::Renew(g_makerMutex); });

// Hands out copies, so the lock is not held while a caller talks to the card. Fails with
// KO_R_NOT_FOUND until CosSetMakerValues has supplied both values.
u32 MakerValues(u8 key[16], u8 constant[9])
{
    std::lock_guard<std::mutex> lock(g_makerMutex);
    if (!g_makerSet)
        return KO_FAIL(KO_R_NOT_FOUND);
    memcpy(key, g_defaultKey, 16);
    memcpy(constant, g_writeConst, 9);
    return KO_R_OK;
}

// Holds key material on the stack and wipes it in the destructor, which covers the early returns
// hidden in KO_TRY. 32 bytes leave room for the 16-byte keys, the MD5 result and the 9-byte
// constant.
struct Secret {
    u8 b[32] = {};
    ~Secret() { KoMemSafeClear(b, sizeof b); }
};

} // namespace

// Proves knowledge of the default key: fetches an 8-byte challenge, encrypts it in ECB mode and
// sends the result back. The two commands belong together, so nothing else should go to the card
// between them.
u32 ExternalAuthDefault(Link &l)
{
    Secret key, constant;
    KO_TRY(MakerValues(key.b, constant.b));
    Apdu chal(0x00, 0x84, 0x00, 0x00);
    chal.Le(8);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, chal, &a, 16));
    if (a.size() < 8)
        return KO_FAIL(KO_R_COS_MALFORMED);
    u8 enc[8];
    u32 n = sizeof enc;
    KO_TRY(KoSymmEncEcb(2, key.b, a.data(), 8, enc, &n));
    Apdu cmd = Cmd33(0x86, 0x08);
    cmd.Append(enc, 8);
    KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
    return KO_R_OK;
}

// Sends a key to the card encrypted and with a MAC bound to a fresh card challenge. attr must
// point at three bytes. keyLen must be a multiple of 8, and as keyLen + 12 has to fit one byte,
// 240 is the largest accepted.
u32 WriteKey(Link &l, u8 keyId, u8 keyType, const u8 *attr, u8 counter, const u8 *key, u8 keyLen)
{
    if (!attr || (keyLen && !key) || (keyLen + 8u) % 8 != 0 || keyLen + 12u > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Secret defKey, constant, tk;
    KO_TRY(MakerValues(defKey.b, constant.b));
    Apdu chal(0x00, 0x84, 0x00, 0x00);
    chal.Le(4);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, chal, &a, 16));
    if (a.size() < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    // The four challenge bytes, padded with zeros, start the MAC, so it holds for this challenge
    // only.
    u8 iv[8] = {a[0], a[1], a[2], a[3], 0, 0, 0, 0};
    // Key 0 of type 0 is wrapped with the default key itself, the others with the MD5 of the write
    // constant.
    if (keyId == 0 && keyType == 0) {
        memcpy(tk.b, defKey.b, 16);
    } else if (KoHashData(KO_HASH_MD5, constant.b, 9, tk.b) != 16) {
        return KO_FAIL(KO_R_GENERAL);
    }
    Bytes block;
    Wipe wb{block};
    // Eight header bytes precede the key, so the block stays a multiple of 8 and needs no padding.
    // The first byte counts what follows it: a 16-byte key gives 0x17 in a block of 24.
    block.push_back((u8)(keyLen + 7));
    block.push_back(keyId);
    block.push_back((u8)(keyType | 0x80));
    block.push_back(attr[0]);
    block.push_back(0);
    block.push_back(attr[1]);
    block.push_back(attr[2]);
    // The low four bits of the counter go into both halves of the byte: 3 becomes 0x33, and 0x15
    // becomes 0x55.
    block.push_back((u8)((counter & 0x0F) << 4 | (counter & 0x0F)));
    block.insert(block.end(), key, key + keyLen);
    Bytes ct(block.size());
    u32 n = (u32)ct.size();
    KO_TRY(KoSymmEncEcb(2, tk.b, block.data(), (u32)block.size(), ct.data(), &n));
    // The MAC covers the command header and the final data length, ciphertext plus 4 MAC bytes:
    // 0x1C for a 16-byte key. These bytes have to match the command built below.
    Bytes macIn = {0x84, 0xD4, 0x00, 0x00, (u8)(keyLen + 12)};
    macIn.insert(macIn.end(), ct.begin(), ct.end());
    u8 mac[16];
    u32 macLen = sizeof mac;
    KO_TRY(KoSymmMac(2, tk.b, iv, macIn.data(), (u32)macIn.size(), mac, &macLen));
    if (macLen < 4)
        return KO_FAIL(KO_R_GENERAL);
    Apdu cmd(0x84, 0xD4, 0x00, 0x00);
    cmd.Append(ct.data(), ct.size()).Append(mac, 4);
    // Goes out the plain way because the command already carries its own encryption and MAC.
    KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
    return KO_R_OK;
}

} // namespace cosv
} // namespace ko

using namespace ko;
using namespace ko::cosv;

// Replaces both values under the lock, so a reader cannot see one old and one new. Passing null
// for either wipes both and makes the maker-key commands fail again.
extern "C" void CosSetMakerValues(const u8 *defaultKey16, const u8 *writeConst9)
{
    std::lock_guard<std::mutex> lock(g_makerMutex);
    if (defaultKey16 && writeConst9) {
        memcpy(g_defaultKey, defaultKey16, 16);
        memcpy(g_writeConst, writeConst9, 9);
        g_makerSet = true;
    } else {
        KoMemSafeClear(g_defaultKey, sizeof g_defaultKey);
        KoMemSafeClear(g_writeConst, sizeof g_writeConst);
        g_makerSet = false;
    }
}

extern "C" u32 CosGetCosVersion(u32 slot, u16 param, u16 *version)
{
    return KO_COS_ON(slot, GetCosVersion(l, param, version));
}

extern "C" u32 CosLoadCardInfo(u32 slot, BlkFatCardInfoTag **info)
{
    return KO_COS_ON(slot, LoadInfo(l, info));
}

extern "C" u32 CosRefreshCardInfo(u32 slot)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        BlkFatCardInfoTag *ci = nullptr;
        KO_TRY(l.Info(&ci));
        // Sends nothing: it only clears the flag, so that the next LoadInfo asks the card again.
        // For version 516 and below the call changes nothing.
        if (ci->m_u2CosVersion > 516)
            ci->m_u4Flags &= ~KO_COS_INFO_PARAMS;
        return KO_R_OK;
    }());
}

extern "C" u32 CosGetCosInfo(u32 slot, u8 *out24)
{
    if (!out24)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, GetCosInfo(l, out24));
}

// The caller's structure must already hold the COS version, since ReadChipInfo picks the command
// length from it.
extern "C" u32 CosReadChipInfo(u32 slot, BlkFatCardInfoTag *info)
{
    return KO_COS_ON(slot, ReadChipInfo(l, info));
}

extern "C" u32 CosGetChipSn(u32 slot, u8 *out, u32 *ioLen)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        BlkFatCardInfoTag *ci = nullptr;
        KO_TRY(ChipLoaded(l, &ci));
        return GiveOut(Bytes(ci->m_u1ChipSn, ci->m_u1ChipSn + 8), out, ioLen);
    }());
}

extern "C" u32 CosGetVidPid(u32 slot, u16 *vid, u16 *pid)
{
    if (!vid || !pid)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        BlkFatCardInfoTag *ci = nullptr;
        KO_TRY(ChipLoaded(l, &ci));
        *vid = ci->m_u2CardVid;
        *pid = ci->m_u2CardPid;
        return KO_R_OK;
    }());
}

extern "C" u32 CosGetSerialNumber(u32 slot, u8 *out, u32 *ioLen)
{
    return KO_COS_ON(slot, GetSerialNumber(l, out, ioLen));
}

extern "C" u32 CosGetParam(u32 slot, u8 *value)
{
    if (!value)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        BlkFatCardInfoTag *ci = nullptr;
        KO_TRY(l.Info(&ci));
        // Bit 15 marks the value as known, so that a parameter of zero can be told from one not
        // read yet: 5 is kept as 0x8005.
        if (ci->m_u2CardParam & 0x8000) {
            *value = (u8)ci->m_u2CardParam;
            return KO_R_OK;
        }
        Apdu cmd = Cmd33(0xE1, 0x01);
        cmd.Append(u8(0));
        Bytes a;
        KO_TRY(Exchange(l, Way::kSecure, cmd, &a, 16));
        if (a.size() < 3)
            return KO_FAIL(KO_R_COS_MALFORMED);
        *value = a[2];
        ci->m_u2CardParam = (u16)(0x8000 | a[2]);
        return KO_R_OK;
    }());
}

extern "C" u32 CosSetParam(u32 slot, u8 value)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        BlkFatCardInfoTag *ci = nullptr;
        // Fetched before the command, so that without a record the call fails while the card is
        // still unchanged.
        KO_TRY(l.Info(&ci));
        Apdu cmd = Cmd33(0xE0, 0x01);
        cmd.Append(value);
        KO_TRY(Exchange(l, Way::kSecure, cmd, nullptr, 0));
        // Stored only once the card has accepted the value; CosGetParam then answers from here.
        ci->m_u2CardParam = (u16)(0x8000 | value);
        return KO_R_OK;
    }());
}

extern "C" u32 CosGetAppData(u32 slot, u16 tag, u16 length, u32 *found, u8 *out)
{
    return KO_COS_ON(slot, GetAppData(l, tag, length, found, out));
}

extern "C" u32 CosGetUiConfig(u32 slot, u32 *word)
{
    if (!word)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd = Cmd33(0xD5, 0x02);
        cmd.AppendBe16(0);
        Bytes a;
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 32));
        if (a.size() < 4)
            return KO_FAIL(KO_R_COS_MALFORMED);
        *word = Be16(&a[2]);
        return KO_R_OK;
    }());
}

extern "C" u32 CosGetProtectKeyInfo(u32 slot, u16 *values2, u8 *bytes14)
{
    return KO_COS_ON(slot, GetProtectKeyInfo(l, values2, bytes14));
}

constexpr u32 kProtectKeyMax = 249;

extern "C" u32 CosUpdateProtectKey(u32 slot, const BlkCosDataTag *data,
                                   const BlkCosProtectKeyTag *pk)
{
    if (!data || (data->m_u4Len && !data->m_pData))
        return KO_FAIL(KO_R_COS_BAD_ARG);
    // A key record holds at most 249 bytes; with a version block the whole
    // must still fit the command's one-byte length.
    if (data->m_u4Len > kProtectKeyMax)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    // The version block adds 22 bytes, and Cmd33 puts two more in front. With a block the data may
    // thus be 231 bytes long: 231 + 22 + 2 = 255.
    const u64 L = (u64)data->m_u4Len + (pk ? 2 + 2 + 14 + 4 : 0);
    if (L + 2 > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd = Cmd33(0xD2, (u8)L);
        cmd.Append(data->m_pData, data->m_u4Len);
        if (pk) {
            cmd.AppendBe16(pk->m_u2Id).Append(0x30).Append(0x30);
            cmd.Append(pk->m_u1Key, 14).Append(pk->m_u1Tail, 4);
        }
        KO_TRY(Exchange(l, Way::kSecure, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosFormat(u32 slot, u16 param, u8 *response, u32 *responseLen)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd = Cmd33(0x88, 0x02);
        cmd.AppendBe16(param);
        Bytes a;
        KO_TRY(Exchange(l, Way::kSecure, cmd, &a, 2048));
        // The card has carried out the command by now, so an error from here does not mean that
        // nothing happened.
        return GiveOut(a, response, responseLen);
    }());
}

extern "C" u32 CosGetPinInfo(u32 slot, u8 pinType, u32 *remaining, u32 *maximum, u32 *flags)
{
    return KO_COS_ON(slot, GetPinInfo(l, pinType, remaining, maximum, flags));
}

// Reports through the result alone. A blocked PIN comes back as an error here, unlike in
// GetPinInfo.
extern "C" u32 CosGetPinInfoEx(u32 slot, u8 pinType)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd = Cmd33(0xB9, 0x04);
        cmd.Append(pinType).Append(u8(0)).Append(0x0A).Append(0x01);
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

namespace {
u32 SetLang(u32 slot, u8 p2, u8 v)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd(0x80, 0x36, 0x02, p2);
        cmd.Append(v);
        Bytes a;
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 32));
        return KO_R_OK;
    }());
}
// One answer holds both settings, the character set in byte 0 and the language in byte 1; index
// picks which is returned.
u32 GetLangByte(u32 slot, size_t index, u32 *out)
{
    if (!out)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd(0x80, 0x36, 0x03, 0x03);
        cmd.Le(Apdu::kMaxShortLe);
        Bytes a;
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 32));
        if (a.size() <= index)
            return KO_FAIL(KO_R_COS_MALFORMED);
        *out = a[index];
        return KO_R_OK;
    }());
}
} // namespace

extern "C" u32 CosSetLangId(u32 slot, u8 language) { return SetLang(slot, 0x02, language); }
extern "C" u32 CosSetCharSet(u32 slot, u8 charSet) { return SetLang(slot, 0x01, charSet); }
extern "C" u32 CosGetLangId(u32 slot, u32 *language) { return GetLangByte(slot, 1, language); }
extern "C" u32 CosGetCharSet(u32 slot, u32 *charSet) { return GetLangByte(slot, 0, charSet); }

extern "C" u32 CosGetLangIdList(u32 slot, u32 *list, u32 *count)
{
    return KO_COS_ON(slot, GetLangList(l, 0x02, list, count));
}

extern "C" u32 CosGetCharSetList(u32 slot, u32 *list, u32 *count)
{
    return KO_COS_ON(slot, GetLangList(l, 0x01, list, count));
}

extern "C" u32 CosGetDevSignature(u32 slot, const BlkCosDevSignReqTag *request,
                                  BlkCosDevSignAnsTag *answer)
{
    return KO_COS_ON(slot, GetDevSignature(l, request, answer));
}

extern "C" u32 CosReset(u32 slot, u8 *out, u32 *ioLen)
{
    return KO_COS_ON(slot, [&]() -> u32 {
        Bytes atr(2048);
        u32 n = (u32)atr.size();
        KO_TRY(l.Atr(atr.data(), &n));
        if (n > atr.size())
            return KO_FAIL(KO_R_COS_MALFORMED);
        atr.resize(n);
        // The driver call has already run when a null ioLen is refused.
        if (!ioLen)
            return KO_FAIL(KO_R_INVALID_ARG);
        OutBuffer ob(out, ioLen);
        return ob.Give(atr.data(), atr.size());
    }());
}

extern "C" u32 CosExternalAuthDefault(u32 slot) { return KO_COS_ON(slot, ExternalAuthDefault(l)); }

extern "C" u32 CosWriteKey(u32 slot, u8 keyId, u8 keyType, const u8 *attributes3, u8 counter,
                           const u8 *key, u8 keyLen)
{
    return KO_COS_ON(slot, WriteKey(l, keyId, keyType, attributes3, counter, key, keyLen));
}
