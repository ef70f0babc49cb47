/* The feed reader over expat. */
#include "email_rss_parser.h"

#include <expat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zq_timeparse.h"

namespace {

/* Path positions: 0 outside, 1 rss, 2 channel, 3-7 channel texts, 8 image,
 * 9-11 image texts, 12 item, 13-17 item texts. */
struct Step {
    int from;
    const char *name;
    int to;
};
const Step kSteps[] = {
    {0, "rss", 1},          {1, "channel", 2},  {2, "title", 3},   {2, "link", 4},
    {2, "description", 5},  {2, "pubDate", 6},  {2, "ttl", 7},     {2, "image", 8},
    {2, "item", 12},        {8, "url", 9},      {8, "title", 10},  {8, "link", 11},
    {12, "title", 13},      {12, "link", 14},   {12, "description", 15},
    {12, "pubDate", 16},    {12, "author", 17},
};

int parentOf(int position)
{
    for (const Step &s : kSteps)
        if (s.to == position)
            return s.from;
    return 0;
}

const char *nameOf(int position)
{
    for (const Step &s : kSteps)
        if (s.to == position)
            return s.name;
    return "";
}

/* windows-1252 0x80-0x9F; unassigned bytes map to -1 (an error). */
const int kCp1252High[32] = {0x20AC, -1,     0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, -1,     0x017D, -1,
                             -1,     0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, -1,     0x017E, 0x0178};

int XMLCALL unknownEncoding(void *, const XML_Char *name, XML_Encoding *info)
{
    const bool cp1252 = strcasecmp(name, "windows-1252") == 0 || strcasecmp(name, "cp1252") == 0;
    const bool latin9 = strcasecmp(name, "ISO-8859-15") == 0 || strcasecmp(name, "latin-9") == 0;
    if (!cp1252 && !latin9)
        return XML_STATUS_ERROR;
    for (int i = 0; i < 256; i++)
        info->map[i] = i;
    if (cp1252)
        for (int i = 0; i < 32; i++)
            info->map[0x80 + i] = kCp1252High[i];
    if (latin9) {
        const int pairs[][2] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                                {0xB5, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};
        for (const auto &p : pairs)
            info->map[p[0]] = p[1];
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

ZQ_Time parseDate(const std::string &text)
{
    ZQ_Time t = {0, 0};
    ZQ_Time parsed = {0, 0};
    if (!text.empty() && text.size() < 256 &&
        ZQ_Time_Parse(static_cast<int>(text.size()), text.c_str(), &parsed) == 0)
        t = parsed;
    return t;
}

}  // namespace

ZQ_Email_RSSParser::ZQ_Email_RSSParser(const char *encoding, ItemHandler onItem)
    : parser_(XML_ParserCreate(encoding != nullptr && *encoding != 0 ? encoding : nullptr)),
      onItem_(std::move(onItem))
{
    if (parser_ == nullptr) {
        failed_ = true;
        error_ = "no memory for the XML parser";
        return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, Start, End);
    XML_SetCharacterDataHandler(parser_, Text);
    XML_SetUnknownEncodingHandler(parser_, unknownEncoding, nullptr);
}

ZQ_Email_RSSParser::~ZQ_Email_RSSParser()
{
    if (parser_ != nullptr)
        XML_ParserFree(parser_);
}

bool ZQ_Email_RSSParser::Feed(const char *bytes, size_t length)
{
    if (failed_)
        return false;
    /* Each call parses a token that the last one cut again: the bytes go
     * to expat in as few calls as its int length allows. */
    do {
        const int piece = length > INT32_MAX / 2 ? INT32_MAX / 2 : static_cast<int>(length);
        if (XML_Parse(parser_, bytes, piece, 0) != XML_STATUS_OK) {
            failed_ = true;
            error_ = XML_ErrorString(XML_GetErrorCode(parser_));
            errorLine_ = XML_GetCurrentLineNumber(parser_);
            errorColumn_ = XML_GetCurrentColumnNumber(parser_);
            return false;
        }
        bytes += piece;
        length -= static_cast<size_t>(piece);
    } while (length > 0);
    return true;
}

bool ZQ_Email_RSSParser::BodyEnd()
{
    if (failed_)
        return false;
    XML_SetReparseDeferralEnabled(parser_, XML_FALSE);
    return Feed("", 0);
}

std::string *ZQ_Email_RSSParser::TextOf(int position)
{
    switch (position) {
    case 3: return &channel_.title;
    case 4: return &channel_.link;
    case 5: return &channel_.description;
    case 6: case 7: return &scratch_;
    case 9: return &channel_.imageUrl;
    case 10: return &channel_.imageTitle;
    case 11: return &channel_.imageLink;
    case 13: return &item_.title;
    case 14: return &item_.link;
    case 15: return &item_.description;
    case 16: return &scratch_;
    case 17: return &item_.author;
    default: return nullptr;
    }
}

void ZQ_Email_RSSParser::Start(void *self, const char *name, const char **)
{
    auto *p = static_cast<ZQ_Email_RSSParser *>(self);
    for (const Step &s : kSteps) {
        if (s.from != p->current_ || strcmp(s.name, name) != 0)
            continue;
        p->current_ = s.to;
        if (s.to == 2) {
            p->channel_ = ZQ_Email_RSSChannel();
            p->channelUsed_ = 0;
        } else if (s.to == 12) {
            p->item_ = ZQ_Email_RSSItem();
            p->itemUsed_ = 0;
        }
        if (std::string *t = p->TextOf(s.to))
            t->clear(); /* a text element met again replaces the text */
        if (s.to == 13)
            p->item_.hasTitle = true;
        else if (s.to == 14)
            p->item_.hasLink = true;
        return;
    }
}

void ZQ_Email_RSSParser::Text(void *self, const char *text, int length)
{
    auto *p = static_cast<ZQ_Email_RSSParser *>(self);
    std::string *t = p->TextOf(p->current_);
    if (t == nullptr || length <= 0)
        return;
    size_t &used = p->current_ >= 13 ? p->itemUsed_ : p->channelUsed_;
    size_t n = static_cast<size_t>(length);
    if (used + n > kStoreBytes)
        n = kStoreBytes - used;
    /* Never cut inside a UTF-8 sequence. */
    while (n > 0 && n < static_cast<size_t>(length) && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    t->append(text, n);
    used += n;
}

void ZQ_Email_RSSParser::End(void *self, const char *name)
{
    auto *p = static_cast<ZQ_Email_RSSParser *>(self);
    const int at = p->current_;
    if (at == 0 || strcmp(nameOf(at), name) != 0)
        return;
    if (at == 6) {
        p->channel_.time = parseDate(p->scratch_);
    } else if (at == 7) {
        const long v = strtol(p->scratch_.c_str(), nullptr, 10);
        p->channel_.ttl = v > 0 ? static_cast<uint32_t>(v) : 0;
    } else if (at == 16) {
        p->item_.time = parseDate(p->scratch_);
    } else if (at == 12) {
        if (p->onItem_)
            p->onItem_(p->channel_, p->item_);
        p->item_ = ZQ_Email_RSSItem();
        p->itemUsed_ = 0;
    } else if (at == 2) {
        p->channel_ = ZQ_Email_RSSChannel();
        p->channelUsed_ = 0;
    }
    p->current_ = parentOf(at);
}
