/* Variant hooks of the FAT platform code: other PIN transformations and
 * command builders, remote-authorisation commands, format variants, the
 * issuer's PIN and the display-window checks of signing data. Products
 * install them in slots of the hook table; every buffer that held a PIN or
 * a key is wiped. */
#include "fat_variants.h"

#include <string.h>

#include <vector>

#include "fat_files.h"
#include "fat_fs.h"
#include "ko/cipher.h"
#include "ko/hash.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "ko/wipe.h"

using namespace fat;

namespace {

// Whole command buffer of the remote initialisation, and bound on the counted data when
// unblocking. An extended header of 7 bytes, two 3-byte field headers and the 2 format bytes leave
// room for 1137 bytes of authorisation data in PlatformFatInitRemote.
constexpr u32 kRemoteRoom = 1152;
// Holds the change command that gets wrapped into a remote one. The direct core at its longest
// needs 5 header bytes, 64 of PIN and 4 of MAC, 73 in all.
constexpr u32 kChangeRoom = 80;
constexpr u32 kRemoteTooLong = 0xE0602001u;
constexpr u32 kNoChallenge = 0xE0600004u;
constexpr u32 kNoSeparator = 0xE060300Eu;
// Display windows are cut at multiples of the step; at the end of the data, at most kEndRestMax
// bytes may remain behind the cut.
constexpr u32 kWindowStep = 64, kEndRestMax = 1536;
/* Items of the configuration store holding the issuer's derivation inputs. */
constexpr u32 kCfgIssuerRootKey = 0x0000007Eu, kCfgIssuerTag = 0x0000007Fu;

u32 GiveRaw(const std::vector<u8> &raw, u8 *apdu, u32 *apduLen)
{
    return ko::OutBuffer(apdu, apduLen).Give(raw.data(), raw.size());
}

/* 80/00 INS 00 P2 Lc data: a short command whose Lc counts its data. */
std::vector<u8> Short(u8 cla, u8 ins, u8 p2, const u8 *data, u32 len)
{
    // Lc is a single byte, so callers must keep the data below 256 bytes; the longest passed here
    // is 96.
    std::vector<u8> raw{cla, ins, 0x00, p2, static_cast<u8>(len)};
    raw.insert(raw.end(), data, data + len);
    return raw;
}

// No padding is wanted: the length must be a multiple of the cipher's block, and a result of any
// other length than the input counts as an error. The output needs room for len bytes.
u32 Ecb(u32 alg, const u8 *key, const u8 *in, u32 len, u8 *out)
{
    u32 n = len;
    KO_TRY(KoSymmEncEcb(alg, key, in, len, out, &n));
    return n == len ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_ARG);
}

u32 Challenge(u32 slot, u8 *out, u32 n)
{
    // Goes through the hook table, so a product's own challenge routine also serves the builders
    // below.
    return KO_CALL_ENTRY(Hooks(), pfnGetChallenge, slot, 1, out, n);
}

/* A: the bytes, then their complement. */
void WithComplement(const u8 *in, u32 n, u8 *out)
{
    // The output takes 2n bytes and must not overlap the input. It turns 8 bytes into a 16-byte
    // derivation block: a first byte of 12 gives ED at offset 8.
    for (u32 i = 0; i < n; ++i) {
        out[i] = in[i];
        out[n + i] = static_cast<u8>(~in[i]);
    }
}

/* The remote record (BlkRemoteAuthTag, ko/slot_records.h), as the slot
 * service hands it over. */
const BlkRemoteAuthTag &Remote(const void *remote)
{
    // The cast checks nothing; callers must refuse a null record before they come here.
    return *static_cast<const BlkRemoteAuthTag *>(remote);
}

u32 SendSlot1(u32 slot, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    return KO_CALL_ENTRY(Hooks(), pfnSendSecureApdu, slot, apdu, len, resp, respLen);
}

/* The issuer's setting from the built-in configuration store. */
u32 IssuerSetting(u32 id, u8 *out, u32 len)
{
    const u8 *blob = g_pu1ConfigProjStd;
    // The blob starts with the store's size as four big-endian bytes, which the size itself does
    // not count: 00 00 01 20 means 288 bytes from offset 4 on.
    const u32 size = u32(blob[0]) << 24 | u32(blob[1]) << 16 | u32(blob[2]) << 8 | blob[3];
    KoCfgUse *store = nullptr;
    KO_TRY(KoCfgInit(blob + 4, size, &store));
    u32 n = len;
    u32 rv = KoCfgGetValue(store, id, out, &n);
    // Released before the result is judged, so a missing item or a wrong length does not leak the
    // store.
    KoCfgRelease(store);
    // An item shorter than asked for would leave part of a key buffer unset, so the stored length
    // must match exactly.
    if (rv == KO_R_OK && n != len)
        rv = KO_R_BAD_DATA;
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

/* The separators of a display window: where the last "~|~" begins, and
 * whether another lies wholly before it. */
struct Scan {
    bool found = false;
    u32 last = 0;  /* t: start of the last separator in the window */
    u32 count = 0; /* 0 none, 1 one, 2 another wholly before the last */
    // Used for the log only; the cut itself is worked out from last.
    u32 tail = 0;  /* w - t, 0 when none or at the window's start */
};

// Reads three bytes from i on, so callers must make sure that i + 3 does not pass the end of the
// window.
bool SepAt(const u8 *w, u32 i) { return w[i] == '~' && w[i + 1] == '|' && w[i + 2] == '~'; }

Scan fatScanSeparators(const u8 *window, u32 w)
{
    Scan s;
    // Walks backwards from the last position where three bytes still fit: a window of 10 tests 7
    // down to 0. Below 3 bytes the start value is 0 and the body does not run, which also keeps
    // the unsigned subtraction from wrapping.
    for (u32 i = w >= 3 ? w - 3 + 1 : 0; i-- > 0;) {
        if (SepAt(window, i)) {
            s.found = true;
            s.last = i;
            break;
        }
    }
    if (!s.found)
        return s;
    s.count = 1;
    // The earlier separator must end at or before the start of the last one. In "~|~|~" the two
    // share a tilde, last is 2 and 0 + 3 exceeds it, so the count stays 1.
    for (u32 j = 0; j + 3 <= s.last; ++j) {
        if (SepAt(window, j)) {
            s.count = 2;
            break;
        }
    }
    s.tail = s.last ? w - s.last : 0;
    return s;
}

/* A separator lying wholly within the window's first n bytes. */
bool SepWithin(const u8 *window, u32 n)
{
    // A separator that straddles offset n does not count: one at 62 is missed for n = 64 and found
    // for n = 65. The caller keeps n within the window.
    for (u32 j = 0; j + 3 <= n; ++j) {
        if (SepAt(window, j))
            return true;
    }
    return false;
}

u32 LayoutHeader(const BlkFatTokenCtxTag &ctx, u8 *h)
{
    // Fields not set below must read as zero, and the names are copied without a terminator.
    memset(h, 0, KO_FAT_HEADER_SIZE);
    h[0] = 0x01;
    // Cut to 32 bytes, the serial ends at offset 39 at the latest and cannot run into the name at
    // 41.
    const u32 sn = ctx.m_u4ChipSnLen < 32 ? ctx.m_u4ChipSnLen : 32;
    memcpy(h + 8, ctx.m_au1ChipSn, sn);
    memcpy(h + 41, "KokToken", 8);
    h[57] = 8;              // key-pair slots
    h[58] = 64;             // B: a 50-byte bitmap in whole clusters
    // 800 bytes rounded up to clusters of 64 make 13 clusters, 832 bytes. The sizes agree with
    // each other: S1 and S2 add up to 25600 bytes or 400 clusters, which take 50 bytes at one bit
    // each and 800 at two bytes each.
    PutLe16(h + 59, 832);   // T: an 800-byte table in whole clusters
    PutLe32(h + 61, 22528); // S1
    PutLe32(h + 65, 3072);  // S2
    PutLe16(h + 69, 64);    // C
    memcpy(h + 73, "TavinKeyPro2", 12);
    // Stored low byte first, so the card holds AA at 151 and 55 at 152.
    PutLe16(h + 151, 0x55AA); // formatted
    h[153] = 8;               // certificate slots
    h[154] = 32;              // N blocks
    PutLe16(h + 155, 512);    // K bytes each
    return KO_R_OK;
}

// A file that is already there is accepted and overwritten from offset 0, so the layout can be run
// again over an earlier attempt. Write takes no file id and works on the selected file, hence the
// Select in between.
u32 CreateAndWrite(Volume &v, u16 id, const u8 *data, u32 len)
{
    const u32 created = v.Create(id, len, 1, nullptr, 0);
    if (created != KO_R_OK && created != KO_R_FAT_EXISTS)
        return KO_FAIL(created);
    DirItem item;
    KO_TRY(v.Select(id, nullptr, 0, 1, &item));
    KO_TRY(v.Write(0, len, data));
    return KO_R_OK;
}

// Writes the header first, then reloads the shared image and opens the volume on it; the two files
// can only be created once the header describes the layout. Any failure leaves the steps before it
// on the card, and PlatformFatFormatLayout reports that to the other processes.
u32 LayOut(u32 slot, BlkFatTokenCtxTag *ctx)
{
    u8 header[KO_FAT_HEADER_SIZE];
    LayoutHeader(*ctx, header);
    KO_TRY(CosSelectFile(slot, KO_FAT_FILE_AREA1));
    KO_TRY(CosUpdateBinary(slot, header, 0, sizeof header));
    KO_TRY(CosGetCosInfo(slot, reinterpret_cast<u8 *>(&ctx->m_au1CosInfo)));
    // Has to come after the header is written and before the volume is built, because the volume
    // works on the shared image that this call refreshes.
    KO_TRY(ReloadImage(ctx, false));
    SlotCard card(slot);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    u8 info[KO_FAT_TOKEN_INFO_SIZE] = {};
    info[0] = 1;
    memcpy(info + 4, "TavinKeyPro2", 12);
    info[40] = 4;
    info[41] = info[42] = info[43] = 20;
    PutLe32(info + 44, 0x0088040Du);
    info[52] = 20; // maximum PIN length
    info[53] = 6;  // minimum PIN length
    KO_TRY(CreateAndWrite(v, KO_FAT_ID_TOKEN_INFO, info, sizeof info));
    // The file has just changed, so a copy cached in shared memory must no longer count as valid.
    // The same is done for the containers below.
    v.Head()->u4CacheValid &= ~KO_FAT_CACHE_TOKEN_INFO;
    const std::vector<u8> containers(448, 0);
    KO_TRY(CreateAndWrite(v, KO_FAT_ID_CONTAINERS, containers.data(),
                          static_cast<u32>(containers.size())));
    v.Head()->u4CacheValid &= ~KO_FAT_CACHE_CONTAINERS;
    return KO_R_OK;
}

// Verifies through the slot's own token operations, which are reached by the record that the
// transaction hands out. The result is kept until the transaction has ended, so a refused value
// does not leave the slot locked.
u32 VerifyPinType3(u32 slot, const u8 *value, u32 len)
{
    BlkSlotTag *rec = nullptr;
    KO_TRY(SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE));
    const u32 rv = KO_CALL_ENTRY(rec->blkTokenOps, pfnTokenVerifyPin, slot, 0, 3, value, len);
    SlotTransactionEnd(rec);
    return rv;
}

} // namespace

extern "C" {

u32 PlatformFatSendApduByDevVer(u32 slot, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    BlkFatDevIdTag id;
    KO_TRY(PlatformFatGetDevIdInfo(slot, &id));
    // The protection follows the COS version: 0x202 still takes the RSA variant, 0x203 the SM2
    // one.
    return DrvSendApdu(slot, id.u2CosVersion < 0x203 ? KO_ENC_SM_RSA_V3 : KO_ENC_SM_SM2, apdu, len,
                       resp, respLen);
}

u32 PlatformFatSendApduByCosVer(u32 slot, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    u16 version = 0;
    KO_TRY(CosGetCosVersion(slot, 0x201, &version));
    // Same boundary as in PlatformFatSendApduByDevVer, but the version comes from the card query
    // and cards up to 0x202 get the HID cipher instead.
    return DrvSendApdu(slot, version <= 0x202 ? KO_ENC_HID_CIPHER : KO_ENC_SM_SM2, apdu, len, resp,
                       respLen);
}

u32 PlatformFatGetSnWithPrefix(u32 slot, u8 *out, u32 *ioLen)
{
    // Lc 0x12 counts 18 bytes: D1, 10 and 16 zero bytes. With the 5 header bytes that makes the
    // array's 23, the tail being zeroed by the initialiser.
    u8 cmd[23] = {0x80, 0x33, 0x00, 0x00, 0x12, 0xD1, 0x10};
    u8 answer[32];
    u32 n = sizeof answer;
    KO_TRY(DrvSendApdu(slot, KO_ENC_PLAIN, cmd, sizeof cmd, answer, &n));
    // The answer: D1, the serial's length, the serial.
    if (n < 3 || n > sizeof answer || answer[1] == 0 || answer[1] > n - 2)
        return KO_FAIL(KO_R_COS_MALFORMED);
    const u32 snLen = answer[1];
    // Only a serial of exactly 10 bytes gets the 6-byte prefix, giving 16 in all; other lengths
    // are handed out as the card sent them.
    if (snLen != 10)
        return KoGetReturnData(answer + 2, snLen, out, ioLen);
    u8 prefixed[16];
    memcpy(prefixed, "BANKRQ", 6);
    memcpy(prefixed + 6, answer + 2, 10);
    return KoGetReturnData(prefixed, sizeof prefixed, out, ioLen);
}

u32 PlatformFatGetAppDataOrCfg(u32 slot, u8 *out, u32 capacity)
{
    // The fallback below writes up to offset 23, so 24 bytes are the least it can work with.
    if (!out || capacity < 24)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    memset(out, 0, capacity);
    if (PlatformFatGetAppData(slot, out, capacity) == KO_R_OK)
        return KO_R_OK;
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &cfg));
    if (!cfg)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Fallback when the card gives no application data: the first four bytes of the platform
    // configuration, read as a number, are stored high byte first. 0x12345678 becomes 12 34 56 78
    // at offsets 15 to 18.
    u32 code = 0;
    memcpy(&code, cfg, sizeof code);
    out[15] = static_cast<u8>(code >> 24);
    out[16] = static_cast<u8>(code >> 16);
    out[17] = static_cast<u8>(code >> 8);
    out[18] = static_cast<u8>(code);
    out[23] = 0;
    return KO_R_OK;
}

u32 PlatformFatPinSha1(u32, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    if (!pin && len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 h[20];
    ko::WipeOnExit wipe(h, sizeof h);
    if (KoHashData(KO_HASH_SHA1, pin, len, h) != sizeof h)
        return KO_FAIL(KO_R_GENERAL);
    // Only the first 16 of the 20 hash bytes are given out, the key length that the SM4 and
    // two-key 3DES builders below insist on. A null PIN is accepted with length 0 and hashes as
    // empty input.
    return KoGetReturnData(h, 16, out, outLen);
}

u32 PlatformFatPinMd5(u32, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    if (!pin && len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 h[16];
    ko::WipeOnExit wipe(h, sizeof h);
    if (KoHashData(KO_HASH_MD5, pin, len, h) != sizeof h)
        return KO_FAIL(KO_R_GENERAL);
    return KoGetReturnData(h, sizeof h, out, outLen);
}

// Hashes the PIN followed by the token's serial number, so the same PIN gives different values on
// tokens with different serials. It needs a formatted token, since the serial comes from its
// context.
u32 PlatformFatPinSm3Sn(u32 slot, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    // The limit of 64 keeps the PIN within the first part of the work buffer; the serial is cut to
    // its own field size for the same reason.
    if ((!pin && len) || len > 64)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(slot, &ctx));
    u8 work[64 + sizeof ctx->m_au1Sn];
    u8 h[32];
    ko::WipeOnExit wipeWork(work, sizeof work), wipeH(h, sizeof h);
    const u32 sn = ctx->m_u4SnLen < sizeof ctx->m_au1Sn ? ctx->m_u4SnLen : sizeof ctx->m_au1Sn;
    memcpy(work, pin, len);
    memcpy(work + len, ctx->m_au1Sn, sn);
    if (KoHashData(KO_HASH_SM3, work, len + sn, h) != sizeof h)
        return KO_FAIL(KO_R_GENERAL);
    return KoGetReturnData(h, sizeof h, out, outLen);
}

u32 PlatformFatBuildVerifyPinPlain(u32, u8 ref, const u8 *, u32, u8 *apdu, u32 *apduLen)
{
    // Just a header with Lc 0. The PIN arguments are unnamed and ignored, so the command carries
    // no PIN data.
    return GiveRaw({0x80, 0x82, 0x00, ref, 0x00}, apdu, apduLen);
}

// Proves knowledge of the 16-byte PIN value without sending it. The second half of the challenge,
// with its complement, is encrypted under the PIN value to give a one-time key; the first half,
// padded with zeros, is encrypted under that key and sent. The command is 21 bytes long.
u32 PlatformFatBuildVerifyPinSm4(u32 slot, u8 ref, const u8 *pin, u32 len, u8 *apdu, u32 *apduLen)
{
    if (!pin || len != 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 c[16], d[16], k[16], block[16] = {}, m[16];
    ko::WipeOnExit wipeK(k, sizeof k);
    KO_TRY(Challenge(slot, c, sizeof c));
    WithComplement(c + 8, 8, d);
    KO_TRY(Ecb(KO_SYMM_SM4, pin, d, 16, k));
    memcpy(block, c, 8);
    KO_TRY(Ecb(KO_SYMM_SM4, k, block, 16, m));
    return GiveRaw(Short(0x80, 0x82, ref, m, sizeof m), apdu, apduLen);
}

u32 PlatformFatBuildVerifyPinShares(u32 slot, u8 ref, const u8 *pin, u32 len, u8 *apdu,
                                    u32 *apduLen)
{
    if (!pin || len != 32)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The PIN value arrives as two 16-byte halves whose XOR is the real one: 0F and F0 join to FF.
    // The joined value exists only in this wiped buffer while the command is built.
    u8 joined[16];
    ko::WipeOnExit wipe(joined, sizeof joined);
    for (u32 i = 0; i < 16; ++i)
        joined[i] = static_cast<u8>(pin[i] ^ pin[16 + i]);
    return PlatformFatBuildVerifyPin2(slot, ref, joined, sizeof joined, apdu, apduLen);
}

u32 PlatformFatBuildDevAuthChallenge(u32 slot, u8 ref, const u8 *key, u32 len, u8 *apdu,
                                     u32 *apduLen)
{
    if (!key || len != 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 c[8], e[8];
    KO_TRY(Challenge(slot, c, sizeof c));
    KO_TRY(Ecb(KO_SYMM_3DES_2KEY, key, c, 8, e));
    // The class byte is 00 here, not 80 as in the PIN commands. The data is the 8-byte challenge
    // encrypted under the key.
    return GiveRaw(Short(0x00, 0x82, ref, e, sizeof e), apdu, apduLen);
}

u32 PlatformFatBuildChangePinPlain(u32, u8 ref, const u8 *, u32, const u8 *, u32, u8 *apdu,
                                   u32 *apduLen)
{
    return GiveRaw({0x80, 0x24, 0x00, ref, 0x00}, apdu, apduLen);
}

// Changes the caller's new PIN in place: on return it stays masked with the challenge, and a
// second call with the same challenge would unmask it again. Callers that still need the value
// must pass a copy, as PlatformFatBuildChangePinMasked does. Refused arguments leave it untouched.
u32 PlatformFatBuildChangePinMaskedCore(u32, u8 ref, const u8 *oldPin, u32 oldLen, u8 *newPin,
                                        u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                        u32 challengeLen)
{
    if (!challenge || challengeLen != 8)
        return KO_FAIL(kNoChallenge);
    if (!oldPin || !newPin || oldLen != 16 || newLen != 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The 8 challenge bytes are used twice to cover the 16 of the PIN.
    for (u32 i = 0; i < 16; ++i)
        newPin[i] ^= challenge[i % 8];
    u8 e[24];
    ko::WipeOnExit wipe(e, sizeof e);
    // The encrypted challenge fills the first 8 bytes and the masked PIN the other 16. Both go
    // under the old PIN value, so the card can check the old PIN and the challenge before it takes
    // the new one.
    KO_TRY(Ecb(KO_SYMM_3DES_2KEY, oldPin, challenge, 8, e));
    KO_TRY(Ecb(KO_SYMM_3DES_2KEY, oldPin, newPin, 16, e + 8));
    return GiveRaw(Short(0x80, 0x24, ref, e, sizeof e), apdu, apduLen);
}

u32 PlatformFatBuildChangePinSm4Core(u32, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                     u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                     u32 challengeLen)
{
    if (!challenge || challengeLen != 8)
        return KO_FAIL(kNoChallenge);
    if (!oldPin || !newPin || oldLen != 16 || newLen != 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 d[16], k[16], e[20], iv[16] = {}, mac[16];
    ko::WipeOnExit wipeK(k, sizeof k);
    // The key for this one command depends on the old PIN value and the challenge, so it serves
    // both the encryption and the MAC without the old PIN being used on the data directly.
    WithComplement(challenge, 8, d);
    KO_TRY(Ecb(KO_SYMM_SM4, oldPin, d, 16, k));
    KO_TRY(Ecb(KO_SYMM_SM4, k, newPin, 16, e));
    // SM4 needs a 16-byte starting value; the 8 challenge bytes are followed by zeros.
    memcpy(iv, challenge, 8);
    u32 macLen = sizeof mac;
    // The MAC covers the encrypted PIN, not the plain one. Its first 4 bytes are appended, giving
    // 20 data bytes.
    KO_TRY(KoSymmMac(KO_SYMM_SM4, k, iv, e, 16, mac, &macLen));
    if (macLen < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    memcpy(e + 16, mac, 4);
    return GiveRaw(Short(0x80, 0x24, ref, e, sizeof e), apdu, apduLen);
}

u32 PlatformFatBuildChangePinDirectCore(u32, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                        u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                        u32 challengeLen)
{
    if (!challenge || challengeLen != 8)
        return KO_FAIL(kNoChallenge);
    // ECB adds no padding, so the new PIN must come in whole 8-byte blocks; 64 is what the buffer
    // holds beside the MAC.
    if (!oldPin || !newPin || oldLen != 16 || newLen == 0 || newLen % 8 || newLen > 64)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 e[64 + 4], mac[8];
    ko::WipeOnExit wipe(e, sizeof e);
    KO_TRY(Ecb(KO_SYMM_3DES_2KEY, oldPin, newPin, newLen, e));
    u32 macLen = sizeof mac;
    // Here the old PIN value is itself the key for encryption and MAC, and the 8-byte challenge
    // fits the 3DES block as starting value. A 16-byte new PIN gives 20 data bytes and a 25-byte
    // command.
    KO_TRY(KoSymmMac(KO_SYMM_3DES_2KEY, oldPin, challenge, e, newLen, mac, &macLen));
    if (macLen < 4)
        return KO_FAIL(KO_R_COS_MALFORMED);
    memcpy(e + newLen, mac, 4);
    return GiveRaw(Short(0x80, 0x24, ref, e, newLen + 4), apdu, apduLen);
}

// Builds two parts. The first 32 bytes carry the challenge and a fresh random key under the joined
// old PIN; the next 64 carry the new PIN and its SM3 hash under that random key. The new PIN's two
// shares are sent as given, not joined.
u32 PlatformFatBuildChangePinSharesCore(u32, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                        u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                        u32 challengeLen)
{
    if (!challenge || challengeLen != 16)
        return KO_FAIL(kNoChallenge);
    if (!oldPin || !newPin || oldLen != 32 || newLen != 32)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 key[16], r[16], plain1[32], plain2[64], e[96];
    ko::WipeOnExit wipeKey(key, sizeof key), wipeR(r, sizeof r), wipeP2(plain2, sizeof plain2);
    for (u32 i = 0; i < 16; ++i)
        key[i] = static_cast<u8>(oldPin[i] ^ oldPin[16 + i]);
    KO_TRY(KoGetRand(r, sizeof r));
    memcpy(plain1, challenge, 16);
    memcpy(plain1 + 16, r, 16);
    memcpy(plain2, newPin, 32);
    // The hash lets the receiver notice a new PIN that was altered or decrypted with a wrong key.
    if (KoHashData(KO_HASH_SM3, newPin, 32, plain2 + 32) != 32)
        return KO_FAIL(KO_R_GENERAL);
    KO_TRY(Ecb(KO_SYMM_SM4, key, plain1, sizeof plain1, e));
    KO_TRY(Ecb(KO_SYMM_SM4, r, plain2, sizeof plain2, e + 32));
    return GiveRaw(Short(0x80, 0x24, ref, e, sizeof e), apdu, apduLen);
}

u32 PlatformFatBuildChangePinMasked(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen)
{
    // Checked here as well as in the core, because 16 bytes are copied before the core is reached.
    if (!newPin || newLen != 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u8 c[8], masked[16];
    ko::WipeOnExit wipe(masked, sizeof masked);
    KO_TRY(Challenge(slot, c, sizeof c));
    memcpy(masked, newPin, sizeof masked);
    return PlatformFatBuildChangePinMaskedCore(slot, ref, oldPin, oldLen, masked, newLen, apdu,
                                               apduLen, c, sizeof c);
}

u32 PlatformFatBuildChangePinSm4(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                                 u32 newLen, u8 *apdu, u32 *apduLen)
{
    u8 c[8];
    // The challenge is fetched before the core checks the PIN lengths, so a call with bad lengths
    // still draws one from the card. The direct and share variants below behave alike.
    KO_TRY(Challenge(slot, c, sizeof c));
    return PlatformFatBuildChangePinSm4Core(slot, ref, oldPin, oldLen, newPin, newLen, apdu,
                                            apduLen, c, sizeof c);
}

u32 PlatformFatBuildChangePinDirect(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen)
{
    u8 c[8];
    KO_TRY(Challenge(slot, c, sizeof c));
    return PlatformFatBuildChangePinDirectCore(slot, ref, oldPin, oldLen, newPin, newLen, apdu,
                                               apduLen, c, sizeof c);
}

u32 PlatformFatBuildChangePinShares(u32 slot, u8 ref, const u8 *oldPin, u32 oldLen,
                                    const u8 *newPin, u32 newLen, u8 *apdu, u32 *apduLen)
{
    u8 c[16];
    KO_TRY(Challenge(slot, c, sizeof c));
    return PlatformFatBuildChangePinSharesCore(slot, ref, oldPin, oldLen, newPin, newLen, apdu,
                                               apduLen, c, sizeof c);
}

// Packs two fields, tagged C0 and C1 with two-byte lengths, into one command. Mind the argument
// order: P2 comes before P1, although the header holds them the other way round.
u32 fatBuildRemoteApdu(u8 p2, u8 p1, const u8 *first, u32 firstLen, const u8 *second, u32 secondLen,
                       u8 *apdu, u32 *apduLen)
{
    if ((!first && firstLen) || (!second && secondLen) || firstLen > 0xFFFF || secondLen > 0xFFFF)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The 6 are the two field headers of 3 bytes each.
    const u64 lc = u64(firstLen) + secondLen + 6;
    if (lc > 0xFFFF)
        return KO_FAIL(kRemoteTooLong);
    std::vector<u8> raw{0x80, 0x3B, p1, p2};
    // Lc takes one byte up to 255 and the extended form of three bytes from 256 on: fields of 256
    // and 2 bytes give 264, written as 00 01 08.
    if (lc < 256) {
        raw.push_back(static_cast<u8>(lc));
    } else {
        raw.push_back(0x00);
        raw.push_back(static_cast<u8>(lc >> 8));
        raw.push_back(static_cast<u8>(lc));
    }
    raw.push_back(0xC0);
    raw.push_back(static_cast<u8>(firstLen >> 8));
    raw.push_back(static_cast<u8>(firstLen));
    raw.insert(raw.end(), first, first + firstLen);
    raw.push_back(0xC1);
    raw.push_back(static_cast<u8>(secondLen >> 8));
    raw.push_back(static_cast<u8>(secondLen));
    raw.insert(raw.end(), second, second + secondLen);
    return GiveRaw(raw, apdu, apduLen);
}

u32 PlatformFatGetRemoteAuthParam(u32 slot, u32 op, u8 *buf, u32 *len)
{
    if (!buf || !len || *len < 8)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u8 cmd[5] = {0x80, 0x3B, 0x00, 0x00, static_cast<u8>(*len)};
    u32 room = 8; // the caller's length stays as it was
    // Operation 0 is sent in plain through the driver; any other value goes through the hook for
    // protected commands.
    if (op != 0)
        return SendSlot1(slot, cmd, sizeof cmd, buf, &room);
    return DrvSendApdu(slot, KO_ENC_PLAIN, cmd, sizeof cmd, buf, &room);
}

u32 PlatformFatInitRemote(u32 slot, u32 signCode, const void *remote,
                          const BlkInitTokenParamTag *param, u8 *, u32 *answerLen)
{
    if (answerLen)
        *answerLen = 0;
    if (!remote || !param)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Remote initialisation sets no PIN: a parameter record with a PIN length at offset 140 other
    // than 0 is refused, as is a remote record whose mode is not 0.
    u32 pinLen = 0;
    memcpy(&pinLen, reinterpret_cast<const u8 *>(param) + 140, sizeof pinLen);
    if (pinLen != 0 || Remote(remote).u4Mode != 0)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const BlkRemoteAuthTag &r = Remote(remote);
    static const u8 kFormat[2] = {0x3E, 0x5D};
    u8 apdu[kRemoteRoom];
    u32 n = sizeof apdu;
    KO_TRY(fatBuildRemoteApdu(static_cast<u8>(signCode), 0x02, r.pu1AuthData, r.u4AuthDataLen,
                              kFormat, sizeof kFormat, apdu, &n));
    return SendSlot1(slot, apdu, n, nullptr, nullptr);
}

u32 PlatformFatBuildUnblockPinRemote(u32 slot, u32 ref, u32 signCode, const void *remote,
                                     const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen,
                                     u8 *apdu, u32 *apduLen)
{
    if (!remote || Remote(remote).u4Mode != 0)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (ref != 1 || !Hooks().pfnBuildChangePinCore)
        return KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
    const BlkRemoteAuthTag &r = Remote(remote);
    u8 change[kChangeRoom];
    u32 changeLen = sizeof change;
    ko::WipeOnExit wipe(change, sizeof change);
    // The core takes its challenge from the remote record instead of asking the card, so the
    // record's value must have the length that the installed core expects. The finished change
    // command, header included, becomes the second field of the remote one.
    KO_TRY(Hooks().pfnBuildChangePinCore(slot, static_cast<u8>(ref), oldPin, oldLen, newPin, newLen,
                                         change, &changeLen, r.pu1Value, r.u4ValueLen));
    // Added in 64 bits so that a huge authorisation length cannot wrap and pass. With a 29-byte
    // change command, up to 1117 bytes of authorisation data are accepted.
    if (u64(r.u4AuthDataLen) + changeLen + 6 > kRemoteRoom)
        return KO_FAIL(kRemoteTooLong);
    return fatBuildRemoteApdu(static_cast<u8>(signCode), 0x01, r.pu1AuthData, r.u4AuthDataLen,
                              change, changeLen, apdu, apduLen);
}

u32 PlatformFatFormatChecked(u32 slot, const BlkInitTokenParamTag *param, u8 *answer,
                             u32 *answerLen)
{
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &cfg));
    if (!param || !answerLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The fields are copied out by byte offset: mode at 0, label length at 72, PIN length at 140.
    const u8 *rec = reinterpret_cast<const u8 *>(param);
    u32 mode = 0, labelLen = 0, pinLen = 0;
    memcpy(&mode, rec, 4);
    memcpy(&labelLen, rec + 72, 4);
    memcpy(&pinLen, rec + 140, 4);
    if (mode != 0) {
        *answerLen = 0;
        return KO_FAIL(KO_R_INVALID_ARG);
    }
    // All ones in a length means that the item is not given. Only when both label and PIN are
    // absent does the plain format command do; with either one present, sendFmtApdu has to carry
    // it.
    if (labelLen == 0xFFFFFFFFu && pinLen == 0xFFFFFFFFu)
        return CosFormat(slot, 0x3E5F, answer, answerLen); // nothing to set
    return sendFmtApdu(slot, param, answer, answerLen);
}

// Derives the card's value in two steps and verifies it as PIN type 3. The root key and an 8-byte
// input give the issuer's key; that key and the first 8 bytes of the chip serial give the value
// for this card. Each input is extended by its complement to 16 bytes before encryption.
u32 PlatformFatAuthPinType3(u32 slot)
{
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    u8 input[8];
    KO_TRY(IssuerSetting(kCfgIssuerTag, input, 4));
    // The feature id goes in reversed after the 4-byte tag: 01 02 03 04 is appended as 04 03 02
    // 01.
    for (u32 i = 0; i < 4; ++i)
        input[4 + i] = cfg->au1CosFeatureId[3 - i];
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    if (ctx->m_u4ChipSnLen < 8)
        return KO_FAIL(KO_R_SLOT_BAD_ARG); // nothing to diversify the card value with
    u8 root[16], d[16], issuer[16], value[16];
    ko::WipeOnExit wipeRoot(root, sizeof root), wipeIssuer(issuer, sizeof issuer),
        wipeValue(value, sizeof value), wipeD(d, sizeof d);
    KO_TRY(IssuerSetting(kCfgIssuerRootKey, root, sizeof root));
    WithComplement(input, 8, d);
    KO_TRY(Ecb(KO_SYMM_3DES_2KEY, root, d, 16, issuer));
    WithComplement(ctx->m_au1ChipSn, 8, d);
    KO_TRY(Ecb(KO_SYMM_3DES_2KEY, issuer, d, 16, value));
    return VerifyPinType3(slot, value, sizeof value);
}

u32 PlatformFatFormatIssuer(u32 slot, const BlkInitTokenParamTag *param, u8 *answer, u32 *answerLen)
{
    static const u8 kPrepare[9] = {0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5E};
    KO_TRY(PlatformFatAuthPinType3(slot));
    KO_TRY(SendSlot1(slot, kPrepare, sizeof kPrepare, answer, answerLen));
    // Authenticates once more, so that the preparing command and the formatting each follow
    // directly on a verification. A failure at any step ends the sequence before the format
    // command is sent.
    KO_TRY(PlatformFatAuthPinType3(slot));
    return sendFmtApdu(slot, param, answer, answerLen);
}

u32 PlatformFatFormatLayout(u32 slot, const BlkInitTokenParamTag *param, u8 *answer, u32 *answerLen)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    KO_TRY(sendFmtApdu(slot, param, answer, answerLen));
    // From version 0x200 on nothing is left to do; older cards get their header and files from
    // LayOut.
    if (ctx->m_u2CosVer > 0x1FF)
        return KO_R_OK; // the card lays out its file system itself
    const u32 rv = LayOut(slot, ctx);
    if (rv != KO_R_OK) {
        // The format has already wiped the card when the layout fails, so the other processes must
        // drop what they hold even though this call returns an error.
        FatTokenRaiseEvent(slot, KO_EVENT_INITIALISED); // the other processes reload
        return KO_FAIL(rv);
    }
    return KO_R_OK;
}

// Finds how much of the next window to send so that the cut does not split a separator. The data
// must hold sent + window bytes. Without a separator it fails with a part of 0; on success the
// part is above 0, since no separator fits into 0 bytes.
u32 CheckSignDataLenForTdwn(const u8 *data, u32 sent, u32 window, u32 *part)
{
    if (!data || !part)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CheckSignDataLenForTdwn start, u4SendDataLen = 0x%X, u4MaxDisplayDataLen = 0x%X", sent,
            window);
    const u8 *w = data + sent;
    const Scan s = fatScanSeparators(w, window);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CheckSignDataLenForTdwn, u4PrevRevDisplayDataLen = 0x%X, u4SymbolCount = 0x%X", s.tail,
            s.count);
    u32 rv = KO_R_OK;
    // Rounds the last separator's start down to a multiple of 64: 150 gives 128. The cut is taken
    // there if another separator ends at or before it; otherwise the whole window is the
    // candidate.
    const u32 t64 = s.last / kWindowStep * kWindowStep;
    if (!s.found) {
        *part = 0;
        rv = kNoSeparator;
    } else if (SepWithin(w, t64)) {
        *part = t64;
    } else {
        *part = window;
        // The window ends in "~" or "~|", which may be the beginning of a separator that goes on
        // in the next window. The closing tilde of a complete one matches too.
        const bool openEnd =
            window >= 1 &&
            (w[window - 1] == '~' || (window >= 2 && w[window - 2] == '~' && w[window - 1] == '|'));
        // Steps back by 64 only if a separator still lies in what remains. With a window of 256
        // ending in "~" and the last complete separator at 10, the part becomes 192.
        if (window > kWindowStep && openEnd && SepWithin(w, window - kWindowStep))
            *part = window - kWindowStep;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CheckSignDataLenForTdwn, u4CurrDisplayDataLen = 0x%X",
            *part);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CheckSignDataLenForTdwn end, u4Result = 0x%08X", rv);
    return rv;
}

// The stricter check for the end of the data: it does not fall back to the whole window. It needs
// an earlier separator before the rounded cut, and the bytes left behind the cut must not exceed
// the limit.
u32 CheckEndSignDataLenForTdwn(const u8 *data, u32 sent, u32 window, u32 *part)
{
    if (!data || !part)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CheckEndSignDataLenForTdwn start, u4SendDataLen = 0x%X, u4MaxDisplayDataLen = 0x%X",
            sent, window);
    const u8 *w = data + sent;
    const Scan s = fatScanSeparators(w, window);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CheckEndSignDataLenForTdwn, u4PrevRevDisplayDataLen = 0x%X, u4SymbolCount = 0x%X",
            s.tail, s.count);
    const u32 t64 = s.last / kWindowStep * kWindowStep;
    u32 rv = KO_R_OK;
    if (s.count == 2 && SepWithin(w, t64)) {
        *part = t64;
    } else {
        *part = 0;
        rv = kNoSeparator;
    }
    // For a window of 2000, a cut at 448 leaves 1552 bytes and is refused, while one at 512 leaves
    // 1488 and stands.
    if (window - *part > kEndRestMax) {
        *part = 0;
        rv = kNoSeparator;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CheckEndSignDataLenForTdwn, u4CurrDisplayDataLen = 0x%X", *part);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CheckEndSignDataLenForTdwn end, u4Result = 0x%08X",
            rv);
    return rv;
}

u32 PlatformFatRefreshPinInfo(u32 slot)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    if (!ctx->m_pShm)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    u32 left = 0, max = 0, flags = 0;
    // Read into locals first, so a failed query leaves the cached counters as they were. The valid
    // bit is set after the three values have been stored.
    KO_TRY(CosGetPinInfo(slot, 1, &left, &max, &flags));
    BlkFatShmHeaderTag *h = reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
    h->u4UserPinMax = max;
    h->u4UserPinLeft = left;
    h->u4UserPinFlags = flags;
    h->u4CacheValid |= KO_FAT_CACHE_USER_PIN;
    return KO_R_OK;
}

u32 PlatformFatGetCosVersion(u32 slot, u16 *version)
{
    return CosGetCosVersion(slot, 0x201, version);
}

u32 PlatformFatSelectFile(u32 slot, u32 id)
{
    // Only the low 16 bits of the id are used: 0x12345 selects 0x2345.
    return FatTokenSelectFile(slot, static_cast<u16>(id));
}

} // extern "C"
