/*
 * Checks the readable texts made from rule owners and from whole rules. The tests fill a record by
 * hand, set its type, action or timing, and compare the returned string. Values without a text
 * come back as a marker in angle brackets, and records stuffed with letters show how far
 * unterminated fields are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zq_rule.h"

namespace {

TEST(RuleText, OwnerTexts)
{
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_ADDRESS;
    owner.key.address.addressType = 1;
    strcpy(owner.key.address.address, "jo@example.com");
    EXPECT_STREQ(ZQ_Rule_OwnerToString(&owner), "[address jo@example.com]");

    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_CONTACT;
    // Four letters and the terminating zero make 5 units; the 16-bit o-umlaut is expected as the
    // single byte 0xF6.
    memcpy(owner.key.contact, u"J\u00f6rg", 5 * sizeof(char16_t));
    EXPECT_STREQ(ZQ_Rule_OwnerToString(&owner), "[contact J\xf6rg]");

    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_ACCOUNT;
    strcpy(owner.key.account.accountType, "sms");
    strcpy(owner.key.account.address, "+31612345678");
    EXPECT_STREQ(ZQ_Rule_OwnerToString(&owner), "[account sms/+31612345678]");

    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_USER;
    EXPECT_STREQ(ZQ_Rule_OwnerToString(&owner), "[user]");

    owner.type = 5;
    EXPECT_STREQ(ZQ_Rule_OwnerToString(&owner), "<invalid rule-owner>");
    owner.type = 0;
    EXPECT_STREQ(ZQ_Rule_OwnerToString(&owner), "<invalid rule-owner>");
}

TEST(RuleText, UnterminatedOwnerTextsStayInBounds)
{
    ZQ_Rule_Owner owner;
    // Leaves no terminating zero in the text fields, so reading must stop at the field widths, 32
    // and 128 for the account.
    memset(&owner, 'x', sizeof owner);
    owner.type = ZQ_RULE_OWNER_ACCOUNT;
    std::string text = ZQ_Rule_OwnerToString(&owner);
    EXPECT_EQ(text, "[account " + std::string(32, 'x') + "/" + std::string(128, 'x') + "]");
    owner.type = ZQ_RULE_OWNER_CONTACT;
    // The memset made each 16-bit unit 0x7878, which is expected to print as one 'x', its low
    // byte.
    text = ZQ_Rule_OwnerToString(&owner);
    EXPECT_EQ(text, "[contact " + std::string(64, 'x') + "]");
}

ZQ_Rule MakeRule(int32_t action, int32_t timing)
{
    ZQ_Rule rule;
    memset(&rule, 0, sizeof rule);
    rule.action = action;
    rule.timing = timing;
    strcpy(rule.accountType, "smtp");
    strcpy(rule.address, "jo@example.com");
    return rule;
}

TEST(RuleText, RuleTexts)
{
    ZQ_Rule rule = MakeRule(ZQ_RULE_ACTION_NOTIFY, ZQ_RULE_TIMING_IMMEDIATE);
    EXPECT_STREQ(ZQ_Rule_ToString(&rule), "Notify [smtp/jo@example.com] immediately");

    rule = MakeRule(ZQ_RULE_ACTION_FORWARD, ZQ_RULE_TIMING_DELAY);
    rule.timesCount = 1;
    rule.times[0] = 5; /* minutes */
    EXPECT_STREQ(ZQ_Rule_ToString(&rule), "Forward to [smtp/jo@example.com] with at most 300 secs delay");

    rule = MakeRule(ZQ_RULE_ACTION_FORWARD_DELETE, ZQ_RULE_TIMING_AT);
    rule.timesCount = 3;
    // Times are minutes after midnight: 8 * 60 + 30 = 510 gives 08:30:00, and 1439 is the last
    // minute of the day.
    rule.times[0] = 0;
    rule.times[1] = 8 * 60 + 30;
    rule.times[2] = 1439;
    EXPECT_STREQ(ZQ_Rule_ToString(&rule),
                 "Forward (and delete) to [smtp/jo@example.com] at 00:00:00 ,08:30:00 ,23:59:00");

    rule = MakeRule(ZQ_RULE_ACTION_STOP, ZQ_RULE_TIMING_IMMEDIATE);
    EXPECT_STREQ(ZQ_Rule_ToString(&rule), "<invalid action>");
    rule = MakeRule(ZQ_RULE_ACTION_NOTIFY, 4);
    EXPECT_STREQ(ZQ_Rule_ToString(&rule), "<invalid rule-timing>");
}

TEST(RuleText, FullRuleFitsAndStaysBounded)
{
    ZQ_Rule rule;
    memset(&rule, 'y', sizeof rule);
    rule.action = ZQ_RULE_ACTION_FORWARD_DELETE;
    rule.timing = ZQ_RULE_TIMING_AT;
    rule.timesCount = 1000; /* more than the array holds */
    // The 'y' fill is no valid time, so the real entries get 23:59, while the count of 1000 still
    // has to be capped.
    for (uint32_t i = 0; i < ZQ_RULE_TIMES_MAX; ++i)
        rule.times[i] = 1439;
    std::string text = ZQ_Rule_ToString(&rule);
    EXPECT_LT(text.size(), 512u);
    // 25 is the length of the text up to the bracket and 32 the width of accountType.
    EXPECT_EQ(text.substr(0, 25 + 32), "Forward (and delete) to [" + std::string(32, 'y'));
}

} // namespace
