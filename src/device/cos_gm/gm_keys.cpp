// GM container, certificate, stored-object and key-pair commands.
#include "gm_link.h"

using namespace ko;
using namespace ko::gm;

namespace {

// Accepted names are 1 to 64 bytes long and not null. The four container calls that take a name
// test this before they use the link, so a bad one costs no exchange.
bool BadName(const u8 *name, u32 len) { return !name || len == 0 || len > 64; }

// The command data is the application id in two big-endian bytes followed directly by the name.
// The name has no length field of its own, so nothing may be appended after it. Application 1 with
// the name "AB" gives 00 01 41 42. A null a means that no answer is wanted, as for the delete.
u32 CntNameCommand(Link &l, Cmd c, u32 appId, const u8 *name, u32 len, Bytes *a)
{
    Apdu cmd = Make(c);
    cmd.AppendBe16((u16)appId).Append(name, len);
    return Exchange(l, c, cmd, a);
}

// Shared by create and open, whose answers both start with the container id. The error of the
// exchange is returned unchanged, because GMCosCntCreate still has to read the card's status word
// out of it. *cntId is written on success alone.
u32 CntId(Link &l, Cmd c, u32 appId, const u8 *name, u32 len, u32 *cntId)
{
    Bytes a;
    u32 r = CntNameCommand(l, c, appId, name, len, &a);
    if (r)
        return r;
    // Be16 reads two bytes, so a shorter answer has to be refused first. 00 05 gives id 5, and
    // bytes after the first two are ignored.
    if (a.size() < 2)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    *cntId = Be16(a.data());
    return KO_R_OK;
}

// The public part of a key record: RSA modulus with exponent 4 bytes, or
// ECC X and Y of n bytes (n at most 32 in the record).
template <class K>
void RsaRecord(K *key, const u8 *mod, u32 n, const u8 *exp4)
{
    // Just the n modulus bytes are written, so callers zero the record beforehand or the tail of
    // m_u1N would keep old bytes. They also hold n to 512 at most (4096 bits); no bound is tested
    // here.
    key->m_u4AlgId = KO_ASYM_RSA;
    key->m_u4ModLen = n;
    key->m_u4ELen = 4;
    memcpy(key->m_u1E, exp4, 4);
    memcpy(key->m_u1N, mod, n);
}
// X and Y lie back to back in xy, so the caller must have checked for 2n bytes. With n = 32, X is
// bytes 0 to 31 and Y bytes 32 to 63. Each is stored from the start of its field, unlike the
// right-aligned coordinates of an ENVELOPEDKEYBLOB.
template <class K>
void EccRecord(K *key, const u8 *xy, u32 n)
{
    key->m_u4AlgId = KO_ASYM_SM2;
    key->m_u4ModLen = n;
    memcpy(key->m_u1Sm2X, xy, n);
    memcpy(key->m_u1Sm2Y, xy + n, n);
}
// The key generation answers hold just the modulus, so the exponent 65537 (0x00010001, big-endian)
// is filled in from here. GMCosExportPublicKey uses the one the card sends instead.
const u8 kE65537[4] = {0x00, 0x01, 0x00, 0x01};

// Stands for 1024, 2048 and 4096 bits. The export needs it because there the card, not the caller,
// states the length that is then copied into the record.
bool RsaModulusSize(size_t n) { return n == 128 || n == 256 || n == 512; }

} // namespace

// ---- Containers ----

extern "C" u32 GMCosCntCreate(u32 slot, u32 appId, const u8 *name, u32 len, u32 *cntId)
{
    if (BadName(name, len) || !cntId)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Status 6E02 from the create leads to a second command with the same name, so one call may
    // send two, and repeating a create succeeds with the existing container's id. If the open
    // fails as well, its error is the one returned, not that of the create.
    return GM_ON(slot, {
        u32 r = CntId(l, Cmd::CntCreate, appId, name, len, cntId);
        if (r && StatusWord(r) == 0x6E02)
            r = CntId(l, Cmd::CntOpen, appId, name, len, cntId); // it exists: open it
        if (r)
            return KO_FAIL(r);
        return KO_R_OK;
    });
}

// The id given back here stands for the name in the close, certificate, object and key calls,
// which take the pair of application and container id.
extern "C" u32 GMCosCntOpen(u32 slot, u32 appId, const u8 *name, u32 len, u32 *cntId)
{
    if (BadName(name, len) || !cntId)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        KO_TRY(CntId(l, Cmd::CntOpen, appId, name, len, cntId));
        return KO_R_OK;
    });
}

// Four bytes of data, both ids big-endian: application 1, container 2 goes out as 00 01 00 02. No
// answer buffer is passed, so the status alone decides the result.
extern "C" u32 GMCosCntClose(u32 slot, u32 appId, u32 cntId)
{
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::CntClose);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        KO_TRY(Exchange(l, Cmd::CntClose, cmd));
        return KO_R_OK;
    });
}

// The name list is handed over just as the card sent it, without being parsed or counted here.
extern "C" u32 GMCosCntEnum(u32 slot, u32 appId, u8 *out, u32 *ioLen)
{
    if (!out || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::CntEnum);
        cmd.AppendBe16((u16)appId);
        Bytes a;
        u32 r = Exchange(l, Cmd::CntEnum, cmd, &a);
        if (r && StatusWord(r) == 0x6A94) {
            // An empty list is shown as a single zero byte, so the caller gets a length of 1 and
            // takes the same path as for a real list.
            a.assign(1, 0); // no container
            // Without this reset the test below would turn the empty list back into an error.
            r = KO_R_OK;
        }
        if (r)
            return KO_FAIL(r);
        KO_TRY(GiveTwoCall(a.data(), a.size(), out, ioLen));
        return KO_R_OK;
    });
}

// Works by name, so the container need not be opened for its id. A container that is not there
// comes back as an error, in contrast to GMCos_Ex_ObjDelete, which reports success for a missing
// object.
extern "C" u32 GMCosCntDelete(u32 slot, u32 appId, const u8 *name, u32 len)
{
    if (BadName(name, len))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        KO_TRY(CntNameCommand(l, Cmd::CntDelete, appId, name, len, nullptr));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosCntGetInfo(u32 slot, u32 appId, const u8 *name, u32 len, BlkGMCntInfoTag *info)
{
    if (BadName(name, len) || !info)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The answer is laid over the record byte for byte, and a shorter one leaves the rest zero.
    // The size test has to come before the memcpy, since the card decides how long the answer is.
    // The words are big-endian on the wire and are swapped in place afterwards. A failed exchange
    // leaves *info as it was, while an overlong answer leaves it zeroed.
    return GM_ON(slot, {
        Bytes a;
        KO_TRY(CntNameCommand(l, Cmd::CntGetInfo, appId, name, len, &a));
        memset(info, 0, sizeof *info);
        if (a.size() > sizeof *info)
            return KO_FAIL(KO_R_GMCOS_MALFORMED); // not a container record
        if (!a.empty())
            memcpy(info, a.data(), a.size());
        info->m_u4SignKey = Swap32(info->m_u4SignKey);
        info->m_u4ExchKey = Swap32(info->m_u4ExchKey);
        if (a.size() > 11) {
            info->m_u4Value11 = Swap32(info->m_u4Value11);
            info->m_u4Value15 = Swap32(info->m_u4Value15);
        }
        return KO_R_OK;
    });
}

// The answer is seven big-endian words, and word i is read at offset 4 * i, so s3 comes from
// offset 8. Any of the pointers may be null, and that word is then skipped. All 28 bytes are
// required before the first word is written, so a short answer changes none of the outputs.
extern "C" u32 GMCos_Ex_AttrFileGetFileSize(u32 slot, u32 appId, u32 cntId, u32 *s1, u32 *s2,
                                            u32 *s3, u32 *s4, u32 *s5, u32 *s6, u32 *s7)
{
    // The leading 0x04 counts the data bytes after it, here two ids of two bytes each. The other
    // commands of this family carry such a count too, and it has to change with the fields.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::AttrFileGetFileSize);
        cmd.Append(0x04).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::AttrFileGetFileSize, cmd, &a));
        if (a.size() < 28)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        u32 *outs[7] = {s1, s2, s3, s4, s5, s6, s7};
        for (int i = 0; i < 7; ++i)
            if (outs[i])
                *outs[i] = Be32((a.data() + (4 * i)));
        return KO_R_OK;
    });
}

// keyKind chooses between two commands and is not sent as a field, whereas keySpec becomes a word:
// 2 is sent as 1 and any other value as 0. The count byte 0x08 covers two ids and that word.
extern "C" u32 GMCos_Ex_CntClearKeys(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 keyKind)
{
    if (keyKind != 16 && keyKind != 32)
        return KO_R_GMCOS_KEY_KIND;
    return GM_ON(slot, {
        const Cmd c = keyKind == 16 ? Cmd::CntClearKeys16 : Cmd::CntClearKeys32;
        Apdu cmd = Make(c);
        cmd.Append(0x08).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.AppendBe32(keySpec == 2 ? 1 : 0);
        KO_TRY(Exchange(l, c, cmd));
        return KO_R_OK;
    });
}

// ---- Certificates ----

extern "C" u32 GMCosImportCertificate(u32 slot, u32 appId, u32 cntId, u32 keySpec, const u8 *cert,
                                      u32 len)
{
    if (!cert || len == 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Nine bytes go ahead of the certificate: two ids, the key flag and a four-byte length.
    // Nothing is split into pieces here, so a certificate that makes the encoded command longer
    // than the row's 4096 bytes is refused by Exchange unsent.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ImportCertificate);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).Append(keySpec == 2 ? 1 : 0);
        cmd.AppendBe32(len).Append(cert, len);
        KO_TRY(Exchange(l, Cmd::ImportCertificate, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCosExportCertificate(u32 slot, u32 appId, u32 cntId, u32 keySpec, u8 *out,
                                      u32 *ioLen)
{
    if (!out || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The key choice travels in P1 here, not in the data as for the import. The answer is a
    // four-byte length and then the certificate. Its length is compared with a.size() - 4, because
    // adding 4 to a huge stated length could wrap; the test for fewer than 4 bytes must therefore
    // come first. A length of 1000 needs an answer of at least 1004 bytes, and bytes beyond it are
    // dropped.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExportCertificate, keySpec == 2 ? 1 : 0);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExportCertificate, cmd, &a));
        if (a.size() < 4 || Be32(a.data()) > a.size() - 4)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        KO_TRY(GiveTwoCall((a.data() + (4)), Be32(a.data()), out, ioLen));
        return KO_R_OK;
    });
}

// ---- Stored objects ----

extern "C" u32 GMCos_Ex_ObjCreate(u32 slot, u32 appId, u32 cntId, u32 kind, u32 size, u32 a, u32 b,
                                  u32 c)
{
    // 0x15 is 21: two ids (4 bytes), the kind (1) and four words (16). The words a, b and c are
    // passed to the card without being looked at.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ObjCreate);
        cmd.Append(0x15).AppendBe16((u16)appId).AppendBe16((u16)cntId).Append((u8)kind);
        cmd.AppendBe32(size).AppendBe32(a).AppendBe32(b).AppendBe32(c);
        KO_TRY(Exchange(l, Cmd::ObjCreate, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_ObjWrite(u32 slot, u32 appId, u32 cntId, u32 kind, const u8 *data, u32 len)
{
    if (!data)
        return KO_FAIL(KO_R_GMCOS_NULL_DATA);
    // Nine bytes of fields are counted together with the data in a 16-bit length, so 65526 is the
    // largest len for which len + 9 does not wrap. The row's 4096-byte command buffer sets a
    // tighter limit later, in Encode.
    if (len > 0xFFFF - 9)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The count is two bytes wide in this command, not one. For 100 bytes of data it is 109, sent
    // as 00 6D, while the inner length stays 100.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ObjWrite);
        cmd.AppendBe16((u16)(len + 9)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.Append((u8)kind).AppendBe32(len).Append(data, len);
        KO_TRY(Exchange(l, Cmd::ObjWrite, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_ObjRead(u32 slot, u32 appId, u32 cntId, u32 kind, u32 len, u8 *out,
                                u32 *ioLen)
{
    if (!ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The count 0x09 covers two ids, the kind and the length word. The first four bytes of the
    // answer are not part of what the caller gets: a 20-byte answer yields 16 bytes, and one of
    // exactly 4 yields none.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ObjRead);
        cmd.Append(0x09).AppendBe16((u16)appId).AppendBe16((u16)cntId).Append((u8)kind);
        cmd.AppendBe32(len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ObjRead, cmd, &a));
        if (a.size() < 4)
            return KO_FAIL(KO_R_GMCOS_OBJ_SHORT);
        KO_TRY(GiveTwoCall(a.data() + 4, a.size() - 4, out, ioLen));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_ObjDelete(u32 slot, u32 appId, u32 cntId, u32 kind, u32 qualifier)
{
    // Status 6A93 is turned into success, so a delete can be repeated or run before a create
    // without a check for the object. Other errors are returned.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ObjDelete);
        cmd.Append(0x06).AppendBe16((u16)appId).AppendBe16((u16)cntId).Append((u8)kind);
        cmd.Append((u8)qualifier);
        u32 r = Exchange(l, Cmd::ObjDelete, cmd);
        if (r && StatusWord(r) != 0x6A93)
            return KO_FAIL(r);
        return KO_R_OK; // no such object counts as deleted
    });
}

// ---- Key pairs ----

extern "C" u32 GMCosGenRsaKeyPair(u32 slot, u32 appId, u32 cntId, u32 bits, BlkPubKeyTag *key)
{
    // Whole bytes up to 4096 bits, so that bits / 8 is exact and the modulus is at most 512 bytes.
    if (!key || bits == 0 || bits > 4096 || bits % 8)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The answer must be the bare modulus, with exactly the length asked for: 2048 bits means 256
    // bytes. The record is cleared after that test, so a failed call leaves the caller's key
    // untouched.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GenRsaKeyPair);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16((u16)bits);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::GenRsaKeyPair, cmd, &a));
        if (a.size() != bits / 8)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        memset(key, 0, sizeof *key);
        RsaRecord(key, a.data(), bits / 8, kE65537);
        return KO_R_OK;
    });
}

extern "C" u32 GMCosGenEccKeyPair(u32 slot, u32 appId, u32 cntId, u32 bits, BlkPubKeyTag *key)
{
    // At 256 bits a coordinate takes 32 bytes, the most that the record has room for.
    if (!key || bits == 0 || bits > 256 || bits % 8)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The size goes out as four bytes here, but as two in the RSA command. The answer needs X and
    // Y, 64 bytes for 256 bits; a longer one is accepted and its tail ignored.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GenEccKeyPair);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(bits);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::GenEccKeyPair, cmd, &a));
        if (a.size() < 2 * (bits / 8))
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        memset(key, 0, sizeof *key);
        EccRecord(key, a.data(), bits / 8);
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_GenRsaKeyPair(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 bits,
                                      BlkPubKeyTag *key)
{
    if (!key)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The card's numbering is the reverse of the caller's: keySpec 1 is sent as 2 and keySpec 2 as
    // 1. Zero marks any other value and is refused below.
    const u16 spec = keySpec == 1 ? 2 : keySpec == 2 ? 1 : 0;
    // The size code fills the high byte and leaves the low byte free for spec, so the two can be
    // added: 2048 bits with keySpec 1 gives 0x0200 + 2 = 0x0202. A size of 256 selects an ECC key.
    // Sizes outside the list, such as 3072, become 0 and are refused.
    const u16 size = bits == 1024   ? 0x0100
                     : bits == 2048 ? 0x0200
                     : bits == 4096 ? 0x0400
                     : bits == 256  ? 0x8100
                                    : 0;
    if (!spec || !size)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // One command serves both key types, and bits decides how the answer is read. The record is
    // cleared before the length is tested, so an answer of the wrong length leaves it zeroed, not
    // as it was.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExGenRsaKeyPair);
        cmd.Append(0x08).AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16(0);
        cmd.AppendBe16((u16)(size + spec));
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExGenRsaKeyPair, cmd, &a));
        memset(key, 0, sizeof *key);
        if (bits == 256) {
            if (a.size() < 64)
                return KO_FAIL(KO_R_GMCOS_MALFORMED);
            EccRecord(key, a.data(), 32);
        } else {
            if (a.size() != bits / 8)
                return KO_FAIL(KO_R_GMCOS_MALFORMED);
            RsaRecord(key, a.data(), bits / 8, kE65537);
        }
        return KO_R_OK;
    });
}

extern "C" u32 GMCosExportPublicKey(u32 slot, u32 appId, u32 cntId, u32 keySpec, BlkPubKeyTag *key)
{
    if (!key)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // P1 is 1 for keySpec 1 here, whereas the certificate export sets it for keySpec 2. The answer
    // starts with the key size in bits, and that size alone tells ECC (32 bytes) from RSA.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExportPublicKey, keySpec == 1 ? 1 : 0);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExportPublicKey, cmd, &a));
        if (a.size() < 4)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        const u32 bits = Be32(a.data());
        const size_t n = bits / 8;
        memset(key, 0, sizeof *key);
        if (n == 32) {
            if (a.size() < 4 + 64)
                return KO_FAIL(KO_R_GMCOS_MALFORMED);
            EccRecord(key, (a.data() + (4)), 32);
        } else {
            // The size comes from the card, so it must be one of the known ones before it is used
            // as a copy length. After the size word come the modulus and four exponent bytes: 2048
            // bits needs 4 + 256 + 4 = 264 bytes, with the exponent at offset 260.
            if (bits % 8 || !RsaModulusSize(n) || a.size() < 4 + n + 4)
                return KO_FAIL(KO_R_GMCOS_MALFORMED);
            RsaRecord(key, (a.data() + (4)), (u32)n, (a.data() + (4 + n)));
        }
        return KO_R_OK;
    });
}

extern "C" u32 GMCosImportRsaKeyPair(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                     const u8 *wrapped, u32 wrappedLen, u32 bits, const u8 *pri,
                                     u32 priLen)
{
    // Zero means that the algorithm or the mode has no card code, and the import is refused before
    // a command is built.
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    if (!code || !wrapped || !pri || wrappedLen > 0xFFFF || priLen > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ImportRsaKeyPair);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(code);
        cmd.AppendBe32(wrappedLen).Append(wrapped, wrappedLen).AppendBe32(bits);
        cmd.AppendBe32(priLen).Append(pri, priLen);
        KO_TRY(Exchange(l, Cmd::ImportRsaKeyPair, cmd));
        return KO_R_OK;
    });
}

namespace {
// The vendor import frame: EF, inner length, ids, 00 00 flags kind, u32 L.
u8 EnvFlags(u32 usage, u32 keySpec) { return (u8)((usage == 2 ? 3 : 1) + (keySpec == 2 ? 4 : 0)); }
} // namespace

// Carries the same key parts as GMCosImportRsaKeyPair inside the frame of the ImportEnv command.
// EnvFlags packs two choices into one byte: usage 2 gives 3 and any other usage 1, and keySpec 2
// adds 4, so both together give 7.
extern "C" u32 GMCos_Ex_ImportRsaKeyPairEnv(u32 slot, u32 appId, u32 cntId, u32 usage, u32 keySpec,
                                            u32 symAlgId, u32 mode, const u8 *wrapped,
                                            u32 wrappedLen, u32 bits, const u8 *pri, u32 priLen)
{
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    if (!code || !wrapped || !pri || wrappedLen > 0xFFFF || priLen > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The 16 are four words: code, wrapped length, bits and private length. With both lengths held
    // to 0xFFFF above, the sum cannot wrap.
    const u32 body = wrappedLen + priLen + 16;
    // The 12 are what stands between the outer length and the body: two ids, four single bytes and
    // the body length. A wrapped key of 128 bytes and a private part of 1024 give a body of 1168
    // and an outer length of 1180.
    if (body + 12 > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ImportEnv);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)(body + 12)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.Append(0).Append(0).Append(EnvFlags(usage, keySpec)).Append(0x02).AppendBe32(body);
        cmd.AppendBe32(code).AppendBe32(wrappedLen).Append(wrapped, wrappedLen).AppendBe32(bits);
        cmd.AppendBe32(priLen).Append(pri, priLen);
        KO_TRY(Exchange(l, Cmd::ImportEnv, cmd));
        return KO_R_OK;
    });
}

namespace {
// Checks the envelope's lengths: coordinates of at most 64 bytes, a cipher
// that fits the command.
bool BadEnvelope(const ENVELOPEDKEYBLOB *env)
{
    // Null is tested first, as the other terms read through env. The limit of 512 bits keeps n at
    // 64 or less, which Right relies on, and the cipher limit keeps the length sums of the import
    // calls small.
    return !env || env->ulBits == 0 || env->ulBits > 512 || env->ulBits % 8 ||
           env->PubKey.BitLen == 0 || env->PubKey.BitLen > 512 || env->PubKey.BitLen % 8 ||
           env->ECCCipherBlob.CipherLen > 2048;
}
// A coordinate sits at the end of its 64-byte field, so a 32-byte value starts at offset 32. n
// must not exceed 64, or the pointer would land before the field.
const u8 *Right(const u8 *field64, u32 n) { return field64 + 64 - n; }
// Adds 2n + 32 + 4 + CipherLen bytes. n is taken from ulBits, not from the public key's own size.
// GMCos_Ex_ImportEccKeyPairEnv counts these bytes by hand, so a change here must be made in its
// sum too.
void AppendCipher(Apdu &cmd, const ENVELOPEDKEYBLOB *env, u32 n)
{
    const ECCCIPHERBLOB &c = env->ECCCipherBlob;
    cmd.Append(Right(c.XCoordinate, n), n).Append(Right(c.YCoordinate, n), n).Append(c.HASH, 32);
    cmd.AppendBe32(c.CipherLen).Append(c.Cipher, c.CipherLen);
}
// The card's two layouts differ in whether the bit length stands before or after the coordinates.
// The number of bytes is the same either way: 2p + 4.
void AppendPub(Apdu &cmd, const ENVELOPEDKEYBLOB *env, bool bitsFirst)
{
    const u32 p = env->PubKey.BitLen / 8;
    if (bitsFirst)
        cmd.AppendBe32(env->PubKey.BitLen);
    cmd.Append(Right(env->PubKey.XCoordinate, p), p).Append(Right(env->PubKey.YCoordinate, p), p);
    if (!bitsFirst)
        cmd.AppendBe32(env->PubKey.BitLen);
}
} // namespace

extern "C" u32 GMCosImportEccKeyPair(u32 slot, u32 appId, u32 cntId, u32 algWord,
                                     const ENVELOPEDKEYBLOB *env, const u8 *version)
{
    if (BadEnvelope(env) || !version)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The first byte of version picks the layout. Both carry the same parts in another order, so a
    // card given the wrong one would read lengths and keys from the wrong places.
    return GM_ON(slot, {
        const u32 n = env->ulBits / 8;
        Apdu cmd = Make(Cmd::ImportEccKeyPair);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        if (*version < 2) {
            // Versions below 2 get a fixed 1 where the newer layout sends algWord, and the private
            // key comes ahead of the public key and the cipher. The last 32 on this line is the
            // length of that private key.
            cmd.AppendBe32(1).AppendBe32(env->ulSymmAlgID).AppendBe32(env->ulBits).AppendBe32(32);
            cmd.Append(env->cbEncryptedPriKey, 32);
            AppendPub(cmd, env, false);
            AppendCipher(cmd, env, n);
        } else {
            // From version 2 on the cipher comes first, then the public key with its bit length in
            // front, and the private key last.
            cmd.AppendBe32(algWord).AppendBe32(env->ulSymmAlgID).AppendBe32(env->ulBits);
            AppendCipher(cmd, env, n);
            AppendPub(cmd, env, true);
            cmd.AppendBe32(32).Append(env->cbEncryptedPriKey, 32);
        }
        KO_TRY(Exchange(l, Cmd::ImportEccKeyPair, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_ImportEccKeyPairEnv(u32 slot, u32 appId, u32 cntId, u32 usage, u32 keySpec,
                                            const ENVELOPEDKEYBLOB *env)
{
    if (BadEnvelope(env))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // With 256-bit sizes and a 16-byte cipher, body is 228 and the outer length 240. At the limits
    // of BadEnvelope it is 2388, so the outer length always fits its 16 bits and needs no test
    // like the one in the RSA call.
    return GM_ON(slot, {
        const u32 n = env->ulBits / 8;
        const u32 p = env->PubKey.BitLen / 8;
        // What follows u32 L: the words, the cipher blob, the public key and the
        // private key, counted as they are sent.
        const u32 body = 4 + 4 + 2 * n + 32 + 4 + env->ECCCipherBlob.CipherLen + 4 + 2 * p + 4 + 32;
        Apdu cmd = Make(Cmd::ImportEnv);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)(body + 12)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.Append(0).Append(0).Append(EnvFlags(usage, keySpec)).Append(0x82).AppendBe32(body);
        cmd.AppendBe32(env->ulSymmAlgID).AppendBe32(env->ulBits);
        AppendCipher(cmd, env, n);
        AppendPub(cmd, env, true);
        cmd.AppendBe32(32).Append(env->cbEncryptedPriKey, 32);
        KO_TRY(Exchange(l, Cmd::ImportEnv, cmd));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_WriteAsymKey(u32 slot, u32 appId, u32 cntId, u32 word, const u8 *rec,
                                     u32 len)
{
    // The sum is done in 64 bits because a len near the top of the 32-bit range would wrap to a
    // small number and pass. At least 4 bytes are needed for the leading word read below.
    if (!rec || len < 4 || (u64)len + 12 > 0xFFFF)
        return KO_R_GMCOS_BAD_ARG;
    // Uses the ImportEnv frame with a caller-made word in place of the two zeros, flags and kind,
    // and the record as the body. memcpy reads the leading word whatever the alignment of rec; on
    // a little-endian host, 01 00 00 00 is sent as 00 00 00 01. The other record bytes go
    // unchanged.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ImportEnv);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)(len + 12)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        u32 first;
        memcpy(&first, rec, 4); // the record's leading word goes big-endian
        cmd.AppendBe32(word).AppendBe32(len).AppendBe32(first).Append(rec + 4, len - 4);
        return Exchange(l, Cmd::ImportEnv, cmd);
    });
}
