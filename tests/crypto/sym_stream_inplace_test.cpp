// Streaming cipher with whole blocks run straight between the caller's
// buffers: pieces larger than a block after a partial one, and pieces
// processed in place (output over input), against libcrypto's EVP.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "ko/cipher.h"

namespace {

using namespace crypto_test;

/* Runs msg through a stream in the given piece sizes (cycled); in place
 * when asked: each piece sits at the start of the buffer it is written to. */
Bytes RunStream(u32 id, const Bytes &key, const Bytes &iv, u32 mode, u32 pad, u32 encrypt,
                const Bytes &msg, const std::vector<u32> &pieces, bool inPlace)
{
    u32 block = 0;
    KoSymmGetInfo(id, &block, nullptr);
    BlkSymmCipherCtxTag *ctx = nullptr;
    EXPECT_EQ(KoSymmCipherInit(0, id, block, key.data(), (u32)key.size(),
                               iv.empty() ? nullptr : iv.data(), (u32)iv.size(), mode, pad, &ctx),
              0u);
    Bytes result;
    size_t k = 0;
    for (size_t off = 0; off < msg.size(); k++) {
        const u32 n = std::min<u32>(pieces[k % pieces.size()], (u32)(msg.size() - off));
        Bytes buf(n + block), separate(n + block);
        std::copy(msg.begin() + off, msg.begin() + off + n, buf.begin());
        u8 *out = inPlace ? buf.data() : separate.data();
        u32 got = (u32)buf.size();
        EXPECT_EQ(KoSymmCipherUpdate(ctx, encrypt, out, &got, buf.data(), n), 0u);
        result.insert(result.end(), out, out + got);
        off += n;
    }
    Bytes last(block);
    u32 got = block;
    EXPECT_EQ(KoSymmCipherFinal(ctx, encrypt, last.data(), &got), 0u);
    result.insert(result.end(), last.begin(), last.begin() + got);
    KoSymmCipherRelease(ctx);
    return result;
}

TEST(SymmStream, LargeOddPiecesAndInPlaceAgreeWithLibcrypto)
{
    struct Case {
        u32 id;
        const char *ecb, *cbc;
    } cases[] = {{KO_SYMM_AES128, "AES-128-ECB", "AES-128-CBC"},
                 {KO_SYMM_SM4, "SM4-ECB", "SM4-CBC"},
                 {KO_SYMM_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC"}};
    /* A partial block first, then pieces spanning many blocks from it. */
    const std::vector<std::vector<u32>> splits = {{5, 251, 1, 1000, 77}, {16, 32, 3}, {1}};
    for (const Case &c : cases) {
        u32 block = 0, keyLen = 0;
        KoSymmGetInfo(c.id, &block, &keyLen);
        for (u32 mode : {KO_SYMM_MODE_ECB, KO_SYMM_MODE_CBC}) {
            for (u32 pad : {0u, 1u}) {
                Bytes key = RandomBytes(keyLen, 3), iv = mode ? RandomBytes(block, 4) : Bytes();
                Bytes msg = RandomBytes(pad ? 2053 : block * 257, 5);
                Bytes expect = Evp(mode ? c.cbc : c.ecb, true, pad, key, iv, msg);
                for (size_t s = 0; s < splits.size(); s++) {
                    for (bool inPlace : {false, true}) {
                        SCOPED_TRACE(std::to_string(c.id) + " mode " + std::to_string(mode) +
                                     " pad " + std::to_string(pad) + " split " + std::to_string(s) +
                                     (inPlace ? " in place" : ""));
                        EXPECT_EQ(RunStream(c.id, key, iv, mode, pad, 1, msg, splits[s], inPlace),
                                  expect);
                        EXPECT_EQ(
                            RunStream(c.id, key, iv, mode, pad, 0, expect, splits[s], inPlace),
                            msg);
                    }
                }
            }
        }
    }
}

} // namespace
