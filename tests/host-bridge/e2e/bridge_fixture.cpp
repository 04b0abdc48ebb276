#include "bridge_fixture.h"

#include <openssl/ec.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <thread>

#include "cert_oracle.h"
#include "log_ring_setup.h"

namespace bridgetest {

namespace {

// Set before anything of the slot service runs: named mutexes, shared memory
// and the log ring of this process live in a directory of its own.
struct PrivateIpcDir {
    std::string path;
    PrivateIpcDir()
    {
        char tmpl[] = "/tmp/ko-bridge-ipc-XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
            setenv("XDG_RUNTIME_DIR", tmpl, 1);
            // The process's log goes here, where a test can scan it.
            if (!kotest::MakeLogRing(path))
                fprintf(stderr, "could not make the log ring in %s\n", tmpl);
        }
    }
    ~PrivateIpcDir()
    {
        if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
} g_ipcDir;

// The cryptography library inside libKoTokenCore builds its curve tables once
// and never frees them (callers may still run at exit); when the binders
// unload the library those blocks would be reported as leaks. One handle for
// the life of the process keeps it mapped; the binders still load, start,
// stop and close it as always.
void *const g_keepMapped = dlopen(kTokenCore.c_str(), RTLD_NOW);

} // namespace

Bytes CertFor(EVP_PKEY *subject, const Dn &dn) { return kotest::IssuedCert(subject, dn); }

Bytes SlotCert(u32 cnt, u32 spec)
{
    u32 len = 0;
    if (XSlotCntReadCert(cnt, spec, nullptr, &len) != 0)
        return {};
    Bytes out(len);
    if (XSlotCntReadCert(cnt, spec, out.data(), &len) != 0)
        return {};
    out.resize(len);
    return out;
}

Deliverable::Deliverable()
{
    handle_ = dlopen(kHostBridge.c_str(), RTLD_NOW);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (!handle_)
        return;
    in_ = Get<decltype(in_)>("KoStdDataStreamIn");
    out_ = Get<decltype(out_)>("KoStdDataStreamOut");
}

Deliverable::~Deliverable()
{
    // Kept loaded for the life of the process, as the gateway keeps it
    // (unloading is the unload tests' concern).
}

void Deliverable::Release()
{
    const auto release = Get<u32 (*)()>("KoCtrlRelease");
    if (release) {
        EXPECT_EQ(release(), 0u);
    }
}

std::string Deliverable::Reply(const std::string &request, u32 *size)
{
    u32 n = 0;
    const u32 failed = in_(request.c_str(), static_cast<u32>(request.size()), &n);
    if (failed != 0)
        return "<failed " + std::to_string(failed) + ">";
    std::string text(n, '\x7F');
    EXPECT_EQ(out_(&text[0], n), 0u);
    EXPECT_EQ(text.back(), '\0') << "the reply ends with its NUL";
    EXPECT_EQ(strlen(text.c_str()) + 1, n) << "the size is the text and its NUL";
    if (size)
        *size = n;
    text.resize(strlen(text.c_str()));
    return text;
}

void BridgeSim::SetUp()
{
    setenv("SIMKEYD", KO_SIMKEYD, 0);
    setenv("SIMKEYCTL", KO_SIMKEYCTL, 0);
    SimkeyTest::SetUp();
}

void BridgeSim::TearDown()
{
    if (bound_)
        Unbind();
    prompt_.reset();
    SimkeyTest::TearDown();
}

void BridgeSim::KeyWindows()
{
    if (prompt_)
        return;
    prompt_ = std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId),
                                                     std::vector<std::string>(40, "hang"));
    ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
}

std::string BridgeSim::Plug(const KeyKind &kind)
{
    const std::string serial =
        std::string("HB") + kind.name + std::to_string(getpid()) + "N" + std::to_string(++plugged_);
    EXPECT_TRUE(Ok("plug serial=" + serial + " " + kind.plug)) << serial;
    if (*kind.card) {
        EXPECT_TRUE(Ok("cos serial=" + serial + " set " + kind.card)) << serial;
    }
    return serial;
}

void BridgeSim::Bind()
{
    ASSERT_EQ(XSlotLibInit(kTokenCore.c_str(), 0, nullptr), 0u);
    bound_ = true;
}

void BridgeSim::Unbind()
{
    EXPECT_EQ(XSlotLibFinal(), 0u);
    bound_ = false;
}

std::vector<u32> BridgeSim::Slots()
{
    u32 ids[32], n = 32;
    if (XSlotList(1, ids, &n) != 0)
        return {};
    return std::vector<u32>(ids, ids + n);
}

u32 BridgeSim::SlotOf(const std::string &serial)
{
    for (u32 slot : Slots()) {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        info.u4Version = 2;
        if (XSlotGetTokenInfo(slot, &info) == 0 &&
            std::string(info.szSerialNumber, info.u4SerialNumberLen) == serial)
            return slot;
    }
    return 0;
}

namespace {

u32 Login(u32 slot)
{
    return XSlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(kUserPin.data()),
                          static_cast<u32>(kUserPin.size()));
}

u32 Container(u32 slot, const char *name)
{
    u32 cnt = 0;
    if (XSlotCntFind(slot, name, &cnt) != 0) {
        EXPECT_EQ(XSlotCntCreate(slot, name, &cnt), 0u) << name;
    }
    return cnt;
}

} // namespace

u32 BridgeSim::TokenKeyPair(u32 slot, const char *container, u32 spec, u32 alg, u32 bits,
                            const Dn &dn, BlkPubKeyTag *certKey)
{
    EXPECT_EQ(Login(slot), 0u);
    const u32 cnt = Container(slot, container);
    EXPECT_EQ(XSlotCntGenKey(cnt, spec, alg, bits, 0), 0u) << container;
    BlkPubKeyTag pub;
    memset(&pub, 0, sizeof pub);
    EXPECT_EQ(XSlotCntReadPubKey2(cnt, spec, &pub), 0u) << container;
    EVP_PKEY *key = kotest::PublicKey(pub);
    const Bytes cert = CertFor(key, dn);
    EVP_PKEY_free(key);
    EXPECT_EQ(XSlotCntWriteCert(cnt, spec, cert.data(), static_cast<u32>(cert.size())), 0u)
        << container;
    if (certKey) {
        BlkCertInfoTag info;
        memset(&info, 0, sizeof info);
        info.m_u4Level = 2;
        EXPECT_EQ(KoCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 0, &info), 0u);
        memcpy(certKey, &info.m_blkPubKey, sizeof *certKey); // its public part
    }
    return cnt;
}

u32 BridgeSim::CertOnly(u32 slot, const char *container, u32 spec, const Dn &dn)
{
    EXPECT_EQ(Login(slot), 0u);
    const u32 cnt = Container(slot, container);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    const Bytes cert = CertFor(key, dn);
    EVP_PKEY_free(key);
    EXPECT_EQ(XSlotCntWriteCert(cnt, spec, cert.data(), static_cast<u32>(cert.size())), 0u)
        << container;
    return cnt;
}

} // namespace bridgetest
