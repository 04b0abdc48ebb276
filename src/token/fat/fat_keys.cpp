/* Key pairs and certificates of FAT containers: the key-pair index map in
 * block B, the public-key cache of the image, generation, writing and
 * enveloped import into key files 0x8000 + i / 0x9000 + i, and certificates
 * in the certificate blocks of card file 0x5555. */
#include <string.h>

#include <memory>

#include "fat_cnt.h"
#include "fat_confirm.h"
#include "fat_rules.h"
#include "ko/cert.h"
#include "ko/runtime.h"

namespace fat {
namespace {

constexpr u32 kKeyRecord = sizeof(BlkAsymKeyTag);
constexpr u32 kTipGenKey = 12;
constexpr u32 kCertTableSize = 72;
constexpr u32 kMapBits = 32; /* the map is four bytes */
constexpr u32 kGxpl = u32('G') << 24 | u32('X') << 16 | u32('P') << 8 | u32('L');
constexpr u32 kTagListCard = 225; /* block A in card file 0x2F3C */
constexpr u32 kTagListSize = 128;

BlkFatShmHeaderTag *Head(const BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkFatShmHeaderTag *>(ctx->m_pShm);
}

u32 UserCancelled(u32 rv) { return rv == 0xE0616FF8u ? KO_R_SLOT_CANCELLED : rv; }

/* A key-pair record for card answers, wiped when it goes. */
struct KeyBuf {
    BlkAsymKeyTag key;
    KeyBuf() { memset(&key, 0, sizeof key); }
    ~KeyBuf() { KoMemSafeClear(&key, sizeof key); }
};

u32 MapWrite(BlkFatTokenCtxTag *ctx, const u8 *map)
{
    if (!ctx->m_pKeyPairMap)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    return WriteHeaderSpan(ctx, ctx->m_pKeyPairMap, map, 4, KO_FAT_KEYPAIR_MAP);
}

u32 MapChange(BlkFatTokenCtxTag *ctx, u32 index, bool on)
{
    if (index >= kMapBits || !ctx->m_pKeyPairMap)
        return KO_FAIL(KO_R_FAT_BAD_KEY_ID);
    u8 map[4];
    memcpy(map, ctx->m_pKeyPairMap, sizeof map);
    if (on)
        map[index / 8] = static_cast<u8>(map[index / 8] | (1u << (index % 8)));
    else
        map[index / 8] = static_cast<u8>(map[index / 8] & ~(1u << (index % 8)));
    return MapWrite(ctx, map);
}

/* The lowest free key-pair index of the key spec's range. The pair being
 * replaced (key id replacing, 0 for none) counts as free: its index may be
 * taken again, although its map bit stays set until the new pair is
 * recorded. */
u32 FindPairIndex(BlkFatTokenCtxTag *ctx, u32 keySpec, u32 replacing, u32 *index)
{
    if (!ctx->m_pKeyPairMap)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    const u32 m = KeyPairSlots(ctx);
    u16 vid = 0, pid = 0;
    KO_TRY(CosGetVidPid(ctx->m_u4SlotId, &vid, &pid));
    const bool vendorKey = vid == 0x2F3C && (pid == 0xC025 || pid == 0xD025 || pid == 0xD03D);
    u32 start = 0, end = m;
    if (ctx->m_u4CosCap != 1 || vendorKey) {
        if (keySpec == 2)
            end = m / 2;
        else
            start = m / 2;
    }
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "fatCntFindKeyPairIndex u1StartIndex = %02X u1EndIndex = %02X", start, end);
    u8 map[4];
    memcpy(map, ctx->m_pKeyPairMap, sizeof map);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%02X %02X %02X %02X", map[0], map[1], map[2], map[3]);
    if (replacing && replacing <= kMapBits)
        map[(replacing - 1) / 8] =
            static_cast<u8>(map[(replacing - 1) / 8] & ~(1u << ((replacing - 1) % 8)));
    for (u32 i = start; i < end; ++i) {
        if (!((map[i / 8] >> (i % 8)) & 1u)) {
            *index = i;
            return KO_R_OK;
        }
    }
    return KO_FAIL(KO_R_FAT_NO_FREE_ID);
}

/* Records index now as the key pair of record r: its map bit first, then the
 * record, and the bit of the pair it replaces (key id old, 0 for none) last.
 * A key pulled out between two steps leaves at worst an index taken that no
 * record names, never a record naming an index that the map offers to the
 * next key pair. */
u32 CommitPair(BlkFatTokenCtxTag *ctx, u32 r, const FatCntRecord &rec, u32 now, u32 old)
{
    KO_TRY(fatKeyPairMapSet(ctx, now));
    KO_TRY(fatCntWriteRecord(ctx, r, &rec));
    if (old && old <= kMapBits && old - 1 != now)
        KO_TRY(fatKeyPairMapClear(ctx, old - 1));
    return KO_R_OK;
}

/* Key checks of reading, usage and match: a public key with a key id the
 * card has. */
u32 PublicKeyId(const BlkFatTokenCtxTag *ctx, const FatKeyInfo &ki, u32 *k)
{
    if (!ki.u1PubFlags)
        return KO_FAIL(KO_R_FAT_NO_KEY);
    *k = ki.m_u1KeyId;
    if (*k < 1 || *k > KeyPairSlots(ctx))
        return KO_FAIL(KO_R_FAT_BAD_KEY_ID);
    return KO_R_OK;
}

void SetAlgorithm(FatKeyInfo &ki, bool rsa, u32 modBytes)
{
    ki.u1Alg = rsa ? 0 : 1;
    ki.u1Size = rsa ? static_cast<u8>(modBytes / 128) : 1;
}

u8 KeyTypeCode(u32 algId, u32 modBits)
{
    if (algId != 1)
        return 0x01; /* SM2: the low byte of 0x80000001 */
    return modBits == 1024 ? 0x10 : modBits == 4096 ? 0x38 : 0x30;
}

u32 BitsToBytes(u8 code) { return code == 0x10 ? 128 : code == 0x38 ? 512 : 256; }

void CachePut(BlkFatTokenCtxTag *ctx, u32 index, const BlkAsymKeyTag &key)
{
    if (!ctx->m_pKeyCache)
        return;
    BlkAsymKeyTag pub;
    memset(&pub, 0, sizeof pub);
    memcpy(&pub, &key, sizeof(BlkPubKeyTag)); /* the public part only */
    memcpy(ctx->m_pKeyCache + kKeyRecord * index, &pub, kKeyRecord);
    if (index < 16)
        Head(ctx)->u4CacheValid |= KO_FAT_KEY_CACHE_BIT(index);
}

u32 GenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algId, u32 modBits, u32 useLimit)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, &r));
    FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    const u32 old = ki.m_u1KeyId;
    BlkTokenCfgTag *cfg = nullptr;
    KO_TRY(TokenGetCfg(slot, &cfg));
    u32 usageSpec = keySpec;
    const FatHookTable &hooks = Hooks();
    KO_TRY(hooks.pfnGetNewKeyUsage
               ? hooks.pfnGetNewKeyUsage(slot, cnt, algId, modBits, useLimit, &usageSpec)
               : PlatformFatGetNewKeyUsage(slot, cnt, algId, modBits, useLimit, &usageSpec));
    u32 o = 0;
    KO_TRY(FindPairIndex(ctx, usageSpec, old, &o));
    KeyCacheForget(ctx, o);
    u32 countdown = 0, closable = 0;
    KO_TRY(KO_CALL_ENTRY(hooks, pfnGetUiConfig, slot, kTipGenKey, &countdown, &closable));
    Confirmation window(slot);
    KO_TRY(window.Begin(kTipGenKey, closable, cfg->u4Is1GKey));
    const u8 code = KeyTypeCode(algId, modBits);
    KeyBuf gen;
    /* The card layer takes the private key file first. */
    u32 rv = CosGenKeyPair(slot, static_cast<u16>(0x9000 + o), static_cast<u16>(0x8000 + o), code,
                           static_cast<u16>(useLimit), &gen.key);
    if (rv == 0xE061908Bu) {
        window.SetCountdown(countdown);
        u8 answer[2048];
        u32 answerLen = sizeof answer;
        rv = window.Wait(answer, &answerLen);
        if (rv == KO_R_OK && answerLen)
            rv = CosParsePubKey(answer, answerLen, &gen.key);
    }
    window.End();
    if (rv != KO_R_OK)
        return UserCancelled(KO_FAIL(rv));
    KeyCacheForget(ctx, o);
    if (old)
        KeyCacheForget(ctx, old - 1);
    ki.m_u1KeyId = static_cast<u8>(o + 1);
    ki.u1PubFlags = 1;
    ki.u1PriFlags = 1;
    SetAlgorithm(ki, algId == 1, BitsToBytes(code));
    KO_TRY(CommitPair(ctx, r, rec, o, old));
    fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
    if (gen.key.m_u4ModLen)
        CachePut(ctx, o, gen.key);
    return KO_R_OK;
}

u32 WriteKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 isPrivate)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, &r));
    if (!key)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const bool rsa = key->m_u4AlgId == KO_ASYM_RSA;
    if (rsa && key->m_u4ModLen != 128 && key->m_u4ModLen != 256 && key->m_u4ModLen != 512)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    FatKeyInfo probe = ki;
    SetAlgorithm(probe, rsa, key->m_u4ModLen);
    /* The missing half of a pair already there joins it: a caller writing
     * both halves finds them in one pair. */
    const bool otherHalf =
        isPrivate ? (ki.u1PubFlags && !ki.u1PriFlags) : (ki.u1PriFlags && !ki.u1PubFlags);
    const bool join = otherHalf && ki.m_u1KeyId && ki.m_u1KeyId <= KeyPairSlots(ctx) &&
                      probe.u1Alg == ki.u1Alg && probe.u1Size == ki.u1Size;
    const u32 old = ki.m_u1KeyId;
    u32 f = 0;
    if (join) {
        f = old - 1;
    } else {
        BlkPlatCfgTag *plat = nullptr;
        KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, &plat));
        if (!plat)
            return KO_FAIL(KO_R_SLOT_BAD_ARG); /* the hook gave no record */
        KO_TRY(FindPairIndex(ctx, plat->u4NewKeyUsage == 1 ? 2 : keySpec, old, &f));
        if (old)
            KeyCacheForget(ctx, old - 1);
        /* A fresh pair holds only the half written now. */
        ki.u1PubFlags = ki.u1PriFlags = 0;
    }
    KeyCacheForget(ctx, f);
    const u32 rv = isPrivate ? CosWritePriKey(slot, static_cast<u16>(0x9000 + f), key)
                             : CosWritePubKey(slot, static_cast<u16>(0x8000 + f), key);
    SelectForget(ctx);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (isPrivate)
        ki.u1PriFlags = 1;
    else
        ki.u1PubFlags = 1;
    ki.m_u1KeyId = static_cast<u8>(f + 1);
    SetAlgorithm(ki, rsa, key->m_u4ModLen);
    return CommitPair(ctx, r, rec, f, old);
}

u32 EnvImport(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 proType, const BlkEnvelopedKeyTag *env,
              BlkAsymKeyTag *out)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, &r));
    if (!env)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 protect = 0;
    if (proType) {
        const u32 id = proType == 1 ? rec.exch.m_u1KeyId : rec.sign.m_u1KeyId;
        if (!id)
            return KO_FAIL(KO_R_FAT_NO_PROTECT_KEY);
        protect = static_cast<u16>(0x9000 + id - 1);
    }
    u32 m = 0;
    KO_TRY(fatCntFindKeyPairIndex(ctx, keySpec, &m));
    const BlkCosEnvelopeTag cosEnv = {env->m_u4WrapAlgId,   env->m_u4KeyKind,
                                      env->m_pu1WrappedKey, env->m_u4WrappedKeyLen,
                                      env->m_pu1EncPriKey,  env->m_u4EncPriKeyLen};
    KeyBuf imported;
    KO_TRY(CosImportEnvKeyPair(slot, protect, static_cast<u16>(0x8000 + m),
                               static_cast<u16>(0x9000 + m), &cosEnv, nullptr, &imported.key));
    u8 size = 0;
    switch (env->m_u4KeyKind) {
    case 0:
        size = 1;
        break;
    case 1:
        size = 2;
        break;
    case 2:
        size = 4;
        break;
    case 128:
        size = 1;
        break;
    default:
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    const u32 old = ki.m_u1KeyId;
    KeyCacheForget(ctx, m);
    ki.m_u1KeyId = static_cast<u8>(m + 1);
    ki.u1PubFlags = ki.u1PriFlags = 1;
    ki.u1Alg = env->m_u4KeyKind == 128 ? 1 : 0;
    ki.u1Size = size;
    KO_TRY(CommitPair(ctx, r, rec, m, old));
    fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
    if (out) {
        memset(out, 0, sizeof *out);
        memcpy(out, &imported.key, sizeof(BlkPubKeyTag));
    }
    return KO_R_OK;
}

u32 ReadPub(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkAsymKeyTag *out)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, nullptr));
    if (!out)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    u32 k = 0;
    KO_TRY(PublicKeyId(ctx, ki, &k));
    if (!ctx->m_pKeyCache)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    const u32 index = k - 1;
    u8 *cached = ctx->m_pKeyCache + kKeyRecord * index;
    if (index < 16 && (Head(ctx)->u4CacheValid & KO_FAT_KEY_CACHE_BIT(index))) {
        memcpy(out, cached, kKeyRecord);
        return KO_R_OK;
    }
    const u32 modBytes = ki.u1Alg ? 32u : ki.u1Size * 128u;
    SlotCard card(slot);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    KO_TRY(v.SelectCardFile(static_cast<u16>(0x8000 + index)));
    KeyBuf read;
    const u32 rv = CosReadPubKey(slot, modBytes, &read.key);
    if (rv != KO_R_OK) {
        /* A delete erases the key files (to zeros) before the record stops
         * naming them: a key pulled out in between leaves a record naming
         * an erased file, which holds no key rather than a broken one. */
        u8 head[4] = {1};
        if (card.Read(0, sizeof head, head) == KO_R_OK && !(head[0] | head[1] | head[2] | head[3]))
            return KO_FAIL(KO_R_FAT_NO_KEY);
        return KO_FAIL(rv);
    }
    CachePut(ctx, index, read.key);
    memset(out, 0, sizeof *out);
    memcpy(out, &read.key, sizeof(BlkPubKeyTag));
    return KO_R_OK;
}

/* The container's public key file of a key spec, after the key checks. */
u32 PublicFile(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkFatTokenCtxTag **ctx, u32 *k)
{
    KO_TRY(fatCheckAppIndex(app));
    FatCntRecord rec;
    KO_TRY(fatCntGetRecord(slot, ctx, cnt, &rec, nullptr));
    return PublicKeyId(*ctx, KeyInfoOf(rec, keySpec), k);
}

/* Total length a DER SEQUENCE claims in its header; 0 when the header is
 * not one or does not lie within length. */
u32 DerClaimed(const u8 *der, u32 length)
{
    if (length < 2 || der[0] != 0x30)
        return 0;
    u32 n = der[1], head = 2;
    if (n & 0x80) {
        const u32 octets = n & 0x7F;
        if (octets == 0 || octets > 4 || length < 2 + octets)
            return 0;
        n = 0;
        for (u32 i = 0; i < octets; ++i)
            n = n << 8 | der[2 + i];
        head += octets;
    }
    return n <= length - head ? head + n : 0;
}

/* The customer's tag list in block A: one 19-byte entry per certificate
 * slot with the key type and the first six characters of both validity
 * times. */
u32 TagCertificate(BlkFatTokenCtxTag *ctx, u32 slotNo, const u8 *cert, u32 length)
{
    if (!ctx->m_pTagList)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    /* The certificate's reader trusts its header: it must lie within the
     * bytes written. */
    if (!DerClaimed(cert, length))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    char from[64] = {}, to[64] = {};
    u32 fromLen = sizeof from - 1, toLen = sizeof to - 1, keyType = 0, typeLen = sizeof keyType;
    KO_TRY(KoCertGetParam(cert, 0, from, &fromLen));
    KO_TRY(KoCertGetParam(cert, 1, to, &toLen));
    KO_TRY(KoCertGetParam(cert, 2, &keyType, &typeLen));
    u8 entry[19] = {static_cast<u8>(slotNo), 17, static_cast<u8>(keyType == 1 ? 1 : 2), '2', '0'};
    memcpy(entry + 5, from, fromLen < 6 ? fromLen : 6);
    entry[11] = '2';
    entry[12] = '0';
    memcpy(entry + 13, to, toLen < 6 ? toLen : 6);
    u8 list[kTagListSize];
    memcpy(list, ctx->m_pTagList, sizeof list);
    u32 at = 1;
    if (list[0] && list[1]) {
        while (at + 2 <= kTagListSize && list[at])
            at += 2u + list[at + 1];
    }
    if (at >= kTagListSize || kTagListSize - at < sizeof entry)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "FatCntWriteCert->no free space!!!");
    if (at < kTagListSize) {
        const u32 room = kTagListSize - at;
        memcpy(list + at, entry, room < sizeof entry ? room : sizeof entry);
    }
    list[0] = 1;
    return WriteHeaderSpan(ctx, ctx->m_pTagList, list, sizeof list, kTagListCard);
}

u32 WriteCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 length)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, &r));
    /* An empty certificate would leave its slot looking free. */
    if (!cert || !length)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    if (ki.m_u1CertExist)
        return KO_FAIL(KO_R_FAT_EXISTS);
    u8 table[kCertTableSize];
    memcpy(table, ctx->m_pHeader + KO_FAT_CERT_TABLE, sizeof table);
    u32 slotNo = 0;
    KO_TRY(CertAllocate(table, length, &slotNo));
    const u32 s = slotNo - 1;
    ki.m_u1CertExist = 1;
    ki.u1CertSlot = static_cast<u8>(s + 1);
    ki.u4CertLen = length;
    SlotCard card(slot);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    /* Blocks first, then the table, then the record: a key pulled out in
     * between leaves at worst a slot nobody names, never another
     * certificate overwritten. */
    KO_TRY(v.WriteCert(table, s + 1, cert, length));
    KO_TRY(fatCntWriteRecord(ctx, r, &rec));
    if (ctx->m_u4CustCode == kGxpl)
        KO_TRY(TagCertificate(ctx, s + 1, cert, length));
    fatIncEventCounters(ctx, KO_EVENT_TOKEN_CHANGED);
    return KO_R_OK;
}

/* A delete erases the blocks (to zeros) before the record stops naming
 * them: a key pulled out in between leaves a record naming erased blocks.
 * No DER certificate starts with a zero byte, so that is no certificate
 * rather than bytes that are none. */
bool CertErased(const u8 *start, u32 stored) { return stored && start[0] == 0; }

u32 ReadCert(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length)
{
    KO_TRY(fatCheckAppIndex(app));
    if (!length)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, nullptr));
    const FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    if (!ki.m_u1CertExist)
        return KO_FAIL(KO_R_FAT_CERT_RANGE);
    const u32 stored = ki.u4CertLen;
    if (!out) {
        *length = stored;
        return KO_R_OK;
    }
    if (*length < stored) {
        *length = stored;
        return KO_FAIL(KO_R_SLOT_TOO_SMALL);
    }
    SlotCard card(slot);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    KO_TRY(v.ReadCert(ki.u1CertSlot, out, stored));
    if (CertErased(out, stored))
        return KO_FAIL(KO_R_FAT_CERT_RANGE);
    *length = stored;
    return KO_R_OK;
}

} // namespace

void DropErased(BlkFatTokenCtxTag *ctx, u32 cnt, u32 keySpec, FatKeyInfo &ki)
{
    const u32 slot = ctx->m_u4SlotId;
    if (ki.m_u1CertExist && ki.u4CertLen) {
        SlotCard card(slot);
        Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
        u8 first = 1;
        if (v.Open() == KO_R_OK && v.ReadCert(ki.u1CertSlot, &first, 1) == KO_R_OK &&
            CertErased(&first, 1)) {
            ki.m_u1CertExist = 0;
            ki.u4CertLen = 0;
        }
    }
    if (ki.u1PubFlags) {
        KeyBuf key;
        if (ReadPub(slot, 0, cnt, keySpec, &key.key) == KO_R_FAT_NO_KEY)
            ki.u1PubFlags = ki.u1PriFlags = ki.u1Size = ki.u1Alg = 0;
    }
}

u32 CertAllocate(u8 *table, u32 length, u32 *slotNo)
{
    const u32 slots = table[0] < 8 ? table[0] : 8;
    u32 s = 0;
    while (s < slots && Le32(table + 12 + 8 * s) != 0)
        ++s;
    if (s == slots)
        return KO_FAIL(KO_R_FAT_NO_FREE_ID);
    const u32 blocks = table[1] < 32 ? table[1] : 32, k = Le16(table + 2);
    const u32 used = Le32(table + 4);
    u32 mask = 0, left = length;
    bool covered = false;
    for (u32 b = 0; b < blocks && !covered; ++b) {
        if ((used >> b) & 1u)
            continue;
        mask |= 1u << b;
        if (k >= left)
            covered = true;
        else
            left -= k;
    }
    if (!covered)
        return KO_FAIL(KO_R_FAT_NO_FREE_ID);
    PutLe32(table + 8 + 8 * s, mask);
    PutLe32(table + 12 + 8 * s, length);
    PutLe32(table + 4, used | mask);
    *slotNo = s + 1;
    return KO_R_OK;
}

u32 WriteHeaderSpan(BlkFatTokenCtxTag *ctx, u8 *image, const u8 *now, u32 size, u32 cardOffset)
{
    u32 length = size;
    const u32 first = DiffRange(now, image, &length);
    if (!length)
        return KO_R_OK;
    SlotCard card(ctx->m_u4SlotId);
    Volume v(ctx->m_pShm, ctx->m_u4ShmSize, card);
    KO_TRY(v.Open());
    KO_TRY(v.SelectCardFile(KO_FAT_FILE_AREA1));
    KO_TRY(card.Update(now + first, cardOffset + first, length));
    memcpy(image, now, size);
    return KO_R_OK;
}

} // namespace fat

using namespace fat;

extern "C" {

u32 fatKeyPairMapSet(BlkFatTokenCtxTag *ctx, u32 index) { return MapChange(ctx, index, true); }

u32 fatKeyPairMapClear(BlkFatTokenCtxTag *ctx, u32 index) { return MapChange(ctx, index, false); }

u32 fatCntFindKeyPairIndex(BlkFatTokenCtxTag *ctx, u32 keySpec, u32 *index)
{
    return FindPairIndex(ctx, keySpec, 0, index);
}

u32 FatCntGenKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4AlgId, u32 u4ModBits,
                 u32 u4KeyPairUseLimit)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return GenKey(u4SlotId, u4AppId, u4CntId, u4KeySpec, u4AlgId, u4ModBits, u4KeyPairUseLimit);
    });
}

u32 FatCntWriteAsymKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                       const BlkAsymKeyTag *pblkKey, u32 u4Private)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return WriteKey(u4SlotId, u4AppId, u4CntId, u4KeySpec, pblkKey, u4Private);
    });
}

u32 FatCntEnvImportAsymKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4ProKeyType,
                           const BlkEnvelopedKeyTag *pblkEnvKey, BlkAsymKeyTag *pblkPubKey)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return EnvImport(u4SlotId, u4AppId, u4CntId, u4KeySpec, u4ProKeyType, pblkEnvKey,
                         pblkPubKey);
    });
}

u32 FatCntReadPubKey(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                     BlkAsymKeyTag *pblkPubKey)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return ReadPub(u4SlotId, u4AppId, u4CntId, u4KeySpec, pblkPubKey); });
}

u32 FatCntReadEncryptedPubKey(u32 u4SlotId, u32 u4AppId, const u32 *pu4KeyList, const void *pvParam,
                              u8 *pu1Out, u32 *pu4OutLen)
{
    KO_TRY(fatCheckAppIndex(u4AppId));
    if (!pu4KeyList || !pvParam)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetFormattedContext(u4SlotId, &ctx));
    const u32 count = pu4KeyList[0];
    u16 ids[16];
    if (count > 16)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    for (u32 i = 0; i < count; ++i) {
        u32 k = 0;
        KO_TRY(
            PublicFile(u4SlotId, u4AppId, pu4KeyList[1 + 2 * i], pu4KeyList[2 + 2 * i], &ctx, &k));
        ids[i] = static_cast<u16>(0x8000 + k - 1);
    }
    BlkCosEncPubSelTag sel;
    const u8 *param = static_cast<const u8 *>(pvParam);
    memcpy(&sel.m_u4First, param, 4);
    memcpy(&sel.m_u4Second, param + 4, 4);
    memcpy(sel.m_u1Data, param + 8, sizeof sel.m_u1Data);
    KO_TRY(CosReadEncryptedPubKey(u4SlotId, count, ids, &sel, pu1Out, pu4OutLen));
    return KO_R_OK;
}

u32 FatCntGetKeyUsage(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4KeyUsage)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    u32 k = 0;
    KO_TRY(PublicFile(u4SlotId, u4AppId, u4CntId, u4KeySpec, &ctx, &k));
    if (ctx->m_u4CosCap != 1)
        return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
    if (!pu4KeyUsage)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 first = 0, second = 0;
    KO_TRY(CosGetKeyUsage(u4SlotId, static_cast<u16>(0x8000 + k - 1), &first, &second));
    *pu4KeyUsage = second;
    return KO_R_OK;
}

u32 FatCntCheckKeypairMatch(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 *pu4Match)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    u32 k = 0;
    KO_TRY(PublicFile(u4SlotId, u4AppId, u4CntId, u4KeySpec, &ctx, &k));
    if (!pu4Match)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *pu4Match = 0;
    KO_TRY(CosCheckKeyPair(u4SlotId, static_cast<u16>(0x8000 + k - 1),
                           static_cast<u16>(0x9000 + k - 1)));
    *pu4Match = 1;
    return KO_R_OK;
}

u32 FatCntWriteCert(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, const u8 *pu1Cert,
                    u32 u4CertLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return WriteCert(u4SlotId, u4AppId, u4CntId, u4KeySpec, pu1Cert, u4CertLen);
    });
}

u32 FatCntReadCert(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u8 *pu1Cert,
                   u32 *pu4CertLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return ReadCert(u4SlotId, u4AppId, u4CntId, u4KeySpec, pu1Cert, pu4CertLen);
    });
}

} // extern "C"
