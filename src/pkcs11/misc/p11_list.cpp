/*
 * Links items into a doubly linked list known only by its head node, so callers must store the
 * head that insertion and removal hand back. Lookup, sorted insertion and freeing reach items
 * through the caller's callbacks, while the number search reads the first u64 of each item itself
 * and relies on ascending order.
 */
#include "p11_list.h"

#include <stdlib.h>
#include <string.h>

P11ListNode *P11ListFind(P11ListNode *head, const void *key, PFN_P11ListCmp cmp)
{
    if (!head || !key || !cmp)
        return nullptr;
    for (P11ListNode *n = head; n; n = n->next) {
        if (cmp(key, n->item) == 0)
            return n;
    }
    return nullptr;
}

P11ListNode *P11ListInsert(P11ListNode *head, void *item, PFN_P11ListCmp cmp)
{
    P11ListNode *node = static_cast<P11ListNode *>(calloc(1, sizeof(P11ListNode)));
    if (!node)
        return nullptr;
    node->item = item;
    if (!head) {
        return node;
    }
    if (!cmp) {
        node->next = head;
        head->prev = node;
        return node;
    }
    P11ListNode *at = head, *last = nullptr;
    // Equal items are walked past: a new 5 put into 3, 5, 8 stops at the 8 and lands after the old
    // 5.
    while (at && cmp(item, at->item) >= 0) {
        last = at;
        at = at->next;
    }
    if (!at) { // greatest so far: at the end
        // The head was not null, so the loop ran at least once and last is set.
        last->next = node;
        node->prev = last;
        return head;
    }
    node->next = at;
    node->prev = at->prev;
    if (at->prev)
        at->prev->next = node;
    at->prev = node;
    return at == head ? node : head;
}

P11ListNode *P11ListRemove(P11ListNode *node, PFN_P11ListFree release)
{
    if (!node)
        return nullptr;
    P11ListNode *prev = node->prev, *next = node->next;
    if (prev)
        prev->next = next;
    if (next)
        next->prev = prev;
    if (release)
        release(node->item);
    free(node);
    if (!prev)
        return next;
    // The head is still in the list here, so it is found by walking back from the removed node's
    // neighbour.
    while (prev->prev)
        prev = prev->prev;
    return prev;
}

void P11ListFreeAll(P11ListNode *head, PFN_P11ListFree release)
{
    while (head) {
        P11ListNode *next = head->next;
        if (release)
            release(head->item);
        free(head);
        head = next;
    }
}

u64 P11ListCount(const P11ListNode *head)
{
    u64 n = 0;
    for (; head; head = head->next)
        ++n;
    return n;
}

int P11ListCmpFirstU64(const void *key, const void *item)
{
    u64 a, b;
    memcpy(&a, key, sizeof a);
    memcpy(&b, item, sizeof b);
    // Compared, not subtracted, since a 64-bit difference could lose its sign in an int.
    return a < b ? -1 : (a > b ? 1 : 0);
}

namespace {
u64 FirstU64(const P11ListNode *n)
{
    u64 v;
    memcpy(&v, n->item, sizeof v);
    return v;
}
constexpr u64 kNumberMask = 0xFFFFu, kNumberMax = 0xFFFEu;
} // namespace

bool P11ListNextNumber(const P11ListNode *head, u64 *next)
{
    if (!head) {
        *next = 1;
        return true;
    }
    u64 gap = 0, last = 0;
    for (const P11ListNode *n = head; n; n = n->next) {
        last = FirstU64(n);
        // Only the first hole is kept, and 0 can mean none because a hole's low bits are 1 to
        // 0xFFFE. With 1, 2, 5 the hole is 3, but 6 is handed out; 3 comes into use once the last
        // number ends in 0xFFFE.
        if (!gap && (!n->next || FirstU64(n->next) != last + 1) &&
            (last & kNumberMask) < kNumberMax)
            gap = last + 1;
    }
    if ((last & kNumberMask) < kNumberMax) {
        *next = last + 1;
        return true;
    }
    if (gap) { // numbers exhausted: the first hole below them
        *next = gap;
        return true;
    }
    return false;
}
