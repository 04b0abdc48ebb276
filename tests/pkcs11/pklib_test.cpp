// PKLib on its own: token object handles, the slot list, PINs through the
// product's hooks, the symmetric cipher families and the sign length query.
#include <algorithm>

#include "p11_fixture.h"

namespace {

using p11test::P11Test;
using p11test::Pin;

// On a FAT token the handle is the class in the top byte over the low 24 bits of the id, so class
// 3 with id 7 gives 0x03000007. Each case is built and then parsed back, so the two directions
// have to agree.
TEST(PKLibHandles, FatHandlesCarryClassAndId)
{
    struct Case {
        u32 cls, id;
        u64 handle;
    } cases[] = {
        {CKO_DATA, 0x000001, 0x00000001},        {CKO_CERTIFICATE, 0x123456, 0x01123456},
        {CKO_PUBLIC_KEY, 0xFFFFFF, 0x02FFFFFF},  {CKO_PRIVATE_KEY, 0x7, 0x03000007},
        {CKO_SECRET_KEY, 0x1000002, 0x04000002}, // only the low 24 bits of the id
    };
    for (const Case &c : cases) {
        u64 h = 0;
        ASSERT_EQ(PKLibMakeObjectHandle(PKLIB_TOKEN_FAT, c.cls, c.id, &h), 0u);
        EXPECT_EQ(h, c.handle);
        // CKO_DATA is 0, so the class starts at 99: a parse that left it unwritten would otherwise
        // pass the first case.
        u32 cls = 99, id = 0, app = 0;
        // The private flag is an optional output here; passing null for it still lets the parse
        // succeed.
        ASSERT_EQ(PKLibParseObjectHandle(7, PKLIB_TOKEN_FAT, h, &cls, &id, nullptr, &app), 0u);
        EXPECT_EQ(cls, c.cls);
        // The dropped id bits can't be recovered: 0x1000002 comes back as 2.
        EXPECT_EQ(id, c.id & 0xFFFFFF);
        EXPECT_EQ(app, 7u); // the slot itself
    }
    u64 h = 0;
    // Class 0x100 is one more than a byte can hold. The call still returns 0 and reports this
    // through the handle, so the return value alone doesn't show that a handle is usable.
    ASSERT_EQ(PKLibMakeObjectHandle(PKLIB_TOKEN_FAT, 0x100, 1, &h), 0u);
    EXPECT_EQ(h, 0xFFFFFFFFu);
    // A GM handle is the id itself; the class is not folded in.
    ASSERT_EQ(PKLibMakeObjectHandle(PKLIB_TOKEN_GM, CKO_PRIVATE_KEY, 0x30010005, &h), 0u);
    EXPECT_EQ(h, 0x30010005u);
}

// A slot object type is the class, with 0x8000 added for a private object: a private secret key is
// 4 + 0x8000 = 0x8004. The vendor class 0x80000001 passes through unchanged both ways.
TEST(PKLibHandles, ClassesAndSlotObjectTypes)
{
    struct Case {
        u32 cls, isPrivate, type;
    } cases[] = {
        {CKO_DATA, 0, 0},
        {CKO_DATA, 1, 0x8000},
        {CKO_CERTIFICATE, 0, 1},
        {CKO_PUBLIC_KEY, 0, 2},
        {CKO_PRIVATE_KEY, 0, 3},
        {CKO_SECRET_KEY, 0, 4},
        {CKO_SECRET_KEY, 1, 0x8004},
        {0x80000001, 0, 0x80000001},
    };
    for (const Case &c : cases) {
        // 9 is neither of the flag's two values, so a flag left unwritten fails the comparison.
        u32 type = 0, cls = 0, priv = 9;
        ASSERT_EQ(PKLibClassToSlotType(c.cls, c.isPrivate, &type), 0u);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(PKLibSlotTypeToClass(type, &cls, &priv), 0u);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(priv, c.isPrivate);
    }
    u32 type = 0, cls = 0;
    EXPECT_NE(PKLibClassToSlotType(CKO_HW_FEATURE, 0, &type), 0u);
    // 0x8003 would be a private key with the private bit set. The table has that bit only on data
    // and secret keys, and the way back refuses it here.
    EXPECT_NE(PKLibSlotTypeToClass(0x8003, &cls, nullptr), 0u);
    // A private certificate is still a certificate.
    ASSERT_EQ(PKLibClassToSlotType(CKO_CERTIFICATE, 1, &type), 0u);
    // The flag is lost in this direction: type 1 converts back to a certificate with a private
    // flag of 0, as the table shows.
    EXPECT_EQ(type, 1u);
}

// The kind selects one of the three ids passed in, 0x11 public, 0x22 private or 0x33 certificate.
// FAT then adds the class byte, while GM returns the chosen id as it is.
TEST(PKLibHandles, KeyPairHandles)
{
    struct Case {
        u32 type, kind;
        u64 handle;
    } cases[] = {
        {PKLIB_TOKEN_FAT, CKO_PUBLIC_KEY, 0x02000011},
        {PKLIB_TOKEN_FAT, CKO_PRIVATE_KEY, 0x03000022},
        {PKLIB_TOKEN_FAT, CKO_CERTIFICATE, 0x01000033},
        {PKLIB_TOKEN_GM, CKO_PUBLIC_KEY, 0x11},
        {PKLIB_TOKEN_GM, CKO_PRIVATE_KEY, 0x22},
        {PKLIB_TOKEN_GM, CKO_CERTIFICATE, 0x33},
    };
    for (const Case &c : cases) {
        u64 h = 0;
        ASSERT_EQ(PKLibMakeKeyObjectHandle(c.type, c.kind, 0x11, 0x22, 0x33, &h), 0u);
        EXPECT_EQ(h, c.handle);
    }
    u64 h = 0;
    // Data is not a part of a key pair, so no id can be selected; the code is the same one a null
    // output gets.
    EXPECT_EQ(PKLibMakeKeyObjectHandle(PKLIB_TOKEN_FAT, CKO_DATA, 1, 2, 3, &h), 0xE0603004u);
    EXPECT_EQ(PKLibMakeKeyObjectHandle(PKLIB_TOKEN_FAT, CKO_PUBLIC_KEY, 1, 2, 3, nullptr),
              0xE0603004u);
}

TEST_F(P11Test, GmHandlesParseThroughTheSlotService)
{
    fake::Key key;
    key.tokenType = 2;
    Start({key});
    u32 cls = 0, id = 0, priv = 0, app = 0;
    // Private data object of application 3.
    ASSERT_EQ(PKLibParseObjectHandle(1, PKLIB_TOKEN_GM, 0x00310002, &cls, &id, &priv, &app), 0u);
    EXPECT_EQ(cls, CKO_DATA);
    EXPECT_EQ(priv, 1u);
    EXPECT_EQ(id, 0x00310002u);
    // The application sits above the slot number: 3 * 0x100 + 1 = 0x301. The FAT parse gave the
    // slot alone.
    EXPECT_EQ(app, 0x301u);
    // The top hex digit picks the class: 9 is application info, while 8 below has no class and
    // fails.
    ASSERT_EQ(PKLibParseObjectHandle(1, PKLIB_TOKEN_GM, 0x90000001, &cls, &id, &priv, &app), 0u);
    EXPECT_EQ(cls, PKLIB_CLASS_APP_INFO);
    EXPECT_EQ(PKLibParseObjectHandle(1, PKLIB_TOKEN_GM, 0x80000001, &cls, &id, &priv, &app),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(PKLibParseObjectHandle(1, 3, 0x1, &cls, &id, &priv, &app), 0xE0603001u);
    u32 spec = 0, cnt = 0;
    // The handle splits into type 3, application 01, a zero digit and number 0004. The container
    // puts that number above the application value: 0x0004 over 0x0101 gives 0x00040101.
    ASSERT_EQ(PKLibGetObjectContainer(1, 0x30100004, &spec, &cnt, &cls, &app), 0u);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    EXPECT_EQ(app, 0x101u);
    EXPECT_EQ(cnt, 0x00040101u);
    EXPECT_EQ(spec, 2u);
}

TEST_F(P11Test, ListSlotTwoCallForm)
{
    fake::Key a, b;
    // A gap in the slot numbers makes the list prove that it returns slot numbers and not
    // positions.
    b.slot = 4;
    Start({a, b});
    u64 n = 0;
    ASSERT_EQ(PKLib_ListSlot(1, nullptr, &n), 0u);
    EXPECT_EQ(n, 2u);
    u64 list[2] = {};
    // n is the capacity on entry and the needed count on return. After the refusal it already
    // holds 2, which is why the retry below can pass it unchanged.
    n = 1;
    EXPECT_EQ(PKLib_ListSlot(1, list, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(list[0], 0u); // left unwritten
    ASSERT_EQ(PKLib_ListSlot(1, list, &n), 0u);
    EXPECT_EQ(list[1], 4u);
}

// An empty user PIN opens the dialog on a FAT key, but on a GM key only with the protected path
// flag. In these cases the first number of the dialog record is verifyMode + 1, so mode 5 gives 6;
// the second is 0 for an empty PIN and 2 for the placeholder.
TEST_F(P11Test, VerifyPinDialogsAndTypedPins)
{
    struct Case {
        const char *name;
        u32 tokenType, verifyMode, flags;
        u64 userType;
        // The placeholder is written as two adjacent literals because a hex escape swallows all
        // hex digits after it; joined, the digits of the PIN would become part of the second
        // escape.
        std::string pin;
        u32 want;
        const char *dialog; // "" when the PIN goes to the token as typed
    } cases[] = {
        {"fat empty user PIN", 1, 0, 0, CKU_USER, "", 0xE0603007u, "verify 1 0"},
        {"gm empty user PIN", 2, 0, 0, CKU_USER, "", CKR_PIN_INVALID, ""},
        {"gm protected path", 2, 0, CKF_PROTECTED_AUTHENTICATION_PATH, CKU_USER, "", 0xE0603007u,
         "verify 1 0"},
        {"placeholder", 1, 0, 0, CKU_USER,
         "\x01\x08"
         "12345678",
         0xE0603007u, "verify 1 2"},
        {"placeholder, fingerprint key", 2, 5, 0, CKU_USER,
         "\x01\x08"
         "12345678",
         0xE0603007u, "verify 6 2"},
        {"typed user PIN", 1, 0, 0, CKU_USER, "12345678", 0, ""},
        {"typed SO PIN", 2, 5, 0, CKU_SO, "87654321", 0, ""},
        {"context-specific user", 1, 0, 0, CKU_CONTEXT_SPECIFIC, "12345678", CKR_USER_TYPE_INVALID,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own key and an empty dialog record. The key is added before
        // C_Initialize, and C_Finalize has to run at the end or the next C_Initialize would find
        // the library already initialised.
        fake::Reset();
        fake::Key key;
        key.tokenType = c.tokenType;
        key.verifyMode = c.verifyMode;
        key.flags = c.flags;
        fake::AddKey(key);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(PKLib_VerifyPin(1, Pin(c.pin), c.pin.size(), c.userType), c.want);
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        const std::vector<std::string> &dialogs = fake::S().dialogs;
        if (c.dialog[0]) {
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0], c.dialog);
        } else {
            EXPECT_TRUE(dialogs.empty());
        }
    }
}

TEST_F(P11Test, InitTokenRecordFromTheArguments)
{
    Start();
    // PKCS #11 passes a label as 32 blank-padded bytes with no terminator. The record has to carry
    // it trimmed and terminated, hence length 3.
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "ABC", 3);
    ASSERT_EQ(C_InitToken(1, Pin("87654321"), 8, label), CKR_OK);
    const BlkInitTokenParamTag &r = fake::S().lastInit;
    EXPECT_EQ(r.u4Mode, 0u);
    EXPECT_STREQ(r.szLabel, "ABC");
    EXPECT_EQ(r.u4LabelLen, 3u);
    EXPECT_EQ(std::string((const char *)r.au1Pin, r.u4PinLen), "87654321");
    EXPECT_EQ(r.u1UserPinRetry, 10u);
    EXPECT_EQ(C_InitToken(0, nullptr, 0, label), CKR_SLOT_ID_INVALID);
}

TEST_F(P11Test, SetTokenInfoModeAndLength)
{
    Start();
    EXPECT_EQ(C_SetTokenInfo(1, 2, Pin("Label"), 32), CKR_ARGUMENTS_BAD);
    // Four is one short of the five letters of the label and is refused; the exact length is
    // accepted below.
    EXPECT_EQ(C_SetTokenInfo(1, 1, Pin("Label"), 4), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(C_SetTokenInfo(33, 1, Pin("Label"), 32), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(C_SetTokenInfo(1, 1, Pin("Label"), 5), CKR_OK);
    EXPECT_EQ(fake::KeyAt(1)->label, "Label");
}

TEST_F(P11Test, SymmetricFamiliesAndKeyLengths)
{
    Start();
    // One 32-byte key serves every case, since keyLen says how much of it counts.
    const u8 key[32] = {}, iv[16] = {};
    u8 in[32] = {1}, out[64];
    u64 len = 0;
    struct Case {
        u32 family, mode;
        u64 keyLen;
        u32 want;
    } cases[] = {
        {PKLIB_FAMILY_AES, 0, 16, 0},
        {PKLIB_FAMILY_AES, 2, 32, 0},
        {PKLIB_FAMILY_DES, 1, 8, 0},
        {PKLIB_FAMILY_DES, 2, 24, 0},
        {PKLIB_FAMILY_AES, 0, 20, 0xE0600007u},
        {PKLIB_FAMILY_SCB2, 0, 32, 0xE0600007u},
        {PKLIB_FAMILY_SSF33, 2, 16, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.keyLen));
        len = 0;
        EXPECT_EQ(PKLib_Encrypt(1, 0, c.family, c.mode, key, c.keyLen, iv, 16, out, &len, in, 32),
                  c.want);
        if (c.want == 0) {
            // 32 bytes are whole blocks for 8-byte and 16-byte ciphers alike, and the equal output
            // length shows that no padding block is added.
            EXPECT_EQ(len, 32u);
        }
        // Checked after refused cases too: a session key must not stay open on the error path.
        EXPECT_EQ(fake::S().liveSessionKeys, 0);
    }
    // CBC with an IV shorter than the block is refused, not read past.
    EXPECT_EQ(PKLib_Decrypt(1, 0, PKLIB_FAMILY_AES, 2, key, 16, iv, 8, out, &len, in, 32),
              0xE0600007u);
}

TEST_F(P11Test, SignLengthQueryNeedsNoPolicy)
{
    Start();
    fake::AddCnt(1, "fake", 2, 2);
    fake::S().cfgVerify = 1; // the configuration asks for a cached-PIN check
    u64 len = 0;
    ASSERT_EQ(PKLib_PriKeySign(CKM_SHA_1, 0, 1, 0x03000001, 0x01000011, nullptr, &len), 0u);
    EXPECT_EQ(len, 64u);
    auto count = [](const char *name) {
        // The record of calls is not cleared between the steps, so these counts add up over the
        // whole test.
        return std::count(fake::S().calls.begin(), fake::S().calls.end(), std::string(name));
    };
    EXPECT_EQ(count("SlotCachePinVerifyEx"), 0);
    u8 sig[64];
    len = sizeof sig;
    ASSERT_EQ(PKLib_PriKeySign(0x9999, 0, 1, 0x03000001, 0x01000011, sig, &len), 0u);
    EXPECT_EQ(count("SlotCachePinVerifyEx"), 1);
    // With the policy on, a FAT key whose user PIN is still the initial one
    // refuses before anything is signed.
    fake::S().cfgPolicy = 1;
    fake::KeyAt(1)->flags |= CKF_USER_PIN_TO_BE_CHANGED;
    // PKLib asks for the length through SlotCntSignHash even when a buffer is given, so the
    // refused call still adds one. The count taken here tells that query from a second call that
    // would sign.
    const long signs = count("SlotCntSignHash");
    EXPECT_EQ(PKLib_PriKeySign(CKM_SHA_1, 0, 1, 0x03000001, 0x01000011, sig, &len), 0x60606001u);
    EXPECT_EQ(count("SlotCntSignHash"), signs + 1); // the length query only
    EXPECT_EQ(P11MapError("C_Sign", 0x60606001u), 0x80000u);
}

TEST_F(P11Test, DecryptLengthQueryAndShortBuffer)
{
    Start();
    fake::AddCnt(1, "fake", 2, 2);
    u8 in[64] = {}, out[64];
    u64 len = 0;
    ASSERT_EQ(PKLib_PriKeyDec(1, 0x03000001, nullptr, &len, in, 64, 1), 0u);
    EXPECT_EQ(len, 32u);
    // One byte short is the tightest failing size. The refusal writes 32 back over 31, so the
    // caller can retry with the right buffer.
    len = 31;
    EXPECT_EQ(PKLib_PriKeyDec(1, 0x03000001, out, &len, in, 64, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 32u);
}

// The same number means different things on the two sides: 0x80000003 as a mechanism gives the SM3
// id 0x80000006, while as a hash id it stands for SHA-256.
TEST(PKLibHash, DigestMechanismsToSlotHashIds)
{
    struct Case {
        u64 mechanism;
        u32 rv, hashId;
    } cases[] = {
        {CKM_MD5, 0, 0x80000001},    {CKM_SHA_1, 0, 0x80000002},  {CKM_SHA256, 0, 0x80000003},
        {CKM_SHA384, 0, 0x80000004}, {CKM_SHA512, 0, 0x80000005}, {CKM_SM3, 0, 0x80000006},
        {0x80000003, 0, 0x80000006}, {0x80770001, 0, 0x80000007}, {CKM_MD2, 0x70, 0},
        {CKM_SHA224, 0x70, 0},
    };
    for (const Case &c : cases) {
        // The odd start value proves that a refused mechanism sets the id to 0 and doesn't just
        // leave it alone.
        u32 id = 0xDEAD;
        EXPECT_EQ(PKLib_HashMechToSlot(c.mechanism, &id), c.rv) << c.mechanism;
        EXPECT_EQ(id, c.hashId) << c.mechanism;
    }
}

} // namespace
