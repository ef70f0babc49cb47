/* The hash tables of the engine's per-user entries: a full table grows
 * instead of refusing, keeps refusing equal elements, and user names of a
 * large site, however alike, spread over short chains. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_hash.h"
#include "zq_list.h"

namespace {

/* Elements are UTF-16 names, compared whole. */
size_t unitsOf(const ZQ_WCHAR *name)
{
    size_t n = 0;
    while (name[n] != 0)
        n++;
    return n;
}

uint32_t nameCode(const void *elem)
{
    const auto *name = static_cast<const ZQ_WCHAR *>(elem);
    return zqEngineNameCode(name, unitsOf(name));
}

ZQ_BOOL nameEqual(const void *stored, const void *key)
{
    return std::u16string(static_cast<const ZQ_WCHAR *>(stored)) == static_cast<const ZQ_WCHAR *>(key) ? TRUE
                                                                                                       : FALSE;
}

class EngineHash : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZQ_HashTable_Create(nameCode, nameEqual, 64, &table), ZQ_RSNoError); }
    void TearDown() override { ZQ_HashTable_Destroy(&table); }

    /* The longest chain of any bucket. */
    size_t longestChain() const
    {
        size_t longest = 0;
        for (uint32_t b = 0; b < ZQ_HashTable_Size(table); b++) {
            size_t n = 0;
            const ZQ_ListTag *anchor = &table->entryListAnchor[b];
            for (const ZQ_ListTag *at = anchor->fwd; at != anchor; at = at->fwd)
                n++;
            longest = n > longest ? n : longest;
        }
        return longest;
    }

    ZQ_HashTableTag *table = nullptr;
};

std::u16string wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

TEST_F(EngineHash, AFullTableGrowsAndStillRefusesEqualElements)
{
    const uint32_t capacity = ZQ_HashTable_Size(table);
    ASSERT_EQ(capacity, 67u);
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < 10 * capacity; i++)
        names.push_back(wide("name" + std::to_string(i)));
    for (uint32_t i = 0; i < capacity; i++)
        ASSERT_EQ(ZQ_HashTable_InsertGrowing(table, &names[i][0]), ZQ_RSNoError);
    ASSERT_EQ(ZQ_HashTable_Size(table), capacity) << "grown only when full";
    /* Full: an equal element is refused as such, the table stays. */
    std::u16string again = names[5];
    EXPECT_EQ(ZQ_HashTable_InsertGrowing(table, &again[0]), ZQ_RSAlreadyExists);
    EXPECT_EQ(ZQ_HashTable_Size(table), capacity);
    EXPECT_EQ(ZQ_HashTable_InsertGrowing(table, nullptr), ZQ_RSInvalidParameter);
    /* The 68th and many more. */
    for (size_t i = capacity; i < names.size(); i++)
        ASSERT_EQ(ZQ_HashTable_InsertGrowing(table, &names[i][0]), ZQ_RSNoError) << i;
    EXPECT_EQ(ZQ_HashTable_ElementCount(table), names.size());
    EXPECT_GE(ZQ_HashTable_Size(table), names.size());
    for (const std::u16string &name : names) {
        void *found = nullptr;
        ASSERT_EQ(ZQ_HashTable_Find(table, name.c_str(), &found), ZQ_RSNoError);
        EXPECT_EQ(found, name.c_str());
    }
    EXPECT_EQ(ZQ_HashTable_InsertGrowing(table, &again[0]), ZQ_RSAlreadyExists);
}

/* 10,007 user names of one pattern each: whether they differ at the end,
 * at the start or in the middle, no lookup walks more than a few of them. */
TEST_F(EngineHash, NamesOfALargeSiteSpreadOverShortChains)
{
    const char *const patterns[][2] = {
        {"user", "@example.org"},
        {"", ""},
        {"", ".user.of.the.site"},
        {"a.rather.long.name.that.ends.alike.", "@mail.example.org"},
        {"Benutzer ", " (Verwaltung)"},
    };
    for (const auto &p : patterns) {
        SCOPED_TRACE(std::string(p[0]) + "N" + p[1]);
        ZQ_HashTable_AllDelete(table);
        std::vector<std::u16string> names;
        for (int i = 0; i < 10007; i++)
            names.push_back(wide(p[0] + std::to_string(i) + p[1]));
        for (std::u16string &name : names)
            ASSERT_EQ(ZQ_HashTable_InsertGrowing(table, &name[0]), ZQ_RSNoError);
        EXPECT_LE(longestChain(), 8u);
    }
}

}  // namespace
