// Another process running the slot service with the FAT model, for the
// tests where two processes share a key (commands: model/peer_main.h, and
//   init <product id hex>                -> <result>
//   cert <slot> <container> <spec>       -> <result> <length> <FNV-1a of the bytes>
//   place <n>                            -> <result>   PIN-cache place of this process
//   cacheverify <slot>                   -> <result>   SlotCachePinVerifyEx(slot, 1)
//   skey-init <session-key handle hex>   -> <result> of an SM4 ECB start
//   cntdec <container handle hex> <final flag> <data hex>
//                                        -> <result> <plaintext hex> of SlotCntDec
//                                           with the exchange key pair).
#include <string.h>

#include "ko/fat_token.h"
#include "peer_main.h"

#include <vector>

namespace {

void ReadCert(std::istringstream &in)
{
    u32 slot = 0, cnt = 0, spec = 0;
    in >> std::dec >> slot >> cnt >> spec;
    std::vector<u8> cert(16384);
    u32 n = static_cast<u32>(cert.size());
    BlkSlotTag *rec = nullptr;
    u32 r = SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE);
    if (r == 0) {
        r = rec->blkTokenOps.pfnTokenCntReadCert(slot, 0, cnt, spec, cert.data(), &n);
        SlotTransactionEnd(rec);
    }
    u32 h = 2166136261u;
    for (u32 i = 0; r == 0 && i < n; ++i)
        h = (h ^ cert[i]) * 16777619u;
    printf("%08X %u %08X\n", r, r ? 0 : n, h);
}

} // namespace

int main()
{
    return slottest::RunPeer({
        {"cert", ReadCert},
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
             printf("%08X\n", SlotCachePinVerifyEx(slot, 1));
         }},
        {"cntdec",
         [](std::istringstream &in) {
             u32 handle = 0, final = 0;
             std::string hex;
             in >> std::hex >> handle >> final >> hex;
             std::vector<u8> data;
             for (size_t i = 0; i + 1 < hex.size(); i += 2)
                 data.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
             std::vector<u8> out(data.size() + 65536); // room for what it gathered
             u32 n = static_cast<u32>(out.size());
             const u32 rv = SlotCntDec(handle, 1, final, data.data(), static_cast<u32>(data.size()),
                                       out.data(), &n);
             printf("%08X ", rv);
             for (u32 i = 0; rv == 0 && i < n; ++i)
                 printf("%02X", out[i]);
             printf("\n");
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
