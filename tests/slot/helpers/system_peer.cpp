// Another process running the slot service with both token models, for the
// system tests where two processes share a key (commands: model/peer_main.h,
// and
//   init <product id hex>      -> <result>   installs both models, XSlotLibInit
//   xlist                      -> <result> <slots...> through XSlotList
//   events <slot>              -> <result> <bits hex> through XSlotGetEvent
//   callback                   -> <result> registers the counting callback (index 4)
//   seen <slot> <bit hex>      -> 00000000 <calls that callback had for that bit>
//   xappopen <slot> <name>     -> <result> <application handle>
//   xcntfind <app> <name>      -> <result> <container handle>
//   xcntinfo <cnt>             -> <result> <exchange pair's exist bits> <signature pair's>
//   xlock <slot> <timeout ms>  -> <result> through XSlotLockTimeout
//   xunlock <slot>             -> <result> through XSlotUnlock
#include <string.h>

#include <mutex>
#include <utility>
#include <vector>

#include "ko/fat_token.h"
#include "ko/gm_token.h"
#include "peer_main.h"

namespace {

std::mutex g_seenLock;
std::vector<std::pair<u32, u32>> g_seen;

void Seen(u32 slot, u32 flag)
{
    std::lock_guard<std::mutex> l(g_seenLock);
    g_seen.emplace_back(slot, flag);
}

} // namespace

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
        {"callback",
         [](std::istringstream &) { printf("%08X\n", XSlotRegDevEventCallback(4, 1, Seen)); }},
        {"seen",
         [](std::istringstream &in) {
             u32 slot = 0, bit = 0;
             in >> std::dec >> slot >> std::hex >> bit;
             size_t n = 0;
             std::lock_guard<std::mutex> l(g_seenLock);
             for (const auto &e : g_seen)
                 n += e.first == slot && e.second == bit;
             printf("00000000 %zu\n", n);
         }},
        {"xappopen",
         [](std::istringstream &in) {
             u32 slot = 0, app = 0;
             std::string name;
             in >> std::dec >> slot >> name;
             const u32 r = XSlotAppOpen(slot, name.c_str(), &app);
             printf("%08X %u\n", r, app);
         }},
        {"xcntfind",
         [](std::istringstream &in) {
             u32 app = 0, cnt = 0;
             std::string name;
             in >> std::dec >> app >> name;
             const u32 r = XSlotCntFind(app, name.c_str(), &cnt);
             printf("%08X %u\n", r, cnt);
         }},
        {"xcntinfo",
         [](std::istringstream &in) {
             u32 cnt = 0;
             in >> std::dec >> cnt;
             BlkCntAttrTag attr;
             memset(&attr, 0, sizeof attr);
             const u32 r = XSlotCntGetInfo(cnt, &attr);
             printf("%08X %X %X\n", r, attr.m_blkExchKey.m_u4ExistFlag,
                    attr.m_blkSignKey.m_u4ExistFlag);
         }},
        {"xlock",
         [](std::istringstream &in) {
             u32 slot = 0, timeout = 0;
             in >> std::dec >> slot >> timeout;
             printf("%08X\n", XSlotLockTimeout(slot, timeout));
         }},
        {"xunlock",
         [](std::istringstream &in) {
             u32 slot = 0;
             in >> std::dec >> slot;
             printf("%08X\n", XSlotUnlock(slot));
         }},
    });
}
