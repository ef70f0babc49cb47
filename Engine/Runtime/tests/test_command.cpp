/* The command layer: handler choice, error handlers and the routing of a
 * handler's answer to a scripted request source. */
#include <string.h>

#include <string>
#include <vector>

#include "command_request.h"
#include "engine_test.h"
#include "zq_command.h"
#include "zq_narrow.h"
#include "zq_res.h"
#include "command_internal.h"

namespace {

/* A request source that records what the layer asks of it. */
struct Source {
    // Holds one entry per slot call, in call order. Tests compare the whole vector, so a missing,
    // repeated or reordered call fails them.
    std::vector<std::string> calls;
    // srcFinish and srcError return these two values. A test sets one to a failure to see how the
    // layer treats an answer that the source could not deliver.
    ZQ_RS finishResult = ZQ_RSNoError;
    ZQ_RS errorResult = ZQ_RSNoError;
    ZQ_Res_Handle replaced{};
};

Source *sourceOf(void *reqTag)
{
    return static_cast<Source *>(reqTag);
}

// Logs the requested size but neither fills the buffer nor calls the completion, so a caller sees
// just the returned status.
ZQ_RS srcRead(void *reqTag, uint32_t size, void *, ZQ_Engine_CommandReadCompletion, void *)
{
    sourceOf(reqTag)->calls.push_back("read:" + std::to_string(size));
    return ZQ_RSNoError;
}

ZQ_RS srcReplace(void *reqTag, ZQ_Res_Handle session)
{
    sourceOf(reqTag)->calls.push_back("replace");
    sourceOf(reqTag)->replaced = session;
    return ZQ_RSNoError;
}

ZQ_RS srcStart(void *reqTag)
{
    sourceOf(reqTag)->calls.push_back("start");
    return ZQ_RSNoError;
}

// Joins code and message into one entry: code 404 with the message "Not found" becomes
// "error:404:Not found". The entry is logged before errorResult is returned, so a failing error
// response still shows up in calls.
ZQ_RS srcError(void *reqTag, const ZQ_Engine_CommandError *error)
{
    Source *src = sourceOf(reqTag);
    src->calls.push_back("error:" + std::to_string(error->code) + ":" + narrow(error->message));
    return src->errorResult;
}

ZQ_RS srcText(void *reqTag, uint32_t chars, const ZQ_WCHAR *, ZQ_Engine_CommandWriteCompletion, void *)
{
    sourceOf(reqTag)->calls.push_back("text:" + std::to_string(chars));
    return ZQ_RSNoError;
}

ZQ_RS srcData(void *reqTag, uint32_t size, const void *, ZQ_Engine_CommandWriteCompletion, void *)
{
    sourceOf(reqTag)->calls.push_back("data:" + std::to_string(size));
    return ZQ_RSNoError;
}

// Fails on purpose after logging, which lets a test tell a status passed through from the source
// from one made up by the layer.
ZQ_RS srcFile(void *reqTag, ZQ_Res_Handle, ZQ_Engine_CommandWriteCompletion, void *)
{
    sourceOf(reqTag)->calls.push_back("file");
    return ZQ_RSInvalidParameter;
}

ZQ_RS srcFinish(void *reqTag)
{
    sourceOf(reqTag)->calls.push_back("finish");
    return sourceOf(reqTag)->finishResult;
}

// The initializer is positional, so the functions must stand in the order of the struct's fields.
// The last two slots are null, and no function here stands for sending from a file.
const ZQ_Engine_CommandProcs procs = {srcRead, srcReplace, srcStart, srcError, srcText,
                                      srcData, srcFile,    srcFinish, nullptr,  nullptr};

/* Handlers record their name; by default they finish at once. */
std::vector<std::string> invoked;
std::vector<ZQ_Res_Handle> keptInstances;
// Set to false, the handler keeps its instance open in keptInstances, and the test has to answer
// the request itself after execute returns.
bool finishAtOnce = true;

// The tag is the name given at registration and is read as a C string. A handler added with a null
// tag, as in the size test, must therefore not be run.
ZQ_RS recordingHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *, ZQ_HTTP_Request *, ZQ_HTTP_Headers *,
                       ZQ_HTTP_Response *, ZQ_HTTP_Headers *, ZQ_Res_Handle, int)
{
    invoked.push_back(static_cast<const char *>(tag));
    if (finishAtOnce) {
        // Both calls happen inside the handler, so the instance is already released when execute
        // returns. That is why the choice test can expect no instances in use.
        ZQ_Engine_CommandResponseStart(instance);
        ZQ_Engine_CommandResponseFinish(instance);
    } else
        keptInstances.push_back(instance);
    return ZQ_RSNotFound; /* not examined */
}

ZQ_RS recordingErrorHandler(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *, ZQ_HTTP_Request *,
                            ZQ_HTTP_Headers *, const ZQ_Engine_CommandError *error, ZQ_HTTP_Response *,
                            ZQ_HTTP_Headers *, ZQ_Res_Handle, int)
{
    // The code in the entry is that of the error being handled, not of the answer: a missing path
    // gives "err-html:404".
    invoked.push_back(std::string(static_cast<const char *>(tag)) + ":" + std::to_string(error->code));
    /* An error handler's own error goes straight to the source. */
    ZQ_Engine_CommandError mine = {503, u"busy"};
    // Sends 503 in place of the code received, so a test can tell from the source's log that the
    // handler's answer arrived and not the original 404.
    ZQ_Engine_CommandResponseError(instance, &mine);
    return ZQ_RSNoError;
}

struct Registration {
    const char *name;
    const char *mimeTypes;
    const char *prefix;
};

class CommandTest : public EngineTest, protected CommandRequest<Source> {
protected:
    void SetUp() override
    {
        // The lambda adapts a start function without parameters to a slot that passes a string.
        // Both hooks are set before the base SetUp runs.
        _ZQ_Engine_ComponentFind("Command")->start = [](const char *) { return _ZQ_Engine_CommandLibStart(); };
        _ZQ_Engine_ComponentFind("Command")->stop = _ZQ_Engine_CommandLibStop;
        // These are globals that outlive a single test, so entries of an earlier test would
        // otherwise spoil the exact comparisons.
        invoked.clear();
        keptInstances.clear();
        finishAtOnce = true;
        EngineTest::SetUp();
    }
    // Registers in the order given, which matters because the earliest of equal handlers wins. A
    // failing assertion leaves this function but not the calling test.
    void add(const std::vector<Registration> &registrations)
    {
        for (const auto &r : registrations)
            ASSERT_EQ(ZQ_Engine_CommandHandlerAdd(r.name, r.mimeTypes, r.prefix, recordingHandler,
                                                  const_cast<char *>(r.name), nullptr),
                      ZQ_RSNoError);
    }
    /* Executes a request for path with the Accept value (NULL: none). */
    ZQ_RS execute(const char *path, const char *accept)
    {
        // Tests compare source.calls exactly after several executes without clearing it, so they
        // rely on a request starting with an empty log.
        return executeFresh(path, accept, 0, ZQ_Res_Handle{7, 8}, &procs);
    }
    uint32_t instancesInUse()
    {
        // Counts the live command instances through the resource layer. EXPECT is used because a
        // fatal assertion cannot stand in a function that returns a value.
        uint32_t used = 0;
        EXPECT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_COMMAND_INSTANCE, nullptr, nullptr, &used), ZQ_RSNoError);
        return used;
    }
};

TEST_F(CommandTest, ChoosesLongestPrefixThenHigherQualityThenEarliest)
{
    // The pairs are built to clash: nested prefixes, a wildcard beside an exact type, and two
    // equal entries. A handler without types or without a prefix can be registered but is not
    // chosen, as the "/n" and "/zzz" cases show.
    add({{"a", "text/html", "/a"},
         {"ab", "text/html", "/a/b"},
         {"p-html", "text/html", "/p"},
         {"p-any", "*/*", "/p"},
         {"same-1", "text/plain", "/s"},
         {"same-2", "text/plain", "/s"},
         {"no-types", nullptr, "/n"},
         {"no-prefix", "*/*", nullptr}});
    struct Case {
        const char *path;
        const char *accept;
        const char *expected; /* NULL: none, the source's 404 */
    };
    // "/a/b/c" fits "/a" and "/a/b", and the longer one wins. For "text/html;q=0.3, image/png" the
    // handler p-html reaches 0.3 while p-any matches image/png at the default quality 1, so p-any
    // wins although it was added later.
    const Case cases[] = {
        {"/a/b/c", "text/html", "ab"},
        {"/a/x", "text/html", "a"},
        {"/a", "text/html", "a"},
        {"/a/b/c", "image/png", nullptr},
        {"/p/index", "text/html", "p-html"},
        {"/p/index", "image/png", "p-any"},
        {"/p/index", "text/html;q=0.3, image/png", "p-any"},
        {"/p/index", "text/*", "p-html"},
        {"/s", "text/plain", "same-1"},
        /* No Accept header accepts any type. */
        {"/s", nullptr, "same-1"},
        {"/p/index", nullptr, "p-html"},
        {"/n", "*/*", nullptr},
        {"/zzz", "*/*", nullptr},
    };
    for (const auto &c : cases) {
        // Handlers append to this global, so the name from the previous case would still be in it.
        invoked.clear();
        ASSERT_EQ(execute(c.path, c.accept), ZQ_RSNoError) << c.path;
        if (c.expected != nullptr) {
            EXPECT_EQ(invoked, std::vector<std::string>{c.expected}) << c.path << " " << c.accept;
            EXPECT_EQ(source.calls, (std::vector<std::string>{"start", "finish"})) << c.path;
        } else {
            EXPECT_TRUE(invoked.empty()) << c.path;
            // Without a handler the source gets one error call and neither start nor finish.
            EXPECT_EQ(source.calls, std::vector<std::string>{"error:404:Not found"}) << c.path;
        }
        // Holds on both paths: the instance goes away after a finished response and after the
        // source's own 404.
        EXPECT_EQ(instancesInUse(), 0u) << c.path;
    }
}

TEST_F(CommandTest, RemovedHandlerIsNotChosen)
{
    ZQ_Res_Handle first, second;
    // Both handlers have the same prefix and types, so "first" would win as the earlier one.
    // Getting "second" proves that the removal took effect.
    ASSERT_EQ(ZQ_Engine_CommandHandlerAdd("first", "*/*", "/x", recordingHandler, const_cast<char *>("first"), &first),
              ZQ_RSNoError);
    ASSERT_EQ(
        ZQ_Engine_CommandHandlerAdd("second", "*/*", "/x", recordingHandler, const_cast<char *>("second"), &second),
        ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_CommandHandlerRemove(first), ZQ_RSNoError);
    // The handle is stale after the first removal, and a repeated removal reports that instead of
    // succeeding.
    EXPECT_EQ(ZQ_Engine_CommandHandlerRemove(first), ZQ_RSNotFound);
    ASSERT_EQ(execute("/x", "*/*"), ZQ_RSNoError);
    EXPECT_EQ(invoked, std::vector<std::string>{"second"});
    ASSERT_EQ(ZQ_Engine_CommandHandlerRemove(second), ZQ_RSNoError);
}

TEST_F(CommandTest, OversizedRegistrationIsRefused)
{
    // The two long texts alone need 600 characters, more than the 512 bytes a registration has for
    // its texts.
    const std::string name(300, 'n'), types(300, 't');
    ZQ_Res_Handle h{};
    EXPECT_EQ(ZQ_Engine_CommandHandlerAdd(name.c_str(), types.c_str(), "/big", recordingHandler, nullptr, &h),
              ZQ_RSBufferOverflow);
    // Starts at a value other than the expected 0, so a query that wrote nothing could not pass.
    uint32_t used = 99;
    ASSERT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_COMMAND_HANDLER, nullptr, nullptr, &used), ZQ_RSNoError);
    // A refused registration must not leave a half-made handler resource behind.
    EXPECT_EQ(used, 0u);
    /* Three texts and their terminators fill the 512 bytes exactly. */
    const std::string fits(512 - 3 - 4 - 3, 'n');
    // "a/b" takes 3 bytes, "/big" 4 and the terminators 3, which leaves 502 for the name. One more
    // character makes 513 and is refused, while 502 fills the 512 and is accepted.
    EXPECT_EQ(ZQ_Engine_CommandHandlerAdd((fits + "n").c_str(), "a/b", "/big", recordingHandler, nullptr, &h),
              ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Engine_CommandHandlerAdd(fits.c_str(), "a/b", "/big", recordingHandler, nullptr, &h), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_CommandHandlerRemove(h), ZQ_RSNoError);
}

TEST_F(CommandTest, ErrorHandlerWithBestQualityAnswers)
{
    ZQ_Res_Handle e1, e2, e3;
    // Error handlers have no prefix and are chosen by type alone. This one is added first and its
    // wildcard also covers text/html, yet the exact type is preferred.
    ASSERT_EQ(ZQ_Engine_CommandErrorHandlerAdd("err-any", "*/*", recordingErrorHandler,
                                               const_cast<char *>("err-any"), &e1),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_CommandErrorHandlerAdd("err-html", "text/html", recordingErrorHandler,
                                               const_cast<char *>("err-html"), &e2),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_CommandErrorHandlerAdd("err-html-2", "text/html", recordingErrorHandler,
                                               const_cast<char *>("err-html-2"), &e3),
              ZQ_RSNoError);
    ASSERT_EQ(execute("/nothing", "text/html"), ZQ_RSNoError);
    // err-html and err-html-2 are equal, so the earlier one answers. Just one error handler runs
    // for the request.
    EXPECT_EQ(invoked, std::vector<std::string>{"err-html:404"});
    // The source sees the handler's 503 alone. The handler's own error does not start a second
    // round of error handling.
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:503:busy"});
    EXPECT_EQ(instancesInUse(), 0u);

    invoked.clear();
    ASSERT_EQ(execute("/nothing", "image/gif"), ZQ_RSNoError);
    // Neither text/html handler fits image/gif, so the wildcard handler answers.
    EXPECT_EQ(invoked, std::vector<std::string>{"err-any:404"});

    /* Without an Accept header any type is accepted: the best-matching
     * error handler answers, as for any other request. */
    invoked.clear();
    ASSERT_EQ(execute("/nothing", nullptr), ZQ_RSNoError);
    EXPECT_EQ(invoked, std::vector<std::string>{"err-html:404"});

    /* A type nobody offers: no error handler, the source's own 404. */
    for (auto h : {e1, e2, e3})
        EXPECT_EQ(ZQ_Engine_CommandHandlerRemove(h), ZQ_RSNoError);
    // With the wildcard gone, text/html is the one type on offer and image/gif has no match.
    ASSERT_EQ(ZQ_Engine_CommandErrorHandlerAdd("err-html", "text/html", recordingErrorHandler,
                                               const_cast<char *>("err-html"), &e1),
              ZQ_RSNoError);
    invoked.clear();
    ASSERT_EQ(execute("/nothing", "image/gif"), ZQ_RSNoError);
    EXPECT_TRUE(invoked.empty());
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:404:Not found"});
    EXPECT_EQ(ZQ_Engine_CommandHandlerRemove(e1), ZQ_RSNoError);
}

TEST_F(CommandTest, InstanceForwardsToTheSource)
{
    // The handler must leave the instance open, because the test plays the handler's part step by
    // step below.
    finishAtOnce = false;
    add({{"keep", "*/*", "/k"}});
    ASSERT_EQ(execute("/k", "*/*"), ZQ_RSNoError);
    ASSERT_EQ(keptInstances.size(), 1u);
    ZQ_Res_Handle inst = keptInstances[0];
    char buffer[16];
    EXPECT_EQ(ZQ_Engine_CommandRequestRead(inst, sizeof buffer, buffer, nullptr, nullptr), ZQ_RSNoError);
    /* A source that cannot send from a file says so; the handler writes
     * the bytes itself then. */
    EXPECT_EQ(ZQ_Engine_CommandResponseSendFile(inst, 0, 0, 1, nullptr, nullptr), ZQ_RSNoSuchOperation);
    // The two numbers are arbitrary. The first is checked in the source's copy to show that the
    // handle was handed on.
    EXPECT_EQ(ZQ_Engine_CommandSessionReplace(inst, ZQ_Res_Handle{3, 4}), ZQ_RSNoError);
    EXPECT_EQ(source.replaced.l1, 3u);
    EXPECT_EQ(ZQ_Engine_CommandResponseStart(inst), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_CommandResponseWriteText(inst, 5, u"hello", nullptr, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_CommandResponseWriteData(inst, 3, "abc", nullptr, nullptr), ZQ_RSNoError);
    /* A failing slot is returned and the instance lives on. */
    EXPECT_EQ(ZQ_Engine_CommandResponseWriteFile(inst, ZQ_Res_Handle{1, 1}, nullptr, nullptr),
              ZQ_RSInvalidParameter);
    // A finish that fails hands its status back and keeps the instance, so the caller can try
    // again. The second finish succeeds and releases it.
    source.finishResult = ZQ_RSDisconnected;
    EXPECT_EQ(ZQ_Engine_CommandResponseFinish(inst), ZQ_RSDisconnected);
    EXPECT_EQ(instancesInUse(), 1u);
    source.finishResult = ZQ_RSNoError;
    EXPECT_EQ(ZQ_Engine_CommandResponseFinish(inst), ZQ_RSNoError);
    EXPECT_EQ(instancesInUse(), 0u);
    // After the successful finish the handle is stale. The call is refused before it reaches the
    // source, so the log below has just one "start".
    EXPECT_EQ(ZQ_Engine_CommandResponseStart(inst), ZQ_RSNotFound);
    // The refused send from a file leaves no entry, while the failed finish is logged like the
    // successful one.
    EXPECT_EQ(source.calls, (std::vector<std::string>{"read:16", "replace", "start", "text:5", "data:3", "file",
                                                      "finish", "finish"}));
}

TEST_F(CommandTest, HandlerErrorWithoutErrorHandlersGoesToTheSource)
{
    finishAtOnce = false;
    add({{"keep", "*/*", "/k"}});
    ASSERT_EQ(execute("/k", "*/*"), ZQ_RSNoError);
    ZQ_Res_Handle inst = keptInstances.at(0);
    // Makes the source refuse the error response. Its status goes back to the caller and the
    // instance stays open for another answer.
    source.errorResult = ZQ_RSInvalidCharset;
    EXPECT_EQ(ZQ_Engine_CommandResponseError(inst, ZQ_Engine_CommandErrorFromRS(ZQ_RSOSCallFailed)),
              ZQ_RSInvalidCharset);
    EXPECT_EQ(instancesInUse(), 1u); /* still there to answer otherwise */
    source.errorResult = ZQ_RSNoError;
    // The second attempt is accepted by the source, and that ends the instance.
    EXPECT_EQ(ZQ_Engine_CommandResponseError(inst, ZQ_Engine_CommandErrorFromRS(ZQ_RSNotFound)), ZQ_RSNoError);
    EXPECT_EQ(instancesInUse(), 0u);
    ASSERT_EQ(source.calls.size(), 2u);
    // Searching from position 0 backwards makes this a test for the prefix, so the message text
    // after the code 500 stays open.
    EXPECT_EQ(source.calls[0].rfind("error:500:", 0), 0u);
    EXPECT_EQ(source.calls[1], "error:404:Not found");
}

TEST_F(CommandTest, FailingSourceErrorResponseFailsTheExecute)
{
    req = ZQ_HTTP_Request{};
    req.path = "/none";
    // The failing result has to be in place before the request runs, so the test uses a source of
    // its own and calls the layer directly.
    Source failing;
    failing.errorResult = ZQ_RSDisconnected;
    ZQ_IP_Address remote = {1, "127.0.0.1"};
    // No handler is registered, so the 404 goes to srcError, and its ZQ_RSDisconnected becomes the
    // result of the whole execute.
    EXPECT_EQ(ZQ_Engine_CommandExecute(&remote, &req, &reqHdrs, &resp, &respHdrs, ZQ_Res_Handle{}, 0, &failing,
                                       &procs),
              ZQ_RSDisconnected);
    // Unlike after a handler's failed error response, nobody is left to answer here, so the
    // instance must be gone despite the failure.
    EXPECT_EQ(instancesInUse(), 0u);
}

TEST_F(CommandTest, ErrorFromStatus)
{
    const ZQ_Engine_CommandError *e = ZQ_Engine_CommandErrorFromRS(ZQ_RSNotFound);
    EXPECT_EQ(e->code, 404);
    // The message is UTF-16 and has to be narrowed before it can be compared with the status text.
    EXPECT_EQ(narrow(e->message), ZQ_RS_ToString(ZQ_RSNotFound));
    /* Nothing the client accepts: 406 (RFC 9110, 15.5.7). */
    e = ZQ_Engine_CommandErrorFromRS(ZQ_RSDataNotDisplayable);
    EXPECT_EQ(e->code, 406);
    EXPECT_EQ(narrow(e->message), ZQ_RS_ToString(ZQ_RSDataNotDisplayable));
    e = ZQ_Engine_CommandErrorFromRS(ZQ_RSNotAuthenticated);
    EXPECT_EQ(e->code, 401);
    EXPECT_EQ(narrow(e->message), "Not authenticated");
    e = ZQ_Engine_CommandErrorFromRS(ZQ_RSOSCallFailed);
    // A failure inside the server maps to 500, the same code the routing test above expects for
    // this status.
    EXPECT_EQ(e->code, 500);
    EXPECT_EQ(narrow(e->message), ZQ_RS_ToString(ZQ_RSOSCallFailed));
}

TEST_F(CommandTest, NothingWorksWhileStopped)
{
    ASSERT_EQ(_ZQ_Engine_CommandLibStop(), ZQ_RSNoError);
    ZQ_Res_Handle h{};
    EXPECT_EQ(ZQ_Engine_CommandHandlerAdd("x", "*/*", "/", recordingHandler, nullptr, &h), ZQ_RSNotInitialized);
    EXPECT_EQ(execute("/", "*/*"), ZQ_RSNotInitialized);
    // The zero handle gives ZQ_RSNotInitialized and not ZQ_RSNotFound, so the state of the layer
    // is reported ahead of an unknown handle.
    EXPECT_EQ(ZQ_Engine_CommandResponseFinish(h), ZQ_RSNotInitialized);
    // Puts the layer back into the running state that SetUp left, before the fixture is torn down.
    ASSERT_EQ(_ZQ_Engine_CommandLibStart(), ZQ_RSNoError);
}

TEST_F(CommandTest, StopDropsLeftoverRegistrations)
{
    // Leaves an unfinished instance as well as a registration behind, and the stop has to succeed
    // with both present.
    finishAtOnce = false;
    add({{"left", "*/*", "/l"}});
    ASSERT_EQ(execute("/l", "*/*"), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_CommandLibStop(), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_CommandLibStart(), ZQ_RSNoError);
    invoked.clear();
    // The same path found its handler before the stop. Now none runs, because the restart begins
    // with an empty list.
    ASSERT_EQ(execute("/l", "*/*"), ZQ_RSNoError);
    EXPECT_TRUE(invoked.empty());
}

}  // namespace
