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
 * that stands until the caller's last part or a part that begins a new
 * ciphertext; and whether a plaintext length was answered from it (once at
 * most: a gather that may mix two decryptions never misleads a caller's
 * allocation twice). */
struct Sm2Gather {
    Sm2GatherKey key;
    u64 forks;
    bool refused;
    bool answered;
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

/* Whether bytes begin with an SM2 ciphertext's C1, a point of the curve: a
 * ciphertext's middle or end does so only by negligible chance, so a part
 * that does begins a new decryption. */
bool Sm2BeginsWithC1(const u8 *p, u32 length);
/* Whether the gathered bytes followed by next begin with C1. */
bool Sm2GatherBeginsWithC1(const Sm2Gather &g, const u8 *next, u32 nextLength);

} // namespace ko::slot
