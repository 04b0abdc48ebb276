// The slot service's session-key, agreement and temporary-key operations
// over a recording token: argument checks, the handles built from what the
// token returns, where keys of the slot and of containers land, the final's
// staging, the legacy key record, and the session gate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ko/driver.h"
#include "simkey_harness.h"
#include "slot_skey.h"
#include "test_model.h"

namespace {

using Bytes = std::vector<u8>;

// What the recording token saw and what it answers.
struct Seen {
    // Each call overwrites these fields, so they describe the latest call, while calls keeps
    // counting until a test resets it. keyId serves several uses: a key id, the agreement id in
    // GenKey, or the preset algorithm and length in TempKey. Create, Import, Find and the two
    // GenData functions leave it alone.
    u32 calls = 0, slot = 0, app = 0, cnt = 0, keyId = 0, wrapType = 0;
    Bytes data;
    bool nullOut = false;
    // The recording functions return this code but still fill their outputs, so a test that sets a
    // refusal also gets an id written by the token.
    u32 result = 0;
    // Id handed out for new keys and agreements; tests change it between calls to tell one id from
    // another in the handles.
    u32 giveId = 7;
    Bytes finalOut = Bytes(20, 0xAB);
} g;

void Note(u32 s, u32 a, u32 c)
{
    ++g.calls;
    g.slot = s, g.app = a, g.cnt = c;
}
u32 Create(u32 s, u32 a, u32 c, u32, u32, const BlkPubKeyTag *, u8 *, u32 *, u32 *id)
{
    Note(s, a, c);
    *id = g.giveId;
    return g.result;
}
u32 CreateHandle(u32 s, u32 a, u32 c, u32, u32, u32 id)
{
    Note(s, a, c);
    g.keyId = id;
    return g.result;
}
u32 Import(u32 s, u32 a, u32 c, const BlkSKeyWrapParamTag *p, const u8 *d, u32 n, u32 *id)
{
    Note(s, a, c);
    g.wrapType = p->u4WrapType;
    // Copies the bytes, so the test can compare them after the call without depending on how long
    // the service keeps its buffer.
    g.data.assign(d, d + n);
    *id = g.giveId;
    return g.result;
}
u32 Find(u32 s, u32 a, u32 c, const BlkSKeyWrapParamTag *, u32 *id)
{
    Note(s, a, c);
    *id = g.giveId;
    return g.result;
}
u32 Keyed(u32 s, u32 a, u32 c, u32 id)
{
    Note(s, a, c);
    g.keyId = id;
    return g.result;
}
u32 Init(u32 s, u32 a, u32 c, u32 id, const BlkSKeyOpParamTag *) { return Keyed(s, a, c, id); }
u32 Update(u32 s, u32 a, u32 c, u32 id, const u8 *, u32, u8 *, u32 *) { return Keyed(s, a, c, id); }
// Ignores the incoming value of len and writes all of finalOut whenever out is given, so the
// caller must supply at least 20 bytes. The capacity check is therefore left entirely to the
// service.
u32 Final(u32 s, u32 a, u32 c, u32 id, u8 *out, u32 *len)
{
    Keyed(s, a, c, id);
    g.nullOut = out == nullptr;
    if (out) {
        memcpy(out, g.finalOut.data(), g.finalOut.size());
    }
    *len = (u32)g.finalOut.size();
    return g.result;
}
u32 GenData(u32 s, u32 a, u32 c, u32, u32, u32, const u8 *, u32, BlkAsymKeyTag *, u32 *id)
{
    Note(s, a, c);
    *id = g.giveId;
    return g.result;
}
u32 GenDataAndKey(u32 s, u32 a, u32 c, u32, u32, u32, const u8 *, u32, const u8 *, u32,
                  const BlkPubKeyTag *, const BlkPubKeyTag *, BlkAsymKeyTag *, u32 *id)
{
    Note(s, a, c);
    *id = g.giveId;
    return g.result;
}
u32 GenKey(u32 s, u32 a, u32 c, u32 agr, const u8 *, u32, const BlkPubKeyTag *,
           const BlkPubKeyTag *, u32 *id)
{
    Note(s, a, c);
    // The agreement id goes where the other functions put a key id; the id of the derived key
    // comes from giveId instead.
    g.keyId = agr;
    *id = g.giveId;
    return g.result;
}
u32 TempKey(u32 s, u32 alg, u32 bits, BlkAsymKeyTag *k)
{
    Note(s, 0, 0);
    // Packs both preset fields into one number: algorithm 2 with length 32 gives 0x20020. The
    // arguments alg and bits are not recorded, so a test sees only what the service wrote into the
    // record.
    g.keyId = k->m_u4AlgId << 16 | k->m_u4ModLen; // what the record was preset with
    (void)alg, (void)bits;
    // Three different fill bytes make a swap of the two coordinates or the private part visible
    // after conversion.
    memset(k->m_u1Sm2X, 0x11, 32);
    memset(k->m_u1Sm2Y, 0x22, 32);
    memset(k->m_u1Sm2D, 0x33, 32);
    return g.result;
}

// Fixture that brings up the simulated key and the slot service, finds the one slot, and then
// swaps the token functions for the recording ones. Tests call the public Slot functions and read
// g to learn what reached the token.
class SlotSKey : public simkey::SimkeyTest {
protected:
    u32 slot = 0;
    void SetUp() override
    {
        // The final 0 keeps a value already in the environment, so the built-in paths are only
        // defaults.
        setenv("SIMKEYD", KO_SIMKEYD, 0);
        setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
        SimkeyTest::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the rest would run on a simulator that had not started.
        if (HasFatalFailure())
            return;
        // Mixes the low 24 bits of the process id into the product id, so test processes running
        // side by side normally differ: pid 0x1234 gives 0x5B001234.
        const u32 productId = 0x5B000000u | ((u32)getpid() & 0xFFFFFF);
        slottest::ResetModel();
        slottest::InstallModel(productId, sim_.dir() + "/events");
        ASSERT_EQ(SlotLibInit(), 0u);
        ASSERT_EQ(ctl().Command("plug serial=K1 pid=2001 ifaces=hid").substr(0, 2), "ok");
        // n goes in as the capacity of the array and comes back as the number of slots found.
        u32 slots[32], n = 32;
        ASSERT_EQ(SlotList(1, slots, &n), 0u);
        ASSERT_EQ(n, 1u);
        slot = slots[0];
        // g is global and outlives the fixture, so it is reset for each test; otherwise counts,
        // ids and a refusal code would carry over from the previous one.
        g = Seen{};
        // Type 2 is the GM token, the default for these tests; a test needing another type patches
        // again.
        Patch(2);
    }
    void TearDown() override
    {
        // The gate setting is not part of the fixture, so a test that closes it would otherwise
        // affect the final call below and later tests.
        slottest::SetSessionGate(0);
        if (sim_.running()) // else the set-up ended before it started the slot service
            EXPECT_EQ(SlotLibFinal(), 0u);
        SimkeyTest::TearDown();
    }
    // Puts the recording token in the slot's table, as a token of the type.
    void Patch(u32 type)
    {
        BlkSlotTag *rec = nullptr;
        // The record is changed only between the begin and end calls. If begin fails, the
        // assertion leaves this helper alone and the calling test carries on, with the failure
        // recorded.
        ASSERT_EQ(SlotTransactionBegin(slot, 0, &rec, 5000), 0u);
        rec->u4TokenType = type;
        TokenOps &t = rec->blkTokenOps;
        t.pfnTokenSKeyCreate = Create;
        t.pfnTokenSKeyCreateHandle = CreateHandle;
        t.pfnTokenSKeyImport = Import;
        t.pfnTokenSKeyFind = Find;
        t.pfnTokenSKeyDestroy = Keyed;
        t.pfnTokenSKeyOperationInit = Init;
        t.pfnTokenSKeyOperationUpdate = Update;
        t.pfnTokenSKeyOperationFinal = Final;
        t.pfnTokenSm2KeyAgreeGenData = GenData;
        t.pfnTokenSm2KeyAgreeGenDataAndKey = GenDataAndKey;
        t.pfnTokenSm2KeyAgreeGenKey = GenKey;
        t.pfnTokenGenTempAsymKey = TempKey;
        SlotTransactionEnd(rec);
    }
    // Packs a container handle: slot in the low byte, application in bits 8 to 15, container in
    // the upper 16 bits. With slot 1, Cnt(2, 5) is 0x00050201. Nothing is masked, so app must stay
    // below 256.
    u32 Cnt(u32 app, u32 cnt) const { return slot | app << 8 | cnt << 16; }
};

// The length is in bytes, so a 1024-bit RSA key is Key(1, 128). The key material stays zero, which
// suffices where only algorithm and length are examined.
BlkPubKeyTag Key(u32 alg, u32 len)
{
    BlkPubKeyTag k;
    memset(&k, 0, sizeof k);
    k.m_u4AlgId = alg;
    k.m_u4ModLen = len;
    return k;
}

// The default algorithm 0x400 takes a 16-byte key, which the plain imports below must match
// exactly.
BlkSKeyWrapParamTag Wrap(u32 type, u32 alg = 0x400)
{
    BlkSKeyWrapParamTag p;
    memset(&p, 0, sizeof p);
    p.u4Size = sizeof p;
    p.u4WrapType = type;
    p.u4KeySpec = 1;
    p.u4SymmAlgId = alg;
    return p;
}

// Needs no fixture: the check is called directly, without a running service or a token.
TEST(SlotSKeyArgs, WrappingKeyCheck)
{
    const BlkPubKeyTag rsa1 = Key(1, 128), rsa4 = Key(1, 512), rsaOdd = Key(1, 100),
                       sm2 = Key(2, 32), sm2Odd = Key(2, 64), other = Key(3, 32);
    u8 out[1];
    // For RSA the output must hold the modulus length. For SM2 it must hold the symmetric key plus
    // 114 bytes: 16 + 114 = 130 passes for algorithm 0x400 and 129 is refused, while the 24-byte
    // key of algorithm 4 needs 138. Short room gives 0xE060300C, any other refusal 0xE0603004.
    const struct {
        const char *what;
        u32 alg, create;
        const BlkPubKeyTag *key;
        bool out;
        u32 len; // 0xFFFFFFFF: no length pointer
        u32 rv;
    } cases[] = {
        {"unknown algorithm", 0x40, 1, nullptr, false, 0xFFFFFFFF, 0xE0603004},
        {"create, no key, nothing out", 0x400, 1, nullptr, false, 0xFFFFFFFF, 0},
        {"create, no key, a length", 0x400, 1, nullptr, false, 16, 0xE0603004},
        {"export needs a key", 0x400, 0, nullptr, false, 0xFFFFFFFF, 0xE0603004},
        {"rsa 1024, room", 0x400, 1, &rsa1, true, 128, 0},
        {"rsa 1024, short", 0x400, 1, &rsa1, true, 127, 0xE060300C},
        {"rsa 4096, no output yet", 0x400, 0, &rsa4, false, 0, 0},
        {"rsa of odd size", 0x400, 1, &rsaOdd, true, 512, 0xE0603004},
        {"sm2, key + 114", 0x400, 1, &sm2, true, 16 + 114, 0},
        {"sm2, key + 113", 0x400, 1, &sm2, true, 16 + 113, 0xE060300C},
        {"sm2, 3des-3 key + 114", 0x4, 0, &sm2, true, 24 + 114, 0},
        {"sm2 of odd size", 0x400, 1, &sm2Odd, true, 200, 0xE0603004},
        {"other algorithm", 0x400, 1, &other, true, 200, 0xE0603004},
        {"output, no length", 0x400, 1, &sm2, true, 0xFFFFFFFF, 0xE0603004},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, so that a length written by the check would show against the
        // table's value.
        u32 len = c.len;
        EXPECT_EQ(SlotSKeyCheckArgs(c.alg, c.create, c.key, c.out ? out : nullptr,
                                    c.len == 0xFFFFFFFF ? nullptr : &len),
                  c.rv)
            << c.what;
        EXPECT_EQ(len, c.len) << c.what << ": the needed size is not written back";
    }
}

// Handles: key id << 32 | the container handle, or the slot's own word
// for plain imports; the token sees the unpacked fields.
TEST_F(SlotSKey, HandlesAndWhereKeysLand)
{
    u64 h = 0;
    // Container 0x8003 sets the top bit of the 32-bit handle, so a sign extension while building
    // the 64-bit handle would spoil the key id above it.
    ASSERT_EQ(SlotSKeyCreate(Cnt(1, 0x8003), 0x400, 0, nullptr, nullptr, nullptr, &h), 0u);
    EXPECT_EQ(h, (u64)7 << 32 | Cnt(1, 0x8003));
    EXPECT_EQ(g.app, 1u);
    EXPECT_EQ(g.cnt, 0x8003u);

    const Bytes key(16, 0x5A);
    const BlkSKeyWrapParamTag plain = Wrap(1), wrapped = Wrap(2), byToken = Wrap(3);
    ASSERT_EQ(SlotSKeyImport(slot, &plain, key.data(), 16, &h), 0u);
    // A bare slot number is widened with ones: the word unpacks to application 0xFF and container
    // 0xFFFF, which is what the token receives below.
    EXPECT_EQ(h, (u64)7 << 32 | (0xFFFFFF00u | slot));
    EXPECT_EQ(g.app, 0xFFu);
    EXPECT_EQ(g.cnt, 0xFFFFu);
    EXPECT_EQ(g.data, key);

    // 120 bytes is not the 16-byte key length of algorithm 0x400; the exact length rule applies to
    // plain keys, not to wrapped ones.
    const Bytes blob(120, 1);
    ASSERT_EQ(SlotSKeyImport(Cnt(2, 5), &wrapped, blob.data(), 120, &h), 0u);
    EXPECT_EQ(h, (u64)7 << 32 | Cnt(2, 5)) << "a GM token gets the wrapped bytes";
    EXPECT_EQ(g.data, blob);
    EXPECT_EQ(g.wrapType, 2u);
    ASSERT_EQ(SlotSKeyFind(Cnt(2, 5), &byToken, &h), 0u);
    EXPECT_EQ(h, (u64)7 << 32 | Cnt(2, 5));

    u64 agr = 0;
    BlkPubKeyTag temp{};
    const BlkPubKeyTag pub = Key(2, 32);
    const u8 id[] = {1, 2, 3};
    // The agreement id differs from the later key id 12, so a handle built from the wrong one
    // would fail the comparisons.
    g.giveId = 0x400;
    ASSERT_EQ(SlotSm2KeyAgreeGenData(Cnt(1, 9), 1, 0x400, 0, id, 3, &temp, &agr), 0u);
    EXPECT_EQ(agr, (u64)0x400 << 32 | Cnt(1, 9));
    g.giveId = 12;
    // No container is passed here: the service takes slot, application and container from the low
    // word of agr, and the new key's handle keeps that word.
    ASSERT_EQ(SlotSm2KeyAgreeGenKey(agr, id, 3, &pub, &pub, &h), 0u);
    EXPECT_EQ(g.keyId, 0x400u) << "the agreement id from the handle's high word";
    EXPECT_EQ(h, (u64)12 << 32 | Cnt(1, 9));
    ASSERT_EQ(
        SlotSm2KeyAgreeGenDataAndKey(Cnt(1, 9), 1, 0x400, 0, id, 3, id, 3, &pub, &pub, &temp, &h),
        0u);
    EXPECT_EQ(h, (u64)12 << 32 | Cnt(1, 9));

    // Here the caller supplies the id, 33, so the handle must carry it rather than the token's
    // giveId, which is still 12.
    ASSERT_EQ(SlotSKeyCreateHandle(Cnt(1, 9), 0x400, 0, 33, &h), 0u);
    EXPECT_EQ(h, (u64)33 << 32 | Cnt(1, 9));
    EXPECT_EQ(g.keyId, 33u);
    // The type stays 1 for the rest of the test, so the destroy below also shows that this
    // operation is not limited to GM tokens.
    Patch(1);
    const u32 before = g.calls;
    EXPECT_EQ(SlotSKeyCreateHandle(Cnt(1, 9), 0x400, 0, 33, &h), 0xE0600013u);
    EXPECT_EQ(g.calls, before) << "only a GM token registers keys";
    // The handle is assembled by hand and was never issued; the service just unpacks it and passes
    // the fields on.
    ASSERT_EQ(SlotSKeyDestroy((u64)9 << 32 | Cnt(3, 4)), 0u);
    EXPECT_EQ(g.keyId, 9u);
    EXPECT_EQ(g.app, 3u);
    EXPECT_EQ(g.cnt, 4u);
}

// Refusals before the token is asked.
TEST_F(SlotSKey, ArgumentsRefused)
{
    // 32 bytes, so the lengths 15, 16 and 17 used below all stay inside the buffer.
    const Bytes key(32, 1);
    const BlkSKeyWrapParamTag plain = Wrap(1), unknown = Wrap(1, 0x40);
    const BlkPubKeyTag pub = Key(2, 32);
    BlkPubKeyTag temp{};
    u64 h = 0;
    const u8 id[] = {1};
    BlkSKeyOpParamTag op;
    memset(&op, 0, sizeof op);
    op.u4SymmAlgId = 0x400;
    // Works on a copy of op, so each case changes only the two modes and the cases cannot
    // influence one another.
    auto mode = [&](u32 block, u32 padding) {
        BlkSKeyOpParamTag p = op;
        p.u4BlockMode = block;
        p.u4PaddingMode = padding;
        return SlotSKeyOperationInit((u64)1 << 32 | slot, &p);
    };
    // The calls run while this array is being initialised, in the order written; the loop
    // afterwards only compares the stored results.
    const struct {
        const char *what;
        u32 rv;
    } cases[] = {
        {"plain key one byte short", SlotSKeyImport(slot, &plain, key.data(), 15, &h)},
        {"plain key one byte long", SlotSKeyImport(slot, &plain, key.data(), 17, &h)},
        {"unknown algorithm", SlotSKeyImport(slot, &unknown, key.data(), 16, &h)},
        {"no data", SlotSKeyImport(slot, &plain, nullptr, 16, &h)},
        {"no description", SlotSKeyImport(slot, nullptr, key.data(), 16, &h)},
        {"no handle out", SlotSKeyImport(slot, &plain, key.data(), 16, nullptr)},
        {"find, no handle out", SlotSKeyFind(slot, &plain, nullptr)},
        {"create, no handle out",
         SlotSKeyCreate(Cnt(0, 1), 0x400, 0, nullptr, nullptr, nullptr, nullptr)},
        {"block mode 3", mode(3, 0)},
        {"block mode 6", mode(6, 0)},
        {"block mode 5", mode(5, 0)},
        {"padding 2", mode(0, 2)},
        {"no parameters", SlotSKeyOperationInit((u64)1 << 32 | slot, nullptr)},
        {"final without a length", SlotSKeyOperationFinal((u64)1 << 32 | slot, nullptr, nullptr)},
        {"agreement, empty id", SlotSm2KeyAgreeGenData(Cnt(0, 1), 1, 0x400, 0, id, 0, &temp, &h)},
        {"agreement, no temporary key out",
         SlotSm2KeyAgreeGenData(Cnt(0, 1), 1, 0x400, 0, id, 1, nullptr, &h)},
        {"agreement, unknown algorithm",
         SlotSm2KeyAgreeGenData(Cnt(0, 1), 1, 0x40, 0, id, 1, &temp, &h)},
        {"responder, no sponsor key",
         SlotSm2KeyAgreeGenDataAndKey(Cnt(0, 1), 1, 0x400, 0, id, 1, id, 1, nullptr, &pub, &temp,
                                      &h)},
        {"responder, empty own id",
         SlotSm2KeyAgreeGenDataAndKey(Cnt(0, 1), 1, 0x400, 0, id, 1, id, 0, &pub, &pub, &temp, &h)},
        {"temporary key, no record", SlotGenTempAsymKey2(slot, 2, 256, nullptr)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rv, 0xE0603004u) << c.what;
    // One count covers the whole table, so a single call that got through to the token would fail
    // it.
    EXPECT_EQ(g.calls, 0u);
}

// An empty update succeeds at once; the final stages the token's output
// and hands it out with the two-call rule.
TEST_F(SlotSKey, UpdateAndFinalOutputs)
{
    const u64 h = (u64)3 << 32 | Cnt(0, 2);
    u8 out[32];
    u32 len = sizeof out;
    EXPECT_EQ(SlotSKeyOperationUpdate(h, out, 0, out, &len), 0u);
    EXPECT_EQ(len, 0u);
    // A null data pointer counts as empty even with a length of 16, and the missing output
    // pointers are then accepted too.
    EXPECT_EQ(SlotSKeyOperationUpdate(h, nullptr, 16, nullptr, nullptr), 0u);
    EXPECT_EQ(g.calls, 0u);

    // Three steps of one final: a null buffer asks for the size, 16 bytes is too small for the 20
    // and reports the size needed, and 32 bytes succeeds. The token's function runs each time, and
    // since it ignores the length, only the service can produce the refusal.
    len = 0;
    EXPECT_EQ(SlotSKeyOperationFinal(h, nullptr, &len), 0u);
    EXPECT_TRUE(g.nullOut);
    EXPECT_EQ(len, 20u);
    len = 16;
    EXPECT_EQ(SlotSKeyOperationFinal(h, out, &len), 0xE0600005u);
    EXPECT_EQ(len, 20u);
    len = sizeof out;
    EXPECT_EQ(SlotSKeyOperationFinal(h, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), g.finalOut);
    EXPECT_EQ(g.keyId, 3u);
}

// The deprecated temporary key: preset for the token, converted back to the
// legacy record; RSA above 2048 bits is refused before the token.
TEST_F(SlotSKey, LegacyTemporaryKey)
{
    BlkAsymKey2048Tag legacy;
    // Zeroed first, so the values checked below can only come from the call.
    memset(&legacy, 0, sizeof legacy);
    ASSERT_EQ(SlotGenTempAsymKey(slot, 2, 256, &legacy), 0u);
    // 256 bits become a length of 32 bytes in the record before the token sees it.
    EXPECT_EQ(g.keyId, 2u << 16 | 32u);
    EXPECT_EQ(legacy.m_u4AlgId, 2u);
    EXPECT_EQ(legacy.m_u4ModLen, 32u);
    EXPECT_EQ(legacy.u.sm2.m_u1Sm2X[0], 0x11);
    EXPECT_EQ(legacy.u.sm2.m_u1Sm2Y[31], 0x22);
    EXPECT_EQ(legacy.u.sm2.m_u1Sm2D[0], 0x33);
    const u32 before = g.calls;
    EXPECT_EQ(SlotGenTempAsymKey(slot, 1, 4096, &legacy), 0xE0603004u);
    EXPECT_EQ(SlotGenTempAsymKey(slot, 2, 256, nullptr), 0xE0603004u);
    EXPECT_EQ(g.calls, before);
}

// A GM token's refusal for the card's security status is final; other
// refusals of a wrapped key are retried only for an SM2 key pair, which an
// unknown container is not: the first failure comes back.
TEST_F(SlotSKey, GmWrappedImportRetryRule)
{
    const BlkSKeyWrapParamTag wrapped = Wrap(2);
    const Bytes blob(112, 3);
    u64 h = 0;
    // The first code is the security status refusal, the second stands for the others that could
    // lead to a retry.
    for (u32 refusal : {0xE0616982u, 0xE0616A80u}) {
        // Reset on each pass, so a count of 1 means that this refusal brought no second attempt.
        g.calls = 0;
        g.result = refusal;
        EXPECT_EQ(SlotSKeyImport(Cnt(0, 1), &wrapped, blob.data(), 112, &h), refusal);
        EXPECT_EQ(g.calls, 1u) << std::hex << refusal;
    }
}

// Outside the user's session nothing reaches the token.
TEST_F(SlotSKey, SessionGateRefuses)
{
    slottest::SetSessionGate(0xE0603011u);
    u64 h = 0;
    // The key length and algorithm are valid, so the refusals below come from the gate and not
    // from an argument check.
    const Bytes key(16, 1);
    const BlkSKeyWrapParamTag plain = Wrap(1);
    EXPECT_EQ(SlotSKeyCreate(Cnt(0, 1), 0x400, 0, nullptr, nullptr, nullptr, &h), 0xE0603011u);
    EXPECT_EQ(SlotSKeyImport(slot, &plain, key.data(), 16, &h), 0xE0603011u);
    EXPECT_EQ(SlotSKeyDestroy((u64)1 << 32 | slot), 0xE0603011u);
    BlkPubKeyTag k{};
    EXPECT_EQ(SlotGenTempAsymKey2(slot, 2, 256, &k), 0xE0603011u);
    // With a code of 0 and the second argument true, the gate still stops the call, now with
    // 0xE0600003.
    slottest::SetSessionGate(0, true);
    EXPECT_EQ(SlotSKeyDestroy((u64)1 << 32 | slot), 0xE0600003u);
    EXPECT_EQ(g.calls, 0u);
}

} // namespace
