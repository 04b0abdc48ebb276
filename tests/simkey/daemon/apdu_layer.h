// The APDU layer every transport of a key shares: envelopes (00 C2), answers
// split with 61 xx / 6A A6 and their continuations (00 C0, 00 A6), secure
// messaging, and the answer owed until the button is pressed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "card_os.h"
#include "secure_messaging.h"
#include "settings.h"

namespace simkey {

struct LayerOut {
    bool busy = false;         // the answer is still owed
    bool ready_notice = false; // vendor HID: owed answer ready, "data ready" status
    Bytes data;
    uint16_t sw = 0x9000;
};

class ApduLayer {
public:
    ApduLayer(CardOs &cos, KeySettings &settings, std::string serial)
        : cos_(cos), settings_(settings), sm_(settings), serial_(std::move(serial))
    {}

    // A command arrived. `max_data`: most answer bytes the transport can carry
    // in one answer (longer ones are split with 6A A6).
    LayerOut Command(const Bytes &apdu, TransportKind t, size_t max_data);
    // The host reads again while an answer is owed. `fetch`: deliver the
    // answer when ready (else only report it ready).
    LayerOut Poll(TransportKind t, bool fetch, size_t max_data);
    bool HasOwed() const { return owed_.has_value(); }
    // Answers given since the key was made (the unit of the answer fault).
    uint64_t answers() const { return answers_; }
    // The headers (CLA INS P1 P2, the inner command's for protected ones) of
    // the commands that reached the card since the last TakeTrace(), oldest
    // first; a program that counts what an operation sends reads them.
    std::string TakeTrace();
    // True once when an answer fault asked for the key to be pulled out.
    bool TakePull()
    {
        bool p = pull_;
        pull_ = false;
        return p;
    }

    // Button: applies to the owed answer, or is kept for the next one.
    // Returns true when an answer was owed.
    bool Button(ButtonOutcome o);

    void PowerCycle();
    void LoseSessions() { sm_.Clear(); }
    size_t sessions() const { return sm_.sessions(); }
    uint32_t busy_polls() const { return owed_ ? owed_->busy_polls : 0; }

private:
    struct Owed {
        OwedAnswer owed;
        bool secure = false;
        Session session;
        std::optional<ButtonOutcome> outcome;
        std::chrono::steady_clock::time_point since;
        uint32_t busy_polls = 0;
    };
    struct Remaining {
        SplitMode mode = SplitMode::None;
        Bytes data;
        uint16_t sw = 0x9000;
        uint32_t chunk = 0;
    };

    LayerOut Take(const Bytes &apdu, TransportKind t, size_t max_data);
    LayerOut PollOwed(TransportKind t, bool fetch, size_t max_data);
    LayerOut Answered(LayerOut o);
    LayerOut Dispatch(const Bytes &apdu, TransportKind t, size_t max_data);
    LayerOut Finish(CardAnswer a, TransportKind t, size_t max_data);
    LayerOut Continue(uint32_t le);
    LayerOut FromCard(CardResult r, bool secure, const Session &s, TransportKind t,
                      size_t max_data);

    CardOs &cos_;
    KeySettings &settings_;
    SecureMessaging sm_;
    std::string serial_;
    std::optional<Owed> owed_;
    std::optional<ButtonOutcome> armed_;
    Remaining remaining_;
    Bytes envelope_;
    uint64_t answers_ = 0;
    bool pull_ = false;
    std::vector<std::string> trace_;
    void Trace(const Bytes &apdu, const char *tag = "");
};

} // namespace simkey
