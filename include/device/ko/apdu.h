/* Card commands and answers of the device subsystem and the layers above it.
 * A command is built from its fields and encodes itself in the short or the
 * extended form of ISO/IEC 7816-3/-4 as its lengths need; status words and
 * host result codes share one u32 space (0xE061xxxx is a card status word,
 * 9000 becomes 0). */
#pragma once

#include <string.h>

#include <initializer_list>
#include <vector>

#include "ko/base.h"
#include "ko/runtime.h"

#define KO_R_CARD_BASE 0xE0610000u

#ifdef __cplusplus
namespace ko {

/* The result code of a card status word: 9000 is 0. */
inline u32 CardResult(u16 sw) { return sw == 0x9000 ? KO_R_OK : (KO_R_CARD_BASE | sw); }
/* True when a result code carries a card status word. */
inline bool IsCardStatus(u32 rv) { return (rv & 0xFFFF0000u) == KO_R_CARD_BASE; }
/* The status word a result code stands for: 9000 for 0, 0 for host codes. */
inline u16 StatusWord(u32 rv)
{
    if (rv == KO_R_OK)
        return 0x9000;
    return IsCardStatus(rv) ? static_cast<u16>(rv & 0xFFFFu) : 0;
}
inline u8 Sw1(u32 rv) { return static_cast<u8>(StatusWord(rv) >> 8); }
inline u8 Sw2(u32 rv) { return static_cast<u8>(StatusWord(rv)); }

class Apdu {
public:
    static const u32 kNoLe = 0;
    static const u32 kMaxShortData = 255;
    static const u32 kMaxExtendedData = 65535;
    static const u32 kMaxShortLe = 256;
    static const u32 kMaxExtendedLe = 65536;

    Apdu(u8 cla, u8 ins, u8 p1, u8 p2) : hdr_{cla, ins, p1, p2} {}
    Apdu(const Apdu &) = default;
    Apdu(Apdu &&) = default;
    Apdu &operator=(const Apdu &) = default;
    Apdu &operator=(Apdu &&) = default;
    /* Commands carry PINs and keys: their data does not outlive them. */
    ~Apdu()
    {
        if (!data_.empty())
            KoMemSafeClear(data_.data(), static_cast<u32>(data_.size()));
    }

    Apdu &Append(const void *data, size_t n)
    {
        const u8 *p = static_cast<const u8 *>(data);
        data_.insert(data_.end(), p, p + n);
        return *this;
    }
    Apdu &Append(u8 b)
    {
        data_.push_back(b);
        return *this;
    }
    Apdu &AppendBe16(u16 v) { return Append(static_cast<u8>(v >> 8)).Append(static_cast<u8>(v)); }
    Apdu &AppendBe32(u32 v)
    {
        return AppendBe16(static_cast<u16>(v >> 16)).AppendBe16(static_cast<u16>(v));
    }
    /* Appends n zero bytes and gives where they start, for data produced in
     * place (ciphertext); valid until the next append. */
    u8 *AppendSpace(size_t n)
    {
        const size_t at = data_.size();
        data_.resize(at + n);
        return data_.data() + at;
    }
    /* Expected answer length, 1 to 65536 (256 is Le 00 in the short form,
     * 65536 is 00 00 in the extended one); kNoLe sends none. */
    Apdu &Le(u32 le)
    {
        le_ = le;
        return *this;
    }
    /* Sends the extended form even where the short one would do. */
    Apdu &Extended(bool on = true)
    {
        forceExtended_ = on;
        return *this;
    }

    u8 Cla() const { return hdr_[0]; }
    u8 Ins() const { return hdr_[1]; }
    u8 P1() const { return hdr_[2]; }
    u8 P2() const { return hdr_[3]; }
    const std::vector<u8> &Data() const { return data_; }
    u32 ExpectedLength() const { return le_; }

    bool IsExtended() const
    {
        return forceExtended_ || data_.size() > kMaxShortData || le_ > kMaxShortLe;
    }
    /* False when a length cannot be stated even in the extended form. */
    bool Encodable() const { return data_.size() <= kMaxExtendedData && le_ <= kMaxExtendedLe; }

    /* Length of the encoding; 0 when not encodable. */
    size_t EncodedSize() const
    {
        if (!Encodable())
            return 0;
        const bool ext = IsExtended();
        const size_t lc = data_.size();
        size_t n = 4;
        if (lc)
            n += (ext ? 3 : 1) + lc;
        if (le_ != kNoLe)
            n += ext ? (lc ? 2 : 3) : 1;
        return n;
    }

    /* How many more data bytes the command takes while its encoding stays
     * within maxSize bytes, in whichever length form it then goes; 0 when
     * none. */
    size_t DataRoom(size_t maxSize) const
    {
        size_t room = 0;
        for (const bool ext : {false, true}) {
            if (!ext && (forceExtended_ || le_ > kMaxShortLe))
                continue; // the short form is not open to this command
            const size_t lcMax = ext ? kMaxExtendedData : kMaxShortData;
            const size_t fixed = 4 + (ext ? 3 : 1) + (le_ == kNoLe ? 0 : ext ? 2 : 1);
            if (maxSize <= fixed)
                continue;
            const size_t lc = maxSize - fixed < lcMax ? maxSize - fixed : lcMax;
            if (lc > data_.size() && lc - data_.size() > room)
                room = lc - data_.size();
        }
        return room;
    }

    /* Writes the bytes on the wire to out (capacity cap) without allocating;
     * returns their number, 0 when not encodable or when cap is too small. */
    size_t EncodeTo(u8 *out, size_t cap) const
    {
        const size_t total = EncodedSize();
        if (!total || !out || cap < total)
            return 0;
        u8 *p = out;
        memcpy(p, hdr_, 4);
        p += 4;
        const bool ext = IsExtended();
        const size_t lc = data_.size();
        if (lc) {
            if (ext) {
                *p++ = 0;
                *p++ = static_cast<u8>(lc >> 8);
            }
            *p++ = static_cast<u8>(lc);
            memcpy(p, data_.data(), lc);
            p += lc;
        }
        if (le_ != kNoLe) {
            if (ext) {
                if (!lc)
                    *p++ = 0;
                const u32 v = le_ == kMaxExtendedLe ? 0 : le_;
                *p++ = static_cast<u8>(v >> 8);
                *p++ = static_cast<u8>(v);
            } else {
                *p++ = static_cast<u8>(le_ == kMaxShortLe ? 0 : le_);
            }
        }
        return total;
    }

    /* The bytes on the wire; empty when not encodable. */
    std::vector<u8> Encode() const
    {
        std::vector<u8> out(EncodedSize());
        if (!out.empty())
            EncodeTo(out.data(), out.size());
        return out;
    }

private:
    u8 hdr_[4];
    std::vector<u8> data_;
    u32 le_ = kNoLe;
    bool forceExtended_ = false;
};

/* True when an encoded command uses the extended form (a zero byte where a
 * short Lc or Le would be, more bytes after it). */
inline bool IsExtendedForm(const u8 *apdu, size_t len) { return apdu && len > 6 && apdu[4] == 0; }

/* A card's answer: its data and the result code of its status word. */
struct ApduAnswer {
    std::vector<u8> data;
    u32 result = KO_R_GENERAL;

    bool Ok() const { return result == KO_R_OK; }
    u16 Sw() const { return StatusWord(result); }
};

} // namespace ko
#endif
