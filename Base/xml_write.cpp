/* The XML writer: escaping and the layout of elements. */
#include <string.h>

#include "zq_xml.h"

namespace zq_xml {

namespace {

/* The length of the well-formed UTF-8 sequence of an XML character at p,
 * 0 when there is none. */
int Utf8Length(const unsigned char *p)
{
    unsigned char c = p[0];
    // The lead byte gives the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start overlong forms, and 0xF5 and up exceed the range; all give 0.
    int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len > 0;
    // Stops at the first byte that is no continuation. The terminating NUL is one, so a sequence
    // cut short is not read past its end.
    for (int i = 1; ok && i < len; i++)
        ok = (p[i] & 0xC0) == 0x80;
    /* No overlong forms, no surrogates, nothing above U+10FFFF. */
    if (ok && len == 3)
        ok = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
    if (ok && len == 4)
        ok = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
    /* U+FFFE and U+FFFF are not XML characters. */
    if (ok && len == 3 && c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
        ok = false;
    return ok ? len : 0;
}

} // namespace

void Escape(std::string &out, const char *text, unsigned flags)
{
    const unsigned char *p = (const unsigned char *)text;
    while (*p) {
        unsigned char c = *p;
        // Without kEscapeUtf8 these bytes reach the default case and are copied unchecked. With it
        // a bad byte becomes '?' and the next is examined afresh: C3 28 gives "?(".
        if (c >= 0x80 && (flags & kEscapeUtf8)) {
            int len = Utf8Length(p);
            if (len == 0) {
                out += '?';
                p++;
            } else {
                out.append((const char *)p, (size_t)len);
                p += len;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += (flags & kEscapeQuoteRefs) ? "&#x22;" : "&quot;"; break;
        case '\'': out += (flags & kEscapeQuoteRefs) ? "&#x27;" : "&apos;"; break;
        // A parser turns a raw CR into LF; only the reference brings it back as CR.
        case '\r':
            if (flags & kEscapeCr)
                out += "&#13;";
            else
                out += (char)c;
            break;
        case '\t':
        case '\n':
            // In an attribute value a parser reads a raw tab or LF as a space, which the
            // references avoid.
            if (flags & kEscapeTabLf)
                out += c == '\t' ? "&#9;" : "&#10;";
            else
                out += (char)c;
            break;
        // XML 1.0 allows no other control characters below 0x20, not even as references.
        default: out += c < 0x20 ? '?' : (char)c; break;
        }
        p++;
    }
}

Writer::Writer(const Style &style) : style_(style) {}

void Writer::Declaration()
{
    out_ += kDeclaration;
    out_ += style_.lineEnd;
}

void Writer::Indent(size_t depth)
{
    for (size_t i = 0; i < depth; i++)
        out_ += style_.indent;
}

/* Ends the current element's start tag, if still open. */
void Writer::CloseStart(bool children)
{
    if (open_.empty() || !open_.back().startOpen)
        return;
    open_.back().startOpen = false;
    out_ += '>';
    // The text mark tells End to put the end tag directly behind the text, because an indent there
    // would become part of the content.
    if (children)
        out_ += style_.lineEnd;
    else
        open_.back().text = true;
}

// With "\n" and two spaces as style, Begin a, Begin b, Text x, End, End gives <a>, then <b>x</b>
// indented by one step, then </a>, each on its own line.
void Writer::Begin(const char *name)
{
    CloseStart(true);
    Indent(open_.size());
    out_ += '<';
    out_ += name;
    open_.push_back({name, true, false});
}

// Belongs between Begin and the first Text, Children or nested Begin, while the start tag is still
// open.
void Writer::Attribute(const char *name, const char *value)
{
    out_ += ' ';
    out_ += name;
    out_ += '=';
    out_ += style_.quote;
    Escape(out_, value, style_.escape);
    out_ += style_.quote;
}

void Writer::Attribute(const char *name, long long value)
{
    Attribute(name, std::to_string(value).c_str());
}

// Closes the start tag early, so an element without children ends as a pair of tags and not as
// "/>".
void Writer::Children()
{
    CloseStart(true);
}

void Writer::Text(const char *text)
{
    CloseStart(false);
    Escape(out_, text, style_.escape);
}

void Writer::End()
{
    if (open_.empty())
        return;
    Open &e = open_.back();
    if (e.startOpen) {
        out_ += "/>";
    } else {
        if (!e.text)
            Indent(open_.size() - 1);
        out_ += "</";
        out_ += e.name;
        out_ += '>';
    }
    out_ += style_.lineEnd;
    open_.pop_back();
}

// The buffer is emptied even when the write fails, so the call cannot be repeated for the same
// text. Open elements stay open, which allows a long document to be written in parts.
bool Writer::Flush(FILE *f)
{
    bool ok = fwrite(out_.data(), 1, out_.size(), f) == out_.size();
    out_.clear();
    return ok;
}

} // namespace zq_xml
