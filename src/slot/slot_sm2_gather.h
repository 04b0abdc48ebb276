/* The parts of SM2 decryptions a caller gives across SlotCntDec calls (final
 * flag 0), gathered in the calling thread per container key until the last
 * part, when the token gets the whole ciphertext and the card checks C3
 * before any plaintext leaves it. Nothing of a card stream outlives a call. */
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

/* What this thread gathered for one key: the bytes so far, or a refusal
 * that stands until the caller's last part. */
struct Sm2Gather {
    Sm2GatherKey key;
    u64 forks;
    bool refused;
    Sm2Bytes bytes;
};

/* This thread's gather for the key; null when none. */
Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key);
/* This thread's gather for the key, made empty when there was none. */
Sm2Gather *Sm2GatherOpen(const Sm2GatherKey &key);
/* Forgets a gather, its bytes wiped. */
void Sm2GatherDrop(Sm2Gather *g);
/* Keeps only the refusal of a gather: its bytes are wiped and freed. */
void Sm2GatherRefuse(Sm2Gather *g);
/* Adds a part. */
void Sm2GatherAppend(Sm2Gather *g, const u8 *part, u32 length);

} // namespace ko::slot
