/* The facade's C++ side for the host's own use: parse, write and member
 * access without the C entry points' copies. Documents keep their texts in
 * blocks that are wiped when they go: requests carry PINs and data to sign
 * or decipher, replies deciphered data. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "ko/host_bridge.h"
#include "wiped.h"

namespace ko::json {

/* Parses length bytes of text; 0xE0600007 when it is not JSON (a nesting
 * too deep for the reader included). deepestFrame, when given, gets the
 * lowest stack address the reading reached, parsed or not. */
u32 Parse(const char *text, size_t length, KoJsonDoc **out, uintptr_t *deepestFrame = nullptr);
/* KoJsonLoadFromMemory's work on a NUL-terminated text, its failures
 * logged. */
u32 Load(const char *text, KoJsonDoc **out, uintptr_t *deepestFrame);
/* The compact text, members in key order, without a closing line break;
 * it replaces what text held (wiped). */
void Write(const KoJsonDoc &doc, ko::host::WipedText &text);
/* A string member's characters (owned by the document), or null when the
 * member is absent or not a string, or the document is not an object. */
const char *GetString(const KoJsonDoc *doc, const char *name);
u32 SetString(KoJsonDoc *doc, const char *name, const char *text);
/* Calls visit(name, text or null when not a string, text length) for each
 * member of an object document, in key order. */
void ForEachMember(const KoJsonDoc *doc,
                   const std::function<void(const char *, const char *, size_t)> &visit);

} // namespace ko::json
