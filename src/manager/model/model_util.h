// Small helpers the key manager's model objects share.
#pragma once

#include <string.h>

#include "ko/slot.h"
#include "ko/slot_device.h"
#include "ko/slot_records.h"

namespace vorelin {

constexpr u32 kTokenInfoSize = 588;
constexpr u32 kAppModelOffset = 584;
static_assert(sizeof(BlkTokenInfoTag) == kTokenInfoSize, "token information record");
static_assert(offsetof(BlkTokenInfoTag, u4ImageType) == kAppModelOffset, "application model word");
static_assert(offsetof(BlkCntAttrTag, m_blkSignKey) == 76, "signature key pair word");
static_assert(offsetof(BlkCntAttrTag, m_blkExchKey) == 104, "exchange key pair word");
static_assert(offsetof(BlkCntAttrTag, m_u4NameLen) == 68, "container name length");
static_assert(sizeof(BlkAppInfoTag) == 49, "application information record");

constexpr u32 kResultCancelled = 0xE0603007;
constexpr u32 kResultPinBlocked = 0xE060300F;
constexpr u32 kResultNotBlocked = 0xE0603015;
constexpr u32 kResultUiFailed = 0xE060300A; /* no dialog could be shown */
constexpr u32 kResultNoSelection = 0xE0600010;
constexpr u32 kResultNoApp = 0xE060001C;

/* The token information of a slot or handle into a cleared whole record:
 * its size word says the room, as the slot service requires. */
inline u32 ReadTokenInfo(u32 slotId, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof *info);
    info->u4Size = kTokenInfoSize;
    info->u4Version = 2;
    return SlotGetTokenInfo(slotId, info);
}

/* The existence word of a key spec: 2 signature, anything else exchange. */
inline u32 ExistWord(const BlkCntAttrTag &attr, u32 keySpec)
{
    return keySpec == 2 ? attr.m_blkSignKey.m_u4ExistFlag : attr.m_blkExchKey.m_u4ExistFlag;
}

/* A key pair with its certificate. */
inline bool HoldsCert(u32 existWord)
{
    return (existWord & (KO_CNT_HAS_PRIKEY | KO_CNT_HAS_CERT)) ==
           (KO_CNT_HAS_PRIKEY | KO_CNT_HAS_CERT);
}

/* A failure that says nothing of the object asked about: the key went away
 * or stopped answering (the device layer's codes, the slot gone or not
 * connected, the card lost, no secure messaging with it). */
inline bool KeyWentAway(u32 rv)
{
    return (rv & 0xFFFFF000u) == 0xE0601000u || rv == 0xE0603000u || rv == 0xE0603001u ||
           rv == 0xE0616FF2u || rv == 0xE061FFFFu;
}

} // namespace vorelin
