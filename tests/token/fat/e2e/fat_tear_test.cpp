// The key pulled out at each card command of a file write: the file system on
// the card still opens, and every other file reads back unchanged.
#include "fat_fs.h"
#include "fat_sim_fixture.h"

namespace {

using namespace fattest;

class FatTear : public FatSim {
protected:
    // The card's file system as a fresh process would load it.
    struct CardView {
        Bytes image;
        fat::SlotCard card;
        explicit CardView(u32 slot) : card(slot) {}
        u32 Load(u32 slot)
        {
            u8 header[KO_FAT_HEADER_SIZE];
            BlkFatShmHeaderTag ih;
            KO_TRY(fat::ReadHeader(card, slot, header, &ih));
            fat::Geometry g;
            if (!fat::Derive(header, &g))
                return KO_R_FAT_NOT_FORMATTED;
            image.assign(g.imageSize, 0);
            return fat::LoadImage(card, image.data(), g.imageSize, header, &ih);
        }
    };

    // Reads a whole file through v; empty when it cannot be read.
    static Bytes ReadFile(fat::Volume &v, u16 id, u32 area)
    {
        fat::DirItem item;
        if (v.Select(id, nullptr, 0, area, &item) != 0)
            return {};
        Bytes data(item.size);
        if (item.size && v.Read(0, item.size, data.data()) != 0)
            return {};
        return data;
    }

    // Every file the torn write must leave alone.
    std::vector<Bytes> Snapshot(u32 *rv)
    {
        std::vector<Bytes> files;
        *rv = DrvLock(slot, 5000);
        if (*rv)
            return files;
        CardView view(slot);
        *rv = view.Load(slot);
        if (*rv == 0) {
            fat::Volume v(view.image.data(), static_cast<u32>(view.image.size()), view.card);
            *rv = v.Open();
            if (*rv == 0)
                files = {ReadFile(v, KO_FAT_ID_TOKEN_INFO, 1), ReadFile(v, KO_FAT_ID_CONTAINERS, 1),
                         ReadFile(v, 0x3000, 1), ReadFile(v, 0x3001, 2)};
        }
        DrvUnlock(slot);
        return files;
    }
};

TEST_P(FatTear, WriteTornAtEachCommand)
{
    const Bytes keep1(150, 0x11), keep2(90, 0x22), data(300, 0x77);
    ASSERT_EQ(Login(), 0u); // file 0x3001 lies in area 2
    ASSERT_EQ(OnImage([&](fat::Volume &v) -> u32 {
                  KO_TRY(v.Create(0x3000, 150, 1, nullptr, 0));
                  KO_TRY(v.Write(0, 150, keep1.data()));
                  KO_TRY(v.Create(0x3001, 90, 2, nullptr, 0));
                  return v.Write(0, 90, keep2.data());
              }),
              0u);
    u32 rv = 0;
    const std::vector<Bytes> before = Snapshot(&rv);
    ASSERT_EQ(rv, 0u);
    ASSERT_EQ(before[2], keep1);
    ASSERT_EQ(before[3], keep2);

    u32 torn = 0;
    bool completed = false;
    for (u32 n = 0; n < 100; ++n) {
        SCOPED_TRACE(n);
        const u16 id = static_cast<u16>(0x3100 + n); // a new file each round
        ASSERT_EQ(
            ctl()
                .Command("fault serial=" + serial + " unplug dir=out skip=" + std::to_string(n))
                .substr(0, 2),
            "ok");
        rv = OnImage([&](fat::Volume &v) -> u32 {
            KO_TRY(v.Create(id, 300, 1, nullptr, 0));
            return v.Write(0, 300, data.data());
        });
        ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
        if (rv == 0) {
            completed = true; // the write needs fewer transfers than n
            break;
        }
        ++torn;
        ASSERT_TRUE(Reconnect());
        const std::vector<Bytes> after = Snapshot(&rv);
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(after, before);
        // The torn file is absent, or a file of its full size whose data is
        // what reached the card (the rest is what its clusters held).
        ASSERT_EQ(DrvLock(slot, 5000), 0u);
        CardView view(slot);
        ASSERT_EQ(view.Load(slot), 0u);
        fat::Volume v(view.image.data(), static_cast<u32>(view.image.size()), view.card);
        ASSERT_EQ(v.Open(), 0u);
        const Bytes got = ReadFile(v, id, 1);
        DrvUnlock(slot);
        EXPECT_TRUE(got.empty() || got.size() == data.size()) << got.size();
        // Deleting it keeps the number of files, and so the commands of the
        // next round's walk, the same.
        if (!got.empty()) {
            EXPECT_EQ(OnImage([&](fat::Volume &w) { return w.Delete(id, 1); }), 0u);
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(torn, 5u);
}

// The key pulled out once the card has answered each command of a container
// lookup that has to read the directory from the card: the lookup fails with
// the key gone, never with "not found", which would let a caller create a
// second container of that name.
TEST_P(FatTear, KeyPulledOutDuringTheDirectorySearchIsNoMissingFile)
{
    u32 cnt = 0;
    ASSERT_EQ(Create("kept", &cnt), 0u);
    auto find = [&](u32 *index) {
        return Ops([&](TokenOps &t) { return t.pfnTokenCntFind(slot, 0, "kept", index); });
    };
    bool completed = false;
    u32 torn = 0;
    for (long n = 0; n < 50 && !completed; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(Replug()); // a fresh image: the directory is read from the card
        ASSERT_TRUE(Ok("fault serial=" + serial + " answer skip=" + std::to_string(n) + " unplug"));
        u32 index = 0;
        const u32 rv = find(&index);
        completed = Plugged();
        ASSERT_TRUE(Ok("fault serial=" + serial + " clear"));
        if (completed) {
            EXPECT_EQ(rv, 0u);
            EXPECT_EQ(index, cnt);
            break;
        }
        ++torn;
        EXPECT_NE(rv, 0u);
        EXPECT_NE(rv, KO_R_FAT_NOT_FOUND);
        EXPECT_NE(rv, 0xE0603104u); // no container of that name
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(torn, 1u);
}

const Kind kTearKinds[] = {{"hid", "pid=2001 ifaces=hid cos=vendor", 0x2001},
                           {"ccid", "pid=8025 ifaces=ccid cos=vendor", 0x8025}};
INSTANTIATE_TEST_SUITE_P(Keys, FatTear, ::testing::ValuesIn(kTearKinds),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
