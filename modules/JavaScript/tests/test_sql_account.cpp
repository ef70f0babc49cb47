/* The Account class over the account store on the database module, as
 * alice's scripts see it: an account's type and address are kept as 8-bit
 * text, a character of ISO 8859-1 a byte. An address beyond those
 * characters is neither stored nor looked up cut: create and find give
 * nothing for it, and a rule's target account refuses it, while what an
 * earlier build stored cut is found under what it holds. A Latin-1 address
 * is stored byte for byte and read back as given. */
#include "js_sql_engine.h"

namespace {

using namespace js_test;

class JsAccount : public JsSql {};

/* "Новости дня" as an earlier build stored it: the low byte of each
 * character. */
const char kCut[] = "\x1D>2>AB8 4=O";

TEST_F(JsAccount, AnAddressIsKeptAsGivenOrNotAtAll)
{
    const std::vector<Scenario> scenarios = {
        {"String(Account.create('TESTNOTE', '\\u041d\\u043e\\u0432\\u043e\\u0441\\u0442\\u0438 "
         "\\u0434\\u043d\\u044f'))",
         kAlice, "undefined", "an address beyond Latin-1 is not created cut"},
        {"String(Account.create('TESTNOTE', '\\u65b0\\u95fb\\u9891\\u9053'))", kAlice, "undefined"},
        {"String(Account.create('TESTNOTE', '\\u0438\\u0432\\u0430\\u043d@\\u043f\\u0440\\u0438\\u043c\\u0435"
         "\\u0440.\\u0440\\u0444'))",
         kAlice, "undefined"},
        {"String(Account.create('TESTNOTE', 'mail@example.org \\ud83d\\udce7'))", kAlice, "undefined",
         "a character beyond the first plane"},
        {"String(Account.create('T\\u0415STNOTE', 'x'))", kAlice, "undefined", "nor a type"},
        {"(function () { var a = Account.create('TESTNOTE', 'Caf\\u00e9 Z\\u00fcrich');"
         " return [a.address === 'Caf\\u00e9 Z\\u00fcrich', a.done(Account.COMMIT)].join(); })()",
         kAlice, "true,true"},
        {"(function () { var a = Account.find('TESTNOTE', 'Caf\\u00e9 Z\\u00fcrich');"
         " var out = a ? a.address === 'Caf\\u00e9 Z\\u00fcrich' : 'none'; if (a) a.done(); return String(out); })()",
         kAlice, "true"},
        {"String(Account.find('TESTNOTE', '\\u041d\\u043e\\u0432\\u043e\\u0441\\u0442\\u0438 "
         "\\u0434\\u043d\\u044f'))",
         kAlice, "undefined", "not the account stored under its cut bytes"},
        {"(function () { var a = Account.find('TESTNOTE', '\\u001d>2>AB8 4=O');"
         " var out = a ? a.address === '\\u001d>2>AB8 4=O' : 'none'; if (a) a.done(); return String(out); })()",
         kAlice, "true", "what an earlier build stored is found under what it holds"},
        {"(function () { var r = Rule.create_default(); r.action = Rule.ACTION_NOTIFY; r.to_acct_type = 'TESTNOTE';"
         " r.to_acct_addr = 'Caf\\u00e9 Z\\u00fcrich'; r.to_acct_addr = '\\u0438\\u0432\\u0430\\u043d';"
         " var out = r.to_acct_addr === 'Caf\\u00e9 Z\\u00fcrich'; r.done(); return String(out); })()",
         kAlice, "true", "a rule's target address beyond Latin-1 is refused, not cut"},
    };
    runScenarios(scenarios, [&] {
        startSite();
        putAccount(u"alice", "TESTNOTE", kCut);
    });
    /* What the store holds: the Latin-1 address byte for byte, the earlier
     * build's as it was, nothing else. */
    std::vector<std::string> stored;
    std::string kind, address;
    for (uint32_t mode = ZQ_ENGINE_FIND_SCAN;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Res_Handle h{0, 0};
        const ZQ_WCHAR *user = nullptr;
        const char *type = nullptr, *found = nullptr;
        if (ZQ_Engine_AccountFind(admin, u"alice", kind.c_str(), address.c_str(), mode, &user, &type, &found,
                                  nullptr, nullptr, &h) != ZQ_RSNoError)
            break;
        const bool hers = std::u16string(user) == u"alice";
        kind = type;
        address = found;
        ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        if (!hers)
            break;
        stored.push_back(kind + " " + address);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{std::string("TESTNOTE ") + kCut, "TESTNOTE Caf\xE9 Z\xFCrich"}));
}

}  // namespace
