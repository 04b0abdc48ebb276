// Per-key behaviour that tests may change (`simkeyctl config|fault|button`).
#pragma once

#include <cstdint>
#include <string>

namespace simkey {

enum class ButtonMode { Manual, Press, Refuse, Expire };
enum class SplitMode { None, Get61, Fetch6AA6 };
// CardSigTail: the card signs a type-1 block whose DigestInfo is followed by
// other bytes instead of ending the block.
enum class NegotiationFault { None, BadMakerSig, BadCardSig, CardSigTail, Short, Long };
// What happens to the chosen answer of the key: its data cut short, another
// status word, or the key pulled out once the card has processed the command.
enum class AnswerFault { None, Cut, Sw, Unplug };

struct KeySettings {
    // Vendor HID status frame sent while an answer is owed: wait kind and value
    // (kind 3: the host sleeps value x 5 ms; kind 2: value x 1000 + 100 ms).
    uint8_t busy_kind = 3;
    uint8_t busy_value = 2;
    // Vendor HID: once the button was pressed, first report "data ready" (C0)
    // and hand the answer to the GET RESPONSE that follows.
    bool data_ready = false;
    // GM HID: busy as C3 (the host sleeps 50 ms) or as C4 poll request (1 s).
    bool gm_busy_c4 = false;
    // CCID: how long the key takes to answer 90 60 (the host polls at once).
    uint32_t ccid_busy_delay_ms = 10;
    // CCID: data bytes per RDR_to_PC_DataBlock before the answer is chained.
    uint32_t ccid_chunk = 2990;

    ButtonMode button_mode = ButtonMode::Manual;
    uint32_t press_after_polls = 0; // 0: off
    uint32_t button_timeout_ms = 0; // the key's own confirmation time-out, 0: none

    // Secure messaging.
    uint32_t max_sessions = 8;
    uint16_t unknown_session_sw = 0x6FFB;
    int maker_rsa_bits = 1024; // maker key announced in the first RSA form
    uint16_t sm_refuse_sw = 0; // protected commands answered plainly with this
    int sm_refuse_count = 0;
    NegotiationFault negotiation_fault = NegotiationFault::None;
    int negotiation_fault_count = 0;

    // Answers split into parts.
    SplitMode split = SplitMode::None;
    uint32_t split_chunk = 64;
    int split_count = 0;       // answers still to split; 0 with a mode: all
    int split_first_data = -1; // 6A A6: data in the first part (-1: when the transport delivers it)

    // Answers as they leave the APDU layer (secure-messaging, continuation and
    // envelope answers included; busy answers not).
    AnswerFault answer_fault = AnswerFault::None;
    int answer_skip = 0;  // answers given untouched first
    int answer_count = 1; // answers changed; 0: until cleared
    size_t answer_cut = 0;
    uint16_t answer_sw = 0;
};

} // namespace simkey
