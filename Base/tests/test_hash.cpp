/*
 * Exercises a hash table with chained buckets: sizing, hash codes, insert, find, delete,
 * duplicates, iteration and resizing. The table stores element pointers and learns their hash and
 * equality from two functions given at creation; here the elements are strings. The fixture owns
 * the texts and the table, and checks after each test that the number of memory blocks is back
 * where it was. Several tests also watch the cursor, the position that a successful find leaves
 * behind and that a delete through the cursor uses up.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zq_hash.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

// Elements are strings; equal texts are equal elements.
uint32_t CodeOf(const void *elem)
{
    const auto *s = static_cast<const char *>(elem);
    // Equal texts must give equal codes, or a find would search the wrong bucket.
    return ZQ_HashTable_StringCodeCompute(s, strlen(s));
}

ZQ_BOOL Equal(const void *stored, const void *key)
{
    return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key)) == 0 ? TRUE : FALSE;
}

// Every element in one bucket, to exercise chains.
uint32_t SameCode(const void *)
{
    return 7;
}

// The block count taken in SetUp must be met again in TearDown. A test need not destroy its table,
// but a block leaked by the table fails it.
class Hash : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        inUse_ = ZQ_Mem_BlocksInUse();
    }
    void TearDown() override
    {
        if (ht_ != nullptr)
            ZQ_HashTable_Destroy(&ht_);
        EXPECT_EQ(ZQ_Mem_BlocksInUse(), inUse_);
    }
    void Make(uint32_t size, ZQ_HashTable_CodeComputeFunc code = CodeOf)
    {
        ASSERT_EQ(ZQ_HashTable_Create(code, Equal, size, &ht_), ZQ_RSNoError);
    }
    // Gives a new address on each call, even for equal texts, so that the tests can tell identity
    // from equality.
    char *Text(const std::string &s)
    {
        texts_.push_back(std::make_unique<std::string>(s));
        return texts_.back()->data();
    }
    ZQ_HashTableTag *ht_ = nullptr;
    // Held through pointers because a growing vector moves its strings, and a short string keeps
    // its characters inside the object: the addresses in the table would go stale.
    std::vector<std::unique_ptr<std::string>> texts_;
    uint32_t inUse_ = 0;
};

TEST(HashSize, CapacityRule)
{
    // Requests below 39 get 39, but 39 itself moves on to 41. Above 611957 the request is taken as
    // it is.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 39},    {1, 39},     {38, 39},     {39, 41},         {40, 41},         {41, 41},
        {42, 43},   {100, 101},  {1000, 1009}, {1024, 1031},     {611956, 611957}, {611957, 611957},
        {611958, 611958}, {4000000, 4000000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZQ_HashTable_SizeAdjust(c.first), c.second) << c.first;
}

TEST(HashCode, Functions)
{
    // Each step is code * 16 + character: 97, then 97 * 16 + 98 = 1650, then 1650 * 16 + 99 =
    // 26499.
    EXPECT_EQ(ZQ_HashTable_StringCodeCompute("abc", 3), 26499u);
    // Here the factor is 37: 97 * 37 + 98 = 3687, and 3687 * 37 + 99 = 136518.
    EXPECT_EQ(ZQ_HashTable_StringCodeComputeFast("abc", 3), 136518u);
    EXPECT_EQ(ZQ_HashTable_StringCodeCompute("", 0), 0u);
    const ZQ_WCHAR w[] = {u'a', u'b', u'c'};
    EXPECT_EQ(ZQ_HashTable_WStringCodeCompute(w, 3), 1923u); // 26499 folded below 4096
    std::u16string wlong(40, u'\xffff');
    EXPECT_LT(ZQ_HashTable_WStringCodeCompute(wlong.data(), wlong.size()), 4096u);
    // Long texts: the high bits are folded back in.
    std::string longText(40, 'z');
    EXPECT_LT(ZQ_HashTable_StringCodeCompute(longText.data(), longText.size()), 0x10000000u);
    // From 16 bytes on only every (length / 8)th byte counts.
    std::string a = "0123456789abcdef", b = a;
    // 16 / 8 is a step of 2, so a change at byte 1 goes unseen and one at byte 2 counts.
    b[1] = 'X';
    EXPECT_EQ(ZQ_HashTable_StringCodeComputeFast(a.data(), 16), ZQ_HashTable_StringCodeComputeFast(b.data(), 16));
    b[2] = 'X';
    EXPECT_NE(ZQ_HashTable_StringCodeComputeFast(a.data(), 16), ZQ_HashTable_StringCodeComputeFast(b.data(), 16));
    b = a;
    b[1] = 'X';
    EXPECT_NE(ZQ_HashTable_StringCodeComputeFast(a.data(), 15), ZQ_HashTable_StringCodeComputeFast(b.data(), 15));
}

// With all 41 places taken, the plain, duplicate and find-or-insert calls are refused and leave
// the table as it was.
TEST_F(Hash, FullTableRefusesWithTooMany)
{
    Make(40);
    ASSERT_EQ(ZQ_HashTable_Size(ht_), 41u);
    for (int i = 0; i < 41; i++)
        ASSERT_EQ(ZQ_HashTable_Insert(ht_, Text("e" + std::to_string(i))), ZQ_RSNoError) << i;
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, Text("extra")), ZQ_RSTooMany);
    EXPECT_EQ(ZQ_HashTable_Insert_Duplicate(ht_, Text("e1")), ZQ_RSTooMany);
    void *found = nullptr;
    EXPECT_EQ(ZQ_HashTable_FindOrInsert(ht_, Text("extra"), &found), ZQ_RSTooMany);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 41u);
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "extra", &found), ZQ_RSNotFound);
}

TEST_F(Hash, InsertFindDelete)
{
    Make(10);
    char *a = Text("alpha");
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, a), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, Text("alpha")), ZQ_RSAlreadyExists);
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, nullptr), ZQ_RSInvalidParameter);
    void *found = nullptr;
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "alpha", &found), ZQ_RSNoError);
    EXPECT_EQ(found, a);
    // A successful find leaves the cursor on the element's bucket, code modulo size; a failed one
    // sets it to all ones, for no current element.
    EXPECT_EQ(ht_->currentIndex, CodeOf("alpha") % ht_->size);
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "beta", &found), ZQ_RSNotFound);
    EXPECT_EQ(ht_->currentIndex, 0xFFFFFFFFu);

    char *b = Text("beta");
    EXPECT_EQ(ZQ_HashTable_FindOrInsert(ht_, b, &found), ZQ_RSNoError);
    EXPECT_EQ(found, b);
    EXPECT_EQ(ZQ_HashTable_FindOrInsert(ht_, Text("beta"), &found), ZQ_RSNoError);
    // The element already stored comes back, not the equal one just offered.
    EXPECT_EQ(found, b);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 2u);

    EXPECT_EQ(ZQ_HashTable_Delete(ht_, "alpha"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_Delete(ht_, "alpha"), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 1u);

    EXPECT_EQ(ZQ_HashTable_CurrentDelete(ht_), ZQ_RSNotFound); // delete cleared the cursor
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "beta", &found), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_CurrentDelete(ht_), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_CurrentDelete(ht_), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 0u);

    ZQ_HashTable_Insert(ht_, a);
    ZQ_HashTable_Insert(ht_, b);
    ZQ_HashTable_AllDelete(ht_);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 0u);
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "alpha", &found), ZQ_RSNotFound);
    // Every link is usable again.
    for (uint32_t i = 0; i < ZQ_HashTable_Size(ht_); i++)
        ASSERT_EQ(ZQ_HashTable_Insert(ht_, Text(std::to_string(i))), ZQ_RSNoError);
}

TEST_F(Hash, Duplicates)
{
    // With a single bucket, "other" sits in the same chain as the duplicates, so a search must
    // step over it.
    Make(10, SameCode);
    char *d1 = Text("dup"), *d2 = Text("dup"), *d3 = Text("dup"), *other = Text("other");
    ASSERT_EQ(ZQ_HashTable_Insert(ht_, d1), ZQ_RSNoError);
    ASSERT_EQ(ZQ_HashTable_Insert(ht_, other), ZQ_RSNoError);
    ASSERT_EQ(ZQ_HashTable_Insert_Duplicate(ht_, d2), ZQ_RSNoError);
    ASSERT_EQ(ZQ_HashTable_Insert_Duplicate(ht_, d3), ZQ_RSNoError);

    void *list[4] = {};
    uint32_t n = 0;
    // n goes in as the index to fill from and comes back as the number of entries in the list. The
    // limit of 2 ends the search before d3.
    EXPECT_TRUE(ZQ_HashTable_FindEntryAndDuplicates(ht_, "dup", list, 2, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(list[0], d1);
    EXPECT_EQ(list[1], d2);
    // From index 1 with a limit of 4, d1, d2 and d3 land at 1, 2 and 3.
    n = 1;
    EXPECT_TRUE(ZQ_HashTable_FindEntryAndDuplicates(ht_, "dup", list, 4, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(list[3], d3);
    n = 0;
    EXPECT_FALSE(ZQ_HashTable_FindEntryAndDuplicates(ht_, "none", list, 4, &n));
    EXPECT_EQ(n, 0u);

    // Identity, not equality.
    EXPECT_EQ(ZQ_HashTable_DeleteDuplicate(ht_, Text("dup")), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HashTable_DeleteDuplicate(ht_, d2), ZQ_RSNoError);
    n = 0;
    ZQ_HashTable_FindEntryAndDuplicates(ht_, "dup", list, 4, &n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(list[0], d1);
    EXPECT_EQ(list[1], d3);

    EXPECT_EQ(ZQ_HashTable_DeleteAllDuplicates(ht_, "dup"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_DeleteAllDuplicates(ht_, "dup"), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 1u);
}

struct IterLog {
    std::vector<std::string> seen;
    int result = 0;
    bool onlyEven = false;
};

int Record(void *tag, void *elem)
{
    auto *log = static_cast<IterLog *>(tag);
    log->seen.push_back(static_cast<char *>(elem));
    if (log->onlyEven)
        return (std::stoi(static_cast<char *>(elem)) % 2 == 0) ? ZQ_HASHTABLE_ITERATE_DELETE : 0;
    return log->result;
}

TEST_F(Hash, IterateWithDeleteAndStopBits)
{
    Make(10);
    IterLog log;
    EXPECT_EQ(ZQ_HashTable_Iterate(ht_, Record, &log), ZQ_RSNoError); // empty
    EXPECT_TRUE(log.seen.empty());
    for (int i = 0; i < 20; i++)
        ZQ_HashTable_Insert(ht_, Text(std::to_string(i)));

    log.onlyEven = true;
    // All 20 are visited although 10 are deleted on the way: removing the current element must not
    // lose the next one.
    EXPECT_EQ(ZQ_HashTable_Iterate(ht_, Record, &log), ZQ_RSNoError);
    EXPECT_EQ(log.seen.size(), 20u);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 10u);
    void *found;
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "4", &found), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_HashTable_Find(ht_, "5", &found), ZQ_RSNoError);

    log = IterLog();
    // Both bits take effect: the element is deleted, 10 to 9, and then the walk stops. The order
    // of visits is not assumed, so the log tells which element went.
    log.result = ZQ_HASHTABLE_ITERATE_DELETE | ZQ_HASHTABLE_ITERATE_STOP;
    EXPECT_EQ(ZQ_HashTable_Iterate(ht_, Record, &log), ZQ_RSIncomplete);
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 9u);
    EXPECT_EQ(ZQ_HashTable_Find(ht_, log.seen[0].c_str(), &found), ZQ_RSNotFound);
    EXPECT_EQ(ht_->iterating, 0u);
    EXPECT_EQ(ZQ_HashTable_CurrentDelete(ht_), ZQ_RSNotFound); // stop clears the cursor
}

// Deletes the current element and then asks for its deletion once more; the second request must do
// nothing.
int DeleteThroughCursor(void *tag, void *)
{
    ZQ_HashTable_CurrentDelete(static_cast<ZQ_HashTableTag *>(tag));
    return ZQ_HASHTABLE_ITERATE_DELETE;
}

TEST_F(Hash, IteratorMayDeleteItsElementThroughTheCursor)
{
    Make(10, SameCode);
    for (int i = 0; i < 5; i++)
        ZQ_HashTable_Insert(ht_, Text(std::to_string(i)));
    EXPECT_EQ(ZQ_HashTable_Iterate(ht_, DeleteThroughCursor, ht_), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 0u);
}

int DestroyInside(void *tag, void *)
{
    ZQ_HashTable_Destroy(static_cast<ZQ_HashTableTag **>(tag));
    return 0;
}

TEST_F(Hash, DestroyDuringIterationIsFatal)
{
    Make(10);
    ZQ_HashTable_Insert(ht_, Text("x"));
    // The call runs in a child process, so ht_ is still valid here for TearDown. The pattern
    // includes the number in the message and must follow when that changes.
    EXPECT_DEATH(ZQ_HashTable_Iterate(ht_, DestroyInside, &ht_),
                 "zq_hashtable\\(202\\): !\\(\\*ht\\)->iterating -> ASSERTION FAILED");
}

// The table grows when no place is left, not before: the 41st element still fits, and the 42nd
// brings twice 41, 82, rounded up to 83.
TEST_F(Hash, InsertGrowingDoublesAFullTable)
{
    Make(40);
    ASSERT_EQ(ZQ_HashTable_Size(ht_), 41u);
    for (int i = 0; i < 41; i++)
        ASSERT_EQ(ZQ_HashTable_InsertGrowing(ht_, Text(std::to_string(i))), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_Size(ht_), 41u) << "not grown before it is full";
    ASSERT_EQ(ZQ_HashTable_InsertGrowing(ht_, Text("41")), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_Size(ht_), 83u);
    for (int i = 42; i < 500; i++)
        ASSERT_EQ(ZQ_HashTable_InsertGrowing(ht_, Text(std::to_string(i))), ZQ_RSNoError) << i;
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 500u);
    void *found;
    for (int i = 0; i < 500; i++)
        EXPECT_EQ(ZQ_HashTable_Find(ht_, std::to_string(i).c_str(), &found), ZQ_RSNoError) << i;
    EXPECT_EQ(ZQ_HashTable_InsertGrowing(ht_, Text("7")), ZQ_RSAlreadyExists);
}

// Stops the walk unless the resize is refused, so ZQ_RSNoError from the iteration proves that
// every attempt was.
int ResizeInside(void *tag, void *)
{
    return ZQ_HashTable_Resize(static_cast<ZQ_HashTableTag *>(tag), 100) == ZQ_RSWrongState ? 0
                                                                                              : ZQ_HASHTABLE_ITERATE_STOP;
}

TEST_F(Hash, Resize)
{
    Make(10);
    ZQ_HashTableTag *before = ht_;
    for (int i = 0; i < 30; i++)
        ZQ_HashTable_Insert(ht_, Text(std::to_string(i)));
    // The request itself is compared with the 30 elements; rounded up, 29 would be 39 and large
    // enough.
    EXPECT_EQ(ZQ_HashTable_Resize(ht_, 29), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_HashTable_Iterate(ht_, ResizeInside, ht_), ZQ_RSNoError);

    EXPECT_EQ(ZQ_HashTable_Resize(ht_, 100), ZQ_RSNoError);
    // The table keeps its address, so pointers held by callers stay good.
    EXPECT_EQ(ht_, before);
    EXPECT_EQ(ZQ_HashTable_Size(ht_), 101u);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 30u);
    void *found;
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(ZQ_HashTable_Find(ht_, std::to_string(i).c_str(), &found), ZQ_RSNoError);
    // The free links still reach the table's own anchor.
    for (int i = 30; i < 101; i++)
        ASSERT_EQ(ZQ_HashTable_Insert(ht_, Text(std::to_string(i))), ZQ_RSNoError) << i;
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, Text("full")), ZQ_RSTooMany);
    // Shrink to exactly full: no free link left.
    EXPECT_EQ(ZQ_HashTable_Resize(ht_, 101), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, Text("full")), ZQ_RSTooMany);
    EXPECT_EQ(ZQ_HashTable_Delete(ht_, "7"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_Insert(ht_, Text("7")), ZQ_RSNoError);
}

TEST_F(Hash, ResizeRefusesDuplicatesAndKeepsTheTable)
{
    Make(10);
    char *a = Text("same"), *b = Text("same");
    ZQ_HashTable_Insert(ht_, a);
    ZQ_HashTable_Insert_Duplicate(ht_, b);
    // The refused resize must free whatever it allocated and keep both elements at the old size.
    uint32_t blocks = ZQ_Mem_BlocksInUse();
    EXPECT_EQ(ZQ_HashTable_Resize(ht_, 200), ZQ_RSMemoryCorrupt);
    EXPECT_EQ(ZQ_Mem_BlocksInUse(), blocks);
    EXPECT_EQ(ZQ_HashTable_Size(ht_), 39u);
    EXPECT_EQ(ZQ_HashTable_ElementCount(ht_), 2u);
    EXPECT_EQ(ZQ_HashTable_DeleteDuplicate(ht_, b), ZQ_RSNoError);
    EXPECT_EQ(ZQ_HashTable_DeleteDuplicate(ht_, a), ZQ_RSNoError);
}

} // namespace
