/* The container records and the certificate block table as the card holds
 * them: every name, key id, slot number, mask and length comes from the
 * input. Input: 72 bytes of block table, then container records of 112
 * bytes (at most eight). */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fat_cnt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kTable = 72;
    if (size < kTable)
        return 0;
    u8 table[kTable];
    memcpy(table, data, kTable);
    FatCntRecord records[KO_FAT_CNT_IMAGE_RECORDS];
    memset(records, 0, sizeof records);
    const size_t n = (size - kTable) / KO_FAT_CNT_RECORD;
    const u32 limit = static_cast<u32>(n < KO_FAT_CNT_IMAGE_RECORDS ? n : KO_FAT_CNT_IMAGE_RECORDS);
    memcpy(records, data + kTable, limit * KO_FAT_CNT_RECORD);
    for (u32 r = 0; r < limit; ++r) {
        BlkCntAttrTag attr;
        fat::CntAttr(records[r], r + 1, &attr);
        u32 index = 0;
        char name[65] = {};
        memcpy(name, records[r].szName, 64);
        fat::CntFind(records, limit, name, &index);
        for (const FatKeyInfo *ki : {&records[r].sign, &records[r].exch}) {
            u8 copy[kTable];
            memcpy(copy, table, kTable);
            std::vector<u16> erase;
            u32 freed = 0;
            if (ki->u4CertLen)
                fat::CertRelease(copy, *ki, &erase, &freed);
            u32 slotNo = 0;
            fat::CertAllocate(copy, ki->u4CertLen, &slotNo);
        }
    }
    return 0;
}
