// Another process running the slot service with the GM model, for the tests
// where two processes share a GM key (commands: model/peer_main.h, and
//   init <product id hex>  -> <result>
//   label <slot> <text>    -> <result>   (changes the label, raises 0x10)
//   opens <slot>           -> <result> <open count of the default application's record>
//   young <slot>           -> <result>   (stamps the image an hour ahead: every connect
//                                         takes it as touched a moment ago)
//   cntfind <slot> <name>  -> <result> <container id in the default application>
//   cntpub <slot> <id> <spec>  -> <result> <hex of the public key's first number>
//   cntcert <slot> <id> <spec> -> <result> <hex of the certificate>
//   appopen <slot> <name>  -> <result> <application index>
//   appinfo <slot> <index> -> <result> <application name>
//   owner <slot>           -> <result> <slot number the image was last built for>
//   cached <slot> <card app id> <card cnt id> <spec> <type>
//                          -> <result> <length> of the image's cached item: the
//                             certificate for type 0, else the key object).
#include "gm_model.h"
#include "gm_tlv_cache.h"
#include "ko/runtime.h"
#include "peer_main.h"

namespace {

std::string HexOf(const u8 *p, u32 n)
{
    std::string s;
    char t[3];
    for (u32 i = 0; i < n; ++i) {
        snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

} // namespace

int main()
{
    return slottest::RunPeer({
        {"init",
         [](std::istringstream &in) {
             u32 product = 0;
             in >> std::hex >> product;
             slottest::InstallPlatform(product, nullptr, PlatformGMTokenOpsInit);
             printf("%08X\n", SlotLibInit());
         }},
        {"label",
         [](std::istringstream &in) {
             u32 slot = 0;
             std::string text;
             in >> slot >> text;
             printf("%08X\n", slottest::WithSlot(slot, [&](BlkSlotTag *rec) -> u32 {
                        u32 r = rec->blkTokenOps.pfnTokenChangeLabel(slot, (const u8 *)text.data(),
                                                                     (u32)text.size());
                        if (r == 0)
                            r = rec->blkTokenOps.pfnTokenRaiseEvent(slot, 0x10);
                        return r;
                    }));
         }},
        {"opens",
         [](std::istringstream &in) {
             u32 slot = 0, count = 0;
             in >> slot;
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *) -> u32 {
                 BlkGMTokenCtxTag *ctx = nullptr;
                 KO_TRY(gmGetContext(slot, &ctx));
                 count = ctx->pImage->ablkApp[0].u4OpenCount;
                 return 0;
             });
             printf("%08X %u\n", r, count);
         }},
        {"owner",
         [](std::istringstream &in) {
             u32 slot = 0, owner = 0;
             in >> slot;
             BlkGMTokenCtxTag *ctx = nullptr;
             const u32 r = gmGetContext(slot, &ctx);
             if (r == 0)
                 owner = ctx->pImage->blkHeader.u4SlotId;
             printf("%08X %u\n", r, owner);
         }},
        {"young",
         [](std::istringstream &in) {
             u32 slot = 0;
             in >> slot;
             printf("%08X\n", slottest::WithSlot(slot, [&](BlkSlotTag *) -> u32 {
                        BlkGMTokenCtxTag *ctx = nullptr;
                        KO_TRY(gmGetContext(slot, &ctx));
                        ctx->pImage->blkHeader.u8Tick = KoOsGetTickCount64() + 3600000u;
                        return 0;
                    }));
         }},
        {"cntfind",
         [](std::istringstream &in) {
             u32 slot = 0, id = 0;
             std::string name;
             in >> slot >> name;
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *rec) -> u32 {
                 return rec->blkTokenOps.pfnTokenCntFind(slot, 0, name.c_str(), &id);
             });
             printf("%08X %u\n", r, id);
         }},
        {"cntpub",
         [](std::istringstream &in) {
             u32 slot = 0, id = 0, spec = 0;
             in >> slot >> id >> spec;
             std::string hex;
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *rec) -> u32 {
                 BlkAsymKeyTag key{};
                 KO_TRY(rec->blkTokenOps.pfnTokenCntReadPubKey(slot, 0, id, spec, &key));
                 hex = key.m_u4AlgId == 2 ? HexOf(key.m_u1Sm2X, 32) : HexOf(key.m_u1N, 8);
                 return 0;
             });
             printf("%08X %s\n", r, hex.c_str());
         }},
        {"cntcert",
         [](std::istringstream &in) {
             u32 slot = 0, id = 0, spec = 0;
             in >> slot >> id >> spec;
             std::string hex;
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *rec) -> u32 {
                 u8 cert[2048];
                 u32 n = sizeof cert;
                 KO_TRY(rec->blkTokenOps.pfnTokenCntReadCert(slot, 0, id, spec, cert, &n));
                 hex = HexOf(cert, n);
                 return 0;
             });
             printf("%08X %s\n", r, hex.c_str());
         }},
        {"appopen",
         [](std::istringstream &in) {
             u32 slot = 0, index = 0;
             std::string name;
             in >> slot >> name;
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *rec) -> u32 {
                 return rec->blkTokenOps.pfnTokenAppOpen(slot, name.c_str(), &index);
             });
             printf("%08X %u\n", r, index);
         }},
        {"appinfo",
         [](std::istringstream &in) {
             u32 slot = 0, index = 0;
             in >> slot >> index;
             BlkAppInfoTag info{};
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *rec) -> u32 {
                 return rec->blkTokenOps.pfnTokenAppGetInfo(slot, index, &info);
             });
             printf("%08X %s\n", r, info.m_szName);
         }},
        {"cached",
         [](std::istringstream &in) {
             u32 slot = 0, app = 0, cnt = 0, spec = 0, type = 0, len = 0;
             in >> slot >> app >> cnt >> spec >> type;
             const u32 r = slottest::WithSlot(slot, [&](BlkSlotTag *) -> u32 {
                 BlkGMTokenCtxTag *ctx = nullptr;
                 KO_TRY(gmGetContext(slot, &ctx));
                 return type ? gmCacheGetObj(ctx, app, cnt, spec, type, nullptr, &len)
                             : gmCacheGetCert(ctx, app, cnt, spec, nullptr, &len);
             });
             printf("%08X %u\n", r, len);
         }},
    });
}
