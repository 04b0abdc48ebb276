/* Configuration blob parser and text expansion over arbitrary record areas. */
#include "ko/slot_config.h"
#include "ko/runtime.h"

#include <string.h>

#include <vector>

namespace {

// Reads byte by byte, so p needs no alignment, but four bytes must be there: 01 00 02 00 gives
// 0x00020001.
u32 Le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* Reads one item every way a caller could. */
void ReadItem(KoCfgUse *store, u32 id)
{
    char text[4096];
    for (u32 language : {0u, 1u, 2u}) {
        // The language stays set in the store, so the value reads after the loop run under
        // language 2.
        KoCfgSetLangId(store, language);
        u32 length = 0;
        KoCfgGetString(store, id, nullptr, &length);
        // length carries the room in and is overwritten by the call, so it is set again before
        // each one.
        length = sizeof text;
        KoCfgGetString(store, id, text, &length);
        // Seven bytes of room, to reach the handling of strings that do not fit.
        length = 7;
        KoCfgGetString(store, id, text, &length);
    }
    u8 raw[1024];
    u32 length = sizeof raw;
    KoCfgGetValue(store, id, raw, &length);
    u32 v4;
    u16 v2;
    u8 v1;
    KoCfgGetU4(store, id, &v4);
    KoCfgGetU2(store, id, &v2);
    KoCfgGetU1(store, id, &v1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    /* A private copy so that reading past the input is caught. */
    std::vector<u8> records(data, data + size);
    KoCfgUse *store = nullptr;
    if (KoCfgInit(records.data(), (u32)records.size(), &store) == KO_R_OK) {
        // Each record is an id, a data length and the data. pos never passes the end, so the
        // unsigned subtraction cannot wrap.
        for (u32 pos = 0; records.size() - pos >= 8;) {
            const u32 id = Le32(&records[pos]);
            // Summed in 64 bits: a length of 0xFFFFFFFF would wrap to a step of 7 in 32 bits. The
            // step is at least 8, so the walk moves on.
            const u64 step = (u64)Le32(&records[pos + 4]) + 8;
            ReadItem(store, id);
            ReadItem(store, id ^ 0x00010000u); // the same place under another type
            if (step > records.size() - pos)
                break;
            pos += (u32)step;
        }
        u32 ids[32], counts[3] = {32, 32, 32};
        u32 ccid[32], msd[32];
        // Each count goes in as the room of its array, 32 entries.
        CustImpGetDevList(store, 1, ids, &counts[0], ccid, &counts[1], msd, &counts[2]);
        KoCfgRelease(store);
    }
    /* The edit helpers over the same bytes. */
    if (size >= 4) {
        const u32 id = Le32(data);
        u8 *out = nullptr;
        CfgReplaceRecord(records.data(), (u32)records.size(), id, data, (u32)(size / 2), &out);
        // Freed before out is passed again, or the next result could overwrite the only pointer to
        // this block.
        KoMemFree(&out);
        CfgReplaceRecord(records.data(), (u32)records.size(), id, nullptr, 0, &out);
        KoMemFree(&out);
        CfgReplaceCell(records.data(), (u32)records.size(), data[0], data, (u32)(size / 3), &out);
        KoMemFree(&out);
        CfgReplaceCell(records.data(), (u32)records.size(), data[1], nullptr, 0, &out);
        KoMemFree(&out);
    }
    std::vector<char> text(data, data + size);
    // The parsers below get no length and depend on this NUL.
    text.push_back('\0');
    char name[16];
    CfgParseRefName(text.data(), name, sizeof name);
    if (!text.empty()) {
        std::vector<u32> ids(8);
        u32 count = (u32)ids.size();
        CustImpParseIdList(text.data(), ids.data(), &count);
    }
    return 0;
}
