// A slot service in the test process: every XSlot* forwarder the module can
// call, answering from a small model of keys held here, counting its calls,
// able to fail the n-th one, and keeping the slot-lock depth of each slot so
// that a test sees a lock that was never released.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ko/slot.h"
#include "ko/slot_device.h"

namespace fake {

struct Key {
    u32 slot = 1;
    u32 tokenType = 1; // 1 FAT, 2 GM
    bool present = true;
    std::string label = "Fake Token";
    std::string serial = "FAKE0001";
    u32 flags = 0x400;
    u32 verifyMode = 0;
    u32 minPin = 6, maxPin = 16;
    std::string userPin = "12345678", soPin = "87654321";
    u32 userMax = 10, userLeft = 10, soMax = 10, soLeft = 10;
    bool userPinDefault = true;
};

struct State {
    std::recursive_mutex m;
    std::vector<Key> keys;
    std::vector<std::string> calls; // every forwarder called, in order
    long counted = 0;               // calls that may be failed
    long failAt = 0;                // the counted call that fails (1-based), 0 none
    u32 failCode = 0xE0603004u;     // its result
    std::map<u32, int> lockDepth;   // per slot
    int badUnlocks = 0;             // unlocks without a lock
    int liveSessionKeys = 0;
    int liveApps = 0;
    int libRefs = 0;
    u32 nextHandle = 0x10;
    u32 dialogResult = 0xE0603007u;   // what a PIN dialog answers (cancelled)
    std::vector<std::string> dialogs; // "verify <pin type> <mode>", "change ..."
    BlkInitTokenParamTag lastInit{};
    std::vector<std::pair<u32, u32>> pendingEvents; // delivered by the next XSlotList
    PFN_SlotDevEventCallback callbacks[KO_SLOT_CALLBACKS + 1] = {};
    u32 cfgVerify = 0, cfgPolicy = 0; // the configuration's answer per operation class
    std::function<void()> onList;     // runs at the start of each XSlotList
};

State &S();
// Forgets everything: no key, no call, no fault; installs the fake's slot
// hooks (operation-class configuration).
void Reset();
// A key (its slot must be free).
Key &AddKey(const Key &key);
Key *KeyAt(u32 slot);
// Plug or pull: the matching event is delivered by the next XSlotList.
void Pull(u32 slot);
void Plug(u32 slot);
// The number of slot-lock levels still held on any slot.
int LocksHeld();
// The counted calls of the last run (cleanup calls are never counted).
long Counted();
// Arms the n-th counted call to fail with code.
void FailAt(long n, u32 code = 0xE0603004u);
// Records a forwarder's call; true when it is the one armed to fail (its
// result in rv).
bool Enter(const char *name, u32 *rv);

} // namespace fake
