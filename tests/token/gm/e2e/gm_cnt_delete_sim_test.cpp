// Container deletion and the TLV cache of the shared image, against the
// simulated GM key: what a deletion takes off the card leaves the cache as
// well, in this process and for a second process that shares the image.
#include <set>
#include <utility>

#include "gm_sim_fixture.h"
#include "gm_tlv_cache.h"

namespace {

using gmtest::GmSim;
// A cached item of a container: key spec and object type, type 0 being the
// certificate entry that a container read fills.
using Item = std::pair<u32, u32>;

const std::set<Item> kEverything = {{1, 0}, {1, GM_OBJ_CERT}, {1, GM_OBJ_PUB}, {1, GM_OBJ_PRI},
                                    {2, 0}, {2, GM_OBJ_CERT}, {2, GM_OBJ_PUB}, {2, GM_OBJ_PRI}};

std::set<Item> Without(std::set<Item> all, std::initializer_list<Item> gone)
{
    for (const Item &i : gone)
        all.erase(i);
    return all;
}

class GmCntDeleteSim : public GmSim {
protected:
    u32 slot = 0;
    u32 cardApp = 0;

    void PlugAndLogIn()
    {
        slot = PlugOne();
        const std::string pin = UserPin();
        ASSERT_EQ(InTxn(slot,
                        [&](const TokenOps &o, BlkGMTokenCtxTag *ctx) {
                            cardApp = ctx->pImage->ablkApp[0].u4AppId;
                            return o.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)pin.data(),
                                                       (u32)pin.size());
                        }),
                  0u);
    }
    // A container with both key pairs, both certificates and the six key
    // objects, every one of them read once so that all are cached.
    u32 FullContainer(const std::string &name, u32 *cardCnt)
    {
        const std::string cnt = "cnt app=" + DefaultApp() + " name=" + name;
        EXPECT_EQ(
            Cos(cnt + " sign=sm2 exch=sm2 sign-cert=30820011 exch-cert=30820022").substr(0, 2),
            "ok");
        for (int kind = 1; kind <= 6; ++kind)
            EXPECT_EQ(Cos(cnt + " obj=" + std::to_string(kind) + ":0" + std::to_string(kind) + "AB")
                          .substr(0, 2),
                      "ok");
        u32 id = 0;
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &o, BlkGMTokenCtxTag *) -> u32 {
                            KO_TRY(o.pfnTokenCntFind(slot, 0, name.c_str(), &id));
                            KO_TRY(o.pfnTokenCntGetId(slot, 0, id, cardCnt));
                            for (u32 spec : {1u, 2u})
                                for (u32 type : {GM_OBJ_CERT, GM_OBJ_PUB, GM_OBJ_PRI}) {
                                    u8 buf[16];
                                    u32 len = sizeof buf;
                                    KO_TRY(o.pfnTokenObjectRead(
                                        slot, 0, type << 28 | spec << 16 | id, buf, &len));
                                    EXPECT_EQ(len, 2u);
                                }
                            return 0u;
                        }),
                  0u);
        return id;
    }
    std::set<Item> Cached(u32 cardCnt)
    {
        std::set<Item> found;
        EXPECT_EQ(InTxn(slot,
                        [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
                            for (const Item &i : kEverything) {
                                u32 len = 0;
                                const u32 rv = i.second
                                                   ? gmCacheGetObj(ctx, cardApp, cardCnt, i.first,
                                                                   i.second, nullptr, &len)
                                                   : gmCacheGetCert(ctx, cardApp, cardCnt, i.first,
                                                                    nullptr, &len);
                                if (rv == 0)
                                    found.insert(i);
                            }
                            return 0u;
                        }),
                  0u);
        return found;
    }
    u32 Delete(u32 id, u32 flag)
    {
        return InTxn(slot, [&](const TokenOps &o, BlkGMTokenCtxTag *) {
            return o.pfnTokenCntDelete(slot, 0, id, flag);
        });
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmCntDeleteSim, ::testing::ValuesIn(gmtest::KeyKinds()),
                         gmtest::KeyName);

struct DropCase {
    const char *what;
    u32 flag;
    std::set<Item> left; // cached items that stay
    u32 rv;              // 0 unless refused
};

// Each deletion drops from the cache exactly what it took off the card,
// whichever half it concerns: a private key takes its pair, and a public
// key is refused while its private key is there.
TEST_P(GmCntDeleteSim, DeletionDropsItsCachedItems)
{
    PlugAndLogIn();
    const DropCase cases[] = {
        {"whole container", 0x33, {}},
        {"exchange certificate", 0x11, Without(kEverything, {{1, 0}, {1, GM_OBJ_CERT}})},
        {"signature certificate", 0x12, Without(kEverything, {{2, 0}, {2, GM_OBJ_CERT}})},
        {"exchange key pair", 0x21, Without(kEverything, {{1, GM_OBJ_PUB}, {1, GM_OBJ_PRI}})},
        {"signature key pair", 0x22, Without(kEverything, {{2, GM_OBJ_PUB}, {2, GM_OBJ_PRI}})},
        {"exchange private key", 0x2001, Without(kEverything, {{1, GM_OBJ_PUB}, {1, GM_OBJ_PRI}})},
        {"signature private key", 0x2002, Without(kEverything, {{2, GM_OBJ_PUB}, {2, GM_OBJ_PRI}})},
        {"signature public key", 0x1002, kEverything, 0xE0603001u},
    };
    int n = 0;
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.what);
        u32 cardCnt = 0;
        const u32 id = FullContainer("c" + std::to_string(n++), &cardCnt);
        ASSERT_EQ(Cached(cardCnt), kEverything);
        ASSERT_EQ(Delete(id, c.flag), c.rv);
        EXPECT_EQ(Cached(cardCnt), c.left);
    }
}

// A second process that shares the image finds nothing of a deleted
// container in the cache either.
TEST_P(GmCntDeleteSim, DeletedContainerLeavesNothingForTheOtherProcess)
{
    PlugAndLogIn();
    u32 cardCnt = 0;
    const u32 id = FullContainer("shared", &cardCnt);
    slottest::WideReuseWindow reuse; // the peer reuses the image
    gmtest::Peer peer;
    ASSERT_EQ(peer.Do(std::string("init ") + productHex), "00000000");
    ASSERT_EQ(peer.Do("list"), "00000000 " + std::to_string(slot));
    auto peerHas = [&](const Item &i) {
        const std::string a =
            peer.Do("cached " + std::to_string(slot) + " " + std::to_string(cardApp) + " " +
                    std::to_string(cardCnt) + " " + std::to_string(i.first) + " " +
                    std::to_string(i.second));
        return a.substr(0, 8) == "00000000";
    };
    for (const Item &i : kEverything)
        EXPECT_TRUE(peerHas(i)) << i.first << "/" << i.second;
    ASSERT_EQ(Delete(id, 0x33), 0u);
    for (const Item &i : kEverything)
        EXPECT_FALSE(peerHas(i)) << i.first << "/" << i.second;
    EXPECT_EQ(peer.Do("final"), "00000000");
}

} // namespace
