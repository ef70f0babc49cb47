/* The message file of a feed item: "message/rfc822", multipart/alternative
 * with a plain part and an HTML part, both UTF-8 and quoted-printable.
 *
 * Every text of the feed is escaped in the HTML part (a description's
 * markup shows as text), and only http and https links become an href or
 * an image's src: a feed cannot put script into a page that shows the
 * file. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "email_internal.h"
#include "email_rss.h"
#include "email_rss_parser.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_records.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "EMAIL";

void escape(std::string &out, const std::string &text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
}

bool webLink(const std::string &url)
{
    size_t i = 0;
    while (i < url.size() && static_cast<unsigned char>(url[i]) <= ' ')
        i++;
    return strncasecmp(url.c_str() + i, "http://", 7) == 0 || strncasecmp(url.c_str() + i, "https://", 8) == 0;
}

/* The opening tag of a link to url, shown in the extra window. */
void linkOpen(std::string &out, const std::string &url)
{
    out += "<a href=\"";
    escape(out, url);
    out += "\" target=\"extra\">";
}

/* Quoted-printable of text with CR LF line ends, not in mail mode: the
 * file is stored, not sent, so a "." that starts a line (after a soft line
 * break) stays single; whatever sends the file stuffs its own. */
bool printable(const std::string &text, std::string &out)
{
    std::string crlf;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            crlf += '\r';
        crlf += text[i];
    }
    /* At most three characters a byte, and a soft break ("=" CR LF) after
     * every 23 bytes at the least. */
    std::string buff(crlf.size() * 4 + 16, '\0');
    uint32_t used = 0;
    if (ZQ_Printable_BodyEncode(static_cast<uint32_t>(crlf.size()), crlf.data(), FALSE,
                                static_cast<uint32_t>(buff.size()), &buff[0], &used) != ZQ_RSNoError)
        return false;
    out.append(buff.data(), used);
    return true;
}

}  // namespace

std::string ZQ_Email_RSSPlain(const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &i)
{
    return "Channel: " + c.title + "\nArticle: " + i.title + "\n         " + i.link + "\n\n" + i.description + "\n";
}

std::string ZQ_Email_RSSHtml(const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &i)
{
    std::string h = "<h3>";
    escape(h, c.title);
    h += "</h3>";
    if (!c.imageUrl.empty() && !c.imageTitle.empty() && !c.imageLink.empty() && webLink(c.imageUrl)) {
        const bool link = webLink(c.imageLink);
        if (link)
            linkOpen(h, c.imageLink);
        h += "<img src=\"";
        escape(h, c.imageUrl);
        h += "\" alt=\"";
        escape(h, c.imageTitle);
        h += "\">";
        if (link)
            h += "</a>";
    }
    h += "<h4>";
    escape(h, i.title);
    h += "</h4>";
    escape(h, i.description);
    h += "<p>";
    if (webLink(i.link)) {
        linkOpen(h, i.link);
        h += "[source]</a>";
    } else {
        escape(h, i.link);
    }
    return h;
}

ZQ_RS ZQ_Email_RSSMessage(ZQ_Email_Account *a, const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &i,
                          char *fileKey, size_t fileKeySize, ZQ_Res_Handle *held)
{
    fileKey[0] = 0;
    *held = {0, 0};
    /* Subject: one encoded word. */
    std::u16string title(i.title.size() + 1, u'\0');
    ZQ_Email_ToWide(i.title.c_str(), reinterpret_cast<ZQ_WCHAR *>(&title[0]), title.size());
    const size_t titleUnits = std::char_traits<char16_t>::length(title.c_str());
    /* Room for the whole title: three UTF-8 bytes a unit, in base64. */
    std::vector<char> subject(titleUnits * 4 + 32);
    uint32_t used = 0;
    ZQ_RS rs = ZQ_Printable_HeaderEncode(static_cast<uint32_t>(titleUnits),
                                         reinterpret_cast<const ZQ_WCHAR *>(title.c_str()), "UTF-8",
                                         static_cast<uint32_t>(subject.size()), subject.data(), &used);
    if (rs != ZQ_RSNoError)
        return rs;
    uint8_t random[30];
    rs = ZQ_Engine_RandomBytes(sizeof random, random);
    if (rs != ZQ_RSNoError)
        return rs;
    std::string boundary = "-----";
    for (uint8_t b : random) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", b);
        boundary += hex;
    }
    std::string text = std::string("Subject: ") + subject.data() +
                       "\r\nContent-Type: multipart/alternative;\r\n boundary=\"" + boundary +
                       "\"\r\n\r\nThis is a message in multipart format\r\n";
    const char *types[2] = {"text/plain", "text/html"};
    const std::string bodies[2] = {ZQ_Email_RSSPlain(c, i), ZQ_Email_RSSHtml(c, i)};
    for (int p = 0; p < 2; p++) {
        text += "\r\n--" + boundary + "\r\nContent-Type: " + types[p] +
                "; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
        if (!printable(bodies[p], text))
            return ZQ_RSBufferOverflow;
    }
    text += "\r\n--" + boundary + "--\r\n";

    /* Every item's file gets a time of its own, after the last one's while
     * the clock has not moved on: the files of a group are made before any
     * of them is committed, so a taken key is not seen in the table. */
    static ZQ_Time lastKeyTime = {0, 0};
    ZQ_Time t;
    ZQ_Engine_ClockWall(&t);
    ZQ_Time ahead = t;
    const ZQ_Time second = {1, 0};
    ZQ_Time_Add(&second, &ahead);
    if (ZQ_Time_Compare(&t, &lastKeyTime) <= 0 && ZQ_Time_Compare(&lastKeyTime, &ahead) < 0) {
        t = lastKeyTime;
        const ZQ_Time step = {0, 1};
        ZQ_Time_Add(&step, &t);
    }
    ZQ_Engine_TableFileEntry *entry = nullptr;
    ZQ_Res_Handle file{0, 0};
    char key[128];
    for (int tries = 0; tries < 1000; tries++) {
        snprintf(key, sizeof key, "RSS %.90s %.30s", a->address, ZQ_Time_ToString(&t));
        rs = ZQ_Engine_FileFind(ZQ_Email_User(), a->user.c_str(), key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &entry,
                                &file);
        if (rs != ZQ_RSAlreadyExists)
            break;
        const ZQ_Time step = {0, 1};
        ZQ_Time_Add(&step, &t);
    }
    lastKeyTime = t;
    if (rs != ZQ_RSNoError)
        return rs;
    snprintf(entry->mimeType, sizeof entry->mimeType, "%s", "message/rfc822");
    rs = ZQ_Engine_FileWrite(file, static_cast<uint32_t>(text.size()), text.data());
    ZQ_Engine_TableFilePartEntry part;
    const char *labels[3] = {"0", "0.1", "0.2"};
    const char *partTypes[3] = {"multipart/alternative", "text/plain", "text/html"};
    for (int p = 0; p < 3 && rs == ZQ_RSNoError; p++) {
        memset(&part, 0, sizeof part);
        snprintf(part.mimeType, sizeof part.mimeType, "%s", partTypes[p]);
        if (p == 0) {
            part.nameType = 1;
            for (size_t n = 0; n < titleUnits && n < 255; n++)
                part.name.subject[n] = title[n];
        } else {
            snprintf(part.charSet, sizeof part.charSet, "%s", "UTF-8");
        }
        rs = ZQ_Engine_FilePartAdd(file, labels[p], &part);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_FileRelease(file, ZQ_ENGINE_RELEASE_ABANDON);
        ZQ_TRACE_FAIL(kTrace, "RSSMessage: %s not written (%s)", key, ZQ_RS_ToString(rs));
        return rs;
    }
    snprintf(fileKey, fileKeySize, "%s", key);
    *held = file;
    return ZQ_RSNoError;
}
