// The card-OS layer of the simulated key.
//
// The transports and the APDU layer (answer splitting, envelopes, secure
// messaging, answers owed until the button is pressed) are common to every
// simulated key; what a key does with a plain command is its card OS. A card
// OS is a class registered under a name (see REGISTER_CARD_OS); `plug ...
// cos=<name>` picks it. Every card OS instance belongs to one key and lives
// as long as the key (unplugging keeps it, so its state survives a re-plug).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simkey {

using Bytes = std::vector<uint8_t>;

// A parsed command APDU (short or extended form).
struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool has_le = false;
    uint32_t le = 0; // 0 with has_le means "as much as available" (256 / 65536)
    bool extended = false;
};

// Parses ISO/IEC 7816-4 cases 1 to 4 in short and extended form.
bool ParseApdu(const Bytes &raw, Apdu &out);

struct CardAnswer {
    Bytes data;
    uint16_t sw = 0x9000;
};

inline CardAnswer Sw(uint16_t sw) { return CardAnswer{{}, sw}; }

enum class ButtonOutcome { Pressed, Refused, Expired };

// An answer the key owes until the user presses (or refuses) its button.
struct OwedAnswer {
    // 0: the key reports busy at once. Otherwise the key first answers this
    // status word (for example 90 93, "confirm on the key") and then busy.
    uint16_t interim_sw = 0;
    std::function<CardAnswer(ButtonOutcome)> resolve;
    // Set: a press is answered with this one's interim status word and the
    // key waits for a second press before it resolves.
    std::shared_ptr<OwedAnswer> then;
};

struct CardResult {
    CardAnswer answer; // used when `owed` is empty
    std::optional<OwedAnswer> owed;

    CardResult() = default;
    CardResult(CardAnswer a) : answer(std::move(a)) {} // NOLINT: implicit on purpose
};

enum class TransportKind { HidVendor, HidGm, Ccid };

struct CommandContext {
    TransportKind transport = TransportKind::HidVendor;
    bool secure = false;      // arrived inside secure messaging
    bool answer_owed = false; // an earlier command's answer is still owed (now abandoned)
    std::string serial;       // the key's USB serial number
};

struct KeyIdentity {
    uint16_t vid = 0, pid = 0;
    std::string serial;
};

class CardOs {
public:
    virtual ~CardOs() = default;
    virtual Bytes Atr() const = 0;
    // The key lost power (unplugged) or was plugged in again.
    virtual void PowerCycle() {}
    virtual CardResult Process(const Apdu &apdu, const Bytes &raw, const CommandContext &ctx) = 0;
    // `simkeyctl cos serial=<s> <args...>`: card-OS specific test controls.
    virtual std::string Control(const std::vector<std::string> &args)
    {
        return "err this card OS has no controls";
    }
};

using CardOsFactory = std::function<std::unique_ptr<CardOs>(const KeyIdentity &)>;

std::map<std::string, CardOsFactory> &CardOsRegistry();
std::unique_ptr<CardOs> MakeCardOs(const std::string &name, const KeyIdentity &id);

struct CardOsRegistrar {
    CardOsRegistrar(const char *name, CardOsFactory f) { CardOsRegistry()[name] = std::move(f); }
};

#define SIMKEY_REGISTER_CARD_OS(name, cls)                                                         \
    static ::simkey::CardOsRegistrar simkey_registrar_##cls(                                       \
        name, [](const ::simkey::KeyIdentity &id) -> std::unique_ptr<::simkey::CardOs> {           \
            return std::make_unique<cls>(id);                                                      \
        })

// Builds an answer to reset: TS 3B, T0 with the historical byte count, TD1
// announcing T=1, TD2 = 0x01, the historical bytes, and TCK.
Bytes MakeAtr(const Bytes &historical);

} // namespace simkey
