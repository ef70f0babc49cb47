/* Mail whose event holds more than the journal keeps of an event's items
 * (many addresses, one very long address), between good mails, against a
 * real Dovecot over POP3 and IMAP (see mail_dovecot.h). */
#include <string>
#include <vector>

#include "journal_rows.h"
#include "mail_dovecot.h"

namespace {

using namespace email_test;

constexpr uint32_t kCcEmail = 0x30B01000u;

/* The addresses of a Cc field: person.0@example.org to person.(n-1), each
 * with a display name, one per folded line. */
std::string ccField(int count)
{
    std::string s = "Cc: ";
    for (int i = 0; i < count; i++)
        s += (i > 0 ? ",\r\n " : "") + std::string("Person ") + std::to_string(i) + " <person." + std::to_string(i) +
             "@example.org>";
    return s + "\r\n";
}

struct Protocol {
    const char *type;
    const char *alertModule;
    uint32_t ok;
};

void PrintTo(const Protocol &p, std::ostream *os)
{
    *os << p.type;
}

class LargeEvents : public MailDovecot, public testing::WithParamInterface<Protocol> {
protected:
    LargeEvents() : MailDovecot(GetParam().type, GetParam().alertModule) {}
};

TEST_P(LargeEvents, AMailOfManyAddressesIsJournalledWithTheAddressesThatFit)
{
    const uint32_t ok = GetParam().ok;
    /* 10 KB: more than an item holds; 2,000 bytes: an item, but more than
     * the journal keeps beside the rest. */
    const std::string longAddress = std::string(10000, 'x') + "@example.org";
    const std::string address2000 = std::string(1988, 'z') + "@example.org";
    const std::vector<std::string> texts = {
        mail(1), mail(2, "", ccField(200)), mail(3),
        mail(4, "", "Cc: Short <short@example.org>, Long <" + longAddress + ">, after@example.org\r\n"), mail(5),
        mail(6, "", "Cc: Short <short@example.org>, <" + address2000 + ">, after@example.org\r\n"), mail(7)};
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    for (const std::string &t : texts)
        server->deliver(t);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"7", u"7"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 7u);
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(narrow(ev[i].entry.subject), "Message " + std::to_string(i + 1));
        EXPECT_EQ(fileContent(ev[i].entry.file), texts[i]) << "the whole header in the stored file";
    }
    /* The Cc list is cut at an address: the first ones, each whole. */
    size_t kept = 0;
    while (ev[1].items.count(kCcEmail + (kept << 4)))
        kept++;
    EXPECT_GT(kept, 5u);
    EXPECT_LT(kept, 200u);
    for (size_t i = 0; i < kept; i++)
        EXPECT_EQ(ev[1].items[kCcEmail + (i << 4)], "person." + std::to_string(i) + "@example.org");
    for (size_t i : {3, 5}) {
        EXPECT_EQ(ev[i].items[kCcEmail], "short@example.org");
        EXPECT_EQ(ev[i].items.count(kCcEmail + 0x10), 0u) << "the list cut at the long address";
        EXPECT_EQ(ev[i].items.count(kCcEmail + 0x20), 0u);
    }

    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"7", u"0"})) << "nothing fetched again";
    EXPECT_EQ(events().size(), 7u);
}

/* The database refuses the journal entry of one mail among 20 (more than
 * a POP3 group of 16): the others are recorded all the same, in the same
 * run; the refused one is named in incident 654 and fetched again by each
 * run until it can be recorded. */
TEST_P(LargeEvents, AMailThatCannotBeRecordedTakesNoOtherWithIt)
{
    const uint32_t ok = GetParam().ok;
    std::vector<std::string> texts;
    for (int n = 1; n <= 20; n++) {
        std::string t = mail(n);
        if (n == 5)
            t.replace(t.find("Subject: Message 5"), 18, "Subject: Refused 5");
        texts.push_back(t);
    }
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    ASSERT_TRUE(databaseRun(dir / "mail.db", journalRefusing("Refused")));
    for (const std::string &t : texts)
        server->deliver(t);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"20"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 19u);
    for (const Event &e : ev)
        EXPECT_NE(narrow(e.entry.subject), "Refused 5");
    ASSERT_EQ(incidentCount(654), 1u);
    const std::vector<std::u16string> params = incidents(654)[0].params;
    ASSERT_EQ(params.size(), 2u);
    if (std::string(GetParam().type) == "IMAP") {
        EXPECT_EQ(params[0], u"5@example.org");
    } else {
        EXPECT_FALSE(params[0].empty());
    }

    /* The next run fetches the refused mail alone, which is refused again;
     * once the database takes it, it is recorded, once. */
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"1"}));
    EXPECT_EQ(incidentCount(654), 1u);
    EXPECT_EQ(events().size(), 19u);
    ASSERT_TRUE(databaseRun(dir / "mail.db", "DROP TRIGGER refuse"));
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"1"}));
    ev = events();
    ASSERT_EQ(ev.size(), 20u);
    EXPECT_EQ(narrow(ev[4].entry.subject), "Refused 5");
    EXPECT_EQ(fileContent(ev[4].entry.file), texts[4]);
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"0"}));
    EXPECT_EQ(incidentCount(654), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, LargeEvents,
                         testing::Values(Protocol{"POP3", "Email-POP3", 651}, Protocol{"IMAP", "Email-IMAP", 650}),
                         [](const testing::TestParamInfo<Protocol> &p) { return std::string(p.param.type); });

}  // namespace
