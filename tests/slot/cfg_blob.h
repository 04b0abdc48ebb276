/* Builds small configuration blobs for the store tests. */
#pragma once
#include "ko/slot_config.h"
#include "ko/runtime.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace cfgtest {

// Shifts the value out low byte first, so the result does not depend on the host's byte order:
// 0x00010002 becomes 02 00 01 00. The id and length of a record and the length of a cell are
// written through here.
inline void PutLe32(std::vector<u8> &out, u32 v)
{
    for (int k = 0; k < 4; ++k)
        out.push_back((u8)(v >> (8 * k)));
}

// Eight header bytes, then the data. The length counts the data alone, not the header.
inline void AddRecord(std::vector<u8> &out, u32 id, const std::vector<u8> &data)
{
    PutLe32(out, id);
    PutLe32(out, (u32)data.size());
    out.insert(out.end(), data.begin(), data.end());
}

inline std::vector<u8> Cell(u8 column, const std::string &text)
{
    std::vector<u8> cell{column};
    // The stored length includes the closing NUL: "PIN" gives 4.
    PutLe32(cell, (u32)text.size() + 1);
    cell.insert(cell.end(), text.begin(), text.end());
    cell.push_back(0);
    return cell;
}

/* A text record with the given columns 0, 1, 2... */
inline void AddText(std::vector<u8> &out, u32 id, const std::vector<std::string> &columns)
{
    std::vector<u8> data;
    for (size_t c = 0; c < columns.size(); ++c) {
        const std::vector<u8> cell = Cell((u8)c, columns[c]);
        data.insert(data.end(), cell.begin(), cell.end());
    }
    AddRecord(out, id, data);
}

// Width is in bytes and must not exceed 4, since a 32-bit value cannot be shifted further. It is
// not compared with the type in the id.
inline void AddNumber(std::vector<u8> &out, u32 id, u32 value, u32 width)
{
    std::vector<u8> data;
    for (u32 k = 0; k < width; ++k)
        data.push_back((u8)(value >> (8 * k)));
    AddRecord(out, id, data);
}

/* The built-in table's records (without the big-endian length word). */
inline const u8 *BuiltinRecords(u32 *length)
{
    const u8 *blob = g_pu1ConfigProjStd;
    *length = (u32)blob[0] << 24 | (u32)blob[1] << 16 | (u32)blob[2] << 8 | blob[3];
    return blob + 4;
}

/* An opened store that closes itself. */
struct Store {
    // Must stay declared before rv: members are initialised in this order, and a later nullptr
    // here would wipe the handle KoCfgInit stored.
    KoCfgUse *use = nullptr;
    u32 rv;
    explicit Store(const std::vector<u8> &records)
        : rv(KoCfgInit(records.data(), (u32)records.size(), &use))
    {}
    Store()
    {
        u32 length = 0;
        const u8 *records = BuiltinRecords(&length);
        rv = KoCfgInit(records, length, &use);
    }
    // Also runs after a failed open, when the handle is null.
    ~Store() { KoCfgRelease(use); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    /* The expanded text, or the failure code as "error XXXXXXXX". */
    std::string Text(u32 id, u32 room = 4096)
    {
        std::string buffer(room, '\0');
        u32 length = room;
        const u32 r = KoCfgGetString(use, id, &buffer[0], &length);
        if (r != KO_R_OK) {
            char code[32];
            snprintf(code, sizeof code, "<error %08X>", (unsigned)r);
            return code;
        }
        // Cuts the zero-filled buffer at the first NUL.
        return std::string(buffer.c_str());
    }
};

} // namespace cfgtest
