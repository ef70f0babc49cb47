/* Item messages: life cycle with locks, adds and replacement, value storage,
 * sorting, and the item blob round trip. */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "component_plug.h"
#include "engine_test.h"
#include "zq_mem.h"
#include "zq_message.h"
#include "zq_res.h"

namespace {

// Fixture for the item message tests. SetUp plugs the Message component in, then starts the
// engine; create() notes each new handle in live, and TearDown destroys what is still listed
// before the engine goes down. A test that removes a message itself also takes its handle out of
// live.
class MessageTest : public EngineTest {
protected:
    void SetUp() override
    {
        // The component has to be plugged in before the base SetUp runs. The assertion ends SetUp
        // if plugging fails, so the engine is not started without it.
        ASSERT_NO_FATAL_FAILURE(
            plugComponent("Message", withoutFile<_ZQ_Engine_MessageLibStart>, _ZQ_Engine_MessageLibStop));
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        // The messages go before the base TearDown, while the library still runs. The results are
        // not checked here.
        for (ZQ_Res_Handle h : live)
            ZQ_Engine_MessageDestroy(h);
        EngineTest::TearDown();
    }
    // A failed create is only recorded as a test failure: the caller then gets the zero handle and
    // continues.
    ZQ_Res_Handle create()
    {
        ZQ_Res_Handle h{};
        EXPECT_EQ(ZQ_Engine_MessageCreate(&h, 0, nullptr), ZQ_RSNoError);
        live.push_back(h);
        return h;
    }
    // Returns a copy of the item array, so a later add cannot move it under the caller. The copy
    // is shallow: each value pointer still leads into the message's storage and must not be read
    // once the message is gone.
    std::vector<ZQ_Message_Item> items(ZQ_Res_Handle h, uint8_t sort = 0)
    {
        uint32_t n = 0;
        ZQ_Message_Item *it = nullptr;
        EXPECT_EQ(ZQ_Engine_MessageItemsGet(h, sort, &n, &it), ZQ_RSNoError);
        return std::vector<ZQ_Message_Item>(it, it + n);
    }
    // Handles for TearDown to destroy, in order of creation.
    std::vector<ZQ_Res_Handle> live;
};

const uint32_t kText = ZQ_MESSAGE_ID(1, 2, 3, 0, 0);
const uint32_t kWide = ZQ_MESSAGE_ID(1, 2, 4, 0, ZQ_MESSAGE_ITEM_WIDE);

// Gives n UTF-16 units without counting the terminator, which adds 2 bytes when the text is
// stored.
std::u16string wide(size_t n, char16_t c = u'w')
{
    return std::u16string(n, c);
}

// The message is created directly rather than with create(), because the test itself takes it to
// its end and nothing is left for TearDown.
TEST_F(MessageTest, DestroyWaitsForTheLastUnlock)
{
    ZQ_Res_Handle h{};
    ASSERT_EQ(ZQ_Engine_MessageCreate(&h, 0, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, kText, "kept"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNoError);
    // Destroy reports success although two locks are held; it only marks the message. The first
    // unlock leaves one lock and the items readable, the second removes the message, and from then
    // on the handle is unknown.
    EXPECT_EQ(ZQ_Engine_MessageDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_MessageUnlock(h), ZQ_RSNoError);
    auto it = items(h); /* still alive after the first unlock */
    ASSERT_EQ(it.size(), 1u);
    EXPECT_STREQ(static_cast<const char *>(it[0].value), "kept");
    EXPECT_EQ(ZQ_Engine_MessageUnlock(h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_MessageUnlock(h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_MessageDestroy(h), ZQ_RSNotFound);
}

// Without a lock both unlock calls are refused, and UnlockDestroy must not destroy either: the add
// that follows still succeeds.
TEST_F(MessageTest, UnlockOfUnlockedMessageChangesNothing)
{
    ZQ_Res_Handle h = create();
    EXPECT_EQ(ZQ_Engine_MessageUnlock(h), ZQ_RSNotLocked);
    EXPECT_EQ(ZQ_Engine_MessageUnlockDestroy(h), ZQ_RSNotLocked);
    EXPECT_EQ(ZQ_Engine_MessageStringAdd(h, kText, "alive"), ZQ_RSNoError);

    ASSERT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNoError);
    // Drops one of the two locks and marks the message for removal, so the item can still be read
    // under the lock that remains.
    EXPECT_EQ(ZQ_Engine_MessageUnlockDestroy(h), ZQ_RSNoError);
    EXPECT_EQ(items(h).size(), 1u);
    EXPECT_EQ(ZQ_Engine_MessageUnlock(h), ZQ_RSNoError); /* marked: removed now */
    EXPECT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNotFound);
    live.clear();
}

// A destroyed handle and a zero handle get the same answer, ZQ_RSNotFound, from the calls tried
// here.
TEST_F(MessageTest, HandlesOfOtherTypesAndStaleHandles)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageDestroy(h), ZQ_RSNoError);
    live.clear();
    EXPECT_EQ(ZQ_Engine_MessageStringAdd(h, kText, "x"), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNotFound);
    ZQ_Res_Handle none{};
    uint32_t size = 0;
    char buf[16];
    EXPECT_EQ(ZQ_Engine_MessageSerialize(none, sizeof buf, &size, buf), ZQ_RSNotFound);
}

// Stopping the library removes messages even if they are locked, unlike a destroy, which waits for
// the last unlock.
TEST_F(MessageTest, StopRemovesTheMessagesLeft)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, kText, "left behind"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageLock(h), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_MessageLibStop(), ZQ_RSNoError);
    live.clear();
    // Started again so that the last add is answered by a running library; the old handle must not
    // come back to life with it.
    ASSERT_EQ(_ZQ_Engine_MessageLibStart(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_MessageStringAdd(h, kText, "gone"), ZQ_RSNotFound);
}

// Adding an id that is already present overwrites that item where it stands. 0x300 was added first
// and stays at index 0 with its new text, ahead of 0x100.
TEST_F(MessageTest, ReplacingKeepsThePositionAndCount)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x300, "a"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x100, "b"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x300, "second"), ZQ_RSNoError);
    auto it = items(h);
    ASSERT_EQ(it.size(), 2u);
    EXPECT_EQ(it[0].id, 0x300u);
    EXPECT_STREQ(static_cast<const char *>(it[0].value), "second");
    // The length counts the terminator: 6 characters of "second" plus 1.
    EXPECT_EQ(it[0].len, 7u);
    EXPECT_EQ(it[1].id, 0x100u);
}

TEST_F(MessageTest, CallerBuffersMayBeReused)
{
    ZQ_Res_Handle h = create();
    char buf[8] = "first";
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, kText, buf), ZQ_RSNoError);
    // Overwrites the caller's buffer after the add. The item still reads "first", which shows that
    // the message holds its own copy.
    strcpy(buf, "other");
    EXPECT_STREQ(static_cast<const char *>(items(h)[0].value), "first");
}

// The limit is 2048 bytes including the terminator, for both kinds of text: 2047 + 1 = 2048 and
// (1023 + 1) * 2 = 2048 pass, while 2048 + 1 = 2049 and (1024 + 1) * 2 = 2050 are refused.
TEST_F(MessageTest, TextLengthLimits)
{
    struct Case {
        size_t chars;
        bool wideText;
        ZQ_RS expected;
    } cases[] = {
        {2047, false, ZQ_RSNoError},
        {2048, false, ZQ_RSInvalidParameter},
        {1023, true, ZQ_RSNoError},
        {1024, true, ZQ_RSInvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chars);
        ZQ_Res_Handle h = create();
        // Zeroed so that a null value after a refused set shows the slot was left alone.
        ZQ_Message_Item slot{};
        if (c.wideText) {
            std::u16string t = wide(c.chars);
            EXPECT_EQ(ZQ_Engine_MessageUnicodeAdd(h, kWide, t.c_str()), c.expected);
            EXPECT_EQ(ZQ_Engine_MessageUnicodeSet(h, &slot, kWide, t.c_str()), c.expected);
        } else {
            std::string t(c.chars, 'x');
            EXPECT_EQ(ZQ_Engine_MessageStringAdd(h, kText, t.c_str()), c.expected);
            EXPECT_EQ(ZQ_Engine_MessageStringSet(h, &slot, kText, t.c_str()), c.expected);
        }
        // The set calls write only to the slot, so the message holds one item after an accepted
        // add and none after a refused one.
        auto it = items(h);
        if (c.expected == ZQ_RSNoError) {
            ASSERT_EQ(it.size(), 1u);
            EXPECT_EQ(it[0].len, 2048u);
            EXPECT_EQ(slot.len, it[0].len);
        } else {
            EXPECT_TRUE(it.empty());
            EXPECT_EQ(slot.value, nullptr);
        }
    }
}

TEST_F(MessageTest, BulkAddRefusesOverlongValue)
{
    ZQ_Res_Handle h = create();
    // Larger than either length tried below, so that the stated length alone decides whether the
    // item is accepted.
    std::vector<char> big(4000, 'b');
    big.back() = 0;
    const char ok[] = "ok";
    ZQ_Message_Item list[] = {
        {0x100, 3, ok},
        {0x200, 2049, big.data()},
        {0x300, 3, ok},
    };
    // Items are added in order up to the first one refused: 0x100 goes in, 0x200 with 2049 bytes
    // is refused, and 0x300 is not reached.
    EXPECT_EQ(ZQ_Engine_MessageItemsAdd(h, 3, list), ZQ_RSInvalidParameter);
    auto it = items(h);
    ASSERT_EQ(it.size(), 1u); /* the items before the refused one stay */
    EXPECT_EQ(it[0].id, 0x100u);

    ZQ_Res_Handle c{};
    // Create reports the error of the failed add but still hands out a valid handle, which the
    // caller has to destroy.
    EXPECT_EQ(ZQ_Engine_MessageCreate(&c, 3, list), ZQ_RSInvalidParameter);
    live.push_back(c); /* created all the same, with the first item */
    EXPECT_EQ(items(c).size(), 1u);

    // One byte less is just within the limit. 0x100 is replaced and the other two are appended,
    // which makes three items.
    list[1].len = 2048;
    EXPECT_EQ(ZQ_Engine_MessageItemsAdd(h, 3, list), ZQ_RSNoError);
    EXPECT_EQ(items(h).size(), 3u);
}

// Empty text and an empty byte run differ. An empty or null string gives an item with length 0 and
// no value; a run of 0 bytes gives a value of one byte, the terminator.
TEST_F(MessageTest, EmptyTextsAndByteRuns)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x100, ""), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x200, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, 0x302, u""), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringNAdd(h, 0x400, 0, nullptr), ZQ_RSNoError);
    // A run is copied by its count and not up to the first zero, so the inner zero is kept and a
    // terminator is added: 3 + 1 = 4 bytes.
    ASSERT_EQ(ZQ_Engine_MessageStringNAdd(h, 0x500, 3, "a\0b"), ZQ_RSNoError);
    // Runs have a smaller limit than texts: 254 bytes pass and become 255 with the terminator,
    // while 255 are refused. The refused call adds nothing, so the message ends with six items.
    EXPECT_EQ(ZQ_Engine_MessageStringNAdd(h, 0x600, 255, std::string(255, 'x').data()), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_MessageStringNAdd(h, 0x600, 254, std::string(254, 'x').data()), ZQ_RSNoError);
    auto it = items(h);
    ASSERT_EQ(it.size(), 6u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(it[i].len, 0u);
        EXPECT_EQ(it[i].value, nullptr);
    }
    EXPECT_EQ(it[3].len, 1u);
    ASSERT_NE(it[3].value, nullptr);
    EXPECT_EQ(*static_cast<const char *>(it[3].value), 0);
    EXPECT_EQ(it[4].len, 4u);
    EXPECT_EQ(memcmp(it[4].value, "a\0b\0", 4), 0);
    EXPECT_EQ(it[5].len, 255u);

    /* Serialization keeps the empty byte run, skips the valueless items,
     * and cuts the run at its inner zero. */
    unsigned char blob[1024];
    uint32_t size = 0;
    ASSERT_EQ(ZQ_Engine_MessageSerialize(h, sizeof blob, &size, blob), ZQ_RSNoError);
    // Parsing into a new message shows just what the blob carried.
    ZQ_Res_Handle back = create();
    ASSERT_EQ(ZQ_Engine_MessageParse(back, size, blob), ZQ_RSNoError);
    auto got = items(back);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 0x400u);
    EXPECT_EQ(got[0].len, 0u); /* empty text parses to no value */
    EXPECT_EQ(got[1].id, 0x500u);
    EXPECT_STREQ(static_cast<const char *>(got[1].value), "a");
    EXPECT_EQ(got[1].len, 2u);
}

// Pointers from ItemsGet lead to the message's own array, so growth could move it. The test fixes
// how much room a first bulk add leaves before that can happen.
TEST_F(MessageTest, SlotGrowth)
{
    ZQ_Res_Handle h = create();
    std::vector<ZQ_Message_Item> batch;
    for (uint32_t i = 1; i <= 16; i++)
        batch.push_back({i << 12, 0, nullptr});
    ASSERT_EQ(ZQ_Engine_MessageItemsAdd(h, 16, batch.data()), ZQ_RSNoError);
    /* 16 at once from empty: 32 slots, so the array stays put for 16 more */
    ZQ_Message_Item *before = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(h, 0, &n, &before), ZQ_RSNoError);
    for (uint32_t i = 17; i <= 32; i++)
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, i << 12, "v"), ZQ_RSNoError);
    ZQ_Message_Item *after = nullptr;
    ASSERT_EQ(ZQ_Engine_MessageItemsGet(h, 0, &n, &after), ZQ_RSNoError);
    EXPECT_EQ(n, 32u);
    // The same address with 32 items shows that the 16 single adds did not reallocate the array.
    EXPECT_EQ(after, before);
}

// Values are packed into shared blocks at multiples of 8, and a value that does not fit in the
// rest of a block goes to a new one.
TEST_F(MessageTest, ValueBlocksAndAlignment)
{
    ZQ_Res_Handle h = create();
    std::vector<unsigned char> v1500(1500, 1), v600(600, 2);
    ZQ_Message_Item list[] = {
        {0x1000, 3, "ab"},
        {0x2000, 3, "cd"},
        {0x3000, 1500, v1500.data()},
        {0x4000, 600, v600.data()},
    };
    ASSERT_EQ(ZQ_Engine_MessageItemsAdd(h, 4, list), ZQ_RSNoError);
    auto it = items(h);
    // Captures the vector by reference and reads the value pointer of item i.
    auto at = [&](int i) { return static_cast<const unsigned char *>(it[i].value); };
    EXPECT_EQ(at(1) - at(0), 8);    /* next multiple of 8 in the same block */
    EXPECT_EQ(at(2) - at(1), 8);
    // The third value starts at 16 and ends at 16 + 1500 = 1516, so a fourth in the same block
    // would start at 1520 and end at 2120, beyond the 2048 bytes of the longest value. The new
    // block may lie on either side of the first in memory.
    const unsigned char *b1 = at(0), *b2 = at(3);
    EXPECT_TRUE(b2 < b1 || b2 >= b1 + ZQ_ENGINE_MESSAGE_VALUE_MAX); /* did not fit: new block */
    EXPECT_EQ(memcmp(at(2), v1500.data(), 1500), 0);
    EXPECT_EQ(memcmp(at(3), v600.data(), 600), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at(i)) % 8, 0u);

    /* A full-size value always fits in a fresh block. */
    std::vector<unsigned char> full(ZQ_ENGINE_MESSAGE_VALUE_MAX, 3);
    ZQ_Message_Item f{0x5000, ZQ_ENGINE_MESSAGE_VALUE_MAX, full.data()};
    ASSERT_EQ(ZQ_Engine_MessageItemsAdd(h, 1, &f), ZQ_RSNoError);
    // The array is fetched again after the add; the new item is at index 4.
    it = items(h);
    EXPECT_EQ(memcmp(it[4].value, full.data(), full.size()), 0);
    EXPECT_EQ(memcmp(it[2].value, v1500.data(), 1500), 0); /* earlier values untouched */
}

// The value block of a destroyed message is used again for the next message instead of being taken
// from the heap.
TEST_F(MessageTest, BlocksAreRecycled)
{
    ZQ_Res_Handle a = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(a, kText, "x"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageDestroy(a), ZQ_RSNoError);
    live.clear();
    ZQ_Res_Handle b = create();
    // Counted after create, so the message itself is not part of the difference.
    uint32_t heapBlocks = ZQ_Mem_BlocksAllocated();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(b, kText, "y"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Mem_BlocksAllocated(), heapBlocks + 1); /* the item array only */
}

TEST_F(MessageTest, SortingGet)
{
    ZQ_Res_Handle h = create();
    // Added out of order. The first id has its top bit set: compared as signed numbers it would be
    // negative and come first.
    const uint32_t ids[] = {0xF0000000u, 0x00300000u, 0x10000000u, 0x00000010u};
    for (uint32_t id : ids)
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, id, "v"), ZQ_RSNoError);
    auto sorted = items(h, 1);
    ASSERT_EQ(sorted.size(), 4u);
    EXPECT_EQ(sorted[0].id, 0x00000010u);
    EXPECT_EQ(sorted[1].id, 0x00300000u);
    EXPECT_EQ(sorted[2].id, 0x10000000u);
    EXPECT_EQ(sorted[3].id, 0xF0000000u); /* class 15 last: unsigned order */

    // An add after a sorted get goes to the end. The plain get leaves it there, and the next
    // sorted get brings it to the front.
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x5, "v"), ZQ_RSNoError);
    auto plain = items(h, 0);
    EXPECT_EQ(plain.back().id, 0x5u);
    EXPECT_EQ(items(h, 1).front().id, 0x5u);
}

// The set calls store a value for the message but describe it in a slot the caller owns, without
// touching the item list.
TEST_F(MessageTest, ItemSetFillsCallerSlot)
{
    ZQ_Res_Handle h = create();
    ZQ_Message_Item slot{0x77, 9, nullptr};
    ASSERT_EQ(ZQ_Engine_MessageItemSet(h, &slot, 0, 4, "abc"), ZQ_RSNoError);
    EXPECT_EQ(slot.id, 0x77u); /* id 0 leaves the id */
    EXPECT_EQ(slot.len, 4u);
    EXPECT_STREQ(static_cast<const char *>(slot.value), "abc");
    EXPECT_TRUE(items(h).empty()); /* not added */

    ZQ_Message_Item before = slot;
    // The literal has only 4 bytes, so a length of 2049 must be refused before the value is read.
    // Id and value of the slot stay as they were.
    EXPECT_EQ(ZQ_Engine_MessageItemSet(h, &slot, 0x88, 2049, "abc"), ZQ_RSInvalidParameter);
    EXPECT_EQ(slot.id, before.id);
    EXPECT_EQ(slot.value, before.value);

    // Length 0 clears the value, whatever pointer is passed, and the nonzero id is still taken
    // over.
    ASSERT_EQ(ZQ_Engine_MessageItemSet(h, &slot, 0x88, 0, "ignored"), ZQ_RSNoError);
    EXPECT_EQ(slot.id, 0x88u);
    EXPECT_EQ(slot.value, nullptr);

    ASSERT_EQ(ZQ_Engine_MessageUnicodeSet(h, &slot, kWide, u"hi"), ZQ_RSNoError);
    EXPECT_EQ(slot.len, 6u);
    EXPECT_EQ(memcmp(slot.value, u"hi", 6), 0);
    // A null text is refused here, whereas StringAdd takes it as an item without a value.
    EXPECT_EQ(ZQ_Engine_MessageStringSet(h, &slot, kText, nullptr), ZQ_RSInvalidParameter);
}

TEST_F(MessageTest, CopyAndAddFromOwnArray)
{
    ZQ_Res_Handle src = create(), dst = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(src, 0x100, "one"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(src, 0x202, u"two"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(dst, 0x100, "old"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(dst, 0x300, "mine"), ZQ_RSNoError);
    // Copying follows the rules of adding: 0x100 is replaced at index 0, 0x300 stays at index 1
    // and 0x202 is appended at index 2.
    ASSERT_EQ(ZQ_Engine_MessageItemsCopy(dst, src), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageDestroy(src), ZQ_RSNoError); /* copies are the target's own */
    // src was created first, so it is the first entry of live.
    live.erase(live.begin());
    auto it = items(dst);
    ASSERT_EQ(it.size(), 3u);
    EXPECT_STREQ(static_cast<const char *>(it[0].value), "one");
    EXPECT_EQ(it[2].id, 0x202u);
    EXPECT_EQ(memcmp(it[2].value, u"two", 8), 0);

    /* A message copied onto itself, with a full array, stays intact. */
    for (uint32_t i = 4; i < 32; i++)
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(dst, i << 12, "x"), ZQ_RSNoError);
    // Source and target are the same array here. Every id is already present, so each item is
    // replaced by itself and the count stays at 3 + 28 = 31.
    ASSERT_EQ(ZQ_Engine_MessageItemsCopy(dst, dst), ZQ_RSNoError);
    ZQ_Res_Handle gone{};
    // An unknown source handle is reported and leaves the target as it was.
    EXPECT_EQ(ZQ_Engine_MessageItemsCopy(dst, gone), ZQ_RSNotFound);
    it = items(dst);
    ASSERT_EQ(it.size(), 31u);
    EXPECT_STREQ(static_cast<const char *>(it[1].value), "mine");
}

TEST_F(MessageTest, SerializeParseRoundTrip)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x100, "hello"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, 0x202, u"w\u00e9lt"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0, "id zero is left out"), ZQ_RSNoError);
    std::string longest(2047, 'L');
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x300, longest.c_str()), ZQ_RSNoError);

    std::vector<unsigned char> blob(4096);
    uint32_t size = 0;
    ASSERT_EQ(ZQ_Engine_MessageSerialize(h, (uint32_t)blob.size(), &size, blob.data()), ZQ_RSNoError);
    // 4 bytes for the blob, 8 for each of the three items with a nonzero id, then the values with
    // their terminators: 5 + 1, (4 + 1) * 2 and 2047 + 1. The total is 2092.
    EXPECT_EQ(size, 4u + 3 * 8 + 6 + 10 + 2048);
    uint32_t untouched = 12345;
    // One byte too few is refused, and the size variable is not written in that case.
    EXPECT_EQ(ZQ_Engine_MessageSerialize(h, size - 1, &untouched, blob.data()), ZQ_RSBufferOverflow);
    EXPECT_EQ(untouched, 12345u);

    ZQ_Res_Handle back = create();
    // Parsing merges into what is there: 0x100 takes the text from the blob, 0x900 is not in the
    // blob and stays, so the result has four items.
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(back, 0x100, "replaced"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(back, 0x900, "stays"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageParse(back, size, blob.data()), ZQ_RSNoError);
    auto it = items(back, 1);
    ASSERT_EQ(it.size(), 4u);
    EXPECT_STREQ(static_cast<const char *>(it[0].value), "hello");
    EXPECT_EQ(it[0].len, 6u);
    EXPECT_EQ(it[1].id, 0x202u);
    EXPECT_EQ(it[1].len, 10u);
    EXPECT_EQ(memcmp(it[1].value, u"w\u00e9lt", 10), 0);
    EXPECT_EQ(it[2].len, 2048u);
    EXPECT_STREQ(static_cast<const char *>(it[3].value), "stays");
}

/* The items of a blob, read back into a message of their own. */
std::vector<std::pair<uint32_t, std::string>> blobItems(ZQ_Res_Handle back, const std::vector<unsigned char> &blob,
                                                        uint32_t size)
{
    // The target message should be empty, since parsing keeps items that are already in it and
    // they would be returned too.
    std::vector<std::pair<uint32_t, std::string>> out;
    EXPECT_EQ(ZQ_Engine_MessageParse(back, size, blob.data()), ZQ_RSNoError);
    uint32_t n = 0;
    ZQ_Message_Item *it = nullptr;
    EXPECT_EQ(ZQ_Engine_MessageItemsGet(back, 0, &n, &it), ZQ_RSNoError);
    // The stored length includes the terminator, so each string ends with it; wide text is
    // returned as raw bytes.
    for (uint32_t i = 0; i < n; i++)
        out.emplace_back(it[i].id, std::string(static_cast<const char *>(it[i].value), it[i].len));
    return out;
}

/* Address items as a mail event has them: a UTF-16 name (item 31) and an
 * 8-bit address (item 1) per instance of a category. */
uint32_t nameId(uint32_t category, uint32_t instance)
{
    return ZQ_MESSAGE_ID(3, category, 31, instance, ZQ_MESSAGE_ITEM_WIDE);
}
uint32_t addressId(uint32_t category, uint32_t instance)
{
    return ZQ_MESSAGE_ID(3, category, 1, instance, 0);
}

/* The number of entries of a list kept: instances 0 to n-1, each with
 * both items, and no later one. */
size_t listKept(const std::vector<std::pair<uint32_t, std::string>> &got, uint32_t category)
{
    // Indexed by instance, so instances must stay below 256; the lists in these tests end at 199.
    std::vector<int> seen(256, 0);
    for (auto &g : got)
        if (ZQ_MESSAGE_ID_CATEGORY(g.first) == category)
            seen[ZQ_MESSAGE_ID_INSTANCE(g.first)]++;
    size_t n = 0;
    // An entry counts only with both its items. Counts of 2, 2, 1, 0 give n = 2, and the lone 1
    // behind it then fails the check below.
    while (n < seen.size() && seen[n] == 2)
        n++;
    for (size_t i = n; i < seen.size(); i++)
        EXPECT_EQ(seen[i], 0) << "a gap in the list at " << n;
    return n;
}

TEST_F(MessageTest, SerializeFitKeepsEverythingThatFits)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, addressId(10, 0), "to@example.org"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, nameId(10, 0), u"To"), ZQ_RSNoError);
    std::vector<unsigned char> plain(1024), fitted(1024);
    uint32_t plainSize = 0, fittedSize = 0;
    // Starts at a value other than 0 or 1, so that the 0 expected later must have been written by
    // the call.
    uint8_t cut = 9;
    ASSERT_EQ(ZQ_Engine_MessageSerialize(h, 1024, &plainSize, plain.data()), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageSerializeFit(h, 1024, &fittedSize, fitted.data(), &cut), ZQ_RSNoError);
    EXPECT_EQ(cut, 0);
    ASSERT_EQ(fittedSize, plainSize);
    // With enough room the result equals the plain serialization byte for byte, including the
    // order of the items.
    EXPECT_EQ(memcmp(plain.data(), fitted.data(), plainSize), 0);
    EXPECT_EQ(ZQ_Engine_MessageSerializeFit(h, 1024, nullptr, fitted.data(), &cut), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_MessageSerializeFit(ZQ_Res_Handle{0, 0}, 1024, &fittedSize, fitted.data(), &cut),
              ZQ_RSNotFound);
}

/* Lists of many addresses are cut at an address, the lists sharing the
 * room by instance; a text item of its own comes first (instance 0); an
 * address too long for the room ends its list and is never shortened. */
TEST_F(MessageTest, SerializeFitCutsListsAtAnEntry)
{
    struct Case {
        const char *name;
        int to, cc;         /* entries of each list */
        size_t longAt;      /* the Cc entry with a 900-byte address; SIZE_MAX: none */
        size_t ccMin, ccMax; /* Cc entries kept */
    };
    // After the subject about 996 bytes are left, and an entry takes about 55, so some 18 fit:
    // about 17 Cc beside one To, or about 9 from each of two equal lists.
    const Case cases[] = {
        {"200 Cc", 1, 200, SIZE_MAX, 10, 30},
        {"two long lists share", 100, 100, SIZE_MAX, 8, 10},
        {"a long address ends its list", 1, 10, 2, 2, 2},
        {"a long first address", 1, 10, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZQ_Res_Handle h = create();
        ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, ZQ_MESSAGE_ID(3, 0, 7, 0, ZQ_MESSAGE_ITEM_WIDE), u"Subject"),
                  ZQ_RSNoError);
        // The two lists are added in turn, instance by instance, up to the length of the longer
        // one.
        for (int i = 0; i < std::max(c.to, c.cc); i++) {
            const std::string n = std::to_string(i);
            if (i < c.to) {
                ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, nameId(10, i), u"To person"), ZQ_RSNoError);
                ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, addressId(10, i), ("to." + n + "@example.org").c_str()),
                          ZQ_RSNoError);
            }
            if (i < c.cc) {
                ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, nameId(11, i), u"Cc person"), ZQ_RSNoError);
                // The long address needs about 950 bytes with its name. Even as the first Cc it
                // does not fit, since subject and first To already use about 81 of the 1024. The
                // shorter addresses after it are left out as well, because a list may have no gap.
                const std::string address =
                    static_cast<size_t>(i) == c.longAt ? std::string(900, 'x') + "@example.org" : "cc." + n + "@example.org";
                ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, addressId(11, i), address.c_str()), ZQ_RSNoError);
            }
        }
        std::vector<unsigned char> blob(1024);
        uint32_t size = 0;
        uint8_t cut = 0;
        ASSERT_EQ(ZQ_Engine_MessageSerializeFit(h, 1024, &size, blob.data(), &cut), ZQ_RSNoError);
        EXPECT_EQ(cut, 1);
        EXPECT_LE(size, 1024u);
        auto got = blobItems(create(), blob, size);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].first, ZQ_MESSAGE_ID(3, 0, 7, 0, ZQ_MESSAGE_ITEM_WIDE)) << "message order kept";
        const size_t to = listKept(got, 10), cc = listKept(got, 11);
        EXPECT_GE(cc, c.ccMin);
        EXPECT_LE(cc, c.ccMax);
        // Sharing by instance means that neither list can get more than one entry ahead of the
        // other. In the other cases the single To entry survives, however the Cc list ends.
        if (c.to == c.cc) {
            EXPECT_LE(to > cc ? to - cc : cc - to, 1u) << "the lists share the room";
        } else {
            EXPECT_EQ(to, 1u);
        }
        for (auto &g : got) {
            if (g.first == addressId(11, static_cast<uint32_t>(ZQ_MESSAGE_ID_INSTANCE(g.first)))) {
                // The long address begins with x, so this also fails if any shortened part of it
                // was kept.
                EXPECT_EQ(g.second.find("cc."), 0u) << "addresses whole";
            }
        }
        /* Without a long address nothing more would have fit: an entry
         * takes 54 to 60 bytes. */
        if (c.longAt == SIZE_MAX) {
            // Less than one entry's room may be left over. With a long address much more can
            // remain unused, so the check is skipped there.
            EXPECT_GT(size + 60, 1024u);
        }
    }
}

/* UTF-16 text alone is shortened to the room left, never between the
 * halves of a surrogate pair, whatever the cut falls on. */
TEST_F(MessageTest, SerializeFitShortensTextAtACharacter)
{
    const uint32_t link = ZQ_MESSAGE_ID(3, 22, 40, 0, 0), title = ZQ_MESSAGE_ID(3, 23, 31, 0, ZQ_MESSAGE_ITEM_WIDE);
    // One leading unit shifts where the surrogate pairs fall, so that across both leads and the
    // four rooms the cut lands after a pair, after the single unit and inside a pair.
    for (size_t lead = 0; lead < 2; lead++) {
        SCOPED_TRACE(lead);
        std::u16string text(lead, u'a');
        while (text.size() < 1000)
            text += u"\U0001F389\u00E9"; /* a surrogate pair and one unit */
        ZQ_Res_Handle h = create();
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, link, "http://feed.test/item/1"), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, title, text.c_str()), ZQ_RSNoError);
        // The link and both item heads take 4 + 8 + 24 + 8 = 44 bytes. A room of 1023 leaves 979,
        // which is 489 units with the terminator, so 488 of text. With one leading unit the last
        // of these is the first half of a pair and is dropped too.
        for (uint32_t room : {1024u, 1023u, 1022u, 1021u}) {
            SCOPED_TRACE(room);
            std::vector<unsigned char> blob(room);
            uint32_t size = 0;
            uint8_t cut = 0;
            ASSERT_EQ(ZQ_Engine_MessageSerializeFit(h, room, &size, blob.data(), &cut), ZQ_RSNoError);
            EXPECT_EQ(cut, 1);
            EXPECT_LE(size, room);
            // At most 3 bytes may be lost: 2 for a dropped half pair and 1 when the room is odd.
            EXPECT_GE(size + 4, room) << "the room is used to the last character";
            auto got = blobItems(create(), blob, size);
            ASSERT_EQ(got.size(), 2u);
            // The 8-bit link is kept whole, with its terminator; only the wide title gives way.
            EXPECT_EQ(got[0].second, std::string("http://feed.test/item/1") + '\0');
            ASSERT_EQ(got[1].first, title);
            // Bytes become units, less one for the terminator.
            const std::u16string kept(reinterpret_cast<const char16_t *>(got[1].second.data()),
                                      got[1].second.size() / 2 - 1);
            EXPECT_EQ(text.compare(0, kept.size(), kept), 0) << "a beginning of the text";
            ASSERT_FALSE(kept.empty());
            // 0xD800 to 0xDBFF are the first halves of surrogate pairs; one at the end would have
            // lost its partner.
            EXPECT_FALSE(kept.back() >= 0xD800 && kept.back() <= 0xDBFF) << "no half pair at the end";
        }
    }
}

TEST_F(MessageTest, ParseStopsAtTheEndOfTheBlob)
{
    ZQ_Res_Handle h = create();
    ASSERT_EQ(ZQ_Engine_MessageStringAdd(h, 0x100, "first"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(h, 0x202, u"second"), ZQ_RSNoError);
    unsigned char blob[256];
    uint32_t size = 0;
    ASSERT_EQ(ZQ_Engine_MessageSerialize(h, sizeof blob, &size, blob), ZQ_RSNoError);

    /* Every cut of the blob: never a read past the cut, 420013 unless whole. */
    for (uint32_t cut = 0; cut < size; cut++) {
        SCOPED_TRACE(cut);
        // For a cut of 0 the vector is empty, and the parse must still report the blob as corrupt.
        std::vector<unsigned char> part(blob, blob + cut); /* exact-size heap copy for ASan */
        ZQ_Res_Handle back = create();
        EXPECT_EQ(ZQ_Engine_MessageParse(back, cut, part.data()), ZQ_RSMemoryCorrupt);
        // The first item is complete from a cut of 4 + 8 + 6 = 18 bytes on. It may stay in the
        // message although the parse fails, but then its text must be whole.
        auto it = items(back);
        if (!it.empty()) { /* the first item came before the cut */
            EXPECT_STREQ(static_cast<const char *>(it[0].value), "first");
        }
    }

    /* A value longer than an item may be, stored without a length. */
    std::vector<unsigned char> big(4 + 8 + 3000, 'z');
    const unsigned char head[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(big.data(), head, sizeof head);
    // Ends the value inside the blob, so the blob is not cut short. The 3000 bytes exceed the item
    // limit of 2048, which is why the answer is ZQ_RSInvalidParameter here and not
    // ZQ_RSMemoryCorrupt.
    big.back() = 0;
    ZQ_Res_Handle back = create();
    EXPECT_EQ(ZQ_Engine_MessageParse(back, (uint32_t)big.size(), big.data()), ZQ_RSInvalidParameter);
    EXPECT_TRUE(items(back).empty());
}

} // namespace
