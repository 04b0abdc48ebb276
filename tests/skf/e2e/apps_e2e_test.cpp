// Applications and files through the installed library: creating, listing
// in the two-call form, opening twice, deleting an open application, and
// files written, read (reads past the end cut to the end), described and
// deleted.
#include <algorithm>

#include "skf_fixture.h"

namespace skfe2e {
namespace {

// Names of a two-call list: consecutive texts ended by an empty one.
class AppsTest : public SkfTest, public ::testing::WithParamInterface<KeyKind> {
protected:
    Model M() const { return GetParam().model; }

    // Not gtest's SetUp hook: each test calls it itself, with an application name of its own, and
    // checks the result for null.
    HAPPLICATION Setup(const std::string &appName, DEVHANDLE *hDev = nullptr)
    {
        return PlugWithApp(GetParam(), appName, hDev);
    }

    // The first call, without a buffer, gives the size of the whole list and the second fills it.
    // The failures here are not fatal, so a test goes on with whatever was listed.
    std::vector<std::string> Files(HAPPLICATION app)
    {
        ULONG size = 0;
        EXPECT_EQ(f->EnumFiles(app, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        EXPECT_EQ(f->EnumFiles(app, list.data(), &size), SAR_OK);
        return SplitNames(list);
    }
};

TEST_P(AppsTest, ApplicationsAreListedOpenedAndDeleted)
{
    DEVHANDLE h = nullptr;
    HAPPLICATION created = Setup("SkfAppA", &h);
    ASSERT_NE(created, nullptr);
    HAPPLICATION app = nullptr;
    // The PINs and tries are in order; 0x11 in the place of the access right is what gets refused.
    EXPECT_EQ(f->CreateApplication(h, Text("SkfAppB"), Text(kAppAdminPin), 5, Text(kAppUserPin), 5,
                                   0x11, &app),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CreateApplication(h, Text(std::string(33, 'N')), Text(kAppAdminPin), 5,
                                   Text(kAppUserPin), 5, SECURE_USER_ACCOUNT, &app),
              SAR_INVALIDPARAMERR);

    ULONG size = 0;
    EXPECT_EQ(f->EnumApplication(h, nullptr, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->EnumApplication(h, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    // One byte too few, in a variable of its own, so that size still holds the full length for the
    // call that must succeed.
    ULONG shortSize = size - 1;
    EXPECT_EQ(f->EnumApplication(h, list.data(), &shortSize), SAR_BUFFER_TOO_SMALL);
    ASSERT_EQ(f->EnumApplication(h, list.data(), &size), SAR_OK);
    const std::vector<std::string> names = SplitNames(list);
    // Looked up rather than compared as a whole list, so other applications on the key do not
    // matter.
    EXPECT_NE(std::find(names.begin(), names.end(), "SkfAppA"), names.end());

    // Two opens are two handles; deleting the application ends both, and
    // what is under them.
    HAPPLICATION one = nullptr, two = nullptr;
    ASSERT_EQ(f->OpenApplication(h, Text("SkfAppA"), &one), SAR_OK);
    ASSERT_EQ(f->OpenApplication(h, Text("SkfAppA"), &two), SAR_OK);
    EXPECT_NE(one, two);
    HCONTAINER cnt = nullptr;
    // Made under the second handle to see, after the deletion, that a container handle ends with
    // the application above it.
    ASSERT_EQ(f->CreateContainer(two, Text("SkfCntUnderApp"), &cnt), SAR_OK);
    // This one is closed by hand, and closing it again shows it is gone; created and two are still
    // open when the application is deleted.
    EXPECT_EQ(f->CloseApplication(one), SAR_OK);
    EXPECT_EQ(f->CloseApplication(one), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(f->DeleteApplication(h, Text("SkfAppA")), SAR_OK);
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    for (HAPPLICATION gone : {created, two})
        EXPECT_EQ(f->GetPINInfo(gone, USER_TYPE, &max, &left, &isDefault), SAR_INVALIDHANDLEERR);
    ULONG type = 0;
    EXPECT_EQ(f->GetContainerType(cnt, &type), SAR_INVALIDHANDLEERR);
    // The name is gone as well as the handles. Only failure is required, not a certain code.
    EXPECT_NE(f->OpenApplication(h, Text("SkfAppA"), &one), SAR_OK);
}

TEST_P(AppsTest, FilesAreWrittenReadAndDeleted)
{
    HAPPLICATION app = Setup("SkfFiles");
    ASSERT_NE(app, nullptr);
    // 32 characters is the longest file name taken and 33 the first refused, in creating,
    // describing and deleting alike.
    const std::string name32(32, 'f'), name33(33, 'f');
    EXPECT_EQ(f->CreateFile(app, Text("data"), 120, 0x11, SECURE_ANYONE_ACCOUNT),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->CreateFile(app, Text(name33), 120, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_INVALIDPARAMERR);
    FILEATTRIBUTE attr;
    EXPECT_EQ(f->GetFileInfo(app, Text(name33), &attr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f->DeleteFile(app, Text(name33)), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->CreateFile(app, Text("data"), 120, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_OK);
    // The size differs from the first call, so it is the name alone that makes the file a
    // duplicate.
    EXPECT_EQ(f->CreateFile(app, Text("data"), 64, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
              SAR_FILE_ALREADY_EXIST);
    ASSERT_EQ(f->CreateFile(app, Text(name32), 8, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
              SAR_OK);
    // (A FAT key lists the slot service's own marker of the application too.)
    const std::vector<std::string> files = Files(app);
    // Each name is counted instead of checking the length of the list, which may hold entries the
    // test did not make.
    EXPECT_EQ(std::count(files.begin(), files.end(), "data"), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), name32), 1);

    ASSERT_EQ(f->GetFileInfo(app, Text(name32), &attr), SAR_OK);
    EXPECT_EQ(std::string(attr.FileName, 32), name32); // no terminator when full
    ASSERT_EQ(f->GetFileInfo(app, Text("data"), &attr), SAR_OK);
    EXPECT_EQ(std::string(attr.FileName), "data");
    EXPECT_EQ((ULONG)attr.FileSize, 120u);
    if (M() == kGm) { // a FAT key keeps rights per area, not per file
        EXPECT_EQ((ULONG)attr.ReadRights, SECURE_ANYONE_ACCOUNT);
        EXPECT_EQ((ULONG)attr.WriteRights, SECURE_USER_ACCOUNT);
    }

    Bytes content(120);
    // The step 7 is odd, so no value comes twice within 120 bytes and a read from a wrong offset
    // shows. Byte 90, for example, is 633 modulo 256, which is 121.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = (u8)(i * 7 + 3);
    // The pointer is valid, so the refusal is for the length of zero.
    EXPECT_EQ(f->WriteFile(app, Text("data"), 0, content.data(), 0), SAR_INVALIDPARAMERR);
    ASSERT_EQ(f->WriteFile(app, Text("data"), 0, content.data(), (ULONG)content.size()), SAR_OK);
    Bytes out(100, 0xEE);
    ULONG got = (ULONG)out.size();
    // 100 bytes at 90 of 120: the 30 there are.
    ASSERT_EQ(f->ReadFile(app, Text("data"), 90, 100, out.data(), &got), SAR_OK);
    EXPECT_EQ(got, 30u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 30), Bytes(content.begin() + 90, content.end()));
    // got is the room on the way in and the count on the way out. The last read left 30 in it, so
    // it is set again before each call.
    got = 120;
    out.assign(120, 0);
    ASSERT_EQ(f->ReadFile(app, Text("data"), 0, 120, out.data(), &got), SAR_OK);
    EXPECT_EQ(out, content);
    // The room is checked against what is asked, before anything is read.
    got = 10;
    // The file has 8 bytes, which would fit in the room of 10, but 20 are asked for and that
    // decides. got keeps its 10 instead of receiving a needed size.
    EXPECT_EQ(f->ReadFile(app, Text(name32), 0, 20, out.data(), &got), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, 10u);
    got = 10;
    EXPECT_EQ(f->ReadFile(app, Text("data"), 0, 0, out.data(), &got), SAR_INVALIDPARAMERR);
    EXPECT_NE(f->ReadFile(app, Text("absent"), 0, 4, out.data(), &got), SAR_OK);

    ASSERT_EQ(f->DeleteFile(app, Text("data")), SAR_OK);
    const std::vector<std::string> left = Files(app);
    // Deleting one file takes its name off the list and leaves its neighbour there.
    EXPECT_EQ(std::count(left.begin(), left.end(), "data"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), name32), 1);
    got = 4;
    // With the file gone both reading and deleting must fail; the code may differ between models,
    // so none is named.
    EXPECT_NE(f->ReadFile(app, Text("data"), 0, 4, out.data(), &got), SAR_OK);
    EXPECT_NE(f->DeleteFile(app, Text("data")), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, AppsTest, ::testing::Values(kFatHid, kGmHid), KindName);

// Files longer than one command of the road carries, on cards that take
// more per command than that.
using LongFilesTest = AppsTest;

// The alias gives these tests a suite name of their own, so they run on the cards listed below and
// the AppsTest cases do not.
TEST_P(LongFilesTest, AreWrittenAndReadBackWhole)
{
    HAPPLICATION app = Setup("SkfLongFiles");
    ASSERT_NE(app, nullptr);
    // Both files stay in the one application, so their names carry the size to keep them apart.
    for (ULONG size : {4000u, 8192u}) {
        SCOPED_TRACE(size);
        const std::string name = "long" + std::to_string(size);
        ASSERT_EQ(f->CreateFile(app, Text(name), size, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
                  SAR_OK);
        Bytes content(size);
        // Adding the size sets the two files apart: modulo 256 the first starts at 160 and the
        // second at 0, and they differ at every shared position.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = (u8)(i * 13 + size);
        ASSERT_EQ(f->WriteFile(app, Text(name), 0, content.data(), size), SAR_OK);
        Bytes out(size, 0);
        ULONG got = size;
        // A single call asks for the whole file, so any splitting into commands has to happen
        // below the interface, and got must still report the full size.
        ASSERT_EQ(f->ReadFile(app, Text(name), 0, size, out.data(), &got), SAR_OK);
        EXPECT_EQ(got, size);
        EXPECT_EQ(out, content);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, LongFilesTest,
                         ::testing::Values(kFatCcid8K, kFatHid8K, kGmCcid, kGmCcid8K), KindName);

} // namespace
} // namespace skfe2e
