/* Files of the file system: creating (first fit), reading and writing by runs
 * of consecutive clusters, deleting, and the two bitmap copies. Writes go to
 * the card first and then to the image. */
#include <string.h>

#include "fat_fs.h"

namespace fat {
namespace {

constexpr u32 kCardBitmap = 481;
constexpr u32 kZeroChunk = 1024; /* largest zeroing write of a delete */
constexpr u16 kChainEnd = 0x3FFF;
constexpr u16 kFirstMark = 0x8000;

} // namespace

u32 DiffRange(const u8 *now, const u8 *old, u32 *length)
{
    const u32 n = *length;
    u32 first = 0;
    while (first < n && now[first] == old[first])
        ++first;
    if (first == n) {
        *length = 0;
        return 0;
    }
    u32 last = n - 1;
    while (now[last] == old[last])
        --last;
    *length = last - first + 1;
    return first;
}

u32 Volume::WriteBitmap(const std::vector<u8> &bitmap)
{
    u32 length = g_.bitmap;
    const u32 first = DiffRange(bitmap.data(), img_ + g_.offBitmap, &length);
    if (length == 0)
        return KO_R_OK;
    KO_TRY(card_.Update(bitmap.data() + first, kCardBitmap + first, length));
    memcpy(img_ + g_.offBitmap, bitmap.data(), g_.bitmap);
    KO_TRY(card_.Update(bitmap.data() + first, kCardBitmap + g_.bitmap + first, length));
    memcpy(img_ + g_.offBitmap2, bitmap.data(), g_.bitmap);
    return KO_R_OK;
}

u32 Volume::Create(u16 fileId, u32 size, u32 area, const u8 *name, u32 nameLen)
{
    u32 first = 0, end = 0;
    KO_TRY(AreaRange(area, &first, &end));
    /* The directory entry and the name live in the first cluster. */
    if ((nameLen && !name) || nameLen > 239 || 17 + nameLen > g_.cluster)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    const u32 found = Find(fileId, area, nullptr, 0, nullptr);
    if (found == KO_R_OK)
        return KO_FAIL(KO_R_FAT_EXISTS);
    if (found != KO_R_FAT_NOT_FOUND)
        return KO_FAIL(found);

    std::vector<u8> bitmap(img_ + g_.offBitmap, img_ + g_.offBitmap + g_.bitmap);
    std::vector<u8> table(img_ + g_.offFat, img_ + g_.offFat + g_.table);
    const u64 need = (u64(g_.cluster) + size + nameLen + 16) / g_.cluster;
    std::vector<u32> chain;
    for (u32 c = first; c < end && chain.size() < need; ++c) {
        if (Used(bitmap.data(), c))
            continue;
        bitmap[c / 8] = static_cast<u8>(bitmap[c / 8] | 1u << (c % 8));
        if (!chain.empty())
            PutLe16(&table[2 * chain.back()], static_cast<u16>(c));
        chain.push_back(c);
    }
    if (chain.size() < need)
        return KO_FAIL(KO_R_FAT_NO_SPACE);
    const u32 head = chain.front(), tail = chain.back();
    /* The end mark replaces the tail's entry whole: a torn earlier create may
     * have left a first-cluster bit on a free cluster. */
    PutLe16(&table[2 * tail], kChainEnd);
    PutLe16(&table[2 * head], static_cast<u16>(Le16(&table[2 * head]) | kFirstMark));

    std::vector<u8> entry(g_.cluster, 0);
    PutLe32(&entry[0], area);
    PutLe32(&entry[4], size);
    PutLe16(&entry[8], fileId);
    PutLe32(&entry[10], head);
    entry[14] = 0x5A;
    entry[15] = static_cast<u8>(nameLen);
    if (nameLen)
        memcpy(&entry[17], name, nameLen);
    for (u32 c : chain)
        SetCached(c, false);

    KO_TRY(SelectCardFile(AreaFile(head)));
    KO_TRY(card_.Update(entry.data(), CardOffset(head), g_.cluster));
    memcpy(ClusterPtr(head), entry.data(), g_.cluster);
    SetCached(head, true);

    KO_TRY(SelectCardFile(KO_FAT_FILE_AREA1));
    const u32 span = 2 * (tail - head + 1);
    KO_TRY(card_.Update(&table[2 * head], g_.cardArea1 - g_.table + 2 * head, span));
    memcpy(img_ + g_.offFat + 2 * head, &table[2 * head], span);
    KO_TRY(WriteBitmap(bitmap));
    Head()->u4CurrentFile = head + 1;
    return KO_R_OK;
}

/* Writes n bytes at q of the run of `run` consecutive clusters from first,
 * then brings the touched clusters of the image up to date. */
u32 Volume::WriteRun(u32 first, u32 run, u32 q, u32 n, const u8 *data)
{
    const u32 touched = (q + n + g_.cluster - 1) / g_.cluster;
    for (u32 i = 0; i < touched && i < run; ++i)
        SetCached(first + i, false);
    KO_TRY(card_.Update(data, CardOffset(first) + q, n));
    u32 c = first, done = 0;
    if (q > 0) {
        /* The cluster's bytes before q may not be in the image: fetch it. */
        KO_TRY(ReadClusters(c, 1));
        done = g_.cluster - q < n ? g_.cluster - q : n;
        ++c;
    }
    while (n - done >= g_.cluster) {
        memcpy(ClusterPtr(c), data + done, g_.cluster);
        SetCached(c, true);
        done += g_.cluster;
        ++c;
    }
    if (done < n)
        KO_TRY(ReadClusters(c, 1));
    return KO_R_OK;
}

u32 Volume::Access(u32 offset, u32 length, u8 *buffer, bool read)
{
    const u32 current = Head()->u4CurrentFile;
    if (current == 0 || current > g_.Clusters())
        return KO_FAIL(KO_R_FAT_NO_CURRENT);
    const u32 head = current - 1;
    const u32 area = head < g_.a1 ? 1 : 2;
    u32 first = 0, end = 0;
    KO_TRY(AreaRange(area, &first, &end));
    DirItem item;
    if (!Entry(head, area, &item))
        return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
    if (offset >= item.size || u64(offset) + length > item.size)
        return KO_FAIL(KO_R_FAT_OUT_OF_FILE);
    if (length && !buffer)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KO_TRY(SelectCardFile(AreaFile(head)));

    /* A link out of the area, or back to a cluster already passed, is a
     * broken chain: no walk leaves the file or goes round for ever. */
    std::vector<bool> seen(g_.Clusters(), false);
    seen[head] = true;
    auto visit = [&](u32 c) {
        if (seen[c])
            return false;
        seen[c] = true;
        return true;
    };
    auto follow = [&](u32 c, u32 *next) -> u32 {
        *next = Next(c);
        if (*next < first || *next >= end || !visit(*next))
            return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
        return KO_R_OK;
    };
    u64 p = u64(offset) + 17 + item.nameLen;
    u32 v = head;
    while (p >= g_.cluster) {
        KO_TRY(follow(v, &v));
        p -= g_.cluster;
    }
    u32 q = static_cast<u32>(p), left = length, done = 0;
    while (left > 0) {
        /* The run: consecutive clusters of the chain, as many as the rest
         * needs; a read run also keeps one cached state. */
        u32 run = 1, last = v;
        while (u64(run) * g_.cluster - q < left && last + 1 < end && Next(last) == last + 1 &&
               (!read || Cached(last + 1) == Cached(v))) {
            ++last;
            ++run;
            if (!visit(last))
                return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
        }
        const u32 room = run * g_.cluster - q;
        const u32 n = room < left ? room : left;
        if (read) {
            if (!Cached(v))
                KO_TRY(ReadClusters(v, run));
            memcpy(buffer + done, ClusterPtr(v) + q, n);
        } else {
            KO_TRY(WriteRun(v, run, q, n, buffer + done));
        }
        left -= n;
        done += n;
        if (left > 0)
            KO_TRY(follow(last, &v));
        q = 0;
    }
    return KO_R_OK;
}

u32 Volume::Delete(u16 fileId, u32 area)
{
    u32 first = 0, end = 0;
    KO_TRY(AreaRange(area, &first, &end));
    std::vector<u8> bitmap(img_ + g_.offBitmap, img_ + g_.offBitmap + g_.bitmap);
    DirItem item;
    const u32 rv = Find(fileId, area, nullptr, 0, &item);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);

    std::vector<u32> chain;
    u32 c = item.cluster;
    for (;;) {
        if (chain.size() > end - first)
            return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
        chain.push_back(c);
        bitmap[c / 8] = static_cast<u8>(bitmap[c / 8] & ~(1u << (c % 8)));
        const u32 next = Next(c);
        if (next < first || next >= end) {
            if (next != kChainEnd)
                return KO_FAIL(KO_R_FAT_BROKEN_CHAIN);
            break;
        }
        c = next;
    }

    KO_TRY(SelectCardFile(AreaFile(item.cluster)));
    const std::vector<u8> zeros(kZeroChunk, 0);
    for (size_t i = 0; i < chain.size();) {
        size_t j = i + 1;
        while (j < chain.size() && chain[j] == chain[j - 1] + 1)
            ++j;
        const u32 bytes = static_cast<u32>(j - i) * g_.cluster;
        const u32 at = CardOffset(chain[i]);
        for (u32 off = 0; off < bytes; off += kZeroChunk) {
            const u32 n = bytes - off < kZeroChunk ? bytes - off : kZeroChunk;
            KO_TRY(card_.Update(zeros.data(), at + off, n));
        }
        i = j;
    }

    KO_TRY(SelectCardFile(KO_FAT_FILE_AREA1));
    const u8 none[2] = {0, 0};
    KO_TRY(card_.Update(none, g_.cardArea1 - g_.table + 2 * item.cluster, 2));
    PutLe16(img_ + g_.offFat + 2 * item.cluster, 0);
    return WriteBitmap(bitmap);
}

} // namespace fat
