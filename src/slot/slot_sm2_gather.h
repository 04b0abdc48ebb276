/* The parts of SM2 decryptions a caller gives across SlotCntDec calls (final
 * flag 0), gathered in the calling thread per container key until the last
 * part, when the token gets the whole ciphertext and the card checks C3
 * before any plaintext leaves it. Nothing of a card stream outlives a call.
 *
 * A thread may give a decryption up at any point and begin another with the
 * same key, and its first part may be shorter than C1 (64 bytes). The
 * gather keeps where each part began: the latest part start whose next 64
 * bytes, taken across parts, are a point of the curve begins the
 * ciphertext (a ciphertext's middle is one only by negligible chance), and
 * what came before it belonged to a decryption given up. A start followed
 * by fewer than 64 bytes yet is judged once more bytes come. */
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

/* What this thread gathered for one key: the bytes from where the
 * ciphertext may begin; the offsets in them (never 0, which always is one)
 * of the later part starts still to be judged; and whether the decryption
 * the bytes before them belonged to went past the bound, in which case the
 * bytes hold only the parts that may begin a new one. */
struct Sm2Gather {
    Sm2GatherKey key;
    u64 forks;
    bool refused;
    Sm2Bytes bytes;
    std::vector<u32> starts;
};

/* This thread's gather for the key; null when none. */
Sm2Gather *Sm2GatherFind(const Sm2GatherKey &key);
/* Forgets this thread's gather for the key, its bytes wiped. */
void Sm2GatherForget(const Sm2GatherKey &key);

/* Takes a part (not the last) into this thread's gather for the key: a part
 * start found to begin a ciphertext drops what came before it (and a
 * refusal); bytes past max from the ciphertext's beginning refuse it, its
 * bytes let go. Answers KO_R_OK, or KO_R_SLOT_CIPHER_TOO_LONG for a part of
 * a refused decryption. A part shorter than C1 may begin a new ciphertext:
 * it is taken, and answered so, while the bytes after it are still to tell.
 * With keep false (a size query) the gather stays as it was and the answer
 * is the one the part would get. */
u32 Sm2GatherPart(const Sm2GatherKey &key, const u8 *part, u32 length, u64 max, bool keep);

/* The ciphertext that this thread's gather for the key and the last part
 * make, judged without changing the gather: its length, and, when whole is
 * given and it begins in the gather, its bytes. Answers KO_R_OK,
 * KO_R_SLOT_CIPHER_TOO_LONG (a refused decryption, or longer than max) or
 * KO_R_CARD_WRONG_DATA (gathered bytes with no ciphertext's beginning). */
u32 Sm2GatherLast(const Sm2GatherKey &key, const u8 *last, u32 length, u64 max, u64 *cipherLen,
                  Sm2Bytes *whole);

} // namespace ko::slot
