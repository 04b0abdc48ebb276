/* The parts of SM2 decryptions a caller gives across SlotCntDec calls (final
 * flag 0), gathered in the calling thread per container key until the last
 * part, when the token gets the ciphertext and the card checks C3 before
 * any plaintext leaves it. Nothing of a card stream outlives a call.
 *
 * A thread may give a decryption up at any point and begin another with the
 * same key, and its first part may be shorter than C1 (64 bytes). Only the
 * card tells which: what the caller gave since its last ended decryption
 * (the head) is the ciphertext when it deciphers; only when it does not are
 * the later part starts whose next 64 bytes, taken across parts, are a
 * point of the curve tried, earliest first. So a ciphertext whose C2 holds
 * a point, or a whole other ciphertext, where a part begins still gives its
 * own message. A start followed by fewer than 64 bytes yet is judged once
 * more bytes come; one from which the bytes pass the bound cannot begin the
 * ciphertext and is dropped. */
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

/* What this thread gathered for one key: the bytes from the earliest start
 * that may still begin the ciphertext; the offsets in them (never 0) of the
 * later ones (each holds a point, or has fewer than 64 bytes after it); and
 * whether the head went past the bound, in which case the bytes begin at a
 * later part start, and, when there is none, every part is refused until
 * one may begin a new ciphertext. */
struct Sm2Gather {
    Sm2GatherKey key;
    u64 forks;
    bool headGone;
    Sm2Bytes bytes;
    std::vector<u32> starts;
};

/* This thread's gather for the key; null when none. */
Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key);
/* Forgets this thread's gather for the key, its bytes wiped. */
void Sm2GatherForget(const Sm2GatherKey &key);

/* Takes a part (not the last) into this thread's gather for the key: the
 * bytes before the earliest start that may still begin the ciphertext go.
 * Answers KO_R_OK, or KO_R_SLOT_CIPHER_TOO_LONG when no start may (the
 * decryption passed the bound), the bytes let go. A part shorter than C1
 * may begin a new ciphertext: it is taken, and answered so, while the bytes
 * after it are still to tell. With keep false (a size query) the gather
 * stays as it was and the answer is the one the part would get. */
u32 Sm2GatherPart(const Sm2GatherKey &key, const u8 *part, u32 length, u64 max, bool keep);

/* The ciphertexts that this thread's gather for the key and the last part
 * may make, judged without changing the gather: their lengths, the head
 * (the longest) first, then the later starts earliest first; each is the
 * tail of that length of the gathered bytes followed by the last part,
 * which are given in joined when it is given. With no gather the last part
 * alone is the one (joined stays empty). Answers KO_R_OK,
 * KO_R_SLOT_CIPHER_TOO_LONG (a refused decryption, or longer than max) or
 * KO_R_CARD_WRONG_DATA (gathered bytes and no start that may begin a
 * ciphertext). */
u32 Sm2GatherLast(const Sm2GatherKey &key, const u8 *last, u32 length, u64 max,
                  std::vector<u64> *lengths, Sm2Bytes *joined);

} // namespace ko::slot
