/* PKCS#1 v1.5 encryption and signature blocks (RFC 8017 7.2 and 9.2), built
 * and checked in one place for the padding calls, RSA and secure messaging:
 *     00 T PS 00 D, as long as the modulus,
 * T = 01 (PS all FF), 09 (the same layout with 09) or 02 (PS random non-zero). */
#pragma once

#include "ko/base.h"

#ifdef __cplusplus
namespace ko {

/* Fewest padding bytes a signature block or an encryption block carries. */
constexpr u32 kPkcs1MinPadding = 8;

/* Writes the type-t block of the data into block (blockLen bytes); the data
 * may lie inside block. Types 1 and 9 take a padding string of any length
 * (none at all when the data fills the block); type 2 needs at least
 * kPkcs1MinPadding random bytes. KO_R_INVALID_ARG when the data does not fit,
 * KO_R_RANDOM_FAILED when no random bytes could be had. */
u32 Pkcs1Pad(u32 type, const u8 *data, u32 length, u8 *block, u32 blockLen);

/* Checks every byte of a type-t block of blockLen bytes and returns the
 * offset of the data after the 00 separator, or 0 when the block is not one.
 * Types 1 and 9: 00 T, at least minPadding bytes FF, 00, at least one data
 * byte. Type 2: 00 02, at least kPkcs1MinPadding non-zero bytes, 00, then the
 * data, which may be empty (the offset is then blockLen). */
u32 Pkcs1Check(u32 type, const u8 *block, u32 blockLen, u32 minPadding);

/* True when block is exactly the signature block 00 01 FF.. 00 content of
 * blockLen bytes with at least kPkcs1MinPadding bytes FF, compared in
 * constant time. */
bool Pkcs1SignatureBlockIs(const u8 *block, u32 blockLen, const u8 *content, u32 contentLen);

} // namespace ko
#endif
