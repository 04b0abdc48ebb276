// Applications, files and stored objects of a FAT key, end to end through
// the XSlot forwarders against the simulated vendor key: applications as
// marker files beside the default application, files by id and by name in
// both areas, and object blobs as files noted in the container records.
#include <algorithm>

#include "fat_files.h"
#include "fat_sim_fixture.h"
#include "ko/slot_config.h"

namespace {

using fattest::FatSim;

constexpr u32 kBadArg = 0xE0603004u, kBadHandle = 0xE0603005u, kUnsupported = 0xE0603001u;
constexpr u32 kNotFound = 0xE060310Au, kExists = 0xE0603109u, kOutOfFile = 0xE0603102u;
constexpr u32 kTooSmall = 0xE0600005u;
// Bit 31 of a file handle tells the area: clear for area 1, set for area 2. The low 16 bits hold
// the file id, so file 0x3000 of area 2 has the handle 0x80003000.
constexpr u32 kArea2 = 0x80000000u;

// Shared ground for the tests below: they call the XSlot functions on the connected slot, and use
// the helpers to put on the card, or read from it, what those functions do not show. InTransaction
// carries the direct accesses to the FAT image and hands back the code its lambda returns.
class FatFilesSim : public FatSim {
protected:
    // Name from the platform configuration, so that the tests hold whatever default application is
    // configured.
    std::string defaultApp;
    void SetUp() override
    {
        FatSim::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // setup would go on with no connected slot.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(XSlotLibInit(), 0u);
        BlkPlatCfgTag *plat = nullptr;
        ASSERT_EQ(GetPlatCfg(&plat), 0u);
        defaultApp = plat->szDefAppName;
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the library goes first, then the simulated key it
        // works on.
        XSlotLibFinal();
        FatSim::TearDown();
    }
    // With rv given, the caller judges the code; without it, a code other than 0 fails the test. A
    // failed call yields an empty string.
    std::string AppList(u32 *rv = nullptr)
    {
        char buf[8449] = {};
        u32 len = sizeof buf;
        const u32 r = XSlotAppEnum(slot, buf, &len);
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, 0u);
        // Built from the reported length, because the list holds NUL characters inside and at its
        // end that a plain C string would cut off.
        return std::string(buf, r == 0 ? len : 0);
    }
    // A marker file as another program would have left it.
    void Marker(const std::string &app, u8 state)
    {
        // The third byte is the state: an application with 0 is listed and can be opened, one with
        // 1 is treated as deleted. The file lies in area 1 and its name is the application's name
        // behind vrc_app_.
        u32 h = 0;
        ASSERT_EQ(XSlotFileCreateViaName(slot, ("vrc_app_" + app).c_str(), 32, 1, &h), 0u);
        u8 content[32] = {3, 1, state};
        ASSERT_EQ(XSlotFileWrite(slot, h, content, 0, 32), 0u);
    }
    // Puts a container record (1-based index) in the table.
    void UseContainer(u32 index, const char *name)
    {
        // Records are 112 bytes each, so container 2 is written at offset 112. The rest of the
        // record is zero, which makes its object lengths start at 0. The name is copied without a
        // length check and must fit the record.
        ASSERT_EQ(InTransaction([&](BlkSlotTag &) -> u32 {
                      fat::Fs fs(slot);
                      KO_TRY(fat::OpenFs(slot, &fs));
                      fat::DirItem item;
                      KO_TRY(fs.V().Select(KO_FAT_ID_CONTAINERS, nullptr, 0, 1, &item));
                      u8 record[112] = {};
                      memcpy(record, name, strlen(name));
                      return fs.V().Write((index - 1) * 112, 112, record);
                  }),
                  0u);
    }
    // Reads the 32-bit number at byte `at` of a container record: index 2 and at 96 give file
    // offset 112 + 96 = 208. The value leaves the lambda through v, as the return value carries
    // the code; if a step fails, the result is 0 and the test is marked failed.
    u32 BlobLength(u32 index, u32 at)
    {
        u32 v = 0;
        EXPECT_EQ(InTransaction([&](BlkSlotTag &) -> u32 {
                      fat::Fs fs(slot);
                      KO_TRY(fat::OpenFs(slot, &fs));
                      fat::DirItem item;
                      KO_TRY(fs.V().Select(KO_FAT_ID_CONTAINERS, nullptr, 0, 1, &item));
                      u8 b[4];
                      KO_TRY(fs.V().Read((index - 1) * 112 + at, 4, b));
                      v = fat::Le32(b);
                      return 0u;
                  }),
                  0u);
        return v;
    }
    // Ids in the order the slot lists them; callers that expect more than one sort them first. n
    // goes in as the room in the array and comes back as the count.
    std::vector<u32> Objects(u32 isPrivate)
    {
        u32 ids[512], n = 512;
        EXPECT_EQ(XSlotObjectList(slot, isPrivate, ids, &n), 0u);
        return std::vector<u32>(ids, ids + n);
    }
};

TEST_P(FatFilesSim, FreshKeyShowsTheDefaultApplication)
{
    u32 len = 0;
    ASSERT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    // A null buffer only asks for the length. The two extra bytes are the NUL that ends the name
    // and the one that ends the list.
    EXPECT_EQ(len, defaultApp.size() + 2);
    EXPECT_EQ(AppList(), defaultApp + std::string(2, '\0'));
    u32 app = 0;
    ASSERT_EQ(XSlotAppOpen(slot, defaultApp.c_str(), &app), 0u);
    // Opening gives back the slot handle itself; an application has no handle of its own here.
    EXPECT_EQ(app, slot);
    EXPECT_EQ(XSlotAppOpen(slot, "Other", &app), kNotFound);
    // Prefix and name together may not pass 32 characters.
    EXPECT_EQ(XSlotAppOpen(slot, std::string(25, 'x').c_str(), &app), kBadArg);
    // The 8 characters of vrc_app_ and 25 more make 33, one too many; a name of 33 is too long
    // even without the prefix.
    EXPECT_EQ(XSlotAppOpen(slot, std::string(33, 'x').c_str(), &app), kBadArg);
    EXPECT_EQ(XSlotAppEnum(slot, nullptr, nullptr), kBadArg);
}

TEST_P(FatFilesSim, DeletingTheDefaultApplicationHidesIt)
{
    u32 ids[32], n = 32;
    // Listed beforehand so that the test does not depend on which code the listing gives. Whatever
    // it is, the application must be gone afterwards.
    const u32 listed = XSlotCntList(slot, ids, &n); // its code ends the deletion
    EXPECT_EQ(XSlotAppDelete(slot, defaultApp.c_str()), listed);
    u32 len = 0;
    ASSERT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
    char buf[4];
    len = 0;
    // The length query reports 0 for an empty list, but a real buffer must still take the closing
    // NUL, so a length of 0 is too small and 1 is asked for.
    EXPECT_EQ(XSlotAppEnum(slot, buf, &len), kTooSmall);
    EXPECT_EQ(len, 1u);
    u32 app = 0;
    EXPECT_EQ(XSlotAppOpen(slot, defaultApp.c_str(), &app), kNotFound);
    EXPECT_EQ(XSlotAppDelete(slot, defaultApp.c_str()), kNotFound);
    EXPECT_EQ(XSlotAppDelete(slot, "Other"), kNotFound);
}

// Once marker files exist they alone decide which applications there are, and the default
// application is no longer assumed.
TEST_P(FatFilesSim, MarkersAreTheApplications)
{
    Marker("Bank", 0);
    Marker("Gone", 1);
    // The length 6 is given because the string would otherwise end at the first NUL: four letters,
    // the end of the name, the end of the list.
    EXPECT_EQ(AppList(), std::string("Bank\0\0", 6));
    u32 app = 0;
    ASSERT_EQ(XSlotAppOpen(slot, "Bank", &app), 0u);
    EXPECT_EQ(app, slot);
    EXPECT_EQ(XSlotAppOpen(slot, "Gone", &app), kNotFound);
    EXPECT_EQ(XSlotAppOpen(slot, defaultApp.c_str(), &app), kNotFound);

    // A live application is never formatted over.
    const std::string before = CardFile("2F3C", 0, 4000);
    // The arguments are good here, so the refusal can only come from the live marker. Comparing
    // card file 2F3C before and after shows that nothing was formatted on the way.
    EXPECT_EQ(XSlotAppCreate(slot, "Bank", (const u8 *)"87654321", 8, 5, (const u8 *)"12345678", 8,
                             5, 0, &app),
              kExists);
    EXPECT_EQ(CardFile("2F3C", 0, 4000), before);
    // Bank exists, yet the answer is kBadArg and not kExists: the arguments are checked before the
    // application is looked up.
    EXPECT_EQ(XSlotAppCreate(slot, "Bank", nullptr, 0, 5, nullptr, 0, 5, 0, &app), kBadArg);
    EXPECT_EQ(XSlotAppCreate(slot, std::string(25, 'x').c_str(), nullptr, 0, 5,
                             (const u8 *)"12345678", 8, 5, 0, &app),
              kBadArg);
    EXPECT_EQ(CardFile("2F3C", 0, 4000), before);
    // The length 65 comes with a literal of two bytes, so the refusal has to come before the PIN
    // is read.
    EXPECT_EQ(XSlotAppCreate(slot, "Bank", nullptr, 0, 5, (const u8 *)"1", 65, 5, 0, &app),
              kBadArg);

    u32 ids[32], n = 32;
    const u32 listed = XSlotCntList(slot, ids, &n);
    EXPECT_EQ(XSlotAppDelete(slot, "Bank"), listed);
    EXPECT_EQ(XSlotAppOpen(slot, "Bank", &app), kNotFound);
    u32 len = 0;
    // Deleting the last live application does not bring the default one back: the list stays
    // empty.
    ASSERT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
    // The FAT model keeps no application information.
    BlkAppInfoTag *info = reinterpret_cast<BlkAppInfoTag *>(ids);
    EXPECT_EQ(XSlotAppGetInfo(slot, info), 0xFFFFFFFFu);
}

TEST_P(FatFilesSim, FilesById)
{
    ASSERT_EQ(Login(), 0u); // area 2 is the user's
    // The ids sit at the edges of the refused ranges: 0x1FFF passes and 0x2000 does not, 0x7FFF is
    // refused and 0x8000 passes. The last two rows try types other than 1 and 2. Files made here
    // stay, and the counts further down rely on them.
    struct IdCase {
        u16 id;
        u32 type, rv;
    } cases[] = {
        {0x2000, 1, kBadArg}, {0x5000, 1, kBadArg}, {0x7FFF, 1, kBadArg}, {0x0000, 1, kBadArg},
        {0xF001, 1, kBadArg}, {0x1FFF, 1, 0},       {0x3000, 2, 0},       {0x8000, 1, 0},
        {0x0101, 3, kBadArg}, {0x0101, 0, kBadArg},
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.id);
        BlkFatFileAttrTag attr{c.type, 40, c.id};
        u32 h = 0;
        EXPECT_EQ(XSlotFileCreate(slot, &attr, &h), c.rv);
        if (c.rv)
            continue;
        // The type chooses the area: id 0x3000 with type 2 becomes 0x80003000, while 0x8000 with
        // type 1 keeps bit 31 clear.
        EXPECT_EQ(h, c.type == 2 ? (u32)c.id | kArea2 : c.id);
        EXPECT_EQ(XSlotFileCreate(slot, &attr, &h), kExists);
        u32 found = 0;
        ASSERT_EQ(XSlotFileFind(slot, c.id, &found), 0u);
        // Looking up by id needs no area, yet returns the full handle. h is still the one from the
        // first create, so the refused second create must have left it alone.
        EXPECT_EQ(found, h);
        BlkFatFileAttrTag back{};
        ASSERT_EQ(XSlotFileGetAttr(slot, h, &back), 0u);
        EXPECT_EQ(back.u4FileType, c.type);
        EXPECT_EQ(back.u4FileSize, 40u);
        EXPECT_EQ(back.u2FileId, c.id);
    }
    u32 h = 0;
    EXPECT_EQ(XSlotFileFind(slot, 0x0202, &h), kNotFound);
    BlkFatFileAttrTag back{};
    // Two of these carry bit 16, which belongs to neither the id nor the area; 0x00011FFF is
    // refused although file 0x1FFF exists. 0x2000 is an id that cannot be created.
    for (u32 bad : {0x00012000u, 0x00002000u, 0x00011FFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(XSlotFileGetAttr(slot, bad, &back), kBadHandle);
    }

    struct EnumCase {
        // Of the files made above, 0x1FFF and 0x8000 are in area 1 and 0x3000 is in area 2. A
        // refused type leaves the count unchecked.
        u32 type, rv, count;
    } enums[] = {{0, kBadArg, 0}, {3, kBadArg, 0}, {1, 0, 2}, {2, 0, 1}};
    for (const EnumCase &e : enums) {
        SCOPED_TRACE(e.type);
        u32 n = 0;
        EXPECT_EQ(XSlotFileEnum(slot, e.type, nullptr, &n), e.rv);
        if (e.rv == 0) {
            EXPECT_EQ(n, e.count);
        }
    }
    // The array has room for four, but n claims one. With two files present the call must go by n,
    // refuse, and report the number needed.
    u32 handles[4], n = 1;
    EXPECT_EQ(XSlotFileEnum(slot, 1, handles, &n), kTooSmall);
    EXPECT_EQ(n, 2u);

    // Deleting takes the whole handle, area bit included, where the lookup below takes the bare
    // id.
    ASSERT_EQ(XSlotFileDelete(slot, 0x3000u | kArea2), 0u);
    EXPECT_EQ(XSlotFileFind(slot, 0x3000, &h), kNotFound);
    EXPECT_EQ(XSlotFileDelete(slot, 0x3000u | kArea2), kNotFound);
}

TEST_P(FatFilesSim, FilesByNameInBothAreas)
{
    ASSERT_EQ(Login(), 0u); // area 2 is the user's
    // The rights choose the area: 0x10 or 0x01 on either side puts the file in area 2, while 0xFF,
    // 0x00 and 0xEE on both sides leave it in area 1.
    struct RightsCase {
        const char *name;
        u32 read, write, area;
    } cases[] = {
        {"open", 0xFF, 0xFF, 1},  {"user-write", 0xFF, 0x10, 2}, {"admin", 0x01, 0xFF, 2},
        {"plain", 0x00, 0x00, 1}, {"high", 0xEE, 0xEE, 1},
    };
    for (const RightsCase &c : cases) {
        SCOPED_TRACE(c.name);
        u32 h = 0;
        ASSERT_EQ(XSlotFileCreateViaNameEx(slot, c.name, 20, c.read, c.write, &h), 0u);
        EXPECT_EQ(h >> 31, c.area - 1);
        // The id of a named file is assigned by the call, from 0xAA00 up in area 1 and from 0xAC00
        // up in area 2.
        EXPECT_GE(h & 0xFFFFu, c.area == 1 ? 0xAA00u : 0xAC00u);
        BlkFileAttrExTag ex{};
        ASSERT_EQ(XSlotFileGetAttrEx(slot, h, &ex), 0u);
        // A name may fill all 32 characters, so the end is searched for within that limit and no
        // NUL is relied on.
        EXPECT_EQ(std::string(ex.szName, strnlen(ex.szName, 32)), c.name);
        EXPECT_EQ(ex.u4FileSize, 20u);
        // The rights given at creation are not kept; they are derived from the area. The file
        // "admin", made with read right 0x01, reports 0x11.
        EXPECT_EQ(ex.u4ReadRights, c.area == 1 ? 0xFFu : 0x11u);
        char name[40] = {};
        u32 len = sizeof name;
        ASSERT_EQ(XSlotFileGetName(slot, h, name, &len), 0u);
        EXPECT_EQ(std::string(name, len), c.name);
    }
    // One name per area: area 1 first when looking it up.
    u32 one = 0, two = 0, found = 0;
    // A name already taken in its area has a code of its own, unlike an id already taken, which
    // gives kExists.
    EXPECT_EQ(XSlotFileCreateViaName(slot, "open", 8, 1, &one), 0xE060310Cu);
    ASSERT_EQ(XSlotFileCreateViaName(slot, "open", 8, 2, &two), 0u);
    ASSERT_EQ(XSlotFileFindEx(slot, "open", &found), 0u);
    EXPECT_EQ(found >> 31, 0u);
    EXPECT_EQ(XSlotFileFindEx(slot, "absent", &found), kNotFound);
    EXPECT_EQ(XSlotFileCreateViaName(slot, std::string(33, 'n').c_str(), 8, 1, &one), kBadArg);
    ASSERT_EQ(XSlotFileCreateViaName(slot, std::string(32, 'n').c_str(), 8, 1, &one), 0u);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "typed", 8, 3, &one), kBadArg);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "sized", 0, 1, &one), kBadArg);

    u32 len = 0;
    ASSERT_EQ(XSlotFileEnumName(slot, nullptr, &len), 0u);
    std::vector<char> list(len);
    ASSERT_EQ(XSlotFileEnumName(slot, list.data(), &len), 0u);
    std::vector<std::string> names;
    // Each name ends with a NUL, and nothing follows the last one. A closing NUL as in the
    // application list would show up here as an empty name.
    for (u32 at = 0; at < len; at += (u32)strlen(&list[at]) + 1)
        names.push_back(&list[at]);
    // Sorted because the order of the listing is not part of the test. "open" is expected twice,
    // once from each area.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "high", std::string(32, 'n'), "open",
                                               "open", "plain", "user-write"}));
}

TEST_P(FatFilesSim, ReadsAndWritesStayInsideTheFile)
{
    ASSERT_EQ(Login(), 0u); // area 2 is the user's
    const u32 size = 700;   // three clusters and more
    u32 h = 0;
    ASSERT_EQ(XSlotFileCreateViaName(slot, "data", size, 2, &h), 0u);
    std::vector<u8> file(size, 0);
    // With clusters of 256 bytes, the range 250 to 549 crosses two cluster borders. Offset 699
    // takes one more byte but not two. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a bounds check on
    // the plain sum would let it through.
    struct Range {
        u32 offset, length, rv;
    } ranges[] = {
        {0, size, 0},          {250, 300, 0},
        {size - 1, 1, 0},      {size - 1, 2, kOutOfFile},
        {size, 1, kOutOfFile}, {0xFFFFFFFFu, 2, kOutOfFile},
        {0, 0, kBadArg},
    };
    u8 seed = 1;
    for (const Range &r : ranges) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        // One byte more than needed keeps the pointer valid for length 0, so that case is refused
        // for its length and not for a null buffer.
        std::vector<u8> data(r.length + 1);
        for (u8 &b : data)
            b = seed += 13;
        EXPECT_EQ(XSlotFileWrite(slot, h, data.data(), r.offset, r.length), r.rv);
        // `file` is the expected content and follows accepted writes only. The full comparison
        // after the loop therefore also catches a refused write that changed something.
        if (r.rv == 0)
            std::copy(data.begin(), data.begin() + r.length, file.begin() + r.offset);
        std::vector<u8> got(r.length + 1, 0xEE);
        EXPECT_EQ(XSlotFileRead(slot, h, got.data(), r.offset, r.length), r.rv);
        if (r.rv == 0) {
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.length, file.begin() + r.offset));
        }
    }
    std::vector<u8> got(size);
    ASSERT_EQ(XSlotFileRead(slot, h, got.data(), 0, size), 0u);
    EXPECT_EQ(got, file);
}

TEST_P(FatFilesSim, DataObjectsTakeTheLowestFreeId)
{
    ASSERT_EQ(Login(), 0u); // area 2 is the user's
    u32 first = 0, second = 0, third = 0;
    // An id of 0 asks the call to choose. The kind decides where the search starts: 0x2300 for 0,
    // 0x2200 for 4, 0x2400 for 0x8000. Deleting 0x2300 makes it the lowest free id again, although
    // 0x2301 is still taken.
    ASSERT_EQ(XSlotObjectCreate(slot, 0, 16, &first), 0u);
    ASSERT_EQ(XSlotObjectCreate(slot, 0, 16, &second), 0u);
    EXPECT_EQ(first, 0x2300u);
    EXPECT_EQ(second, 0x2301u);
    ASSERT_EQ(XSlotObjectDelete(slot, first), 0u);
    ASSERT_EQ(XSlotObjectCreate(slot, 0, 16, &third), 0u);
    EXPECT_EQ(third, 0x2300u);
    u32 secret = 0, vendor = 0;
    ASSERT_EQ(XSlotObjectCreate(slot, 4, 16, &secret), 0u);
    ASSERT_EQ(XSlotObjectCreate(slot, 0x8000, 16, &vendor), 0u);
    EXPECT_EQ(secret, 0x2200u);
    EXPECT_EQ(vendor, 0x2400u);
    // An id other than 0 is a request for that very object, and it is refused when the object
    // exists.
    u32 again = second;
    EXPECT_EQ(XSlotObjectCreate(slot, 0, 16, &again), kExists);

    const u8 blob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(XSlotObjectWrite(slot, second, blob, 16), 0u);
    u8 got[16] = {};
    u32 len = 0;
    ASSERT_EQ(XSlotObjectRead(slot, second, nullptr, &len), 0u);
    EXPECT_EQ(len, 16u);
    ASSERT_EQ(XSlotObjectRead(slot, second, got, &len), 0u);
    EXPECT_EQ(memcmp(got, blob, 16), 0);

    std::vector<u32> pub = Objects(0), priv = Objects(1);
    std::sort(pub.begin(), pub.end());
    std::sort(priv.begin(), priv.end());
    EXPECT_EQ(pub, (std::vector<u32>{0x2300, 0x2301}));
    EXPECT_EQ(priv, (std::vector<u32>{0x2200, 0x2400}));

    // The filter keeps the existing public objects: 0x5100 was never created and 0x2200 is
    // private. What remains moves to the front and the places left over are set to zero.
    u32 ids[3] = {0x2300, 0x5100, 0x2200}, n = 3;
    ASSERT_EQ(XSlotObjectFilter(slot, 0, ids, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ids[0], 0x2300u);
    EXPECT_EQ(ids[1], 0u);

    // Handles are the GM keys' alone.
    u32 handle = 0, type = 0;
    EXPECT_EQ(XSlotObjectGetHandle(slot, 0x80000001u, 0x2300, &handle), kUnsupported);
    EXPECT_EQ(XSlotObjectParseHandle(slot, 0x90002300u, &type, nullptr, nullptr), kUnsupported);
    u32 id = 0;
    EXPECT_EQ(XSlotObjectCreate(slot, 5, 8, &id), kBadArg);
}

// A key object's id is tied to its container: 0x6201 is key spec 2 in the second digit and record
// 1, counted from 0, in the low byte, which is container 2. Its length is kept in that container's
// record, and this is what makes the object appear in the lists.
TEST_P(FatFilesSim, KeyObjectsAreNotedInTheContainerRecord)
{
    UseContainer(2, "c2"); // record 1
    u32 id = 0x6201;
    ASSERT_EQ(XSlotObjectCreate(slot, 3, 300, &id), 0u);
    EXPECT_TRUE(Objects(1).empty()); // noted at the first write
    std::vector<u8> blob(300, 0x42);
    ASSERT_EQ(XSlotObjectWrite(slot, id, blob.data(), 300), 0u);
    EXPECT_EQ(BlobLength(2, 96), 300u);
    EXPECT_EQ(Objects(1), std::vector<u32>{0x6201});
    EXPECT_TRUE(Objects(0).empty());

    // A container handle carries the container number, counted from 1, above the 16 bits of the
    // slot, whereas the low byte of an object id counts from 0.
    const u32 cntHandle = slot | 2u << 16;
    u32 pubId = 0, priId = 0, certId = 0;
    // The ids are worked out from the container and the key spec; none of these three objects has
    // been created. The container itself must be in use, which is why number 3 is refused below.
    ASSERT_EQ(XSlotObjectGetKeyPairId(cntHandle, 1, &pubId, &priId, &certId), 0u);
    EXPECT_EQ(pubId, 0x5101u);
    EXPECT_EQ(priId, 0x6101u);
    EXPECT_EQ(certId, 0x7101u);
    EXPECT_EQ(XSlotObjectGetKeyPairId(cntHandle, 0, &pubId, nullptr, nullptr), kBadArg);
    EXPECT_EQ(XSlotObjectGetKeyPairId(slot | 3u << 16, 1, &pubId, nullptr, nullptr), 0xE0603105u);
    u32 back = 0, spec = 0;
    ASSERT_EQ(XSlotObjectGetCntHandle(slot, id, &back, &spec), 0u);
    EXPECT_EQ(back, cntHandle);
    EXPECT_EQ(spec, 2u);
    EXPECT_EQ(XSlotObjectGetCntHandle(slot, 0x2300, &back, &spec), kBadHandle);

    // Wrong kind, a key spec other than 1 or 2, a container past the limit.
    struct IdCase {
        // 0x6201 is the good id from above, now with kind 2. 0x6301 carries key spec 3, and the
        // low byte of 0x6208 would mean a ninth container.
        u32 kind, id, rv;
    } cases[] = {{2, 0x6201, kBadArg}, {3, 0x6301, kBadHandle}, {3, 0x6208, kBadHandle}};
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.id);
        u32 made = c.id;
        EXPECT_EQ(XSlotObjectCreate(slot, c.kind, 8, &made), c.rv);
    }

    ASSERT_EQ(XSlotObjectDelete(slot, id), 0u);
    // Deleting sets the length in the record back to 0, which takes the object off the list as
    // well.
    EXPECT_EQ(BlobLength(2, 96), 0u);
    EXPECT_TRUE(Objects(1).empty());
    u32 len = 0;
    EXPECT_EQ(XSlotObjectRead(slot, id, nullptr, &len), kNotFound);
}

// The slot service hands out no more than its own buffers hold, whatever
// length or count a model reports.
TEST_P(FatFilesSim, ModelAnswersAreBounded)
{
    // Replaces three of the model's functions in the slot record with ones that overstate their
    // results. The lambdas capture nothing, since they have to convert to plain function pointers.
    ASSERT_EQ(InTransaction([](BlkSlotTag &rec) -> u32 {
                  rec.blkTokenOps.pfnTokenFileGetName = [](u32, u32, u32, u8 *name,
                                                           u32 *len) -> u32 {
                      // Fills 33 bytes without a closing NUL and then reports 40, so the service
                      // has to judge the reported length.
                      memset(name, 'a', 33);
                      *len = 40;
                      return 0;
                  };
                  rec.blkTokenOps.pfnTokenFileEnum = [](u32, u32, u32 *, u32 *count) -> u32 {
                      *count = 600;
                      return 0;
                  };
                  rec.blkTokenOps.pfnTokenObjectList = [](u32, u32, u32, u32 *, u32 *count) -> u32 {
                      *count = 513;
                      return 0;
                  };
                  return 0u;
              }),
              0u);
    char name[64];
    u32 len = sizeof name;
    // The caller's 64 bytes would hold the 40 reported, so the refusal comes from the service's
    // own limit, and the caller's length stays as it was.
    EXPECT_EQ(XSlotFileGetName(slot, 1, name, &len), 0xE0FFFFFFu);
    EXPECT_EQ(len, sizeof name);
    u32 n = 0;
    EXPECT_EQ(XSlotFileEnum(slot, 1, nullptr, &n), 0xE0FFFFFFu);
    EXPECT_EQ(XSlotObjectList(slot, 0, nullptr, &n), 0xE0FFFFFFu);
    // The calls pass no array, and still the counts 600 and 513 must not reach the caller.
    EXPECT_EQ(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, FatFilesSim, ::testing::ValuesIn(fattest::kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

// A file of area 2 that another program left on the card, as a fresh image
// finds it: the card shows its directory entry and data to the user alone.
class FatArea2Sim : public FatFilesSim {
protected:
    // Id and size must match the directory entry written in BeforeConnect, where both stand with
    // the low byte first: 0x3000 as 0030 and 12 as 0C000000.
    static constexpr u16 kId = 0x3000;
    static constexpr u32 kSize = 12;
    // The card's layout: 32-byte bitmaps, a 512-byte cluster table, 128
    // clusters of 256 bytes in area 1; cluster 128 is the first of area 2.
    void BeforeConnect() override
    {
        // Cluster 128 is bit 0 of byte 128 / 8 = 16 in each bitmap, so 01 goes to offsets 497 and
        // 529. The table begins at 545 with two bytes per cluster, which puts the entry for
        // cluster 128 at 545 + 256 = 801.
        const u32 bitmap1 = 481, bitmap2 = 481 + 32, table = 481 + 64;
        for (u32 at : {bitmap1 + 16, bitmap2 + 16})
            ASSERT_EQ(Cos("file fid=2F3C hex=01 offset=" + std::to_string(at)).substr(0, 2), "ok");
        // Cluster 128: first of its file (bit 15), end of the chain.
        ASSERT_EQ(
            Cos("file fid=2F3C hex=FFBF offset=" + std::to_string(table + 2 * 128)).substr(0, 2),
            "ok");
        // Area 2, size, id, first cluster, marker, no name, then the data.
        ASSERT_EQ(Cos("file fid=1000 hex=02000000"
                      "0C000000"
                      "0030"
                      "80000000"
                      "5A0000" +
                      Hex(kSecret))
                      .substr(0, 2),
                  "ok");
    }
    static std::string Hex(const std::string &s)
    {
        std::string out;
        char b[3];
        // Taken as unsigned, because a negative char would be widened and print more than two
        // digits.
        for (unsigned char c : s) {
            snprintf(b, sizeof b, "%02X", c);
            out += b;
        }
        return out;
    }
    static const std::string kSecret;
};
// Twelve characters, the size noted in the directory entry; the test checks this first.
const std::string FatArea2Sim::kSecret = "area 2 only!";

TEST_P(FatArea2Sim, FilesOfArea2WaitForTheUserPin)
{
    ASSERT_EQ(kSecret.size(), kSize);
    u32 h = 0, n = 0;
    // Without the user PIN the card shows no directory entry of area 2 and
    // takes no new file there.
    EXPECT_EQ(XSlotFileFind(slot, kId, &h), kNotFound);
    // Listing area 2 before the login is no error: it succeeds and counts nothing.
    ASSERT_EQ(XSlotFileEnum(slot, 2, nullptr, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "later", 40, 2, &h), 0xE0616982u);
    ASSERT_EQ(Login(), 0u);
    // The same slot, not connected again, now finds the file, so an earlier miss must not be
    // remembered across the login.
    ASSERT_EQ(XSlotFileFind(slot, kId, &h), 0u);
    EXPECT_EQ(h, kId | kArea2);
    char got[kSize] = {};
    ASSERT_EQ(XSlotFileRead(slot, h, reinterpret_cast<u8 *>(got), 0, kSize), 0u);
    EXPECT_EQ(std::string(got, kSize), kSecret);
    EXPECT_EQ(XSlotFileCreateViaName(slot, "later", 40, 2, &h), 0u);
    ASSERT_EQ(XSlotFileEnum(slot, 2, nullptr, &n), 0u);
    // The file left on the card and "later", which was refused before the login and so counts
    // once.
    EXPECT_EQ(n, 2u);
}

// The tests of the base fixture are not run again for this class; it needs its own instantiation
// for the test above to run on each key kind.
INSTANTIATE_TEST_SUITE_P(Keys, FatArea2Sim, ::testing::ValuesIn(fattest::kKeyKinds),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
