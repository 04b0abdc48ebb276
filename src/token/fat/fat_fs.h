/* The on-card file system: three card files mirrored into the shared image.
 * Every number read from the card or the image (header sizes, bitmap bits,
 * chain links, directory entries, certificate masks) is checked against the
 * layout before it addresses a byte, so a damaged or hostile file system
 * gives an error, never an over-read, an endless walk or a stray write. */
#pragma once
#include <vector>

#include "ko/fat_token.h"

namespace fat {

/* The card side: the three card files by id. */
class Card {
public:
    virtual ~Card() = default;
    virtual u32 Select(u16 fileId) = 0;
    virtual u32 Read(u32 offset, u32 length, u8 *out) = 0;
    virtual u32 Update(const u8 *data, u32 offset, u32 length) = 0;
};

/* The card of a slot through the vendor card command set. */
class SlotCard : public Card {
public:
    explicit SlotCard(u32 slot) : slot_(slot) {}
    u32 Select(u16 fileId) override;
    u32 Read(u32 offset, u32 length, u8 *out) override;
    u32 Update(const u8 *data, u32 offset, u32 length) override;

private:
    u32 slot_;
};

/* Layout derived from a 225-byte header; valid only after Derive succeeded. */
struct Geometry {
    u32 bitmap = 0;  /* B */
    u32 table = 0;   /* T */
    u32 area1 = 0;   /* S1 */
    u32 area2 = 0;   /* S2 */
    u32 cluster = 0; /* C */
    u32 a1 = 0, a2 = 0;
    u32 keyPairs = 0;
    u32 certBlocks = 0, certBlockSize = 0;
    /* Image offsets (from the image start). */
    u32 offHeader = 0, offBitmap = 0, offBitmap2 = 0, offFat = 0, offArea1 = 0, offArea2 = 0,
        offCerts = 0, offKeyCache = 0, imageSize = 0;
    /* Card offset of cluster 0 in card file 0x2F3C. */
    u32 cardArea1 = 0;

    u32 Clusters() const { return a1 + a2; }
};

/* The card answered with an error of its own: what was asked cannot be
 * read (or is not there). The card's "device lost" and every code that is no
 * card answer (driver, transport, secure messaging) say nothing of the card's
 * content. */
inline bool Unreadable(u32 rv)
{
    return (rv & 0xFFFF0000u) == 0xE0610000u && rv != KO_R_CARD_DEVICE_LOST;
}

/* Checks the header and computes the layout and the image size it needs;
 * false for an unformatted or inconsistent header. */
bool Derive(const u8 *header225, Geometry *g);
/* Image size for an unformatted card of the given storage size. */
u32 UnformattedImageSize(u32 cosSpace);
/* Copies the layout's offsets into an image header. */
void StoreLayout(const Geometry &g, BlkFatShmHeaderTag *h);

/* A file found in the image: its first cluster and directory fields. */
struct DirItem {
    u32 cluster = 0;
    u16 id = 0;
    u8 nameLen = 0;
    const u8 *name = nullptr;
    u32 area = 0;
    u32 size = 0;
};

/* File-system operations on one image. The image must hold a formatted
 * header copy; Open checks it and the image size, every operation relies on
 * that check. */
class Volume {
public:
    Volume(u8 *image, u32 imageSize, Card &card) : img_(image), size_(imageSize), card_(card) {}

    u32 Open();
    const Geometry &Geo() const { return g_; }
    BlkFatShmHeaderTag *Head() const { return reinterpret_cast<BlkFatShmHeaderTag *>(img_); }

    u32 SelectCardFile(u16 fileId);
    /* Finds a file by id (name null) or by name; sets the current file. */
    u32 Find(u16 fileId, u32 area, const u8 *name, u32 nameLen, DirItem *out);
    u32 Select(u16 fileId, const u8 *name, u32 nameLen, u32 selectFlags, DirItem *out);
    u32 Create(u16 fileId, u32 size, u32 area, const u8 *name, u32 nameLen);
    u32 Read(u32 offset, u32 length, u8 *out) { return Access(offset, length, out, true); }
    u32 Write(u32 offset, u32 length, const u8 *data)
    {
        return Access(offset, length, const_cast<u8 *>(data), false);
    }
    u32 Delete(u16 fileId, u32 area);
    /* Up to *count items (all when items is null); *count gets the number found. */
    u32 List(u32 area, DirItem *items, u32 *count);
    u32 FreeFileId(u32 area, u16 *id);
    u32 FreeSize(u32 *free1, u32 *free2);
    u32 ReadCert(u32 slotNo, u8 *out, u32 length);
    /* table72: the updated certificate block table to store with the data. */
    u32 WriteCert(const u8 *table72, u32 slotNo, const u8 *data, u32 length);

private:
    u32 Access(u32 offset, u32 length, u8 *buffer, bool read);
    u32 WriteRun(u32 first, u32 run, u32 q, u32 n, const u8 *data);
    u32 ReadClusters(u32 first, u32 count);
    u32 Walk(u32 area, const u8 *name, u32 nameLen, u16 fileId, DirItem *items, u32 cap, u32 *found,
             bool stopAtFirst);
    bool Entry(u32 cluster, u32 area, DirItem *item) const;
    u32 Next(u32 cluster) const;
    bool Used(const u8 *bitmap, u32 cluster) const;
    bool Cached(u32 cluster) const;
    void SetCached(u32 cluster, bool on);
    u8 *ClusterPtr(u32 cluster) const { return img_ + g_.offArea1 + cluster * g_.cluster; }
    u16 AreaFile(u32 cluster) const;
    u32 CardOffset(u32 cluster) const;
    u32 AreaRange(u32 area, u32 *first, u32 *end) const;
    u32 WriteBitmap(const std::vector<u8> &bitmap);
    u32 CertRuns(const u8 *table72, u32 slotNo, u8 *buffer, u32 length, bool write);

    u8 *img_;
    u32 size_;
    Card &card_;
    Geometry g_;
};

/* Reads the header into header225 and prepares an image header with the
 * layout (slot id and token type always set). */
u32 ReadHeader(Card &card, u32 slot, u8 *header225, BlkFatShmHeaderTag *imageHeader);
/* Loads blocks, bitmaps and cluster table behind the prepared headers. */
u32 LoadImage(Card &card, u8 *image, u32 imageSize, const u8 *header225,
              const BlkFatShmHeaderTag *imageHeader);
/* Index of the first differing byte; *length becomes the span to the last. */
u32 DiffRange(const u8 *now, const u8 *old, u32 *length);
/* Removes one entry from a 128-byte tag list. */
void TagListRemove(u8 *list128, u8 tag);

u16 Le16(const u8 *p);
u32 Le32(const u8 *p);
void PutLe16(u8 *p, u16 v);
void PutLe32(u8 *p, u32 v);

} // namespace fat
