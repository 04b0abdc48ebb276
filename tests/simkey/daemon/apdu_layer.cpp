/*
 * Turns command bytes from a transport into answer data and a status word. A command goes from
 * Take, which serves continuations, to Dispatch, which gathers envelopes and unwraps protected
 * commands, then to the card and back through FromCard and Finish. An answer waiting for the
 * button is parked in owed_ and the tail of a split answer in remaining_, where later calls
 * collect them. Command and Poll both end in Answered, so answers are counted and faulted in one
 * place.
 */
#include "apdu_layer.h"

#include <algorithm>
#include <cstdio>

namespace simkey {
namespace {

constexpr size_t kMaxEnvelope = 70000;

bool IsGetResponse(const Bytes &a)
{
    return a.size() == 5 && a[0] == 0x00 && a[1] == 0xC0 && a[2] == 0x00 && a[3] == 0x00;
}

bool IsFetchNext(const Bytes &a)
{
    return a.size() == 5 && a[0] == 0x00 && a[1] == 0xA6 && a[2] == 0x00 && a[3] == 0x00;
}

// The low byte offers the size of the next part, and 0 stands for 256: with a chunk of 256, 40
// bytes left give 6128 and 300 left give 6100.
uint16_t Sw61(size_t available, uint32_t chunk)
{
    return static_cast<uint16_t>(0x6100 | (std::min<size_t>(available, chunk) & 0xFF));
}

} // namespace

LayerOut ApduLayer::Command(const Bytes &apdu, TransportKind t, size_t max_data)
{
    return Answered(Take(apdu, t, max_data));
}

LayerOut ApduLayer::Poll(TransportKind t, bool fetch, size_t max_data)
{
    return Answered(PollOwed(t, fetch, max_data));
}

// Busy and ready notices return first, so polling uses up neither answer_skip nor answer_count.
// With a skip of 2 and a count of 1, two answers pass unchanged, the third is altered, and the
// fault switches itself off.
LayerOut ApduLayer::Answered(LayerOut o)
{
    if (o.busy || o.ready_notice)
        return o;
    ++answers_;
    KeySettings &s = settings_;
    if (s.answer_fault == AnswerFault::None)
        return o;
    if (s.answer_skip > 0) {
        --s.answer_skip;
        return o;
    }
    switch (s.answer_fault) {
    case AnswerFault::Cut:
        if (o.data.size() > s.answer_cut)
            o.data.resize(s.answer_cut);
        break;
    case AnswerFault::Sw:
        o.sw = s.answer_sw;
        break;
    case AnswerFault::Unplug:
        // The answer still goes out; TakePull reports the pull afterwards. Forcing the count to 1
        // makes it happen once, whatever count was set.
        pull_ = true;
        s.answer_count = 1;
        break;
    case AnswerFault::None:
        break;
    }
    if (s.answer_count > 0 && --s.answer_count == 0)
        s.answer_fault = AnswerFault::None;
    return o;
}

void ApduLayer::Trace(const Bytes &apdu, const char *tag)
{
    // A protected command or a whole envelope names the command inside it,
    // in place of the wrapper that carried it: one entry per answer.
    if (*tag && !trace_.empty())
        trace_.pop_back();
    // A bound keeps a program that never reads the trace from growing the daemon.
    constexpr size_t kMaxTrace = 4096;
    if (trace_.size() >= kMaxTrace)
        trace_.erase(trace_.begin());
    // The longest entry is a 4-character tag, 8 header digits and a 5-character suffix, 17
    // characters plus the terminator.
    char head[32];
    int n = std::snprintf(head, sizeof head, "%s%02X%02X%02X%02X", tag,
                          apdu.size() > 0 ? apdu[0] : 0, apdu.size() > 1 ? apdu[1] : 0,
                          apdu.size() > 2 ? apdu[2] : 0, apdu.size() > 3 ? apdu[3] : 0);
    // 80 33 carries its sub-command in the first data byte, a selection its
    // file id in the first two.
    if (apdu.size() > 5 && apdu[1] == 0x33 && apdu[4] != 0 && n > 0)
        std::snprintf(head + n, sizeof head - static_cast<size_t>(n), ".%02X", apdu[5]);
    // A zero fifth byte means extended length, where the data starts later, so no suffix is added.
    // 00 A4 00 00 02 3F 00 is recorded as 00A40000.3F00.
    if (apdu.size() > 6 && apdu[1] == 0xA4 && apdu[4] != 0 && n > 0)
        std::snprintf(head + n, sizeof head - static_cast<size_t>(n), ".%02X%02X", apdu[5],
                      apdu[6]);
    trace_.emplace_back(head);
}

std::string ApduLayer::TakeTrace()
{
    std::string out;
    for (const std::string &t : trace_)
        out += (out.empty() ? "" : ",") + t;
    trace_.clear();
    return out;
}

LayerOut ApduLayer::Take(const Bytes &apdu, TransportKind t, size_t max_data)
{
    Trace(apdu);
    if (IsGetResponse(apdu)) {
        // Polls for an owed answer and fetches the parts of a 61 xx answer.
        if (owed_)
            return PollOwed(t, true, max_data);
        if (remaining_.mode == SplitMode::Get61)
            return Continue(apdu[4] ? apdu[4] : 256);
        return Finish(Sw(0x6985), t, max_data);
    }
    if (IsFetchNext(apdu) && remaining_.mode == SplitMode::Fetch6AA6)
        return Continue(0);
    // Any command that is not a continuation drops the unread tail, so a later fetch cannot return
    // bytes of an older answer.
    remaining_ = Remaining{};
    return Dispatch(apdu, t, max_data);
}

LayerOut ApduLayer::Dispatch(const Bytes &apdu, TransportKind t, size_t max_data)
{
    // A new command abandons an answer still owed.
    bool abandoned = owed_.has_value();
    owed_.reset();

    if (apdu.size() >= 5 && apdu[0] == 0x00 && apdu[1] == 0xC2) {
        if (apdu.size() == 5 && apdu[4] == 0x00) {
            if (envelope_.empty())
                return Finish(Sw(0x6985), t, max_data);
            Bytes whole;
            // The swap empties envelope_ before the recursive call, so the next envelope starts
            // fresh. The whole command then takes the same path as one sent directly, secure
            // messaging included.
            whole.swap(envelope_);
            Trace(whole, "env:");
            return Dispatch(whole, t, max_data);
        }
        Apdu piece;
        if (!ParseApdu(apdu, piece) || piece.data.empty())
            return Finish(Sw(0x6700), t, max_data);
        // Going over the bound discards the pieces gathered so far, and the host has to start
        // again from the first one.
        if (envelope_.size() + piece.data.size() > kMaxEnvelope) {
            envelope_.clear();
            return Finish(Sw(0x6A84), t, max_data);
        }
        envelope_.insert(envelope_.end(), piece.data.begin(), piece.data.end());
        return Finish(Sw(0x9000), t, max_data);
    }

    Apdu a;
    if (!ParseApdu(apdu, a))
        return Finish(Sw(0x6700), t, max_data);
    if (a.cla == 0x80 && a.ins == 0x33 && a.p1 == 0x4B && a.p2 == 0x4E)
        return Finish(sm_.Negotiate(a), t, max_data);
    if (a.cla == 0x80 && a.ins == 0x33 && a.p1 == 0x53 && a.p2 == 0x4D) {
        Bytes inner;
        Session s;
        CardAnswer error;
        // A failed unwrap is answered with the error Unwrap filled in. Once it has succeeded, even
        // a malformed inner command is answered under the session.
        if (!sm_.Unwrap(a, inner, s, error))
            return Finish(error, t, max_data);
        Apdu ia;
        if (!ParseApdu(inner, ia))
            return Finish(SecureMessaging::Wrap(s, Sw(0x6700)), t, max_data);
        Trace(inner, "sm:");
        CommandContext ctx{t, true, abandoned, serial_};
        return FromCard(cos_.Process(ia, inner, ctx), true, s, t, max_data);
    }
    CommandContext ctx{t, false, abandoned, serial_};
    return FromCard(cos_.Process(a, apdu, ctx), false, Session{}, t, max_data);
}

LayerOut ApduLayer::FromCard(CardResult r, bool secure, const Session &s, TransportKind t,
                             size_t max_data)
{
    if (!r.owed)
        return Finish(secure ? SecureMessaging::Wrap(s, r.answer) : r.answer, t, max_data);
    Owed o;
    o.owed = std::move(*r.owed);
    o.secure = secure;
    o.session = s;
    o.since = std::chrono::steady_clock::now();
    // An outcome armed by Button is used once and wins over button_mode. In manual mode the
    // outcome stays empty and PollOwed waits for it.
    if (armed_) {
        o.outcome = armed_;
        armed_.reset();
    } else if (settings_.button_mode == ButtonMode::Press) {
        o.outcome = ButtonOutcome::Pressed;
    } else if (settings_.button_mode == ButtonMode::Refuse) {
        o.outcome = ButtonOutcome::Refused;
    } else if (settings_.button_mode == ButtonMode::Expire) {
        o.outcome = ButtonOutcome::Expired;
    }
    // Read before o is moved from. A nonzero value goes out at once as a real answer while the
    // owed one stays parked; zero reports busy.
    uint16_t interim = o.owed.interim_sw;
    owed_ = std::move(o);
    if (interim)
        return Finish(secure ? SecureMessaging::Wrap(s, Sw(interim)) : Sw(interim), t, max_data);
    LayerOut out;
    out.busy = true;
    return out;
}

LayerOut ApduLayer::PollOwed(TransportKind t, bool fetch, size_t max_data)
{
    if (!owed_)
        return Finish(Sw(0x6985), t, max_data);
    Owed &o = *owed_;
    if (!o.outcome) {
        auto waited = std::chrono::steady_clock::now() - o.since;
        // The timeout is tested before the poll count, and 0 disables either. With
        // press_after_polls at 3, three polls return busy and the fourth finds the button pressed.
        if (settings_.button_timeout_ms &&
            waited >= std::chrono::milliseconds(settings_.button_timeout_ms))
            o.outcome = ButtonOutcome::Expired;
        else if (settings_.press_after_polls && o.busy_polls >= settings_.press_after_polls)
            o.outcome = ButtonOutcome::Pressed;
    }
    if (!o.outcome) {
        ++o.busy_polls;
        LayerOut out;
        out.busy = true;
        return out;
    }
    if (!fetch) {
        LayerOut out;
        out.ready_notice = true;
        return out;
    }
    // A press may lead to another owed answer. The session is copied out before owed_ is reset
    // because o refers into it, and FromCard then parks the next answer with a new start time and
    // poll count.
    if (*o.outcome == ButtonOutcome::Pressed && o.owed.then) {
        CardResult again;
        again.owed = *o.owed.then;
        const bool secure = o.secure;
        const Session session = o.session;
        owed_.reset();
        return FromCard(std::move(again), secure, session, t, max_data);
    }
    CardAnswer a = o.owed.resolve(*o.outcome);
    if (o.secure)
        a = SecureMessaging::Wrap(o.session, a);
    owed_.reset();
    return Finish(a, t, max_data);
}

bool ApduLayer::Button(ButtonOutcome o)
{
    if (owed_) {
        // The first outcome stands; a later button event does not replace it.
        if (!owed_->outcome)
            owed_->outcome = o;
        return true;
    }
    armed_ = o;
    return false;
}

// Sends an answer whole or parks it for Continue. In Get61 mode 300 bytes with a chunk of 256 give
// 6100 without data, then 256 bytes with 612C, then 44 with the real status.
LayerOut ApduLayer::Finish(CardAnswer a, TransportKind t, size_t max_data)
{
    LayerOut out;
    SplitMode mode = settings_.split;
    bool forced = a.data.size() > max_data;
    // At least 1, since a 6A A6 split with a chunk of 0 would hand out nothing and never end.
    uint32_t chunk = std::max<uint32_t>(1, settings_.split_chunk);
    if (mode == SplitMode::Get61 && !a.data.empty()) {
        chunk = std::min<uint32_t>(chunk, 256);
        remaining_ = Remaining{SplitMode::Get61, std::move(a.data), a.sw, chunk};
        out.sw = Sw61(remaining_.data.size(), chunk);
    } else if ((mode == SplitMode::Fetch6AA6 && a.data.size() > chunk) || forced) {
        if (mode != SplitMode::Fetch6AA6)
            chunk = static_cast<uint32_t>(max_data);
        chunk = std::min<uint32_t>(chunk,
                                   static_cast<uint32_t>(std::min<size_t>(max_data, UINT32_MAX)));
        bool first_data = settings_.split_first_data < 0 ? t == TransportKind::HidVendor
                                                         : settings_.split_first_data != 0;
        if (first_data) {
            out.data.assign(a.data.begin(), a.data.begin() + chunk);
            a.data.erase(a.data.begin(), a.data.begin() + chunk);
        }
        remaining_ = Remaining{SplitMode::Fetch6AA6, std::move(a.data), a.sw, chunk};
        out.sw = 0x6AA6;
        // A split forced by the transport limit must not use up split_count.
        if (forced && mode != SplitMode::Fetch6AA6)
            return out; // not a requested split
    } else {
        out.data = std::move(a.data);
        out.sw = a.sw;
        return out;
    }
    if (settings_.split_count > 0 && --settings_.split_count == 0)
        settings_.split = SplitMode::None;
    return out;
}

// Get61 parts follow the length the host asks for, 6A A6 parts the stored chunk. The card's own
// status is held back until the last part.
LayerOut ApduLayer::Continue(uint32_t le)
{
    LayerOut out;
    Remaining &r = remaining_;
    size_t n = r.mode == SplitMode::Get61 ? std::min<size_t>(le, r.data.size())
                                          : std::min<size_t>(r.chunk, r.data.size());
    out.data.assign(r.data.begin(), r.data.begin() + static_cast<long>(n));
    r.data.erase(r.data.begin(), r.data.begin() + static_cast<long>(n));
    if (r.data.empty()) {
        out.sw = r.sw;
        remaining_ = Remaining{};
    } else {
        out.sw = r.mode == SplitMode::Get61 ? Sw61(r.data.size(), r.chunk) : 0x6AA6;
    }
    return out;
}

// Drops everything tied to the current power-up, including a pending pull. The answer counter and
// the trace are kept.
void ApduLayer::PowerCycle()
{
    owed_.reset();
    armed_.reset();
    remaining_ = Remaining{};
    envelope_.clear();
    pull_ = false;
    sm_.Clear();
    cos_.PowerCycle();
}

} // namespace simkey
