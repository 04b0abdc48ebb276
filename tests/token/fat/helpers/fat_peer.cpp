// Another process running the slot service with the FAT model, for the
// tests where two processes share a key (commands: model/peer_main.h, and
//   init <product id hex>  -> <result>).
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
    });
}
