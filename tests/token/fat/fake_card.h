// A card of three transparent files in memory, formatted with a small file
// system, that counts and logs its commands and can fail from command N on
// (the key pulled out).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "fat_fs.h"

namespace fattest {

using Bytes = std::vector<u8>;

struct Layout {
    u16 cluster = 64;
    u32 a1 = 16, a2 = 8;
    u8 bitmap = 3;
    u16 table = 48;
    u8 certSlots = 4, certBlocks = 4;
    u16 certBlockSize = 128;
    u8 keyPairs = 8;
};

struct Command {
    char kind; // 's' select, 'r' read, 'u' update
    u16 file;
    u32 offset, length;
};

class FakeCard : public fat::Card {
public:
    std::map<u16, Bytes> files;
    std::vector<Command> log;
    u16 selected = 0;
    long failFrom = -1; // command index from which every command fails
    u32 failCode = 0xE0616FF2u;

    u32 Select(u16 id) override
    {
        if (Fail('s', id, 0, 0))
            return failCode;
        if (!files.count(id))
            return 0xE0616A82u;
        selected = id;
        return 0;
    }
    u32 Read(u32 off, u32 len, u8 *out) override
    {
        if (Fail('r', selected, off, len))
            return failCode;
        Bytes &f = files[selected];
        if (u64(off) + len > f.size())
            return 0xE0616B00u;
        std::copy(f.begin() + off, f.begin() + off + len, out);
        return 0;
    }
    u32 Update(const u8 *d, u32 off, u32 len) override
    {
        if (Fail('u', selected, off, len))
            return failCode;
        Bytes &f = files[selected];
        if (u64(off) + len > f.size())
            return 0xE0616B00u;
        std::copy(d, d + len, f.begin() + off);
        return 0;
    }
    size_t Count(char kind) const
    {
        size_t n = 0;
        for (const Command &c : log)
            n += c.kind == kind;
        return n;
    }

private:
    bool Fail(char kind, u16 file, u32 off, u32 len)
    {
        log.push_back({kind, file, off, len});
        return failFrom >= 0 && static_cast<long>(log.size()) > failFrom;
    }
};

// Lays out an empty file system on the card.
inline void Format(FakeCard &card, const Layout &l)
{
    Bytes f(481 + 2 * l.bitmap + l.table + l.a1 * l.cluster, 0);
    f[57] = l.keyPairs;
    f[58] = l.bitmap;
    fat::PutLe16(&f[59], l.table);
    fat::PutLe32(&f[61], l.a1 * l.cluster);
    fat::PutLe32(&f[65], l.a2 * l.cluster);
    fat::PutLe16(&f[69], l.cluster);
    fat::PutLe16(&f[151], 0x55AA);
    f[153] = l.certSlots;
    f[154] = l.certBlocks;
    fat::PutLe16(&f[155], l.certBlockSize);
    card.files[0x2F3C] = f;
    card.files[0x1000] = Bytes(l.a2 * l.cluster, 0);
    card.files[0x5555] = Bytes(size_t(l.certBlocks) * l.certBlockSize, 0);
}

// An image loaded from the card, as a connect builds it.
struct Image {
    Bytes bytes;
    u32 Load(FakeCard &card, u32 slot = 1)
    {
        u8 header[KO_FAT_HEADER_SIZE];
        BlkFatShmHeaderTag ih;
        u32 rv = fat::ReadHeader(card, slot, header, &ih);
        if (rv)
            return rv;
        fat::Geometry g;
        bytes.assign(fat::Derive(header, &g) ? g.imageSize : fat::UnformattedImageSize(0x10000), 0);
        return fat::LoadImage(card, bytes.data(), static_cast<u32>(bytes.size()), header, &ih);
    }
    fat::Volume Vol(FakeCard &card)
    {
        return fat::Volume(bytes.data(), static_cast<u32>(bytes.size()), card);
    }
};

inline Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u8>(seed + i * 7);
    return b;
}

} // namespace fattest
