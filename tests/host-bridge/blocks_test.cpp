// Long results in blocks: their sizes, their "End" marks, the text they
// carry, and what happens when a block does not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_internal.h"

namespace {

struct Block {
    std::string end, data, tabId, type, tag;
};

// Splits data as PlatformSendData does and reads each block back.
std::vector<Block> Blocks(const std::string &data, u32 room = 8 << 20)
{
    std::vector<Block> blocks;
    std::string out(room, '\0');
    u32 offset = 0;
    while (offset < data.size()) {
        u32 size = room;
        if (PlatformGetBlockMsg("9", "koLongDataTrans", data.data(), (u32)data.size(), &offset,
                                &out[0], &size) != 0)
            break;
        EXPECT_EQ(size, strlen(out.c_str()) + 1);
        KoJsonHandle doc = nullptr;
        EXPECT_EQ(KoJsonLoadFromMemory(out.c_str(), 0, &doc), 0u);
        Block b;
        const char *t = nullptr;
        for (auto [name, field] : {std::pair{"End", &b.end},
                                   {"StringResult", &b.data},
                                   {"TabID", &b.tabId},
                                   {"Type", &b.type},
                                   {"EffectiveDataTag", &b.tag}})
            if (KoJsonGetAttrString(doc, name, &t) == 0)
                *field = t;
        KoJsonFree(&doc);
        blocks.push_back(b);
    }
    return blocks;
}

TEST(HostBlocks, TwoMebibytesInThreeBlocks)
{
    std::string data(0x200000, 'a');
    data[0x1FFFFF] = 'z';
    const std::vector<Block> blocks = Blocks(data);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].data.size(), 0xFFF00u);
    EXPECT_EQ(blocks[1].data.size(), 0xFFF00u);
    EXPECT_EQ(blocks[2].data.size(), 0x200u);
    EXPECT_EQ(blocks[0].end, "Continue");
    EXPECT_EQ(blocks[1].end, "Continue");
    EXPECT_EQ(blocks[2].end, "End");
    EXPECT_EQ(blocks[2].data.back(), 'z');
    for (const Block &b : blocks) {
        EXPECT_EQ(b.tag, "StringResult");
        EXPECT_EQ(b.tabId, "9");
        EXPECT_EQ(b.type, "koLongDataTrans");
    }
}

TEST(HostBlocks, ACharacterIsNeverCutInTwo)
{
    // The boundary would fall inside the two-byte and the four-byte character.
    for (const std::string ch : {"\xC3\xA9", "\xF0\x9F\x94\x91"}) {
        const std::string data = std::string(0xFFF00 - 1, 'a') + ch + "tail";
        const std::vector<Block> blocks = Blocks(data);
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[0].data.size(), 0xFFF00u - 1);
        EXPECT_EQ(blocks[0].data + blocks[1].data, data);
    }
}

TEST(HostBlocks, RefusedBlocks)
{
    const std::string data = "short";
    std::string out(16, '\0');
    u32 offset = 0, size = 16;
    // Too small for the block's text: refused, and no block follows.
    EXPECT_EQ(PlatformGetBlockMsg("", "t", data.data(), 5, &offset, &out[0], &size),
              KO_R_BUFFER_TOO_SMALL);
    EXPECT_EQ(offset, 5u);
    EXPECT_GT(size, 16u);
    // Nothing left, or nothing to read from.
    size = 16;
    EXPECT_EQ(PlatformGetBlockMsg("", "t", data.data(), 5, &offset, &out[0], &size),
              KO_R_INVALID_ARG);
    offset = 0;
    EXPECT_EQ(PlatformGetBlockMsg("", "t", nullptr, 5, &offset, &out[0], &size), KO_R_INVALID_ARG);
    EXPECT_EQ(PlatformGetBlockMsg("", "t", data.data(), 5, &offset, nullptr, &size),
              KO_R_INVALID_ARG);
}

} // namespace
