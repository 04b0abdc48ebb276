/* The module's doubly linked list: sessions of a slot, session objects and
 * attribute records. A list is known by its head node (null when empty); the
 * list owns its nodes, and the free callback its user passes decides whether
 * it owns the items. Comparators take (key or new item, node's item). */
#pragma once

#include "ko/base.h"

struct P11ListNode {
    P11ListNode *prev;
    P11ListNode *next;
    void *item;
};

typedef int (*PFN_P11ListCmp)(const void *key, const void *item);
typedef void (*PFN_P11ListFree)(void *item);

/* The first node whose item compares equal to the key, or null. */
P11ListNode *P11ListFind(P11ListNode *head, const void *key, PFN_P11ListCmp cmp);
/* Without a comparator the node becomes the head; with one it goes before
 * the first greater item (equal items keep their order of insertion).
 * Returns the new head, or null when no node could be allocated (the list is
 * then unchanged). */
P11ListNode *P11ListInsert(P11ListNode *head, void *item, PFN_P11ListCmp cmp);
/* Unlinks and frees the node, its item through the callback; returns the
 * list's head afterwards. */
P11ListNode *P11ListRemove(P11ListNode *node, PFN_P11ListFree release);
void P11ListFreeAll(P11ListNode *head, PFN_P11ListFree release);
u64 P11ListCount(const P11ListNode *head);

/* The next number of a list sorted on its items' first u64 (session
 * handles, session-object numbers), whose low 16 bits count from 1 to
 * 0xFFFE: the largest + 1 while that is below the end, else the first gap
 * (the high bits of the neighbour kept); 1 for an empty list. false when
 * every number is taken. */
bool P11ListNextNumber(const P11ListNode *head, u64 *next);

/* Unsigned comparison of the first u64 of two items (session handles,
 * session-object numbers). */
int P11ListCmpFirstU64(const void *key, const void *item);
