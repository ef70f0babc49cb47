/* libFuzzer target: the XML reader and writer over arbitrary input.
 *
 * The first byte chooses where the document is cut into two pieces; the
 * rest is the document. Read in one piece and in two, the reader must end
 * with the same status, and a document that reads well must give the same
 * elements, attributes and text and end at depth 0. (What expat hands out
 * before an error, and which error it names where, can depend on where the
 * input was cut.) Everything it
 * saw is then written again (attribute values and text escaped so that
 * they read back unchanged) and must read back to the same events. */
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zq_status.h"
#include "zq_xml.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

/* An element as read: its name, attributes and (when it has no children)
 * its text. */
struct Element {
    std::string name;
    std::vector<std::string> atts;
    std::string text;
    std::vector<size_t> children;
};

struct Recorder : zq_xml::Reader {
    std::vector<std::string> events;
    std::vector<Element> elements; /* in document order */
    std::vector<size_t> open;
    std::string text;

    void OnStart(const char *name, const char **atts) override
    {
        Check(Depth() == open.size() + 1);
        events.push_back("<" + std::string(name));
        Element e{name, {}, {}, {}};
        for (; atts[0]; atts += 2) {
            events.push_back(std::string(atts[0]) + "=" + atts[1]);
            e.atts.push_back(atts[0]);
            e.atts.push_back(atts[1]);
        }
        if (!open.empty())
            elements[open.back()].children.push_back(elements.size());
        open.push_back(elements.size());
        elements.push_back(e);
    }
    void OnEnd(const char *name) override
    {
        Check(Depth() == open.size());
        events.push_back(">" + std::string(name));
        open.pop_back();
    }
    void OnText(const char *s, size_t len) override
    {
        events.push_back("text");
        events.back().append(s, len);
        if (!open.empty())
            elements[open.back()].text.append(s, len);
    }
};

/* The events with the pieces of character data joined. */
std::vector<std::string> Joined(const std::vector<std::string> &events)
{
    std::vector<std::string> out;
    for (const std::string &e : events) {
        if (e.compare(0, 4, "text") == 0 && !out.empty() && out.back().compare(0, 4, "text") == 0)
            out.back() += e.substr(4);
        else
            out.push_back(e);
    }
    return out;
}

/* expat takes the feminine and masculine ordinals and the micro sign
 * (U+00AA, U+00BA, U+00B5) as letters of a name in an ISO-8859-1 document
 * but not in UTF-8, which the writer writes: such a name does not read
 * back. */
bool LatinOnlyName(const std::string &name)
{
    return name.find("\xC2\xAA") != std::string::npos || name.find("\xC2\xBA") != std::string::npos ||
           name.find("\xC2\xB5") != std::string::npos;
}

void Write(zq_xml::Writer &w, const std::vector<Element> &elements, size_t i)
{
    const Element &e = elements[i];
    w.Begin(e.name.c_str());
    for (size_t a = 0; a + 1 < e.atts.size(); a += 2)
        w.Attribute(e.atts[a].c_str(), e.atts[a + 1].c_str());
    if (e.children.empty() && !e.text.empty())
        w.Text(e.text.c_str());
    for (size_t c : e.children)
        Write(w, elements, c);
    w.End();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *doc = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    size_t cut = len == 0 ? 0 : data[0] % (len + 1);

    Recorder whole;
    ZQ_RS rsWhole = whole.Parse(doc, len, true);
    Recorder pieces;
    ZQ_RS rsPieces = pieces.Parse(doc, cut, false);
    if (rsPieces == ZQ_RSNoError)
        rsPieces = pieces.Parse(doc + cut, len - cut, true);
    Check(rsWhole == rsPieces);
    if (rsWhole != ZQ_RSNoError) {
        Check(rsWhole == ZQ_RSSyntaxError && !whole.LastError().text.empty() && whole.LastError().line >= 1);
        return 0;
    }
    Check(Joined(whole.events) == Joined(pieces.events));
    Check(whole.Depth() == 0 && pieces.Depth() == 0);

    /* Written again, with text only where an element has no children (the
     * writer's elements hold one or the other), and read back. Names,
     * values and text came from the parser, so they hold no NUL. */
    bool text = true;
    for (const Element &e : whole.elements) {
        text = text && e.text.find('\0') == std::string::npos && !LatinOnlyName(e.name);
        for (size_t a = 0; a < e.atts.size(); a++)
            text = text && e.atts[a].find('\0') == std::string::npos && (a % 2 == 1 || !LatinOnlyName(e.atts[a]));
    }
    if (!text || whole.elements.empty())
        return 0;
    zq_xml::Writer w(zq_xml::Style{'"', " ", "\n",
                                   zq_xml::kEscapeCr | zq_xml::kEscapeTabLf | zq_xml::kEscapeUtf8});
    w.Declaration();
    Write(w, whole.elements, 0);
    Recorder again;
    Check(again.Parse(w.Out().data(), w.Out().size(), true) == ZQ_RSNoError);
    Check(again.elements.size() == whole.elements.size());
    for (size_t i = 0; i < whole.elements.size(); i++) {
        const Element &a = whole.elements[i], &b = again.elements[i];
        Check(a.name == b.name && a.atts == b.atts && a.children == b.children);
        if (a.children.empty()) {
            /* Control characters that XML cannot carry never reach us from
             * the parser, so the text reads back as it was. */
            Check(a.text == b.text);
        }
    }
    return 0;
}
