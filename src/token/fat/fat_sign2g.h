/* The steps of signing with the sign data shown on the key, shared by the
 * standard hook and its variants: the window begun with the display text,
 * the data sent in parts, the wait for the key's button, and the digest a
 * software verification compares with. */
#pragma once
#include "fat_cnt.h"
#include "fat_confirm.h"

namespace fat {

/* Card part types of the sign command. */
constexpr u32 kSignPartWhole = 1, kSignPartFirst = 4, kSignPartMiddle = 5, kSignPartLast = 6;
/* Room of one sign command's data. */
constexpr u32 kSignPartRoom = 2048;

/* Checks the caller's arguments and gives the block size of the sign data's
 * hash. */
u32 Sign2GCheck(const BlkSignDataTag *sd, const u8 *sig, const u32 *sigLen, u32 *block);
/* The window's body with the display text, the UI configuration of the
 * slot (entry 17: required, or only asked when present with its answer
 * ignored and the window not closable) and the window begun. */
u32 Sign2GBegin(Confirmation &window, u32 slot, const BlkSignDataTag *sd, bool optionalUiCfg,
                u32 *countdown);
/* One sign command; the first or only part carries the value to sign. The
 * key's refusal of a part becomes 0xE060300E. */
u32 Sign2GPart(u32 slot, u16 file, u8 code, u32 part, const BlkSignDataTag *sd, const u8 *data,
               u32 n, u8 *sig, u32 *sigLen);
/* The data sent in the standard parts; the last answers into sig. */
u32 Sign2GSend(u32 slot, u16 file, u8 keyAlg, u8 code, const BlkSignDataTag *sd, u32 block, u8 *sig,
               u32 *sigLen);
/* When rv says the key waits for its button: the window shown with its
 * countdown and the key's answer, the signature, read into sig (room bytes).
 * Otherwise rv. */
u32 Sign2GWait(Confirmation &window, u32 rv, u32 room, u32 countdown, u8 *sig, u32 *sigLen);
/* The whole display signing around a way of sending the data: arguments
 * checked, the window begun, send(block) called, the button waited for and
 * the window ended; a press refused on the key is the caller's cancel. */
template <class Send>
u32 Sign2GFramed(u32 slot, const BlkSignDataTag *sd, u8 *sig, u32 *sigLen, Send &&send)
{
    u32 block = 0;
    KO_TRY(Sign2GCheck(sd, sig, sigLen, &block));
    Confirmation window(slot);
    u32 countdown = 0;
    KO_TRY(Sign2GBegin(window, slot, sd, false, &countdown));
    const u32 room = *sigLen;
    u32 rv = send(block);
    rv = Sign2GWait(window, rv, room, countdown, sig, sigLen);
    window.End();
    if (rv == 0xE0616FF8u)
        rv = KO_R_SLOT_CANCELLED;
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}
/* The digest the sign data stands for. */
u32 SignDataDigest(const BlkAsymKeyTag &key, const BlkSignDataTag &sd, u8 *digest, u32 *length);

} // namespace fat
