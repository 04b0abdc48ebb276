// Another process running the slot service with the GM model, for the tests
// where two processes share a GM key: one command a line on standard input,
// one answer line (result in 8 hexadecimal digits first).
//
//   init <product id hex>      -> <result>
//   list                       -> <result> <slots...>
//   label <slot> <text>        -> <result>            (change the label)
//   event <slot>               -> <result> <bits hex>
//   opens <slot>               -> <result> <open count of the default application's record>
//   final                      -> <result>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>

#include "gm_model.h"
#include "test_model.h"

namespace {

u32 WithOps(u32 slot, u32 (*body)(BlkSlotTag *, u32, void *), void *arg)
{
    BlkSlotTag *rec = nullptr;
    const u32 rv = SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE);
    if (rv)
        return rv;
    const u32 r = body(rec, slot, arg);
    SlotTransactionEnd(rec);
    return r;
}

} // namespace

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
            slottest::InstallPlatform(product, nullptr, PlatformGMTokenOpsInit);
            printf("%08X\n", SlotLibInit());
        } else if (cmd == "list") {
            u32 slots[32], n = 0;
            const u32 r = SlotList(1, slots, &n);
            printf("%08X", r);
            for (u32 i = 0; i < n; ++i)
                printf(" %u", slots[i]);
            printf("\n");
        } else if (cmd == "label") {
            std::string text;
            in >> slot >> text;
            printf("%08X\n", WithOps(
                                 slot,
                                 [](BlkSlotTag *rec, u32 s, void *arg) -> u32 {
                                     const std::string &t = *static_cast<std::string *>(arg);
                                     u32 r = rec->blkTokenOps.pfnTokenChangeLabel(
                                         s, (const u8 *)t.data(), (u32)t.size());
                                     if (r == 0)
                                         r = rec->blkTokenOps.pfnTokenRaiseEvent(s, 0x10);
                                     return r;
                                 },
                                 &text));
        } else if (cmd == "event") {
            in >> slot;
            u32 bits = 0;
            const u32 r = SlotGetEvent(slot, &bits);
            printf("%08X %X\n", r, bits);
        } else if (cmd == "opens") {
            in >> slot;
            u32 count = 0;
            const u32 r = WithOps(
                slot,
                [](BlkSlotTag *, u32 s, void *arg) -> u32 {
                    BlkGMTokenCtxTag *ctx = nullptr;
                    KO_TRY(gmGetContext(s, &ctx));
                    *static_cast<u32 *>(arg) = ctx->pImage->ablkApp[0].u4OpenCount;
                    return 0;
                },
                &count);
            printf("%08X %u\n", r, count);
        } else if (cmd == "final") {
            printf("%08X\n", SlotLibFinal());
        } else {
            printf("FFFFFFFF unknown\n");
        }
    }
    return 0;
}
