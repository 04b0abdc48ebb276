// The key pulled out once the card has processed each command in turn of the
// operations that give a container's key pair an index or take it back
// (generation, enveloped import, key writes, deletion). After replugging,
// every index a container names is taken in the key-pair map, so no later
// generation lands on a live key pair: generating until the map is full
// leaves every container's public keys as they were.
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <set>

#include "fat_cnt.h"
#include "fat_sim_fixture.h"
#include "skey_test_support.h"
#include "sm2_oracle.h"

namespace {

using namespace fattest;

constexpr u32 kSm2 = 2, kSignSpec = 2, kExchSpec = 1;

Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(seed + i * 13);
    return b;
}

Bytes PointOf(const BlkAsymKeyTag &k)
{
    Bytes p(k.m_u1Sm2X, k.m_u1Sm2X + 32);
    p.insert(p.end(), k.m_u1Sm2Y, k.m_u1Sm2Y + 32);
    return p;
}

class FatKeyTear : public FatSim {
protected:
    // Generation and erasing prepare a confirmation window.
    void SetUp() override
    {
        FatSim::SetUp();
        if (HasFatalFailure())
            return;
        StartPrompt({"hang"});
    }

    u32 Find(const char *name)
    {
        u32 index = 0;
        return Ops([&](TokenOps &t) { return t.pfnTokenCntFind(slot, 0, name, &index); }) == 0
                   ? index
                   : 0;
    }
    // A container with an SM2 pair in each given key spec.
    void MakeCnt(const char *name, std::initializer_list<u32> specs)
    {
        u32 cnt = 0;
        ASSERT_EQ(Create(name, &cnt), 0u) << name;
        for (u32 spec : specs)
            ASSERT_EQ(GenKey(cnt, spec, kSm2, 256), 0u) << name << " " << spec;
    }
    // The public key point of every key pair of the named containers; an
    // empty point where a container or its pair is missing.
    std::map<std::string, Bytes> Points(const std::vector<std::string> &names)
    {
        std::map<std::string, Bytes> out;
        for (const std::string &n : names) {
            const u32 cnt = Find(n.c_str());
            for (u32 spec : {kExchSpec, kSignSpec}) {
                u32 rv = 1;
                const BlkAsymKeyTag k = cnt ? PubKey(cnt, spec, &rv) : BlkAsymKeyTag{};
                out[n + "/" + std::to_string(spec)] = rv ? Bytes{} : PointOf(k);
            }
        }
        return out;
    }

    // A fresh card for each round: a pair at index 0 that is then deleted,
    // so that the target's pairs sit above a free index and a new pair of
    // the target takes another index than its old one.
    void FreshCard()
    {
        ASSERT_EQ(Cos("format"), "ok");
        ASSERT_TRUE(Reconnect());
        MakeCnt("gap", {kSignSpec});
        MakeCnt("target", {kSignSpec, kExchSpec});
        MakeCnt("keep-a", {kSignSpec});
        MakeCnt("keep-b", {kExchSpec});
        ASSERT_EQ(Delete(Find("gap"), 0x33), 0u);
    }

    // Every key id a container names has its bit in the map, and no two key
    // pairs name one index.
    void ExpectNamedIndexesTaken(const std::string &when)
    {
        ASSERT_EQ(InTransaction([&](BlkSlotTag &) -> u32 {
                      BlkFatTokenCtxTag *ctx = nullptr;
                      KO_TRY(fatGetFormattedContext(slot, &ctx));
                      FatCntRecord *table = nullptr;
                      KO_TRY(fatLoadCntTable(ctx, &table, nullptr));
                      std::set<u32> named;
                      for (u32 r = 0; r < fatCntLimit(ctx); ++r) {
                          if (!table[r].szName[0])
                              continue;
                          for (const FatKeyInfo *ki : {&table[r].sign, &table[r].exch}) {
                              const u32 k = ki->m_u1KeyId;
                              if (!k)
                                  continue;
                              const u32 i = k - 1;
                              EXPECT_TRUE((ctx->m_pKeyPairMap[i / 8] >> (i % 8)) & 1u)
                                  << when << ": " << table[r].szName << " names index " << i
                                  << ", free in the map";
                              EXPECT_TRUE(named.insert(k).second)
                                  << when << ": index " << i << " named twice";
                          }
                      }
                      return 0;
                  }),
                  0u)
            << when;
    }

    // The same public keys as before, key pair by key pair.
    void ExpectPoints(const std::map<std::string, Bytes> &before, const std::string &when)
    {
        std::vector<std::string> names;
        for (const auto &p : before)
            names.push_back(p.first.substr(0, p.first.find('/')));
        const std::map<std::string, Bytes> now = Points(names);
        for (const auto &p : before)
            EXPECT_TRUE(now.at(p.first) == p.second) << when << ": " << p.first << " changed";
    }

    // Generates into new containers until no index or record is left; the
    // public keys of the containers there before stay as they were.
    void ExpectNoGenerationOverwrites(const std::string &when)
    {
        const std::vector<std::string> live = {"target", "keep-a", "keep-b"};
        const std::map<std::string, Bytes> before = Points(live);
        for (int i = 0;; ++i) {
            const std::string name = "probe" + std::to_string(i);
            u32 cnt = 0;
            if (Create(name.c_str(), &cnt) != 0)
                break;
            if (GenKey(cnt, kSignSpec, kSm2, 256) != 0)
                break;
        }
        ExpectPoints(before, when + ", then generating until the map is full");
    }

    // One operation on the target: its name and its call.
    struct Path {
        const char *name;
        std::function<u32()> run;
    };
    std::vector<Path> Paths()
    {
        auto target = [this] { return Find("target"); };
        return {
            {"generate", [=] { return GenKey(target(), kSignSpec, kSm2, 256); }},
            {"import an enveloped pair",
             [=] {
                 const u32 cnt = target();
                 // The pair travels under a session key enciphered for the
                 // target's exchange key.
                 const BlkAsymKeyTag protect = PubKey(cnt, kExchSpec);
                 EVP_PKEY *k = kotest::Sm2Public(protect.m_u1Sm2X, protect.m_u1Sm2Y);
                 const Bytes sym = Pattern(16, 0x40);
                 Bytes wrapped = kotest::Sm2Encrypt(k, sym);
                 EVP_PKEY_free(k);
                 Bytes encD = kotest::Crypt(0x400, 0, true, false, sym, {},
                                            Bytes(carried.m_u1Sm2D, carried.m_u1Sm2D + 32));
                 BlkEnvelopedKeyTag env{8,  128, wrapped.data(), (u32)wrapped.size(), encD.data(),
                                        32, 0};
                 BlkAsymKeyTag answered{};
                 return Ops([&](TokenOps &t) {
                     return t.pfnTokenCntEnvImportAsymKey(slot, 0, cnt, kSignSpec, 1, &env,
                                                          &answered);
                 });
             }},
            {"write a public key",
             [=] {
                 return Ops([&](TokenOps &t) {
                     return t.pfnTokenCntWriteAsymKey(slot, 0, target(), kSignSpec, &carried, 0);
                 });
             }},
            {"write a private key",
             [=] {
                 return Ops([&](TokenOps &t) {
                     return t.pfnTokenCntWriteAsymKey(slot, 0, target(), kSignSpec, &carried, 1);
                 });
             }},
            {"delete the container", [=] { return Delete(target(), 0x33); }},
        };
    }
    BlkAsymKeyTag carried{}; // a pair the card made, to import and write
};

TEST_P(FatKeyTear, PulledOutAfterEachCommandNoIndexIsFreeWhileNamed)
{
    ASSERT_EQ(Ops([&](TokenOps &t) { return t.pfnTokenGenTempAsymKey(slot, kSm2, 256, &carried); }),
              0u);
    for (const Path &p : Paths()) {
        SCOPED_TRACE(p.name);
        bool completed = false;
        u32 torn = 0;
        for (long n = 0; n < 200 && !completed; ++n) {
            const std::string when =
                std::string(p.name) + ", pulled out after answer " + std::to_string(n);
            FreshCard();
            ASSERT_FALSE(HasFatalFailure()) << when;
            const std::map<std::string, Bytes> kept = Points({"keep-a", "keep-b"});
            ASSERT_TRUE(
                Ok("fault serial=" + serial + " answer skip=" + std::to_string(n) + " unplug"));
            const u32 rv = p.run();
            completed = Plugged();
            ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
            if (completed) {
                EXPECT_EQ(rv, 0u) << when;
            } else {
                ++torn;
                EXPECT_NE(rv, 0u) << when;
                ASSERT_TRUE(Reconnect()) << when;
            }
            ExpectNamedIndexesTaken(when);
            ExpectPoints(kept, when);
            ExpectNoGenerationOverwrites(when);
            ASSERT_FALSE(HasFatalFailure()) << when;
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(torn, 3u);
    }
}

// The fault acts on the answers above the transport: one kind of key shows it.
INSTANTIATE_TEST_SUITE_P(Keys, FatKeyTear, ::testing::Values(kKeyKinds[0]),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
