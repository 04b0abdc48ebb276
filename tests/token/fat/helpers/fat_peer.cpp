// Another process running the slot service with the FAT model, for the tests
// where two processes share a key: one command a line on standard input, one
// answer line (result in 8 hexadecimal digits first).
//
//   init <product id hex>      -> <result>
//   list                       -> <result> <slots...>
//   info <slot>                -> <result> <label> <user PIN retries left>
//   raise <slot> <bits hex>    -> <result>
//   event <slot>               -> <result> <bits hex>
//   final                      -> <result>
#include <stdio.h>

#include <sstream>
#include <string>

#include "ko/fat_token.h"
#include "test_model.h"

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char line[1024];
    while (fgets(line, sizeof line, stdin)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        u32 slot = 0;
        if (cmd == "init") {
            u32 product = 0;
            in >> std::hex >> product;
            slottest::InstallPlatform(product, PlatformFatTokenOpsInit, nullptr);
            printf("%08X\n", SlotLibInit());
        } else if (cmd == "list") {
            u32 slots[32], n = 32;
            const u32 r = SlotList(1, slots, &n);
            printf("%08X", r);
            for (u32 i = 0; r == 0 && i < n; ++i)
                printf(" %u", slots[i]);
            printf("\n");
        } else if (cmd == "info") {
            in >> slot;
            BlkTokenInfoTag info{};
            info.u4Size = sizeof info;
            info.u4Version = 2;
            const u32 r = SlotGetTokenInfo(slot, &info);
            printf("%08X %.*s %u\n", r, (int)info.u4LabelLen, info.szLabel, info.u4UserPinRemain);
        } else if (cmd == "raise") {
            u32 bits = 0;
            in >> slot >> std::hex >> bits;
            printf("%08X\n", slottest::RaiseEvent(slot, bits));
        } else if (cmd == "event") {
            in >> slot;
            u32 bits = 0;
            const u32 r = SlotGetEvent(slot, &bits);
            printf("%08X %X\n", r, bits);
        } else if (cmd == "final") {
            printf("%08X\n", SlotLibFinal());
        } else {
            printf("FFFFFFFF unknown\n");
        }
    }
    return 0;
}
