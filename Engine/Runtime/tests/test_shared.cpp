/* The shared-files handler over real files in a temporary directory,
 * answered through a scripted request source. */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_request.h"
#include "engine_test.h"
#include "zq_command.h"
#include "zq_facade.h"
#include "zq_res.h"
#include "command_internal.h"

namespace {

/* A request source that gathers the response and completes each write as
 * a task, as a transport does. */
struct Source {
    // Each callback adds one entry, such as "start", "data:2048" or "error:404". Comparing the
    // whole vector also proves that nothing else was called.
    std::vector<std::string> calls;
    std::string body;
    int errorCode = 0;
    bool finished = false;
};

Source *sourceOf(void *reqTag)
{
    return static_cast<Source *>(reqTag);
}

ZQ_RS srcStart(void *reqTag)
{
    sourceOf(reqTag)->calls.push_back("start");
    return ZQ_RSNoError;
}

ZQ_RS srcError(void *reqTag, const ZQ_Engine_CommandError *error)
{
    sourceOf(reqTag)->calls.push_back("error:" + std::to_string(error->code));
    sourceOf(reqTag)->errorCode = error->code;
    return ZQ_RSNoError;
}

// The bytes are taken over before the call returns. The completion is queued and not called here,
// so the handler continues from the dispatcher instead of recursing into its own write.
ZQ_RS srcData(void *reqTag, uint32_t size, const void *data, ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    Source *src = sourceOf(reqTag);
    src->calls.push_back("data:" + std::to_string(size));
    src->body.append(static_cast<const char *>(data), size);
    return ZQ_Engine_ProcessQueueOpCompletion(completion, tag, ZQ_RSNoError);
}

ZQ_RS srcFinish(void *reqTag)
{
    sourceOf(reqTag)->calls.push_back("finish");
    sourceOf(reqTag)->finished = true;
    return ZQ_RSNoError;
}

// Filled by position, so the order has to follow the declaration of ZQ_Engine_CommandProcs. The
// null entries are callbacks this source does not provide.
const ZQ_Engine_CommandProcs procs = {nullptr, nullptr, srcStart, srcError, nullptr,
                                      srcData, nullptr, srcFinish, nullptr,  nullptr};

// Each test writes its files, calls startShared and then sends requests with get, whose outcome is
// read from source, resp and respHdrs. The served directory lies one level below the temporary
// root, which leaves room for files that must not be reachable.
class SharedTest : public EngineTest, protected CommandRequest<Source> {
protected:
    void SetUp() override
    {
        // Set before the engine starts, since the shared-files handler needs a running command
        // layer.
        _ZQ_Engine_ComponentFind("Command")->start = [](const char *) { return _ZQ_Engine_CommandLibStart(); };
        _ZQ_Engine_ComponentFind("Command")->stop = _ZQ_Engine_CommandLibStop;
        char tmpl[] = "/tmp/zq_shared_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        files = root + "/files";
        ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
        /* The fixture's own start, with a configuration file of its own so
         * that the keys set here are not written back for other tests. */
        capturedAlerts().clear();
        _ZQ_Engine_AlertRaiseSet(captureAlert);
        ZQ_Engine_ClockVirtual(FALSE);
        ASSERT_EQ(_ZQ_Engine_LibStart((root + "/shared.cfg").c_str()), ZQ_RSNoError);
        // TearDown also runs when an ASSERT has ended SetUp early; the flag keeps it from stopping
        // an engine that never started.
        started = true;
        ZQ_Engine_ConfigNone("/engine/shared_files");
        ZQ_Engine_ConfigSetString("/engine/shared_files/directory", files.c_str());
    }
    void TearDown() override
    {
        if (started) {
            // The handler stops before the engine and the command layer it is built on.
            EXPECT_EQ(_ZQ_Engine_SharedLibStop(), ZQ_RSNoError);
            EngineTest::TearDown();
        }
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot disturb the
        // teardown.
        std::filesystem::remove_all(root, ec);
    }
    // Separate from SetUp because the index has to be configured before the handler starts. With a
    // null argument the key stays unset.
    void startShared(const char *indexUrl = nullptr)
    {
        if (indexUrl != nullptr)
            ZQ_Engine_ConfigSetString("/engine/shared_files/index_url", indexUrl);
        ASSERT_EQ(_ZQ_Engine_SharedLibStart(), ZQ_RSNoError);
    }
    // The directory has to exist already. The stream closes at the end of the statement, so the
    // content is on file when a request follows.
    void write(const std::string &name, const std::string &content)
    {
        std::ofstream(name, std::ios::binary) << content;
    }
    /* Serves one request to the end. */
    void get(const char *path, const char *accept, int method = ZQ_HTTP_METHOD_GET)
    {
        ASSERT_EQ(executeFresh(path, accept, method, ZQ_Res_Handle{}, &procs), ZQ_RSNoError);
        ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
        // Starts at 99 so that a query that wrote nothing could not pass for zero. After each
        // request, refused ones included, no shared or command handle may be left in use.
        uint32_t used = 99;
        ASSERT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_SHARED, nullptr, nullptr, &used), ZQ_RSNoError);
        EXPECT_EQ(used, 0u) << path;
        ASSERT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_COMMAND_INSTANCE, nullptr, nullptr, &used), ZQ_RSNoError);
        EXPECT_EQ(used, 0u) << path;
    }
    std::string type() const
    {
        // A std::string must not be built from a null pointer, so a missing type becomes an empty
        // string.
        return resp.content.type != nullptr ? resp.content.type : "";
    }
    bool started = false;
    std::string root, files;
};

TEST_F(SharedTest, ServesNamedFilesWithTheirType)
{
    write(files + "/readme.TXT", "read me");
    // The length is given because the content holds a zero byte; without it the string would end
    // after "PK".
    write(files + "/archive.zip", std::string("PK\0\3", 4));
    write(files + "/page.HTML", "<p/>");
    startShared();
    struct Case {
        const char *path;
        const char *type;
        // A std::string and not a C string, for the same zero byte.
        std::string body;
    };
    const Case cases[] = {
        {"/shared/readme.TXT", "text/plain", "read me"},
        {"/shared/archive.zip", "application/octet-stream", std::string("PK\0\3", 4)},
        {"/shared/page.HTML", "text/html", "<p/>"},
    };
    for (const auto &c : cases) {
        get(c.path, "*/*");
        EXPECT_EQ(source.errorCode, 0) << c.path;
        EXPECT_TRUE(source.finished) << c.path;
        EXPECT_EQ(source.body, c.body) << c.path;
        EXPECT_EQ(type(), c.type) << c.path;
        /* Text goes out with the server's charset. */
        EXPECT_STREQ(resp.content.charset, strncmp(c.type, "text/", 5) == 0 ? "UTF-8" : nullptr) << c.path;
        EXPECT_EQ(resp.resCode, 200);
        EXPECT_STREQ(resp.resText, "Document follows");
        EXPECT_EQ(resp.versionMajor, 1);
        EXPECT_EQ(resp.versionMinor, 1);
    }
}

TEST_F(SharedTest, NameWithoutExtensionPicksTheBestAcceptedFile)
{
    write(files + "/logo.png", "png");
    write(files + "/logo.gif", "gif");
    // A directory that matches "logo" with an extension. It sorts before logo.gif and must still
    // never be picked.
    mkdir((files + "/logo.d").c_str(), 0700);
    startShared();
    get("/shared/logo", "image/gif");
    EXPECT_EQ(source.body, "gif");
    EXPECT_EQ(type(), "image/gif");
    get("/shared/logo", "image/gif;q=0.5, image/png");
    // An entry without q counts as 1, so image/png beats image/gif at 0.5, although gif comes
    // first both in the header and by name.
    EXPECT_EQ(source.body, "png");
    /* Files there, none of them acceptable: 406; no file at all: 404. */
    get("/shared/logo", "text/html");
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:406"});
    get("/shared/nothing", "*/*");
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:404"});
    /* No Accept header: any of them, the first in name order. */
    get("/shared/logo", nullptr);
    EXPECT_EQ(source.body, "gif");
}

TEST_F(SharedTest, FileWithoutExtensionIsServedAsBytes)
{
    write(files + "/README", "plain name");
    write(files + "/README.html", "<p/>");
    mkdir((files + "/sub").c_str(), 0700);
    write(files + "/sub/inner.txt", "inner");
    startShared();
    /* The file of that very name comes first; its type is unknown. */
    get("/shared/README", "text/html");
    // The request accepts only text/html and README.html would match, yet the exact name wins and
    // is served without regard to the Accept header.
    EXPECT_EQ(source.body, "plain name");
    EXPECT_EQ(type(), "application/octet-stream");
    // The charset is given for text types only, and an unknown type goes out as bytes.
    EXPECT_EQ(resp.content.charset, nullptr);
    /* A directory is no file, with or without an Accept header. */
    for (const char *accept : {"*/*", static_cast<const char *>(nullptr)}) {
        get("/shared/sub", accept);
        EXPECT_EQ(source.calls, std::vector<std::string>{"error:404"});
    }
    get("/shared/sub/inner.txt", "*/*");
    EXPECT_EQ(source.body, "inner");
}

TEST_F(SharedTest, MethodsOtherThanGetAndHeadAreNotAllowed)
{
    write(files + "/a.txt", "a");
    startShared();
    // The answer has to name the methods that are allowed, which a 405 requires. Since a missing
    // file gives 405 as well, the method is checked before the file is looked for.
    for (int method : {ZQ_HTTP_METHOD_POST, ZQ_HTTP_METHOD_PUT, ZQ_HTTP_METHOD_DELETE, ZQ_HTTP_METHOD_TRACE,
                       ZQ_HTTP_METHOD_OPTIONS}) {
        get("/shared/a.txt", "*/*", method);
        EXPECT_EQ(source.calls, std::vector<std::string>{"error:405"}) << method;
        EXPECT_STREQ(respHdrs.hdr[ZQ_HTTP_HDR_ALLOW], "GET, HEAD") << method;
        /* Also for a file that does not exist. */
        get("/shared/missing.txt", "*/*", method);
        EXPECT_EQ(source.calls, std::vector<std::string>{"error:405"}) << method;
    }
    for (int method : {ZQ_HTTP_METHOD_GET, ZQ_HTTP_METHOD_HEAD}) {
        get("/shared/a.txt", "*/*", method);
        // a.txt holds one byte, hence "data:1". The handler makes the same calls for HEAD as for
        // GET.
        EXPECT_EQ(source.calls, (std::vector<std::string>{"start", "data:1", "finish"})) << method;
        EXPECT_EQ(respHdrs.hdr[ZQ_HTTP_HDR_ALLOW], nullptr);
    }
}

TEST_F(SharedTest, WritesInPiecesOf2048Bytes)
{
    std::string big(5000, 'x');
    // The letters repeat every 26 bytes, which does not divide 2048: the pieces begin with 'a',
    // 'u' and 'o'. Swapped or repeated pieces would therefore show in the comparison of the body.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    write(files + "/exact.txt", std::string(2048, 'e'));
    write(files + "/big.txt", big);
    write(files + "/empty.txt", "");
    startShared();
    struct Case {
        const char *path;
        std::vector<std::string> calls;
    };
    // 5000 bytes make 2048 + 2048 + 904. A file of exactly 2048 bytes gets no empty write after
    // it, while an empty file gets a single write of size 0.
    const Case cases[] = {
        {"/shared/exact.txt", {"start", "data:2048", "finish"}},
        {"/shared/big.txt", {"start", "data:2048", "data:2048", "data:904", "finish"}},
        {"/shared/empty.txt", {"start", "data:0", "finish"}},
    };
    for (const auto &c : cases) {
        get(c.path, "text/plain");
        EXPECT_EQ(source.calls, c.calls) << c.path;
    }
    get("/shared/big.txt", "*/*");
    EXPECT_EQ(source.body, big);
}

TEST_F(SharedTest, RefusesNamesOutsideTheDirectory)
{
    // Both files really exist outside the served directory, so a 404 means refusal and not
    // absence. The .html file is there for "/shared/../secret", which could otherwise find it
    // through the lookup without extension.
    write(root + "/secret.txt", "secret");
    write(root + "/secret.html", "secret");
    write(files + "/readme.TXT", "read me");
    // Has to exist, or "sub/../.." would fail to resolve in the file system and prove nothing
    // about the handler.
    mkdir((files + "/sub").c_str(), 0700);
    mkdir((files + "/dir.d").c_str(), 0700);
    startShared();
    const char *refused[] = {
        "/shared/../secret.txt",
        "/shared/..\\secret.txt",
        "/shared/sub/../../secret.txt",
        "/shared/sub\\..\\..\\secret.txt",
        "/shared/../secret",
        "/shared/..",
        "/shared/",
        "/shared/README.txt", /* names are case-sensitive */
        "/shared/missing.txt",
        "/shared/dir.d",
    };
    for (const char *path : refused) {
        get(path, "*/*");
        EXPECT_EQ(source.calls, std::vector<std::string>{"error:404"}) << path;
        // Checks that no content went out along with the error.
        EXPECT_EQ(source.body, "") << path;
    }
    /* ".." inside a name is no segment. */
    write(files + "/a..b.txt", "dots");
    get("/shared/a..b.txt", "*/*");
    // The file was written after startShared, so names are looked up for each request and not
    // listed once at the start.
    EXPECT_EQ(source.body, "dots");
}

TEST_F(SharedTest, OverlongPathIsRefused)
{
    startShared();
    // The last segment has 304 characters, more than the 255 bytes that common Linux file systems
    // allow for a name. The handler has to answer with a plain 404.
    std::string path = "/shared/" + std::string(300, 'n') + ".txt";
    get(path.c_str(), "*/*");
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:404"});
}

TEST_F(SharedTest, IndexFileServesTheRootOnly)
{
    write(files + "/index.html", "<index/>");
    write(files + "/other.txt", "other");
    startShared("index.html");
    get("/", "text/html");
    // The configured index answers "/" alone. Other paths outside "/shared/" stay 404, and
    // "/shared/" works as before.
    EXPECT_EQ(source.body, "<index/>");
    EXPECT_EQ(type(), "text/html");
    get("/x", "text/html");
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:404"});
    get("/shared/other.txt", "*/*");
    EXPECT_EQ(source.body, "other");
}

TEST_F(SharedTest, WithoutIndexTheRootIsNotServed)
{
    // The file is there but not configured, so its mere name must not make it the index.
    write(files + "/index.html", "<index/>");
    startShared();
    get("/", "text/html");
    EXPECT_EQ(source.calls, std::vector<std::string>{"error:404"});
    // Starting the handler must not write a default for the key either.
    EXPECT_FALSE(ZQ_Engine_ConfigGetString("/engine/shared_files/index_url", nullptr));
}

TEST_F(SharedTest, MimeTypesByExtension)
{
    startShared();
    struct Case {
        const char *name;
        const char *type;
    };
    // The whole extension counts, not a prefix: wml, wmlc, wmls and wmlsc all differ. Letter case
    // does not matter, and only the part after the last dot is used, so "a.tar.gz" is looked up as
    // "gz" and is unknown. A dot in a directory name starts no extension, as in "dir.v1/noext".
    const Case cases[] = {
        {"a.wml", "text/vnd.wap.wml"},
        {"a.WMLC", "application/vnd.wap.wmlc"},
        {"a.wmls", "text/vnd.wap.wmlscript"},
        {"a.wmlsc", "application/vnd.wap.wmlscriptc"},
        {"a.wmlx", "application/xhtml+wml"},
        {"a.htm", "text/html"},
        {"a.aif", "sound/aif"},
        {"a.jpeg", "image/jpeg"},
        {"a.jpg", "image/jpeg"},
        {"a.mpg", "video/mpeg"},
        {"a.txt", "text/plain"},
        {"a.png", "image/png"},
        {"a.gif", "image/gif"},
        {"a.html", "text/html"},
        {"a.mpeg", "video/mpeg"},
        {"a.js", "text/javascript"}, /* RFC 9239 */
        {"a.css", "text/css"},
        {"a.json", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.xml", "application/xml"},
        {"a.pdf", "application/pdf"},
        {"a.ICO", "image/vnd.microsoft.icon"},
        {"a.woff2", "font/woff2"},
        {"a.tar.gz", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.v1/noext", "application/octet-stream"},
        {"a.", "application/octet-stream"},
        {"a.averyveryverylongextension", "application/octet-stream"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ZQ_Engine_SharedMimeType(c.name), c.type) << c.name;
}

TEST_F(SharedTest, StartNeedsTheCommandLayer)
{
    // SetUp has started the command layer, so it is stopped here to provoke the refusal.
    ASSERT_EQ(_ZQ_Engine_CommandLibStop(), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_SharedLibStart(), ZQ_RSNotInitialized);
    // Started again so that TearDown finds both layers running; the second start also shows that
    // the refused one left nothing behind that blocks it.
    ASSERT_EQ(_ZQ_Engine_CommandLibStart(), ZQ_RSNoError);
    startShared();
}

}  // namespace
