// What the front ends (SKF, PKCS#11, the host bridge, the token manager)
// rely on of the slot service, checked in one place: the layouts of the
// records they exchange with it, its result codes and event bits, and its
// answers through the binder over the installed libKoTokenCore with a FAT
// and a GM simulated key plugged.
#include <dlfcn.h>

#include <algorithm>
#include <thread>

#include "bridge_fixture.h"
#include "ko/slot_device.h"
#include "ko/slot_records.h"
#include "ko/slot_skey.h"

namespace bridgetest {
namespace {

// ---- Records: the offsets the front ends read and write ----
static_assert(sizeof(BlkSlotFunTag) == 1168 && KO_SLOT_FUN_VERSION == 0x00060300, "table");
// The header is two 4-byte words, so entry 1 starts at byte 8 and entry 2 at 16; the remaining
// 1168 - 8 = 1160 bytes are room for 145 pointers of eight bytes.
static_assert(offsetof(BlkSlotFunTag, pfnSlotLibInit) == 8 &&
                  offsetof(BlkSlotFunTag, pfnSlotLibFinal) == 16,
              "table entries 1 and 2");

static_assert(sizeof(BlkTokenInfoTag) == 588, "token information");
// The label has the 32 bytes from 8 to 40 and its length follows at once, so a label that fills
// the field has no room for a NUL and must be read by its length.
static_assert(offsetof(BlkTokenInfoTag, szLabel) == 8 &&
                  offsetof(BlkTokenInfoTag, u4LabelLen) == 40,
              "label");
static_assert(offsetof(BlkTokenInfoTag, szSerialNumber) == 44 &&
                  sizeof(((BlkTokenInfoTag *)nullptr)->szSerialNumber) == 32 &&
                  offsetof(BlkTokenInfoTag, u4SerialNumberLen) == 76,
              "serial number");
static_assert(offsetof(BlkTokenInfoTag, u4MinPinLen) == 84 &&
                  offsetof(BlkTokenInfoTag, u4MaxPinLen) == 88,
              "PIN lengths");
// Four words in a row, both totals before both free counts: a reader that took them as total,
// free, total, free would mix up the two spaces.
static_assert(offsetof(BlkTokenInfoTag, u4TotalSpace1) == 108 &&
                  offsetof(BlkTokenInfoTag, u4TotalSpace2) == 112 &&
                  offsetof(BlkTokenInfoTag, u4FreeSpace1) == 116 &&
                  offsetof(BlkTokenInfoTag, u4FreeSpace2) == 120,
              "memory words");
// Byte 130 is the third byte of this word, bits 16 to 23 on a little-endian machine.
static_assert(offsetof(BlkTokenInfoTag, u4Flags) == 128, "token flags (feature byte at 130)");
static_assert(offsetof(BlkTokenInfoTag, u4VerifyMode) == 572, "fingerprint mark");
// This word ends the record: 584 + 4 = 588, the size checked above.
static_assert(offsetof(BlkTokenInfoTag, u4ImageType) == 584, "token type");

static_assert(offsetof(BlkCntAttrTag, m_u4NameLen) == 68, "container name length");
// The two groups lie 104 - 76 = 28 bytes apart, which is the seven words checked next. The
// certificate length at byte 12 of a group is therefore at 88 for the signature key and at 116 for
// the exchange key.
static_assert(offsetof(BlkCntAttrTag, m_blkSignKey) == 76 &&
                  offsetof(BlkCntAttrTag, m_blkExchKey) == 104,
              "key-spec groups");
static_assert(sizeof(BlkCntKeyAttrTag) == 7 * 4 && offsetof(BlkCntKeyAttrTag, m_u4CertLen) == 12,
              "seven words per key spec");

static_assert(sizeof(BlkPubKeyTag) == 1036 && sizeof(BlkAsymKeyTag) == 2828, "key records");
// The exponent has 512 bytes (12 to 524) and the modulus the last 512 (524 to 1036).
static_assert(offsetof(BlkPubKeyTag, m_u4ELen) == 8 && offsetof(BlkPubKeyTag, m_u1E) == 12 &&
                  offsetof(BlkPubKeyTag, m_u1N) == 524,
              "RSA public key");
// X begins at byte 8, where an RSA key has its exponent length, so the two forms share storage.
// Check the algorithm before reading either: the exponent length of an SM2 key would be the first
// four bytes of X.
static_assert(offsetof(BlkPubKeyTag, m_u1Sm2X) == 8 && offsetof(BlkPubKeyTag, m_u1Sm2Y) == 40,
              "SM2 point");

static_assert(sizeof(BlkInitTokenParamTag) == 392 &&
                  offsetof(BlkInitTokenParamTag, u4LabelLen) == 72 &&
                  offsetof(BlkInitTokenParamTag, u4PinLen) == 140 &&
                  offsetof(BlkInitTokenParamTag, u1UserPinRetry) == 144,
              "format request");
// The record carries pointers and lengths, not the key bytes, so the buffers must outlive the call
// it is passed to. The first length ends at byte 20 and the next pointer starts at 24, the next
// multiple of eight.
static_assert(sizeof(BlkEnvelopedKeyTag) == 40 && offsetof(BlkEnvelopedKeyTag, m_u4KeyKind) == 4 &&
                  offsetof(BlkEnvelopedKeyTag, m_pu1WrappedKey) == 8 &&
                  offsetof(BlkEnvelopedKeyTag, m_u4WrappedKeyLen) == 16 &&
                  offsetof(BlkEnvelopedKeyTag, m_pu1EncPriKey) == 24 &&
                  offsetof(BlkEnvelopedKeyTag, m_u4EncPriKeyLen) == 32 &&
                  offsetof(BlkEnvelopedKeyTag, m_u4LongPriKey) == 36,
              "enveloped key pair");
static_assert(sizeof(BlkSKeyOpParamTag) == 84 && offsetof(BlkSKeyOpParamTag, u4IvLen) == 16 &&
                  offsetof(BlkSKeyOpParamTag, au1Iv) == 20,
              "session-key operation");
static_assert(sizeof(BlkSKeyWrapParamTag) == 256 &&
                  offsetof(BlkSKeyWrapParamTag, u4WrapType) == 8 &&
                  offsetof(BlkSKeyWrapParamTag, u4SymmAlgId) == 16,
              "session-key import");
// Ten entries of 22 bytes from byte 13: finger index at entry byte 4, alias
// from entry byte 5.
static_assert(sizeof(BlkFpEnumInfoTag) == 233 && offsetof(BlkFpEnumInfoTag, u4Size) == 4 &&
                  offsetof(BlkFpEnumInfoTag, u1Count) == 12 &&
                  offsetof(BlkFpEnumInfoTag, au1Entries) == 13 + 4,
              "fingerprint aliases");
static_assert(offsetof(BlkPlatCfgTag, u4UserPinMinLen) == 4 &&
                  offsetof(BlkPlatCfgTag, u4UserPinMaxLen) == 8 &&
                  offsetof(BlkPlatCfgTag, u4SoPinMinLen) == 80 &&
                  offsetof(BlkPlatCfgTag, u4SoPinMaxLen) == 84,
              "PIN limits of the platform configuration");

// ---- Codes and event bits the front ends translate ----
static_assert(KO_R_SLOT_NOT_BOUND == 0xE060001D && KO_R_SLOT_NO_ENTRY == 0xE0603FFF &&
                  KO_R_SLOT_BAD_SLOT == 0xE0603000 && KO_R_SLOT_UNSUPPORTED == 0xE0603001 &&
                  KO_R_SLOT_BAD_ARG == 0xE0603004 && KO_R_SLOT_BAD_HANDLE == 0xE0603005 &&
                  KO_R_SLOT_CANCELLED == 0xE0603007 && KO_R_SLOT_NO_CACHED_PIN == 0xE060300D,
              "slot codes");
// Each event is a single bit, so several fit in one word without hiding each other.
static_assert(KO_EVENT_INSERTED == 1 && KO_EVENT_REMOVED == 2 && KO_EVENT_RESUMED == 4 &&
                  KO_EVENT_INITIALISED == 8 && KO_EVENT_TOKEN_CHANGED == 0x10 &&
                  KO_EVENT_KEY_GENERATING == 0x40 && KO_EVENT_CERT_WRITING == 0x80 &&
                  KO_EVENT_CERT_WRITTEN == 0x100 && KO_EVENT_APP_DELETED == 0x400,
              "event bits");

// Gives the code through rv and the record by value. The record means something only when *rv is
// 0, so callers look at the code first.
BlkTokenInfoTag TokenInfo(u32 slot, u32 *rv)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // Size and version are set after the memset, which would wipe them.
    info.u4Size = sizeof info;
    info.u4Version = 2;
    *rv = XSlotGetTokenInfo(slot, &info);
    return info;
}

// Uses PIN kind 1, the same kind whose tries HandlesPinsAndContainers reads, so a good login here
// shows in that count.
u32 Login(u32 slot)
{
    return XSlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(kUserPin.data()),
                          static_cast<u32>(kUserPin.size()));
}

// The table as the installed library hands it to a binder.
TEST(SlotContract, TheLibraryFillsTheTable)
{
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here
    // with a message from dlerror and not at some later call.
    void *lib = dlopen(kTokenCore.c_str(), RTLD_NOW);
    // The test must stop on a null handle: glibc takes it as RTLD_DEFAULT, and dlsym would then
    // search the program's own symbols.
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto getList =
        reinterpret_cast<u32 (*)(BlkSlotFunTag *)>(dlsym(lib, "SlotGetFunctionList"));
    ASSERT_NE(getList, nullptr);
    EXPECT_NE(dlsym(lib, "SlotGetFunction"), nullptr);
    BlkSlotFunTag table;
    memset(&table, 0, sizeof table);
    // The caller states the size of its table before the call; the checks below then read the size
    // and version the library leaves there.
    table.u4Size = sizeof table;
    ASSERT_EQ(getList(&table), 0u);
    EXPECT_EQ(table.u4Size, 1168u);
    EXPECT_EQ(table.u4Version, 0x00060300u);
    EXPECT_NE(reinterpret_cast<void *>(table.pfnSlotLibInit), nullptr);
    EXPECT_NE(reinterpret_cast<void *>(table.pfnSlotLibFinal), nullptr);
    // The entries point into the library's code, so they are looked at before this and not used
    // after it.
    dlclose(lib);
}

// Plugs both keys before each test but does not bind, so that a test can look at the forwarders
// before Bind; the others call Bind themselves first.
class SlotContractSim : public BridgeSim {
protected:
    void SetUp() override
    {
        BridgeSim::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so without this check
        // the keys would be plugged into a simulation that did not start.
        if (HasFatalFailure())
            return;
        fatSerial = Plug(kFat);
        gmSerial = Plug(kGm);
    }
    // Tests find a key's slot through its serial and do not count on the order in which the keys
    // were plugged.
    std::string fatSerial, gmSerial;
};

TEST_F(SlotContractSim, ForwardersBeforeBindingAnswerNotBound)
{
    // The arguments are valid, so the refusal can come only from the missing binding.
    u32 ids[32], n = 32;
    EXPECT_EQ(XSlotList(1, ids, &n), KO_R_SLOT_NOT_BOUND);
    u32 rv = 0;
    TokenInfo(1, &rv);
    EXPECT_EQ(rv, KO_R_SLOT_NOT_BOUND);
}

TEST_F(SlotContractSim, SlotsAndTokenRecords)
{
    Bind();
    u32 ids[32], n = 32;
    // A null list is refused and does not ask for the count, unlike the null buffer of
    // XSlotCntReadCert, which asks for the length.
    EXPECT_EQ(XSlotList(1, nullptr, &n), KO_R_SLOT_BAD_ARG);
    EXPECT_EQ(XSlotList(1, ids, nullptr), KO_R_SLOT_BAD_ARG);
    // The count goes in as room and comes out as the number of slots, so it is set again before
    // each call.
    n = 32;
    ASSERT_EQ(XSlotList(1, ids, &n), 0u);
    ASSERT_EQ(n, 2u);
    const struct {
        const std::string &serial;
        u32 type;
    } keys[] = {{fatSerial, 1}, {gmSerial, 2}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.serial);
        const u32 slot = SlotOf(k.serial);
        // Slot ids start at 1, and 32 is also the room of ids.
        ASSERT_TRUE(slot >= 1 && slot <= 32) << slot;
        EXPECT_NE(std::find(ids, ids + n, slot), ids + n);
        BlkSlotInfoTag slotInfo;
        memset(&slotInfo, 0, sizeof slotInfo);
        ASSERT_EQ(XSlotGetInfo(slot, &slotInfo), 0u);
        EXPECT_EQ(slotInfo.u4State & 1, 1u) << "a token is present";
        u32 rv = 0;
        const BlkTokenInfoTag info = TokenInfo(slot, &rv);
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(std::string(info.szSerialNumber, info.u4SerialNumberLen), k.serial);
        EXPECT_EQ(info.u4ImageType, k.type) << "1 FAT model, 2 GM model";
        EXPECT_LE(info.u4MinPinLen, info.u4MaxPinLen);
        EXPECT_LE(info.u4LabelLen, 32u);
        // The serial without a NUL, its length in bytes.
        u8 media[64];
        // With 0xAA in the buffer no leftover zero can pass for the end of the text; only mediaLen
        // tells where the serial stops.
        memset(media, 0xAA, sizeof media);
        u32 mediaLen = 51;
        ASSERT_EQ(XSlotGetMediaId(slot, media, &mediaLen), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(media), mediaLen), k.serial);
    }
}

// The steps build on each other: the full count is read before a wrong PIN spends a try, the login
// restores it, and the certificate goes into the container made just before.
TEST_F(SlotContractSim, HandlesPinsAndContainers)
{
    Bind();
    for (const std::string &serial : {fatSerial, gmSerial}) {
        SCOPED_TRACE(serial);
        const u32 slot = SlotOf(serial);
        ASSERT_NE(slot, 0u);
        // PIN information under the application handle of application 0,
        // which is the slot id; a wrong PIN tells the tries left.
        u32 max = 0, left = 0;
        // Neither 0 nor 1, so the check below also shows that the call wrote the value.
        EnBool isDefault = 7;
        ASSERT_EQ(XSlotGetPinInfo(slot, 1, &max, &left, &isDefault), 0u);
        // One try is spent on purpose below; with a maximum of 1 that would be the last one and
        // the login could not follow.
        ASSERT_GE(max, 2u);
        EXPECT_EQ(left, max);
        EXPECT_TRUE(isDefault == 0 || isDefault == 1) << isDefault;
        const std::string wrong = "87654321";
        // The low four bits carry the tries left: with a maximum of 10 the code is 0xE06163C0 | 9
        // = 0xE06163C9.
        EXPECT_EQ(XSlotVerifyPin(slot, 1, reinterpret_cast<const u8 *>(wrong.data()),
                                 static_cast<u32>(wrong.size())),
                  0xE06163C0u | (max - 1));
        // The outputs that are not wanted may be null.
        ASSERT_EQ(XSlotGetPinInfo(slot, 1, nullptr, &left, nullptr), 0u);
        EXPECT_EQ(left, max - 1);
        ASSERT_EQ(Login(slot), 0u);
        ASSERT_EQ(XSlotGetPinInfo(slot, 1, nullptr, &left, nullptr), 0u);
        EXPECT_EQ(left, max);

        // Container handle = slot | application << 8 | container << 16.
        u32 cnt = 0;
        ASSERT_EQ(XSlotCntCreate(slot, "contract", &cnt), 0u);
        // For slot 3, application 0 and container 1 the handle would be 0x00010003.
        EXPECT_EQ(cnt & 0xFF, slot);
        EXPECT_EQ((cnt >> 8) & 0xFF, 0u);
        u32 handles[32], count = 32;
        ASSERT_EQ(XSlotCntList(slot, handles, &count), 0u);
        EXPECT_NE(std::find(handles, handles + count, cnt), handles + count);
        // A certificate in key spec 2: the container record and the two-call read.
        const u32 withCert = CertOnly(slot, "contract", 2, {{"CN", "Contract"}});
        // The same handle shows that the certificate went into the existing container and made no
        // second one of that name.
        EXPECT_EQ(withCert, cnt);
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        ASSERT_EQ(XSlotCntGetInfo(cnt, &attr), 0u);
        EXPECT_STREQ(attr.m_szName, "contract");
        EXPECT_EQ(attr.m_u4NameLen, 8u);
        // Key spec 2 is the signature group; the exchange group must stay without a certificate.
        // The mask leaves other flag bits out of the comparison.
        EXPECT_EQ(attr.m_blkSignKey.m_u4ExistFlag & KO_CNT_HAS_CERT, KO_CNT_HAS_CERT);
        EXPECT_EQ(attr.m_blkExchKey.m_u4ExistFlag & KO_CNT_HAS_CERT, 0u);
        u32 certLen = 0;
        ASSERT_EQ(XSlotCntReadCert(cnt, 2, nullptr, &certLen), 0u);
        EXPECT_EQ(certLen, attr.m_blkSignKey.m_u4CertLen);
        // Delete flags: within the mask 0x33, or exactly 0x1001, 0x1002,
        // 0x2001, 0x2002; anything else is refused.
        for (u32 bad : {0x40u, 0x1003u, 0x2000u, 0x3001u, 0x100u})
            EXPECT_EQ(XSlotCntDelete(cnt, bad), KO_R_SLOT_BAD_ARG) << std::hex << bad;
        if (serial == gmSerial) { // a FAT key asks the user first
            // The refused calls above must have left the container in place, or this delete would
            // have nothing to remove.
            EXPECT_EQ(XSlotCntDelete(cnt, 0x33), 0u);
            EXPECT_NE(XSlotCntFind(slot, "contract", &cnt), 0u);
        }
    }
}

// Device events reach the registered callback on the thread that asks for
// them: removal with 2, insertion with 1, once each.
std::vector<std::pair<u32, u32>> g_events;
// The callback gets no context argument, so its findings go into globals. This one keeps the
// thread of the last event only.
std::thread::id g_eventThread;
void Record(u32 slot, u32 event)
{
    g_events.emplace_back(slot, event);
    g_eventThread = std::this_thread::get_id();
}

// Lists the slots until the callback has seen n events; the bound (about a
// minute) only keeps a lost event from hanging the suite.
bool ListUntil(size_t n)
{
    for (int i = 0; i < 6000; ++i) {
        u32 ids[32], count = 32;
        // The result is ignored: the call is made because listing is what delivers waiting events
        // to Record.
        XSlotList(1, ids, &count);
        // More than n events also end the wait; the caller's comparison of the whole list then
        // finds the extra one.
        if (g_events.size() >= n)
            return true;
        usleep(10000);
    }
    return false;
}

TEST_F(SlotContractSim, EventsOnTheAskingThread)
{
    Bind();
    u32 ids[32], n = 32;
    ASSERT_EQ(XSlotList(1, ids, &n), 0u); // the plugged keys are known
    ASSERT_EQ(XSlotRegDevEventCallback(4, 1, Record), 0u);
    // Taken while the key is still plugged, as the removal event must name the slot it had.
    const u32 gm = SlotOf(gmSerial);
    ASSERT_TRUE(Ok("unplug serial=" + gmSerial));
    // The removal must be seen before the key returns, or both changes could fall between two
    // listings.
    ASSERT_TRUE(ListUntil(1));
    ASSERT_TRUE(Ok("plug serial=" + gmSerial + " " + kGm.plug));
    ASSERT_TRUE(ListUntil(2));
    n = 32;
    ASSERT_EQ(XSlotList(1, ids, &n), 0u);
    EXPECT_EQ(n, 2u);
    // Looked up again because the key need not return to its former slot.
    const u32 again = SlotOf(gmSerial);
    EXPECT_EQ(g_events, (std::vector<std::pair<u32, u32>>{{gm, KO_EVENT_REMOVED},
                                                          {again, KO_EVENT_INSERTED}}))
        << "each delivered once";
    EXPECT_EQ(g_eventThread, std::this_thread::get_id());
    // Otherwise Record would stay registered and later listings could add to g_events.
    ASSERT_EQ(XSlotRegDevEventCallback(4, 0, nullptr), 0u);
}

} // namespace
} // namespace bridgetest
