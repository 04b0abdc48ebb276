/*
 * Takes a DER answer apart without copying it. DerTake checks one element and moves the cursor
 * past it; ParseRemoteUnblock uses it to enter the outer sequence and then read two octet strings
 * in order. The results are pointers into the caller's buffer, which must outlive them.
 */
#include "remote_unblock.h"

#include "ko/ber.h"
#include "ko/runtime.h"

namespace vorelin {

namespace {

constexpr u32 kValueOffset = 16, kValueLen = 8, kPartRoom = 1024;

// The next element with the expected tag: its content, and p moved past it.
u32 DerTake(const u8 *&p, u32 &left, u16 expected, const u8 *&content, u32 &length)
{
    u16 tag = 0;
    u32 head = 0;
    KO_TRY(KoDerGetTagAndLen(p, left, &tag, &length, &head));
    // head is checked first so that left - head cannot wrap. With left 10 and head 2, a length of
    // 9 is refused because only 8 bytes remain.
    if (tag != expected || head > left || length > left - head)
        return KO_FAIL(KO_R_BAD_DATA);
    content = p + head;
    p += head + length;
    left -= head + length;
    return KO_R_OK;
}

} // namespace

u32 ParseRemoteUnblock(const u8 *data, u32 dataLen, RemoteUnblockParts *parts)
{
    const u8 *p = data, *seq = nullptr, *first = nullptr, *second = nullptr;
    u32 left = dataLen, seqLen = 0, firstLen = 0, secondLen = 0;
    KO_TRY(DerTake(p, left, 0x30, seq, seqLen));
    p = seq;
    left = seqLen;
    KO_TRY(DerTake(p, left, 0x04, first, firstLen));
    KO_TRY(DerTake(p, left, 0x04, second, secondLen));
    // The first string needs at least 16 + 8 = 24 bytes. parts is filled only after this check, so
    // a refused answer leaves it untouched.
    if (firstLen > kPartRoom || secondLen > kPartRoom || firstLen < kValueOffset + kValueLen)
        return KO_FAIL(KO_R_BAD_DATA);
    parts->value = first + kValueOffset;
    parts->valueLen = kValueLen;
    parts->auth = second;
    parts->authLen = secondLen;
    return KO_R_OK;
}

} // namespace vorelin
