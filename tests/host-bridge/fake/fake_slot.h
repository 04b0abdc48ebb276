// A stand-in for libKoTokenCore that fills the slot function table through
// the same two exports, for the failures a real key cannot produce. A test
// loads it (dlopen) before the binder does, sets its answers through
// FakeSlotControl and reads what it was asked.
#pragma once
#include <atomic>

#include "ko/base.h"

struct FakeSlotState {
    // Answers.
    u32 getListResult = 0; // SlotGetFunctionList (a failure writes an entry first)
    bool emptyInit = false, emptyFinal = false;
    u32 initResult = 0, finalResult = 0, regResult = 0, listResult = 0;
    u32 slotCount = 0;
    u32 slots[32] = {};
    u32 tokenInfoResult[33] = {}; // by slot id
    char serial[33][32] = {};     // by slot id
    u32 cntListResult[33] = {};   // by slot id; each slot holds two containers
    // What was asked.
    std::atomic<u32> initCalls{0}, finalCalls{0}, regCalls{0}, unregCalls{0};
    std::atomic<u32> tokenInfoCalls{0};
    // SlotGenRand waits inside until released.
    std::atomic<u32> inside{0}, release{0}, finalWhileInside{0};
};

typedef FakeSlotState *(*PFN_FakeSlotControl)(void);
