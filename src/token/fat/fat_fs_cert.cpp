/* Certificate blocks in card file 0x5555, read and written by runs of
 * consecutive blocks, and the tag list of block A. */
#include <string.h>

#include "fat_fs.h"

namespace fat {
namespace {

constexpr u32 kCertTable = 153; /* the block table inside the header */
constexpr u32 kCertTableSize = 72;
constexpr u32 kTagList = 128;

} // namespace

u32 Volume::CertRuns(const u8 *table, u32 slotNo, u8 *buffer, u32 length, bool write)
{
    if (slotNo == 0 || slotNo > table[0] || slotNo > 8)
        return KO_FAIL(KO_R_FAT_CERT_RANGE);
    const u8 *entry = table + 8 * slotNo;
    const u32 mask = Le32(entry), stored = Le32(entry + 4);
    const u32 blocks = g_.certBlocks, k = g_.certBlockSize;
    /* A mask naming blocks the card file does not have is damage. */
    const u32 valid = blocks >= 32 ? 0xFFFFFFFFu : (1u << blocks) - 1;
    if (length > stored || (mask & ~valid) || (length && k == 0))
        return KO_FAIL(KO_R_FAT_CERT_RANGE);
    if (length && !buffer)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkFatShmHeaderTag *h = Head();
    u8 *area = img_ + g_.offCerts;
    u32 b = 0, left = length, done = 0;
    while (left > 0) {
        while (b < blocks && !((mask >> b) & 1u))
            ++b;
        if (b >= blocks)
            return KO_FAIL(KO_R_FAT_CERT_RANGE);
        const bool cached = (h->u4CertCached >> b) & 1u;
        u32 run = 0;
        while (b + run < blocks && ((mask >> (b + run)) & 1u) &&
               (((h->u4CertCached >> (b + run)) & 1u) == cached))
            ++run;
        if (run == 0) {
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "fatGetContinueCertBlockNum u4ContinueBlockCount == 0x00");
            return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
        }
        const u32 room = run * k;
        const u32 n = room < left ? room : left;
        const u32 at = b * k;
        /* A block is marked cached only when the image holds all of it: an
         * uncached block is read whole, and a block written in part keeps
         * the state it had (a part of it is the card's old content). */
        u32 whole = n / k;
        if (write) {
            KO_TRY(SelectCardFile(KO_FAT_FILE_CERTS));
            KO_TRY(card_.Update(buffer + done, at, n));
            memcpy(area + at, buffer + done, n);
        } else if (cached) {
            memcpy(buffer + done, area + at, n);
        } else {
            whole = (n + k - 1) / k;
            KO_TRY(SelectCardFile(KO_FAT_FILE_CERTS));
            KO_TRY(card_.Read(at, whole * k, area + at));
            memcpy(buffer + done, area + at, n);
        }
        for (u32 i = 0; i < whole; ++i)
            h->u4CertCached |= 1u << (b + i);
        b += run;
        left -= n;
        done += n;
    }
    if (write) {
        KO_TRY(SelectCardFile(KO_FAT_FILE_AREA1));
        KO_TRY(card_.Update(table, kCertTable, kCertTableSize));
        memcpy(img_ + g_.offHeader + kCertTable, table, kCertTableSize);
    }
    return KO_R_OK;
}

u32 Volume::ReadCert(u32 slotNo, u8 *out, u32 length)
{
    return CertRuns(img_ + g_.offHeader + kCertTable, slotNo, out, length, false);
}

u32 Volume::WriteCert(const u8 *table72, u32 slotNo, const u8 *data, u32 length)
{
    if (!table72)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    return CertRuns(table72, slotNo, const_cast<u8 *>(data), length, true);
}

void TagListRemove(u8 *list, u8 tag)
{
    if (!list[0] || !list[1])
        return;
    u32 at = 1;
    while (at + 3 <= kTagList && list[at]) {
        const u32 span = 2u + list[at + 1];
        if (list[at] == tag) {
            const u32 after = at + span < kTagList ? at + span : kTagList;
            /* The entries after it move down; the freed tail is zeroed. */
            memmove(list + at, list + after, kTagList - after);
            memset(list + kTagList - (after - at), 0, after - at);
            return;
        }
        at += span;
    }
}

} // namespace fat
