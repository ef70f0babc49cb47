/*
 * Checks how message items are packed into one block of bytes and read back. The block has a
 * 32-bit count, then an 8-byte entry per item with its id and a 16-bit offset, then the values one
 * after the other; numbers are little-endian. Parsing hands the items in order to a callback, here
 * Collect, which stores copies in a Seen for the test to compare. Further tests shorten or damage
 * a block and check which items still arrive before the error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zq_message_blob.h"
#include "zq_status.h"

namespace {

// Passed to Collect through the tag pointer. Use a fresh one for each parse, as items are added to
// what is there.
struct Seen {
    std::vector<std::pair<uint32_t, std::string>> items;
    // The number of items after which Collect asks to stop; the default is out of reach, so the
    // walk runs to its end.
    size_t stopAfter = SIZE_MAX;
};

/* Collects the items; the value's length comes from its terminator. */
ZQ_RS Collect(void *tag, uint32_t id, const void *value)
{
    Seen *seen = static_cast<Seen *>(tag);
    const char *v = static_cast<const char *>(value);
    size_t len;
    // A flag in the id tells wide text from byte text, and so which terminator to look for.
    if (id & ZQ_MESSAGE_ITEM_WIDE) {
        len = 0;
        // Steps by whole 16-bit units, as one zero byte is no end: "w" is stored as 0x77 0x00.
        while (v[len] || v[len + 1])
            len += 2;
        len += 2;
    } else {
        len = strlen(v) + 1;
    }
    // The length is given, so the copy keeps the terminator and the zero bytes inside wide text.
    seen->items.emplace_back(id, std::string(v, len));
    // Counts after storing, so the item that reaches the limit is still in the list.
    if (seen->items.size() >= seen->stopAfter)
        return ZQ_RSAborted;
    return ZQ_RSNoError;
}

uint32_t Le32(const std::vector<unsigned char> &b, size_t at)
{
    // The top byte is cast before the shift, because shifting a value of 128 or more by 24 would
    // not fit a signed int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

uint16_t Le16(const std::vector<unsigned char> &b, size_t at)
{
    return (uint16_t)(b[at] | b[at + 1] << 8);
}

TEST(Blob, SerializeLayoutSkipsEmptyItems)
{
    const char first[] = "hello";      /* 6 bytes */
    const char16_t second[] = u"wide";  /* 10 bytes */
    const ZQ_Message_Item items[] = {
        {0x10000010, 6, first},
        {0x10000020, 0, "x"},            /* length 0: left out */
        {0x10000032, 10, second},
        {0, 2, "y"},                     /* id 0: left out */
        {0x10000040, 2, nullptr},        /* no value: left out */
    };
    // The exact size: 4 for the count, 2 entries of 8, and values of 6 and 10 bytes. The filler
    // 0xEE makes unwritten bytes stand out.
    std::vector<unsigned char> buf(36, 0xEE);
    uint32_t count = 0, used = 0;
    ASSERT_EQ(ZQ_Message_Serialize(5, &count, items, 36, &used, buf.data()), 0);
    // The count is that of the items written, not the 5 handed in.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(used, 36u);
    EXPECT_EQ(Le32(buf, 0), 2u);
    EXPECT_EQ(Le32(buf, 4), 0x10000010u);
    // Offsets count from the first byte after the entries, here 4 + 16 = 20, so the first value
    // has offset 0.
    EXPECT_EQ(Le16(buf, 8), 0u);
    EXPECT_EQ(Le32(buf, 12), 0x10000032u);
    // The second value follows the 6 bytes of the first without padding, at 20 + 6 = 26, although
    // it is wide text.
    EXPECT_EQ(Le16(buf, 16), 6u);
    EXPECT_EQ(memcmp(&buf[20], first, 6), 0);
    EXPECT_EQ(memcmp(&buf[26], second, 10), 0);

    /* one byte short: refused as a whole, nothing written */
    std::vector<unsigned char> small(35, 0xEE);
    used = 77;
    EXPECT_EQ(ZQ_Message_Serialize(5, &count, items, 35, &used, small.data()), ZQ_RSBufferOverflow);
    EXPECT_EQ(small, std::vector<unsigned char>(35, 0xEE));

    Seen seen;
    ASSERT_EQ(ZQ_Message_Parse(used = 36, buf.data(), Collect, &seen), 0);
    ASSERT_EQ(seen.items.size(), 2u);
    EXPECT_EQ(seen.items[0].first, 0x10000010u);
    EXPECT_EQ(seen.items[0].second, std::string(first, 6));
    EXPECT_EQ(seen.items[1].first, 0x10000032u);
    EXPECT_EQ(seen.items[1].second, std::string(reinterpret_cast<const char *>(second), 10));
}

TEST(Blob, EmptyListRoundTrip)
{
    unsigned char buf[4];
    uint32_t count = 9, used = 0;
    // With no items a null list is accepted, and the block is just the count of zero.
    ASSERT_EQ(ZQ_Message_Serialize(0, &count, nullptr, sizeof buf, &used, buf), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(used, 4u);
    Seen seen;
    EXPECT_EQ(ZQ_Message_Parse(used, buf, Collect, &seen), 0);
    EXPECT_TRUE(seen.items.empty());
}

TEST(Blob, OffsetsBeyond16BitsAreRefused)
{
    std::vector<char> big(65535, 'a');
    big.back() = '\0';
    std::vector<char> more(70000, 'b');
    more.back() = '\0';
    const char tail[] = "z";
    /* The third value starts at 65535 + 65535 = 131070: beyond 16 bits. */
    const ZQ_Message_Item tooFar[] = {{1 << 4, 65535, big.data()}, {2 << 4, 65535, more.data()}, {3 << 4, 2, tail}};
    std::vector<unsigned char> buf(200000);
    uint32_t count = 0, used = 0;
    // Room is not the reason for the refusal: 4 + 24 + 131072 bytes would fit into the 200000. The
    // third offset, 131070, does not fit its 16-bit field.
    EXPECT_EQ(ZQ_Message_Serialize(3, &count, tooFar, (uint32_t)buf.size(), &used, buf.data()), ZQ_RSBufferOverflow);

    /* A value starting exactly at 65535 is still reachable. */
    const ZQ_Message_Item edge[] = {{1 << 4, 65535, big.data()}, {3 << 4, 2, tail}};
    ASSERT_EQ(ZQ_Message_Serialize(2, &count, edge, (uint32_t)buf.size(), &used, buf.data()), 0);
    EXPECT_EQ(used, 4u + 16u + 65535u + 2u);
    Seen seen;
    ASSERT_EQ(ZQ_Message_Parse(used, buf.data(), Collect, &seen), 0);
    ASSERT_EQ(seen.items.size(), 2u);
    EXPECT_EQ(seen.items[1].second, std::string("z", 2));
}

// Builds the block that the damage tests share: values "one" and "two" at offsets 0 and 4, and the
// wide "ab" at offset 8. It is cut to the used size, so its end is the end of the last value.
std::vector<unsigned char> ThreeItemBlob()
{
    const ZQ_Message_Item items[] = {{0x100, 4, "one"}, {0x200, 4, "two"}, {0x302, 6, u"ab"}};
    std::vector<unsigned char> buf(64);
    uint32_t count = 0, used = 0;
    EXPECT_EQ(ZQ_Message_Serialize(3, &count, items, (uint32_t)buf.size(), &used, buf.data()), 0);
    buf.resize(used);
    return buf;
}

TEST(Blob, TruncatedBlobDeliversEarlierItems)
{
    const std::vector<unsigned char> blob = ThreeItemBlob();
    ASSERT_EQ(blob.size(), 4u + 24u + 14u);
    // The values start at byte 28, so the third one starts at 36 and the cuts are 42, 41, 36, 32,
    // 31, 15 and 3 bytes.
    const struct {
        size_t cut;
        size_t delivered;
    } cases[] = {
        {blob.size(), 3},     /* whole */
        {blob.size() - 1, 2}, /* third value loses half its terminator */
        {blob.size() - 6, 2}, /* third value starts at the end */
        {4 + 24 + 4, 1},      /* cut after the first value */
        {4 + 24 + 3, 0},      /* first value without its terminator */
        {4 + 8 + 3, 0},       /* cut inside the second entry */
        {3, 0},               /* not even a count */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cut);
        Seen seen;
        // Shortens just the length told to the parser; the bytes behind it are still there, so a
        // parser that read too far would deliver too many items and be noticed.
        ZQ_RS rs = ZQ_Message_Parse((uint32_t)c.cut, blob.data(), Collect, &seen);
        EXPECT_EQ(rs, c.delivered == 3 ? 0 : ZQ_RSMemoryCorrupt);
        EXPECT_EQ(seen.items.size(), c.delivered);
    }
}

TEST(Blob, CorruptOffsetsAndCounts)
{
    std::vector<unsigned char> blob = ThreeItemBlob();
    std::vector<unsigned char> badOffset = blob;
    // Changes the low byte of the offset from 4 to 255, which points to byte 28 + 255 = 283 of a
    // 42-byte block.
    badOffset[4 + 8 + 4] = 0xFF; /* second value's offset far beyond the end */
    Seen seen;
    EXPECT_EQ(ZQ_Message_Parse((uint32_t)badOffset.size(), badOffset.data(), Collect, &seen), ZQ_RSMemoryCorrupt);
    EXPECT_EQ(seen.items.size(), 1u);

    std::vector<unsigned char> hugeCount = blob;
    // The highest byte of the count, which turns 3 into 0xFF000003.
    hugeCount[3] = 0xFF; /* entry table far larger than the buffer */
    seen = Seen();
    EXPECT_EQ(ZQ_Message_Parse((uint32_t)hugeCount.size(), hugeCount.data(), Collect, &seen), ZQ_RSMemoryCorrupt);
}

TEST(Blob, CallbackResultStopsTheWalk)
{
    const std::vector<unsigned char> blob = ThreeItemBlob();
    Seen seen;
    seen.stopAfter = 2;
    // The callback's own status comes back unchanged, so a caller can tell its stop from a corrupt
    // block.
    EXPECT_EQ(ZQ_Message_Parse((uint32_t)blob.size(), blob.data(), Collect, &seen), ZQ_RSAborted);
    EXPECT_EQ(seen.items.size(), 2u);
}

} // namespace
