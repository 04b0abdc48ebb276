/* Block ciphers: DES, triple DES, AES, SSF33 and SCB2 in ECB, CBC and CBC
 * with PKCS#7 padding. The module buffers partial blocks, pads and carries
 * the IV between updates; whole blocks go to PKLib with the cipher family
 * (DES and AES in the host, SSF33 on the token; SCB2 has no cipher). */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto/mech_block.h"
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "object/obj_object.h"

namespace {

// These values travel in P11BlockWork to the crypt functions and go on to PKLib as its mode
// argument.
constexpr u32 kModeEcb = 0;
constexpr u32 kModeCbc = 2;

/* A buffer that wipes itself: plain text and keys pass through it. */
struct Scratch {
    // Sized once by the constructor and not to be resized: growing a vector moves its bytes and
    // frees the old storage without wiping it.
    std::vector<u8> bytes;
    explicit Scratch(u64 n) : bytes(n) {}
    ~Scratch()
    {
        if (!bytes.empty())
            KoMemSafeClear(bytes.data(), static_cast<u32>(bytes.size()));
    }
    u8 *data() { return bytes.data(); }
};

// ---- Cipher sets ----

CK_RV ModeOf(CK_MECHANISM_TYPE type, const CK_MECHANISM_TYPE (&rows)[3][3], u32 *mode, u32 *pad)
{
    // The column decides the result: 0 is ECB, 1 is CBC and 2 is CBC with padding. CKM_AES_CBC_PAD
    // sits in column 2, so it gives mode 2 and pad 1, while CKM_AES_CBC gives mode 2 and pad 0.
    for (int column = 0; column < 3; ++column) {
        for (CK_MECHANISM_TYPE t : rows[column]) {
            if (t == type) {
                *mode = column == 0 ? kModeEcb : kModeCbc;
                *pad = column == 2;
                return CKR_OK;
            }
        }
    }
    return CKR_MECHANISM_INVALID;
}

/* ECB, CBC and CBC_PAD types per family (0 fills unused places). */
constexpr CK_MECHANISM_TYPE kDesTypes[3][3] = {
    {CKM_DES_ECB, CKM_DES3_ECB, CKM_CDMF_ECB},
    {CKM_DES_CBC, CKM_DES3_CBC, CKM_CDMF_CBC},
    {CKM_DES_CBC_PAD, CKM_DES3_CBC_PAD, CKM_CDMF_CBC_PAD}};
constexpr CK_MECHANISM_TYPE kAesTypes[3][3] = {
    {CKM_AES_ECB, 0, 0}, {CKM_AES_CBC, 0, 0}, {CKM_AES_CBC_PAD, 0, 0}};
// Two mechanism types share the CBC column, and both run as CBC without padding.
constexpr CK_MECHANISM_TYPE kSsf33Types[3][3] = {
    {CKM_SSF33_ECB, 0, 0}, {CKM_SSF33_CBC, CKM_SSF33_CBC_NOPAD, 0}, {CKM_SSF33_CBC_PAD, 0, 0}};
constexpr CK_MECHANISM_TYPE kScb2Types[3][3] = {
    {CKM_SCB2_ECB, 0, 0}, {CKM_SCB2_CBC, 0, 0}, {CKM_SCB2_CBC_PAD, 0, 0}};

CK_RV DesMode(CK_MECHANISM_TYPE t, u32 *m, u32 *p) { return ModeOf(t, kDesTypes, m, p); }
CK_RV AesMode(CK_MECHANISM_TYPE t, u32 *m, u32 *p) { return ModeOf(t, kAesTypes, m, p); }
CK_RV Ssf33Mode(CK_MECHANISM_TYPE t, u32 *m, u32 *p) { return ModeOf(t, kSsf33Types, m, p); }
CK_RV Scb2Mode(CK_MECHANISM_TYPE t, u32 *m, u32 *p) { return ModeOf(t, kScb2Types, m, p); }

u64 Block8(CK_MECHANISM_TYPE) { return 8; }
u64 Block16(CK_MECHANISM_TYPE) { return 16; }

/* The key's CKA_VALUE; a missing value gives length 0 (the cipher then
 * fails below). */
void KeyValue(const AttrList *key, const u8 **value, u64 *length)
{
    if (!mechAttr(key, CKA_VALUE, value, length)) {
        *value = nullptr;
        *length = 0;
    }
}

// The limit is the size of the key array in P11BlockWork and is tested before the copy, so out
// must have room for P11_BLOCK_KEY_MAX bytes.
CK_RV CopyKey(const u8 *value, u64 take, u8 *out, u64 *outLen)
{
    if (take > P11_BLOCK_KEY_MAX)
        return KO_FAIL(CKR_KEY_SIZE_RANGE);
    if (take)
        memcpy(out, value, take);
    *outLen = take;
    return CKR_OK;
}

/* The key's type and its value (null when it has none). */
CK_RV TypeAndValue(const AttrList *key, CK_ULONG *type, const u8 **value, u64 *length)
{
    // A key without a type is an error here, while a key without a value is passed on as null with
    // length 0 for the caller to handle.
    if (!mechAttrUlong(key, CKA_KEY_TYPE, type)) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    KeyValue(key, value, length);
    return CKR_OK;
}

CK_RV DesKey(const AttrList *key, u8 *out, u64 *outLen)
{
    CK_ULONG type = 0;
    const u8 *v;
    u64 n;
    KO_TRY(TypeAndValue(key, &type, &v, &n));
    if (!v) {
        *outLen = 0;
        return CKR_OK;
    }
    // The number of bytes taken follows the key type: 16 for CKK_DES2, 24 for CKK_DES3 and 8
    // otherwise. A longer value is accepted and only its first bytes are used; a shorter one
    // fails.
    const u64 need = type == CKK_DES2 ? 16 : type == CKK_DES3 ? 24 : 8;
    if (n < need) {
        P11_ERROR_NUMBER(4);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    if (type == CKK_DES2) { // K1 K2 K1
        // A two-key triple DES key becomes a three-key one by repeating its first half: bytes 0 to
        // 15 go in as they are, bytes 0 to 7 follow at offset 16, and the cipher sees 24 bytes.
        memcpy(out, v, 16);
        memcpy(out + 16, v, 8);
        *outLen = 24;
        return CKR_OK;
    }
    return CopyKey(v, need, out, outLen);
}

CK_RV AesKey(const AttrList *key, u8 *out, u64 *outLen)
{
    CK_ULONG type = 0;
    const u8 *v;
    u64 n;
    KO_TRY(TypeAndValue(key, &type, &v, &n));
    if (!v) {
        *outLen = 0;
        return CKR_OK;
    }
    // The length must match exactly, because it selects the AES variant; nothing is cut down as it
    // is in DesKey.
    if (type != CKK_AES || (n != 16 && n != 24 && n != 32)) {
        P11_ERROR_NUMBER(4);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    return CopyKey(v, n, out, outLen);
}

// Shared by the families with one fixed key length. The type is compared before the value is
// fetched, so a key of the wrong type fails even when it has no value.
CK_RV VendorKey(const AttrList *key, CK_ULONG wantType, u64 need, u8 *out, u64 *outLen)
{
    CK_ULONG type = 0;
    if (!mechAttrUlong(key, CKA_KEY_TYPE, &type)) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    if (type != wantType) {
        P11_ERROR("1");
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    const u8 *v;
    u64 n;
    KeyValue(key, &v, &n);
    if (!v) {
        *outLen = 0;
        return CKR_OK;
    }
    if (n < need) {
        P11_ERROR_NUMBER(4);
        return KO_FAIL(CKR_KEY_SIZE_RANGE);
    }
    // Passes need and not n, so a longer value is cut to the family's key length.
    return CopyKey(v, need, out, outLen);
}

CK_RV Ssf33Key(const AttrList *k, u8 *o, u64 *n) { return VendorKey(k, CKK_SSF33, 16, o, n); }
CK_RV Scb2Key(const AttrList *k, u8 *o, u64 *n) { return VendorKey(k, CKK_SCB2, 32, o, n); }

/* The consistency rules of a mechanism and its key: key type, parameter
 * length and value length. */
CK_RV CheckKey(const P11CipherOps &ops, const CK_MECHANISM *mechanism, const AttrList *key,
               const CK_ULONG *types, u32 typeCount, const u64 *lengths, u32 lengthCount)
{
    // If the lookup fails, typeOk stays false, so a key without a type is refused in the same way
    // as one of a wrong type.
    CK_ULONG type = 0;
    bool typeOk = false;
    if (mechAttrUlong(key, CKA_KEY_TYPE, &type)) {
        for (u32 i = 0; i < typeCount; ++i)
            typeOk = typeOk || types[i] == type;
    }
    if (!typeOk) {
        P11_ERROR_NUMBER(20);
        return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
    }
    u32 mode = 0, pad = 0;
    KO_TRY(ops.pfnGetMode(mechanism->mechanism, &mode, &pad));
    // ECB takes no parameter, and CBC takes an IV of exactly one block. For CKM_AES_CBC that is 16
    // bytes, for CKM_DES_CBC 8.
    const u64 want = mode == kModeEcb ? 0 : ops.pfnGetBlockSize(mechanism->mechanism);
    if (mechanism->ulParameterLen != want) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    const u8 *v;
    u64 n;
    bool lengthOk = false;
    // Here a missing value fails, unlike in the pfnGetKey functions, and the length has to equal
    // one of the listed ones.
    if (mechAttr(key, CKA_VALUE, &v, &n)) {
        for (u32 i = 0; i < lengthCount; ++i)
            lengthOk = lengthOk || lengths[i] == n;
    }
    if (!lengthOk) {
        P11_ERROR_NUMBER(4);
        return KO_FAIL(CKR_FUNCTION_FAILED);
    }
    return CKR_OK;
}

CK_RV DesCheck(const CK_MECHANISM *m, const AttrList *key)
{
    // kDesTypes gives the mode but does not tell single from triple DES, so the mechanisms are
    // named again here to choose the key types and lengths they accept.
    const CK_MECHANISM_TYPE t = m->mechanism;
    const bool des3 = t == CKM_DES3_ECB || t == CKM_DES3_CBC || t == CKM_DES3_CBC_PAD;
    const bool cdmf = t == CKM_CDMF_ECB || t == CKM_CDMF_CBC || t == CKM_CDMF_CBC_PAD;
    CK_ULONG type = 0;
    // The result can be ignored: CheckKey repeats the lookup and refuses a key without a type. The
    // value read here only picks the expected length.
    mechAttrUlong(key, CKA_KEY_TYPE, &type);
    const CK_ULONG des3Types[] = {CKK_DES2, CKK_DES3};
    const CK_ULONG single[] = {cdmf ? CKK_CDMF : CKK_DES};
    const u64 len8[] = {8}, len16[] = {16}, len24[] = {24};
    // Triple DES accepts two key types, but each with its own length, so just the one that fits
    // the key is passed: 16 for CKK_DES2, otherwise 24.
    if (des3)
        return CheckKey(s_DesCipherOps, m, key, des3Types, 2, type == CKK_DES2 ? len16 : len24, 1);
    return CheckKey(s_DesCipherOps, m, key, single, 1, len8, 1);
}

CK_RV AesCheck(const CK_MECHANISM *m, const AttrList *key)
{
    const CK_ULONG types[] = {CKK_AES};
    const u64 lengths[] = {16, 24, 32};
    return CheckKey(s_AesCipherOps, m, key, types, 1, lengths, 3);
}

CK_RV Ssf33Check(const CK_MECHANISM *m, const AttrList *key)
{
    const CK_ULONG types[] = {CKK_SSF33};
    const u64 lengths[] = {16};
    return CheckKey(s_Ssf33CipherOps, m, key, types, 1, lengths, 1);
}

CK_RV Scb2Check(const CK_MECHANISM *m, const AttrList *key)
{
    const CK_ULONG types[] = {CKK_SCB2};
    const u64 lengths[] = {32};
    return CheckKey(s_Scb2CipherOps, m, key, types, 1, lengths, 1);
}

// The one place where a direction becomes a PKLib call. The families differ in the error for a
// direction other than 0 or 1, which is why the wrappers below pass it in: CKR_GENERAL_ERROR for
// DES and AES, CKR_ARGUMENTS_BAD for SSF33 and SCB2.
CK_RV Crypt(u32 family, u32 directionErr, u64 slot, u32 mode, const u8 *key, u64 keyLen,
            const u8 *iv, u64 ivLen, u8 *out, u64 *outLen, const u8 *in, u64 inLen, u32 direction)
{
    if (direction == 1)
        return PKLib_Encrypt(slot, 0, family, mode, key, keyLen, iv, ivLen, out, outLen, in, inLen);
    if (direction == 0)
        return PKLib_Decrypt(slot, 0, family, mode, key, keyLen, iv, ivLen, out, outLen, in, inLen);
    return KO_FAIL(directionErr);
}

// The wrappers fix the family and the direction error, so that each has the P11BlockCryptFn
// signature that P11CipherOps stores.
CK_RV DesCrypt(u64 s, u32 m, const u8 *k, u64 kl, const u8 *iv, u64 il, u8 *o, u64 *ol,
               const u8 *in, u64 n, u32 d)
{
    return Crypt(PKLIB_FAMILY_DES, CKR_GENERAL_ERROR, s, m, k, kl, iv, il, o, ol, in, n, d);
}
CK_RV AesCrypt(u64 s, u32 m, const u8 *k, u64 kl, const u8 *iv, u64 il, u8 *o, u64 *ol,
               const u8 *in, u64 n, u32 d)
{
    return Crypt(PKLIB_FAMILY_AES, CKR_GENERAL_ERROR, s, m, k, kl, iv, il, o, ol, in, n, d);
}
CK_RV Ssf33Crypt(u64 s, u32 m, const u8 *k, u64 kl, const u8 *iv, u64 il, u8 *o, u64 *ol,
                 const u8 *in, u64 n, u32 d)
{
    return Crypt(PKLIB_FAMILY_SSF33, CKR_ARGUMENTS_BAD, s, m, k, kl, iv, il, o, ol, in, n, d);
}
CK_RV Scb2Crypt(u64 s, u32 m, const u8 *k, u64 kl, const u8 *iv, u64 il, u8 *o, u64 *ol,
                const u8 *in, u64 n, u32 d)
{
    return Crypt(PKLIB_FAMILY_SCB2, CKR_ARGUMENTS_BAD, s, m, k, kl, iv, il, o, ol, in, n, d);
}

// ---- Block helpers ----

u64 Query(CK_ULONG *outLen, u64 length)
{
    *outLen = length;
    return CKR_OK;
}

CK_RV Short(CK_ULONG *outLen, u64 length)
{
    *outLen = length;
    // The needed length goes back with the error, as PKCS#11 asks. The helpers return this before
    // they cipher or hold back a byte, so the caller can repeat the call with the same input and a
    // larger buffer.
    return CKR_BUFFER_TOO_SMALL;
}

/* One call of the cipher over whole blocks. */
CK_RV Run(u64 slot, const P11BlockWork &w, u32 direction, const u8 *in, u64 inLen, u8 *out,
          u64 *produced)
{
    *produced = inLen;
    // Empty input succeeds with nothing produced and does not reach the cipher.
    if (inLen == 0)
        return CKR_OK;
    // Goes in as the room in out and comes back as the length written, so out must hold at least
    // inLen bytes. Callers use the produced length only after CKR_OK.
    u64 n = inLen;
    // ECB has no chaining, so the cipher gets no IV in that mode.
    const u8 *iv = w.mode == kModeCbc ? w.iv : nullptr;
    const CK_RV rv =
        w.crypt(slot, w.mode, w.key, w.keyLen, iv, w.ivLen, out, &n, in, inLen, direction);
    if (rv != CKR_OK)
        return rv;
    *produced = n;
    return CKR_OK;
}

void PadInto(u8 *buffer, u64 length, u64 block)
{
    // The count lies between 1 and block, and each added byte holds it. With a block of 16, 13
    // bytes get three bytes of 03, and 16 bytes get a whole further block of 16s. The buffer must
    // have room for this.
    const u64 n = block - length % block;
    memset(buffer + length, static_cast<int>(n), n);
}

/* The padding length of a decrypted buffer: 0x21 when it cannot be one. */
CK_RV Unpad(const u8 *plain, u64 length, u64 block, u64 *kept)
{
    // The last byte gives the number of bytes to drop: 16 bytes ending in 03 keep 13. The test
    // against length keeps the subtraction below from wrapping around.
    const u64 p = length ? plain[length - 1] : 0;
    if (p > block || p > length)
        return KO_FAIL(CKR_DATA_LEN_RANGE);
    *kept = length - p;
    return CKR_OK;
}

/* pending || the first take bytes of in, one contiguous buffer. */
void Join(const P11BlockWork &w, const u8 *in, u64 take, Scratch &joined)
{
    // The buffer must already hold pendingLen + take bytes; UpdateWhole sizes it so.
    memcpy(joined.data(), w.pending, w.pendingLen);
    if (take)
        memcpy(joined.data() + w.pendingLen, in, take);
}

} // namespace

// The entries follow the field order of P11CipherOps: mode, key, check, block size, cipher. DES is
// the only family with 8-byte blocks.
const P11CipherOps s_DesCipherOps = {DesMode, DesKey, DesCheck, Block8, DesCrypt};
const P11CipherOps s_AesCipherOps = {AesMode, AesKey, AesCheck, Block16, AesCrypt};
const P11CipherOps s_Ssf33CipherOps = {Ssf33Mode, Ssf33Key, Ssf33Check, Block16, Ssf33Crypt};
const P11CipherOps s_Scb2CipherOps = {Scb2Mode, Scb2Key, Scb2Check, Block16, Scb2Crypt};

CK_RV mechGetCipherOps(CK_MECHANISM_TYPE type, const P11CipherOps **ops)
{
    // A mechanism belongs to the first family whose table knows it; the mode and pad found on the
    // way are dropped, and callers ask for them again. A new family has to be added to this list
    // to be found.
    for (const P11CipherOps *set :
         {&s_DesCipherOps, &s_AesCipherOps, &s_Ssf33CipherOps, &s_Scb2CipherOps}) {
        u32 mode, pad;
        if (set->pfnGetMode(type, &mode, &pad) == CKR_OK) {
            *ops = set;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV blkEncrypt(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                 u64 inLen)
{
    if (w.pad) {
        if (w.mode != kModeCbc)
            return KO_FAIL(CKR_MECHANISM_INVALID);
        // Padding adds at least one byte, so an input of whole blocks grows by a full block. With
        // a block of 16, 15 bytes give 16, 16 give 32 and none give 16.
        const u64 total = w.block * (inLen / w.block + 1);
        if (!out)
            return Query(outLen, total);
        if (*outLen < total)
            return Short(outLen, total);
        // The padding has to follow the data directly, and the caller's input is const and has no
        // room for it. The copy is plain text, so it sits in a Scratch that wipes it on every way
        // out.
        Scratch padded(total);
        if (inLen)
            memcpy(padded.data(), in, inLen);
        PadInto(padded.data(), inLen, w.block);
        u64 produced = 0;
        KO_TRY(Run(slot, w, 1, padded.data(), total, out, &produced));
        *outLen = produced;
        return CKR_OK;
    }
    // Without padding there is no way to fill a last partial block, so the input must be whole
    // blocks. This is tested before a length query is answered.
    if (inLen % w.block)
        return KO_FAIL(CKR_DATA_LEN_RANGE);
    if (!out)
        return Query(outLen, inLen);
    if (*outLen < inLen)
        return Short(outLen, inLen);
    u64 produced = 0;
    KO_TRY(Run(slot, w, 1, in, inLen, out, &produced));
    *outLen = produced;
    return CKR_OK;
}

namespace {

/* The update of both directions once the length to put through is known:
 * the output rules, then the held-back bytes and the input's first whole
 * blocks through the cipher; the rest of the input is held back. In CBC the
 * last ciphertext block chains into the next call. */
CK_RV UpdateWhole(u64 slot, P11BlockWork &w, u32 encrypt, u64 whole, u8 *out, CK_ULONG *outLen,
                  const u8 *in, u64 inLen)
{
    // Both the query and the short-buffer answer come before any change to the work record, so the
    // same input can be sent again.
    if (!out)
        return Query(outLen, whole);
    if (*outLen < whole)
        return Short(outLen, whole);
    // There is less than a block in hand, so the input is only added to the pending bytes. Their
    // sum stays below one block and fits the array.
    if (whole == 0) {
        memcpy(w.pending + w.pendingLen, in, inLen);
        w.pendingLen += inLen;
        *outLen = 0;
        return CKR_OK;
    }
    // The part of the input that completes the whole blocks. With 5 bytes pending, 30 coming in
    // and a block of 16, the total is 35 and whole is 32, so 27 bytes are taken and 3 held back.
    // It cannot go below zero: whole is at least one block here, and no more than one block is
    // ever pending.
    const u64 take = whole - w.pendingLen;
    // Joining is needed only when bytes were held back; otherwise the cipher reads the caller's
    // input directly and this buffer stays empty.
    Scratch joined(w.pendingLen ? whole : 0);
    const u8 *src = in;
    if (w.pendingLen) {
        Join(w, in, take, joined);
        src = joined.data();
    }
    u64 produced = 0;
    KO_TRY(Run(slot, w, encrypt, src, whole, out, &produced));
    // Chaining needs the ciphertext, which is the output when encrypting and the input when
    // decrypting.
    const u8 *cipher = encrypt ? out : src;
    const u64 cipherLen = encrypt ? produced : whole;
    if (w.mode == kModeCbc && cipherLen >= w.block && w.ivLen >= w.block)
        memcpy(w.iv, cipher + cipherLen - w.block, w.block);
    // The old pending bytes have been through the cipher by now, so they can be overwritten. What
    // is left is under one block, or exactly one when a padded decryption keeps its last block.
    w.pendingLen = inLen - take;
    memcpy(w.pending, in + take, w.pendingLen);
    *outLen = produced;
    return CKR_OK;
}

} // namespace

CK_RV blkEncryptUpdate(u64 slot, P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                       u64 inLen)
{
    const u64 total = w.pendingLen + inLen;
    // Rounds down to whole blocks: 10 bytes pending and 10 new ones with a block of 16 give 16 to
    // encrypt and 4 to keep. Padded encryption needs nothing more, as blkEncryptFinal adds the
    // padding.
    const u64 whole = total - total % w.block;
    return UpdateWhole(slot, w, 1, whole, out, outLen, in, inLen);
}

CK_RV blkEncryptFinal(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen)
{
    if (!w.pad) {
        // Without padding, bytes still pending mean the whole message was not a multiple of the
        // block.
        if (w.pendingLen)
            return KO_FAIL(CKR_DATA_LEN_RANGE);
        *outLen = 0;
        return CKR_OK;
    }
    // The final output of a padded encryption is always one block, since the updates leave less
    // than a block pending.
    if (!out)
        return Query(outLen, w.block);
    if (*outLen < w.block)
        return Short(outLen, w.block);
    u8 last[P11_BLOCK_MAX];
    memcpy(last, w.pending, w.pendingLen);
    // Fills the buffer up to exactly one block. With nothing pending, the block is padding alone.
    PadInto(last, w.pendingLen, w.block);
    u64 produced = 0;
    const CK_RV rv = Run(slot, w, 1, last, w.block, out, &produced);
    // Wiped before rv is looked at, so the plain text is gone on failure as well.
    KoMemSafeClear(last, sizeof last);
    if (rv != CKR_OK)
        return rv;
    *outLen = produced;
    return CKR_OK;
}

CK_RV blkDecrypt(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                 u64 inLen)
{
    if (inLen % w.block)
        return KO_FAIL(CKR_ENCRYPTED_DATA_LEN_RANGE);
    if (w.pad && w.mode != kModeCbc)
        return KO_FAIL(CKR_MECHANISM_INVALID);
    // With padding this length is an upper bound: the true one is known only after decryption. The
    // buffer must be that large even if the plain text turns out shorter.
    if (!out)
        return Query(outLen, inLen);
    if (*outLen < inLen)
        return Short(outLen, inLen);
    if (!w.pad) {
        u64 produced = 0;
        KO_TRY(Run(slot, w, 0, in, inLen, out, &produced));
        *outLen = produced;
        return CKR_OK;
    }
    // Decrypts into a separate buffer, so the padding bytes do not reach the caller, and out stays
    // untouched when the cipher or the padding check fails.
    Scratch plain(inLen);
    u64 produced = 0, kept = 0;
    KO_TRY(Run(slot, w, 0, in, inLen, plain.data(), &produced));
    KO_TRY(Unpad(plain.data(), produced, w.block, &kept));
    if (kept)
        memcpy(out, plain.data(), kept);
    *outLen = kept;
    return CKR_OK;
}

CK_RV blkDecryptUpdate(u64 slot, P11BlockWork &w, u8 *out, CK_ULONG *outLen, const u8 *in,
                       u64 inLen)
{
    const u64 total = w.pendingLen + inLen;
    const u64 rest = total % w.block;
    u64 keep = rest;
    if (w.pad) {
        // Up to one full block is held back, since it may be the last one and hold the padding.
        // The pending bytes can therefore reach a whole block here, which does not happen when
        // encrypting.
        if (total <= w.block) {
            if (out) { // a length query records nothing
                memcpy(w.pending + w.pendingLen, in, inLen);
                w.pendingLen += inLen;
            }
            *outLen = 0;
            return CKR_OK;
        }
        // With a block of 16, a total of 32 releases 16 and keeps 16. A total of 35 releases 32
        // and keeps 3, because a partial block shows that more ciphertext has to follow.
        if (rest == 0) // the last block may hold the padding
            keep = w.block;
    }
    const u64 whole = total - keep;
    return UpdateWhole(slot, w, 0, whole, out, outLen, in, inLen);
}

CK_RV blkDecryptFinal(u64 slot, const P11BlockWork &w, u8 *out, CK_ULONG *outLen)
{
    if (!w.pad) {
        if (w.pendingLen)
            return KO_FAIL(CKR_DATA_LEN_RANGE);
        *outLen = 0;
        return CKR_OK;
    }
    // blkDecryptUpdate keeps the last block back, so a complete message leaves exactly one here.
    // Anything else means the ciphertext was empty or did not end on a block boundary.
    if (w.pendingLen != w.block)
        return KO_FAIL(CKR_ENCRYPTED_DATA_LEN_RANGE);
    // Answers a whole block, although the plain text may be shorter once the padding is off.
    if (!out)
        return Query(outLen, w.block);
    if (*outLen < w.block)
        return Short(outLen, w.block);
    u8 plain[P11_BLOCK_MAX];
    u64 produced = 0, kept = 0;
    CK_RV rv = Run(slot, w, 0, w.pending, w.block, plain, &produced);
    if (rv == CKR_OK)
        rv = Unpad(plain, produced, w.block, &kept);
    if (rv == CKR_OK) {
        // Copies only the bytes before the padding; out and its length are left alone when the
        // cipher or the padding check fails.
        memcpy(out, plain, kept);
        *outLen = kept;
    }
    KoMemSafeClear(plain, sizeof plain);
    return rv;
}

// Copies all that a call needs out of the key and the context, so the helpers never touch the
// context. The record may hold key bytes even when this fails, so the caller wipes it in every
// case.
CK_RV mechBuildCipherWork(const P11OpCall &call, P11BlockWork *w)
{
    // Makes the lengths 0 from the start; ivLen stays so when there is no parameter or it does not
    // fit.
    memset(w, 0, sizeof *w);
    const P11CipherOps *ops = nullptr;
    KO_TRY(mechGetCipherOps(call.mechanism, &ops));
    u32 mode = 0, pad = 0;
    KO_TRY(ops->pfnGetMode(call.mechanism, &mode, &pad));
    w->crypt = ops->pfnCrypt;
    w->block = ops->pfnGetBlockSize(call.mechanism);
    w->mode = mode;
    w->pad = pad;
    KO_TRY(ops->pfnGetKey(call.key, w->key, &w->keyLen));
    const P11CipherContext *ctx = call.Cipher();
    if (ctx->param && ctx->paramLen <= sizeof w->iv) {
        memcpy(w->iv, ctx->param, ctx->paramLen);
        w->ivLen = ctx->paramLen;
    }
    // Guards the copy below, as the pending array has a fixed size.
    if (ctx->pendingLen > sizeof w->pending)
        return KO_FAIL(CKR_GENERAL_ERROR);
    memcpy(w->pending, ctx->pending, ctx->pendingLen);
    w->pendingLen = ctx->pendingLen;
    return CKR_OK;
}

void mechWipeCipherWork(P11BlockWork *w) { KoMemSafeClear(w, sizeof *w); }

namespace {

/* Builds the work record, runs one helper and, after an update, carries the
 * IV and the pending bytes back into the context. */
template <typename Helper>
CK_RV Step(const P11OpCall &call, bool update, Helper helper)
{
    // The helper works on this copy, and the context is written only after an update that
    // succeeded. A failed or too short call thus leaves the context as it was, and it can be
    // repeated.
    P11BlockWork w;
    CK_RV rv = mechBuildCipherWork(call, &w);
    if (rv == CKR_OK)
        rv = helper(w);
    if (rv == CKR_OK && update) {
        P11CipherContext *ctx = call.Cipher();
        // Only CBC has something to carry. The IV goes back into the context's parameter copy,
        // where the next mechBuildCipherWork picks it up.
        if (w.mode == kModeCbc && ctx->param && ctx->paramLen >= w.block && w.ivLen >= w.block)
            memcpy(ctx->param, w.iv, w.block);
        memcpy(ctx->pending, w.pending, w.pendingLen);
        ctx->pendingLen = w.pendingLen;
    }
    // Reached on every path, since the record holds the key and pending data.
    mechWipeCipherWork(&w);
    return rv;
}

CK_RV CipherInit(const P11OpCall &call, const CK_MECHANISM *mechanism)
{
    // A CBC IV must hold a whole block: it is carried from one update to
    // the next in the parameter copy.
    const P11CipherOps *ops = nullptr;
    u32 mode = 0, pad = 0;
    // Looks only at CBC mechanisms that bring a parameter: 8 bytes for CKM_AES_CBC are refused, 16
    // accepted. A mechanism no family knows passes here and fails later in mechBuildCipherWork.
    if (mechGetCipherOps(mechanism->mechanism, &ops) == CKR_OK &&
        ops->pfnGetMode(mechanism->mechanism, &mode, &pad) == CKR_OK && mode == kModeCbc &&
        mechanism->ulParameterLen &&
        (!mechanism->pParameter ||
         mechanism->ulParameterLen < ops->pfnGetBlockSize(mechanism->mechanism))) {
        P11_ERROR_NUMBER(29);
        return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
    }
    return CKR_OK;
}

// A single-part call neither chains nor holds back, so the context is not written.
CK_RV MechCipherEncrypt(const P11OpCall &c, const P11OpData &d)
{
    return Step(c, false, [&](P11BlockWork &w) {
        return blkEncrypt(c.slot, w, d.out, d.outLen, d.in, d.inLen);
    });
}
CK_RV MechCipherEncryptUpdate(const P11OpCall &c, const P11OpData &d)
{
    // A null output is a length query, so nothing is carried back to the context then.
    return Step(c, d.out != nullptr, [&](P11BlockWork &w) {
        return blkEncryptUpdate(c.slot, w, d.out, d.outLen, d.in, d.inLen);
    });
}
CK_RV MechCipherEncryptFinal(const P11OpCall &c, const P11OpData &d)
{
    return Step(c, false,
                [&](P11BlockWork &w) { return blkEncryptFinal(c.slot, w, d.out, d.outLen); });
}
CK_RV MechCipherDecrypt(const P11OpCall &c, const P11OpData &d)
{
    return Step(c, false, [&](P11BlockWork &w) {
        return blkDecrypt(c.slot, w, d.out, d.outLen, d.in, d.inLen);
    });
}
// Carries back in every case. With a null output blkDecryptUpdate leaves the record unchanged, so
// the context is only rewritten with the bytes it already held.
CK_RV MechCipherDecryptUpdate(const P11OpCall &c, const P11OpData &d)
{
    // A padded decryption records short input even for a length query.
    return Step(c, true, [&](P11BlockWork &w) {
        return blkDecryptUpdate(c.slot, w, d.out, d.outLen, d.in, d.inLen);
    });
}
CK_RV MechCipherDecryptFinal(const P11OpCall &c, const P11OpData &d)
{
    return Step(c, false,
                [&](P11BlockWork &w) { return blkDecryptFinal(c.slot, w, d.out, d.outLen); });
}

} // namespace

// Entries are matched to keyAlgFuncPtr by position, so their order must follow that type. The
// block ciphers fill the init, encrypt and decrypt places and leave the rest null.
const keyAlgFuncPtr s_CipherMechOps = {
    0x0F,
    CipherInit,
    MechCipherEncrypt,
    MechCipherEncryptUpdate,
    MechCipherEncryptFinal,
    MechCipherDecrypt,
    MechCipherDecryptUpdate,
    MechCipherDecryptFinal,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// True only for a session key with a DES or AES mechanism. The lookup must come before the
// comparison, because it is what sets ops; SSF33 and SCB2 give false even for a session key.
bool mechRunsInHost(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
{
    const P11CipherOps *ops = nullptr;
    return P11_IS_SESSION_OBJECT(key) && mechGetCipherOps(type, &ops) == CKR_OK &&
           (ops == &s_DesCipherOps || ops == &s_AesCipherOps);
}
