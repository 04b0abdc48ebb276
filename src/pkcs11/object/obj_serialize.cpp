/* The stored form of an attribute list: records of u32 type, u32 length and
 * value back to back, little-endian, CK_ULONG values as 4 bytes. */
#include <stdlib.h>
#include <string.h>

#include "attribute/attr_list.h"
#include "global/p11_global.h"
#include "ko/runtime.h"

namespace {

// Converts an attribute list to one block of bytes and back. ObjSerializeAttributes walks the list
// twice, first to size one allocation and then to fill it; ObjParseAttributes builds a fresh list
// and hands it over only once the whole block has been read. Both sides use AttrTypeIsUlong to
// choose the 4-byte form, so a type that changes its answer there makes stored blocks unreadable.
constexpr u32 kHead = 8;

void PutU32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

u32 GetU32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

bool StoredAsWord(const AttrRecord *r)
{
    return AttrTypeIsUlong(r->type) && r->valueLen == sizeof(CK_ULONG);
}

} // namespace

CK_RV ObjSerializeAttributes(u8 **blob, u64 *length, const AttrList *list)
{
    if (!blob || !length || !list) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    *blob = nullptr;
    *length = 0;
    u64 size = 0;
    for (const P11ListNode *n = list->head; n; n = n->next)
        size += static_cast<const AttrRecord *>(n->item)->valueLen + kHead;
    // The sum is an upper bound: an 8-byte CK_ULONG counts as 16 bytes here but takes 12 when
    // written, so the caller gets at, not size. An empty list is refused as well.
    if (size == 0 || size > 0xFFFFFFFFu)
        return CKR_HOST_MEMORY;
    u8 *out = static_cast<u8 *>(malloc(size));
    if (!out)
        return CKR_HOST_MEMORY;
    u64 at = 0;
    for (const P11ListNode *n = list->head; n; n = n->next) {
        const auto *r = static_cast<const AttrRecord *>(n->item);
        PutU32(out + at, static_cast<u32>(r->type));
        if (StoredAsWord(r)) {
            CK_ULONG v = 0;
            memcpy(&v, r->pValue, sizeof v);
            PutU32(out + at + 4, 4);
            PutU32(out + at + kHead, static_cast<u32>(v));
            at += kHead + 4;
        } else {
            PutU32(out + at + 4, static_cast<u32>(r->valueLen));
            if (r->valueLen)
                memcpy(out + at + kHead, r->pValue, r->valueLen);
            at += kHead + r->valueLen;
        }
    }
    *blob = out;
    *length = at;
    return CKR_OK;
}

// The caller owns the new list; on failure it gets null and the partial list is freed. A length of
// 0 gives an empty list.
CK_RV ObjParseAttributes(AttrList **list, const u8 *blob, u64 length)
{
    if (!list || (!blob && length)) {
        P11_ERROR_NUMBER(4);
        return CKR_FUNCTION_FAILED;
    }
    *list = nullptr;
    AttrList *out = AttrListNew();
    if (!out)
        return CKR_HOST_MEMORY;
    u64 at = 0;
    CK_RV rv = CKR_OK;
    while (rv == CKR_OK && length - at >= kHead) {
        const u32 type = GetU32(blob + at), valueLen = GetU32(blob + at + 4);
        const u8 *value = blob + at + kHead;
        // Compared by subtraction, which cannot wrap because at never passes length. With length
        // 20 and at 0, a value may take up to 12 bytes.
        if (valueLen > length - at - kHead) {
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        }
        if (AttrTypeIsUlong(type)) {
            if (valueLen != 4) {
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            rv = AttrListSetUlong(out, type, GetU32(value));
        } else {
            rv = AttrListSetValue(out, type, value, valueLen);
        }
        at += kHead + valueLen;
    }
    if (rv == CKR_OK && at != length)
        rv = CKR_ATTRIBUTE_VALUE_INVALID; // 1 to 7 bytes that make no record
    if (rv != CKR_OK) {
        AttrListFree(out);
        return rv;
    }
    *list = out;
    return CKR_OK;
}
