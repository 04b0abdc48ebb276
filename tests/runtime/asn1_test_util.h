// Byte helpers and the openssl command as an oracle for the codec tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ko/base.h"

namespace asn1_test {

using Bytes = std::vector<u8>;

// "30 03 02 01 05" or "300302" to bytes (spaces ignored).
inline Bytes H(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((u8)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string Hex(const u8 *p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const Bytes &b) { return Hex(b.data(), b.size()); }

// Standard output of an openssl command (the arguments are fixed test
// strings, never outside input).
inline Bytes Openssl(const std::string &args)
{
    Bytes out;
    FILE *p = popen(("openssl " + args + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    u8 buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

// DER of `openssl asn1parse -genstr <item>`.
inline Bytes GenStr(const std::string &item)
{
    char path[] = "/tmp/ko_asn1_genstrXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    Openssl("asn1parse -noout -genstr '" + item + "' -out " + path);
    Bytes out;
    if (FILE *f = fopen(path, "rb")) {
        u8 buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    unlink(path);
    return out;
}

} // namespace asn1_test
