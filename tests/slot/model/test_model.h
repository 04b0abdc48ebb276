// A token model for tests, installed through the root hook table as a product
// installs its models: it connects with one real APDU to the simulated key's
// test card OS, counts what the slot service asks of it, keeps change
// counters in a file shared by the processes of a test (as the real models
// keep them in their shared images), and can be scripted to fail or be slow.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "ko/slot.h"

namespace slottest {

struct Script {
    std::mutex lock;
    std::deque<u32> connectResults; // results of the next connects, before any APDU
    u32 reportedType = 0;           // identification word; 0: the driver's type
    u32 resumeBits = 0;             // answer of the next peek (insertion) event query
    // While holdOps is set, TokenGetInfo waits before its APDU; opsHeld
    // counts the calls that arrived there, so a test acts while one is held.
    std::atomic<bool> holdOps{false};
    std::atomic<u32> opsHeld{0};
    // The same for connects, before their scripted result.
    std::atomic<bool> holdConnects{false};
    std::atomic<u32> connectsHeld{0};
};

struct Counters {
    std::atomic<u32> connects{0}, disconnects{0}, removedDisconnects{0}, stamps{0};
    std::atomic<u32> handledBits{0}, appIdCalls{0};
    // When the last two connects began (steady clock, microseconds): the
    // pause between two attempts without the exchanges around them.
    std::atomic<i64> prevConnectUs{0}, lastConnectUs{0};
};

Script &ModelScript();
// Waits until `count` TokenGetInfo calls are held (false after boundMs).
bool WaitOpsHeld(u32 count, u32 boundMs = 60000);
// Waits until `count` connects are held (false after boundMs).
bool WaitConnectsHeld(u32 count, u32 boundMs = 60000);
Counters &ModelCounters();
void ResetModel();

// Installs the model for both token types (the FAT filler leaves the id
// entries empty) and a platform record whose driver uses productId and
// admits every vendor/product id. The change counters live in eventsFile.
void InstallModel(u32 productId, const std::string &eventsFile);

// Installs only the platform record of InstallModel (per-test product id,
// every device admitted) with the given token fillers, for the suites of the
// real token models.
void InstallPlatform(u32 productId, PFN_TokenOpsFiller fat, PFN_TokenOpsFiller gm);

// Edits the platform record that InstallModel and InstallPlatform install,
// after it is built; an empty function (and every install) drops the edit.
void SetPlatformOverride(std::function<void(BlkPlatCfgTag &)> edit);

// The session gate: 0 lets SlotList work, anything else refuses; pass
// `absent` to leave the gate's hook slot empty.
void SetSessionGate(u32 result, bool absent = false);

// Raises change kinds on a slot's shared counters (under the slot's lock).
u32 RaiseEvent(u32 slot, u32 bits);

// A filler run after the model's own for both token types (null: none), so
// that suites can add token entries of their own.
void SetExtraFiller(PFN_TokenOpsFiller filler);

// The echo APDU the model sends and its expected answer length.
extern const u8 kEchoApdu[9];

} // namespace slottest
