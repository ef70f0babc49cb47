/* Site scripts serving the web through the running host: "qvl -d" with
 * the user, file and database modules and the scripting module beside it,
 * its scripts in js/, met by real sockets. A script registers an HTTP
 * handler and an HTTP error handler; requests bring query strings,
 * URL-encoded and multipart forms (an upload stored as a file and read
 * back byte for byte), cookies; a handler that throws gets an error
 * status and the next request is served; a handler waiting for the rest
 * of its upload lets a second request be served meanwhile; a character
 * beyond the first plane leaves whole wherever a piece of the text that
 * a page is written in ends. */
#include <sys/socket.h>

#include <algorithm>

#include <string>

#include "qvl_host.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kModules[] = "<database><file type='string' value='files.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>";

/* The site: /site/page answers with what it was given and a counter,
 * /site/form the fields of a form, /site/upload stores the upload of a
 * signed-on administrator and sends it back from the store, /site/boom
 * throws; missing pages get the script's own answer. */
const char kSite[] =
    "var served = 0;\n"
    "function page(http, session) {\n"
    "  var q = http.request.formdata();\n"
    "  http.response.code = 200;\n"
    "  http.response.message = 'OK';\n"
    "  http.response.content_type = 'text/plain';\n"
    "  http.response.headers.cache_control = 'no-store';\n"
    "  served++;\n"
    "  http.response.write('path=', http.request.path, ' search=', http.request.search, ' a=', q.a, ' b=', q.b,\n"
    "                      ' cookie=', http.request.headers.cookie, ' served=', served);\n"
    "}\n"
    "function form(http, session) {\n"
    "  var f = http.request.formdata();\n"
    "  if (!f) {\n"
    "    while (http.request.read().length) {}\n"
    "    http.response.code = 413;\n"
    "    http.response.write('no fields');\n"
    "    return;\n"
    "  }\n"
    "  var out = [];\n"
    "  for (var k in f) out.push(k + '=' + f[k]);\n"
    "  http.response.code = 200;\n"
    "  http.response.content_type = 'text/plain';\n"
    "  http.response.charset = 'UTF-8';\n"
    "  http.response.write(out.join('&'));\n"
    "}\n"
    "function upload(http, session) {\n"
    "  session.signOn('Administrator', 'secret');\n"
    "  var f = http.request.formdata();\n"
    "  var file = File.find(f.doc);\n"
    "  http.response.code = 200;\n"
    "  http.response.content_type = 'application/octet-stream';\n"
    "  http.response.headers.content_location = [f.title, file.mime_type, file.size,\n"
    "                                            file.read(4).length].join('|');\n"
    "  file.done();\n"
    "  http.response.write(File.find(f.doc));\n"
    "}\n"
    "function names(http, session) {\n"
    "  http.response.code = 200;\n"
    "  var long = new Array(33).join('x');\n"
    "  var read = [String(http.request.headers[long]), http.request.headers.user_agent].join();\n"
    "  http.response.write(read);\n"
    "  http.response.headers[long] = 'v';\n"
    "  http.response.write('not reached');\n"
    "}\n"
    "function files(http, session) {\n"
    "  session.signOn('Administrator', 'secret');\n"
    "  var n = [];\n"
    "  for (var f = File.first(); f; f = f.next()) n.push(f.file);\n"
    "  http.response.code = 200;\n"
    "  http.response.write('files:' + n.length);\n"
    "}\n"
    "function about(http, session) {\n"
    "  var h = HTTPHandlers['page(site.js):/site/page'];\n"
    "  var e = ErrorHandlers['missing(site.js)'];\n"
    "  http.response.code = 200;\n"
    "  http.response.write([h.name, h.prefix, String(h.mime_type), h.function_name, h.script === this,\n"
    "                       HTTPHandler.active === HTTPHandlers, e.mime_type, HTTP.current() === http,\n"
    "                       http.request.match('text/html'), String(http.request.formdata(new Array(17).join('c'))),\n"
    "                       http.request.method, http.request.remote_address, String(Event.current())].join('|'));\n"
    "}\n"
    "function long(http, session) {\n"
    "  http.response.code = 200;\n"
    "  http.response.write(new Array(1501).join('\\u00e9'), '.');\n"
    "}\n"
    "var TAILS = {grin: '\\ud83d\\ude00.', fox: '\\ud83e\\udd8a.', high: '\\ud83d', highx: '\\ud83dx',\n"
    "             lowx: '\\ude00x', run: new Array(3001).join('\\ud83d\\ude00')};\n"
    "function pieces(http, session) {\n"
    "  var q = http.request.formdata(), at = Number(q.at);\n"
    "  var text = new Array(at + 1).join('x') + TAILS[q.tail];\n"
    "  http.response.code = 200;\n"
    "  http.response.content_type = 'text/plain';\n"
    "  if (q.charset) http.response.charset = q.charset;\n"
    "  if (q.split) http.response.write(text.slice(0, at + 1));\n"
    "  http.response.write(q.split ? text.slice(at + 1) : text);\n"
    "}\n"
    "function whoami(http, session) {\n"
    "  var id = http.request.formdata().id;\n"
    "  if (id) http.session_attach(id);\n"
    "  http.response.code = 200;\n"
    "  http.response.write(String(Session.current().user), ' ', http.session === Session.current());\n"
    "}\n"
    "function boom(http, session) {\n"
    "  http.response.code = 200;\n"
    "  null.nothing = 1;\n"
    "}\n"
    "function missing(http, error, session) {\n"
    "  http.response.code = error.code;\n"
    "  http.response.content_type = 'text/html';\n"
    "  http.response.write('<p>No page at ' + entity_encode(http.request.path) + ' (' + error.code + ')</p>');\n"
    "}\n"
    "new HTTPHandler('', '/site/page', page);\n"
    "new HTTPHandler('text/plain', '/site/form', form);\n"
    "new HTTPHandler('', '/site/upload', upload);\n"
    "new HTTPHandler('', '/site/boom', boom);\n"
    "new HTTPHandler('', '/site/names', names);\n"
    "new HTTPHandler('', '/site/files', files);\n"
    "new HTTPHandler('', '/site/about', about);\n"
    "new HTTPHandler('', '/site/long', long);\n"
    "new HTTPHandler('', '/site/whoami', whoami);\n"
    "new HTTPHandler('', '/site/pieces', pieces);\n"
    "new ErrorHandler('text/html', missing);\n";

class QvlScripts : public QvlHost {
protected:
    QvlScripts() : QvlHost({ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_SQLITE_MODULE, ZQ_JS_MODULE}) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure(kModules);
        fs::create_directories(dir / "js");
        std::ofstream(dir / "js" / "site.js") << kSite;
        alertsToStandardError();
    }
    std::string post(const std::string &path, const std::string &type, const std::string &content)
    {
        return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content);
    }
    static std::string multipart(const std::string &binary)
    {
        return "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nK\xc3\xa4se\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"C:\\\\tmp\\\\data.bin\"\r\n"
               "Content-Type: application/x-test\r\n\r\n" +
               binary + "\r\n--XyZ--\r\n";
    }
    /* Bytes of every value, with line ends and dashes that look like a
     * delimiter without being one. */
    static std::string binaryContent()
    {
        std::string b;
        for (int i = 0; i < 3000; i++)
            b += static_cast<char>((i * 7) % 256);
        b += "\r\n--XyZx\r\n--Xy";
        return b;
    }
};

TEST_F(QvlScripts, QueryStringsFormsAndCookies)
{
    startHost();
    std::string r = get("/site/page?a=1%202&b=%C3%A9", "Cookie: theme=dark\r\n");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_FALSE(header(r, "Expires").empty()) << "set at the first write";
    EXPECT_EQ(body(r), "path=/site/page search=a=1%202&b=%C3%A9 a=1 2 b=\xc3\xa9 cookie=theme=dark served=1");
    r = get("/site/page");
    EXPECT_EQ(body(r), "path=/site/page search=undefined a=undefined b=undefined cookie=undefined served=2");

    /* URL-encoded: a later field replaces an earlier one, a field without
     * "=" is void. */
    r = post("/site/form", "application/x-www-form-urlencoded", "a=1&b&a=2&c=x%2By+z");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(body(r), "a=2&b=undefined&c=x+y z");
    /* Characters beyond the first plane reach the script as surrogate
     * pairs and leave it whole, from the query and from the body. */
    r = get("/site/page?b=%F0%9F%8E%89%F0%A0%80%80");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_NE(body(r).find(" b=\xf0\x9f\x8e\x89\xf0\xa0\x80\x80 "), std::string::npos) << body(r);
    r = post("/site/form", "application/x-www-form-urlencoded", "e=Party+%F0%9F%8E%89+%F0%A0%80%80");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(body(r), "e=Party \xf0\x9f\x8e\x89 \xf0\xa0\x80\x80");
    /* A long body is read whole; one over 16 MiB is refused (the page runs
     * on without fields, its answer is the refusal, here through the site's
     * error handler), and so is a length that is no plain number. */
    r = post("/site/form", "application/x-www-form-urlencoded", "a=" + std::string(20000, 'x'));
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(body(r), "a=" + std::string(20000, 'x'));
    r = exchange("POST /site/page HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 16777217\r\n\r\n");
    EXPECT_EQ(code(r), "413") << r;
    EXPECT_EQ(body(r), "<p>No page at /site/page (413)</p>")
        << "the page failed on its missing fields; the site's error handler answered with the refusal's code";
    r = exchange("POST /site/form HTTP/1.1\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 0x5\r\n\r\na=123");
    EXPECT_NE(code(r), "200") << r;

    /* A header name of 32 characters is refused: void on reading; writing
     * ends the handler, whose answer so far is finished. */
    r = get("/site/names", "User-Agent: probe\r\n");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(body(r), "undefined,probe");
    EXPECT_EQ(r.find("xxxxxxxx"), std::string::npos) << r;
}

TEST_F(QvlScripts, AnUploadIsStoredAndReadBackByteForByte)
{
    startHost();
    const std::string content = binaryContent();
    std::string r = post("/site/upload", "multipart/form-data; boundary=XyZ", multipart(content));
    ASSERT_EQ(code(r), "200") << r.substr(0, 400);
    /* Header values are 8-bit: the title's "\u00e4" is one byte. */
    EXPECT_EQ(header(r, "Content-Location"), "K\xe4se|application/x-test|" + std::to_string(content.size()) + "|4");
    EXPECT_TRUE(body(r) == content) << body(r).size() << " bytes came back";
}

TEST_F(QvlScripts, HandlersAndRequestsAsScriptsSeeThem)
{
    startHost();
    // Accept text/* at 0.5: text/html matches at 0.5 times the factor of
    // 0.7 the engine gives a wildcard range, 35; a formdata charset of 16
    // characters is refused.
    std::string r = exchange("GET /site/about HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/*;q=0.5\r\n\r\n");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(body(r), "page(site.js):/site/page|/site/page|undefined|page|true|true|text/html|true|35|undefined|GET|"
                       "127.0.0.1|undefined")
        << "an HTTP call is no event invocation: Event.current() gives void";
    r = exchange("GET /site/about HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(body(r).find("|100|"), std::string::npos) << "without Accept: 100; " << body(r);
}

TEST_F(QvlScripts, LongTextAndAttachingASession)
{
    startHost();
    /* 1500 characters go out as a full buffer of 1024 and the rest. */
    std::string r = get("/site/long");
    std::string expected;
    for (int i = 0; i < 1500; i++)
        expected += "\xc3\xa9";
    EXPECT_EQ(body(r), expected + ".");

    /* A signed-on session found by its id from a request of another. */
    r = get("/site/files");
    std::string cookie = header(r, "Set-Cookie");
    ASSERT_EQ(cookie.rfind("VKSE=", 0), 0u) << r;
    const std::string id = cookie.substr(5, cookie.find(';') - 5);
    EXPECT_EQ(body(get("/site/whoami")), "undefined true");
    r = get("/site/whoami?id=" + id);
    EXPECT_EQ(body(r), "Administrator true");
    EXPECT_NE(header(r, "Set-Cookie").find("; HttpOnly"), std::string::npos) << r;
}

/* The text of a page goes out in pieces of 1024 UTF-16 units, each
 * converted to the answer's charset on its own; a character beyond the
 * first plane is a surrogate pair of two units, and leaves whole wherever
 * a piece ends: the grinning face U+1F600 (F0 9F 98 80 in UTF-8) after
 * 1022, 1023 and 1024 units ends at, crosses and starts after the first
 * piece's end, the fox U+1F98A (F0 9F A6 8A) crosses it, the two halves of
 * a pair in two writes, and 3000 faces after 0 and 1 units cross every
 * piece's end or none. A charset without the character shows one "?" for
 * it; a half pair without its other half shows "?" as ever. */
TEST_F(QvlScripts, ACharacterAcrossPiecesOfTextLeavesWhole)
{
    startHost();
    const std::string grin = "\xF0\x9F\x98\x80", fox = "\xF0\x9F\xA6\x8A";
    std::string faces;
    for (int i = 0; i < 3000; i++)
        faces += grin;
    const struct {
        int at;
        std::string tail, more, shown;
    } cases[] = {
        {1022, "grin", "", grin + "."},
        {1023, "grin", "", grin + "."},
        {1024, "grin", "", grin + "."},
        {1023, "fox", "", fox + "."},
        {1023, "grin", "&split=1", grin + "."},
        {0, "run", "", faces},
        {1, "run", "", faces},
        {1023, "grin", "&charset=ISO-8859-1", "?."},
        {1023, "highx", "", "?x"},
        {1024, "lowx", "", "?x"},
        {1023, "high", "", "?"},
    };
    for (const auto &c : cases) {
        const std::string query = "at=" + std::to_string(c.at) + "&tail=" + c.tail + c.more;
        SCOPED_TRACE(query);
        const std::string r = get("/site/pieces?" + query);
        EXPECT_EQ(code(r), "200") << r.substr(0, 400);
        const std::string shown = body(r), expected = std::string(c.at, 'x') + c.shown;
        size_t differ = 0;
        while (differ < shown.size() && differ < expected.size() && shown[differ] == expected[differ])
            differ++;
        EXPECT_TRUE(shown == expected) << "from byte " << differ << " of " << expected.size() << ": \""
                                       << shown.substr(differ, 16) << "\" for \"" << expected.substr(differ, 16)
                                       << "\"";
    }
}

TEST_F(QvlScripts, AnUploadCutShortIsNotKept)
{
    startHost();
    const std::string form = multipart(binaryContent());
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /site/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                            "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                std::to_string(form.size()) + "\r\n\r\n" + form.substr(0, form.size() / 2)));
    shutdown(fd, SHUT_WR);
    readAll(fd);
    close(fd);
    EXPECT_EQ(body(get("/site/files")), "files:0");
    std::string r = post("/site/upload", "multipart/form-data; boundary=XyZ", form);
    ASSERT_EQ(code(r), "200");
    EXPECT_EQ(body(get("/site/files")), "files:1");
}

TEST_F(QvlScripts, AThrowingHandlerAndAMissingPage)
{
    startHost();
    std::string r = get("/site/boom");
    EXPECT_EQ(code(r), "500") << r;
    std::string log = readFile(dir / "host.out");
    const std::string site = kSite;
    const size_t line = std::count(site.begin(), site.begin() + site.find("null.nothing"), '\n') + 1;
    EXPECT_NE(log.find("js/site.js, line " + std::to_string(line) + ";"), std::string::npos) << log;
    r = get("/site/page");
    EXPECT_EQ(code(r), "200") << "the next request is served";

    r = exchange("GET /nothing/here?x HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(code(r), "404") << r;
    EXPECT_EQ(body(r), "<p>No page at /nothing/here (404)</p>");
}

TEST_F(QvlScripts, AWaitingHandlerLetsAnotherRequestBeServed)
{
    startHost();
    const std::string content = binaryContent();
    const std::string form = multipart(content);
    const size_t half = form.size() / 2;
    int slow = connectTo(port);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(sendAll(slow, "POST /site/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                              "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                  std::to_string(form.size()) + "\r\n\r\n" + form.substr(0, half)));
    /* The upload's handler waits for the rest of its body; another
     * request is answered meanwhile. */
    std::string r = get("/site/page?a=meanwhile");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_NE(body(r).find("a=meanwhile"), std::string::npos);
    ASSERT_TRUE(sendAll(slow, form.substr(half)));
    r = readAll(slow);
    close(slow);
    EXPECT_EQ(code(r), "200") << r.substr(0, 400);
    EXPECT_TRUE(body(r) == content) << body(r).size();
}

}  // namespace
