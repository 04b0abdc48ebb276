// Another process running the slot service with the GM model, for the tests
// where two processes share a GM key (commands: model/peer_main.h, and
//   init <product id hex>  -> <result>
//   label <slot> <text>    -> <result>   (changes the label, raises 0x10)
//   opens <slot>           -> <result> <open count of the default application's record>).
#include "gm_model.h"
#include "peer_main.h"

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
    });
}
