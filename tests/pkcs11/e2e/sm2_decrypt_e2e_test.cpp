// SM2 decryption through the installed module, many at once: sessions of one
// process, two processes and two keys interleave their parts with one-call
// decryptions among them, some left mid-way or failing, and each gives
// exactly its own plaintext (OpenSSL made the ciphertexts). A part hands out
// nothing, and plaintext comes only from a ciphertext the card has checked;
// a length query asks the card nothing; a buffer of the input's length is
// enough; and both keys decipher, or refuse, at their cards' length limits.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <memory>

#include "allocated_bytes.h"
#include "forked_child.h"
#include "ko/slot_records.h"
#include "module_fixture.h"
#include "sm2_message_lengths.h"
#include "sm2_oracle.h"

// Named: a unity build puts other files' helpers beside these.
namespace sm2_decrypt_e2e {
namespace {

using namespace p11e2e;

constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009, CKM_SM2_ENCRYPT = 0x10001;
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_X = 0x10002, CKA_SM2_Y = 0x10003;
constexpr u8 kUntouched = 0xA5; // what an output buffer holds before a call

Bytes Random(size_t n)
{
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

std::string Failed(const char *call, CK_RV rv)
{
    char text[96];
    snprintf(text, sizeof text, "%s gave 0x%08lX", call, (unsigned long)rv);
    return text;
}

bool Untouched(const Bytes &b)
{
    for (u8 v : b)
        if (v != kUntouched)
            return false;
    return true;
}

/* One decryption of an OpenSSL ciphertext in a session, in the parts its
 * cuts make (the last cut at the ciphertext's end) or in one call. Each
 * step answers an empty text when it went as it should, else what did not
 * (a forked child reports the same texts). */
struct Decryption {
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    Bytes plain, cipher;
    std::vector<size_t> cuts;
    size_t parts = 0; // given so far
};

std::string Start(CK_FUNCTION_LIST_PTR f, Decryption &d)
{
    CK_MECHANISM m{CKM_SM2_ENCRYPT, nullptr, 0};
    d.parts = 0;
    const CK_RV rv = f->C_DecryptInit(d.session, &m, d.key);
    return rv == CKR_OK ? "" : Failed("C_DecryptInit", rv);
}

// The next part, with room for the whole plaintext or a buffer of the
// part's own length: nothing comes back.
std::string NextPart(CK_FUNCTION_LIST_PTR f, Decryption &d, bool partsLength = false)
{
    if (d.parts >= d.cuts.size())
        return "no part left";
    const size_t from = d.parts ? d.cuts[d.parts - 1] : 0, to = d.cuts[d.parts];
    ++d.parts;
    Bytes out(partsLength ? to - from : d.cipher.size(), kUntouched);
    CK_ULONG n = out.size();
    const CK_RV rv =
        f->C_DecryptUpdate(d.session, d.cipher.data() + from, to - from, out.data(), &n);
    if (rv != CKR_OK)
        return Failed("C_DecryptUpdate", rv);
    if (n != 0 || !Untouched(out))
        return "C_DecryptUpdate handed out " + std::to_string(n) + " bytes";
    return "";
}

// The last call, with a buffer of the whole ciphertext's length.
std::string Finish(CK_FUNCTION_LIST_PTR f, Decryption &d)
{
    Bytes out(d.cipher.size(), kUntouched);
    CK_ULONG n = out.size();
    const CK_RV rv = f->C_DecryptFinal(d.session, out.data(), &n);
    if (rv != CKR_OK)
        return Failed("C_DecryptFinal", rv);
    out.resize(n);
    return out == d.plain ? "" : "C_DecryptFinal gave other bytes than the plaintext";
}

// One call, with a buffer of the ciphertext's length.
std::string Whole(CK_FUNCTION_LIST_PTR f, Decryption &d)
{
    const std::string started = Start(f, d);
    if (!started.empty())
        return started;
    Bytes out(d.cipher.size(), kUntouched);
    CK_ULONG n = out.size();
    const CK_RV rv = f->C_Decrypt(d.session, d.cipher.data(), d.cipher.size(), out.data(), &n);
    if (rv != CKR_OK)
        return Failed("C_Decrypt", rv);
    out.resize(n);
    return out == d.plain ? "" : "C_Decrypt gave other bytes than the plaintext";
}

/* The steps of an interleaving: which decryption does what. */
enum Act { kStart, kPart, kFinish, kWhole };
struct Step {
    size_t op;
    Act act;
};

std::string Do(CK_FUNCTION_LIST_PTR f, Decryption &d, Act act)
{
    switch (act) {
    case kStart:
        return Start(f, d);
    case kPart:
        return NextPart(f, d);
    case kFinish:
        return Finish(f, d);
    default:
        return Whole(f, d);
    }
}

class Sm2DecryptTest : public UserSessionTest {
protected:
    using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)>;
    struct Pair {
        CK_OBJECT_HANDLE pri = 0;
        Bytes id;
        PkeyPtr pub{nullptr, EVP_PKEY_free}; // OpenSSL's copy of the public half
    };

    bool Gm() const { return GetParam().model == kGm; }

    Bytes Get(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        EXPECT_EQ(f->C_GetAttributeValue(h, o, &a, 1), CKR_OK) << std::hex << type;
        Bytes v(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(f->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        return v;
    }
    // An SM2 exchange pair the token makes.
    void MakePair(const std::string &label, Pair *pair)
    {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
        CK_ATTRIBUTE pri[] = {{CKA_DECRYPT, &yes, 1}};
        CK_MECHANISM m{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(h, &m, pub, 3, pri, 1, &pubKey, &pair->pri), CKR_OK);
        pair->id = Get(pair->pri, CKA_ID);
        const Bytes x = Get(pubKey, CKA_SM2_X), y = Get(pubKey, CKA_SM2_Y);
        ASSERT_EQ(x.size(), 32u);
        ASSERT_EQ(y.size(), 32u);
        pair->pub.reset(kotest::Sm2Public(x.data(), y.data()));
        ASSERT_NE(pair->pub, nullptr);
    }
    // A decryption of a fresh message of that length under the pair.
    Decryption Of(CK_SESSION_HANDLE s, const Pair &pair, size_t length,
                  std::vector<size_t> cuts = {})
    {
        Decryption d;
        d.session = s;
        d.key = pair.pri;
        d.plain = Random(length);
        d.cipher = kotest::Sm2Encrypt(pair.pub.get(), d.plain);
        EXPECT_EQ(d.cipher.size(), length + kotest::kSm2CipherOverhead);
        cuts.push_back(d.cipher.size());
        d.cuts = cuts;
        return d;
    }
    void Run(std::vector<Decryption> &ops, const std::vector<Step> &script)
    {
        for (size_t i = 0; i < script.size(); ++i)
            EXPECT_EQ(Do(f, ops[script[i].op], script[i].act), "")
                << "step " << i + 1 << " (decryption " << script[i].op << ")";
    }
};

/* Two sessions on one key and a third on another key decipher in parts,
 * their parts interleaved, with one-call decryptions on both keys among
 * them: every one gives its own plaintext, and no part gives anything. */
TEST_P(Sm2DecryptTest, SessionsAndKeysInterleaved)
{
    Pair k1, k2;
    ASSERT_NO_FATAL_FAILURE(MakePair("Dec1", &k1));
    ASSERT_NO_FATAL_FAILURE(MakePair("Dec2", &k2));
    const CK_SESSION_HANDLE s2 = Open(slot), s3 = Open(slot), s4 = Open(slot);
    // Cuts at the ends of C1 and C3 too.
    std::vector<Decryption> ops;
    ops.push_back(Of(h, k1, 1500, {300, 700, 1200}));
    ops.push_back(Of(s2, k1, 1000, {64, 96, 600}));
    ops.push_back(Of(s3, k2, 1900, {1000}));
    ops.push_back(Of(s4, k1, 800));
    ops.push_back(Of(s4, k2, kotest::kGmLongestSm2Message));
    enum { A, B, C, W1, W2 };
    Run(ops, {{A, kStart}, {A, kPart},   {B, kStart},  {B, kPart},   {C, kStart},
              {C, kPart},  {W1, kWhole}, {A, kPart},   {B, kPart},   {W2, kWhole},
              {C, kPart},  {B, kPart},   {C, kFinish}, {A, kPart},   {W1, kWhole},
              {B, kPart},  {B, kFinish}, {A, kPart},   {W2, kWhole}, {A, kFinish}});
}

/* A second process deciphers on the same two keys while this one is
 * mid-way on both: each process's one-call decryptions and last calls run
 * while the other's parts wait, and all give their own plaintexts. */
TEST_P(Sm2DecryptTest, ProcessesInterleaved)
{
    Pair k1, k2;
    ASSERT_NO_FATAL_FAILURE(MakePair("Proc1", &k1));
    ASSERT_NO_FATAL_FAILURE(MakePair("Proc2", &k2));
    const CK_SESSION_HANDLE s2 = Open(slot), s3 = Open(slot);
    Decryption a = Of(h, k1, 1500, {500, 1000}), b = Of(s2, k2, 1200, {700}), w = Of(s3, k1, 900);
    // The child's, made here: it finds the keys by their ids.
    Decryption c = Of(0, k1, 1700, {100, 900}), v = Of(0, k2, 1100);
    ASSERT_EQ(Start(f, a), "");
    ASSERT_EQ(NextPart(f, a), "");
    ASSERT_EQ(Start(f, b), "");
    ASSERT_EQ(NextPart(f, b), "");

    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const Bytes id1 = k1.id, id2 = k2.id;
    auto childSteps = [&]() -> std::string {
        close(toChild[1]);
        close(toParent[0]);
        if (f->C_Initialize(nullptr) != CKR_OK)
            return "C_Initialize failed";
        CK_SLOT_ID mine = 0;
        const CK_SESSION_HANDLE s = UserSessionOf(serial, &mine);
        if (!s)
            return "no logged-in session on the key";
        auto find = [&](const Bytes &id) {
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_ID, const_cast<u8 *>(id.data()), id.size()}};
            CK_OBJECT_HANDLE o[2] = {};
            CK_ULONG n = 0;
            if (f->C_FindObjectsInit(s, t, 2) == CKR_OK)
                f->C_FindObjects(s, o, 2, &n);
            f->C_FindObjectsFinal(s);
            return n == 1 ? o[0] : 0;
        };
        CK_SESSION_HANDLE s2 = 0;
        f->C_OpenSession(mine, CKF_SERIAL_SESSION, nullptr, nullptr, &s2);
        c.session = s;
        c.key = find(id1);
        v.session = s2;
        v.key = find(id2);
        if (!c.key || !v.key)
            return "the keys are not found";
        std::string failed;
        for (auto step : {Start(f, c), NextPart(f, c)})
            if (failed.empty())
                failed = step;
        if (!failed.empty())
            return "child, opening: " + failed;
        if (!Tell(toParent[1]) || !Hear(toChild[0]))
            return "the parent did not answer";
        // The parent has run its steps; its first decryption waits mid-way.
        for (auto step : {Whole(f, v), NextPart(f, c), NextPart(f, c), Finish(f, c)})
            if (failed.empty())
                failed = step;
        f->C_Finalize(nullptr);
        return failed.empty() ? "" : "child: " + failed;
    };
    kotest::ForkedChild child(childSteps);
    close(toChild[0]);
    close(toParent[1]);
    const bool childMidway = Hear(toParent[0]);
    EXPECT_TRUE(childMidway) << "the child did not get mid-way";
    if (childMidway) {
        // The child's decryption waits after its first part.
        EXPECT_EQ(Whole(f, w), "");
        EXPECT_EQ(NextPart(f, a), "");
        EXPECT_EQ(NextPart(f, b), "");
        EXPECT_EQ(Finish(f, b), "");
        EXPECT_TRUE(Tell(toChild[1]));
    }
    close(toChild[1]);
    EXPECT_EQ(child.Report(), "");
    close(toParent[0]);
    EXPECT_EQ(NextPart(f, a), "");
    EXPECT_EQ(Finish(f, a), "");
}

/* A decryption left mid-way (its session closed) or failing at its last
 * call (a changed ciphertext) leaves the others of both keys right; closing
 * the session asks the card nothing. */
TEST_P(Sm2DecryptTest, AbandonedDecryptionsLeaveTheOthersRight)
{
    Pair k1, k2;
    ASSERT_NO_FATAL_FAILURE(MakePair("Left1", &k1));
    ASSERT_NO_FATAL_FAILURE(MakePair("Left2", &k2));
    const CK_SESSION_HANDLE s2 = Open(slot), s3 = Open(slot), s4 = Open(slot), s5 = Open(slot);
    std::vector<Decryption> ops;
    ops.push_back(Of(h, k1, 1500, {400, 900}));
    ops.push_back(Of(s2, k2, 1200, {300, 800}));
    ops.push_back(Of(s3, k2, 1000, {500}));
    ops.push_back(Of(s4, k1, 1500, {300, 600}));
    ops.push_back(Of(s5, k1, 700));
    ops.push_back(Of(s5, k2, 600));
    ops[3].cipher[ops[3].cipher.size() - 1] ^= 1; // its check value fails
    enum { Y, Z, Closed, Failing, W1, W2 };
    Run(ops, {{Y, kStart}, {Y, kPart}, {Z, kStart}, {Z, kPart}, {Closed, kStart}, {Closed, kPart}});
    const long before = Answers();
    ASSERT_EQ(f->C_CloseSession(s3), CKR_OK);
    EXPECT_EQ(Answers(), before) << "closing a session mid-way asked the card";
    Run(ops, {{Y, kPart},
              {Failing, kStart},
              {Failing, kPart},
              {Failing, kPart},
              {Z, kPart},
              {Failing, kPart}});
    Bytes out(ops[Failing].cipher.size(), kUntouched);
    CK_ULONG n = out.size();
    EXPECT_NE(f->C_DecryptFinal(s4, out.data(), &n), CKR_OK);
    EXPECT_TRUE(Untouched(out)) << "a failing last call handed out plaintext";
    Run(ops, {{Y, kPart}, {W1, kWhole}, {Y, kFinish}, {Z, kPart}, {W2, kWhole}, {Z, kFinish}});
}

/* A gigabyte given in parts: the update that takes the gathered ciphertext
 * past what the token takes (2,024 bytes on the GM key, a message of 1 MiB
 * on the FAT key) is refused at once and ends the decryption, its parts let
 * go; the card is asked nothing, and the next decryption is right. */
TEST_P(Sm2DecryptTest, AGatherPastWhatTheTokenTakesEndsTheDecryption)
{
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("Bounded", &k));
    Decryption d = Of(h, k, 500, {200});
    ASSERT_EQ(Start(f, d), "");
    const long before = Answers();
    const Bytes part(256 * 1024, 0x3C);
    const u64 bound = Gm() ? KO_SM2_GATHER_MAX_GM : KO_SM2_GATHER_MAX_FAT;
    Bytes out(16);
    const size_t held = kotest::AllocatedBytes();
    CK_ULONG n = 0;
    u64 refusedAt = 0;
    for (u64 i = 0; i < 4096 && !refusedAt; ++i) {
        n = out.size();
        const CK_RV rv =
            f->C_DecryptUpdate(h, const_cast<u8 *>(part.data()), part.size(), out.data(), &n);
        if (rv != CKR_OK) {
            EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
            refusedAt = i + 1;
        }
    }
    EXPECT_EQ(refusedAt, bound / part.size() + 1);
    n = out.size();
    EXPECT_EQ(f->C_DecryptUpdate(h, const_cast<u8 *>(part.data()), part.size(), out.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_LT(kotest::AllocatedBytes(), held + 64 * 1024);
    EXPECT_EQ(Answers(), before);
    ASSERT_EQ(Start(f, d), "");
    EXPECT_EQ(NextPart(f, d), "");
    EXPECT_EQ(NextPart(f, d), "");
    EXPECT_EQ(Finish(f, d), "");
}

/* A part whose length takes the gathered ciphertext past 2^64 is past what
 * the token takes: refused with CKR_ENCRYPTED_DATA_LEN_RANGE, none of it
 * read (it points at a page that cannot be read), and the decryption ends;
 * the card is asked nothing, and the next decryption is right. */
TEST_P(Sm2DecryptTest, APartLengthNear2To64IsRefusedUnread)
{
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("Wrapped", &k));
    Decryption d = Of(h, k, 300, {100});
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    u8 *unreadable = static_cast<u8 *>(page);
    const long before = Answers();
    for (CK_ULONG length : {~CK_ULONG(0) - 49, ~CK_ULONG(0), CK_ULONG(1) << 63}) {
        for (bool after : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (after ? " after a part" : " first"));
            ASSERT_EQ(Start(f, d), "");
            if (after) {
                ASSERT_EQ(NextPart(f, d), "");
            }
            Bytes out(16);
            CK_ULONG n = out.size();
            EXPECT_EQ(f->C_DecryptUpdate(h, unreadable, length, out.data(), &n),
                      CKR_ENCRYPTED_DATA_LEN_RANGE);
            n = out.size();
            EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
        }
    }
    munmap(page, 4096);
    EXPECT_EQ(Answers(), before);
    ASSERT_EQ(Start(f, d), "");
    EXPECT_EQ(NextPart(f, d), "");
    EXPECT_EQ(NextPart(f, d), "");
    EXPECT_EQ(Finish(f, d), "");
}

/* A changed ciphertext, wherever changed, hands out nothing: no part gives
 * any byte (the card has not checked the hash of the whole message yet),
 * and the failing last call or one-call decryption leaves its buffer as
 * it was. */
TEST_P(Sm2DecryptTest, ChangedCiphertextHandsOutNothing)
{
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("Changed", &k));
    const struct {
        const char *where;
        size_t at; // from the start, or past the end of C3 for C2
    } cases[] = {{"C1", 10}, {"C3", 70}, {"C2, first byte", 96}, {"C2, last byte", 96 + 1499}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        Decryption d = Of(h, k, 1500, {300, 600, 900, 1200});
        d.cipher[c.at] ^= 0x40;
        ASSERT_EQ(Start(f, d), "");
        for (size_t i = 0; i < d.cuts.size(); ++i)
            EXPECT_EQ(NextPart(f, d), "");
        Bytes out(d.cipher.size(), kUntouched);
        CK_ULONG n = out.size();
        EXPECT_NE(f->C_DecryptFinal(h, out.data(), &n), CKR_OK);
        EXPECT_TRUE(Untouched(out));
        ASSERT_EQ(Start(f, d), "");
        n = out.size();
        EXPECT_NE(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n), CKR_OK);
        EXPECT_TRUE(Untouched(out));
    }
}

/* A buffer of the input's length always holds the output (the ciphertext's
 * length less 96), in one call and in parts, for short and long messages;
 * the plaintext's exact length is enough, a byte less is refused with it. */
TEST_P(Sm2DecryptTest, BufferOfTheInputsLengthIsEnough)
{
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("Sized", &k));
    for (size_t length : {1ul, 31ul, 32ul, 33ul, 500ul, kotest::kGmLongestSm2Message}) {
        SCOPED_TRACE(length);
        Decryption d = Of(h, k, length, {(length + kotest::kSm2CipherOverhead) / 2});
        EXPECT_EQ(Whole(f, d), "");
        EXPECT_EQ(Start(f, d), "");
        EXPECT_EQ(NextPart(f, d, true), "");
        EXPECT_EQ(NextPart(f, d, true), "");
        EXPECT_EQ(Finish(f, d), "");
        // The exact length, and one byte less.
        ASSERT_EQ(Start(f, d), "");
        Bytes out(length);
        CK_ULONG n = length - 1;
        EXPECT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, length);
        ASSERT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n), CKR_OK);
        EXPECT_EQ(out, d.plain);
    }
}

/* A length query, in one call, of a part or of the last call, and a short
 * buffer are answered from the ciphertext's length without a command to
 * the card, and keep or use up nothing: the decryption goes on as if they
 * had not been asked. */
TEST_P(Sm2DecryptTest, LengthQueriesAskTheCardNothing)
{
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("Asked", &k));
    Decryption d = Of(h, k, 1000, {400, 700});
    const size_t plain = d.plain.size();
    Bytes out(d.cipher.size());
    // One call.
    ASSERT_EQ(Start(f, d), "");
    long before = Answers();
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, plain);
    n = plain - 1;
    EXPECT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, plain);
    EXPECT_EQ(Answers(), before);
    n = out.size();
    ASSERT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), d.plain);
    // In parts: each part asked first, the last call asked and refused.
    ASSERT_EQ(Start(f, d), "");
    before = Answers();
    size_t from = 0;
    for (size_t cut : d.cuts) {
        n = 99;
        EXPECT_EQ(f->C_DecryptUpdate(h, d.cipher.data() + from, cut - from, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 0u);
        n = cut - from;
        EXPECT_EQ(f->C_DecryptUpdate(h, d.cipher.data() + from, cut - from, out.data(), &n),
                  CKR_OK);
        EXPECT_EQ(n, 0u);
        from = cut;
    }
    n = 0;
    EXPECT_EQ(f->C_DecryptFinal(h, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, plain);
    n = plain - 1;
    EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, plain);
    EXPECT_EQ(Answers(), before);
    n = out.size();
    ASSERT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), d.plain);

    // Nothing but length queries before the last call: a decryption of no
    // ciphertext at all, refused as one without the card.
    const struct {
        const char *what;
        size_t queries;
    } empties[] = {{"no part", 0}, {"parts only asked", 2}};
    for (const auto &e : empties) {
        SCOPED_TRACE(e.what);
        ASSERT_EQ(Start(f, d), "");
        before = Answers();
        for (size_t i = 0; i < e.queries; ++i) {
            n = 0;
            EXPECT_EQ(f->C_DecryptUpdate(h, d.cipher.data(), 400, nullptr, &n), CKR_OK);
        }
        n = out.size();
        EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
        EXPECT_EQ(Answers(), before);
        n = out.size();
        EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    }
}

/* Messages at the cards' length limits, deciphered in one call and in two
 * parts: the FAT key's card takes every length, whether it writes 2 or 4 KiB
 * in one command; the GM key's takes a message of at most 1,928 bytes, and
 * a longer one is refused before the card is asked, in one call and at the
 * part that passes the limit alike. */
using Sm2LengthLimitTest = Sm2DecryptTest;

TEST_P(Sm2LengthLimitTest, AtTheCardsLengthLimits)
{
    constexpr CK_RV kGmTooLong = CKR_ENCRYPTED_DATA_LEN_RANGE;
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("Limits", &k));
    for (const auto &m : kotest::Sm2BoundaryMessages()) {
        SCOPED_TRACE(std::to_string(m.length) + " bytes, near " + m.near);
        Decryption d = Of(h, k, m.length);
        d.cuts = {d.cipher.size() / 2, d.cipher.size()};
        if (Gm() && m.length > kotest::kGmLongestSm2Message) {
            d.cuts = {1000, d.cipher.size()};
            Bytes out(d.cipher.size(), kUntouched);
            CK_ULONG n = out.size();
            ASSERT_EQ(Start(f, d), "");
            EXPECT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n),
                      kGmTooLong);
            ASSERT_EQ(Start(f, d), "");
            EXPECT_EQ(NextPart(f, d), "");
            n = out.size();
            EXPECT_EQ(f->C_DecryptUpdate(h, d.cipher.data() + d.cuts[0],
                                         d.cipher.size() - d.cuts[0], out.data(), &n),
                      kGmTooLong);
            n = out.size();
            EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
            EXPECT_TRUE(Untouched(out));
            continue;
        }
        EXPECT_EQ(Whole(f, d), "");
        EXPECT_EQ(Start(f, d), "");
        EXPECT_EQ(NextPart(f, d), "");
        EXPECT_EQ(NextPart(f, d), "");
        EXPECT_EQ(Finish(f, d), "");
    }
}

/* A FAT key whose card writes 128 bytes in one command: no command layout
 * carries the ciphertext of a 30-byte message, which is refused with
 * CKR_ENCRYPTED_DATA_LEN_RANGE, in one call and at the last call of parts;
 * the lengths either side decipher. */
using Sm2SmallWriteTest = Sm2DecryptTest;

TEST_P(Sm2SmallWriteTest, ALengthNoCommandCarriesIsOutOfRange)
{
    Pair k;
    ASSERT_NO_FATAL_FAILURE(MakePair("SmallWrite", &k));
    for (size_t length : {29, 30, 32}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        Decryption d = Of(h, k, length, {60});
        const CK_RV want = length == 30 ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_OK;
        ASSERT_EQ(Start(f, d), "");
        Bytes out(d.cipher.size());
        CK_ULONG n = out.size();
        EXPECT_EQ(f->C_Decrypt(h, d.cipher.data(), d.cipher.size(), out.data(), &n), want);
        ASSERT_EQ(Start(f, d), "");
        EXPECT_EQ(NextPart(f, d), "");
        n = out.size();
        EXPECT_EQ(f->C_DecryptUpdate(h, d.cipher.data() + 60, d.cipher.size() - 60, out.data(), &n),
                  CKR_OK);
        n = out.size();
        EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), want);
        if (want == CKR_OK) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), d.plain);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothModels, Sm2DecryptTest, ::testing::Values(kFatHid, kGmCcid), KindName);
const KeyKind kFatSmallWrite{"FatSmall", kFatHid.plug, kFat, "max-write=128"};
INSTANTIATE_TEST_SUITE_P(Cards, Sm2SmallWriteTest, ::testing::Values(kFatSmallWrite), KindName);
INSTANTIATE_TEST_SUITE_P(Cards, Sm2LengthLimitTest,
                         ::testing::Values(kFatHid, kFatHidWide, kGmCcid), KindName);

} // namespace
} // namespace sm2_decrypt_e2e
