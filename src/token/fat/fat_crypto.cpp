/* Cryptographic operations of a FAT key: private-key operations on the card
 * against the container's key files, public-key operations in software on
 * the cached public key, device signatures, hashing and random on the card,
 * and temporary key pairs. */
#include <string.h>

#include "fat_cnt.h"
#include "fat_rules.h"
#include "ko/apdu.h"
#include "ko/hash.h"
#include "ko/out_buffer.h"
#include "ko/rsa.h"
#include "ko/runtime.h"
#include "ko/sm2.h"

namespace fat {
namespace {

// An SM2 ciphertext is 96 bytes longer than its plaintext: the 64-byte point C1 at the head and
// the 32-byte hash C3 at the tail.
constexpr u32 kSm2Head = 64, kSm2Tail = 32;
constexpr u32 kAttestAnswer = 4112, kAttestSig = 256;

// The slot context keeps these states as word arrays that Encrypt and Decrypt cast to the real
// types. A type larger than its array element would run into the state of the next key.
static_assert(sizeof(BlkSm2EncCtxTag) == sizeof(BlkFatTokenCtxTag::m_au4Sm2EncState[0]),
              "SM2 encryption state");
static_assert(sizeof(BlkCosSm2DecStateTag) <= sizeof(BlkFatTokenCtxTag::m_au4Sm2DecState[0]),
              "SM2 decryption state");

static_assert(sizeof(BlkMd5CtxTag) <= sizeof(BlkFatTokenCtxTag::m_au8HostHashState) &&
                  sizeof(BlkSha1CtxTag) <= sizeof(BlkFatTokenCtxTag::m_au8HostHashState),
              "hash state on the host");

/* Hash numbers 1 (MD5) and 2 (SHA-1) have no card code any card is known
 * to take: they are hashed on the host, in the slot's context. */
constexpr u32 kHostMd5 = 1, kHostSha1 = 2;
// FatHashInit, FatHashUpdate and FatHashFinal branch on this same test, so a hash begun on the
// host is also continued and finished there.
bool OnHost(u32 n) { return n == kHostMd5 || n == kHostSha1; }

BlkMd5CtxTag *HostMd5(BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkMd5CtxTag *>(ctx->m_au8HostHashState);
}
BlkSha1CtxTag *HostSha1(BlkFatTokenCtxTag *ctx)
{
    return reinterpret_cast<BlkSha1CtxTag *>(ctx->m_au8HostHashState);
}

// Number 0 is neither kHostMd5 nor kHostSha1, so HostHashStep refuses its calls until the next
// init. The state is wiped too because it can hold bytes of the hashed data.
void HostHashForget(BlkFatTokenCtxTag *ctx)
{
    ctx->m_u4HostHash = 0;
    KoMemSafeClear(ctx->m_au8HostHashState, sizeof ctx->m_au8HostHashState);
}

// Reads the running hash from m_u4HostHash, so that must be set first. An empty piece returns at
// once, which lets data be null when length is 0.
void HostHashAdd(BlkFatTokenCtxTag *ctx, const u8 *data, u32 length)
{
    if (!length)
        return;
    if (ctx->m_u4HostHash == kHostMd5)
        mrMd5_Update(HostMd5(ctx), data, length);
    else
        mrSha_Update(HostSha1(ctx), data, length);
}

// A slot has room for one host hash, so a new init drops whatever was running. A call with bad
// arguments fails before that and leaves the earlier hash as it was.
u32 HostHashInit(u32 slot, u32 n, const u8 *data, u32 length)
{
    if (length && !data)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    HostHashForget(ctx);
    if (n == kHostMd5)
        mrMd5_Init(HostMd5(ctx));
    else
        mrSha_Init(HostSha1(ctx));
    // This must come before HostHashAdd, which reads the number to choose between MD5 and SHA-1.
    ctx->m_u4HostHash = n;
    HostHashAdd(ctx, data, length);
    return KO_R_OK;
}

/* Update (final false) hands nothing back; final gives the digest by the
 * two-call rule and ends the hash. */
u32 HostHashStep(u32 slot, u32 n, const u8 *in, u32 inLen, u8 *out, u32 *outLen, bool final)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(slot, &ctx));
    // The number must be the one given at init, or an MD5 state could be updated or finished as
    // SHA-1.
    if (ctx->m_u4HostHash != n || (inLen && !in))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (!final) {
        HostHashAdd(ctx, in, inLen);
        if (outLen)
            *outLen = 0;
        return KO_R_OK;
    }
    ko::OutBuffer give(out, outLen);
    u32 rv = KO_R_OK;
    const u32 size = n == kHostMd5 ? 16u : 20u;
    // A size query and a too small buffer both leave here before the last input is hashed. The
    // caller can then repeat the final call with the same input, and it is counted once.
    if (!give.Room(size, &rv))
        return rv == KO_R_OK ? rv : KO_FAIL(rv); /* the hash goes on */
    HostHashAdd(ctx, in, inLen);
    u8 digest[20];
    if (n == kHostMd5)
        mrMd5_Final(HostMd5(ctx), digest);
    else
        mrSha_Final(HostSha1(ctx), digest);
    // The hash ends before the digest is handed over, so even a failing Give leaves none running.
    HostHashForget(ctx);
    rv = give.Give(digest, size);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

/* A needed output size under the two-call rule. */
u32 Room(u8 *out, u32 *outLen, u32 needed, bool *give)
{
    *give = false;
    // Success alone does not mean go on; the caller must look at give. With needed 256, a null out
    // returns KO_R_OK and a capacity of 128 returns KO_R_BUFFER_TOO_SMALL, both with *outLen set
    // to 256. A capacity of 300 sets give and leaves *outLen alone.
    if (!outLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (!out) {
        *outLen = needed;
        return KO_R_OK;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    *give = true;
    return KO_R_OK;
}

// Each container record has two neighbouring SM2 states, one per key: record 3 uses state 6 for
// keySpec 1 and state 7 for keySpec 2. Another keySpec would land on a different record's state,
// so callers must check it first.
u32 StateNo(u32 recNo, u32 keySpec) { return 2 * recNo + keySpec - 1; }

// RSA encrypts one block per call and ignores final. SM2 can take a message in pieces, with its
// state kept in the slot context between calls, and ignores raw.
u32 Encrypt(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, u32 raw, const u8 *in, u32 inLen,
            u8 *out, u32 *outLen)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, nullptr, &r));
    if (keySpec != 1 && keySpec != 2)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (inLen && !in)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkAsymKeyTag pub;
    KO_TRY(FatCntReadPubKey(slot, app, cnt, keySpec, &pub));
    bool give = false;
    if (pub.m_u4AlgId == KO_ASYM_RSA) {
        const u32 m = pub.m_u4ModLen;
        KO_TRY(Room(out, outLen, m, &give));
        if (!give)
            return KO_R_OK;
        u8 block[512];
        if (raw) {
            // Raw input is used as the block itself and must fill the modulus exactly, for example
            // 256 bytes for a 2048-bit key.
            if (inLen != m)
                return KO_FAIL(KO_R_SLOT_BAD_ARG);
            memcpy(block, in, m);
        } else {
            u32 n = m;
            KO_TRY(KoPadding(in, inLen, 2, m, block, &n));
        }
        const u32 rv = KoRsaEnc(m, pub.m_u1N, pub.m_u1E, pub.m_u4ELen, block, out);
        // The block holds the plaintext, so it is wiped before rv is looked at, whether or not the
        // encryption worked.
        KoMemSafeClear(block, sizeof block);
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
        *outLen = m;
        return KO_R_OK;
    }
    BlkSm2EncCtxTag *state =
        reinterpret_cast<BlkSm2EncCtxTag *>(ctx->m_au4Sm2EncState[StateNo(r, keySpec)]);
    const bool open = state->u4Started != 0;
    // C1 goes out with the first piece and C3 with the last. A single final call of 100 bytes
    // needs 100 + 64 + 32 = 196; split in two, a first piece of 80 needs 144 and a final piece of
    // 20 needs 52.
    const u32 needed = inLen + (open ? 0 : kSm2Head) + (final ? 96 - kSm2Head : 0);
    // A size query or a short buffer ends the call before the state changes, so the same piece can
    // be sent again.
    KO_TRY(Room(out, outLen, needed, &give));
    if (!give)
        return KO_R_OK;
    u32 n = *outLen;
    const u32 rv = KoSm2EncEx(pub.m_u1Sm2X, pub.m_u1Sm2Y, final, state, in, inLen, out, &n);
    // The final call closes the message even when it failed. With u4Started back at 0, the next
    // call begins a new message with its own C1.
    if (final)
        memset(state, 0, sizeof *state);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    if (final && ctx->m_au1CosInfo.u4Sm2CipherOrder) {
        // C3 can go in front of C2 only when the whole message came in one call. A final piece of
        // 20 after earlier ones yields 52 bytes rather than 116 and is refused here.
        if (n != inLen + 96)
            return KO_FAIL(0xE0600019u);
        /* C1||C2||C3 to C1||C3||C2, in place. */
        u8 c3[kSm2Tail];
        // C3 is saved first since moving C2 overwrites it, and the two ranges of C2 can overlap,
        // hence memmove. For 100 bytes, C2 goes from offset 64 to 96 and C3 from 164 to 64.
        memcpy(c3, out + kSm2Head + inLen, kSm2Tail);
        memmove(out + kSm2Head + kSm2Tail, out + kSm2Head, inLen);
        memcpy(out + kSm2Head, c3, kSm2Tail);
    }
    *outLen = n;
    return KO_R_OK;
}

u32 Decrypt(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, const u8 *in, u32 inLen, u8 *out,
            u32 *outLen)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    u32 r = 0;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, nullptr, &r));
    if (keySpec != 1 && keySpec != 2)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 file = 0;
    u8 alg = 0;
    KO_TRY(fatCntGetKeyFile(slot, app, cnt, keySpec, &file, &alg));
    // A nonzero algorithm byte takes the SM2 path, where the message may come in pieces and the
    // state belongs to this record and key. A zero byte takes the RSA path, which keeps no state
    // and ignores final.
    if (alg) {
        BlkCosSm2DecStateTag *state =
            reinterpret_cast<BlkCosSm2DecStateTag *>(ctx->m_au4Sm2DecState[StateNo(r, keySpec)]);
        KO_TRY(CosAsymDecrypt(slot, file, final, state, in, inLen, out, outLen));
        return KO_R_OK;
    }
    KO_TRY(CosDecrypt(slot, file, in, inLen, out, outLen));
    return KO_R_OK;
}

u32 Sign(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashAlgId, const u8 *value, u32 valueLen,
         u32 flag, u8 *sig, u32 *sigLen)
{
    u16 file = 0;
    u8 alg = 0, code = 0;
    KO_TRY(fatCntGetKeyFile(slot, app, cnt, keySpec, &file, &alg));
    KO_TRY(fatSignHashCode(alg, hashAlgId, &code));
    // Only the value 1 sets the top bit, which would turn a code of 0x03 into 0x83; any other flag
    // leaves the code alone.
    if (flag == 1)
        code |= 0x80;
    // CosSign takes the length as one byte, so anything above 255 must be refused before the cast
    // cuts it.
    if (valueLen > 0xFF || (valueLen && !value) || !sigLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // CosSign overwrites *sigLen, so the capacity is kept for a second command: after a
    // confirmation on the key the first answer has length 0, and CosGetSignature needs the full
    // room again.
    const u32 room = *sigLen;
    KO_TRY(CosSign(slot, file, code, value, static_cast<u8>(valueLen), sig, sigLen));
    if (sig && *sigLen == 0) {
        /* Confirmed on the key: the signature waits on the card. */
        *sigLen = room;
        KO_TRY(CosGetSignature(slot, sig, sigLen));
    }
    return KO_R_OK;
}

u32 Sign2G(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkSignDataTag *sd, u8 *sig, u32 *sigLen)
{
    if (!sd)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 file = 0;
    u8 alg = 0, code = 0;
    KO_TRY(fatCntGetKeyFile(slot, app, cnt, keySpec, &file, &alg));
    KO_TRY(fatSignHashCode(alg, sd->m_u4HashAlgId, &code));
    // The hook table does the signing; the steps above only find the key file and the code byte,
    // with the hash number taken from sd.
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnSign2G, slot, file, alg, code, sd, sig, sigLen));
    return KO_R_OK;
}

u32 SendPlain(u32 slot, const ko::Apdu &cmd, u8 *answer, u32 *answerLen)
{
    const std::vector<u8> raw = cmd.Encode();
    return CosSendApdu(slot, raw.data(), static_cast<u32>(raw.size()), answer, answerLen);
}

/* Type 1: the card attests the container's public key, which the caller
 * names by value. */
u32 Attest(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkDevSignatureTag *ds)
{
    const u32 n = ds->m_u4DataLen;
    // The key is given as x||y, 64 bytes, for SM2 or as the modulus for RSA, so 128, 256 and 512
    // bytes stand for 1024, 2048 and 4096 bits.
    if (!ds->m_pu1Data || (n != 64 && n != 128 && n != 256 && n != 512))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, nullptr));
    BlkAsymKeyTag pub;
    KO_TRY(FatCntReadPubKey(slot, app, cnt, keySpec, &pub));
    const bool sm2 = pub.m_u4AlgId != KO_ASYM_RSA;
    bool same;
    if (sm2)
        same = n == 64 && pub.m_u4ModLen == 32 && !memcmp(ds->m_pu1Data, pub.m_u1Sm2X, 32) &&
               !memcmp(ds->m_pu1Data + 32, pub.m_u1Sm2Y, 32);
    else
        same = pub.m_u4ModLen == n && !memcmp(ds->m_pu1Data, pub.m_u1N, n);
    // The card is told only a key number, so this compare is what ties the attestation to the key
    // the caller named.
    if (!same)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 k = KeyInfoOf(rec, keySpec).m_u1KeyId;
    if (k < 1 || k > KeyPairSlots(ctx))
        return KO_FAIL(KO_R_FAT_BAD_KEY_ID);
    ko::Apdu cert(0x80, 0x33, 0x00, 0x00);
    cert.Append(0xFA).Append(0x01).Append(static_cast<u8>(sm2 ? 1 : 0));
    std::vector<u8> answer(kAttestAnswer);
    u32 answerLen = kAttestAnswer;
    KO_TRY(SendPlain(slot, cert, answer.data(), &answerLen));
    ko::Apdu sign(0x80, 0x47, 0x00, static_cast<u8>(sm2 ? 1 : 0));
    // Key ids count from 1 and these file ids from 0x8000, so key 3 is sent as 0x8002. The file
    // fatCntGetKeyFile computes for the same key is 0x9002.
    sign.AppendBe16(static_cast<u16>(0x8000 + k - 1)).Append(static_cast<u8>(sm2 ? 6 : 1));
    u32 sigLen = kAttestSig;
    KO_TRY(SendPlain(slot, sign, ds->m_au1Out2, &sigLen));
    ds->m_u4Out2Len = sigLen;
    const u32 keep = answerLen < sizeof ds->m_au1Out3 ? answerLen : sizeof ds->m_au1Out3;
    memcpy(ds->m_au1Out3, answer.data(), keep);
    // For this type m_u4HashAlgId2 is an output set by the kind of key, while type 0x7000 reads it
    // as an input.
    ds->m_u4HashAlgId2 = sm2 ? 0x80000006u : 0x80000003u;
    return KO_R_OK;
}

u32 DevSignature(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkDevSignatureTag *ds)
{
    if (!ds)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KO_TRY(fatCheckAppIndex(app));
    if (ds->m_u4Type == 1)
        return Attest(slot, app, cnt, keySpec, ds);
    if (ds->m_u4Type != 0 && ds->m_u4Type != 0x7000)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u16 file = 0;
    u8 alg = 0, first = 0, second = 0;
    KO_TRY(fatCntGetKeyFile(slot, app, cnt, keySpec, &file, &alg));
    KO_TRY(fatSignHashCode(alg, ds->m_u4HashAlgId, &first));
    // Type 0 has no second algorithm: its second code stays 0 and m_u4HashAlgId2 is not read.
    if (ds->m_u4Type == 0x7000)
        KO_TRY(fatSignHashCode(static_cast<u8>(ds->m_u4AlgByte2), ds->m_u4HashAlgId2, &second));
    if (ds->m_u4DataLen > 0xFFFF || (ds->m_u4DataLen && !ds->m_pu1Data) ||
        ((ds->m_u4Data2Len & 0xFF) && !ds->m_pu1Data2))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkCosDevSignReqTag req;
    req.m_u2Value1 = static_cast<u16>(ds->m_u4Type);
    req.m_u1Byte1 = static_cast<u8>(ds->m_u4Param);
    req.m_u1Byte2 = first;
    req.m_u1Byte3 = second;
    req.m_u2Value2 = file;
    req.m_pData1 = ds->m_pu1Data;
    req.m_u2Data1Len = static_cast<u16>(ds->m_u4DataLen);
    req.m_pData2 = ds->m_pu1Data2;
    req.m_u1Data2Len = static_cast<u8>(ds->m_u4Data2Len);
    /* The caller's capacities, never beyond the record's own arrays. */
    auto cap = [](u32 c, u32 room) { return static_cast<u16>(c < room ? c : room); };
    // The answer points straight into the caller's record. Each length goes in as a capacity and
    // comes back as the length of the answer, which is copied to the record only on success.
    BlkCosDevSignAnsTag ans;
    ans.m_pC0 = ds->m_au1Out1;
    ans.m_u2C0Len = cap(ds->m_u4Out1Cap, sizeof ds->m_au1Out1);
    ans.m_pC1 = ds->m_au1Out2;
    ans.m_u2C1Len = cap(ds->m_u4Out2Cap, sizeof ds->m_au1Out2);
    ans.m_pC2 = ds->m_au1Out3;
    ans.m_u2C2Len = cap(ds->m_u4Out3Cap, sizeof ds->m_au1Out3);
    KO_TRY(CosGetDevSignature(slot, &req, &ans));
    ds->m_u4Out1Len = ans.m_u2C0Len;
    ds->m_u4Out2Len = ans.m_u2C1Len;
    ds->m_u4Out3Len = ans.m_u2C2Len;
    return KO_R_OK;
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" {

u32 fatCntGetKeyFile(u32 slot, u32 app, u32 cnt, u32 keySpec, u16 *fileId, u8 *alg)
{
    KO_TRY(fatCheckAppIndex(app));
    BlkFatTokenCtxTag *ctx = nullptr;
    FatCntRecord rec;
    KO_TRY(fatCntGetRecord(slot, &ctx, cnt, &rec, nullptr));
    const FatKeyInfo &ki = KeyInfoOf(rec, keySpec);
    // A container can exist without this private key; then fileId and alg stay unwritten.
    if (!ki.u1PriFlags)
        return KO_FAIL(KO_R_FAT_NO_KEY);
    /* A damaged record must not name a key file outside the pairs. */
    if (ki.m_u1KeyId < 1 || ki.m_u1KeyId > KeyPairSlots(ctx))
        return KO_FAIL(KO_R_FAT_BAD_KEY_ID);
    *fileId = static_cast<u16>(0x9000 + ki.m_u1KeyId - 1);
    *alg = ki.u1Alg;
    return KO_R_OK;
}

u32 FatCntSignHash(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4HashAlgId,
                   const u8 *pu1Hash, u32 u4HashLen, u32 u4Raw, u8 *pu1Sig, u32 *pu4SigLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Sign(u4SlotId, u4AppId, u4CntId, u4KeySpec, u4HashAlgId, pu1Hash, u4HashLen, u4Raw,
                    pu1Sig, pu4SigLen);
    });
}

u32 FatCntSignHash2G(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                     const BlkSignDataTag *pblkSignData, u8 *pu1Sig, u32 *pu4SigLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Sign2G(u4SlotId, u4AppId, u4CntId, u4KeySpec, pblkSignData, pu1Sig, pu4SigLen);
    });
}

u32 FatCntEnc(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4FinalFlag, u32 u4Raw,
              const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Encrypt(u4SlotId, u4AppId, u4CntId, u4KeySpec, u4FinalFlag, u4Raw, pu1In, u4InLen,
                       pu1Out, pu4OutLen);
    });
}

u32 FatCntDec(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec, u32 u4FinalFlag,
              const u8 *pu1In, u32 u4InLen, u8 *pu1Out, u32 *pu4OutLen)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return Decrypt(u4SlotId, u4AppId, u4CntId, u4KeySpec, u4FinalFlag, pu1In, u4InLen, pu1Out,
                       pu4OutLen);
    });
}

// Runs in software on the key passed in: no card or container is touched, and the slot parameter
// is not used.
u32 FatTokenVerifySignHash(u32, const BlkAsymKeyTag *pblkPubKey, u32, const u8 *pu1Hash,
                           u32 u4HashLen, const u8 *pu1Sig, u32 u4SigLen)
{
    if (!pblkPubKey || !pu1Hash || !pu1Sig)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const BlkAsymKeyTag &k = *pblkPubKey;
    if (k.m_u4AlgId == KO_ASYM_RSA) {
        // The lengths come from the caller's structure, so they are held to the arrays before
        // KoRsaVerify reads that many bytes.
        if (k.m_u4ModLen > sizeof k.m_u1N || k.m_u4ELen > sizeof k.m_u1E)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        KO_TRY(KoRsaVerify(k.m_u4ModLen, k.m_u1N, k.m_u1E, k.m_u4ELen, pu1Hash, u4HashLen, pu1Sig,
                           u4SigLen));
        return KO_R_OK;
    }
    if (k.m_u4AlgId == KO_ASYM_SM2) {
        /* r||s and a 32-byte value, or nothing is read. */
        if (u4HashLen < 32)
            return KO_FAIL(KO_R_SLOT_BAD_ARG);
        // KoSm2Verify is given no lengths, so a short signature must be caught here. It is
        // reported as a bad signature, a short hash as a bad argument.
        if (u4SigLen < 64)
            return KO_FAIL(KO_R_BAD_SIGNATURE);
        KO_TRY(KoSm2Verify(k.m_u1Sm2X, k.m_u1Sm2Y, pu1Hash, pu1Sig, pu1Sig + 32));
        return KO_R_OK;
    }
    return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
}

u32 FatTokenVerifySignData(u32 u4SlotId, const BlkAsymKeyTag *pblkPubKey,
                           const BlkSignDataTag *pblkSignData, const u8 *pu1Sig, u32 u4SigLen)
{
    if (!pblkPubKey)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // Only the key's algorithm is looked at here, to choose the hook; the sign data and signature
    // go on as given.
    const FatHookTable &hooks = Hooks();
    if (pblkPubKey->m_u4AlgId == KO_ASYM_RSA)
        return KO_CALL_ENTRY(hooks, pfnVerifyRsa, u4SlotId, pblkPubKey, pblkSignData, pu1Sig,
                             u4SigLen);
    if (pblkPubKey->m_u4AlgId == KO_ASYM_SM2)
        return KO_CALL_ENTRY(hooks, pfnVerifySm2, u4SlotId, pblkPubKey, pblkSignData, pu1Sig,
                             u4SigLen);
    return KO_FAIL(KO_R_SLOT_UNSUPPORTED);
}

u32 FatCntGetDevSignature(u32 u4SlotId, u32 u4AppId, u32 u4CntId, u32 u4KeySpec,
                          BlkDevSignatureTag *pblkDevSig)
{
    return ko::Guard(__FILE__, __LINE__, [&] {
        return DevSignature(u4SlotId, u4AppId, u4CntId, u4KeySpec, pblkDevSig);
    });
}

u32 FatHashInit(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1Data, u32 u4Len)
{
    if (OnHost(u4HashAlgId))
        return HostHashInit(u4SlotId, u4HashAlgId, pu1Data, u4Len);
    u8 code = 0;
    KO_TRY(fatHashCode(u4HashAlgId, &code));
    // The card command takes the first piece with a one-byte length, so at most 255 bytes fit and
    // longer data has to go through FatHashUpdate. The host hashes have no such limit.
    if (u4Len > 0xFF)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KO_TRY(CosHashInit(u4SlotId, code, pu1Data, static_cast<u8>(u4Len)));
    return KO_R_OK;
}

u32 FatHashUpdate(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                  u32 *pu4OutLen)
{
    if (OnHost(u4HashAlgId))
        return HostHashStep(u4SlotId, u4HashAlgId, pu1In, u4InLen, pu1Out, pu4OutLen, false);
    u8 code = 0;
    KO_TRY(fatHashCode(u4HashAlgId, &code));
    KO_TRY(CosHashUpdate(u4SlotId, code, pu1In, u4InLen, pu1Out, pu4OutLen));
    return KO_R_OK;
}

u32 FatHashFinal(u32 u4SlotId, u32 u4HashAlgId, const u8 *pu1In, u32 u4InLen, u8 *pu1Out,
                 u32 *pu4OutLen)
{
    if (OnHost(u4HashAlgId))
        return HostHashStep(u4SlotId, u4HashAlgId, pu1In, u4InLen, pu1Out, pu4OutLen, true);
    u8 code = 0;
    KO_TRY(fatHashCode(u4HashAlgId, &code));
    KO_TRY(CosHashFinal(u4SlotId, code, pu1In, u4InLen, pu1Out, pu4OutLen));
    return KO_R_OK;
}

u32 FatTokenGenRand(u32 u4SlotId, u8 *pu1Buf, u32 u4Len)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    // ctx is fetched only for its result: if the slot's context cannot be had, the card is not
    // asked.
    KO_TRY(fatGetContext(u4SlotId, &ctx));
    KO_TRY(KO_CALL_ENTRY(Hooks(), pfnGetChallenge, u4SlotId, 1, pu1Buf, u4Len));
    return KO_R_OK;
}

u32 FatTokenGenTempAsymKey(u32 u4SlotId, u32 u4AlgId, u32 u4ModBits, BlkAsymKeyTag *pblkKey)
{
    BlkFatTokenCtxTag *ctx = nullptr;
    KO_TRY(fatGetContext(u4SlotId, &ctx));
    u8 code = 0x01;
    // For algorithm 1 the size picks the code: 1024 bits gives 0x10, 4096 gives 0x38, and every
    // other size, 2048 included, gives 0x30. Any other algorithm keeps 0x01 and ignores u4ModBits.
    if (u4AlgId == 1)
        code = u4ModBits == 1024 ? 0x10 : u4ModBits == 4096 ? 0x38 : 0x30;
    KO_TRY(CosGenKeyPair(u4SlotId, 0, 0, code, 0, pblkKey));
    return KO_R_OK;
}

} // extern "C"
