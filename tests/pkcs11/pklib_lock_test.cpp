// Every road to the slot service gives the slot lock back and destroys the
// session keys it made, whichever slot call fails: each operation runs once
// to count its slot calls, then once more per call with that call failing.
#include <stdlib.h>

#include <functional>

#include "attribute/attr_list.h"
#include "p11_fixture.h"
#include "p11_template.h"

namespace {

using p11test::Bytes;
using p11test::P11Test;
using p11test::Pin;
using p11test::Tmpl;

Bytes BlobOf(Tmpl t)
{
    AttrList *l = AttrListNew();
    AttrListAddTemplate(l, t.data(), t.size());
    u8 *blob = nullptr;
    u64 len = 0;
    ObjSerializeAttributes(&blob, &len, l);
    Bytes out(blob, blob + len);
    free(blob);
    AttrListFree(l);
    return out;
}

// A template naming a container no earlier run made.
Tmpl Named(CK_OBJECT_CLASS cls, const char *suffix)
{
    static int n = 0;
    const std::string name = "run" + std::to_string(++n);
    Tmpl t;
    t.Class(cls).Bool(CKA_TOKEN, true).Str(CKA_LABEL, name).Str(CKA_ID, name + suffix);
    return t;
}

u32 CreateObject(const Bytes &blob, CK_OBJECT_CLASS cls, u64 *handle = nullptr)
{
    u64 h = 0;
    const PKLibObjectDesc d = {cls, blob.data(), blob.size()};
    return PKLib_CreateObject(1, handle ? handle : &h, &d);
}

struct Op {
    const char *name;
    std::function<u32()> run;
};

// A key object of the fake's token: the private key of key spec 2 of
// container 1.
u64 KeyHandle(u32 tokenType) { return tokenType == 1 ? 0x03000001u : 0x30000001u; }

std::vector<Op> Operations(u32 type)
{
    static u8 buf[512];
    static u64 len;
    const u64 key = KeyHandle(type);
    return {
        {"PKLib_ConnectSlot", [] { return PKLib_ConnectSlot(1); }},
        {"PKLib_GetSlotInfo",
         [] {
             CK_SLOT_INFO info;
             return PKLib_GetSlotInfo(1, &info);
         }},
        {"PKLib_GetTokenInfo",
         [] {
             PKLibTokenInfo info;
             return PKLib_GetTokenInfo(1, &info);
         }},
        {"PKLib_SetTokenInfo", [] { return PKLib_SetTokenInfo(1, 1, "New", 32); }},
        {"PKLib_InitToken",
         [] {
             u8 so[] = "87654321";
             PKLibInitTokenArgs args{};
             args.pSoPin = so;
             args.u1SoPinLen = 8;
             memset(args.label, ' ', sizeof args.label);
             return PKLib_InitToken(1, &args);
         }},
        {"PKLib_GetRandom", [] { return PKLib_GetRandom(1, buf, 16); }},
        {"PKLib_ListSlot",
         [] {
             u64 list[32], n = 32;
             return PKLib_ListSlot(1, list, &n);
         }},
        {"PKLib_VerifyPin", [] { return PKLib_VerifyPin(1, Pin("12345678"), 8, CKU_USER); }},
        {"PKLib_UpdatePin",
         [] { return PKLib_UpdatePin(1, CKU_USER, Pin("12345678"), 8, Pin("12345678"), 8); }},
        {"PKLib_UnblockPin",
         [] { return PKLib_UnblockPin(1, Pin("87654321"), 8, Pin("12345678"), 8); }},
        {"PKLib_PriKeySign",
         [key] {
             len = 64;
             return PKLib_PriKeySign(CKM_SHA_1, 0, 1, key, 0x01000011, buf, &len);
         }},
        {"PKLib_PriKeyDec",
         [key] {
             len = sizeof buf;
             return PKLib_PriKeyDec(1, key, buf, &len, buf, 64, 1);
         }},
        {"PKLib_PubKeyEnc",
         [key] {
             len = sizeof buf;
             return PKLib_PubKeyEnc(1, key, buf, &len, buf, 32, 1);
         }},
        {"PKLib_Verify", [key] { return PKLib_Verify(0, 1, key, 0x01000011, buf, 64); }},
        {"PKLibReadEccPublicKey",
         [key] {
             u8 x[32], y[32];
             u64 xl = 32, yl = 32;
             return PKLibReadEccPublicKey(1, key, x, &xl, y, &yl);
         }},
        {"PKLib_Encrypt (token)",
         [] {
             static const u8 k[16] = {}, iv[16] = {};
             return PKLib_Encrypt(1, 0, PKLIB_FAMILY_SSF33, 2, k, 16, iv, 16, buf, &len, buf, 32);
         }},
        {"PKLib_Decrypt (host)",
         [] {
             static const u8 k[16] = {};
             return PKLib_Decrypt(1, 0, PKLIB_FAMILY_AES, 0, k, 16, nullptr, 0, buf, &len, buf, 32);
         }},
        {"PKLib_ListObject",
         [] {
             u64 list[256], n = 256;
             return PKLib_ListObject(1, list, &n, 0xFFFFFFFF, PKLIB_LIST_ALL);
         }},
        {"PKLib_ReadObject",
         [key] {
             len = sizeof buf;
             return PKLib_ReadObject(1, key, buf, &len);
         }},
        {"PKLib_CreateObject, UpdateObject and DeleteObject of data",
         [] {
             const Bytes blob = BlobOf(Tmpl().Class(CKO_DATA).Str(CKA_VALUE, "v"));
             u64 h = 0;
             u32 rv = CreateObject(blob, CKO_DATA, &h);
             if (rv == 0)
                 rv = PKLib_UpdateObject(1, h, blob.data(), blob.size());
             if (rv == 0)
                 rv = PKLib_DeleteObject(1, h);
             return rv;
         }},
        {"PKLib_CreateObject of a certificate",
         [] {
             return CreateObject(BlobOf(Named(CKO_CERTIFICATE, "#1").Raw(CKA_VALUE, {0x30, 0})),
                                 CKO_CERTIFICATE);
         }},
        {"PKLib_CreateObject of a private key",
         [] {
             Tmpl t = Named(CKO_PRIVATE_KEY, "#2");
             t.Ulong(CKA_KEY_TYPE, CKK_SM2).Raw(CKA_SM2_D, p11test::Counting(32, 9));
             return CreateObject(BlobOf(t), CKO_PRIVATE_KEY);
         }},
        {"PKLib_GenerateKeyPair",
         [] {
             Tmpl t = Named(CKO_PUBLIC_KEY, "#1");
             const Bytes pub = BlobOf(t), pri = BlobOf(t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY));
             const PKLibObjectDesc p = {CKO_PUBLIC_KEY, pub.data(), pub.size()},
                                   q = {CKO_PRIVATE_KEY, pri.data(), pri.size()};
             u64 a = 0, b = 0;
             return PKLib_GenerateKeyPair(CKK_SM2, 1, &p, &q, &a, &b);
         }},
        {"PKLibHash",
         [] {
             u64 h = 0;
             u32 rv = PKLibHashInit(1, CKM_SHA256, &h);
             if (rv == 0)
                 rv = PKLibHashUpdate(h, buf, 10);
             len = 32;
             if (rv == 0)
                 rv = PKLibHashFinal(h, buf, &len);
             PKLibHashRelease(h);
             return rv;
         }},
    };
}

class PKLibLocks : public P11Test, public ::testing::WithParamInterface<u32> {};

// Each operation alone, and inside a take of the slot lock as an entry
// point holds it for its whole call (the operation's own take is then no
// transaction of its own): either way it gives back what it took, and no
// more.
TEST_P(PKLibLocks, EveryFailingSlotCallLeavesNoLockHeld)
{
    fake::Key key;
    key.tokenType = GetParam();
    Start({key});
    fake::AddCnt(1, "fake", 2, 2);
    fake::S().dialogResult = 0; // PIN dialogs answer
    for (const bool inside : {false, true}) {
        const int outer = inside ? 1 : 0;
        for (const Op &op : Operations(GetParam())) {
            SCOPED_TRACE(std::string(op.name) + (inside ? " inside an entry point's lock" : ""));
            if (inside) {
                ASSERT_EQ(PKLib_LockSlot(1), 0u);
            }
            fake::FailAt(0);
            EXPECT_EQ(op.run(), 0u);
            const long calls = fake::Counted();
            EXPECT_EQ(fake::LocksHeld(), outer);
            if (std::string(op.name).find("(host)") != std::string::npos) {
                EXPECT_EQ(calls, 0); // a host cipher neither locks nor asks the slot service
            } else {
                EXPECT_GT(calls, 0);
                if (!inside)
                    RecordProperty(op.name, static_cast<int>(calls));
            }
            for (long k = 1; k <= calls; ++k) {
                SCOPED_TRACE("failing call " + std::to_string(k) + " of " + std::to_string(calls));
                fake::FailAt(k);
                op.run();
                EXPECT_EQ(fake::LocksHeld(), outer);
                EXPECT_EQ(fake::S().badUnlocks, 0);
                EXPECT_EQ(fake::S().liveSessionKeys, 0);
            }
            fake::FailAt(0);
            if (inside) {
                EXPECT_EQ(PKLib_UnlockSlot(1), 0u);
            }
            EXPECT_EQ(fake::LocksHeld(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothModels, PKLibLocks, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<u32> &i) {
                             return i.param == 1 ? "Fat" : "Gm";
                         });

// The entry points that hold the session's slot lock for the whole call.
TEST_F(P11Test, EntryPointsGiveTheSlotLockBack)
{
    Start();
    fake::AddCnt(1, "fake", 2, 1);
    struct EntryOp {
        const char *name;
        std::function<CK_RV(CK_SESSION_HANDLE)> run;
    } ops[] = {
        {"C_GetSessionInfo",
         [](CK_SESSION_HANDLE h) {
             CK_SESSION_INFO info;
             return C_GetSessionInfo(h, &info);
         }},
        {"C_SetPIN",
         [](CK_SESSION_HANDLE h) { return C_SetPIN(h, Pin("12345678"), 8, Pin("12345678"), 8); }},
        {"C_Login and C_InitPIN",
         [](CK_SESSION_HANDLE h) {
             CK_RV rv = C_Login(h, CKU_SO, Pin("87654321"), 8);
             return rv != CKR_OK ? rv : C_InitPIN(h, Pin("12345678"), 8);
         }},
        {"C_Login and C_Logout",
         [](CK_SESSION_HANDLE h) {
             CK_RV rv = C_Login(h, CKU_USER, Pin("12345678"), 8);
             return rv != CKR_OK ? rv : C_Logout(h);
         }},
        {"C_GenerateRandom",
         [](CK_SESSION_HANDLE h) {
             u8 r[8];
             return C_GenerateRandom(h, r, sizeof r);
         }},
        {"C_GetTokenInfo",
         [](CK_SESSION_HANDLE) {
             CK_TOKEN_INFO info;
             return C_GetTokenInfo(1, &info);
         }},
        {"C_CreateObject, C_GetAttributeValue and C_DestroyObject",
         [](CK_SESSION_HANDLE h) {
             Tmpl t;
             t.Class(CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_VALUE, "x");
             CK_OBJECT_HANDLE o = 0;
             CK_RV rv = C_CreateObject(h, t.data(), t.size(), &o);
             CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
             if (rv == CKR_OK)
                 rv = C_GetAttributeValue(h, o, &a, 1);
             return rv != CKR_OK ? rv : C_DestroyObject(h, o);
         }},
        {"C_FindObjectsInit and C_FindObjectsFinal",
         [](CK_SESSION_HANDLE h) {
             const CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
             return rv != CKR_OK ? rv : C_FindObjectsFinal(h);
         }},
    };
    for (const EntryOp &op : ops) {
        SCOPED_TRACE(op.name);
        CK_SESSION_HANDLE h = Open();
        fake::FailAt(0);
        op.run(h);
        const long calls = fake::Counted();
        C_CloseSession(h);
        for (long k = 1; k <= calls; ++k) {
            SCOPED_TRACE(k);
            h = Open();
            fake::FailAt(k);
            op.run(h);
            fake::FailAt(0);
            EXPECT_EQ(fake::LocksHeld(), 0);
            C_CloseSession(h);
        }
    }
}

} // namespace
