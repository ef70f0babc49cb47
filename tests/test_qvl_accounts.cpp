/* Accounts on the Accounts and Profiles pages through the running host:
 * "qvl -d" with the stores, the mail, SMTP, GSM, SMS notification, modem
 * and ISDN modules and the default site, every form found on its page and
 * sent as a browser sends it. Accounts of the types whose names hold a
 * blank (SMS GSM, SMS Modem, ISDN Fax) and a feed whose address holds
 * blanks, added on the Accounts page, go into a profile through its "Add"
 * list, for a plain user and an administrator: the profile lists each,
 * and Remove takes each out. An address the store cannot keep as typed (a
 * character beyond ISO 8859-1) is refused with the reason, the form back as
 * typed and nothing stored; one in ISO 8859-1 is kept as typed and changed
 * on its page; an account an earlier build stored cut is listed, changed
 * and found under what it holds, never under the address it was cut
 * from. */
#include <map>
#include <regex>

#include "page_forms.h"
#include "qvl_host.h"
#include "zq_message.h"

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

/* "Новости дня" as an earlier build stored it: the low byte of each
 * character. */
const char kCut[] = "\x1D>2>AB8 4=O";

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
        const ZQ_Res_Handle admin = startWithAlice();
        /* The administrator's feed "Новости дня" as an earlier build stored
         * it. */
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"Administrator", "RSS", kCut, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, &account, &items, &h),
                  ZQ_RSNoError);
        account->inactive = 1;
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(4, 2, 40, 0, 0), kTyped.at(40).c_str()),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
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
    /* The account rows of the user's Accounts page. */
    size_t accountRows(const std::string &credentials)
    {
        const std::string page = get("/accounts", credentials);
        size_t n = 0;
        for (size_t at = 0; (at = page.find("<tr class='account'>", at)) != std::string::npos; at++)
            n++;
        return n;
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

/* An address beyond ISO 8859-1 typed for a new account, a feed's and an
 * SMTP notification account's: refused with the reason, the form back as
 * typed, nothing stored (neither as typed nor cut). One in ISO 8859-1 is
 * kept as typed, and changed on its page. */
TEST_F(QvlAccounts, AnAddressIsKeptAsTypedOrRefusedNeverCut)
{
    startHost();
    const std::string kReason = "Not done: the address cannot be kept as typed: an account's address takes only the "
                                "characters of ISO 8859-1 (Latin-1), and \xE2\x80\x9C";
    const struct {
        std::string type, address, cut, first;
    } refused[] = {
        {"RSS", "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xB4\xD0\xBD\xD1\x8F", "&gt;2&gt;AB8 4=O",
         "\xD0\x9D"},
        {"RSS", "\xE6\x96\xB0\xE9\x97\xBB\xE9\xA2\x91\xE9\x81\x93", "\xC2\xB0\xC3\xBB", "\xE6\x96\xB0"},
        {"SMTP", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
         "820=@?@8&lt;5@.@D", "\xD0\xB8"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.type + " " + c.address);
        const Fields typed = newAccount(c.type, {{"address", c.address}, {"name", c.address}}, kAlice);
        const std::string r = send(typed, "/accounts?new=" + c.type, kAlice);
        EXPECT_EQ(code(r), "400") << r;
        EXPECT_EQ(message(r), kReason + c.first + "\xE2\x80\x9D is not one of them") << r;
        Fields shown;
        ASSERT_TRUE(filled(r, "/accounts", "add", {}, &shown)) << "the form again\n" << r;
        for (const char *field : {"address", "name", "s_id_4_2_40_0", "s_id_4_2_64_0"})
            EXPECT_EQ((Form{"", shown}.value(field)), (Form{"", typed}.value(field))) << field << " as typed";
        const std::string list = get("/accounts", kAlice);
        EXPECT_FALSE(has(list, c.cut)) << "nothing stored cut\n" << list;
        EXPECT_EQ(accountRows(kAlice), 0u) << "nothing stored\n" << list;
    }

    /* In ISO 8859-1: kept as typed, and changed on its page. */
    const std::string cafe = "Caf\xC3\xA9 Z\xC3\xBCrich";
    std::string r = send(newAccount("RSS", {{"address", cafe}, {"name", cafe}}, kAlice), "/accounts?new=RSS", kAlice);
    ASSERT_EQ(message(r), "Account added.") << r;
    EXPECT_TRUE(has(r, "<td>RSS</td><td>" + cafe + "</td><td>" + cafe + "</td><td>inactive</td>")) << r;
    /* Its page, from the list's link. */
    std::smatch link;
    ASSERT_TRUE(std::regex_search(
        r, link, std::regex("<td>RSS</td><td>" + cafe + "</td>.*?<a href='([^']*)'>Change</a>")))
        << r;
    const std::string page = unescaped(link[1].str());
    Fields change;
    ASSERT_TRUE(filled(get(page, kAlice), "/accounts", "change", {{"comment", "Kaffee"}}, &change))
        << page << "\n" << get(page, kAlice);
    r = send(change, page, kAlice);
    EXPECT_EQ(message(r), "Account changed.") << r;
    EXPECT_TRUE(has(r, "<td>RSS</td><td>" + cafe + "</td>")) << r;
    const std::string shown = get(page, kAlice);
    EXPECT_TRUE(has(shown, "<p>Address: " + cafe + "</p>")) << shown;
    ASSERT_TRUE(filled(shown, "/accounts", "change", {}, &change));
    EXPECT_EQ((Form{"", change}.value("comment")), "Kaffee");
    EXPECT_EQ(accountRows(kAlice), 1u);
    stopHost();
}

/* The administrator's feed an earlier build stored cut stays as it is: it
 * is listed, its page (from the list's link) changes it, and the address
 * it was cut from names no account. */
TEST_F(QvlAccounts, AnAccountStoredCutStaysAsItIs)
{
    startHost();
    const std::string list = get("/accounts", kAdmin);
    std::smatch link;
    ASSERT_TRUE(std::regex_search(list, link, std::regex("<td>RSS</td><td>[^<]*</td><td></td><td>inactive</td>"
                                                         "<td[^>]*>[^<]*</td><td><a href='([^']*)'>Change</a>")))
        << list;
    const std::string page = unescaped(link[1].str());
    Fields change;
    ASSERT_TRUE(filled(get(page, kAdmin), "/accounts", "change", {{"comment", "kept"}}, &change))
        << get(page, kAdmin);
    EXPECT_EQ((Form{"", change}.value("address")), kCut);
    std::string r = send(change, page, kAdmin);
    EXPECT_EQ(message(r), "Account changed.") << r;
    EXPECT_EQ(accountRows(kAdmin), 1u) << r;
    /* The address it was cut from names none. */
    const std::string typed = "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xB4\xD0\xBD\xD1\x8F";
    r = get("/accounts?type=RSS&address=" + url(typed), kAdmin);
    EXPECT_EQ(code(r), "404") << r;
    r = send(with(change, "address", typed), page, kAdmin);
    EXPECT_EQ(message(r), "Not done: no such account") << r;
    stopHost();
}

}  // namespace
