/* Attribute blobs of the object store: walking, searching, filtering and
 * building them. */
#include <string.h>

#include "ko/runtime.h"
#include "pklib/pklib_store.h"

namespace {

// Works on byte strings of records, each a 4-byte type, a 4-byte length and the value, with
// numbers little-endian. Reading goes through AttrBlobNext, which checks bounds and moves an
// offset on; the search, validity and filter functions are loops over it. Writing goes through
// PutRecord, which checks the room left. Nothing here allocates: callers supply the buffers, and
// several functions report the size needed when given none.
constexpr u32 kHead = 8;

u32 Le32(const u8 *p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void PutLe32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// Secret components go in every mode. The range relies on PKCS#11 numbering the private exponent,
// primes, exponents and coefficient consecutively. The public filter also removes the public key
// values.
bool Dropped(u32 type, u32 mode)
{
    if (type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
        type == CKA_SM2_D)
        return true;
    return mode == PKLIB_FILTER_PUBLIC && (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT ||
                                           type == CKA_SM2_X || type == CKA_SM2_Y);
}

u32 PutRecord(u8 *blob, u32 room, u32 *at, u32 type, const void *value, u32 length)
{
    // Each subtraction is guarded by the test before it, so none wraps. With room 20 and at 8, 12
    // bytes are left and the value may take 4. On failure nothing is written and the offset stays.
    if (room < *at || room - *at < kHead || room - *at - kHead < length)
        return KO_FAIL(CKR_BUFFER_TOO_SMALL);
    PutLe32(blob + *at, type);
    PutLe32(blob + *at + 4, length);
    if (length)
        memcpy(blob + *at + kHead, value, length);
    *at += kHead + length;
    return KO_R_OK;
}

} // namespace

extern "C" {

// False means either the end or a record that does not fit, and the offset stays put in both
// cases. A caller that must tell them apart compares the offset with the length, as AttrBlobValid
// does.
bool AttrBlobNext(const u8 *blob, u32 length, u32 *offset, u32 *type, const u8 **value,
                  u32 *valueLen)
{
    const u32 at = *offset;
    if (!blob || at > length || length - at < kHead)
        return false;
    const u32 n = Le32(blob + at + 4);
    if (n > length - at - kHead)
        return false;
    *type = Le32(blob + at);
    *value = blob + at + kHead;
    *valueLen = n;
    *offset = at + kHead + n;
    return true;
}

bool AttrBlobValid(const u8 *blob, u32 length)
{
    u32 at = 0, type = 0, n = 0;
    const u8 *v = nullptr;
    while (AttrBlobNext(blob, length, &at, &type, &v, &n)) {
    }
    return at == length;
}

u32 AttrBlobLocate(const u8 *blob, u32 length, u32 type, const u8 **value, u32 *offset)
{
    u32 at = 0, t = 0, n = 0;
    const u8 *v = nullptr;
    // AttrBlobNext moves at past the record, so start keeps where the record's head began. The
    // first record of a type wins.
    for (u32 start = at; AttrBlobNext(blob, length, &at, &t, &v, &n); start = at) {
        if (t == type) {
            if (value)
                *value = v;
            if (offset)
                *offset = start;
            return KO_R_OK;
        }
    }
    return CKR_FUNCTION_FAILED;
}

// A null value asks for the length only. When the room is too small, the length is left unchanged,
// unlike in PKLibCopyOut, which reports the size needed.
u32 AttrBlobFind(const u8 *blob, u32 length, u32 type, void *value, u32 *valueLen)
{
    const u8 *v = nullptr;
    u32 at = 0;
    if (AttrBlobLocate(blob, length, type, &v, &at) != KO_R_OK)
        return CKR_FUNCTION_FAILED;
    const u32 n = Le32(blob + at + 4);
    if (!value) {
        *valueLen = n;
        return KO_R_OK;
    }
    if (n > *valueLen)
        return KO_FAIL(CKR_BUFFER_TOO_SMALL);
    if (n)
        memcpy(value, v, n);
    *valueLen = n;
    return KO_R_OK;
}

// A flag that is missing, empty or longer than one byte reads as 0.
u8 AttrBlobGetPrivate(const u8 *blob, u32 length)
{
    u8 b = 0;
    u32 n = 1;
    if (AttrBlobFind(blob, length, CKA_PRIVATE, &b, &n) != KO_R_OK || n == 0)
        return 0;
    return b;
}

u32 AttrBlobGetValue(const u8 *blob, u32 length, u8 *buffer, u32 *valueLen)
{
    return AttrBlobFind(blob, length, CKA_VALUE, buffer, valueLen);
}

u32 AttrBlobGetWord(const u8 *blob, u32 length, u32 type, u32 *word)
{
    u8 v[4];
    u32 n = sizeof v;
    // A longer value already fails in AttrBlobFind for lack of room; the test for 4 catches the
    // shorter ones.
    if (AttrBlobFind(blob, length, type, v, &n) != KO_R_OK || n != 4)
        return CKR_FUNCTION_FAILED;
    *word = Le32(v);
    return KO_R_OK;
}

u32 PKLibFilterAttributes(u8 *out, u32 *outLen, const u8 *in, u32 inLen, u32 mode)
{
    u32 at = 0, written = 0, type = 0, n = 0;
    const u8 *v = nullptr;
    for (u32 start = at; AttrBlobNext(in, inLen, &at, &type, &v, &n); start = at) {
        if (Dropped(type, mode))
            continue;
        // The output may be the input buffer: written never passes start, so records only move
        // down. With records of 12, 40 and 12 bytes and the middle one dropped, the third moves
        // from 52 to 12 and the result is 24 bytes.
        memmove(out + written, in + start, kHead + n);
        written += kHead + n;
    }
    *outLen = written;
    return KO_R_OK;
}

u32 PKLibCopyOut(u8 *buffer, u32 *length, const u8 *source, u32 sourceLen)
{
    if (!length)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    if (!buffer) {
        *length = sourceLen;
        return KO_R_OK;
    }
    if (*length < sourceLen) {
        *length = sourceLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (sourceLen)
        memmove(buffer, source, sourceLen);
    *length = sourceLen;
    return KO_R_OK;
}

u32 PKLibBuildAttrBlob(const PKLibAttrItem *items, u32 count, u8 *out, u32 *length)
{
    // Summed in 64 bits so that large lengths cannot wrap past the check below. Items of 4 and 32
    // bytes need 52.
    u64 need = 0;
    for (u32 i = 0; i < count; ++i)
        need += kHead + u64(items[i].length);
    if (need > 0xFFFFFFFFu)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    if (!out) {
        *length = static_cast<u32>(need);
        return KO_R_OK;
    }
    if (*length < need) {
        *length = static_cast<u32>(need);
        return CKR_BUFFER_TOO_SMALL;
    }
    u32 at = 0;
    for (u32 i = 0; i < count; ++i)
        KO_TRY(PutRecord(out, *length, &at, static_cast<u32>(items[i].type), items[i].value,
                         items[i].length));
    *length = at;
    return KO_R_OK;
}

// Only fills a slot whose type is already in the array; otherwise nothing changes and 0xFFFFFFFF
// comes back. The pointer is stored, not the bytes, so the value must live until
// PKLibBuildAttrBlob has run.
u32 PKLibSetAttrItem(PKLibAttrItem *items, u32 count, CK_ATTRIBUTE_TYPE type, const void *value,
                     u32 length)
{
    for (u32 i = 0; i < count; ++i) {
        if (items[i].type == type) {
            items[i].value = value;
            items[i].length = length;
            return KO_R_OK;
        }
    }
    return 0xFFFFFFFFu;
}

// Any algorithm other than SM2 is written as modulus and exponent. If the second record does not
// fit, the offset already counts the first.
u32 PKLibAppendPublicKey(u8 *blob, u32 room, u32 *at, const BlkPubKeyTag *key)
{
    if (key->m_u4AlgId == KO_ASYM_SM2) {
        KO_TRY(PutRecord(blob, room, at, CKA_SM2_X, key->m_u1Sm2X, 32));
        KO_TRY(PutRecord(blob, room, at, CKA_SM2_Y, key->m_u1Sm2Y, 32));
        return KO_R_OK;
    }
    // The lengths come from the key record itself, so they are held to its arrays before anything
    // is copied from them.
    if (key->m_u4ModLen > sizeof key->m_u1N || key->m_u4ELen > sizeof key->m_u1E)
        return KO_FAIL(KO_R_BAD_DATA);
    KO_TRY(PutRecord(blob, room, at, CKA_MODULUS, key->m_u1N, key->m_u4ModLen));
    KO_TRY(PutRecord(blob, room, at, CKA_PUBLIC_EXPONENT, key->m_u1E, key->m_u4ELen));
    return KO_R_OK;
}

} // extern "C"
