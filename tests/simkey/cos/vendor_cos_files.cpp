// "vendor" card OS: the card file system and the layout its format command
// writes (the FAT header, token record and container table the host's file
// system expects, and the key files).
#include <algorithm>

#include "vendor_cos.h"

namespace simkey {
namespace vcos {
namespace {

// A FAT geometry: clusters of each area, key-pair slots and certificate
// blocks, and the bytes of one bitmap copy and of the cluster table.
struct Geometry {
    uint16_t cluster;
    uint32_t area1, area2;
    uint8_t key_pairs, cert_slots, cert_blocks;
    uint16_t cert_block;
    uint8_t bitmap;
    uint16_t table;
    size_t Area1Offset() const { return 481 + 2 * size_t(bitmap) + table; }
};
// What this card's format lays out itself.
constexpr Geometry kCardLayout{256, 128, 128, 16, 8, 16, 1024, 32, 512};
// The smaller file system a host writes itself on a card that leaves the
// layout to it: 400 clusters of 64 bytes, bitmap and cluster table rounded
// up to whole clusters.
constexpr Geometry kHostLayout{64, 352, 48, 8, 8, 32, 512, 64, 832};
// Key files hold a key of up to 4,096 bits.
constexpr size_t kPubFileSize = 520, kPriFileSize = 1284;

void PutLe(Bytes &b, size_t at, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

const Bytes &PseTemplate()
{
    static const Bytes t = [] {
        Bytes b{0x00, 0x3F, 0x00, 0x04, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
        const char *name = "1PAY.SYS.DDF01";
        b.insert(b.end(), name, name + 14);
        return b;
    }();
    return t;
}

} // namespace

CardFile *VendorCos::Find(uint16_t id)
{
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : &it->second;
}

CardAnswer VendorCos::CreateFile(uint16_t id, uint8_t kind, size_t size, uint8_t a, uint8_t b,
                                 uint8_t cc)
{
    if (files_.count(id))
        return Sw(0x6A89);
    size_t used = 0;
    for (const auto &[fid, f] : files_)
        used += f.data.size();
    if (used + size > s_.cos_space)
        return Sw(0x6A84);
    CardFile f;
    f.id = id;
    f.kind = kind;
    f.a = a;
    f.b = b;
    f.c = cc;
    f.data.assign(size, 0);
    files_[id] = std::move(f);
    selected_ = id;
    has_selected_ = true;
    return Sw(0x9000);
}

void VendorCos::Format()
{
    files_.clear();
    has_selected_ = false;
    user_verified_ = admin_verified_ = false; // the PINs start again
    const Geometry &g = s_.host_layout ? kHostLayout : kCardLayout;
    if (s_.host_layout)
        CreateFile(0x2F3C, 0, g.Area1Offset() + size_t(g.area1) * g.cluster, 0, 0, 0);
    else
        FatLayout();
    // Area 2 is the user's: reading and writing it need the user PIN, and so
    // do writing certificates and key files and using a private key.
    CreateFile(0x1000, 0, size_t(g.area2) * g.cluster, 1, 1, 0);
    CreateFile(0x5555, 0, size_t(g.cert_blocks) * g.cert_block, 0, 1, 0);
    for (uint16_t i = 0; i < g.key_pairs; ++i) {
        CreateFile(static_cast<uint16_t>(0x8000 + i), 6, kPubFileSize, 0, 0, 1);
        CreateFile(static_cast<uint16_t>(0x9000 + i), 7, kPriFileSize, 1, 0, 1);
    }
    has_selected_ = false;
}

// Card file 0x2F3C: header, blocks A and B, two bitmaps, cluster table and
// area 1, with the token record and the container table in place. Little-
// endian inside.
void VendorCos::FatLayout()
{
    const Geometry &g = kCardLayout;
    const uint16_t cluster = g.cluster;
    const uint8_t bitmap = g.bitmap;
    const uint16_t table = g.table;
    const uint32_t s1 = g.area1 * cluster, s2 = g.area2 * cluster;
    const size_t area1 = g.Area1Offset();
    Bytes f(area1 + s1, 0);
    // Header.
    const char *marker = "SimKey FAT";
    std::copy(marker, marker + 10, f.begin());
    f[57] = g.key_pairs;
    f[58] = bitmap;
    PutLe(f, 59, table, 2);
    PutLe(f, 61, s1, 4);
    PutLe(f, 65, s2, 4);
    PutLe(f, 69, cluster, 2);
    PutLe(f, 151, 0x55AA, 2);
    f[153] = g.cert_slots;
    f[154] = g.cert_blocks;
    PutLe(f, 155, g.cert_block, 2);

    // Two files of area 1: the token record 0xF001 and the container table 0xF002.
    struct Seed {
        uint16_t id;
        Bytes content;
    };
    Bytes token(56, 0);
    const char *label = "SimKey";
    std::copy(label, label + 6, token.begin() + 4);
    token[36] = 6;
    token[40] = 8; // container records
    // Token flags as the middleware's format writes them: initialised, login
    // required, PINs still the initial ones, a random generator.
    PutLe(token, 44, 0x0088040D, 4);
    token[52] = 16; // maximum PIN length
    token[53] = 6;  // minimum PIN length
    std::vector<Seed> seeds{{0xF001, token}, {0xF002, Bytes(8 * 112, 0)}};
    uint32_t next = 0;
    size_t map1 = 481, map2 = 481 + bitmap, fat = 481 + 2 * bitmap;
    for (const Seed &s : seeds) {
        uint32_t need = (17 + static_cast<uint32_t>(s.content.size()) + cluster - 1) / cluster;
        Bytes body(need * cluster, 0);
        PutLe(body, 0, 1, 4);
        PutLe(body, 4, static_cast<uint32_t>(s.content.size()), 4);
        PutLe(body, 8, s.id, 2);
        PutLe(body, 10, next, 4);
        body[14] = 0x5A;
        std::copy(s.content.begin(), s.content.end(), body.begin() + 17);
        std::copy(body.begin(), body.end(), f.begin() + static_cast<long>(area1 + next * cluster));
        for (uint32_t i = 0; i < need; ++i) {
            uint32_t cl = next + i;
            uint16_t entry = i + 1 < need ? static_cast<uint16_t>(cl + 1) : 0x3FFF;
            if (i == 0)
                entry |= 0x8000;
            PutLe(f, fat + 2 * cl, entry, 2);
            f[map1 + cl / 8] |= static_cast<uint8_t>(1u << (cl % 8));
            f[map2 + cl / 8] |= static_cast<uint8_t>(1u << (cl % 8));
        }
        next += need;
    }
    CreateFile(0x2F3C, 0, f.size(), 0, 0, 0);
    files_[0x2F3C].data = f;
}

CardAnswer VendorCos::FileCommand(Ctx &c)
{
    const Apdu &a = c.a;
    if (a.cla == 0x00 && a.ins == 0xA4) { // select by id
        c.name = "select";
        if (a.p1 || a.p2 || a.data.size() != 2 || a.has_le)
            return Sw(a.p1 || a.p2 ? 0x6A86 : 0x6700);
        uint16_t id = Get16(a.data, 0);
        if (!Find(id))
            return Sw(0x6A82);
        selected_ = id;
        has_selected_ = true;
        return Sw(0x9000);
    }
    if (a.cla == 0x00 && a.ins == 0x44) { // activate
        c.name = "activate";
        if (a.p1 || a.p2 || a.data.size() != 2)
            return Sw(0x6700);
        return Sw(Find(Get16(a.data, 0)) ? 0x9000 : 0x6A82);
    }
    if (a.cla == 0x00 && a.ins == 0xDC) { // update record
        c.name = "update-record";
        if (a.p2 != 0x04 || a.data.size() != 4 || a.p1 == 0)
            return Sw(0x6700);
        CardFile *f = has_selected_ ? Find(selected_) : nullptr;
        if (!f || f->kind != 5)
            return Sw(0x6981);
        f->records[a.p1] = a.data;
        return Sw(0x9000);
    }
    switch (a.ins) {
    case 0xB0: { // read binary: 80 B0 offset 00 count(2)
        c.name = "read";
        if (!a.extended || !a.has_le || !a.data.empty())
            return Sw(0x6700);
        uint32_t off = static_cast<uint32_t>(a.p1 << 8 | a.p2), n = a.le;
        if (n > s_.max_read)
            return Sw(0x6700);
        CardFile *f = has_selected_ ? Find(selected_) : nullptr;
        if (!f)
            return Sw(0x6986);
        if (f->kind == 7 || !MayRead(*f))
            return Sw(0x6982); // private keys never leave the card
        if (f->kind == 4 || f->kind == 5)
            return Sw(0x6981);
        if (off + n > f->data.size())
            return Sw(0x6B00);
        return CardAnswer{Bytes(f->data.begin() + off, f->data.begin() + off + n), 0x9000};
    }
    case 0xD6: { // update binary: 80 D6 offset 00 count(2) data
        c.name = "update";
        if (!a.extended || a.data.empty() || a.has_le)
            return Sw(0x6700);
        uint32_t off = static_cast<uint32_t>(a.p1 << 8 | a.p2);
        if (a.data.size() > s_.max_write)
            return Sw(0x6700);
        CardFile *f = has_selected_ ? Find(selected_) : nullptr;
        if (!f)
            return Sw(0x6986);
        if (!MayWrite(*f))
            return Sw(0x6982);
        if (f->kind == 4 || f->kind == 5)
            return Sw(0x6981);
        if (off + a.data.size() > f->data.size())
            return Sw(0x6B00);
        std::copy(a.data.begin(), a.data.end(), f->data.begin() + off);
        return Sw(0x9000);
    }
    case 0xE0: { // create
        c.name = "create";
        if (a.p1 || a.p2)
            return Sw(0x6A86);
        const Bytes &d = a.data;
        if (d == PseTemplate())
            return CreateFile(0x3F00, 4, 0, 0, 0, 0);
        if (d.size() != 13)
            return Sw(0x6700);
        if (d[0] || d[4] != 1 || d[5] || d[8] || d[11])
            return Sw(0x6A80);
        uint16_t id = Get16(d, 1);
        uint8_t kind = d[3], fa = d[9], fb = d[10], fc = d[12];
        bool ok = (kind == 7 && fa == 1 && fb == 0 && fc == 1) ||
                  (kind == 6 && fa == 0 && fb == 0 && fc == 1) ||
                  ((kind == 0 || kind == 0x0E) && fc == 0) ||
                  (kind == 5 && id == 0xEF01 && fa == 0 && fb == 0 && fc == 0);
        if (!ok)
            return Sw(0x6A80);
        return CreateFile(id, kind, Get16(d, 6), fa, fb, fc);
    }
    case 0x0E: { // delete one file, or (secure, no data) every file
        c.name = "delete";
        if (a.p1 || a.p2)
            return Sw(0x6A86);
        if (a.data.empty()) {
            if (a.has_le && a.le != 256)
                return Sw(0x6700);
            if (!Secure(c))
                return Sw(0x6982);
            files_.clear();
            has_selected_ = false;
            return Sw(0x9000);
        }
        if (a.data.size() != 2)
            return Sw(0x6700);
        uint16_t id = Get16(a.data, 0);
        const CardFile *f = Find(id);
        if (!f)
            return Sw(0x6A82);
        if (!MayWrite(*f))
            return Sw(0x6982);
        files_.erase(id);
        if (has_selected_ && selected_ == id)
            has_selected_ = false;
        return Sw(0x9000);
    }
    case 0x30: { // 80 30 03 00 Lc b a value(2): accepted, nothing stored
        c.name = "ins30";
        if (a.p1 != 0x03 || a.p2 != 0)
            return Sw(0x6A86);
        if (a.data.size() < 2)
            return Sw(0x6700);
        return Sw(0x9000);
    }
    default:
        return Sw(0x6D00);
    }
}

} // namespace vcos
} // namespace simkey
