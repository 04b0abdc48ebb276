// Lists of element pointers and growable byte arrays.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ko/list.h"
#include "ko/runtime.h"

namespace {

// Elements whose identity is a number begin with a u32 holding it.
struct Item {
    u32 id;
    // The only field CompareValue looks at, so items with different ids but the same value count
    // as equal.
    int value;
};

// Counts calls of the free callback. Nothing is really freed, because the fixture's tests store
// addresses of local variables.
int g_freed = 0;
void CountFree(void *) { ++g_freed; }
// Negative, zero or positive as the element sorts before, with or after the key: 10 against 20
// gives -10. The difference must fit an int, as it does for the small values used here.
i32 CompareValue(const void *element, const void *key)
{
    return static_cast<const Item *>(element)->value - static_cast<const Item *>(key)->value;
}
// Plays a copy callback that has run out of memory.
void *RefuseCopy(void *) { return nullptr; }
// The copy comes from malloc, so a list using this callback needs a free callback that ends in
// free().
void *HeapCopy(void *element)
{
    void *copy = malloc(sizeof(Item));
    memcpy(copy, element, sizeof(Item));
    return copy;
}

// Gives each test a list that has no copy callback and therefore stores the caller's own pointers.
// TearDown runs after the test body has ended, when local items are already gone, so the free
// callback used here must not look at the element it is given.
class ListOfItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_freed = 0;
        ASSERT_EQ(KoListInit(&list, nullptr, CountFree, CompareValue), 0u);
    }
    void TearDown() override { EXPECT_EQ(KoListRelease(list), 0u); }
    // Follows the node links directly instead of calling KoListGetNext, so checks of the order do
    // not depend on the walk under test. Elements must not be null.
    std::vector<int> Values()
    {
        std::vector<int> out;
        for (BlkListNodeTag *n = list->pHead; n; n = n->pNext)
            out.push_back(static_cast<Item *>(n->pElement)->value);
        return out;
    }
    BlkListTag *list = nullptr;
};

TEST_F(ListOfItems, WalkInOrderThenEndOfList)
{
    Item a{1, 10}, b{2, 20}, c{3, 30};
    ASSERT_EQ(KoListAddTail(list, &b), 0u);
    ASSERT_EQ(KoListAddTail(list, &c), 0u);
    // KoListAdd inserts at the front, so a comes before b and c although it is added last.
    ASSERT_EQ(KoListAdd(list, &a), 0u);
    EXPECT_EQ(list->u4Count, 3u);
    void *at = nullptr;
    // A null position starts at the head. After that the element returned last is passed back in
    // to get the one behind it.
    ASSERT_EQ(KoListGetNext(list, nullptr, &at), 0u);
    EXPECT_EQ(at, &a);
    ASSERT_EQ(KoListGetNext(list, at, &at), 0u);
    EXPECT_EQ(at, &b);
    ASSERT_EQ(KoListGetNext(list, at, &at), 0u);
    EXPECT_EQ(at, &c);
    // Past the last element the out pointer is also reset to null, so a stale element cannot be
    // mistaken for a result.
    EXPECT_EQ(KoListGetNext(list, at, &at), KO_R_END_OF_LIST);
    EXPECT_EQ(at, nullptr);
    // An element that is not in the list is told apart from the end of the list by its own code.
    Item stranger{9, 90};
    EXPECT_EQ(KoListGetNext(list, &stranger, &at), KO_R_NOT_FOUND);
}

TEST_F(ListOfItems, AscendingInsertKeepsEqualsInArrivalOrder)
{
    // Values arrive as 1, 3, 5, 7, 5, 0, 9. The 0 must become the new head, the 9 the new tail,
    // and the second 5 must go between the first 5 and the 7.
    Item items[] = {{1, 1}, {2, 3}, {3, 5}, {4, 7}, {5, 5}, {6, 0}, {7, 9}};
    for (auto &item : items)
        ASSERT_EQ(KoListAddAscend(list, &item), 0u);
    EXPECT_EQ(Values(), (std::vector<int>{0, 1, 3, 5, 5, 7, 9}));
    // The second 5 comes after the first.
    BlkListNodeTag *n = list->pHead->pNext->pNext->pNext;
    EXPECT_EQ(n->pElement, &items[2]);
    EXPECT_EQ(n->pNext->pElement, &items[4]);
    EXPECT_EQ(KoListAddAscend(list, nullptr), KO_R_INVALID_ARG);
}

TEST_F(ListOfItems, FindUpdateDelete)
{
    Item a{1, 10}, b{2, 20};
    KoListAddTail(list, &a);
    KoListAddTail(list, &b);
    // The key has b's value but not its id, so the match comes from the comparison callback and
    // not from the pointer or the id.
    Item key{0, 20};
    void *found = nullptr;
    ASSERT_EQ(KoListFind(list, &key, &found), 0u);
    EXPECT_EQ(found, &b);
    key.value = 99;
    EXPECT_EQ(KoListFind(list, &key, &found), KO_R_NOT_FOUND);

    Item replacement{7, 10};
    ASSERT_EQ(KoListUpdate(list, &replacement), 0u); // replaces a in place
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(list->pHead->pElement, &replacement);
    Item fresh{8, 30};
    ASSERT_EQ(KoListUpdate(list, &fresh), 0u); // not there: appended
    EXPECT_EQ(Values(), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(list->u4Count, 3u);

    EXPECT_EQ(KoListDelete(list, &b), 0u);
    EXPECT_EQ(KoListDelete(list, &b), KO_R_NOT_FOUND);
    // One call for a, replaced by the update, and one for the deleted b. The failed second delete
    // adds none.
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(list->u4Count, 2u);
}

TEST_F(ListOfItems, DeleteAllWithNullKeyFreesEachOnce)
{
    Item items[4] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}};
    for (auto &item : items)
        KoListAddTail(list, &item);
    // With a null comparison argument the list's own CompareValue decides, so both items of value
    // 2 go. The null key further down matches every element.
    Item two{0, 2};
    EXPECT_EQ(KoListDeleteAll(list, &two, nullptr), 0u);
    EXPECT_EQ(Values(), (std::vector<int>{1, 3}));
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(KoListDeleteAll(list, nullptr, nullptr), 0u);
    EXPECT_EQ(list->u4Count, 0u);
    EXPECT_EQ(list->pHead, nullptr);
    // Two from the first call and the remaining two from the second.
    EXPECT_EQ(g_freed, 4);
}

TEST_F(ListOfItems, TravelStopsAtTheFirstNonZero)
{
    Item items[3] = {{1, 1}, {2, 2}, {3, 3}};
    for (auto &item : items)
        KoListAddTail(list, &item);
    int seen = 0;
    // The callback counts its calls through the user pointer and returns 77 at value 2. The walk
    // hands that code back unchanged, and a count of 2 shows that the third item was not visited.
    EXPECT_EQ(KoListTravel(
                  list,
                  [](void *e, void *user) -> i32 {
                      ++*static_cast<int *>(user);
                      return static_cast<Item *>(e)->value == 2 ? 77 : 0;
                  },
                  &seen),
              77u);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(KoListTravel(list, nullptr, nullptr), KO_R_INVALID_ARG);
}

TEST_F(ListOfItems, MergeUpdatesTheDestination)
{
    Item a{1, 1}, b{2, 2}, b2{3, 2}, c{4, 3};
    KoListAddTail(list, &a);
    KoListAddTail(list, &b);
    BlkListTag *source = nullptr;
    // The source has no comparison callback, so matching by value has to come from the
    // destination: b2 takes the place of b, and c, which matches nothing, is appended.
    ASSERT_EQ(KoListInit(&source, nullptr, nullptr, nullptr), 0u);
    KoListAddTail(source, &b2);
    KoListAddTail(source, &c);
    EXPECT_EQ(KoListMerge(source, list), 0u);
    EXPECT_EQ(Values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list->pHead->pNext->pElement, &b2);
    EXPECT_EQ(KoListRelease(source), 0u);
}

TEST(List, CopyCallbackOwnsStoredElements)
{
    BlkListTag *list = nullptr;
    ASSERT_EQ(KoListInit(&list, HeapCopy, free, nullptr), 0u);
    Item a{1, 5};
    ASSERT_EQ(KoListAdd(list, &a), 0u);
    // The stored pointer is the one HeapCopy returned, so the caller's item is left alone and may
    // be on the stack.
    EXPECT_NE(list->pHead->pElement, &a);
    EXPECT_EQ(static_cast<Item *>(list->pHead->pElement)->value, 5);
    // Changing the copy callback affects later adds only. The copy already stored stays in the
    // list and is still freed on release.
    ASSERT_EQ(KoListSetFunNew(list, RefuseCopy), 0u);
    // A null from the copy callback is reported as lack of memory, and no node is added.
    EXPECT_EQ(KoListAddTail(list, &a), KO_R_NO_MEMORY);
    EXPECT_EQ(list->u4Count, 1u);
    EXPECT_EQ(KoListRelease(list), 0u); // frees the copy (checked by the leak sanitizer)
}

// Heap elements owned by the lists that hold them: a double free or a use
// after free shows under the address sanitizer, the counts show a leak.
int g_heapFreed = 0;
void HeapFree(void *element)
{
    ++g_heapFreed;
    free(element);
}
// The caller owns the new item until a list with HeapFree as its free callback takes it over.
Item *NewItem(int value)
{
    Item *item = static_cast<Item *>(malloc(sizeof(Item)));
    *item = Item{static_cast<u32>(value), value};
    return item;
}

TEST(ListOwnership, UpdateWithTheStoredElementKeepsIt)
{
    g_heapFreed = 0;
    BlkListTag *list = nullptr;
    ASSERT_EQ(KoListInit(&list, nullptr, HeapFree, nullptr), 0u); // pointer matching
    Item *item = NewItem(4);
    ASSERT_EQ(KoListAdd(list, item), 0u);
    // Old and new element are the same pointer here. Freeing the old one as in a normal
    // replacement would leave the list holding freed memory, so the free count must stay 0.
    ASSERT_EQ(KoListUpdate(list, item), 0u);
    EXPECT_EQ(g_heapFreed, 0);
    EXPECT_EQ(list->u4Count, 1u);
    ASSERT_EQ(list->pHead->pElement, item);
    EXPECT_EQ(item->value, 4); // still alive
    EXPECT_EQ(KoListRelease(list), 0u);
    EXPECT_EQ(g_heapFreed, 1);
}

// Without a copy callback on the destination the elements themselves move and the source ends up
// empty. With one, the destination stores copies and the source keeps its two elements. In both
// cases each list can then free what it holds without touching the other's memory.
TEST(ListOwnership, MergeEitherMovesOrCopies)
{
    struct Case {
        PFN_KoListNew destinationCopy;
        u32 sourceLeft; // elements the source still owns after the merge
    };
    for (const Case &c : {Case{nullptr, 0u}, Case{HeapCopy, 2u}}) {
        g_heapFreed = 0;
        BlkListTag *source = nullptr, *destination = nullptr;
        ASSERT_EQ(KoListInit(&source, nullptr, HeapFree, nullptr), 0u);
        ASSERT_EQ(KoListInit(&destination, nullptr, HeapFree, CompareValue), 0u);
        ASSERT_EQ(KoListAddTail(destination, NewItem(1)), 0u);
        // Set only after the destination's first element is stored, so that this element is taken
        // over as it is. Had it been copied on the add, nobody would free the original.
        ASSERT_EQ(KoListSetFunNew(destination, c.destinationCopy), 0u);
        ASSERT_EQ(KoListAddTail(source, NewItem(1)), 0u); // replaces the destination's 1
        ASSERT_EQ(KoListAddTail(source, NewItem(2)), 0u);
        ASSERT_EQ(KoListMerge(source, destination), 0u);
        EXPECT_EQ(destination->u4Count, 2u);
        EXPECT_EQ(source->u4Count, c.sourceLeft);
        EXPECT_EQ(g_heapFreed, 1); // the replaced element only
        EXPECT_EQ(KoListRelease(source), 0u);
        EXPECT_EQ(KoListRelease(destination), 0u);
        // Moving gives 1 + 2 + 0 = 3: the replaced element and the destination's two. Copying
        // gives 1 + 2 + 2 = 5, because the source still frees its own two.
        EXPECT_EQ(g_heapFreed, 1 + 2 + static_cast<int>(c.sourceLeft)); // each exactly once
    }
    BlkListTag *list = nullptr;
    ASSERT_EQ(KoListInit(&list, nullptr, nullptr, nullptr), 0u);
    // Merging a list into itself is refused, since the walk would change the list it is reading.
    EXPECT_EQ(KoListMerge(list, list), KO_R_INVALID_ARG);
    EXPECT_EQ(KoListRelease(list), 0u);
}

TEST(List, NullArguments)
{
    BlkListTag *list = nullptr;
    void *out = nullptr;
    u32 id = 0;
    EXPECT_EQ(KoListInit(nullptr, nullptr, nullptr, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoListAdd(nullptr, &id), KO_R_INVALID_ARG);
    EXPECT_EQ(KoListFind(nullptr, &id, &out), KO_R_INVALID_ARG);
    EXPECT_EQ(KoListGenNewId(nullptr, &id), KO_R_INVALID_ARG);
    ASSERT_EQ(KoListInit(&list, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(KoListFind(list, &id, nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoListGetNext(list, nullptr, &out), KO_R_END_OF_LIST); // empty
    EXPECT_EQ(KoListGenNewId(list, nullptr), KO_R_INVALID_ARG);
    // A null element (allowed by the adds) carries no id to compare with.
    ASSERT_EQ(KoListAdd(list, nullptr), 0u);
    EXPECT_EQ(KoListGenNewId(list, &id), 0u);
    EXPECT_EQ(KoListRelease(list), 0u);
}

TEST(List, GeneratedIdsAreFreshAndNeverReserved)
{
    BlkListTag *list = nullptr;
    ASSERT_EQ(KoListInit(&list, nullptr, nullptr, nullptr), 0u);
    // Sized once before the loop: the list keeps pointers into this vector, and growing it later
    // would leave them dangling.
    std::vector<Item> items(2000);
    std::set<u32> ids;
    for (auto &item : items) {
        u32 id = 0;
        // An id has to fit the low 24 bits and may be neither 0 nor 0xFFFFFF.
        ASSERT_EQ(KoListGenNewId(list, &id), 0u);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, 0xFFFFFFu);
        EXPECT_EQ(id & 0xFF000000u, 0u);
        EXPECT_TRUE(ids.insert(id).second) << "id handed out twice";
        // The high byte of the first word is not part of the id.
        item.id = id | 0xAB000000u;
        // Storing the item is what marks its id as used for the next call. An id of 1 is stored as
        // 0xAB000001, so the search for a free id must mask off the high byte to see that 1 is
        // taken.
        KoListAdd(list, &item);
    }
    EXPECT_EQ(KoListRelease(list), 0u);
}

TEST(Array, GrowthSteps)
{
    BlkArrayTag *array = nullptr;
    ASSERT_EQ(KoArrayInit(&array), 0u);
    ASSERT_EQ(KoArrayAppend(array, "abc", 3), 0u);
    EXPECT_EQ(array->u4Capacity, 30u); // step ten times the length
    EXPECT_EQ(array->u4Step, 30u);
    std::vector<u8> big(500, 'x');
    ASSERT_EQ(KoArrayAppend(array, big.data(), 500), 0u);
    // 503 bytes no longer fit into 30, so the array grows. Ten times 500 would be 5000, but the
    // step stays at 4096, giving 4126.
    EXPECT_EQ(array->u4Capacity, 30u + 4096u);
    std::vector<u8> huge(5000, 'y');
    ASSERT_EQ(KoArrayAppend(array, huge.data(), 5000), 0u);
    EXPECT_EQ(array->u4Capacity, 30u + 4096u + 5000u); // grows by the length when larger
    // Size adds up the bytes, 3 + 500 + 5000, while the count goes up by one for each append.
    EXPECT_EQ(KoArrayGetSize(array), 5503u);
    EXPECT_EQ(KoArrayGetCount(array), 3u);
    EXPECT_EQ(KoArrayAppend(array, nullptr, 1), KO_R_INVALID_ARG);
    EXPECT_EQ(KoArrayAppend(nullptr, "a", 1), KO_R_INVALID_ARG);
    // Takes the address of the pointer so that it can also set it to null, as checked next.
    EXPECT_EQ(KoArrayReleaseEx(&array), 0u);
    EXPECT_EQ(array, nullptr);
}

TEST(Array, ContentKeepsTwoZeroBytesAfterIt)
{
    BlkArrayTag *array = nullptr;
    ASSERT_EQ(KoArrayAssureInit(&array), 0u);
    BlkArrayTag *same = array;
    // A second call with an array already in place keeps it, content and all, instead of
    // allocating another.
    ASSERT_EQ(KoArrayAssureInit(&array), 0u);
    EXPECT_EQ(array, same);
    ASSERT_EQ(KoArrayAppend(array, "ab", 2), 0u);
    ASSERT_EQ(KoArrayAppend(array, "cd", 2), 0u);
    // Comparing six bytes for a content of four also checks the two zero bytes kept behind it.
    EXPECT_EQ(memcmp(KoArrayGetData(array), "abcd\0\0", 6), 0);
    EXPECT_EQ(KoArrayGetSize(array), 4u);
    EXPECT_EQ(KoArrayGetCount(array), 2u);

    char head[2];
    ASSERT_EQ(KoArrayRemoveHead(array, head, 2), 0u);
    EXPECT_EQ(memcmp(head, "ab", 2), 0);
    // The rest moves to the front and the bytes it leaves are cleared, so zeros follow "cd" where
    // the old "cd" had been.
    EXPECT_EQ(memcmp(KoArrayGetData(array), "cd\0\0\0\0", 6), 0);
    // Only two bytes are left, so asking for three is refused rather than cut short.
    EXPECT_EQ(KoArrayRemoveHead(array, head, 3), KO_R_INVALID_ARG);

    ASSERT_EQ(KoArrayAppend(array, "efgh", 4), 0u);
    ASSERT_EQ(KoArrayRemoveElement(array, KoArrayGetData(array) + 2, 2), 0u); // "ef"
    EXPECT_STREQ(reinterpret_cast<char *>(KoArrayGetData(array)), "cdgh");
    EXPECT_EQ(KoArrayGetCount(array), 1u);
    // The content is now "cdgh", so offset 4 is the first byte behind it and not a valid start.
    EXPECT_EQ(KoArrayRemoveElement(array, KoArrayGetData(array) + 4, 1), KO_R_INVALID_ARG);
    // Takes two bytes from offset 1, turning "cdgh" into "ch".
    ASSERT_EQ(KoArrayRemoveData(array, 1, 2), 0u);
    EXPECT_EQ(memcmp(KoArrayGetData(array), "ch\0\0\0\0", 6), 0);
    // The count follows calls, not bytes: three appends and three removals give 0, although "ch"
    // is still stored.
    EXPECT_EQ(KoArrayGetCount(array), 0u);
    EXPECT_EQ(KoArrayRemoveData(array, 2, 0), KO_R_INVALID_ARG);  // not inside the content
    EXPECT_EQ(KoArrayRemoveData(array, 1, 2), KO_R_INVALID_ARG);  // runs past it
    EXPECT_EQ(KoArrayRemoveHead(array, head, 1), KO_R_NOT_FOUND); // count already 0
    EXPECT_EQ(KoArrayRemoveElement(array, KoArrayGetData(array), 1), KO_R_NOT_FOUND);

    EXPECT_EQ(KoArrayClear(array), 0u);
    EXPECT_EQ(KoArrayGetSize(array), 0u);
    // Clearing empties the array but leaves its data readable, with a zero at the start.
    EXPECT_EQ(KoArrayGetData(array)[0], 0);
    EXPECT_EQ(KoArrayRemoveHead(nullptr, head, 1), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoArrayRemoveElement(nullptr, head, 1), KO_R_WRONG_HANDLE);
    EXPECT_EQ(KoArrayClear(nullptr), KO_R_INVALID_ARG);
    EXPECT_EQ(KoArrayRelease(array), 0u);
    // Releasing null succeeds, so cleanup code needs no check of its own.
    EXPECT_EQ(KoArrayRelease(nullptr), 0u);
    EXPECT_EQ(KoArrayGetData(nullptr), nullptr);
}

} // namespace
