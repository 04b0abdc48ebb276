// The installed libKoTokenCore as a GM/T 0016 application meets it: loaded
// with dlopen by the small C client and called only through the SKF_*
// functions it finds, against simulated FAT and GM keys.
//
// The SKF interface has no finalisation: it is set up by the first call and
// lives as long as the library. So a test process keeps one key daemon, one
// loaded library and one runtime directory for all its tests, and each test
// plugs keys of its own serial numbers and pulls them out again. When the
// suite keeps its logs (KO_SKF_LOG_DIR), the runtime directory is one of the
// process's own inside that one, with the suite's log ring linked in: the
// prompt server's session, the device table and the mutexes are the
// process's alone, while everything is logged where the scan after the suite
// looks, and the secrets the tests use are listed there for it.
#pragma once

#include <stdio.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ko/runtime.h"
#include "ko/slot.h"
#include "log_ring_setup.h"
#include "private_runtime_dir.h"
#include "sim_key_kinds.h"
#include "simkey_harness.h"
#include "skf_client.h"
#include "ui_test_support.h"

namespace skfe2e {

using Bytes = std::vector<u8>;

using namespace kotest::kinds;

// The configuration's product id (it names the prompt server's session),
// the simulated keys' initial device keys and PINs.
inline constexpr u32 kProductId = 0x53544444u;
inline const Bytes kFatDevKey = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
inline const std::string kGmDevKeyText = "1234567812345678";
inline Bytes DefaultDevKey(Model m)
{
    return m == kFat ? kFatDevKey : Bytes(kGmDevKeyText.begin(), kGmDevKeyText.end());
}

// The PINs of the applications the tests make.
inline const std::string kAppAdminPin = "Q5w8E2r4", kAppUserPin = "63028175";

// Texts of a two-call name list: consecutive NUL-terminated names ended by
// an empty one.
inline std::vector<std::string> SplitNames(const std::vector<char> &list)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < list.size() && list[at];) {
        out.emplace_back(&list[at]);
        at += out.back().size() + 1;
    }
    return out;
}

// A device's name ("KOTOKEN" and the slot in eight hexadecimal digits, upper
// case as listed or lower case as events give it) and the slot in a name.
inline std::string DevName(u32 slot, bool lower = false)
{
    char name[16];
    snprintf(name, sizeof name, lower ? "KOTOKEN%08x" : "KOTOKEN%08X", slot);
    return name;
}
inline u32 SlotOf(const std::string &name) { return (u32)strtoul(name.c_str() + 7, nullptr, 16); }

inline char *Text(const std::string &s) { return const_cast<char *>(s.c_str()); }
inline BYTE *Data(Bytes &b) { return b.data(); }

// What the tests of one process share.
class Process {
public:
    static Process &Get()
    {
        static Process *shared = [] {
            // Made first, so that it is removed after the objects below end.
            if (!getenv("KO_SKF_LOG_DIR"))
                kotest::UsePrivateRuntimeDir();
            atexit([] { delete shared_; });
            return shared_ = new Process;
        }();
        return *shared;
    }
    bool Ready() const { return ready_; }
    const std::string &Error() const { return error_; }
    SkfApi &Api() { return client_.api; }
    SkfClient &Client() { return client_; }
    simkey::Control &Ctl() { return sim_.ctl(); }
    ::testing::AssertionResult PromptReady()
    {
        if (!prompt_) {
            KoCommonLibInit(); // the test's own runtime asks the server for its pid
            prompt_ = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId),
                                                             std::vector<std::string>(400, "hang"));
        }
        if (prompt_->Ready())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << prompt_->Why();
    }
    // A secret the scan after the suite looks for, when the suite keeps logs.
    void Secret(const std::string &what, const Bytes &value)
    {
        const char *dir = getenv("KO_SKF_LOG_DIR");
        if (!dir || value.empty())
            return;
        FILE *f = fopen((std::string(dir) + "/secrets").c_str(), "a");
        if (!f)
            return;
        fchmod(fileno(f), 0600);
        fprintf(f, "%s ", what.c_str());
        for (u8 b : value)
            fprintf(f, "%02X", b);
        fprintf(f, "\n");
        fclose(f);
    }
    void Secret(const std::string &what, const std::string &text)
    {
        Secret(what, Bytes(text.begin(), text.end()));
    }
    // A serial number no other test of this process has used.
    std::string NewSerial(const char *prefix) { return prefix + std::to_string(++serials_); }

private:
    static inline Process *shared_ = nullptr;
    Process()
    {
        if (const char *logs = getenv("KO_SKF_LOG_DIR")) {
            std::string dir = std::string(logs) + "/run-XXXXXX"; // 0700
            if (mkdtemp(&dir[0])) {
                runtimeDir_ = ownDir_ = dir;
                // The suite's ring (made by the set-up before the suite);
                // without it, a ring of this directory's own.
                const std::string ring = std::string(logs) + KO_LOG_RING_NAME;
                ringLinked_ = link(ring.c_str(), (dir + KO_LOG_RING_NAME).c_str()) == 0;
                if (!ringLinked_ && !kotest::MakeLogRing(dir)) {
                    error_ = "no log ring in " + dir;
                    return;
                }
            }
        } else {
            runtimeDir_ = kotest::PrivateRuntimeDir();
        }
        if (runtimeDir_.empty()) {
            error_ = "no runtime directory";
            return;
        }
        setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        if (!sim_.Start()) {
            error_ = sim_.error();
            return;
        }
        if (SkfClientLoad(&client_, KO_TEST_MODULE) != 0) {
            error_ = client_.error;
            return;
        }
        ready_ = true;
    }
    ~Process()
    {
        // The library stays loaded: its own tear-down runs as the process
        // ends, with the key daemon still there.
        if (prompt_) {
            prompt_.reset();
            KoCommonLibRelease();
        }
        // A directory of the suite's logs: what the scan reads stays. The
        // process's private directory goes at exit by itself.
        if (!ownDir_.empty())
            RemoveAllButLogs();
    }
    // Of a runtime directory inside the suite's log directory, what the scan
    // reads stays: the daily files, and the ring unless it is the suite's.
    void RemoveAllButLogs()
    {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(ownDir_, ec)) {
            const std::string name = e.path().filename().string();
            const bool ring = "/" + name == KO_LOG_RING_NAME;
            if (name.rfind("KoLog-", 0) == 0 || (ring && !ringLinked_))
                continue;
            std::filesystem::remove_all(e.path(), ec);
        }
        rmdir(ownDir_.c_str()); // only when nothing was kept
    }
    std::string runtimeDir_, ownDir_, error_;
    bool ringLinked_ = false;
    simkey::Harness sim_;
    SkfClient client_{};
    std::unique_ptr<kotest::ScriptServer> prompt_;
    bool ready_ = false;
    unsigned serials_ = 0;
};

class SkfTest : public ::testing::Test {
protected:
    SkfApi *f = nullptr;

    void SetUp() override
    {
        Process &p = Process::Get();
        ASSERT_TRUE(p.Ready()) << p.Error();
        f = &p.Api();
    }
    void TearDown() override
    {
        if (!f)
            return; // the process's set-up failed: nothing was opened
        for (DEVHANDLE h : devices_)
            f->DisConnectDev(h);
        for (const std::string &s : plugged_)
            Process::Get().Ctl().Unplug(s);
        if (!plugged_.empty())
            ListDevices(); // the removals are seen
        DrainEvents();
    }

    simkey::Control &ctl() { return Process::Get().Ctl(); }
    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }
    void Secret(const std::string &what, const std::string &text)
    {
        Process::Get().Secret(what, text);
    }
    void Secret(const std::string &what, const Bytes &value) { Process::Get().Secret(what, value); }

    // Plugs a new key of that kind; its serial number.
    std::string Plug(const KeyKind &kind)
    {
        const std::string serial = Process::Get().NewSerial("SKF");
        EXPECT_TRUE(Ok("plug serial=" + serial + " " + kind.plug));
        if (*kind.card) {
            EXPECT_TRUE(Ok("cos serial=" + serial + " set " + kind.card));
        }
        plugged_.push_back(serial);
        return serial;
    }
    bool Replug(const std::string &serial) { return Ok("plug serial=" + serial); }
    bool Unplug(const std::string &serial) { return Ok("unplug serial=" + serial); }

    // The names SKF_EnumDev gives, through its two-call form.
    std::vector<std::string> ListDevices(BOOL present = TRUE)
    {
        ULONG size = 0;
        EXPECT_EQ(f->EnumDev(present, nullptr, &size), SAR_OK);
        std::vector<char> buffer(size + 1);
        EXPECT_EQ(f->EnumDev(present, buffer.data(), &size), SAR_OK);
        return SplitNames(buffer);
    }

    // The first application the key lists, opened.
    HAPPLICATION OpenFirstApp(DEVHANDLE h)
    {
        ULONG size = 0;
        EXPECT_EQ(f->EnumApplication(h, nullptr, &size), SAR_OK);
        std::vector<char> apps(size + 1);
        EXPECT_EQ(f->EnumApplication(h, apps.data(), &size), SAR_OK);
        HAPPLICATION app = nullptr;
        EXPECT_EQ(f->OpenApplication(h, apps.data(), &app), SAR_OK);
        return app;
    }

    // Connects to the key with this serial number (0 when none is listed).
    DEVHANDLE Connect(const std::string &serial, std::string *name = nullptr)
    {
        for (const std::string &n : ListDevices()) {
            DEVHANDLE h = nullptr;
            if (f->ConnectDev(Text(n), &h) != SAR_OK)
                continue;
            DEVINFO info;
            if (f->GetDevInfo(h, &info) == SAR_OK &&
                std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)) == serial) {
                devices_.push_back(h);
                if (name)
                    *name = n;
                return h;
            }
            f->DisConnectDev(h);
        }
        ADD_FAILURE() << "no device of serial " << serial;
        return nullptr;
    }
    DEVHANDLE PlugAndConnect(const KeyKind &kind, std::string *serial = nullptr)
    {
        const std::string s = Plug(kind);
        if (serial)
            *serial = s;
        return Connect(s);
    }

    // Device authentication as the key's model wants it: a FAT key takes
    // its key; a GM key takes a random number of its own (8 bytes,
    // zero-padded to a block) enciphered under the key with SM4-ECB,
    // computed here with OpenSSL.
    ULONG DevAuth(DEVHANDLE h, Model model, Bytes key)
    {
        if (model == kFat)
            return f->DevAuth(h, key.data(), (ULONG)key.size());
        Bytes challenge(16, 0);
        EXPECT_EQ(f->GenRandom(h, challenge.data(), 8), SAR_OK);
        Bytes proof(16);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int n = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EXPECT_EQ(EVP_EncryptUpdate(c, proof.data(), &n, challenge.data(), 16), 1);
        EVP_CIPHER_CTX_free(c);
        return f->DevAuth(h, proof.data(), (ULONG)proof.size());
    }

    // A FAT key asks for its button on PIN changes and unblocks: the slot
    // service shows its window through the scripted prompt server (which
    // keeps it up until the key answers) and the key's button presses
    // itself.
    void KeyWindows(const std::string &serial)
    {
        ASSERT_TRUE(Process::Get().PromptReady());
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
    }

    // A key of that kind with an application of the test's own, open and
    // logged in as the user (unless told otherwise).
    HAPPLICATION PlugWithApp(const KeyKind &kind, const std::string &appName,
                             DEVHANDLE *hDev = nullptr, std::string *devName = nullptr,
                             bool login = true)
    {
        Secret("PIN of the applications", kAppAdminPin);
        Secret("PIN of the applications", kAppUserPin);
        const std::string serial = Plug(kind);
        DEVHANDLE h = Connect(serial, devName);
        if (hDev)
            *hDev = h;
        if (!h)
            return nullptr;
        if (kind.model == kFat)
            KeyWindows(serial); // a FAT key sets the application's PINs after its button
        EXPECT_EQ(DevAuth(h, kind.model, DefaultDevKey(kind.model)), SAR_OK);
        HAPPLICATION app = nullptr;
        EXPECT_EQ(f->CreateApplication(h, Text(appName), Text(kAppAdminPin), 5, Text(kAppUserPin),
                                       5, SECURE_ANYONE_ACCOUNT, &app),
                  SAR_OK);
        ULONG retry = 0;
        if (login) {
            EXPECT_EQ(f->VerifyPIN(app, USER_TYPE, Text(kAppUserPin), &retry), SAR_OK);
        }
        return app;
    }

    // The slot function table the same library exports (for what the
    // interface cannot do yet, and for the slot service's own records).
    BlkSlotFunTag SlotTable()
    {
        BlkSlotFunTag table;
        memset(&table, 0, sizeof table);
        auto getList = reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(
            SkfClientSymbol(&Process::Get().Client(), "SlotGetFunctionList"));
        table.u4Size = sizeof table;
        table.u4Version = KO_SLOT_FUN_VERSION;
        if (!getList || getList(&table) != 0) {
            ADD_FAILURE() << "no slot function table";
        }
        return table;
    }

    // A wait on another thread, ended by the events it is given or by
    // cancellations.
    struct Waited {
        ULONG rv = 0;
        std::string name;
        ULONG nameLen = 0;
        ULONG event = 0;
    };
    std::future<Waited> StartWait()
    {
        SkfApi *api = f;
        return std::async(std::launch::async, [api] {
            Waited w;
            char name[64] = {};
            w.nameLen = sizeof name;
            w.rv = api->WaitForDevEvent(name, &w.nameLen, &w.event);
            w.name = name;
            return w;
        });
    }
    // Cancels until the wait has ended (a cancellation before it waits is
    // dropped).
    Waited CancelUntilDone(std::future<Waited> &wait)
    {
        while (wait.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            f->CancelWaitForDevEvent();
        return wait.get();
    }
    // Takes every event the ring holds.
    void DrainEvents()
    {
        for (;;) {
            auto wait = StartWait();
            if (CancelUntilDone(wait).rv != SAR_OK)
                return;
        }
    }

    std::vector<DEVHANDLE> devices_;
    std::vector<std::string> plugged_;
};

} // namespace skfe2e
