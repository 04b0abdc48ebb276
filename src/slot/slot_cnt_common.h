/* Helpers shared by the container, signing and cipher operations. */
#pragma once
#include "slot_frame.h"

/* Result codes of these operations beyond slot.h's. */
#define KO_R_SLOT_FINISHED 0xE060300Bu   /* hash object already finished */
#define KO_R_SLOT_BAD_STATE 0xE060300Eu  /* unfinished object, refused data type, bad sign data */
#define KO_R_SLOT_NO_PRIKEY 0xE0603006u  /* key pair without a private key */
#define KO_R_SLOT_NO_CERT 0xE0603106u    /* key pair without a certificate */
#define KO_R_SLOT_DEC_MEMORY 0xE060310Bu /* no memory for the decryption buffer */
#define KO_R_CARD_SECURITY 0xE0616982u   /* card status 6982: security status not satisfied */
#define KO_R_CARD_WRONG_DATA 0xE0616A80u /* card status 6A80: the data does not decipher */
/* A ciphertext longer than the token takes (the card layers' range code). */
#define KO_R_SLOT_CIPHER_TOO_LONG 0xE0602000u
#define KO_R_XML_NO_ROOT 0xE0609001u /* sign data without its top-level element */

/* The SM2 part sizes of a ciphertext: C1 (X || Y) and C3. */
#define KO_SM2_C1_LEN 64u
#define KO_SM2_C3_LEN 32u

KO_BEGIN_DECLS
/* Turns a finished hash object into the value to sign for a key. */
u32 SlotHashPrepareSign(u32 u4SlotId, BlkSlotHashTag *obj, const BlkAsymKeyTag *key, u32 usage,
                        u32 force);
/* The hash list's free callback: releases the object's buffers and the object. */
void SlotHashObjFree(void *element);
KO_END_DECLS

namespace ko::slot {

inline bool KeySpecOk(u32 keySpec) { return keySpec == 1 || keySpec == 2; }

inline u32 CntHandle(u32 slot, u32 app, u32 cnt)
{
    return (cnt & 0xFFFFu) << 16 | (app & 0xFFu) << 8 | (slot & 0xFFu);
}

/* The key-pair attributes of a key spec (2 signature, otherwise exchange). */
inline const BlkCntKeyAttrTag &KeyAttr(const BlkCntAttrTag &attr, u32 keySpec)
{
    return keySpec == 2 ? attr.m_blkSignKey : attr.m_blkExchKey;
}

/* Copies an SM2 ciphertext of n (>= 96) bytes into a new buffer in the other
 * part order: order 1 (the token wants C1 || C3 || C2) turns C1 || C2 || C3
 * into C1 || C3 || C2, any other order the reverse. Free with KoMemFree. */
u32 Sm2OtherOrder(const u8 *in, u32 n, u32 order, u8 **out);

/* Legacy 1420-byte key record to the current one and back. */
u32 KeyFromLegacy(const BlkAsymKey2048Tag *legacy, BlkAsymKeyTag *key);
u32 KeyToLegacy(const BlkAsymKeyTag *key, BlkAsymKey2048Tag *legacy);

} // namespace ko::slot
