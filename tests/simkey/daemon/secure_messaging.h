// Card side of secure messaging: the three session negotiations (80 33 4B 4E)
// and the protected command envelope (80 33 53 4D), with several host
// sessions at once (each host process negotiates its own).
#pragma once

#include <cstdint>
#include <vector>

#include "card_os.h"
#include "crypto.h"
#include "settings.h"

namespace simkey {

// Keys built into every simulated key.
struct KeyMaterial {
    crypto::PKey maker_rsa1024, maker_rsa2048, maker_sm2;
    crypto::PKey card_rsa, card_sm2;
    Bytes card_modulus; // 128 bytes
    Bytes card_point;   // X||Y

    static const KeyMaterial &Get(); // loaded once from the embedded PEM texts
};

struct Session {
    uint32_t id = 0;
    crypto::Cipher cipher = crypto::Cipher::Des3Ecb;
    Bytes key;
    uint64_t last_use = 0;
};

// A table of sessions with least-recently-used eviction.
class SessionTable {
public:
    Session &Create(crypto::Cipher c, uint32_t max);
    Session *Find(uint32_t id);
    void Clear() { sessions_.clear(); }
    size_t size() const { return sessions_.size(); }

private:
    std::vector<Session> sessions_;
    uint64_t clock_ = 0;
};

class SecureMessaging {
public:
    explicit SecureMessaging(KeySettings &settings) : settings_(settings) {}

    // 80 33 4B 4E: one step of a negotiation.
    CardAnswer Negotiate(const Apdu &a);
    // 80 33 53 4D: deciphers the inner APDU. On failure `error` is the plain
    // answer to send.
    bool Unwrap(const Apdu &a, Bytes &inner, Session &session, CardAnswer &error);
    // The protected answer: q, data, SW1 SW2, q padding bytes, enciphered.
    static CardAnswer Wrap(const Session &s, const CardAnswer &inner);

    void Clear()
    {
        table_.Clear();
        pending_v2_ = false;
    }
    size_t sessions() const { return table_.size(); }

private:
    CardAnswer RsaFirstStep1(const Bytes &data);
    CardAnswer RsaFirstStep2(const Bytes &data);
    CardAnswer RsaSecond(const Bytes &data);
    CardAnswer Sm2Form(const Bytes &data);
    Session &NewSession(crypto::Cipher c) { return table_.Create(c, settings_.max_sessions); }
    // Applies an armed negotiation fault to an answer; `maker_sig` and
    // `card_sig` are the offsets of the two signatures in it.
    void Corrupt(Bytes &answer, size_t maker_sig, size_t card_sig);
    bool CardSign(const Bytes &transcript, Bytes &sig);

    KeySettings &settings_;
    SessionTable table_;
    bool pending_v2_ = false;
    Bytes v2_transcript_; // step 1 data and answer
};

} // namespace simkey
