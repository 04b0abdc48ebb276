// Streaming cipher context: piecewise ECB/CBC with and without PKCS#5 padding
// against libcrypto's EVP, the documented piece-by-piece output sizes, and the
// refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "ko/cipher.h"

namespace {

using namespace crypto_test;

// Feeds messages to a streaming cipher context in pieces and checks that the joined output matches
// libcrypto's EVP. Stream owns one context for its lifetime; a test calls Update for the pieces
// and Final at the end, and appends what they return. The direction goes with each call and not
// with the context, so the tests keep a separate Stream for each direction of a piecewise run.
// Length questions, one-shot operations and some refusals go to the context pointer directly.
struct Stream {
    BlkSymmCipherCtxTag *ctx = nullptr;
    Stream(u32 id, const Bytes &key, const Bytes &iv, u32 mode, u32 pad)
    {
        u32 block = 0;
        KoSymmGetInfo(id, &block, nullptr);
        // The block size has to match the id, hence the lookup. A constructor cannot use ASSERT,
        // so a failed init is only recorded; ctx then stays null, which release accepts.
        EXPECT_EQ(KoSymmCipherInit(7, id, block, key.data(), (u32)key.size(),
                                   iv.empty() ? nullptr : iv.data(), (u32)iv.size(), mode, pad,
                                   &ctx),
                  0u);
    }
    ~Stream() { KoSymmCipherRelease(ctx); }

    // One update through the two-call convention; returns what it produced.
    Bytes Update(u32 encrypt, const u8 *in, u32 len)
    {
        // The null output makes this a size question that must not consume the input; if it did,
        // the second call would feed the same bytes twice.
        u32 size = 0;
        EXPECT_EQ(KoSymmCipherUpdate(ctx, encrypt, nullptr, &size, in, len), 0u);
        // One spare byte keeps data() non-null when the answer is 0. An empty vector may return
        // null, which would make the next call a question again and lose the input.
        Bytes out(size + 1);
        u32 got = (u32)out.size();
        EXPECT_EQ(KoSymmCipherUpdate(ctx, encrypt, out.data(), &got, in, len), 0u);
        EXPECT_LE(got, size);
        out.resize(got);
        return out;
    }
    // The size question can already report bad padding or a partial block, so expectRc is accepted
    // from either call. With the default 0, any error is a failure.
    Bytes Final(u32 encrypt, u32 expectRc = 0)
    {
        u32 size = 0;
        u32 rc = KoSymmCipherFinal(ctx, encrypt, nullptr, &size);
        if (rc != 0) {
            EXPECT_EQ(rc, expectRc);
            return {};
        }
        Bytes out(size);
        u32 got = size;
        EXPECT_EQ(KoSymmCipherFinal(ctx, encrypt, out.data(), &got), expectRc);
        out.resize(expectRc ? 0 : got);
        return out;
    }
};

TEST(SymmStream, AesCbcPaddingPieceSizes)
{
    Bytes key = RandomBytes(16, 1), iv = RandomBytes(16, 2), msg = RandomBytes(32, 3);
    Stream enc(KO_SYMM_AES128, key, iv, KO_SYMM_MODE_CBC, 1);
    Bytes ct;
    // 5 bytes are buffered; 5 + 20 = 25 gives one block and leaves 9; 9 + 7 = 16 gives another and
    // leaves none. Final then has a whole block of padding to add, 16 bytes of value 16.
    const u32 pieces[] = {5, 20, 7}, expectOut[] = {0, 16, 16};
    u32 off = 0;
    for (int i = 0; i < 3; i++) {
        Bytes part = enc.Update(1, msg.data() + off, pieces[i]);
        EXPECT_EQ(part.size(), expectOut[i]);
        ct.insert(ct.end(), part.begin(), part.end());
        off += pieces[i];
    }
    Bytes last = enc.Final(1);
    ASSERT_EQ(last.size(), 16u);
    ct.insert(ct.end(), last.begin(), last.end());
    EXPECT_EQ(ct, Evp("AES-128-CBC", true, true, key, iv, msg));

    Stream dec(KO_SYMM_AES128, key, iv, KO_SYMM_MODE_CBC, 1);
    // With nothing buffered, 32 bytes answer 16 (a block is held back) and 16 answer 16.
    u32 want = 0;
    ASSERT_EQ(KoSymCipherDecryptGetOutLen(dec.ctx, &want, 32, 0), 0u);
    EXPECT_EQ(want, 16u);
    // The answer is an upper bound: the first 16-byte Update below returns nothing.
    ASSERT_EQ(KoSymCipherDecryptGetOutLen(dec.ctx, &want, 16, 0), 0u);
    EXPECT_EQ(want, 16u);
    Bytes pt;
    // A padded decryption keeps the newest whole block, since it may be the last and carry the
    // padding. Each piece therefore releases the block before it: 0, then 16 and 16.
    const u32 expectDec[] = {0, 16, 16};
    for (int i = 0; i < 3; i++) {
        Bytes part = dec.Update(0, ct.data() + 16 * i, 16);
        EXPECT_EQ(part.size(), expectDec[i]);
        pt.insert(pt.end(), part.begin(), part.end());
    }
    // The third block is pure padding, so nothing is left once it is stripped.
    EXPECT_TRUE(dec.Final(0).empty());
    EXPECT_EQ(pt, msg);
}

TEST(SymmStream, EmptyMessageWithPadding)
{
    for (u32 id : {KO_SYMM_AES128, KO_SYMM_DES}) {
        u32 block = 0, keyLen = 0;
        KoSymmGetInfo(id, &block, &keyLen);
        Bytes key = RandomBytes(keyLen, 4);
        Stream enc(id, key, {}, KO_SYMM_MODE_ECB, 1);
        // No Update at all: Final alone must produce one block of padding, 16 bytes of 0x10 for
        // AES and 8 of 0x08 for DES.
        Bytes ct = enc.Final(1);
        ASSERT_EQ(ct.size(), block);
        Bytes pt(block);
        u32 len = block;
        // The one-shot ECB call strips no padding, so the padding bytes become visible.
        ASSERT_EQ(KoSymmDecEcb(id, key.data(), ct.data(), block, pt.data(), &len), 0u);
        EXPECT_EQ(pt, Bytes(block, (u8)block));
    }
}

TEST(SymmStream, BadPaddingAndShortInputAtFinal)
{
    Bytes key = RandomBytes(16, 5);
    // A held-back block whose last byte decrypts to 17, and one with an
    // inconsistent padding run.
    for (Bytes plain : {Bytes(16, 17), [] {
                            // The last byte announces 4 padding bytes, positions 12 to 15, but
                            // position 13 holds 3.
                            Bytes b(16, 4);
                            b[13] = 3;
                            return b;
                        }()}) {
        Bytes ct(16);
        u32 len = 16;
        ASSERT_EQ(KoSymmEncEcb(KO_SYMM_AES128, key.data(), plain.data(), 16, ct.data(), &len), 0u);
        Stream dec(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 1);
        // The bad block is held back without complaint; the error appears at Final.
        EXPECT_TRUE(dec.Update(0, ct.data(), 16).empty());
        dec.Final(0, KO_R_TOO_SMALL);
        u32 out = 64;
        u8 buf[64];
        EXPECT_EQ(KoSymmCipherOperation(dec.ctx, 0, buf, &out, ct.data(), 16), KO_R_TOO_SMALL);
    }
    // 10 bytes never complete a block. Decryption refuses them at Final even with padding on, and
    // encryption refuses them when padding is off.
    Stream dec(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 1);
    EXPECT_TRUE(dec.Update(0, key.data(), 10).empty());
    dec.Final(0, KO_R_TOO_SMALL);
    Stream plain(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 0);
    EXPECT_TRUE(plain.Update(1, key.data(), 10).empty());
    plain.Final(1, KO_R_TOO_SMALL);
    u32 len = 16;
    u8 out[16];
    EXPECT_EQ(KoSymmCipherUpdate(plain.ctx, 1, out, &len, key.data(), 0), KO_R_INVALID_ARG);
}

// CFB (whole-block feedback) and OFB in pieces, the last block short when
// unpadded, PKCS#5-padded otherwise, against EVP; both directions, and the
// one-shot form.
TEST(SymmStream, FeedbackModesAgainstEvp)
{
    const struct {
        u32 id;
        const char *cfb, *ofb;
        u32 keyLen;
    } ciphers[] = {{KO_SYMM_SM4, "SM4-CFB", "SM4-OFB", 16},
                   {KO_SYMM_AES128, "AES-128-CFB", "AES-128-OFB", 16},
                   {KO_SYMM_3DES_2KEY, "DES-EDE-CFB", "DES-EDE-OFB", 16},
                   {KO_SYMM_3DES_3KEY, "DES-EDE3-CFB", "DES-EDE3-OFB", 24}};
    int seed = 40;
    for (const auto &c : ciphers) {
        u32 block = 0;
        KoSymmGetInfo(c.id, &block, nullptr);
        const Bytes key = RandomBytes(c.keyLen, seed++), iv = RandomBytes(block, seed++);
        for (u32 mode : {KO_SYMM_MODE_CFB, KO_SYMM_MODE_OFB}) {
            const char *name = mode == KO_SYMM_MODE_CFB ? c.cfb : c.ofb;
            for (u32 pad : {0u, 1u}) {
                SCOPED_TRACE(std::string(name) + (pad ? " padded" : ""));
                // The extra 5 bytes leave a short last block: 53 bytes for 16-byte blocks, 29 for
                // 8-byte ones.
                const Bytes msg = RandomBytes(3 * block + 5, seed++);
                Bytes padded = msg;
                // EVP adds no padding in CFB and OFB, so it is appended here by hand: 16 - 5 = 11
                // bytes of value 11, or 3 of value 3.
                if (pad)
                    padded.insert(padded.end(), block - msg.size() % block,
                                  (u8)(block - msg.size() % block));
                const Bytes expect = Evp(name, true, false, key, iv, padded);
                Stream enc(c.id, key, iv, mode, pad);
                Bytes ct = enc.Update(1, msg.data(), 7);
                const Bytes rest = enc.Update(1, msg.data() + 7, (u32)msg.size() - 7);
                ct.insert(ct.end(), rest.begin(), rest.end());
                const Bytes last = enc.Final(1);
                ct.insert(ct.end(), last.begin(), last.end());
                EXPECT_EQ(ct, expect);

                Stream dec(c.id, key, iv, mode, pad);
                Bytes pt = dec.Update(0, expect.data(), (u32)expect.size());
                const Bytes tail = dec.Final(0);
                pt.insert(pt.end(), tail.begin(), tail.end());
                EXPECT_EQ(pt, msg);

                Stream once(c.id, key, iv, mode, pad);
                Bytes whole(msg.size() + block);
                u32 n = (u32)whole.size();
                ASSERT_EQ(KoSymmCipherOperation(once.ctx, 1, whole.data(), &n, msg.data(),
                                                (u32)msg.size()),
                          0u);
                whole.resize(n);
                EXPECT_EQ(whole, expect);
            }
        }
    }
}

TEST(SymmStream, InitRules)
{
    Bytes key = RandomBytes(24, 6);
    BlkSymmCipherCtxTag *ctx = nullptr;
    EXPECT_EQ(KoSymmCipherInit(1, KO_SYMM_RC4, 1, key.data(), 16, nullptr, 0, 0, 0, &ctx),
              KO_R_UNSUPPORTED);
    EXPECT_EQ(KoSymmCipherInit(1, KO_SYMM_AES128, 8, key.data(), 16, nullptr, 0, 0, 0, &ctx),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmCipherInit(1, KO_SYMM_AES128, 16, key.data(), 24, nullptr, 0, 0, 0, &ctx),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmCipherInit(1, KO_SYMM_AES128, 16, key.data(), 16, nullptr, 0, 3, 0, &ctx),
              KO_R_INVALID_ARG);
    // The pointer has 24 bytes behind it, so a 65-byte IV must be refused by its length, before
    // anything is copied.
    EXPECT_EQ(KoSymmCipherInit(1, KO_SYMM_AES128, 16, key.data(), 16, key.data(), 65, 1, 0, &ctx),
              KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymmCipherInit(1, 0x40, 16, key.data(), 16, nullptr, 0, 0, 0, &ctx),
              KO_R_INVALID_ARG);
    // None of the refused calls may store a context; it would be lost when ctx is reused below.
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(KoSymmCipherInit(1, KO_SYMM_3DES_3KEY, 8, key.data(), 24, nullptr, 0, 0, 1, &ctx),
              0u);
    EXPECT_EQ(KoSymmCipherRelease(ctx), 0u);
    EXPECT_EQ(KoSymmCipherRelease(nullptr), 0u);
}

TEST(SymmStream, ShortOutputLeavesContextUnchanged)
{
    Bytes key = RandomBytes(16, 7), iv = RandomBytes(16, 8), msg = RandomBytes(48, 9);
    Stream enc(KO_SYMM_SM4, key, iv, KO_SYMM_MODE_CBC, 0);
    u8 out[48];
    u32 len = 47;
    EXPECT_EQ(KoSymmCipherUpdate(enc.ctx, 1, out, &len, msg.data(), 48), KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 48u);
    // len is now 48 from the refusal. The same input is sent again: had the refused call buffered
    // bytes or moved the chaining value, the ciphertext would differ.
    ASSERT_EQ(KoSymmCipherUpdate(enc.ctx, 1, out, &len, msg.data(), 48), 0u);
    EXPECT_EQ(Bytes(out, out + 48), Evp("SM4-CBC", true, false, key, iv, msg));
}

// Random piece sizes, every mode and padding choice, both directions.
TEST(SymmStream, RandomPiecesAgreeWithLibcrypto)
{
    struct Case {
        u32 id;
        const char *ecb, *cbc;
    } cases[] = {{KO_SYMM_AES128, "AES-128-ECB", "AES-128-CBC"},
                 {KO_SYMM_AES256, "AES-256-ECB", "AES-256-CBC"},
                 {KO_SYMM_SM4, "SM4-ECB", "SM4-CBC"},
                 {KO_SYMM_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC"}};
    // One fixed-seed generator supplies lengths, piece sizes and the seeds for keys and data, so a
    // failing trial recurs; adding a case or a draw shifts the values after it.
    std::mt19937 g(42);
    for (const Case &c : cases) {
        u32 block = 0, keyLen = 0;
        KoSymmGetInfo(c.id, &block, &keyLen);
        for (u32 mode : {KO_SYMM_MODE_ECB, KO_SYMM_MODE_CBC}) {
            for (u32 pad : {0u, 1u}) {
                for (int trial = 0; trial < 6; trial++) {
                    SCOPED_TRACE(std::to_string(c.id) + " mode " + std::to_string(mode) + " pad " +
                                 std::to_string(pad) + " trial " + std::to_string(trial));
                    Bytes key = RandomBytes(keyLen, g()),
                          iv = mode ? RandomBytes(block, g()) : Bytes();
                    // Without padding the length must be whole blocks, here 0 to 11; with padding
                    // it is any length from 0 to 199.
                    size_t msgLen = pad ? g() % 200 : block * (g() % 12);
                    Bytes msg = RandomBytes(msgLen, g());
                    Bytes expect = Evp(mode ? c.cbc : c.ecb, true, pad, key, iv, msg);

                    Stream enc(c.id, key, iv, mode, pad);
                    Bytes ct;
                    // An empty message skips the loop, as it must: Update refuses a length of 0.
                    // Pieces run from 1 to 40 bytes, so some stay inside a block and some span
                    // several.
                    for (size_t off = 0; off < msg.size();) {
                        u32 n = std::min<u32>(1 + g() % 40, (u32)(msg.size() - off));
                        Bytes part = enc.Update(1, msg.data() + off, n);
                        ct.insert(ct.end(), part.begin(), part.end());
                        off += n;
                    }
                    Bytes last = enc.Final(1);
                    ct.insert(ct.end(), last.begin(), last.end());
                    EXPECT_EQ(ct, expect);

                    Stream dec(c.id, key, iv, mode, pad);
                    Bytes pt;
                    for (size_t off = 0; off < ct.size();) {
                        u32 n = std::min<u32>(1 + g() % 40, (u32)(ct.size() - off));
                        Bytes part = dec.Update(0, ct.data() + off, n);
                        pt.insert(pt.end(), part.begin(), part.end());
                        off += n;
                    }
                    last = dec.Final(0);
                    pt.insert(pt.end(), last.begin(), last.end());
                    EXPECT_EQ(pt, msg);

                    // The one-shot operation of the same context ignores the
                    // buffered bytes; on fresh contexts it matches the stream.
                    if (!msg.empty()) {
                        // One context serves both directions here. That works in CBC because a
                        // one-shot operation leaves the chaining value alone, so the decryption
                        // starts from the same IV.
                        Stream one(c.id, key, iv, mode, pad);
                        u32 size = 0;
                        ASSERT_EQ(KoSymmCipherOperation(one.ctx, 1, nullptr, &size, msg.data(),
                                                        (u32)msg.size()),
                                  0u);
                        Bytes out(size);
                        ASSERT_EQ(KoSymmCipherOperation(one.ctx, 1, out.data(), &size, msg.data(),
                                                        (u32)msg.size()),
                                  0u);
                        // out keeps the size the question gave, so this also proves that answer
                        // exact.
                        EXPECT_EQ(out, expect);
                        Bytes back(out.size());
                        u32 backLen = (u32)back.size();
                        ASSERT_EQ(KoSymmCipherOperation(one.ctx, 0, back.data(), &backLen,
                                                        out.data(), (u32)out.size()),
                                  0u);
                        back.resize(backLen);
                        EXPECT_EQ(back, msg);
                    }
                }
            }
        }
    }
}

TEST(SymmStream, CbcChainingAcrossCalls)
{
    Bytes key = RandomBytes(16, 10), iv = RandomBytes(16, 11), msg = RandomBytes(32, 12);
    Stream a(KO_SYMM_AES128, key, iv, KO_SYMM_MODE_CBC, 0),
        b(KO_SYMM_AES128, key, iv, KO_SYMM_MODE_CBC, 0);
    // a takes both blocks in one call, b in two. The second call must go on from the first
    // ciphertext block; starting from the IV again would change bytes 16 to 31.
    Bytes one = a.Update(1, msg.data(), 32);
    Bytes two = b.Update(1, msg.data(), 16);
    Bytes rest = b.Update(1, msg.data() + 16, 16);
    two.insert(two.end(), rest.begin(), rest.end());
    EXPECT_EQ(one, two);
}

// A one-shot operation between pieces runs from the context's current
// chaining value and leaves it as it was: the pieces around it chain as if it
// had not happened, in both directions.
TEST(SymmStream, OperationBetweenPiecesKeepsTheChain)
{
    struct Case {
        u32 id;
        const char *cbc;
    } cases[] = {{KO_SYMM_AES128, "AES-128-CBC"}, {KO_SYMM_SM4, "SM4-CBC"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cbc);
        Bytes key = RandomBytes(16, 20), iv = RandomBytes(16, 21), msg = RandomBytes(96, 22);
        Bytes other = RandomBytes(48, 23);
        Bytes ct = Evp(c.cbc, true, false, key, iv, msg);
        // The chaining value after the first 32 bytes is their last block.
        const Bytes mid(ct.begin() + 16, ct.begin() + 32);
        for (u32 encrypt : {1u, 0u}) {
            const Bytes &in = encrypt ? msg : ct;
            Stream s(c.id, key, iv, KO_SYMM_MODE_CBC, 0);
            Bytes got = s.Update(encrypt, in.data(), 16);
            Bytes part = s.Update(encrypt, in.data() + 16, 16);
            got.insert(got.end(), part.begin(), part.end());
            Bytes op(other.size());
            u32 opLen = (u32)op.size();
            ASSERT_EQ(KoSymmCipherOperation(s.ctx, encrypt, op.data(), &opLen, other.data(),
                                            (u32)other.size()),
                      0u);
            // In both directions the chaining value is the last ciphertext block, so mid serves
            // for decryption too, where other is simply read as ciphertext.
            EXPECT_EQ(op, Evp(c.cbc, encrypt != 0, false, key, mid, other));
            // The remaining 96 - 32 = 64 bytes. If the operation had stored its own last block as
            // the chain, the first of these blocks would come out wrong.
            part = s.Update(encrypt, in.data() + 32, 64);
            got.insert(got.end(), part.begin(), part.end());
            EXPECT_EQ(got, encrypt ? ct : msg);
        }
    }
}

TEST(SymmStream, OutputLengthQuestions)
{
    Bytes key = RandomBytes(16, 13);
    Stream enc(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 1);
    u32 n = 0;
    // 20 bytes hold one whole block, 16; as the final input they are padded up to 32.
    ASSERT_EQ(KoSymCipherEncryptGetOutLen(enc.ctx, &n, 20, 0), 0u);
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(KoSymCipherEncryptGetOutLen(enc.ctx, &n, 20, 1), 0u);
    EXPECT_EQ(n, 32u);
    Stream plain(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 0);
    EXPECT_EQ(KoSymCipherEncryptGetOutLen(plain.ctx, &n, 20, 1), KO_R_TOO_SMALL);
    EXPECT_EQ(KoSymCipherDecryptGetOutLen(plain.ctx, &n, 20, 1), KO_R_TOO_SMALL);
    // No padding, so no block is held back: 48 in, 48 out.
    ASSERT_EQ(KoSymCipherDecryptGetOutLen(plain.ctx, &n, 48, 0), 0u);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(KoSymCipherEncryptGetOutLen(nullptr, &n, 20, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoSymCipherDecryptGetOutLen(plain.ctx, nullptr, 20, 1), KO_R_INVALID_ARG);
}

// Inputs near 4 GiB: the answer is an upper bound or a refusal, never a
// count that wrapped around to a small number.
TEST(SymmStream, OutputLengthQuestionsNearFourGiB)
{
    Bytes key = RandomBytes(16, 14), msg = RandomBytes(16, 15);
    Stream enc(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 1);
    Stream dec(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_ECB, 1);
    enc.Update(1, msg.data(), 5); // 5 bytes buffered
    // 2^32 - 16, the largest multiple of 16 that fits a u32.
    const u32 big = 0xFFFFFFF0u;
    u32 n = 0;
    // 5 + big is 2^32 - 11: whole blocks up to 2^32 - 16, one more with padding.
    ASSERT_EQ(KoSymCipherEncryptGetOutLen(enc.ctx, &n, big, 0), 0u);
    EXPECT_EQ(n, 0xFFFFFFF0u);
    // One more block would make 2^32, one past the largest count.
    EXPECT_EQ(KoSymCipherEncryptGetOutLen(enc.ctx, &n, big, 1), KO_R_INVALID_ARG);
    // 5 + 2^32 - 5 is past every u32 count.
    EXPECT_EQ(KoSymCipherEncryptGetOutLen(enc.ctx, &n, 0xFFFFFFFBu, 0), KO_R_INVALID_ARG);
    dec.Update(0, msg.data(), 16); // one block held back
    // 16 + (2^32 - 16) is 2^32 bytes of whole blocks, less the block held back.
    ASSERT_EQ(KoSymCipherDecryptGetOutLen(dec.ctx, &n, 0xFFFFFFF0u, 0), 0u);
    EXPECT_EQ(n, 0xFFFFFFF0u);
    // 16 + 2^32 - 1 leaves 15 bytes over, so the block before them need not be held back, and 2^32
    // bytes of output do not fit.
    EXPECT_EQ(KoSymCipherDecryptGetOutLen(dec.ctx, &n, 0xFFFFFFFFu, 0), KO_R_INVALID_ARG);
}

// The input length of the questions is 64 bits wide: a length past 4 GiB is
// refused as a whole, never cut to its low 32 bits and answered for those.
TEST(SymmStream, OutputLengthQuestionsTakeSixtyFourBitInputs)
{
    Bytes key = RandomBytes(16, 16);
    Stream enc(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_CBC, 1);
    Stream dec(KO_SYMM_AES128, key, {}, KO_SYMM_MODE_CBC, 1);
    // Cut to 32 bits, the first row would ask about 16 bytes and get an ordinary small answer; (1
    // << 32) + 32 would likewise pass as 32.
    const struct {
        u32 encrypt;
        u64 inLen;
        u32 final;
    } cases[] = {
        {1, (1ull << 32) + 16, 0}, {1, (1ull << 32) + 16, 1}, {1, ~0ull, 0},
        {0, (1ull << 32) + 32, 0}, {0, (1ull << 32) + 32, 1}, {0, ~0ull, 1},
    };
    for (const auto &c : cases) {
        // A marker value: a refusal must leave the output untouched.
        u32 n = 0x5A5A5A5Au;
        const u32 rc = c.encrypt ? KoSymCipherEncryptGetOutLen(enc.ctx, &n, c.inLen, c.final)
                                 : KoSymCipherDecryptGetOutLen(dec.ctx, &n, c.inLen, c.final);
        // c refers into the array, so the difference is the row's index in the failure message.
        EXPECT_EQ(rc, KO_R_INVALID_ARG) << &c - cases;
        EXPECT_EQ(n, 0x5A5A5A5Au) << &c - cases;
    }
}

} // namespace
