/* XML files of the system: a writer that escapes text and lays out
 * elements, and a reader that runs expat over a file or over pieces of a
 * document and hands its handlers the elements, attributes and character
 * data.
 *
 * C++ only and not exported: the configuration store, the dictionary, the
 * prefix table and the alerts write and read their files with these, and
 * the engine's document formats can build on them.
 *
 * Escaping: '&', '<', '>', '"' and '\'' always become "&amp;", "&lt;",
 * "&gt;", "&quot;" and "&apos;"; a control character below 0x20 other than
 * tab, line feed and carriage return, which XML 1.0 cannot carry at all,
 * becomes '?'. The flags add:
 *   kEscapeCr     carriage return as "&#13;" (a reader would make it a line
 *                 feed);
 *   kEscapeTabLf  tab and line feed as "&#9;" and "&#10;" (a reader would
 *                 make them spaces inside an attribute value);
 *   kEscapeUtf8   a byte that does not begin a well-formed UTF-8 sequence
 *                 of an XML character (no overlong forms, no surrogates,
 *                 nothing above U+10FFFF, not U+FFFE or U+FFFF) becomes
 *                 '?'; otherwise bytes from 0x80 up are written as they
 *                 are;
 *   kEscapeQuoteRefs '"' and '\'' as the character references "&#x22;" and
 *                 "&#x27;" instead of "&quot;" and "&apos;".
 * Text is read up to its first NUL. */
#ifndef ZQ_XML_H
#define ZQ_XML_H

#include <stdio.h>

#include <string>
#include <vector>

#include "zq_defs.h"

struct XML_ParserStruct;

namespace zq_xml {

enum EscapeFlags : unsigned {
    kEscapeCr = 1u << 0,
    kEscapeTabLf = 1u << 1,
    kEscapeUtf8 = 1u << 2,
    kEscapeQuoteRefs = 1u << 3,
};

/* Appends text escaped by the flags. */
void Escape(std::string &out, const char *text, unsigned flags);

/* The declaration the system's own files start with. */
constexpr char kDeclaration[] = "<?xml version='1.0' encoding='UTF-8' ?>";

/* How a writer lays out its document. */
struct Style {
    char quote = '\'';          /* around attribute values */
    const char *indent = "   "; /* written once per enclosing element */
    const char *lineEnd = "\n";
    unsigned escape = 0;        /* EscapeFlags of attribute values and text */
};

/* Writes a document into a growing buffer, element by element. Every
 * element starts on a line of its own, indented by its depth (the root has
 * depth 0). An element holds either child elements or text:
 *   - without either it is closed as "<name .../>";
 *   - with text its end tag follows on the same line: "<name ...>text</name>";
 *   - with children its start and end tags stand on lines of their own.
 * Element and attribute names are written as given. The buffer is read
 * with Out or handed to a file with Flush, which empties it; the open
 * elements stay, so a long document can go out in pieces. */
class Writer {
public:
    explicit Writer(const Style &style = Style());

    /* kDeclaration and a line end. */
    void Declaration();
    /* Starts an element inside the current one (which is then one with
     * children). */
    void Begin(const char *name);
    /* An attribute of the element just begun. */
    void Attribute(const char *name, const char *value);
    void Attribute(const char *name, long long value);
    /* Ends the start tag of the current element as one with children, so
     * that its end tag stands on a line of its own even when no child
     * follows. */
    void Children();
    /* Appends escaped text to the current element. */
    void Text(const char *text);
    /* Ends the current element. */
    void End();
    /* Appends text as it stands (no escaping, no layout): a declaration of
     * another form, or bytes that a format wants in a start tag. */
    void Raw(const char *text) { out_ += text; }

    const std::string &Out() const { return out_; }
    /* Empties the buffer, as Flush does, for a caller that has taken Out. */
    void Clear() { out_.clear(); }
    /* Writes the buffer to the file and empties it; false when the file
     * took less than all of it. */
    bool Flush(FILE *f);

private:
    struct Open {
        std::string name;
        bool startOpen; /* "<name" written, its '>' not yet */
        bool text;      /* text follows the start tag */
    };
    void CloseStart(bool children);
    void Indent(size_t depth);

    Style style_;
    std::string out_;
    std::vector<Open> open_;
};

/* A failure of a reader. */
struct Error {
    int line = 0;     /* 1-based; 0 with column 0 when not at a place of the text */
    int column = 0;   /* 0-based, in bytes */
    int sysError = 0; /* errno of an open or read that failed */
    std::string text; /* what failed; empty when a handler stopped without a text */
};

/* Runs expat (no fixed encoding: the document's declaration decides) over
 * a document and calls the handlers of the derived class. After a
 * handler's Stop, or after malformed XML, no handler is called again and
 * every further Parse returns the same status. */
class Reader {
public:
    Reader();
    virtual ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    /* Parses the next piece of the document; `last` ends the document.
     * 0; 420032 ("Syntax error") for malformed XML, LastError giving
     * expat's text at its place; the status of a handler's Stop; 420001
     * when no parser can be made. */
    ZQ_RS Parse(const char *data, size_t len, bool last);
    /* Parses a file. With maxBytes 0 it is read and parsed in pieces of
     * kFilePiece bytes and the end of the file is a last, empty piece;
     * otherwise the whole file is read first (420003, "the file is too
     * large", for more than maxBytes bytes; nothing is parsed) and parsed
     * as one last piece. Besides the results of Parse: 420004 when the
     * file cannot be opened and 420020 when it cannot be read or is empty
     * ("the file is empty"), with the system's error text and line and
     * column 0. */
    ZQ_RS ParseFile(const char *file, size_t maxBytes = 0);
    static constexpr size_t kFilePiece = 2048;

    const Error &LastError() const { return error_; }
    /* The parser's place while a handler runs (1-based line, 0-based
     * column). */
    int Line() const;
    int Column() const;
    /* Elements open; in OnStart and OnEnd the element handled counts. */
    size_t Depth() const { return depth_; }

    /* The value of an attribute of a start handler's list, NULL when the
     * element lacks it. */
    static const char *Attribute(const char **atts, const char *name);

protected:
    /* Handlers; by default they do nothing. atts holds name, value, ...,
     * NULL; text comes in pieces, not NUL-terminated. */
    virtual void OnStart(const char *name, const char **atts);
    virtual void OnEnd(const char *name);
    virtual void OnText(const char *text, size_t len);
    /* Stops the parse from inside a handler (rs not 0): Parse returns rs.
     * With a text, LastError holds it at the parser's place. */
    void Stop(ZQ_RS rs, const char *text = nullptr);

private:
    friend struct ReaderEvents; /* expat's handlers, which call ours */
    ZQ_RS ParsePieces(int fd);
    ZQ_RS ParseWhole(int fd, size_t maxBytes);
    void Fail(int line, int column, int sysError, const char *text);

    struct XML_ParserStruct *parser_ = nullptr;
    size_t depth_ = 0;
    ZQ_RS stopped_ = 0; /* the status every later Parse returns */
    Error error_;
};

} // namespace zq_xml

#endif
