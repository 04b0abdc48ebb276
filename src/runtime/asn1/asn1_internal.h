// Helpers shared by the BER, DER and object-identifier code of the runtime.
#pragma once

#include <stddef.h>

#include "ko/base.h"
#include "ko/ber.h"

namespace ko {
namespace asn1 {

// One element header read from at most `length` bytes: the tag (one or two
// identifier octets), the content length, the number of header octets as
// they stand and the constructed flag. The content must fit in what remains.
// Indefinite lengths, the reserved length octet FF and lengths of more than
// four significant octets are malformed (KO_R_BAD_DATA).
u32 ReadHeader(const u8 *data, u32 length, u16 *tag, u32 *contentLen, u32 *headLen,
               u32 *constructed);

// Total size of the element at data read from at most `avail` bytes: the
// header must fit in them and so must the content it claims. 0 for a short,
// indefinite or over-long header, or for a claim beyond `avail`.
// *lengthOctets (optional) gets 1 or 1 + n.
u32 ElementLen(const u8 *data, u32 avail, u32 *lengthOctets);

// Whether a node is of a character-string type KoBerCopySTRING converts
// (UTF8String, the one-byte types and the time types, BMPString,
// UniversalString), primitive.
bool IsStringNode(const BlkBerNodeTag *node);

// Constructed flag of a tag number (bit 0x20, or 0x2000 of a two-byte tag).
inline u32 TagIsConstructed(u32 tag)
{
    return tag > 0xFFu ? ((tag & 0x2000u) ? 1u : 0u) : ((tag & 0x20u) ? 1u : 0u);
}

// Content octets of an OBJECT IDENTIFIER from dotted text of textLen bytes.
// Fails with KO_R_BAD_DATA for fewer than two arcs, a malformed arc, an arc
// past 32 bits, a first arc above 2 (or a second above 39 under 0 and 1) or
// content beyond `room` bytes.
u32 OidTextToContent(const char *text, size_t textLen, u8 *content, u32 room, u32 *contentLen);

// Dotted text of OID content; KO_R_BAD_DATA for empty content, an
// unterminated last arc or an arc past 32 bits. The text is cut to size
// (always terminated when size > 0).
u32 OidContentToText(const u8 *content, u32 length, char *text, u32 size);

} // namespace asn1
} // namespace ko
