/*
 * Turns raw command bytes into an Apdu, keeps the table that maps card OS names to factories, and
 * builds the answer to reset. Registrars fill the table, and MakeCardOs later looks a name up
 * there and calls the factory with the key's identity. An unknown name gives a null pointer, so
 * the caller must check the result.
 */
#include "card_os.h"

namespace simkey {

bool ParseApdu(const Bytes &raw, Apdu &a)
{
    a = Apdu{};
    if (raw.size() < 4)
        return false;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    size_t n = raw.size();
    if (n == 4)
        return true; // case 1
    if (n == 5) {    // case 2 short
        a.has_le = true;
        // A length byte of 00 asks for the maximum, 256, which one byte cannot hold.
        a.le = raw[4] ? raw[4] : 256;
        return true;
    }
    // The total length tells the cases apart: with raw[4] = 3, 8 bytes are header, Lc and data,
    // and 9 bytes carry a trailing Le as well.
    if (raw[4] != 0) { // short Lc
        size_t lc = raw[4];
        if (n == 5 + lc) {
            a.data.assign(raw.begin() + 5, raw.end());
            return true;
        }
        if (n == 6 + lc) {
            a.data.assign(raw.begin() + 5, raw.end() - 1);
            a.has_le = true;
            a.le = raw.back() ? raw.back() : 256;
            return true;
        }
        return false;
    }
    // Extended form: 00 then two bytes.
    a.extended = true;
    if (n == 7) { // case 2 extended
        a.has_le = true;
        uint32_t le = (raw[5] << 8) | raw[6];
        a.le = le ? le : 65536;
        return true;
    }
    size_t lc = (raw[5] << 8) | raw[6];
    if (lc == 0)
        return false;
    if (n == 7 + lc) {
        a.data.assign(raw.begin() + 7, raw.end());
        return true;
    }
    if (n == 9 + lc) {
        a.data.assign(raw.begin() + 7, raw.end() - 2);
        a.has_le = true;
        uint32_t le = (raw[n - 2] << 8) | raw[n - 1];
        a.le = le ? le : 65536;
        return true;
    }
    return false;
}

std::map<std::string, CardOsFactory> &CardOsRegistry()
{
    // A function-local static exists from its first use, so registrars in other source files can
    // run during static initialization in whatever order.
    static std::map<std::string, CardOsFactory> registry;
    return registry;
}

std::unique_ptr<CardOs> MakeCardOs(const std::string &name, const KeyIdentity &id)
{
    auto it = CardOsRegistry().find(name);
    if (it == CardOsRegistry().end())
        return nullptr;
    return it->second(id);
}

Bytes MakeAtr(const Bytes &historical)
{
    // The count goes into the low four bits of T0, hence the cap at 15.
    size_t k = historical.size() > 15 ? 15 : historical.size();
    Bytes atr{0x3B, static_cast<uint8_t>(0x80 | k), 0x80, 0x01};
    atr.insert(atr.end(), historical.begin(), historical.begin() + static_cast<long>(k));
    uint8_t tck = 0;
    // TCK covers T0 onwards and skips TS. With no historical bytes it is 80 ^ 80 ^ 01 = 01.
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

} // namespace simkey
