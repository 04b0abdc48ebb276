// The vendor command layer works against a Link: the road to one slot's key
// (plain or secured sending, the card information record, the token
// configuration, the ATR and the serial hook). The exported functions use the
// driver's link; tests and fuzz targets give scripted answers through their
// own.
#pragma once

#include <vector>

#include "../cos_piece.h"
#include "ko/apdu.h"
#include "ko/cos_vendor.h"
#include "ko/runtime.h"

namespace ko {
namespace cosv {

using Bytes = std::vector<u8>;

enum class Way { kPlain, kSecure };

// The most answer bytes a protected command of this layer takes.
const u32 kAnswerCap = 4112;

class Link {
public:
    virtual ~Link() = default;
    // DrvSendApdu's contract: *respLen is the capacity on entry.
    virtual u32 Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) = 0;
    // The slot's card information record; fails when it does not exist.
    virtual u32 Info(BlkFatCardInfoTag **info) = 0;
    // Makes a zero-filled record (replacing any).
    virtual u32 CreateInfo(BlkFatCardInfoTag **info) = 0;
    virtual void DropInfo() = 0;
    virtual u32 SetEnvelope() = 0;
    virtual u32 TokenCfg(BlkTokenCfgTag **cfg) = 0;
    virtual u32 Atr(u8 *out, u32 *len) = 0;
    virtual u32 GetSn(u8 *out, u32 *len) = 0;
    virtual u32 Slot() const = 0;
    // What one command sent that way carries to the key and back: the
    // longest APDU and the most answer data (DrvGetApduLimits).
    virtual u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) = 0;
    // The card's count of SM2 decryptions begun, shared by every process
    // (DrvCardStreamTicket); begin counts one more first.
    virtual u32 StreamTicket(bool begin, u64 *ticket) = 0;
};

// Wipes a buffer that held secrets when it goes out of scope.
struct Wipe {
    Bytes &b;
    ~Wipe()
    {
        if (!b.empty())
            KoMemSafeClear(b.data(), (u32)b.size());
    }
};

inline u16 Be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
inline u32 Be32(const u8 *p)
{
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

// Sends a command and takes at most cap answer bytes (answer may be null to
// drop it). An answer longer than cap is malformed.
u32 Exchange(Link &l, Way way, const Apdu &cmd, Bytes *answer, u32 cap);

// The step of a transfer the card takes up to cardMax bytes of per command,
// sent that way (PieceStep): head is the command that carries each piece
// without it, null for a piece that comes back. KO_R_COS_NO_LAYOUT when not
// one byte fits.
u32 StepOf(Link &l, Way way, u32 cardMax, const Apdu *head, u32 *step);

// The record with the device parameters loaded.
u32 LoadInfo(Link &l, BlkFatCardInfoTag **info);

// Hands an answer to a caller's (buffer, in/out length) with the layer's
// too-small code.
u32 GiveOut(const Bytes &data, u8 *out, u32 *ioLen);

// Layer functions, one per command (see the header for the C forms).
u32 GetCosVersion(Link &l, u16 param, u16 *version);
u32 GetCosInfo(Link &l, u8 *out24);
u32 ReadChipInfo(Link &l, BlkFatCardInfoTag *info);
u32 GetSerialNumber(Link &l, u8 *out, u32 *ioLen);
u32 GetSnAnswer(Link &l, u8 *out, u32 *ioLen);
u32 GetPinInfo(Link &l, u8 pinType, u32 *remaining, u32 *maximum, u32 *flags);
u32 GetAppData(Link &l, u16 tag, u16 length, u32 *found, u8 *out);
u32 GetProtectKeyInfo(Link &l, u16 *values2, u8 *bytes14);
u32 GetLangList(Link &l, u8 p2, u32 *list, u32 *count);
u32 GetDevSignature(Link &l, const BlkCosDevSignReqTag *req, BlkCosDevSignAnsTag *ans);
u32 ParseDevSignature(const Bytes &a, BlkCosDevSignAnsTag *ans);
u32 ReadBinary(Link &l, u32 offset, u32 length, u8 *out);
u32 UpdateBinary(Link &l, Way way, const u8 *data, u32 offset, u32 length);
u32 ReadPubKey(Link &l, u32 selector, BlkAsymKeyTag *key);
u32 GenKeyPair(Link &l, u16 pri, u16 pub, u8 kind, u16 usage, BlkAsymKeyTag *key);
u32 ParseGenAnswer(const Bytes &a, BlkAsymKeyTag *key);
u32 ParsePubKey(const u8 *a, u32 n, BlkAsymKeyTag *key, u32 *used);
u32 ParsePriKey(const u8 *a, u32 n, BlkAsymKeyTag *key);
// A piece of CosDecryptPart; room (null: no bound) is the caller's room for
// its plaintext, checked before anything is sent (KO_R_COS_TOO_SMALL with
// the length needed written back).
u32 DecryptPart(Link &l, u16 keyId, u8 kind, const u8 *data, u32 length, u32 *room, Bytes *out);
u32 DecryptPart(Link &l, u16 keyId, u8 kind, const u8 *data, u32 length, Bytes *out);
u32 AsymDecrypt(Link &l, u16 keyId, u32 final, BlkCosSm2DecStateTag *st, const u8 *data, u32 length,
                u8 *out, u32 *ioLen);
u32 HashData(Link &l, u8 alg, u32 final, const u8 *data, u32 length, u8 *resp, u32 *respLen);
u32 SymmData(Link &l, u8 alg, u32 final, const u8 *data, u32 length, u8 *out, u32 *ioLen);
u32 AgreeTempKey(Link &l, const Apdu &cmd, BlkAsymKeyTag *key);

} // namespace cosv
} // namespace ko
