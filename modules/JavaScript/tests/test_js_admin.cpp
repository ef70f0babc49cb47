/* The small administration classes as scripts see them: Config over the
 * engine's configuration store (who may change it), Dict over the
 * module's dictionary texts, Phone over the prefix table, the device and
 * provider lists, Manual with its container; and the failures of
 * Command, Exporter and Importer outside an HTTP call or a sign-on. */
#include "js_engine.h"
#include "zq_facade.h"

namespace {

using namespace js_test;

// Fixture for the administration classes. A test first names its scripts with eval(), then calls
// startAdmin(), and only then runs them with value(), giving the session the script runs under.
// configText() looks into the configuration store directly, so a test can compare what a script
// reported with what was really stored.
class JsAdmin : public JsEval {
protected:
    void SetUp() override
    {
        JsEval::SetUp();
        // These are the starting values the Config test measures against: flag true, count 7 and
        // name "abc". The password must be the one startAdmin() signs the administrator on with.
        configure("<users><admin_password type='wstring' value='secret'/></users>"
                  "<site><flag type='bool' value='1'/><count type='int' value='7'/>"
                  "<name type='string' value='abc'/></site>");
    }
    // The order matters: the users are signed on in a started engine, and the sessions are made
    // for them after that. Until this has run all five handles are zero, so nothing may be run as
    // asAdmin or asAlice before it.
    void startAdmin()
    {
        startWith();
        signOnUsers(&admin, &alice, &bob);
        asAdmin = sessionOf(u"Administrator", u"secret");
        asAlice = sessionOf(u"alice", u"a");
    }
    std::string configText(const char *key)
    {
        int32_t type = -1;
        ZQ_Config_Value v;
        if (!ZQ_Engine_ConfigGetGeneric(key, &type, &v))
            return "<none>";
        // The type number tells which member of the value holds the data: 1 the bool, 2 the
        // integer, 3 the narrow string, 4 the UTF-16 string.
        switch (type) {
        case 1:
            return v.bool_ ? "true" : "false";
        case 2:
            return std::to_string(v.integer);
        case 3:
            return v.string;
        case 4:
            // The end is found by the terminating zero unit. Each unit then becomes one char, so
            // U+00E9 comes out as the single byte E9; units above 0xFF would lose their upper
            // half, so tests should compare only Latin-1 text here.
            return std::string(v.wstring, v.wstring + std::char_traits<char16_t>::length(v.wstring));
        default:
            return "<void>";
        }
    }
    // admin, alice and bob are the signed-on users; asAdmin and asAlice are the sessions handed to
    // value().
    ZQ_Res_Handle admin{}, alice{}, bob{}, asAdmin{}, asAlice{};
};

TEST_F(JsAdmin, ConfigReadsEveryTypeAndAdministratorsWrite)
{
    // typeof is part of the result so that a number coming back as the text "7" would be noticed.
    const std::string read = eval("['/module/site/flag', '/module/site/count', '/module/site/name'].map(function (k) {"
                                  " var c = new Config(k); return typeof c.value + ':' + c.value + ':' + c.key; })"
                                  ".join()");
    // The second argument is only a default for a key that does not exist. count is already 7, so
    // 99 is dropped.
    const std::string keep = eval("new Config('/module/site/count', 99).value");
    const std::string create = eval(
        "[new Config('/module/site/new_bool', true).value, new Config('/module/site/new_int', 5).value,"
        " new Config('/module/site/new_text', 'x\\u00e9').value, String(new Config('/module/site/new_none').value)].join()");
    // Each assignment uses a value of another type than the key's: 0 becomes false, '12' becomes
    // the number 12, and 3 given to the key without a value is dropped. new_bool and new_none come
    // from the create script, so that one has to succeed first.
    const std::string write = eval(
        "(function () { var b = new Config('/module/site/new_bool'); b.value = 0; var i = new Config('/module/site/count');"
        " i.value = '12'; var s = new Config('/module/site/name'); s.value = 'def'; var n = new Config('/module/site/new_none');"
        " n.value = 3; return [b.value, i.value, s.value, String(n.value)].join(); })()");
    // A key of the engine itself, outside the module's own part of the store; the same right to
    // write applies to it.
    const std::string change = eval("(function () { var c = new Config('/engine/alerts/log_level'); c.value = 3;"
                                    " return c.value; })()");
    // The object is used on after its key is gone. The last element assigns 1 and then reads
    // through the comma operator, so it shows both that the write does not throw and that it has
    // no effect.
    const std::string remove = eval(
        "(function () { var c = new Config('/module/site/name'); c.remove(); return [String(c.value), String(c.key),"
        " (c.value = 1, String(c.value))].join(); })()");
    const std::string bad = eval("[new Config(''), new Config('site'), new Config('/a//b')].length");
    startAdmin();
    EXPECT_EQ(value(read), "boolean:true:/module/site/flag,number:7:/module/site/count,"
                           "string:abc:/module/site/name");
    EXPECT_EQ(value(keep, asAdmin), "7") << "an existing key keeps its value";

    /* A non-administrator creates nothing and changes nothing. */
    EXPECT_EQ(value(create, asAlice), "<failed>") << "the keys were not made";
    // The same create script succeeds for the administrator further down, so the refusals must be
    // tested first, while the keys are still absent.
    EXPECT_EQ(configText("/module/site/new_bool"), "<none>");
    EXPECT_EQ(value(change, asAlice), "<failed>");
    EXPECT_EQ(value(change, sessionOf()), "<failed>") << "nobody signed on";
    // Still the value from before both attempts, alice's and that of the session without a user.
    EXPECT_EQ(configText("/engine/alerts/log_level"), "1");
    EXPECT_EQ(value(remove, asAlice), "<failed>");
    EXPECT_EQ(configText("/module/site/name"), "abc");

    // value() gives the text as UTF-8, so the é is the two bytes C3 A9 here but the single byte E9
    // in configText() below.
    EXPECT_EQ(value(create, asAdmin), "true,5,x\xc3\xa9,undefined");
    EXPECT_EQ(configText("/module/site/new_text"), "x\xe9") << "UTF-16, each unit narrowed here";
    EXPECT_EQ(value(write, asAdmin), "false,12,def,undefined") << "written by the key's type; none ignores";
    EXPECT_EQ(configText("/module/site/new_bool"), "false");
    EXPECT_EQ(configText("/module/site/count"), "12");
    EXPECT_EQ(value(change, asAdmin), "3");
    EXPECT_EQ(configText("/engine/alerts/log_level"), "3");
    // This has to come after the write script, which still needs the name key to turn "abc" into
    // "def".
    EXPECT_EQ(value(remove, asAdmin), "undefined,undefined,undefined") << "detached: void, writes ignored";
    EXPECT_EQ(configText("/module/site/name"), "<none>");
    EXPECT_EQ(value(bad, asAdmin), "<failed>") << "only absolute paths";
}

TEST_F(JsAdmin, ConfigFromTopLevelCodeAndAMissingKey)
{
    // The statement runs when the script file is loaded, at the start of the engine and with no
    // user signed on.
    script("setup.js", "var made = new Config('/module/site/by_script', 41);\n");
    const std::string read = eval("new Config('/module/site/by_script').value");
    // Two objects stand for one key. The second removes it, and the first, which was not told,
    // fails on its next read. That differs from an object whose own remove() was called: that one
    // reads as undefined.
    const std::string vanished = eval("(function () { var c = new Config('/module/site/by_script');"
                                      " new Config('/module/site/by_script').remove(); return c.value; })()");
    startAdmin();
    EXPECT_EQ(configText("/module/site/by_script"), "41") << "a script's own top-level code may write";
    // Wrapping and reading an existing key is open to alice; only creating, changing and removing
    // need the administrator. This must run before the vanished script, which deletes the key.
    EXPECT_EQ(value(read, asAlice), "41");
    EXPECT_EQ(value(vanished, asAdmin), "<failed>") << "a key removed meanwhile: 420024";
}

TEST_F(JsAdmin, DictTextsAndComposition)
{
    // Texts are kept under numbers as well as under names such as note. c() and compose() fill the
    // placeholders in the same way, and a placeholder without an argument becomes "?":
    // compose(700, 'x') gives "Hello x, ?!".
    const std::string texts = eval(
        "(function () { var d = new Dict('en'); d[700] = 'Hello %1, %2!'; d.note = 'plain';"
        " return [d.language, d[700], String(d[701]), d.note, d instanceof Dict, d.c(700, 'a', 'b'),"
        " d.compose(700, 'x')].join('|'); })()");
    // The placeholders stand in reverse so that each argument must land by its number and not by
    // its position: %9 takes the ninth argument, 9, and %1 the last place, giving 987654321.
    const std::string eleven = eval(
        "(function () { var d = new Dict('en'); d[702] = '%9%8%7%6%5%4%3%2%1';"
        " return d.c(702, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11); })()");
    // Reads the English text 700 through a new Dict object, so it depends on the texts script
    // having stored it in an earlier call. It also shows that the texts outlive the object and the
    // call that set them.
    const std::string other = eval("(function () { var d = new Dict('de'); d[700] = 'Hallo %1';"
                                   " return [d[700], new Dict('en')[700], String(new Dict('fr')[700])].join('|'); })()");
    const std::string languages = eval("Dict.languages().indexOf('de') >= 0 && new Dict('en').languages().length > 0");
    // Composing a number that has no text gives undefined and does not throw.
    const std::string missing = eval("String(new Dict('en').c(799, 'a'))");
    startAdmin();
    EXPECT_EQ(value(texts), "en|Hello %1, %2!|undefined|plain|true|Hello a, b!|Hello x, ?!");
    EXPECT_EQ(value(eleven), "987654321") << "the tenth and eleventh are not used";
    EXPECT_EQ(value(other), "Hallo %1|Hello %1, %2!|undefined") << "each language its own texts";
    EXPECT_EQ(value(languages), "true");
    EXPECT_EQ(value(missing), "undefined");
}

TEST_F(JsAdmin, PhoneNumbersAnalysed)
{
    /* The prefix table's defaults: country 31, area 30, national prefix 0,
     * international prefix 00. */
    const std::string national = eval(
        "(function () { var p = new Phone('020-123 4567'); return [p.origin, p.number, p.country_code, p.area_code,"
        " p.local, String(p), Object.keys(p).indexOf('origin') >= 0].join('|'); })()");
    // The flags are bits and may be joined: the third case is 1 + 4 + 8 = 13. Its number has no
    // area code, so the default area 30 is put in; PLUS writes + in place of 00 and NOMARKUP
    // leaves out the parentheses, giving +31301234567.
    const std::string forms = eval("[new Phone('0201234567', Phone.NATIONAL).number,"
                                   " new Phone('0201234567', Phone.INTERNATIONAL).number,"
                                   " new Phone('1234567', Phone.INTERNATIONAL | Phone.PLUS | Phone.NOMARKUP).number]"
                                   ".join('|')");
    // In code that is not strict, writing to a read-only property and deleting a permanent one are
    // ignored without an exception, so the function reaches its return.
    const std::string fixed = eval("(function () { var p = new Phone('0201234567'); p.number = 'x';"
                                   " delete p.number; return p.number; })()");
    // Text that is no number keeps only origin as a property; the other parts are absent, and
    // toString() returns undefined.
    const std::string unknown = eval(
        "(function () { var p = new Phone('call me'); return [p.origin, Object.keys(p).join(), String(p.toString())]"
        ".join('|'); })()");
    const std::string constants = eval("[Phone.INTERNATIONAL, Phone.NATIONAL, Phone.PLUS, Phone.NOMARKUP].join()");
    startAdmin();
    // Traced: the leading 0 of 020 is the national prefix and falls away, 20 is the area, 1234567
    // the local number, and the default country 31 goes in front. Without flags the result has the
    // + form with parentheses, and origin keeps the text as it was typed.
    EXPECT_EQ(value(national), "020-123 4567|+31(20)1234567|31|20|1234567|+31(20)1234567|true");
    EXPECT_EQ(value(forms), "020-1234567|0031(20)1234567|+31301234567");
    EXPECT_EQ(value(fixed), "+31(20)1234567") << "read-only and permanent";
    EXPECT_EQ(value(unknown), "call me|origin|undefined");
    EXPECT_EQ(value(constants), "1,2,4,8");
}

TEST_F(JsAdmin, DeviceListsAndManuals)
{
    const std::string lists = eval("[Array.isArray(Comm.devices()), Modem.devices().length,"
                                   " Array.isArray(SMS.providers())].join()");
    const std::string noObjects = eval("(function () { var n = 0; [Comm, Modem, SMS].forEach(function (C) {"
                                       " try { new C(); } catch (e) { n++; } }); return n; })()");
    // A second new Manual with the same name gives the very object that the Manuals container
    // holds, not a copy. Topics keep the type of their value and are also plain properties of the
    // manual, which is why m.start reads the same as topic_find('start').
    const std::string manual = eval(
        "(function () { var m = new Manual('guide'); m.topic_add('start', 'Begin here'); m.topic_add('n', 3);"
        " var again = new Manual('guide'); return [Manuals.guide === again, m.topic_find('start'),"
        " m.topic_find('n'), String(m.topic_find('none')), Object.keys(m).join(), m.start].join('|'); })()");
    // The assignment is ignored without an exception and the container stays in place.
    const std::string container = eval("(function () { Manuals = 1; return typeof Manuals; })()");
    const std::string comm = eval("new Comm()");
    startAdmin();
    EXPECT_EQ(value(lists), "true,0,true") << "no modem is registered here";
    EXPECT_EQ(value(comm), "<failed>") << "the constructors fail the call";
    EXPECT_EQ(value(manual), "true|Begin here|3|undefined|start,n|Begin here");
    EXPECT_EQ(value(container), "object");
}

TEST_F(JsAdmin, CommandExportAndImportNeedTheirCall)
{
    // Run as the administrator below, so the failure cannot come from missing rights.
    const std::string command = eval("(function () { var c = new Command('/x'); c.invoke(); return 'ran'; })()");
    const std::string constants = eval("[Command.ENCODE_NONE, Command.ENCODE_HTML, Command.ENCODE_IMODE,"
                                       " Command.ENCODE_WML, Command.ENCODE_LINK].join()");
    // The address is split at the question mark, which belongs to neither part. The method is GET
    // unless set, headers can be filled in before the call, and the response has no code as long
    // as invoke() has not run.
    const std::string request = eval("(function () { var c = new Command('/a/b?q=1'); c.request.headers.accept ="
                                     " 'text/plain'; return [c.request.path, c.request.search, c.request.method,"
                                     " c.request.headers.accept, String(c.response.code)].join('|'); })()");
    // The function is written in place inside an expression, so it has no top-level name in a
    // script by which it could be found again.
    const std::string badFunction = eval("new Command('/x', 0, null, function () {})");
    const std::string exporter = eval("new Exporter('Ostrel XML')");
    // mime_type() and formats() belong to the class, so they work without an object, a call or a
    // sign-on; an unknown format gives undefined.
    const std::string mime = eval("[Exporter.mime_type('Ostrel XML'), String(Exporter.mime_type('none')),"
                                  " Exporter.formats().indexOf('Ostrel XML') >= 0,"
                                  " Importer.formats().indexOf('Ostrel XML') >= 0].join()");
    const std::string importer = eval("new Importer('Ostrel XML') instanceof Importer");
    const std::string unknownFormat = eval("new Importer('No such format')");
    const std::string syntax = eval(
        "(function () { var i = new Importer('Ostrel XML'); try { i.write('<export source=\"x\">\\n  </oops>'); } catch (e) {"
        " return [e.name, e.message].join('|'); } return 'no exception'; })()");
    // The first finish() stands outside the try, so its exception ends the function and the call
    // as a whole fails.
    const std::string emptyFinish = eval(
        "(function () { var i = new Importer('Ostrel XML'); var r = {}; i.finish(r); var again = 'ok';"
        " try { i.finish(); } catch (e) { again = 'threw'; } return Object.keys(r).join(); })()");
    startAdmin();
    EXPECT_EQ(value(command, asAdmin), "<failed>") << "no HTTP call to write into";
    EXPECT_EQ(value(constants), "0,1,2,3,4");
    EXPECT_EQ(value(request), "/a/b|q=1|GET|text/plain|undefined");
    EXPECT_EQ(value(badFunction), "<failed>") << "not a script's top-level function";
    EXPECT_EQ(value(exporter, asAdmin), "<failed>") << "no HTTP call: a target is needed";
    EXPECT_EQ(value(mime), "text/xml,undefined,true,true");
    // A signed-on user is enough to import; it need not be the administrator.
    EXPECT_EQ(value(importer, asAlice), "true");
    EXPECT_EQ(value(importer, sessionOf()), "<failed>") << "nobody signed on";
    EXPECT_EQ(value(unknownFormat, asAlice), "<failed>");
    /* Where Python's expat reader puts it too: line 2, column 4. */
    EXPECT_EQ(value(syntax, asAdmin), "Exception|Error in import file at line 2, column 4; mismatched tag");
    EXPECT_EQ(value(emptyFinish, asAlice), "<failed>") << "an empty document is no document";
}

}  // namespace
