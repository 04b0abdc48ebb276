/* What the session-key functions and the cipher functions share: the
 * cipher, mode and sizes an SGD id names, and the block size of a key's
 * cipher. */
#pragma once

#include "ko/base.h"

KO_BEGIN_DECLS

/* SGD id -> slot cipher id, mode code and key length in bytes. */
u32 SkfSymmKeyOf(u32 sgdId, u32 *cipherId, u32 *mode, u32 *keyLen);
/* Block size of a slot cipher id (SAR_NOTSUPPORTYETERR for an unknown one). */
u32 SkfSymmBlockSize(u32 cipherId, u32 *blockSize);

KO_END_DECLS
