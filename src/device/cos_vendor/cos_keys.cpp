// Vendor card-OS commands: transparent files, key files, key generation and
// the public- and private-key answer formats.
#include <string.h>

#include "cos_driver_link.h"

namespace ko {
namespace cosv {

namespace {
// Moves files and keys between host and card: reads and writes the selected file in chunks, has
// key pairs generated or imported, and converts between BlkAsymKeyTag and the card's byte layout.
// KeyFile writes that layout and ParsePubKey and ParsePriKey read it; its four-byte head holds a
// length in bytes for RSA but in bits for SM2. Several steps depend on state left by an earlier
// one: file transfers act on the file selected before, the private-key parser needs what the
// public-key parser stored, and chunk sizes come from the card record that LoadInfo fills.
const u32 kUnsupported = 0xE0603004u;

bool IsRsa(const BlkAsymKeyTag *k) { return k->m_u4AlgId == KO_ASYM_RSA; }
bool IsSm2(const BlkAsymKeyTag *k) { return k->m_u4AlgId == KO_ASYM_SM2; }
} // namespace

// Reads from the currently selected file, as the command carries only an offset. On an error out
// may already hold the chunks read so far.
u32 ReadBinary(Link &l, u32 offset, u32 length, u8 *out)
{
    // The offset travels in two bytes, so the range must end by 0x10000: 0x10 bytes at 0xFFF0
    // pass, 0x11 do not. Checking each value first keeps the sum from overflowing.
    if (offset > 0xFFFF || length > 0xFFFF || offset + length > 0x10000)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (length && !out)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    BlkFatCardInfoTag *ci = nullptr;
    // Comes before the check for zero length, so even an empty read fails without a card record.
    KO_TRY(LoadInfo(l, &ci));
    if (length == 0)
        return KO_R_OK;
    u32 step = 0;
    KO_TRY(StepOf(l, Way::kPlain, ci->m_u2MaxRead, nullptr, &step));
    u32 done = 0;
    while (done < length) {
        // The last chunk is cut to what is left: 600 bytes with a step of 256 go as 256, 256 and
        // 88.
        const u32 n = length - done < step ? length - done : step;
        const u32 at = offset + done;
        // The offset is split over P1 and P2, high byte first: 0x1234 becomes 12 and 34.
        Apdu cmd(0x80, 0xB0, (u8)(at >> 8), (u8)at);
        cmd.Le(n).Extended();
        Bytes a;
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, n));
        // A chunk shorter than asked for is an error, not the end of the file, so callers must
        // know how much the file holds.
        if (a.size() != n)
            return KO_FAIL(KO_R_COS_MALFORMED);
        memcpy(out + done, a.data(), n);
        done += n;
    }
    return KO_R_OK;
}

// Writes chunk by chunk into the currently selected file. There is no undo: if a chunk fails, the
// ones before it stay written.
u32 UpdateBinary(Link &l, Way way, const u8 *data, u32 offset, u32 length)
{
    if (offset > 0xFFFF || length > 0xFFFF || offset + length > 0x10000)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (length && !data)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    if (length == 0)
        return KO_R_OK;
    u32 step = 0;
    // A sample of the command without data, from which the step is worked out for the given way.
    // It has to keep the same form as the command built in the loop.
    const Apdu head = Apdu(0x80, 0xD6, 0x00, 0x00).Extended();
    KO_TRY(StepOf(l, way, ci->m_u2MaxWrite, &head, &step));
    u32 done = 0;
    while (done < length) {
        const u32 n = length - done < step ? length - done : step;
        const u32 at = offset + done;
        Apdu cmd(0x80, 0xD6, (u8)(at >> 8), (u8)at);
        cmd.Extended().Append(data + done, n);
        KO_TRY(Exchange(l, way, cmd, nullptr, 0));
        done += n;
    }
    return KO_R_OK;
}

// Decodes a public key: byte 0 is not looked at, bytes 1 and 2 are the length, and byte 3 is 1 for
// SM2; other values are taken as RSA. used, if given, receives the number of bytes consumed.
u32 ParsePubKey(const u8 *a, u32 n, BlkAsymKeyTag *key, u32 *used)
{
    if (!a || !key)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (n < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    const u32 len = Be16(a + 1);
    // Wipes the caller's key before the remaining checks, so a failure from here on does not leave
    // the old key in place.
    memset(key, 0, sizeof *key);
    if (a[3] == 1) {
        // SM2 lengths are in bits: 0x0100 is 256 bits, so X and Y take 32 bytes each and 68 bytes
        // are used in all.
        const u32 nb = len / 8;
        if (nb == 0 || nb > sizeof key->m_u1Sm2X || n - 4 < 2 * nb)
            return KO_FAIL(KO_R_COS_MALFORMED);
        key->m_u4AlgId = KO_ASYM_SM2;
        key->m_u4ModLen = nb;
        memcpy(key->m_u1Sm2X, a + 4, nb);
        memcpy(key->m_u1Sm2Y, a + 4 + nb, nb);
        if (used)
            *used = 4 + 2 * nb;
        return KO_R_OK;
    }
    // RSA lengths are in bytes, so this admits moduli from 1024 to 4096 bits.
    if (len < 128 || len > 512)
        return KO_FAIL(KO_R_GENERAL);
    if (n - 4 < len + 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    key->m_u4AlgId = KO_ASYM_RSA;
    key->m_u4ModLen = len;
    memcpy(key->m_u1N, a + 4, len);
    const u8 *e = a + 4 + len;
    u32 skip = 0;
    // The exponent always takes four bytes on the card and is stored without leading zeros: 00 01
    // 00 01 becomes 01 00 01 with length 3. If all four are zero, the length is 0.
    while (skip < 4 && e[skip] == 0)
        ++skip;
    key->m_u4ELen = 4 - skip;
    memcpy(key->m_u1E, e + skip, 4 - skip);
    if (used)
        *used = 8 + len;
    return KO_R_OK;
}

// Adds the private part to a key that already holds the algorithm and modulus length, normally
// from ParsePubKey. Both must match the head of this answer, otherwise it is refused; the public
// fields are left alone.
u32 ParsePriKey(const u8 *a, u32 n, BlkAsymKeyTag *key)
{
    if (!a || !key)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (n < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    const u32 len = Be16(a + 1);
    if (a[3] == 1) {
        const u32 nb = len / 8;
        if (!IsSm2(key) || nb != key->m_u4ModLen || nb == 0 || n - 4 < nb)
            return KO_FAIL(KO_R_COS_MALFORMED);
        memcpy(key->m_u1Sm2D, a + 4, nb);
        return KO_R_OK;
    }
    if (!IsRsa(key) || len != key->m_u4ModLen || len % 2)
        return KO_FAIL(KO_R_COS_MALFORMED);
    // A first payload byte of 0x82 selects the form with two fields of len bytes, of which the
    // second is D. Otherwise the payload is the five CRT parts.
    if (n > 4 && a[4] == 0x82) {
        if (n - 4 < 2 * len)
            return KO_FAIL(KO_R_COS_MALFORMED);
        memcpy(key->m_u1D, a + 4 + len, len);
        return KO_R_OK;
    }
    // Each CRT part is half the modulus length: for 256 bytes that is 128 each, 640 together.
    const u32 h = len / 2;
    if (n - 4 < 5 * h)
        return KO_FAIL(KO_R_COS_MALFORMED);
    const u8 *p = a + 4;
    memcpy(key->m_u1P, p, h);
    memcpy(key->m_u1Q, p + h, h);
    memcpy(key->m_u1Dp, p + 2 * h, h);
    memcpy(key->m_u1Dq, p + 3 * h, h);
    memcpy(key->m_u1QInv, p + 4 * h, h);
    return KO_R_OK;
}

// Reads the answer to a key generation: a public key, optionally followed by the private one. An
// empty answer is a success that leaves key untouched, and an answer too short for a private part
// yields just the public key.
u32 ParseGenAnswer(const Bytes &a, BlkAsymKeyTag *key)
{
    if (a.empty())
        return KO_R_OK;
    u32 used = 0;
    KO_TRY(ParsePubKey(a.data(), (u32)a.size(), key, &used));
    const size_t n = key->m_u4ModLen;
    size_t at = 0;
    // The public part takes n + 8 bytes and the private one 4 + 5n/2. For n = 256 the answer must
    // reach 908 bytes, and the private part starts at 264.
    if (IsRsa(key) && a.size() >= n * 5 / 2 + n + 12)
        at = n + 8;
    else if (IsSm2(key) && a.size() >= 3 * n + 8)
        at = 2 * n + 4;
    if (at)
        KO_TRY(ParsePriKey(a.data() + at, (u32)(a.size() - at), key));
    return KO_R_OK;
}

// Reads a public key from the start of the selected file, so the right file has to be selected
// first. The selector only sets how much is read; the type and size of the key come from its own
// head.
u32 ReadPubKey(Link &l, u32 selector, BlkAsymKeyTag *key)
{
    if (!key)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    u32 n;
    // 264 is a 4-byte head, 256 modulus bytes and 4 exponent bytes; 520 is the same sum for a
    // 512-byte modulus.
    if (selector == 32 || selector == 128 || selector == 256)
        n = 264;
    else if (selector == 512)
        n = 520;
    else
        return KO_FAIL(kUnsupported);
    Bytes buf(1032);
    KO_TRY(ReadBinary(l, 0, n, buf.data()));
    return ParsePubKey(buf.data(), n, key, nullptr);
}

// Generates a key pair under secure messaging. With a private file id the pair goes to the two
// named files; with pri at zero P1 changes to 03, and neither pub nor usage is sent. A null key
// skips parsing the answer.
u32 GenKeyPair(Link &l, u16 pri, u16 pub, u8 kind, u16 usage, BlkAsymKeyTag *key)
{
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(l.TokenCfg(&cfg));
    Apdu cmd(0x80, 0x46, pri ? 0x00 : 0x03, kind);
    if (pri) {
        cmd.AppendBe16(pri).AppendBe16(pub);
        // This bit was put there by LoadInfo. Without it the command carries no usage and the
        // caller's value has no effect; with it, a token configured with u4Is1GKey at 1 gets 0005
        // whatever the caller asked for.
        if (ci->m_u1Param7[3] & 0x80)
            cmd.AppendBe16(cfg->u4Is1GKey == 1 ? 0x0005 : usage);
    } else {
        cmd.Le(Apdu::kMaxShortLe);
    }
    Bytes a;
    // The answer can contain the private key, so its buffer is wiped on each way out.
    Wipe wa{a};
    KO_TRY(Exchange(l, Way::kSecure, cmd, &a, 2048));
    if (key)
        KO_TRY(ParseGenAnswer(a, key));
    return KO_R_OK;
}

namespace {

// Appends the key to out in the layout the parsers read. RSA private keys are written from the
// five CRT parts, so these must be filled; D is not used.
u32 KeyFile(const BlkAsymKeyTag *k, bool priv, Bytes *out)
{
    if (!k)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    const u32 n = k->m_u4ModLen;
    if (IsRsa(k)) {
        if (n < 128 || n > 512 || n % 2 || (!priv && k->m_u4ELen > 4))
            return KO_FAIL(KO_R_COS_BAD_ARG);
        // A 2048-bit public key starts with 02 01 00 00, the length being 256 bytes.
        out->push_back(priv ? 0x85 : 0x02);
        out->push_back((u8)(n >> 8));
        out->push_back((u8)n);
        out->push_back(0);
        if (priv) {
            const u32 h = n / 2;
            for (const u8 *part : {k->m_u1P, k->m_u1Q, k->m_u1Dp, k->m_u1Dq, k->m_u1QInv})
                out->insert(out->end(), part, part + h);
        } else {
            out->insert(out->end(), k->m_u1N, k->m_u1N + n);
            // Pads the exponent on the left to the fixed four bytes, reversing what ParsePubKey
            // strips: 01 00 01 becomes 00 01 00 01.
            out->insert(out->end(), 4 - k->m_u4ELen, 0);
            out->insert(out->end(), k->m_u1E, k->m_u1E + k->m_u4ELen);
        }
        return KO_R_OK;
    }
    if (IsSm2(k)) {
        if (n == 0 || n > 32)
            return KO_FAIL(KO_R_COS_BAD_ARG);
        out->push_back(priv ? 0x80 : 0x00);
        // SM2 lengths are written in bits: 32 bytes become 256, that is 01 00.
        out->push_back((u8)((n * 8) >> 8));
        out->push_back((u8)(n * 8));
        out->push_back(1);
        if (priv) {
            out->insert(out->end(), k->m_u1Sm2D, k->m_u1Sm2D + n);
        } else {
            out->insert(out->end(), k->m_u1Sm2X, k->m_u1Sm2X + n);
            out->insert(out->end(), k->m_u1Sm2Y, k->m_u1Sm2Y + n);
        }
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_COS_BAD_ARG);
}

// Selects a file by its id. The selection stays on the card and decides which file ReadBinary and
// UpdateBinary then work on.
u32 Select(Link &l, u16 fid)
{
    Apdu cmd(0x00, 0xA4, 0x00, 0x00);
    cmd.AppendBe16(fid);
    KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
    return KO_R_OK;
}

u32 Plain(Link &l, const Apdu &cmd)
{
    KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
    return KO_R_OK;
}

} // namespace

// Encodes the key before the first card command, so an unusable key is refused without touching
// the card. The file is then selected and written from offset 0, in that order.
u32 WriteKeyFile(Link &l, u16 fid, const BlkAsymKeyTag *key, bool priv)
{
    Bytes file;
    Wipe wf{file};
    KO_TRY(KeyFile(key, priv, &file));
    KO_TRY(Select(l, fid));
    // Private key files travel only under secure messaging.
    KO_TRY(UpdateBinary(l, priv ? Way::kSecure : Way::kPlain, file.data(), 0, (u32)file.size()));
    return KO_R_OK;
}

namespace {
// The card answers the public key of the pair it stored.
u32 ImportAnswer(const Bytes &a, BlkAsymKeyTag *key)
{
    if (!key)
        return KO_R_OK;
    // After an empty answer the caller gets an all-zero key rather than the old contents.
    memset(key, 0, sizeof *key);
    if (a.empty())
        return KO_R_OK;
    return ParsePubKey(a.data(), (u32)a.size(), key, nullptr);
}
} // namespace

// Imports a key pair that arrives encrypted, with its symmetric key wrapped alongside. Kind 2 goes
// as a chain of three commands, the rest as one. The lengths are held to 0xFFFF because they
// travel in two bytes.
u32 ImportEnvKeyPair(Link &l, u16 x, u16 y, u16 z, const BlkCosEnvelopeTag *env,
                     const BlkAsymKeyTag *pub, BlkAsymKeyTag *key)
{
    if (!env || (env->m_u4SymKeyLen && !env->m_pSymKey) ||
        (env->m_u4EnvelopeLen && !env->m_pEnvelope) || env->m_u4SymKeyLen > 0xFFFF ||
        env->m_u4EnvelopeLen > 0xFFFF)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Bytes a;
    Wipe wa{a};
    if (env->m_u4Kind == 2) {
        // The envelope is split after 1280 bytes: one of 1500 goes as 1280 and 220. With exactly
        // 1280 the third command is still sent, with an empty part, since it finishes the chain.
        const u32 first = 1280;
        if (env->m_u4EnvelopeLen < first)
            return KO_FAIL(kUnsupported);
        Apdu c1(0x80, 0xFA, 0x01, 0x02);
        c1.Extended().Append(0x03).Append(u8(0)).Append(u8(0)).Append(u8(0));
        c1.Append((u8)env->m_u4Cipher).Append((u8)env->m_u4Kind);
        c1.AppendBe16(x).AppendBe16(y).AppendBe16(z);
        c1.Append(0xC0)
            .AppendBe16((u16)env->m_u4SymKeyLen)
            .Append(env->m_pSymKey, env->m_u4SymKeyLen);
        // The steps are numbered 1 to 3 in P1 and must go in that order; a failure returns at once
        // without the later ones.
        KO_TRY(Exchange(l, Way::kSecure, c1, &a, 2048));
        Apdu c2(0x80, 0xFA, 0x02, 0x02);
        c2.Extended().Append(0xC1).AppendBe16((u16)first).Append(env->m_pEnvelope, first);
        KO_TRY(Exchange(l, Way::kSecure, c2, &a, 2048));
        const u32 rest = env->m_u4EnvelopeLen - first;
        Apdu c3(0x80, 0xFA, 0x03, 0x02);
        c3.Extended().Append(0xC1).AppendBe16((u16)rest).Append(env->m_pEnvelope + first, rest);
        KO_TRY(Exchange(l, Way::kSecure, c3, &a, 2048));
        return ImportAnswer(a, key);
    }
    // Mode 2 stands for kind 0x80 with cipher 8, mode 1 for kind 0x80 with cipher 0; other
    // combinations send 0.
    u8 mode = 0;
    if (env->m_u4Kind == 0x80 && env->m_u4Cipher == 8)
        mode = 2;
    else if (env->m_u4Kind == 0x80 && env->m_u4Cipher == 0)
        mode = 1;
    Apdu c(0x80, 0xFA, 0x00, 0x02);
    c.Extended().Append(mode).Append(u8(0)).Append(u8(0)).Append(u8(0));
    c.Append((u8)env->m_u4Cipher).Append((u8)env->m_u4Kind);
    c.AppendBe16(x).AppendBe16(y).AppendBe16(z);
    // With cipher 0 the part for the symmetric key is left out altogether, not sent empty.
    if (env->m_u4Cipher != 0)
        c.Append(0xC0)
            .AppendBe16((u16)env->m_u4SymKeyLen)
            .Append(env->m_pSymKey, env->m_u4SymKeyLen);
    c.Append(0xC1)
        .AppendBe16((u16)env->m_u4EnvelopeLen)
        .Append(env->m_pEnvelope, env->m_u4EnvelopeLen);
    // The public key goes along only for kind 0x80 and is ignored otherwise. X and Y share one
    // part, so 32-byte coordinates give a length of 64.
    if (pub && env->m_u4Kind == 0x80) {
        if (!IsSm2(pub) || pub->m_u4ModLen == 0 || pub->m_u4ModLen > 32)
            return KO_FAIL(KO_R_COS_BAD_ARG);
        const u32 n = pub->m_u4ModLen;
        c.Append(0xC2).AppendBe16((u16)(2 * n)).Append(pub->m_u1Sm2X, n).Append(pub->m_u1Sm2Y, n);
    }
    KO_TRY(Exchange(l, Way::kSecure, c, &a, 2048));
    return ImportAnswer(a, key);
}

} // namespace cosv
} // namespace ko

using namespace ko;
using namespace ko::cosv;

extern "C" u32 CosSelectFile(u32 slot, u16 fileId) { return KO_COS_ON(slot, Select(l, fileId)); }

extern "C" u32 CosReadBinary(u32 slot, u32 offset, u32 length, u8 *out)
{
    return KO_COS_ON(slot, ReadBinary(l, offset, length, out));
}

extern "C" u32 CosUpdateBinary(u32 slot, const u8 *data, u32 offset, u32 length)
{
    return KO_COS_ON(slot, UpdateBinary(l, Way::kPlain, data, offset, length));
}

extern "C" u32 CosCreateFile(u32 slot, u16 fileId, u8 kind, u16 size, u8 a, u8 b, u8 c)
{
    Apdu cmd(0x80, 0xE0, 0x00, 0x00);
    cmd.Append(u8(0)).AppendBe16(fileId).Append(kind).Append(0x01).Append(u8(0));
    cmd.AppendBe16(size).Append(u8(0)).Append(a).Append(b).Append(u8(0)).Append(c);
    return KO_COS_ON(slot, Plain(l, cmd));
}

// Sends a fixed creation body that ends in the name 1PAY.SYS.DDF01, which EMV uses for its payment
// system environment.
extern "C" u32 CosCreatePse(u32 slot)
{
    static const u8 kPse[] = {0x00, 0x3F, 0x00, 0x04, 0x00, 0x01, 0x20, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x05, '1',  'P',  'A',  'Y',  '.',
                              'S',  'Y',  'S',  '.',  'D',  'D',  'F',  '0',  '1'};
    Apdu cmd(0x80, 0xE0, 0x00, 0x00);
    cmd.Append(kPse, sizeof kPse);
    return KO_COS_ON(slot, Plain(l, cmd));
}

// Creates a file and then writes its five records, stopping at the first error; the file and the
// records written by then remain.
extern "C" u32 CosInitRecordFile(u32 slot)
{
    static const u8 kEf01[] = {0x00, 0xEF, 0x01, 0x05, 0x01, 0x00, 0x0A,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static const u8 kRecords[5][4] = {{0x41, 0x41, 0x00, 0x00},
                                      {0x41, 0x42, 0x00, 0x00},
                                      {0x41, 0x43, 0x00, 0x00},
                                      {0x42, 0x41, 0x42, 0x00},
                                      {0x42, 0x42, 0x43, 0x00}};
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu create(0x80, 0xE0, 0x00, 0x00);
        create.Append(kEf01, sizeof kEf01);
        KO_TRY(Plain(l, create));
        for (u8 n = 1; n <= 5; ++n) {
            // P2 of 04 means that P1 is a record number in the current file, so the file just
            // created must still be the selected one. Records count from 1, the table from 0.
            Apdu rec(0x00, 0xDC, n, 0x04);
            rec.Append(kRecords[n - 1], 4);
            KO_TRY(Plain(l, rec));
        }
        return KO_R_OK;
    }());
}

extern "C" u32 CosCommand0EById(u32 slot, u16 fileId)
{
    Apdu cmd(0x80, 0x0E, 0x00, 0x00);
    cmd.AppendBe16(fileId);
    return KO_COS_ON(slot, Plain(l, cmd));
}

extern "C" u32 CosCommand0E(u32 slot)
{
    Apdu cmd(0x80, 0x0E, 0x00, 0x00);
    cmd.Le(Apdu::kMaxShortLe);
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, Way::kSecure, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosActivateFile(u32 slot, u16 fileId)
{
    Apdu cmd(0x00, 0x44, 0x00, 0x00);
    cmd.AppendBe16(fileId);
    return KO_COS_ON(slot, Plain(l, cmd));
}

extern "C" u32 CosInstruction30(u32 slot, u16 value, const u8 *a, u8 aLen, const u8 *b, u8 bLen)
{
    // Both parts and the two-byte value share a one-byte length, which leaves 253 bytes for a and
    // b together.
    if ((aLen && !a) || (bLen && !b) || aLen + bLen + 2u > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd(0x80, 0x30, 0x03, 0x00);
    // On the wire b comes before a, the reverse of the parameter order.
    cmd.Append(b, bLen).Append(a, aLen).AppendBe16(value);
    return KO_COS_ON(slot, Plain(l, cmd));
}

extern "C" u32 CosWritePriKey(u32 slot, u16 fileId, const BlkAsymKeyTag *key)
{
    return KO_COS_ON(slot, WriteKeyFile(l, fileId, key, true));
}

extern "C" u32 CosWritePubKey(u32 slot, u16 fileId, const BlkAsymKeyTag *key)
{
    return KO_COS_ON(slot, WriteKeyFile(l, fileId, key, false));
}

extern "C" u32 CosReadPubKey(u32 slot, u32 sizeSelector, BlkAsymKeyTag *key)
{
    return KO_COS_ON(slot, ReadPubKey(l, sizeSelector, key));
}

extern "C" u32 CosGenKeyPair(u32 slot, u16 priFileId, u16 pubFileId, u8 keyKind, u16 keyUsage,
                             BlkAsymKeyTag *key)
{
    return KO_COS_ON(slot, GenKeyPair(l, priFileId, pubFileId, keyKind, keyUsage, key));
}

extern "C" u32 CosGetKeyUsage(u32 slot, u16 keyId, u32 *first, u32 *second)
{
    if (!first || !second)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        Apdu cmd(0x80, 0x37, 0x03, 0x00);
        cmd.AppendBe16(keyId);
        Bytes a;
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 256));
        if (a.size() < 2)
            return KO_FAIL(KO_R_COS_MALFORMED);
        *first = a[0];
        *second = a[1];
        return KO_R_OK;
    }());
}

// The verdict of the card is its status alone; no answer data is read.
extern "C" u32 CosCheckKeyPair(u32 slot, u16 firstId, u16 secondId)
{
    Apdu cmd(0x80, 0x37, 0x04, 0x00);
    cmd.AppendBe16(firstId).AppendBe16(secondId);
    return KO_COS_ON(slot, Plain(l, cmd));
}

extern "C" u32 CosReadEncryptedPubKey(u32 slot, u32 count, const u16 *ids,
                                      const BlkCosEncPubSelTag *selector, u8 *out, u32 *ioLen)
{
    if (!selector || (count && !ids) || count > 100)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    u8 p1 = 0;
    Bytes data;
    // Picks P1: 0 when m_u4First is zero, 2 when only m_u4Second is zero, and 1 when both are set.
    // Only the last case puts 17 selector bytes, a two-byte value and 15 data bytes, ahead of the
    // ids.
    if (selector->m_u4First != 0) {
        if (selector->m_u4Second == 0) {
            p1 = 2;
        } else {
            p1 = 1;
            data.push_back((u8)(selector->m_u4Second >> 8));
            data.push_back((u8)selector->m_u4Second);
            data.insert(data.end(), selector->m_u1Data, selector->m_u1Data + 15);
        }
    }
    // With at most 100 ids of two bytes, the body reaches 17 + 200 = 217 bytes, within a one-byte
    // length.
    for (u32 i = 0; i < count; ++i) {
        data.push_back((u8)(ids[i] >> 8));
        data.push_back((u8)ids[i]);
    }
    if (data.size() > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd(0x80, 0x37, p1, 0x00);
    cmd.Append(data.data(), data.size());
    return KO_COS_ON(slot, [&]() -> u32 {
        Bytes a;
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 4096));
        return GiveOut(a, out, ioLen);
    }());
}

extern "C" u32 CosDeleteObjects(u32 slot, u16 first, u16 second, const u16 *entries, u32 count)
{
    // An entry is a pair of 16-bit values, so entries must hold 2 * count of them. With the two
    // leading values 62 pairs make 4 + 248 = 252 bytes; one more would pass 255.
    if ((count && !entries) || count > 62)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd(0x80, 0x39, 0x00, 0x00);
    cmd.AppendBe16(first).AppendBe16(second);
    for (u32 i = 0; i < 2 * count; ++i)
        cmd.AppendBe16(entries[i]);
    return KO_COS_ON(slot, [&]() -> u32 {
        Bytes a;
        KO_TRY(Exchange(l, Way::kSecure, cmd, &a, 2048));
        return KO_R_OK;
    }());
}

extern "C" u32 CosImportEnvKeyPair(u32 slot, u16 x, u16 y, u16 z, const BlkCosEnvelopeTag *envelope,
                                   const BlkAsymKeyTag *eccPub, BlkAsymKeyTag *key)
{
    return KO_COS_ON(slot, ImportEnvKeyPair(l, x, y, z, envelope, eccPub, key));
}

// Works on bytes the caller already has and needs neither a slot nor a card.
extern "C" u32 CosParsePubKey(const u8 *answer, u32 length, BlkAsymKeyTag *key)
{
    return ParsePubKey(answer, length, key, nullptr);
}

// The key must come from CosParsePubKey, or hold the same algorithm and modulus length, before
// this call.
extern "C" u32 CosParsePriKey(const u8 *answer, u32 length, BlkAsymKeyTag *key)
{
    return ParsePriKey(answer, length, key);
}
