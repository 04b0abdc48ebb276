// Object ids of the GM model: the key-pair ids of a container, the decoding
// of an id into container, key spec and card kind or a data-object file
// name, and the ids rebuilt from the names the card lists.
#include <gtest/gtest.h>

#include <string>

#include "gm_model.h"

namespace {

TEST(GmObjectIds, KeyPairIdsOfAContainer)
{
    u32 pub = 0, pri = 0, cert = 0;
    ASSERT_EQ(GMObjectGetKeyPairId(1, 1, 0x8003, 2, &pub, &pri, &cert), 0u);
    EXPECT_EQ(pub, 0x20128003u);
    EXPECT_EQ(pri, 0x30128003u);
    EXPECT_EQ(cert, 0x10128003u);
    EXPECT_EQ(GMObjectGetKeyPairId(1, 0, 0x8000, 1, nullptr, &pri, nullptr), 0u);
    EXPECT_EQ(pri, 0x30010000u | 0x8000u);
}

TEST(GmObjectIds, Decoding)
{
    struct Case {
        u32 id, rv, cnt, spec, kind;
        const char *name; // data objects
    } cases[] = {
        {0x10018001u, 0, 0x8001, 1, 3, nullptr},
        {0x20018001u, 0, 0x8001, 1, 1, nullptr},
        {0x30018001u, 0, 0x8001, 1, 2, nullptr},
        {0x10028001u, 0, 0x8001, 2, 6, nullptr},
        {0x20128003u, 0, 0x8003, 2, 4, nullptr},
        {0x30028001u, 0, 0x8001, 2, 5, nullptr},
        {0x40000012u, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, "KOOBJ000000040012"},
        {0x0011ABCDu, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, "KOOBJ00000000ABCD"},
        {0x50000001u, 0xE0603004u, 0, 0, 0, nullptr},
        {0xF0000001u, 0xE0603004u, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        u32 cnt = 0, spec = 0, kind = 0;
        char name[33] = {};
        ASSERT_EQ(gmParseObjectId(c.id, &cnt, &spec, &kind, name, sizeof name), c.rv);
        if (c.rv)
            continue;
        EXPECT_EQ(cnt, c.cnt);
        EXPECT_EQ(spec, c.spec);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(std::string(name), c.name ? c.name : "");
    }
}

TEST(GmObjectIds, IdsFromListedNames)
{
    // In card order; a short name takes the type of the name before it.
    struct Case {
        const char *name;
        u32 app, isPrivate, id;
        bool taken;
    } cases[] = {
        {"KOOBJ000000040012", 0, 0, 0x40000012u, true},
        {"KOOBJ000000000007", 2, 1, 0x00210007u, true},
        {"KOOBJ0004", 0, 0, 0x00000000u, true},
        {"KOOBJ00000004", 0, 0, 0x40000000u, true},
        {"KOOBJ", 0, 0, 0x40000000u, true},
        {"KOOBJ00000000zz01", 0, 0, 0x00000000u, true},
        {"report", 0, 0, 0, false},
        {"KOOB", 0, 0, 0, false},
    };
    u32 last = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 id = 0xEEEEEEEEu;
        ASSERT_EQ(gmObjectIdFromName(c.name, (u32)strlen(c.name), c.app, c.isPrivate, &last, &id) !=
                      0,
                  c.taken);
        if (c.taken) {
            EXPECT_EQ(id, c.id);
        }
    }
}

} // namespace
