/* The global object as scripts see it: the global functions checked
 * against RFC 3986 percent-encoding and the XML entity forms, byte_encode
 * against ISO 8859-1, peek, script and its scope objects, session, the
 * Exception class and the order in which the classes are made. */
#include "js_engine.h"

namespace {

using namespace js_test;

class JsGlobal : public JsEval {};

TEST_F(JsGlobal, GlobalFunctions)
{
    // An expression together with the text that value() must return for it.
    struct Case {
        const char *expression;
        const char *expected;
    };
    const std::vector<Case> cases = {
        /* Percent-encoding (RFC 3986) in lower-case hex; letters, digits and
         * !*,-./:;_ stay as they are. */
        {"url_encode('a b&c=d/e.f')", "a%20b%26c%3dd/e.f"},
        {"url_encode('!*,-./:;_~')", "!*,-./:;_%7e"},
        {"url_encode('\\u00e9')", "%e9"},
        {"url_encode('')", ""},
        /* XML entities; WML doubles the dollar sign. */
        {"entity_encode('<a href=\"x\">&\\'')", "&lt;a href=&#x22;x&#x22;&gt;&amp;&#x27;"},
        {"entity_encode('$1')", "$1"},
        /* Every character its longest entity: six units each. */
        {"entity_encode(new Array(401).join('\"')).length", "2400"},
        {"wml_encode(new Array(401).join(\"'\")).length", "2400"},
        {"wml_encode('$1 <')", "$$1 &lt;"},
        /* Bytes of the charset; a character it lacks becomes one "?". */
        {"byte_encode('a\\u00e9', 'ISO-8859-1') == 'a\\u00e9'", "true"},
        {"byte_encode('a\\u20acb', 'ISO-8859-1')", "a?b"},
        {"byte_encode('\\u20ac', 'UTF-8').length", "3"},
        /* a character beyond the first plane is one character: its bytes,
         * or one "?"; half a pair alone is a "?" too */
        {"byte_encode('\\ud83c\\udf89', 'UTF-8').length", "4"},
        {"byte_encode('\\ud840\\udc00', 'GB18030').length", "4"},
        {"byte_encode('a\\ud83c\\udf89b', 'ISO-8859-1')", "a?b"},
        {"byte_encode('a\\ud83cb', 'UTF-8')", "a?b"},
        {"byte_encode(new Array(2000).join('x'), 'ISO-8859-1').length", "1024"},
        {"trace('from a script')", "undefined"},
    };
    // The expressions are all named before the engine starts; names[i] belongs to cases[i], so
    // both lists must keep the same order.
    std::vector<std::string> names;
    for (const Case &c : cases)
        names.push_back(eval(c.expression));
    // Array(400).join(' ') is 399 spaces, and each becomes the three characters %20. The call
    // fails and does not return a shortened text, whereas byte_encode above cuts its result at
    // 1024.
    const std::string tooLong = eval("url_encode(new Array(400).join(' '))");
    const std::string badCharset = eval("byte_encode('x', 'no-such-charset')");
    startWith();
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(value(names[i]), cases[i].expected) << cases[i].expression;
    EXPECT_EQ(value(tooLong), "<failed>") << "1197 bytes do not fit the 1024-byte result";
    EXPECT_EQ(value(badCharset), "<failed>");
}

TEST_F(JsGlobal, PeekScriptAndSession)
{
    // The cases run from top to bottom in one engine. The script count of 2 stands for the two
    // files, js/g.js with the expressions and js/h.js, so adding another script to this test
    // changes that number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {eval("typeof peek.memory.blocks_in_use"), "number"},
        {eval("peek.memory.blocks_allocated >= peek.memory.blocks_in_use"), "true"},
        {eval("peek.memory.check()"), "undefined"},
        {eval("typeof peek.resource.compact()"), "number"},
        {eval("peek.resource['JS Script'].count"), "2"},
        {eval("peek.resource['JS Script'].id == peek.resource['JS Script'].id"), "true"},
        {eval("peek.resource['JS Invocation'].count"), "1"},
        {eval("peek.resource['JS User'] != undefined"), "true"},
        /* The second type named "JS User" (and "JS Account") is listed too. */
        {eval("peek.resource['JS User (' + (peek.resource['JS User'].id + 15) + ')'].id - peek.resource['JS User'].id"),
         "15"},
        {eval("peek.resource['JS Account (' + (peek.resource['JS Account'].id + 3) + ')'].id - "
              "peek.resource['JS Account'].id"),
         "3"},
        {eval("peek.javascript.gc()"), "undefined"},
        {eval("script.load('x')"), "undefined"},
        {eval("script['js/g.js'].name"), "js/g.js"},
        {eval("typeof script['js/g.js'].f1"), "function"},
        {eval("typeof script['js/h.js'].inH"), "function"},
        {eval("typeof session"), "object"},
        {eval("typeof inH"), "undefined"}, /* each file runs in its own scope */
        {eval("topLevelVar"), "12"},
    };
    // Put in front of the body once the expressions have been named, so the variable is set by the
    // file's top-level code and is visible to the expressions in the same file.
    body = "var topLevelVar = 12;\n" + body;
    // The second file has a function that g.js can reach through its scope object, but not by its
    // bare name.
    script("h.js", "function inH() { return 1; }\n");
    startWith();
    for (const auto &c : cases)
        EXPECT_EQ(value(c.first), c.second) << c.first;
}

TEST_F(JsGlobal, ScriptRemove)
{
    // Named once and run twice: the first run removes the script, the second finds the scope
    // object without one.
    const std::string remove = eval("script['js/h.js'].remove()");
    const std::string count = eval("peek.resource['JS Script'].count");
    script("h.js", "function inH() { return 1; }\n");
    startWith();
    // The three checks depend on their order: two scripts, the removal, then one script left.
    EXPECT_EQ(value(count), "2");
    EXPECT_EQ(value(remove), "undefined");
    EXPECT_EQ(value(count), "1");
    EXPECT_EQ(value(remove), "<failed>") << "the scope's script is gone";
}

TEST_F(JsGlobal, ExceptionClass)
{
    // Called without new, Exception makes nothing and returns undefined. The message is always
    // text, so 12 becomes '12'. The last case shows that one more prototype lies between
    // Exception.prototype and Error.prototype.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {eval("new Exception('m') instanceof Error"), "true"},
        {eval("new Exception('m').name + ':' + new Exception('m').message"), "Exception:m"},
        {eval("new Exception(12).message === '12'"), "true"},
        {eval("Exception('m')"), "undefined"},
        {eval("Object.keys(new Exception('m')).join()"), "message,name"},
        {eval("(function() { try { throw new Exception('t'); } catch (e) { return e.message; } })()"), "t"},
        {eval("Object.getPrototypeOf(Object.getPrototypeOf(Exception.prototype)) === Error.prototype"), "true"},
    };
    startWith();
    for (const auto &c : cases)
        EXPECT_EQ(value(c.first), c.second) << c.first;
}

TEST_F(JsGlobal, LanguageStringExceptions)
{
    // The exception's message is looked up by number in the language texts, and the further
    // argument fills %1.
    const std::string caught = eval(
        "(function () { try { test_throw(90, 'abc'); } catch (e) {"
        " return [e.name, e.message, e instanceof Exception, e instanceof Error].join('|'); } })()");
    const std::string unknown = eval(
        "(function () { try { test_throw(91, 'abc'); } catch (e) { return e.name + '|' + e.message; } })()");
    startWith();
    // Stored after the start and before the first value() call that needs it. With 'abc' for %1,
    // text 90 becomes "Failed here; abc"; number 91 is left without a text on purpose.
    ASSERT_EQ(ZQ_Engine_LangDefaultString("en", 14, 90, u"Failed here; %1"), ZQ_RSNoError);
    EXPECT_EQ(value(caught), "Exception|Failed here; abc|true|true");
    EXPECT_EQ(value(unknown), "Exception|undefined") << "no text: the bare object";
}

TEST_F(JsGlobal, ClassesAreMadeInTheirOrder)
{
    // JavaScript lists an object's named properties in the order they were created, so filtering
    // the global names by their ending gives the order in which the classes were made.
    const std::string parents =
        eval("Object.getOwnPropertyNames(globalThis).filter(function (n) { return /_parent_proto$/.test(n); })"
             ".map(function (n) { return n.replace('_parent_proto', ''); }).join(' ')");
    // Four results joined without a separator, so a single missing class would put "undefined"
    // into the text.
    const std::string classes = eval("typeof Config + typeof Manual + typeof QueueWorker + typeof HTTPResponse");
    // The prototype of a class's own prototype is the object published under the global parent
    // name, not a copy of it.
    const std::string protoClass = eval("Object.getPrototypeOf(Command.prototype) === command_parent_proto");
    // Writing to this global is ignored without an exception, so it still holds the object
    // afterwards.
    const std::string readOnly = eval("(function () { command_parent_proto = 1; return typeof command_parent_proto; })()");
    // The contrast to the case above: item_parent_proto is an ordinary variable and takes the new
    // value.
    const std::string itemPlain = eval("(function () { item_parent_proto = 1; return item_parent_proto; })()");
    startWith();
    // The list is exact: a class that is added, dropped or made at another point changes this
    // text.
    EXPECT_EQ(value(parents),
              "exception config dict phone comm modem sms info item httphandler errorhandler eventhandler queueworker "
              "user device session http httprequest httpresponse command event contact account accountsend "
              "accountincident accounttype address addresstype journal queue file filepart rule ruletimes profile profelem "
              "export import "
              "manual");
    EXPECT_EQ(value(classes), "functionfunctionfunctionfunction");
    EXPECT_EQ(value(protoClass), "true");
    EXPECT_EQ(value(readOnly), "object");
    EXPECT_EQ(value(itemPlain), "1");
}

}  // namespace
