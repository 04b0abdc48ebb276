// SM2 encryption through the installed module on both keys: a message of the
// gather bound's length (64 MiB) is enciphered and deciphers in OpenSSL; the
// part that takes the gathered message past the bound is refused and ends
// the encryption, its memory given back and the card asked nothing; and
// while the host enciphers, a signature in another session of the process
// goes on, for neither the module nor the slot service holds a lock or the
// token then.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "allocated_bytes.h"
#include "cert_oracle.h"
#include "ko/slot_records.h"
#include "module_fixture.h"
#include "sm2_oracle.h"

// Named: a unity build puts other files' helpers beside these.
namespace sm2_encrypt_e2e {
namespace {

using namespace p11e2e;

constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009, CKM_SM2_SM3 = 0x10004,
                            CKM_SM2_ENCRYPT = 0x10001;
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_X = 0x10002, CKA_SM2_Y = 0x10003;
constexpr size_t kBound = KO_SM2_ENCRYPT_GATHER_MAX;
constexpr size_t kPart = 4 * 1024 * 1024; // the bound is 16 of them

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

/* An output buffer that stops the first thread to write into it: the write
 * faults, and the fault's handler tells the test and holds the writer until
 * the test lets it go (or its bound ends a hang), then opens the buffer and
 * the write goes on. One at a time. */
class HeldOutput {
public:
    explicit HeldOutput(size_t size) : size_((size + 4095) / 4096 * 4096)
    {
        void *p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || pipe(written_) != 0 || pipe(released_) != 0)
            return;
        base_ = static_cast<u8 *>(p);
        struct sigaction sa {};
        sa.sa_sigaction = OnFault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        the_ = this;
        armed_ = sigaction(SIGSEGV, &sa, &before_) == 0;
    }
    ~HeldOutput()
    {
        if (armed_)
            sigaction(SIGSEGV, &before_, nullptr);
        the_ = nullptr;
        if (base_)
            munmap(base_, size_);
        for (int fd : {written_[0], written_[1], released_[0], released_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool Armed() const { return armed_; }
    u8 *data() const { return base_; }
    // Whether a thread began to write (false when none did within the bound).
    bool AwaitWriter() { return Hear(written_[0]); }
    void Release() { Tell(released_[1]); }
    // Whether the writer went on only because nobody let it.
    bool HeldTooLong() const { return heldTooLong_; }

private:
    static void OnFault(int, siginfo_t *info, void *)
    {
        HeldOutput *h = the_;
        const u8 *at = static_cast<const u8 *>(info->si_addr);
        if (!h || at < h->base_ || at >= h->base_ + h->size_) {
            sigaction(SIGSEGV, &before_, nullptr); // not ours: the fault again, as before
            return;
        }
        const char c = 1;
        ssize_t ignored = write(h->written_[1], &c, 1);
        struct pollfd p = {h->released_[0], POLLIN, 0};
        int ready;
        while ((ready = poll(&p, 1, 120000)) < 0 && errno == EINTR) {
        }
        h->heldTooLong_ = ready != 1;
        if (ready == 1)
            ignored = read(h->released_[0], (void *)&c, 1);
        (void)ignored;
        mprotect(h->base_, h->size_, PROT_READ | PROT_WRITE);
    }

    static inline HeldOutput *the_ = nullptr;
    size_t size_;
    u8 *base_ = nullptr;
    int written_[2] = {-1, -1}, released_[2] = {-1, -1};
    static inline struct sigaction before_ {};
    bool armed_ = false;
    volatile bool heldTooLong_ = false;
};

class Sm2EncryptTest : public UserSessionTest {
protected:
    using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;
    PkeyPtr own{nullptr, EVP_PKEY_free}; // written to the token: OpenSSL deciphers
    CK_OBJECT_HANDLE pub = 0;

    void SetUp() override
    {
        UserSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        own.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_NE(own, nullptr);
        ASSERT_NO_FATAL_FAILURE(WriteSm2Pair(Table(), App(), own.get(), "Sealing"));
        pub = One(h, CKO_PUBLIC_KEY, "Sealing#2");
        ASSERT_NE(pub, 0u);
    }
    CK_RV Init()
    {
        CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
        return f->C_EncryptInit(h, &m, pub);
    }
    // The message in parts of that length, each with an output buffer: each
    // gives nothing back.
    CK_RV Gather(const Bytes &message, size_t part)
    {
        for (size_t at = 0; at < message.size(); at += part) {
            u8 none[1];
            CK_ULONG n = sizeof none;
            const CK_RV rv = f->C_EncryptUpdate(h, const_cast<u8 *>(message.data()) + at,
                                                std::min(part, message.size() - at), none, &n);
            if (rv != CKR_OK)
                return rv;
            EXPECT_EQ(n, 0u);
        }
        return CKR_OK;
    }
    bool Deciphers(const u8 *sealed, size_t length, const Bytes &message)
    {
        return kotest::Sm2Decrypt(own.get(), Bytes(sealed, sealed + length)) == message;
    }
};

/* The bound is the figure: a message of 64 MiB gathered in parts is
 * enciphered, and deciphers in OpenSSL, and one of that length is taken in
 * one call. The part that takes a gathered message one byte past it is
 * refused with CKR_DATA_LEN_RANGE and ends the encryption, the parts let go,
 * and a message one byte longer is refused in one call, asked its length or
 * not. The refusals ask the card nothing. */
TEST_P(Sm2EncryptTest, AMessageOfTheBoundEnciphersAndOneByteMoreIsRefused)
{
    const Bytes message = Random(kBound);
    ASSERT_EQ(Init(), CKR_OK);
    ASSERT_EQ(Gather(message, kPart), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_EncryptFinal(h, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, kBound + 96);
    Bytes sealed(n);
    ASSERT_EQ(f->C_EncryptFinal(h, sealed.data(), &n), CKR_OK);
    ASSERT_EQ(n, kBound + 96);
    EXPECT_TRUE(Deciphers(sealed.data(), n, message)) << "the ciphertext does not decipher";
    ASSERT_EQ(Init(), CKR_OK);
    n = 0;
    EXPECT_EQ(f->C_Encrypt(h, const_cast<u8 *>(message.data()), kBound, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, kBound + 96);
    sealed = {};

    const long before = Answers();
    const size_t held = kotest::AllocatedBytes();
    ASSERT_EQ(Gather(message, kPart), CKR_OK);
    u8 none[1], oneByte[1] = {0x5A};
    n = sizeof none;
    EXPECT_EQ(f->C_EncryptUpdate(h, oneByte, 1, none, &n), CKR_DATA_LEN_RANGE);
    EXPECT_LT(kotest::AllocatedBytes(), held + 64 * 1024) << "the parts were kept";
    n = sizeof none;
    EXPECT_EQ(f->C_EncryptUpdate(h, oneByte, 1, none, &n), CKR_OPERATION_NOT_INITIALIZED);

    const Bytes longer(kBound + 1, 0x3C);
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "length asked" : "with a buffer");
        Bytes out(asked ? 0 : longer.size() + 96);
        ASSERT_EQ(Init(), CKR_OK);
        n = out.size();
        EXPECT_EQ(f->C_Encrypt(h, const_cast<u8 *>(longer.data()), longer.size(),
                               asked ? nullptr : out.data(), &n),
                  CKR_DATA_LEN_RANGE);
        n = out.size();
        EXPECT_EQ(f->C_EncryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(Answers(), before);
}

/* A part whose length takes the gathered message past 2^64 is past the
 * bound too: refused with CKR_DATA_LEN_RANGE, none of it read (it points at
 * a page that cannot be read), and the encryption ends; so is a part of any
 * length near 2^64 first. The module goes on, and a message enciphers. */
TEST_P(Sm2EncryptTest, APartLengthNear2To64IsRefusedUnread)
{
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    u8 *unreadable = static_cast<u8 *>(page);
    const Bytes first = Random(100);
    for (CK_ULONG length :
         {~CK_ULONG(0) - 49, ~CK_ULONG(0), CK_ULONG(1) << 63, ~CK_ULONG(0) - 99 + 1}) {
        for (bool after : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (after ? " after 100 bytes" : " first"));
            ASSERT_EQ(Init(), CKR_OK);
            u8 none[1];
            CK_ULONG n = sizeof none;
            if (after) {
                ASSERT_EQ(
                    f->C_EncryptUpdate(h, const_cast<u8 *>(first.data()), first.size(), none, &n),
                    CKR_OK);
            }
            n = sizeof none;
            EXPECT_EQ(f->C_EncryptUpdate(h, unreadable, length, none, &n), CKR_DATA_LEN_RANGE);
            n = sizeof none;
            EXPECT_EQ(f->C_EncryptUpdate(h, const_cast<u8 *>(first.data()), first.size(), none, &n),
                      CKR_OPERATION_NOT_INITIALIZED);
        }
    }
    munmap(page, 4096);
    ASSERT_EQ(Init(), CKR_OK);
    Bytes sealed(first.size() + 96);
    CK_ULONG n = sealed.size();
    ASSERT_EQ(f->C_Encrypt(h, const_cast<u8 *>(first.data()), first.size(), sealed.data(), &n),
              CKR_OK);
    EXPECT_TRUE(Deciphers(sealed.data(), n, first));
}

/* While the host enciphers, held at the first byte it writes, a signature in
 * another session of the process runs to its end, in one call and in parts;
 * the signature verifies and the ciphertext deciphers. (The hold does not
 * depend on the message's length: a shorter one than the bound keeps the
 * test quick.) */
TEST_P(Sm2EncryptTest, ASignatureGoesOnWhileTheHostEnciphers)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubTmpl[] = {{CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE priTmpl[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE signPub = 0, signPri = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(h, &gen, pubTmpl, 1, priTmpl, 1, &signPub, &signPri), CKR_OK);
    Bytes xy(64);
    CK_ATTRIBUTE point[] = {{CKA_SM2_X, xy.data(), 32}, {CKA_SM2_Y, xy.data() + 32, 32}};
    ASSERT_EQ(f->C_GetAttributeValue(h, signPub, point, 2), CKR_OK);
    PkeyPtr signKey(kotest::Sm2Public(xy.data(), xy.data() + 32), EVP_PKEY_free);
    ASSERT_NE(signKey, nullptr);
    const CK_SESSION_HANDLE other = Open(slot);
    const Bytes message = Random(kPart), data = Random(100);

    for (bool inParts : {false, true}) {
        SCOPED_TRACE(inParts ? "in parts" : "in one call");
        HeldOutput out(message.size() + 96);
        ASSERT_TRUE(out.Armed());
        ASSERT_EQ(Init(), CKR_OK);
        if (inParts) {
            ASSERT_EQ(Gather(message, kPart / 4), CKR_OK);
        }
        CK_ULONG n = message.size() + 96;
        CK_RV enciphered = CKR_GENERAL_ERROR;
        std::thread encryption([&] {
            enciphered = inParts ? f->C_EncryptFinal(h, out.data(), &n)
                                 : f->C_Encrypt(h, const_cast<u8 *>(message.data()), message.size(),
                                                out.data(), &n);
        });
        const bool writing = out.AwaitWriter();
        EXPECT_TRUE(writing) << "the encryption wrote nothing";
        // The encryption waits at its first byte now.
        CK_RV signedRv = CKR_GENERAL_ERROR;
        Bytes sig(72);
        if (writing) {
            CK_MECHANISM m{CKM_SM2_SM3, nullptr, 0};
            CK_ULONG sigLen = sig.size();
            signedRv = f->C_SignInit(other, &m, signPri);
            if (signedRv == CKR_OK)
                signedRv = f->C_Sign(other, const_cast<u8 *>(data.data()), data.size(), sig.data(),
                                     &sigLen);
            sig.resize(sigLen);
        }
        out.Release();
        encryption.join();
        EXPECT_FALSE(out.HeldTooLong()) << "the signature waited for the encryption";
        EXPECT_EQ(signedRv, CKR_OK);
        EXPECT_TRUE(kotest::VerifiesData(signKey.get(), EVP_sm3(), data, DerToRaw(sig)));
        ASSERT_EQ(enciphered, CKR_OK);
        ASSERT_EQ(n, message.size() + 96);
        EXPECT_TRUE(Deciphers(out.data(), n, message)) << "the ciphertext does not decipher";
    }
}

INSTANTIATE_TEST_SUITE_P(BothModels, Sm2EncryptTest, ::testing::Values(kFatHid, kGmCcid), KindName);

} // namespace
} // namespace sm2_encrypt_e2e
