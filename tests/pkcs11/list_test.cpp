// The module's list: sorted inserts, removal from any place, lookups.
#include <gtest/gtest.h>

#include <vector>

#include "misc/p11_list.h"

namespace {

// Exercises the linked list on small stack items and compares the order of their tags with what is
// expected. Each insert or removal returns the head, which the caller must keep, and Linked then
// checks the back links that Tags does not look at. The key has to stay the first member, because
// lookups pass a bare u64 to the same comparator that orders the items.
struct Item {
    u64 key;
    int tag;
};

std::vector<int> Tags(const P11ListNode *head)
{
    std::vector<int> out;
    for (; head; head = head->next)
        out.push_back(static_cast<const Item *>(head->item)->tag);
    return out;
}

// Every node's back link matches the forward walk.
bool Linked(const P11ListNode *head)
{
    // Starting from null demands that the head has no back link, which catches a removed first
    // node that its successor still points to.
    const P11ListNode *prev = nullptr;
    for (; head; prev = head, head = head->next)
        if (head->prev != prev)
            return false;
    return true;
}

TEST(P11List, SortedInsertKeepsOrderOfEquals)
{
    Item a{3, 1}, b{1, 2}, c{2, 3}, d{2, 4};
    P11ListNode *head = nullptr;
    for (Item *it : {&a, &b, &c, &d})
        head = P11ListInsert(head, it, P11ListCmpFirstU64);
    EXPECT_EQ(Tags(head), (std::vector<int>{2, 3, 4, 1})); // 1, 2, 2 (in order), 3
    EXPECT_TRUE(Linked(head));
    EXPECT_EQ(P11ListCount(head), 4u);
    const u64 two = 2;
    // Two items have key 2; the lookup must give c, the one inserted first.
    EXPECT_EQ(P11ListFind(head, &two, P11ListCmpFirstU64)->item, &c);
    const u64 nine = 9;
    EXPECT_EQ(P11ListFind(head, &nine, P11ListCmpFirstU64), nullptr);
    EXPECT_EQ(P11ListFind(nullptr, &two, P11ListCmpFirstU64), nullptr);
    // The items live on the stack, so no function to free them is passed.
    P11ListFreeAll(head, nullptr);
}

TEST(P11List, InsertWithoutComparatorPutsTheNodeFirst)
{
    Item a{1, 1}, b{2, 2};
    P11ListNode *head = P11ListInsert(nullptr, &a, nullptr);
    head = P11ListInsert(head, &b, nullptr);
    EXPECT_EQ(Tags(head), (std::vector<int>{2, 1}));
    EXPECT_TRUE(Linked(head));
    P11ListFreeAll(head, nullptr);
}

TEST(P11List, RemoveReturnsTheHead)
{
    struct Case {
        int remove; // index of the node to remove
        std::vector<int> left;
        int headTag;
    } cases[] = {{0, {2, 3}, 2}, {1, {1, 3}, 1}, {2, {1, 2}, 1}};
    for (const Case &c : cases) {
        Item items[3] = {{1, 1}, {2, 2}, {3, 3}};
        P11ListNode *head = nullptr;
        for (Item &it : items)
            head = P11ListInsert(head, &it, P11ListCmpFirstU64);
        P11ListNode *node = head;
        for (int i = 0; i < c.remove; ++i)
            node = node->next;
        int freed = 0;
        // Only the node is passed, yet the head comes back: removing index 2 leaves tags 1 and 2
        // and returns the node tagged 1. The callback marks its item with -1, so the count below
        // proves that it ran for one item.
        head = P11ListRemove(node, [](void *item) { static_cast<Item *>(item)->tag = -1; });
        for (const Item &it : items)
            freed += it.tag == -1;
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(static_cast<Item *>(head->item)->tag, c.headTag);
        EXPECT_EQ(Tags(head), c.left);
        EXPECT_TRUE(Linked(head));
        P11ListFreeAll(head, nullptr);
    }
    // Removing the last remaining node must give a null head, the empty list.
    Item only{1, 1};
    EXPECT_EQ(P11ListRemove(P11ListInsert(nullptr, &only, nullptr), nullptr), nullptr);
}

} // namespace
