// GM device, authentication, application and PIN commands.
#include "gm_link.h"
#include "ko/cipher.h"
#include "ko/hash.h"

using namespace ko;
using namespace ko::gm;

namespace {

// P2 of the PIN commands: 01 user, 00 administrator; -1 for another type.
int PinP2(u32 pinType)
{
    // The PIN functions that take a pinType test this result for a negative value before they
    // build a command, so an unknown type ends as a bad argument and no APDU is made.
    return pinType == KO_GM_PIN_USER ? 1 : pinType == KO_GM_PIN_ADMIN ? 0 : -1;
}

// The creation record in card order (converted in the caller's record, as
// the token model expects).
void AppRecordToCard(BlkGMAppCreateTag *rec)
{
    // Each field is byte-swapped in place: a retry count of 0x0000000A becomes 0x0A000000. A
    // second swap of the same record would restore the host order, so this must run once for each
    // filled-in record that is sent.
    rec->m_u4AdminPinRetry = Swap32(rec->m_u4AdminPinRetry);
    rec->m_u4UserPinRetry = Swap32(rec->m_u4UserPinRetry);
    rec->m_u4CreateFileRights = Swap32(rec->m_u4CreateFileRights);
    rec->m_u2Option78 = Swap16(rec->m_u2Option78);
}

// An answer that lists names, with the "none" status read as one zero byte.
u32 NameList(Link &l, Cmd c, const Apdu &cmd, u16 noneSw, u8 *out, u32 *ioLen)
{
    Bytes a;
    u32 r = Exchange(l, c, cmd, &a);
    // The status is compared only when r is non-zero. Any other failure keeps its own code and
    // leaves through the check below.
    if (r && StatusWord(r) == noneSw) {
        // The single zero byte takes the same way out as a real list, so "no names" reaches the
        // caller as a successful answer of length 1, not as an error.
        a.assign(1, 0);
        r = KO_R_OK;
    }
    if (r)
        return KO_FAIL(r);
    KO_TRY(GiveTwoCall(a.data(), a.size(), out, ioLen));
    return KO_R_OK;
}

} // namespace

extern "C" u32 GMCosReadDevInfo(u32 slot, BlkGMDevInfoTag **info)
{
    if (!info)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The caller's pointer is filled by ReadDevInfo itself, with no copy made here.
    // GMCosGetDevInfo is the variant that copies the record into the caller's storage.
    return GM_ON(slot, { return ReadDevInfo(l, info); });
}

extern "C" u32 GMCosGetDevInfo(u32 slot, BlkGMDevInfoTag *info)
{
    if (!info)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The copy comes after the read has succeeded, so a failed read leaves the caller's record as
    // it was.
    return GM_ON(slot, {
        BlkGMDevInfoTag *p = nullptr;
        KO_TRY(ReadDevInfo(l, &p));
        memcpy(info, p, sizeof *info);
        return KO_R_OK;
    });
}

extern "C" u32 GMCosSetLabel(u32 slot, const u8 *label, u32 len)
{
    // A label has 1 to 32 bytes and is sent at its own length, without padding.
    if (!label || len == 0 || len > 32)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::SetLabel);
        cmd.Append(label, len);
        KO_TRY(Exchange(l, Cmd::SetLabel, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosGenRandom(u32 slot, u8 *out, u32 len)
{
    // This and GMCosGenRandomSm share one helper and differ only in the Way passed to it; checks
    // of out and len are left to that helper.
    return GM_ON(slot, { return GenRandom(l, Way::kPlain, out, len); });
}

extern "C" u32 GMCosGenRandomSm(u32 slot, u8 *out, u32 len)
{
    return GM_ON(slot, { return GenRandom(l, Way::kSecure, out, len); });
}

extern "C" u32 GMCosDevAuth(u32 slot, u32 symAlgId, const u8 *data, u32 len, const u8 *version)
{
    // The algorithm and the version together select P2. A negative value marks a pair that has
    // none and is refused along with bad data, before the slot is used.
    const int p2 = VersionP2(symAlgId, version);
    if (p2 < 0 || !data || len == 0 || len > 255)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The wiper is set up before the data is appended, so its scope also covers the early return
    // when the exchange fails.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::DevAuth, -1, p2);
        WipeApdu wc{cmd};
        cmd.Append(data, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::DevAuth, cmd, &a)); // the answer is not used
        return KO_R_OK;
    });
}

extern "C" u32 GMCosChangeDevAuthKey(u32 slot, u32 symAlgId, const u8 *key, u32 len)
{
    if (!key || len == 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    int p2 = -1;
    // A key of 16 bytes has a command of its own, for which symAlgId is not looked at and p2 stays
    // -1. For other lengths the algorithm must map to a P2: 512 gives 0, 256 gives 1 and 1024
    // gives 2. So a 32-byte key with 1024 goes out as ChangeDevAuthKey with P2 2.
    if (len != 16) {
        p2 = symAlgId == 512 ? 0 : symAlgId == 256 ? 1 : symAlgId == 1024 ? 2 : -1;
        if (p2 < 0)
            return KO_R_GMCOS_BAD_ARG;
    }
    // The length test here must agree with the one above, since p2 is filled in only for the
    // command that is not the 16-byte form.
    return GM_ON(slot, {
        const Cmd c = len == 16 ? Cmd::ChangeDevAuthKey16 : Cmd::ChangeDevAuthKey;
        Apdu cmd = Make(c, -1, p2);
        WipeApdu wc{cmd};
        cmd.Append(key, len);
        Bytes a;
        KO_TRY(Exchange(l, c, cmd, &a));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosChangeDevAuthKeyEx(u32 slot, u32 symAlgId, const u8 *data, u32 len,
                                       const u8 *version)
{
    // Unlike GMCosChangeDevAuthKey, this takes P2 from the algorithm and version and uses the
    // general command for every length, 16 included.
    const int p2 = VersionP2(symAlgId, version);
    if (p2 < 0 || !data || len == 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ChangeDevAuthKey, -1, p2);
        WipeApdu wc{cmd};
        cmd.Append(data, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ChangeDevAuthKey, cmd, &a));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_GetRemoteAuthParam(u32 slot, u32 appId, const u8 *challenge, u32 len,
                                           u8 *out, u32 *ioLen, u8 *out64)
{
    // The request adds 10 bytes to the challenge: 7 for the C0 group and 3 for the C1 tag and
    // length. The longest challenge is therefore 245 bytes, making 255 in all. The sum is done in
    // 64 bits so that a huge len cannot wrap round and pass.
    if ((!challenge && len) || (u64)len + 10 >= 256 || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Every length is checked before the bytes behind it are read. The C0 group takes 3 + n bytes,
    // the C1 header 3, and the 132 bytes after it are a 4-byte word and two 64-byte values. With n
    // = 16 the answer needs at least 154 bytes, and the first 64-byte value starts at 16 + 10 =
    // 26. That value is copied only when out is given too, so a call without out leaves out64
    // untouched.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GetRemoteAuthParam);
        cmd.Append(0xC0).AppendBe16(4).AppendBe16((u16)appId).AppendBe16(0);
        cmd.Append(0xC1).AppendBe16((u16)len).Append(challenge, len);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, Cmd::GetRemoteAuthParam, cmd, &a));
        if (a.size() < 7 || a[0] != 0xC0)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        const size_t n = Be16((a.data() + (1)));
        // C0 n data, then C1 00 84 with a word and two 64-byte values.
        if (a.size() < 3 + n + 3 + 132)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        if (a[3 + n] != 0xC1 || a[4 + n] != 0x00 || a[5 + n] != 0x84)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        KO_TRY(GiveTwoCall((a.data() + (3)), n, out, ioLen));
        if (out && out64)
            memcpy(out64, (a.data() + (n + 10)), 64);
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_SetMediaId(u32 slot, const u8 *id, u32 len)
{
    // The id goes out behind a one-byte length, hence the limit of 255. A null id is accepted with
    // len 0, and then the data is just the byte 00.
    if ((!id && len) || len > 255)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::SetMediaId);
        cmd.Append((u8)len).Append(id, len);
        KO_TRY(Exchange(l, Cmd::SetMediaId, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_ReadSn(u32 slot, u32 n, u8 *out, u32 *outLen)
{
    if (!out || !outLen || n > 255)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The request is the count n followed by n zero bytes. Byte 1 of the answer is checked against
    // both the bytes received and n before the copy, so neither buffer is overrun. With n = 8 and
    // a count of 6, the answer must have at least 8 bytes and *outLen becomes 6.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ReadSn);
        cmd.Append((u8)n);
        for (u32 i = 0; i < n; ++i)
            cmd.Append(0);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ReadSn, cmd, &a));
        // b1 = m, then m bytes; the caller's output holds the n bytes asked.
        if (a.size() < 2 || a[1] > a.size() - 2 || a[1] > n)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        memcpy(out, (a.data() + (2)), a[1]);
        *outLen = a[1];
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_SetParamData(u32 slot, const u8 *data, u32 len)
{
    // The same layout as in GMCos_Ex_SetMediaId: a one-byte length, then the data, with null
    // allowed only when len is 0.
    if ((!data && len) || len > 255)
        return KO_R_GMCOS_BAD_ARG;
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::SetParamData);
        cmd.Append((u8)len).Append(data, len);
        return Exchange(l, Cmd::SetParamData, cmd);
    });
}

extern "C" u32 GMCos_Ex_ResetParamData(u32 slot)
{
    // The data is one zero byte, the same bytes that GMCos_Ex_SetParamData sends for len 0, but
    // under a different command.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ResetParamData);
        cmd.Append(0);
        return Exchange(l, Cmd::ResetParamData, cmd);
    });
}

extern "C" u32 GMCosReset(u32 slot, u8 *out, u32 *ioLen)
{
    // n goes in as the room in the buffer and comes back as the length of the ATR. It is compared
    // with the buffer size before any of the bytes are passed on.
    return GM_ON(slot, {
        Bytes atr(2048);
        u32 n = (u32)atr.size();
        KO_TRY(l.Atr(atr.data(), &n));
        if (n > atr.size())
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        KO_TRY(GiveTwoCall(atr.data(), n, out, ioLen));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosGetVidPid(u32 slot, u16 *vid, u16 *pid)
{
    // Both outputs are cleared first, so a caller reads 0 and not an old value when the query
    // fails. Either pointer may be null.
    if (vid)
        *vid = 0;
    if (pid)
        *pid = 0;
    // One 32-bit word carries both ids, the vendor id in the upper half: 0x12345678 gives vid
    // 0x1234 and pid 0x5678.
    return GM_ON(slot, {
        u32 id = 0;
        KO_TRY(l.VidPid(&id));
        if (vid)
            *vid = (u16)(id >> 16);
        if (pid)
            *pid = (u16)id;
        return KO_R_OK;
    });
}

// ---- Applications ----

extern "C" u32 GMCosAppCreate(u32 slot, BlkGMAppCreateTag *rec)
{
    if (!rec)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The swap changes the caller's own record before anything is sent, so its numeric fields are
    // in card order afterwards, whether or not the exchange succeeds.
    return GM_ON(slot, {
        AppRecordToCard(rec);
        Apdu cmd = Make(Cmd::AppCreate);
        WipeApdu wc{cmd}; // the record copy holds both PINs
        cmd.Append(rec, sizeof *rec);
        KO_TRY(Exchange(l, Cmd::AppCreate, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_AppCreate(u32 slot, BlkGMAppCreateTag *rec, u32 a, u32 b)
{
    if (!rec)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // As in GMCosAppCreate, the record is converted in place. The words a and b are appended in
    // big-endian form by AppendBe32, so they need no swap beforehand.
    return GM_ON(slot, {
        AppRecordToCard(rec);
        Apdu cmd = Make(Cmd::ExAppCreate);
        WipeApdu wc{cmd};
        cmd.Append(0x58).Append(rec, sizeof *rec).AppendBe32(a).AppendBe32(b);
        KO_TRY(Exchange(l, Cmd::ExAppCreate, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosAppEnum(u32 slot, u8 *out, u32 *ioLen)
{
    if (!ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Status 6A88 is taken as "no applications" and becomes the one-byte list that NameList makes.
    return GM_ON(slot,
                 { return NameList(l, Cmd::AppEnum, Make(Cmd::AppEnum), 0x6A88, out, ioLen); });
}

extern "C" u32 GMCosAppDelete(u32 slot, const u8 *name, u32 len)
{
    if (!name || len == 0 || len > 255)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The name is the whole command data, with no length byte in front of it, which is why its
    // length must lie between 1 and 255.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::AppDelete);
        cmd.Append(name, len);
        KO_TRY(Exchange(l, Cmd::AppDelete, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosAppOpen(u32 slot, const u8 *name, u32 len, BlkGMAppOpenInfoTag *info)
{
    if (!name || len == 0 || len > 255 || !info)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // A short answer is accepted: its bytes are copied into a zeroed 10-byte block, so fields the
    // card left out read as 0. The application id is in bytes 8 and 9, and this is the value the
    // other commands take as appId.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::AppOpen);
        cmd.Append(name, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::AppOpen, cmd, &a));
        u8 b[10] = {};
        if (!a.empty())
            memcpy(b, a.data(), a.size() < 10 ? a.size() : 10);
        memset(info, 0, sizeof *info);
        info->m_u4Value0 = Be32(b);
        info->m_u1Byte4 = b[4];
        info->m_u1Byte5 = b[5];
        info->m_u2Value6 = Be16(b + 6);
        info->m_u2AppId = Be16(b + 8);
        if (a.size() > 10) {
            // The flag depends on more than 10 bytes having arrived, while the value needs a
            // twelfth. An answer of 11 bytes therefore sets the flag and leaves the value 0.
            info->m_u4HasByte11 = 1;
            info->m_u4Byte11 = a.size() > 11 ? a[11] : 0;
        }
        return KO_R_OK;
    });
}

namespace {
// Closing an application and clearing its secure state differ only in the command. The card gets
// the low 16 bits of appId, high byte first, so 0x00010005 is sent as 00 05.
u32 AppIdCommand(u32 slot, Cmd c, u32 appId)
{
    return GM_ON(slot, {
        Apdu cmd = Make(c);
        cmd.AppendBe16((u16)appId);
        KO_TRY(Exchange(l, c, cmd));
        return KO_R_OK;
    });
}
} // namespace

extern "C" u32 GMCosAppClose(u32 slot, u32 appId)
{
    return AppIdCommand(slot, Cmd::AppClose, appId);
}

extern "C" u32 GMCosClearSecureState(u32 slot, u32 appId)
{
    return AppIdCommand(slot, Cmd::ClearSecureState, appId);
}

// ---- PINs ----

extern "C" u32 GMCosGetPinInfo(u32 slot, u32 appId, u32 pinType, u32 *remaining, u32 *maximum,
                               u32 *defaultPin)
{
    const int p2 = PinP2(pinType);
    if (p2 < 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The card gives the maximum first and the remaining tries second, the reverse of the
    // parameter order here. Each output may be null, and none is written unless all three bytes
    // are present.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GetPinInfo, -1, p2);
        cmd.AppendBe16((u16)appId);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::GetPinInfo, cmd, &a));
        if (a.size() < 3)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        if (maximum)
            *maximum = a[0];
        if (remaining)
            *remaining = a[1];
        if (defaultPin)
            *defaultPin = a[2];
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_GetPinInfo(u32 slot, u32 pinRef, u32 *maximum, u32 *remaining, u32 *flag)
{
    // The reference is cut to its low byte and sent as a four-byte word behind its length, so
    // reference 1 becomes 04 00 00 00 01. The first two answer bytes are skipped, and the values
    // start at byte 2.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExGetPinInfo);
        cmd.Append(0x04).AppendBe32(pinRef & 0xFF);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExGetPinInfo, cmd, &a));
        if (a.size() < 5)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        if (maximum)
            *maximum = a[2];
        if (remaining)
            *remaining = a[3];
        if (flag)
            *flag = a[4];
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_GetPinInfoShort(u32 slot, u32 pinRef, u32 *out1, u32 *out2, u8 *out3,
                                        u8 *out4)
{
    // The request has the same form as in GMCos_Ex_GetPinInfo, but the values start at byte 0 of
    // the answer. The first two are crossed: out1 takes byte 1 and out2 takes byte 0.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExGetPinInfoShort);
        cmd.Append(0x04).AppendBe32(pinRef & 0xFF);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExGetPinInfoShort, cmd, &a));
        if (a.size() < 4)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        if (out1)
            *out1 = a[1];
        if (out2)
            *out2 = a[0];
        if (out3)
            *out3 = a[2];
        if (out4)
            *out4 = a[3];
        return KO_R_OK;
    });
}

extern "C" u32 GMCosVerifyPin(u32 slot, u32 appId, u32 pinType, const u8 *data, u32 len)
{
    const int p2 = PinP2(pinType);
    // The fixed length byte 12 carries the application id and 16 data bytes.
    if (p2 < 0 || !data || len != 16)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Two bytes of id and 16 of data make 18 bytes, which is the 0x12 that the fixed length stands
    // for; this is why no other len is let through.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::VerifyPin, -1, p2);
        cmd.AppendBe16((u16)appId).Append(data, len);
        WipeApdu wc{cmd};
        KO_TRY(Exchange(l, Cmd::VerifyPin, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosChangePin(u32 slot, u32 appId, u32 pinType, const u8 *oldPin, u32 oldLen,
                              const u8 *block, u32 blockLen)
{
    const int p2 = PinP2(pinType);
    // The 6 extra bytes are the application id (2) and the MAC (4), so a block may have up to 249
    // bytes. The sum is done in 64 bits to keep a large blockLen from wrapping.
    if (p2 < 0 || !oldPin || !block || blockLen == 0 || (u64)blockLen + 6 > 255)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The MAC covers the encoded command, so four zero bytes are appended first to hold its place
    // and the command is encoded with its final length. The key is taken from the SHA-1 digest of
    // the old PIN, of which at least 16 bytes must exist. The MAC runs over all but the last 4
    // bytes of wire, and its first 4 bytes then replace the zeros. SendRaw is used because
    // Exchange takes an Apdu, not these finished bytes. A change to the command after encoding
    // would not be covered.
    return GM_ON(slot, {
        // The card's 8 random bytes, zero-extended, are the MAC's initial value.
        u8 iv[16] = {};
        KO_TRY(GenRandom(l, Way::kPlain, iv, 8));
        Apdu cmd = Make(Cmd::ChangePin, -1, p2);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)appId).Append(block, blockLen).AppendBe32(0);
        Bytes wire = Encode(Cmd::ChangePin, cmd);
        Wipe ww{wire};
        if (wire.empty())
            return KO_FAIL(KO_R_GMCOS_BAD_ARG);
        u8 digest[KO_HASH_MAX_DIGEST_LEN];
        if (KoHashData(KO_HASH_SHA1, oldPin, oldLen, digest) < 16)
            return KO_FAIL(KO_R_GENERAL);
        u8 mac[16];
        u32 macLen = sizeof mac;
        u32 r = KoSymmMac(1024, digest, iv, wire.data(), (u32)wire.size() - 4, mac, &macLen);
        KoMemSafeClear(digest, sizeof digest);
        if (r || macLen < 4)
            return KO_FAIL(r ? r : KO_R_GENERAL);
        memcpy(&wire[wire.size() - 4], mac, 4);
        KO_TRY(SendRaw(l, Row(Cmd::ChangePin).way, wire, nullptr, 0));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosUnblockPin(u32 slot, u32 appId, const u8 *data, u32 len)
{
    if (!data || len == 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The block is passed on as the caller built it, behind the application id. Unlike
    // GMCosChangePin, nothing is computed over it here.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::UnblockPin);
        cmd.AppendBe16((u16)appId).Append(data, len);
        WipeApdu wc{cmd};
        KO_TRY(Exchange(l, Cmd::UnblockPin, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_UnblockPinRemote(u32 slot, u32 appId, u32 hashAlgId, const u8 *block1,
                                         u32 len1, const u8 *block2, u32 len2)
{
    // Each block goes into a group with a two-byte length, so 0xFFFF is the most it can describe.
    // A null block is allowed when its length is 0.
    if ((!block1 && len1) || (!block2 && len2) || len1 > 0xFFFF || len2 > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // P2 names the hash, and the data is three tagged groups. C0 has a fixed length of 4: the
    // application id and two zero bytes. C1 and C2 carry the blocks, and an empty block still
    // sends its header, such as C1 00 00.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::UnblockPinRemote, -1, HashByte(hashAlgId));
        WipeApdu wc{cmd};
        cmd.Append(0xC0).AppendBe16(4).AppendBe16((u16)appId).AppendBe16(0);
        cmd.Append(0xC1).AppendBe16((u16)len1).Append(block1, len1);
        cmd.Append(0xC2).AppendBe16((u16)len2).Append(block2, len2);
        KO_TRY(Exchange(l, Cmd::UnblockPinRemote, cmd));
        return KO_R_OK;
    });
}
