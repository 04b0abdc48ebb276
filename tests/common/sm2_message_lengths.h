// SM2 message lengths at the points where the keys' cards change how they
// take a ciphertext (message + 96 bytes), for the decryption tests of every
// interface: the GM key's card takes a ciphertext in one command and holds
// a message of at most 1,928 bytes; the FAT key's card takes a ciphertext
// in one command up to its part size (its maximum write, 2,048 bytes by
// default: ciphertexts of 2,045 to 2,050 bytes) and a longer one in parts.
// Near 4 KiB a card that writes 4 KiB takes one command, which with secure
// messaging outgrows one HID exchange from a 4,072-byte ciphertext on.
#pragma once

#include <stddef.h>

#include <vector>

namespace kotest {

inline constexpr size_t kSm2CipherOverhead = 96; // C1 (64) and C3 (32)
inline constexpr size_t kGmLongestSm2Message = 1928;

struct Sm2MessageLength {
    const char *near; // the point it is near
    size_t length;    // of the message; its ciphertext is 96 bytes longer
};

inline const std::vector<Sm2MessageLength> &Sm2BoundaryMessages()
{
    static const std::vector<Sm2MessageLength> all = {
        {"the GM key's limit", 1927},
        {"the GM key's limit", 1928},
        {"the GM key's limit", 1929},
        {"the GM key's limit", 1930},
        {"the FAT key's part size", 1949},
        {"the FAT key's part size", 1950},
        {"the FAT key's part size", 1951},
        {"the FAT key's part size", 1952},
        {"the FAT key's part size", 1953},
        {"the FAT key's part size", 1954},
        {"4 KiB", 3975},
        {"4 KiB", 3976},
        {"4 KiB", 3998},
        {"4 KiB", 3999},
        {"4 KiB", 4000},
        {"4 KiB", 4001},
        {"4 KiB", 4002},
        {"4 KiB", 4096},
    };
    return all;
}

} // namespace kotest
