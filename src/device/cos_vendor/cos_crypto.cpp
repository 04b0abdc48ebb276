// Vendor card-OS commands: signing (with the key's button), RSA and SM2
// decryption, hash and cipher streams on the card, SM2 key agreement.
#include <string.h>

#include <atomic>

#include "cos_driver_link.h"
#include "ko/fork.h"
#include "ko/wipe.h"

namespace ko {
namespace cosv {

namespace {

// Largest signature or plaintext a card answers (an RSA-4096 block).
const u32 kMaxResult = 512;
const u32 kAnswerCap = 4112;

// Commands that consume card state or a button press are not sent for a
// size query: the caller learns the most the answer can hold.
bool SizeQuery(u8 *out, u32 *ioLen, u32 bound, u32 *rv)
{
    if (out || !ioLen)
        return false;
    *ioLen = bound;
    *rv = KO_R_OK;
    return true;
}

u32 Secured(Link &l, const Apdu &cmd, u8 *out, u32 *ioLen)
{
    Bytes a;
    Wipe wa{a};
    KO_TRY(Exchange(l, Way::kSecure, cmd, &a, kAnswerCap));
    return GiveOut(a, out, ioLen);
}

bool Sm2Point(const BlkAsymKeyTag *k)
{
    return k && k->m_u4AlgId == KO_ASYM_SM2 && k->m_u4ModLen > 0 && k->m_u4ModLen <= 32;
}

// ---- SM2 decryption in parts (80 34 kind 00) ----

// Kinds of part: more of C2, C1 || C3 (with whole blocks of C2) and the key
// id, the last of C2 (the card checks C3 then), a whole ciphertext and the
// key id.
const u8 kMiddle = 0, kFirst = 1, kEnd = 2, kWhole = 3;
const u32 kHead = 96; // C1 || C3
const u32 kKeyIdLen = 2;
// A first part of C1 || C3 alone with its key id: the shortest the card
// defines, so it is sent even to a card that reports a smaller write.
const u32 kFirstPart = kHead + kKeyIdLen;
// Middle parts are whole blocks; an end carries at least 32 bytes.
const u32 kBlock = 64;
const u32 kMinEnd = 32;

// What one 80 34 exchange may carry on this card and this road.
struct PartLimits {
    u32 part;    // the piece a longer first or whole part comes in
    u32 command; // data bytes of one command
    u32 answer;  // plaintext bytes of one answer
    u32 whole;   // the longest whole ciphertext the card takes
};

// Data bytes of the longest 80 34 command that fits in maxApdu bytes.
u32 DataFitting(u32 maxApdu)
{
    // Lc in one byte up to 255 data bytes, else 00 and two bytes.
    if (maxApdu >= 4 + 3 + Apdu::kMaxShortData + 1) {
        const u32 n = maxApdu - 4 - 3;
        return n < Apdu::kMaxExtendedData ? n : Apdu::kMaxExtendedData;
    }
    if (maxApdu <= 4 + 1)
        return 0;
    const u32 n = maxApdu - 4 - 1;
    return n < Apdu::kMaxShortData ? n : Apdu::kMaxShortData;
}

// Bounds by the card's maximum write and by the road to the key: the
// transport's framing with secure messaging, both ways.
u32 GetPartLimits(Link &l, const BlkFatCardInfoTag *ci, PartLimits *lim)
{
    u32 apdu = 0, answer = 0;
    KO_TRY(l.Limits(Way::kSecure, &apdu, &answer));
    const u32 w = ci->m_u2MaxWrite;
    const u32 road = DataFitting(apdu);
    const u32 card = w > kFirstPart ? w : kFirstPart;
    lim->part = w & ~(kBlock - 1);
    lim->command = road < card ? road : card;
    lim->answer = answer < kAnswerCap ? answer : kAnswerCap;
    lim->whole = (w / kBlock) * 3 * kBlock;
    // A road too narrow for a first part, or for a middle block with an end
    // of 32 bytes after it, carries no decryption.
    if (lim->command < kFirstPart || lim->answer < kBlock + kMinEnd)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_R_OK;
}

// One command; the card answers it with exactly plainLen bytes of plaintext.
u32 SendPiece(Link &l, u8 kind, const u8 *data, u32 n, const u16 *keyId, u32 plainLen, Bytes *out)
{
    Apdu cmd(0x80, 0x34, kind, 0x00);
    cmd.Append(data, n);
    if (keyId)
        cmd.AppendBe16(*keyId);
    // The first answer goes straight where the plaintext is gathered.
    Bytes a;
    Wipe wa{a};
    Bytes *const into = out->empty() ? out : &a;
    KO_TRY(Exchange(l, Way::kSecure, cmd, into, kAnswerCap));
    // Anything else is not this piece's plaintext (a piece the card took for
    // a part still to come answers nothing).
    if (into->size() != plainLen)
        return KO_FAIL(KO_R_COS_MALFORMED);
    if (into != out)
        out->insert(out->end(), a.begin(), a.end());
    return KO_R_OK;
}

// One part of a decryption in as many commands as the limits ask for.
u32 SendPart(Link &l, u16 keyId, u8 kind, const u8 *data, u32 n, const PartLimits &lim, Bytes *out)
{
    if (kind == kFirst || kind == kWhole) {
        if (n < kHead || n - kHead > lim.answer)
            return KO_FAIL(KO_R_COS_MALFORMED);
        u32 at = 0;
        // The card takes a command of exactly the part size for a piece of a
        // longer part; the piece with the key id must be of another length.
        if (n + kKeyIdLen > lim.command || n + kKeyIdLen == lim.part) {
            const u32 last = lim.part ? n % lim.part : n;
            if (lim.part < kBlock || lim.part > lim.command || last + kKeyIdLen == lim.part ||
                last + kKeyIdLen > lim.command)
                return KO_FAIL(KO_R_COS_MALFORMED);
            for (; n - at > last; at += lim.part)
                KO_TRY(SendPiece(l, kind, data + at, lim.part, nullptr, 0, out));
        }
        return SendPiece(l, kind, data + at, n - at, &keyId, n - kHead, out);
    }
    // Whole blocks no longer than one command or one answer takes.
    const u32 most = lim.command < lim.answer ? lim.command : lim.answer;
    const u32 step = most / kBlock * kBlock;
    u32 at = 0;
    if (kind == kMiddle) {
        while (at < n) {
            const u32 k = n - at < step ? n - at : step;
            KO_TRY(SendPiece(l, kMiddle, data + at, k, nullptr, k, out));
            at += k;
        }
        return KO_R_OK;
    }
    // An end longer than one command: middle pieces first, each leaving the
    // end at least its 32 bytes.
    while (n - at > most) {
        const u32 room = (n - at - kMinEnd) / kBlock * kBlock;
        const u32 k = room < step ? room : step;
        if (k == 0)
            return KO_FAIL(KO_R_COS_MALFORMED);
        KO_TRY(SendPiece(l, kMiddle, data + at, k, nullptr, k, out));
        at += k;
    }
    return SendPiece(l, kEnd, data + at, n - at, nullptr, n - at, out);
}

// The thread a stream belongs to: a number each thread draws once from a
// process-wide count, and draws again in a forked child (whose states are
// its parent's copies), so that no other caller ever holds it.
std::atomic<u64> g_callers{0};
std::atomic<u64> g_forks{0};
thread_local u64 t_caller = 0;
thread_local u64 t_callerFork = 0;

[[maybe_unused]] const bool g_forkHandled =
    ko::AtForkChild([] { g_forks.fetch_add(1, std::memory_order_relaxed); });

u64 Caller()
{
    const u64 forks = g_forks.load(std::memory_order_relaxed);
    if (t_caller == 0 || t_callerFork != forks) {
        t_caller = g_callers.fetch_add(1, std::memory_order_relaxed) + 1;
        t_callerFork = forks;
    }
    return t_caller;
}

u64 Pair(const u32 *w) { return (u64)w[1] << 32 | w[0]; }
void SetPair(u32 *w, u64 v)
{
    w[0] = (u32)v;
    w[1] = (u32)(v >> 32);
}

void Forget(BlkCosSm2DecStateTag *st) { KoMemSafeClear(st, sizeof *st); }

// A stream may go on when the card still holds it (no decryption began
// since, in any process) and the caller is the thread that began it.
u32 StillOurs(Link &l, u16 keyId, const BlkCosSm2DecStateTag *st, bool *ours)
{
    u64 now = 0;
    KO_TRY(l.StreamTicket(false, &now));
    *ours =
        now == Pair(st->m_au4Ticket) && Caller() == Pair(st->m_au4Caller) && keyId == st->m_u4KeyId;
    return KO_R_OK;
}

// The calls of one decryption. A whole one goes to the card within this call
// (the caller holds the card); a stream's later calls continue the card's
// stream the first one began.
u32 Decrypt(Link &l, u16 keyId, u32 final, BlkCosSm2DecStateTag *st, const u8 *data, u32 length,
            const PartLimits &lim, Bytes *plain)
{
    u8 joined[64];
    WipeOnExit wj(joined, sizeof joined);
    u64 ticket = 0;
    if (!st->m_u4Started) {
        // Every start counts, so that any stream begun before it is known lost.
        KO_TRY(l.StreamTicket(true, &ticket));
        if (final) {
            // One command when the card cannot take it for a piece of a longer
            // part and it fits both ways; else a stream within this call.
            if (length <= lim.whole && length + kKeyIdLen <= lim.command &&
                length + kKeyIdLen != lim.part && length - kHead <= lim.answer)
                return SendPart(l, keyId, kWhole, data, length, lim, plain);
            KO_TRY(SendPart(l, keyId, kFirst, data, kHead, lim, plain));
            return SendPart(l, keyId, kEnd, data + kHead, length - kHead, lim, plain);
        }
        SetPair(st->m_au4Ticket, ticket);
        SetPair(st->m_au4Caller, Caller());
        st->m_u4KeyId = keyId;
        KO_TRY(SendPart(l, keyId, kFirst, data, kHead, lim, plain));
        KO_TRY(SendPart(l, keyId, kMiddle, data + kHead, length - kHead - kMinEnd, lim, plain));
        memcpy(st->m_u1Held, data + length - kMinEnd, kMinEnd);
        st->m_u4Started = 1;
        return KO_R_OK;
    }
    if (final && length <= kBlock) {
        // The held bytes and the new ones end the stream in one part.
        u8 tail[kMinEnd + kBlock];
        WipeOnExit wt(tail, sizeof tail);
        memcpy(tail, st->m_u1Held, kMinEnd);
        if (length)
            memcpy(tail + kMinEnd, data, length);
        return SendPart(l, keyId, kEnd, tail, kMinEnd + length, lim, plain);
    }
    // The held bytes and the first 32 new ones make one block.
    memcpy(joined, st->m_u1Held, kMinEnd);
    memcpy(joined + kMinEnd, data, kMinEnd);
    KO_TRY(SendPart(l, keyId, kMiddle, joined, kBlock, lim, plain));
    if (final)
        return SendPart(l, keyId, kEnd, data + kMinEnd, length - kMinEnd, lim, plain);
    KO_TRY(SendPart(l, keyId, kMiddle, data + kMinEnd, length - kBlock, lim, plain));
    memcpy(st->m_u1Held, data + length - kMinEnd, kMinEnd);
    return KO_R_OK;
}

} // namespace

u32 DecryptPart(Link &l, u16 keyId, u8 kind, const u8 *data, u32 length, Bytes *out)
{
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    if (kind > kWhole)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (length == 0)
        return KO_R_OK;
    if (!data)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    bool ok = true;
    switch (kind) {
    case kMiddle:
        ok = length % kBlock == 0;
        break;
    case kFirst:
        ok = length >= kHead && (length - kHead) % kBlock == 0;
        break;
    case kEnd:
        ok = length >= kMinEnd;
        break;
    default:
        ok = length > kHead && length <= (ci->m_u2MaxWrite / kBlock) * 3 * kBlock;
        break;
    }
    if (!ok)
        return KO_FAIL(KO_R_COS_MALFORMED);
    PartLimits lim;
    KO_TRY(GetPartLimits(l, ci, &lim));
    // A part sent on its own takes the card's stream from whoever had it.
    u64 ticket = 0;
    KO_TRY(l.StreamTicket(true, &ticket));
    return SendPart(l, keyId, kind, data, length, lim, out);
}

u32 AsymDecrypt(Link &l, u16 keyId, u32 final, BlkCosSm2DecStateTag *st, const u8 *data, u32 length,
                u8 *out, u32 *ioLen)
{
    if (!st || !ioLen || (length && !data))
        return KO_FAIL(KO_R_COS_BAD_ARG);
    const bool first = !st->m_u4Started;
    if (first && length <= kHead)
        return KO_FAIL(KO_R_COS_MALFORMED);
    // A final call after a started one also gives back the 32 held bytes.
    const u32 needed = first ? length - kHead : final ? length + kMinEnd : length;
    if (!out) {
        *ioLen = needed;
        return KO_R_OK;
    }
    if (*ioLen < needed) {
        *ioLen = needed;
        return KO_FAIL(KO_R_COS_TOO_SMALL);
    }
    // Calls before the last carry whole blocks after the 32 bytes held back.
    if (!final && (first ? length < kHead + kMinEnd || (length - kHead - kMinEnd) % kBlock != 0
                         : length < kBlock || length % kBlock != 0))
        return KO_FAIL(KO_R_COS_MALFORMED);
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    PartLimits lim;
    KO_TRY(GetPartLimits(l, ci, &lim));
    if (!first) {
        bool ours = false;
        KO_TRY(StillOurs(l, keyId, st, &ours));
        if (!ours) {
            Forget(st);
            return KO_FAIL(KO_R_COS_STREAM_LOST);
        }
    }
    Bytes plain;
    Wipe wp{plain};
    const u32 rv = Decrypt(l, keyId, final, st, data, length, lim, &plain);
    // The last call ends a stream and a failed one leaves none to continue;
    // a whole decryption never touched the state.
    if (!(first && final) && (final || rv != KO_R_OK))
        Forget(st);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return GiveOut(plain, out, ioLen);
}

u32 HashData(Link &l, u8 alg, u32 final, const u8 *data, u32 length, u8 *resp, u32 *respLen)
{
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    Bytes last;
    if (!data || length == 0) {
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
    const u32 step = ci->m_u2MaxWrite;
    for (u32 done = 0; done < length;) {
        const u32 n = length - done < step ? length - done : step;
        const bool lastPiece = done + n == length;
        Apdu cmd(0x80, 0xCC, (final && lastPiece) ? 0x08 : 0x07, alg);
        cmd.Extended().Append(data + done, n);
        KO_TRY(Exchange(l, Way::kPlain, cmd, &last, 256));
        done += n;
    }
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
    if (!data || length == 0) {
        Apdu cmd(0x80, 0xCC, p1, alg);
        cmd.Le(Apdu::kMaxShortLe);
        KO_TRY(Exchange(l, Way::kPlain, cmd, &all, kAnswerCap));
        return GiveOut(all, out, ioLen);
    }
    // Pieces of whole cipher blocks; only the last one ends the stream.
    const u32 step = ci->m_u2MaxWrite >= 16 ? (ci->m_u2MaxWrite & ~15u) : ci->m_u2MaxWrite;
    for (u32 done = 0; done < length;) {
        const u32 n = length - done < step ? length - done : step;
        Apdu cmd(0x80, 0xCC, done + n == length ? p1 : u8(0x02), alg);
        cmd.Extended().Append(data + done, n);
        Bytes a;
        Wipe wa{a};
        KO_TRY(Exchange(l, Way::kPlain, cmd, &a, kAnswerCap));
        all.insert(all.end(), a.begin(), a.end());
        done += n;
    }
    return GiveOut(all, out, ioLen);
}

u32 AgreeTempKey(Link &l, const Apdu &cmd, BlkAsymKeyTag *key)
{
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
    if ((hashLen && !hash) || hashLen + 6u > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    if (SizeQuery(response, responseLen, kMaxResult, &rv))
        return rv;
    Apdu cmd(0x80, 0x38, 0x01, p2);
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
    const bool full = p1 == 0x01 || p1 == 0x04 || p1 == 0x81;
    Apdu cmd(0x80, 0x38, p1, full ? p2 : u8(0));
    cmd.Extended();
    if (full) {
        cmd.Append(0xC0).Append(0x02).AppendBe16(keyId).Append(0xC1).Append(dataLen);
        cmd.Append(data, dataLen).Append(0xC2);
        if (value != -1) {
            if (textLen + 5u > 0xFFFF)
                return KO_FAIL(KO_R_COS_BAD_ARG);
            cmd.AppendBe16((u16)(textLen + 5)).AppendBe32((u32)value).Append(extra);
        } else {
            cmd.AppendBe16(textLen);
        }
    }
    cmd.Append(text, textLen);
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
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}

extern "C" u32 CosSignControl(u32 slot, u32 time)
{
    u8 t;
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
        Bytes plain;
        cosv::Wipe wp{plain};
        KO_TRY(DecryptPart(l, keyId, kind, data, length, &plain));
        return GiveOut(plain, out, ioLen);
    }());
}

extern "C" u32 CosAsymDecrypt(u32 slot, u16 keyId, u32 final, BlkCosSm2DecStateTag *state,
                              const u8 *data, u32 length, u8 *out, u32 *ioLen)
{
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
    if ((ivLen && !iv) || (keyLen && !key) || (u64)keyLen + ivLen + 2u > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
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
    if (cmd.Data().size() > 255)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    return KO_COS_ON(slot, [&]() -> u32 {
        KO_TRY(Exchange(l, Way::kPlain, cmd, nullptr, 0));
        return KO_R_OK;
    }());
}
