/* A stored mail through the message page of the running host ("qvl -d"
 * with the stores, the database module, the scripting module and the
 * default site), over real sockets and in a real browser (chromium,
 * headless): "the message as received" is the stored file byte for byte,
 * and the mail's own images ("cid:" references of its HTML part, which is
 * served sandboxed and so asks for them without the session's cookie)
 * show, through a grant that reaches the parts of that mail only. */
#include <string.h>

#include <fstream>
#include <regex>
#include <string>

#include "file_store_helpers.h"
#include "qvl_host.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_received_event.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */

/* A red GIF of one pixel. */
const char kRedGifBase64[] = "R0lGODlhAQABAIAAAP8AAAAAACH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==";
const std::string kRedGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00"
                          ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                          43);

/* A mail whose HTML part shows its image part (by Content-ID) 300 px
 * square on a white page. */
const std::string kMail = std::string("From: Carol <carol@example.org>\r\n"
                                      "Subject: Picture\r\n"
                                      "MIME-Version: 1.0\r\n"
                                      "Content-Type: multipart/related; boundary=\"r\"\r\n"
                                      "\r\n"
                                      "--r\r\n"
                                      "Content-Type: text/html; charset=utf-8\r\n"
                                      "\r\n"
                                      "<html><body style=\"margin:0;background:#ffffff\"><img src=\"cid:red@example.org\" "
                                      "style=\"display:block;width:300px;height:300px\"></body></html>\r\n"
                                      "--r\r\n"
                                      "Content-Type: image/gif\r\n"
                                      "Content-ID: <red@example.org>\r\n"
                                      "Content-Transfer-Encoding: base64\r\n"
                                      "\r\n") +
                          kRedGifBase64 + "\r\n--r--\r\n";

/* Prints the red, green and blue of the pixel (x, y) of a PNG file (8 bits
 * per channel, RGB or RGBA, not interlaced), as chromium writes its
 * screenshots. */
const char kPixel[] = R"(import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(d):
    n, = struct.unpack('>I', d[pos:pos + 4])
    kind, chunk = d[pos + 4:pos + 8], d[pos + 8:pos + 8 + n]
    pos += 12 + n
    if kind == b'IHDR':
        w, h, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', chunk)
    elif kind == b'IDAT':
        idat += chunk
assert depth == 8 and interlace == 0 and colour in (2, 6)
bpp = 3 if colour == 2 else 4
raw, stride = zlib.decompress(idat), w * bpp
x, y = int(sys.argv[2]), int(sys.argv[3])
prev, at = bytearray(stride), 0
for row in range(y + 1):
    kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
    at += 1 + stride
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1:
            line[i] = (line[i] + a) & 255
        elif kind == 2:
            line[i] = (line[i] + b) & 255
        elif kind == 3:
            line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    prev = line
print(prev[x * bpp], prev[x * bpp + 1], prev[x * bpp + 2])
)";

/* The test's own page "/go?to=<path>": once signed on, it moves the
 * browser to the path on this host, with no credentials in the address
 * (a browser loads nothing for a page whose address holds them). */
const char kGo[] = R"(function go(http, session) {
    if (!session.user) {
        http.response.code = 401;
        http.response.message = "Unauthorized";
        http.response.write("Please sign on.");
        return;
    }
    var to = String(http.request.formdata().to || "/");
    http.response.code = 301;
    http.response.message = "Moved Permanently";
    http.response.headers.location = "http://" + http.request.headers.host + to;
    http.response.write("Moved.");
}
new HTTPHandler("", "/go", go);
)";

class QvlMailImages : public QvlHost {
protected:
    QvlMailImages() : QvlHost(siteStores({})) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='images.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        startWithAlice();
        const ZQ_Res_Handle alice = signedOn(u"alice", u"pw");
        storeMail(alice, "picture", kMail);
        storeMail(alice, "other", kMail);
        ZQ_Engine_TableJournalEntry event = received_event::mail("POP3", u"Picture");
        strcpy(event.file, "picture");
        ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &event, {1750000000, 0}));
        stopEngine();
        defaultSite();
        std::ofstream(dir / "js" / "go.js") << kGo;
    }
    void storeMail(ZQ_Res_Handle user, const char *key, const std::string &mail)
    {
        file_test::storeMail(user, key, mail);
    }
    /* The link of the message page with the pattern's text (its first
     * group), '&amp;' read as '&'. */
    static std::string escaped(const std::string &s)
    {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s)
            out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', hex[c >> 4], hex[c & 15]};
        return out;
    }
    static std::string link(const std::string &page, const std::string &pattern)
    {
        std::smatch m;
        if (!std::regex_search(page, m, std::regex(pattern)))
            return "";
        return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    }
};

/* The message page's "the message as received" is the stored mail byte for
 * byte; its HTML version's image reference carries a grant that fetches
 * the image without any sign-on, and nothing else: not without the grant,
 * not with a made-up one, not the whole file, not another mail's part. */
TEST_F(QvlMailImages, TheMailsOwnPartsAndNothingElse)
{
    startHost();
    const std::string page = get("/messages/entry?secs=1750000000&microsecs=0", kAlice);
    ASSERT_EQ(code(page), "200") << page << readFile(dir / "host.out");
    const std::string whole = link(page, "<a id='file' href='([^']*)'>the message as received</a>");
    ASSERT_FALSE(whole.empty()) << page;
    const std::string stored = get(whole, kAlice);
    EXPECT_EQ(code(stored), "200");
    EXPECT_EQ(header(stored, "Content-Type"), "message/rfc822");
    EXPECT_EQ(body(stored), kMail);

    const std::string html = link(page, "href='([^']*)'>HTML version</a>");
    ASSERT_FALSE(html.empty()) << page;
    const std::string part = get(html, kAlice);
    ASSERT_EQ(code(part), "200") << part;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(part, m,
                                  std::regex("<img src=\"(/personal/picture\\?grant=([0-9A-F]{30})&id=red@example.org)\"")))
        << part;
    const std::string image = m[1].str(), grant = m[2].str();
    const std::string shown = get(image);
    EXPECT_EQ(code(shown), "200") << shown;
    EXPECT_EQ(header(shown, "Content-Type"), "image/gif");
    EXPECT_EQ(body(shown), kRedGif);
    EXPECT_EQ(code(get("/personal/picture?part=" + html.substr(html.find("part=") + 5) + "&grant=" + grant)), "200")
        << "the HTML part itself, as a part of the same mail";
    for (const std::string &refused :
         {std::string("/personal/picture?id=red@example.org"), "/personal/picture?grant=" + grant,
          "/personal/picture?grant=" + grant + "&whole=1", "/personal/other?grant=" + grant + "&id=red@example.org",
          std::string("/personal/picture?grant=0123456789ABCDEF0123456789ABCD&id=red@example.org"),
          "/messages?grant=" + grant})
        EXPECT_EQ(code(get(refused)), "401") << refused;
    stopHost();
}

/* A grant ends with its user's sign-ons: once the administrator has made
 * her inactive, or set her password, the image her HTML part's grant
 * reached is refused (401), though no one signed her session off. */
TEST_F(QvlMailImages, AGrantEndsWithItsUsersSignOns)
{
    startHost();
    const std::string kAdmin = "Authorization: Basic QWRtaW5pc3RyYXRvcjpzZWNyZXQ=\r\n"; /* Administrator:secret */
    auto byAdministrator = [&](const std::string &form) {
        const std::string at = "127.0.0.1:" + std::to_string(port);
        return exchange("POST /users HTTP/1.1\r\nHost: " + at + "\r\nOrigin: http://" + at + "\r\nReferer: http://" +
                        at + "/users\r\n" + kAdmin +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    /* The image link of the HTML version, as alice (signed on with her
     * password) is shown it. */
    auto imageOf = [&](const std::string &credentials) {
        const std::string page = get("/messages/entry?secs=1750000000&microsecs=0", credentials);
        const std::string part = get(link(page, "href='([^']*)'>HTML version</a>"), credentials);
        std::smatch m;
        return std::regex_search(part, m, std::regex("<img src=\"(/personal/picture\\?grant=[0-9A-F]{30}&id=red@example.org)\""))
                   ? m[1].str()
                   : std::string();
    };
    const struct {
        const char *what, *form, *alice;
        const char *thenForm;
    } cases[] = {
        {"made inactive", "op=deactivate&name=alice", kAlice, "op=activate&name=alice"},
        {"given a new password", "op=password&name=alice&password=Alice-new-1&again=Alice-new-1",
         "Authorization: Basic YWxpY2U6cHc=\r\n", nullptr},
    };
    for (const auto &c : cases) {
        const std::string image = imageOf(c.alice);
        ASSERT_FALSE(image.empty()) << c.what;
        ASSERT_EQ(code(get(image)), "200") << c.what;
        ASSERT_EQ(code(byAdministrator(c.form)), "200") << c.what;
        EXPECT_EQ(code(get(image)), "401") << c.what;
        if (c.thenForm != nullptr) {
            ASSERT_EQ(code(byAdministrator(c.thenForm)), "200") << c.what;
            EXPECT_EQ(code(get(image)), "401") << c.what << ", then active again";
        }
    }
    stopHost();
}

/* In a real browser the HTML version shows the mail's own image: the
 * middle of the 300 px square is red, where a missing image would leave
 * the page white. The browser signs on with Basic credentials, then opens
 * the part at an address without them. */
TEST_F(QvlMailImages, TheBrowserShowsTheMailsImage)
{
    startHost();
    const std::string page = get("/messages/entry?secs=1750000000&microsecs=0", kAlice);
    const std::string html = link(page, "href='([^']*)'>HTML version</a>");
    ASSERT_FALSE(html.empty()) << page;
    const fs::path png = dir / "picture.png";
    const std::string command = "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                "--hide-scrollbars --window-size=400,400 --virtual-time-budget=5000 --user-data-dir=" +
                                (dir / "browser").string() + " --screenshot=" + png.string() +
                                " 'http://alice:pw@127.0.0.1:" + std::to_string(port) + "/go?to=" + escaped(html) +
                                "' >/dev/null 2>>" +
                                (dir / "browser.err").string();
    ASSERT_EQ(system(command.c_str()), 0) << readFile(dir / "browser.err");
    ASSERT_TRUE(fs::exists(png)) << readFile(dir / "browser.err");
    std::ofstream(dir / "pixel.py") << kPixel;
    FILE *out = popen(("python3 " + (dir / "pixel.py").string() + " " + png.string() + " 150 150").c_str(), "r");
    ASSERT_NE(out, nullptr);
    int red = -1, green = -1, blue = -1;
    EXPECT_EQ(fscanf(out, "%d %d %d", &red, &green, &blue), 3);
    EXPECT_EQ(pclose(out), 0);
    EXPECT_TRUE(red > 200 && green < 60 && blue < 60) << "the image did not show: " << red << " " << green << " " << blue;
    stopHost();
}

}  // namespace
