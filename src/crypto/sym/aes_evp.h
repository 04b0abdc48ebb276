/* The EVP ciphers behind AES, fetched once for the whole process. */
#pragma once

#include <openssl/evp.h>

#include "ko/base.h"

namespace ko {
namespace aes {

/* AES-ECB or AES-CBC for a key of 16, 24 or 32 bytes; null for another
 * length or when libcrypto has none. */
const EVP_CIPHER *Cipher(u32 keyLen, bool cbc);

} // namespace aes
} // namespace ko
