// Applications, named files and stored objects of a GM key, end to end
// through the XSlot forwarders against the simulated GM key: files kept
// apart from object files, reads and writes in card-sized pieces and
// within the file, data objects public and private, key objects in the
// container's object store, and the object-handle encoding.
#include <algorithm>
#include <set>

#include "gm_sim_fixture.h"

namespace {

using gmtest::GmSim;

constexpr u32 kBadArg = 0xE0603004u, kUnsupported = 0xE0603001u, kNotFound = 0xE060310Au;
constexpr u32 kOutOfFile = 0xE0603102u;

class GmFilesSim : public GmSim {
protected:
    u32 slot = 0;
    void SetUp() override
    {
        GmSim::SetUp();
        if (HasFatalFailure())
            return;
        // The library is initialised before the key is plugged and finalised in TearDown before
        // the base fixture goes, so the XSlot calls in the tests run between the two.
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = PlugOne();
        ASSERT_NE(slot, 0u);
        // Creating and deleting files needs the user.
        const std::string pin = UserPin();
        ASSERT_EQ(InTxn(slot,
                        [&](const TokenOps &ops, BlkGMTokenCtxTag *) {
                            return ops.pfnTokenVerifyPin(slot, 0, 1, (const u8 *)pin.data(),
                                                         (u32)pin.size());
                        }),
                  0u);
    }
    void TearDown() override
    {
        XSlotLibFinal();
        GmSim::TearDown();
    }
    // Gives the key's buffer size from the device cache, the unit in which the tests choose their
    // lengths. It yields 0 when there is no cache entry, so callers assert the value before they
    // calculate with it.
    u32 Piece()
    {
        u32 w = 0;
        InTxn(slot, [&](const TokenOps &, BlkGMTokenCtxTag *ctx) {
            BlkGMDevCacheTag *dev = nullptr;
            const u32 rv = gmGetDevCache(ctx, &dev);
            w = dev ? dev->u4MaxBufferSize : 0;
            return rv;
        });
        return w;
    }
    // Sends a file command straight to the simulated card, past the library, so that a test can
    // set up files the library did not make. A reply starting with "ok" means success.
    std::string File(const std::string &words)
    {
        return Cos("file app=" + DefaultApp() + " " + words);
    }
    // The card's attributes of a file of the default application.
    u32 CardInfo(const char *name, FILEATTRIBUTE *attr)
    {
        return InTxn(slot, [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
            BlkGMAppNodeTag *node = nullptr;
            BlkGMAppShmTag *rec = nullptr;
            KO_TRY(gmGetAppInfo(ctx, 0, &node, &rec));
            return GMCosFileGetInfo(slot, rec->u4AppId, (const u8 *)name, (u32)strlen(name), attr);
        });
    }
    std::vector<std::string> Names(u32 app)
    {
        // The first call, with no buffer, asks for the length and the second fetches the list. The
        // extra zero byte in the buffer keeps strlen inside it even if the list lacks its last
        // terminator.
        u32 len = 0;
        EXPECT_EQ(XSlotFileEnumName(app, nullptr, &len), 0u);
        std::vector<char> buf(len + 1);
        EXPECT_EQ(XSlotFileEnumName(app, buf.data(), &len), 0u);
        std::vector<std::string> out;
        // Names follow one another, each ended by a NUL, and an empty name ends the list. For
        // "KOOB" and "report" the offsets are 0, 5 and 12, and the zero at 12 stops the loop.
        for (u32 at = 0; at < len && buf[at]; at += (u32)strlen(&buf[at]) + 1)
            out.push_back(&buf[at]);
        return out;
    }
    std::vector<u32> Objects(u32 app, u32 isPrivate)
    {
        // The count goes in as the room in the array, 512 ids, and comes back as the number of ids
        // filled in.
        u32 ids[512], n = 512;
        EXPECT_EQ(XSlotObjectList(app, isPrivate, ids, &n), 0u);
        return std::vector<u32>(ids, ids + n);
    }
};

INSTANTIATE_TEST_SUITE_P(Keys, GmFilesSim, ::testing::ValuesIn(gmtest::KeyKinds()),
                         gmtest::KeyName);

// Byte i is seed + 7i modulo 256, so seed 3 gives 3, 10, 17 and so on. The pattern repeats only
// after 256 bytes, and two different seeds differ at every position, so shifted or stale data
// shows up in a comparison.
std::vector<u8> Pattern(u32 n, u8 seed)
{
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; ++i)
        v[i] = (u8)(seed + i * 7);
    return v;
}

TEST_P(GmFilesSim, ApplicationsPassThrough)
{
    u32 app = 0;
    ASSERT_EQ(XSlotAppOpen(slot, DefaultApp().c_str(), &app), 0u);
    EXPECT_EQ(app & 0xFFu, slot);
    // The card's list, copied as it stands.
    u32 len = 0;
    ASSERT_EQ(XSlotAppEnum(slot, nullptr, &len), 0u);
    std::vector<char> list(len);
    ASSERT_EQ(XSlotAppEnum(slot, list.data(), &len), 0u);
    // One NUL ends the single name and the second ends the list, so the returned length is the
    // name's length plus two.
    EXPECT_EQ(std::string(list.data(), len), DefaultApp() + std::string(2, '\0'));
    // The configured SO PIN limits are checked before the key is asked.
    const std::string user = UserPin();
    for (u32 soLen : {5u, 17u}) {
        SCOPED_TRACE(soLen);
        const std::string so(soLen, '1');
        u32 made = 0;
        EXPECT_EQ(XSlotAppCreate(slot, "second", (const u8 *)so.data(), soLen, 10,
                                 (const u8 *)user.data(), (u32)user.size(), 10, 0xFF, &made),
                  kBadArg);
    }
    u32 made = 0;
    // The SO PIN has 8 digits, between the refused lengths 5 and 17, so that the 33-character name
    // is what earns the refusal.
    EXPECT_EQ(XSlotAppCreate(slot, std::string(33, 'a').c_str(), (const u8 *)"12345678", 8, 10,
                             (const u8 *)user.data(), (u32)user.size(), 10, 0xFF, &made),
              kBadArg);
    EXPECT_EQ(XSlotAppOpen(slot, "", &app), kBadArg);
    EXPECT_EQ(XSlotAppGetInfo(slot, nullptr), kBadArg);
}

// A second application: its number travels in every handle, and its
// deletion reaches the card.
TEST_P(GmFilesSim, SecondApplicationCreatedUsedAndDeleted)
{
    // The key creates an application only for an authenticated device.
    ASSERT_EQ(InTxn(slot, [&](const TokenOps &o,
                              BlkGMTokenCtxTag *) { return gmtest::AuthenticateDevice(slot, o); }),
              0u);
    const std::string so = AdminPin(), user = UserPin();
    u32 made = 0;
    ASSERT_EQ(XSlotAppCreate(slot, "second", (const u8 *)so.data(), (u32)so.size(), 10,
                             (const u8 *)user.data(), (u32)user.size(), 10, 0xFF, &made),
              0u);
    EXPECT_EQ(made & 0xFFu, slot);
    u32 opened = 0;
    ASSERT_EQ(XSlotAppOpen(slot, "second", &opened), 0u);
    EXPECT_EQ(opened, made);
    // The low byte of an application handle is the slot and the next byte the application index. A
    // handle of 0x0102 means slot 2, index 1, and a file made under it carries that 1 from bit 20
    // upwards.
    const u32 index = made >> 8 & 0xFFu;
    u32 file = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(made, "inside", 8, 0xFF, 0xFF, &file), 0u);
    EXPECT_EQ(file >> 20, index);
    EXPECT_EQ(Names(made), std::vector<std::string>{"inside"});
    EXPECT_TRUE(Names(slot).empty()); // the default application holds none
    ASSERT_EQ(XSlotAppDelete(slot, "second"), 0u);
    // Both the open and a repeated delete must fail once the application is gone. The exact codes
    // are left open and just success is ruled out.
    EXPECT_NE(XSlotAppOpen(slot, "second", &opened), 0u);
    EXPECT_NE(XSlotAppDelete(slot, "second"), 0u);
}

TEST_P(GmFilesSim, FilesByNameKeepObjectFilesApart)
{
    const u32 app = slot; // application index 0: the default application
    struct NameCase {
        const char *name;
        u32 rv;
    } cases[] = {
        {"KOOBJ", kBadArg}, {"KOOBJreport", kBadArg}, {"KOOB", 0}, {"report", 0},
        {"", kBadArg},      {nullptr, kBadArg},
    };
    // The refusal depends on the whole prefix "KOOBJ", with or without more text behind it. "KOOB"
    // is one letter short of it and remains an ordinary name.
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        u32 h = 0;
        EXPECT_EQ(XSlotFileCreateViaNameEx(app, c.name, 64, 0xFF, 0xFF, &h), c.rv);
    }
    const std::string longest(32, 'n'), tooLong(33, 'n');
    u32 h = 0;
    EXPECT_EQ(XSlotFileCreateViaNameEx(app, longest.c_str(), 16, 0xFF, 0xFF, &h), 0u);
    EXPECT_EQ(XSlotFileCreateViaNameEx(app, tooLong.c_str(), 16, 0xFF, 0xFF, &h), kBadArg);
    EXPECT_EQ(XSlotFileCreateViaNameEx(app, "zero", 0, 0xFF, 0xFF, &h), kBadArg);

    // An object file on the card is neither found nor listed as a file.
    ASSERT_EQ(File("name=KOOBJ000000000001 size=8").substr(0, 2), "ok");
    // The file had to be made by a direct card command because the create call refuses this name.
    // Lookup reports it as not found although it exists on the card.
    EXPECT_EQ(XSlotFileFindEx(app, "KOOBJ000000000001", &h), kNotFound);
    std::vector<std::string> names = Names(app);
    // Sorting makes the comparison independent of the order in which names are listed. Capitals
    // sort before small letters, so "KOOB" comes first and the 32 letters n come before "report".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KOOB", longest, "report"}));

    // A file made by another process is found through the card.
    ASSERT_EQ(File("name=other size=10").substr(0, 2), "ok");
    u32 other = 0;
    ASSERT_EQ(XSlotFileFindEx(app, "other", &other), 0u);
    EXPECT_EQ(other >> 20, 0u);
    BlkFileAttrExTag attr;
    ASSERT_EQ(XSlotFileGetAttrEx(app, other, &attr), 0u);
    // A name of 32 characters would leave no room for a terminator in the field, so the 32 bytes
    // are copied into a string first and then cut at the first NUL.
    EXPECT_STREQ(std::string(attr.szName, 32).c_str(), "other");
    EXPECT_EQ(attr.u4FileSize, 10u);
    char name[64] = {};
    u32 len = sizeof name;
    ASSERT_EQ(XSlotFileGetName(app, other, name, &len), 0u);
    EXPECT_EQ(std::string(name, len), "other");
    // With too little room the call fails but still reports the length needed, 5 for "other", not
    // counting a terminator.
    len = 2;
    EXPECT_EQ(XSlotFileGetName(app, other, name, &len), 0xE0600005u);
    EXPECT_EQ(len, 5u);

    ASSERT_EQ(XSlotFileDelete(app, other), 0u);
    EXPECT_EQ(XSlotFileGetAttrEx(app, other, &attr), 0xE0603005u);
    EXPECT_NE(XSlotFileFindEx(app, "other", &other), 0u);
}

TEST_P(GmFilesSim, SlotIdOperationsAreRefused)
{
    u32 h = 0, n = 0;
    BlkGMFileAttrExTag attr;
    const u32 rvs[] = {
        XSlotSelectFile(slot, 0x3F00),
        XSlotFileCreate(slot, "\x01\0\0\0", &h),
        XSlotFileFind(slot, 0x0001, &h),
        XSlotFileGetAttr(slot, 1, &attr),
        XSlotFileCreateViaName(slot, "plain", 8, 1, &h),
        XSlotFileEnum(slot, 1, nullptr, &n),
    };
    for (u32 rv : rvs)
        EXPECT_EQ(rv, kUnsupported);
}

TEST_P(GmFilesSim, ReadsAndWritesInCardPieces)
{
    const u32 app = slot;
    const u32 w = Piece();
    ASSERT_GT(w, 41u);
    // Three full pieces and a remainder of 5 bytes, so a whole-file transfer has to handle a short
    // last piece. With a piece of 256 the file would be 773 bytes long.
    const u32 size = 3 * w + 5;
    u32 h = 0;
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "big", size, 0xFF, 0xFF, &h), 0u);
    std::vector<u8> file = Pattern(size, 3); // what the card should hold
    ASSERT_EQ(XSlotFileWrite(app, h, file.data(), 0, size), 0u);

    // The third range straddles piece boundaries: with w = 256 it runs from byte 255 to byte 512
    // and touches three pieces. The one at 0xFFFFFFFF catches a bounds check that adds in 32 bits,
    // since offset plus 2 would wrap to 1 and look valid.
    struct Range {
        u32 offset, length, rv;
    } ranges[] = {
        {0, size, 0},
        {0, 3 * w, 0},
        {w - 1, w + 2, 0},
        {size - 1, 1, 0},
        {size - 1, 2, kOutOfFile},
        {size, 1, kOutOfFile},
        {0xFFFFFFFFu, 2, kOutOfFile},
        {0, 0, kBadArg},
    };
    u8 seed = 9;
    for (const Range &r : ranges) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        // The extra byte keeps data() a real pointer when the length is 0, so that case is refused
        // for its length and not for a null buffer.
        std::vector<u8> got(r.length + 1, 0xEE);
        EXPECT_EQ(XSlotFileRead(app, h, got.data(), r.offset, r.length), r.rv);
        if (r.rv == 0) {
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.length, file.begin() + r.offset));
        }
        // A new seed for each range makes every write change the bytes it covers. The expected
        // copy is updated only for accepted writes, so a refused write that still reached the card
        // would show in the final comparison.
        const std::vector<u8> data = Pattern(r.length + 1, seed++);
        EXPECT_EQ(XSlotFileWrite(app, h, data.data(), r.offset, r.length), r.rv);
        if (r.rv == 0)
            std::copy(data.begin(), data.begin() + r.length, file.begin() + r.offset);
    }
    // The writes landed where they were asked to, and nowhere else.
    std::vector<u8> got(size);
    ASSERT_EQ(XSlotFileRead(app, h, got.data(), 0, size), 0u);
    EXPECT_EQ(got, file);
}

TEST_P(GmFilesSim, DataObjectsPublicAndPrivate)
{
    const u32 app = slot;
    u32 pub = 0, priv = 0;
    ASSERT_EQ(XSlotObjectCreate(app, 0, 40, &pub), 0u);
    ASSERT_EQ(XSlotObjectCreate(app, 0x8000, 40, &priv), 0u);
    // The upper half of a data object's id is 0 for a public object and 1 for a private one; the
    // lower half is its number, which must not be 0.
    EXPECT_EQ(pub & 0xFFFF0000u, 0x00000000u);
    EXPECT_EQ(priv & 0xFFFF0000u, 0x00010000u);
    EXPECT_NE(pub & 0xFFFFu, 0u);
    // The private one is a card file with the user's rights.
    char name[18];
    // The object's number becomes the last four hexadecimal digits of the file name: 5 letters, 8
    // zeros and 4 digits make 17 characters, and the NUL fills the array of 18.
    snprintf(name, sizeof name, "KOOBJ00000000%04X", priv & 0xFFFFu);
    FILEATTRIBUTE attr;
    ASSERT_EQ(CardInfo(name, &attr), 0u);
    EXPECT_EQ(attr.ReadRights, 0x11u);
    EXPECT_EQ(attr.WriteRights, 0x11u);

    const std::vector<u8> blob = Pattern(40, 1);
    ASSERT_EQ(XSlotObjectWrite(app, priv, blob.data(), 40), 0u);
    u32 len = 0;
    ASSERT_EQ(XSlotObjectRead(app, priv, nullptr, &len), 0u);
    EXPECT_EQ(len, 40u);
    std::vector<u8> got(40);
    // One byte less than the 40 stored must be refused, not answered with a shortened object.
    len = 39;
    EXPECT_EQ(XSlotObjectRead(app, priv, got.data(), &len), 0xE0600005u);
    len = 40;
    ASSERT_EQ(XSlotObjectRead(app, priv, got.data(), &len), 0u);
    EXPECT_EQ(got, blob);

    EXPECT_EQ(Objects(app, 1), std::vector<u32>{priv});
    EXPECT_EQ(Objects(app, 0), std::vector<u32>{pub});
    struct FilterCase {
        u32 type;
        std::vector<u32> kept;
    } filters[] = {{0x8000, {priv}}, {0, {pub}}, {4, {}}, {1, {}}};
    for (const FilterCase &f : filters) {
        SCOPED_TRACE(f.type);
        // The filter rewrites the array and the count in place, so both are set up afresh for each
        // type.
        u32 ids[2] = {pub, priv}, n = 2;
        ASSERT_EQ(XSlotObjectFilter(app, f.type, ids, &n), 0u);
        EXPECT_EQ(std::vector<u32>(ids, ids + n), f.kept);
    }
    u32 ids[1] = {pub}, n = 1;
    EXPECT_EQ(XSlotObjectFilter(app, 0x8001, ids, &n), kUnsupported);
    for (u32 bad : {5u, 0x8001u}) {
        u32 id = 0;
        EXPECT_EQ(XSlotObjectCreate(app, bad, 8, &id), kBadArg);
    }

    ASSERT_EQ(XSlotObjectDelete(app, priv), 0u);
    EXPECT_TRUE(Objects(app, 1).empty());
    // The card itself is asked again, to show that the delete removed the file and not just the
    // entry in the object list.
    EXPECT_NE(CardInfo(name, &attr), 0u);
}

// A card whose buffer holds more than one exchange with the key carries:
// files and data objects longer than one command still come back whole.
using GmWideBufferFilesSim = GmFilesSim;
// The alias gives the same fixture a second suite name, so the tests below run with the
// wide-buffer keys while those under GmFilesSim keep their own parameters.
INSTANTIATE_TEST_SUITE_P(Keys, GmWideBufferFilesSim, ::testing::ValuesIn(gmtest::WideBufferKinds()),
                         gmtest::KeyName);

TEST_P(GmWideBufferFilesSim, LongFilesAndDataObjectsComeBackWhole)
{
    const u32 app = slot;
    // The sizes below depend on this value: 4000 and 8192 both fit in one buffer, so splitting by
    // buffer size alone would not divide them.
    ASSERT_EQ(Piece(), 8192u);
    for (u32 size : {4000u, 8192u}) {
        SCOPED_TRACE(size);
        // A name of the longest length leaves the least room for data.
        std::string name = std::string(28, 'w') + std::to_string(size);
        // Both sizes have four digits, so the name already has 32 characters here; the resize
        // keeps that length if a size with another number of digits is added.
        name.resize(32, 'w');
        u32 h = 0;
        ASSERT_EQ(XSlotFileCreateViaNameEx(app, name.c_str(), size, 0xFF, 0xFF, &h), 0u);
        const std::vector<u8> file = Pattern(size, (u8)size);
        ASSERT_EQ(XSlotFileWrite(app, h, file.data(), 0, size), 0u);
        std::vector<u8> got(size);
        ASSERT_EQ(XSlotFileRead(app, h, got.data(), 0, size), 0u);
        EXPECT_EQ(got, file);
        // From an offset: every piece lands where asked.
        const u32 at = 100;
        const std::vector<u8> tail = Pattern(size - at, 0x5A);
        ASSERT_EQ(XSlotFileWrite(app, h, tail.data(), at, size - at), 0u);
        std::vector<u8> part(size - at);
        ASSERT_EQ(XSlotFileRead(app, h, part.data(), at, size - at), 0u);
        EXPECT_EQ(part, tail);
        // The write started at byte 100, so the first 100 bytes must still hold the earlier
        // pattern.
        ASSERT_EQ(XSlotFileRead(app, h, got.data(), 0, at), 0u);
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + at, got.begin()));
    }

    // A data object of 6,000 bytes, its file filled by the card's own write
    // command in small pieces, is read whole.
    const u32 size = 6000;
    u32 id = 0;
    ASSERT_EQ(XSlotObjectCreate(app, 0, size, &id), 0u);
    char name[18];
    snprintf(name, sizeof name, "KOOBJ00000000%04X", id & 0xFFFFu);
    const std::vector<u8> blob = Pattern(size, 0x33);
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                        BlkGMAppNodeTag *node = nullptr;
                        BlkGMAppShmTag *rec = nullptr;
                        KO_TRY(gmGetAppInfo(ctx, 0, &node, &rec));
                        const BlkGMFileNameTag ref{(const u8 *)name};
                        // Six commands of 1000 bytes at offsets 0 to 5000 fill the file. The
                        // minimum would shorten the last one if the size were not a multiple of
                        // 1000.
                        for (u32 at = 0; at < size; at += 1000)
                            KO_TRY(GMCosFileWrite(slot, rec->u4AppId, &ref, 17, at,
                                                  blob.data() + at,
                                                  (u16)std::min(1000u, size - at)));
                        return 0u;
                    }),
              0u);
    u32 len = size;
    std::vector<u8> got(size);
    ASSERT_EQ(XSlotObjectRead(app, id, got.data(), &len), 0u);
    EXPECT_EQ(len, size);
    EXPECT_EQ(got, blob);

    // Written through the model, longer than one command carries.
    const std::vector<u8> again = Pattern(size, 0x77);
    ASSERT_EQ(XSlotObjectWrite(app, id, again.data(), size), 0u);
    ASSERT_EQ(XSlotObjectRead(app, id, got.data(), &len), 0u);
    EXPECT_EQ(got, again);
}

TEST_P(GmFilesSim, KeyObjectsLiveInTheContainer)
{
    const u32 app = slot;
    ASSERT_EQ(Cos("cnt app=" + DefaultApp() + " name=c1 sign=sm2").substr(0, 2), "ok");
    u32 cnt = 0;
    ASSERT_EQ(InTxn(slot,
                    [&](const TokenOps &, BlkGMTokenCtxTag *ctx) -> u32 {
                        BlkGMAppNodeTag *node = nullptr;
                        BlkGMAppShmTag *rec = nullptr;
                        KO_TRY(gmGetAppInfo(ctx, 0, &node, &rec));
                        BlkGMCntNodeTag *cn = nullptr;
                        BlkGMCntShmTag *cr = nullptr;
                        KO_TRY(gmOpenCnt(ctx, rec, "c1", &cn, &cr));
                        // The container's id is taken from the opened node instead of being
                        // assumed, and the expected handles below are built from it.
                        cnt = cn->u4CntId;
                        return 0u;
                    }),
              0u);
    const u32 cntHandle = slot | cnt << 16;
    u32 pubId = 0, priId = 0, certId = 0;
    ASSERT_EQ(XSlotObjectGetKeyPairId(cntHandle, 2, &pubId, &priId, &certId), 0u);
    // The top digit tells certificate (1), public key (2) and private key (3) apart, the next part
    // holds the key spec, here 2, and the low bits the container. For container 1 the public key's
    // id is 0x20020001.
    EXPECT_EQ(pubId, 0x20020000u | cnt);
    EXPECT_EQ(priId, 0x30020000u | cnt);
    EXPECT_EQ(certId, 0x10020000u | cnt);
    EXPECT_EQ(XSlotObjectGetKeyPairId(cntHandle, 0, &pubId, nullptr, nullptr), 0u);
    EXPECT_EQ(XSlotObjectGetKeyPairId(cntHandle, 3, &pubId, nullptr, nullptr), kBadArg);

    // A starting value other than 0 proves that the call wrote the length. An empty key object
    // reads successfully with length 0 and is not reported as missing.
    u32 len = 99;
    ASSERT_EQ(XSlotObjectRead(app, 0x20020000u | cnt, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u); // none yet

    // For a key object the caller passes in the id that names the container and key, whereas the
    // data objects above start from 0 and receive theirs.
    u32 id = 0x20020000u | cnt;
    ASSERT_EQ(XSlotObjectCreate(app, 2, 24, &id), 0u);
    const std::vector<u8> blob = Pattern(24, 5);
    ASSERT_EQ(XSlotObjectWrite(app, id, blob.data(), 24), 0u);
    std::vector<u8> got(24);
    len = 24;
    ASSERT_EQ(XSlotObjectRead(app, id, got.data(), &len), 0u);
    EXPECT_EQ(got, blob);
    // A short buffer gives a different code here than for a data object, and the length is set to
    // the 24 bytes needed.
    len = 10;
    EXPECT_EQ(XSlotObjectRead(app, id, got.data(), &len), 0xE060300Cu);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(Objects(app, 0), std::vector<u32>{id});
    EXPECT_TRUE(Objects(app, 1).empty());

    u32 back = 0, spec = 0;
    ASSERT_EQ(XSlotObjectGetCntHandle(app, id, &back, &spec), 0u);
    EXPECT_EQ(back, cntHandle);
    EXPECT_EQ(spec, 2u);

    ASSERT_EQ(XSlotObjectDelete(app, id), 0u);
    EXPECT_TRUE(Objects(app, 0).empty());
    // After the delete the id still reads successfully as empty, the same state as before the
    // object was created.
    len = 99;
    ASSERT_EQ(XSlotObjectRead(app, id, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
}

TEST_P(GmFilesSim, ObjectHandlesRoundTrip)
{
    const u32 app = slot | 1u << 8;
    u32 handle = 0;
    ASSERT_EQ(XSlotObjectGetHandle(app, 0x80000001u, 0x1234u, &handle), 0u);
    // The handle combines the type's top bit, its low digit at bit 28, the application index at
    // bit 20 and the id: 0x80000000 + 0x10000000 + 0x00100000 + 0x1234.
    EXPECT_EQ(handle, 0x90101234u);
    u32 type = 0, id = 0, appBack = 0;
    ASSERT_EQ(XSlotObjectParseHandle(slot, handle, &type, &id, &appBack), 0u);
    EXPECT_EQ(type, 0x80000001u);
    // Parsing removes the type digit but leaves the application index in the id, so 0x1234 comes
    // back as 0x00101234.
    EXPECT_EQ(id, 0x00101234u);
    EXPECT_EQ(appBack, app);
    EXPECT_EQ(XSlotObjectGetHandle(app, 0, 0x1234u, &handle), kBadArg);

    // Without the top bit the type is the leading digit, and bit 16 adds 0x8000 for digits 0 and
    // 4: 0x40010005 gives 0x8004. For digit 2 that bit adds nothing. With the top bit set, the
    // leading digits 8, A and F are refused, while 9 was accepted above.
    struct ParseCase {
        u32 handle, rv, type;
    } cases[] = {
        {0x00010005u, 0, 0x8000},  {0x40010005u, 0, 0x8004},  {0x20010005u, 0, 2},
        {0x00000005u, 0, 0},       {0x70000001u, 0, 7},       {0x80000001u, kBadArg, 0},
        {0xA0000001u, kBadArg, 0}, {0xF0000001u, kBadArg, 0},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.handle);
        // Both outputs are reset to a value that no accepted case expects, so a result left over
        // from the previous handle cannot pass.
        type = 0xEE;
        id = 0xEE;
        EXPECT_EQ(XSlotObjectParseHandle(slot, c.handle, &type, &id, nullptr), c.rv);
        if (c.rv == 0) {
            EXPECT_EQ(type, c.type);
            // Unlike the handle with the top bit set, these give back the whole handle as the id,
            // type digit included.
            EXPECT_EQ(id, c.handle);
        }
    }
}

} // namespace
