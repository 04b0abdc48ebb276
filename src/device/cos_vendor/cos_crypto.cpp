// Vendor card-OS commands: signing (with the key's button), RSA and SM2
// decryption, hash and cipher streams on the card, SM2 key agreement.
#include <string.h>

#include "cos_driver_link.h"

namespace ko {
namespace cosv {

namespace {

// Largest signature or plaintext a card answers (an RSA-4096 block).
const u32 kMaxResult = 512;

// Commands that consume card state or a button press are not sent for a
// size query: the caller learns the most the answer can hold.
bool SizeQuery(u8 *out, u32 *ioLen, u32 bound, u32 *rv)
{
    // Only a null buffer with a length pointer counts as a size query. With both null the result
    // is false, so the caller goes on to send its command. rv is written only when true is
    // returned, so it must not be read otherwise.
    if (out || !ioLen)
        return false;
    *ioLen = bound;
    *rv = KO_R_OK;
    return true;
}

u32 Secured(Link &l, const Apdu &cmd, u8 *out, u32 *ioLen)
{
    // The wiper is declared after the buffer it refers to, so it is destroyed first, while the
    // bytes still exist. It clears the answer on the failure path too.
    Bytes a;
    Wipe wa{a};
    KO_TRY(Exchange(l, Way::kSecure, cmd, &a, kAnswerCap));
    return GiveOut(a, out, ioLen);
}

bool Sm2Point(const BlkAsymKeyTag *k)
{
    // The bound of 32 bytes per coordinate keeps X and Y together at 64 bytes or less, so callers
    // can write 2 * n into a single length byte.
    return k && k->m_u4AlgId == KO_ASYM_SM2 && k->m_u4ModLen > 0 && k->m_u4ModLen <= 32;
}

} // namespace

u32 HashData(Link &l, u8 alg, u32 final, const u8 *data, u32 length, u8 *resp, u32 *respLen)
{
    BlkFatCardInfoTag *ci = nullptr;
    // The card information is needed for the piece size below, but it is loaded first, so a
    // failure here also ends calls without data.
    KO_TRY(LoadInfo(l, &ci));
    Bytes last;
    if (!data || length == 0) {
        // An update without data has nothing to add to the hash: it succeeds with length 0 and
        // sends no command. Only a final call without data goes on to the closing command.
        if (!final) {
            if (respLen)
                *respLen = 0;
            return KO_R_OK;
        }
        Apdu cmd(0x80, 0xCC, 0x08, alg);
        cmd.Le(Apdu::kMaxShortLe);
        KO_TRY(Exchange(l, Way::kPlain, cmd, &last, 256));
        return GiveOut(last, resp, respLen);
    }
    u32 step = 0;
    const Apdu head = Apdu(0x80, 0xCC, 0x07, alg).Extended();
    // The step must not be zero, because n would then be 0 and done would never grow.
    KO_TRY(StepOf(l, Way::kPlain, ci->m_u2MaxWrite, &head, &step));
    for (u32 done = 0; done < length;) {
        const u32 n = length - done < step ? length - done : step;
        const bool lastPiece = done + n == length;
        // Only the last piece of a final call closes the hash. With a step of 1000, 2500 bytes go
        // out as 1000, 1000 and 500 with P1 07, 07 and 08; without final all three carry 07.
        Apdu cmd(0x80, 0xCC, (final && lastPiece) ? 0x08 : 0x07, alg);
        cmd.Extended().Append(data + done, n);
        KO_TRY(Exchange(l, Way::kPlain, cmd, &last, 256));
        done += n;
    }
    // A caller that passes no length pointer gets success, and the card's answer is dropped.
    if (!respLen)
        return KO_R_OK;
    return GiveOut(last, resp, respLen);
}

u32 SymmData(Link &l, u8 alg, u32 final, const u8 *data, u32 length, u8 *out, u32 *ioLen)
{
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    const u8 p1 = final ? 0x03 : 0x02;
    Bytes all;
    Wipe wall{all};
    // Unlike HashData, a call without data always sends a command here, even when it is not final.
    if (!data || length == 0) {
        Apdu cmd(0x80, 0xCC, p1, alg);
        cmd.Le(Apdu::kMaxShortLe);
        KO_TRY(Exchange(l, Way::kPlain, cmd, &all, kAnswerCap));
        return GiveOut(all, out, ioLen);
    }
    // Pieces of whole cipher blocks; only the last one ends the stream.
    u32 step = 0;
    const Apdu head = Apdu(0x80, 0xCC, 0x02, alg).Extended();
    KO_TRY(StepOf(l, Way::kPlain, ci->m_u2MaxWrite, &head, &step));
    // Rounds down to a multiple of 16, so 1000 becomes 992. A step below 16 stays as it is, since
    // rounding would make it 0 and the loop would not advance.
    if (step >= 16)
        step &= ~15u;
    for (u32 done = 0; done < length;) {
        const u32 n = length - done < step ? length - done : step;
        // With a step of 992, a final call of 2000 bytes sends 992, 992 and 16 with P1 02, 02 and
        // 03.
        Apdu cmd(0x80, 0xCC, done + n == length ? p1 : u8(0x02), alg);
        cmd.Extended().Append(data + done, n);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, kAnswerCap));
        // Each piece's answer is joined in order, and the caller gets the whole output in one go
        // after the last piece.
        all.insert(all.end(), a.begin(), a.end());
        done += n;
    }
    return GiveOut(all, out, ioLen);
}

u32 AgreeTempKey(Link &l, const Apdu &cmd, BlkAsymKeyTag *key)
{
    // Checked before the exchange, so the card does not run the command when there is nowhere to
    // put the key.
    if (!key)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Bytes a;
    KO_TRY(Exchange(l, Way::kPlain, cmd, &a, 1024));
    return ParsePubKey(a.data(), (u32)a.size(), key, nullptr);
}

} // namespace cosv
} // namespace ko

using namespace ko;
using namespace ko::cosv;

extern "C" u32 CosSign(u32 slot, u16 keyId, u8 p2, const u8 *hash, u8 hashLen, u8 *response,
                       u32 *responseLen)
{
    u32 rv;
    // Six bytes go before the hash: tag, length and two key id bytes, then tag and length. So the
    // hash may have at most 249 bytes. The sum is taken as u32 and cannot wrap at 256.
    if ((hashLen && !hash) || hashLen + 6u > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (SizeQuery(response, responseLen, kMaxResult, &rv))
        return rv;
    Apdu cmd(0x80, 0x38, 0x01, p2);
    // Key id 0x0102 with a 32-byte hash gives C0 02 01 02 C1 20 and then the hash, 38 bytes in
    // all.
    cmd.Append(0xC0).Append(0x02).AppendBe16(keyId).Append(0xC1).Append(hashLen).Append(hash,
                                                                                        hashLen);
    return KO_COS_ON(slot, Secured(l, cmd, response, responseLen));
}

extern "C" u32 CosSignEx(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *data, u8 dataLen, i32 value,
                         u8 extra, const u8 *text, u16 textLen, u8 *response, u32 *responseLen)
{
    u32 rv;
    if ((dataLen && !data) || (textLen && !text))
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (SizeQuery(response, responseLen, kMaxResult, &rv))
        return rv;
    // Only these three P1 values carry the key id and data fields. For the others P2 is sent as 0,
    // the body is the text alone, and keyId, data, value and extra are ignored.
    const bool full = p1 == 0x01 || p1 == 0x04 || p1 == 0x81;
    Apdu cmd(0x80, 0x38, p1, full ? p2 : u8(0));
    cmd.Extended();
    if (full) {
        cmd.Append(0xC0).Append(0x02).AppendBe16(keyId).Append(0xC1).Append(dataLen);
        cmd.Append(data, dataLen).Append(0xC2);
        // A value of -1 means no value: extra is then left out as well, and the C2 length covers
        // the text alone.
        if (value != -1) {
            if (textLen + 5u > 0xFFFF)
                return KO_FAIL(KO_R_COS_BAD_ARG);
            // The two-byte length counts four value bytes, the extra byte and the text. A text of
            // 10 bytes gives 00 0F. The check above limits the text to 65530 bytes here.
            cmd.AppendBe16((u16)(textLen + 5)).AppendBe32((u32)value).Append(extra);
        } else {
            cmd.AppendBe16(textLen);
        }
    }
    cmd.Append(text, textLen);
    // Each field may fit its own length while data and text together outgrow what one command can
    // state, so the whole is checked again.
    if (!cmd.Encodable())
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, Secured(l, cmd, response, responseLen));
}

extern "C" u32 CosGetSignature(u32 slot, u8 *response, u32 *responseLen)
{
    u32 rv;
    if (SizeQuery(response, responseLen, kMaxResult, &rv))
        return rv;
    Apdu cmd(0x80, 0x38, 0x03, 0x00);
    cmd.Le(0x80);
    return KO_COS_ON(slot, Secured(l, cmd, response, responseLen));
}

extern "C" u32 CosCancelSign(u32 slot)
{
    Apdu cmd(0x80, 0x38, 0x02, 0x00);
    cmd.Le(Apdu::kMaxShortLe);
    // The lambda is called on the spot because the macro takes an expression that yields the
    // result; l comes from the macro.
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosSignControl(u32 slot, u32 time)
{
    u8 t;
    // Below 128 the time is sent as it is. From there on the top bit marks minutes, rounded down:
    // 128 gives 0x82, 300 gives 0x85, and 7620 or more gives 0xFF. Time 0 sends the same command
    // as CosCancelSign.
    if (time < 128)
        t = (u8)time;
    else
        t = (u8)(0x80 | (time / 60 > 0x7F ? 0x7F : time / 60)); // minutes, at most 127
    Apdu cmd(0x80, 0x38, 0x02, t);
    cmd.Le(Apdu::kMaxShortLe);
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosDecrypt(u32 slot, u16 keyId, const u8 *data, u32 length, u8 *response,
                          u32 *responseLen)
{
    u32 rv;
    if (length > 0xFFFF || (length && !data))
        return KO_FAIL(KO_R_COS_BAD_ARG);
    // The input length serves as the upper bound for the plaintext, so a size query needs no
    // exchange with the card.
    if (SizeQuery(response, responseLen, length, &rv))
        return rv;
    Apdu cmd(0x80, 0x8A, (u8)(keyId >> 8), (u8)keyId);
    cmd.Extended().Append(data, length);
    return KO_COS_ON(slot, Secured(l, cmd, response, responseLen));
}

extern "C" u32 CosDecryptPart(u32 slot, u16 keyId, u8 kind, const u8 *data, u32 length, u8 *out,
                              u32 *ioLen)
{
    u32 rv;
    if (SizeQuery(out, ioLen, length, &rv))
        return rv;
    return KO_COS_ON(slot, [&]() -> u32 {
        // The piece's plaintext length follows from its kind and length:
        // the caller's room is checked before anything goes to the card.
        u32 room = ioLen ? *ioLen : 0;
        Bytes plain;
        cosv::Wipe wp{plain};
        // The room is passed only when there is an output buffer. A buffer without a length
        // pointer counts as room 0.
        const u32 r = DecryptPart(l, keyId, kind, data, length, out ? &room : nullptr, &plain);
        if (r == KO_R_COS_TOO_SMALL && ioLen)
            *ioLen = room;
        // Without a length pointer the needed size cannot be reported, so the caller gets an
        // argument error instead.
        if (r == KO_R_COS_TOO_SMALL && !ioLen)
            return KO_FAIL(KO_R_COS_BAD_ARG);
        KO_TRY(r);
        return GiveOut(plain, out, ioLen);
    }());
}

extern "C" u32 CosAsymDecrypt(u32 slot, u16 keyId, u32 final, BlkCosSm2DecStateTag *state,
                              const u8 *data, u32 length, u8 *out, u32 *ioLen)
{
    // There is no size query shortcut here: a null out goes on to AsymDecrypt together with the
    // stream state.
    return KO_COS_ON(slot, AsymDecrypt(l, keyId, final, state, data, length, out, ioLen));
}

extern "C" u32 CosHashInit(u32 slot, u8 algorithm, const u8 *data, u8 length)
{
    Apdu cmd(0x80, 0xCC, 0x06, algorithm);
    if (data && length)
        cmd.Append(data, length);
    else
        cmd.Le(Apdu::kMaxShortLe);
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosHashData(u32 slot, u8 algorithm, u32 final, const u8 *data, u32 length,
                           u8 *response, u32 *responseLen)
{
    u32 rv;
    // A null response with a length pointer is answered here even when data is given, and that
    // data is not hashed. To feed data without taking an answer, pass null for both.
    if (SizeQuery(response, responseLen, 64, &rv))
        return rv;
    return KO_COS_ON(slot, HashData(l, algorithm, final, data, length, response, responseLen));
}

extern "C" u32 CosHashUpdate(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *response,
                             u32 *responseLen)
{
    return CosHashData(slot, algorithm, 0, data, length, response, responseLen);
}

extern "C" u32 CosHashFinal(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *response,
                            u32 *responseLen)
{
    return CosHashData(slot, algorithm, 1, data, length, response, responseLen);
}

extern "C" u32 CosSymmInit(u32 slot, u8 algorithm, u8 keyId, const u8 *key, u32 keyLen, u8 param,
                           const u8 *iv, u32 ivLen)
{
    // The 2 stands for the parameter byte and the key id byte, so key and IV together may have at
    // most 253 bytes. The sum is made in 64 bits so that large lengths cannot wrap past the check.
    if ((ivLen && !iv) || (keyLen && !key) || (u64)keyLen + ivLen + 2u > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    // The pointer decides, not keyLen: a non-null key selects the form with the key inside, and
    // keyId is then ignored.
    const bool withKey = key != nullptr;
    Apdu cmd(0x80, 0xCC, withKey ? 0x01 : 0x04, algorithm);
    cmd.Append(param);
    if (withKey)
        cmd.Append(key, keyLen);
    else
        cmd.Append(keyId);
    cmd.Append(iv, ivLen);
    // A key in the command travels under secure messaging only.
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, withKey ? Way::kSecure : Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosSymmData(u32 slot, u8 algorithm, u32 final, const u8 *data, u32 length, u8 *out,
                           u32 *ioLen)
{
    u32 rv;
    // Output of a block cipher stream: the input plus at most one block.
    if (length > 0xFFFFFFFFu - 16)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    // The check above keeps this sum from wrapping. For 100 bytes of input the caller is told 116.
    if (SizeQuery(out, ioLen, length + 16, &rv))
        return rv;
    return KO_COS_ON(slot, SymmData(l, algorithm, final, data, length, out, ioLen));
}

extern "C" u32 CosSymmUpdate(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *out,
                             u32 *ioLen)
{
    return CosSymmData(slot, algorithm, 0, data, length, out, ioLen);
}

extern "C" u32 CosSymmFinal(u32 slot, u8 algorithm, const u8 *data, u32 length, u8 *out, u32 *ioLen)
{
    return CosSymmData(slot, algorithm, 1, data, length, out, ioLen);
}

extern "C" u32 CosSm2KeyAgreeGenData(u32 slot, u16 keyId, u8 p2, const u8 *id, u32 idLen,
                                     BlkAsymKeyTag *tempKey)
{
    // The key id takes two of the 255 bytes, which leaves 253 for id.
    if ((idLen && !id) || (u64)idLen + 2 > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    Apdu cmd(0x80, 0x83, 0x00, p2);
    cmd.AppendBe16(keyId).Append(id, idLen);
    return KO_COS_ON(slot, AgreeTempKey(l, cmd, tempKey));
}

extern "C" u32 CosSm2KeyAgreeGenDataAndKey(u32 slot, u16 keyId, u8 p2, const u8 *id1, u32 id1Len,
                                           const u8 *id2, u32 id2Len, const BlkAsymKeyTag *pub1,
                                           const BlkAsymKeyTag *pub2, BlkAsymKeyTag *tempKey)
{
    // Both points must have the same coordinate size, because n is taken from pub1 and used to
    // read pub2 as well.
    if ((id1Len && !id1) || (id2Len && !id2) || id1Len > 255 || id2Len > 255 || !Sm2Point(pub1) ||
        !Sm2Point(pub2) || pub1->m_u4ModLen != pub2->m_u4ModLen)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    const u32 n = pub1->m_u4ModLen;
    Apdu cmd(0x80, 0x85, 0x00, p2);
    cmd.Append(0xC0).Append(0x02).AppendBe16(keyId);
    cmd.Append(0xC1).Append((u8)id1Len).Append(id1, id1Len);
    cmd.Append(0xC2).Append((u8)(2 * n)).Append(pub1->m_u1Sm2X, n).Append(pub1->m_u1Sm2Y, n);
    cmd.Append(0xC3).Append((u8)(2 * n)).Append(pub2->m_u1Sm2X, n).Append(pub2->m_u1Sm2Y, n);
    cmd.Append(0xC4).Append((u8)id2Len).Append(id2, id2Len);
    // Tags, lengths and key id take 12 bytes and the two points 4 * n. With n = 32 that is 140, so
    // the two ids may share 115 bytes.
    if (cmd.Data().size() > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, AgreeTempKey(l, cmd, tempKey));
}

extern "C" u32 CosSm2KeyAgreeGenKey(u32 slot, const u8 *data, u32 length, const BlkAsymKeyTag *pub1,
                                    const BlkAsymKeyTag *pub2)
{
    if ((length && !data) || length > 255 || !Sm2Point(pub1) || !Sm2Point(pub2) ||
        pub1->m_u4ModLen != pub2->m_u4ModLen)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    const u32 n = pub1->m_u4ModLen;
    Apdu cmd(0x80, 0x87, 0x00, 0x00);
    cmd.Append(0xC0).Append((u8)length).Append(data, length);
    cmd.Append(0xC1).Append((u8)(2 * n)).Append(pub1->m_u1Sm2X, n).Append(pub1->m_u1Sm2Y, n);
    cmd.Append(0xC2).Append((u8)(2 * n)).Append(pub2->m_u1Sm2X, n).Append(pub2->m_u1Sm2Y, n);
    // With n = 32 the fields other than data take 134 bytes, so data may have at most 121 although
    // the first check lets 255 pass.
    if (cmd.Data().size() > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        // No answer is taken: the caller learns only whether the command succeeded.
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}
