// A key pulled out in the middle of a bridge command: the simulated key
// processes the chosen command and is gone before its answer arrives, for
// every command of "koKeySign", "koKeyImportCert" and "koKeyGenKeyPair" in
// turn. Each time the command fails with a code of the system, nothing
// hangs, and once the key is back it signs again and every object the
// command did not work on (other containers, their certificates, a file)
// reads back as it was.
#include <algorithm>
#include <functional>
#include <tuple>

#include "cert_oracle.h"
#include "command_fixture.h"

namespace bridgetest {
namespace {

constexpr u32 kDeleteCert = 0x10;
// Far more commands than any of the three commands sends.
constexpr int kMostCommands = 400;

// What a container holds: its signature key and both certificates.
struct Held {
    Bytes pub, signCert, encCert;
    bool operator<(const Held &o) const
    {
        return std::tie(pub, signCert, encCert) < std::tie(o.pub, o.signCert, o.encCert);
    }
    bool operator==(const Held &o) const
    {
        return pub == o.pub && signCert == o.signCert && encCert == o.encCert;
    }
};

Bytes PubBytes(const BlkPubKeyTag &pub)
{
    const u8 *p = reinterpret_cast<const u8 *>(&pub);
    return Bytes(p, p + sizeof pub);
}

class PulledOutWithPrompt : public CommandSim {
protected:
    void SetUp() override
    {
        CommandSim::SetUp();
        if (HasFatalFailure())
            return;
        // Every FAT key generation opens a window that stays until the key
        // answers (or is gone).
        prompt_ = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId),
                                                         std::vector<std::string>(400, "hang"));
        ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
        // The objects no command here touches: a key pair with its
        // certificate (also the key's check that it signs) and a file.
        keeper =
            TokenKeyPair(slot, "keeper", 2, KO_ASYM_SM2, 256, {{"CN", "Pull Keeper"}}, &keeperKey);
        u32 file = 0;
        ASSERT_EQ(XSlotFileCreateViaNameEx(slot, "kept", kFileSize, 0xFF, 0xFF, &file), 0u);
        fileBytes.resize(kFileSize);
        for (u32 i = 0; i < kFileSize; ++i)
            fileBytes[i] = static_cast<u8>(i * 7 + 1);
        ASSERT_EQ(XSlotFileWrite(slot, file, fileBytes.data(), 0, kFileSize), 0u);
        Login();
    }
    void Login()
    {
        ASSERT_EQ(Run("koKeyVerifyPin", {{"KeySn", serial}, {"PinType", "1"}, {"Pin", kUserPin}}),
                  Succeeded());
    }
    u32 Slot() { return SlotOf(serial); }
    Bytes Cert(u32 cnt, u32 spec) { return SlotCert(cnt, spec); }
    std::vector<u32> Handles()
    {
        u32 handles[64], n = 64;
        EXPECT_EQ(XSlotCntList(Slot(), handles, &n), 0u);
        return std::vector<u32>(handles, handles + std::min<u32>(n, 64));
    }
    Bytes PubOf(u32 cnt)
    {
        BlkPubKeyTag pub;
        memset(&pub, 0, sizeof pub);
        return XSlotCntReadPubKey2(cnt, 2, &pub) == 0 ? PubBytes(pub) : Bytes();
    }
    // Every container of the key, in a fixed order.
    std::vector<Held> Contents()
    {
        std::vector<Held> out;
        for (const u32 cnt : Handles())
            out.push_back(Held{PubOf(cnt), Cert(cnt, 2), Cert(cnt, 1)});
        std::sort(out.begin(), out.end());
        return out;
    }
    Bytes File()
    {
        u32 file = 0;
        Bytes out(kFileSize);
        if (XSlotFileFindEx(Slot(), "kept", &file) != 0 ||
            XSlotFileRead(Slot(), file, out.data(), 0, kFileSize) != 0)
            return {};
        return out;
    }
    // The key signs with the keeper's certificate and OpenSSL agrees.
    void KeyWorks()
    {
        const Bytes data = {0x30, 0x03, 0x02, 0x01, 0x07};
        const std::string result = Run(
            "koKeySign",
            {{"CertDn", "CN=Pull Keeper"}, {"HashAlg", "0x80000006"}, {"InputMsg", Base64(data)}});
        ASSERT_EQ(result.substr(0, 11), "00000000---") << result;
        EXPECT_TRUE(
            kotest::VerifiesData(keeperKey, EVP_sm3(), data, FromBase64(result.substr(11))));
        EXPECT_EQ(File(), fileBytes);
    }
    // Runs the command once with the key pulled out after each of its
    // commands in turn (prepare() sets the key up before each run), until
    // one run completes with the key still in. check() sees each result.
    void PullDuring(const std::function<void()> &prepare,
                    const std::function<std::string()> &command,
                    const std::function<void(bool pulled, const std::string &)> &check)
    {
        for (int n = 0; n < kMostCommands; ++n) {
            SCOPED_TRACE("pulled after answer " + std::to_string(n + 1));
            prepare();
            ASSERT_TRUE(ctl().Fault(serial, "answer unplug skip=" + std::to_string(n)));
            const std::string result = command();
            if (ctl().StatusValue(serial, "plugged") != 0) {
                ASSERT_TRUE(ctl().Fault(serial, "clear"));
                check(false, result);
                EXPECT_GT(n, 0);
                return;
            }
            EXPECT_TRUE(result.size() == 8 && result.rfind("E06", 0) == 0) << result;
            ASSERT_TRUE(Ok("plug serial=" + serial));
            Login();
            check(true, result);
            KeyWorks();
            if (HasFatalFailure() || ::testing::Test::HasFailure())
                return; // one report of a fault is enough
        }
        ADD_FAILURE() << "the command never completed";
    }

    static constexpr u32 kFileSize = 300;
    u32 keeper = 0;
    BlkPubKeyTag keeperKey;
    Bytes fileBytes;
};

INSTANTIATE_TEST_SUITE_P(Keys, PulledOutWithPrompt, ::testing::Values(kFat, kGm), KindName);

TEST_P(PulledOutWithPrompt, DuringSign)
{
    BlkPubKeyTag pub;
    TokenKeyPair(slot, "signer", 2, KO_ASYM_SM2, 256, {{"CN", "Pull Signer"}}, &pub);
    const std::vector<Held> before = Contents();
    const Bytes data = {0x30, 0x03, 0x02, 0x01, 0x2A};
    PullDuring([] {},
               [&] {
                   return Run("koKeySign", {{"CertDn", "CN=Pull Signer"},
                                            {"HashAlg", "0x80000006"},
                                            {"InputMsg", Base64(data)}});
               },
               [&](bool pulled, const std::string &result) {
                   if (!pulled) {
                       EXPECT_TRUE(kotest::VerifiesData(pub, EVP_sm3(), data,
                                                        FromBase64(result.substr(11))))
                           << result;
                   }
                   EXPECT_EQ(Contents(), before);
               });
}

// A certificate import pulled out anywhere: the container it writes to
// keeps its key pair and holds the old certificate, the new one or none,
// nothing else on the key changed, and the import succeeds once the key is
// back.
TEST_P(PulledOutWithPrompt, DuringCertificateImport)
{
    BlkPubKeyTag pub;
    TokenKeyPair(slot, "target", 2, KO_ASYM_SM2, 256, {{"CN", "Pull Old"}}, &pub);
    CertOnly(slot, "other", 2, {{"CN", "Pull Other"}});
    EVP_PKEY *key = kotest::PublicKey(pub);
    const Bytes fresh = CertFor(key, {{"CN", "Pull New"}});
    EVP_PKEY_free(key);
    const Bytes target = PubBytes(pub);
    Bytes old;
    std::vector<Held> others;
    for (const Held &h : Contents()) {
        if (h.pub == target)
            old = h.signCert;
        else
            others.push_back(h);
    }
    ASSERT_FALSE(old.empty());
    PullDuring(
        [&] {
            // Each run starts from the old certificate.
            for (const u32 cnt : Handles())
                if (PubOf(cnt) == target && Cert(cnt, 2) != old) {
                    XSlotCntDelete(cnt, kDeleteCert | 2);
                    ASSERT_EQ(XSlotCntWriteCert(cnt, 2, old.data(), static_cast<u32>(old.size())),
                              0u);
                }
        },
        [&] {
            return Run("koKeyImportCert", {{"SignCert", Base64(fresh)}});
        },
        [&](bool pulled, const std::string &result) {
            std::vector<Held> rest;
            Bytes now;
            bool kept = false;
            for (const Held &h : Contents()) {
                if (h.pub == target) {
                    kept = true;
                    now = h.signCert;
                } else {
                    rest.push_back(h);
                }
            }
            EXPECT_EQ(rest, others);
            EXPECT_TRUE(kept) << "the key pair the certificate was for is gone";
            if (!pulled) {
                EXPECT_EQ(now, fresh) << result;
            }
            // Torn or not, the container holds one of the two certificates
            // or none, never bytes that are neither.
            EXPECT_TRUE(now.empty() || now == old || now == fresh)
                << now.size() << " bytes, neither certificate";
        });
}

// A key generation pulled out anywhere: the key pairs that were there stay
// as they were; at most an empty container without a certificate is left.
TEST_P(PulledOutWithPrompt, DuringKeyGeneration)
{
    CertOnly(slot, "other", 2, {{"CN", "Pull Other"}});
    std::vector<Held> before;
    // Containers without a certificate are the key's to clear when a new one
    // is made: only those with one must stay.
    PullDuring(
        [&] {
            before.clear();
            for (const Held &h : Contents())
                if (!h.signCert.empty() || !h.encCert.empty())
                    before.push_back(h);
        },
        [&] {
            return Run("koKeyGenKeyPair",
                       {{"KeySn", serial}, {"CertType", "2"}, {"KeyLimit", "1"}});
        },
        [&](bool pulled, const std::string &result) {
            const std::vector<Held> after = Contents();
            EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
            if (!pulled) {
                EXPECT_EQ(result.substr(0, 11), "00000000---") << result;
            }
            for (const Held &h : after)
                if (!std::binary_search(before.begin(), before.end(), h)) {
                    EXPECT_TRUE(h.signCert.empty() && h.encCert.empty());
                }
        });
}

} // namespace
} // namespace bridgetest
