/* Stored files over HTTP: whole files, one part of a stored message chosen
 * by label or Content-ID, the markup of text parts, the policy in front of
 * stored HTML and the error answers. Requests go through the command layer
 * from a scripted request source (and, end to end, from the HTTP server
 * over 127.0.0.1), with a file store and a user store of the test's own. */
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "command_source.h"
#include "component_plug.h"
#include "engine_test.h"
#include "fake_file_parts.h"
#include "http_client.h"
#include "http_run.h"
#include "tcp_internal.h"
#include "zq_command.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_http_server.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_table.h"
#include "zq_user.h"
#include "command_internal.h"
#include "file_internal.h"
#include "http_server_internal.h"
#include "session_internal.h"
#include "user_internal.h"

namespace {

/* The text with each grant's token (30 hexadecimal digits) written "G". */
std::string grantsNamed(const std::string &text)
{
    // Tokens are not known in advance, so bodies can be compared exactly only after this. The
    // pattern wants exactly 30 upper-case digits and a following '&'; a token of another form
    // stays in the text and fails the comparison.
    return std::regex_replace(text, std::regex("grant=[0-9A-F]{30}&"), "grant=G&");
}

/* ---- Users "alice" (handle 1) and "bob" (handle 2), password "secret" ---- */

ZQ_Engine_TableUserEntry userEntry;

// The name is checked before the password, so an unknown user gives ZQ_RSNotFound and a wrong
// password ZQ_RSNotAuthenticated. The number put into the handle is what userQuery later turns
// back into the name.
ZQ_RS userSignOn(ZQ_Res_Handle, const ZQ_WCHAR *key, const ZQ_WCHAR *password, ZQ_Res_Handle *handle, uint8_t *admin)
{
    std::string name = narrow(key);
    if (name != "alice" && name != "bob")
        return ZQ_RSNotFound;
    if (narrow(password) != "secret")
        return ZQ_RSNotAuthenticated;
    *handle = ZQ_Res_Handle{name == "alice" ? 1u : 2u, 1};
    if (admin != nullptr)
        *admin = 0;
    return ZQ_RSNoError;
}

/* Sets *out to value where the caller asked for it. */
template <typename T>
void give(T *out, T value)
{
    // Callers may pass null for results they do not need.
    if (out != nullptr)
        *out = value;
}

ZQ_RS userQuery(ZQ_Res_Handle h, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                ZQ_Res_Handle *)
{
    give<const ZQ_WCHAR *>(name, h.l1 == 1 ? u"alice" : u"bob");
    // The type is spelled out because the literal 1 is an int: T would be deduced as uint8_t from
    // the pointer and as int from the value, and the call would not compile.
    give<uint8_t>(signedOn, 1);
    give(info, &userEntry);
    return ZQ_RSNoError;
}

ZQ_RS userSignOff(ZQ_Res_Handle)
{
    return ZQ_RSNoError;
}

/* ---- A file store in memory: files of "alice" only ---- */

struct StoredFile {
    // Zeroed, so a new file has no parts (hasParts is 0) until mailFile or textMail says
    // otherwise.
    ZQ_Engine_TableFileEntry entry{};
    std::string content;
    FakeFileParts parts; /* in store order */
    uint32_t readSize = 0; /* 0: reads as large as asked */
};

// A std::map does not move its elements when others are added. The references returned by
// plainFile and the file pointers in Open rely on this while a test stores more files.
std::map<std::string, StoredFile> stored;
// The state of one find. Read position and part cursor belong to the open handle and not to the
// file, so two opens of the same file do not disturb each other.
struct Open {
    StoredFile *file;
    size_t pos;
    std::string lastKey;
};
std::map<uint32_t, Open> opened;
// Not reset between tests, so a number is not given out twice and a handle left from an earlier
// test finds nothing.
uint32_t nextOpen = 1;
std::vector<std::string> storeCalls;

// The pointer is good until fileRelease erases the entry; null means the handle is unknown or
// already released.
Open *openOf(ZQ_Res_Handle h)
{
    auto it = opened.find(h.l1);
    return it == opened.end() ? nullptr : &it->second;
}

ZQ_RS fileFind(ZQ_Res_Handle, const ZQ_WCHAR *user, const char *key, uint32_t flags, const ZQ_WCHAR **,
               const char **, ZQ_Engine_TableFileEntry **info, ZQ_Res_Handle *handle)
{
    // Logged before anything is checked, so failed lookups are recorded as well. ErrorAnswers uses
    // this to tell a request the store refused from one that never got to it.
    storeCalls.push_back("find:" + narrow(user) + ":" + key);
    auto it = stored.find(key);
    // Another user's file gives the same result as a missing one, so the answer does not reveal
    // that it exists.
    if (flags != ZQ_ENGINE_FIND_EXACT || narrow(user) != "alice" || it == stored.end())
        return ZQ_RSNotFound;
    uint32_t n = nextOpen++;
    opened[n] = Open{&it->second, 0, ""};
    if (info != nullptr)
        *info = &it->second.entry;
    *handle = ZQ_Res_Handle{n, 1};
    return ZQ_RSNoError;
}

ZQ_RS filePartFind(ZQ_Res_Handle h, const char *key, uint32_t flags, const char **selected,
                   ZQ_Engine_TableFilePartEntry **info)
{
    Open *o = openOf(h);
    if (o == nullptr)
        return ZQ_RSNotFound;
    // lastKey is kept per open file because a search that goes on from part to part needs to know
    // where it stopped.
    return fakeFilePartFind(o->file->parts, o->lastKey, key, flags, selected, info);
}

ZQ_RS fileRead(ZQ_Res_Handle h, uint32_t size, void *buffer, uint32_t *got)
{
    Open *o = openOf(h);
    if (o == nullptr)
        return ZQ_RSNotFound;
    // pos never passes the size, so the subtraction cannot wrap. At the end n is 0 and the result
    // is still ZQ_RSNoError: here the end shows only in *got being 0.
    size_t n = std::min<size_t>(size, o->file->content.size() - o->pos);
    // Simulates a store that returns less than it was asked for. With readSize 777, a request for
    // 2048 bytes yields 777, and the reader has to carry on from there.
    if (o->file->readSize != 0)
        n = std::min<size_t>(n, o->file->readSize);
    memcpy(buffer, o->file->content.data() + o->pos, n);
    o->pos += n;
    *got = static_cast<uint32_t>(n);
    return ZQ_RSNoError;
}

ZQ_RS fileQuery(ZQ_Res_Handle h, const ZQ_WCHAR **, const char **, ZQ_Engine_TableFileEntry **info)
{
    Open *o = openOf(h);
    if (o == nullptr)
        return ZQ_RSNotFound;
    *info = &o->file->entry;
    return ZQ_RSNoError;
}

ZQ_RS fileRelease(ZQ_Res_Handle h, uint16_t commit)
{
    storeCalls.push_back("release:" + std::to_string(commit));
    // Erasing the entry is what lets TearDown check that each file found was also released.
    opened.erase(h.l1);
    return ZQ_RSNoError;
}

ZQ_Engine_TableFilePartEntry partEntry(const char *type, const char *charset = "", const char *id = "")
{
    ZQ_Engine_TableFilePartEntry e{};
    snprintf(e.mimeType, sizeof e.mimeType, "%s", type);
    snprintf(e.charSet, sizeof e.charSet, "%s", charset);
    snprintf(e.id, sizeof e.id, "%s", id);
    return e;
}

StoredFile &plainFile(const char *key, const char *type, const char *charset, const std::string &content)
{
    // operator[] creates the file or reuses the one under that key. On reuse type, charset and
    // content are replaced, while parts and hasParts stay as they were.
    StoredFile &f = stored[key];
    snprintf(f.entry.mimeType, sizeof f.entry.mimeType, "%s", type);
    snprintf(f.entry.charSet, sizeof f.entry.charSet, "%s", charset);
    f.content = content;
    return f;
}

/* A stored mail: a related multipart whose first part is an alternative of
 * text and HTML, and an image referred to by its Content-ID. */
const char kMail[] =
    "From: carol@example.org\r\n"
    "Subject: hello\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/related; boundary=\"REL\"\r\n"
    "\r\n"
    "--REL\r\n"
    "Content-Type: multipart/alternative; boundary=\"ALT\"\r\n"
    "\r\n"
    "--ALT\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "See www.example.com & write to dave@example.net\r\n"
    "or call +49 30 1234567.\r\n"
    "--ALT\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hi<img src='cid:image1'><a href=\"cid:image1\">x</a><script>steal()</script></p>\r\n"
    "--ALT--\r\n"
    "--REL\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <image1>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--REL--\r\n";

StoredFile &mailFile(const char *key, const std::string &content)
{
    // The part records and the message text are two descriptions of the same mail and have to
    // agree: the labels here must follow the nesting in content, since parts are chosen by record
    // but their bytes come from the text.
    StoredFile &f = plainFile(key, "message/rfc822", "", content);
    f.entry.hasParts = 1;
    f.parts["0"] = partEntry("multipart/related");
    f.parts["0.1"] = partEntry("multipart/alternative");
    f.parts["0.1.1"] = partEntry("text/plain", "us-ascii");
    f.parts["0.1.2"] = partEntry("text/html", "utf-8");
    // The id is written without the angle brackets of the Content-ID header, in the form that
    // "cid:image1" and "?id=image1" use.
    f.parts["0.2"] = partEntry("image/png", "", "image1");
    return f;
}

/* A mail of one text part. */
StoredFile &textMail(const char *key, const std::string &headers, const std::string &body, const char *type)
{
    // headers must end with its own line break; the "\r\n" added here is then the blank line that
    // separates them from the body.
    StoredFile &f = plainFile(key, "message/rfc822", "", headers + "\r\n" + body);
    f.entry.hasParts = 1;
    f.parts["0"] = partEntry(type);
    return f;
}


// Compared as a whole string, so a change of order or spacing in the header counts as a
// difference. With 'none' as default no script source is allowed, and a sandbox without further
// words disables scripts as well.
const char kPolicy[] = "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; "
                        "base-uri 'none'; form-action 'none'; sandbox";

/* One answered request. */
struct Answer {
    // src receives what the command layer writes and also its completions, so an Answer has to
    // live until the loop is idle.
    Source src;
    ZQ_HTTP_Response resp{};
    ZQ_HTTP_Headers respHdrs{};
    std::string type;
    std::string charset;
};

class FileHttpTest : public EngineTest {
protected:
    /* Wires the components the fixture needs; the end-to-end tests add the
     * transport and the server. */
    virtual void wireMore() {}
    void SetUp() override
    {
        plugComponent("User", withoutFile<_ZQ_Engine_UserLibStart>, _ZQ_Engine_UserLibStop);
        plugComponent("File", withoutFile<_ZQ_Engine_FileLibStart>, _ZQ_Engine_FileLibStop);
        plugComponent("Session", withoutFile<_ZQ_Engine_SessionLibStart>, _ZQ_Engine_SessionLibStop);
        plugComponent("Command", withoutFile<_ZQ_Engine_CommandLibStart>, _ZQ_Engine_CommandLibStop);
        // Called before EngineTest::SetUp so that a derived fixture's components are plugged in
        // along with those above.
        wireMore();
        stored.clear();
        opened.clear();
        storeCalls.clear();
        EngineTest::SetUp();
        /* The user store's record, as the sign-ons find it. */
        memset(&userEntry, 0, sizeof userEntry);
        // The record is filled before the sessions below are created, as their sign-on makes the
        // engine look at it.
        strcpy(userEntry.language, "en");
        ASSERT_EQ(ZQ_Engine_UserHandlerAdd(nullptr, nullptr, nullptr, nullptr, userSignOn, userQuery, nullptr,
                                           userSignOff, &users),
                  ZQ_RSNoError);
        // The empty prefix sends every key to this store.
        ASSERT_EQ(ZQ_Engine_FileHandlerAdd("", fileFind, filePartFind, nullptr, fileRead, nullptr, nullptr, fileQuery,
                                           fileRelease, &files),
                  ZQ_RSNoError);
        // Signing on calls userSignOn, so the user store must be registered by now.
        alice = session(u"alice");
        bob = session(u"bob");
    }
    void TearDown() override
    {
        // The sessions go first, while the user store that signs them off is still registered.
        // Results are not checked here, because one test has removed the file store itself by this
        // time.
        ZQ_Engine_SessionDestroy(alice);
        ZQ_Engine_SessionDestroy(bob);
        ZQ_Engine_FileHandlerRemove(files);
        ZQ_Engine_UserHandlerRemove(users);
        // Each find adds an entry and each release takes it away, so this covers every test of the
        // fixture, including those that end in an error or a broken write.
        EXPECT_TRUE(opened.empty()) << "a stored file was left held";
        EngineTest::TearDown();
    }
    ZQ_Res_Handle session(const ZQ_WCHAR *user)
    {
        ZQ_Res_Handle h{};
        EXPECT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &h, nullptr), ZQ_RSNoError);
        // Without a user the session exists but nobody is signed on, which is what the 401 case
        // needs.
        if (user != nullptr) {
            EXPECT_EQ(ZQ_Engine_SessionSignOn(h, user, u"secret"), ZQ_RSNoError);
        }
        return h;
    }
    /* Requests path (with its query) in the markup mode and runs the loop
     * until the answer is complete. */
    void get(Answer &a, const std::string &url, int mode = 0, ZQ_Res_Handle ses = {0, 0},
             const char *accept = "*/*")
    {
        // {0, 0} stands for "not given". An anonymous session has a real handle and is therefore
        // not replaced by alice's.
        if (ses.l1 == 0 && ses.l2 == 0)
            ses = alice;
        size_t q = url.find('?');
        // The request holds only pointers, so path and search are locals of this function, which
        // does not return before the loop is idle.
        std::string path = url.substr(0, q);
        std::string search = q == std::string::npos ? "" : url.substr(q + 1);
        ZQ_HTTP_Request req{};
        req.method = ZQ_HTTP_METHOD_GET;
        req.url = url.c_str();
        req.path = path.c_str();
        // Null when the URL has no '?', as opposed to an empty string for a URL ending in one.
        req.search = q == std::string::npos ? nullptr : search.c_str();
        ZQ_HTTP_Headers reqHdrs{};
        reqHdrs.hdr[ZQ_HTTP_HDR_ACCEPT] = accept;
        ZQ_IP_Address remote{};
        ASSERT_EQ(ZQ_Engine_CommandExecute(&remote, &req, &reqHdrs, &a.resp, &a.respHdrs, ses, mode, &a.src, &procs),
                  ZQ_RSNoError);
        runUntilIdle();
        // Copied with null turned into "", so that tests can compare an absent type or charset
        // like any other.
        a.type = a.resp.content.type != nullptr ? a.resp.content.type : "";
        a.charset = a.resp.content.charset != nullptr ? a.resp.content.charset : "";
        // A request must end exactly once, with either a finish or an error. Zero means it was
        // left hanging, two that it was ended twice.
        EXPECT_EQ(a.src.finishes + static_cast<int>(a.src.errors.size()), 1) << url;
    }
    ZQ_Res_Handle users{};
    ZQ_Res_Handle files{};
    ZQ_Res_Handle alice{};
    ZQ_Res_Handle bob{};
};

TEST_F(FileHttpTest, PlainFileIsStreamedWhole)
{
    // 10000 bytes, so that the file is sent as a stream and not as one short text.
    std::string content(10000, 'x');
    plainFile("notes", "text/plain", "us-ascii", content);
    Answer a;
    get(a, "/personal/notes");
    EXPECT_EQ(a.src.body, content);
    EXPECT_EQ(a.resp.resCode, 200);
    EXPECT_STREQ(a.resp.resText, "OK File follows");
    EXPECT_EQ(a.type, "text/plain");
    // The record says us-ascii, but the answer names WINDOWS-1252, of which ASCII is a subset.
    EXPECT_EQ(a.charset, "WINDOWS-1252");
    // The complete traffic with the store: one find under the session's user with "/personal/" cut
    // off, and one release.
    EXPECT_EQ(storeCalls, (std::vector<std::string>{"find:alice:notes", "release:2"}));
}

TEST_F(FileHttpTest, MessageWithoutPartRecordsIsServedWhole)
{
    // plainFile leaves hasParts at 0, so despite its message type the file has no parts to choose
    // from. The "?part=0.2" in the URL has no effect and the raw text goes out.
    plainFile("raw", "message/rfc822", "", kMail);
    Answer a;
    get(a, "/personal/raw?part=0.2");
    EXPECT_EQ(a.src.body, kMail);
    EXPECT_EQ(a.type, "message/rfc822");
}

TEST_F(FileHttpTest, OnePartByLabelOrContentId)
{
    mailFile("m1", kMail);
    // The text bodies end without a line break because the one before a boundary belongs to the
    // boundary. The image is given with its length: the 12 base64 digits "iVBORw0KGgo=", one of
    // them padding, decode to 8 bytes.
    struct Case {
        const char *url;
        const char *type;
        const char *charset;
        std::string body;
    } cases[] = {
        {"/personal/m1?part=0.1.1", "text/plain", "WINDOWS-1252",
         "See www.example.com & write to dave@example.net\r\nor call +49 30 1234567."},
        /* an image has no charset */
        {"/personal/m1?part=0.2", "image/png", "", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"/personal/m1?id=image1", "image/png", "", std::string("\x89PNG\r\n\x1a\n", 8)},
        /* the label wins over the Content-ID */
        {"/personal/m1?part=0.1.1&id=image1", "text/plain", "WINDOWS-1252",
         "See www.example.com & write to dave@example.net\r\nor call +49 30 1234567."},
    };
    for (const auto &c : cases) {
        Answer a;
        get(a, c.url);
        EXPECT_EQ(a.src.body, c.body) << c.url;
        EXPECT_EQ(a.type, c.type) << c.url;
        EXPECT_EQ(a.charset, c.charset) << c.url;
        // A refusal would also leave a body and type to compare, so the absence of errors is
        // checked separately.
        EXPECT_TRUE(a.src.errors.empty()) << c.url;
    }
}

TEST_F(FileHttpTest, TextPartMarkedUpForTheMode)
{
    mailFile("m1", kMail);
    // All three modes escape '&' in the text and link the web, mail and telephone addresses. Mode
    // 1 adds a TARGET to web links, mode 2 does not, and mode 3 writes lower-case tags, <br/> for
    // line breaks and &amp; inside the HREF. In the reply address '@' becomes %40, '+' %2b and a
    // space %20.
    struct Case {
        int mode;
        const char *body;
    } cases[] = {
        {1, "See <A HREF=http://www.example.com TARGET=extra>www.example.com</A> &amp; write to "
            "<A HREF=\"/reply?address_type=1&address=dave%40example.net\">dave@example.net</A>\n"
            "or call <A HREF=\"/reply?address_type=2&address=%2b49%2030%201234567\">+49 30 1234567</A>."},
        {2, "See <A HREF=http://www.example.com>www.example.com</A> &amp; write to "
            "<A HREF=\"/reply?address_type=1&address=dave%40example.net\">dave@example.net</A>\n"
            "or call <A HREF=\"/reply?address_type=2&address=%2b49%2030%201234567\">+49 30 1234567</A>."},
        {3, "See <a href=\"http://www.example.com\">www.example.com</a> &amp; write to "
            "<a href=\"/reply?address_type=1&amp;address=dave%40example.net\">dave@example.net</a><br/>"
            "or call <a href=\"/reply?address_type=2&amp;address=%2b49%2030%201234567\">+49 30 1234567</a>."},
    };
    for (const auto &c : cases) {
        Answer a;
        get(a, "/personal/m1?part=0.1.1", c.mode);
        EXPECT_EQ(a.src.body, c.body) << c.mode;
        // The type stays that of the stored part although the body now contains markup.
        EXPECT_EQ(a.type, "text/plain");
    }
}

/* The policy header of an answer; empty when it has none. */
std::string policyOf(const Answer &a)
{
    // Unused places in the list have a null name and are passed over; the first header of that
    // name is taken.
    for (const ZQ_HTTP_Extra &x : a.respHdrs.extra)
        if (x.name != nullptr && std::string(x.name) == "Content-Security-Policy")
            return x.value;
    return "";
}

TEST_F(FileHttpTest, HtmlPartGoesOutBehindTheScriptPolicyWithItsReferencesRewritten)
{
    mailFile("m1", kMail);
    /* the HTML alternative is preferred; the mode given does not apply to it */
    for (int mode : {0, 1}) {
        // Both passes expect the same body: with mode 1 the HTML is neither escaped nor linked,
        // only its cid: references are rewritten. The script element stays in the text, which is
        // why the header matters.
        Answer a;
        get(a, "/personal/m1", mode);
        EXPECT_EQ(a.type, "text/html");
        EXPECT_EQ(a.charset, "utf-8");
        EXPECT_EQ(policyOf(a), kPolicy);
        /* Both references carry the part's one grant. */
        EXPECT_EQ(grantsNamed(a.src.body),
                  "<p>Hi<img src=\"/personal/m1?grant=G&id=image1\"><a href=\"/personal/m1?grant=G&id=image1\">x</a>"
                  "<script>steal()</script></p>")
            << mode;
        // grantsNamed would hide two different tokens behind the same "G". This takes the first
        // one, 36 characters for "grant=" and its 30 digits, and requires the same text to occur
        // again further on.
        const size_t at = a.src.body.find("grant=");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(a.src.body.find(a.src.body.substr(at, 36), at + 36), std::string::npos) << a.src.body;
    }
    /* every stored file goes out behind it, whole or in parts */
    plainFile("notes", "text/plain", "", "x");
    for (const char *url : {"/personal/m1?part=0.1.1", "/personal/m1?part=0.2", "/personal/notes"}) {
        Answer a;
        get(a, url);
        EXPECT_EQ(policyOf(a), kPolicy) << url;
        // The policy is sent as a header only; nothing is inserted into the body.
        EXPECT_EQ(a.src.body.find("<meta"), std::string::npos) << url;
    }
}

TEST_F(FileHttpTest, LongBodiesAreServedWhole)
{
    /* '&' grows fivefold in HTML; the message ends exactly on a read
     * boundary, and the store is also read in pieces of odd sizes */
    std::string headers = "Content-Type: text/plain\r\n";
    std::string body, expectHtml;
    // The expected text grows along with the body: "a&b 7\r\n" must come out as "a&amp;b 7\n".
    for (int i = 0; i < 3000; i++) {
        body += "a&b " + std::to_string(i) + "\r\n";
        expectHtml += "a&amp;b " + std::to_string(i) + "\n";
    }
    /* lines of letters up to the boundary (a line has at most 1000
     * characters) */
    size_t need = 2048 - (headers.size() + 2 + body.size()) % 2048;
    // Each round uses up 1000 letters and a line break. From 1802 one round leaves 800, which
    // become the last line, and the message ends at 30720 = 15 * 2048 bytes.
    for (; need > 1002; need -= 1002) {
        body += std::string(1000, 'x') + "\r\n";
        expectHtml += std::string(1000, 'x') + "\n";
    }
    body += std::string(need, 'x');
    expectHtml += std::string(need, 'x');
    StoredFile &f = textMail("long", headers, body, "text/plain");
    // Guards the arithmetic above: if the headers or textMail change, the test stops here instead
    // of silently no longer testing the boundary.
    ASSERT_EQ(f.content.size() % 2048, 0u);
    // 0 lets the store fill each read. 777 does not divide 2048, so pieces end at shifting places,
    // also within lines and line breaks.
    for (uint32_t readSize : {0u, 777u}) {
        f.readSize = readSize;
        Answer html;
        get(html, "/personal/long", 1);
        // EXPECT_TRUE on the comparison, with sizes in the message, keeps a failure from printing
        // tens of thousands of characters.
        EXPECT_TRUE(html.src.body == expectHtml) << readSize << ": " << html.src.body.size();
        // More than one write shows that the body really did go out in pieces.
        EXPECT_GT(html.src.writes.size(), 1u);
        Answer raw;
        get(raw, "/personal/long", 0);
        EXPECT_TRUE(raw.src.body == body) << readSize << ": " << raw.src.body.size();
    }
}

TEST_F(FileHttpTest, Base64BodyPastTheBufferIsDecodedWhole)
{
    std::string bytes;
    // 7 and 256 have no common factor, so the values run through all 256 bytes, zero included,
    // before they repeat.
    for (int i = 0; i < 20000; i++)
        bytes += static_cast<char>(i * 7 % 256);
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Three bytes form a 24-bit number that is written as four digits of 6 bits. 20000 is 3 * 6666
    // + 2, so the last group has two bytes and ends in one '='.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<uint8_t>(bytes[i + 2]);
        b64 += kDigits[v >> 18 & 63];
        b64 += kDigits[v >> 12 & 63];
        b64 += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
        b64 += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
        // i counts in threes, so this holds after each 19th group: i = 54 ends the first line, of
        // 19 * 4 = 76 digits. The decoder therefore has to skip line breaks in the middle of the
        // data.
        if (i % 57 == 54)
            b64 += "\r\n";
    }
    textMail("pic", "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n", b64, "image/gif");
    Answer a;
    get(a, "/personal/pic");
    EXPECT_EQ(a.type, "image/gif");
    // Checked on its own because the comparison below gives no hint of how much is missing.
    EXPECT_EQ(a.src.body.size(), bytes.size());
    EXPECT_TRUE(a.src.body == bytes);
}

TEST_F(FileHttpTest, ErrorAnswers)
{
    mailFile("m1", kMail);
    // The part exists and its type is acceptable, but its body has no bytes; that is answered as
    // not found and not as an empty page.
    textMail("empty", "Content-Type: text/plain\r\n", "", "text/plain");
    ZQ_Res_Handle anonymous = session(nullptr);
    // 10 characters of "/personal/" and 250 of key make a path of 260.
    std::string longPath = "/personal/" + std::string(250, 'k');
    // A copy of a good mail is stored under the long key, so that a 404 for it can only come from
    // the length of the path.
    stored[longPath.substr(10)] = stored["m1"];
    struct Case {
        std::string url;
        ZQ_Res_Handle ses;
        const char *accept;
        const char *error;
    } cases[] = {
        {"/personal/m1", bob, "*/*", "404:Not found"},
        {"/personal/nothing", alice, "*/*", "404:Not found"},
        {"/personal/empty", alice, "*/*", "404:Not found"},
        {"/personal/m1", anonymous, "*/*", "401:Not authenticated"},
        {"/personal/m1", alice, "audio/*", "406:Data not suitable for display"},
        {"/personal/../m1", alice, "*/*", "404:Not found"},
        {longPath, alice, "*/*", "404:Not found"},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so after the loop the list holds the calls of the last case
        // alone. The long path has to stay last for the check that follows.
        storeCalls.clear();
        Answer a;
        get(a, c.url, 0, c.ses, c.accept);
        EXPECT_EQ(a.src.errors, std::vector<std::string>{c.error}) << c.url;
        // Each of these errors is found before output begins: the response is not started and no
        // part of a body precedes the error.
        EXPECT_EQ(a.src.starts, 0) << c.url;
        EXPECT_EQ(a.src.body, "") << c.url;
    }
    /* the long path never reached the store */
    EXPECT_TRUE(storeCalls.empty());
    /* one character shorter, it does */
    Answer a;
    get(a, longPath.substr(0, longPath.size() - 1));
    // The key of 249 letters is not stored, so the lookup fails and there is no release to log:
    // exactly one call, the find.
    EXPECT_EQ(storeCalls.size(), 1u);
    // TearDown destroys only alice's and bob's sessions.
    ZQ_Engine_SessionDestroy(anonymous);
}

TEST_F(FileHttpTest, MalformedMessageAndUnknownModeGetAStatus)
{
    /* parts nested deeper than the parser's part labels reach */
    std::string nested;
    // Each round opens one more multipart inside the last, 40 levels in all, and none is ever
    // closed.
    for (int i = 0; i < 40; i++)
        nested += "--B\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n";
    // The record calls part "0" text/plain, so choosing a part succeeds and the failure comes from
    // parsing the text.
    textMail("bad", "Content-Type: multipart/mixed; boundary=B\r\n", nested, "text/plain");
    Answer a;
    get(a, "/personal/bad");
    ASSERT_EQ(a.src.errors.size(), 1u);
    // Only the status is compared; the wording after it is left open.
    EXPECT_EQ(a.src.errors[0].substr(0, 4), "500:");
    mailFile("m1", kMail);
    Answer b;
    get(b, "/personal/m1?part=0.1.1", 9);
    // 9 is not a markup mode. The part itself is good, so the error comes from the mode alone.
    EXPECT_EQ(b.src.errors, std::vector<std::string>{"500:Invalid parameter"});
}

TEST_F(FileHttpTest, FailedWriteEndsTheResponse)
{
    std::string body;
    // 300 lines of 100 bytes, 30000 in all, so that sending takes several writes and one can fail
    // with much still to come.
    for (int i = 0; i < 300; i++)
        body += std::string(98, 'z') + "\r\n";
    textMail("big", "Content-Type: text/plain\r\n", body, "text/plain");
    Answer a;
    a.src.failWrite = ZQ_RSDisconnected;
    get(a, "/personal/big");
    // The count of writes shows that sending stops early. The response must still be finished once
    // and the file released, as no later step would do it.
    EXPECT_EQ(a.src.writes.size(), 2u);
    EXPECT_EQ(a.src.finishes, 1);
    EXPECT_EQ(storeCalls.back(), "release:2");
}

TEST_F(FileHttpTest, RemovingTheStoreEndsAResponseInProgress)
{
    std::string body;
    for (int i = 0; i < 300; i++)
        body += std::string(98, 'z') + "\r\n";
    textMail("big", "Content-Type: text/plain\r\n", body, "text/plain");
    Answer a;
    // This test calls the command layer itself because get() would run the loop until the answer
    // is complete, and the store has to be removed before that.
    ZQ_HTTP_Request req{};
    req.method = ZQ_HTTP_METHOD_GET;
    req.url = req.path = "/personal/big";
    ZQ_HTTP_Headers reqHdrs{};
    reqHdrs.hdr[ZQ_HTTP_HDR_ACCEPT] = "*/*";
    ZQ_HTTP_Headers respHdrs{};
    ZQ_IP_Address remote{};
    ASSERT_EQ(ZQ_Engine_CommandExecute(&remote, &req, &reqHdrs, &a.resp, &respHdrs, alice, 0, &a.src, &procs),
              ZQ_RSNoError);
    // The first write is started from within the call, without the loop having run.
    ASSERT_EQ(a.src.writes.size(), 1u);
    /* the first write has not completed yet */
    ASSERT_EQ(ZQ_Engine_FileHandlerRemove(files), ZQ_RSNoError);
    // Removing the store finishes the response at once and releases the file, while the completion
    // of the write is still outstanding.
    EXPECT_EQ(a.src.finishes, 1);
    EXPECT_EQ(storeCalls.back(), "release:2");
    /* its late completion finds nothing to go on with */
    runUntilIdle();
    // A completion that still reached the old response would show here as a second write or a
    // second finish.
    EXPECT_EQ(a.src.writes.size(), 1u);
    EXPECT_EQ(a.src.finishes, 1);
}

/* ---- The markup on its own ---- */

class FileMarkupTest : public FileHttpTest {
protected:
    /* Marks text up in mode, handed over in pieces of chunk bytes. */
    std::string markup(int mode, const std::string &text, size_t chunk = 0)
    {
        // A file built by hand, without store or request: only the mode and the path that
        // references are built on are filled in, and the rest is zero.
        ZQ_Engine_File f{};
        f.encoding = mode;
        snprintf(f.path, sizeof f.path, "%s", "/personal/M/M_20240101");
        // 0 means in one piece. For an empty text chunk stays 0, but then the loop does not run at
        // all.
        if (chunk == 0)
            chunk = text.size();
        for (size_t i = 0; i < text.size(); i += chunk) {
            std::string piece = text.substr(i, chunk);
            EXPECT_EQ(_ZQ_Engine_FilePlayAppend(&f, static_cast<uint32_t>(piece.size()), piece.data()),
                      ZQ_RSNoError);
            // FALSE says more text may follow, so the end of the buffer may be held back if a link
            // could still grow there.
            EXPECT_EQ(ZQ_Engine_FileEmit(&f, FALSE), ZQ_RSNoError);
            // Whatever is held back, there must be space left, or the next append could not make
            // progress.
            EXPECT_LT(f.playBuffUsed, static_cast<uint32_t>(ZQ_ENGINE_FILE_PLAY_BUFF));
        }
        // TRUE marks the end of the text: nothing may be held back any longer, as the check below
        // confirms.
        EXPECT_EQ(ZQ_Engine_FileEmit(&f, TRUE), ZQ_RSNoError);
        EXPECT_EQ(f.playBuffUsed, 0u);
        // Copied before the buffers are freed. sendBuff can still be null when there was no
        // output, and a std::string must not be built from a null pointer.
        std::string out(f.sendBuff != nullptr ? f.sendBuff : "", f.sendBuffUsed);
        _ZQ_Engine_FileServeFree(&f);
        return out;
    }
};

TEST_F(FileMarkupTest, Links)
{
    struct Case {
        int mode;
        const char *text;
        const char *out;
    } cases[] = {
        {1, "go to www.example.com now", "go to <A HREF=http://www.example.com TARGET=extra>www.example.com</A> now"},
        {2, "https://a-b.example.org/x?y=1&z=2 ok",
         "<A HREF=\"https://a-b.example.org/x?y=1&z=2\">https://a-b.example.org/x?y=1&amp;z=2</A> ok"},
        {3, "a\r\nb\nc", "a<br/>b<br/>c"},
        {1, "a\r\nb", "a\nb"},
        {3, "price $5 <b>", "price $$5 &lt;b&gt;"},
        {1, "call (030) 1234-567", "call <A HREF=\"/reply?address_type=2&address=%28030%29%201234-567\">"
                                   "(030) 1234-567</A>"},
        {1, "six 123456 digits", "six 123456 digits"},
        {1, "open (030 1234567", "open (030 1234567"},
        {1, "four 1 2 3 4 567", "four 1 2 3 4 567"},
        {2, "x.y+tag@mail.example.com", "x.y+<A HREF=\"/reply?address_type=1&address=tag%40mail.example.com\">"
                                        "tag@mail.example.com</A>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(markup(c.mode, c.text), c.out) << c.text;
}

TEST_F(FileMarkupTest, PartReferences)
{
    struct Case {
        const char *text;
        const char *out;
    } cases[] = {
        {"<img src='cid:image1'>", "<img src=\"/personal/M/M_20240101?id=image1\">"},
        {"<a HREF=cid:part2@x>", "<a HREF=\"/personal/M/M_20240101?id=part2@x\">"},
        {"<a href=\"http://x/cid:y\">", "<a href=\"http://x/cid:y\">"},
        {"<p>www.example.com & me@example.com</p>", "<p>www.example.com & me@example.com</p>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(markup(ZQ_ENGINE_FILE_MARKUP_CID, c.text), c.out) << c.text;
}

TEST_F(FileMarkupTest, LinkNearTheEndWaitsForMoreText)
{
    std::string text = std::string(40, '.') + " http://www.example.com/abc/def more";
    std::string expect = std::string(40, '.') +
                         " <A HREF=\"http://www.example.com/abc/def\">http://www.example.com/abc/def</A> more";
    // The link covers characters 41 to 70. A piece of 65 ends after ".../a" and one of 68 after
    // ".../abc/", each of which looks like a complete address; emitted too early, the link would
    // be cut there. With 200 the whole text arrives at once.
    for (size_t chunk : {65, 68, 200})
        EXPECT_EQ(markup(2, text, chunk), expect) << chunk;
    /* a match that would hold back a whole buffer is handled as it stands */
    std::string digits(5000, '1');
    std::string out = markup(1, digits, 1000);
    EXPECT_EQ(out.find("<A HREF"), 0u);
    // Only the start and a long run of digits are checked, not the place where the number is
    // split.
    EXPECT_NE(out.find(digits.substr(0, 2000)), std::string::npos);
}

/* ---- End to end through the HTTP server ---- */

using http_run::listenerPort;
using http_run::runUntil;

uint32_t connections()
{
    return http_run::used(ZQ_RES_TYPE_HTTP_CONNECTION);
}

class FileHttpServerTest : public FileHttpTest {
protected:
    // FileHttpTest::SetUp calls this after its own components and before the engine's SetUp, so
    // the transport is plugged in ahead of the server that uses it.
    void wireMore() override
    {
        plugComponent("Tcp", withoutFile<_ZQ_Engine_TcpLibStart>, _ZQ_Engine_TcpLibStop);
        plugComponent("HTTP",
                      [](const char *) {
                          // Set inside the start function so that the address is in place when the
                          // server starts; it keeps the listener on the loopback interface.
                          ZQ_Engine_ConfigSetString("/engine/http/listen_address", "127.0.0.1");
                          return _ZQ_Engine_HTTPLibStart();
                      },
                      _ZQ_Engine_HTTPLibStop);
    }
    void TearDown() override
    {
        // Open connections may still hold sessions or files, so they have to be gone before the
        // base class removes the stores and checks that no file is left open.
        EXPECT_TRUE(runUntil([] { return connections() == 0; })) << "connections left";
        FileHttpTest::TearDown();
    }
    /* Sends a GET with Basic credentials, runs the server until the
     * connection is gone and returns the answer. */
    std::string fetch(const std::string &path, const char *credentials)
    {
        // Client and server share this thread: connecting and sending only hand the data to the
        // system, and the server gets to work on it in runUntil below.
        int fd = http_client::connectTo(listenerPort());
        EXPECT_GE(fd, 0);
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAuthorization: Basic " +
                              credentials + "\r\n\r\n";
        EXPECT_TRUE(http_client::sendAll(fd, request));
        /* Done when the server has closed its end (no connection open may
         * only mean that it has not accepted this one yet). */
        EXPECT_TRUE(runUntil([fd] { return http_client::serverClosed(fd); }));
        // The closed socket is seen by the client first; this waits until the server has also let
        // go of its own record of the connection.
        EXPECT_TRUE(runUntil([] { return connections() == 0; }));
        // Reading up to the end cannot block now, as the server has closed its side.
        std::string out = http_client::readAll(fd);
        ::close(fd);
        return out;
    }
    static std::string head(const std::string &response)
    {
        // The 2 keeps the line break of the last header line, so a search for "\r\nName:
        // value\r\n" also finds the last header.
        return response.substr(0, response.find("\r\n\r\n") + 2);
    }
    static std::string body(const std::string &response) { return http_client::body(response); }
};

const char kAlice[] = "YWxcN1T6w3LerkR7"; /* alice:secret */
const char kBob[] = "Ym6lCpNlV4YugF==";   /* bob:secret */

TEST_F(FileHttpServerTest, WholeFileAndPartsOverTheWire)
{
    std::string content;
    // 1500 short lines, a little over 13000 bytes, so that the body is sent in several writes over
    // a real connection.
    for (int i = 0; i < 1500; i++)
        content += "line " + std::to_string(i) + "\n";
    plainFile("notes", "text/plain", "", content);
    mailFile("m1", kMail);

    std::string r = fetch("/personal/notes", kAlice);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK File follows");
    // The record has no charset; the answer names WINDOWS-1252 here as well.
    EXPECT_NE(head(r).find("\r\nContent-Type: text/plain;charset=WINDOWS-1252\r\n"), std::string::npos) << head(r);
    EXPECT_TRUE(body(r) == content) << body(r).size();

    r = fetch("/personal/m1?part=0.1.1", kAlice);
    EXPECT_NE(head(r).find("\r\nContent-Type: text/plain;charset=WINDOWS-1252\r\n"), std::string::npos) << head(r);
    EXPECT_EQ(body(r), "See www.example.com & write to dave@example.net\r\nor call +49 30 1234567.");

    r = fetch("/personal/m1", kAlice);
    EXPECT_NE(head(r).find("\r\nContent-Type: text/html;charset=utf-8\r\n"), std::string::npos) << head(r);
    EXPECT_NE(head(r).find(std::string("\r\nContent-Security-Policy: ") + kPolicy + "\r\n"), std::string::npos)
        << head(r);
    EXPECT_EQ(body(r).find("<p>Hi"), 0u);
    // The token differs from run to run, so the reference is compared with the token replaced.
    EXPECT_NE(grantsNamed(body(r)).find("<img src=\"/personal/m1?grant=G&id=image1\">"), std::string::npos);
}

TEST_F(FileHttpServerTest, AnotherUsersFileIsNotFound)
{
    mailFile("m1", kMail);
    // Bob's credentials are good, so the refusal comes from the file store, which knows only
    // alice's files, and is a 404 rather than a 401.
    std::string r = fetch("/personal/m1", kBob);
    // An error answer has its own status line, with HTTP/1.0 and a fixed text; the actual reason
    // is in the body.
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.0 404 Error response") << r;
    EXPECT_EQ(body(r), "Not found");
}

}  // namespace
