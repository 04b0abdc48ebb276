// Containers, hash objects, signing and container ciphers of the slot
// service against the test token model on the simulated key: what the slot
// service hands the model, and signatures and digests checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cnt_model.h"
#include "ko/hash.h"
#include "ko/runtime.h"
#include "simkey_harness.h"
#include "slot_cnt_common.h"
#include "sm2_oracle.h"
#include "test_model.h"
#include "cert_oracle.h"

namespace {

using slottest::Cnt;
using Bytes = std::vector<u8>;

// Copies by iterator, so zero bytes inside a string that was built with an explicit length are
// kept.
Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    // The buffer has the largest size any digest needs and is cut to the length OpenSSL reports.
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr);
    d.resize(n);
    return d;
}

/* OpenSSL's verdict on a signature over the data: RSA PKCS#1 v1.5 with md,
 * SM2 with SM3 and the user id. */
bool OpenSslVerifies(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const Bytes &sig,
                     const std::string &id = kotest::kSm2DefaultId)
{
    return kotest::VerifiesData(key, md, data, sig, id);
}

// Each test starts with one simulated key, a running slot service and an empty container model.
// Tests put containers straight into the model, call the service, and then look at what reached
// the model.
class SlotCnt : public simkey::SimkeyTest {
protected:
    u32 slot = 0, app = 0;

    void SetUp() override
    {
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        // The low 24 bits are the process id, so process 4660 (0x1234) uses 0x5D001234, and
        // processes running side by side stay apart.
        const u32 productId = 0x5D000000u | ((u32)getpid() & 0xFFFFFF);
        // The model's state is shared by the whole process, so what an earlier test left must go
        // before the model is installed.
        slottest::ResetModel();
        slottest::ResetCnt();
        slottest::InstallModel(productId, sim_.dir() + "/events");
        slottest::InstallCntModel();
        // The service starts before the key is plugged, so the key arrives at a running service.
        ASSERT_EQ(SlotLibInit(), 0u);
        ASSERT_EQ(ctl().Command("plug serial=K1 pid=2001 ifaces=hid").substr(0, 2), "ok");
        u32 slots[32], n = 32;
        ASSERT_EQ(SlotList(1, slots, &n), 0u);
        ASSERT_EQ(n, 1u);
        slot = slots[0];
        // A handle keeps the slot in the low byte and the application above it: application 1 on
        // slot 2 is 0x102.
        app = 1u << 8 | slot;
    }
    void TearDown() override
    {
        // One test replaces the hook table with its own, so the platform's table is put back here
        // for whatever runs next.
        SlotSetPlatformSlotHooks(&PlatformSlotHooks);
        slottest::SetExtraFiller(nullptr);
        if (sim_.running()) // else the set-up ended before it started the slot service
            EXPECT_EQ(SlotLibFinal(), 0u);
        // The containers are dropped after the service has ended, so it can't be using them at
        // that point.
        slottest::ResetCnt();
        SimkeyTest::TearDown();
    }
    // The container index goes above the application: container 3 of application 1 on slot 2 is
    // 0x00030102.
    u32 Handle(u32 index) const { return index << 16 | app; }
    // Returns the model's call log and empties it in one step. Tests also call it for the emptying
    // alone, so that the next comparison covers just the step under test.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::recursive_mutex> hold(Cnt().lock);
        return std::exchange(Cnt().calls, {});
    }
    // The container must exist, since the lookup result is used directly. The key still belongs to
    // the model and isn't freed by the caller.
    EVP_PKEY *Key(u32 index, u32 spec) { return slottest::FindCnt(index)->pair[spec].key; }
    void SetCfg(u32 is1G, u32 sm2Force)
    {
        Cnt().is1G = is1G;
        Cnt().sm2Force = sm2Force;
        // Setting the model's fields isn't enough by itself; this call passes them on to the slot
        // as its token configuration.
        ASSERT_EQ(slottest::ApplyTokenCfg(slot), 0u);
    }
    // Feeds the pieces without the final mark, then the remainder with it, even when that
    // remainder is empty. The pieces together must not exceed the data, or the remaining length
    // would wrap.
    u32 Hash(u32 alg, const Bytes &data, u32 *handle, const std::vector<size_t> &pieces = {})
    {
        KO_TRY(SlotHashInit(slot, alg, handle));
        size_t at = 0;
        for (size_t n : pieces) {
            KO_TRY(SlotHashData(*handle, data.data() + at, (u32)n, 0));
            at += n;
        }
        return SlotHashData(*handle, data.data() + at, (u32)(data.size() - at), 1);
    }
    u32 Sign(u32 cnt, u32 spec, u32 hash, Bytes *sig)
    {
        u32 len = 0;
        // The first call has no buffer and asks for the length. If it fails, that code is returned
        // and the caller's signature is left as it was.
        KO_TRY(SlotCntSignHash(Handle(cnt), spec, hash, nullptr, &len));
        sig->resize(len);
        const u32 rv = SlotCntSignHash(Handle(cnt), spec, hash, sig->data(), &len);
        // The length is taken over once more after signing, so the caller gets exactly the bytes
        // that were reported.
        sig->resize(len);
        return rv;
    }
};

TEST_F(SlotCnt, NamesAndHandles)
{
    u32 h = 0;
    // 64 characters is the longest name accepted; 65 is refused further down.
    EXPECT_EQ(SlotCntCreate(app, std::string(64, 'n').c_str(), &h), 0u);
    EXPECT_EQ(h, Handle(1));
    // Drops the log of the successful creation, so that the emptiness check below speaks for the
    // refused calls alone.
    Calls();
    // The casts give both elements one type, which the braced list needs.
    for (const char *bad : {(const char *)"", (const char *)nullptr}) {
        EXPECT_EQ(SlotCntCreate(app, bad, &h), KO_R_SLOT_BAD_ARG);
        EXPECT_EQ(SlotCntFind(app, bad, &h), KO_R_SLOT_BAD_ARG);
    }
    EXPECT_EQ(SlotCntCreate(app, std::string(65, 'n').c_str(), &h), KO_R_SLOT_BAD_ARG);
    EXPECT_EQ(SlotCntCreate(app, "x", nullptr), KO_R_SLOT_BAD_ARG);
    // The refused names and the missing output pointer are caught before the model is called at
    // all.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(SlotCntFind(app, std::string(64, 'n').c_str(), &h), 0u);
    EXPECT_EQ(h, Handle(1));
    EXPECT_EQ(SlotCntFind(app, "missing", &h), 0xE0603104u);
    // h still held the handle from the successful search, so a failed search must overwrite it
    // with 0.
    EXPECT_EQ(h, 0u);
}

TEST_F(SlotCnt, ListsAreTwoCall)
{
    for (const char *n : {"a", "bb", "ccc"})
        slottest::AddCnt(n);
    Cnt().listHighBits = 0x00AB0000u; // a model's extra bits never reach the handle
    u32 count = 0;
    ASSERT_EQ(SlotCntList(app, nullptr, &count), 0u);
    EXPECT_EQ(count, 3u);
    u32 handles[3] = {};
    // Room for two of three: the call fails but reports 3, which the next call uses unchanged.
    count = 2;
    EXPECT_EQ(SlotCntList(app, handles, &count), 0xE0600005u);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(SlotCntList(app, handles, &count), 0u);
    EXPECT_EQ(handles[0], Handle(1));
    EXPECT_EQ(handles[2], Handle(3));
    EXPECT_EQ(SlotCntList(app, handles, nullptr), KO_R_SLOT_BAD_ARG);

    u32 len = 0;
    ASSERT_EQ(SlotCntListName(app, nullptr, &len), 0u);
    // The filler makes any byte that the call doesn't write visible in the comparison.
    std::string names(len, '?');
    ASSERT_EQ(SlotCntListName(app, &names[0], &len), 0u);
    // Each name ends in a zero and one more closes the list: 2 + 3 + 4 + 1 = 10 bytes. The length
    // is given because the literal contains zeros.
    EXPECT_EQ(names, std::string("a\0bb\0ccc\0\0", 10));
    slottest::ResetCnt();
    // Starting from 99 proves that the length is written. With no containers it is 0, so not even
    // the closing zero is counted.
    len = 99;
    ASSERT_EQ(SlotCntListName(app, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
}

TEST_F(SlotCnt, DeleteFlags)
{
    // All rows run on the same container in this order. The last one must leave it gone, so it
    // can't be moved before the others.
    const struct {
        u32 flag, rv;
    } cases[] = {{0x1003, KO_R_SLOT_BAD_ARG},
                 {0x40, KO_R_SLOT_BAD_ARG},
                 {0x1001, 0},
                 {0x2002, 0},
                 {0x11, 0},
                 {0x33, 0}};
    const u32 index = slottest::AddCnt("c", 2, KO_ASYM_SM2, 256);
    for (const auto &c : cases)
        EXPECT_EQ(SlotCntDelete(Handle(index), c.flag), c.rv) << std::hex << c.flag;
    EXPECT_EQ(slottest::FindCnt(index), nullptr);
}

TEST_F(SlotCnt, GenKeyChecksBeforeTheEvent)
{
    const u32 index = slottest::AddCnt("c");
    const struct {
        // Each row has one wrong value among otherwise valid ones: the RSA size, the SM2 size, the
        // key spec and the algorithm.
        u32 spec, alg, bits, rv;
    } cases[] = {{2, KO_ASYM_RSA, 3072, KO_R_SLOT_BAD_ARG},
                 {2, KO_ASYM_SM2, 512, KO_R_SLOT_BAD_ARG},
                 {3, KO_ASYM_SM2, 256, KO_R_SLOT_BAD_ARG},
                 {2, 3, 256, KO_R_SLOT_BAD_ARG}};
    for (const auto &c : cases)
        EXPECT_EQ(SlotCntGenKey(Handle(index), c.spec, c.alg, c.bits, 0), c.rv);
    // Not even the event is logged, so these checks run before anything is announced.
    EXPECT_TRUE(Calls().empty());
    ASSERT_EQ(SlotCntGenKey(Handle(index), 1, KO_ASYM_RSA, 1024, 0), 0u);
    // The log prints hexadecimal: 400 is 1024 bits, and 100 in the check below is 256.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"event 40", "genkey 1 1 400"}));
    // A missing container is found out by the model, not by the checks, so both the event and the
    // call are logged before the error comes back.
    EXPECT_EQ(SlotCntGenKey(Handle(99), 2, KO_ASYM_SM2, 256, 0), 0xE0603104u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"event 40", "genkey 2 2 100"}));
}

TEST_F(SlotCnt, CertificatesWithTheirEvents)
{
    const u32 index = slottest::AddCnt("c", 1, KO_ASYM_SM2, 256);
    const Bytes cert = slottest::MakeCert(Key(index, 1), "user", "ca");
    u32 len = 0;
    // The container has a key but no certificate yet, which is an error even for a size query.
    EXPECT_EQ(SlotCntReadCert(Handle(index), 1, nullptr, &len), 0xE0603106u);
    EXPECT_EQ(SlotCntWriteCert(Handle(index), 1, cert.data(), 0), KO_R_SLOT_BAD_ARG);
    ASSERT_EQ(SlotCntWriteCert(Handle(index), 1, cert.data(), (u32)cert.size()), 0u);
    // The order matters: event 80 comes before the write and the other two follow it. The refused
    // write of length 0 left no trace in the log.
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"event 80", "write-cert 1/1", "event 100", "event 10"}));
    EXPECT_EQ(SlotCntWriteCert(Handle(77), 1, cert.data(), (u32)cert.size()), 0xE0603104u);
    // The failed write has its first event but not the two that follow a success. 4D is container
    // 77 in hexadecimal.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"event 80", "write-cert 4D/1"}));

    EXPECT_EQ(SlotCntReadCert(Handle(index), 2, nullptr, &len), 0xE0603106u);
    ASSERT_EQ(SlotCntReadCert(Handle(index), 1, nullptr, &len), 0u);
    EXPECT_EQ(len, cert.size());
    Bytes back(len);
    // One byte short: the call fails and puts the full length back, so the read after it can use
    // len as it stands.
    len -= 1;
    EXPECT_EQ(SlotCntReadCert(Handle(index), 1, back.data(), &len), KO_R_SLOT_TOO_SMALL);
    EXPECT_EQ(len, cert.size());
    ASSERT_EQ(SlotCntReadCert(Handle(index), 1, back.data(), &len), 0u);
    EXPECT_EQ(back, cert);
}

TEST_F(SlotCnt, KeyRecordsCurrentAndLegacy)
{
    const u32 index = slottest::AddCnt("c", 2, KO_ASYM_RSA, 1024);
    BlkAsymKeyTag expect{};
    BlkPubKeyTag got{};
    slottest::FillPublic(Key(index, 2), &expect);
    // The pattern shows up in the comparison wherever the call leaves a byte unwritten; expect is
    // zero outside the fields that FillPublic sets.
    memset(&got, 0x77, sizeof got);
    ASSERT_EQ(SlotCntReadPubKey2(Handle(index), 2, &got), 0u);
    EXPECT_EQ(memcmp(&got, &expect, sizeof got), 0);
    BlkAsymKey2048Tag legacy{};
    ASSERT_EQ(SlotCntReadPubKey(Handle(index), 2, &legacy), 0u);
    // The length is in bytes: 1024 bits make 128. The comparison below still covers 256 bytes, so
    // the unused part of the modulus must match too.
    EXPECT_EQ(legacy.m_u4ModLen, 128u);
    EXPECT_EQ(memcmp(legacy.u.rsa.m_u1N, expect.m_u1N, 256), 0);
    EXPECT_EQ(SlotCntReadPubKey2(Handle(index), 3, &got), KO_R_SLOT_BAD_ARG);

    // A marker in the private part, looked for in the model afterwards to show that this part is
    // carried over from the legacy record.
    legacy.u.rsa.m_u1D[0] = 0x42;
    ASSERT_EQ(SlotCntWritePriKey(Handle(index), 1, &legacy), 0u);
    EXPECT_EQ(Cnt().writePrivate, 1u);
    EXPECT_EQ(Cnt().written.m_u1D[0], 0x42);
    ASSERT_EQ(SlotCntWritePubKey(Handle(index), 1, &legacy), 0u);
    // The same record went in both times, so this flag is what tells a public write from a private
    // one.
    EXPECT_EQ(Cnt().writePrivate, 0u);
    // 512 is more than the 256 modulus bytes compared above, so the conversion must refuse it.
    legacy.m_u4ModLen = 512;
    EXPECT_EQ(SlotCntWritePubKey(Handle(index), 1, &legacy), KO_R_SLOT_BAD_ARG);
}

TEST_F(SlotCnt, CreateHookMakesRoomOnlyWhenFull)
{
    // The start is four containers: b and d have certificates, a has a key without one, and c is
    // empty.
    const u32 first = slottest::AddCnt("a", 2, KO_ASYM_SM2, 256);
    slottest::AddCnt("b", 2, KO_ASYM_SM2, 256, {1, 2, 3});
    slottest::AddCnt("c");
    slottest::AddCnt("d", 1, KO_ASYM_SM2, 256, {4});
    u32 h = 0;
    // Below the limit and without one nothing goes.
    for (u32 limit : {5u, 0xFFFFFFFFu}) {
        // With four containers present, a limit of 5 still has room for one more, and all ones
        // stands for no limit.
        Cnt().tokenLimit = limit;
        ASSERT_EQ(SlotCntCreate(app, ("x" + std::to_string(limit)).c_str(), &h), 0u);
        // The new container is removed again, so each round starts from the same four.
        ASSERT_EQ(SlotCntDelete(h, 0x33), 0u);
        EXPECT_EQ(Cnt().cnts.size(), 4u);
    }
    // Full: the one being created again stays, the other without a certificate goes.
    Cnt().tokenLimit = 4;
    // The name exists already, so the creation fails, but the hook has run before that and removed
    // c: four become three.
    EXPECT_EQ(SlotCntCreate(app, "a", &h), 0xE0603103u);
    ASSERT_NE(slottest::FindCnt(first), nullptr);
    EXPECT_EQ(Cnt().cnts.size(), 3u);
    // Four again, two of them with certificates: a fifth removes the other two.
    slottest::AddCnt("f");
    // Now a, b, d and f are present. Neither a nor f has a certificate or the name being created,
    // so both go and e joins b and d.
    ASSERT_EQ(SlotCntCreate(app, "e", &h), 0u);
    std::vector<std::string> names;
    for (const auto &c : Cnt().cnts)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "e"}));
}

TEST_F(SlotCnt, DeleteOthersKeepsOnlyTheHandlesContainer)
{
    // This one has a certificate and must still go; unlike the create hook, this function spares
    // nothing but the given container.
    slottest::AddCnt("a", 2, KO_ASYM_SM2, 256, {1});
    const u32 keep = slottest::AddCnt("b");
    slottest::AddCnt("c", 1, KO_ASYM_SM2, 256);
    // The hook is called directly instead of through a slot service function, so the test takes
    // the slot lock around it itself.
    ASSERT_EQ(SlotLock(slot), 0u);
    EXPECT_EQ(PlatformCntDeleteOthers(Handle(keep)), 0u);
    EXPECT_EQ(SlotUnlock(slot), 0u);
    ASSERT_EQ(Cnt().cnts.size(), 1u);
    EXPECT_EQ(Cnt().cnts[0].name, "b");
}

TEST_F(SlotCnt, WriteCertHookRemovesOlderCopiesOnly)
{
    // One key serves three certificates, so the containers differ in the certificate's name and in
    // their other contents, not in the key that was certified.
    EVP_PKEY *key = slottest::NewKey(KO_ASYM_SM2, 256);
    const u32 old =
        slottest::AddCnt("old", 2, KO_ASYM_SM2, 256, slottest::MakeCert(key, "alice", "ca"));
    const u32 other =
        slottest::AddCnt("other", 2, KO_ASYM_SM2, 256, slottest::MakeCert(key, "bob", "ca"));
    const u32 both =
        slottest::AddCnt("both", 1, KO_ASYM_SM2, 256, slottest::MakeCert(key, "alice", "ca"));
    // A second key pair keeps this container from being empty once its certificate is removed, so
    // it must survive while old doesn't.
    slottest::FindCnt(both)->pair[2].key = slottest::NewKey(KO_ASYM_SM2, 256);
    slottest::FindCnt(both)->pair[2].pub = true;
    const u32 target = slottest::AddCnt("new", 2, KO_ASYM_SM2, 256);
    Cnt().listHighBits = 0x00010000u; // the written container still matches itself
    // The new certificate has another key but the name alice, which shows that older copies are
    // found without the key being equal.
    const Bytes renewed = slottest::MakeCert(Key(target, 2), "alice", "ca");
    ASSERT_EQ(SlotCntWriteCert(Handle(target), 2, renewed.data(), (u32)renewed.size()), 0u);
    EXPECT_EQ(slottest::FindCnt(old), nullptr); // left empty: removed
    ASSERT_NE(slottest::FindCnt(other), nullptr);
    ASSERT_NE(slottest::FindCnt(both), nullptr);
    // The copy sat under spec 1 while the new certificate goes to spec 2, so the search covers
    // both specs.
    EXPECT_TRUE(slottest::FindCnt(both)->pair[1].cert.empty());
    EXPECT_TRUE(slottest::FindCnt(both)->pair[2].pub);
    ASSERT_NE(slottest::FindCnt(target), nullptr);
    EXPECT_EQ(slottest::FindCnt(target)->pair[2].cert, renewed);
    // This key was made by the test for signing certificates and isn't a container's key, so the
    // test frees it.
    EVP_PKEY_free(key);
}

TEST_F(SlotCnt, PolicyTriples)
{
    BlkPlatCfgTag *cfg = nullptr;
    ASSERT_EQ(SlotCfgHooks()->pfnGetPlatCfg(&cfg), 0u);
    const struct {
        // The kind is mostly the index of the policy block, with two exceptions: kind 6 reads
        // block 0 and kind 8 reads block 6.
        u32 kind, block;
    } kinds[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 0}, {8, 6}};
    for (const auto &k : kinds) {
        // No block is expected to hold 9, so an output that isn't written stands out.
        u32 a = 9, b = 9, c = 9;
        ASSERT_EQ(PlatformGetCfgByType(slot, k.kind, &a, &b, &c), 0u);
        const BlkPlatPolicyTag &p = cfg->blkPolicy[k.block];
        EXPECT_EQ(a, p.u4Mode) << k.kind;
        EXPECT_EQ(b, p.u4Enabled) << k.kind;
        EXPECT_EQ(c, p.u4SecondMode) << k.kind;
    }
    u32 a = 9, b = 9, c = 9;
    // Kind 0 takes its first word from block 3 and has a fixed 1 as its third.
    ASSERT_EQ(PlatformGetCfgByType(slot, 0, &a, &b, &c), 0u);
    EXPECT_EQ(a, cfg->blkPolicy[3].u4Mode);
    EXPECT_EQ(c, 1u);
    // Kind 7 uses no policy block; its answer is the fixed triple 1, 0, 0.
    ASSERT_EQ(PlatformGetCfgByType(slot, 7, &a, &b, &c), 0u);
    EXPECT_EQ(std::vector<u32>({a, b, c}), std::vector<u32>({1, 0, 0}));
    a = b = c = 9;
    // An unknown kind still succeeds. It leaves the first two outputs as they were and clears the
    // third.
    ASSERT_EQ(PlatformGetCfgByType(slot, 9, &a, &b, &c), 0u);
    EXPECT_EQ(std::vector<u32>({a, b, c}), std::vector<u32>({9, 9, 0}));
    // The GM rule: a first word of 0 reads 1 on an image of type 2.
    slottest::SetPlatformOverride([](BlkPlatCfgTag &r) { r.blkPolicy[1].u4Mode = 0; });
    Cnt().imageType = 2;
    // The override set the mode to 0, so the 1 can come from the rule alone. The call also shows
    // that the third output may be null.
    ASSERT_EQ(PlatformGetCfgByType(slot, 1, &a, &b, nullptr), 0u);
    EXPECT_EQ(a, 1u);
    slottest::SetPlatformOverride(nullptr);
}

TEST_F(SlotCnt, HashObjects)
{
    const Bytes data = B(std::string(200, 'q'));
    for (u32 alg : {KO_HASH_SHA256, 3u}) { // in software, and on the token
        u32 h = 0;
        // The 200 bytes go in as 10, 100, 54 and a last 36. On the token, 110 pending sends 64 and
        // keeps 46, then 100 pending sends 64 and keeps 36, so 72 are left for the final step.
        ASSERT_EQ(Hash(alg, data, &h, {10, 100, 54}), 0u) << alg;
        u32 len = 0;
        ASSERT_EQ(SlotHashGetValue(h, nullptr, &len), 0u);
        EXPECT_EQ(len, 32u);
        Bytes v(31);
        // A buffer one byte under the digest length must be refused, and the object must still
        // give its value to the next call.
        len = 31;
        EXPECT_EQ(SlotHashGetValue(h, v.data(), &len), KO_R_SLOT_TOO_SMALL);
        v.resize(32);
        ASSERT_EQ(SlotHashGetValue(h, v.data(), &len), 0u);
        EXPECT_EQ(v, Digest(EVP_sha256(), data)) << alg;
        // Once the last data is in, the object takes no more, but its value can still be read.
        EXPECT_EQ(SlotHashData(h, data.data(), 1, 0), KO_R_SLOT_FINISHED);
        EXPECT_EQ(SlotHashRelease(h), 0u);
        // The first release ended the handle, so the second is told that the handle is bad.
        EXPECT_EQ(SlotHashRelease(h), KO_R_SLOT_BAD_HANDLE);
    }
    // The token got whole blocks only (of 10, 110 and 100 pending), the rest at the end.
    EXPECT_EQ(Cnt().hashUpdates, (std::vector<u32>{64, 64}));
    u32 h = 0;
    ASSERT_EQ(SlotHashInit(slot, KO_HASH_SHA256, &h), 0u);
    // Finishing without any data is allowed: a null pointer is accepted together with length 0.
    ASSERT_EQ(SlotHashData(h, nullptr, 0, 1), 0u);
    EXPECT_EQ(SlotHashData(h, nullptr, 0, 1), KO_R_SLOT_FINISHED);
    // An unknown algorithm comes back with another code than the slot's own bad-argument code used
    // elsewhere in these tests.
    EXPECT_EQ(SlotHashInit(slot, 0x8000ABCDu, &h), KO_R_INVALID_ARG);
}

TEST_F(SlotCnt, UnfinishedValueIsTheChainingValue)
{
    u32 h = 0;
    ASSERT_EQ(SlotHashInit(slot, KO_HASH_SHA256, &h), 0u);
    const Bytes block = B(std::string(64, 'z'));
    // Exactly one 64-byte block without the final mark, so nothing is pending and the value is the
    // state after that block.
    ASSERT_EQ(SlotHashData(h, block.data(), 64, 0), 0u);
    Bytes mid(32);
    u32 len = 32;
    ASSERT_EQ(SlotHashGetValue(h, mid.data(), &len), 0u);
    BlkHashCtxTag *ctx = nullptr;
    ASSERT_EQ(KoHashInit(&ctx, nullptr, KO_HASH_SHA256), 0u);
    // The fresh context starts from the value that was read and is told that 64 bytes were already
    // hashed, so the padding at the end counts 128 in total.
    KoHashSetMidValue(ctx, mid.data(), 64);
    KoHashUpdate(ctx, block.data(), 64);
    Bytes d(32);
    KoHashFinal(ctx, d.data());
    KoHashRelease(ctx);
    // The same object goes on with the second block, which proves that reading its unfinished
    // value didn't disturb it.
    ASSERT_EQ(SlotHashData(h, block.data(), 64, 1), 0u);
    ASSERT_EQ(SlotHashGetValue(h, mid.data(), &len), 0u);
    EXPECT_EQ(mid, Digest(EVP_sha256(), B(std::string(128, 'z'))));
    // Both ways must meet: the context seeded from the intermediate value and the object that was
    // simply continued.
    EXPECT_EQ(d, mid);
}

struct SignCase {
    const char *name;
    // hash is the slot service's algorithm number, while md below is the OpenSSL digest that must
    // match it.
    u32 alg, bits, hash;
    const EVP_MD *(*md)();
    // Passed to SetCfg before signing; together with the data it decides which token entry is
    // expected.
    u32 is1G;
    const char *data;
    const char *path; // the token entry that signs
};

TEST_F(SlotCnt, SignaturesVerifyWithOpenSsl)
{
    // A DER sequence that holds the integer 5. It contains no zero byte, so it also survives as
    // the C string in the table.
    const std::string der("\x30\x03\x02\x01\x05", 5);
    // With the same key settings, plain text and XML go to the 2G entry while a DER element goes
    // to the 1G one. The RSA rows expect the 1G entry whatever is1G says.
    const SignCase cases[] = {
        {"sm2 2G", KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3, 0, "pay 100", "sign2g"},
        {"sm2 1G key", KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3, 1, "pay 100", "sign1g"},
        {"sm2 xml", KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3, 0,
         "<T><D><M><k>A:</k><v>1</v></M></D></T>", "sign2g"},
        {"sm2 der", KO_ASYM_SM2, 256, KO_HASH_SM3, EVP_sm3, 0, der.c_str(), "sign1g"},
        {"rsa sha256", KO_ASYM_RSA, 1024, KO_HASH_SHA256, EVP_sha256, 0, "pay 100", "sign1g"},
        {"rsa sha1", KO_ASYM_RSA, 1024, KO_HASH_SHA1, EVP_sha1, 0, "pay 100", "sign1g"},
        {"rsa sha256 on token", KO_ASYM_RSA, 1024, 3, EVP_sha256, 1, "pay 100", "sign1g"},
    };
    for (const SignCase &c : cases) {
        // Each row begins with an empty model, so containers and settings of the row before don't
        // count.
        slottest::ResetCnt();
        SetCfg(c.is1G, 0);
        const u32 index = slottest::AddCnt("k", 2, c.alg, c.bits);
        const Bytes data = c.data == der.c_str() ? B(der) : B(c.data);
        u32 h = 0;
        ASSERT_EQ(Hash(c.hash, data, &h), 0u) << c.name;
        // Hashing on the token may leave entries in the log; they are dropped so that the
        // comparison below sees the signing alone.
        Calls();
        Bytes sig;
        ASSERT_EQ(Sign(index, 2, h, &sig), 0u) << c.name;
        // Sign() calls the service twice, but a single entry is expected, so the size query
        // doesn't reach the token's signing entry.
        EXPECT_EQ(Calls(), std::vector<std::string>{c.path}) << c.name;
        EXPECT_TRUE(OpenSslVerifies(Key(index, 2), c.md(), data, sig)) << c.name;
        SlotHashRelease(h);
    }
}

TEST_F(SlotCnt, Sm2SignsZaOfTheSignerAndOfTheGivenId)
{
    SetCfg(1, 0);
    const u32 a = slottest::AddCnt("a", 2, KO_ASYM_SM2, 256);
    const u32 b = slottest::AddCnt("b", 2, KO_ASYM_SM2, 256);
    const Bytes data = B("transfer");
    u32 h = 0;
    ASSERT_EQ(Hash(KO_HASH_SM3, data, &h), 0u);
    Bytes sig;
    ASSERT_EQ(Sign(a, 2, h, &sig), 0u);
    BlkAsymKeyTag pa{};
    slottest::FillPublic(Key(a, 2), &pa);
    // The expected digest is rebuilt outside the service: SM3 over Za, made from the signer's
    // public key and the default user id, followed by the data.
    Bytes za = slottest::Sm2Za(pa.m_u1Sm2X, pa.m_u1Sm2Y, "1234567812345678");
    za.insert(za.end(), data.begin(), data.end());
    EXPECT_EQ(Cnt().signValue, Digest(EVP_sm3(), za));
    // The same object signed by another key is prepared again for that key.
    ASSERT_EQ(Sign(b, 2, h, &sig), 0u);
    // A digest still prepared with the Za of the first key would fail this check.
    EXPECT_TRUE(OpenSslVerifies(Key(b, 2), EVP_sm3(), data, sig));

    // A parser that names another user id and leaves part of the data to
    // the host: the host hashes Za and whole blocks, the token the rest.
    SetCfg(0, 0);
    // A copy of the current table with one entry replaced, so all the other hooks behave as
    // before.
    PlatformSlotHooksTag hooks = *SlotHooks();
    hooks.pfnParseSignDataType = [](u32 s, u32 alg, const u8 *d, u32 n, BlkSignDataParseTag *o) {
        // The standard parser fills the record first; the lines after it then change the fields
        // this test is about.
        PlatformParseSignDataTypeStd(s, alg, d, n, o);
        // Ten bytes are copied without a closing zero; the length on the next line marks the end.
        memcpy(o->m_szUserId, "ALICE@BANK", 10);
        o->m_u4UserIdLen = 10;
        o->m_u4DataType = 2;
        o->m_u4HostHashLen = 100;
        return 0u;
    };
    ASSERT_EQ(SlotSetPlatformSlotHooks(&hooks), 0u);
    const Bytes big = B(std::string(300, 'm'));
    u32 h2 = 0;
    ASSERT_EQ(Hash(KO_HASH_SM3, big, &h2), 0u);
    ASSERT_EQ(Sign(a, 2, h2, &sig), 0u);
    // Za and the 100 bytes asked for make 132; cut to whole blocks of 64 that is 128, and less the
    // 32 of Za it leaves 96 data bytes hashed by the host.
    EXPECT_EQ(Cnt().signData.m_u4HashedCount, 128u); // Za 32 + 96 data bytes
    // The token gets what the host didn't hash: the 204 bytes from offset 96 on.
    EXPECT_EQ(Cnt().signData2G, Bytes(big.begin() + 96, big.end()));
    EXPECT_TRUE(OpenSslVerifies(Key(a, 2), EVP_sm3(), big, sig, "ALICE@BANK"));
}

TEST_F(SlotCnt, SignSizesAndRefusals)
{
    const u32 rsa = slottest::AddCnt("r", 2, KO_ASYM_RSA, 1024);
    const u32 sm2 = slottest::AddCnt("s", 1, KO_ASYM_SM2, 256);
    u32 h = 0;
    ASSERT_EQ(SlotHashInit(slot, KO_HASH_VALUE, &h), 0u);
    // The first four bytes are the length, 32, low byte first; the digest itself follows them.
    u8 value[36] = {32, 0, 0, 0};
    memset(value + 4, 0x3C, 32);
    ASSERT_EQ(SlotHashSetValue(h, value), 0u);
    u32 len = 0;
    ASSERT_EQ(SlotCntSignHash(Handle(rsa), 2, h, nullptr, &len), 0u);
    // An RSA signature is as long as the modulus, 1024 bits or 128 bytes; an SM2 one is two
    // 32-byte numbers.
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(SlotCntSignHash(Handle(sm2), 1, h, nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    Bytes sig(63);
    // A short signature buffer gets the bad-argument code, not the too-small one used for
    // certificates and hash values, but the needed length is still written back.
    len = 63;
    EXPECT_EQ(SlotCntSignHash(Handle(sm2), 1, h, sig.data(), &len), KO_R_SLOT_BAD_ARG);
    EXPECT_EQ(len, 64u);
    sig.resize(64);
    ASSERT_EQ(SlotCntSignHash(Handle(sm2), 1, h, sig.data(), &len), 0u);
    EXPECT_EQ(Cnt().signValue, Bytes(value + 4, value + 36)); // a set value is signed as it is
    // The container has a key pair under spec 1 alone, so spec 2 passes the argument check and
    // fails for the missing key, while spec 3 fails the check itself.
    EXPECT_EQ(SlotCntSignHash(Handle(sm2), 2, h, sig.data(), &len), 0xE0603006u);
    EXPECT_EQ(SlotCntSignHash(Handle(sm2), 3, h, sig.data(), &len), KO_R_SLOT_BAD_ARG);
    // Flipping the lowest bit gives a number that is no longer the handle of this object.
    EXPECT_EQ(SlotCntSignHash(Handle(sm2), 1, h ^ 1, sig.data(), &len), KO_R_SLOT_BAD_HANDLE);
    u32 open = 0;
    ASSERT_EQ(SlotHashInit(slot, KO_HASH_SM3, &open), 0u);
    // No final data was given, so the hash isn't finished and can't be signed.
    EXPECT_EQ(SlotCntSignHash(Handle(sm2), 1, open, sig.data(), &len), 0xE060300Eu);
    // An SM2 key with data hashed under another algorithm cannot have Za.
    u32 sha = 0;
    ASSERT_EQ(Hash(KO_HASH_SHA256, B("x"), &sha), 0u);
    EXPECT_EQ(SlotCntSignHash(Handle(sm2), 1, sha, sig.data(), &len), KO_R_SLOT_BAD_ARG);
}

TEST_F(SlotCnt, DataTypeFollowsTheKeyConfiguration)
{
    const Bytes xml = B("<T><D><M><k>A:</k><v>1</v></M></D></T>");
    u32 h = 0, type = 0;
    ASSERT_EQ(Hash(KO_HASH_SM3, xml, &h), 0u);
    // One finished hash object is asked twice with different settings between, so the type is
    // worked out when asked and not fixed while hashing.
    SetCfg(0, 0);
    ASSERT_EQ(SlotHashGetDataType(h, &type), 0u);
    EXPECT_EQ(type, 2u);
    SetCfg(1, 0);
    ASSERT_EQ(SlotHashGetDataType(h, &type), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(SlotHashGetDataType(h, nullptr), KO_R_SLOT_BAD_ARG);
    // Force display sends even a DER element to the display.
    SetCfg(0, 1);
    const u32 index = slottest::AddCnt("k", 2, KO_ASYM_SM2, 256);
    u32 d = 0;
    // The two bytes are an empty DER sequence. The second one is zero, so the string needs its
    // explicit length.
    ASSERT_EQ(Hash(KO_HASH_SM3, B(std::string("\x30\x00", 2)), &d), 0u);
    Bytes sig;
    Calls();
    ASSERT_EQ(Sign(index, 2, d, &sig), 0u);
    // In the signature table a DER element went to the 1G entry with sm2Force 0; the forced
    // display is what changes the path here.
    EXPECT_EQ(Calls(), std::vector<std::string>{"sign2g"});
}

TEST_F(SlotCnt, KeyUsageAndCharacterSetReachTheToken)
{
    const u32 index = slottest::AddCnt("k", 2, KO_ASYM_SM2, 256);
    const Bytes xml =
        B("<?xml version=\"1.0\" encoding=\"GB18030\"?><T><D><M><k>A:</k><v>1</v></M></D></T>");
    // The two usages differ in one bit, 7 against 5, and that bit decides between the two signing
    // entries.
    const struct {
        u32 result, usage;
        const char *path;
        u32 charSet;
    } cases[] = {{0, 7, "sign2g", 2}, {0, 5, "sign1g", 0xFFFFFFFFu}};
    for (const auto &c : cases) {
        Cnt().keyUsageResult = c.result;
        Cnt().keyUsage = c.usage;
        // Preset to all ones, which is what the second row expects to find still there: on the 1G
        // path no character set is handed over.
        Cnt().charSet = 0xFFFFFFFFu;
        u32 h = 0;
        ASSERT_EQ(Hash(KO_HASH_SM3, xml, &h), 0u);
        Calls();
        Bytes sig;
        ASSERT_EQ(Sign(index, 2, h, &sig), 0u);
        EXPECT_EQ(Calls(), std::vector<std::string>{c.path}) << c.usage;
        EXPECT_EQ(Cnt().charSet, c.charSet) << c.usage;
        EXPECT_TRUE(OpenSslVerifies(Key(index, 2), EVP_sm3(), xml, sig)) << c.usage;
    }
    // The k and v texts of the element are joined into one line of display text with a line break
    // mark after it.
    EXPECT_STREQ(Cnt().signData.m_szDisplay, "A:1<BR>");
    // A failing key-usage query other than "not supported" ends the signing.
    Cnt().keyUsageResult = 0xE0600006u;
    u32 h = 0;
    ASSERT_EQ(Hash(KO_HASH_SM3, xml, &h), 0u);
    Bytes sig(64);
    u32 len = 64;
    // The code of the failed query must come back unchanged instead of the signing going on
    // without a usage.
    EXPECT_EQ(SlotCntSignHash(Handle(index), 2, h, sig.data(), &len), 0xE0600006u);
}

TEST_F(SlotCnt, VerifyAgreesWithOpenSsl)
{
    SetCfg(1, 0);
    // One RSA and one SM2 container go through the same steps; the digest is chosen by the kind of
    // key.
    const u32 rsa = slottest::AddCnt("r", 2, KO_ASYM_RSA, 1024);
    const u32 sm2 = slottest::AddCnt("s", 2, KO_ASYM_SM2, 256);
    const Bytes data = B("statement");
    for (u32 index : {rsa, sm2}) {
        const bool isSm2 = index == sm2;
        u32 h = 0;
        ASSERT_EQ(Hash(isSm2 ? KO_HASH_SM3 : KO_HASH_SHA256, data, &h), 0u);
        Bytes sig;
        ASSERT_EQ(Sign(index, 2, h, &sig), 0u);
        BlkPubKeyTag pub{};
        slottest::FillPublic(Key(index, 2), &pub);
        Bytes bad = sig;
        // Changing one bit is enough to make the signature wrong while its length stays right.
        bad[5] ^= 1;
        const struct {
            const Bytes *sig;
            u32 rv;
        } cases[] = {{&sig, 0}, {&bad, 0xE060300Eu}};
        for (const auto &c : cases) {
            u32 v = 0;
            // Each verification gets a hash object of its own, so neither the signing nor an
            // earlier check has touched it.
            ASSERT_EQ(Hash(isSm2 ? KO_HASH_SM3 : KO_HASH_SHA256, data, &v), 0u);
            EXPECT_EQ(SlotVerifySignHash2(slot, &pub, v, c.sig->data(), (u32)c.sig->size()), c.rv)
                << index;
            // OpenSSL has to agree on both signatures, so the good and the damaged one are judged
            // by something other than the service as well.
            EXPECT_EQ(
                OpenSslVerifies(Key(index, 2), isSm2 ? EVP_sm3() : EVP_sha256(), data, *c.sig),
                c.rv == 0);
        }
        // Data and signature are still the good ones, so the refusal is due to the algorithm
        // number in the key record.
        pub.m_u4AlgId = 3;
        EXPECT_EQ(SlotVerifySignHash2(slot, &pub, h, sig.data(), (u32)sig.size()),
                  KO_R_SLOT_BAD_ARG);
    }
}

TEST_F(SlotCnt, RsaEncryptDecrypt)
{
    const u32 index = slottest::AddCnt("r", 1, KO_ASYM_RSA, 1024);
    const Bytes plain = B("session key bytes");
    Bytes ct(128);
    u32 len = 128;
    ASSERT_EQ(SlotCntEnc(Handle(index), 1, 1, plain.data(), (u32)plain.size(), ct.data(), &len),
              0u);
    // Flag 1 alone isn't a raw request; the table below shows the high bit setting this field.
    EXPECT_EQ(Cnt().encRaw, 0u);
    u32 size = 0;
    // Without a buffer the call reports the plaintext's length, 17 bytes here, not the 128 of the
    // block.
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 1, ct.data(), len, nullptr, &size), 0u);
    EXPECT_EQ(size, plain.size());
    Bytes back(size);
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 1, ct.data(), len, back.data(), &size), 0u);
    EXPECT_EQ(back, plain);
    size -= 1;
    EXPECT_EQ(SlotCntDec(Handle(index), 1, 1, ct.data(), len, back.data(), &size), 0xE0600005u);
    // The raw flag hands out the padded block.
    Bytes block(128);
    size = 128;
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 0x80000000u, ct.data(), len, block.data(), &size), 0u);
    EXPECT_EQ(size, 128u);
    // An encryption block padded after PKCS#1 v1.5 begins with the bytes 0 and 2 and ends with the
    // message, so the 17 plaintext bytes fill offsets 111 to 127.
    EXPECT_EQ(block[1], 2);
    EXPECT_EQ(Bytes(block.end() - plain.size(), block.end()), plain);

    const struct {
        // The low bit of the flag arrives as final and the high bit as raw. 0x100 is refused alone
        // but accepted together with the raw bit.
        u32 flag, rv, final, raw;
    } flags[] = {{0x100, KO_R_SLOT_BAD_ARG, 0, 0}, {0x80000100u, 0, 0, 1}, {0x80000001u, 0, 1, 1}};
    for (const auto &f : flags) {
        // The preset 9 is neither 0 nor 1, so a field that the call didn't set can't pass for an
        // expected one.
        Cnt().encFinal = Cnt().encRaw = 9;
        // The input is as long as the modulus, since a raw block gets no padding to fill it up.
        Bytes in(128, 0x11);
        len = 128;
        EXPECT_EQ(SlotCntEnc(Handle(index), 1, f.flag, in.data(), 128, ct.data(), &len), f.rv);
        if (f.rv == 0) {
            EXPECT_EQ(Cnt().encFinal, f.final);
            EXPECT_EQ(Cnt().encRaw, f.raw);
        }
    }
    // A card that removes the padding itself answers the plaintext, which
    // goes out as it is.
    Cnt().decUnpads = true;
    len = 128;
    ASSERT_EQ(SlotCntEnc(Handle(index), 1, 1, plain.data(), (u32)plain.size(), ct.data(), &len),
              0u);
    // The room is larger than the plaintext, so the length must be set to what the card really
    // answered.
    back.assign(64, 0);
    size = 64;
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 1, ct.data(), len, back.data(), &size), 0u);
    back.resize(size);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(SlotCntEnc(Handle(index), 1, 1, plain.data(), 0, ct.data(), &len), KO_R_SLOT_BAD_ARG);
    EXPECT_EQ(SlotCntDec(Handle(index), 1, 0x200, ct.data(), 128, nullptr, &len),
              KO_R_SLOT_BAD_ARG);
}

TEST_F(SlotCnt, Sm2DecryptAndTheOrderRetry)
{
    const u32 index = slottest::AddCnt("s", 1, KO_ASYM_SM2, 256);
    const Bytes plain = B("sm2 plain text");
    const Bytes c132 = kotest::Sm2Encrypt(Key(index, 1), plain); // this card's order
    u32 size = 0;
    // The ciphertext comes from outside the service, so decryption is tested apart from the
    // service's own encryption.
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 1, c132.data(), (u32)c132.size(), nullptr, &size), 0u);
    Bytes back(size);
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 1, c132.data(), (u32)c132.size(), back.data(), &size),
              0u);
    EXPECT_EQ(back, plain);
    Bytes round(256);
    u32 len = 256;
    ASSERT_EQ(SlotCntEnc(Handle(index), 1, 1, plain.data(), (u32)plain.size(), round.data(), &len),
              0u);
    // An SM2 ciphertext adds the 64-byte point C1 and the 32-byte digest C3: 14 plaintext bytes
    // become 110.
    EXPECT_EQ(len, plain.size() + 96);

    // The plaintext's length follows from the ciphertext's: a size query
    // asks the token nothing; a short buffer is told the exact length of
    // what the token deciphered.
    Cnt().decInputs.clear();
    size = 0;
    ASSERT_EQ(SlotCntDec(Handle(index), 1, 1, c132.data(), (u32)c132.size(), nullptr, &size), 0u);
    EXPECT_EQ(size, plain.size());
    // The length is computed as 110 - 96 = 14, so no decryption is spent on the question.
    EXPECT_TRUE(Cnt().decInputs.empty());
    size -= 1;
    EXPECT_EQ(SlotCntDec(Handle(index), 1, 1, c132.data(), (u32)c132.size(), back.data(), &size),
              0xE0600005u);
    EXPECT_EQ(size, plain.size());
    // With a short buffer the token is asked, once; the buffer's size is judged after the
    // plaintext is known.
    EXPECT_EQ(Cnt().decInputs.size(), 1u);

    // Only the card's answer that the ciphertext does not decipher is tried
    // again: not a refusal of security status, state or length, nor a
    // ciphertext too short for C1 and C3, nor a part (final flag 0), which
    // the token never sees.
    const struct {
        // first is the answer prepared for the token, result what the caller must get, and calls
        // how often the token may be asked. The length 95 is one below the 96 that C1 and C3 take.
        u32 first, length, final, result, calls;
    } noRetry[] = {{0xE0616982u, (u32)c132.size(), 1, 0xE0616982u, 1},
                   {0xE0616985u, (u32)c132.size(), 1, 0xE0616985u, 1},
                   {0xE0602000u, (u32)c132.size(), 1, 0xE0602000u, 1},
                   {0xE0600006u, (u32)c132.size(), 1, 0xE0600006u, 1},
                   {0xE0616A80u, 95, 1, 0xE0616A80u, 1},
                   {0xE0616A80u, (u32)c132.size(), 0, 0, 0}};
    for (const auto &c : noRetry) {
        Cnt().decInputs.clear();
        // One prepared answer per row. In the last row the token isn't called, so its answer stays
        // unused until the next assignment replaces it.
        Cnt().decResults = {c.first};
        Bytes out(c132.size());
        size = (u32)out.size();
        EXPECT_EQ(SlotCntDec(Handle(index), 1, c.final, c132.data(), c.length, out.data(), &size),
                  c.result);
        EXPECT_EQ(Cnt().decInputs.size(), c.calls);
    }
    // The part above is let go with a last part that fails.
    Cnt().decResults = {0xE0600006u};
    // The room is far above the 111 bytes given in the two parts, so a short buffer can't be the
    // cause of the error.
    Bytes room(4096);
    size = (u32)room.size();
    EXPECT_EQ(SlotCntDec(Handle(index), 1, 1, c132.data(), 1, room.data(), &size), 0xE0600006u);

    // The answer that it does not decipher is retried in the other order
    // once the cached user PIN is verified; without a usable cache that
    // answer stands.
    Cnt().decInputs.clear();
    Cnt().decResults = {0xE0616A80u};
    // Whether a verified PIN is cached depends on the surroundings, so the test asks first and
    // then holds the service to the matching outcome.
    const u32 cache = SlotCachePinVerifyEx(app, 1);
    size = (u32)back.size();
    const u32 rv =
        SlotCntDec(Handle(index), 1, 1, c132.data(), (u32)c132.size(), back.data(), &size);
    if (cache != 0) {
        // With a failing cache the token has been asked once, and the call must return the very
        // code that the cache query gave.
        EXPECT_EQ(rv, cache);
        EXPECT_EQ(Cnt().decInputs.size(), 1u);
    } else {
        // The cache is verified, so a second attempt is made; the one prepared answer is used up
        // by then, and this error is the model's own reply to the changed order.
        EXPECT_EQ(rv, 0xE0616A80u); // the rebuilt order is not this card's
        ASSERT_EQ(Cnt().decInputs.size(), 2u);
        u8 *c123 = nullptr;
        ASSERT_EQ(ko::slot::Sm2OtherOrder(c132.data(), (u32)c132.size(), 1, &c123), 0u);
        // The second attempt must carry the same 110 bytes with the parts rearranged, exactly as
        // the service's helper builds them.
        EXPECT_EQ(Cnt().decInputs[1], Bytes(c123, c123 + c132.size()));
        // The helper allocates the rearranged copy and hands it over, so the caller releases it.
        KoMemFree(reinterpret_cast<void **>(&c123));
    }
}

TEST_F(SlotCnt, EnvelopeImportRetriesOnlySm2)
{
    const u32 index = slottest::AddCnt("e");
    // 120 bytes lie above the 96 that a complete SM2 ciphertext needs at least, so the length
    // doesn't stand in the way of a retry.
    const Bytes block(120, 0x5A);
    BlkEnvelopedKeyTag env{};
    env.m_u4WrapAlgId = 1;
    env.m_u4KeyKind = 128;
    env.m_pu1WrappedKey = block.data();
    env.m_u4WrappedKeyLen = (u32)block.size();
    // A third argument of 3 and a missing envelope are both refused; the same call with valid
    // values must succeed after them.
    EXPECT_EQ(SlotCntEnvImportAsymKey2(Handle(index), 1, 3, &env, nullptr), KO_R_SLOT_BAD_ARG);
    EXPECT_EQ(SlotCntEnvImportAsymKey2(Handle(index), 1, 0, nullptr, nullptr), KO_R_SLOT_BAD_ARG);
    ASSERT_EQ(SlotCntEnvImportAsymKey2(Handle(index), 1, 0, &env, nullptr), 0u);
    const struct {
        u32 kind, first, len;
        // Each row lacks one condition for a retry: the right error, the SM2 kind, or a length of
        // at least 96. So one block is expected each time.
        size_t calls;
    } cases[] = {{128, 0xE0616982u, 120, 1}, {1, 0xE0600006u, 120, 1}, {128, 0xE0600006u, 95, 1}};
    for (const auto &c : cases) {
        Cnt().envBlocks.clear();
        Cnt().envResults = {c.first};
        env.m_u4KeyKind = c.kind;
        env.m_u4WrappedKeyLen = c.len;
        // Without a retry the token's first answer goes back to the caller unchanged.
        EXPECT_EQ(SlotCntEnvImportAsymKey2(Handle(index), 1, 0, &env, nullptr), c.first);
        EXPECT_EQ(Cnt().envBlocks.size(), c.calls);
    }
    // The SM2 retry asks the PIN cache first.
    Cnt().envBlocks.clear();
    // Two answers are prepared: the first calls for a retry and the second lets the retry succeed.
    Cnt().envResults = {0xE0600006u, 0};
    env.m_u4KeyKind = 128;
    env.m_u4WrappedKeyLen = 120;
    const u32 cache = SlotCachePinVerifyEx(app, 1);
    // This goes through the other import entry, which takes one argument fewer, so the retry is
    // covered for that one as well.
    const u32 rv = SlotCntEnvImportAsymKey(Handle(index), 0, &env, nullptr);
    // One comparison fits both outcomes: a verified cache gives 0, as does the second prepared
    // answer, and a failing cache gives its own code after a single block.
    EXPECT_EQ(rv, cache);
    EXPECT_EQ(Cnt().envBlocks.size(), cache == 0 ? 2u : 1u);
}

} // namespace
