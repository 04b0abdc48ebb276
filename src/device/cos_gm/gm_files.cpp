// GM file commands (24-bit offsets) and fingerprint commands.
#include "gm_link.h"

using namespace ko;
using namespace ko::gm;

// ---- Files ----

extern "C" u32 GMCosFileCreate(u32 slot, u32 appId, u32 longName, FILEATTRIBUTE attr)
{
    // The application id travels in P1 and P2, so 0x1234 gives 12 and 34. The name is sent as a
    // full 32-byte field, and longName 1 adds 32 zero bytes after it. With the size and the two
    // rights words, the data comes to 44 bytes, or 76 in the long form.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::FileCreate, (u8)(appId >> 8), (u8)appId);
        cmd.Append(attr.FileName, 32);
        if (longName == 1)
            cmd.Append(Bytes(32, 0).data(), 32);
        cmd.AppendBe32(attr.FileSize).AppendBe32(attr.ReadRights).AppendBe32(attr.WriteRights);
        KO_TRY(Exchange(l, Cmd::FileCreate, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosFileDelete(u32 slot, u32 appId, const u8 *name, u32 len)
{
    // The name is sent without a count of its own, so it must not be empty and must fit a one-byte
    // length.
    if (!name || len == 0 || len > 255)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::FileDelete, (u8)(appId >> 8), (u8)appId);
        cmd.Append(name, len); // the name length is the Lc
        KO_TRY(Exchange(l, Cmd::FileDelete, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosFileEnum(u32 slot, u32 appId, u8 *out, u32 *ioLen)
{
    if (!ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // There is no counterpart here to the "none" status that NameList handles for applications: an
    // error status from the card goes back as a failure.
    return GM_ON(slot, {
        Bytes a;
        KO_TRY(Exchange(l, Cmd::FileEnum, Make(Cmd::FileEnum, (u8)(appId >> 8), (u8)appId), &a));
        KO_TRY(GiveTwoCall(a.data(), a.size(), out, ioLen));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosFileGetInfo(u32 slot, u32 appId, const u8 *name, u32 len, FILEATTRIBUTE *attr)
{
    if (!name || len == 0 || len > 255 || !attr)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The answer must be exactly three 4-byte words: size, read rights and write rights. It does
    // not repeat the name, so that field is filled from the caller's argument, of which at most 32
    // bytes are kept. The caller's record is not touched until the length has been checked.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::FileGetInfo, (u8)(appId >> 8), (u8)appId);
        cmd.Append(name, len); // the name length is the Lc
        Bytes a;
        KO_TRY(Exchange(l, Cmd::FileGetInfo, cmd, &a));
        if (a.size() != 12)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        memset(attr, 0, sizeof *attr);
        memcpy(attr->FileName, name, len < 32 ? len : 32);
        attr->FileSize = Be32((a.data() + (0)));
        attr->ReadRights = Be32((a.data() + (4)));
        attr->WriteRights = Be32((a.data() + (8)));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosFileRead(u32 slot, u32 appId, const BlkGMFileNameTag *name, u32 nameLen,
                             u32 offset, u16 count, u8 *out, u32 *ioLen)
{
    // The offset has 24 bits on the card, so 0xFFFFFF is the highest start. The name is reached
    // through a record that holds a pointer, so both the record and the pointer inside it are
    // checked.
    if (!name || !name->m_pName || nameLen == 0 || nameLen > 0xFFFF || offset > 0xFFFFFF || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The offset is split: its top byte goes into P2 and the low 16 bits into the data. Offset
    // 0x012345 gives P2 01 and data bytes 23 45. The count comes before the name here, whereas
    // GMCosFileWrite puts its length after the name.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::FileRead, -1, (u8)(offset >> 16));
        cmd.AppendBe16((u16)appId).AppendBe16((u16)offset).AppendBe16(count);
        cmd.AppendBe16((u16)nameLen).Append(name->m_pName, nameLen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::FileRead, cmd, &a));
        KO_TRY(GiveTwoCall(a.data(), a.size(), out, ioLen));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosFileWrite(u32 slot, u32 appId, const BlkGMFileNameTag *name, u32 nameLen,
                              u32 offset, const u8 *data, u16 len)
{
    if (!name || !name->m_pName || nameLen == 0 || nameLen > 0xFFFF || offset > 0xFFFFFF ||
        (!data && len))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The offset is split as in GMCosFileRead. The name and the data each have a two-byte length
    // in front, which tells the card where one ends and the other begins.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::FileWrite, -1, (u8)(offset >> 16));
        cmd.AppendBe16((u16)appId).AppendBe16((u16)offset);
        cmd.AppendBe16((u16)nameLen).Append(name->m_pName, nameLen);
        cmd.AppendBe16(len).Append(data, len);
        KO_TRY(Exchange(l, Cmd::FileWrite, cmd));
        return KO_R_OK;
    });
}

// ---- Fingerprints ----

extern "C" u32 GMCos_Ex_FpEnroll(u32 slot, u32 appId, u32 pinRef, u32 index,
                                 const BlkGMFpEnrollTag *rec)
{
    if (!rec)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // P2 tells the card which layout follows: 01 for 24 bytes of data, 00 when the second
    // parameter adds two more. P2 and the optional field must therefore follow the same flag.
    return GM_ON(slot, {
        const bool two = rec->m_u4HasParam2 != 0;
        Apdu cmd = Make(Cmd::FpEnroll, -1, two ? 0x00 : 0x01);
        cmd.AppendBe16((u16)appId).Append((u8)pinRef).Append((u8)index);
        cmd.Append(rec->m_u1Name, 16).AppendBe16(rec->m_u2Param1).AppendBe16(rec->m_u2WaitSeconds);
        if (two)
            cmd.AppendBe16(rec->m_u2Param2);
        KO_TRY(Exchange(l, Cmd::FpEnroll, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_FpVerify(u32 slot, u32 appId, u32 pinRef, u32 firstForm)
{
    // The longer form is tried first when the caller asks for it; otherwise the short form is sent
    // at once.
    return GM_ON(slot, {
        if (firstForm) {
            Apdu cmd = Make(Cmd::FpVerify2);
            cmd.AppendBe16((u16)appId).Append((u8)pinRef).AppendBe16(0);
            u32 r = Exchange(l, Cmd::FpVerify2, cmd);
            // Any result but 6A86 is final, success included. A failed match thus goes back to the
            // caller and is not tried again with the short form.
            if (StatusWord(r) != 0x6A86 || r == KO_R_OK)
                return r; // only a card without this form falls back
        }
        Apdu cmd = Make(Cmd::FpVerify1);
        cmd.AppendBe16((u16)appId).Append((u8)pinRef);
        KO_TRY(Exchange(l, Cmd::FpVerify1, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_FpVerifyEx(u32 slot, u32 appId, u32 pinRef, u32 hashAlgId, const u8 *rec,
                                   u32 len)
{
    if ((!rec && len) || len > 24)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // A shorter record is filled up with zeros, so the card gets 24 bytes in every case. Some
    // status words are turned into fingerprint result codes for the caller, and other failures
    // keep the code that Exchange gave.
    return GM_ON(slot, {
        u8 record[24] = {};
        if (len)
            memcpy(record, rec, len);
        Apdu cmd = Make(Cmd::FpVerifyEx);
        cmd.AppendBe16((u16)appId).Append((u8)pinRef).Append(HashByte(hashAlgId));
        cmd.Append(record, sizeof record);
        u32 r = Exchange(l, Cmd::FpVerifyEx, cmd);
        const u16 sw = StatusWord(r);
        if (r && sw == 0x6300)
            r = KO_R_GMCOS_FP_NO_TRIES;
        else if (r && (sw == 0x6A83 || sw == 0x6A8C))
            r = KO_R_GMCOS_FP_NO_MATCH;
        if (r)
            return KO_FAIL(r);
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_FpGetStatus(u32 slot, u32 appId, u32 pinRef, u32 check, u32 *remaining,
                                    u32 *maximum, u32 *flag)
{
    // The two counters are big-endian 16-bit values, and the fifth byte is reduced to 0 or 2. All
    // five bytes must be present before any output is written, and each output may be null.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::FpGetStatus);
        cmd.AppendBe16((u16)appId).Append((u8)pinRef).Append(check ? 0x03 : 0x00);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::FpGetStatus, cmd, &a));
        if (a.size() < 5)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        if (maximum)
            *maximum = Be16((a.data() + (0)));
        if (remaining)
            *remaining = Be16((a.data() + (2)));
        if (flag)
            *flag = a[4] ? 2 : 0;
        return KO_R_OK;
    });
}

namespace ko {
namespace gm {

// The fingerprint list: groups of a length byte L, the PIN reference and
// L - 1 bytes of entries (17 bytes with aliases, 1 byte without).
u32 ParseFpList(const u8 *a, size_t n, bool alias, BlkGMFpInfoTag *recs, u32 *ioCount)
{
    const size_t entry = alias ? 17 : 1;
    // The smallest answer is one group: length byte and PIN reference, plus one 17-byte entry when
    // aliases are asked for, which makes 19.
    const size_t minimum = alias ? 19 : 2;
    if (n < minimum)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    u32 filled = 0;
    size_t pos = 0;
    while (pos < n) {
        const size_t len = a[pos];
        // The length byte counts the PIN reference and the entries but not itself. Testing for
        // less than 1 first keeps len - 1 from wrapping below zero. With aliases, a length of 35
        // means 34 / 17 = 2 entries, and the group takes 36 bytes of the answer.
        if (len < 1 || (len - 1) % entry != 0 || pos + 1 + len > n)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        const size_t count = (len - 1) / entry;
        // A record is filled with at most 10 entries, so a longer group is refused before the loop
        // writes into m_entries.
        if (count > 10)
            return KO_FAIL(KO_R_GMCOS_TOO_SMALL);
        // On entry *ioCount is the number of records the caller has room for. It is replaced by
        // the number filled only after the whole list has been read, so on an error it keeps its
        // old value although earlier records may have been written.
        if (filled >= *ioCount)
            return KO_FAIL(KO_R_GMCOS_TOO_SMALL);
        BlkGMFpInfoTag &r = recs[filled++];
        // Clearing the record first leaves unused entries, and the aliases of a list without them,
        // as zeros.
        memset(&r, 0, sizeof r);
        r.m_u1PinRef = a[pos + 1];
        r.m_u1Count = (u8)count;
        r.m_u4AliasFlag = alias ? 1 : 0;
        const u8 *e = a + pos + 2;
        for (size_t i = 0; i < count; ++i, e += entry) {
            r.m_entries[i].m_u1Index = e[0];
            if (alias)
                memcpy(r.m_entries[i].m_u1Alias, e + 1, 16);
        }
        // The check above has shown that the group ends within n, so pos can reach n but not pass
        // it, and the loop ends exactly at the end of the list.
        pos += 1 + len;
    }
    *ioCount = filled;
    return KO_R_OK;
}

} // namespace gm
} // namespace ko

extern "C" u32 GMCos_Ex_FpEnum(u32 slot, u32 appId, u32 pinRef, u32 alias, BlkGMFpInfoTag *recs,
                               u32 *ioCount)
{
    // A query for any reference needs room for two records, because the "no fingerprint" case
    // below fills one for reference 0 and one for reference 1.
    if (!recs || !ioCount || *ioCount == 0 || (pinRef == KO_GM_FP_ANY && *ioCount < 2))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // P2 joins two choices: bit 0 for a single reference and bit 7 for aliases, so one reference
    // with aliases gives 0x81. The reference byte is sent only with bit 0 set. The alias choice
    // must also reach ParseFpList, since it fixes the entry size.
    return GM_ON(slot, {
        const bool one = pinRef != KO_GM_FP_ANY;
        Apdu cmd = Make(Cmd::FpEnum, -1, (one ? 0x01 : 0x00) | (alias ? 0x80 : 0x00));
        cmd.AppendBe16((u16)appId);
        if (one)
            cmd.Append((u8)pinRef);
        Bytes a;
        u32 r = Exchange(l, Cmd::FpEnum, cmd, &a);
        if (r && StatusWord(r) == 0x6A83) {
            // No fingerprint: empty records for the reference(s) asked.
            memset(&recs[0], 0, sizeof recs[0]);
            recs[0].m_u1PinRef = one ? (u8)pinRef : 0;
            if (!one) {
                memset(&recs[1], 0, sizeof recs[1]);
                recs[1].m_u1PinRef = 1;
            }
            return KO_R_OK;
        }
        if (r)
            return r;
        return ParseFpList(a.data(), a.size(), alias != 0, recs, ioCount);
    });
}

extern "C" u32 GMCos_Ex_FpDelete(u32 slot, u32 appId, u32 pinRef, u32 index)
{
    // P2 00 deletes all fingerprints of the reference and sends no index; P2 01 deletes one and
    // has the index as its last byte.
    return GM_ON(slot, {
        const bool all = index == KO_GM_FP_ANY;
        Apdu cmd = Make(Cmd::FpDelete, -1, all ? 0x00 : 0x01);
        cmd.AppendBe16((u16)appId).Append((u8)pinRef);
        if (!all)
            cmd.Append((u8)index);
        return Exchange(l, Cmd::FpDelete, cmd);
    });
}

extern "C" u32 GMCos_Ex_FpSetAlias(u32 slot, u32 appId, u32 pinRef, u32 index, const u8 *alias,
                                   u32 len)
{
    // An alias has 16 bytes on the card; a longer one is refused, not cut.
    if ((!alias && len) || len > 16)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The alias is padded with zeros to the 16 bytes that ParseFpList reads back for each entry.
    // With len 0 the field is all zeros.
    return GM_ON(slot, {
        u8 field[16] = {};
        if (len)
            memcpy(field, alias, len);
        Apdu cmd = Make(Cmd::FpSetAlias);
        cmd.AppendBe16((u16)appId).Append((u8)pinRef).Append((u8)index).Append(field, 16);
        KO_TRY(Exchange(l, Cmd::FpSetAlias, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_FpCancel(u32 slot)
{
    // The command has no data and names no application or PIN reference; the slot alone says where
    // it goes.
    return GM_ON(slot, { return Exchange(l, Cmd::FpCancel, Make(Cmd::FpCancel)); });
}
