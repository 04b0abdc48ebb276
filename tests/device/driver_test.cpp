// The driver over a scripted transport: start and stop, filters and token
// types, placement in the shared device table, hot plug, driver values, and
// the APDU road with retries and secure messaging.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drv_internal.h"
#include "ko/cipher.h"
#include "ko/ipc.h"
#include "ko/out_buffer.h"
#include "../../src/runtime/log/logger.h"
#include "../runtime/test_file_lock.h"

namespace {

using Bytes = std::vector<u8>;

// ---- A scripted bus of devices behind the transport operations ----

struct FakeDevice {
    std::string path;
    u32 id;
    u32 type;
    bool present = true;
};

// The driver receives this as an opaque connection handle. It stores an index into
// FakeBus::devices instead of a pointer because Plug appends to that vector, and growth would move
// the devices while a connection is still open.
struct FakeConn {
    size_t dev;
    u32 tokenType;
};

struct FakeBus {
    std::vector<FakeDevice> devices;
    // Scripted card: it gets the transport's cipher type and the raw APDU, fills in the answer and
    // returns the transfer result. Left empty, each transfer succeeds with no data.
    std::function<u32(u32 encType, const Bytes &apdu, Bytes &answer)> card;
    std::vector<std::pair<u32, Bytes>> sent; // encType, APDU
    int inits = 0, finals = 0, disconnects = 0;
    u32 initResult = 0;
};
// The transport operations are plain function pointers with no context argument, so they reach the
// current test's bus through this global. It has to be set before DrvInit and stay set until
// DrvFinal has returned.
FakeBus *g_bus;

u32 FInit()
{
    ++g_bus->inits;
    return g_bus->initResult;
}
u32 FFinal()
{
    ++g_bus->finals;
    return 0;
}
// Both transports share one device list, so the template parameter gives each operation table its
// own enumerator: FEnumerate<1> offers the type 1 devices, FEnumerate<2> those of type 2. A device
// with present false is left out, which is how a poll finds a key gone.
template <u32 Type>
u32 FEnumerate(PFN_DrvInsert insert)
{
    for (const FakeDevice &d : g_bus->devices)
        if (d.present && d.type == Type)
            insert(d.path.c_str(), nullptr, d.id, Type);
    return 0;
}
u32 FConnect(const char *path, u32 tokenType, void **conn)
{
    // Case is ignored here because the path may come from the shared table, where
    // RecordOfAnotherProcessIsReused stores it in upper case. A device that is not present cannot
    // be connected, even when its path matches.
    for (size_t i = 0; i < g_bus->devices.size(); ++i) {
        if (g_bus->devices[i].present && strcasecmp(g_bus->devices[i].path.c_str(), path) == 0) {
            *conn = new FakeConn{i, tokenType};
            return 0;
        }
    }
    return KO_R_DRV_BAD_ARG;
}
// Presence is read afresh from the bus, so a connection opened earlier reports its key gone as
// soon as a test clears the flag, with the handle itself still valid.
u32 FPresent(void *conn)
{
    return g_bus->devices[((FakeConn *)conn)->dev].present ? 0 : KO_R_DRV_NOT_CONNECTED;
}
// Frees the FakeConn that FConnect allocated, so the driver must call it exactly once for a
// connection. Tests read the counter to see when the driver really lets go of the handle.
u32 FDisconnect(void *conn)
{
    ++g_bus->disconnects;
    delete (FakeConn *)conn;
    return 0;
}
// On entry *respLen is the capacity of resp, on success the answer's length. An absent device
// fails before the command is recorded in sent. An answer beyond the capacity leaves both resp and
// *respLen untouched, while data that fits is delivered even when the card's result is an error.
u32 FTransmit(void *conn, u32 encType, const u8 *apdu, u32 len, u8 *resp, u32 *respLen)
{
    if (!g_bus->devices[((FakeConn *)conn)->dev].present)
        return KO_R_DRV_FEATURE_XFER;
    Bytes a(apdu, apdu + len), answer;
    g_bus->sent.push_back({encType, a});
    u32 r = g_bus->card ? g_bus->card(encType, a, answer) : 0;
    if (answer.size() > *respLen)
        return KO_R_BUFFER_TOO_SMALL;
    // An empty vector may hand out a null data pointer, and memcpy must not be given one even for
    // zero bytes.
    if (!answer.empty())
        memcpy(resp, answer.data(), answer.size());
    *respLen = (u32)answer.size();
    return r;
}
u32 FPowerOn(void *, u8 *atr, u32 *atrLen)
{
    static const u8 kAtr[] = {0x3B, 0x02, 0x14, 0x50};
    return ko::OutBuffer(atr, atrLen).Give(kAtr, sizeof kAtr);
}

const BlkDrvTypeOpsTag kHidOps = {FInit,    FFinal,      FEnumerate<1>, FConnect,
                                  FPresent, FDisconnect, FTransmit,     FPowerOn};
const BlkDrvTypeOpsTag kCcidOps = {FInit,    FFinal,      FEnumerate<2>, FConnect,
                                   FPresent, FDisconnect, FTransmit,     FPowerOn};

// Value-initialisation zeroes the count and the unused entries before the ids are appended. An
// empty list therefore keeps count 0, which the Filters test uses as an include list that admits
// nothing. Callers keep the list within the size of m_u4Ids.
BlkDrvIdListTag List(std::initializer_list<u32> ids)
{
    BlkDrvIdListTag l{};
    for (u32 id : ids)
        l.m_u4Ids[l.m_u4Count++] = id;
    return l;
}

// Builds a device path that is unique for each n and carries the interface class of the type.
// Path(33) contains Address_21 and Clase=03, since n is printed in hexadecimal; Path(2, 2)
// contains Address_02 and Clase=0B.
std::string Path(u32 n, u32 type = 1)
{
    char b[128];
    snprintf(b, sizeof b, "USB#Vid_2f3c&Pid_c025_BusNum_01_Address_%02x_Clase=%02X,Interface=00", n,
             type == 1 ? 3 : 0x0B);
    return b;
}

class Driver : public ::testing::Test {
protected:
    FakeBus bus;
    BlkDrvInitParamTag param{};
    // Set only after DrvInit succeeded through Start. Tests that expect DrvInit to fail call it
    // directly, so TearDown does not stop a driver that never ran.
    bool started = false;

    void SetUp() override
    {
        g_bus = &bus;
        drv::SetTypeOpsOverride(1, &kHidOps);
        drv::SetTypeOpsOverride(2, &kCcidOps);
        // A device space of its own for every test process.
        param.m_u4ProductId = 0x7E000000u | (u32)getpid();
        // Bits 0 and 1 select device types 1 and 2, the two that have scripted operations.
        // DeviceTypeWithoutTransportFailsTheStart adds bit 2 to ask for a type with none.
        param.m_u4TypeMask = 0x3;
        // The id with all bits set matches every device. An empty include list would refuse them
        // all, so both lists need this entry before any key can be placed.
        param.m_hidInclude = List({0xFFFFFFFFu});
        param.m_ccidInclude = List({0xFFFFFFFFu});
    }
    // The order matters: DrvFinal may still call the scripted operations, and these dereference
    // g_bus. The overrides and the global are therefore cleared only after the driver has stopped.
    void TearDown() override
    {
        if (started)
            DrvFinal();
        drv::SetTypeOpsOverride(1, nullptr);
        drv::SetTypeOpsOverride(2, nullptr);
        g_bus = nullptr;
    }
    // A failed ASSERT returns from this helper only, not from the test that called it, and then
    // leaves started false.
    void Start()
    {
        ASSERT_EQ(0u, DrvInit(&param));
        started = true;
    }
    // Changes only the bus. The driver learns of the key by enumeration, and the slot it was given
    // shows up in the result of a later Poll.
    void Plug(u32 n, u32 id = 0x2F3CC025u, u32 type = 1)
    {
        bus.devices.push_back({Path(n, type), id, type});
    }
    struct Events {
        std::vector<u32> removed, inserted;
    };
    // Both counts go in as array capacities and come back as the number of entries filled. The
    // arrays hold 32 because there are 32 slots, so one poll can report all of them. The values
    // are slot numbers starting at 1.
    Events Poll()
    {
        Events e;
        u32 rem[32], ins[32], nr = 32, ni = 32;
        EXPECT_EQ(0u, DrvPollSlotEvent(rem, &nr, ins, &ni));
        e.removed.assign(rem, rem + nr);
        e.inserted.assign(ins, ins + ni);
        return e;
    }
    // Slots count from 1 and table records from 0, so slot 7 is record 6. The pointer leads into
    // the shared table itself: what a test writes through it is what the driver finds at its next
    // poll, as if another process had written it.
    BlkDrvDevInfoTag *Record(u32 slot) { return DrvGetDevInfo(slot - 1); }
};

// ---- Pure rules ----

TEST(DrvRules, TokenTypes)
{
    // The vendor half counts as well as the product half: 2101 under vendor 2F3C is type 2, but
    // under 1234 it is type 1. An id of 0 has a type of its own, 6.
    const struct {
        u32 id, type;
    } cases[] = {
        {0x2F3C2101, 2}, {0x2F3CC101, 2}, {0x2F3CFD01, 2}, {0x2F3C3125, 2}, {0x2F3C5100, 2},
        {0x2F3C6100, 2}, {0x2F3CB006, 2}, {0x2F3C2025, 1}, {0x2F3CC025, 1}, {0x2F3C8025, 1},
        {0x12342101, 1}, {0x2F3CB00A, 5}, {0x2F3CB00B, 5}, {0, 6},          {0x1234ABCD, 4},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.type, DrvTokenTypeFromId(c.id)) << std::hex << c.id;
}

TEST(DrvRules, ParseVidPid)
{
    u32 id = 0;
    EXPECT_EQ(0u, DrvParseVidPid("USB#Vid_2f3c&Pid_C025_BusNum_01", &id));
    EXPECT_EQ(0x2F3CC025u, id);
    // The id is written even though the call fails, so a caller has to look at the result and not
    // at whether id changed. Here only the vendor was found and id becomes 0x2F3C, without the
    // shift into the upper half.
    EXPECT_EQ(0xFFFFFFFFu, DrvParseVidPid("USB#VID_2F3C only", &id));
    EXPECT_EQ(0x2F3Cu, id) << "the vendor alone when the product is missing";
    EXPECT_EQ(0xFFFFFFFFu, DrvParseVidPid("nothing here", &id));
}

TEST(DrvRules, SleepResumeWithTheConstantWakeCounter)
{
    u64 v = 0;
    EXPECT_EQ(0u, OsCheckSleepResume(&v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(0u, OsCheckSleepResume(&v));
    // Any earlier value is replaced by the counter's constant 1. Going from 7 to 1 is a change of
    // the stored value, yet it still must not count as a resume.
    v = 7;
    EXPECT_EQ(0u, OsCheckSleepResume(&v)) << "a constant counter never reports a resume";
    EXPECT_EQ(1u, v);
}

TEST(DrvRules, PaddingCheck)
{
    // A valid block is 00 01, at least eight bytes FF, a 00 separator, then the data. With the
    // separator at index 20 the result is 21, the offset of the first data byte; 0 means the
    // padding was refused.
    Bytes b(128, 0xFF);
    b[0] = 0;
    b[1] = 1;
    b[20] = 0;
    EXPECT_EQ(21, SmCheckPkcs1Padding(b.data(), 128));
    // The separator is now found at index 5, which leaves only the three FF bytes at indices 2 to
    // 4.
    b[5] = 0;
    EXPECT_EQ(0, SmCheckPkcs1Padding(b.data(), 128)) << "fewer than 8 bytes FF";
    // The byte is restored so that the length 100 is the sole reason for the next refusal, and
    // after it the block type 2 in b[1].
    b[5] = 0xFF;
    EXPECT_EQ(0, SmCheckPkcs1Padding(b.data(), 100)) << "only 128 and 256";
    b[1] = 2;
    EXPECT_EQ(0, SmCheckPkcs1Padding(b.data(), 128));
    Bytes all(256, 0xFF);
    all[0] = 0;
    all[1] = 1;
    EXPECT_EQ(0, SmCheckPkcs1Padding(all.data(), 256)) << "no separator";
}

// ---- Start, stop, filters ----

TEST_F(Driver, SecondStartDoesNothing)
{
    // Two transports are selected, so a single start makes two FInit calls. The second DrvInit
    // reports success but leaves the count at 2, which shows that it did not start the transports
    // again.
    Start();
    EXPECT_EQ(0u, DrvInit(&param));
    EXPECT_EQ(2, bus.inits);
}

TEST_F(Driver, DeviceTypeWithoutTransportFailsTheStart)
{
    param.m_u4TypeMask = 0x7;
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvInit(&param));
    EXPECT_EQ(2, bus.inits) << "HID and CCID were started first";
    EXPECT_EQ(2, bus.finals) << "and stopped again";
    u32 list[32], n;
    EXPECT_EQ(KO_R_DRV_NOT_STARTED, DrvGetSlotList(0, list, &n));
}

TEST_F(Driver, Filters)
{
    param.m_hidInclude = List({0xFFFFFFFFu});
    // FFFF in the product half stands for any product of that vendor. 0x2F3CC025 is thus refused
    // although the include list admits everything, so exclusion wins, while 0x1234C025 passes.
    param.m_hidExclude = List({0x2F3CFFFFu});
    param.m_ccidInclude = List({});
    Start();
    EXPECT_EQ(KO_R_DRV_FILTERED, DrvFilterDevice("p", 0x2F3CC025u, 1));
    EXPECT_EQ(0u, DrvFilterDevice("p", 0x1234C025u, 1));
    EXPECT_EQ(KO_R_DRV_FILTERED, DrvFilterDevice("p", 0x1234C025u, 2)) << "empty include list";
    // Types other than 1 and 2 get different answers for the same id: 0x55550001 passes as type
    // 0x100 and is refused as 0x80. 0x1234ABCD passes as 0x80 but not as 0x8.
    EXPECT_EQ(0u, DrvFilterDevice("p", 0x55550001u, 0x100));
    EXPECT_EQ(KO_R_DRV_FILTERED, DrvFilterDevice("p", 0x55550001u, 0x80));
    EXPECT_EQ(0u, DrvFilterDevice("p", 0x1234ABCDu, 0x80));
    EXPECT_EQ(KO_R_DRV_FILTERED, DrvFilterDevice("p", 0x1234ABCDu, 0x8));
}

TEST_F(Driver, BadSlotNumbers)
{
    Start();
    BlkDrvSlotTag *s;
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvGetSlot(0, &s, nullptr));
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvGetSlot(33, &s, nullptr));
    // Slot 32 is the last valid number and resolves even with no key in it. DrvGetSlot checks only
    // the range, so callers must test for a connection separately.
    EXPECT_EQ(0u, DrvGetSlot(32, &s, nullptr));
    u32 status = 0;
    // Unlike DrvGetSlot, the status query treats a number out of range as an empty slot and
    // succeeds. Only a missing output pointer is an error.
    EXPECT_EQ(0u, DrvGetSlotStatus(40, &status));
    EXPECT_EQ(KO_DRV_SLOT_ABSENT, status);
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGetSlotStatus(1, nullptr));
}

// ---- Placement and hot plug ----

TEST_F(Driver, KeysArePlacedAndReportedOnce)
{
    Plug(1);
    Plug(2, 0x2F3C8025u, 2);
    Start();
    Events e = Poll();
    EXPECT_EQ((std::vector<u32>{1, 2}), e.inserted);
    EXPECT_TRUE(Poll().inserted.empty()) << "reported once";
    EXPECT_EQ(KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT, Record(1)->m_u4Flags);
    EXPECT_EQ(2u, Record(2)->m_u4DevType);
    EXPECT_STREQ(Path(2, 2).c_str(), Record(2)->m_szPath);

    // The list must always have room for 32 entries, because n is not taken as a capacity: the
    // second call below enters with n = 2 and still fills list[31]. The first argument 1 limits
    // the list to slots with a key, 0 gives every slot.
    u32 list[32], n = 0;
    ASSERT_EQ(0u, DrvGetSlotList(1, list, &n));
    EXPECT_EQ(2u, n);
    ASSERT_EQ(0u, DrvGetSlotList(0, list, &n));
    EXPECT_EQ(32u, n);
    EXPECT_EQ(32u, list[31]);

    u32 status = 0;
    bus.devices[0].present = false;
    // The status asks the transport whether the key is there, so it is right at once. The table
    // record keeps its flags until the next poll frees it and reports the removal.
    ASSERT_EQ(0u, DrvGetSlotStatus(1, &status));
    EXPECT_EQ(KO_DRV_SLOT_ABSENT, status) << "before the poll notices";
    e = Poll();
    EXPECT_EQ(std::vector<u32>{1}, e.removed);
    EXPECT_TRUE(Poll().removed.empty());
    EXPECT_EQ(0u, Record(1)->m_u4Flags & KO_DRV_FLAG_IN_USE);
    ASSERT_EQ(0u, DrvGetSlotStatus(2, &status));
    EXPECT_EQ(KO_DRV_SLOT_PRESENT, status);
}

TEST_F(Driver, ThirtyThirdKeyIsNotPlaced)
{
    for (u32 i = 1; i <= 33; ++i)
        Plug(i);
    Start();
    Events e = Poll();
    EXPECT_EQ(32u, e.inserted.size());
    for (u32 i = 0; i < 32; ++i)
        EXPECT_STREQ(Path(i + 1).c_str(), Record(i + 1)->m_szPath);
    // Index 4 is key 5, which sits in slot 5. The single poll that follows has to free stale
    // records before it places new keys; in the opposite order key 33 would find the table still
    // full and wait for another poll.
    bus.devices[4].present = false;
    e = Poll();
    EXPECT_EQ(std::vector<u32>{5}, e.removed);
    EXPECT_EQ(std::vector<u32>{5}, e.inserted) << "the freed record takes the waiting key";
    EXPECT_STREQ(Path(33).c_str(), Record(5)->m_szPath);
}

TEST_F(Driver, RecordOfAnotherProcessIsReused)
{
    Start();
    // Another process placed this key in record 7.
    BlkDrvDevInfoTag *rec = Record(7);
    strcpy(rec->m_szPath, Path(9).c_str());
    rec->m_u4DevType = 1;
    rec->m_u4Id = 0x2F3CC025u;
    rec->m_u4Flags = KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT;
    // The path is compared without regard to case.
    for (char *p = rec->m_szPath; *p; ++p)
        *p = (char)toupper(*p);
    Plug(9);
    // Records 1 to 6 are free, yet the key lands in 7. The search for a record with the same path
    // must come before the search for a free one, or two processes would know one key under
    // different slot numbers.
    EXPECT_EQ(std::vector<u32>{7}, Poll().inserted);
}

TEST_F(Driver, TableLeftByAnEndedProcessStillAdmitsKeys)
{
    Start();
    // Every record in use for keys that are gone, no process connected.
    for (u32 i = 1; i <= 32; ++i) {
        BlkDrvDevInfoTag *rec = Record(i);
        // These paths carry addresses 0x65 to 0x84, so none equals that of the key plugged below.
        // The key can therefore only be placed once a stale record is freed, not by matching a
        // path.
        snprintf(rec->m_szPath, sizeof rec->m_szPath, "%s", Path(100 + i).c_str());
        rec->m_u4DevType = 1;
        rec->m_u4Id = 0x2F3CC025u;
        rec->m_u4Flags = KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT;
    }
    Plug(1);
    // One poll clears the stale records and then places the key in the first one freed. Record 2
    // with flags 0 shows that the others were cleared too, not just the one needed.
    EXPECT_EQ(std::vector<u32>{1}, Poll().inserted);
    EXPECT_EQ(0u, Record(2)->m_u4Flags);
}

// A process whose USB layer has not yet seen a new key may free its record
// as stale; the next poll of a process connected to the key takes it back,
// so that no other key is placed in the slot meanwhile.
TEST_F(Driver, RecordFreedByAProcessNotYetSeeingTheKeyIsTakenBack)
{
    Plug(1);
    Start();
    ASSERT_EQ(std::vector<u32>{1}, Poll().inserted);
    // Plays the part of the other process. The driver's own connection to the key is untouched, so
    // the next poll should restore the flags without reporting an insertion.
    Record(1)->m_u4Flags = 0;
    EXPECT_TRUE(Poll().inserted.empty()) << "still the same connection";
    EXPECT_EQ(KO_DRV_FLAG_IN_USE | KO_DRV_FLAG_PRESENT, Record(1)->m_u4Flags);
    Plug(2);
    // Slot 2 proves that record 1 was claimed again: had it stayed free, key 2 would have been
    // placed there and two keys would share one slot number.
    EXPECT_EQ(std::vector<u32>{2}, Poll().inserted);
}

TEST_F(Driver, ExplicitDisconnect)
{
    Plug(1);
    Start();
    Poll();
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvDisconnect(2));
    // The table lock was released on that path: another thread can take it.
    std::thread([&] {
        EXPECT_EQ(0u, KoShareMemLockTimeout(drv::g.table, 0));
        KoShareMemUnlock(drv::g.table);
    }).join();
    EXPECT_EQ(0u, DrvDisconnect(1));
    EXPECT_EQ(1, bus.disconnects);
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvDisconnect(1));
    // The key is still there, so its record stays for other processes and
    // the next poll connects the same slot again.
    EXPECT_TRUE(Record(1)->m_u4Flags & KO_DRV_FLAG_IN_USE);
    // An insertion is reported for each new connection, not for each new record. The key never
    // left the bus, but the slot had to be connected again.
    EXPECT_EQ(std::vector<u32>{1}, Poll().inserted);
}

TEST_F(Driver, AnswerToReset)
{
    Plug(1);
    Start();
    Poll();
    u8 atr[32];
    u32 len = sizeof atr;
    ASSERT_EQ(0u, DrvGetAtr(1, atr, &len));
    EXPECT_EQ(4u, len);
    // The length is a capacity on entry and the real size on return. Two bytes cannot hold the
    // four-byte answer, so the call must fail instead of cutting it.
    len = 2;
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL, DrvGetAtr(1, atr, &len));
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvGetAtr(3, atr, &len));
}

// ---- Driver values ----

TEST_F(Driver, BlobsAndTags)
{
    Plug(1);
    Start();
    Poll();
    void *p = nullptr;
    u32 size = 0;
    // A null pointer with a non-zero size creates a zero-filled blob of that size. A null pointer
    // with size 0, used further down, deletes the blob.
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_TOKEN_CFG, nullptr, 312));
    // For a blob tag DrvGet hands out the address of the driver's own storage, not a copy, as
    // TokenGetCfg returning the same pointer shows. A caller must not free it or keep it across a
    // deletion.
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_TOKEN_CFG, &p, &size));
    EXPECT_EQ(312u, size);
    EXPECT_EQ(Bytes(312, 0), Bytes((u8 *)p, (u8 *)p + 312)) << "zero-filled";
    BlkTokenCfgTag *cfg = nullptr;
    ASSERT_EQ(0u, TokenGetCfg(1, &cfg));
    EXPECT_EQ(p, cfg);

    // The 50-byte write overlays the start of the 112-byte blob: bytes 0 to 49 become 0x22, bytes
    // 50 to 111 keep 0x11. The checks at indices 49 and 50 sit on either side of that boundary.
    Bytes info(112, 0x11), part(50, 0x22);
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_CARD_INFO, info.data(), 112));
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_CARD_INFO, part.data(), 50));
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_CARD_INFO, &p, &size));
    EXPECT_EQ(112u, size) << "a smaller write keeps the size";
    EXPECT_EQ(0x22, ((u8 *)p)[49]);
    EXPECT_EQ(0x11, ((u8 *)p)[50]);
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_CARD_INFO, nullptr, 0));
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGet(1, DRV_TAG_CARD_INFO, &p, &size));
    EXPECT_EQ(0u, size);

    u32 v = 0;
    // Values of fixed size are copied into the caller's variable, and size says how much room
    // there is. The failed DrvGet above set it to 0, so it has to be raised again first.
    size = 4;
    // The switch is written under one tag and read back under another: it sets or clears the
    // envelope bit in the device flags. Reading DRV_TAG_EXT_APDU itself is refused below, as is
    // writing the device path.
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_EXT_APDU, &v, 4));
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_DEV_FLAGS, &v, &size));
    EXPECT_EQ(0u, v & KO_DRV_FLAG_ENVELOPE);
    v = 1;
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_EXT_APDU, &v, 4));
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_DEV_FLAGS, &v, &size));
    EXPECT_EQ(KO_DRV_FLAG_ENVELOPE, v & KO_DRV_FLAG_ENVELOPE);
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_VID_PID, &v, &size));
    EXPECT_EQ(0x2F3CC025u, v);
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_TOKEN_TYPE, &v, &size));
    EXPECT_EQ(1u, v);

    char path[16];
    // A path too long for the buffer is shortened, not refused: 15 characters plus the terminator
    // fill the 16 bytes, and the returned size counts the terminator.
    size = sizeof path;
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_DEV_PATH, path, &size));
    EXPECT_EQ(15u, strlen(path)) << "cut and terminated";
    EXPECT_EQ(16u, size);

    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGet(1, DRV_TAG_EXT_APDU, &v, &size));
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvSet(1, DRV_TAG_DEV_PATH, "x", 1));
    // With the same bad slot and tag the two calls disagree: DrvGet answers with a bad argument,
    // DrvSet with a bad slot. Callers that tell the codes apart depend on this.
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGet(40, 300, &v, &size));
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvSet(40, 300, &v, 4));
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvGet(1, 8, &v, &size));
}

TEST_F(Driver, BlobsOutliveADisconnect)
{
    Plug(1);
    Start();
    Poll();
    // Four bytes include the terminator, so the stored blob can be compared as a string later. The
    // blob belongs to the slot and not to the connection, hence it is still there once the key has
    // been reconnected to slot 1.
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_SLOT_RECORD, "abc", 4));
    bus.devices[0].present = false;
    Poll();
    bus.devices[0].present = true;
    Poll();
    void *p;
    u32 size;
    ASSERT_EQ(0u, DrvGet(1, DRV_TAG_SLOT_RECORD, &p, &size));
    EXPECT_STREQ("abc", (const char *)p);
}

TEST_F(Driver, LockIsRecursiveAndTimesOut)
{
    Plug(1);
    Start();
    Poll();
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvLock(0, 0));
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvLock(2, 0));
    ASSERT_EQ(0u, DrvLock(1, KO_WAIT_INFINITE));
    // The second lock by the same thread succeeds at once and has to be matched by a second
    // unlock. Contention can only be tested from another thread, where a timeout of 0 means try
    // without waiting.
    ASSERT_EQ(0u, DrvLock(1, 0));
    std::thread([] { EXPECT_EQ(KO_R_TIMEOUT, DrvLock(1, 0)); }).join();
    EXPECT_EQ(0u, DrvUnlock(1));
    EXPECT_EQ(0u, DrvUnlock(1));
    std::thread([] {
        EXPECT_EQ(0u, DrvLock(1, 0));
        EXPECT_EQ(0u, DrvUnlock(1));
    }).join();
}

TEST_F(Driver, SlotMutexOfAnotherHandleIsTheSlotsTransactionLock)
{
    void *mutex = nullptr;
    EXPECT_EQ(KO_R_DRV_NOT_STARTED, DrvCreateSlotMutex(1, &mutex));
    Plug(1);
    Start();
    Poll();
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvCreateSlotMutex(0, &mutex));
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvCreateSlotMutex(33, &mutex));
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvCreateSlotMutex(1, nullptr));
    // None of the failed calls above wrote to the output, so a caller that starts with null never
    // holds a half-made handle.
    EXPECT_EQ(nullptr, mutex);

    // A transaction of the slot keeps the handle's holder out, and the other
    // way round.
    ASSERT_EQ(0u, DrvLock(1, 0));
    std::thread([] {
        void *m = nullptr;
        ASSERT_EQ(0u, DrvCreateSlotMutex(1, &m));
        EXPECT_EQ(KO_R_TIMEOUT, KoMutexWait(m, 0));
        EXPECT_EQ(0u, KoMutexDestroy(m));
    }).join();
    EXPECT_EQ(0u, DrvUnlock(1));
    ASSERT_EQ(0u, DrvCreateSlotMutex(1, &mutex));
    ASSERT_EQ(0u, KoMutexWait(mutex, 0));
    std::thread([] { EXPECT_EQ(KO_R_TIMEOUT, DrvLock(1, 0)); }).join();
    EXPECT_EQ(0u, KoMutexRelease(mutex));
    EXPECT_EQ(0u, KoMutexDestroy(mutex));

    // A slot number no connection of this process uses has its mutex too
    // (the one its transactions take in a process that holds its key).
    void *first = nullptr, *second = nullptr;
    // Two separate handles for one slot number must lead to the same mutex: while this thread
    // holds it through first, the other thread times out on second.
    ASSERT_EQ(0u, DrvCreateSlotMutex(32, &first));
    ASSERT_EQ(0u, DrvCreateSlotMutex(32, &second));
    ASSERT_EQ(0u, KoMutexWait(first, 0));
    std::thread([&] { EXPECT_EQ(KO_R_TIMEOUT, KoMutexWait(second, 0)); }).join();
    EXPECT_EQ(0u, KoMutexRelease(first));
    EXPECT_EQ(0u, KoMutexDestroy(first));
    EXPECT_EQ(0u, KoMutexDestroy(second));
    // Destroying the extra handles gives up only those handles. The slot's own lock must go on
    // working afterwards.
    EXPECT_EQ(0u, DrvLock(1, 0));
    EXPECT_EQ(0u, DrvUnlock(1));
}

// ---- The APDU road ----

class Apdu : public Driver {
protected:
    // Leaves one key connected in slot 1, which Send addresses. The scripted card is still unset
    // here, so each test installs its own before sending.
    void SetUp() override
    {
        Driver::SetUp();
        Plug(1);
        Start();
        Poll();
    }
    u32 Send(u32 encType, const Bytes &apdu, Bytes *out = nullptr, u32 cap = 512)
    {
        Bytes buf(cap);
        u32 len = cap;
        u32 r = DrvSendApdu(1, encType, apdu.data(), (u32)apdu.size(), buf.data(), &len);
        // When the buffer is too small the returned length is the size needed, for instance 100
        // for a capacity of 10. Limiting it to cap keeps the copy inside buf in that case.
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min(len, cap));
        return r;
    }
};

// A card with a secure-messaging session already agreed: it deciphers the
// protected command, keeps it, and answers q || data || SW || padding.
struct SmCard {
    u32 sid = 0x01020304;
    u8 key[16];
    // The algorithm and the block size belong together and must be changed together: 0x400 with 16
    // for SM4, 2 with 8 for 3DES. Answer pads by block but enciphers by alg, so a mismatch would
    // give it a length the cipher cannot take.
    u32 alg = 0x400, block = 16;
    Bytes lastCommand, lastPlain;
    Bytes data = {0xD1, 0xD2, 0xD3};
    u16 sw = 0x9000;

    SmCard()
    {
        // Any fixed pattern with differing bytes would do. It must not be all zero, or
        // SessionWiped could not tell an installed key from an erased one.
        for (int i = 0; i < 16; ++i)
            key[i] = (u8)(i * 17 + 3);
    }
    // Puts the slot into the state that a finished negotiation would leave, so that tests can send
    // protected commands without one. The session is marked valid last, once the id, key and
    // algorithm are in place.
    void Install(BlkDrvSlotTag *s)
    {
        s->m_sm.m_u4SessionId = sid;
        memcpy(s->m_sm.m_u1SessionKey, key, 16);
        s->m_sm.m_u4SessionAlg = alg;
        drv::SmSetValid(s);
    }
    u32 Answer(const Bytes &cmd, Bytes &ans)
    {
        lastCommand = cmd;
        // A zero fifth byte marks the extended form, whose length follows in two bytes, high byte
        // first. That gives a header of 7 bytes instead of 5: 00 01 10 means a body of 272 bytes.
        u32 head = cmd[4] ? 5 : 7;
        u32 body = cmd[4] ? cmd[4] : ((u32)cmd[5] << 8 | cmd[6]);
        EXPECT_EQ(cmd.size(), head + body);
        // The first 8 bytes of the body are sent in clear, the padding count and the session id.
        // Only what follows them is ciphertext, so a body of 24 bytes holds one SM4 block.
        Bytes plain(body - 8);
        u32 n = (u32)plain.size();
        EXPECT_EQ(0u, KoSymmDecEcb(alg, key, cmd.data() + head + 8, n, plain.data(), &n));
        lastPlain = plain;
        Bytes out = {0};
        out.insert(out.end(), data.begin(), data.end());
        out.push_back((u8)(sw >> 8));
        out.push_back((u8)sw);
        // The outer remainder turns a full block of padding into none. With three data bytes the
        // answer is 1 + 3 + 2 = 6 bytes long, so q is 10 for SM4 and 2 for 3DES. The first byte
        // was reserved as 0 and receives q now.
        u8 q = (u8)((block - out.size() % block) % block);
        out[0] = q;
        out.resize(out.size() + q, 0xAA);
        ans.resize(out.size());
        n = (u32)out.size();
        EXPECT_EQ(0u, KoSymmEncEcb(alg, key, out.data(), n, ans.data(), &n));
        return 0;
    }
};

// Clearing the valid mark is not enough: the id and all 16 key bytes must be zero too, so that no
// key material stays in the slot's memory.
bool SessionWiped(const BlkDrvSlotTag *s)
{
    static const u8 kZero[16] = {};
    return !drv::SmIsValid(s) && s->m_sm.m_u4SessionId == 0 &&
           memcmp(s->m_sm.m_u1SessionKey, kZero, 16) == 0;
}

TEST_F(Apdu, PlainCommandAndStatusWords)
{
    bus.card = [](u32, const Bytes &, Bytes &ans) {
        // The result joins a fixed upper half with the status word: 6A82 becomes 0xE0616A82. A
        // failing status must not make the driver drop the two data bytes that came with it.
        ans = {0xCA, 0xFE};
        return 0xE0616A82u;
    };
    Bytes out;
    EXPECT_EQ(0xE0616A82u, Send(0, {0x00, 0xA4, 0x00, 0x00}, &out));
    EXPECT_EQ((Bytes{0xCA, 0xFE}), out) << "data with a failing status word";
}

TEST_F(Apdu, ArgumentsAndSlots)
{
    EXPECT_EQ(KO_R_DRV_BAD_ARG, Send(5, {0, 0xA4, 0, 0}));
    Bytes apdu = {0, 0xA4, 0, 0};
    u32 len = 0;
    EXPECT_EQ(KO_R_DRV_BAD_SLOT, DrvSendApdu(0, 0, apdu.data(), 4, nullptr, &len));
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, DrvSendApdu(2, 0, apdu.data(), 4, nullptr, &len));
    u8 buf[4];
    EXPECT_EQ(KO_R_DRV_BAD_ARG, DrvSendApdu(1, 0, apdu.data(), 4, buf, nullptr))
        << "a buffer without its capacity";
    bus.devices[0].present = false;
    Poll();
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, Send(0, apdu)) << "a removed key";
}

TEST_F(Apdu, LostSessionIsRetriedOnce)
{
    int calls = 0;
    bus.card = [&](u32, const Bytes &, Bytes &) {
        ++calls;
        return calls == 1 ? KO_R_CARD_SESSION_LOST : 0u;
    };
    // The command is sent a second time even though no secure session was installed. The second
    // attempt succeeds, and the caller never sees the first error.
    EXPECT_EQ(0u, Send(0, {0x80, 0x10, 0, 0}));
    EXPECT_EQ(2, calls);
    calls = 0;
    bus.card = [&](u32, const Bytes &, Bytes &) {
        ++calls;
        return KO_R_CARD_SESSION_LOST;
    };
    // A session is installed for the second round so that there is something to wipe. Here the
    // card fails on every call, which shows that the retry is bounded.
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    SmCard card;
    card.Install(s);
    EXPECT_EQ(KO_R_CARD_SESSION_LOST, Send(0, {0x80, 0x10, 0, 0}));
    EXPECT_EQ(2, calls) << "only one retry";
    EXPECT_TRUE(SessionWiped(s)) << "the lost session's key is wiped";

    calls = 0;
    bus.card = [&](u32, const Bytes &, Bytes &) {
        ++calls;
        return KO_R_CARD_SM_REFUSED;
    };
    Bytes wait = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0, 0};
    EXPECT_EQ(KO_R_CARD_SM_REFUSED, Send(0, wait));
    EXPECT_EQ(1, calls) << "the wait pseudo-command is not retried";
}

TEST_F(Apdu, DeviceLostClearsThePresentBit)
{
    bus.card = [](u32, const Bytes &, Bytes &) { return KO_R_CARD_DEVICE_LOST; };
    EXPECT_EQ(KO_R_CARD_DEVICE_LOST, Send(0, {0x80, 0x10, 0, 0}));
    // Only the present bit goes. The record stays in use until a poll confirms the removal, so no
    // other key can take the slot in between.
    EXPECT_EQ(KO_DRV_FLAG_IN_USE, Record(1)->m_u4Flags);
}

TEST_F(Apdu, AnswerLargerThanTheBuffer)
{
    bus.card = [](u32, const Bytes &, Bytes &ans) {
        ans.assign(100, 0x42);
        return 0u;
    };
    // The buffer is larger than the capacity passed in, so that a write beyond the 10 bytes would
    // show up at buf[10] instead of damaging other memory.
    Bytes buf(64, 0);
    u32 len = 10;
    EXPECT_EQ(KO_R_BUFFER_TOO_SMALL,
              DrvSendApdu(1, 0, Bytes{0, 0xB0, 0, 0}.data(), 4, buf.data(), &len));
    EXPECT_EQ(100u, len);
    EXPECT_EQ(0, buf[10]);
    // A null buffer with length 0 asks for the size and counts as success. The command still goes
    // to the card, since only its answer tells the length, so such a query repeats whatever the
    // command does.
    len = 0;
    EXPECT_EQ(0u, DrvSendApdu(1, 0, Bytes{0, 0xB0, 0, 0}.data(), 4, nullptr, &len));
    EXPECT_EQ(100u, len);
}

TEST_F(Apdu, ProtectedCommandLayoutSm4)
{
    SmCard card;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    bus.card = [&](u32, const Bytes &a, Bytes &ans) { return card.Answer(a, ans); };
    Bytes apdu = {0x80, 0x22, 0x00, 0x01, 0x00};
    Bytes out;
    ASSERT_EQ(0u, Send(4, apdu, &out));
    const Bytes &c = card.lastCommand;
    // Five header bytes, 8 clear bytes and one SM4 block make 29. The length byte is 0x18 = 8 +
    // 16, and the 0B after it counts the padding: 16 minus the 5 command bytes.
    ASSERT_EQ(5u + 8u + 16u, c.size());
    EXPECT_EQ((Bytes{0x80, 0x33, 0x53, 0x4D, 0x18, 0x00, 0x00, 0x00, 0x0B}),
              Bytes(c.begin(), c.begin() + 9));
    EXPECT_EQ(0, memcmp(c.data() + 9, &card.sid, 4));
    // The command is padded with one byte 80 and then zeros up to the block size. The 80 is always
    // added, so a command that already fills its blocks grows by one more.
    Bytes expect = apdu;
    expect.push_back(0x80);
    expect.resize(16, 0);
    EXPECT_EQ(expect, card.lastPlain);
    EXPECT_EQ(card.data, out);
    EXPECT_EQ(0u, bus.sent.back().first) << "the transport itself runs plain";
}

TEST_F(Apdu, ProtectedCommandExtendedFormDes3)
{
    SmCard card;
    card.alg = 2;
    card.block = 8;
    card.sw = 0x6A88;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    bus.card = [&](u32, const Bytes &a, Bytes &ans) { return card.Answer(a, ans); };
    // 260 bytes are padded by 4 to 264, and with the 8 clear bytes the body has 272 = 0x0110. This
    // no longer fits one length byte, so the extended form 00 01 10 is used.
    Bytes apdu(260, 0x5A);
    Bytes out;
    EXPECT_EQ(0xE0616A88u, Send(2, apdu, &out));
    EXPECT_EQ(card.data, out) << "data delivered with a failing inner status";
    const Bytes &c = card.lastCommand;
    EXPECT_EQ((Bytes{0x80, 0x33, 0x53, 0x4D, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0x04}),
              Bytes(c.begin(), c.begin() + 11));
}

TEST_F(Apdu, SessionOfTheOtherCipherIsNegotiatedAnew)
{
    SmCard card; // an SM4 session
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    int negotiations = 0;
    bus.card = [&](u32, const Bytes &a, Bytes &ans) -> u32 {
        // The third header byte tells the two commands apart: 4B for the negotiation, 53 for a
        // protected command. The 16 zero bytes are no acceptable negotiation answer, so the
        // attempt ends in an error after being counted once.
        if (a[2] == 0x4B) {
            ++negotiations;
            ans.assign(16, 0x00);
            return 0;
        }
        return card.Answer(a, ans);
    };
    EXPECT_EQ(0u, Send(4, {0x80, 0x22, 0, 0}));
    EXPECT_EQ(0, negotiations);
    EXPECT_EQ(KO_R_SM_NEGOTIATION, Send(2, {0x80, 0x22, 0, 0})) << "3DES needs its own session";
    EXPECT_EQ(1, negotiations);
}

TEST_F(Apdu, ProtectedAnswerChecks)
{
    SmCard card;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    bus.card = [&](u32, const Bytes &a, Bytes &ans) {
        card.Answer(a, ans);
        // Dropping one byte leaves 15, which is not a whole number of cipher blocks, so the answer
        // has to be refused by its length alone.
        ans.pop_back();
        return 0u;
    };
    {
        // A failed protected command delivers no data: the capacity does not
        // come back as a length.
        Bytes apdu = {0x80, 0x22, 0, 0};
        u8 buf[64];
        u32 len = sizeof buf;
        EXPECT_EQ(KO_R_SM_NOT_BLOCKS, DrvSendApdu(1, 4, apdu.data(), 4, buf, &len));
        EXPECT_EQ(0u, len);
    }

    bus.card = [&](u32, const Bytes &a, Bytes &ans) {
        // q claims more padding than the answer holds.
        Bytes out(16, 0);
        // Of the 16 bytes one is q and two are the status word, so at most 13 can be padding. A
        // claim of 14 would put the start of the status word before the start of the answer.
        out[0] = 14;
        ans.resize(16);
        u32 n = 16;
        KoSymmEncEcb(0x400, card.key, out.data(), 16, ans.data(), &n);
        return 0u;
    };
    BlkDrvDevInfoTag *dev = Record(1);
    u8 buf[64];
    u32 len = sizeof buf;
    Bytes apdu = {0x80, 0x22, 0, 0};
    // DrvSmSendApdu is called directly because DrvSendApdu answers a lost session with a retry,
    // which would hide the result of this single exchange.
    EXPECT_EQ(KO_R_CARD_SESSION_LOST, DrvSmSendApdu(s, dev, 4, apdu.data(), 4, buf, &len));
    EXPECT_EQ(0u, len);
}

TEST_F(Apdu, RefusedProtectedCommandRenegotiatesOnce)
{
    SmCard card;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    int negotiations = 0;
    bus.card = [&](u32, const Bytes &a, Bytes &ans) -> u32 {
        if (a[2] == 0x4B) {
            ++negotiations;
            ans.assign(312, 0x00); // no valid maker signature
            return 0;
        }
        return 0xE0616FFFu; // the key no longer knows the session
    };
    // The caller gets the error of the failed negotiation, not the 6FFF that led to it. The count
    // of 1 shows that the driver does not go round again.
    EXPECT_EQ(KO_R_SM_NEGOTIATION, Send(4, {0x80, 0x22, 0, 0}));
    EXPECT_EQ(1, negotiations);
    EXPECT_FALSE(drv::SmIsValid(s)) << "no session after a failed negotiation";
}

// Only 6F FF and 6F FB to a protected command mean the key lost the session;
// other refusals are the card's answer, and 6F F2 means the key is gone.
TEST_F(Apdu, OuterStatusWordOfAProtectedCommand)
{
    const struct {
        u16 sw;
        u32 result;
        int negotiations;
        bool present;
    } cases[] = {
        {0x6A82, 0xE0616A82u, 0, true},         {0x6A86, 0xE0616A86u, 0, true},
        {0x6B80, 0xE0616B80u, 0, true},         {0x6FF2, KO_R_CARD_DEVICE_LOST, 0, false},
        {0x6FFF, KO_R_SM_NEGOTIATION, 1, true}, {0x6FFB, KO_R_SM_NEGOTIATION, 1, true},
    };
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    for (const auto &c : cases) {
        SmCard card;
        card.Install(s);
        // The 6FF2 case clears the present bit, so it is set again before each round. The record
        // lies in memory shared with other processes, hence the atomic update. The session is
        // installed anew as well, because a failed negotiation leaves none behind.
        __atomic_or_fetch(&Record(1)->m_u4Flags, KO_DRV_FLAG_PRESENT, __ATOMIC_SEQ_CST);
        int negotiations = 0;
        bus.card = [&](u32, const Bytes &a, Bytes &ans) -> u32 {
            if (a[2] == 0x4B) {
                ++negotiations;
                ans.assign(312, 0x00); // no valid maker signature
                return 0;
            }
            return KO_R_CARD(c.sw);
        };
        EXPECT_EQ(c.result, Send(4, {0x80, 0x22, 0, 0})) << std::hex << c.sw;
        EXPECT_EQ(c.negotiations, negotiations) << std::hex << c.sw;
        EXPECT_EQ(c.present, (Record(1)->m_u4Flags & KO_DRV_FLAG_PRESENT) != 0) << std::hex << c.sw;
        if (c.negotiations == 0 && c.present) {
            EXPECT_TRUE(drv::SmIsValid(s)) << std::hex << c.sw << ": the session stays";
        }
    }
}

// A protected answer joined from parts beyond the receive buffer is malformed:
// asking the caller for a size no buffer can meet would be no answer.
TEST_F(Apdu, ProtectedAnswerLongerThanTheReceiveBuffer)
{
    SmCard card;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    bus.card = [&](u32, const Bytes &a, Bytes &ans) -> u32 {
        // The protected command is answered with 4000 bytes and a status that makes the driver ask
        // for more; this branch supplies the rest. The joined 4208 bytes are exactly 263 SM4
        // blocks, so the total length is the only thing wrong with them.
        if (a[1] == 0xA6) {
            ans.assign(208, 0x11);
            return 0;
        }
        ans.assign(4000, 0x22);
        return 0xE0616AA6u;
    };
    // Large enough for the whole answer, so the result cannot be blamed on the caller's capacity.
    Bytes buf(8192);
    u32 len = (u32)buf.size();
    Bytes apdu = {0x80, 0x22, 0, 0};
    EXPECT_EQ(KO_R_CARD_MALFORMED, DrvSendApdu(1, 4, apdu.data(), 4, buf.data(), &len));
    EXPECT_EQ(0u, len);
}

// Parts that overflow the caller's buffer, then a failed transfer: no length
// comes back, and the log reads nothing past the buffer (heap-allocated, so
// that an over-read is caught).
TEST_F(Apdu, FailedFollowUpHandsBackNoLength)
{
    int calls = 0;
    bus.card = [&](u32, const Bytes &, Bytes &ans) -> u32 {
        // Two parts of 10 bytes make 20, more than the 15 the caller has room for. The driver
        // still asks for the third part, and its transfer error then outranks the overflow: the
        // length is 0 and not the size needed.
        if (++calls <= 2) {
            ans.assign(10, (u8)calls);
            return 0xE0616AA6u;
        }
        return KO_R_DRV_FEATURE_XFER;
    };
    std::unique_ptr<u8[]> buf(new u8[15]);
    u32 len = 15;
    Bytes apdu = {0x00, 0xB0, 0, 0};
    EXPECT_EQ(KO_R_DRV_FEATURE_XFER, DrvSendApdu(1, 0, apdu.data(), 4, buf.get(), &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(3, calls);
}

TEST_F(Apdu, ExtendedCommandOfSecureMessagingGoesInEnvelopes)
{
    SmCard card;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    u32 on = 1;
    ASSERT_EQ(0u, DrvSet(1, DRV_TAG_EXT_APDU, &on, 4));
    Bytes pieces;
    bus.card = [&](u32, const Bytes &a, Bytes &ans) -> u32 {
        // Each envelope carries a piece of the protected command from offset 5 on. The one with a
        // zero length byte has no piece: it ends the sequence and fetches the answer, so only then
        // is the joined command deciphered.
        if (a[1] == 0xC2 && a[4] != 0) {
            pieces.insert(pieces.end(), a.begin() + 5, a.end());
            return 0;
        }
        EXPECT_EQ((Bytes{0x00, 0xC2, 0x00, 0x00, 0x00}), a);
        return card.Answer(pieces, ans);
    };
    Bytes apdu(400, 0x77);
    ASSERT_EQ(0u, Send(4, apdu));
    // 400 bytes fill 25 SM4 blocks, so the padding adds a whole block and the deciphered text has
    // 416 bytes. Only the command itself is compared.
    EXPECT_EQ(apdu, Bytes(card.lastPlain.begin(), card.lastPlain.begin() + 400));
}

TEST_F(Apdu, SessionKeyIsWipedWhenTheSlotLetsGo)
{
    struct {
        const char *what;
        std::function<void(FakeBus &)> letGo;
    } cases[] = {
        {"explicit disconnect", [](FakeBus &) { EXPECT_EQ(0u, DrvDisconnect(1)); }},
        {"key pulled out",
         [this](FakeBus &b) {
             b.devices[0].present = false;
             EXPECT_EQ(std::vector<u32>{1}, Poll().removed);
             b.devices[0].present = true;
         }},
    };
    for (auto &c : cases) {
        BlkDrvSlotTag *s;
        ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
        // The previous case left the slot disconnected with its key back on the bus, so a poll has
        // to connect it before a new session can be installed.
        if (!s->m_hConn)
            Poll();
        ASSERT_NE(nullptr, s->m_hConn) << c.what;
        SmCard card;
        card.Install(s);
        c.letGo(bus);
        EXPECT_TRUE(SessionWiped(s)) << c.what;
    }
}

// An exchange running while another thread's poll finds the key gone: the
// poll disconnects the slot, the exchange ends with a transport error, and
// the connection is released only after it.
TEST_F(Apdu, RemovalDuringAnExchange)
{
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Holds the sending thread inside the transport until the test releases it. Presence is read
    // only after the wait, so the exchange sees the removal made in the meantime and fails as a
    // real transfer would.
    bus.card = [&](u32, const Bytes &, Bytes &) -> u32 {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return bus.devices[0].present ? 0u : KO_R_DRV_FEATURE_XFER;
    };
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    SmCard card;
    card.Install(s);
    u32 result = 0;
    std::thread t([&] { result = Send(0, {0x80, 0x10, 0, 0}); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Without this wait the poll could run before the exchange had begun, and the test would
        // cover an ordinary removal instead.
        cv.wait(lock, [&] { return inside; });
    }
    bus.devices[0].present = false;
    // The poll returns while the exchange is still blocked, so it must not wait for the slot's
    // running transfer. It only marks the removal; the handle is closed by whoever uses it last.
    EXPECT_EQ(std::vector<u32>{1}, Poll().removed);
    EXPECT_EQ(0, bus.disconnects) << "the running exchange still holds the connection";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The join also makes result and the disconnect counter safe to read here, as the other thread
    // writes both.
    t.join();
    EXPECT_EQ(KO_R_DRV_FEATURE_XFER, result);
    EXPECT_EQ(1, bus.disconnects);
    EXPECT_TRUE(SessionWiped(s)) << "the session went with the connection";
    EXPECT_EQ(KO_R_DRV_NOT_CONNECTED, Send(0, {0x80, 0x10, 0, 0}));
}

// The records of one exchange, read back from the daily file the process
// logger is switched to: what the exchange logs and, for a protected
// command, that neither its body nor its answer reaches the log.
class ExchangeLog : public Apdu {
protected:
    void SetUp() override
    {
        Apdu::SetUp();
        ASSERT_NE(KoLogProcessLogger(), nullptr);
        // The call returns the sinks that are really in effect, so a log file that could not be
        // opened fails here and not later as missing records.
        ASSERT_EQ(KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_FILE}),
                  KO_LOG_SINK_FILE);
        char name[96];
        ASSERT_EQ(NamespaceLogToFile::GetLogName(name, sizeof name), 1u);
        file_ = name;
        // Opened at its end, the file tells its present size. Records written earlier that day, by
        // other tests too, lie before this offset and are skipped. A file that does not exist yet
        // gives 0.
        std::ifstream in(file_, std::ios::binary | std::ios::ate);
        start_ = in ? (long long)in.tellg() : 0;
    }
    void TearDown() override
    {
        // The logger goes back to its ring before the driver is stopped, so that the records of
        // the stop no longer reach the daily file.
        if (KoLogProcessLogger())
            KoLogProcessLogger()->Initialize(tagBlkLogParam{KO_LOG_SINK_RING});
        Apdu::TearDown();
    }
    // Texts of this process's records since the start of the test.
    std::vector<std::string> Texts() const
    {
        std::ifstream in(file_, std::ios::binary);
        // Records begin after the first 4096 bytes. An offset below that, such as 0 for a file
        // that did not exist in SetUp, is raised so that reading starts on a record boundary.
        in.seekg(start_ < 4096 ? 4096 : start_);
        std::vector<std::string> out;
        auto r = std::make_unique<tagBlkLogItem>();
        // Records have a fixed size, so a last one that is incomplete simply ends the loop. Those
        // of other processes writing to the same file are passed over.
        while (in.read(reinterpret_cast<char *>(r.get()), sizeof *r))
            if (r->u4ProcessId == (u32)getpid())
                out.push_back(r->szText);
        return out;
    }

    // As a member it is held from before SetUp until after TearDown, covering the whole time in
    // which the file is written and read.
    DailyFileLock lock_;
    std::string file_;
    long long start_ = 0;
};

TEST_F(ExchangeLog, RecordsOfPlainAndProtectedExchanges)
{
    SmCard card;
    BlkDrvSlotTag *s;
    ASSERT_EQ(0u, DrvGetSlot(1, &s, nullptr));
    card.Install(s);
    card.data = {0x5E, 0xC2, 0xE7};
    bus.card = [&](u32, const Bytes &a, Bytes &ans) -> u32 {
        // 33 is the instruction byte of a protected command. Both branches give the caller the
        // same three data bytes, so both cases can expect the same received length.
        if (a[1] == 0x33)
            return card.Answer(a, ans);
        ans = {0x5E, 0xC2, 0xE7};
        return 0;
    };
    // Plain bodies carry deciphered data and derived PINs as much as
    // protected ones carry keys: neither path logs more than the header.
    const struct {
        // The protected case logs the lengths the caller sees: 9 bytes sent and 3 received,
        // although 29 bytes go over the transport and 16 come back. Only the first four command
        // bytes appear in hexadecimal.
        u32 encType;
        Bytes apdu;
        std::vector<std::string> texts;
    } cases[] = {
        {0,
         {0x80, 0x2A, 0x80, 0x86, 0x04, 0x31, 0x32, 0x33, 0x34},
         {"DrvSendApdu->Send: u4SlotId = 00000001 u4EncType = 00", "802A8086",
          "DrvSendApdu->Send: Len=9", "DrvSendApdu->Recv: u4SlotId = 00000001, Len=3",
          "DrvSendApdu()-> u4Result 00000000"}},
        {4,
         {0x80, 0x20, 0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34},
         {"DrvSendApdu->Send: u4SlotId = 00000001 u4EncType = 04", "80200001",
          "DrvSendApdu->Send: Len=9", "DrvSendApdu->Recv: u4SlotId = 00000001, Len=3",
          "DrvSendApdu()-> u4Result 00000000"}},
    };
    for (const auto &c : cases) {
        const long long before = start_;
        ASSERT_EQ(0u, Send(c.encType, c.apdu)) << c.encType;
        EXPECT_EQ(c.texts, Texts()) << c.encType;
        for (const std::string &t : Texts()) {
            // The log prints bytes as hexadecimal without spaces, so these strings are how the
            // four body bytes and the three answer bytes would look if they were written out.
            EXPECT_EQ(t.find("31323334"), std::string::npos) << "a command body was logged";
            EXPECT_EQ(t.find("5EC2E7"), std::string::npos) << "an answer was logged";
        }
        std::ifstream in(file_, std::ios::binary | std::ios::ate);
        // Moves the start to the end of the file so that the next case reads only its own records.
        // The check after it makes sure that this exchange really added some.
        start_ = (long long)in.tellg();
        ASSERT_GT(start_, before);
    }
}

} // namespace
