// The installed libKoTokenCore as an application meets it: loaded with
// dlopen by the small C client, called only through C_GetFunctionList's
// list, against simulated FAT and GM keys. Every test has its own key
// daemon; the tests of a process share a runtime directory of their own, so
// the module's device table, mutexes and token images are apart from other
// processes'. The module stays loaded for the life of the test process: the
// cryptography library's curve tables, built once, live as long as the
// module's image, and the leak check would count them once it is unmapped.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "key_oracle.h"
#include "ko/runtime.h"
#include "ko/slot.h"
#include "p11_client.h"
#include "private_runtime_dir.h"
#include "sim_key_kinds.h"
#include "simkey_harness.h"
#include "ui_test_support.h"

namespace p11e2e {

using namespace kotest::kinds;

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline CK_UTF8CHAR_PTR Pin(const std::string &s)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s.data()));
}

/* A DER SM2 or ECDSA signature as r || s of 32 bytes each; empty when it
 * does not parse. */
inline std::vector<uint8_t> DerToRaw(const std::vector<uint8_t> &der)
{
    const uint8_t *p = der.data();
    ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
    if (!s || p != der.data() + der.size()) {
        ECDSA_SIG_free(s);
        return {};
    }
    std::vector<uint8_t> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + 32, 32);
    ECDSA_SIG_free(s);
    return raw;
}

/* A byte through a pipe: one side tells the other that it got to a point.
 * The wait ends with the byte or when the other side is gone; its bound
 * only turns a hang into a failure. */
inline bool Tell(int fd)
{
    const char c = 1;
    return write(fd, &c, 1) == 1;
}
inline bool Hear(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, 300000)) < 0 && errno == EINTR) {
    }
    char c = 0;
    return ready == 1 && read(fd, &c, 1) == 1;
}

// The configuration's product id (it names the prompt server's session), its
// default PINs and application.
inline constexpr u32 kProductId = 0x53544444u;
inline const std::string kUserPin = "12345678", kSoPin = "12345678";
inline const char *const kDefaultApp = "VorelAppNetBankV2";

// What the tests of one process share: a runtime directory of their own
// (the module's device table, mutexes and token images live there) and the
// scripted prompt server on the product's session, both made on first use
// and removed when the process ends. (The runtime keeps its session records
// per process and name, so a second server of the same name within one
// process would not be reached.)
class ProcessShared {
public:
    static ProcessShared &Get()
    {
        static ProcessShared *shared = [] {
            // Made first, so that it is removed after the objects below end.
            kotest::UsePrivateRuntimeDir();
            atexit([] { delete shared_; });
            return shared_ = new ProcessShared;
        }();
        return *shared;
    }
    const std::string &RuntimeDir() const { return runtimeDir_; }
    // Where the scripted prompt server writes each request it takes: <n>,
    // counting from 0, and <n>.ended once that dialog is gone.
    std::string DumpPrefix() const { return runtimeDir_ + "/ui-request-"; }
    ::testing::AssertionResult PromptReady()
    {
        if (!prompt_) {
            KoCommonLibInit(); // the test's own runtime asks the server for its pid
            // Each request it takes is dumped, and marked once its dialog is
            // gone, for tests of what a dialog's client leaves.
            std::vector<std::string> actions(400, "hang");
            actions.insert(actions.begin(), "--mark-ended");
            prompt_ = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId),
                                                             actions, DumpPrefix());
        }
        if (prompt_->Ready())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << prompt_->Why();
    }

private:
    static inline ProcessShared *shared_ = nullptr;
    ProcessShared() : runtimeDir_(kotest::PrivateRuntimeDir()) {}
    ~ProcessShared()
    {
        if (prompt_) {
            prompt_.reset();
            KoCommonLibRelease();
        }
    }
    std::string runtimeDir_;
    std::unique_ptr<kotest::ScriptServer> prompt_;
};

/* An SM2 key pair of OpenSSL's written into a new container's exchange key
 * pair through the slot function table (the user PIN verified first), so
 * that both sides hold the private key; the module shows its objects with
 * the id "<name>#2". */
inline void WriteSm2Pair(const BlkSlotFunTag &table, u32 app, EVP_PKEY *key, const char *name)
{
    ASSERT_EQ(table.pfnSlotVerifyPin(app, 1, Pin(kUserPin), 8), 0u);
    u32 cnt = 0;
    ASSERT_EQ(table.pfnSlotCntCreate(app, name, &cnt), 0u);
    const BlkAsymKeyTag record = kotest::Sm2KeyRecord(key);
    ASSERT_EQ(record.m_u4AlgId, (u32)KO_ASYM_SM2);
    ASSERT_EQ(table.pfnSlotCntWriteAsymKey(cnt, 1, 0, &record), 0u); // private
    ASSERT_EQ(table.pfnSlotCntWriteAsymKey(cnt, 1, 1, &record), 0u); // public
}

class ModuleTest : public simkey::SimkeyTest {
protected:
    P11Client client{};
    CK_FUNCTION_LIST_PTR f = nullptr;

    void SetUp() override
    {
        SimkeyTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(ProcessShared::Get().RuntimeDir().empty());
        ASSERT_EQ(P11ClientLoad(&client, KO_TEST_MODULE), 0) << client.error;
        f = client.functions;
    }
    void TearDown() override
    {
        if (f)
            f->C_Finalize(nullptr);
        SimkeyTest::TearDown();
    }

    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }

    // A FAT key asks for its button on PIN changes and unblocks: the slot
    // service shows its window through the scripted prompt server (which
    // keeps it up until the key answers) and the simulated key's button
    // presses itself.
    void KeyWindows(const std::string &serial)
    {
        ASSERT_TRUE(ProcessShared::Get().PromptReady());
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
    }
    bool Plug(const std::string &serial, const KeyKind &kind)
    {
        return Ok("plug serial=" + serial + " " + kind.plug) &&
               (!*kind.card || Ok("cos serial=" + serial + " set " + kind.card));
    }
    bool Unplug(const std::string &serial) { return Ok("unplug serial=" + serial); }
    std::string Cos(const std::string &serial, const std::string &words)
    {
        return ctl().Command("cos serial=" + serial + " " + words);
    }
    // Sets the card's own counter of the user PIN.
    bool SetUserPinLeft(const std::string &serial, Model model, u32 left)
    {
        const std::string n = std::to_string(left);
        return Cos(serial, model == kFat
                               ? "pin ref=1 left=" + n
                               : "pin app=" + std::string(kDefaultApp) + " which=user left=" + n)
                   .substr(0, 2) == "ok";
    }

    std::vector<CK_SLOT_ID> Slots(CK_BBOOL tokenPresent)
    {
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_GetSlotList(tokenPresent, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> slots(n);
        EXPECT_EQ(f->C_GetSlotList(tokenPresent, slots.data(), &n), CKR_OK);
        slots.resize(n);
        return slots;
    }
    // The slot whose token has this serial number, or 0.
    CK_SLOT_ID SlotOf(const std::string &serial)
    {
        for (CK_SLOT_ID s : Slots(CK_TRUE)) {
            CK_TOKEN_INFO info;
            if (f->C_GetTokenInfo(s, &info) == CKR_OK &&
                std::string((char *)info.serialNumber, 16).rfind(serial, 0) == 0)
                return s;
        }
        return 0;
    }
    // The user's read-write session on the key with this serial number, by
    // plain calls (a forked child's, where no assertion may fail); 0 when
    // any step fails. slot, when given, gets the key's slot.
    CK_SESSION_HANDLE UserSessionOf(const std::string &serial, CK_SLOT_ID *slot = nullptr)
    {
        CK_SLOT_ID slots[32], mine = 0;
        CK_ULONG count = 32;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
            return 0;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO token;
            if (f->C_GetTokenInfo(slots[i], &token) == CKR_OK &&
                std::string((char *)token.serialNumber, 16).rfind(serial, 0) == 0)
                mine = slots[i];
        }
        CK_SESSION_HANDLE s = 0;
        if (!mine ||
            f->C_OpenSession(mine, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
                CKR_OK ||
            Login(s, CKU_USER, kUserPin) != CKR_OK)
            return 0;
        if (slot)
            *slot = mine;
        return s;
    }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool readWrite = true)
    {
        CK_SESSION_HANDLE h = 0;
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
        EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_SESSION_INFO SessionInfo(CK_SESSION_HANDLE h, CK_RV want = CKR_OK)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(f->C_GetSessionInfo(h, &info), want);
        return info;
    }
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string &pin)
    {
        return f->C_Login(h, type, Pin(pin), pin.size());
    }

    // The objects of the session that match the template (all without one).
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t = {})
    {
        EXPECT_EQ(f->C_FindObjectsInit(h, t.empty() ? nullptr : t.data(), t.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all(128);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(h, all.data(), all.size(), &n), CKR_OK);
        all.resize(n);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
    // The one object of a class and id.
    CK_OBJECT_HANDLE One(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string &id)
    {
        const auto found = Find(
            h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char *>(id.data()), id.size()}});
        EXPECT_EQ(found.size(), 1u) << id;
        return found.empty() ? 0 : found[0];
    }

    // The slot function table the same module exports: the slot service the
    // module itself works on, for setting keys up and looking behind it.
    const BlkSlotFunTag &Table()
    {
        if (table_.u4Size == 0) {
            auto getList = reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(
                P11ClientSymbol(&client, "SlotGetFunctionList"));
            memset(&table_, 0, sizeof table_);
            table_.u4Size = sizeof table_;
            table_.u4Version = KO_SLOT_FUN_VERSION;
            if (!getList || getList(&table_) != 0) {
                ADD_FAILURE() << "no slot function table";
                table_.u4Size = 0;
            }
        }
        return table_;
    }

    // The slot service's own token record.
    BlkTokenInfoTag TokenRecord(CK_SLOT_ID slot)
    {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        if (Table().u4Size) {
            EXPECT_EQ(Table().pfnSlotGetTokenInfo(static_cast<u32>(slot), &info), 0u);
        }
        return info;
    }

private:
    BlkSlotFunTag table_{};
};

// One key of the given kind plugged in, its windows answered, the module
// initialised and the key's slot found.
class PluggedKeyTest : public ModuleTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    std::string serial;
    CK_SLOT_ID slot = 0;
    u32 app = 0; // opened through the slot function table

    void TearDown() override
    {
        CloseApp();
        ModuleTest::TearDown();
    }
    // The application as the slot service knows it, with the user PIN
    // verified (as another interface would set the key up).
    u32 App()
    {
        if (!app) {
            if (GetParam().model == kGm)
                EXPECT_EQ(Table().pfnSlotAppOpen((u32)slot, kDefaultApp, &app), 0u);
            else
                app = (u32)slot;
            EXPECT_EQ(Table().pfnSlotVerifyPin(app, 1, Pin(kUserPin), 8), 0u);
        }
        return app;
    }
    void CloseApp()
    {
        if (app && GetParam().model == kGm)
            Table().pfnSlotAppClose(app);
        app = 0;
    }

    void SetUp() override
    {
        ModuleTest::SetUp();
        if (HasFatalFailure())
            return;
        serial = std::string("KO") + GetParam().name;
        ASSERT_TRUE(Plug(serial, GetParam()));
        KeyWindows(serial);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        slot = SlotOf(serial);
        ASSERT_NE(slot, 0u);
    }
};

// The plugged key with a session where the user is logged in.
class UserSessionTest : public PluggedKeyTest {
protected:
    CK_SESSION_HANDLE h = 0;

    void SetUp() override
    {
        PluggedKeyTest::SetUp();
        if (HasFatalFailure())
            return;
        h = Open(slot);
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    }
    // How many commands the key has answered so far.
    long Answers() { return ctl().StatusValue(serial, "answers"); }
};

} // namespace p11e2e
