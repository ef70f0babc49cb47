/* The CSV formats of the map files, read with expat. */
#include "csv_map.h"

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "csv_text.h"
#include "zq_dir.h"
#include "zq_iconv.h"
#include "zq_message.h"
#include "zq_status.h"

namespace zq_csv {

// Turns XML map files into Format objects and looks up their columns by header. ReadMaps walks the
// files matching a pattern and hands each to ReadMap, which runs a one-use MapParser over it. Run
// feeds the file to expat in blocks, and expat calls back into Start and EndHandler, which share
// state_ and format_ to know which element encloses the current one. Callbacks cannot return a
// status, so Error leaves it in lastError_ and Run looks there after each block. A format joins
// the caller's vector before its columns are read, so a file that fails later leaves it there.
const Column *Format::Find(const std::u16string &header) const
{
    auto it = byHeader.find(header);
    // The map holds positions, not pointers, because columns may move its elements as it grows.
    // For the same reason the returned pointer is good only while no column is added.
    return it != byHeader.end() ? &columns[it->second] : nullptr;
}

namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kNameMax = 63; /* characters of a name or header */

/* Parse states: before the root, in "map", in a "format", in a column. */
enum State { kBefore = 0, kMap = 1, kFormat = 2, kInColumn = 3 };

struct ColumnElement {
    const char *name;
    int32_t type;
};

const ColumnElement kColumns[] = {
    {"quick_name", kQuickName}, {"comment", kComment},         {"title", kTitle}, {"first_name", kFirstName},
    {"middle_name", kMiddleName}, {"last_name", kLastName},   {"item", kItem},
};

// Good for one Run: the parser and converter it opens are released only by the destructor.
class MapParser {
public:
    MapParser(const std::string &file, std::vector<std::unique_ptr<Format>> *formats, const MapError &error)
        : file_(file), formats_(formats), error_(error)
    {
    }
    ~MapParser()
    {
        if (parser_ != nullptr)
            XML_ParserFree(parser_);
        zq_iconv_close(fromUtf8_);
    }

    ZQ_RS Run()
    {
        FILE *f = fopen(file_.c_str(), "rb");
        if (f == nullptr) {
            error_(file_, 0, 0, strerror(errno));
            return ZQ_RSNotFound;
        }
        // The encoding given here overrides the file's declaration. Expat still hands names and
        // values to the handlers as UTF-8, hence the converter from UTF-8 below.
        parser_ = XML_ParserCreate("ISO-8859-1");
        fromUtf8_ = zq_iconv_open("UTF-16LE", "UTF-8");
        ZQ_RS rs = parser_ == nullptr ? ZQ_RSOutOfMemory : fromUtf8_ == nullptr ? ZQ_RSInvalidCharset : ZQ_RSNoError;
        if (rs == ZQ_RSNoError) {
            XML_SetUserData(parser_, this);
            XML_SetElementHandler(parser_, StartHandler, EndHandler);
        }
        char block[kBlock];
        while (rs == ZQ_RSNoError) {
            const size_t n = fread(block, 1, sizeof block, f);
            // A short read marks the end. A file of exactly 8192 bytes gives two full blocks, then
            // a read of 0 bytes that still calls XML_Parse with last set, so that expat can report
            // unclosed elements.
            const bool last = n < sizeof block;
            if (XML_Parse(parser_, block, static_cast<int>(n), last) != XML_STATUS_OK)
                Error(XML_ErrorString(XML_GetErrorCode(parser_)));
            // Handlers go on running to the end of the block after an error, so one block can
            // report several.
            rs = lastError_;
            if (last)
                break;
        }
        fclose(f);
        return rs;
    }

private:
    static void XMLCALL StartHandler(void *data, const XML_Char *name, const XML_Char **atts)
    {
        static_cast<MapParser *>(data)->Start(name, atts);
    }
    static void XMLCALL EndHandler(void *data, const XML_Char *)
    {
        MapParser *p = static_cast<MapParser *>(data);
        // Ends are matched by state, not by name. After an unexpected element the state can
        // therefore be off, which only adds reports, as lastError_ is already set.
        if (p->state_ == kFormat) {
            p->state_ = kMap;
            p->format_ = nullptr;
        } else if (p->state_ == kInColumn) {
            p->state_ = kFormat;
        }
    }

    void Error(const char *text)
    {
        // Expat counts lines from 1 but columns from 0.
        error_(file_, static_cast<int>(XML_GetCurrentLineNumber(parser_)),
               static_cast<int>(XML_GetCurrentColumnNumber(parser_)), text);
        lastError_ = ZQ_RSSyntaxError;
    }

    std::u16string Wide(const char *utf8) { return ToWide(fromUtf8_, utf8, strlen(utf8)); }

    /* Every attribute must be one of names. */
    bool OnlyKnown(const char **atts, std::initializer_list<const char *> names)
    {
        // Expat passes names and values alternately and ends them with a null, hence the steps of
        // two.
        for (; atts[0] != nullptr; atts += 2) {
            bool found = false;
            for (const char *n : names)
                found = found || strcmp(n, atts[0]) == 0;
            if (!found) {
                Error("unexpected attribute");
                return false;
            }
        }
        return true;
    }

    static const char *Attribute(const char **atts, const char *name)
    {
        for (; atts[0] != nullptr; atts += 2)
            if (strcmp(atts[0], name) == 0)
                return atts[1];
        return nullptr;
    }

    /* A number as an 8-bit value; missing gives the default. */
    static uint8_t Number(const char **atts, const char *name, uint8_t value)
    {
        const char *v = Attribute(atts, name);
        // The cast keeps the low 8 bits: "-1" becomes 255 and "300" becomes 44.
        return v != nullptr ? static_cast<uint8_t>(atoi(v)) : value;
    }

    void Start(const char *name, const char **atts)
    {
        if (state_ == kBefore && strcmp(name, "map") == 0) {
            state_ = kMap;
        } else if (state_ == kMap && strcmp(name, "format") == 0) {
            // Set before the attributes are checked, so that the columns of a refused format are
            // still read as columns and their own errors reported.
            state_ = kFormat;
            StartFormat(atts);
        } else if (state_ == kFormat) {
            for (const ColumnElement &c : kColumns)
                if (strcmp(name, c.name) == 0) {
                    state_ = kInColumn;
                    StartColumn(c.type, atts);
                    return;
                }
            Error("unexpected element");
        } else {
            Error("unexpected element");
        }
    }

    void StartFormat(const char **atts)
    {
        if (!OnlyKnown(atts, {"name"}))
            return;
        const char *name = Attribute(atts, "name");
        if (name == nullptr)
            return Error("expected 'name' attribute");
        auto format = std::make_unique<Format>();
        format->name = Wide(name);
        // Counts UTF-16 units, so a character beyond U+FFFF takes two of the 63.
        if (format->name.size() > kNameMax)
            return Error(ZQ_RS_ToString(ZQ_RSBufferOverflow));
        // The pointer stays valid when the vector grows, since the vector owns the Format through
        // a unique_ptr and the object itself does not move.
        format_ = format.get();
        formats_->push_back(std::move(format));
    }

    void StartColumn(int32_t type, const char **atts)
    {
        if (type == kItem ? !OnlyKnown(atts, {"header", "category", "item", "class", "instance", "flags"})
                          : !OnlyKnown(atts, {"header"}))
            return;
        const char *header = Attribute(atts, "header");
        if (header == nullptr)
            return Error("expected 'header' attribute");
        Column column{Wide(header), type, 0};
        if (type == kItem) {
            const uint8_t cls = Number(atts, "class", 2), category = Number(atts, "category", 255),
                          item = Number(atts, "item", 255);
            if (cls == 255)
                return Error("expected 'class' attribute");
            if (category == 255)
                return Error("expected 'category' attribute");
            if (item == 255)
                return Error("expected 'item' attribute");
            // Class and flags keep only their low four bits: flags="18" gives 2.
            column.id = ZQ_MESSAGE_ID(cls & 0xF, category, item, Number(atts, "instance", 0),
                                     Number(atts, "flags", 0) & 0xF);
        }
        if (format_ == nullptr)
            return; /* its format could not be made */
        if (column.header.size() > kNameMax)
            return Error(ZQ_RS_ToString(ZQ_RSBufferOverflow));
        if (format_->byHeader.count(column.header) != 0)
            return Error(ZQ_RS_ToString(ZQ_RSAlreadyExists));
        // With 257 columns present, the next one is refused.
        if (format_->columns.size() >= kColumnsMax)
            return Error(ZQ_RS_ToString(ZQ_RSTooMany));
        // Must come before the push_back: the size is then the new column's index, and the header
        // is copied before the column is moved away.
        format_->byHeader.emplace(column.header, format_->columns.size());
        format_->columns.push_back(std::move(column));
    }

    std::string file_;
    std::vector<std::unique_ptr<Format>> *formats_;
    // Only a reference, so the caller's function must outlive the parser; ReadMap's temporary
    // parser ends within the call.
    const MapError &error_;
    XML_Parser parser_ = nullptr;
    zq_iconv_t fromUtf8_ = nullptr;
    int state_ = kBefore;
    // The format being filled, owned by formats_; null between formats and inside one that was
    // refused.
    Format *format_ = nullptr;
    ZQ_RS lastError_ = ZQ_RSNoError;
};

} // namespace

ZQ_RS ReadMap(const std::string &file, std::vector<std::unique_ptr<Format>> *formats, const MapError &error)
{
    return MapParser(file, formats, error).Run();
}

ZQ_RS ReadMaps(const char *pattern, std::vector<std::unique_ptr<Format>> *formats, const MapError &error)
{
    ZQ_Dir_Context *dir = nullptr;
    const char *name = nullptr;
    ZQ_Dir_FileData data;
    ZQ_RS rs = ZQ_Dir_FileNameFindFirst(pattern, &dir, &name, &data);
    if (rs == ZQ_RSNotFound)
        return ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        return rs;
    for (; rs == ZQ_RSNoError; rs = ZQ_Dir_FileNameFindNext(dir, &name, &data)) {
        rs = ReadMap(name, formats, error);
        if (rs != ZQ_RSNoError)
            break;
    }
    // Reached after a failed file as well as at the end of the search, so the search context is
    // released either way.
    ZQ_Dir_FileNameFindDestroy(dir);
    return rs == ZQ_RSNotFound ? ZQ_RSNoError : rs;
}

} // namespace zq_csv
