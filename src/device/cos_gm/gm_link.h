// The GM command layer works against a Link: the road to one slot's key
// (plain or secured sending, the device information blob, the ATR and the
// USB ids). The exported functions use the driver's link; tests and fuzz
// targets put a link of scripted answers in its place for the calling thread.
//
// Every command starts from its row of the template table (header bytes,
// length form, sending path, room of the command buffer, capacity of the
// answer buffer) and adds its fields; Exchange encodes, checks the room and
// sends by the row's path.
#pragma once

#include <vector>

#include "../cos_piece.h"
#include "ko/apdu.h"
#include "ko/cos_gm.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"

namespace ko {
namespace gm {

using Bytes = std::vector<u8>;

enum class Way : u8 { kPlain, kSecure };

class Link {
public:
    virtual ~Link() = default;
    // DrvSendApdu's contract: *respLen is the capacity on entry.
    virtual u32 Send(Way way, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) = 0;
    // The device information blob: pointer and size, or a failure when none.
    virtual u32 InfoBlob(void **p, u32 *size) = 0;
    // Makes the blob zero-filled with the given size; size 0 frees it.
    virtual u32 SetInfoBlob(u32 size) = 0;
    virtual u32 Atr(u8 *out, u32 *len) = 0;
    virtual u32 VidPid(u32 *id) = 0;
    virtual u32 Slot() const = 0;
    // What one command sent that way carries to the key and back: the
    // longest APDU and the most answer data (DrvGetApduLimits).
    virtual u32 Limits(Way way, u32 *maxApdu, u32 *maxAnswer) = 0;
};

// Puts a link in place of the driver's for the calling thread.
class ScopedLink {
public:
    explicit ScopedLink(Link *l);
    ~ScopedLink();
    ScopedLink(const ScopedLink &) = delete;
    ScopedLink &operator=(const ScopedLink &) = delete;

private:
    Link *prev_;
};

// Runs a command body on the slot's link, exceptions kept inside.
u32 RunOn(u32 slot, const char *file, u32 line, u32 (*body)(Link &, void *), void *ctx);
template <class F>
u32 OnSlot(u32 slot, const char *file, u32 line, F &&f)
{
    return RunOn(
        slot, file, line, [](Link &l, void *c) -> u32 { return (*static_cast<F *>(c))(l); },
        static_cast<void *>(&f));
}
#define GM_ON(slot, ...)                                                                           \
    ::ko::gm::OnSlot((slot), __FILE__, __LINE__, [&](::ko::gm::Link & l) -> u32 __VA_ARGS__)

// Length forms of the commands.
enum class Form : u8 {
    kExt,   // CLA INS P1 P2 00 Lc-high Lc-low data (00 00 00 without data)
    kShort, // CLA INS P1 P2 Lc data (one 00 byte without data)
    kAuto,  // short when the data fits one length byte, else extended
    kP2Len, // data length as u16 in bytes 3-4 (short form while it fits)
};

enum class Cmd : u8 {
    SetLabel,
    ReadDevInfo,
    DevAuth,
    ChangeDevAuthKey16,
    ChangeDevAuthKey,
    GetPinInfo,
    ChangePin,
    VerifyPin,
    UnblockPin,
    ClearSecureState,
    AppCreate,
    AppEnum,
    AppDelete,
    AppOpen,
    AppClose,
    FileCreate,
    FileDelete,
    FileEnum,
    FileGetInfo,
    FileRead,
    FileWrite,
    GetRemoteAuthParam,
    UnblockPinRemote,
    CntCreate,
    CntOpen,
    CntClose,
    CntEnum,
    CntDelete,
    CntGetInfo,
    ImportCertificate,
    ExportCertificate,
    GenRandom,
    GenRandomSm,
    GenRsaKeyPair,
    ImportRsaKeyPair,
    RsaSignData,
    RsaGenExportSessionKey,
    RsaExportSessionKey,
    ExtRsaVerify,
    GenEccKeyPair,
    ImportEccKeyPair,
    EccSignData,
    ExtEccVerify,
    EccGenExportSessionKey,
    ExtEccEncrypt,
    EccExportSessionKey,
    GenAgreementData,
    GenAgreementDataAndKey,
    GenKeyWithEcc,
    ExportPublicKey,
    ImportSessionKey,
    SetSymKey,
    EncryptInit,
    Encrypt,
    EncryptUpdate,
    EncryptFinal,
    DecryptInit,
    Decrypt,
    DecryptUpdate,
    DecryptFinal,
    DigestInit,
    Digest,
    DigestUpdate,
    DigestFinal,
    MacInit,
    Mac,
    MacUpdate,
    MacFinal,
    DestroySessionKey,
    SetMediaId,
    ReadSn,
    SetParamData,
    ResetParamData,
    ExGetPinInfo,
    ExGetPinInfoShort,
    ExAppCreate,
    ObjCreate,
    AttrFileGetFileSize,
    ObjRead,
    ObjWrite,
    ObjDelete,
    ExGenRsaKeyPair,
    CntClearKeys32,
    CntClearKeys16,
    ExEccSignData,
    RsaPriKeyOperation,
    EccDecrypt,
    ImportEnv,
    ExImportSessionKey,
    FpEnum,
    FpGetStatus,
    FpEnroll,
    FpVerify1,
    FpVerify2,
    FpDelete,
    FpCancel,
    FpSetAlias,
    FpVerifyEx,
    kCount
};

struct Template {
    Cmd cmd;
    u8 cla, ins, p1, p2;
    Form form;
    Way way;
    u8 sub;   // vendor sub-command byte after 80 33 00 00 and the length, 0 none
    u16 room; // bytes the command buffer holds
    u16 cap;  // bytes the answer buffer holds
};

const Template &Row(Cmd c);

// The command of a row: its header (P1, P2 replaced when given) and the
// sub-command byte.
Apdu Make(Cmd c, int p1 = -1, int p2 = -1);
// The bytes of a command by its row's form; empty when it does not fit the
// row's command buffer or cannot be stated.
Bytes Encode(Cmd c, const Apdu &cmd);
// Encodes, sends by the row's path and takes the answer (null: none wanted).
// A field that does not fit the command buffer fails with
// KO_R_GMCOS_BAD_ARG; an answer longer than the row's answer buffer with
// KO_R_GMCOS_MALFORMED. Command and answer buffers are wiped after use.
u32 Exchange(Link &l, Cmd c, const Apdu &cmd, Bytes *answer = nullptr);
// Sends bytes as they are by a path.
u32 SendRaw(Link &l, Way way, const Bytes &wire, Bytes *answer, u32 cap);
// The step of a transfer cut into commands of row c (extended or automatic
// length form) that the card takes up to cardMax bytes of per command
// (PieceStep): what one exchange by the row's way carries, bounded by the
// row's command and answer buffers too. head is the command that carries
// each piece, without it; null for a piece that comes back.
// KO_R_GMCOS_BAD_ARG when not one byte fits.
u32 StepOf(Link &l, Cmd c, u32 cardMax, const Apdu *head, u32 *step);

// Wipes a buffer that held secrets when it goes out of scope.
struct Wipe {
    Bytes &b;
    ~Wipe()
    {
        if (!b.empty())
            KoMemSafeClear(b.data(), (u32)b.size());
    }
};

// Wipes the data of a command that carries secrets when it goes out of scope.
struct WipeApdu {
    const Apdu &a;
    ~WipeApdu()
    {
        Bytes &v = const_cast<Bytes &>(a.Data());
        if (!v.empty())
            KoMemSafeClear(v.data(), (u32)v.size());
    }
};

inline u16 Be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
inline u32 Be32(const u8 *p)
{
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}
inline u16 Swap16(u16 v) { return (u16)((v >> 8) | (v << 8)); }
inline u32 Swap32(u32 v) { return __builtin_bswap32(v); }

// Hash algorithm byte of a hash id (0xFF when unknown).
u8 HashByte(u32 hashAlgId);
// P2 of the device authentication commands by symmetric id and version
// byte; -1 for an unknown id.
int VersionP2(u32 symAlgId, const u8 *version);

// Output conventions: two-call (0xE0600005) and copy-if-fits (0xE0602002).
u32 GiveTwoCall(const u8 *data, size_t n, u8 *out, u32 *ioLen);
u32 GiveIfFits(const u8 *data, size_t n, u8 *out, u32 *ioLen);

// The device information record (read once, then kept in the blob).
u32 ReadDevInfo(Link &l, BlkGMDevInfoTag **info);
// The fingerprint list answer into records (count in/out).
u32 ParseFpList(const u8 *a, size_t n, bool alias, BlkGMFpInfoTag *recs, u32 *ioCount);
// Random bytes in rounds of at most the card's maximum and what one answer
// carries.
u32 GenRandom(Link &l, Way way, u8 *out, u32 len);

} // namespace gm
} // namespace ko
