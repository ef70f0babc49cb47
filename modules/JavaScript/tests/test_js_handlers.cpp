/* HTTP and error handlers as scripts make them: the registration name and
 * properties, functions that are not top-level functions of a script,
 * remove() and the handler containers. (Requests through them are the
 * whole-system tests' part.) */
#include "js_engine.h"

namespace {

using namespace js_test;

class JsHandlers : public JsEval {};

TEST_F(JsHandlers, MadeFromTopLevelFunctionsOnly)
{
    body = "function served(http, session) {}\n"
           "function answered(http, error, session) {}\n";
    const std::string made = eval(
        "(function () { var h = new HTTPHandler('', '/x/', served); return [h.name, h.prefix, String(h.mime_type),"
        " h.function_name, h.script === script['js/g.js'], HTTPHandlers[h.name] === h].join(); })()");
    const std::string error = eval(
        "(function () { var h = new ErrorHandler('text/html', answered); return [h.name, h.mime_type,"
        " ErrorHandler.active === ErrorHandlers].join(); })()");
    const std::string nested = eval("new HTTPHandler('', '/y/', function inner() {})");
    const std::string notFunction = eval("new HTTPHandler('', '/y/', 5)");
    const std::string removed = eval(
        "(function () { var h = new HTTPHandler('text/plain', '/z/', served); var r = h.remove();"
        " return [String(r), String(h.name), String(h.prefix)].join(); })()");
    const std::string longName = eval("new HTTPHandler('', new Array(600).join('p'), served)");
    startWith();
    EXPECT_EQ(value(made), "served(g.js):/x/,/x/,undefined,served,true,true");
    EXPECT_EQ(value(error), "answered(g.js),text/html,true");
    EXPECT_EQ(value(nested), "<failed>");
    EXPECT_EQ(value(notFunction), "<failed>");
    EXPECT_EQ(value(removed), "undefined,undefined,undefined");
    EXPECT_EQ(value(longName), "<failed>") << "the texts do not fit the record's 512 bytes";
}

/* remove() on event handlers and queue workers: the global object loses
 * a property of the registration name, the container keeps its entry
 * (detached), and a global property that cannot be deleted refuses the
 * remove, which leaves the handler as it was. */
TEST_F(JsHandlers, RemoveDeletesTheGlobalPropertyOfTheName)
{
    body = "function reacted(account, event, session) {}\n"
           "function worked(account, session) {}\n";
    const std::string event = eval(
        "(function () { var h = new EventHandler(Event.TYPE_MESSAGE, 'MAIL', '', reacted);"
        " globalThis['reacted(g.js)'] = h; var before = 'reacted(g.js)' in globalThis; var r = h.remove();"
        " return [before, 'reacted(g.js)' in globalThis, String(r), String(h.name), String(h.event_types),"
        " EventHandlers['reacted(g.js)'] === h].join(); })()");
    const std::string queue = eval(
        "(function () { var h = new QueueWorker('MAIL', '', worked); var r = h.remove();"
        " return [String(r), String(h.name), String(h.account_type), QueueWorkers['worked(g.js)'] === h,"
        " 'worked(g.js)' in globalThis].join(); })()");
    const std::string pinned = eval(
        "(function () { Object.defineProperty(globalThis, 'kept(g.js)', {value: 1, configurable: false});"
        " return 1; })()");
    body += "function kept(account, session) {}\n";
    const std::string refused = eval("new QueueWorker('', '', kept).remove()");
    const std::string stays = eval("[QueueWorkers['kept(g.js)'].name, globalThis['kept(g.js)']].join()");
    startWith();
    EXPECT_EQ(value(event), "true,false,undefined,undefined,undefined,true");
    EXPECT_EQ(value(queue), "undefined,undefined,undefined,true,false");
    EXPECT_EQ(value(pinned), "1");
    EXPECT_EQ(value(refused), "<failed>");
    EXPECT_EQ(value(stays), "kept(g.js),1") << "a refused remove leaves the worker registered";
}

}  // namespace
