/* Hash objects and the signing road: every signature made or checked goes
 * through a hash object that keeps its digest and every byte fed to it, so
 * that an SM2 signature can hash Za in front and a token with a display can
 * be handed the sign data itself. */
#include <string.h>

#include <map>
#include <mutex>

#include "ko/ber.h"
#include "ko/fork.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "ko/sm2.h"
#include "slot_cnt_common.h"

namespace {

using ko::slot::KeySpecOk;
using ko::slot::RunGate;
using ko::slot::Transaction;

// Value of m_u4HashedCount when no intermediate hash state was made on the host. Otherwise that
// field counts the bytes behind the state, Za included.
constexpr u32 kNothingHashed = 0xFFFFFFFFu;
// Length of the SHA-256 digest that KeyFingerprint writes.
constexpr u32 kFpLen = 32;

// Ids 1 to 6 are hashed by the token itself; any other id is hashed by the software context of the
// object.
bool OnToken(u32 algId) { return algId >= 1 && algId <= 6; }

/* The software id of an algorithm: ids 1 to 6 name 0x80000001 to 0x80000006. */
u32 SoftId(u32 algId) { return OnToken(algId) ? (algId | 0x80000000u) : algId; }

BlkHashCtxTag *Ctx(const BlkSlotHashTag *o) { return static_cast<BlkHashCtxTag *>(o->hHashCtx); }
BlkArrayTag *Data(const BlkSlotHashTag *o) { return static_cast<BlkArrayTag *>(o->hDataArray); }

// The null left behind matters beyond avoiding a second release: ParseData takes an object without
// an array as one whose digest was set from outside. Sign data parsed earlier points into this
// array and must not be used after it is gone.
void ReleaseArray(BlkSlotHashTag *o)
{
    if (o->hDataArray)
        KoArrayRelease(Data(o));
    o->hDataArray = nullptr;
}

/* Which key an object was prepared for: a prepared value carries that key's
 * Za and its 1G/2G decision, so another key prepares the object again. Kept
 * beside the list because the object's layout has no room for it. */
struct PreparedFor {
    // SHA-256 over the key and the two inputs that steer the preparation; see KeyFingerprint.
    u8 fp[kFpLen];
};
// Guards g_prepared, which is shared by the objects of all slots, so a slot's transaction alone
// would not protect it.
std::mutex g_preparedLock;
// Keyed by hash handle. An entry counts only while the object's own u4Prepared is set.
std::map<u32, PreparedFor> g_prepared;

// The hash objects of a forked child's parent are not the child's.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] {
    // At the fork another thread may have held the mutex. That thread does not exist in the child,
    // so the lock would never be released there.
    ko::Renew(g_preparedLock);
    ko::Renew(g_prepared);
});

// Hashes the algorithm, the modulus length, the public key material and the two settings that
// change how SlotHashPrepareSign works. Equal fingerprints mean that a prepared value can be used
// again.
void KeyFingerprint(const BlkAsymKeyTag *key, u32 usage, u32 force, u8 *fp)
{
    // Sized for the larger case, RSA: 8 bytes of header, 512 + 512 of key fields and 8 of
    // settings. An SM2 key fills only 8 + 64 + 8 = 80 bytes, and n makes sure that just the filled
    // part is hashed.
    u8 buf[8 + 1024 + 8];
    u32 n = 0;
    memcpy(buf, &key->m_u4AlgId, 4);
    memcpy(buf + 4, &key->m_u4ModLen, 4);
    n = 8;
    if (key->m_u4AlgId == KO_ASYM_RSA) {
        memcpy(buf + n, key->m_u1N, 512);
        memcpy(buf + n + 512, key->m_u1E, 512);
        n += 1024;
    } else {
        memcpy(buf + n, key->m_u1Sm2X, 64);
        n += 64;
    }
    // Only this bit of the usage changes the preparation, so the others are left out: usage 7 from
    // signing and usage 3 from verification give the same fingerprint for the same key and force
    // value.
    const u32 usageBit = usage & 2u;
    memcpy(buf + n, &usageBit, 4);
    memcpy(buf + n + 4, &force, 4);
    n += 8;
    KoHashData(KO_HASH_SHA256, buf, n, fp);
}

// Called when an object is freed and when a new one gets its handle, so that a reused handle does
// not inherit the fingerprint of an earlier object. An unknown handle is no error.
void ForgetPrepared(u32 handle)
{
    std::lock_guard<std::mutex> hold(g_preparedLock);
    g_prepared.erase(handle);
}

/* The plain state: a digest signed as it is, nothing for the token. */
void SetPlain(BlkSignDataTag &sd, u32 algId)
{
    // m_au1Value and m_u4ValueLen are left alone on purpose: SlotHashPrepareSign stores the digest
    // there before it calls this. Clearing m_pu1Data is what later sends the signature down the
    // digest road.
    sd.m_u4DataType = HASH_DATA_TYPE_1G;
    sd.m_u4HashAlgId = algId;
    sd.m_i4Charset = -1;
    sd.m_u4ZaFlag = 0;
    memset(sd.m_szUserId, 0, sizeof sd.m_szUserId);
    sd.m_u4UserIdLen = 0;
    sd.m_u4HashedCount = kNothingHashed;
    sd.m_pu1Data = nullptr;
    sd.m_u4DataLen = 0;
    sd.m_u4HostHashLen = 0;
    sd.m_szDisplay[0] = '\0';
}

/* Looks an object up and keeps its slot's transaction open in t. */
u32 Lookup(u32 handle, Transaction &t, BlkSlotHashTag **obj)
{
    *obj = nullptr;
    // The slot is taken from the handle itself. The object belongs to that slot's list, so the
    // pointer is to be used only while t stays open.
    KO_TRY(t.Begin(KO_HASH_HANDLE_SLOT(handle)));
    void *e = nullptr;
    if (!t.Record()->hHashList || KoListFind(t.Record()->hHashList, &handle, &e) != KO_R_OK || !e)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    *obj = static_cast<BlkSlotHashTag *>(e);
    return KO_R_OK;
}

/* Token hashing in whole blocks; the rest waits in the object. */
u32 TokenUpdate(TokenOps &ops, u32 slot, BlkSlotHashTag *o, const u8 *data, u32 len, u32 final)
{
    // Algorithms 4 and 5 work on 128-byte blocks, the other token algorithms on 64-byte blocks.
    const u32 block = (o->u4HashAlgId == 4 || o->u4HashAlgId == 5) ? 128u : 64u;
    const u32 rem = o->u4TokenRemainderLen;
    const u32 total = rem + len;
    const u8 *in = data;
    u8 *merged = nullptr;
    // Bytes left from the previous call must go in front of the new ones. With both present a
    // joined copy is made; with no new data the remainder buffer is sent as it stands; with no
    // remainder the caller's data is used directly.
    if (rem != 0 && total != 0) {
        if (len != 0 && data) {
            if (KoMemAlloc(reinterpret_cast<void **>(&merged), nullptr, total) != KO_R_OK)
                return KO_FAIL(KO_R_NO_MEMORY);
            memcpy(merged, o->au1TokenRemainder, rem);
            memcpy(merged + rem, data, len);
            in = merged;
        } else {
            in = o->au1TokenRemainder;
        }
    }
    u32 rv = KO_R_OK;
    u32 outLen = 64;
    if (!final) {
        // Only whole blocks may go out before the end. With 10 bytes waiting, 100 new ones and a
        // block of 64, the total is 110: 64 are sent and 46 wait. With 10 and 20 nothing is sent
        // and all 30 wait.
        const u32 n = total / block * block;
        if (n != 0)
            rv = KO_CALL_ENTRY(ops, pfnTokenHashUpdate, slot, o->u4HashAlgId, in, n, o->au1Value,
                               &outLen);
        // The remainder is replaced only after the token took the blocks. memmove is needed
        // because the source may be the remainder buffer itself.
        if (rv == KO_R_OK) {
            memmove(o->au1TokenRemainder, in + n, total - n);
            o->u4TokenRemainderLen = total - n;
        }
    } else {
        // The closing call takes everything that is left, whole blocks and tail together, and may
        // have length 0.
        rv = KO_CALL_ENTRY(ops, pfnTokenHashFinal, slot, o->u4HashAlgId, in, total, o->au1Value,
                           &outLen);
        if (rv == KO_R_OK) {
            o->u4TokenRemainderLen = 0;
            // Tells SlotHashData that the token has already closed this hash, so that it does not
            // send a second final call.
            o->u4TokenFinal = 1;
        }
    }
    KoMemFree(reinterpret_cast<void **>(&merged));
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

/* Feeds Za of the key and user id to an SM3 context. */
u32 AddZa(BlkHashCtxTag *ctx, const char *userId, u32 idLen, const BlkAsymKeyTag *key)
{
    // Za is defined for SM3, so a context of another algorithm is refused before anything is fed
    // to it.
    u32 alg = 0;
    KO_TRY(KoHashGetAlgId(ctx, &alg));
    if (alg != KO_HASH_SM3)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Room for 64 characters of user id and the terminator that KoSm2GetZa needs; a longer id is
    // cut to 64.
    char id[65];
    const u32 n = idLen < 64 ? idLen : 64;
    memcpy(id, userId, n);
    id[n] = '\0';
    u8 za[32];
    KO_TRY(KoSm2GetZa(id, key->m_u1Sm2X, key->m_u1Sm2Y, za));
    return KoHashUpdate(ctx, za, sizeof za);
}

/* Parses the fed data once into the sign data (hook 9). */
u32 ParseData(u32 slot, BlkSlotHashTag *o)
{
    BlkSignDataTag &sd = o->blkSignData;
    // Type 0 means not parsed yet. SlotHashPrepareSign zeroes the whole record when it wants a new
    // parse.
    if (sd.m_u4DataType != 0)
        return KO_R_OK;
    BlkArrayTag *arr = Data(o);
    // Only an object without its data array holds a value set from outside;
    // an empty array is data of length 0, hashed (with Za for SM2) like any.
    if (!arr) {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Hash data parse: Outside world hash");
        SetPlain(sd, o->u4HashAlgId);
        return KO_R_OK;
    }
    const u32 size = KoArrayGetSize(arr);
    // For an empty array the hook gets a null pointer with size 0, and the array is not asked for
    // its data.
    const u8 *data = size != 0 ? KoArrayGetData(arr) : nullptr;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Hash data parse: length = %d", (int)size);
    if (size != 0)
        KoLogByteArrayEx(KO_LOG_INFO, __FILE__, __LINE__, data, size);
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    BlkSignDataParseTag parsed;
    memset(&parsed, 0, sizeof parsed);
    KO_TRY(KO_CALL_ENTRY(hooks, pfnParseSignDataType, slot, o->u4HashAlgId, data, size, &parsed));
    sd.m_u4HashAlgId = parsed.m_u4HashAlgId;
    sd.m_pu1Data = parsed.m_pu1Data;
    sd.m_u4DataLen = parsed.m_u4DataLen;
    sd.m_u4DataType = parsed.m_u4DataType;
    sd.m_i4Charset = parsed.m_i4Charset;
    sd.m_u4HostHashLen = parsed.m_u4HostHashLen;
    sd.m_u4ZaFlag = parsed.m_u4ZaFlag;
    // Capped because the length comes from the hook; the later AddZa uses the same limit of 64.
    const u32 idLen = parsed.m_u4UserIdLen < 64 ? parsed.m_u4UserIdLen : 64;
    memcpy(sd.m_szUserId, parsed.m_szUserId, idLen);
    sd.m_u4UserIdLen = idLen;
    // The terminator is forced before the copy, so that KoStrCopy finds an end even if the hook
    // filled the whole buffer.
    parsed.m_szDisplay[sizeof parsed.m_szDisplay - 1] = '\0';
    KoStrCopy(sd.m_szDisplay, sizeof sd.m_szDisplay, parsed.m_szDisplay);
    sd.m_u4ValueLen = 0;
    sd.m_u4HashedCount = kNothingHashed;
    // What the hook hands back must lie inside the object's own data.
    if (sd.m_pu1Data && (sd.m_pu1Data < data || sd.m_u4DataLen > size ||
                         sd.m_pu1Data + sd.m_u4DataLen > data + size))
        return KO_FAIL(KO_R_SLOT_BAD_STATE);
    // Keeps the host part within the data. SlotHashPrepareSign compares the two lengths and
    // subtracts the same count from both, which relies on this order.
    if (sd.m_u4HostHashLen > sd.m_u4DataLen)
        sd.m_u4HostHashLen = sd.m_u4DataLen;
    return KO_R_OK;
}

/* One DER element that spans exactly the data. */
bool IsOneDerElement(const u8 *data, u32 len)
{
    // 0x30 is the DER tag of a SEQUENCE; data starting with anything else is not treated as an
    // encoded structure.
    if (!data || len == 0 || data[0] != 0x30)
        return false;
    // Header and content together must cover the data exactly: for 30 03 02 01 05 the header is 2,
    // the content 3 and the length 5, so it passes. One trailing byte more and it fails. The sum
    // is made in 64 bits so that a huge encoded length cannot wrap round to a match.
    u32 content = 0, head = 0;
    return KoDerGetTagAndLen(data, len, nullptr, &content, &head) == KO_R_OK &&
           (u64)content + head == len;
}

// Drops what was meant for the token's display and makes the host part equal to the whole data.
// SlotHashPrepareSign then finds nothing left over for the token and takes its digest branch.
void MakePlainDisplay(BlkSignDataTag &sd)
{
    sd.m_u4DataType = HASH_DATA_TYPE_1G;
    sd.m_i4Charset = -1;
    sd.m_szDisplay[0] = '\0';
    sd.m_u4HostHashLen = sd.m_u4DataLen;
}

// Releases the temporary context on every way out of SlotHashPrepareSign, including the returns
// hidden in KO_TRY. The object's own context is never put in here.
struct CtxGuard {
    BlkHashCtxTag *ctx = nullptr;
    ~CtxGuard()
    {
        if (ctx)
            KoHashRelease(ctx);
    }
};

} // namespace

extern "C" {

// The handle and the two pointers must be read before the object is wiped, so the clearing comes
// after all the releases. A null element is ignored.
void SlotHashObjFree(void *element)
{
    if (!element)
        return;
    BlkSlotHashTag *o = static_cast<BlkSlotHashTag *>(element);
    ForgetPrepared(o->u4HashHandle);
    ReleaseArray(o);
    if (o->hHashCtx)
        KoHashRelease(Ctx(o));
    KoMemSafeClear(element, sizeof(BlkSlotHashTag)); // may hold a digest or sign data
    KoMemFree(&element);
}

// Turns a finished hash object into what the token is to sign for one key. The result is either a
// plain digest with no data, or an intermediate state over the leading blocks with the rest of the
// data for the token. The caller must hold the slot's transaction. A missing final call is
// answered with KO_R_SLOT_BAD_STATE.
u32 SlotHashPrepareSign(u32 u4SlotId, BlkSlotHashTag *obj, const BlkAsymKeyTag *key, u32 usage,
                        u32 force)
{
    if (!obj->u4Finished)
        return KO_FAIL(KO_R_SLOT_BAD_STATE);
    u8 fp[kFpLen];
    KeyFingerprint(key, usage, force, fp);
    // With the same key the stored result has to be used as it is: the preparation moves m_pu1Data
    // forward and reduces the lengths, so running it twice would skip data. The lock ends with
    // this block, before the hook is called.
    if (obj->u4Prepared) {
        std::lock_guard<std::mutex> hold(g_preparedLock);
        auto it = g_prepared.find(obj->u4HashHandle);
        if (it != g_prepared.end() && memcmp(it->second.fp, fp, kFpLen) == 0)
            return KO_R_OK;
        // Prepared for another key: start again from the fed data.
        memset(&obj->blkSignData, 0, sizeof obj->blkSignData);
        obj->u4Prepared = 0;
    }
    BlkSignDataTag &sd = obj->blkSignData;
    KO_TRY(ParseData(u4SlotId, obj));
    // The digest road is taken when the key's usage lacks bit 2, or when display is not forced and
    // the data is a single DER SEQUENCE. The test for type 3 comes second, so that type is refused
    // only for data that would go to the token.
    if (!(usage & 2u) || (force == 0 && IsOneDerElement(sd.m_pu1Data, sd.m_u4DataLen)))
        MakePlainDisplay(sd);
    else if (sd.m_u4DataType == 3)
        return KO_FAIL(KO_R_SLOT_BAD_STATE);
    u32 block = 0, digest = 0;
    // Read from the software context, which exists for token algorithms too, though it is never
    // fed there.
    KO_TRY(KoHashGetInfo(Ctx(obj), &block, nullptr, &digest));
    // Decided now because SetPlain clears the Za flag further down. Za takes part only for an SM2
    // key whose parsed data asks for it.
    const u32 zaLen = (key->m_u4AlgId == KO_ASYM_SM2 && sd.m_u4ZaFlag == 1) ? 32u : 0u;
    CtxGuard tmp;
    // True when part of the data is to be hashed by the token. In every other case the host
    // supplies the complete digest.
    if (sd.m_pu1Data && sd.m_u4HostHashLen < sd.m_u4DataLen) {
        // Less than one full block cannot be expressed as an intermediate state, so nothing is
        // hashed here and the token gets all the data.
        if (zaLen + sd.m_u4HostHashLen < block) {
            sd.m_u4HashedCount = kNothingHashed;
            sd.m_u4HostHashLen = 0;
        } else {
            KO_TRY(KoHashInit(&tmp.ctx, nullptr, SoftId(sd.m_u4HashAlgId)));
            // Za must be fed before the data, since an SM2 signature hashes Za followed by the
            // message.
            if (zaLen == 32)
                KO_TRY(AddZa(tmp.ctx, sd.m_szUserId, sd.m_u4UserIdLen, key));
            // Rounds Za plus the host part down to whole blocks and takes Za off again, giving the
            // number of data bytes to hash. With Za 32, host part 100 and block 64: 132 rounds
            // down to 128, so n is 96.
            const u32 n = (zaLen + sd.m_u4HostHashLen) / block * block - zaLen;
            KO_TRY(KoHashUpdate(tmp.ctx, sd.m_pu1Data, n));
            u8 mid[KO_HASH_MAX_STATE_LEN];
            KO_TRY(KoHashGetMidValue(tmp.ctx, mid, nullptr));
            const u32 vlen = digest < sizeof sd.m_au1Value ? digest : sizeof sd.m_au1Value;
            memcpy(sd.m_au1Value, mid, vlen);
            sd.m_u4ValueLen = vlen;
            // Za counts as hashed input: in the example 96 + 32 = 128, a whole number of blocks.
            sd.m_u4HashedCount = n + zaLen;
            // The token continues where the state stops. As n is at most the host part, which is
            // shorter than the data, at least one byte is left, and so the callers choose the call
            // that takes data.
            sd.m_pu1Data += n;
            sd.m_u4DataLen -= n;
            sd.m_u4HostHashLen -= n;
        }
    } else {
        u32 rv = KO_R_OK;
        // The digest the object already holds was made without Za, so the kept bytes are hashed
        // again in a new context with Za in front.
        if (zaLen == 32) {
            u32 d = 0;
            rv = KoHashInit(&tmp.ctx, nullptr, SoftId(sd.m_u4HashAlgId));
            if (rv == KO_R_OK)
                rv = AddZa(tmp.ctx, sd.m_szUserId, sd.m_u4UserIdLen, key);
            BlkArrayTag *arr = Data(obj);
            if (rv == KO_R_OK && arr && KoArrayGetSize(arr) != 0)
                rv = KoHashUpdate(tmp.ctx, KoArrayGetData(arr), KoArrayGetSize(arr));
            if (rv == KO_R_OK)
                rv = KoHashGetInfo(tmp.ctx, nullptr, nullptr, &d);
            if (rv == KO_R_OK)
                rv = KoHashFinal(tmp.ctx, sd.m_au1Value);
            sd.m_u4ValueLen = d;
        } else {
            // Without Za the object's own digest can be signed directly, whether it came from the
            // token, from software or from SlotHashSetValue.
            const u32 vlen = digest < sizeof sd.m_au1Value ? digest : sizeof sd.m_au1Value;
            memcpy(sd.m_au1Value, obj->au1Value, vlen);
            sd.m_u4ValueLen = vlen;
        }
        // Removes the data pointer and length, so that SlotCntSignHash and SlotVerifySignHash2
        // pass on the digest just stored.
        SetPlain(sd, sd.m_u4HashAlgId);
        obj->u4Prepared = 1;
        {
            std::lock_guard<std::mutex> hold(g_preparedLock);
            memcpy(g_prepared[obj->u4HashHandle].fp, fp, kFpLen);
        }
        return rv == KO_R_OK ? rv : KO_FAIL(rv);
    }
    obj->u4Prepared = 1;
    // The flag and the fingerprint belong together: the next call trusts the prepared value only
    // if both agree.
    std::lock_guard<std::mutex> hold(g_preparedLock);
    memcpy(g_prepared[obj->u4HashHandle].fp, fp, kFpLen);
    return KO_R_OK;
}

// Creates an object with a software context, an array for the fed bytes and, for ids 1 to 6, a
// hash started on the token, and adds it to the slot's list.
u32 SlotHashInit(u32 u4SlotId, u32 u4HashAlgId, u32 *pu4HashHandle)
{
    KO_OP_ENTER("SlotHashInit", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4HashAlgId = 0x%08X", u4HashAlgId);
    BlkSlotHashTag obj;
    // Zero is the starting state that the other functions test for: not finished, not prepared,
    // not parsed and no remainder.
    memset(&obj, 0, sizeof obj);
    Transaction t;
    u32 rv = t.Begin(u4SlotId);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4HashHandle || !t.Record()->hHashList)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    BlkListTag *list = t.Record()->hHashList;
    u32 id = 0;
    rv = KoListGenNewId(list, &id);
    BlkHashCtxTag *ctx = nullptr;
    // Made for token algorithms as well, because the digest and block lengths are later read from
    // it.
    if (rv == KO_R_OK)
        rv = KoHashInit(&ctx, nullptr, SoftId(u4HashAlgId));
    if (rv == KO_R_OK && OnToken(u4HashAlgId))
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenHashInit, u4SlotId, u4HashAlgId, nullptr, 0);
    BlkArrayTag *arr = nullptr;
    if (rv == KO_R_OK)
        rv = KoArrayInit(&arr);
    if (rv == KO_R_OK) {
        // The slot sits in the top byte and the list id below it: slot 2 with id 5 gives
        // 0x02000005. Lookup finds the slot again from the handle alone.
        obj.u4HashHandle = u4SlotId << 24 | id;
        obj.u4HashAlgId = u4HashAlgId;
        obj.hHashCtx = ctx;
        obj.hDataArray = arr;
        rv = KoListAdd(list, &obj);
    }
    // Until the object is in the list nobody else owns the context and the array, so they are
    // released here.
    if (rv != KO_R_OK) {
        if (arr)
            KoArrayRelease(arr);
        if (ctx)
            KoHashRelease(ctx);
        return KO_OP_LEAVE(KO_FAIL(rv));
    }
    ForgetPrepared(obj.u4HashHandle); // an id drawn again after a slot was torn down
    *pu4HashHandle = obj.u4HashHandle;
    return KO_OP_LEAVE(KO_R_OK);
}

// Feeds data and, with a non-zero final flag, closes the hash. Both can be done in one call, and
// the final flag with length 0 closes without data. After that more data is refused with
// KO_R_SLOT_FINISHED.
u32 SlotHashData(u32 u4HashHandle, const u8 *pu1Data, u32 u4DataLen, u32 u4FinalFlag)
{
    KO_OP_ENTER("SlotHashData", "u4HashHandle", u4HashHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4FinalFlag = 0x%08X", u4FinalFlag);
    Transaction t;
    BlkSlotHashTag *o = nullptr;
    u32 rv = Lookup(u4HashHandle, t, &o);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    if (o->u4Finished)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_FINISHED));
    const u32 slot = KO_HASH_HANDLE_SLOT(u4HashHandle);
    if (u4DataLen != 0) {
        if (!pu1Data)
            return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
        rv = OnToken(o->u4HashAlgId)
                 ? TokenUpdate(t.Ops(), slot, o, pu1Data, u4DataLen, u4FinalFlag)
                 : KoHashUpdate(Ctx(o), pu1Data, u4DataLen);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
        // Kept only after the hash accepted the bytes, so the array matches what was hashed.
        if (o->hDataArray && KoArrayAppend(Data(o), pu1Data, u4DataLen) != KO_R_OK) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "DArrayAppend failed!!! HASH_DATA_TYPE_1G ???");
            // An array with a gap would be worse than none. The hash itself goes on, and ParseData
            // later treats the object as a bare digest.
            ReleaseArray(o);
        }
    }
    // A token hash may already have been closed by TokenUpdate above, when data came with the
    // final flag; only otherwise is the empty closing call sent.
    if (u4FinalFlag != 0) {
        if (!OnToken(o->u4HashAlgId))
            rv = KoHashFinal(Ctx(o), o->au1Value);
        else if (!o->u4TokenFinal)
            rv = TokenUpdate(t.Ops(), slot, o, nullptr, 0, 1);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
        o->u4Finished = 1;
    }
    return KO_OP_LEAVE(KO_R_OK);
}

// Follows the usual length protocol: a null buffer asks for the size, a short one gets the needed
// size with KO_R_SLOT_TOO_SMALL. An unfinished hash is no error; its current intermediate value is
// returned.
u32 SlotHashGetValue(u32 u4HashHandle, u8 *pu1Value, u32 *pu4ValueLen)
{
    KO_OP_ENTER("SlotHashGetValue", "u4HashHandle", u4HashHandle);
    Transaction t;
    BlkSlotHashTag *o = nullptr;
    u32 rv = Lookup(u4HashHandle, t, &o);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    if (!pu4ValueLen)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    u32 digest = 0;
    rv = KoHashGetInfo(Ctx(o), nullptr, nullptr, &digest);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (digest > sizeof o->au1Value)
        digest = sizeof o->au1Value;
    if (!pu1Value) {
        *pu4ValueLen = digest;
        return KO_OP_LEAVE(KO_R_OK);
    }
    if (*pu4ValueLen < digest) {
        *pu4ValueLen = digest;
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_TOO_SMALL));
    }
    // A token hash keeps the token's own chaining value; the software
    // context of such an object is never fed.
    if (!o->u4Finished && !OnToken(o->u4HashAlgId)) {
        // The state goes into a buffer of the largest state size first, since it can be longer
        // than the digest; only the digest length is taken over. SlotHashData overwrites the field
        // again when the hash is closed.
        u8 mid[KO_HASH_MAX_STATE_LEN];
        u32 room = sizeof mid;
        rv = KoHashGetMidValue(Ctx(o), mid, &room);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
        memcpy(o->au1Value, mid, digest);
    }
    memcpy(pu1Value, o->au1Value, digest);
    *pu4ValueLen = digest;
    return KO_OP_LEAVE(KO_R_OK);
}

// Puts a digest made elsewhere into the object and marks it finished, so that it can be signed
// without any data being fed.
u32 SlotHashSetValue(u32 u4HashHandle, const u8 *pu1Value)
{
    KO_OP_ENTER("SlotHashSetValue", "u4HashHandle", u4HashHandle);
    Transaction t;
    BlkSlotHashTag *o = nullptr;
    u32 rv = Lookup(u4HashHandle, t, &o);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    if (!pu1Value)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    if (o->u4HashAlgId == KO_HASH_VALUE) {
        u32 len = 0;
        // For KO_HASH_VALUE the input leads with its own length in four bytes: a 20-byte value
        // takes 24 bytes. For other algorithms the input is the bare digest, whose length follows
        // from the algorithm.
        memcpy(&len, pu1Value, 4);
        memset(o->au1Value, 0, sizeof o->au1Value);
        if (len <= sizeof o->au1Value)
            memcpy(o->au1Value, pu1Value + 4, len);
        rv = KoHashSetMidValue(Ctx(o), pu1Value + 4, len);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
    } else {
        u32 digest = 0;
        rv = KoHashGetInfo(Ctx(o), nullptr, nullptr, &digest);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
        memcpy(o->au1Value, pu1Value, digest < 64 ? digest : 64);
    }
    o->u4Finished = 1;
    // Dropping the fed bytes is what marks the value as set from outside for ParseData; otherwise
    // the old data would be parsed and could be signed in place of this digest.
    ReleaseArray(o);
    return KO_OP_LEAVE(KO_R_OK);
}

u32 SlotHashGetDataType(u32 u4HashHandle, u32 *pu4HashDataType)
{
    KO_OP_ENTER("SlotHashGetDataType", "u4HashHandle", u4HashHandle);
    Transaction t;
    BlkSlotHashTag *o = nullptr;
    u32 rv = Lookup(u4HashHandle, t, &o);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    if (!pu4HashDataType)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    const u32 slot = KO_HASH_HANDLE_SLOT(u4HashHandle);
    BlkTokenCfgTag *cfg = nullptr;
    rv = TokenGetCfg(slot, &cfg);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // The data is parsed even when the configuration decides the answer: with bit 0 of u4Is1GKey
    // set the caller gets 1 whatever the parse found, but a failing parse is still reported.
    rv = ParseData(slot, o);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    *pu4HashDataType = (cfg && (cfg->u4Is1GKey & 1u)) ? 1u : o->blkSignData.m_u4DataType;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "*pu4HashDataType = 0x%08X", *pu4HashDataType);
    return KO_OP_LEAVE(KO_R_OK);
}

// Removes the object from its slot's list; the handle is not valid afterwards.
u32 SlotHashRelease(u32 u4HashHandle)
{
    KO_OP_ENTER("SlotHashRelease", "u4HashHandle", u4HashHandle);
    Transaction t;
    BlkSlotHashTag *o = nullptr;
    u32 rv = Lookup(u4HashHandle, t, &o);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(rv);
    rv = KoListDelete(t.Record()->hHashList, &u4HashHandle);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

// Signs the object's content with a container's private key. It reads the public key and the
// usage, prepares the object for that key, and then sends either data or a digest to the token.
// With a null pu1Sig it returns only the signature length.
u32 SlotCntSignHash(u32 u4CntHandle, u32 u4KeySpec, u32 u4HashHandle, u8 *pu1Sig, u32 *pu4SigLen)
{
    KO_OP_ENTER("SlotCntSignHash", "u4CntHandle", u4CntHandle);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4KeySpec = 0x%08X u4HashHandle = 0x%08X", u4KeySpec,
            u4HashHandle);
    // The session gate comes before the transaction, so a refused session never opens the slot.
    u32 rv = RunGate();
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const u32 slot = KO_HANDLE_SLOT(u4CntHandle), app = KO_HANDLE_APP(u4CntHandle),
              cnt = KO_HANDLE_CNT(u4CntHandle);
    Transaction t;
    rv = t.Begin(slot);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu4SigLen || !KeySpecOk(u4KeySpec))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    TokenOps &ops = t.Ops();
    BlkCntAttrTag attr;
    memset(&attr, 0, sizeof attr);
    rv = KO_CALL_ENTRY(ops, pfnTokenCntGetInfo, slot, app, cnt, &attr);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const BlkCntKeyAttrTag &pair = ko::slot::KeyAttr(attr, u4KeySpec);
    if (!(pair.m_u4ExistFlag & KO_CNT_HAS_PRIKEY)) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "SlotCntSignHash pblkCntAttr->m_u4ExistFlag = 0x%08X", pair.m_u4ExistFlag);
        return KO_OP_LEAVE(KO_R_SLOT_NO_PRIKEY);
    }
    // The public half is needed before signing: its coordinates go into Za, and its algorithm and
    // length determine the signature size.
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    rv = KO_CALL_ENTRY(ops, pfnTokenCntReadPubKey, slot, app, cnt, u4KeySpec, &key);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    u32 usage = 7, force = 0;
    rv = KO_CALL_ENTRY(ops, pfnTokenCntGetKeyUsage, slot, app, cnt, u4KeySpec, &usage);
    // A model that cannot report usage is judged by the token configuration: a 1G key loses usage
    // bit 2 and gets a plain digest, any other keeps it. Force then becomes 1 for key type 1 with
    // u4Sm2ForceDisplay set, which stops a DER structure from being reduced to a digest.
    if (rv == KO_R_SLOT_UNSUPPORTED) {
        BlkTokenCfgTag *cfg = nullptr;
        rv = TokenGetCfg(slot, &cfg);
        if (rv != KO_R_OK || !cfg)
            return KO_OP_LEAVE(KO_FAIL(rv != KO_R_OK ? rv : KO_R_SLOT_BAD_SLOT));
        if (cfg->u4Is1GKey & 1u)
            usage &= ~2u;
        else
            force = (pair.m_u4KeyType == 1 && cfg->u4Sm2ForceDisplay != 0) ? 1u : 0u;
    } else if (rv != KO_R_OK) {
        return KO_OP_LEAVE(KO_FAIL(rv));
    }
    void *e = nullptr;
    // Searched here and not through Lookup, because this operation already holds the slot's
    // transaction. The slot in the handle must match, or a list id could hit an object of a
    // different slot.
    if (!t.Record()->hHashList || KO_HASH_HANDLE_SLOT(u4HashHandle) != slot ||
        KoListFind(t.Record()->hHashList, &u4HashHandle, &e) != KO_R_OK || !e)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_HANDLE));
    BlkSlotHashTag *o = static_cast<BlkSlotHashTag *>(e);
    // Done before the size query is answered, since the length depends on the data type found
    // here. The usual second call with a buffer finds the same fingerprint and uses the prepared
    // state again.
    rv = SlotHashPrepareSign(slot, o, &key, usage, force);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const BlkSignDataTag &sd = o->blkSignData;
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    u32 sigLen = 0;
    rv = KO_CALL_ENTRY(hooks, pfnGetSignLen, slot, key.m_u4AlgId, key.m_u4ModLen * 8,
                       sd.m_u4DataType, &sigLen);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    if (!pu1Sig) {
        *pu4SigLen = sigLen;
        return KO_OP_LEAVE(KO_R_OK);
    }
    // The needed size is written back here too, but the code is KO_R_SLOT_BAD_ARG and not the
    // KO_R_SLOT_TOO_SMALL of SlotHashGetValue.
    if (*pu4SigLen < sigLen) {
        *pu4SigLen = sigLen;
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    }
    if (hooks.pfnCntSignHash) {
        rv = hooks.pfnCntSignHash(slot, &key, &sd); // empty in this product
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
    }
    // -1 means that no character set applies, as in the plain state. Otherwise it must be set
    // before the signing call that hands over the data.
    if (sd.m_i4Charset != -1) {
        rv = KO_CALL_ENTRY(ops, pfnTokenSetCharSet, slot, (u32)sd.m_i4Charset);
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
    }
    // Data left over means that the token finishes the hash itself, from the whole sign data
    // record; otherwise it signs the finished digest.
    if (sd.m_pu1Data && sd.m_u4DataLen != 0)
        rv = KO_CALL_ENTRY(ops, pfnTokenCntSignHash2G, slot, app, cnt, u4KeySpec, &sd, pu1Sig,
                           pu4SigLen);
    else
        rv = KO_CALL_ENTRY(ops, pfnTokenCntSignHash, slot, app, cnt, u4KeySpec, o->u4HashAlgId,
                           sd.m_au1Value, sd.m_u4ValueLen, 0, pu1Sig, pu4SigLen);
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

// Checks a signature over the object's content with a caller's public key. The object is prepared
// just as for signing, so both sides work on the same Za and the same split of the data.
u32 SlotVerifySignHash2(u32 u4SlotId, const BlkPubKeyTag *pblkCallerKey, u32 u4HashHandle,
                        const u8 *pu1Sig, u32 u4SigLen)
{
    KO_OP_ENTER("SlotVerifySignHash2", "u4SlotId", u4SlotId);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "u4HashHandle = 0x%08X", u4HashHandle);
    Transaction t;
    u32 rv = t.Begin(u4SlotId);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    void *e = nullptr;
    if (!t.Record()->hHashList || KO_HASH_HANDLE_SLOT(u4HashHandle) != u4SlotId ||
        KoListFind(t.Record()->hHashList, &u4HashHandle, &e) != KO_R_OK || !e)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_HANDLE));
    BlkSlotHashTag *o = static_cast<BlkSlotHashTag *>(e);
    // The caller's key is a public record of 1,036 bytes; the hooks and the
    // model read a whole key record of ours.
    ko::slot::PubKeyStage stage(pblkCallerKey);
    const BlkAsymKeyTag *pblkPubKey = pblkCallerKey ? stage.Full() : nullptr;
    if (!pu1Sig || !pblkPubKey ||
        (pblkPubKey->m_u4AlgId != KO_ASYM_RSA && pblkPubKey->m_u4AlgId != KO_ASYM_SM2))
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    // Usage 3 includes bit 2, so data meant for the token is not reduced to a digest for lack of
    // usage. With force 0 a single DER SEQUENCE is still treated as a plain digest.
    rv = SlotHashPrepareSign(u4SlotId, o, pblkPubKey, 3, 0);
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    const BlkSignDataTag &sd = o->blkSignData;
    const PlatformSlotHooksTag &hooks = *SlotHooks();
    if (hooks.pfnVerifySignHash2) {
        rv = hooks.pfnVerifySignHash2(u4SlotId, pblkPubKey, &sd); // empty in this product
        if (rv != KO_R_OK)
            return KO_OP_LEAVE(KO_FAIL(rv));
    }
    // The same choice as in SlotCntSignHash: remaining data goes to the model with its
    // intermediate state, otherwise only the digest does.
    if (sd.m_pu1Data && sd.m_u4DataLen != 0)
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenVerifySignData, u4SlotId, pblkPubKey, &sd, pu1Sig,
                           u4SigLen);
    else
        rv = KO_CALL_ENTRY(t.Ops(), pfnTokenVerifySignHash, u4SlotId, pblkPubKey, o->u4HashAlgId,
                           sd.m_au1Value, sd.m_u4ValueLen, pu1Sig, u4SigLen);
    // Callers tell a signature that does not verify by one code of the slot
    // service, whatever the model's verification answered.
    if (rv == KO_R_BAD_SIGNATURE)
        rv = KO_R_SLOT_SIG_INVALID;
    return KO_OP_LEAVE(rv == KO_R_OK ? rv : KO_FAIL(rv));
}

// Kept for callers with the older key record: it converts the key and leaves everything else, the
// transaction included, to SlotVerifySignHash2.
u32 SlotVerifySignHash(u32 u4SlotId, const BlkAsymKey2048Tag *pblkPubKey, u32 u4HashHandle,
                       const u8 *pu1Sig, u32 u4SigLen)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "[%s] was deprecated at 20180511, use SlotVerifySignHash2 instead!!!",
            "SlotVerifySignHash");
    if (!pblkPubKey)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof key);
    KO_TRY(ko::slot::KeyFromLegacy(pblkPubKey, &key));
    // The cast relies on the public record being the leading part of the whole key record, the
    // same layout that PubKeyStage depends on.
    return SlotVerifySignHash2(u4SlotId, reinterpret_cast<const BlkPubKeyTag *>(&key), u4HashHandle,
                               pu1Sig, u4SigLen);
}

} // extern "C"
