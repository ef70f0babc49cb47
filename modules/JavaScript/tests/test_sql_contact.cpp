/* The Contact class over the contact store on the database module, as
 * alice's scripts see it: done() tells whether the store took the commit.
 * An address the store refuses (a telephone number as an e-mail address,
 * words as a telephone number) gives false and leaves nothing stored; an
 * address of its kind gives true. */
#include "js_sql_engine.h"

namespace {

using namespace js_test;

class JsContact : public JsSql {};

TEST_F(JsContact, DoneSaysWhetherTheStoreTookTheContact)
{
    /* A new contact with one address (class contact, category 1, the kind,
     * instance 0): what done() gives, and whether the contact is there. */
    const char *made = "(function (name, kind, value) {"
                       " var c = Contact.create(name); c.info.add('id_' + Item.CLASS_CONTACT + '_1_' + kind + '_0', value);"
                       " var taken = c.done(Contact.COMMIT); var found = Contact.find(name);"
                       " var out = [taken, found !== null]; if (found) found.done(); return out.join(); })";
    runScenarios({{std::string(made) + "('Max', 1, '+49 30 1234567')", kAlice, "false,false",
                   "a telephone number as an e-mail address"},
                  {std::string(made) + "('Mia', 2, 'call me')", kAlice, "false,false", "words as a telephone number"},
                  {std::string(made) + "('Mo', 2, '+49 30 1234567')", kAlice, "true,true", "a telephone number"},
                  {std::string(made) + "('Ann', 1, 'ann@example.org')", kAlice, "true,true", "an e-mail address"},
                  /* A change that adds a refused address leaves the stored
                   * contact as it was. */
                  {"(function () { var c = Contact.find('Ann');"
                   " c.info.add('id_' + Item.CLASS_CONTACT + '_1_1_1', 'not mail');"
                   " var taken = c.done(Contact.COMMIT); c = Contact.find('Ann'); var n = c.info.count;"
                   " var abandoned = c.done(Contact.ABANDON); return [taken, n, abandoned].join(); })()",
                   kAlice, "false,1,true", "a refused change"}},
                 [&] { startSite(); });
}

/* Contact.count(most) counts alice's contacts no further than its bound:
 * an answer of the bound means that many or more. Without a whole bound
 * from 1, or without a sign-on, it gives null. */
TEST_F(JsContact, CountStopsAtItsBound)
{
    const char *three = "(function () { ['Ann', 'Ben', 'Cy'].forEach(function (n) {"
                        " Contact.create(n).done(Contact.COMMIT); }); return Contact.count(10); })()";
    runScenarios({{"Contact.count(10)", kAlice, "0", "no contacts yet"},
                  {three, kAlice, "3", "three contacts, under the bound"},
                  {"Contact.count(3)", kAlice, "3", "as many contacts as the bound"},
                  {"Contact.count(2)", kAlice, "2", "more contacts than the bound: the bound"},
                  {"Contact.count(1)", kAlice, "1", "the smallest bound"},
                  {"String(Contact.count())", kAlice, "null", "no bound"},
                  {"String(Contact.count(0))", kAlice, "null", "a bound of none"},
                  {"String(Contact.count(1.5))", kAlice, "null", "a bound that is not whole"},
                  {"String(Contact.count('3'))", kAlice, "null", "a bound that is not a number"},
                  {"String(Contact.count(10))", kAnonymous, "null", "no sign-on"}},
                 [&] { startSite(); });
}

}  // namespace
