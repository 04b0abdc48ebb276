/* GM session keys and SM2 key agreement: the keys live on the card, inside
 * a container, under a card-assigned id; this process keeps one element per
 * key it knows, with the state of the one operation running on it. */
#include <string.h>

#include "gm_model.h"
#include "gm_skey.h"
#include "ko/cipher.h"
#include "ko/gm_blobs.h"
#include "ko/cos_gm.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

namespace {

// Creates, imports, exports and destroys session keys held on a card, runs cipher and MAC
// operations with them, and carries the three steps of an SM2 key agreement. Each call goes
// through Locate, which turns the caller's application index and container id into the context and
// the card's own ids. Operations run in the order Init, Update as often as needed, Final: Init
// stores algorithm, direction and padding in the key's list element, and the later steps read them
// back through Running. Update sends whole blocks to the card and holds the tail in the element;
// Final pads or unpads that tail and clears the state.
constexpr u32 kAlreadyKnown = 0xE0600012u;
constexpr u32 kTooSmall = 0xE060300Cu;
constexpr u32 kPkcs5 = 5;
constexpr u32 kBlob = 197; // an ECCCIPHERBLOB with up to 33 cipher bytes

/* One session key of this process, found by its first three words; the
 * words from uMac on are the state of its running operation. */
struct BlkGMSKeyNodeTag {
    u32 u4KeyId;
    // The container id as the caller gave it, not the card's id from Place. Search keys are built
    // from the same caller values, so storing p.cntId here would make the element impossible to
    // find whenever the two differ.
    u32 u4CntId;
    u32 u4AppIndex;
    u32 u4Mac;
    // Stays 0 for a MAC, whatever direction the caller asked for; the code tests u4Mac before it
    // looks at this word.
    u32 u4Encrypt;
    u32 u4AlgId;
    // Taken as given from the caller's parameters. Only the value 1 has an effect:
    // GMSKeyOperationFinal then adds or strips padding.
    u32 u4Padding;
    // Zero until data arrives, then between 1 and one block after each successful Update, since a
    // full last block is held back too.
    u32 u4BufLen;
    // Running refuses blocks over 64 bytes, so the held tail fills at most half of this.
    u8 au1Buf[128];
    u8 au1Rest[8];
};
static_assert(sizeof(BlkGMSKeyNodeTag) == 168, "session-key element");
// EndOperation clears from this offset to the end of the element. A field that belongs to the
// operation must therefore stand at or after u4Mac, and one that identifies the key before it.
static_assert(offsetof(BlkGMSKeyNodeTag, u4Mac) == 12, "operation state");
static_assert(offsetof(BlkGMSKeyNodeTag, au1Buf) == 32, "held-back bytes");
// 168 - 12 = 156 bytes.
constexpr u32 kStateSize = sizeof(BlkGMSKeyNodeTag) - offsetof(BlkGMSKeyNodeTag, u4Mac);

/* The card runs ECB, CBC and MAC; it has no feedback modes (CFB, OFB),
 * which only a key held in the host can serve. */
u32 ModeRefusal(u32 mode)
{
    if (mode == KO_SKEY_MODE_ECB || mode == KO_SKEY_MODE_CBC || mode == KO_SKEY_MODE_MAC)
        return KO_R_OK;
    // Separates a real mode the card lacks from a number that is no mode at all, so that callers
    // can report the two differently.
    return mode == KO_SKEY_MODE_CFB || mode == KO_SKEY_MODE_OFB ? GM_R_NOT_SUPPORTED : GM_R_BAD_ARG;
}

/* The context and the card's ids of an application and container. */
struct Place {
    BlkGMTokenCtxTag *ctx = nullptr;
    BlkGMCntShmTag *cnt = nullptr;
    u32 appId = 0, cntId = 0;
};

// Fills p with two kinds of ids to keep apart: card commands take p->appId and p->cntId, while the
// session-key list is searched with the caller's appIndex and cntId. On failure p may be filled in
// part, so callers return at once.
u32 Locate(u32 slot, u32 appIndex, u32 cntId, Place *p)
{
    KO_TRY(gmGetContext(slot, &p->ctx));
    BlkGMAppNodeTag *node = nullptr;
    BlkGMAppShmTag *app = nullptr;
    KO_TRY(gmGetAppInfo(p->ctx, appIndex, &node, &app));
    KO_TRY(gmGetCnt(p->ctx, app, cntId, &p->cnt));
    p->appId = app->u4AppId;
    p->cntId = p->cnt->u4CntId;
    return KO_R_OK;
}

// The element starts zeroed: no algorithm, no held bytes. Those words get their values when
// GMSKeyOperationInit describes an operation.
u32 AddElement(BlkGMTokenCtxTag *ctx, u32 keyId, u32 cntId, u32 appIndex, u32 mac)
{
    BlkGMSKeyNodeTag e;
    memset(&e, 0, sizeof e);
    e.u4KeyId = keyId;
    e.u4CntId = cntId;
    e.u4AppIndex = appIndex;
    e.u4Mac = mac;
    KO_TRY(KoListAdd(ctx->hSKeyList, &e));
    return KO_R_OK;
}

// Null covers both a context without a list and a key that is not in it. The result is the list's
// own element, through which Update and EndOperation change the state in place.
BlkGMSKeyNodeTag *FindElement(BlkGMTokenCtxTag *ctx, u32 keyId, u32 cntId, u32 appIndex)
{
    const u32 key[3] = {keyId, cntId, appIndex};
    void *found = nullptr;
    if (!ctx->hSKeyList || KoListFind(ctx->hSKeyList, key, &found) != KO_R_OK)
        return nullptr;
    return static_cast<BlkGMSKeyNodeTag *>(found);
}

// Wipes the held bytes together with the settings but leaves the three identifying words, so the
// key stays known and can be given a new Init. The clear runs on past u4Mac to the end of the
// element on purpose.
void EndOperation(BlkGMSKeyNodeTag *e) { KoMemSafeClear(&e->u4Mac, kStateSize); }

/* The running operation's element and its block size. */
u32 Running(u32 slot, u32 appIndex, u32 cntId, u32 keyId, Place *p, BlkGMSKeyNodeTag **e,
            u32 *block)
{
    KO_TRY(Locate(slot, appIndex, cntId, p));
    *e = FindElement(p->ctx, keyId, cntId, appIndex);
    // The card may well hold the key; without an element there is no algorithm and no tail to go
    // on with.
    if (!*e)
        return KO_FAIL(GM_R_NOT_CACHED);
    KO_TRY(SkfCheckSymmAlgId((*e)->u4AlgId, nullptr));
    KO_TRY(KoSymmGetInfo((*e)->u4AlgId, block, nullptr));
    // Zero would be a division by zero in the callers' remainders. The limit of 64 keeps a held
    // block inside au1Buf and a padded tail, at most 128 bytes, inside Final's 192-byte buffers.
    if (*block == 0 || *block > 64)
        return KO_FAIL(GM_R_BAD_ARG);
    return KO_R_OK;
}

void PutBe32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

/* The caller's SM2 ciphertext X || Y || HASH || cipher as the card takes it:
 * u32 bits, X, Y, HASH, u32 cipher length, cipher. */
u32 CardSm2Cipher(const u8 *in, u32 len, u32 m, u8 *out)
{
    // Also refuses an empty cipher part, and so keeps the subtraction below from wrapping. The
    // output takes len + 8 bytes, which the caller must have allocated. With m 32 and len 112, the
    // bit count is 256, the cipher length 16 goes to offset 100, the cipher to offset 104, and 120
    // bytes are written.
    if (m == 0 || m > 64 || len <= 2 * m + 32)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 cipherLen = len - (2 * m + 32);
    PutBe32(out, m * 8);
    memcpy(out + 4, in, 2 * m + 32);
    PutBe32(out + 4 + 2 * m + 32, cipherLen);
    memcpy(out + 8 + 2 * m + 32, in + 2 * m + 32, cipherLen);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 GMSKeyCreate(u32 slot, u32 appIndex, u32 cntId, u32 symmAlgId, u32 mode,
                 const BlkPubKeyTag *wrapKey, u8 *wrapped, u32 *wrappedLength, u32 *keyId)
{
    // Tested before the card is asked for anything, so a refused mode leaves no key behind.
    if (ModeRefusal(mode) != KO_R_OK)
        return KO_FAIL(ModeRefusal(mode));
    if (!wrapKey || !keyId)
        return KO_FAIL(GM_R_BAD_ARG);
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    u32 id = 0;
    if (wrapKey->m_u4AlgId == 1) {
        KO_TRY(GMCosRsaGenExportSessionKey(slot, p.appId, p.cntId, symmAlgId, mode, wrapKey, &id,
                                           wrapped, wrappedLength));
    } else {
        // Aligned because the bytes are read through ECCCIPHERBLOB, which has 32-bit fields.
        alignas(4) u8 blob[kBlob];
        ko::WipeOnExit wipe(blob, sizeof blob);
        u32 blobLen = sizeof blob;
        ECCCIPHERBLOB *b = reinterpret_cast<ECCCIPHERBLOB *>(blob);
        KO_TRY(GMCosEccGenExportSessionKey(slot, p.appId, p.cntId, symmAlgId, mode, wrapKey, &id, b,
                                           &blobLen));
        const u32 m = wrapKey->m_u4ModLen, need = b->CipherLen + 96;
        // Keeps 64 - m below from wrapping and the cipher inside the blob: the fixed fields take
        // 164 of the 197 bytes, which leaves 33.
        if (m == 0 || m > 64 || b->CipherLen > kBlob - 164)
            return KO_FAIL(GM_R_BAD_ARG);
        if (!wrappedLength)
            return KO_FAIL(GM_R_BAD_ARG);
        if (!wrapped || *wrappedLength < need) {
            *wrappedLength = need;
            return KO_FAIL(kTooSmall);
        }
        // The system's SM2 order: X, Y, HASH, cipher.
        memcpy(wrapped, b->XCoordinate + 64 - m, m);
        // Coordinates stand at the right end of their 64-byte fields: with m 32, bytes 32 to 63
        // are the number and the bytes before them are left out.
        memcpy(wrapped + m, b->YCoordinate + 64 - m, m);
        memcpy(wrapped + 2 * m, b->HASH, 32);
        memcpy(wrapped + 2 * m + 32, b->Cipher, b->CipherLen);
        *wrappedLength = 2 * m + 32 + b->CipherLen;
    }
    // Comes after the wrapped key has been handed out, and *keyId is set last, so the caller gets
    // an id only for a key that is in the list.
    KO_TRY(AddElement(p.ctx, id, cntId, appIndex, 0));
    *keyId = id;
    return KO_R_OK;
}

// Makes a key that is already on the card known to this process, so it needs an id from elsewhere.
// The algorithm is not kept: the element gets it from GMSKeyOperationInit.
u32 GMSKeyCreateHandle(u32 slot, u32 appIndex, u32 cntId, u32 symmAlgId, u32 mode, u32 keyId)
{
    (void)symmAlgId;
    if (ModeRefusal(mode) != KO_R_OK)
        return KO_FAIL(ModeRefusal(mode));
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    // A second element for the same three words would make a search ambiguous, and the existing
    // one may hold a running operation.
    if (FindElement(p.ctx, keyId, cntId, appIndex))
        return KO_FAIL(kAlreadyKnown);
    KO_TRY(AddElement(p.ctx, keyId, cntId, appIndex, mode == KO_SKEY_MODE_MAC ? 1u : 0u));
    return KO_R_OK;
}

u32 GMSKeyExport(u32 slot, u32 appIndex, u32 cntId, u32 keyId, u32 unused,
                 const BlkPubKeyTag *wrapKey, u8 *out, u32 *outLength)
{
    (void)unused;
    if (!wrapKey)
        return KO_FAIL(GM_R_BAD_ARG);
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    // Algorithm id 1 is the RSA path and every other value goes to the ECC one. Here the card
    // layer fills out directly, without the reordering GMSKeyCreate does for SM2.
    if (wrapKey->m_u4AlgId == 1) {
        KO_TRY(GMCosRsaExportSessionKey(slot, p.appId, p.cntId, keyId, wrapKey, out, outLength));
        return KO_R_OK;
    }
    KO_TRY(GMCosEccExportSessionKey(slot, p.appId, p.cntId, keyId, wrapKey, out, outLength));
    return KO_R_OK;
}

u32 GMSKeyImport(u32 slot, u32 appIndex, u32 cntId, const BlkSKeyWrapParamTag *description,
                 const u8 *key, u32 length, u32 *keyId)
{
    if (!description || !keyId)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 wrapType = description->u4WrapType;
    // Of the wrap types, just two are served: a key in the clear and a key encrypted to one of the
    // container's own key pairs.
    if (wrapType != KO_SKEY_WRAP_PLAIN && wrapType != KO_SKEY_WRAP_CNT_KEY)
        return KO_FAIL(GM_R_NOT_SUPPORTED);
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    const u32 alg = description->u4SymmAlgId, mode = description->u4Mode;
    // Refused before the card holds a key nobody could use.
    if (ModeRefusal(mode) != KO_R_OK)
        return KO_FAIL(ModeRefusal(mode));
    u32 id = 0;
    if (wrapType == KO_SKEY_WRAP_PLAIN) {
        BlkGMDevCacheTag *dev = nullptr;
        KO_TRY(gmGetDevCache(p.ctx, &dev));
        // The device's hardware major version picks the command for a plain key; both branches
        // take the same arguments and give back the card's key id.
        if (dev->u4HwMajor < 2)
            KO_TRY(GMCosSetSymKey(slot, p.appId, p.cntId, alg, mode, key, length, &id));
        else
            KO_TRY(GMCos_Ex_ImportSessionKey(slot, p.appId, p.cntId, alg, mode, key, length, &id));
    } else {
        // Key spec 1 means the exchange pair and anything else the signing pair. The chosen half
        // decides between RSA and SM2, and its u2KeyLen serves as the coordinate length in bytes.
        const BlkGMKeyHalfTag &half = description->u4KeySpec == 1 ? p.cnt->blkExch : p.cnt->blkSign;
        if (!half.u1Sm2) {
            KO_TRY(GMCosImportSessionKey(slot, p.appId, p.cntId, alg, mode, key, length, &id));
        } else {
            // The card's form is 8 bytes longer than the caller's, and a length close to the
            // 32-bit limit would wrap into a tiny allocation.
            if (!key || length > 0xFFFFFFFFu - 8)
                return KO_FAIL(GM_R_BAD_ARG);
            void *mem = nullptr;
            KO_TRY(KoMemAlloc(&mem, nullptr, length + 8));
            u8 *card = static_cast<u8 *>(mem);
            // The result is kept in rv and not returned at once, so that the buffer is cleared and
            // freed on both outcomes before KO_TRY leaves.
            u32 rv = CardSm2Cipher(key, length, half.u2KeyLen, card);
            if (rv == KO_R_OK)
                rv =
                    GMCosImportSessionKey(slot, p.appId, p.cntId, alg, mode, card, length + 8, &id);
            KoMemSafeClear(card, length + 8);
            KoMemFree(&mem);
            KO_TRY(rv);
        }
    }
    KO_TRY(AddElement(p.ctx, id, cntId, appIndex, mode == KO_SKEY_MODE_MAC ? 1u : 0u));
    *keyId = id;
    return KO_R_OK;
}

u32 GMSKeyDestroy(u32 slot, u32 appIndex, u32 cntId, u32 keyId)
{
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    // The card goes first: if it refuses, the element stays and the key can still be used or
    // destroyed again.
    KO_TRY(GMCosDestroySessionKey(slot, p.appId, p.cntId, keyId));
    // An agreed key this process never used has no element: nothing to drop.
    if (!FindElement(p.ctx, keyId, cntId, appIndex))
        return KO_R_OK;
    const u32 key[3] = {keyId, cntId, appIndex};
    KO_TRY(KoListDelete(p.ctx->hSKeyList, key));
    return KO_R_OK;
}

// Starts an operation and forgets an earlier one on the same key. The card is set up first and the
// element written after it, so a refused start leaves the previous state alone.
u32 GMSKeyOperationInit(u32 slot, u32 appIndex, u32 cntId, u32 keyId,
                        const BlkSKeyOpParamTag *params)
{
    // The IV length comes from the caller and would otherwise let the copy below read past au1Iv.
    if (!params || params->u4IvLen > sizeof params->au1Iv)
        return KO_FAIL(GM_R_BAD_ARG);
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    const u32 mode = params->u4BlockMode;
    BlkGMCipherParamTag card;
    memset(&card, 0, sizeof card);
    card.m_u4AlgId = params->u4SymmAlgId;
    card.m_u4Mode = mode;
    // ECB has no IV; with length 0 the copy below moves nothing, even if the caller supplied one.
    card.m_u4IvLen = mode == KO_SKEY_MODE_ECB ? 0 : params->u4IvLen;
    memcpy(card.m_u1Iv, params->au1Iv, card.m_u4IvLen);
    // Padding is added and removed here, on whole blocks: the card pads nothing.
    card.m_u4Padding = 0;
    const bool encrypt = params->u4Encrypt != 0;
    if (mode == KO_SKEY_MODE_ECB || mode == KO_SKEY_MODE_CBC) {
        if (encrypt)
            KO_TRY(GMCosEncryptInit(slot, p.appId, p.cntId, keyId, &card));
        else
            KO_TRY(GMCosDecryptInit(slot, p.appId, p.cntId, keyId, &card));
    } else if (mode == KO_SKEY_MODE_MAC) {
        KO_TRY(GMCosMacInit(slot, p.appId, p.cntId, keyId, &card));
    } else {
        // Reached by the feedback modes and unknown numbers, for which ModeRefusal gives an error
        // and not KO_R_OK.
        return KO_FAIL(ModeRefusal(mode));
    }
    BlkGMSKeyNodeTag e;
    // Zeroing also resets the held length, so no tail of an earlier operation gets into this one.
    memset(&e, 0, sizeof e);
    e.u4KeyId = keyId;
    e.u4CntId = cntId;
    e.u4AppIndex = appIndex;
    e.u4Mac = mode == KO_SKEY_MODE_MAC ? 1 : 0;
    e.u4Encrypt = mode != KO_SKEY_MODE_MAC && encrypt ? 1 : 0;
    e.u4AlgId = params->u4SymmAlgId;
    e.u4Padding = params->u4PaddingMode;
    KO_TRY(KoListUpdate(p.ctx->hSKeyList, &e));
    return KO_R_OK;
}

u32 GMSKeyOperationUpdate(u32 slot, u32 appIndex, u32 cntId, u32 keyId, const u8 *data, u32 length,
                          u8 *out, u32 *outLength)
{
    Place p;
    BlkGMSKeyNodeTag *e = nullptr;
    u32 b = 0;
    KO_TRY(Running(slot, appIndex, cntId, keyId, &p, &e, &b));
    BlkGMDevCacheTag *dev = nullptr;
    KO_TRY(gmGetDevCache(p.ctx, &dev));
    // Null data is accepted with length 0. The upper limit keeps the sum of held and new bytes
    // from wrapping.
    if ((!data && length) || length > 0xFFFFFFFFu - sizeof e->au1Buf)
        return KO_FAIL(GM_R_BAD_ARG);
    // t is all that waits, r the part held back and n the whole blocks sent now. With 16-byte
    // blocks, 16 held and 24 new bytes give t 40, r 8, n 32; 32 new bytes alone give r 16, n 16,
    // because Final must still have a block to unpad.
    const u32 t = e->u4BufLen + length;
    // The last block always waits for the final step.
    const u32 r = t % b ? t % b : (t ? b : 0), n = t - r;
    const bool mac = e->u4Mac != 0;
    if (!mac) {
        // A length query and a too small buffer both report n and return before anything is taken
        // in, so the caller repeats the call with the same data. A MAC gives no output here and
        // leaves outLength alone.
        if (!outLength)
            return KO_FAIL(GM_R_BAD_ARG);
        if (!out) {
            *outLength = n;
            return KO_R_OK;
        }
        if (*outLength < n) {
            *outLength = n;
            return KO_FAIL(kTooSmall);
        }
    }
    // Pieces that fit the card's buffer with room for the command's framing,
    // and one exchange with the key.
    u32 piece = 0;
    // With nothing to send or a card buffer of 32 bytes or less, the size is not asked for and
    // piece stays 0, which becomes one block below.
    if (n && dev->u4MaxBufferSize > 32)
        KO_TRY(GMCosGetPieceSize(slot, mac ? GMCOS_PIECE_MAC_UPDATE : GMCOS_PIECE_CIPHER_UPDATE, 0,
                                 dev->u4MaxBufferSize - 32, &piece));
    // Rounded down to whole blocks: 1000 with 16-byte blocks becomes 992. A result of 0 must be
    // raised to one block, or the loop would never advance.
    piece = piece / b * b;
    if (piece == 0)
        piece = b;
    void *mem = nullptr;
    KO_TRY(KoMemAlloc(&mem, nullptr, t ? t : 1));
    // Held and new bytes are joined in a copy, so blocks that span two calls go out whole, and out
    // may be the same memory as data.
    u8 *joined = static_cast<u8 *>(mem);
    memcpy(joined, e->au1Buf, e->u4BufLen);
    if (length)
        memcpy(joined + e->u4BufLen, data, length);
    const u32 room = mac ? 0 : *outLength;
    // Nothing whole to send: the card's update takes no empty data.
    u32 done = 0, written = 0, rv = KO_R_OK;
    while (rv == KO_R_OK && done < n) {
        const u32 len = n - done < piece ? n - done : piece;
        if (mac) {
            rv = GMCosMacUpdate(slot, p.appId, p.cntId, keyId, joined + done, len);
        } else {
            // Goes in as the room left in out and comes back as the bytes written, which move the
            // next piece's position.
            u32 got = room - written;
            rv = e->u4Encrypt ? GMCosEncryptUpdate(slot, p.appId, p.cntId, keyId, joined + done,
                                                   len, out + written, &got)
                              : GMCosDecryptUpdate(slot, p.appId, p.cntId, keyId, joined + done,
                                                   len, out + written, &got);
            written += rv == KO_R_OK ? got : 0;
        }
        done += len;
    }
    // The element changes only when every piece went through. Clearing au1Buf first keeps old
    // bytes from staying behind a shorter tail.
    if (rv == KO_R_OK) {
        KoMemSafeClear(e->au1Buf, sizeof e->au1Buf);
        memcpy(e->au1Buf, joined + n, r);
        e->u4BufLen = r;
        if (!mac)
            *outLength = written;
    }
    // Runs on success and failure alike, since the loop ends through rv and does not return; the
    // copy may hold plaintext.
    KoMemSafeClear(joined, t);
    KoMemFree(&mem);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 GMSKeyOperationFinal(u32 slot, u32 appIndex, u32 cntId, u32 keyId, u8 *out, u32 *outLength)
{
    Place p;
    BlkGMSKeyNodeTag *e = nullptr;
    u32 b = 0;
    KO_TRY(Running(slot, appIndex, cntId, keyId, &p, &e, &b));
    if (!outLength)
        return KO_FAIL(GM_R_BAD_ARG);
    const u32 h = e->u4BufLen;
    // Padding is added for encryption alone; a MAC or an unpadded encryption must end on a block
    // boundary by itself.
    const bool padEncrypt = !e->u4Mac && e->u4Encrypt && e->u4Padding == 1;
    // A query leaves the operation running. With 16-byte blocks, a padded encryption holding 5
    // bytes answers 16 and one holding 16 answers 32; the other cases answer one block.
    if (!out) {
        // What this final hands out: a padded encryption may give two blocks.
        *outLength = padEncrypt ? (h / b + 1) * b : (h > b ? h : b);
        return KO_R_OK;
    }
    u8 data[192];
    ko::WipeOnExit wipe(data, sizeof data);
    u32 len = h;
    memcpy(data, e->au1Buf, h);
    if (padEncrypt) {
        // Passed in as the buffer's capacity and returned as the padded length. A full held block
        // still gets a whole block of padding, so that decryption can tell padding from data.
        len = sizeof data;
        KO_TRY(KoPadding(e->au1Buf, h, kPkcs5, b, data, &len));
    }
    if (len % b) {
        if (!e->u4Mac && !e->u4Encrypt) {
            // A decryption with a broken tail fills it with zeros, 5 bytes to 16 for example, just
            // to give the card a final it can accept and so close its operation. The output is
            // meaningless and is wiped, not handed out.
            const u32 whole = (len / b + 1) * b;
            memset(data + len, 0, whole - len);
            u8 sink[192];
            u32 sinkLen = sizeof sink;
            const u32 closed =
                GMCosDecryptFinal(slot, p.appId, p.cntId, keyId, data, whole, sink, &sinkLen);
            KoMemSafeClear(sink, sizeof sink);
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "GMSKeyOperationFinal Decrypt InValid Data, Data Len is %d, u4Result = 0x%08X",
                    (int)h, closed);
        }
        // The operation is over even though the call fails; the key needs a new Init.
        EndOperation(e);
        return KO_FAIL(GM_R_BAD_ARG);
    }
    // With nothing held, the card is given a null pointer and length 0.
    const u8 *in = len ? data : nullptr;
    if (e->u4Mac) {
        KO_TRY(GMCosMacFinal(slot, p.appId, p.cntId, keyId, in, len, out, outLength));
    } else if (e->u4Encrypt) {
        KO_TRY(GMCosEncryptFinal(slot, p.appId, p.cntId, keyId, in, len, out, outLength));
    } else {
        KO_TRY(GMCosDecryptFinal(slot, p.appId, p.cntId, keyId, in, len, out, outLength));
        if (e->u4Padding == 1 && *outLength) {
            u8 padded[192];
            ko::WipeOnExit wipePadded(padded, sizeof padded);
            if (*outLength > sizeof padded)
                return KO_FAIL(GM_R_BAD_ARG);
            // The padding is removed from a copy, so that out can be the destination without being
            // read at the same time. *outLength shrinks to the plaintext length.
            memcpy(padded, out, *outLength);
            u32 plain = *outLength;
            KO_TRY(KoPaddingRemove(padded, *outLength, kPkcs5, b, out, &plain));
            *outLength = plain;
        }
    }
    EndOperation(e);
    return KO_R_OK;
}

// The sponsor's first step. The caller keeps agreementId for GMSm2KeyAgreeGenKey and sends the
// temporary public key to the responder, whose answer that last step needs.
u32 GMSm2KeyAgreeGenData(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 symmAlgId, u32 mode,
                         const u8 *idA, u32 idALength, BlkAsymKeyTag *tempPublicKey,
                         u32 *agreementId)
{
    (void)keySpec;
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    KO_TRY(GMCosGenerateAgreementDataWithEcc(slot, p.appId, p.cntId, symmAlgId, mode, idA,
                                             idALength, agreementId, tempPublicKey));
    return KO_R_OK;
}

// The responder's single step: the card makes the temporary key pair and the agreed key in one go.
// The key id goes to the caller without an entry in the list, which is why GMSKeyDestroy accepts a
// key it does not find there.
u32 GMSm2KeyAgreeGenDataAndKey(u32 slot, u32 appIndex, u32 cntId, u32 keySpec, u32 symmAlgId,
                               u32 mode, const u8 *sponsorId, u32 sponsorIdLength, const u8 *ownId,
                               u32 ownIdLength, const BlkPubKeyTag *sponsorKey,
                               const BlkPubKeyTag *sponsorTempKey, BlkAsymKeyTag *tempPublicKey,
                               u32 *keyId)
{
    (void)keySpec;
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    // The card takes the responder's own identity first, the sponsor's second.
    BlkGMAgreementParamTag param;
    memset(&param, 0, sizeof param);
    param.m_u4AlgId = symmAlgId;
    param.m_u4Mode = mode;
    param.m_pPubKey = sponsorKey;
    param.m_pTempPubKey = sponsorTempKey;
    param.m_pId1 = ownId;
    param.m_u4Id1Len = ownIdLength;
    param.m_pId2 = sponsorId;
    param.m_u4Id2Len = sponsorIdLength;
    KO_TRY(GMCosGenerateAgreementDataAndKeyWithEcc(slot, p.appId, p.cntId, &param, keyId,
                                                   tempPublicKey));
    return KO_R_OK;
}

// The sponsor's last step, with the agreementId of GMSm2KeyAgreeGenData and the responder's
// identity and public keys. As on the responder's side, the new key gets no list element here.
u32 GMSm2KeyAgreeGenKey(u32 slot, u32 appIndex, u32 cntId, u32 agreementId, const u8 *idB,
                        u32 idBLength, const BlkPubKeyTag *responderKey,
                        const BlkPubKeyTag *responderTempKey, u32 *keyId)
{
    Place p;
    KO_TRY(Locate(slot, appIndex, cntId, &p));
    BlkGMAgreementParamTag param;
    // Algorithm and mode stay zero: the card got them, with the sponsor's identity, in the first
    // step.
    memset(&param, 0, sizeof param);
    param.m_pPubKey = responderKey;
    param.m_pTempPubKey = responderTempKey;
    param.m_pId1 = param.m_pId2 = idB;
    param.m_u4Id1Len = param.m_u4Id2Len = idBLength;
    KO_TRY(GMCosGenerateKeyWithEcc(slot, p.appId, p.cntId, agreementId, &param, keyId));
    return KO_R_OK;
}

} // extern "C"
