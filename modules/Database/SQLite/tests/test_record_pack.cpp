/* The packed form of stored entries: encodings checked byte by byte
 * against the format, the cases the packer leaves whole, and the forms the
 * unpacker refuses. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

/* The packed form, empty when the packer leaves the entry whole. */
Bytes pack(const Bytes &entry)
{
    Bytes out(entry.size());
    out.resize(zqRecordPack(entry.data(), entry.size(), out.data()));
    return out;
}

bool unpack(const Bytes &packed, size_t size, Bytes *out)
{
    out->assign(size, 0xEE);
    return zqRecordUnpack(packed.data(), packed.size(), out->data(), size);
}

TEST(RecordPack, EncodesLiteralAndZeroRunsAsTheFormatSays)
{
    const struct {
        const char *what;
        Bytes entry;
        Bytes packed; /* empty: left whole */
    } cases[] = {
        {"text, zeros, text", bytes(std::string("AB") + std::string(12, '\0') + "CD"),
         {2, 'A', 'B', 12, 2, 'C', 'D', 0}},
        {"zeros only, a two-byte length", Bytes(300, 0), {0, 0xAC, 0x02}},
        {"leading zeros", bytes(std::string(20, '\0') + "xyz" + std::string(9, '\0')), {0, 20, 3, 'x', 'y', 'z', 9}},
        {"short zero runs stay in the literal run", bytes(std::string("A\0B\0\0C", 6) + std::string(10, '\0')),
         {6, 'A', 0, 'B', 0, 0, 'C', 10}},
        {"no zeros", bytes("no zero byte in here"), {}},
        {"as long packed as whole", bytes(std::string("ABCDEF") + std::string(2, '\0')), {}},
        {"one byte shorter", bytes(std::string("ABCDE") + std::string(3, '\0')), {5, 'A', 'B', 'C', 'D', 'E', 3}},
        {"empty", {}, {}},
        {"one zero byte", Bytes(1, 0), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packed = pack(c.entry);
        EXPECT_EQ(packed, c.packed);
        if (!packed.empty()) {
            Bytes back;
            ASSERT_TRUE(unpack(packed, c.entry.size(), &back));
            EXPECT_EQ(back, c.entry);
        }
    }
}

/* Entries shaped like the stores' records (texts in zeroed fields, numbers
 * with zero bytes) and long runs whose lengths take three bytes come back
 * whole. */
TEST(RecordPack, EntriesComeBackWhole)
{
    std::vector<Bytes> entries;
    Bytes record(1068, 0);
    const std::u16string subject = u"Message 17";
    for (size_t i = 0; i < subject.size(); i++)
        record[40 + 2 * i] = static_cast<uint8_t>(subject[i]);
    record[1000] = 0x01;
    record[1003] = 0x7F;
    record[1064] = 0x40;
    entries.push_back(record);
    Bytes big(70000, 0);
    big[0] = 1;
    big[69999] = 2;
    entries.push_back(big);
    Bytes mixed;
    for (int i = 0; i < 4096; i++)
        mixed.push_back(static_cast<uint8_t>(i % 7 < 3 ? 0 : i));
    entries.push_back(mixed);
    for (const Bytes &e : entries) {
        SCOPED_TRACE(e.size());
        const Bytes packed = pack(e);
        ASSERT_FALSE(packed.empty());
        EXPECT_LT(packed.size(), e.size());
        Bytes back;
        ASSERT_TRUE(unpack(packed, e.size(), &back));
        EXPECT_EQ(back, e);
    }
}

/* A form that does not come to exactly the entry's size, or whose lengths
 * are cut or run past its end, is refused. */
TEST(RecordPack, MalformedFormsAreRefused)
{
    const struct {
        const char *what;
        Bytes packed;
        size_t size;
    } cases[] = {
        {"empty for a non-empty entry", {}, 4},
        {"short of the size", {2, 'A', 'B', 1}, 4},
        {"beyond the size", {2, 'A', 'B', 3}, 4},
        {"literal past the size", {5, 'A', 'B', 'C', 'D', 'E', 0}, 4},
        {"literal past the form's end", {4, 'A', 'B'}, 4},
        {"no zero run length", {4, 'A', 'B', 'C', 'D'}, 4},
        {"length cut after its first byte", {0x80}, 4},
        {"length of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0}, 4},
        {"length above the size", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_FALSE(unpack(c.packed, c.size, &out));
    }
}

}  // namespace
