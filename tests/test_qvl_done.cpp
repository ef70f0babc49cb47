/* What the pages say was done was done, through the running host: "qvl -d"
 * with the stores, the database module, the test account type, the CSV
 * contact import with the shipped address-book maps and the default site.
 * alice and a mail of hers, dated, are stored beforehand through the engine
 * library in this process. Each form is found on its page by what it does
 * and sent as a browser sends it: a contact address of another kind than
 * the one chosen is refused with the reason, the form kept as typed and
 * nothing added; a CSV file given to the Contacts page is imported, each
 * contact it took named and each line it refused listed with the reason;
 * the times of the journal are labelled for what they are, with their
 * zone. */
#include <string.h>

#include <regex>

#include "page_forms.h"
#include "qvl_host.h"
#include "zq_received_event.h"

namespace {

using namespace store_test;
using namespace page_forms;

const char kModules[] = "<database><file type='string' value='done.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>";
const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */
/* The date her mail carries: December 14, 2025 10:00:00 UTC. */
const ZQ_Time kMailDate = {1765706400, 0};

class QvlDone : public QvlHost {
protected:
    QvlDone() : QvlHost(siteStores({ZQ_ACCT_TEST_MODULE, ZQ_CSV_MODULE})) {}
    void SetUp() override
    {
        QvlHost::SetUp();
        configure(kModules);
        startWithAlice();
        ZQ_Engine_TableJournalEntry event = received_event::mail("POP3", u"Quarterly report");
        ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &event, kMailDate));
        stopEngine();
        defaultSite();
        /* The address-book maps lie beside the host, as the build ships them. */
        for (const auto &f : fs::directory_iterator(ZQ_CSV_MAPS))
            fs::copy_file(f.path(), dir / f.path().filename());
    }
    void TearDown() override
    {
        QvlHost::TearDown();
        if (zone.empty())
            unsetenv("TZ");
        else
            setenv("TZ", zone.c_str(), 1);
    }
    /* The host's local time: the zone given; TearDown puts back the test
     * program's own. */
    void localTime(const char *tz)
    {
        const char *own = getenv("TZ");
        zone = own != nullptr ? own : "";
        setenv("TZ", tz, 1);
    }
    std::string zone;
    /* The page's form of the action whose field name has the value (its
     * "op"); fails the test when the page has none. */
    Form formOn(const std::string &page, const std::string &action, const std::string &name, const std::string &value)
    {
        for (const Form &f : formsOf(page, action))
            if (f.holds(name, value))
                return f;
        ADD_FAILURE() << "no form " << action << " " << name << "=" << value << "\n" << page;
        return {};
    }
    /* Sends the fields as the page's form, from the page. */
    std::string send(const std::string &action, const Fields &fields, const std::string &from = "/contacts")
    {
        return post(kAlice, action, encoded(fields), "http://127.0.0.1" + from);
    }
};

/* The part of a page from its form with the id on. */
std::string fromForm(const std::string &page, const std::string &id)
{
    const size_t at = page.find("id='" + id + "'");
    return at == std::string::npos ? "" : page.substr(at);
}

TEST_F(QvlDone, AContactAddressOfAnotherKindIsRefusedAsTyped)
{
    startHost();
    std::string page = get("/contacts", kAlice);
    ASSERT_EQ(code(page), "200") << page << readFile(dir / "host.out");
    const Form add = formOn(page, "/contacts", "op", "add");
    EXPECT_EQ(add.value("item"), "1") << "the kind starts at e-mail";

    /* A telephone number typed with the kind left at e-mail, and words
     * given as a telephone number: each refused with why, the form as
     * typed, no contact. */
    struct Case {
        std::string item, value, reason;
    };
    for (const Case &c : {Case{"1", "+49 30 1234567",
                                "\xe2\x80\x9d is not an e-mail address (for a telephone number choose the kind "
                                "Phone or Mobile)"},
                          Case{"2", "call me", "\xe2\x80\x9d is not a telephone number"}}) {
        std::string r = send("/contacts", with(with(with(add.fields, "name", "Max"), "value", c.value), "item", c.item));
        EXPECT_EQ(code(r), "400") << c.value << "\n" << r;
        EXPECT_TRUE(has(r, c.value + c.reason)) << c.value << "\n" << r;
        const Form again = formOn(r, "/contacts", "op", "add");
        EXPECT_EQ(again.value("name"), "Max") << r;
        EXPECT_EQ(again.value("value"), c.value) << r;
        EXPECT_EQ(again.value("item"), c.item) << r;
        EXPECT_TRUE(has(r, "<p id='no-contacts'>")) << "no contact without its address\n" << r;
    }

    /* The same number as a telephone number is taken. */
    std::string r = send("/contacts", with(with(with(add.fields, "name", "Max"), "value", "+49 30 1234567"), "item", "2"));
    ASSERT_EQ(message(r), "Contact added.") << r;
    EXPECT_TRUE(has(r, "<li>Phone: +49 30 1234567 ")) << r;

    /* Another address for Max, a number given as e-mail: refused beside
     * Max's row, as typed; his addresses stay as they were. */
    const Form address = formOn(r, "/contacts", "op", "address");
    EXPECT_EQ(address.value("name"), "Max");
    r = send("/contacts", with(address.fields, "value", "0049 30 7654321"));
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(r, "0049 30 7654321\xe2\x80\x9d is not an e-mail address")) << r;
    EXPECT_FALSE(has(r, "Address added.")) << r;
    EXPECT_EQ(formOn(r, "/contacts", "op", "address").value("value"), "0049 30 7654321") << r;
    r = get("/contacts", kAlice);
    EXPECT_TRUE(has(r, "<ul class='addresses'><li>Phone: +49 30 1234567 ")) << r;
    EXPECT_FALSE(has(r, "7654321")) << r;
    stopHost();
}

TEST_F(QvlDone, ACsvFileImportedOnTheContactsPageSaysWhatItTookAndRefused)
{
    startHost();
    const std::string page = get("/contacts", kAlice);
    ASSERT_EQ(code(page), "200") << page << readFile(dir / "host.out");
    const std::vector<Form> forms = formsOf(page, "/contacts/import");
    ASSERT_EQ(forms.size(), 1u) << page;
    EXPECT_TRUE(has(forms[0].tag, "enctype='multipart/form-data'")) << forms[0].tag;
    const std::string importForm = fromForm(page, "csv-import");
    EXPECT_TRUE(has(importForm, "<input type='file' name='csv'")) << importForm;
    EXPECT_TRUE(has(importForm, "<option value='Address book CSV (display name)'>")) << importForm;
    EXPECT_FALSE(has(importForm, "Ostrel XML")) << "the users' document is no CSV format";

    const std::string csv = "First Name,Last Name,Display Name,Primary Email,Work Phone\r\n"
                            "Ann,Lee,,ann@example.org,\r\n"
                            "Max,Mo,,+49 30 1234567,\r\n"
                            "Ann,Lee,,ann.lee@example.org,\r\n"
                            "Zoe,Zed,,,call me\r\n"
                            ",,,,\r\n"
                            "Bo,Berg,,bo@example.org,+49 30 7654321\r\n";
    std::string body;
    for (const auto &f : with(with(forms[0].fields, "format", "Address book CSV (display name)"), "charset", "UTF-8"))
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second + "\r\n";
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"csv\"; filename=\"contacts.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--XyZ--\r\n";
    std::string r = postBody(kAlice, "/contacts/import", "multipart/form-data; boundary=XyZ", body,
                             "http://127.0.0.1/contacts");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Imported 2 contacts; refused 4 lines.") << r;
    EXPECT_TRUE(has(r, "<p id='took'>Took 2 contacts: Ann Lee, Bo Berg.</p>")) << r;
    const std::vector<std::string> refused = {
        "<td>3</td><td>the contact Max Mo: &#x22;+49 30 1234567&#x22; in the column &#x22;Primary Email&#x22; is "
        "not an e-mail address</td>",
        "<td>4</td><td>the contact Ann Lee exists already</td>",
        "<td>5</td><td>the contact Zoe Zed: &#x22;call me&#x22; in the column &#x22;Work Phone&#x22; is not a "
        "telephone number</td>",
        "<td>6</td><td>no name: the name columns are empty</td>"};
    std::smatch m;
    std::vector<std::string> rows;
    for (std::string rest = r; std::regex_search(rest, m, std::regex("<tr class='refused'>(.*?)</tr>"));
         rest = m.suffix())
        rows.push_back(m[1].str());
    EXPECT_EQ(rows, refused) << r;
    /* What it took is on the page with its addresses; the rest is not. */
    EXPECT_TRUE(has(r, "<td>Ann Lee</td><td>Ann Lee</td><td><ul class='addresses'><li>E-mail: ann@example.org ")) << r;
    EXPECT_TRUE(has(r, "<li>Phone: +49 30 7654321 ")) << r;
    EXPECT_FALSE(has(r, "ann.lee@example.org")) << r;
    for (const char *gone : {"<td>Max Mo</td>", "<td>Zoe Zed</td>"})
        EXPECT_FALSE(has(r, gone)) << gone;

    /* The uploaded file is not kept: the same import again finds both
     * contacts there, and takes nothing. */
    r = postBody(kAlice, "/contacts/import", "multipart/form-data; boundary=XyZ", body, "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Imported 0 contacts; refused 6 lines.") << r;
    EXPECT_TRUE(has(r, "<p id='took'>Took no contacts.</p>")) << r;

    /* A file that is no CSV of the format: said, nothing taken. */
    std::string bad = body;
    bad.replace(bad.find(csv), csv.size(), "\"First Name,Last\r\n\"Ann\",\"Lee\"\r\n");
    r = postBody(kAlice, "/contacts/import", "multipart/form-data; boundary=XyZ", bad, "http://127.0.0.1/contacts");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(message(r), "the header line: not read as CSV")) << r;
    stopHost();
}

TEST_F(QvlDone, TimesAreLabelledForWhatTheyAreWithTheirZone)
{
    localTime("Europe/Berlin"); /* an hour ahead of UTC in December */
    startHost();
    const std::string date = "December 14, 2025 11:00:00 UTC+01:00";
    for (const char *path : {"/", "/messages"}) {
        const std::string r = get(path, kAlice);
        ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
        EXPECT_TRUE(has(r, "<table id='journal'><tr class='head'><th>Date</th>")) << path << "\n" << r;
        EXPECT_FALSE(has(r, "<th>Received</th>")) << path;
        EXPECT_TRUE(has(r, "'>" + date + "</a></td>")) << path << "\n" << r;
    }
    const std::string r = get("/messages/entry?secs=1765706400&microsecs=0", kAlice);
    EXPECT_TRUE(has(r, "<tr><th>Date</th><td>" + date + "</td></tr>")) << r;
    stopHost();
}

}  // namespace
