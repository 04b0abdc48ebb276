// PIN operations: verify, change, unblock, remote unblock, PIN information,
// device authentication and the security state. PIN bytes go into commands
// built by the hooks and are never logged.
#include <string.h>

#include "gm_fp.h"
#include "gm_pins.h"
#include "ko/cipher.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "ko/wipe.h"

namespace {

// Runs the PIN and device authentication commands and keeps the cached retry counters in step with
// the card. An operation finds its context and shared application record, has a command built or
// sent, then updates the record from the outcome. The records are shared between processes, so a
// counter changed here is what others read. After a successful change or unblock, gmPinChanged
// makes the cached values stale and announces it. Remote unblock also needs key material stored
// earlier in the context, which it uses up.
constexpr u32 kApduRoom = 4096;
// Passed as application id when no application record applies, as for PIN type 5.
constexpr u32 kNoId = 0xFFFFFFFFu;
constexpr u32 kMaxPin = 64;
// The model option word that says which PINs restore the finger's tries.
constexpr u32 kFpUnblockOption = 2;

// A wrong user PIN (63Cx) leaves x as its tries, a blocked one (6983) none;
// a right one the maximum.
void NoteUserPinResult(BlkGMAppShmTag *rec, u32 type, u32 rv)
{
    // The record caches counters for the user PIN alone, so results for other types must not touch
    // it.
    if (type != 1 || !rec)
        return;
    // The mask drops the last digit: 0xE06163C3 matches and leaves 3 tries. Errors matching
    // neither pattern say nothing about the tries, so the counter stays.
    if ((rv & 0xFFFFFFF0u) == 0xE06163C0u)
        rec->au4UserPinInfo[1] = rv & 0xFu;
    else if (rv == 0xE0616983u)
        rec->au4UserPinInfo[1] = 0;
    else if (rv == KO_R_OK)
        rec->au4UserPinInfo[1] = rec->au4UserPinInfo[0];
}

// Context and (unless type 5) the application record of an operation.
u32 AppOf(u32 slot, u32 app, u32 type, BlkGMTokenCtxTag **ctx, BlkGMAppShmTag **rec)
{
    *rec = nullptr;
    // On success a null record means type 5, and callers must allow for it. For other types a
    // missing record is an error.
    KO_TRY(gmGetContext(slot, ctx));
    if (type == 5)
        return KO_R_OK;
    KO_TRY(gmGetAppInfo(*ctx, app, nullptr, rec));
    if (!*rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    return KO_R_OK;
}

// Reads the card only if gmPinChanged has just cleared the cached flag. A failure is dropped,
// since the PIN operation itself has already succeeded. The format must take exactly two integers,
// left then maximum.
void RereadPinInfo(u32 slot, BlkGMAppShmTag *rec, const char *format)
{
    u32 left = 0, max = 0, isDefault = 0;
    if (gmGetUserPinInfo(slot, rec, 1, &left, &max, &isDefault) == KO_R_OK)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, format, left, max);
}

// Drops the low byte of the stored id, so 0x401 becomes 4.
u32 DevAlg(const BlkGMDevCacheTag *dev) { return dev->u4DevAuthAlgId >> 8; }

} // namespace

extern "C" u32 gmGetUserPinInfo(u32 slot, BlkGMAppShmTag *rec, u32 type, u32 *left, u32 *max,
                                u32 *isDefault)
{
    // The user PIN's numbers come from the record while bit 0 is set; other types ask the card on
    // each call.
    if (type == 1 && (rec->u4Flags & 1u)) {
        *max = rec->au4UserPinInfo[0];
        *left = rec->au4UserPinInfo[1];
        *isDefault = rec->au4UserPinInfo[2];
        return KO_R_OK;
    }
    // Local copies keep the caller's values untouched when the card query fails.
    u32 l = 0, m = 0, d = 0;
    KO_TRY(GMCosGetPinInfo(slot, rec->u4AppId, type, &l, &m, &d));
    *left = l;
    *max = m;
    *isDefault = d;
    if (type == 1) {
        rec->au4UserPinInfo[0] = m;
        rec->au4UserPinInfo[1] = l;
        rec->au4UserPinInfo[2] = d;
        // Set after the three words are stored, because the flag declares them valid.
        rec->u4Flags |= 1u;
    }
    return KO_R_OK;
}

// Call it after the card has accepted a new PIN. The record is null for PIN type 5, in which case
// the device cache, the event and the counter are still handled. Counter 2 is the one for PIN
// events.
extern "C" void gmPinChanged(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec)
{
    if (rec)
        rec->u4Flags &= ~1u;
    gmDropDevCache(ctx);
    GMTokenRaiseEvent(ctx->u4SlotId, GM_EVT_INFO | GM_EVT_PIN);
    if (ctx->pImage)
        ++ctx->pImage->blkHeader.au4Count[2];
}

extern "C" u32 GMTokenCheckPin(u32 slot, u32 app, u32 type, const u8 *pin, u32 len)
{
    BlkPlatCfgTag *plat = nullptr;
    // Read before anything is sent, so a configuration failure can't use up a PIN try.
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppOf(slot, app, type, &ctx, &rec));
    if (rec) {
        u32 l, m, d;
        // Loads the user PIN counters before the attempt, whatever the type, because
        // NoteUserPinResult copies the maximum from the record after a correct PIN.
        KO_TRY(gmGetUserPinInfo(slot, rec, 1, &l, &m, &d));
    }
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    u8 apdu[kApduRoom];
    ko::WipeOnExit wipe(apdu, sizeof apdu);
    u32 apduLen = sizeof apdu;
    KO_TRY(KO_CALL_ENTRY(hooks, pfnBuildVerifyPin, slot, app, type, pin, len, apdu, &apduLen));
    const u32 rv =
        GMCosSendApduSm(slot, rec ? rec->u4AppId : kNoId, kNoId, apdu, apduLen, nullptr, nullptr);
    // Must come before the error return: a wrong PIN is a failure, and that is when the counter
    // drops.
    NoteUserPinResult(rec, type, rv);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // A PIN the product lets stand for the finger (bit 0 user, bit 1
    // administrator) gives the finger its tries back as well.
    if (rec && ((plat->u4ModelOption[kFpUnblockOption] & 3u) & type) != 0)
        rec->au4FpStatus[1] = rec->au4FpStatus[0];
    return KO_R_OK;
}

// A wrong old PIN costs a try just as a failed verification does, so the result is noted before
// the error is returned. On success the cached PIN info is dropped too, since the default flag may
// have changed.
extern "C" u32 GMTokenChangePin(u32 slot, u32 app, u32 type, const u8 *oldPin, u32 oldLen,
                                const u8 *newPin, u32 newLen)
{
    if (type != 1 && type != 2 && type != 5)
        return KO_FAIL(GM_R_BAD_ARG);
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppOf(slot, app, type, &ctx, &rec));
    BlkGMHooksTag hooks;
    KO_TRY(gmGetHooks(&hooks));
    u8 apdu[kApduRoom];
    ko::WipeOnExit wipe(apdu, sizeof apdu);
    u32 apduLen = sizeof apdu;
    KO_TRY(KO_CALL_ENTRY(hooks, pfnBuildChangePin, slot, app, type, oldPin, oldLen, newPin, newLen,
                         apdu, &apduLen));
    const u32 rv =
        GMCosSendApduSm(slot, rec ? rec->u4AppId : kNoId, kNoId, apdu, apduLen, nullptr, nullptr);
    NoteUserPinResult(rec, type, rv);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    gmPinChanged(ctx, rec);
    return KO_R_OK;
}

extern "C" u32 GMTokenUnblockPin(u32 slot, u32 app, const u8 *adminPin, u32 adminLen,
                                 const u8 *newPin, u32 newLen)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(AppOf(slot, app, 1, &ctx, &rec));
    // Builds and sends the command. Any failure returns here and leaves the cached information as
    // it was.
    KO_TRY(gmBuildUnblockPin(slot, rec->u4AppId, adminPin, adminLen, newPin, newLen));
    gmPinChanged(ctx, rec);
    RereadPinInfo(slot, rec, "m_u4RetryCountLeft:%d, m_u4RetryCountMax:%d");
    return KO_R_OK;
}

namespace {

// Remote unblock once the material is known to be there.
u32 UnblockRemote(u32 slot, BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *rec, const BlkRemoteAuthTag &req,
                  const u8 *data, u32 len)
{
    // The first call has no output buffer and just yields the ciphertext length, which is checked
    // against the 4096-byte buffer before the second call writes.
    u32 cipherLen = 0;
    // The stored 64 bytes are the two 32-byte coordinates of an SM2 public key, x first.
    const u8 *x = ctx->au1RemoteAuth, *y = ctx->au1RemoteAuth + 32;
    KO_TRY(KoSm2Enc(x, y, data, len, nullptr, &cipherLen));
    if (cipherLen == 0 || cipherLen > 4096)
        return KO_FAIL(KO_R_BAD_DATA);
    u8 cipher[4096];
    ko::WipeOnExit wipe(cipher, sizeof cipher);
    KO_TRY(KoSm2Enc(x, y, data, len, cipher, &cipherLen));
    // The request (BlkRemoteAuthTag): its hash id and the authorisation.
    KO_TRY(GMCos_Ex_UnblockPinRemote(slot, rec->u4AppId, req.u4HashAlgId, req.pu1AuthData,
                                     req.u4AuthDataLen, cipher, cipherLen));
    gmPinChanged(ctx, rec);
    RereadPinInfo(slot, rec, "u4RetryCountLeft:%d, u4RetryCountMax:%d");
    return KO_R_OK;
}

} // namespace

extern "C" u32 GMTokenUnblockPinRemote(u32 slot, u32 app, const void *request, const u8 *, u32,
                                       const u8 *data, u32 len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    BlkGMAppShmTag *rec = nullptr;
    // The result is kept rather than returned at once, so that every path from here reaches the
    // wipe at the end.
    u32 rv = gmGetAppInfo(ctx, app, nullptr, &rec);
    const BlkRemoteAuthTag *req = static_cast<const BlkRemoteAuthTag *>(request);
    // A missing record, a missing request and a mode other than 1 share one error code.
    if (rv == KO_R_OK && (!rec || !req || req->u4Mode != 1))
        rv = KO_FAIL(0xE0600013u);
    else if (rv == KO_R_OK && ctx->u4RemoteAuthLen != 64)
        rv = KO_FAIL(GM_R_NOT_CACHED);
    else if (rv == KO_R_OK)
        rv = UnblockRemote(slot, ctx, rec, *req, data, len);
    // Single use, whatever the outcome.
    ctx->u4RemoteAuthLen = 0;
    // A second attempt finds length 0 and fails with GM_R_NOT_CACHED until new material is stored.
    KoMemSafeClear(ctx->au1RemoteAuth, sizeof ctx->au1RemoteAuth);
    return rv;
}

extern "C" u32 GMTokenGetPinInfo(u32 slot, u32 app, u32 type, u32 *max, u32 *left, u32 *isDefault)
{
    u32 m = 0, l = 0, d = 0;
    if (type == 5) {
        // Type 5 belongs to the device, so no application is looked up. This call takes maximum
        // before left, unlike the other two queries below.
        KO_TRY(GMCos_Ex_GetPinInfo(slot, 0, &m, &l, &d));
    } else if (type == 6 || type == 7) {
        // The fingerprint kinds: 1 for the user's (cached), 0 from the card.
        BlkGMTokenCtxTag *ctx = nullptr;
        BlkGMAppShmTag *rec = nullptr;
        KO_TRY(gmGetContext(slot, &ctx));
        KO_TRY(gmGetAppInfo(ctx, app, nullptr, &rec));
        if (!rec)
            return KO_FAIL(GM_R_NOT_CACHED);
        KO_TRY(gmGetFpStatus(slot, rec, type == 6 ? 1u : 0u, &l, &m, &d));
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "GMTokenGetPinInfo: u4PinFlag = 0x%08X.", d);
    } else {
        BlkGMTokenCtxTag *ctx = nullptr;
        BlkGMAppShmTag *rec = nullptr;
        KO_TRY(AppOf(slot, app, type, &ctx, &rec));
        KO_TRY(gmGetUserPinInfo(slot, rec, type, &l, &m, &d));
    }
    // Each out pointer may be null when the caller doesn't need that value. The default flag is
    // reduced to 0 or 1, whatever bits the card gave.
    if (max)
        *max = m;
    if (left)
        *left = l;
    if (isDefault)
        *isDefault = d ? 1u : 0u;
    return KO_R_OK;
}

extern "C" u32 GMTokenConvertPin(u32 slot, u32 *type, const u8 *pin, u32 len, u8 *out, u32 *outLen)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    KO_TRY(gmGetContext(slot, &ctx));
    if (len > kMaxPin || !type)
        return KO_FAIL(GM_R_BAD_ARG);
    // Maps type 17 to 1 and 18 to 2, and leaves others alone. The PIN bytes are passed on
    // unchanged. The type is rewritten before the copy, so it stays converted even if the copy
    // fails.
    if (*type == 17)
        *type = 1;
    else if (*type == 18)
        *type = 2;
    return ko::OutBuffer(out, outLen).Give(pin, len);
}

extern "C" u32 GMTokenClearSecureState(u32 slot, u32 app)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    BlkGMAppShmTag *rec = nullptr;
    KO_TRY(gmGetAppInfo(ctx, app, nullptr, &rec));
    if (!rec)
        return KO_FAIL(GM_R_NOT_CACHED);
    // The card's state is cleared first; if that fails, the cached PINs are kept.
    KO_TRY(GMCosClearSecureState(slot, rec->u4AppId));
    // In verify mode 5 the fingerprint counts as well, so its cached entry goes too. The three
    // status values are not used, just the call's success.
    if (dev->u4VerifyMode == 5) {
        u32 a, b, c;
        KO_TRY(GMCos_Ex_FpGetStatus(slot, rec->u4AppId, 1, 1, &a, &b, &c));
        KO_TRY(GMCachePinClear(slot, app, 6));
    }
    KO_TRY(GMCachePinClear(slot, app, 1));
    return KO_R_OK;
}

extern "C" u32 GMTokenDevAuth(u32 slot, const u8 *data, u32 len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    // Each version number is cut to its low byte: hardware 1.2 is sent as 01 02.
    const u8 version[2] = {(u8)dev->u4HwMajor, (u8)dev->u4HwMinor};
    KO_TRY(GMCosDevAuth(slot, DevAlg(dev), data, len, version));
    return KO_R_OK;
}

extern "C" u32 GMTokenChangeDevAuthKey(u32 slot, const u8 *key, u32 len)
{
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetContextDev(slot, &ctx, &dev));
    const u32 alg = DevAlg(dev);
    // Up to 16 bytes the key is passed on as given. Longer input takes the extended command and
    // must be 4 bytes plus whole cipher blocks.
    if (len <= 16) {
        KO_TRY(GMCosChangeDevAuthKey(slot, alg, key, len));
        return KO_R_OK;
    }
    u32 block = 0, keySize = 0;
    KO_TRY(KoSymmGetInfo(alg, &block, &keySize));
    // With 16-byte blocks a length of 36 passes (32 is two blocks) and 40 is refused. Testing for
    // a zero block first avoids a division by zero, and len - 4 can't wrap because len is above 16
    // here.
    if (block == 0 || (len - 4) % block != 0)
        return KO_FAIL(GM_R_BAD_ARG);
    const u8 version[2] = {(u8)dev->u4HwMajor, (u8)dev->u4HwMinor};
    KO_TRY(GMCosChangeDevAuthKeyEx(slot, alg, key, len, version));
    return KO_R_OK;
}
