// Files, stored objects and applications on both models: named files
// created, written, read, listed and deleted under their access rights,
// data objects public and private, applications made, listed, opened and
// deleted where the model keeps them.
#include <algorithm>

#include "system_fixture.h"

namespace {

using namespace systest;

constexpr u32 kNotFound = 0xE060310Au;

class SystemFiles : public SystemSim {
protected:
    u32 app = 0;
    void SetUp() override
    {
        SystemSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(LogInToApp(&app));
    }
    std::vector<std::string> Names()
    {
        u32 len = 0;
        EXPECT_EQ(XSlotFileEnumName(app, nullptr, &len), 0u);
        std::vector<char> buf(len + 1);
        EXPECT_EQ(XSlotFileEnumName(app, buf.data(), &len), 0u);
        std::vector<std::string> out;
        for (u32 at = 0; at < len && buf[at]; at += (u32)strlen(&buf[at]) + 1)
            out.push_back(&buf[at]);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<u32> Objects(u32 isPrivate)
    {
        u32 ids[64], n = 64;
        EXPECT_EQ(XSlotObjectList(app, isPrivate, ids, &n), 0u);
        std::vector<u32> out(ids, ids + n);
        std::sort(out.begin(), out.end());
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, SystemFiles, ::testing::ValuesIn(kKeyKinds), KindName);

Bytes Pattern(size_t n, u8 seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (u8)(seed + 11 * i);
    return b;
}

TEST_P(SystemFiles, NamedFilesUnderTheirAccessRights)
{
    // Rights: 0xFF anyone, 0x11 / 0x10 the user (FAT keeps these in its
    // second area).
    struct FileCase {
        const char *name;
        u32 size, read, write;
        bool userOnly; // reading and writing need the user
    } files[] = {
        {"open", 300, 0xFF, 0xFF, false},
        {"user-write", 40, 0xFF, 0x11, false},
        {"private", 64, 0x11, 0x11, true},
    };
    for (const FileCase &f : files) {
        SCOPED_TRACE(f.name);
        u32 h = 0;
        ASSERT_EQ(XSlotFileCreateViaNameEx(app, f.name, f.size, f.read, f.write, &h), 0u);
        const Bytes data = Pattern(f.size, (u8)f.size);
        ASSERT_EQ(XSlotFileWrite(app, h, data.data(), 0, f.size), 0u);
        Bytes got(f.size);
        ASSERT_EQ(XSlotFileRead(app, h, got.data(), 0, f.size), 0u);
        EXPECT_EQ(got, data);
        u32 found = 0;
        ASSERT_EQ(XSlotFileFindEx(app, f.name, &found), 0u);
        EXPECT_EQ(found, h);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"open", "private", "user-write"}));

    // Without the user (a fresh card session): what anyone may do still
    // works, the rest is refused and leaves the file as it was. A FAT key
    // keeps the user's files in its second area, whose card file the card
    // guards as a whole: they are not even found until the user logs in.
    ASSERT_TRUE(Unplug());
    EXPECT_TRUE(List().empty());
    ASSERT_TRUE(Replug());
    slot = ListOne();
    ASSERT_NE(slot, 0u);
    app = OpenApp();
    for (const FileCase &f : files) {
        SCOPED_TRACE(f.name);
        const bool hidden = Fat() && (f.read != 0xFF || f.write != 0xFF);
        u32 h = 0;
        ASSERT_EQ(XSlotFileFindEx(app, f.name, &h), hidden ? kNotFound : 0u);
        if (hidden)
            continue;
        const Bytes other = Pattern(4, 0xEE);
        Bytes got(4);
        EXPECT_EQ(XSlotFileRead(app, h, got.data(), 0, 4) == 0, !f.userOnly);
        EXPECT_EQ(XSlotFileWrite(app, h, other.data(), 0, 4) == 0, f.write == 0xFF);
    }
    ASSERT_EQ(Login(app), 0u);
    for (const FileCase &f : files) {
        SCOPED_TRACE(f.name);
        u32 h = 0;
        ASSERT_EQ(XSlotFileFindEx(app, f.name, &h), 0u);
        Bytes got(f.size);
        ASSERT_EQ(XSlotFileRead(app, h, got.data(), 0, f.size), 0u);
        Bytes want = Pattern(f.size, (u8)f.size);
        if (f.write == 0xFF)
            std::copy_n(Pattern(4, 0xEE).begin(), 4, want.begin());
        EXPECT_EQ(got, want);
        ASSERT_EQ(XSlotFileDelete(app, h), 0u);
        // The GM model asks the card for a name it does not know.
        EXPECT_EQ(XSlotFileFindEx(app, f.name, &h), Fat() ? kNotFound : 0xE0616A82u);
    }
    EXPECT_TRUE(Names().empty());
}

TEST_P(SystemFiles, DataObjectsPublicAndPrivate)
{
    struct ObjectCase {
        const char *what;
        u32 type, isPrivate;
    } objects[] = {{"public", 0, 0}, {"private", 0x8000, 1}};
    std::vector<u32> made;
    for (const ObjectCase &o : objects) {
        SCOPED_TRACE(o.what);
        u32 id = 0;
        ASSERT_EQ(XSlotObjectCreate(app, o.type, 40, &id), 0u);
        made.push_back(id);
        const Bytes blob = Pattern(40, (u8)id);
        ASSERT_EQ(XSlotObjectWrite(app, id, blob.data(), 40), 0u);
        u32 len = 0;
        ASSERT_EQ(XSlotObjectRead(app, id, nullptr, &len), 0u);
        ASSERT_EQ(len, 40u);
        Bytes got(len);
        ASSERT_EQ(XSlotObjectRead(app, id, got.data(), &len), 0u);
        EXPECT_EQ(got, blob);
        EXPECT_EQ(Objects(o.isPrivate), std::vector<u32>{id});
    }
    for (size_t i = 0; i < made.size(); ++i) {
        ASSERT_EQ(XSlotObjectDelete(app, made[i]), 0u);
        EXPECT_TRUE(Objects(objects[i].isPrivate).empty());
    }
}

std::vector<std::string> AppNames(u32 slot)
{
    u32 len = 0;
    EXPECT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    std::vector<char> buf(len + 1);
    EXPECT_EQ(XSlotAppEnum(slot, buf.data(), &len), 0u);
    std::vector<std::string> out;
    for (u32 at = 0; at < len && buf[at]; at += (u32)strlen(&buf[at]) + 1)
        out.push_back(&buf[at]);
    return out;
}

// A GM key keeps applications of its own; a FAT key shows its default
// application, reached through the slot itself.
TEST_P(SystemFiles, Applications)
{
    const std::string def = plat.szDefAppName;
    EXPECT_EQ(AppNames(slot), std::vector<std::string>{def});
    u32 opened = 0;
    ASSERT_EQ(XSlotAppOpen(slot, def.c_str(), &opened), 0u);
    EXPECT_EQ(opened & 0xFFu, slot);
    EXPECT_EQ(XSlotAppOpen(slot, "absent", &opened), Fat() ? kNotFound : 0xE0616A88u);
    if (Fat())
        return;
    ASSERT_EQ(AuthenticateDevice(), 0u); // the key creates applications for it alone
    const std::string so = AdminPin(), user = UserPin();
    u32 made = 0;
    ASSERT_EQ(XSlotAppCreate(slot, "second", (const u8 *)so.data(), (u32)so.size(), 10,
                             (const u8 *)user.data(), (u32)user.size(), 10, 0xFF, &made),
              0u);
    EXPECT_EQ(AppNames(slot), (std::vector<std::string>{def, "second"}));
    ASSERT_EQ(XSlotAppOpen(slot, "second", &opened), 0u);
    EXPECT_EQ(opened, made);
    ASSERT_EQ(XSlotAppDelete(slot, "second"), 0u);
    EXPECT_EQ(AppNames(slot), std::vector<std::string>{def});
    EXPECT_NE(XSlotAppOpen(slot, "second", &opened), 0u);
}

} // namespace
