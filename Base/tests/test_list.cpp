/*
 * Checks the circular doubly linked list of ZQ_ListTag, in which an anchor that is not itself a
 * record closes the ring. The tests embed the link at the front of an Item, so a link pointer can
 * be cast back to its record. They cover inserting, queueing and deleting, and then iteration with
 * callbacks that either free elements or search for one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zq_list.h"

namespace {

struct Item {
    ZQ_ListTag link; // first field: a link pointer is the record pointer
    int value;
};

std::vector<int> Values(ZQ_ListTag *anchor)
{
    std::vector<int> out;
    // The walk ends on coming back to the anchor, which must not be cast: it has no Item around
    // it.
    for (ZQ_ListTag *l = anchor->fwd; l != anchor; l = l->fwd)
        out.push_back(reinterpret_cast<Item *>(l)->value);
    return out;
}

TEST(List, InitAndEmpty)
{
    ZQ_ListTag anchor;
    ZQ_List_Init(&anchor);
    EXPECT_TRUE(ZQ_List_Empty(&anchor));
    EXPECT_EQ(anchor.fwd, &anchor);
    EXPECT_EQ(anchor.bck, &anchor);
    EXPECT_EQ(ZQ_List_DeQueue(&anchor), nullptr);
}

TEST(List, InsertPositions)
{
    ZQ_ListTag anchor;
    ZQ_List_Init(&anchor);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
    // The list grows as 2, then 1 2, then 1 2 4, then 1 2 3 4, using each way of inserting.
    ZQ_List_EnQueue(&anchor, &b.link);
    ZQ_List_InsertAfter(&anchor, &a.link);  // head
    ZQ_List_InsertBefore(&anchor, &d.link); // tail
    ZQ_List_InsertAfter(&b.link, &c.link);
    EXPECT_EQ(Values(&anchor), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(anchor.bck, &d.link); // backward links agree
    EXPECT_EQ(c.link.bck, &b.link);
}

TEST(List, QueueIsFifoAndDequeuedElementIsSelfLinked)
{
    ZQ_ListTag anchor;
    ZQ_List_Init(&anchor);
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    for (Item &it : items)
        ZQ_List_EnQueue(&anchor, &it.link);
    for (Item &it : items) {
        ZQ_ListTag *l = ZQ_List_DeQueue(&anchor);
        ASSERT_EQ(l, &it.link);
        // A removed element points to itself and not to its old neighbours, which is what makes a
        // later delete on it harmless.
        EXPECT_EQ(l->fwd, l);
        EXPECT_EQ(l->bck, l);
    }
    EXPECT_EQ(ZQ_List_DeQueue(&anchor), nullptr);
    EXPECT_TRUE(ZQ_List_Empty(&anchor));
}

TEST(List, DeleteUnlinksAndIsHarmlessOnSelfLinkedElement)
{
    ZQ_ListTag anchor;
    ZQ_List_Init(&anchor);
    Item a{{}, 1}, b{{}, 2};
    ZQ_List_EnQueue(&anchor, &a.link);
    ZQ_List_EnQueue(&anchor, &b.link);
    ZQ_List_Delete(&a.link);
    EXPECT_EQ(Values(&anchor), (std::vector<int>{2}));
    EXPECT_EQ(a.link.fwd, &a.link);
    // This second delete relinks the element only with itself, so the list that still holds b does
    // not change.
    ZQ_List_Delete(&a.link);
    EXPECT_EQ(a.link.fwd, &a.link);
    EXPECT_EQ(a.link.bck, &a.link);
    EXPECT_EQ(Values(&anchor), (std::vector<int>{2}));
}

// Unlinks before freeing, as the neighbours would otherwise keep pointers to freed memory. FALSE
// lets the iteration go on; the tag counts the calls.
ZQ_BOOL FreeItem(ZQ_ListTag *el, void *tag)
{
    ++*static_cast<int *>(tag);
    ZQ_List_Delete(el);
    delete reinterpret_cast<Item *>(el);
    return FALSE;
}

TEST(List, IterateMayFreeTheElementItIsGiven)
{
    ZQ_ListTag anchor;
    ZQ_List_Init(&anchor);
    for (int i = 0; i < 5; i++)
        ZQ_List_EnQueue(&anchor, &(new Item{{}, i})->link);
    int visited = 0;
    // This can work only if the iteration fetches the following link before it calls back, because
    // the current one is gone afterwards.
    EXPECT_EQ(ZQ_List_Iterate(&anchor, FreeItem, &visited), nullptr);
    EXPECT_EQ(visited, 5);
    EXPECT_TRUE(ZQ_List_Empty(&anchor));
}

// TRUE ends the iteration, which then returns this element.
ZQ_BOOL ValueAtLeast(ZQ_ListTag *el, void *tag)
{
    return reinterpret_cast<Item *>(el)->value >= *static_cast<int *>(tag) ? TRUE : FALSE;
}

TEST(List, IterateReturnsFirstMatch)
{
    ZQ_ListTag anchor;
    ZQ_List_Init(&anchor);
    Item items[4] = {{{}, 1}, {{}, 5}, {{}, 7}, {{}, 9}};
    for (Item &it : items)
        ZQ_List_EnQueue(&anchor, &it.link);
    // Of 1, 5, 7 and 9 the first value not below 6 is 7, the third item. With a limit of 10
    // nothing matches and the result is null, as it is for a null anchor or an empty list.
    int limit = 6;
    EXPECT_EQ(ZQ_List_Iterate(&anchor, ValueAtLeast, &limit), &items[2].link);
    limit = 10;
    EXPECT_EQ(ZQ_List_Iterate(&anchor, ValueAtLeast, &limit), nullptr);
    EXPECT_EQ(ZQ_List_Iterate(nullptr, ValueAtLeast, &limit), nullptr);
    ZQ_ListTag empty;
    ZQ_List_Init(&empty);
    EXPECT_EQ(ZQ_List_Iterate(&empty, ValueAtLeast, &limit), nullptr);
}

} // namespace
