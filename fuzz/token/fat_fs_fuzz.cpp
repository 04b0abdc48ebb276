/* The file-system reader over card bytes: the header, bitmaps, cluster table,
 * directory entries, chains and certificate block table all come from the
 * input. Input: u16 little-endian length n, n bytes of card file 0x2F3C, the
 * rest card file 0x1000; card file 0x5555 is zeros. */
#include <stdint.h>
#include <string.h>

#include <map>
#include <vector>

#include "fat_fs.h"

namespace {

using Bytes = std::vector<u8>;

// A card held in memory. Read and Update act on the file selected last and refuse a range outside
// it, so no call can make a file grow.
class MemCard : public fat::Card {
public:
    std::map<u16, Bytes> files;
    u16 selected = 0;
    u32 Select(u16 id) override
    {
        // Tested with count because operator[] would create the file. A failed selection leaves
        // the earlier one in force.
        if (!files.count(id))
            return 0xE0616A82u;
        selected = id;
        return 0;
    }
    u32 Read(u32 off, u32 len, u8 *out) override
    {
        const Bytes &f = files[selected];
        // Added in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 and pass.
        if (uint64_t(off) + len > f.size())
            return 0xE0616B00u;
        if (len)
            memcpy(out, f.data() + off, len);
        return 0;
    }
    u32 Update(const u8 *d, u32 off, u32 len) override
    {
        Bytes &f = files[selected];
        if (uint64_t(off) + len > f.size())
            return 0xE0616B00u;
        if (len)
            memcpy(f.data() + off, d, len);
        return 0;
    }
};

// Lists an area, then selects each entry and reads and writes it. Read and Write name no file, so
// Select has to come first.
void ReadAll(fat::Volume &v, u32 area)
{
    std::vector<fat::DirItem> items(512);
    u32 count = static_cast<u32>(items.size());
    if (v.List(area, items.data(), &count) != 0)
        return;
    Bytes buffer;
    // The second bound holds even if List reports more entries than the array has.
    for (u32 i = 0; i < count && i < items.size(); ++i) {
        fat::DirItem item;
        if (v.Select(items[i].id, items[i].name, items[i].nameLen, area, &item) != 0)
            continue;
        // The size comes from the directory entry, so it is capped at 128 KiB before memory is set
        // aside.
        const u32 n = item.size < 0x20000 ? item.size : 0x20000;
        buffer.assign(n ? n : 1, 0);
        v.Read(0, n, buffer.data());
        // With n = 5 this reads 3 bytes from offset 2, and the write below puts 4 bytes at offset
        // 1.
        v.Read(n / 2, n - n / 2, buffer.data());
        v.Write(n / 3, n - n / 3, buffer.data());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t n = data[0] | data[1] << 8;
    if (size - 2 < n)
        return 0;
    MemCard card;
    card.files[KO_FAT_FILE_AREA1] = Bytes(data + 2, data + 2 + n);
    card.files[KO_FAT_FILE_AREA2] = Bytes(data + 2 + n, data + size);
    card.files[KO_FAT_FILE_CERTS] = Bytes(0x10000, 0);

    u8 header[KO_FAT_HEADER_SIZE];
    BlkFatShmHeaderTag ih;
    if (fat::ReadHeader(card, 1, header, &ih) != 0)
        return 0;
    fat::Geometry g;
    // The image size comes out of the header, so the geometry must be derived before the image can
    // be allocated.
    if (!fat::Derive(header, &g))
        return 0;
    Bytes image(g.imageSize, 0);
    // The result is not looked at: after a failed load, Open judges whatever the zeroed image
    // holds.
    fat::LoadImage(card, image.data(), g.imageSize, header, &ih);
    // The volume is handed a raw pointer into image, so image must not be resized from here on.
    fat::Volume v(image.data(), g.imageSize, card);
    if (v.Open() != 0)
        return 0;
    ReadAll(v, 1);
    ReadAll(v, 2);
    Bytes cert(0x10000);
    const u8 *table = image.data() + g.offHeader + 153;
    for (u32 slot = 1; slot <= 8; ++slot) {
        // Slots count from 1 and entries take 8 bytes with the length in the second half, so slot
        // 1's length is at table + 12.
        const u32 stored = fat::Le32(table + 8 * slot + 4);
        // A length of 64 KiB or more does not pass the test and becomes 0, which keeps reads
        // inside cert.
        const u32 n = stored < cert.size() ? stored : 0;
        v.ReadCert(slot, cert.data(), n / 3); /* a part first, then the whole */
        v.ReadCert(slot, cert.data(), n);
    }
    u32 f1, f2;
    v.FreeSize(&f1, &f2);
    u16 id;
    v.FreeFileId(1, &id);
    const u8 name[3] = {'f', 'z', 'z'};
    if (v.Create(0x3456, 200, 1, name, 3) == 0) {
        Bytes d(200, 0xA5);
        v.Write(0, 200, d.data());
        v.Delete(0x3456, 1);
    }
    v.Delete(0xF001, 1);
    // Changes the image directly, not through the volume, after the last volume call.
    fat::TagListRemove(image.data() + g.offHeader + KO_FAT_HEADER_SIZE, 1);
    return 0;
}
