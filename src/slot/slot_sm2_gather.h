/* The parts of an SM2 decryption a caller gives across SlotCntDec calls
 * (final flag 0), gathered in the calling thread per container key until
 * the last part, when the token gets the ciphertext and the card checks C3
 * before any plaintext leaves it. Nothing of a card stream outlives a call.
 *
 * Parts carry no mark of where a ciphertext begins, so everything a thread
 * gives for a key pair until its last call is one ciphertext: parts it gave
 * up belong to the next decryption it ends, which the card then refuses
 * (or deciphers, when the bytes together are a ciphertext: what the caller
 * gave). That end ends the gather, so the decryption after it is right.
 * No search for another start: any rule that guesses one lets a sender
 * choose the message, and costs the card a decryption per guess.
 *
 * The library's last stop ends every thread's gather: each records the
 * count of stops when it starts and is dropped at its thread's next call
 * once the count has moved on, so the stop touches no other thread's
 * state. */
#pragma once

#include <vector>

#include "ko/base.h"
#include "ko/wipe.h"

namespace ko::slot {

/* A container key pair as this thread names it: the slot, the card in it
 * (its chip serial), the application, the container and the key spec. */
struct Sm2GatherKey {
    u32 slot, app, cnt, keySpec;
    u8 chip[32];
    u32 chipLen;
};

/* Gathered bytes: every block they held is wiped when it is given back. */
using Sm2Bytes = std::vector<u8, ko::WipingAllocator<u8>>;

/* What this thread gave for one key since its last ended decryption, and
 * whether that passed the bound: then the bytes are let go and every part
 * up to and including the last call is refused. Stamped with the process's
 * forks and the library's stops when it started. */
struct Sm2Gather {
    Sm2GatherKey key;
    u64 forks;
    u64 stops;
    bool refused;
    Sm2Bytes bytes;
};

/* This thread's gather for the key; null when none. Drops the thread's
 * gathers of an earlier process or library start on the way. */
Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key);
/* Forgets this thread's gather for the key, its bytes wiped. */
void Sm2GatherForget(const Sm2GatherKey &key);
/* Forgets this thread's gathers for the key's slot, application, container
 * and key spec, whatever card they were given for: for a last call refused
 * before the card in the slot is known. */
void Sm2GatherForgetAnyCard(const Sm2GatherKey &key);
/* Ends every thread's gather: the library's last stop. Nothing given before
 * it counts after it. Only an atomic step, so safe at any point of a thread
 * (an exit handler, a library's unload). */
void Sm2GatherEndAll();

/* Takes a part (not the last) into this thread's gather for the key.
 * Answers KO_R_OK, or KO_R_SLOT_CIPHER_TOO_LONG when the gather is (or
 * with this part becomes) longer than max, the bytes then let go. With keep
 * false (a size query) the gather stays as it was and the answer is the
 * one the part would get. */
u32 Sm2GatherPart(const Sm2GatherKey &key, const u8 *part, u32 length, u64 max, bool keep);

/* The ciphertext the last part ends: the gathered bytes followed by it,
 * judged without changing the gather. Answers its length in *total, and
 * the bytes in *joined when joined is given and there were gathered bytes
 * (otherwise the last part alone is the ciphertext and joined stays
 * empty); or KO_R_SLOT_CIPHER_TOO_LONG for a refused gather or one longer
 * than max. */
u32 Sm2GatherLast(const Sm2GatherKey &key, const u8 *last, u32 length, u64 max, u64 *total,
                  Sm2Bytes *joined);

} // namespace ko::slot
