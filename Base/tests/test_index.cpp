/*
 * Drives the ZQ_Index calls against indexes created with a chosen comparator and a byte size. A
 * fixture holds the index handle, and its short helpers turn C strings and small integers into the
 * key, length and pointer arguments that the calls take. Iteration tests pass a Walk record as the
 * tag, through which a callback both logs the keys it meets and decides what is returned to the
 * iterator. At the end of a test the fixture destroys the index it holds and compares the heap's
 * block count with the one taken at the start.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "zq_index.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

class Index : public ::testing::Test {
protected:
    // The "threadsafe" style runs a death test's child by starting the test program anew rather
    // than by a bare fork. The block count is taken before an index exists, so it is the baseline
    // for TearDown.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        inUse_ = ZQ_Mem_BlocksInUse();
    }
    // The index has to go before the counts are compared, or its own memory would show up as a
    // leak. A test that never called Make leaves idx_ null and only the count is checked.
    void TearDown() override
    {
        if (idx_ != nullptr) {
            EXPECT_EQ(ZQ_Index_Destroy(idx_), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Mem_BlocksInUse(), inUse_);
    }
    // A failed ASSERT here leaves only this helper, not the test that called it; the test would
    // then go on with idx_ as it was.
    void Make(uint32_t bytes, ZQ_Index_CompareFunc cmp = ZQ_Index_StringCompare)
    {
        ASSERT_EQ(ZQ_Index_Create(cmp, bytes, &idx_), ZQ_RSNoError);
    }
    // The length includes the terminating zero, so "" is a key of one byte and "pear" one of five.
    // The value travels as an integer inside the pointer and is not dereferenced here.
    ZQ_RS Insert(const char *key, intptr_t value)
    {
        return ZQ_Index_Insert(idx_, key, static_cast<uint32_t>(strlen(key) + 1), reinterpret_cast<void *>(value));
    }
    // Any status but ZQ_RSNoError becomes -1, so a test must not store -1 as a value it wants to
    // find.
    intptr_t Find(const char *key)
    {
        void *v = nullptr;
        if (ZQ_Index_Find(idx_, key, static_cast<uint32_t>(strlen(key) + 1), &v) != ZQ_RSNoError)
            return -1;
        return reinterpret_cast<intptr_t>(v);
    }
    void *idx_ = nullptr;
    uint32_t inUse_ = 0;
};

// Tag for Collect. A non-null deleteKey takes precedence: result is then ignored and only the
// matching key yields the delete bit.
struct Walk {
    std::vector<std::string> keys;
    int result = 0;
    const char *deleteKey = nullptr;
};

// Reads the key as a C string, so it suits only indexes whose keys were stored with their
// terminating zero, not those with binary number keys.
int Collect(void *tag, const void *key, uint32_t, void **)
{
    auto *w = static_cast<Walk *>(tag);
    w->keys.push_back(static_cast<const char *>(key));
    if (w->deleteKey != nullptr)
        return strcmp(w->deleteKey, static_cast<const char *>(key)) == 0 ? ZQ_INDEX_ITERATE_DELETE : 0;
    return w->result;
}

TEST_F(Index, CreateNeedsMoreThan72Bytes)
{
    void *idx = nullptr;
    EXPECT_EQ(ZQ_Index_Create(ZQ_Index_StringCompare, 0, &idx), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Index_Create(ZQ_Index_StringCompare, 72, &idx), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Index_Create(ZQ_Index_StringCompare, 73, &idx), ZQ_RSNoError);
    // 73 bytes are enough to create the index but leave no room for even this two-byte key.
    EXPECT_EQ(ZQ_Index_Insert(idx, "a", 2, nullptr), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Index_Destroy(idx), ZQ_RSNoError);
}

TEST_F(Index, KeepsKeysSorted)
{
    Make(4096);
    const char *keys[] = {"pear", "apple", "zebra", "mango", "banana", ""};
    // Values are position plus one: pear 1, apple 2, zebra 3, mango 4, banana 5 and the empty key
    // 6. The lookups below rely on these numbers.
    for (intptr_t i = 0; i < 6; i++)
        ASSERT_EQ(Insert(keys[i], i + 1), ZQ_RSNoError);
    // A refused duplicate must not replace the stored value; the last line of the test still finds
    // 4 under "mango", not 99.
    EXPECT_EQ(Insert("mango", 99), ZQ_RSAlreadyExists);
    Walk w;
    EXPECT_EQ(ZQ_Index_Iterate(idx_, Collect, &w), ZQ_RSNoError);
    EXPECT_EQ(w.keys, (std::vector<std::string>{"", "apple", "banana", "mango", "pear", "zebra"}));
    EXPECT_EQ(Find("zebra"), 3);
    EXPECT_EQ(Find("kiwi"), -1);

    void *v = reinterpret_cast<void *>(intptr_t{50});
    // The value pointer works both ways: for an absent key the 50 goes in, for a present one
    // ("apple" below) the stored 2 comes out.
    EXPECT_EQ(ZQ_Index_FindOrInsert(idx_, "kiwi", 5, &v), ZQ_RSNoError);
    EXPECT_EQ(Find("kiwi"), 50);
    v = nullptr;
    EXPECT_EQ(ZQ_Index_FindOrInsert(idx_, "apple", 6, &v), ZQ_RSNoError);
    EXPECT_EQ(reinterpret_cast<intptr_t>(v), 2);

    v = nullptr;
    EXPECT_EQ(ZQ_Index_Delete(idx_, "pear", 5, &v), ZQ_RSNoError);
    EXPECT_EQ(reinterpret_cast<intptr_t>(v), 1);
    EXPECT_EQ(ZQ_Index_Delete(idx_, "pear", 5, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(Find("pear"), -1);
    EXPECT_EQ(Find("mango"), 4);
}

TEST_F(Index, Cursor)
{
    Make(1024);
    Insert("a", 1);
    Insert("b", 2);
    void *v;
    // A successful Find makes its element the current one, which the Current calls then act on
    // without a key.
    EXPECT_EQ(Find("a"), 1);
    EXPECT_EQ(ZQ_Index_CurrentValueSet(idx_, reinterpret_cast<void *>(intptr_t{11})), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Index_CurrentValueGet(idx_, &v), ZQ_RSNoError);
    EXPECT_EQ(reinterpret_cast<intptr_t>(v), 11);
    EXPECT_EQ(ZQ_Index_CurrentDelete(idx_), ZQ_RSNoError);
    // Deleting the current element leaves no current element, so a second delete cannot slip on to
    // "b", which is still found at the end.
    EXPECT_EQ(ZQ_Index_CurrentDelete(idx_), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Index_CurrentValueGet(idx_, &v), ZQ_RSNotFound);
    EXPECT_EQ(Find("a"), -1);
    EXPECT_EQ(Find("missing"), -1);
    EXPECT_EQ(ZQ_Index_CurrentValueSet(idx_, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(Find("b"), 2);
}

// Inserts key0, key1 and so on until the index is full and returns how many went in. It expects an
// index without such keys: a duplicate status fails the check but is still counted, and the loop
// goes on.
int FillCount(void *idx)
{
    int n = 0;
    for (;; n++) {
        std::string key = "key" + std::to_string(n);
        ZQ_RS rs = ZQ_Index_Insert(idx, key.c_str(), static_cast<uint32_t>(key.size() + 1), nullptr);
        if (rs == ZQ_RSBufferOverflow)
            return n;
        EXPECT_EQ(rs, ZQ_RSNoError);
    }
}

TEST_F(Index, FullBlockAndReuseAfterEmptying)
{
    Make(512);
    int n = FillCount(idx_);
    EXPECT_GT(n, 0);
    // Deleted space is reused by keys that fit it.
    EXPECT_EQ(ZQ_Index_Delete(idx_, "key0", 5, nullptr), ZQ_RSNoError);
    // Expecting a duplicate here also means that at least ten keys, key0 to key9, fitted into the
    // 512 bytes.
    EXPECT_EQ(Insert("key9", 9), ZQ_RSAlreadyExists);
    // "yek0" is as long as the deleted "key0", five bytes with the zero, so it fits the gap
    // exactly; "yek1" then finds none left.
    EXPECT_EQ(Insert("yek0", 9), ZQ_RSNoError);
    EXPECT_EQ(Insert("yek1", 9), ZQ_RSBufferOverflow);
    // Deleting every element gives the whole block back.
    for (int i = 1; i < n; i++) {
        std::string key = "key" + std::to_string(i);
        ASSERT_EQ(ZQ_Index_Delete(idx_, key.c_str(), static_cast<uint32_t>(key.size() + 1), nullptr), ZQ_RSNoError);
    }
    ASSERT_EQ(ZQ_Index_Delete(idx_, "yek0", 5, nullptr), ZQ_RSNoError);
    // Reaching the same n again shows that emptying the index element by element loses no space.
    EXPECT_EQ(FillCount(idx_), n);
    EXPECT_EQ(ZQ_Index_AllDelete(idx_), ZQ_RSNoError);
    EXPECT_EQ(FillCount(idx_), n);
}

TEST_F(Index, IterateBits)
{
    Make(2048);
    Walk w;
    // Walking an empty index reports ZQ_RSNotFound and adds no key, so the same Walk can be used
    // again below.
    EXPECT_EQ(ZQ_Index_Iterate(idx_, Collect, &w), ZQ_RSNotFound);
    for (const char *k : {"a", "b", "c", "d"})
        Insert(k, 1);
    // Removing "b" from within the walk must not disturb it: "c" and "d" are still visited.
    w.deleteKey = "b";
    EXPECT_EQ(ZQ_Index_Iterate(idx_, Collect, &w), ZQ_RSNoError);
    EXPECT_EQ(w.keys, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Find("b"), -1);

    w = Walk();
    // With both bits set the element is deleted and the walk ends there, so only "a" is seen and
    // gone, and the status is ZQ_RSIncomplete.
    w.result = ZQ_INDEX_ITERATE_DELETE | ZQ_INDEX_ITERATE_STOP;
    EXPECT_EQ(ZQ_Index_Iterate(idx_, Collect, &w), ZQ_RSIncomplete);
    EXPECT_EQ(w.keys, (std::vector<std::string>{"a"}));
    EXPECT_EQ(Find("a"), -1);
    EXPECT_EQ(Find("c"), 1);
}

// The tag is the index being walked, so this callback calls back into it in the middle of the
// iteration.
int FindInside(void *tag, const void *, uint32_t, void **)
{
    void *v;
    ZQ_Index_Find(tag, "a", 2, &v);
    return 0;
}

TEST_F(Index, CallsDuringIterationAreFatal)
{
    Make(1024);
    Insert("a", 1);
    // The walk runs in the child process, so the parent's index is not left in the iterating state
    // and TearDown can destroy it.
    EXPECT_DEATH(ZQ_Index_Iterate(idx_, FindInside, idx_), "zq_index\\([0-9]+\\): !idx->iterating -> ASSERTION FAILED");
}

TEST_F(Index, NumberComparators)
{
    int32_t minusOne = -1, one = 1;
    EXPECT_LT(ZQ_Index_SlongCompare(&minusOne, 4, &one, 4), 0);
    // The same four bytes of -1 read as 4294967295 when unsigned, hence greater than 1.
    EXPECT_GT(ZQ_Index_UlongCompare(&minusOne, 4, &one, 4), 0);
    EXPECT_EQ(ZQ_Index_SlongCompare(&one, 4, &one, 4), 0);
    EXPECT_EQ(ZQ_Index_StringCompare("\xff", 2, "a", 2), 1); // unsigned byte order
    EXPECT_EQ(ZQ_Index_StringNoCaseCompare("ABC", 4, "abc", 4), 0);
    EXPECT_LT(ZQ_Index_StringNoCaseCompare("abc", 4, "ABD", 4), 0);

    Make(1024, ZQ_Index_SlongCompare);
    for (int32_t k : {5, -3, 0, 100, -200}) {
        ASSERT_EQ(ZQ_Index_Insert(idx_, &k, 4, nullptr), ZQ_RSNoError);
    }
    std::vector<int32_t> order;
    ZQ_Index_Iterate(
        idx_,
        [](void *tag, const void *key, uint32_t, void **) {
            // Copying the bytes avoids assuming that the key pointer is aligned for an int32_t.
            int32_t k;
            memcpy(&k, key, 4);
            static_cast<std::vector<int32_t> *>(tag)->push_back(k);
            return 0;
        },
        &order);
    EXPECT_EQ(order, (std::vector<int32_t>{-200, -3, 0, 5, 100}));
}

} // namespace
