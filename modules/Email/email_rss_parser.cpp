/* The feed reader over expat. */
#include "email_rss_parser.h"

#include <errno.h>
#include <expat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zq_text.h"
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

/* The encodings expat reads itself. UTF-8 is converted too, so that an
 * invalid byte becomes U+FFFD rather than an error that ends the feed. */
bool expatReads(const char *name)
{
    for (const char *n : {"UTF-16", "UTF-16BE", "UTF-16LE", "ISO-8859-1", "US-ASCII"})
        if (strcasecmp(name, n) == 0)
            return true;
    return false;
}

/* Windows-1252's characters of the bytes 0x80-0x9F; the other bytes are
 * the characters of their value, as in ISO-8859-1, and so are the five
 * bytes windows-1252 leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D), as
 * the WHATWG Encoding standard's index of windows-1252 maps them. */
const uint16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, /* 80 */
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, /* 88 */
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, /* 90 */
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, /* 98 */
};

bool isUtf8(const char *name)
{
    return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The value of the encoding pseudo-attribute of an XML declaration. */
std::string declaredEncoding(const std::string &declaration)
{
    size_t at = declaration.find("encoding");
    if (at == std::string::npos)
        return std::string();
    at += 8;
    while (at < declaration.size() && blank(declaration[at]))
        at++;
    if (at >= declaration.size() || declaration[at] != '=')
        return std::string();
    at++;
    while (at < declaration.size() && blank(declaration[at]))
        at++;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\''))
        return std::string();
    const size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string::npos || end - at - 1 > 64)
        return std::string();
    return declaration.substr(at + 1, end - at - 1);
}

/* Bytes held at most while the XML declaration is awaited. */
constexpr size_t kDeclarationMax = 1024;
/* Bytes of a multibyte sequence at most (longer: undecodable). */
constexpr size_t kSequenceMax = 8;

/* The UTF-8 sequence at p (n bytes left): its length when it is a
 * well-formed character; 0 when a well-formed start is cut by the end of
 * the bytes; -k when it is ill-formed, k being the bytes one U+FFFD takes
 * (the longest start of a well-formed sequence there, at least one byte),
 * as Unicode recommends and Python's decode with "replace" does: the old
 * 5- and 6-byte forms, lead bytes C0, C1 and F5 to FF, surrogates,
 * overlong forms and characters beyond U+10FFFF never pass. */
int utf8Sequence(const unsigned char *p, size_t n)
{
    const unsigned c = p[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    unsigned low = 0x80, high = 0xBF; /* of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    for (int i = 1; i < length; i++) {
        if (static_cast<size_t>(i) >= n)
            return 0;
        const unsigned b = p[i];
        if (b < (i == 1 ? low : 0x80u) || b > (i == 1 ? high : 0xBFu))
            return -i;
    }
    return length;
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

ZQ_Email_RSSParser::ZQ_Email_RSSParser(const char *encoding, ItemHandler onItem) : onItem_(std::move(onItem))
{
    const bool given = encoding != nullptr && *encoding != 0;
    if (given && !expatReads(encoding))
        toUtf8_ = zq_iconv_open("UTF-8", encoding);
    utf8_ = toUtf8_ != nullptr && isUtf8(encoding);
    /* An encoding nobody reads is left to expat, which reports it. */
    parser_ = XML_ParserCreate(toUtf8_ != nullptr ? "UTF-8" : given ? encoding : nullptr);
    encodingKnown_ = given;
    if (parser_ == nullptr) {
        failed_ = true;
        error_ = "no memory for the XML parser";
        return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, Start, End);
    XML_SetCharacterDataHandler(parser_, Text);
}

ZQ_Email_RSSParser::~ZQ_Email_RSSParser()
{
    if (parser_ != nullptr)
        XML_ParserFree(parser_);
    zq_iconv_close(toUtf8_);
}

void ZQ_Email_RSSParser::ConvertFrom(const char *encoding)
{
    toUtf8_ = zq_iconv_open("UTF-8", encoding);
    utf8_ = toUtf8_ != nullptr && isUtf8(encoding);
    if (toUtf8_ != nullptr)
        XML_SetEncoding(parser_, "UTF-8");
}

bool ZQ_Email_RSSParser::EncodingKnown()
{
    /* The first four bytes tell UTF-32 and UTF-16 from the rest (XML 1.0
     * appendix F): fewer are held while they may still begin one of them. */
    if (head_.size() < 4) {
        static const std::string kStarts[] = {{"\0\0\xFE\xFF", 4}, {"\xFF\xFE\0\0", 4}, {"\0\0\0<", 4},
                                              {"<\0\0\0", 4},         {"\xFE\xFF", 2},         {"\0<", 2}};
        for (const std::string &start : kStarts)
            if (start.compare(0, head_.size(), head_) == 0)
                return false;
    }
    int b[4];
    for (size_t i = 0; i < 4; i++)
        b[i] = i < head_.size() ? static_cast<unsigned char>(head_[i]) : -1;
    /* UTF-32 by its byte order mark (which becomes UTF-8's, as expat
     * reads it) or by its "<". */
    if (b[0] == 0 && b[1] == 0 && ((b[2] == 0xFE && b[3] == 0xFF) || (b[2] == 0 && b[3] == '<'))) {
        ConvertFrom("UTF-32BE");
        return true;
    }
    if (((b[0] == 0xFF && b[1] == 0xFE) || b[0] == '<') && b[2] == 0 && b[3] == 0 && (b[0] != '<' || b[1] == 0)) {
        ConvertFrom("UTF-32LE");
        return true;
    }
    if ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE) || b[0] == 0 || b[1] == 0)
        return true; /* UTF-16, which expat reads */
    static const char kOpen[] = "<?xml";
    const size_t n = head_.size() < 5 ? head_.size() : 5;
    if (head_.compare(0, n, kOpen, n) != 0) {
        ConvertFrom("UTF-8"); /* no XML declaration (a byte order mark of UTF-8, perhaps) */
        return true;
    }
    const size_t end = head_.find("?>");
    if (end == std::string::npos && head_.size() < kDeclarationMax)
        return false;
    const std::string name = end == std::string::npos ? std::string() : declaredEncoding(head_.substr(0, end));
    /* Labelled ISO-8859-1 or US-ASCII (by any of their names): read as
     * windows-1252, as browsers read it, by kWindows1252 (left to expat as
     * declared only when it has no memory to take another encoding). */
    if (ZQ_Charset_ReadAsWindows1252(name.c_str()) && XML_SetEncoding(parser_, "UTF-8") == XML_STATUS_OK) {
        windows1252_ = true;
        return true;
    }
    if (!expatReads(name.c_str()))
        ConvertFrom(name.empty() ? "UTF-8" : name.c_str());
    return true;
}

bool ZQ_Email_RSSParser::Feed(const char *bytes, size_t length)
{
    if (failed_)
        return false;
    if (!encodingKnown_) {
        head_.append(bytes, length);
        if (!EncodingKnown())
            return true;
        encodingKnown_ = true;
        std::string held;
        held.swap(head_);
        return toUtf8_ != nullptr || windows1252_ ? Convert(held.data(), held.size()) : Parse(held.data(), held.size());
    }
    return toUtf8_ != nullptr || windows1252_ ? Convert(bytes, length) : Parse(bytes, length);
}

bool ZQ_Email_RSSParser::Convert(const char *bytes, size_t length)
{
    if (windows1252_) {
        /* A character of one byte, of up to three in UTF-8: nothing is
         * held for the next feed. */
        std::string out(length * 3, '\0');
        char *to = &out[0];
        for (size_t i = 0; i < length; i++) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            if (b < 0x80) {
                *to++ = static_cast<char>(b);
                continue;
            }
            const unsigned c = b >= 0xA0 ? b : kWindows1252[b - 0x80];
            if (c < 0x800) {
                *to++ = static_cast<char>(0xC0 | c >> 6);
            } else {
                *to++ = static_cast<char>(0xE0 | c >> 12);
                *to++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            }
            *to++ = static_cast<char>(0x80 | (c & 0x3F));
        }
        return Parse(out.data(), static_cast<size_t>(to - out.data()));
    }
    std::string in;
    in.reserve(cut_.size() + length);
    in.append(cut_).append(bytes, length);
    cut_.clear();
    if (utf8_) {
        /* UTF-8 is checked here: the converter takes forms that are no
         * UTF-8 (5 and 6 bytes, beyond U+10FFFF), which expat refuses. */
        std::string out;
        out.reserve(in.size() + 16);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(in.data());
        size_t i = 0;
        while (i < in.size()) {
            size_t run = i;
            while (run < in.size() && p[run] < 0x80)
                run++;
            out.append(in, i, run - i);
            i = run;
            if (i == in.size())
                break;
            const int k = utf8Sequence(p + i, in.size() - i);
            if (k == 0) {
                cut_.assign(in, i, std::string::npos); /* completed by the next feed */
                break;
            }
            if (k > 0)
                out.append(in, i, static_cast<size_t>(k));
            else
                out += "\xEF\xBF\xBD";
            i += static_cast<size_t>(k > 0 ? k : -k);
        }
        return Parse(out.data(), out.size());
    }
    std::string out(in.size() * 4 + 16, '\0');
    const char *from = in.data();
    size_t fromLeft = in.size();
    char *to = &out[0];
    size_t toLeft = out.size();
    while (fromLeft > 0) {
        if (zq_iconv(toUtf8_, &from, &fromLeft, &to, &toLeft) != ZQ_ICONV_ERROR)
            break;
        if (errno == EINVAL && fromLeft < kSequenceMax) {
            cut_.assign(from, fromLeft); /* completed by the next feed */
            break;
        }
        if (errno == E2BIG) {
            const size_t done = static_cast<size_t>(to - out.data());
            out.resize(out.size() * 2);
            to = &out[done];
            toLeft = out.size() - done;
            continue;
        }
        /* An undecodable byte: U+FFFD in its place. */
        if (toLeft < 3) {
            const size_t done = static_cast<size_t>(to - out.data());
            out.resize(out.size() + 16);
            to = &out[done];
            toLeft = out.size() - done;
        }
        memcpy(to, "\xEF\xBF\xBD", 3);
        to += 3;
        toLeft -= 3;
        from++;
        fromLeft--;
    }
    return Parse(out.data(), static_cast<size_t>(to - out.data()));
}

bool ZQ_Email_RSSParser::Parse(const char *bytes, size_t length)
{
    /* Each call parses a token that the last one cut again: the bytes go
     * to expat in as few calls as its int length allows (a call with no
     * bytes still parses what the parser held back). */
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
    if (!encodingKnown_) {
        /* A document shorter than its declaration could say: as it is. */
        encodingKnown_ = true;
        std::string held;
        held.swap(head_);
        if (!Parse(held.data(), held.size()))
            return false;
    }
    if (!cut_.empty()) {
        /* a sequence the body's end cut: undecodable */
        cut_.clear();
        if (!Parse("\xEF\xBF\xBD", 3))
            return false;
    }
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
        } else if (s.to == 12) {
            p->item_ = ZQ_Email_RSSItem();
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
    /* Each text has a store of its own: a long title never leaves the
     * link (the item's id) empty. */
    const size_t used = t->size();
    size_t n = static_cast<size_t>(length);
    if (used + n > kStoreBytes)
        n = kStoreBytes - used;
    /* Never cut inside a UTF-8 sequence. */
    while (n > 0 && n < static_cast<size_t>(length) && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    t->append(text, n);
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
    } else if (at == 14) {
        std::string &link = p->item_.link;
        const size_t first = link.find_first_not_of(" \t\r\n");
        link = first == std::string::npos ? std::string()
                                          : link.substr(first, link.find_last_not_of(" \t\r\n") - first + 1);
    } else if (at == 12) {
        if (p->onItem_)
            p->onItem_(p->channel_, p->item_);
        p->item_ = ZQ_Email_RSSItem();
    } else if (at == 2) {
        p->channel_ = ZQ_Email_RSSChannel();
    }
    p->current_ = parentOf(at);
}
