/* A record that holds a secret (a private key, a session key, a decrypted
 * block): zeroed when made, wiped on every path out. */
#pragma once
#include <string.h>

#include <openssl/crypto.h>

namespace ko::host {

template <class T>
struct Wiped {
    T value;
    Wiped() { memset(&value, 0, sizeof value); }
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
};

} // namespace ko::host
