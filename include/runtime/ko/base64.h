/* Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) and
 * Base58 (Bitcoin alphabet, no checksum) text codecs. */
#pragma once

#include "ko/base.h"

KO_BEGIN_DECLS

/* Writes the Base64 text of data and a NUL; returns the characters written
 * (without the NUL). 0 without writing for an empty input or a null
 * pointer; 0 with an empty text when outSize is below 4 * ceil(length / 3) + 1. */
KO_API u32 KoBase64Encode(const u8 *data, u32 length, char *out, u32 outSize);
/* Decodes length characters into out (room for 3 * ceil(length / 4) + 1
 * bytes) and writes a NUL after the bytes; returns the bytes written. "="
 * counts only in the last group of four. 0 for an empty or null input and
 * for text with characters outside the alphabet (white space included). */
KO_API u32 KoBase64Decode(const char *text, u32 length, u8 *out);
/* Alphabet character of 0..63, "=" for any larger index. */
KO_API char GetB64Char(u32 index);
/* Value 0..63 of an alphabet character, -1 for any other. */
KO_API i32 GetB64Index(char c);

/* Writes the Base58 text and a NUL; *size in: room, out: characters + 1.
 * The room must be at least z + (length - z) * 138 / 100 + 2 (z: leading
 * zero bytes), else 0xE0600005 with *size unchanged. Empty input or a null
 * data, output or size pointer: 0xE0600007. */
KO_API u32 KoBase58Encode(const u8 *data, u32 length, char *out, u32 *size);
/* Bytes of a Base58 text of length characters (each leading "1" a zero
 * byte). Two-call: a null output asks for the size, a short one gets
 * 0xE0600005 with the size. 0xE0600003 for a character outside the
 * alphabet; 0xE0600007 for an empty text or a null pointer. */
KO_API u32 KoBase58Decode(const char *text, u32 length, u8 *out, u32 *outLen);

KO_END_DECLS
