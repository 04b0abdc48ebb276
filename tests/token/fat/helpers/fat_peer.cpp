// Another process running the slot service with the FAT model, for the
// tests where two processes share a key (commands: model/peer_main.h, and
//   init <product id hex>  -> <result>
//   place <n>              -> <result>   PIN-cache place of this process
//   cacheverify <slot>     -> <result>   SlotCachePinVerifyEx(slot, 0)).
#include "ko/fat_token.h"
#include "peer_main.h"

int main()
{
    return slottest::RunPeer({
        {"init",
         [](std::istringstream &in) {
             u32 product = 0;
             in >> std::hex >> product;
             slottest::InstallPlatform(product, PlatformFatTokenOpsInit, nullptr);
             printf("%08X\n", SlotLibInit());
         }},
        {"place",
         [](std::istringstream &in) {
             u32 place = 0;
             in >> place;
             BlkPlatCfgTag *plat = nullptr;
             const u32 rv = GetPlatCfg(&plat);
             if (rv == 0)
                 plat->u4PinCachePlace = place;
             printf("%08X\n", rv);
         }},
        {"cacheverify",
         [](std::istringstream &in) {
             u32 slot = 0;
             in >> slot;
             printf("%08X\n", SlotCachePinVerifyEx(slot, 0));
         }},
    });
}
