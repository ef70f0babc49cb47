/* WBXML encoder: the document-type registry and the two expat passes. */
#include "zq_wbxml.h"
#include "zq_wsp.h"
#include "wap_entities.h"

#include <expat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

/* Longest string table (the header writes its length). */
const size_t kTableMax = 255;
/* Folded text collects in pieces of this many characters. */
const size_t kTextPiece = 256;

// One coded start of an attribute: the code stands for the name together with a value beginning
// with prefix, and encoder, if set, handles what follows the prefix. An attribute may have several
// rows.
struct AttributeRow {
    std::string prefix;
    uint8_t code;
    ZQ_WBXML_ValueEncoder encoder;
};

// One registered document type. Load fills it and replaces null encoders by the defaults, so
// encoding calls contentEnc and valueEnc without a check.
struct Dtd {
    std::string name, id, contentType;
    bool strict = true;
    uint8_t version = 0;
    uint32_t code = 0;
    ZQ_WBXML_TextEncoder contentEnc = nullptr;
    ZQ_WBXML_ValueEncoder valueEnc = nullptr;
    std::map<std::string, uint8_t> elements;
    std::map<std::string, std::vector<AttributeRow>> attributes;
};

// State of one open element. The tag's place is kept as an index, since the output vector may move
// its storage while growing.
struct Frame {
    size_t start = 0;      /* the tag octet in the output */
    bool content = false;  /* the tag got its content bit */
    bool hasWhite = false; /* the collected text ends in a space */
    std::string norm;      /* folded text not yet encoded */
};

// A no-break space is not white here, so &nbsp; survives the folding in CharData.
bool IsWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// Types are keyed by root element name and public identifier. The codec owns them, and with them
// the content type strings that Encode hands out.
struct ZQ_WBXML_Codec {
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Dtd>> dtds;
};

// Lives for one Encode call and is shared by both passes. The table built by the first pass and
// the first error in rs are kept between them; RunPass resets the per-document fields.
struct ZQ_WBXML_EncodeState {
    ZQ_WBXML_Codec *codec = nullptr;
    const Dtd *dtd = nullptr;
    XML_Parser parser = nullptr;
    // The first pass only collects names, because the header carries the complete string table
    // ahead of the body that refers to it.
    bool tableScan = true;
    // Names, each ended by a zero octet. A reference is an octet offset: in "foo\0bar\0", bar is
    // 4.
    std::string table;
    std::vector<unsigned char> out;
    uint32_t outMax = 0;
    bool literal = false; /* an inline string is open */
    std::vector<Frame> stack;
    ZQ_RS rs = ZQ_RSNoError;
    ZQ_ParseErrorFunc error = nullptr;
    void *errorTag = nullptr;
    const char *source = nullptr;
    uint32_t sourceLen = 0;
    std::set<std::string> entities; /* declared general entities */
    const char *attribute = "";     /* whose value is being coded */
};

namespace {

char errorText[256];

ZQ_RS Fail(ZQ_WBXML_EncodeState *s, ZQ_RS rs)
{
    // The first error wins. Expat may still deliver some callbacks after a stop, which is why the
    // element, text and doctype handlers test rs on entry.
    if (s->rs == ZQ_RSNoError)
        s->rs = rs;
    XML_StopParser(s->parser, XML_FALSE);
    return rs;
}

// Hands the folded text to the content encoder, which tells through used how much it took. When
// final is false the untaken tail waits in norm for more text; when it is true nothing may be left
// over.
ZQ_RS FlushText(ZQ_WBXML_EncodeState *s, Frame &f, bool final)
{
    if (f.norm.empty())
        return ZQ_RSNoError;
    // Drops a lone space, such as the line break and indentation between two tags.
    if (final && f.norm == " ") {
        f.norm.clear();
        return ZQ_RSNoError;
    }
    // The tag octet was written before it was known whether the element has content, so the bit is
    // added afterwards. In the first pass the output is empty and there is no octet to change.
    if (!f.content) {
        f.content = true;
        if (!s->tableScan)
            s->out[f.start] |= ZQ_WBXML_TAG_CONTENT;
    }
    uint32_t used = 0;
    ZQ_RS rs = s->dtd->contentEnc(s, (uint32_t)f.norm.size(), f.norm.data(), final ? 1 : 0, &used);
    if (rs != ZQ_RSNoError)
        return rs;
    f.norm.erase(0, used);
    if (final && !f.norm.empty())
        return ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "invalid variable syntax");
    return ZQ_RSNoError;
}

/* Pending text of the enclosing element before a child starts or the
 * element ends, and the inline string it left open. */
ZQ_RS CloseText(ZQ_WBXML_EncodeState *s, Frame &f)
{
    ZQ_RS rs = FlushText(s, f, true);
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncInlineClose(s) : rs;
}

void XMLCALL EntityDecl(void *tag, const XML_Char *name, int isParameter, const XML_Char *, int,
                        const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *)
{
    // The parser for the built-in subset inherits this handler, so nbsp and shy enter the set
    // along with the document's own entities.
    zq_wap::EntityDeclared(static_cast<ZQ_WBXML_EncodeState *>(tag)->entities, name, isParameter);
}

/* A reference in text to an entity nobody declared. */
void XMLCALL SkippedEntity(void *tag, const XML_Char *name, int isParameter)
{
    ZQ_WBXML_EncodeState *s = static_cast<ZQ_WBXML_EncodeState *>(tag);
    // With a foreign DTD in use expat may skip an undeclared reference instead of failing, so the
    // error is raised here.
    if (!isParameter && s->rs == ZQ_RSNoError)
        ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "unknown entity '&%s;'", name);
}

// Codes one attribute: the row with the longest fitting prefix supplies the code and the rest of
// the value follows. A name without rows is an error in a strict type, and otherwise goes out as a
// literal with a string table reference.
ZQ_RS Attribute(ZQ_WBXML_EncodeState *s, const char *name, const char *value)
{
    const Dtd *dtd = s->dtd;
    // Lets a value encoder ask through ZQ_WBXML_AttributeName which attribute it is working on.
    s->attribute = name;
    uint32_t valueLen = (uint32_t)strlen(value);
    auto it = dtd->attributes.find(name);
    ZQ_RS rs;
    if (it == dtd->attributes.end()) {
        if (dtd->strict)
            return ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "unknown attribute '%s'", name);
        unsigned char literal = ZQ_WBXML_LITERAL;
        rs = ZQ_WBXML_EncBytes(s, 1, &literal);
        if (rs == ZQ_RSNoError)
            rs = ZQ_WBXML_EncTableRef(s, (uint32_t)strlen(name), name);
        if (rs == ZQ_RSNoError)
            rs = dtd->valueEnc(s, valueLen, value);
    } else {
        const AttributeRow *best = nullptr;
        for (const AttributeRow &row : it->second) {
            if (row.prefix.size() <= valueLen &&
                memcmp(row.prefix.data(), value, row.prefix.size()) == 0 &&
                (!best || row.prefix.size() > best->prefix.size()))
                best = &row;
        }
        // Reached when no prefix fits; a row with an empty prefix would accept any value.
        if (!best)
            return ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "invalid attribute value");
        rs = ZQ_WBXML_EncBytes(s, 1, &best->code);
        const char *rest = value + best->prefix.size();
        uint32_t restLen = valueLen - (uint32_t)best->prefix.size();
        if (rs == ZQ_RSNoError && best->encoder) {
            rs = best->encoder(s, restLen, rest);
            // Adds a general message unless the encoder has already reported its own. An overflow
            // is passed on as it is, for Fail to record.
            if (rs != ZQ_RSNoError && rs != ZQ_RSBufferOverflow && s->rs == ZQ_RSNoError)
                return ZQ_WBXML_ErrorReport(s, rs, "error processing attribute value");
        } else if (rs == ZQ_RSNoError && restLen) {
            rs = dtd->valueEnc(s, restLen, rest);
        }
    }
    s->attribute = "";
    // An encoder may leave its inline string open; without the closing zero the next attribute
    // code would be read as text.
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncInlineClose(s) : rs;
}

void XMLCALL DocTypeStart(void *tag, const XML_Char *name, const XML_Char *, const XML_Char *pubid,
                          int)
{
    ZQ_WBXML_EncodeState *s = static_cast<ZQ_WBXML_EncodeState *>(tag);
    if (s->rs != ZQ_RSNoError)
        return;
    // A missing public identifier is looked up as an empty string, the same key Load makes from a
    // null dtdId.
    auto it = s->codec->dtds.find({name, pubid ? pubid : ""});
    if (it == s->codec->dtds.end()) {
        ZQ_WBXML_ErrorReport(s, ZQ_RSInvalidDocumentType, "document %s type '%s' unknown", name,
                             pubid ? pubid : "");
        return;
    }
    s->dtd = it->second.get();
    // The table is still incomplete in the first pass, so the header waits for the second.
    if (s->tableScan)
        return;
    ZQ_RS rs = ZQ_WBXML_EncBytes(s, 1, &s->dtd->version);
    if (rs == ZQ_RSNoError)
        rs = ZQ_WBXML_EncUInt32(s, s->dtd->code);
    if (rs == ZQ_RSNoError)
        rs = ZQ_WBXML_EncUInt32(s, ZQ_WBXML_CHARSET_UTF8);
    // The length counts the zero octet after each name. An empty table gives a length of 0 and no
    // further octets.
    if (rs == ZQ_RSNoError)
        rs = ZQ_WBXML_EncUInt32(s, (uint32_t)s->table.size());
    if (rs == ZQ_RSNoError)
        rs = ZQ_WBXML_EncBytes(s, (uint32_t)s->table.size(), s->table.data());
    if (rs != ZQ_RSNoError)
        Fail(s, rs);
}

void XMLCALL ElemStart(void *tag, const XML_Char *name, const XML_Char **atts)
{
    ZQ_WBXML_EncodeState *s = static_cast<ZQ_WBXML_EncodeState *>(tag);
    if (s->rs != ZQ_RSNoError)
        return;
    // Without a DOCTYPE, DocTypeStart is not called even though a foreign DTD is in use, so the
    // root element arrives here with no type set.
    if (!s->dtd) {
        ZQ_WBXML_ErrorReport(s, ZQ_RSInvalidDocumentType, "document %s type '%s' unknown", name,
                             "");
        return;
    }
    ZQ_RS rs = ZQ_RSNoError;
    if (!s->stack.empty()) {
        Frame &parent = s->stack.back();
        // White space after the child starts afresh: in "a <b>x</b> c" the spaces on both sides of
        // the child are kept.
        parent.hasWhite = false;
        // The parent's text has to be written and its inline string ended before the child's tag
        // octet.
        rs = CloseText(s, parent);
        // A child is content in itself, even when no text came before it.
        if (rs == ZQ_RSNoError && !parent.content) {
            parent.content = true;
            if (!s->tableScan)
                s->out[parent.start] |= ZQ_WBXML_TAG_CONTENT;
        }
        if (rs != ZQ_RSNoError) {
            Fail(s, rs);
            return;
        }
    }
    bool hasAttributes = atts && atts[0];
    if (hasAttributes) {
        // Checked on the source, since the values in atts no longer show a reference that expat
        // left out.
        std::string unknown = zq_wap::UnknownEntityInTag(s->parser, s->source, s->sourceLen, s->entities);
        if (!unknown.empty()) {
            ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "unknown entity '&%s;'", unknown.c_str());
            return;
        }
    }
    unsigned char attrBit = hasAttributes ? ZQ_WBXML_TAG_ATTRIBUTES : 0;
    Frame frame;
    // Taken before the tag octet is written, so that it points at the octet that may later get the
    // content bit.
    frame.start = s->out.size();
    auto el = s->dtd->elements.find(name);
    if (el != s->dtd->elements.end()) {
        unsigned char octet = el->second | attrBit;
        rs = ZQ_WBXML_EncBytes(s, 1, &octet);
    } else if (s->dtd->strict) {
        ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "unknown element '%s'", name);
        return;
    } else {
        // A literal tag is followed by the table offset of its name, and any attributes come after
        // that.
        unsigned char octet = ZQ_WBXML_LITERAL | attrBit;
        rs = ZQ_WBXML_EncBytes(s, 1, &octet);
        if (rs == ZQ_RSNoError)
            rs = ZQ_WBXML_EncTableRef(s, (uint32_t)strlen(name), name);
    }
    // Expat lists names and values alternately and ends the list with a null pointer.
    for (int i = 0; rs == ZQ_RSNoError && hasAttributes && atts[i]; i += 2)
        rs = Attribute(s, atts[i], atts[i + 1]);
    // Ends the attribute list. It is written only if the tag carries the attribute bit, as a
    // reader would otherwise take it for the end of an element.
    if (rs == ZQ_RSNoError && hasAttributes) {
        unsigned char end = ZQ_WBXML_END;
        rs = ZQ_WBXML_EncBytes(s, 1, &end);
    }
    if (rs != ZQ_RSNoError) {
        Fail(s, rs);
        return;
    }
    // The push may move the stack's storage, so references to frames taken earlier must not be
    // used after it.
    s->stack.push_back(frame);
}

void XMLCALL ElemEnd(void *tag, const XML_Char *)
{
    ZQ_WBXML_EncodeState *s = static_cast<ZQ_WBXML_EncodeState *>(tag);
    if (s->rs != ZQ_RSNoError || s->stack.empty())
        return;
    Frame &f = s->stack.back();
    ZQ_RS rs = CloseText(s, f);
    // An element without content gets no end octet: an attribute-free <br/> with a known code is a
    // single octet.
    if (rs == ZQ_RSNoError && f.content) {
        unsigned char end = ZQ_WBXML_END;
        rs = ZQ_WBXML_EncBytes(s, 1, &end);
    }
    if (rs != ZQ_RSNoError) {
        Fail(s, rs);
        return;
    }
    s->stack.pop_back();
}

// Folds runs of white space to one space. Expat may split text anywhere, so hasWhite lives in the
// frame: "a " followed by a second piece " b" still gives "a b".
void XMLCALL CharData(void *tag, const XML_Char *text, int len)
{
    ZQ_WBXML_EncodeState *s = static_cast<ZQ_WBXML_EncodeState *>(tag);
    if (s->rs != ZQ_RSNoError || s->stack.empty())
        return;
    Frame &f = s->stack.back();
    for (int i = 0; i < len; i++) {
        if (IsWhite(text[i])) {
            if (f.hasWhite)
                continue;
            f.norm += ' ';
            f.hasWhite = true;
        } else {
            f.norm += text[i];
            f.hasWhite = false;
        }
        // Long text is passed on in pieces so that norm stays bounded. If the encoder takes
        // nothing from a full piece, waiting for more would not end, and the text is refused.
        if (f.norm.size() >= kTextPiece) {
            ZQ_RS rs = FlushText(s, f, false);
            if (rs == ZQ_RSNoError && f.norm.size() >= kTextPiece)
                rs = ZQ_WBXML_ErrorReport(s, ZQ_RSBufferOverflow, "variable name too long");
            if (rs != ZQ_RSNoError) {
                Fail(s, rs);
                return;
            }
        }
    }
}

// Parses the whole document once with a new parser. The table is deliberately not cleared, since
// the second pass looks up the names the first one stored.
ZQ_RS RunPass(ZQ_WBXML_EncodeState *s, uint32_t sourceLen, const char *source)
{
    s->parser = XML_ParserCreate(nullptr);
    if (!s->parser)
        return ZQ_RSOutOfMemory;
    XML_SetUserData(s->parser, s);
    XML_SetStartDoctypeDeclHandler(s->parser, DocTypeStart);
    XML_SetElementHandler(s->parser, ElemStart, ElemEnd);
    XML_SetCharacterDataHandler(s->parser, CharData);
    zq_wap::EntitiesUse(s->parser);
    XML_SetEntityDeclHandler(s->parser, EntityDecl);
    XML_SetSkippedEntityHandler(s->parser, SkippedEntity);
    s->entities.clear();
    s->source = source;
    s->sourceLen = sourceLen;
    s->dtd = nullptr;
    s->literal = false;
    s->stack.clear();
    s->out.clear();
    XML_Status status = XML_Parse(s->parser, source, (int)sourceLen, XML_TRUE);
    // A handler that stopped the parser also causes this status; its own error is already in rs
    // and must not be replaced by expat's.
    if (status == XML_STATUS_ERROR && s->rs == ZQ_RSNoError)
        ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "%s",
                             XML_ErrorString(XML_GetErrorCode(s->parser)));
    if (s->rs == ZQ_RSNoError && !s->dtd)
        ZQ_WBXML_ErrorReport(s, ZQ_RSInvalidDocumentType, "document %s type '%s' unknown", "",
                             "");
    XML_ParserFree(s->parser);
    // ErrorReport takes the position from the parser and tests this pointer before doing so.
    s->parser = nullptr;
    return s->rs;
}

} // namespace

extern "C" {

ZQ_RS ZQ_WBXML_Create(ZQ_WBXML_Codec **codec)
{
    if (!codec)
        return ZQ_RSInvalidParameter;
    *codec = new (std::nothrow) ZQ_WBXML_Codec;
    return *codec ? ZQ_RSNoError : ZQ_RSOutOfMemory;
}

ZQ_RS ZQ_WBXML_Destroy(ZQ_WBXML_Codec **codec)
{
    if (!codec)
        return ZQ_RSInvalidParameter;
    // Frees the registered types too, so content type pointers obtained from Encode end here.
    delete *codec;
    *codec = nullptr;
    return ZQ_RSNoError;
}

// Registers a document type from a map that must end with a ZQ_WBXML_MAP_END row. The type is
// built aside and added only after the whole map is accepted, so a rejected map leaves the codec
// unchanged.
ZQ_RS ZQ_WBXML_Load(ZQ_WBXML_Codec *codec, const char *dtdName, const char *dtdId,
                    uint8_t dtdVersion, uint32_t dtdCode, const char *dtdMimeType,
                    ZQ_WBXML_TextEncoder contentEnc, ZQ_WBXML_ValueEncoder valueEnc,
                    const ZQ_WBXML_Map *map, int strict)
{
    if (!codec || !dtdName || !dtdMimeType || !map)
        return ZQ_RSInvalidParameter;
    std::pair<std::string, std::string> key(dtdName, dtdId ? dtdId : "");
    if (codec->dtds.count(key))
        return ZQ_RSAlreadyExists;
    std::unique_ptr<Dtd> dtd(new (std::nothrow) Dtd);
    if (!dtd)
        return ZQ_RSOutOfMemory;
    dtd->name = key.first;
    dtd->id = key.second;
    dtd->contentType = dtdMimeType;
    dtd->strict = strict != 0;
    dtd->version = dtdVersion;
    dtd->code = dtdCode;
    dtd->contentEnc = contentEnc ? contentEnc : ZQ_WBXML_EncDefaultContent;
    dtd->valueEnc = valueEnc ? valueEnc : ZQ_WBXML_EncDefaultValue;
    std::map<std::pair<uint8_t, uint8_t>, bool> attributeCodes;
    for (const ZQ_WBXML_Map *row = map; row->type != ZQ_WBXML_MAP_END; row++) {
        if (row->page > 1 || !row->name)
            return ZQ_RSInvalidParameter;
        if (row->type == ZQ_WBXML_MAP_ELEMENT) {
            // A repeated element name takes the code of its last row.
            dtd->elements[row->name] = row->code;
        } else if (row->type == ZQ_WBXML_MAP_ATTRIBUTE) {
            // A page and code pair may serve one attribute row only. Repeating the name is normal,
            // with a different prefix in each row.
            if (!attributeCodes.emplace(std::make_pair(row->page, row->code), true).second)
                return ZQ_RSAlreadyExists;
            dtd->attributes[row->name].push_back(
                {row->prefix ? row->prefix : "", row->code, row->encoder});
        }
    }
    codec->dtds[key] = std::move(dtd);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_WBXML_Encode(ZQ_WBXML_Codec *codec, uint32_t sourceLen, const char *source,
                      const char **contentType, uint32_t buffSize, unsigned char *buff,
                      uint32_t *buffUsed, ZQ_ParseErrorFunc error, void *errorTag)
{
    // XML_Parse takes the length as an int, hence the upper limit. A null source is accepted only
    // with length 0.
    if (!codec || (!source && sourceLen) || !buff || !buffUsed || sourceLen > 0x7FFFFFFF)
        return ZQ_RSInvalidParameter;
    ZQ_WBXML_EncodeState s;
    s.codec = codec;
    s.outMax = buffSize;
    s.error = error;
    s.errorTag = errorTag;
    s.tableScan = true;
    // Runs the document through the same handlers twice, first to collect the string table and
    // then to write. The caller's buffer is touched only after both succeed.
    ZQ_RS rs = RunPass(&s, sourceLen, source);
    if (rs == ZQ_RSNoError) {
        s.tableScan = false;
        rs = RunPass(&s, sourceLen, source);
    }
    if (rs != ZQ_RSNoError)
        return rs;
    // This fits, because EncBytes never lets the output grow past outMax, which is buffSize.
    memcpy(buff, s.out.data(), s.out.size());
    *buffUsed = (uint32_t)s.out.size();
    // The string belongs to the codec and stays valid until the codec is destroyed.
    if (contentType)
        *contentType = s.dtd->contentType.c_str();
    return ZQ_RSNoError;
}

/* ---- Coding blocks ---- */

ZQ_RS ZQ_WBXML_EncBytes(ZQ_WBXML_EncodeState *s, uint32_t len, const void *bytes)
{
    // Output is appended only through this function, so this test keeps the first pass silent; the
    // size limit therefore shows up in the second.
    if (s->tableScan)
        return ZQ_RSNoError;
    if (s->out.size() + len > s->outMax)
        return ZQ_RSBufferOverflow;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    s->out.insert(s->out.end(), p, p + len);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_WBXML_EncUInt32(ZQ_WBXML_EncodeState *s, uint32_t value)
{
    /* The coding of the WSP uintvar. */
    unsigned char octets[5];
    ZQ_HTTP_EncodeState state = {0, 0, sizeof(octets), octets};
    // A uintvar carries 7 bits per octet, highest group first, so 5 octets hold any 32-bit value:
    // 300 is 2 * 128 + 44 and becomes 0x82 0x2C.
    ZQ_RS rs = ZQ_HTTP_EncVarInt(&state, value);
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncBytes(s, sizeof(octets) - state.outLeft, octets) : rs;
}

ZQ_RS ZQ_WBXML_EncInline(ZQ_WBXML_EncodeState *s, uint32_t len, const char *text)
{
    ZQ_RS rs = ZQ_RSNoError;
    // Successive calls extend one string: "ab" and then "cd" give the string octet, "abcd" and, on
    // closing, a single zero.
    if (!s->literal) {
        unsigned char str = ZQ_WBXML_STR_I;
        rs = ZQ_WBXML_EncBytes(s, 1, &str);
        s->literal = true;
    }
    // A zero inside the text would end the string early for the reader.
    if (rs == ZQ_RSNoError && memchr(text, 0, len))
        return ZQ_RSSyntaxError;
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncBytes(s, len, text) : rs;
}

ZQ_RS ZQ_WBXML_EncInlineClose(ZQ_WBXML_EncodeState *s)
{
    // Doing nothing when no string is open lets callers close without checking.
    if (!s->literal)
        return ZQ_RSNoError;
    s->literal = false;
    unsigned char zero = 0;
    return ZQ_WBXML_EncBytes(s, 1, &zero);
}

ZQ_RS ZQ_WBXML_EncTableRef(ZQ_WBXML_EncodeState *s, uint32_t len, const char *name)
{
    std::string key(name, len);
    size_t offset = 0;
    // Walks the entries one by one and compares whole names, so "ba" does not match the entry
    // "bar".
    while (offset < s->table.size()) {
        size_t end = s->table.find('\0', offset);
        if (s->table.compare(offset, end - offset, key) == 0)
            return ZQ_WBXML_EncUInt32(s, (uint32_t)offset);
        offset = end + 1;
    }
    // Both passes read the same source, so a name missing now means they took different paths.
    if (!s->tableScan)
        return ZQ_RSInternalInconsistency;
    // The limit includes the terminator: a 10-character name needs 11 octets and still fits after
    // 244, giving 255, but not after 245.
    if (s->table.size() + len + 1 > kTableMax)
        return ZQ_RSBufferOverflow;
    s->table += key;
    s->table += '\0';
    return ZQ_RSNoError;
}

const char *ZQ_WBXML_AttributeName(const ZQ_WBXML_EncodeState *s)
{
    // Gives an empty string, never null, when no attribute value is being coded.
    return s && s->attribute ? s->attribute : "";
}

ZQ_RS ZQ_WBXML_ErrorReport(ZQ_WBXML_EncodeState *s, ZQ_RS rs, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(errorText, sizeof(errorText), format, args);
    va_end(args);
    // The callback must come before Fail, which sets rs; that way the caller hears of the first
    // error only.
    if (s->rs == ZQ_RSNoError && s->error && s->parser)
        s->error(s->errorTag, (int)XML_GetCurrentLineNumber(s->parser),
                 (int)XML_GetCurrentColumnNumber(s->parser), errorText);
    return Fail(s, rs);
}

ZQ_RS ZQ_WBXML_EncDefaultContent(ZQ_WBXML_EncodeState *s, uint32_t len, const char *text,
                                 int final, uint32_t *used)
{
    // Takes all the text it is given. Unless final is set the string stays open, so long text
    // passed in several pieces comes out as one string.
    ZQ_RS rs = ZQ_WBXML_EncInline(s, len, text);
    if (rs == ZQ_RSNoError && final)
        rs = ZQ_WBXML_EncInlineClose(s);
    *used = len;
    return rs;
}

ZQ_RS ZQ_WBXML_EncDefaultValue(ZQ_WBXML_EncodeState *s, uint32_t len, const char *value)
{
    // An empty value still produces a string, made of the string octet and its closing zero.
    ZQ_RS rs = ZQ_WBXML_EncInline(s, len, value);
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncInlineClose(s) : rs;
}

} // extern "C"
