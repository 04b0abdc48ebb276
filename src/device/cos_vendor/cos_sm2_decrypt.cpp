// SM2 decryption on the vendor card (80 34 kind 00): the commands a part is
// sent in, planned whole against the card's and the road's limits before
// anything is sent, and the guards that keep a stream given across calls
// to the caller that began it.
#include <string.h>

#include <atomic>

#include "cos_link.h"
#include "ko/fork.h"

namespace ko {
namespace cosv {

namespace {

// Kinds of part: more of C2, C1 || C3 (with whole blocks of C2) and the key
// id, the last of C2 (the card checks C3 then), a whole ciphertext and the
// key id.
const u8 kMiddle = 0, kFirst = 1, kEnd = 2, kWhole = 3;
const u32 kHead = 96; // C1 || C3
const u32 kKeyIdLen = 2;
// Middle parts are whole blocks; an end carries at least 32 bytes.
const u32 kBlock = 64;
const u32 kMinEnd = 32;

// What one 80 34 exchange may carry on this card and this road.
struct PartLimits {
    u32 part;    // the length of each piece a longer first or whole part comes in
    u32 command; // data bytes of one command: the card's write and the road's
    u32 answer;  // plaintext bytes of one answer
    u32 whole;   // the longest whole ciphertext the card takes
};

u32 Min(u32 a, u32 b) { return a < b ? a : b; }

// Bounds by the card's maximum write and by the road to the key: the
// transport's framing with secure messaging, both ways.
u32 GetPartLimits(Link &l, const BlkFatCardInfoTag *ci, PartLimits *lim)
{
    u32 apdu = 0, answer = 0;
    KO_TRY(l.Limits(Way::kSecure, &apdu, &answer));
    const u32 w = ci->m_u2MaxWrite;
    const Apdu head(0x80, 0x34, 0x00, 0x00);
    lim->part = w & ~(kBlock - 1);
    lim->command = PieceStep(w, {apdu, answer}, &head);
    lim->answer = Min(answer, kAnswerCap);
    lim->whole = (w / kBlock) * 3 * kBlock;
    return KO_R_OK;
}

// One command of a decryption: its kind, the bytes it carries (from the
// part being planned), whether the key id follows them, and the plaintext
// its answer holds.
struct Piece {
    u8 kind;
    u32 at, n;
    bool keyId;
    u32 plain;
};
using Plan = std::vector<Piece>;

// A first or whole part of n bytes: one command when it fits and the card
// cannot take it for a piece of a longer part (a command of exactly the part
// size), else pieces of exactly the part size and a last one of another
// length with the key id. The plaintext comes with the last.
bool PlanHead(u8 kind, u32 at, u32 n, const PartLimits &lim, Plan *plan)
{
    const u32 plain = n - kHead;
    if (n < kHead || plain > lim.answer)
        return false;
    u32 pieces = 0;
    if (n + kKeyIdLen > lim.command || n + kKeyIdLen == lim.part) {
        if (lim.part < kBlock || lim.part > lim.command)
            return false;
        pieces = n + kKeyIdLen > lim.command
                     ? (n + kKeyIdLen - lim.command + lim.part - 1) / lim.part
                     : 1;
        // The last piece carries at least one byte besides the key id, and
        // is not itself the part size (n of the part size less 2, modulo it).
        if ((u64)pieces * lim.part >= n)
            return false;
        const u32 last = n - pieces * lim.part + kKeyIdLen;
        if (last == lim.part || last > lim.command)
            return false;
    }
    for (u32 i = 0; i < pieces; ++i)
        plan->push_back({kind, at + i * lim.part, lim.part, false, 0});
    plan->push_back({kind, at + pieces * lim.part, n - pieces * lim.part, true, plain});
    return true;
}

// Whole blocks of C2, each command no longer than the card, the road or an
// answer takes.
bool PlanMiddle(u32 at, u32 n, const PartLimits &lim, Plan *plan)
{
    const u32 step = Min(lim.command, lim.answer) / kBlock * kBlock;
    if (n % kBlock != 0 || (n && step == 0))
        return false;
    for (u32 done = 0; done < n;) {
        const u32 k = Min(n - done, step);
        plan->push_back({kMiddle, at + done, k, false, k});
        done += k;
    }
    return true;
}

// The last n bytes of C2: middle blocks, then an end of at least 32 bytes
// that one command carries, as long as it may be so that fewer middle
// pieces go before it.
bool PlanEnd(u32 at, u32 n, const PartLimits &lim, Plan *plan)
{
    const u32 most = Min(lim.command, lim.answer);
    u32 end = n % kBlock;
    if (end < kMinEnd)
        end += kBlock;
    if (end > n || end > most)
        return false;
    end += (Min(most, n) - end) / kBlock * kBlock;
    if (!PlanMiddle(at, n - end, lim, plan))
        return false;
    plan->push_back({kEnd, at + n - end, end, false, end});
    return true;
}

// C1 || C3 as a first part, with as many of the given whole blocks of C2
// after it as one command carries; gives how many went.
bool PlanFirst(u32 blocks, const PartLimits &lim, Plan *plan, u32 *taken)
{
    if (kHead + kKeyIdLen <= lim.command) {
        // Never the part size: 98 and whole blocks leave 34 over a block.
        const u32 j =
            Min(blocks, Min((lim.command - kHead - kKeyIdLen) / kBlock, lim.answer / kBlock));
        plan->push_back({kFirst, 0, kHead + j * kBlock, true, j * kBlock});
        *taken = j;
        return true;
    }
    // A card whose write is shorter than C1 || C3 and its key id.
    *taken = 0;
    return PlanHead(kFirst, 0, kHead, lim, plan);
}

// A whole ciphertext of length bytes as a stream within one call: a first
// part, middle blocks and an end.
bool PlanStream(u32 length, const PartLimits &lim, Plan *plan)
{
    const u32 c2 = length - kHead;
    if (length < kHead || c2 < kMinEnd)
        return false;
    u32 shortestEnd = c2 % kBlock;
    if (shortestEnd < kMinEnd)
        shortestEnd += kBlock;
    if (shortestEnd > c2)
        return false;
    u32 j = 0;
    if (!PlanFirst((c2 - shortestEnd) / kBlock, lim, plan, &j))
        return false;
    return PlanEnd(kHead + j * kBlock, c2 - j * kBlock, lim, plan);
}

// A whole ciphertext: one kind 3 command where the card allows it, else a
// stream within the call, else kind 3 in pieces (C2 too short for an end).
bool PlanWhole(u32 length, const PartLimits &lim, Plan *plan)
{
    if (length <= kHead)
        return false;
    const bool wholeTaken = length <= lim.whole;
    if (wholeTaken && length + kKeyIdLen <= lim.command && length + kKeyIdLen != lim.part &&
        PlanHead(kWhole, 0, length, lim, plan))
        return true;
    plan->clear();
    if (PlanStream(length, lim, plan))
        return true;
    plan->clear();
    return wholeTaken && PlanHead(kWhole, 0, length, lim, plan);
}

// The bytes of a part the caller gives as one of the card's kinds.
bool PlanPart(u8 kind, u32 length, const PartLimits &lim, Plan *plan)
{
    switch (kind) {
    case kMiddle:
        return PlanMiddle(0, length, lim, plan);
    case kFirst: {
        u32 j = 0;
        if (!PlanFirst((length - kHead) / kBlock, lim, plan, &j))
            return false;
        return PlanMiddle(kHead + j * kBlock, length - kHead - j * kBlock, lim, plan);
    }
    case kEnd:
        return PlanEnd(0, length, lim, plan);
    default:
        return PlanWhole(length, lim, plan);
    }
}

// One command; the card answers it with exactly plainLen bytes of plaintext.
u32 SendPiece(Link &l, const Piece &p, const u8 *data, u16 keyId, Bytes *out)
{
    Apdu cmd(0x80, 0x34, p.kind, 0x00);
    cmd.Append(data + p.at, p.n);
    if (p.keyId)
        cmd.AppendBe16(keyId);
    // The first answer goes straight where the plaintext is gathered.
    Bytes a;
    Wipe wa{a};
    Bytes *const into = out->empty() ? out : &a;
    KO_TRY(Exchange(l, Way::kSecure, cmd, into, kAnswerCap));
    // Anything else is not this piece's plaintext (a piece the card took for
    // a part still to come answers nothing).
    if (into->size() != p.plain)
        return KO_FAIL(KO_R_COS_MALFORMED);
    if (into != out)
        out->insert(out->end(), a.begin(), a.end());
    return KO_R_OK;
}

u32 Run(Link &l, u16 keyId, const Plan &plan, const u8 *data, Bytes *out)
{
    for (const Piece &p : plan)
        KO_TRY(SendPiece(l, p, data, keyId, out));
    return KO_R_OK;
}

// ---- Who a stream belongs to ----

// The thread a stream belongs to: a number each thread draws once from a
// process-wide count, and draws again in a forked child (whose states are
// its parent's copies), so that no other caller ever holds it.
std::atomic<u64> g_callers{0};
thread_local u64 t_caller = 0;
thread_local u64 t_callerFork = 0;

u64 Caller()
{
    const u64 forks = ko::ForkGeneration();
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

// m_u4Started of a stream its caller was told is lost.
const u32 kRefused = 2;

// A stream of the calling thread's, refused up to its last call.
void Refuse(BlkCosSm2DecStateTag *st)
{
    Forget(st);
    SetPair(st->m_au4Caller, Caller());
    st->m_u4Started = kRefused;
}

// A stream may go on when the card still holds it (no decryption began
// since, in any process) and with the key it began with.
u32 CardStillHolds(Link &l, u16 keyId, const BlkCosSm2DecStateTag *st, bool *holds)
{
    u64 now = 0;
    KO_TRY(l.StreamTicket(false, &now));
    *holds = now == Pair(st->m_au4Ticket) && keyId == st->m_u4KeyId;
    return KO_R_OK;
}

// A stream of CosDecryptPart calls a thread began with a first part on a
// slot's card, known by the card's count of decryptions at its start.
struct PartStream {
    u32 slot;
    u64 forks;
    u64 ticket;
    bool refused;
};
const int kPartStreams = 8;
thread_local PartStream t_parts[kPartStreams];

PartStream *FindPartStream(u32 slot)
{
    const u64 forks = ko::ForkGeneration();
    for (PartStream &s : t_parts)
        if (s.slot == slot && s.forks == forks)
            return &s;
    return nullptr;
}

PartStream *NewPartStream(u32 slot)
{
    PartStream *s = FindPartStream(slot);
    const u64 forks = ko::ForkGeneration();
    for (PartStream &f : t_parts)
        if (!s && (f.slot == 0 || f.forks != forks))
            s = &f;
    if (!s)
        s = &t_parts[slot % kPartStreams]; // a stream long abandoned gives way
    *s = {slot, forks, 0, false};
    return s;
}

// ---- The calls of a stream given across calls ----

// A stream's first call: C1 || C3 and whole blocks, the last 32 bytes held.
u32 Begin(Link &l, u16 keyId, BlkCosSm2DecStateTag *st, const u8 *data, u32 length,
          const PartLimits &lim, Bytes *plain)
{
    Plan plan;
    u32 j = 0;
    const u32 sent = length - kMinEnd;
    if (!PlanFirst((sent - kHead) / kBlock, lim, &plan, &j) ||
        !PlanMiddle(kHead + j * kBlock, sent - kHead - j * kBlock, lim, &plan))
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    u64 ticket = 0;
    KO_TRY(l.StreamTicket(true, &ticket));
    SetPair(st->m_au4Ticket, ticket);
    SetPair(st->m_au4Caller, Caller());
    st->m_u4KeyId = keyId;
    st->m_u4Started = 1;
    KO_TRY(Run(l, keyId, plan, data, plain));
    memcpy(st->m_u1Held, data + sent, kMinEnd);
    return KO_R_OK;
}

// A later call: the held bytes before the new ones; the last 32 are held
// again, or the call ends the stream.
u32 GoOn(Link &l, u16 keyId, u32 final, BlkCosSm2DecStateTag *st, const u8 *data, u32 length,
         const PartLimits &lim, Bytes *plain)
{
    const u32 sent = final ? kMinEnd + length : length;
    Bytes joined(sent);
    Wipe wj{joined};
    memcpy(joined.data(), st->m_u1Held, kMinEnd);
    memcpy(joined.data() + kMinEnd, data, sent - kMinEnd);
    Plan plan;
    if (!(final ? PlanEnd(0, sent, lim, &plan) : PlanMiddle(0, sent, lim, &plan)))
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    KO_TRY(Run(l, keyId, plan, joined.data(), plain));
    if (!final)
        memcpy(st->m_u1Held, data + length - kMinEnd, kMinEnd);
    return KO_R_OK;
}

// A piece of CosDecryptPart checked as every kind is: the card's record
// loaded, its length one the kind may have, and the commands that carry it
// planned within the card's limits (*planned false when no layout can). An
// empty piece is nothing to do: KO_R_OK, nothing planned.
u32 PlanPiece(Link &l, u8 kind, const u8 *data, u32 length, Plan *plan, bool *planned)
{
    *planned = false;
    BlkFatCardInfoTag *ci = nullptr;
    KO_TRY(LoadInfo(l, &ci));
    if (length == 0)
        return KO_R_OK;
    if (!data)
        return KO_FAIL(KO_R_COS_BAD_ARG);
    bool fits = false;
    switch (kind) {
    case kFirst:
        fits = length >= kHead && (length - kHead) % kBlock == 0;
        break;
    case kMiddle:
        fits = length % kBlock == 0;
        break;
    case kEnd:
        fits = length >= kMinEnd;
        break;
    default:
        fits = length > kHead && length <= (ci->m_u2MaxWrite / kBlock) * 3 * kBlock;
        break;
    }
    if (!fits)
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    PartLimits lim;
    KO_TRY(GetPartLimits(l, ci, &lim));
    *planned = PlanPart(kind, length, lim, plan);
    return KO_R_OK;
}

// The caller's room for a piece's plaintext (null: no bound), checked
// before anything is sent; a short one is told the length it needs.
u32 CheckRoom(u32 *room, u32 plain)
{
    if (!room || *room >= plain)
        return KO_R_OK;
    *room = plain;
    return KO_FAIL(KO_R_COS_TOO_SMALL);
}

// A first part: C1 || C3 and whole blocks, sent when a command layout
// carries it and the caller has room for its plaintext; begun says whether
// the card's stream began.
u32 FirstPart(Link &l, u16 keyId, const u8 *data, u32 length, u32 *room, Bytes *out, bool *begun,
              u64 *ticket)
{
    Plan plan;
    bool planned = false;
    KO_TRY(PlanPiece(l, kFirst, data, length, &plan, &planned));
    if (length == 0)
        return KO_R_OK;
    if (!planned)
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    KO_TRY(CheckRoom(room, length - kHead));
    KO_TRY(l.StreamTicket(true, ticket));
    *begun = true;
    return Run(l, keyId, plan, data, out);
}

// A middle or an end: on the calling thread's own stream, only while that
// is not refused and the card still holds it, and when the caller has room
// for its plaintext.
u32 NextPart(Link &l, u16 keyId, u8 kind, const PartStream *mine, const u8 *data, u32 length,
             u32 *room, Bytes *out, bool *roomless)
{
    Plan plan;
    bool planned = false;
    KO_TRY(PlanPiece(l, kind, data, length, &plan, &planned));
    if (length == 0)
        return KO_R_OK;
    if (!mine || mine->refused)
        return KO_FAIL(KO_R_COS_STREAM_LOST);
    u64 now = 0;
    KO_TRY(l.StreamTicket(false, &now));
    if (now != mine->ticket)
        return KO_FAIL(KO_R_COS_STREAM_LOST);
    if (!planned)
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    const u32 rv = CheckRoom(room, length);
    *roomless = rv != KO_R_OK;
    return rv == KO_R_OK ? Run(l, keyId, plan, data, out) : rv;
}

} // namespace

u32 DecryptPart(Link &l, u16 keyId, u8 kind, const u8 *data, u32 length, u32 *room, Bytes *out)
{
    // A first part begins the calling thread's stream on the card whatever
    // comes of it: the stream before it ends here, and one this part does
    // not begin is refused, so that its middles and end go unsent, never
    // deciphered on the stream before it.
    if (kind == kFirst) {
        PartStream *mine = NewPartStream(l.Slot());
        mine->refused = true;
        bool begun = false;
        u64 ticket = 0;
        const u32 rv = FirstPart(l, keyId, data, length, room, out, &begun, &ticket);
        if (rv == KO_R_OK && begun) {
            mine->ticket = ticket;
            mine->refused = false;
        }
        return rv;
    }
    if (kind == kMiddle || kind == kEnd) {
        // A piece the caller has no room for is sent nowhere: its stream
        // goes on as it was, for the same piece with room. Whatever else
        // refuses or fails a piece ends its stream: the end closes it, any
        // other piece leaves it refused up to its end.
        PartStream *mine = FindPartStream(l.Slot());
        bool roomless = false;
        const u32 rv = NextPart(l, keyId, kind, mine, data, length, room, out, &roomless);
        if (roomless)
            return rv;
        if (mine && kind == kEnd && length)
            *mine = {};
        else if (mine && rv != KO_R_OK)
            mine->refused = true;
        return rv;
    }
    if (kind != kWhole) {
        BlkFatCardInfoTag *ci = nullptr;
        KO_TRY(LoadInfo(l, &ci));
        return KO_FAIL(KO_R_COS_BAD_ARG);
    }
    Plan plan;
    bool planned = false;
    KO_TRY(PlanPiece(l, kWhole, data, length, &plan, &planned));
    if (length == 0)
        return KO_R_OK;
    if (!planned)
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    KO_TRY(CheckRoom(room, length - kHead));
    // A whole part takes the card's stream from whoever had it, which learns
    // so at its next part.
    u64 ticket = 0;
    KO_TRY(l.StreamTicket(true, &ticket));
    return Run(l, keyId, plan, data, out);
}

u32 DecryptPart(Link &l, u16 keyId, u8 kind, const u8 *data, u32 length, Bytes *out)
{
    return DecryptPart(l, keyId, kind, data, length, nullptr, out);
}

u32 AsymDecrypt(Link &l, u16 keyId, u32 final, BlkCosSm2DecStateTag *st, const u8 *data, u32 length,
                u8 *out, u32 *ioLen)
{
    if (!st || !ioLen || (length && !data))
        return KO_FAIL(KO_R_COS_BAD_ARG);
    const bool mine = st->m_u4Started && Pair(st->m_au4Caller) == Caller();
    // A stream its caller was told is lost: its later calls are refused
    // unsent, and its last call ends that.
    if (mine && st->m_u4Started == kRefused) {
        if (final)
            Forget(st);
        return KO_FAIL(KO_R_COS_STREAM_LOST);
    }
    // Another caller's stream is not this one's to continue; this caller's
    // last or only call is a whole decryption of its own.
    if (st->m_u4Started && !mine && !final)
        return KO_FAIL(KO_R_COS_STREAM_LOST);
    const bool first = !mine;
    // Too short to begin a ciphertext: a stream's first call refused so is
    // refused as below, or its later calls would be taken for a new one.
    if (first && length <= kHead) {
        if (!final)
            Refuse(st);
        return KO_FAIL(KO_R_COS_NO_LAYOUT);
    }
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
    // Whatever fails from here ends the stream; one that is not at its last
    // call is kept as refused, so that its caller's later calls send nothing.
    auto fail = [&](u32 rv) {
        const bool held = st->m_u4Started && Pair(st->m_au4Caller) == Caller();
        if (final) {
            if (held)
                Forget(st);
        } else if (held || !st->m_u4Started) {
            Refuse(st);
        }
        return rv;
    };
    // Calls before the last carry whole blocks after the 32 bytes held back.
    if (!final && (first ? length < kHead + kMinEnd || (length - kHead - kMinEnd) % kBlock != 0
                         : length < kBlock || length % kBlock != 0))
        return fail(KO_FAIL(KO_R_COS_NO_LAYOUT));
    BlkFatCardInfoTag *ci = nullptr;
    PartLimits lim;
    u32 rv = LoadInfo(l, &ci);
    if (rv == KO_R_OK)
        rv = GetPartLimits(l, ci, &lim);
    if (rv != KO_R_OK)
        return fail(KO_FAIL(rv));
    if (mine) {
        bool holds = false;
        rv = CardStillHolds(l, keyId, st, &holds);
        if (rv != KO_R_OK)
            return fail(KO_FAIL(rv));
        if (!holds)
            return fail(KO_FAIL(KO_R_COS_STREAM_LOST));
    }
    Bytes plain;
    Wipe wp{plain};
    if (first && final) {
        // A whole decryption, within this call; it leaves any state alone.
        Plan plan;
        if (!PlanWhole(length, lim, &plan))
            return KO_FAIL(KO_R_COS_NO_LAYOUT);
        u64 ticket = 0;
        KO_TRY(l.StreamTicket(true, &ticket));
        KO_TRY(Run(l, keyId, plan, data, &plain));
        return GiveOut(plain, out, ioLen);
    }
    rv = first ? Begin(l, keyId, st, data, length, lim, &plain)
               : GoOn(l, keyId, final, st, data, length, lim, &plain);
    if (rv != KO_R_OK)
        return fail(KO_FAIL(rv));
    if (final)
        Forget(st);
    return GiveOut(plain, out, ioLen);
}

} // namespace cosv
} // namespace ko
