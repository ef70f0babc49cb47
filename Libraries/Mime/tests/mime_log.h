/* Test helper: records the parser's callbacks as a log of text lines and
 * feeds messages whole or in pieces. */
#ifndef MIME_LOG_H
#define MIME_LOG_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zq_mime.h"
#include "zq_status.h"

namespace mimetest {

/* The bytes of a file (empty when it cannot be read). */
inline std::string ReadFile(const std::string &path)
{
    // Binary mode keeps CR LF pairs as they stand in the file, on platforms whose text mode would
    // change them, so the parser gets the exact line ends.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Which callbacks a recorder installs. */
enum : unsigned {
    // One bit per callback, so a test can combine them with "|". kAll is the sum 1 + 2 + 4 + ... +
    // 64 = 127 and has to grow with a new bit.
    kParts = 1,
    kHeaders = 2,
    kAddresses = 4,
    kDates = 8,
    kSummary = 16,
    kBody = 32,
    kLines = 64,
    kAll = 127,
};

// Turns NUL-terminated UTF-16 into UTF-8 for the log; a null pointer gives an empty string.
// Looking at s[1] stays in bounds, since at the last unit it reads the terminator.
inline std::string Utf8(const ZQ_WCHAR *s)
{
    std::string out;
    for (; s && *s; ++s) {
        unsigned c = *s;
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            // Each half of the pair carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600, written as F0 9F 98 80. The extra ++s steps over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00u);
            ++s;
            out += (char)(0xF0 | c >> 18);
            out += (char)(0x80 | (c >> 12 & 0x3F));
            out += (char)(0x80 | (c >> 6 & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | c >> 12);
            out += (char)(0x80 | (c >> 6 & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Holds the log and owns the parser. The parser keeps this object's address as its user tag, so a
// Recorder must stay where it is from Create until its destruction.
struct Recorder {
    std::vector<std::string> log;
    ZQ_Mime_Parser *parser = nullptr;

    /* Body and line bytes arrive in pieces that depend on the chunking:
     * consecutive pieces are joined into one entry. */
    void Add(const std::string &kind, const std::string &text)
    {
        // Only "body" and "binary" entries grow: "ab" and then "cd" become "body abcd", whatever
        // the chunk size. Any entry in between starts a new one, and each "line" call keeps its
        // own entry. The blank in the compared prefix makes the whole kind match.
        if ((kind == "body" || kind == "binary") && !log.empty() &&
            log.back().compare(0, kind.size() + 1, kind + " ") == 0) {
            log.back() += text;
            return;
        }
        log.push_back(kind + " " + text);
    }

    static Recorder *Of(void *tag) { return static_cast<Recorder *>(tag); }

    static void Start(void *tag, const char *label) { Of(tag)->Add("start", label); }
    static void End(void *tag, const char *label) { Of(tag)->Add("end", label); }
    static void Header(void *tag, const char *name, const char *value, const char *const *params)
    {
        std::string s = std::string(name) + "=" + value;
        // Names and values alternate up to a null name, giving for example
        // "content-type=text/plain;charset=utf-8".
        for (; params[0]; params += 2)
            s += std::string(";") + params[0] + "=" + params[1];
        Of(tag)->Add("header", s);
    }
    static void Address(void *tag, const char *name, const char *const *list)
    {
        std::string s = name;
        for (; list[0]; list += 2)
            s += std::string(" [") + list[0] + "|" + list[1] + "]";
        Of(tag)->Add("address", s);
    }
    static void Date(void *tag, const char *name, const ZQ_Time *t)
    {
        Of(tag)->Add("date", std::string(name) + " " + std::to_string(t->secs));
    }
    static void Summary(void *tag, const char *label, const char *type, const char *charset,
                        const char *disposition, const char *id, const ZQ_WCHAR *subject,
                        const char *fileName)
    {
        Of(tag)->Add("summary", std::string(label) + " type=" + type + " charset=" + charset +
                                    " disp=" + disposition + " id=" + id +
                                    " subject=" + Utf8(subject) + " file=" + fileName);
    }
    static void Body(void *tag, uint32_t len, const char *bytes)
    {
        // Built from the length, so NUL bytes in a body reach the log and no terminator is needed.
        Of(tag)->Add("body", std::string(bytes, len));
    }
    static void Line(void *tag, uint32_t len, const char *line)
    {
        Of(tag)->Add("line", std::string(line, len));
    }

    ZQ_RS Create(unsigned what, const char *charset = nullptr, bool email = false)
    {
        ZQ_RS rs = ZQ_Mime_ParserCreate(&parser, charset, email ? TRUE : FALSE);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_Mime_UserDataSet(parser, this);
        if (what & kParts)
            ZQ_Mime_PartHandlerSet(parser, Start, End);
        if (what & kHeaders)
            ZQ_Mime_HeaderHandlerSet(parser, Header);
        // The choice of handlers also changes the route of a field: without this one, "from" or
        // "to" is decoded as a whole and goes to the header callback. The same holds for "date"
        // without the date handler.
        if (what & kAddresses)
            ZQ_Mime_AddressHandlerSet(parser, Address);
        if (what & kDates)
            ZQ_Mime_DateHandlerSet(parser, Date);
        if (what & kSummary)
            ZQ_Mime_SummaryHandlerSet(parser, Summary);
        if (what & kBody)
            ZQ_Mime_BodyHandlerSet(parser, Body);
        if (what & kLines)
            ZQ_Mime_LineHandlerSet(parser, Line);
        return ZQ_RSNoError;
    }

    ~Recorder()
    {
        if (parser)
            ZQ_Mime_ParserDestroy(parser);
    }
};

/* The outcome of feeding one message. */
struct Outcome {
    ZQ_RS rs = 0;
    std::vector<std::string> log;
};

/* Feeds `msg` in chunks of `step` bytes (0: all at once), the last chunk
 * final (an empty final chunk after pieces); stops at the first status that
 * is neither 0 nor "Incomplete", or at 0 before the end. */
inline Outcome Feed(const std::string &msg, size_t step, unsigned what,
                    const char *charset = nullptr, bool email = false)
{
    Recorder r;
    Outcome o;
    o.rs = r.Create(what, charset, email);
    if (o.rs != ZQ_RSNoError)
        return o;
    uint32_t used = 0;
    if (step == 0) {
        o.rs = ZQ_Mime_Parse(r.parser, (uint32_t)msg.size(), msg.data(), TRUE, &used);
    } else {
        // Starting as incomplete lets the loop run, and takes an empty message straight to the
        // final call.
        o.rs = ZQ_RSIncomplete;
        for (size_t pos = 0; pos < msg.size() && o.rs == ZQ_RSIncomplete; pos += step) {
            // The last piece may be shorter: 10 bytes in steps of 4 go in as 4, 4 and 2.
            size_t n = msg.size() - pos < step ? msg.size() - pos : step;
            o.rs = ZQ_Mime_Parse(r.parser, (uint32_t)n, msg.data() + pos, FALSE, &used);
        }
        // Skipped when the parser has already finished or failed, so that its status is the one
        // returned.
        if (o.rs == ZQ_RSIncomplete)
            o.rs = ZQ_Mime_Parse(r.parser, 0, nullptr, TRUE, &used);
    }
    o.log = r.log;
    return o;
}

} // namespace mimetest

#endif
