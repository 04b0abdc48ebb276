// The answer of the remote unblock dialog: what the issuer sent back to
// unblock a user PIN, pasted in by the user.
#pragma once

#include "ko/base.h"

namespace vorelin {

struct RemoteUnblockParts {
    const u8 *value; // the 8-byte value the card checks
    u32 valueLen;
    const u8 *auth; // the issuer's authorisation
    u32 authLen;
};

/* SEQUENCE { OCTET STRING (the value at byte 16, 8 bytes), OCTET STRING
 * (authorisation) }; both parts point into data. */
u32 ParseRemoteUnblock(const u8 *data, u32 dataLen, RemoteUnblockParts *parts);

} // namespace vorelin
