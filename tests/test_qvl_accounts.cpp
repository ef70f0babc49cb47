/* Accounts on the Profiles page through the running host: "qvl -d" with
 * the stores, the mail, SMTP, GSM, SMS notification, modem and ISDN
 * modules and the default site, every form found on its page and sent as
 * a browser sends it. Accounts of the types whose names hold a blank (SMS
 * GSM, SMS Modem, ISDN Fax) and a feed whose address holds blanks, added on
 * the Accounts page, go into a profile through its "Add" list, for a plain
 * user and an administrator: the profile lists each, and Remove takes each
 * out. */
#include <map>
#include <regex>

#include "page_forms.h"
#include "qvl_host.h"

namespace {

using namespace store_test;
using namespace http_client;
using namespace page_forms;

const char kAdmin[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpzZWNyZXQ=\r\n"; /* Administrator:secret */
const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n";                 /* alice:pw */

/* What the tests type into a setting of the new account's form left empty,
 * by the setting's item. */
const std::map<int, std::string> kTyped = {
    {40, "http://127.0.0.1:1/feed"}, {41, "/dev/ttyQVL0"}, {44, "+31653131313"}, {45, "127.0.0.1"},
    {48, "2525"},  {57, "15"}, {63, "Quelvane fax"},  {64, "qvl@mail.test"}, {74, "0"}, {76, "UCP"},
    {77, "+31612340009"}, {78, "8"}, {79, "0"}, {80, "1"}};

class QvlAccounts : public QvlHost {
protected:
    QvlAccounts()
        : QvlHost(siteStores({ZQ_EMAIL_MODULE, ZQ_SMTP_MODULE, ZQ_GSM_MODULE, ZQ_SMSEVENT_MODULE, ZQ_MODEM_MODULE,
                              ZQ_ISDN_MODULE}))
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='accounts.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        startWithAlice();
        stopEngine();
        defaultSite();
    }
    static std::string message(const std::string &r) { return unescaped(QvlHost::message(r)); }
    /* The new account's form of the type with the fields typed and every
     * setting it leaves empty that kTyped knows filled in, inactive. */
    Fields newAccount(const std::string &type, const Fields &typed, const std::string &credentials)
    {
        const std::string page = get("/accounts?new=" + url(type), credentials);
        Fields fields;
        EXPECT_TRUE(filled(page, "/accounts", "add", typed, &fields)) << page << readFile(dir / "host.out");
        static const std::regex setting("s_id_\\d+_\\d+_(\\d+)_\\d+.*");
        for (auto &f : fields) {
            std::smatch m;
            if (f.second.empty() && std::regex_match(f.first, m, setting) && kTyped.count(std::stoi(m[1].str())))
                f.second = kTyped.at(std::stoi(m[1].str()));
        }
        return with(fields, "inactive", "1");
    }
    static std::string url(const std::string &text)
    {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text)
            out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', hex[c >> 4], hex[c & 15]};
        return out;
    }
    /* Sends the fields as the page's form, signed on with the credentials. */
    std::string send(const Fields &fields, const std::string &page, const std::string &credentials,
                     const std::string &action = "/accounts")
    {
        return post(credentials, action, encoded(fields), "http://127.0.0.1" + page);
    }
};

/* The profile's row on the Profiles page. */
std::string profileRow(const std::string &page, const std::string &profile)
{
    const size_t row = page.find("<td>" + profile + "</td>");
    return row == std::string::npos ? "" : page.substr(row, page.find("</tr>", row) - row);
}

TEST_F(QvlAccounts, AccountsOfEveryTypeGoIntoAProfile)
{
    startHost();
    const struct {
        const char *who, *credentials, *number;
    } users[] = {{"alice", kAlice, "1"}, {"the administrator", kAdmin, "2"}};
    for (const auto &u : users) {
        SCOPED_TRACE(u.who);
        const struct {
            std::string type, address;
        } accounts[] = {{"SMS GSM", std::string("+3161234000") + u.number},
                        {"SMS Modem", std::string("+3161234100") + u.number},
                        {"ISDN Fax", std::string("555200") + u.number},
                        {"RSS", std::string("Morning news of ") + u.number}};
        for (const auto &a : accounts) {
            const std::string r = send(newAccount(a.type, {{"address", a.address}, {"name", "Holiday " + a.type}},
                                                  u.credentials),
                                       "/accounts?new=" + url(a.type), u.credentials);
            ASSERT_EQ(message(r), "Account added.") << a.type << "\n" << r << readFile(dir / "host.out");
        }
        std::string r = send({{"op", "add"}, {"name", "Holiday"}}, "/profiles", u.credentials, "/profiles");
        ASSERT_EQ(message(r), "Profile added.") << r;
        /* Each account from the profile's "Add" list, as it is offered. */
        for (const auto &a : accounts) {
            const std::string label = "account " + a.type + " " + a.address;
            const std::string page = get("/profiles", u.credentials);
            std::smatch option;
            ASSERT_TRUE(std::regex_search(page, option,
                                          std::regex("<option value='([^']*)'>" + std::regex_replace(
                                                         label, std::regex("[+.]"), "\\$&") + "</option>")))
                << label << "\n" << page;
            Fields add;
            ASSERT_TRUE(filled(page, "/profiles", "element", {{"what", unescaped(option[1].str())}}, &add)) << page;
            r = send(add, "/profiles", u.credentials, "/profiles");
            EXPECT_EQ(message(r), "Added to the profile.") << label << "\n" << r;
            EXPECT_TRUE(has(profileRow(r, "Holiday"), "<li>" + label + " ")) << "listed\n" << r;
        }
        const std::string row = profileRow(get("/profiles", u.credentials), "Holiday");
        for (const auto &a : accounts)
            EXPECT_TRUE(has(row, "<li>account " + a.type + " " + a.address + " ")) << row;
        /* Remove takes each out. */
        for (const auto &a : accounts) {
            const std::string label = "account " + a.type + " " + a.address;
            Form remove;
            for (const Form &f : formsOf(get("/profiles", u.credentials), "/profiles"))
                if (f.holds("op", "remove") && f.holds("what", "a:" + a.type + " " + a.address))
                    remove = f;
            ASSERT_FALSE(remove.fields.empty()) << label;
            r = send(remove.fields, "/profiles", u.credentials, "/profiles");
            EXPECT_EQ(message(r), "Removed from the profile.") << label << "\n" << r;
            EXPECT_FALSE(has(profileRow(r, "Holiday"), "<li>" + label + " ")) << r;
        }
    }
    stopHost();
}

}  // namespace
