// Container and file bookkeeping of the GM model against the simulated GM
// key: containers opened by name and read on first use (keys,
// certificates into the TLV cache, attribute sizes), public keys handed
// out, the list refresh after a container vanished from the card, and the
// process's file list with its ids, attributes, deletion and listing.
#include "gm_sim_fixture.h"
#include "gm_tlv_cache.h"

namespace {

using gmtest::GmSim;

class GmCntSim : public GmSim {
protected:
    // Runs body with the default application's node and record.
    u32
    InApp(u32 slot,
          const std::function<u32(BlkGMTokenCtxTag *, BlkGMAppNodeTag *, BlkGMAppShmTag *)> &body)
    {
        return InTxn(slot, [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
            BlkGMAppNodeTag *node = nullptr;
            BlkGMAppShmTag *app = nullptr;
            const u32 rv = gmGetAppInfo(ctx, 0, &node, &app);
            return rv ? rv : body(ctx, node, app);
        });
    }
    std::string Cnt(const std::string &words)
    {
        return Cos("cnt app=" + DefaultApp() + " " + words);
    }
    std::string File(const std::string &words)
    {
        return Cos("file app=" + DefaultApp() + " " + words);
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmCntSim, ::testing::ValuesIn(gmtest::KeyKinds()), gmtest::KeyName);

constexpr u32 kSw6A82 = 0xE0616A82u;

// Opens a container by name and reads it from the card through its id.
u32 OpenRead(BlkGMTokenCtxTag *ctx, BlkGMAppShmTag *app, const char *name, BlkGMCntNodeTag **node,
             BlkGMCntShmTag **rec)
{
    KO_TRY(gmOpenCnt(ctx, app, name, node, rec));
    return gmGetCnt(ctx, app, (*node)->u4CntId, rec);
}

struct CntCase {
    const char *what;
    const char *card; // words of the card control
    u32 flags;        // record flags after the first read
    u16 signLen, exchLen;
    u8 signSm2, exchSm2;
    const char *signCert, *exchCert; // hex, or null
};

// Open then read as a table: which halves, keys and certificates each
// layout leaves in the shared record.
TEST_P(GmCntSim, OpenThenReadFillsTheRecord)
{
    const u32 slot = PlugOne();
    const CntCase cases[] = {
        {"empty", "", 0x1, 0, 0, 0, 0, nullptr, nullptr},
        {"sm2 signature", "sign=sm2", 0x1 | 0x2, 32, 0, 1, 0, nullptr, nullptr},
        {"rsa exchange", "exch=rsa1024", 0x1 | 0x4, 0, 128, 0, 0, nullptr, nullptr},
        {"both with certificates", "sign=sm2 exch=sm2 sign-cert=3082000411223344 exch-cert=308201",
         0x1F, 32, 32, 1, 1, "3082000411223344", "308201"},
    };
    u32 n = 0;
    for (const CntCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "cnt" + std::to_string(n++);
        const std::string made = Cnt("name=" + name + " " + c.card);
        ASSERT_EQ(made.substr(0, 5), "ok id");
        const u32 cardId = (u32)std::stoul(made.substr(6));
        EXPECT_EQ(InApp(slot,
                        [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                            BlkGMCntNodeTag *node = nullptr;
                            BlkGMCntShmTag *rec = nullptr;
                            KO_TRY(gmOpenCnt(ctx, app, name.c_str(), &node, &rec));
                            EXPECT_EQ(node->u4CntId & 0xFF80u, 0x8000u);
                            EXPECT_STREQ(node->szAppName, DefaultApp().c_str());
                            EXPECT_EQ(u32(rec->u4CntId), cardId);
                            EXPECT_EQ(u32(rec->u4AppId), app->u4AppId);
                            EXPECT_EQ(u32(rec->u4Flags), 0u); // read on the first use
                            BlkGMCntShmTag *read = nullptr;
                            KO_TRY(gmGetCnt(ctx, app, node->u4CntId, &read));
                            EXPECT_EQ(read, rec);
                            EXPECT_EQ(u32(rec->u4Flags), c.flags);
                            EXPECT_EQ(rec->blkSign.u1Present, c.signLen ? 1 : 0);
                            EXPECT_EQ(rec->blkExch.u1Present, c.exchLen ? 1 : 0);
                            EXPECT_EQ(u16(rec->blkSign.u2KeyLen), c.signLen);
                            EXPECT_EQ(u16(rec->blkExch.u2KeyLen), c.exchLen);
                            EXPECT_EQ(rec->blkSign.u1Sm2, c.signSm2);
                            EXPECT_EQ(rec->blkExch.u1Sm2, c.exchSm2);
                            const char *certs[2] = {c.signCert, c.exchCert};
                            for (u32 spec : {2u, 1u}) {
                                const char *hex = certs[spec == 2 ? 0 : 1];
                                const BlkGMKeyHalfTag &h = spec == 2 ? rec->blkSign : rec->blkExch;
                                u8 buf[64];
                                u32 len = sizeof buf;
                                const u32 rv =
                                    gmCacheGetCert(ctx, app->u4AppId, cardId, spec, buf, &len);
                                EXPECT_EQ(h.u1CertPresent, hex ? 1 : 0);
                                if (!hex) {
                                    EXPECT_NE(rv, 0u);
                                    continue;
                                }
                                EXPECT_EQ(rv, 0u);
                                EXPECT_EQ(u32(h.u4CertLen), strlen(hex) / 2);
                                EXPECT_EQ(len, strlen(hex) / 2);
                            }
                            // A second open finds the same node and record.
                            BlkGMCntNodeTag *again = nullptr;
                            BlkGMCntShmTag *againRec = nullptr;
                            KO_TRY(gmOpenCnt(ctx, app, name.c_str(), &again, &againRec));
                            EXPECT_EQ(again, node);
                            EXPECT_EQ(againRec, rec);
                            return 0u;
                        }),
                  0u);
    }
}

// Attribute-file sizes: words 2-4 go to the exchange half, 5-7 to the
// signature half, each kept as third, first, second; a card that refuses
// the command leaves all six at 0 and the read succeeds.
TEST_P(GmCntSim, AttributeSizesAndTheirFailure)
{
    const u32 slot = PlugOne();
    for (u8 kind = 1; kind <= 6; ++kind)
        ASSERT_EQ(Cnt("name=sized obj=" + std::to_string(kind) + ":" + std::string(2 * kind, 'A'))
                      .substr(0, 2),
                  "ok");
    ASSERT_EQ(Cnt("name=refused").substr(0, 2), "ok");
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        BlkGMCntNodeTag *node = nullptr;
                        BlkGMCntShmTag *rec = nullptr;
                        KO_TRY(OpenRead(ctx, app, "sized", &node, &rec));
                        const u32 exch[3] = {3, 1, 2}, sign[3] = {6, 4, 5};
                        for (int i = 0; i < 3; ++i) {
                            EXPECT_EQ(u32(rec->blkExch.au4AttrSize[i]), exch[i]) << i;
                            EXPECT_EQ(u32(rec->blkSign.au4AttrSize[i]), sign[i]) << i;
                        }
                        return 0u;
                    }),
              0u);
    ASSERT_EQ(Cos("fault cmd=33.e6 sw=6A86 count=1").substr(0, 2), "ok");
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        BlkGMCntNodeTag *node = nullptr;
                        BlkGMCntShmTag *rec = nullptr;
                        KO_TRY(OpenRead(ctx, app, "refused", &node, &rec));
                        EXPECT_EQ(u32(rec->u4Flags), 1u);
                        for (int i = 0; i < 3; ++i)
                            EXPECT_EQ(u32(rec->blkExch.au4AttrSize[i]) |
                                          u32(rec->blkSign.au4AttrSize[i]),
                                      0u);
                        return 0u;
                    }),
              0u);
}

// A container the card does not know: the open fails with the card's
// word, and neither a node nor a record stays taken.
TEST_P(GmCntSim, OpenOfUnknownContainerLeavesNothing)
{
    const u32 slot = PlugOne();
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        EXPECT_EQ(gmOpenCnt(ctx, app, "absent", nullptr, nullptr), kSw6A82);
                        for (const BlkGMCntNodeTag &n : ctx->ablkCnt)
                            EXPECT_EQ(n.szName[0], 0);
                        for (const BlkGMCntShmTag &r : ctx->pImage->ablkCnt)
                            EXPECT_EQ(r.szName[0], 0);
                        EXPECT_EQ(gmOpenCnt(ctx, app, "", nullptr, nullptr), 0xE0603004u);
                        EXPECT_EQ(
                            gmOpenCnt(ctx, app, std::string(65, 'x').c_str(), nullptr, nullptr),
                            0xE0603004u);
                        return 0u;
                    }),
              0u);
}

// Ids: an unknown id is refused, 0xFFFF stands for no container, and
// application id 0xFFFF for no application.
TEST_P(GmCntSim, UnknownAndPseudoIds)
{
    const u32 slot = PlugOne();
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        BlkGMCntShmTag *rec = nullptr;
                        EXPECT_EQ(gmGetCnt(ctx, app, 0x8005, &rec), 0xE0603107u);
                        const BlkGMCntNodeTag *node = _gmFindCntNode(ctx, app->szName, 0xFFFF);
                        EXPECT_EQ(node->u4CntId, 0xFFFFu);
                        EXPECT_EQ(node->szName[0], 0);
                        const BlkGMCntShmTag *none = _gmGetCntShmInfo(ctx, 0xFFFF, "x", 1);
                        EXPECT_EQ(u32(none->u4AppId), 0xFFFFu);
                        EXPECT_EQ(u32(none->u4CntId), 0xFFFFu);
                        EXPECT_EQ(u32(none->u4Flags), 0xFFFFFFFFu);
                        EXPECT_EQ(_gmGetCntShmInfo(ctx, app->u4AppId, "absent", 0), nullptr);
                        return 0u;
                    }),
              0u);
}

struct KeyAsk {
    const char *what;
    u32 keySpec;
    u32 result;
    u32 alg;       // of the handed-out key when result is 0
    u32 listAfter; // SM2 key list length afterwards
};

// Public keys as a table: the signature half is SM2 (listed once), the
// exchange half RSA (never listed), a wrong key spec and a half without
// key are refused.
TEST_P(GmCntSim, ReadPublicKeys)
{
    const u32 slot = PlugOne();
    ASSERT_EQ(Cnt("name=keys sign=sm2 exch=rsa1024").substr(0, 2), "ok");
    ASSERT_EQ(Cnt("name=bare").substr(0, 2), "ok");
    const KeyAsk asks[] = {
        {"sm2 signature", 2, 0, KO_ASYM_SM2, 1}, {"sm2 signature again", 2, 0, KO_ASYM_SM2, 1},
        {"rsa exchange", 1, 0, KO_ASYM_RSA, 1},  {"key spec 3", 3, 0xE0603004u, 0, 1},
        {"key spec 0", 0, 0xE0603004u, 0, 1},
    };
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        BlkGMCntNodeTag *node = nullptr;
                        BlkGMCntShmTag *rec = nullptr;
                        KO_TRY(OpenRead(ctx, app, "keys", &node, &rec));
                        for (const KeyAsk &k : asks) {
                            SCOPED_TRACE(k.what);
                            BlkAsymKeyTag out{};
                            EXPECT_EQ(gmReadCntPubKey(ctx, 0, node->u4CntId, rec, k.keySpec, &out),
                                      k.result);
                            if (k.result == 0) {
                                EXPECT_EQ(out.m_u4AlgId, k.alg);
                            }
                            EXPECT_EQ(ctx->hSm2KeyList->u4Count, k.listAfter);
                        }
                        BlkGMKeyNodeTag *listed = nullptr;
                        KoListGetNext(ctx->hSm2KeyList, nullptr, (void **)&listed);
                        EXPECT_EQ(listed->u4AppIndex, 0u);
                        EXPECT_EQ(listed->u4CntId, node->u4CntId);
                        EXPECT_EQ(listed->u4KeySpec, 2u);
                        BlkGMCntNodeTag *bare = nullptr;
                        KO_TRY(OpenRead(ctx, app, "bare", &bare, &rec));
                        BlkAsymKeyTag out{};
                        EXPECT_EQ(gmReadCntPubKey(ctx, 0, bare->u4CntId, rec, 2, &out),
                                  0xE060310Au);
                        return 0u;
                    }),
              0u);
}

// A container deleted on the card behind this process's back leaves its
// node, its record, its SM2 key element and its cached certificate at the
// next listing; the other container stays.
TEST_P(GmCntSim, ListRefreshDropsVanishedContainer)
{
    const u32 slot = PlugOne();
    ASSERT_EQ(Cnt("name=stays sign=sm2 sign-cert=30820001").substr(0, 2), "ok");
    const std::string gone = Cnt("name=goes sign=sm2 sign-cert=30820002");
    ASSERT_EQ(gone.substr(0, 5), "ok id");
    const u32 goneCardId = (u32)std::stoul(gone.substr(6));
    u32 goneId = 0, staysId = 0;
    auto openBoth = [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
        for (const char *name : {"stays", "goes"}) {
            BlkGMCntNodeTag *node = nullptr;
            BlkGMCntShmTag *rec = nullptr;
            KO_TRY(OpenRead(ctx, app, name, &node, &rec));
            BlkAsymKeyTag key{};
            KO_TRY(gmReadCntPubKey(ctx, 0, node->u4CntId, rec, 2, &key));
            (name[0] == 's' ? staysId : goneId) = node->u4CntId;
        }
        return 0u;
    };
    ASSERT_EQ(InApp(slot, openBoth), 0u);
    ASSERT_EQ(Cnt("name=goes delete=1"), "ok");
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        EXPECT_EQ(ctx->hSm2KeyList->u4Count, 2u);
                        u8 names[512];
                        u32 len = sizeof names;
                        KO_TRY(GMCosCntEnum(slot, app->u4AppId, names, &len));
                        gmSyncCntList(ctx, 0, app, (const char *)names, len);
                        EXPECT_EQ(_gmFindCntNodeViaName(ctx, app->szName, "goes"), nullptr);
                        EXPECT_EQ(_gmFindCntNode(ctx, app->szName, goneId), nullptr);
                        EXPECT_NE(_gmFindCntNode(ctx, app->szName, staysId), nullptr);
                        EXPECT_EQ(_gmGetCntShmInfo(ctx, app->u4AppId, "goes", 0), nullptr);
                        EXPECT_NE(_gmGetCntShmInfo(ctx, app->u4AppId, "stays", 0), nullptr);
                        EXPECT_EQ(ctx->hSm2KeyList->u4Count, 1u);
                        u8 cert[16];
                        u32 certLen = sizeof cert;
                        EXPECT_NE(gmCacheGetCert(ctx, app->u4AppId, goneCardId, 2, cert, &certLen),
                                  0u);
                        BlkGMCntShmTag *rec = nullptr;
                        EXPECT_EQ(gmGetCnt(ctx, app, goneId, &rec), 0xE0603107u);
                        EXPECT_EQ(gmGetCnt(ctx, app, staysId, &rec), 0u);
                        return 0u;
                    }),
              0u);
    // A list without its closing empty name is read only within its length.
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        const char cut[] = {'s', 't', 'a', 'y', 's'};
                        gmSyncCntList(ctx, 0, app, cut, sizeof cut);
                        EXPECT_EQ(_gmFindCntNode(ctx, app->szName, staysId), nullptr);
                        return 0u;
                    }),
              0u);
}

// Files: an id with the application index in bits 20-27 handed out once
// per name, the attributes from the card, deletion on the card and in the
// list.
TEST_P(GmCntSim, FileIdsAttributesAndDeletion)
{
    const u32 slot = PlugOne();
    ASSERT_EQ(File("name=report size=10 read=11 write=1F"), "ok");
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node, BlkGMAppShmTag *app) -> u32 {
                        u32 id = 0, again = 0;
                        KO_TRY(gmGetFileId(ctx, node, app, "report", &id));
                        EXPECT_EQ(id & 0xF0000000u, 0u);
                        EXPECT_EQ((id >> 20) & 0xFFu, node->u4Index);
                        KO_TRY(gmGetFileId(ctx, node, app, "report", &again));
                        EXPECT_EQ(again, id);
                        EXPECT_EQ(ctx->hFileList->u4Count, 1u);
                        BlkGMFileAttrExTag attr;
                        memset(&attr, 0xA5, sizeof attr);
                        KO_TRY(gmGetFileAttr(ctx, app, id, &attr));
                        EXPECT_STREQ(std::string(attr.szName, 32).c_str(), "report");
                        EXPECT_EQ(attr.u4Zero, 0u);
                        EXPECT_EQ(attr.u4Size, 10u);
                        EXPECT_EQ(attr.u4ReadRights, 0x11u);
                        EXPECT_EQ(attr.u4WriteRights, 0x1Fu);
                        for (u8 b : attr.au1Zero)
                            EXPECT_EQ(b, 0);
                        EXPECT_EQ(gmGetFileId(ctx, node, app, "absent", &id), kSw6A82);
                        EXPECT_EQ(ctx->hFileList->u4Count, 1u);
                        u32 unknown = id ^ 0x1u;
                        EXPECT_EQ(gmGetFileAttr(ctx, app, unknown, &attr), 0xE0603005u);
                        return 0u;
                    }),
              0u);
    // Deletion needs the card's rights: with the user PIN verified it goes.
    const std::string pin = UserPin();
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                        return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)pin.data(),
                                                     (u32)pin.size());
                    }),
              0u);
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *node, BlkGMAppShmTag *app) -> u32 {
                        u32 id = 0;
                        KO_TRY(gmGetFileId(ctx, node, app, "report", &id));
                        KO_TRY(gmDeleteFile(ctx, app, id));
                        EXPECT_EQ(ctx->hFileList->u4Count, 0u);
                        BlkGMFileAttrExTag attr;
                        EXPECT_EQ(gmGetFileAttr(ctx, app, id, &attr), 0xE0603005u);
                        EXPECT_EQ(gmGetFileId(ctx, node, app, "report", &id), kSw6A82);
                        return 0u;
                    }),
              0u);
}

struct ListCase {
    const char *what;
    std::vector<const char *> files;
    const char *fault; // card fault on the listing, or null
    u32 objects;
    u32 result;
    std::string expect; // names with their NULs, plus the final one
};

// The listing as a table: object files and the others apart, an empty
// application, the card's "no file" word, and a card failure.
TEST_P(GmCntSim, ListFiles)
{
    const ListCase cases[] = {
        {"user files", {"b", "a", "KOOBJ000000010001"}, nullptr, 0, 0, std::string("a\0b\0\0", 5)},
        {"object files",
         {"b", "KOOBJ000000010001"},
         nullptr,
         1,
         0,
         std::string("KOOBJ000000010001\0\0", 19)},
        {"only objects, user view", {"KOOBJ000000010001"}, nullptr, 0, 0, std::string("\0", 1)},
        {"empty application", {}, nullptr, 0, 0, std::string("\0", 1)},
        {"no file word", {"a"}, "sw=6A94", 0, 0, std::string("\0", 1)},
        {"card failure", {"a"}, "sw=6A82", 0, kSw6A82, ""},
    };
    const u32 slot = PlugOne();
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *f : {"a", "b", "KOOBJ000000010001"})
            File(std::string("name=") + f + " delete=1");
        for (const char *f : c.files)
            ASSERT_EQ(File(std::string("name=") + f + " size=4"), "ok");
        if (c.fault) {
            ASSERT_EQ(Cos(std::string("fault cmd=34 count=1 ") + c.fault).substr(0, 2), "ok");
        }
        EXPECT_EQ(InApp(slot,
                        [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                            char out[64];
                            memset(out, 0x5A, sizeof out);
                            u32 len = sizeof out;
                            const u32 rv = gmListFiles(ctx, app, c.objects, out, &len);
                            EXPECT_EQ(rv, c.result);
                            if (rv == 0) {
                                EXPECT_EQ(std::string(out, len), c.expect);
                                for (u32 i = len; i < sizeof out; ++i)
                                    EXPECT_EQ(out[i], 0) << i; // zeroed past the names
                            }
                            return 0u;
                        }),
                  0u);
    }
    // Two calls: the size first, then a buffer one byte short.
    ASSERT_EQ(File("name=a size=1"), "ok");
    EXPECT_EQ(InApp(slot,
                    [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                        u32 len = 0;
                        KO_TRY(gmListFiles(ctx, app, 0, nullptr, &len));
                        EXPECT_EQ(len, 3u);
                        char out[2];
                        len = sizeof out;
                        EXPECT_EQ(gmListFiles(ctx, app, 0, out, &len), 0xE0600005u);
                        return 0u;
                    }),
              0u);
}

} // namespace

namespace {

struct BrokenReadCase {
    const char *what;
    const char *fault; // on the exchange certificate's export
};

// A container read that stops part way (its last step, the exchange
// certificate, fails) leaves the shared record as it was, unread: the next
// use reads it whole instead of taking it for a container without that
// certificate.
TEST_P(GmCntSim, ReadStoppedPartWayLeavesTheRecordUnread)
{
    const u32 slot = PlugOne();
    const BrokenReadCase cases[] = {
        {"refused", "sw=6F00"},
        {"cut short", "truncate=3"},
    };
    u32 n = 0;
    for (const BrokenReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "half" + std::to_string(n++);
        ASSERT_EQ(
            Cnt("name=" + name + " sign=sm2 exch=sm2 exch-cert=3082000455667788").substr(0, 2),
            "ok");
        EXPECT_EQ(InApp(slot,
                        [&](BlkGMTokenCtxTag *ctx, BlkGMAppNodeTag *, BlkGMAppShmTag *app) -> u32 {
                            BlkGMCntNodeTag *node = nullptr;
                            BlkGMCntShmTag *rec = nullptr;
                            KO_TRY(gmOpenCnt(ctx, app, name.c_str(), &node, &rec));
                            const BlkGMCntShmTag opened = *rec;
                            EXPECT_EQ(
                                Cos(std::string("fault cmd=4e count=1 ") + c.fault).substr(0, 2),
                                "ok");
                            BlkGMCntShmTag *read = nullptr;
                            EXPECT_NE(gmGetCnt(ctx, app, node->u4CntId, &read), 0u);
                            EXPECT_EQ(memcmp(rec, &opened, sizeof opened), 0);
                            EXPECT_EQ(u32(rec->u4Flags), 0u);

                            KO_TRY(gmGetCnt(ctx, app, node->u4CntId, &read));
                            EXPECT_EQ(read, rec);
                            EXPECT_EQ(u32(rec->u4Flags), 0x1u | 0x2u | 0x4u | 0x10u);
                            EXPECT_EQ(rec->blkExch.u1CertPresent, 1);
                            EXPECT_EQ(u32(rec->blkExch.u4CertLen), 8u);
                            return 0u;
                        }),
                  0u);
    }
}

} // namespace
