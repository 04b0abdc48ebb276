/* The file system's layout: the header, the image it sizes, loading the
 * image, and the walks over an area's first clusters. */
#include <stddef.h>
#include <string.h>

#include "fat_fs.h"

namespace fat {
namespace {

/* Header fields (offsets in card file 0x2F3C). */
constexpr u32 kHdrKeyPairs = 57, kHdrBitmap = 58, kHdrTable = 59, kHdrArea1 = 61, kHdrArea2 = 65,
              kHdrCluster = 69, kHdrMagic = 151, kHdrCertTable = 153;
constexpr u32 kBlocks = 256;         /* blocks A and B */
constexpr u32 kCardBitmap = 481;     /* first bitmap copy in card file 0x2F3C */
constexpr u32 kKeyRecord = 2828;     /* one key-cache record */
constexpr u32 kMinKeyRecords = 16;   /* the key cache never holds fewer */
constexpr u64 kMaxImage = 64u << 20; /* larger layouts are taken as damaged */
constexpr u32 kNameMax = 239;
constexpr u64 kCardFileMax = 0x10000;
constexpr u8 kDirMarker = 0x5A;

} // namespace

u16 Le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Le32(const u8 *p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
void PutLe16(u8 *p, u16 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void PutLe32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

bool Derive(const u8 *h, Geometry *out)
{
    if (Le16(h + kHdrMagic) != 0x55AA)
        return false;
    Geometry g;
    g.keyPairs = h[kHdrKeyPairs];
    g.bitmap = h[kHdrBitmap];
    g.table = Le16(h + kHdrTable);
    g.area1 = Le32(h + kHdrArea1);
    g.area2 = Le32(h + kHdrArea2);
    g.cluster = Le16(h + kHdrCluster);
    /* A cluster must hold a directory entry and be a power of two. */
    if (g.cluster < 32 || (g.cluster & (g.cluster - 1)))
        return false;
    /* An area that is no whole number of clusters has an unused tail: the
     * cluster counts round down, the image keeps each area's full size. */
    g.a1 = g.area1 / g.cluster;
    g.a2 = g.area2 / g.cluster;
    const u64 clusters = u64(g.a1) + g.a2;
    /* Every cluster needs a bitmap bit, a table entry and a cached bit, and
     * its number must fit the table's 14 link bits below the end mark. */
    if (g.a1 == 0 || clusters > KO_FAT_CACHED_CLUSTERS || clusters * 2 > g.table ||
        clusters > u64(g.bitmap) * 8)
        return false;
    const u8 *certs = h + kHdrCertTable;
    if (certs[0] > 8 || certs[1] > 32)
        return false;
    g.certBlocks = certs[1];
    g.certBlockSize = Le16(certs + 2);
    g.cardArea1 = kCardBitmap + 2 * g.bitmap + g.table;
    /* Card file offsets travel in two bytes. */
    if (u64(g.cardArea1) + g.area1 > kCardFileMax || g.area2 > kCardFileMax ||
        u64(g.certBlocks) * g.certBlockSize > kCardFileMax)
        return false;
    g.offHeader = KO_FAT_SHM_HEADER_SIZE;
    g.offBitmap = g.offHeader + KO_FAT_HEADER_SIZE + kBlocks;
    g.offBitmap2 = g.offBitmap + g.bitmap;
    g.offFat = g.offBitmap2 + g.bitmap;
    const u64 area1 = u64(g.offFat) + g.table;
    const u64 area2 = area1 + g.area1;
    const u64 certArea = area2 + g.area2;
    const u64 keyCache = certArea + u64(g.certBlocks) * g.certBlockSize;
    const u32 records = g.keyPairs > kMinKeyRecords ? g.keyPairs : kMinKeyRecords;
    const u64 total = keyCache + u64(records) * kKeyRecord;
    if (total > kMaxImage)
        return false;
    g.offArea1 = static_cast<u32>(area1);
    g.offArea2 = static_cast<u32>(area2);
    g.offCerts = static_cast<u32>(certArea);
    g.offKeyCache = static_cast<u32>(keyCache);
    g.imageSize = static_cast<u32>(total);
    *out = g;
    return true;
}

u32 UnformattedImageSize(u32 cosSpace)
{
    const u64 rounded = (u64(cosSpace) + 16383u) / 16384u * 16384u;
    const u64 total = rounded + 23928u;
    return total > kMaxImage ? static_cast<u32>(kMaxImage) : static_cast<u32>(total);
}

void StoreLayout(const Geometry &g, BlkFatShmHeaderTag *h)
{
    h->u4OffHeader = g.offHeader;
    h->u4OffBitmap = g.offBitmap;
    h->u4OffBitmap2 = g.offBitmap2;
    h->u4OffFat = g.offFat;
    h->u4OffArea1 = g.offArea1;
    h->u4OffArea2 = g.offArea2;
    h->u4OffCerts = g.offCerts;
    h->u4OffKeyCache = g.offKeyCache;
    h->u4Area1Clusters = g.a1;
    h->u4Area2Clusters = g.a2;
}

u32 ReadHeader(Card &card, u32 slot, u8 *header, BlkFatShmHeaderTag *ih)
{
    memset(header, 0, KO_FAT_HEADER_SIZE);
    memset(ih, 0, sizeof *ih);
    ih->u4SlotId = slot;
    ih->u4TokenType = KO_TOKEN_FAT;
    KO_TRY(card.Select(KO_FAT_FILE_AREA1));
    KO_TRY(card.Read(0, KO_FAT_HEADER_SIZE, header));
    ih->u2SelectedFile = KO_FAT_FILE_AREA1;
    Geometry g;
    if (Derive(header, &g)) {
        ih->u4Flags |= KO_FAT_IMG_FORMATTED;
        StoreLayout(g, ih);
    }
    return KO_R_OK;
}

u32 LoadImage(Card &card, u8 *image, u32 imageSize, const u8 *header, const BlkFatShmHeaderTag *ih)
{
    if (imageSize < KO_FAT_SHM_HEADER_SIZE + KO_FAT_HEADER_SIZE)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    u32 rv = KO_R_OK;
    Geometry g;
    if ((ih->u4Flags & KO_FAT_IMG_FORMATTED) && Derive(header, &g)) {
        if (g.imageSize > imageSize)
            return KO_FAIL(KO_R_UNSUPPORTED);
        /* Blocks, bitmaps and table come in one read; clusters stay uncached. */
        const u32 span = kBlocks + 2 * g.bitmap + g.table;
        rv = card.Read(KO_FAT_HEADER_SIZE, span, image + g.offHeader + KO_FAT_HEADER_SIZE);
        if (rv != KO_R_OK)
            KO_LOG_RESULT(rv);
    }
    /* Other processes may still be reading the image through a slot of the
     * key as it was before it was plugged in again: the copies of the token
     * record, the container table and the clusters are marked stale, never
     * wiped, so that such a reader sees the old data whole rather than an
     * empty table. The current file stays with the reader that chose it.
     * Such a reader may hold the key under another slot number, so it is not
     * kept out meanwhile: the copies go stale before anything changes, and
     * the user PIN's answer is kept whole (and stale), or a reader that
     * found it valid an instant earlier would see no tries left and the PIN
     * as the initial one. */
    BlkFatShmHeaderTag *h = reinterpret_cast<BlkFatShmHeaderTag *>(image);
    h->u4CacheValid = ih->u4CacheValid & ~KO_FAT_CACHE_USER_PIN;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    constexpr size_t kPinFrom = offsetof(BlkFatShmHeaderTag, u4UserPinMax);
    constexpr size_t kPinTo = offsetof(BlkFatShmHeaderTag, au1PinCache);
    memcpy(image, ih, kPinFrom);
    memcpy(image + kPinTo, reinterpret_cast<const u8 *>(ih) + kPinTo,
           offsetof(BlkFatShmHeaderTag, u4CurrentFile) - kPinTo);
    h->u4ImageSize = imageSize;
    h->u2SelectedFile = ih->u2SelectedFile;
    h->u4CertCached = 0;
    memset(h->au1ClusterCached, 0, sizeof h->au1ClusterCached);
    memcpy(image + KO_FAT_SHM_HEADER_SIZE, header, KO_FAT_HEADER_SIZE);
    return rv;
}

u32 Volume::Open()
{
    if (!img_ || size_ < KO_FAT_SHM_HEADER_SIZE + KO_FAT_HEADER_SIZE)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    if (!(Head()->u4Flags & KO_FAT_IMG_FORMATTED) || !Derive(img_ + KO_FAT_SHM_HEADER_SIZE, &g_) ||
        g_.imageSize > size_)
        return KO_FAIL(KO_R_FAT_NOT_FORMATTED);
    return KO_R_OK;
}

u32 Volume::SelectCardFile(u16 fileId)
{
    if (Head()->u2SelectedFile == fileId)
        return KO_R_OK;
    KO_TRY(card_.Select(fileId));
    Head()->u2SelectedFile = fileId;
    return KO_R_OK;
}

bool Volume::Used(const u8 *bitmap, u32 c) const { return (bitmap[c / 8] >> (c % 8)) & 1u; }

bool Volume::Cached(u32 c) const { return (Head()->au1ClusterCached[c / 8] >> (c % 8)) & 1u; }

void Volume::SetCached(u32 c, bool on)
{
    u8 &b = Head()->au1ClusterCached[c / 8];
    b = static_cast<u8>(on ? b | (1u << (c % 8)) : b & ~(1u << (c % 8)));
}

u32 Volume::Next(u32 c) const { return Le16(img_ + g_.offFat + 2 * c) & 0x3FFFu; }

u16 Volume::AreaFile(u32 c) const { return c < g_.a1 ? KO_FAT_FILE_AREA1 : KO_FAT_FILE_AREA2; }

u32 Volume::CardOffset(u32 c) const
{
    return c < g_.a1 ? g_.cardArea1 + c * g_.cluster : (c - g_.a1) * g_.cluster;
}

u32 Volume::AreaRange(u32 area, u32 *first, u32 *end) const
{
    if (area == 1) {
        *first = 0;
        *end = g_.a1;
    } else if (area == 2) {
        *first = g_.a1;
        *end = g_.a1 + g_.a2;
    } else {
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    }
    return KO_R_OK;
}

/* Reads count clusters from first on into the image and marks them cached;
 * the area's card file must be selected. */
u32 Volume::ReadClusters(u32 first, u32 count)
{
    KO_TRY(card_.Read(CardOffset(first), count * g_.cluster, ClusterPtr(first)));
    for (u32 i = 0; i < count; ++i)
        SetCached(first + i, true);
    return KO_R_OK;
}

/* A directory entry that names its own cluster and area and whose name fits
 * the first cluster; anything else is not taken as a file. */
bool Volume::Entry(u32 c, u32 area, DirItem *item) const
{
    const u8 *e = ClusterPtr(c);
    const u32 nameLen = e[15];
    if (Le32(e) != area || Le32(e + 10) != c || e[14] != kDirMarker || nameLen > kNameMax ||
        17 + nameLen > g_.cluster)
        return false;
    item->cluster = c;
    item->area = area;
    item->size = Le32(e + 4);
    item->id = Le16(e + 8);
    item->nameLen = static_cast<u8>(nameLen);
    item->name = e + 17;
    return true;
}

u32 Volume::Walk(u32 area, const u8 *name, u32 nameLen, u16 fileId, DirItem *items, u32 cap,
                 u32 *found, bool stopAtFirst)
{
    u32 first = 0, end = 0;
    KO_TRY(AreaRange(area, &first, &end));
    const u8 *bitmap = img_ + g_.offBitmap;
    *found = 0;
    for (u32 c = first; c < end; ++c) {
        if (!(Le16(img_ + g_.offFat + 2 * c) & 0x8000u) || !Used(bitmap, c))
            continue;
        if (!Cached(c)) {
            /* Uncached clusters are read from the area's card file; a walk
             * the image serves whole sends no selection either. */
            KO_TRY(SelectCardFile(area == 1 ? KO_FAT_FILE_AREA1 : KO_FAT_FILE_AREA2));
            const u32 rv = ReadClusters(c, 1);
            /* A cluster the card refuses to read is skipped; a read that
             * never reached the card (the key gone, the transport failed)
             * says nothing of the cluster, and a search that went on would
             * report a file missing that may be there. */
            if (rv != KO_R_OK && !Unreadable(rv))
                return KO_FAIL(rv);
            if (rv != KO_R_OK)
                continue;
        }
        DirItem item;
        if (!Entry(c, area, &item))
            continue;
        const bool match =
            !stopAtFirst || (name ? item.nameLen == nameLen && !memcmp(item.name, name, nameLen)
                                  : item.id == fileId);
        if (!match)
            continue;
        if (items && *found < cap)
            items[*found] = item;
        ++*found;
        if (stopAtFirst)
            break;
    }
    return KO_R_OK;
}

u32 Volume::Find(u16 fileId, u32 area, const u8 *name, u32 nameLen, DirItem *out)
{
    DirItem item;
    u32 found = 0;
    KO_TRY(Walk(area, name, nameLen, fileId, &item, 1, &found, true));
    if (!found)
        return KO_R_FAT_NOT_FOUND;
    Head()->u4CurrentFile = item.cluster + 1;
    if (out)
        *out = item;
    return KO_R_OK;
}

u32 Volume::Select(u16 fileId, const u8 *name, u32 nameLen, u32 selectFlags, DirItem *out)
{
    for (u32 area = 1; area <= 2; ++area) {
        if (!(selectFlags & area))
            continue;
        const u32 rv = Find(fileId, area, name, nameLen, out);
        if (rv != KO_R_FAT_NOT_FOUND)
            return rv == KO_R_OK ? KO_R_OK : KO_FAIL(rv);
    }
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "fatFileSelect ERROR_SLOT_ITEM_NOT_EXISTED u2FileId = %04X u4SelectFlag = 0x%08X",
            fileId, selectFlags);
    return KO_FAIL(KO_R_FAT_NOT_FOUND);
}

u32 Volume::List(u32 area, DirItem *items, u32 *count)
{
    if (!count)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    u32 found = 0;
    KO_TRY(Walk(area, nullptr, 0, 0, items, items ? *count : 0, &found, false));
    if (!items || found < *count)
        *count = found;
    return KO_R_OK;
}

u32 Volume::FreeFileId(u32 area, u16 *id)
{
    std::vector<DirItem> items(KO_FAT_CACHED_CLUSTERS);
    u32 count = static_cast<u32>(items.size());
    KO_TRY(List(area, items.data(), &count));
    const u16 base = area == 1 ? 0xAA00 : 0xAC00;
    for (u32 n = 0; n < 256; ++n) {
        bool used = false;
        for (u32 i = 0; i < count && !used; ++i)
            used = items[i].id == base + n;
        if (!used) {
            *id = static_cast<u16>(base + n);
            return KO_R_OK;
        }
    }
    return KO_FAIL(KO_R_FAT_NO_FREE_ID);
}

u32 Volume::FreeSize(u32 *free1, u32 *free2)
{
    const u8 *bitmap = img_ + g_.offBitmap;
    u32 f1 = 0, f2 = 0;
    for (u32 c = 0; c < g_.Clusters(); ++c)
        if (!Used(bitmap, c))
            ++(c < g_.a1 ? f1 : f2);
    if (free1)
        *free1 = f1 * g_.cluster;
    if (free2)
        *free2 = f2 * g_.cluster;
    return KO_R_OK;
}

} // namespace fat
