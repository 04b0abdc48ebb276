/* AES (FIPS 197) ECB/CBC over libcrypto's EVP ciphers, which use the CPU's
 * AES instructions. The ciphers are fetched once; each thread reuses one
 * cipher context, which is cleared after every call so no key schedule
 * stays behind. */
#include <openssl/evp.h>

#include "aes_evp.h"
#include "aes_ni.h"
#include "ko/cipher.h"

namespace {

EVP_CIPHER *FetchOnce(int index)
{
    static const char *const kNames[6] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB",
                                          "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
    struct Ciphers {
        EVP_CIPHER *c[6];
        Ciphers()
        {
            for (int i = 0; i < 6; i++)
                c[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr);
        }
    };
    static const Ciphers ciphers;
    return ciphers.c[index];
}

struct ThreadCtx {
    EVP_CIPHER_CTX *ctx = nullptr;
    ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX *ContextOfThread()
{
    static thread_local ThreadCtx holder;
    if (holder.ctx == nullptr)
        holder.ctx = EVP_CIPHER_CTX_new();
    return holder.ctx;
}

} // namespace

namespace ko {
namespace aes {

const EVP_CIPHER *Cipher(u32 keyLen, bool cbc)
{
    if (keyLen != 16 && keyLen != 24 && keyLen != 32)
        return nullptr;
    return FetchOnce((int)(keyLen - 16) / 8 + (cbc ? 3 : 0));
}

} // namespace aes
} // namespace ko

extern "C" u32 mrAesEncDec(const u8 *key, u32 code, const u8 *iv, const u8 *in, u32 length, u8 *out,
                           u64 *outLength, u32 cbc, u32 decrypt)
{
    if (key == nullptr || in == nullptr || out == nullptr || length % 16 != 0)
        return 0;
    if (code < 5 || code > 7)
        return 0;
    // Short messages with 128- and 256-bit keys on the AES instructions
    // directly: their cost was mostly making and freeing the EVP state.
    // Longer ones go to EVP, whose code interleaves blocks.
    constexpr u32 kShortMessage = 512;
    if (length <= kShortMessage && code != 6 &&
        ko::aes::NiCrypt(key, code == 5 ? 16 : 32, iv, in, length, out, cbc != 0, decrypt != 0)) {
        if (outLength)
            *outLength = length;
        return 1;
    }
    EVP_CIPHER *cipher = FetchOnce((int)(code - 5) + (cbc ? 3 : 0));
    EVP_CIPHER_CTX *ctx = ContextOfThread();
    if (cipher == nullptr || ctx == nullptr)
        return 0;
    static const u8 kZeroIv[16] = {0};
    u32 ok = EVP_CipherInit_ex2(ctx, cipher, key, cbc ? (iv ? iv : kZeroIv) : nullptr,
                                decrypt ? 0 : 1, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    /* EVP counts in int: hand over at most 1 GiB at a time. */
    for (u32 off = 0; ok && off < length;) {
        int piece = (int)(length - off < (1u << 30) ? length - off : (1u << 30));
        int produced = 0;
        ok = EVP_CipherUpdate(ctx, out + off, &produced, in + off, piece) == 1 && produced == piece;
        off += (u32)piece;
    }
    EVP_CIPHER_CTX_reset(ctx);
    if (ok && outLength)
        *outLength = length;
    return ok;
}
