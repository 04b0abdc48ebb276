/* One-shot symmetric encryption and decryption by algorithm id (ECB and CBC
 * over whole blocks, no padding), the ISO/IEC 9797-1 CBC MAC, outside
 * SSF33/SM1 implementations, and the PKCS#5 padding primitives. */
#include <stddef.h>
#include <string.h>

#include "common/bytes.h"
#include "ko/cipher.h"
#include "ko/out_buffer.h"
#include "ko/runtime.h"
#include "ko/wipe.h"

// These checks hold only with 8-byte pointers: id and flags fill the first 8 bytes and the
// callback the other 8, so a 32-bit build stops here.
static_assert(sizeof(BlkSymmExtImplTag) == 16, "id, flags, callback");
static_assert(offsetof(BlkSymmExtImplTag, m_u4Flags) == 4, "flags at 4");
static_assert(offsetof(BlkSymmExtImplTag, m_pfnCipher) == 8, "callback at 8");
static_assert(sizeof(BlkRc4StateTag) == 1032, "x, y and 256 words");

namespace {

// The AES and DES values are passed on to mrAesEncDec and mrDesEncDec to select the key size, so
// renumbering them affects those functions too. Zero is also what _CheckAlgId stores for an
// unknown id, so its return value has to be tested, not the code.
enum CipherCode : u32 {
    kByIdOnly = 0, /* SSF33, SM1, RC4-40 and RC2 are dispatched by id */
    kDes = 1,
    kDes3Two = 2,
    kDes3Three = 3,
    kSm4 = 4,
    kAes128 = 5,
    kAes192 = 6,
    kAes256 = 7,
    kRc4 = 8,
};

// Block and key sizes are in bytes. A block of 1 marks a stream cipher, which lets any length pass
// the whole-block test.
struct SymmInfo {
    u32 id;
    CipherCode code;
    u32 block;
    u32 key;
};

const SymmInfo kCiphers[] = {
    {KO_SYMM_DES, kDes, 8, 8},
    {KO_SYMM_3DES_2KEY, kDes3Two, 8, 16},
    {KO_SYMM_3DES_3KEY, kDes3Three, 8, 24},
    {KO_SYMM_AES128, kAes128, 16, 16},
    {KO_SYMM_AES192, kAes192, 16, 24},
    {KO_SYMM_AES256, kAes256, 16, 32},
    {KO_SYMM_SSF33, kByIdOnly, 16, 16},
    {KO_SYMM_SM1, kByIdOnly, 16, 16},
    {KO_SYMM_SM4, kSm4, 16, 16},
    {KO_SYMM_RC4, kRc4, 1, 16},
    {KO_SYMM_RC4_40, kByIdOnly, 1, 5},
    {KO_SYMM_RC2_128, kByIdOnly, 8, 16},
    {KO_SYMM_RC2_64, kByIdOnly, 8, 8},
    {KO_SYMM_RC2_40, kByIdOnly, 8, 5},
};

/* Registered outside implementations; registration is meant to happen once,
 * before the first SSF33 or SM1 operation. */
BlkSymmExtImplTag g_extImpl[2] = {{KO_SYMM_SSF33, 0, nullptr}, {KO_SYMM_SM1, 0, nullptr}};

BlkSymmExtImplTag *ExtSlot(u32 id)
{
    if (id == KO_SYMM_SSF33)
        return &g_extImpl[0];
    if (id == KO_SYMM_SM1)
        return &g_extImpl[1];
    return nullptr;
}

} // namespace

// Each output pointer may be null when the caller has no use for that value. An unknown id zeroes
// the outputs, so test the result before dividing by the block size.
static u32 _CheckAlgId(u32 algId, u32 *code, u32 *blockSize, u32 *keySize)
{
    for (const SymmInfo &c : kCiphers) {
        if (c.id == algId) {
            if (code)
                *code = c.code;
            if (blockSize)
                *blockSize = c.block;
            if (keySize)
                *keySize = c.key;
            return KO_R_OK;
        }
    }
    if (code)
        *code = 0;
    if (blockSize)
        *blockSize = 0;
    if (keySize)
        *keySize = 0;
    return KO_R_INVALID_ARG;
}

static u32 Rc2Run(u32 algId, u32 keySize, const u8 *key, const u8 *iv, bool cbc, bool decrypt,
                  const u8 *in, u32 length, u8 *out, u32 *ioLength)
{
    u32 xkey[64];
    u32 rc = KoRC2SetKey(key, (i32)keySize, xkey);
    if (rc == KO_R_OK && out != in)
        rc = KoGetReturnData(in, length, out, ioLength);
    if (rc == KO_R_OK) {
        if (cbc)
            rc = decrypt ? KoRC2DecCbc(xkey, in, length, iv, out)
                         : KoRC2EncCbc(xkey, in, length, iv, out);
        else
            rc = decrypt ? KoRC2DecEcb(xkey, in, length, out) : KoRC2EncEcb(xkey, in, length, out);
    }
    // Reached on success and failure alike, because the steps above record their result in rc
    // instead of returning early. Keep it that way, or the expanded key stays on the stack.
    ko::Wipe(xkey, sizeof xkey);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

// Checks run from the id to the arguments, the length and the output room, and only then is a
// cipher chosen. A size query therefore ends before any key is used.
static u32 _KoSymmEncDec(u32 algId, const u8 *key, const u8 *iv, u32 cbc, u32 decrypt, const u8 *in,
                         u32 length, u8 *out, u32 *ioLength)
{
    u32 code = 0, block = 0, keySize = 0;
    if (_CheckAlgId(algId, &code, &block, &keySize) != KO_R_OK)
        return KO_R_INVALID_ARG;
    // Neither out nor iv is tested here: out is left to the room check below, and RC4 requires iv
    // to be null.
    if (key == nullptr || in == nullptr || ioLength == nullptr || length == 0)
        return KO_R_INVALID_ARG;
    // With AES, 20 bytes leave 20 % 16 = 4 and are refused; with RC4, 20 % 1 = 0 passes.
    if (length % block != 0)
        return KO_R_TOO_SMALL;
    {
        u32 room;
        // Despite its name, room holds a return code, not a size, and it can be success when the
        // caller only asked for the length.
        if (!ko::OutBuffer(out, ioLength).Room(length, &room))
            return room;
    }

    if (BlkSymmExtImplTag *ext = ExtSlot(algId)) {
        // An implementation registered without the CBC flag still serves ECB calls.
        if (ext->m_pfnCipher == nullptr || (cbc && !(ext->m_u4Flags & KO_SYMM_EXT_CBC)))
            return KO_FAIL(KO_R_UNSUPPORTED);
        // The callback's direction flag is the reverse of ours: 1 means encrypt. It gets ioLength
        // itself, and its result is returned unchanged.
        return ext->m_pfnCipher(algId, cbc, decrypt ? 0 : 1, key, iv, in, length, out, ioLength);
    }
    if (algId == KO_SYMM_RC4) {
        /* A stream cipher has no chaining: an IV is a caller error. */
        if (iv != nullptr)
            return 0xFFFFFFFFu;
        // RC4 runs in place on the output, so the input has to be copied there first. The
        // direction is ignored, since both are the same XOR with the keystream.
        if (out != in) {
            u32 rc = KoGetReturnData(in, length, out, ioLength);
            if (rc != KO_R_OK)
                return rc;
        }
        BlkRc4StateTag state;
        KoRc4Setup(&state, key, 16);
        KoRc4Crypt(&state, out, length);
        ko::Wipe(&state, sizeof state);
        *ioLength = length;
        return KO_R_OK;
    }
    if (algId == KO_SYMM_RC2_128 || algId == KO_SYMM_RC2_64 || algId == KO_SYMM_RC2_40) {
        u32 rc = Rc2Run(algId, keySize, key, iv, cbc != 0, decrypt != 0, in, length, out, ioLength);
        if (rc == KO_R_OK)
            *ioLength = length;
        return rc;
    }

    u64 produced = 0;
    // These engines return nonzero for success, unlike the KO_R_ codes used elsewhere here.
    u32 ok;
    switch (code) {
    case kSm4:
        ok = mrSM4EncDec(key, iv, in, length, out, &produced, cbc, decrypt);
        break;
    case kAes128:
    case kAes192:
    case kAes256:
        ok = mrAesEncDec(key, code, iv, in, length, out, &produced, cbc, decrypt);
        break;
    case kDes:
    case kDes3Two:
    case kDes3Three:
        ok = mrDesEncDec(key, code, iv, in, length, out, &produced, cbc, decrypt);
        break;
    default:
        return KO_R_INVALID_ARG; /* RC4 with a 5-byte key has no implementation */
    }
    if (!ok)
        return KO_FAIL(KO_R_BAD_DATA);
    *ioLength = (u32)produced;
    return KO_R_OK;
}

extern "C" {

u32 KoSymmEncEcb(u32 algId, const u8 *key, const u8 *in, u32 length, u8 *out, u32 *ioLength)
{
    return _KoSymmEncDec(algId, key, nullptr, 0, 0, in, length, out, ioLength);
}

u32 KoSymmDecEcb(u32 algId, const u8 *key, const u8 *in, u32 length, u8 *out, u32 *ioLength)
{
    return _KoSymmEncDec(algId, key, nullptr, 0, 1, in, length, out, ioLength);
}

u32 KoSymmEncCbc(u32 algId, const u8 *key, const u8 *iv, const u8 *in, u32 length, u8 *out,
                 u32 *ioLength)
{
    return _KoSymmEncDec(algId, key, iv, 1, 0, in, length, out, ioLength);
}

u32 KoSymmDecCbc(u32 algId, const u8 *key, const u8 *iv, const u8 *in, u32 length, u8 *out,
                 u32 *ioLength)
{
    return _KoSymmEncDec(algId, key, iv, 1, 1, in, length, out, ioLength);
}

u32 KoSymmGetInfo(u32 algId, u32 *blockSize, u32 *keySize)
{
    return _CheckAlgId(algId, nullptr, blockSize, keySize);
}

// A later call replaces the earlier registration. A null callback clears it, and operations with
// that id then return KO_R_UNSUPPORTED.
u32 KoSymmSetExternImpl(u32 algId, u32 flags, PFN_KoSymmExtCipher callback)
{
    BlkSymmExtImplTag *slot = ExtSlot(algId);
    if (slot == nullptr)
        return KO_R_INVALID_ARG;
    slot->m_u4AlgId = algId;
    slot->m_u4Flags = flags;
    slot->m_pfnCipher = callback;
    return KO_R_OK;
}

/* ISO/IEC 9797-1 padding method 2. Id 0x2 chains with single DES under K1 and
 * ends with one two-key triple-DES encryption (MAC algorithm 3); every other
 * block cipher chains and ends with itself (MAC algorithm 1). The unit is the
 * cipher's block. */
u32 KoSymmMac(u32 algId, const u8 *key, const u8 *iv, const u8 *data, u32 length, u8 *out,
              u32 *ioLength)
{
    u32 code = 0, unit = 0;
    if (_CheckAlgId(algId, &code, &unit, nullptr) != KO_R_OK)
        return KO_R_INVALID_ARG;
    if (key == nullptr || iv == nullptr || data == nullptr || out == nullptr ||
        ioLength == nullptr || length == 0)
        return KO_R_INVALID_ARG;
    // The MAC is the first 4 bytes of the final block, whatever the cipher.
    if (*ioLength < 4) {
        *ioLength = 4;
        return KO_R_BUFFER_TOO_SMALL;
    }
    /* A stream cipher has no blocks to chain. */
    if (algId == KO_SYMM_RC4 || algId == KO_SYMM_RC4_40)
        return KO_R_INVALID_ARG;

    void *work = nullptr;
    /* length + 16 must not wrap into a small buffer. */
    if (length > 0xFFFFFFFFu - 16 || KoMemAlloc(&work, nullptr, length + 16) != KO_R_OK ||
        work == nullptr)
        return KO_FAIL(KO_R_NO_MEMORY);
    u8 *buf = static_cast<u8 *>(work);
    // Single DES takes the first 8 bytes of the 16-byte key, which are K1.
    const u32 chainId = algId == KO_SYMM_3DES_2KEY ? KO_SYMM_DES : algId;
    u8 h[16];
    memcpy(h, iv, unit);
    // With 20 bytes and a unit of 8, r is 4: 16 bytes are chained, then the last 4 are XORed into
    // h[0..3] and 0x80 into h[4]. With 16 bytes r is 0, and a block of padding alone follows.
    const u32 r = length % unit;
    u32 rc = KO_R_OK;
    if (length - r > 0) {
        u32 n = length - r + 16;
        // An outside SSF33 or SM1 implementation needs the CBC flag here, once the data holds a
        // full block.
        rc = KoSymmEncCbc(chainId, key, h, data, length - r, buf, &n);
        if (rc == KO_R_OK)
            memcpy(h, buf + (length - r) - unit, unit);
    }
    if (rc == KO_R_OK) {
        for (u32 i = 0; i < r; i++)
            h[i] ^= data[length - r + i];
        // The zero bytes of the padding need no step, as XOR with zero leaves h unchanged. r is
        // below unit, so the index stays inside the block.
        h[r] ^= 0x80;
        u32 n = unit;
        // h already holds chaining value XOR last block, so one ECB encryption completes the CBC
        // step. Using algId, not chainId, makes it triple DES for the two-key id.
        rc = KoSymmEncEcb(algId, key, h, unit, h, &n);
    }
    if (rc == KO_R_OK)
        rc = KoGetReturnData(h, 4, out, ioLength);
    ko::Wipe(h, sizeof h);
    KoMemFree(&work);
    if (rc != KO_R_OK)
        return KO_FAIL(rc);
    return KO_R_OK;
}

// The caller must leave up to blockSize bytes free after the data. For a block of 16, 13 bytes
// gain three bytes of 3, and 16 bytes gain a whole block of 16s. Returns 1 or 0, not a KO_R_ code.
u32 mrAddPkcs5Padding(u8 *buffer, u32 length, u32 blockSize, u64 *outLength)
{
    if (buffer == nullptr || blockSize == 0)
        return 0;
    const u32 n = blockSize - length % blockSize;
    memset(buffer + length, (int)(n & 0xFF), n);
    if (outLength)
        *outLength = (u64)length + n;
    return 1;
}

/* Accepts only well-formed padding: 1..blockSize bytes, all of value n. */
u32 mrRemovePkcs5Padding(const u8 *data, u32 length, u32 blockSize, u64 *outLength)
{
    if (data == nullptr || blockSize == 0 || length == 0 || length % blockSize != 0)
        return 0;
    const u32 n = data[length - 1];
    if (n == 0 || n > blockSize)
        return 0;
    // The start cannot wrap below zero: n is at most blockSize, and length is a nonzero multiple
    // of it.
    for (u32 i = length - n; i < length; i++)
        if (data[i] != n)
            return 0;
    // The data stays as it is; only the shorter length is reported, which is 0 for a single block
    // of pure padding.
    if (outLength)
        *outLength = length - n;
    return 1;
}

} // extern "C"
