/* Store records: the layout properties that the table layer and the stores
 * rely on. */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "zq_records.h"

namespace {

/* Every key starts with the owning user's name, so one user's records lie
 * together in key order. */
template <typename Key>
void expectUserFirst()
{
    static_assert(std::is_trivially_copyable<Key>::value, "keys are copied by value");
    static_assert(std::is_standard_layout<Key>::value, "keys are plain records");
    EXPECT_EQ(offsetof(Key, user), 0u);
    EXPECT_EQ(sizeof(Key::user), 64 * sizeof(ZQ_WCHAR));
}

TEST(Records, EveryKeyBeginsWithTheUser)
{
    expectUserFirst<ZQ_Engine_TableUserKey>();
    expectUserFirst<ZQ_Field_AccountKey>();
    expectUserFirst<ZQ_Engine_TableContactKey>();
    expectUserFirst<ZQ_Engine_TableAddressKey>();
    expectUserFirst<ZQ_Engine_TableJournalKey>();
    expectUserFirst<ZQ_Engine_TableQueueKey>();
    expectUserFirst<ZQ_Engine_TableFileKey>();
    expectUserFirst<ZQ_Engine_TableFilePartKey>();
    expectUserFirst<ZQ_Engine_TableReferenceKey>();
    expectUserFirst<ZQ_Engine_TableRuleKey>();
    expectUserFirst<ZQ_Engine_TableProfileKey>();
    expectUserFirst<ZQ_Engine_TableProfElemKey>();
    expectUserFirst<ZQ_Engine_TableDeviceKey>();
}

TEST(Records, EntriesArePlainRecords)
{
    static_assert(std::is_trivially_copyable<ZQ_Engine_TableUserEntry>::value &&
                      std::is_trivially_copyable<ZQ_Engine_TableAccountEntry>::value &&
                      std::is_trivially_copyable<ZQ_Engine_TableFilePartEntry>::value &&
                      std::is_trivially_copyable<ZQ_Rule>::value,
                  "entries are copied by value");
    /* A part is named either by a file name or by a subject, in one place. */
    EXPECT_EQ(offsetof(ZQ_Engine_TableFilePartEntry, name.fileName),
              offsetof(ZQ_Engine_TableFilePartEntry, name.subject));
    EXPECT_EQ(sizeof(ZQ_Engine_TableAccountEntry::incidents) / sizeof(ZQ_Engine_TableAccountIncident),
              (size_t)ZQ_ENGINE_ACCOUNT_INCIDENTS_MAX);
}

TEST(Records, ProfileRuleReferenceIsTheRuleKeyWithoutTheUser)
{
    /* A profile element names a rule by copying the tail of the rule's key. */
    ZQ_Engine_TableRuleKey key;
    memset(&key, 0, sizeof key);
    key.user[0] = u'u';
    key.owner.type = ZQ_RULE_OWNER_ACCOUNT;
    strcpy(key.owner.key.account.accountType, "SMTP");
    strcpy(key.owner.key.account.address, "a@b");
    key.time.secs = 1234;
    key.time.msecs = 5;

    ZQ_Engine_TableProfileRef ref;
    memset(&ref, 0, sizeof ref);
    ref.type = ZQ_ENGINE_PROFILE_REF_RULE;
    ref.elem.rule.owner = key.owner;
    ref.elem.rule.time = key.time;

    size_t tail = sizeof key - offsetof(ZQ_Engine_TableRuleKey, owner);
    ASSERT_LE(tail, sizeof ref.elem);
    EXPECT_EQ(memcmp(&ref.elem.rule, &key.owner, tail), 0);
}

} // namespace
