// The command loop of the helper programs that run the slot service in a
// second process: one command a line on standard input, one answer line with
// the result in 8 hexadecimal digits first. Every peer answers
//
//   list                       -> <result> <slots...>
//   lock <slot> <timeout ms>   -> <result>
//   unlock <slot>              -> <result>
//   info <slot>                -> <result> <label> <user PIN tries left>
//   raise <slot> <bits hex>    -> <result>
//   event <slot>               -> <result> <bits hex>
//   final                      -> <result>
//
// and the commands its program adds (init among them).
#pragma once

#include <stdio.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "test_model.h"

namespace slottest {

using PeerCommand = std::function<void(std::istringstream &args)>;

// Runs a body inside a transaction on the slot, as a token operation runs.
inline u32 WithSlot(u32 slot, const std::function<u32(BlkSlotTag *)> &body)
{
    BlkSlotTag *rec = nullptr;
    KO_TRY(SlotTransactionBegin(slot, 0, &rec, KO_WAIT_INFINITE));
    const u32 rv = body(rec);
    SlotTransactionEnd(rec);
    return rv;
}

inline int RunPeer(std::map<std::string, PeerCommand> commands)
{
    auto slotArg = [](std::istringstream &in) {
        u32 slot = 0;
        in >> std::dec >> slot;
        return slot;
    };
    commands.emplace("list", [](std::istringstream &) {
        u32 slots[32], n = 0;
        const u32 r = SlotList(1, slots, &n);
        printf("%08X", r);
        for (u32 i = 0; r == 0 && i < n; ++i)
            printf(" %u", slots[i]);
        printf("\n");
    });
    commands.emplace("lock", [&](std::istringstream &in) {
        const u32 slot = slotArg(in);
        u32 timeout = 0;
        in >> timeout;
        printf("%08X\n", SlotLockTimeout(slot, timeout));
    });
    commands.emplace("unlock",
                     [&](std::istringstream &in) { printf("%08X\n", SlotUnlock(slotArg(in))); });
    commands.emplace("info", [&](std::istringstream &in) {
        BlkTokenInfoTag info{};
        info.u4Size = sizeof info;
        info.u4Version = 2;
        const u32 r = SlotGetTokenInfo(slotArg(in), &info);
        printf("%08X %.*s %u\n", r, (int)info.u4LabelLen, info.szLabel, info.u4UserPinRemain);
    });
    commands.emplace("raise", [&](std::istringstream &in) {
        const u32 slot = slotArg(in);
        u32 bits = 0;
        in >> std::hex >> bits;
        printf("%08X\n", RaiseEvent(slot, bits));
    });
    commands.emplace("event", [&](std::istringstream &in) {
        u32 bits = 0;
        const u32 r = SlotGetEvent(slotArg(in), &bits);
        printf("%08X %X\n", r, bits);
    });
    commands.emplace("final", [](std::istringstream &) { printf("%08X\n", SlotLibFinal()); });

    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Lines of any length: some carry data in hexadecimal.
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        const auto it = commands.find(cmd);
        if (it == commands.end())
            printf("FFFFFFFF unknown\n");
        else
            it->second(in);
    }
    return 0;
}

} // namespace slottest
