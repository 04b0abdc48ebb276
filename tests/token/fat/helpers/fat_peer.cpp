// Another process running the slot service with the FAT model, for the
// tests where two processes share a key (commands: model/peer_main.h, and
//   init <product id hex>  -> <result>
//   skey-init <session-key handle hex>  -> <result> of an SM4 ECB start).
#include <string.h>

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
        {"skey-init",
         [](std::istringstream &in) {
             unsigned long long handle = 0;
             in >> std::hex >> handle;
             BlkSKeyOpParamTag p;
             memset(&p, 0, sizeof p);
             p.u4SymmAlgId = 0x400;
             p.u4Encrypt = 1;
             printf("%08X\n", SlotSKeyOperationInit(handle, &p));
         }},
    });
}
