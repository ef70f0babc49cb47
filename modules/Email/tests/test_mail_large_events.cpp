/* Mail whose event holds more than the journal keeps of an event's items
 * (many addresses, one very long address), and mail whose journal entry
 * the database refuses, between good mails, against a real Dovecot over
 * POP3 and IMAP (see mail_dovecot.h). */
#include <stdio.h>

#include <filesystem>
#include <iterator>
#include <tuple>
#include <fstream>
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

/* The Cc addresses of a mail as python3's email package reads them, in
 * order. */
std::vector<std::string> pythonCc(const std::string &text, const std::filesystem::path &dir)
{
    std::ofstream(dir / "cc.eml", std::ios::binary) << text;
    const std::string cmd = "python3 -c \"import email,email.policy,email.utils,sys;"
                            "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.compat32);"
                            "[print(a) for n,a in email.utils.getaddresses(m.get_all('cc',[]))]\" " +
                            (dir / "cc.eml").string();
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    char line[20000];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        std::string a(line);
        if (!a.empty() && a.back() == '\n')
            a.pop_back();
        out.push_back(a);
    }
    if (p != nullptr)
        pclose(p);
    return out;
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
    const std::vector<std::string> cc = pythonCc(texts[1], dir);
    ASSERT_EQ(cc.size(), 200u);
    for (size_t i = 0; i < kept; i++)
        EXPECT_EQ(ev[1].items[kCcEmail + (i << 4)], cc[i]);
    /* 10 KB: left out with its name, the address after it kept under its
     * own number; 2,000 bytes: the journal's cut ends the list there. */
    EXPECT_EQ(ev[3].items[kCcEmail], "short@example.org");
    EXPECT_EQ(ev[3].items.count(kCcEmail + 0x10), 0u);
    EXPECT_EQ(ev[3].items[kCcEmail + 0x20], "after@example.org");
    EXPECT_EQ(ev[5].items[kCcEmail], "short@example.org");
    EXPECT_EQ(ev[5].items.count(kCcEmail + 0x10), 0u) << "the list cut at the long address";
    EXPECT_EQ(ev[5].items.count(kCcEmail + 0x20), 0u);

    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"7", u"0"})) << "nothing fetched again";
    EXPECT_EQ(events().size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, LargeEvents,
                         testing::Values(Protocol{"POP3", "Email-POP3", 651}, Protocol{"IMAP", "Email-IMAP", 650}),
                         [](const testing::TestParamInfo<Protocol> &p) { return std::string(p.param.type); });

/* A row of a mail that the database refuses: its journal entry, or, with
 * the journal entry written, its reference or a part row of its stored
 * file. */
struct Refusal {
    const char *name;
    std::string (*sql)();
};

const Refusal kRefusals[] = {
    {"JournalEntry", [] { return journalRefusing("Refused"); }},
    {"Reference", [] { return rowsRefusing("message_references", "Refused"); }},
    {"PartRow", [] { return rowsRefusing("file_parts", "Refused"); }},
};

class RefusedRows : public MailDovecot, public testing::WithParamInterface<std::tuple<Protocol, Refusal>> {
protected:
    RefusedRows() : MailDovecot(std::get<0>(GetParam()).type, std::get<0>(GetParam()).alertModule) {}

    /* The disk files of the stored files. */
    size_t diskFiles()
    {
        const std::filesystem::path files = dir / "file";
        return std::filesystem::exists(files)
                   ? std::distance(std::filesystem::directory_iterator(files), std::filesystem::directory_iterator())
                   : 0;
    }
};

/* The database refuses a row of one mail among 20 (more than a POP3 group
 * of 16): the others are recorded all the same, in the same run; the
 * refused one is named in incident 654, leaves no stored file behind, and
 * is fetched again by each run until it can be recorded. */
TEST_P(RefusedRows, AMailThatCannotBeRecordedTakesNoOtherWithIt)
{
    const Protocol protocol = std::get<0>(GetParam());
    const uint32_t ok = protocol.ok;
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
    ASSERT_TRUE(databaseRun(dir / "mail.db", std::get<1>(GetParam()).sql()));
    for (const std::string &t : texts)
        server->deliver(t);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"20"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 19u);
    for (const Event &e : ev) {
        EXPECT_NE(narrow(e.entry.subject), "Refused 5");
        EXPECT_FALSE(fileContent(e.entry.file).empty()) << narrow(e.entry.subject);
    }
    EXPECT_EQ(diskFiles(), 19u) << "no file is left of the refused mail";
    ASSERT_EQ(incidentCount(654), 1u);
    const std::vector<std::u16string> params = incidents(654)[0].params;
    ASSERT_EQ(params.size(), 2u);
    if (std::string(protocol.type) == "IMAP") {
        EXPECT_EQ(params[0], u"5@example.org");
    } else {
        EXPECT_EQ(params[0].substr(0, 8), u"00000005") << "the mail's id";
    }

    /* The next run fetches the refused mail alone, which is refused again;
     * once the database takes it, it is recorded, once. */
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"1"}));
    EXPECT_EQ(incidentCount(654), 1u);
    EXPECT_EQ(events().size(), 19u);
    EXPECT_EQ(diskFiles(), 19u);
    ASSERT_TRUE(databaseRun(dir / "mail.db", "DROP TRIGGER refuse"));
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"1"}));
    ev = events();
    ASSERT_EQ(ev.size(), 20u);
    EXPECT_EQ(narrow(ev[4].entry.subject), "Refused 5");
    EXPECT_EQ(fileContent(ev[4].entry.file), texts[4]);
    EXPECT_EQ(diskFiles(), 20u);
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
    EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"20", u"0"}));
    EXPECT_EQ(incidentCount(654), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Dovecot, RefusedRows,
    testing::Combine(testing::Values(Protocol{"POP3", "Email-POP3", 651}, Protocol{"IMAP", "Email-IMAP", 650}),
                     testing::ValuesIn(kRefusals)),
    [](const testing::TestParamInfo<std::tuple<Protocol, Refusal>> &p) {
        return std::string(std::get<0>(p.param).type) + std::get<1>(p.param).name;
    });

}  // namespace
