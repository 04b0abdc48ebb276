// GM signing, decryption, outside-key, session-key, symmetric stream, digest
// and SM2 key agreement commands.
#include "gm_link.h"

using namespace ko;
using namespace ko::gm;

namespace {

// Lengths are in bytes: a modulus of 1 to 512 (512 is 4,096 bits) and an exponent of 0 to 512.
// Callers pass these lengths straight to Append together with m_u1N and m_u1E, so the check has to
// come before a command is built. A null key fails here too, which spares the callers a test of
// their own.
bool RsaKeyOk(const BlkPubKeyTag *k)
{
    return k && k->m_u4ModLen > 0 && k->m_u4ModLen <= 512 && k->m_u4ELen <= 512;
}
// m_u4ModLen is the length of one coordinate, not of X and Y together, so a 256-bit key has 32
// here. An exponent length plays no part for these keys.
bool EccKeyOk(const BlkPubKeyTag *k) { return k && k->m_u4ModLen > 0 && k->m_u4ModLen <= 32; }

// u32 n (bytes or bits by the command), X and Y of n bytes.
void AppendEcc(Apdu &cmd, const BlkPubKeyTag *k, u32 word)
{
    // The leading word is separate from the coordinate length because commands disagree on its
    // unit: for a 32-byte key GMCosExtEccVerify passes 32, while AppendKeys passes 256. The
    // coordinates go out unpadded, so that key takes 4 + 32 + 32 = 68 bytes. EccKeyOk must have
    // passed first, as the length is used unchecked.
    cmd.AppendBe32(word).Append(k->m_u1Sm2X, k->m_u4ModLen).Append(k->m_u1Sm2Y, k->m_u4ModLen);
}

// An ECC signature answer: u32 n, then r and s in 64-byte slots, n bytes of
// each used; the output gets r||s.
u32 EccSignature(const Bytes &a, bool bits, u8 *sig, u32 *ioLen)
{
    if (a.size() < 4)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    // With bits set, 256 becomes n = 32; without it the device's number is already n.
    // GMCosEccSignData reads its answer the first way, GMCos_Ex_EccSignData the second.
    const u32 w = Be32(a.data());
    const u32 n = bits ? w / 8 : w;
    // r starts at 4 and s at 68, whatever n is. The second slot may be cut short after its n used
    // bytes, so n = 32 needs 100 bytes and not 132. A bit count that is no multiple of 8 is
    // refused instead of rounded down.
    if ((bits && w % 8) || n == 0 || n > 64 || a.size() < 4 + 64 + (size_t)n)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    return GMCosSplitSignature((a.data() + (4)), n, sig, ioLen);
}

// u32 m, then m bytes (two-call output).
u32 CountedAnswer(const Bytes &a, u8 *out, u32 *ioLen)
{
    // The first test keeps the subtraction in the second from wrapping below zero. A 20-byte
    // answer may claim up to 16 bytes; if it claims fewer, the rest is ignored.
    if (a.size() < 4 || Be32(a.data()) > a.size() - 4)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    KO_TRY(GiveTwoCall((a.data() + (4)), Be32(a.data()), out, ioLen));
    return KO_R_OK;
}

// Reads just the first two bytes, big-endian, and accepts a longer answer, so
// GMCosRsaGenExportSessionKey can hand over its whole answer and take the remainder itself.
u32 KeyIdAnswer(const Bytes &a, u32 *keyId)
{
    if (a.size() < 2)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    // A caller that passes null gets the same length check but no id.
    if (keyId)
        *keyId = Be16(a.data());
    return KO_R_OK;
}

// A temporary public key answer: u32 bits, X, Y; then a u32 id.
u32 TempKeyAnswer(const Bytes &a, BlkAsymKeyTag *key, u32 *id)
{
    if (a.size() < 4)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    const u32 bits = Be32(a.data());
    const u32 n = bits / 8;
    // For 256 bits n is 32 and the answer needs 4 + 64 + 4 = 72 bytes, with the id at offset 68.
    // Neither output is written until this has passed.
    if (bits % 8 || n == 0 || n > 32 || a.size() < 4 + 2 * (size_t)n + 4)
        return KO_FAIL(KO_R_GMCOS_MALFORMED);
    // Clearing the whole record first leaves zeros in the coordinate bytes past n and in the
    // fields not set below, whatever the caller had there.
    memset(key, 0, sizeof *key);
    key->m_u4AlgId = KO_ASYM_SM2;
    // Kept in bytes although the answer gives bits, the same unit that EccKeyOk and AppendEcc use
    // for public keys.
    key->m_u4ModLen = n;
    memcpy(key->m_u1Sm2X, (a.data() + (4)), n);
    memcpy(key->m_u1Sm2Y, (a.data() + (4 + n)), n);
    *id = Be32((a.data() + (4 + 2 * n)));
    return KO_R_OK;
}

} // namespace

// ---- Signing and private-key use ----

extern "C" u32 GMCosRsaSignData(u32 slot, u32 appId, u32 cntId, u32 flag, u32 hashAlgId,
                                const u8 *data, u32 len, u8 *out, u32 *ioLen)
{
    // out is not tested here; it goes to GiveTwoCall as the caller gave it, while ioLen must be
    // present.
    if (!data || len == 0 || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Flag 1 selects 2 and other values select 1, the same mapping as in GMCosEccSignData and
    // GMCosExtRsaVerify. The data carries no count of its own. The block's l is neither a
    // parameter nor a local: GM_ON has to supply it.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::RsaSignData, flag == 1 ? 2 : 1, HashByte(hashAlgId));
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).Append(data, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::RsaSignData, cmd, &a));
        KO_TRY(GiveTwoCall(a.data(), a.size(), out, ioLen));
        return KO_R_OK;
    });
}

extern "C" u32 GMCos_Ex_RsaPriKeyOperation(u32 slot, u32 appId, u32 cntId, u32 keySpec,
                                           const u8 *data, u32 len, u8 *out, u32 *ioLen)
{
    // The command opens with a 16-bit count of what follows: two 2-byte ids, two single bytes and
    // a 4-byte length make 10, plus the data. Capping len at 65,525 keeps that count within
    // 65,535.
    if (!data || len == 0 || len > 0xFFFF - 10 || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // For 256 data bytes the opening count is 266. A keySpec of 2 is sent as 1, other values as 0.
    // Wipe is bound to the answer before Exchange fills it, so its scope also ends on the failing
    // returns, and before the buffer itself is destroyed.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::RsaPriKeyOperation);
        cmd.AppendBe16((u16)(len + 10)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.Append(0).Append(keySpec == 2 ? 1 : 0).AppendBe32(len).Append(data, len);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, Cmd::RsaPriKeyOperation, cmd, &a));
        return CountedAnswer(a, out, ioLen);
    });
}

extern "C" u32 GMCosEccSignData(u32 slot, u32 appId, u32 cntId, u32 flag, const u8 *prefix,
                                u32 prefixLen, const u8 *digest, u32 digestLen, u8 *sig, u32 *ioLen)
{
    // The prefix may be missing only with flag 1, where it is not sent, though prefixLen still
    // counts towards the limit. The sum is taken in 64 bits because two u32 lengths could wrap and
    // slip under it. The 8 covers the two ids and the prefix's length field.
    if (!digest || digestLen == 0 || !ioLen || (flag != 1 && !prefix) ||
        (u64)prefixLen + digestLen > 0xFFFF - 8)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Only the prefix has a length field; the digest is simply the remainder of the command. The
    // signature answer counts in bits here.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::EccSignData, flag == 1 ? 2 : 1);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        if (flag != 1)
            cmd.AppendBe32(prefixLen).Append(prefix, prefixLen);
        cmd.Append(digest, digestLen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::EccSignData, cmd, &a));
        return EccSignature(a, true, sig, ioLen);
    });
}

// The unnamed parameter after keySpec is accepted and ignored.
extern "C" u32 GMCos_Ex_EccSignData(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32,
                                    const u8 *prefix, u32 prefixLen, const u8 *digest,
                                    u32 digestLen, u8 *sig, u32 *ioLen)
{
    // A null digest has its own error code, tested before the other arguments, so callers can tell
    // it apart from KO_R_GMCOS_BAD_ARG.
    if (!digest)
        return KO_FAIL(KO_R_GMCOS_NULL_DATA);
    // A null prefix is fine when its length is 0. The 64-bit sum cannot wrap, and its limit of
    // 65,518 also keeps the L + 14 below within 16 bits.
    if ((!prefix && prefixLen) || !ioLen || (u64)prefixLen + digestLen > 0xFFFF - 17)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The 14 is two 2-byte ids, two single bytes and two 4-byte lengths. A 32-byte prefix with a
    // 32-byte digest gives L = 64 and an opening count of 78. The answer's n is in bytes, unlike
    // that of GMCosEccSignData.
    return GM_ON(slot, {
        const u32 L = prefixLen + digestLen;
        Apdu cmd = Make(Cmd::ExEccSignData);
        cmd.AppendBe16((u16)(L + 14)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.Append(0).Append(keySpec == 2 ? 1 : 0);
        cmd.AppendBe32(prefixLen).Append(prefix, prefixLen).AppendBe32(digestLen);
        cmd.Append(digest, digestLen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExEccSignData, cmd, &a));
        return EccSignature(a, false, sig, ioLen);
    });
}

// Header, extended Lc, sub-command and the fields around the ciphertext.
static_assert(GMCOS_SM2_CIPHER_MAX + 4 + 3 + 1 + 16 == 2048, "one command of 2,048 bytes");

extern "C" u32 GMCos_Ex_EccDecrypt(u32 slot, u32 appId, u32 cntId, u32 keySpec, u32 n,
                                   const u8 *cipher, u32 cipherLen, u8 *out, u32 *ioLen)
{
    // The input is two n-byte coordinates, 32 more bytes, then the ciphertext proper, whose length
    // may be 0. Testing n first keeps 2 * n + 32 from overflowing, and the lower bound on
    // cipherLen keeps the subtractions below from wrapping.
    if (!cipher || !ioLen || n == 0 || n > 64 || cipherLen < 2 * n + 32 ||
        cipherLen > GMCOS_SM2_CIPHER_MAX)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The caller's buffer has no length field inside it, but the command needs one, so the buffer
    // is sent in two pieces around it. With n = 32 and cipherLen = 112, the opening count is 126,
    // n goes out as 256 bits, then come 96 bytes, the length 16 and the last 16 bytes.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::EccDecrypt);
        cmd.AppendBe16((u16)(cipherLen + 14)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.Append(0).Append(keySpec == 2 ? 1 : 0).AppendBe32(n * 8);
        cmd.Append(cipher, 2 * n + 32).AppendBe32(cipherLen - 2 * n - 32);
        cmd.Append(cipher + 2 * n + 32, cipherLen - 2 * n - 32);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, Cmd::EccDecrypt, cmd, &a));
        return CountedAnswer(a, out, ioLen);
    });
}

// ---- Outside public keys ----

extern "C" u32 GMCosExtRsaVerify(u32 slot, u32 flag, u32 hashAlgId, const BlkPubKeyTag *key,
                                 const u8 *data, u32 len, const u8 *sig, u32 sigLen)
{
    // Empty data may come with a null pointer. The signature length goes out in 16 bits, hence its
    // upper limit.
    if (!RsaKeyOk(key) || (!data && len) || !sig || sigLen > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExtRsaVerify, flag == 1 ? 2 : 1, HashByte(hashAlgId));
        // The key's own size in bits, and the exponent as long as it is.
        cmd.AppendBe32(key->m_u4ModLen * 8).Append(key->m_u1N, key->m_u4ModLen);
        cmd.Append(key->m_u1E, key->m_u4ELen).AppendBe32(len).Append(data, len);
        cmd.AppendBe16((u16)sigLen).Append(sig, sigLen);
        KO_TRY(Exchange(l, Cmd::ExtRsaVerify, cmd));
        return KO_R_OK;
    });
}

// There is no signature length parameter: sig must hold 2 * m_u4ModLen readable bytes, r then s,
// which is 64 for a 32-byte key.
extern "C" u32 GMCosExtEccVerify(u32 slot, const BlkPubKeyTag *key, const u8 *digest, u32 digestLen,
                                 const u8 *sig)
{
    if (!EccKeyOk(key) || !digest || !sig)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // No answer buffer is given, so the outcome is the status that Exchange returns: a failure
    // leaves through KO_TRY.
    return GM_ON(slot, {
        const u32 n = key->m_u4ModLen;
        Apdu cmd = Make(Cmd::ExtEccVerify);
        AppendEcc(cmd, key, n);
        cmd.AppendBe32(digestLen).Append(digest, digestLen).Append(sig, 2 * n);
        KO_TRY(Exchange(l, Cmd::ExtEccVerify, cmd));
        return KO_R_OK;
    });
}

namespace {
// The whole answer into a zeroed ciphertext record of *ioLen bytes.
u32 GiveBlob(const Bytes &a, u8 *out, u32 *ioLen)
{
    // When the answer does not fit, nothing is copied and *ioLen is raised to the size needed. out
    // is not tested here; both callers refuse null beforehand.
    if (a.size() > *ioLen) {
        *ioLen = (u32)a.size();
        return KO_FAIL(KO_R_GMCOS_TOO_SMALL);
    }
    // An empty vector may give a null data(), which memcpy must not receive even for 0 bytes.
    if (!a.empty())
        memcpy(out, a.data(), a.size());
    *ioLen = (u32)a.size();
    return KO_R_OK;
}
} // namespace

extern "C" u32 GMCosExtEccEncrypt(u32 slot, const BlkPubKeyTag *key, const u8 *data, u32 len,
                                  u8 *out, u32 *ioLen)
{
    // The 165 is the number of bytes cleared just below, so a smaller buffer must be refused
    // before that.
    if (!EccKeyOk(key) || !out || (!data && len) || !ioLen || *ioLen < 165)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Cleared before the exchange, so a failed command leaves zeros and not old contents, and a
    // shorter answer has zeros behind it. On success *ioLen becomes the answer's size, which may
    // be below 165.
    memset(out, 0, 165);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExtEccEncrypt);
        AppendEcc(cmd, key, key->m_u4ModLen);
        cmd.AppendBe32(len).Append(data, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExtEccEncrypt, cmd, &a));
        return GiveBlob(a, out, ioLen);
    });
}

// ---- Session keys ----

extern "C" u32 GMCosRsaGenExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                           const BlkPubKeyTag *key, u32 *keyId, u8 *out, u32 *ioLen)
{
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    // A code of 0 means the algorithm and mode pair has none. The exponent limit is tighter than
    // RsaKeyOk's because the command has a fixed 4-byte field for it, and a longer one would make
    // the copy below start before e.
    if (!RsaKeyOk(key) || !code || key->m_u4ELen > 4 || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The exponent is right-aligned in its 4 bytes: 01 00 01 has length 3, is copied to e + 1 and
    // goes out as 00 01 00 01. The answer is a 2-byte key id followed by the wrapped key;
    // KeyIdAnswer has checked for those 2 bytes, so a.size() - 2 cannot wrap.
    return GM_ON(slot, {
        u8 e[4] = {};
        memcpy(e + 4 - key->m_u4ELen, key->m_u1E, key->m_u4ELen);
        Apdu cmd = Make(Cmd::RsaGenExportSessionKey);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(code);
        cmd.AppendBe32(key->m_u4ModLen * 8).Append(key->m_u1N, key->m_u4ModLen).Append(e, 4);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::RsaGenExportSessionKey, cmd, &a));
        KO_TRY(KeyIdAnswer(a, keyId)); // kept even when the output is short: the key exists
        return GiveIfFits((a.data() + (2)), a.size() - 2, out, ioLen);
    });
}

extern "C" u32 GMCosRsaExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 keyId,
                                        const BlkPubKeyTag *key, u8 *out, u32 *ioLen)
{
    if (!RsaKeyOk(key) || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Here the exponent goes out at its own length, not padded to 4 bytes as in
    // GMCosRsaGenExportSessionKey. The answer is the wrapped key alone, since the caller already
    // has the id.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::RsaExportSessionKey);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16((u16)keyId);
        cmd.AppendBe32(key->m_u4ModLen * 8).Append(key->m_u1N, key->m_u4ModLen);
        cmd.Append(key->m_u1E, key->m_u4ELen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::RsaExportSessionKey, cmd, &a));
        return GiveTwoCall(a.data(), a.size(), out, ioLen);
    });
}

extern "C" u32 GMCosEccGenExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                           const BlkPubKeyTag *key, u32 *keyId, ECCCIPHERBLOB *out,
                                           u32 *ioLen)
{
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    // The record's full size is demanded up front; whether a longer ciphertext fits is only known
    // once the answer gives its length.
    if (!EccKeyOk(key) || !out || !code || !ioLen || *ioLen < sizeof(ECCCIPHERBLOB))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The answer's slots are fixed, so 106 is 104 plus the 2-byte id. The record has 64-byte
    // coordinate fields filled from the right: with m = 32 each is copied to offset 32, with zeros
    // in front. The record's parts before the cipher take 64 + 64 + 32 + 4 = 164 bytes, so cl = 16
    // needs 180.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::EccGenExportSessionKey);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        AppendEcc(cmd, key, key->m_u4ModLen * 8);
        cmd.AppendBe32(code);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::EccGenExportSessionKey, cmd, &a));
        // bits, X, Y (m bytes each from 4 and 36), HASH at 68, CipherLen at
        // 100, cipher from 104, then the key id.
        if (a.size() < 106)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        const u32 m = Be32(a.data()) / 8;
        const u32 cl = Be32((a.data() + (100)));
        if (m == 0 || m > 32 || cl > a.size() - 106)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        KO_TRY(KeyIdAnswer(Bytes(a.end() - 2, a.end()), keyId));
        const u32 need = 164 + cl;
        if (*ioLen < need) {
            *ioLen = need;
            // The key id has already been stored at this point, so the caller can still refer to
            // the new session key, and *ioLen holds the size that would have been enough.
            return KO_FAIL(KO_R_GMCOS_TOO_SMALL);
        }
        memset(out, 0, 165);
        memcpy(out->XCoordinate + 64 - m, (a.data() + (4)), m);
        memcpy(out->YCoordinate + 64 - m, (a.data() + (36)), m);
        memcpy(out->HASH, (a.data() + (68)), 32);
        out->CipherLen = cl;
        memcpy(out->Cipher, (a.data() + (104)), cl);
        *ioLen = need;
        return KO_R_OK;
    });
}

extern "C" u32 GMCosEccExportSessionKey(u32 slot, u32 appId, u32 cntId, u32 keyId,
                                        const BlkPubKeyTag *key, u8 *out, u32 *ioLen)
{
    if (!EccKeyOk(key) || !out || !ioLen || *ioLen < 165)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Done ahead of the exchange, so after a failed command the record reads as zeros.
    memset(out, 0, 165);
    // The size word is in bytes here but in bits in GMCosEccGenExportSessionKey. The answer is
    // copied as it comes, with no shifting of coordinates, so it must already have the layout the
    // caller expects.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::EccExportSessionKey);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16((u16)keyId);
        AppendEcc(cmd, key, key->m_u4ModLen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::EccExportSessionKey, cmd, &a));
        return GiveBlob(a, out, ioLen);
    });
}

extern "C" u32 GMCosImportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                     const u8 *wrapped, u32 len, u32 *keyId)
{
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    // len has no upper limit of its own here, since the command gives it 32 bits.
    if (!code || !wrapped || len == 0)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // WipeApdu is bound before the wrapped key is appended, so its scope covers the key bytes on
    // success and on early returns alike.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ImportSessionKey);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(code).AppendBe32(len);
        cmd.Append(wrapped, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ImportSessionKey, cmd, &a));
        return KeyIdAnswer(a, keyId);
    });
}

extern "C" u32 GMCos_Ex_ImportSessionKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode,
                                         const u8 *data, u32 len, u32 *keyId)
{
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    if (!code || !data || len == 0 || len > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The wrapped key's length takes 16 bits here against 32 in GMCosImportSessionKey, so the two
    // command bodies cannot be swapped.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::ExImportSessionKey);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)(len + 10)).AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.AppendBe32(code).AppendBe16((u16)len).Append(data, len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::ExImportSessionKey, cmd, &a));
        return KeyIdAnswer(a, keyId);
    });
}

extern "C" u32 GMCosSetSymKey(u32 slot, u32 appId, u32 cntId, u32 symAlgId, u32 mode, const u8 *key,
                              u32 keyLen, u32 *keyId)
{
    // The algorithm code is not tested, unlike in the import functions. The key length must fit
    // its 16-bit field.
    if (!key || keyLen == 0 || keyLen > 0xFFFF)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // The answer must be exactly the 2-byte id. KeyIdAnswer would let a longer one through, so the
    // test is made here, with its own error code.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::SetSymKey);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId);
        cmd.AppendBe32(GMCosConvertSymAlgId(symAlgId, mode)); // sent even when 0
        cmd.AppendBe16((u16)keyLen).Append(key, keyLen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::SetSymKey, cmd, &a));
        if (a.size() != 2)
            return KO_FAIL(KO_R_GMCOS_SYMKEY_ANSWER);
        if (keyId)
            *keyId = Be16(a.data());
        return KO_R_OK;
    });
}

extern "C" u32 GMCosDestroySessionKey(u32 slot, u32 appId, u32 cntId, u32 keyId)
{
    // The ids given out by KeyIdAnswer and GMCosSetSymKey are 16 bits wide, so they pass through
    // the cast unchanged.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::DestroySessionKey);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16((u16)keyId);
        KO_TRY(Exchange(l, Cmd::DestroySessionKey, cmd));
        return KO_R_OK;
    });
}

// ---- Symmetric streams ----

namespace {

// Shared by the three Init functions, which differ only in the command c. The parameter record is
// checked in full before a command is built.
u32 StreamInit(u32 slot, Cmd c, u32 appId, u32 cntId, u32 keyId, const BlkGMCipherParamTag *p)
{
    if (!p)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    const u32 code = GMCosConvertSymAlgId(p->m_u4AlgId, p->m_u4Mode);
    // m_u4IvLen is the caller's own number, so it is held to the size of the array that Append
    // reads from. An IV length of 0 is accepted and sends a zero count with no bytes. Padding is a
    // plain 0 or 1.
    if (!code || p->m_u4IvLen > sizeof p->m_u1Iv || p->m_u4Padding > 1)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(c);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16((u16)keyId);
        cmd.AppendBe32(code).AppendBe16((u16)p->m_u4IvLen).Append(p->m_u1Iv, p->m_u4IvLen);
        cmd.AppendBe32(p->m_u4Padding).AppendBe32(0);
        KO_TRY(Exchange(l, c, cmd));
        return KO_R_OK;
    });
}

// One stream step; data optional for the final steps, output copy-if-fits
// (null ioLen: no output expected).
u32 StreamData(u32 slot, Cmd c, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len, u8 *out,
               u32 *ioLen, bool withOutput)
{
    // The input has no length field, so a final step without data sends just the three ids, 6
    // bytes. Input and answer are both tied to a wipe, since either may carry plaintext depending
    // on the direction. Without output Exchange gets a null answer pointer and the function
    // returns before out and ioLen are used.
    return GM_ON(slot, {
        Apdu cmd = Make(c);
        WipeApdu wc{cmd};
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe16((u16)keyId);
        if (data && len)
            cmd.Append(data, len);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, c, cmd, withOutput ? &a : nullptr));
        if (!withOutput)
            return KO_R_OK;
        return GiveIfFits(a.data(), a.size(), out, ioLen);
    });
}

// True means the input is missing, so callers refuse on true.
bool NeedData(const u8 *data, u32 len) { return !data || len == 0; }

} // namespace

// The cipher parameters are given only in the Init calls; the later steps send just the ids and
// data, so they have to use the same appId, cntId and keyId.
extern "C" u32 GMCosEncryptInit(u32 slot, u32 appId, u32 cntId, u32 keyId,
                                const BlkGMCipherParamTag *param)
{
    return StreamInit(slot, Cmd::EncryptInit, appId, cntId, keyId, param);
}
extern "C" u32 GMCosDecryptInit(u32 slot, u32 appId, u32 cntId, u32 keyId,
                                const BlkGMCipherParamTag *param)
{
    return StreamInit(slot, Cmd::DecryptInit, appId, cntId, keyId, param);
}
extern "C" u32 GMCosMacInit(u32 slot, u32 appId, u32 cntId, u32 keyId,
                            const BlkGMCipherParamTag *param)
{
    return StreamInit(slot, Cmd::MacInit, appId, cntId, keyId, param);
}

// Generates the steps that return output. With dataRequired true, null or empty data is refused;
// the Final steps pass false and may come without any. ioLen is required in both cases because
// StreamData hands it to GiveIfFits.
#define GM_STREAM(Name, C, dataRequired)                                                           \
    extern "C" u32 Name(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len,        \
                        u8 *out, u32 *ioLen)                                                       \
    {                                                                                              \
        if ((dataRequired && NeedData(data, len)) || !ioLen)                                       \
            return KO_FAIL(KO_R_GMCOS_BAD_ARG);                                                    \
        return StreamData(slot, Cmd::C, appId, cntId, keyId, data, len, out, ioLen, true);         \
    }
// GMCosMacUpdate is not in this list because it has no output parameters, and the macro would
// demand ioLen.
GM_STREAM(GMCosEncrypt, Encrypt, true)
GM_STREAM(GMCosEncryptUpdate, EncryptUpdate, true)
GM_STREAM(GMCosEncryptFinal, EncryptFinal, false)
GM_STREAM(GMCosDecrypt, Decrypt, true)
GM_STREAM(GMCosDecryptUpdate, DecryptUpdate, true)
GM_STREAM(GMCosDecryptFinal, DecryptFinal, false)
GM_STREAM(GMCosMac, Mac, true)
GM_STREAM(GMCosMacFinal, MacFinal, false)
#undef GM_STREAM

extern "C" u32 GMCosMacUpdate(u32 slot, u32 appId, u32 cntId, u32 keyId, const u8 *data, u32 len)
{
    // Only a null pointer is refused; a valid pointer with len 0 still sends a command, holding
    // just the ids.
    if (!data)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return StreamData(slot, Cmd::MacUpdate, appId, cntId, keyId, data, len, nullptr, nullptr,
                      false);
}

// ---- Digest ----

extern "C" u32 GMCosDigestInit(u32 slot, u32 hashAlgId, const BlkPubKeyTag *key, const u8 *id,
                               u32 idLen)
{
    const bool sm3 = hashAlgId == 0x80000006u;
    // Only this algorithm needs the signer's key and id. For others both are ignored and may be
    // null.
    if (sm3 && (!EccKeyOk(key) || !id || idLen == 0))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Key and id are sent together at the start, key first with its size in bytes, so the data
    // passed to the later digest calls should not include them.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::DigestInit, -1, HashByte(hashAlgId));
        if (sm3) {
            AppendEcc(cmd, key, key->m_u4ModLen);
            cmd.AppendBe32(idLen).Append(id, idLen);
        }
        KO_TRY(Exchange(l, Cmd::DigestInit, cmd));
        return KO_R_OK;
    });
}

// The command carries nothing but the data: no handle tells one running digest from another, so
// the slot alone says which one is meant.
extern "C" u32 GMCosDigestUpdate(u32 slot, const u8 *data, u32 len)
{
    if (!data)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::DigestUpdate);
        cmd.Append(data, len);
        KO_TRY(Exchange(l, Cmd::DigestUpdate, cmd));
        return KO_R_OK;
    });
}

namespace {
// Serves the one-shot and the final digest. It tolerates missing data, so each caller applies its
// own rule on that first.
u32 DigestOut(u32 slot, Cmd c, const u8 *data, u32 len, u8 *out, u32 *ioLen)
{
    return GM_ON(slot, {
        Apdu cmd = Make(c);
        if (data && len)
            cmd.Append(data, len);
        Bytes a;
        KO_TRY(Exchange(l, c, cmd, &a));
        return GiveIfFits(a.data(), a.size(), out, ioLen);
    });
}
} // namespace

extern "C" u32 GMCosDigest(u32 slot, const u8 *data, u32 len, u8 *out, u32 *ioLen)
{
    // Null data is refused even with len 0; to digest an empty message, pass a valid pointer and
    // len 0.
    if (!data || !ioLen)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return DigestOut(slot, Cmd::Digest, data, len, out, ioLen);
}

extern "C" u32 GMCosDigestFinal(u32 slot, const u8 *data, u32 len, u8 *out, u32 *ioLen)
{
    // Here null data with len 0 is normal: the input may have gone in through GMCosDigestUpdate.
    if (!ioLen || (!data && len))
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    return DigestOut(slot, Cmd::DigestFinal, data, len, out, ioLen);
}

// ---- SM2 key agreement ----

extern "C" u32 GMCosGenerateAgreementDataWithEcc(u32 slot, u32 appId, u32 cntId, u32 symAlgId,
                                                 u32 mode, const u8 *id, u32 idLen,
                                                 u32 *agreementId, BlkAsymKeyTag *tempKey)
{
    const u32 code = GMCosConvertSymAlgId(symAlgId, mode);
    if (!id || !agreementId || !tempKey || !code)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // First half of the agreement. The answer gives the temporary public key, meant for the other
    // side, and a 32-bit agreement id, which the caller keeps and passes to
    // GMCosGenerateKeyWithEcc.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GenAgreementData);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(code);
        cmd.AppendBe32(idLen).Append(id, idLen);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::GenAgreementData, cmd, &a));
        return TempKeyAnswer(a, tempKey, agreementId);
    });
}

namespace {
// Both the lasting and the temporary public key must be present and in range. Either id may be
// null if its length is 0.
bool AgreementOk(const BlkGMAgreementParamTag *p)
{
    return p && EccKeyOk(p->m_pPubKey) && EccKeyOk(p->m_pTempPubKey) &&
           (p->m_pId1 || !p->m_u4Id1Len) && (p->m_pId2 || !p->m_u4Id2Len);
}
// The lasting key comes first, then the temporary one, each led by its size in bits. AgreementOk
// must have passed, as the pointers are followed unchecked.
void AppendKeys(Apdu &cmd, const BlkGMAgreementParamTag *p)
{
    AppendEcc(cmd, p->m_pPubKey, p->m_pPubKey->m_u4ModLen * 8);
    AppendEcc(cmd, p->m_pTempPubKey, p->m_pTempPubKey->m_u4ModLen * 8);
}
} // namespace

extern "C" u32 GMCosGenerateAgreementDataAndKeyWithEcc(u32 slot, u32 appId, u32 cntId,
                                                       const BlkGMAgreementParamTag *param,
                                                       u32 *keyId, BlkAsymKeyTag *tempKey)
{
    // Has to come before the conversion below, which already reads param.
    if (!AgreementOk(param) || !keyId || !tempKey)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    const u32 code = GMCosConvertSymAlgId(param->m_u4AlgId, param->m_u4Mode);
    if (!code)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Id1 goes before Id2, each behind its length. TempKeyAnswer's trailing id is the finished
    // session key's here, not an agreement's as in GMCosGenerateAgreementDataWithEcc.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GenAgreementDataAndKey);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(code);
        AppendKeys(cmd, param);
        cmd.AppendBe32(param->m_u4Id1Len).Append(param->m_pId1, param->m_u4Id1Len);
        cmd.AppendBe32(param->m_u4Id2Len).Append(param->m_pId2, param->m_u4Id2Len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::GenAgreementDataAndKey, cmd, &a));
        return TempKeyAnswer(a, tempKey, keyId);
    });
}

extern "C" u32 GMCosGenerateKeyWithEcc(u32 slot, u32 appId, u32 cntId, u32 agreementId,
                                       const BlkGMAgreementParamTag *param, u32 *keyId)
{
    if (!AgreementOk(param) || !keyId)
        return KO_FAIL(KO_R_GMCOS_BAD_ARG);
    // Completes the agreement opened earlier. The algorithm and mode in param are not read, as the
    // code went out when agreementId was made. Id1 is not sent either, though AgreementOk still
    // checks it. The answer is a bare 32-bit key id, with no temporary key in front.
    return GM_ON(slot, {
        Apdu cmd = Make(Cmd::GenKeyWithEcc);
        cmd.AppendBe16((u16)appId).AppendBe16((u16)cntId).AppendBe32(agreementId);
        AppendKeys(cmd, param);
        cmd.AppendBe32(param->m_u4Id2Len).Append(param->m_pId2, param->m_u4Id2Len);
        Bytes a;
        KO_TRY(Exchange(l, Cmd::GenKeyWithEcc, cmd, &a));
        if (a.size() < 4)
            return KO_FAIL(KO_R_GMCOS_MALFORMED);
        *keyId = Be32(a.data());
        return KO_R_OK;
    });
}
