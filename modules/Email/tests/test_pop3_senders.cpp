/* Who sent a mail, to whom and when, as mail readers read its header,
 * over POP3 from a real Dovecot (see mail_dovecot.h): the journalled
 * event's originator is the mailbox, never what an encoded display name
 * says; groups give their members; a date's comments are no zone; an
 * address longer than an item holds takes neither its name nor the
 * addresses after it with it. */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "mail_dovecot.h"

namespace {

using namespace email_test;

constexpr uint32_t kFromEmail = 0x30201000u;
constexpr uint32_t kFromName = 0x3021F002u;
constexpr uint32_t kToName = 0x30A1F002u;
constexpr uint32_t kCcEmail = 0x30B01000u;
constexpr uint32_t kCcName = 0x30B1F002u;

/* Tue, 15 Dec 2026 09:00:00 UTC */
constexpr int32_t kNineUtc = 1797325200;

/* An event with all its items: 8-bit ones and UTF-16 ones. */
struct Entry {
    ZQ_Time time;
    ZQ_Engine_TableJournalEntry info;
    std::map<uint32_t, std::string> text;
    std::map<uint32_t, std::u16string> wide;
};

class Pop3Senders : public MailDovecot {
protected:
    Pop3Senders() : MailDovecot("POP3", "Email-POP3") {}

    /* Alice's POP3 events by subject, read from the journal. */
    std::map<std::u16string, Entry> entries()
    {
        std::map<std::u16string, Entry> out;
        ZQ_Time key = {0, 0};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            const ZQ_WCHAR *user = nullptr;
            ZQ_Time t{};
            ZQ_Engine_TableJournalEntry *e = nullptr;
            ZQ_Res_Handle items{0, 0}, h{0, 0};
            if (ZQ_Engine_JournalFind(admin, u"alice", &key, mode, &user, &t, &e, &items, &h) != ZQ_RSNoError)
                break;
            key = t;
            const bool mine = std::u16string(user) == u"alice";
            if (mine && strcmp(e->accountType, "POP3") == 0) {
                Entry entry{t, *e, {}, {}};
                uint32_t count = 0;
                ZQ_Message_Item *list = nullptr;
                ZQ_Engine_MessageItemsGet(items, 0, &count, &list);
                for (uint32_t i = 0; i < count; i++) {
                    if (list[i].value == nullptr)
                        continue;
                    if (list[i].id & 2)
                        entry.wide[list[i].id] = static_cast<const char16_t *>(list[i].value);
                    else
                        entry.text[list[i].id] = static_cast<const char *>(list[i].value);
                }
                out[e->subject] = entry;
            }
            ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            if (!mine)
                break;
        }
        return out;
    }
};

/* A mail of the header fields given, with its subject and an id of its
 * own. */
std::string mailOf(const std::string &subject, const std::string &fields)
{
    static int serial = 0;
    return fields + "Subject: " + subject + "\r\nMessage-ID: <senders" + std::to_string(++serial) +
           "@example.org>\r\n\r\nText\r\n";
}

TEST_F(Pop3Senders, AddressesAreFoundBeforeTheNamesAreDecoded)
{
    const std::string longAddress = std::string(10000, 'x') + "@example.org";
    const std::vector<std::string> texts = {
        /* an encoded "@", "." and "," in a display name make no sender, an
         * encoded '"' eats no recipient; a comment before the zone */
        mailOf("Encoded", "From: =?utf-8?Q?boss=40corp=2Eexample=2C?= <mallory@evil.example>\r\n"
                          "To: =?utf-8?Q?=22?= <one@example.com>, two@example.com, three@example.com\r\n"
                          "Date: Tue, 15 Dec 2026 10:00:00 (comment) +0100\r\n"),
        /* a line whose name is an encoded word adds no sender; an empty
         * group gives no recipient, a group's members do */
        mailOf("Groups", "From: Real <real@example.org>\r\n"
                         "=?us-ascii?Q?From=3A_boss=40corp=2Eexample?=\r\n"
                         "To: undisclosed-recipients:;\r\n"
                         "Cc: Team: one@example.com, Two <two@example.com>;, three@example.com\r\n"
                         "Date: Tue, 15 Dec 2026 10:00:00.123 (comment) +0100\r\n"),
        /* quoted pairs in a quoted name; a one-letter comment is no zone;
         * an address of 10 KB */
        mailOf("Long", "From: \"a \\\"b\\\" c\" <q@example.com>\r\n"
                       "Cc: Short <short@example.org>, Long <" + longAddress + ">, after@example.org\r\n"
                       "Date: Tue, 15 Dec 2026 10:00:00 (c)\r\n +0100\r\n"),
        /* a character split between words that name UTF-8 differently */
        mailOf("=?utf-8?Q?caf=C3?= =?utf8?Q?=A9?=", "From: =?utf-8?Q?Zo=C3?= =?UTF8?Q?=AB?= <zoe@example.org>\r\n"
                                                    "Date: Tue, 15 Dec 2026 09:00:00 +0000\r\n"),
    };
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    for (const std::string &t : texts)
        server->deliver(t);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) >= 1; }, 3600));
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"4", u"4"}));
    std::map<std::u16string, Entry> ev = entries();
    ASSERT_EQ(ev.size(), 4u);

    const Entry &encoded = ev[u"Encoded"];
    EXPECT_STREQ(encoded.info.originator, "mallory@evil.example");
    EXPECT_EQ(std::u16string(encoded.info.originatorName), u"boss@corp.example,");
    EXPECT_EQ(encoded.info.originatorType, 1);
    EXPECT_EQ(encoded.text.count(kFromEmail), 0u) << "one sender";
    EXPECT_EQ(encoded.text.at(kToEmail), "one@example.com");
    EXPECT_EQ(encoded.wide.at(kToName), u"\"");
    EXPECT_EQ(encoded.text.at(kToEmail + 0x10), "two@example.com");
    EXPECT_EQ(encoded.text.at(kToEmail + 0x20), "three@example.com");
    EXPECT_EQ(encoded.time.secs, kNineUtc);

    const Entry &groups = ev[u"Groups"];
    EXPECT_STREQ(groups.info.originator, "real@example.org");
    EXPECT_EQ(std::u16string(groups.info.originatorName), u"Real");
    EXPECT_EQ(groups.text.count(kFromEmail), 0u);
    EXPECT_EQ(groups.wide.count(kFromName), 0u);
    EXPECT_EQ(groups.text.count(kToEmail), 0u) << "an empty group";
    EXPECT_EQ(groups.text.at(kCcEmail), "one@example.com");
    EXPECT_EQ(groups.wide.count(kCcName), 0u) << "a group's name is no display name";
    EXPECT_EQ(groups.text.at(kCcEmail + 0x10), "two@example.com");
    EXPECT_EQ(groups.wide.at(kCcName + 0x10), u"Two");
    EXPECT_EQ(groups.text.at(kCcEmail + 0x20), "three@example.com");
    EXPECT_EQ(groups.time.secs, kNineUtc);

    const Entry &longOne = ev[u"Long"];
    EXPECT_STREQ(longOne.info.originator, "q@example.com");
    EXPECT_EQ(std::u16string(longOne.info.originatorName), u"a \"b\" c");
    EXPECT_EQ(longOne.text.at(kCcEmail), "short@example.org");
    EXPECT_EQ(longOne.wide.at(kCcName), u"Short");
    EXPECT_EQ(longOne.text.count(kCcEmail + 0x10), 0u) << "more than an item holds";
    EXPECT_EQ(longOne.wide.count(kCcName + 0x10), 0u) << "no name without its address";
    EXPECT_EQ(longOne.text.at(kCcEmail + 0x20), "after@example.org");
    EXPECT_EQ(longOne.time.secs, kNineUtc);

    const Entry &words = ev[u"caf\u00e9"];
    EXPECT_STREQ(words.info.originator, "zoe@example.org");
    EXPECT_EQ(std::u16string(words.info.originatorName), u"Zo\u00eb");
    EXPECT_EQ(words.time.secs, kNineUtc);

    const std::u16string subjects[] = {u"Encoded", u"Groups", u"Long", u"caf\u00e9"};
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(fileContent(ev[subjects[i]].info.file), texts[i]) << "the whole mail in its stored file";
}

}  // namespace
