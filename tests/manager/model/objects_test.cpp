// Reference counts, object ids, the factory and the configuration object.
#include <gtest/gtest.h>

#include "ko/device_manager.h"
#include "ko/model_classes.h"

namespace {

using namespace vorelin;

// Implements the config interface with fixed answers, so that the only real behaviour under test
// is the counting and numbering in CObject. The flag it points to belongs to the test and has to
// outlive the object, because the destructor writes through it.
class Probe : public IConfig, public CObject {
public:
    explicit Probe(bool *gone) : gone_(gone) {}
    // IObject is a virtual base, so this most derived class has to initialise it itself. Only
    // CObject(other) carries anything over from the source's bases, and the copy shares the
    // source's flag pointer.
    Probe(const Probe &other) : IObject(), IConfig(), CObject(other), gone_(other.gone_) {}
    ~Probe() override { *gone_ = true; }
    u32 GetProductLanguage(u32 *) override { return 0; }
    u32 SaveProductLanguage(u32) override { return 0; }
    u32 SetLanguage(u32) override { return 0; }
    u32 GetU4(u32, u32 d) const override { return d; }
    u32 GetU4(u32, u32 *) const override { return 0; }
    const wchar_t *GetString(u32, const wchar_t *d) override { return d; }
    const char *GetString(u32, const char *d) override { return d; }
    u32 GetString(u32, wchar_t *, u32) override { return 0; }
    u32 GetString(u32, char *, u32) override { return 0; }
    u32 GetValue(u32, u8 *, u32 *) override { return 0; }

private:
    bool *gone_;
};

TEST(ManagerObject, CountsAndDeletesOnLastRelease)
{
    bool gone = false;
    IConfig *p = new Probe(&gone);
    EXPECT_EQ(p->AddRef(), 1u);
    EXPECT_EQ(p->AddRef(), 2u);
    // Any interface pointer reaches the same count.
    IObject *root = p;
    EXPECT_EQ(root->Release(), 1u);
    EXPECT_FALSE(gone);
    // The second Release matches the second AddRef and deletes the object, so from here on only
    // the flag on the stack may be read.
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_TRUE(gone);
}

TEST(ManagerObject, IdsAreConsecutiveAndACopyIsANewObject)
{
    bool goneA = false, goneB = false;
    Probe *a = new Probe(&goneA);
    Probe *b = new Probe(&goneB);
    // Ids are compared by difference, since objects made earlier in the same process have already
    // used up numbers.
    EXPECT_EQ(b->GetObjedtId(), a->GetObjedtId() + 1);
    // Raises the source to 2 before copying; a copied count would make the first AddRef on the
    // copy return 3 instead of 1.
    a->AddRef();
    a->AddRef();
    Probe *c = new Probe(*a);
    EXPECT_EQ(c->GetObjedtId(), b->GetObjedtId() + 1);
    EXPECT_EQ(c->AddRef(), 1u) << "a copy starts at count 0";
    // Assignment keeps the target's id and count.
    const u32 idB = b->GetObjedtId();
    // The target holds 1 while the source holds 2, so a count copied by the assignment would show
    // in the Release below. Assigning only the CObject part leaves the target's own flag pointer
    // alone.
    b->AddRef();
    *static_cast<CObject *>(b) = *static_cast<CObject *>(a);
    EXPECT_EQ(b->GetObjedtId(), idB);
    EXPECT_EQ(b->Release(), 0u);
    // Deleting the copy sets goneA, which it shares with the source, so the source's own end is
    // checked through its counts instead.
    EXPECT_EQ(c->Release(), 0u);
    EXPECT_TRUE(goneB);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->Release(), 0u);
}

TEST(ManagerFactory, SingletonsAndMadeObjects)
{
    IManagerFactory *factory = IManagerFactory::GetInstance();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(IManagerFactory::GetInstance(), factory);
    EXPECT_EQ(factory->GetSingletonCertStore(nullptr), nullptr);
    EXPECT_EQ(factory->GetSingletonNotificationManager(nullptr), nullptr);
    // No window library in this build: no main window to make.
    EXPECT_EQ(factory->GetSingletonMainToolManager(nullptr), nullptr);

    IDeviceManager *first = factory->GetSingletonDeviceManager(nullptr);
    IDeviceManager *second = factory->GetSingletonDeviceManager(nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Each call added one for its caller (the factory keeps its own).
    const u32 count = first->AddRef();
    EXPECT_EQ(first->Release(), count - 1);
    // The factory and the two calls above account for at least three references. The bound is not
    // exact because other holders may exist in the process.
    EXPECT_GE(count - 1, 3u);
    first->Release();
    second->Release();

    // A made object already carries its caller's reference, unlike a bare new Probe, which starts
    // at 0.
    IConfig *config = factory->CreateConfig(2);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->AddRef(), 2u) << "made with one reference";
    config->Release();
    // Language 2 is the Traditional Chinese column.
    EXPECT_STREQ(config->GetString(0x00210042, "none"), "已成功刪除所選憑證！");
    EXPECT_EQ(config->Release(), 0u);
}

TEST(ManagerConfig, TextsNumbersAndTheirFailures)
{
    IConfig *config = IManagerFactory::GetInstance()->CreateConfig(1);
    const char *deleted = "Succeeded to delete the selected certificate!";
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(config->GetString(0x00210042, small, sizeof small), 0xE0600005u);
    EXPECT_EQ(config->GetString(0x002100FF, small, sizeof small), 0xE0600005u) << "no such item";
    char room[128];
    EXPECT_EQ(config->GetString(0x00210042, room, sizeof room), 0u);
    EXPECT_STREQ(room, deleted);

    const char *fallback = "fallback";
    // Comparing the char pointers compares addresses: for an unknown item the caller gets its own
    // fallback pointer back, not a copy.
    EXPECT_EQ(config->GetString(0x002100FF, fallback), fallback);
    const char *one = config->GetString(0x00210042, fallback);
    // Has to be compared before the next GetString, which overwrites the same buffer.
    EXPECT_STREQ(one, deleted);
    const char *two = config->GetString(0x00210017, fallback);
    EXPECT_EQ(one, two) << "one shared result buffer";
    EXPECT_STREQ(two, "Vorelin KoKey Tool");

    EXPECT_EQ(config->GetU4(0x004200FF, 7u), 7u);
    u32 value = 0;
    EXPECT_NE(config->GetU4(0x004200FF, &value), 0u);

    wchar_t wide[8] = {L'k', L'e', L'e', L'p', 0};
    // The wide form reports success yet leaves the caller's buffer untouched.
    EXPECT_EQ(config->GetString(0x00210042, wide, 8), 0u);
    EXPECT_EQ(std::wstring(wide), L"keep");
    EXPECT_EQ(config->GetString(0x00210042, static_cast<const wchar_t *>(L"d")), nullptr);

    EXPECT_EQ(config->SaveProductLanguage(1), 0xE0FFFFFFu);
    u32 language = 99;
    EXPECT_EQ(config->GetProductLanguage(&language), 0u);
    EXPECT_EQ(language, 0u);
    EXPECT_EQ(config->Release(), 0u);
}

} // namespace
