/* Names through the pages of the running host ("qvl -d" with the stores,
 * the test account type and the default site), every form found on its
 * page and sent as a browser sends it, every link followed as a browser
 * follows it (the href of the served page, its entities undone). Users
 * named beyond ASCII ("Jürgen", "zoë", "Юлия", "王芳", and "José" beside a
 * "Jos"), added on the Users page, are each reached by their Accounts
 * link, and an account the administrator adds on the page that link opens
 * is that user's. With records of such names (an account, a contact among
 * fifty others, a rule of a sender address, a profile), every link of every
 * page answers, and each link that names a record reaches it. A name that
 * could not be used is refused with the reason, the form back as typed and
 * nothing stored: a user's name holding a ":", which no sign-on carries,
 * and a user's or a profile's name longer than its store keeps; one of the
 * longest length is kept, and such a user signs on. */
#include <map>
#include <regex>

#include "page_forms.h"
#include "qvl_host.h"

namespace {

using namespace store_test;
using namespace http_client;

const std::string kPassword = "Names-pass-1";
const std::string kJuergen = "J\xC3\xBCrgen";
const std::string kJose = "Jos\xC3\xA9";
/* "Café Zürich": an account's address holds the characters of Latin-1. */
const std::string kCafe = "Caf\xC3\xA9 Z\xC3\xBCrich";
const std::string kWang = "\xE7\x8E\x8B\xE8\x8A\xB3";

class QvlNames : public QvlHost {
protected:
    QvlNames() : QvlHost(siteStores({ZQ_ACCT_TEST_MODULE})) {}
    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='names.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        defaultSite();
    }
    const std::string admin = basicSignOn("Administrator", "secret");

    /* Sends the form of the page for the action that holds op, with the
     * settings put in, as a browser sends it from the page. */
    std::string send(const std::string &credentials, const std::string &page, const std::string &action,
                     const std::string &op, const page_forms::Fields &settings)
    {
        const std::string shown = get(page, credentials);
        page_forms::Fields fields;
        EXPECT_TRUE(page_forms::filled(shown, action, op, settings, &fields))
            << "no form " << action << " op=" << op << " on " << page << "\n" << shown;
        return post(credentials, action, page_forms::encoded(fields), "http://127.0.0.1" + page);
    }
    std::string addUser(const std::string &name)
    {
        return send(admin, "/users", "/users", "add", {{"name", name}, {"password", kPassword}, {"again", kPassword}});
    }
    /* The href of the first link the pattern finds in the page (the
     * pattern's first group), as a browser reads it. */
    static std::string href(const std::string &page, const std::string &pattern)
    {
        std::smatch m;
        if (!std::regex_search(page, m, std::regex(pattern)))
            return "";
        return page_forms::unescaped(m[1].str());
    }
    /* The page's heading. */
    static std::string h1(const std::string &page)
    {
        std::smatch m;
        return std::regex_search(page, m, std::regex("<h1 id='title'>([^<]*)</h1>")) ? m[1].str() : "";
    }
    /* The hrefs of the page's links, but those within the page ("#..."). */
    static std::vector<std::string> links(const std::string &page)
    {
        std::vector<std::string> out;
        static const std::regex link("<a\\b[^>]*\\shref='([^'#][^']*)'");
        for (std::sregex_iterator i(page.begin(), page.end(), link), end; i != end; ++i)
            out.push_back(page_forms::unescaped((*i)[1].str()));
        return out;
    }
};

/* Each user's Accounts link on the Users page opens that user's accounts,
 * and an account added there through the page's forms is theirs. */
TEST_F(QvlNames, TheUsersPagesLinksReachEachUsersAccounts)
{
    startHost();
    const std::vector<std::string> names = {kJuergen, "zo\xC3\xAB", "\xD0\xAE\xD0\xBB\xD0\xB8\xD1\x8F", kWang, "Jos",
                                            kJose};
    for (const std::string &name : names)
        ASSERT_EQ(message(addUser(name)), "User " + name + " added.") << readFile(dir / "host.out");
    const std::string users = get("/users", admin);
    std::map<std::string, std::string> reached;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string link =
            href(users, "<tr class='user'><td>" + name + "</td>.*?<a class='accounts' href='([^']*)'>Accounts</a>");
        ASSERT_FALSE(link.empty()) << users;
        const std::string page = get(link, admin);
        EXPECT_EQ(code(page), "200") << link << "\n" << page;
        EXPECT_EQ(h1(page), "Accounts of " + name) << link;
        reached[name] = link;
    }

    /* On José's page (beside Jos's) the administrator adds an account: the
     * form "New account" opens the account's form for him. */
    const std::string page = get(reached[kJose], admin);
    page_forms::Fields fields;
    for (const page_forms::Form &f : page_forms::formsOf(page, "/accounts"))
        if (has(f.tag, "id='new'"))
            fields = page_forms::with(f.fields, "new", "TESTNOTE");
    ASSERT_FALSE(fields.empty()) << page;
    const std::string form = "/accounts?" + page_forms::encoded(fields);
    std::string r = send(admin, form, "/accounts", "add", {{"address", "555-0142"}, {"name", "Pager"}});
    EXPECT_EQ(message(r, "message|result"), "Account added.") << r;
    EXPECT_TRUE(has(get(reached[kJose], admin), "<td>TESTNOTE</td><td>555-0142</td>"));
    EXPECT_FALSE(has(get(reached["Jos"], admin), "555-0142"));
    EXPECT_TRUE(has(get("/accounts", basicSignOn(kJose, kPassword)), "<td>TESTNOTE</td><td>555-0142</td>"));
    EXPECT_FALSE(has(get("/accounts", basicSignOn("Jos", kPassword)), "555-0142"));
    stopHost();
}

/* Jürgen's records of names beyond ASCII, made on the pages: every link of
 * every page he and the administrator see answers, and those that name a
 * record reach it. */
TEST_F(QvlNames, EveryLinkOfEveryPageReachesItsRecord)
{
    startHost();
    ASSERT_EQ(message(addUser(kJuergen)), "User " + kJuergen + " added.") << readFile(dir / "host.out");
    const std::string juergen = basicSignOn(kJuergen, kPassword);
    std::string r = send(juergen, "/accounts?new=TESTNOTE", "/accounts", "add", {{"address", kCafe}});
    ASSERT_EQ(message(r, "message|result"), "Account added.") << r;
    /* Fifty contacts before 王芳, so that the list's next page starts at
     * that name. */
    page_forms::Fields contact;
    ASSERT_TRUE(page_forms::filled(get("/contacts", juergen), "/contacts", "add", {}, &contact));
    for (int i = 0; i < 50; i++) {
        const std::string name = "\xC3\x84rztin " + std::string(1, static_cast<char>('A' + i / 10)) +
                                 std::to_string(i % 10);
        r = post(juergen, "/contacts", page_forms::encoded(page_forms::with(contact, "name", name)),
                 "http://127.0.0.1/contacts");
        ASSERT_EQ(message(r), "Contact added.") << name << "\n" << r;
    }
    r = send(juergen, "/contacts", "/contacts", "add", {{"name", kWang}, {"value", "wang@example.cn"}});
    ASSERT_EQ(message(r), "Contact added.") << r;
    r = send(juergen, "/rules", "/rules", "add",
             {{"owner", "address"}, {"owner_address_type", "1"}, {"owner_address", "m\xC3\xBCller@example.de"},
              {"name", "B\xC3\xBCro"}, {"target", "TESTNOTE|" + kCafe}, {"timing", "1"}});
    ASSERT_EQ(message(r), "Rule added.") << r;
    r = send(juergen, "/profiles", "/profiles", "add", {{"name", "B\xC3\xBCro"}});
    ASSERT_EQ(message(r), "Profile added.") << r;
    for (const std::string &what : {"a:TESTNOTE " + kCafe, std::string("r:")}) {
        const std::string shown = get("/profiles", juergen);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(shown, m, std::regex("<option value='(" + what + "[^']*)'"))) << shown;
        page_forms::Fields element;
        ASSERT_TRUE(page_forms::filled(shown, "/profiles", "element", {{"what", page_forms::unescaped(m[1].str())}},
                                       &element))
            << shown;
        r = post(juergen, "/profiles", page_forms::encoded(element), "http://127.0.0.1/profiles");
        ASSERT_EQ(message(r), "Added to the profile.") << what << "\n" << r;
    }
    /* The Profiles page names the rule by its sender as written. */
    EXPECT_TRUE(has(r, "rule &quot;B\xC3\xBCro&quot; (sender address m\xC3\xBCller@example.de)") ||
                has(r, "rule &#x22;B\xC3\xBCro&#x22; (sender address m\xC3\xBCller@example.de)"))
        << r;

    /* The links that name a record, each on the page that shows it. */
    const std::string ofJuergen = "/accounts?user=" + std::string("J%C3%BCrgen");
    const struct {
        std::string who, page, link, reaches;
    } named[] = {
        {admin, "/users", "<td>" + kJuergen + "</td>.*?<a class='accounts' href='([^']*)'>",
         "<h1 id='title'>Accounts of " + kJuergen + "</h1>"},
        {admin, ofJuergen, "<a href='([^']*)'>Change</a>", "<h1 id='title'>TESTNOTE account " + kCafe + "</h1>"},
        {juergen, "/accounts", "<a href='([^']*)'>Change</a>", "<h1 id='title'>TESTNOTE account " + kCafe + "</h1>"},
        {juergen, "/contacts", "<a id='next-contacts' href='([^']*)'>", "<tr class='contact'><td>" + kWang + "</td>"},
    };
    for (const auto &n : named) {
        SCOPED_TRACE(n.page + " " + n.link);
        const std::string page = get(n.page, n.who);
        const std::string link = href(page, n.link);
        ASSERT_FALSE(link.empty()) << page;
        r = get(link, n.who);
        EXPECT_EQ(code(r), "200") << link << "\n" << r;
        EXPECT_TRUE(has(r, n.reaches)) << link << "\n" << r;
    }
    /* The link back from the question before a deletion. */
    r = send(admin, ofJuergen, "/accounts", "delete", {});
    const std::string cancel = href(r, "<a id='cancel' href='([^']*)'>");
    EXPECT_EQ(h1(get(cancel, admin)), "Accounts of " + kJuergen) << cancel << "\n" << r;

    /* Every link of every page answers. */
    const struct {
        std::string who, page;
    } pages[] = {
        {admin, "/"},           {admin, "/users"},    {admin, ofJuergen}, {admin, "/admin/users"},
        {juergen, "/"},         {juergen, "/accounts"}, {juergen, "/contacts"}, {juergen, "/rules"},
        {juergen, "/profiles"}, {juergen, "/messages"}, {juergen, "/password"},
    };
    for (const auto &p : pages) {
        const std::string page = get(p.page, p.who);
        ASSERT_EQ(code(page), "200") << p.page << "\n" << page;
        for (const std::string &link : links(page)) {
            if (link == "/admin/users/export")
                continue; /* a download */
            EXPECT_EQ(code(get(link, p.who)), "200") << link << " on " << p.page;
        }
    }
    stopHost();
}

/* A name a page takes but could not use is refused with the reason, the
 * form back as typed and nothing stored; a name of the longest length is
 * kept (a user of such a name signs on). Lengths are in UTF-16 units, as
 * the stores keep names: a character beyond the first plane takes two. */
TEST_F(QvlNames, ANameThatCouldNotBeUsedIsRefusedWithTheReason)
{
    startHost();
    std::string sixtyThree;
    for (int i = 0; i < 63; i++)
        sixtyThree += "\xC3\xBC"; /* ü */
    const std::string fox = "\xF0\x9F\xA6\x8A"; /* two units */
    const std::string tooLongUser = "Not done: the name is too long: a user's name has at most 63 characters";
    const std::string tooLongProfile = "Not done: the name is too long: a profile's name has at most 63 characters";
    const struct {
        std::string page, name, message;
    } cases[] = {
        {"/users", "B\xC3\xBCro:Empfang",
         "Not done: the name cannot hold \xE2\x80\x9C:\xE2\x80\x9D: a browser's sign-on sends the name and the "
         "password joined by one, so the user could never sign on"},
        {"/users", ":", "Not done: the name cannot hold \xE2\x80\x9C:\xE2\x80\x9D: a browser's sign-on sends the "
                        "name and the password joined by one, so the user could never sign on"},
        {"/users", sixtyThree + "x", tooLongUser},
        {"/users", std::string(62, 'u') + fox, tooLongUser},
        {"/users", sixtyThree, "User " + sixtyThree + " added."},
        {"/users", std::string(61, 'v') + fox, "User " + std::string(61, 'v') + fox + " added."},
        {"/profiles", sixtyThree + "x", tooLongProfile},
        {"/profiles", std::string(62, 'p') + fox, tooLongProfile},
        {"/profiles", sixtyThree, "Profile added."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page + " " + c.name);
        const bool refused = c.message.rfind("Not done", 0) == 0;
        const std::string r =
            c.page == "/users"
                ? send(admin, "/users", "/users", "add",
                       {{"name", c.name}, {"comment", "desk"}, {"password", kPassword}, {"again", kPassword}})
                : send(admin, "/profiles", "/profiles", "add", {{"name", c.name}, {"comment", "desk"}});
        EXPECT_EQ(code(r), refused ? "400" : "200") << r;
        EXPECT_TRUE(has(page_forms::unescaped(r), ">" + c.message + "</p>")) << r;
        const std::string listed = get(c.page, admin);
        EXPECT_EQ(has(listed, "<td>" + c.name + "</td>"), !refused) << listed;
        if (refused) {
            /* The form back as typed, with the reason beside it. */
            page_forms::Fields typed;
            ASSERT_TRUE(page_forms::filled(r, c.page, "add", {}, &typed)) << r;
            const page_forms::Form back = {"", typed};
            EXPECT_EQ(back.value("name"), c.name) << r;
            EXPECT_EQ(back.value("comment"), "desk") << r;
        } else if (c.page == "/users") {
            const std::string home = get("/", basicSignOn(c.name, kPassword));
            EXPECT_EQ(code(home), "200") << home;
            EXPECT_TRUE(has(home, "Signed on as " + c.name + ".")) << home;
        }
    }
    stopHost();
}

}  // namespace
