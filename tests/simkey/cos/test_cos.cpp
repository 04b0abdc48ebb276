// "test" card OS: just enough for the transports and secure messaging.
//
// Commands (CLA 80, INS EE, selected by P1):
//   P1 00  echo: answers the command data, 90 00
//   P1 01  echo after the button: the answer is owed until the button is
//          pressed (90 00), refused (6F F8) or the confirmation expires
//          (6F F9); P2 != 0 makes the key first answer 90 P2
//   P1 02  data SW1 SW2 [bytes]: answers the bytes with status word SW1 SW2
//   P1 03  data n (4 bytes, big-endian): answers n bytes 00 01 02 ... (mod 256)
//   P1 04  answers the number of commands this card processed since power-up
//          (u32 big-endian), so that tests can see two processes share a card
// Other instructions give 6D 00, other classes 6E 00, other P1 6A 86.
#include "card_os.h"

namespace simkey {
namespace {

class TestCos : public CardOs {
public:
    explicit TestCos(const KeyIdentity &) {}

    Bytes Atr() const override { return MakeAtr({'S', 'i', 'm', 'K', 'e', 'y', 0x01}); }

    void PowerCycle() override { count_ = 0; }

    CardResult Process(const Apdu &a, const Bytes &, const CommandContext &) override
    {
        ++count_;
        if (a.cla != 0x80)
            return Sw(0x6E00);
        if (a.ins != 0xEE)
            return Sw(0x6D00);
        switch (a.p1) {
        case 0x00:
            return CardAnswer{a.data, 0x9000};
        case 0x01: {
            CardResult r;
            OwedAnswer owed;
            owed.interim_sw = a.p2 ? static_cast<uint16_t>(0x9000 | a.p2) : 0;
            Bytes echo = a.data;
            owed.resolve = [echo](ButtonOutcome o) {
                switch (o) {
                case ButtonOutcome::Pressed:
                    return CardAnswer{echo, 0x9000};
                case ButtonOutcome::Refused:
                    return Sw(0x6FF8);
                default:
                    return Sw(0x6FF9);
                }
            };
            r.owed = std::move(owed);
            return r;
        }
        case 0x02: {
            if (a.data.size() < 2)
                return Sw(0x6700);
            uint16_t sw = static_cast<uint16_t>((a.data[0] << 8) | a.data[1]);
            return CardAnswer{Bytes(a.data.begin() + 2, a.data.end()), sw};
        }
        case 0x03: {
            if (a.data.size() != 4)
                return Sw(0x6700);
            uint32_t n = (a.data[0] << 24) | (a.data[1] << 16) | (a.data[2] << 8) | a.data[3];
            if (n > 65536)
                return Sw(0x6A80);
            Bytes out(n);
            for (uint32_t i = 0; i < n; ++i)
                out[i] = static_cast<uint8_t>(i);
            return CardAnswer{out, 0x9000};
        }
        case 0x04: {
            uint32_t c = count_;
            return CardAnswer{{uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)},
                              0x9000};
        }
        default:
            return Sw(0x6A86);
        }
    }

private:
    uint32_t count_ = 0;
};

} // namespace

SIMKEY_REGISTER_CARD_OS("test", TestCos);

} // namespace simkey
