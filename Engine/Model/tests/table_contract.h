/* The table back-end contract as typed tests, run through the table layer
 * against every back-end. A back-end fixture is a ::testing::Test whose
 * SetUp leaves the engine started with the back-end registered for every
 * table number the stores use, and whose TearDown undoes it:
 *
 *   INSTANTIATE_TYPED_TEST_SUITE_P(Memory, TableContract, ::testing::Types<MemoryBackend>);
 *
 * Only exported engine calls are used, so the suite runs in programs linked
 * with the engine library as well. */
#ifndef TABLE_CONTRACT_H
#define TABLE_CONTRACT_H

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zq_status.h"
#include "zq_table.h"

namespace table_contract {

const uint16_t kTables[] = {1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15};
/* Users in key order: a name that is a prefix of another sorts first. */
const std::u16string kUsers[] = {u"al", u"alice", u"bob"};
/* Records per user (table 1 keeps one: its key is the user). */
inline int perUser(uint16_t table)
{
    return table == ZQ_ENGINE_TABLE_USERS ? 1 : 6;
}

inline void setW(ZQ_WCHAR *dst, const std::u16string &s)
{
    memcpy(dst, s.c_str(), (s.size() + 1) * sizeof(ZQ_WCHAR));
}
inline void setT(char *dst, const std::string &s)
{
    memcpy(dst, s.c_str(), s.size() + 1);
}

/* Texts, numbers and times in ascending order. The UTF-16 values order by
 * unit value (0x00E9 < 0x4E2D < 0xFF01, unlike their little-endian bytes);
 * the 8-bit ones by unsigned byte; 255 < 256 catches little-endian numbers. */
const std::u16string kW[] = {u"", u"A", u"Az", u"a", u"\u00e9", u"\u4e2d", u"\uff01"};
const std::string kT[] = {"", "A", "Az", "a", "b", "\xe9"};
const int32_t kS[] = {0, 1, 2, 255, 256, 70000};
const ZQ_Time kTm[] = {{0, 0}, {0, 1}, {0, 999999}, {1, 0}, {255, 0}, {256, 5}};

/* The key of record i of a user in a zero-filled buffer: the keys of one
 * user ascend with i (for the journal: its times descend with i). */
inline std::string makeKey(uint16_t table, const std::u16string &user, int i)
{
    uint32_t keySize = 0;
    ZQ_Engine_TableLayout(table, &keySize, nullptr, nullptr);
    std::string buffer(keySize, '\0');
    void *key = &buffer[0];
    const int a = i / 3, b = i % 3, p = i / 2, q = i % 2;
    setW(static_cast<ZQ_WCHAR *>(key), user); /* every key begins with the user */
    switch (table) {
    case ZQ_ENGINE_TABLE_ACCOUNTS: {
        auto *k = static_cast<ZQ_Field_AccountKey *>(key);
        setT(k->accountType, kT[a * 3]);
        setT(k->address, kT[b * 2 + 1]);
        break;
    }
    case ZQ_ENGINE_TABLE_CONTACTS:
        setW(static_cast<ZQ_Engine_TableContactKey *>(key)->contact, kW[i + 1]);
        break;
    case ZQ_ENGINE_TABLE_ADDRESSES: {
        auto *k = static_cast<ZQ_Engine_TableAddressKey *>(key);
        k->addressType = kS[a * 4];
        setT(k->address, kT[b * 2]);
        break;
    }
    case ZQ_ENGINE_TABLE_JOURNAL:
        static_cast<ZQ_Engine_TableJournalKey *>(key)->time = kTm[5 - i];
        break;
    case ZQ_ENGINE_TABLE_QUEUE: {
        auto *k = static_cast<ZQ_Engine_TableQueueKey *>(key);
        setT(k->accountType, kT[a * 2]);
        setT(k->address, kT[a * 2]);
        k->due = kTm[b * 2 + 1];
        break;
    }
    case ZQ_ENGINE_TABLE_FILES:
        setT(static_cast<ZQ_Engine_TableFileKey *>(key)->file, kT[i]);
        break;
    case ZQ_ENGINE_TABLE_FILE_PARTS: {
        auto *k = static_cast<ZQ_Engine_TableFilePartKey *>(key);
        setT(k->file, kT[a * 3 + 1]);
        setT(k->label, kT[b * 2]); /* the empty label first */
        break;
    }
    case ZQ_ENGINE_TABLE_REFERENCES: {
        auto *k = static_cast<ZQ_Engine_TableReferenceKey *>(key);
        setT(k->accountType, kT[1]);
        setT(k->address, kT[a + 1]);
        setT(k->messageId, kT[b * 2 + 1]);
        break;
    }
    case ZQ_ENGINE_TABLE_RULES: {
        auto *k = static_cast<ZQ_Engine_TableRuleKey *>(key);
        /* owner types in order: address, account, the user (all zero) */
        if (p == 0) {
            k->owner.type = ZQ_RULE_OWNER_ADDRESS;
            k->owner.key.address.addressType = 256;
            setT(k->owner.key.address.address, "x");
        } else if (p == 1) {
            k->owner.type = ZQ_RULE_OWNER_ACCOUNT;
            setT(k->owner.key.account.accountType, "sms");
            setT(k->owner.key.account.address, "+31");
        } else {
            k->owner.type = ZQ_RULE_OWNER_USER;
        }
        k->time = kTm[q * 4];
        break;
    }
    case ZQ_ENGINE_TABLE_PROFILES:
        setW(static_cast<ZQ_Engine_TableProfileKey *>(key)->profile, kW[i]);
        break;
    case ZQ_ENGINE_TABLE_PROFILE_ELEMENTS: {
        auto *k = static_cast<ZQ_Engine_TableProfElemKey *>(key);
        setW(k->profile, kW[a * 5]);
        if (b < 2) {
            k->ref.type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
            setT(k->ref.elem.account.accountType, "a");
            setT(k->ref.elem.account.address, kT[b * 4 + 1]);
        } else {
            k->ref.type = ZQ_ENGINE_PROFILE_REF_RULE;
            k->ref.elem.rule.owner.type = ZQ_RULE_OWNER_CONTACT;
            setW(k->ref.elem.rule.owner.key.contact, u"\u4e2d");
            k->ref.elem.rule.time = kTm[1];
        }
        break;
    }
    case ZQ_ENGINE_TABLE_DEVICES:
        setT(static_cast<ZQ_Engine_TableDeviceKey *>(key)->device, kT[i]);
        break;
    default:
        break;
    }
    return buffer;
}

/* A zero-filled key holding only the user. */
inline std::string userKey(uint16_t table, const std::u16string &user)
{
    uint32_t keySize = 0;
    ZQ_Engine_TableLayout(table, &keySize, nullptr, nullptr);
    std::string buffer(keySize, '\0');
    setW(reinterpret_cast<ZQ_WCHAR *>(&buffer[0]), user);
    return buffer;
}

/* The key from which a user's walk starts: zero-filled behind the user,
 * except the journal, which starts at the greatest time. */
inline std::string firstKey(uint16_t table, const std::u16string &user)
{
    std::string key = userKey(table, user);
    if (table == ZQ_ENGINE_TABLE_JOURNAL) {
        auto *k = reinterpret_cast<ZQ_Engine_TableJournalKey *>(&key[0]);
        k->time = ZQ_Time{2147483647, 2147483647};
    }
    return key;
}

inline uint32_t sizeOf(uint16_t table, int which)
{
    uint32_t s[3] = {0, 0, 0};
    ZQ_Engine_TableLayout(table, &s[0], &s[1], &s[2]);
    return s[which];
}

/* Entry and variable part of record (user u, i): bytes that tell records
 * apart. Variable parts have varying sizes, some empty, one at the limit. */
inline std::string makeEntry(uint16_t table, int u, int i)
{
    std::string e(sizeOf(table, 1), '\0');
    for (size_t n = 0; n < e.size(); n++)
        e[n] = static_cast<char>(table * 31 + u * 7 + i * 3 + n);
    return e;
}
inline std::string makeVar(uint16_t table, int u, int i)
{
    uint32_t varMax = sizeOf(table, 2);
    if (varMax == 0 || i == 1)
        return std::string();
    uint32_t size = (u == 1 && i == 2) ? varMax : static_cast<uint32_t>(1 + (u * 37 + i * 11) % 200);
    std::string v(size, '\0');
    for (size_t n = 0; n < v.size(); n++)
        v[n] = static_cast<char>(u + i + n * 5);
    return v;
}

/* What a find delivered. */
struct Found {
    ZQ_RS rs;
    std::string key, entry, var;
};

}  // namespace table_contract

template <typename Backend>
class TableContract : public Backend {
protected:
    using Found = table_contract::Found;

    void TearDown() override
    {
        for (ZQ_Res_Handle h : open_)
            EXPECT_EQ(ZQ_Engine_TableClose(h), ZQ_RSNoError);
        open_.clear();
        Backend::TearDown();
    }

    ZQ_Res_Handle openTable(uint16_t table)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_TableOpen(table, &h), ZQ_RSNoError) << "table " << table;
        open_.push_back(h);
        return h;
    }

    ZQ_RS insert(ZQ_Res_Handle h, const std::string &key, const std::string &entry, const std::string &var)
    {
        return ZQ_Engine_TableInsert(h, 0, nullptr, key.data(), entry.data(), static_cast<uint32_t>(var.size()),
                                     var.empty() ? nullptr : var.data());
    }
    ZQ_RS update(ZQ_Res_Handle h, const std::string &key, const std::string &entry, const std::string &var)
    {
        return ZQ_Engine_TableUpdate(h, 0, nullptr, key.data(), entry.data(), static_cast<uint32_t>(var.size()),
                                     var.empty() ? nullptr : var.data());
    }
    ZQ_RS remove(ZQ_Res_Handle h, const std::string &key)
    {
        return ZQ_Engine_TableDelete(h, 0, nullptr, key.data());
    }

    /* A find with buffers pre-filled with 0xAB; on failure the buffers must
     * come back untouched. varMax defaults to the table's limit (0 with no
     * varSize and varData where the table has no variable part). */
    Found find(ZQ_Res_Handle h, uint16_t table, uint32_t mode, const std::string &from, int64_t varMax = -1)
    {
        using namespace table_contract;
        uint32_t limit = varMax < 0 ? sizeOf(table, 2) : static_cast<uint32_t>(varMax);
        std::string key = from, entry(sizeOf(table, 1), '\xAB'), var(limit + 8, '\xAB');
        if (key.empty())
            key.assign(sizeOf(table, 0), '\xAB');
        const std::string keyBefore = key, entryBefore = entry, varBefore = var;
        uint32_t varSize = 0xABABABAB;
        bool noVar = limit == 0;
        Found f;
        f.rs = ZQ_Engine_TableFind(h, mode, nullptr, &key[0], &entry[0], limit, noVar ? nullptr : &varSize,
                                   noVar ? nullptr : &var[0]);
        if (f.rs != ZQ_RSNoError) {
            EXPECT_EQ(key, keyBefore) << "key touched by a failing find";
            EXPECT_EQ(entry, entryBefore) << "entry touched by a failing find";
            EXPECT_EQ(var, varBefore) << "variable part touched by a failing find";
            EXPECT_EQ(varSize, 0xABABABABu) << "size touched by a failing find";
            return f;
        }
        EXPECT_EQ(var.substr(noVar ? 0 : varSize), std::string(limit + 8 - (noVar ? 0 : varSize), '\xAB'))
            << "written beyond the variable part";
        f.key = key;
        f.entry = entry;
        f.var = noVar ? std::string() : var.substr(0, varSize);
        return f;
    }

    /* Fills a table with every user's records, inserted in shuffled order;
     * returns the keys in key order with their (user, i). */
    struct Row {
        int u, i;
        std::string key;
    };
    std::vector<Row> fill(ZQ_Res_Handle h, uint16_t table)
    {
        using namespace table_contract;
        std::vector<Row> rows;
        for (int u = 0; u < 3; u++)
            for (int i = 0; i < perUser(table); i++)
                rows.push_back(Row{u, i, makeKey(table, kUsers[u], i)});
        std::vector<Row> shuffled = rows;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(table));
        for (const Row &r : shuffled)
            EXPECT_EQ(insert(h, r.key, makeEntry(table, r.u, r.i), makeVar(table, r.u, r.i)), ZQ_RSNoError)
                << "table " << table << " user " << r.u << " record " << r.i;
        return rows;
    }

    void expectRow(const Found &f, uint16_t table, const Row &r)
    {
        using namespace table_contract;
        ASSERT_EQ(f.rs, ZQ_RSNoError) << "table " << table << " expected user " << r.u << " record " << r.i;
        EXPECT_TRUE(f.key == r.key) << "table " << table << " expected user " << r.u << " record " << r.i;
        EXPECT_TRUE(f.entry == makeEntry(table, r.u, r.i)) << "table " << table;
        EXPECT_TRUE(f.var == makeVar(table, r.u, r.i)) << "table " << table;
    }

    std::vector<ZQ_Res_Handle> open_;
};

TYPED_TEST_SUITE_P(TableContract);

/* Modes 1 to 6 on every table layout: walks both ways meet every record in
 * key order, across the boundaries between users, and end in "Not found". */
TYPED_TEST_P(TableContract, EveryModeOnEveryLayout)
{
    using namespace table_contract;
    for (uint16_t table : kTables) {
        SCOPED_TRACE(testing::Message() << "table " << table);
        ZQ_Res_Handle h = this->openTable(table);
        auto rows = this->fill(h, table);

        this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_FIRST, ""), table, rows.front());
        this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_LAST, ""), table, rows.back());
        for (size_t n = 0; n < rows.size(); n++) {
            const auto &r = rows[n];
            this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_EXACT, r.key), table, r);
            this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_SCAN, r.key), table, r);
            /* next and previous cross from one user to the other */
            if (n + 1 < rows.size())
                this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_NEXT, r.key), table, rows[n + 1]);
            else
                EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_NEXT, r.key).rs, ZQ_RSNotFound);
            if (n > 0)
                this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_PREVIOUS, r.key), table, rows[n - 1]);
            else
                EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_PREVIOUS, r.key).rs, ZQ_RSNotFound);
        }
        /* A walk as the stores make it: start key, then next until the user
         * changes. */
        for (int u = 0; u < 3; u++) {
            Found f = this->find(h, table, ZQ_ENGINE_FIND_SCAN, firstKey(table, kUsers[u]));
            int seen = 0;
            while (f.rs == ZQ_RSNoError && memcmp(f.key.data(), userKey(table, kUsers[u]).data(), 128) == 0) {
                this->expectRow(f, table, rows[u * perUser(table) + seen]);
                seen++;
                f = this->find(h, table, ZQ_ENGINE_FIND_NEXT, f.key);
            }
            EXPECT_EQ(seen, perUser(table)) << "user " << u;
        }
        /* Keys between records. */
        std::string between = firstKey(table, u"alf"); /* al < alf < alice */
        this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_SCAN, between), table, rows[perUser(table)]);
        this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_NEXT, between), table, rows[perUser(table)]);
        this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_PREVIOUS, between), table, rows[perUser(table) - 1]);
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_EXACT, between).rs, ZQ_RSNotFound);
        std::string past = firstKey(table, u"zz");
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_SCAN, past).rs, ZQ_RSNotFound);
        this->expectRow(this->find(h, table, ZQ_ENGINE_FIND_PREVIOUS, past), table, rows.back());
    }
}

/* A scan from a key zero-filled behind the user meets that user's first
 * record: empty texts and zero numbers sort first. */
TYPED_TEST_P(TableContract, ZeroFilledKeyStartsTheUser)
{
    using namespace table_contract;
    for (uint16_t table : kTables) {
        if (table == ZQ_ENGINE_TABLE_JOURNAL)
            continue;
        SCOPED_TRACE(testing::Message() << "table " << table);
        ZQ_Res_Handle h = this->openTable(table);
        /* Only the zero-filled key itself and one record after it. */
        std::string zero = userKey(table, u"bob");
        std::string later = table_contract::makeKey(table, u"bob", perUser(table) - 1);
        ASSERT_EQ(this->insert(h, later, makeEntry(table, 2, 0), ""), ZQ_RSNoError);
        ASSERT_EQ(this->insert(h, table_contract::makeKey(table, u"al", 0), makeEntry(table, 0, 0), ""),
                  ZQ_RSNoError);
        Found f = this->find(h, table, ZQ_ENGINE_FIND_SCAN, zero);
        ASSERT_EQ(f.rs, ZQ_RSNoError);
        EXPECT_TRUE(f.key == later || table == ZQ_ENGINE_TABLE_USERS);
        if (zero != later) {
            ASSERT_EQ(this->insert(h, zero, makeEntry(table, 2, 1), ""), ZQ_RSNoError);
            f = this->find(h, table, ZQ_ENGINE_FIND_SCAN, zero);
            ASSERT_EQ(f.rs, ZQ_RSNoError);
            EXPECT_TRUE(f.key == zero);
            f = this->find(h, table, ZQ_ENGINE_FIND_NEXT, zero);
            ASSERT_EQ(f.rs, ZQ_RSNoError);
            EXPECT_TRUE(f.key == later);
        }
    }
}

/* The journal keeps one user's times descending: the scan from the greatest
 * time meets the newest entry, and next walks back in time. */
TYPED_TEST_P(TableContract, JournalNewestFirst)
{
    using namespace table_contract;
    const uint16_t table = ZQ_ENGINE_TABLE_JOURNAL;
    ZQ_Res_Handle h = this->openTable(table);
    const ZQ_Time times[] = {{1000, 5}, {1000, 999999}, {999, 999999}, {1001, 0}, {0, 0}, {2147483647, 0},
                             {1000, 6}};
    for (const ZQ_Time &t : times) {
        std::string key = userKey(table, u"alice");
        reinterpret_cast<ZQ_Engine_TableJournalKey *>(&key[0])->time = t;
        ASSERT_EQ(this->insert(h, key, makeEntry(table, 0, 0), "x"), ZQ_RSNoError);
    }
    std::string other = userKey(table, u"bob");
    reinterpret_cast<ZQ_Engine_TableJournalKey *>(&other[0])->time = ZQ_Time{5000, 0};
    ASSERT_EQ(this->insert(h, other, makeEntry(table, 1, 0), ""), ZQ_RSNoError);

    std::vector<ZQ_Time> sorted(std::begin(times), std::end(times));
    std::sort(sorted.begin(), sorted.end(), [](const ZQ_Time &x, const ZQ_Time &y) {
        return x.secs != y.secs ? x.secs > y.secs : x.msecs > y.msecs;
    });
    Found f = this->find(h, table, ZQ_ENGINE_FIND_SCAN, firstKey(table, u"alice"));
    for (const ZQ_Time &t : sorted) {
        ASSERT_EQ(f.rs, ZQ_RSNoError);
        const auto *k = reinterpret_cast<const ZQ_Engine_TableJournalKey *>(f.key.data());
        EXPECT_TRUE(std::u16string(k->user) == u"alice");
        EXPECT_EQ(k->time.secs, t.secs);
        EXPECT_EQ(k->time.msecs, t.msecs);
        f = this->find(h, table, ZQ_ENGINE_FIND_NEXT, f.key);
    }
    /* after alice's oldest entry comes bob's newest */
    ASSERT_EQ(f.rs, ZQ_RSNoError);
    EXPECT_TRUE(f.key == other);
}

/* "Not found" from every mode on an empty table, with every buffer left as
 * it was; unknown modes are invalid parameters. */
TYPED_TEST_P(TableContract, NotFoundAndInvalidModes)
{
    using namespace table_contract;
    for (uint16_t table : kTables) {
        SCOPED_TRACE(testing::Message() << "table " << table);
        ZQ_Res_Handle h = this->openTable(table);
        std::string key = makeKey(table, u"alice", 0);
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST; mode <= ZQ_ENGINE_FIND_SCAN; mode++)
            EXPECT_EQ(this->find(h, table, mode, key).rs, ZQ_RSNotFound) << "mode " << mode;
        ASSERT_EQ(this->insert(h, key, makeEntry(table, 1, 0), ""), ZQ_RSNoError);
        for (uint32_t mode : {0u, 7u, 8u, 255u})
            EXPECT_EQ(this->find(h, table, mode, key).rs, ZQ_RSInvalidParameter) << "mode " << mode;
    }
}

/* Insert of a present key, update and delete of a missing one. */
TYPED_TEST_P(TableContract, WriteErrors)
{
    using namespace table_contract;
    for (uint16_t table : kTables) {
        SCOPED_TRACE(testing::Message() << "table " << table);
        ZQ_Res_Handle h = this->openTable(table);
        std::string key = makeKey(table, u"alice", 0), missing = makeKey(table, u"alice", perUser(table) - 1);
        if (table == ZQ_ENGINE_TABLE_USERS)
            missing = makeKey(table, u"bob", 0);
        std::string var = makeVar(table, 0, 0);
        ASSERT_EQ(this->insert(h, key, makeEntry(table, 0, 0), var), ZQ_RSNoError);
        EXPECT_EQ(this->insert(h, key, makeEntry(table, 1, 1), ""), ZQ_RSAlreadyExists);
        EXPECT_EQ(this->update(h, missing, makeEntry(table, 1, 1), ""), ZQ_RSNotFound);
        EXPECT_EQ(this->remove(h, missing), ZQ_RSNotFound);
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_EXACT, missing).rs, ZQ_RSNotFound);
        /* the present record is unchanged */
        Found f = this->find(h, table, ZQ_ENGINE_FIND_EXACT, key);
        ASSERT_EQ(f.rs, ZQ_RSNoError);
        EXPECT_TRUE(f.entry == makeEntry(table, 0, 0));
        EXPECT_TRUE(f.var == var);
        /* deleted, it is gone, and may come again */
        EXPECT_EQ(this->remove(h, key), ZQ_RSNoError);
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_EXACT, key).rs, ZQ_RSNotFound);
        EXPECT_EQ(this->remove(h, key), ZQ_RSNotFound);
        EXPECT_EQ(this->insert(h, key, makeEntry(table, 2, 2), ""), ZQ_RSNoError);
    }
}

/* Variable parts: kept by an update of size 0, replaced by any other; one
 * larger than the caller's room is refused whole; one beyond the table's
 * limit is not stored. */
TYPED_TEST_P(TableContract, VariableParts)
{
    using namespace table_contract;
    for (uint16_t table : kTables) {
        uint32_t varMax = sizeOf(table, 2);
        if (varMax == 0)
            continue;
        SCOPED_TRACE(testing::Message() << "table " << table);
        ZQ_Res_Handle h = this->openTable(table);
        std::string key = makeKey(table, u"alice", 0);
        std::string full(varMax, 'v'), small = "items";
        ASSERT_EQ(this->insert(h, key, makeEntry(table, 0, 0), full), ZQ_RSNoError);
        Found f = this->find(h, table, ZQ_ENGINE_FIND_EXACT, key);
        ASSERT_EQ(f.rs, ZQ_RSNoError);
        EXPECT_TRUE(f.var == full);

        /* the caller's room is one byte short: nothing delivered */
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_EXACT, key, varMax - 1).rs, ZQ_RSBufferOverflow);
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_FIRST, "", varMax - 1).rs, ZQ_RSBufferOverflow);

        /* the entry alone: the items stay */
        ASSERT_EQ(this->update(h, key, makeEntry(table, 1, 1), ""), ZQ_RSNoError);
        f = this->find(h, table, ZQ_ENGINE_FIND_EXACT, key);
        EXPECT_TRUE(f.entry == makeEntry(table, 1, 1));
        EXPECT_TRUE(f.var == full);

        /* a shorter variable part replaces it entirely */
        ASSERT_EQ(this->update(h, key, makeEntry(table, 2, 2), small), ZQ_RSNoError);
        f = this->find(h, table, ZQ_ENGINE_FIND_EXACT, key);
        EXPECT_TRUE(f.entry == makeEntry(table, 2, 2));
        EXPECT_TRUE(f.var == small);
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_EXACT, key, small.size()).rs, ZQ_RSNoError);

        /* beyond the table's limit: refused, the record unchanged */
        std::string huge(varMax + 1, 'h');
        EXPECT_EQ(this->update(h, key, makeEntry(table, 0, 0), huge), ZQ_RSBufferOverflow);
        EXPECT_EQ(this->insert(h, makeKey(table, u"bob", 0), makeEntry(table, 0, 0), huge), ZQ_RSBufferOverflow);
        EXPECT_EQ(this->find(h, table, ZQ_ENGINE_FIND_EXACT, makeKey(table, u"bob", 0)).rs, ZQ_RSNotFound);
        f = this->find(h, table, ZQ_ENGINE_FIND_EXACT, key);
        EXPECT_TRUE(f.var == small);
    }
}

/* Every open handle of a table number sees the same records. */
TYPED_TEST_P(TableContract, HandlesShareTheTable)
{
    using namespace table_contract;
    const uint16_t table = ZQ_ENGINE_TABLE_CONTACTS;
    ZQ_Res_Handle a = this->openTable(table), b = this->openTable(table);
    ZQ_Res_Handle other = this->openTable(ZQ_ENGINE_TABLE_PROFILES);
    std::string key = makeKey(table, u"alice", 2);
    ASSERT_EQ(this->insert(a, key, makeEntry(table, 0, 2), "v"), ZQ_RSNoError);
    Found f = this->find(b, table, ZQ_ENGINE_FIND_EXACT, key);
    ASSERT_EQ(f.rs, ZQ_RSNoError);
    EXPECT_TRUE(f.var == "v");
    /* the same bytes in another table number are another record */
    EXPECT_EQ(this->find(other, ZQ_ENGINE_TABLE_PROFILES, ZQ_ENGINE_FIND_FIRST, "").rs, ZQ_RSNotFound);
    EXPECT_EQ(this->remove(b, key), ZQ_RSNoError);
    EXPECT_EQ(this->find(a, table, ZQ_ENGINE_FIND_EXACT, key).rs, ZQ_RSNotFound);
}

/* A transaction's writes (inserts, updates, deletes in two tables) are
 * seen by finds within it, and stand together or not at all; a begin within
 * a transaction joins it, and the outermost end decides. A write that fails
 * within it does not end it. */
TYPED_TEST_P(TableContract, TransactionsAreAllOrNothing)
{
    using namespace table_contract;
    const uint16_t J = ZQ_ENGINE_TABLE_JOURNAL, Q = ZQ_ENGINE_TABLE_QUEUE;
    ZQ_Res_Handle journal = this->openTable(J), queue = this->openTable(Q);
    const std::string j0 = makeKey(J, u"alice", 0), j1 = makeKey(J, u"alice", 1);
    const std::string q0 = makeKey(Q, u"alice", 0), q1 = makeKey(Q, u"alice", 1);
    const std::string var = makeVar(J, 0, 0);
    ASSERT_EQ(this->insert(journal, j0, makeEntry(J, 0, 0), var), ZQ_RSNoError);
    ASSERT_EQ(this->insert(queue, q0, makeEntry(Q, 0, 0), ""), ZQ_RSNoError);

    /* The state before (false) or after (true) the transaction's writes. */
    auto expectState = [&](bool written) {
        Found f = this->find(journal, J, ZQ_ENGINE_FIND_EXACT, j0);
        EXPECT_EQ(f.rs, written ? ZQ_RSNotFound : ZQ_RSNoError) << "journal record 0";
        f = this->find(journal, J, ZQ_ENGINE_FIND_EXACT, j1);
        EXPECT_EQ(f.rs, written ? ZQ_RSNoError : ZQ_RSNotFound) << "journal record 1";
        f = this->find(queue, Q, ZQ_ENGINE_FIND_EXACT, q0);
        ASSERT_EQ(f.rs, ZQ_RSNoError);
        EXPECT_TRUE(f.entry == makeEntry(Q, 0, written ? 1 : 0)) << "queue record 0";
        f = this->find(queue, Q, ZQ_ENGINE_FIND_EXACT, q1);
        EXPECT_EQ(f.rs, written ? ZQ_RSNoError : ZQ_RSNotFound) << "queue record 1";
    };
    struct {
        const char *name;
        std::vector<uint8_t> ends; /* innermost first */
        ZQ_RS last;                /* of the outermost end */
        bool stands;
    } cases[] = {
        {"commit", {1}, ZQ_RSNoError, true},
        {"roll back", {0}, ZQ_RSNoError, false},
        {"joined, both commit", {1, 1}, ZQ_RSNoError, true},
        {"joined, the outer rolls back", {1, 0}, ZQ_RSNoError, false},
        {"joined, the inner rolls back", {0, 1}, ZQ_RSAborted, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.ends.size(); n++)
            ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
        ASSERT_EQ(this->insert(journal, j1, makeEntry(J, 0, 1), var), ZQ_RSNoError);
        EXPECT_EQ(this->insert(journal, j1, makeEntry(J, 0, 2), ""), ZQ_RSAlreadyExists);
        ASSERT_EQ(this->remove(journal, j0), ZQ_RSNoError);
        ASSERT_EQ(this->update(queue, q0, makeEntry(Q, 0, 1), ""), ZQ_RSNoError);
        ASSERT_EQ(this->insert(queue, q1, makeEntry(Q, 0, 1), ""), ZQ_RSNoError);
        expectState(true);
        for (size_t n = 0; n < c.ends.size(); n++)
            EXPECT_EQ(ZQ_Engine_TableTransactionEnd(c.ends[n]),
                      n + 1 == c.ends.size() ? c.last : ZQ_RSNoError);
        expectState(c.stands);
        if (c.stands) {
            /* back to the state before, for the next case */
            ASSERT_EQ(this->insert(journal, j0, makeEntry(J, 0, 0), var), ZQ_RSNoError);
            ASSERT_EQ(this->remove(journal, j1), ZQ_RSNoError);
            ASSERT_EQ(this->update(queue, q0, makeEntry(Q, 0, 0), ""), ZQ_RSNoError);
            ASSERT_EQ(this->remove(queue, q1), ZQ_RSNoError);
        }
        expectState(false);
    }
    EXPECT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSWrongState);
}

/* What the writes handler was told, in order. */
inline std::vector<std::pair<uint8_t, uint32_t>> &writesTold()
{
    static std::vector<std::pair<uint8_t, uint32_t>> told;
    return told;
}

inline void writesTell(uint8_t outcome, uint32_t level)
{
    writesTold().emplace_back(outcome, level);
}

/* Savepoints inside a transaction: a record written before them (level
 * 1), one inside the outer savepoint (level 2) and one inside the inner
 * (level 3). A savepoint dropped takes its writes (and its inner ones)
 * alone; a nested transaction that fails inside a savepoint drops that
 * savepoint only; the transaction commits what is left. The writes
 * handler hears each savepoint's end and the transaction's. */
TYPED_TEST_P(TableContract, SavepointsDropTheirWritesAlone)
{
    using namespace table_contract;
    const uint16_t J = ZQ_ENGINE_TABLE_JOURNAL;
    ZQ_Res_Handle journal = this->openTable(J);
    const std::string var = makeVar(J, 0, 0);
    const std::string key[3] = {makeKey(J, u"alice", 0), makeKey(J, u"alice", 1), makeKey(J, u"alice", 2)};
    EXPECT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSWrongState) << "outside a transaction";
    EXPECT_EQ(ZQ_Engine_TableSavepointEnd(1), ZQ_RSWrongState);
    ASSERT_EQ(ZQ_Engine_TableWritesHandler(1, writesTell), ZQ_RSNoError);
    using Told = std::vector<std::pair<uint8_t, uint32_t>>;
    const uint8_t K = ZQ_ENGINE_WRITES_KEPT, U = ZQ_ENGINE_WRITES_UNDONE, S = ZQ_ENGINE_WRITES_STAND;
    struct {
        const char *name;
        uint8_t innerKeep, outerKeep;
        bool nestedFails; /* a nested transaction ends without commit inside the inner savepoint */
        ZQ_RS innerEnd;
        bool stands[3];
        Told told;
    } cases[] = {
        {"both kept", 1, 1, false, ZQ_RSNoError, {true, true, true}, {{K, 3}, {K, 2}, {S, 1}}},
        {"the inner dropped", 0, 1, false, ZQ_RSNoError, {true, true, false}, {{U, 3}, {K, 2}, {S, 1}}},
        {"the outer dropped", 1, 0, false, ZQ_RSNoError, {true, false, false}, {{K, 3}, {U, 2}, {S, 1}}},
        {"a nested transaction failed", 1, 1, true, ZQ_RSAborted, {true, true, false}, {{U, 3}, {K, 2}, {S, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writesTold().clear();
        ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_TableWritesLevel(), 1u);
        ASSERT_EQ(this->insert(journal, key[0], makeEntry(J, 0, 0), var), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
        ASSERT_EQ(this->insert(journal, key[1], makeEntry(J, 0, 1), var), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_TableWritesLevel(), 3u);
        if (c.nestedFails) {
            ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
        }
        ASSERT_EQ(this->insert(journal, key[2], makeEntry(J, 0, 2), var), ZQ_RSNoError);
        if (c.nestedFails) {
            ASSERT_EQ(ZQ_Engine_TableTransactionEnd(0), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Engine_TableSavepointEnd(c.innerKeep), c.innerEnd);
        EXPECT_EQ(ZQ_Engine_TableSavepointEnd(c.outerKeep), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_TableSavepointEnd(1), ZQ_RSWrongState) << "none left";
        EXPECT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_TableWritesLevel(), 0u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(this->find(journal, J, ZQ_ENGINE_FIND_EXACT, key[i]).rs, c.stands[i] ? ZQ_RSNoError : ZQ_RSNotFound)
                << "record " << i;
            if (c.stands[i]) {
                ASSERT_EQ(this->remove(journal, key[i]), ZQ_RSNoError);
            }
        }
        EXPECT_EQ(writesTold(), c.told);
    }
    /* A savepoint left open ends with the transaction, which rolls back. */
    writesTold().clear();
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
    ASSERT_EQ(this->insert(journal, key[0], makeEntry(J, 0, 0), var), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TableTransactionEnd(0), ZQ_RSNoError);
    EXPECT_EQ(this->find(journal, J, ZQ_ENGINE_FIND_EXACT, key[0]).rs, ZQ_RSNotFound);
    EXPECT_EQ(writesTold(), (Told{{ZQ_ENGINE_WRITES_DROPPED, 1}}));
    EXPECT_EQ(ZQ_Engine_TableWritesHandler(0, writesTell), ZQ_RSNoError);
}

/* A back-end that counts a key range counts the records from the first
 * key to the last, both included, no further than the bound: a user's
 * contacts (the zero-filled name to the greatest), not another user's. One
 * without a count says so. */
TYPED_TEST_P(TableContract, ACountOfAKeyRange)
{
    using namespace table_contract;
    const uint16_t table = ZQ_ENGINE_TABLE_CONTACTS;
    ZQ_Res_Handle h = this->openTable(table);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(this->insert(h, makeKey(table, u"alice", i), makeEntry(table, 0, i), ""), ZQ_RSNoError);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(this->insert(h, makeKey(table, u"bob", i), makeEntry(table, 0, i), ""), ZQ_RSNoError);
    auto count = [&](const std::u16string &user, uint32_t most, uint32_t *n) {
        ZQ_Engine_TableContactKey from, to;
        memset(&from, 0, sizeof from);
        memcpy(from.user, user.c_str(), user.size() * sizeof(ZQ_WCHAR));
        to = from;
        for (ZQ_WCHAR &unit : to.contact)
            unit = 0xFFFF;
        return ZQ_Engine_TableCount(h, &from, &to, most, n);
    };
    uint32_t n = 99;
    const ZQ_RS rs = count(u"alice", 100, &n);
    if (rs == ZQ_RSUnsupportedOperation)
        GTEST_SKIP() << "the back-end counts no range";
    ASSERT_EQ(rs, ZQ_RSNoError);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(count(u"alice", 2, &n), ZQ_RSNoError);
    EXPECT_EQ(n, 2u) << "no further than the bound";
    EXPECT_EQ(count(u"bob", 100, &n), ZQ_RSNoError);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(count(u"carol", 100, &n), ZQ_RSNoError);
    EXPECT_EQ(n, 0u);
}

REGISTER_TYPED_TEST_SUITE_P(TableContract, EveryModeOnEveryLayout, ZeroFilledKeyStartsTheUser, JournalNewestFirst,
                            NotFoundAndInvalidModes, WriteErrors, VariableParts, HandlesShareTheTable,
                            TransactionsAreAllOrNothing, SavepointsDropTheirWritesAlone, ACountOfAKeyRange);

#endif
