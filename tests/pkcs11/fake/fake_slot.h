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

// One key pair of a container (key spec 1 or 2), and the stored attribute
// blobs of its parts (certificate, public key, private key).
struct CntKey {
    u32 alg = 0; // 0 none, 1 RSA, 2 SM2
    bool hasPub = false, pri = false;
    BlkPubKeyTag pub{};
    bool hasCert = false;
    std::vector<u8> cert;
    bool hasStored[4] = {};
    std::vector<u8> stored[4]; // by part: 1 certificate, 2 public, 3 private
};

struct Cnt {
    std::string name;
    CntKey spec[3]; // 1 exchange, 2 signature
};

struct DataObject {
    u32 type; // 0 public data, 0x8000 private data, 4 secret key
    std::vector<u8> blob;
};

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
    // The object store: containers by index, stored objects by id, files.
    std::map<u32, Cnt> cnts;
    u32 nextCnt = 1;
    std::map<u32, DataObject> data;
    u32 nextObject = 1;
    std::vector<std::pair<std::string, std::vector<u8>>> files;
    bool refuseWrites = false; // the card answers 6A80 to object writes
};

// Object ids of the fake's store: a key-pair part is kind << 28 | application
// index << 20 | kind << 12 | spec code << 8 | container index (spec code 1,
// 2, or 3 for no key spec; 0 reads as 2), a data object type nibble << 28 |
// application index << 20 | private bit 16 | 0x8000 | number. Only the low
// 24 bits reach a FAT handle, so the store looks objects up by those.
u32 KeyPartId(u32 tokenType, u32 kind, u32 keySpec, u32 cnt);
// The application handle of a key (FAT: the slot; GM: application 1).
u32 AppOf(const Key &key);
// A container with key pairs of the given algorithms (0 none) in key spec 2
// and 1; its index.
u32 AddCnt(u32 slot, const std::string &name, u32 signAlg, u32 exchAlg);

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
    std::function<void()> onCntEnc;   // runs once, in the next XSlotCntEnc before it answers
    std::vector<u8> param0;           // slot parameter block 0 (empty: the call fails)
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
