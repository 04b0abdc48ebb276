// Another process running the slot service with both token models, for the
// system tests where two processes share a key (commands: model/peer_main.h,
// and
//   init <product id hex>      -> <result>   installs both models, XSlotLibInit
//   xlist                      -> <result> <slots...> through XSlotList
//   events <slot>              -> <result> <bits hex> through XSlotGetEvent
#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "peer_main.h"

int main()
{
    return slottest::RunPeer({
        {"init",
         [](std::istringstream &in) {
             u32 product = 0;
             in >> std::hex >> product;
             slottest::InstallPlatform(product, PlatformFatTokenOpsInit, PlatformGMTokenOpsInit);
             printf("%08X\n", XSlotLibInit());
         }},
        {"xlist",
         [](std::istringstream &) {
             u32 slots[32], n = 32;
             const u32 r = XSlotList(1, slots, &n);
             printf("%08X", r);
             for (u32 i = 0; r == 0 && i < n; ++i)
                 printf(" %u", slots[i]);
             printf("\n");
         }},
        {"events",
         [](std::istringstream &in) {
             u32 slot = 0, bits = 0;
             in >> std::dec >> slot;
             const u32 r = XSlotGetEvent(slot, &bits);
             printf("%08X %X\n", r, bits);
         }},
    });
}
