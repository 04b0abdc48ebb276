/* Callers' templates as the PKCS#11 targets read them from their input:
 * records of u32 type (little-endian), one length byte and that many value
 * bytes; a length byte of 0xFF gives a length without a value. */
#pragma once
#include <stdint.h>

#include <deque>
#include <vector>

#include "attribute/attr_list.h"

/* At most 64 template records from the input, their values kept in values
 * (a value of no bytes is a null pointer, as a caller may give it). */
inline std::vector<CK_ATTRIBUTE> ReadTemplate(const uint8_t *data, size_t size,
                                              std::deque<std::vector<u8>> *values)
{
    std::vector<CK_ATTRIBUTE> tmpl;
    for (size_t at = 0; at + 5 <= size && tmpl.size() < 64;) {
        CK_ATTRIBUTE a{};
        a.type = static_cast<u32>(data[at]) | static_cast<u32>(data[at + 1]) << 8 |
                 static_cast<u32>(data[at + 2]) << 16 | static_cast<u32>(data[at + 3]) << 24;
        const u8 len = data[at + 4];
        at += 5;
        if (len == 0xFF) {
            a.ulValueLen = 8;
        } else {
            const size_t take = len < size - at ? len : size - at;
            values->emplace_back(data + at, data + at + take);
            a.pValue = values->back().empty() ? nullptr : values->back().data();
            a.ulValueLen = take;
            at += take;
        }
        tmpl.push_back(a);
    }
    return tmpl;
}
