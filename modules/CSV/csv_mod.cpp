/* The CSV contact import: every format of the map files (the pattern
 * "/module/csv/map_pattern", by default the files ending in ".map" in the
 * current directory) becomes an import format of the engine,
 * which turns each record of a CSV text after its header line into one
 * contact of the named user (the importing user's own unless an
 * administrator names another).
 *
 * The header line maps the columns to the format's meanings; a header line
 * that cannot be read ends the import. Every other record is one contact:
 * its name is the quick-name column, else first, middle and last name
 * joined by blanks (the first name alone when they add up to more than 66
 * characters); an existing contact fails the record unless the import
 * merges, when the record's values replace the entry and its items join
 * the contact's. A record that fails is reported through the import's
 * error function with its line number and why, in words a user reads
 * (the contact's name and, for an address the contact store refuses, the
 * column and value), and the import goes on with the next. Values are converted from the import's
 * charset and stored whole: a value longer than its field holds (a
 * comment of more than 127 characters, a name part of more than 63, an
 * item of more than 511) refuses its record, naming the column, never cut.
 * A record refused that runs over several lines (a quoted value with line
 * breaks, or one whose quote is not closed) is reported with the lines it
 * took.
 *
 * What the import did not take is said, never guessed at:
 * - a text that begins with the byte-order mark of UTF-16, or whose header
 *   line separates its columns by semicolons and not by commas, is refused
 *   as such;
 * - a header line that names none of the format's name columns, or none
 *   of its address columns while naming columns the format does not read
 *   (the export of another address book), ends the import there; the
 *   columns the format does not read are otherwise reported once, as a
 *   note (line 1, column ZQ_ENGINE_IMPORT_NOTE) and not as a refused
 *   record;
 * - a record whose bytes are not text of the import's charset is not
 *   turned into '?': with nothing imported yet the import fails there (the
 *   reason says which charset to choose instead); after contacts were
 *   imported it stops there, the record reported as where it stopped;
 *   likewise a record of the charsets "WINDOWS-1252" and "ISO-8859-1" that
 *   reads as UTF-8 with characters beyond ASCII (such byte runs are all
 *   but unknown in those charsets), with the hint to choose UTF-8; and a
 *   record of "ISO-8859-1" with a byte 0x80-0x9F (control codes there,
 *   the letters and signs of Windows-1252 in a file written in that), with
 *   the hint to choose Windows (Western European);
 * - a contact name of more than 63 characters is refused, not cut;
 * - an import takes at most "/module/csv/contacts_max" contacts (default
 *   5000) and reads at most "/module/csv/lines_max" records after the
 *   header line (default 10000), taken or refused; the record after the
 *   last it takes or reads is reported as where it stopped, and the rest
 *   of the text is not read;
 * - a write of no bytes is the caller's stop (the service stopping, say):
 *   the record being read is not taken and is reported as where the
 *   import stopped.
 * The record where an import stopped is reported with the column
 * ZQ_ENGINE_IMPORT_STOPPED (zq_import.h), once; the refused records with
 * column 0, and the last line of one that ran over several lines right
 * after it, with the column ZQ_ENGINE_IMPORT_SPANNED. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "csv_map.h"
#include "csv_reader.h"
#include "csv_text.h"
#include "zq_address.h"
#include "zq_alert.h"
#include "zq_contact.h"
#include "zq_facade.h"
#include "zq_iconv.h"
#include "zq_import.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_records.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "CSV";
const char kAlertModule[] = "CSV";
constexpr uint32_t kAlertMapError = 850;
constexpr size_t kHeadersKept = 128; /* columns of the header line mapped */
constexpr size_t kItemMax = 511;     /* characters (or bytes) of an item value */
constexpr size_t kNamePartsMax = 66; /* name parts joined at most */
constexpr uint32_t kAddressKinds = 13; /* item numbers below it are addresses (the contact store's rule) */
constexpr int32_t kContactsMaxDefault = 5000; /* contacts one import takes at most */
constexpr int32_t kLinesMaxDefault = 10000;   /* records one import reads at most after its header */
constexpr size_t kContactNameMax = 63;        /* characters of a contact's name (the contact store's key) */
constexpr size_t kColumnsNamed = 10; /* columns named in a reason at most */

std::vector<std::unique_ptr<zq_csv::Format>> formats;
uint16_t importType = 0;
uint32_t contactsMax = kContactsMaxDefault;
uint32_t linesMax = kLinesMaxDefault;

/* Why a contact's name is refused as too long: the Contacts page's own
 * words. */
std::string NameTooLong(const std::u16string &name)
{
    return "the name is too long: a contact's name has at most " + std::to_string(kContactNameMax) +
           " characters (" + zq_csv::ToUtf8(name) + ")";
}

/* Whether the columns of the header line are separated by semicolons: a
 * semicolon and no comma outside quotes. */
bool SemicolonSeparated(const std::string &record)
{
    bool quoted = false, semicolon = false;
    for (char c : record) {
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == ',')
            return false;
        else if (!quoted && c == ';')
            semicolon = true;
    }
    return semicolon;
}

/* The columns as a reader sees them: "A", "B", "C" and N more. */
std::string ColumnList(const std::vector<std::u16string> &headers)
{
    std::string out;
    for (size_t i = 0; i < headers.size() && i < kColumnsNamed; i++)
        out += (i ? ", \"" : "\"") + zq_csv::ToUtf8(headers[i]) + "\"";
    if (headers.size() > kColumnsNamed)
        out += " and " + std::to_string(headers.size() - kColumnsNamed) + " more";
    return out;
}

bool IsName(const zq_csv::Column &c)
{
    return c.type == zq_csv::kQuickName || c.type == zq_csv::kFirstName || c.type == zq_csv::kMiddleName ||
           c.type == zq_csv::kLastName;
}

bool IsAddress(const zq_csv::Column &c)
{
    return c.type == zq_csv::kItem && ZQ_MESSAGE_ID_ITEM(c.id) < kAddressKinds;
}

/* Characters a field of N units holds. */
template <size_t N>
constexpr size_t fieldMax(const ZQ_WCHAR (&)[N])
{
    return N - 1;
}

class CsvImport {
public:
    CsvImport(ZQ_Res_Handle userHandle, const ZQ_WCHAR *user, const zq_csv::Format *format, uint8_t merge,
              zq_iconv_t toWide, const char *charset, ZQ_Engine_ImportErrorFunc error, void *errorTag)
        : userHandle_(userHandle), user_(user), format_(format), merge_(merge), toWide_(toWide), charset_(charset),
          error_(error), errorTag_(errorTag)
    {
        /* Text of these charsets is checked for UTF-8 read in them. */
        if (strcasecmp(charset, "WINDOWS-1252") == 0 || strcasecmp(charset, "ISO-8859-1") == 0)
            fromUtf8_ = zq_iconv_open("UTF-16LE", "UTF-8");
    }
    ~CsvImport()
    {
        zq_iconv_close(toWide_);
        if (fromUtf8_ != nullptr)
            zq_iconv_close(fromUtf8_);
    }

    ZQ_RS Write(const char *data, size_t len)
    {
        if (len == 0 && fatal_ == ZQ_RSNoError && !stopped_) {
            Stop(records_.Line(), "the import was ended here, before this line was read whole: this line and the "
                                  "lines after it were not imported");
            return ZQ_RSNoError;
        }
        if (fatal_ == ZQ_RSNoError && !stopped_)
            records_.Feed(data, len, Sink());
        return fatal_;
    }

    ZQ_RS Finish(uint32_t *contacts)
    {
        if (fatal_ == ZQ_RSNoError && !stopped_)
            records_.Finish(Sink());
        *contacts = contactCount_;
        return fatal_;
    }

private:
    zq_csv::Records::Sink Sink()
    {
        return [this](const std::string &record, unsigned line, bool tooLong) { Record(record, line, tooLong); };
    }

    void Report(unsigned line, const char *text, int32_t column = 0)
    {
        ZQ_TRACE_FAIL(kTrace, "Import: line %u: %s", line, text);
        if (error_ != nullptr)
            error_(errorTag_, static_cast<int32_t>(line), column, text);
    }

    /* Where the import stopped and why: what it took stays taken. */
    void Stop(unsigned line, const std::string &why)
    {
        stopped_ = true;
        Report(line, why.c_str(), ZQ_ENGINE_IMPORT_STOPPED);
    }

    /* Why a record of a Western European charset is refused as UTF-8
     * text, "" when it is not: all of it reads as UTF-8, and something in
     * it lies beyond ASCII. */
    std::string Utf8Text(const std::string &record) const
    {
        if (fromUtf8_ == nullptr)
            return "";
        size_t high = 0;
        while (high < record.size() && static_cast<unsigned char>(record[high]) < 0x80)
            high++;
        if (high == record.size())
            return "";
        size_t at = record.size();
        zq_csv::ToWide(fromUtf8_, record.data(), record.size(), &at);
        if (at < record.size())
            return "";
        return "the characters are UTF-8 (from column " + std::to_string(high + 1) +
               "), not those chosen: the file was written in UTF-8; choose UTF-8 and import again";
    }

    /* Why a record of ISO-8859-1 is refused as Windows-1252 text, "" when
     * it is not: a byte 0x80-0x9F, a control code in ISO-8859-1 that no
     * address book writes, and a letter or sign (\u20AC, \u0152, the
     * dashes and quotes) in Windows-1252. */
    std::string WindowsText(const std::string &record) const
    {
        if (strcasecmp(charset_.c_str(), "ISO-8859-1") != 0)
            return "";
        for (size_t i = 0; i < record.size(); i++) {
            const unsigned char c = static_cast<unsigned char>(record[i]);
            if (c < 0x80 || c > 0x9F)
                continue;
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02X", c);
            return "the characters are not ISO 8859-1 (the byte " + std::string(byte) + " at column " +
                   std::to_string(i + 1) +
                   " is a control code there): the file was written in the characters of Windows (Western "
                   "European, Windows-1252); choose those and import again";
        }
        return "";
    }

    /* Why the record's bytes are not text of the import's charset, "" when
     * they are. */
    std::string NotText(const std::string &record) const
    {
        size_t at = record.size();
        zq_csv::ToWide(toWide_, record.data(), record.size(), &at);
        if (at >= record.size())
            return "";
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(record[at]));
        std::string why = "the characters are not " + charset_ + " (the byte " + byte + " at column " +
                          std::to_string(at + 1) + ")";
        if (strcasecmp(charset_.c_str(), "UTF-8") == 0)
            why += ": the file was written in other characters, such as those of Windows (Western European, "
                   "Windows-1252) or ISO 8859-1; choose those and import again";
        else
            why += ": choose the characters the file was written in and import again";
        return why;
    }

    void Record(const std::string &record, unsigned line, bool tooLong)
    {
        if (fatal_ != ZQ_RSNoError || stopped_)
            return;
        reason_.clear();
        if (first_ && record.size() >= 2 &&
            (record.compare(0, 2, "\xFF\xFE") == 0 || record.compare(0, 2, "\xFE\xFF") == 0)) {
            Report(line, "the file is UTF-16 text (it begins with the byte-order mark of UTF-16), which the import "
                         "does not read: save it from the address book or spreadsheet as CSV in UTF-8 and import "
                         "again; nothing was imported");
            fatal_ = ZQ_RSInvalidCharset;
            return;
        }
        if (!tooLong && !first_ && contactCount_ >= contactsMax) {
            Stop(line, "not imported, nor any line after it: one import takes at most " +
                           std::to_string(contactsMax) + " contacts; import the rest in a further file");
            return;
        }
        if (!first_ && linesRead_ >= linesMax) {
            Stop(line, "not read, nor any line after it: one import reads at most " + std::to_string(linesMax) +
                           " lines after the first; import the rest in a further file");
            return;
        }
        if (!first_)
            linesRead_++;
        std::string notText = tooLong ? "" : NotText(record);
        if (notText.empty() && !tooLong)
            notText = Utf8Text(record);
        if (notText.empty() && !tooLong)
            notText = WindowsText(record);
        if (!notText.empty()) {
            if (first_ || contactCount_ == 0) {
                /* Nothing taken yet: the whole import is refused. */
                Report(line, ((first_ ? "the header line: " : "") + notText + "; nothing was imported").c_str());
                fatal_ = ZQ_RSInvalidCharset;
            } else {
                Stop(line, notText + "; this line and the lines after it were not imported");
            }
            return;
        }
        ZQ_RS rs = tooLong ? ZQ_RSBufferOverflow : first_ ? Header(record) : ValueLine(record);
        if (rs != ZQ_RSNoError) {
            Report(line, (Reason(rs, tooLong) + Spanned(line)).c_str());
            if (records_.LastLine() > line)
                Report(records_.LastLine(), "the refused line ran on to here", ZQ_ENGINE_IMPORT_SPANNED);
        }
        if (first_ && rs != ZQ_RSNoError)
            fatal_ = rs; /* without its header line nothing can be read */
        first_ = false;
    }

    /* The lines a refused record took when it runs over several: none of
     * them was imported. */
    std::string Spanned(unsigned line) const
    {
        const unsigned last = records_.LastLine();
        if (last <= line)
            return "";
        return " (the line runs on to line " + std::to_string(last) + " inside quotes: lines " +
               std::to_string(line) + " to " + std::to_string(last) + " were not imported)";
    }

    /* Why a record failed: the reason the record's reading found, else
     * the status in words. */
    std::string Reason(ZQ_RS rs, bool tooLong) const
    {
        std::string what = first_ ? "the header line: " : "";
        if (!reason_.empty())
            return what + reason_;
        if (tooLong)
            return what + "longer than " + std::to_string(zq_csv::kRecordMax) + " bytes";
        if (rs == ZQ_RSSyntaxError)
            return what + "not read as CSV (a quote out of place, or one not closed)";
        return what + ZQ_RS_ToString(rs);
    }

    /* What an address kind is called, for the reasons. */
    static const char *KindName(uint32_t kind)
    {
        switch (kind) {
        case ZQ_ADDRESS_EMAIL: return "an e-mail address";
        case ZQ_ADDRESS_PHONE: return "a telephone number";
        case ZQ_ADDRESS_CELL: return "a mobile number";
        case ZQ_ADDRESS_FAX: return "a fax number";
        default: return "an address of its kind";
        }
    }

    /* The reason of a contact whose addresses the contact store refused:
     * the first address column whose value is not of its kind. */
    std::string AddressReason(const std::vector<std::string> &fields, const std::string &name) const
    {
        for (size_t i = 0; i < headerCount_ && i < fields.size() && i < headers_.size(); i++) {
            const zq_csv::Column *column = headers_[i];
            if (column == nullptr || column->type != zq_csv::kItem || fields[i].empty())
                continue;
            const uint32_t kind = ZQ_MESSAGE_ID_ITEM(column->id);
            if (kind >= kAddressKinds)
                continue;
            char normal[128];
            int32_t type = 0;
            const std::string value = fields[i].substr(0, kItemMax);
            if (ZQ_Address_Normalize(static_cast<int32_t>(kind), value.c_str(), &type, sizeof normal, normal) ==
                ZQ_RSNoError)
                continue;
            return "the contact " + name + ": \"" + zq_csv::ToUtf8(Wide(value)) + "\" in the column \"" +
                   zq_csv::ToUtf8(column->header) + "\" is not " + KindName(kind);
        }
        return "the contact " + name + ": an address is not of its kind";
    }

    std::u16string Wide(const std::string &value) const
    {
        return zq_csv::ToWide(toWide_, value.data(), value.size());
    }

    /* Why a value is refused as too long for its field (of most
     * characters). */
    std::string TooLong(const zq_csv::Column &column, size_t length, size_t most, const char *what)
    {
        reason_ = "the value in the column \"" + zq_csv::ToUtf8(column.header) + "\" is too long: it has " +
                  std::to_string(length) + " characters, " + what + " at most " + std::to_string(most) +
                  "; nothing of the line was imported";
        return reason_;
    }

    ZQ_RS Header(const std::string &record)
    {
        if (SemicolonSeparated(record)) {
            reason_ = "the columns are separated by semicolons, not by commas (as spreadsheets write CSV in some "
                      "languages): save the file as CSV with commas as the separator (in a spreadsheet, choose the "
                      "comma as the field separator) and import again";
            return ZQ_RSInvalidParameter;
        }
        std::vector<std::string> fields;
        if (!zq_csv::Fields(record, &fields))
            return ZQ_RSSyntaxError;
        headers_.clear();
        std::vector<std::u16string> unused;
        bool nameRead = false, addressRead = false;
        for (const std::string &f : fields) {
            std::u16string header = Wide(f);
            if (header.size() > 63)
                header.resize(63);
            const zq_csv::Column *column = headers_.size() < kHeadersKept ? format_->Find(header) : nullptr;
            if (headers_.size() < kHeadersKept)
                headers_.push_back(column);
            if (column == nullptr && !header.empty())
                unused.push_back(header);
            nameRead = nameRead || (column != nullptr && IsName(*column));
            addressRead = addressRead || (column != nullptr && IsAddress(*column));
        }
        headerCount_ = fields.size();
        std::vector<std::u16string> names, addresses;
        for (const zq_csv::Column &c : format_->columns) {
            if (IsName(c))
                names.push_back(c.header);
            else if (IsAddress(c))
                addresses.push_back(c.header);
        }
        const std::string format = "\"" + zq_csv::ToUtf8(format_->name) + "\"";
        const std::string others =
            unused.empty() ? "" : "; the file's columns " + ColumnList(unused) + " are not read by " + format;
        const std::string choose = ": choose the format of the address book that wrote the file";
        if (!nameRead) {
            reason_ = "none of the name columns of " + format + " (" + ColumnList(names) + ") is in the file" +
                      others + choose;
            return ZQ_RSInvalidParameter;
        }
        if (!addressRead && !addresses.empty() && !unused.empty()) {
            reason_ = "none of the address columns of " + format + " (" + ColumnList(addresses) +
                      ") is in the file" + others + choose;
            return ZQ_RSInvalidParameter;
        }
        if (!unused.empty())
            Report(1, ("not read: the columns " + ColumnList(unused) + " (" + format + " has no such columns)").c_str(),
                   ZQ_ENGINE_IMPORT_NOTE);
        return ZQ_RSNoError;
    }

    ZQ_RS ValueLine(const std::string &record)
    {
        std::vector<std::string> fields;
        if (!zq_csv::Fields(record, &fields))
            return ZQ_RSSyntaxError;
        ZQ_Res_Handle items{0, 0};
        ZQ_RS rs = ZQ_Engine_MessageCreate(&items, 0, nullptr);
        if (rs != ZQ_RSNoError)
            return rs;
        rs = Contact(fields, items);
        ZQ_Engine_MessageDestroy(items);
        if (rs == ZQ_RSNoError)
            contactCount_++;
        return rs;
    }

    ZQ_RS Contact(const std::vector<std::string> &fields, ZQ_Res_Handle items)
    {
        ZQ_Engine_TableContactEntry entry;
        memset(&entry, 0, sizeof entry);
        std::u16string name;
        for (size_t i = 0; i < headerCount_ && i < fields.size() && i < headers_.size(); i++) {
            const zq_csv::Column *column = headers_[i];
            if (column == nullptr)
                continue;
            ZQ_RS rs = ZQ_RSNoError;
            const std::u16string value = Wide(fields[i]);
            /* The field the value goes to, and what it is called in a
             * reason. */
            ZQ_WCHAR *field = nullptr;
            size_t most = 0;
            const char *what = "";
            switch (column->type) {
            case zq_csv::kQuickName: name = value; break;
            case zq_csv::kComment:
                field = entry.comment, most = fieldMax(entry.comment), what = "a contact's comment has";
                break;
            case zq_csv::kTitle: field = entry.title, most = fieldMax(entry.title), what = "a title has"; break;
            case zq_csv::kFirstName:
                field = entry.firstName, most = fieldMax(entry.firstName), what = "a first name has";
                break;
            case zq_csv::kMiddleName:
                field = entry.middleName, most = fieldMax(entry.middleName), what = "a middle name has";
                break;
            case zq_csv::kLastName:
                field = entry.lastName, most = fieldMax(entry.lastName), what = "a last name has";
                break;
            case zq_csv::kItem:
                if (fields[i].empty())
                    break; /* an empty column adds no item */
                if (column->id & 0x2) {
                    if (value.size() > kItemMax) {
                        TooLong(*column, value.size(), kItemMax, "an address or item has");
                        return ZQ_RSBufferOverflow;
                    }
                    rs = ZQ_Engine_MessageUnicodeAdd(items, column->id, value.c_str());
                } else {
                    if (fields[i].size() > kItemMax) {
                        TooLong(*column, value.size(), kItemMax, "an address or item has");
                        return ZQ_RSBufferOverflow;
                    }
                    rs = ZQ_Engine_MessageStringAdd(items, column->id, fields[i].c_str());
                }
                break;
            default: break;
            }
            if (field != nullptr) {
                if (value.size() > most) {
                    TooLong(*column, value.size(), most, what);
                    return ZQ_RSBufferOverflow;
                }
                memcpy(field, value.data(), value.size() * sizeof(ZQ_WCHAR));
                field[value.size()] = 0;
            }
            if (rs != ZQ_RSNoError)
                return rs;
        }
        if (name.empty())
            name = Composed(entry);
        if (name.empty()) {
            reason_ = "no name: the name columns are empty";
            return ZQ_RSInvalidParameter; /* a contact needs a name */
        }
        if (name.size() > kContactNameMax) {
            reason_ = NameTooLong(name);
            return ZQ_RSBufferOverflow;
        }
        ZQ_Engine_TableContactEntry *info = nullptr;
        ZQ_Res_Handle contactItems{0, 0}, contact{0, 0};
        ZQ_RS rs = ZQ_Engine_ContactFind(userHandle_, user_.c_str(), name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                         &info, &contactItems, &contact);
        if (rs == ZQ_RSAlreadyExists && merge_)
            rs = ZQ_Engine_ContactFind(userHandle_, user_.c_str(), name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr,
                                       nullptr, &info, &contactItems, &contact);
        if (rs == ZQ_RSAlreadyExists)
            reason_ = "the contact " + zq_csv::ToUtf8(name) + " exists already";
        else if (rs == ZQ_RSBufferOverflow)
            reason_ = NameTooLong(name);
        if (rs != ZQ_RSNoError)
            return rs;
        *info = entry;
        rs = ZQ_Engine_MessageItemsCopy(contactItems, items);
        if (rs != ZQ_RSNoError) {
            ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_ABANDON);
            return rs;
        }
        rs = ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_COMMIT);
        if (rs == ZQ_RSInvalidAddress)
            reason_ = AddressReason(fields, zq_csv::ToUtf8(name));
        else if (rs != ZQ_RSNoError)
            reason_ = "the contact " + zq_csv::ToUtf8(name) + ": " + ZQ_RS_ToString(rs);
        return rs;
    }

    /* First, middle and last name joined by blanks. */
    static std::u16string Composed(const ZQ_Engine_TableContactEntry &e)
    {
        const std::u16string parts[] = {e.firstName, e.middleName, e.lastName};
        if (parts[0].size() + parts[1].size() + parts[2].size() > kNamePartsMax)
            return parts[0];
        std::u16string name;
        for (const std::u16string &p : parts)
            if (!p.empty())
                name += (name.empty() ? u"" : u" ") + p;
        return name;
    }

    ZQ_Res_Handle userHandle_;
    std::u16string user_;
    const zq_csv::Format *format_;
    uint8_t merge_;
    zq_iconv_t toWide_;
    zq_iconv_t fromUtf8_ = nullptr; /* UTF-8 to UTF-16, for a Western European charset's check */
    std::string charset_;
    ZQ_Engine_ImportErrorFunc error_;
    void *errorTag_;

    zq_csv::Records records_;
    bool first_ = true;
    std::vector<const zq_csv::Column *> headers_;
    size_t headerCount_ = 0;
    uint32_t contactCount_ = 0;
    uint32_t linesRead_ = 0; /* records read after the header line */
    ZQ_RS fatal_ = ZQ_RSNoError;
    bool stopped_ = false; /* the rest of the text is not read */
    std::string reason_; /* why the record being read failed, when known */
};

/* A running import (the module's resource type "CSV Import"). */
struct ZQ_CSV_Import {
    ZQ_Res_Handle handle;
    CsvImport *import;
};

CsvImport *findImport(ZQ_Res_Handle handle, ZQ_RS *rs)
{
    void *buffer = nullptr;
    *rs = ZQ_Res_Find(importType, handle, &buffer);
    return buffer != nullptr ? static_cast<ZQ_CSV_Import *>(buffer)->import : nullptr;
}

ZQ_RS ZQ_CSV_ImportStart(void *tag, ZQ_Res_Handle currentUser, const ZQ_WCHAR *userName, uint8_t, uint8_t,
                         uint8_t merge, const char *charset, ZQ_Engine_ImportErrorFunc error, void *errorTag,
                         ZQ_Res_Handle *handle)
{
    size_t n = 0;
    while (userName != nullptr && userName[n] != 0 && n < ZQ_ENGINE_USER_LEN)
        n++;
    if (userName == nullptr || n == 0 || n >= ZQ_ENGINE_USER_LEN)
        return ZQ_RSInvalidParameter;
    zq_iconv_t toWide = charset != nullptr ? zq_iconv_open("UTF-16LE", charset) : nullptr;
    if (toWide == nullptr)
        return ZQ_RSInvalidCharset;
    std::unique_ptr<CsvImport> import(new (std::nothrow) CsvImport(
        currentUser, userName, static_cast<const zq_csv::Format *>(tag), merge, toWide, charset, error, errorTag));
    if (!import) {
        zq_iconv_close(toWide);
        return ZQ_RSOutOfMemory;
    }
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(importType, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *state = static_cast<ZQ_CSV_Import *>(buffer);
    state->handle = h;
    state->import = import.release();
    *handle = h;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_CSV_ImportWrite(ZQ_Res_Handle handle, uint32_t length, const void *bytes)
{
    ZQ_RS rs;
    CsvImport *import = findImport(handle, &rs);
    return import != nullptr ? import->Write(static_cast<const char *>(bytes), length) : rs;
}

ZQ_RS ZQ_CSV_ImportFinish(ZQ_Res_Handle handle, uint32_t *users, uint32_t *contacts, uint32_t *accounts,
                          uint32_t *rules, uint32_t *profiles)
{
    ZQ_RS rs;
    CsvImport *import = findImport(handle, &rs);
    if (import == nullptr)
        return rs;
    *users = *accounts = *rules = *profiles = 0;
    rs = import->Finish(contacts);
    delete import;
    ZQ_Res_Destroy(importType, &handle);
    return rs;
}

void mapError(const std::string &file, int line, int column, const std::string &text)
{
    ZQ_TRACE_FAIL(kTrace, "FormatError: in file %s at line %d, column %d '%s'", file.c_str(), line, column,
                  text.c_str());
    ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertMapError, ZQ_Engine_AlertParamString(file.c_str()),
                                              ZQ_Engine_AlertParamSLong(line), ZQ_Engine_AlertParamSLong(column),
                                              ZQ_Engine_AlertParamString(text.c_str())));
}

ZQ_RS ZQ_CSV_Stop(ZQ_Res_Handle *);

ZQ_RS ZQ_CSV_Start(ZQ_Res_Handle *)
{
    ZQ_TRACE_INFO(kTrace, "Start");
    if (importType == 0)
        importType = ZQ_Module_ResTypeGet();
    ZQ_RS rs = ZQ_Res_TypeCreate(importType, "CSV Import", sizeof(ZQ_CSV_Import), TRUE);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ConfigNone("/module/csv");
    const char *pattern = ZQ_Engine_ConfigString("/module/csv/map_pattern", "./*.map");
    const int32_t most = ZQ_Engine_ConfigInt("/module/csv/contacts_max", kContactsMaxDefault);
    contactsMax = most > 0 ? static_cast<uint32_t>(most) : static_cast<uint32_t>(kContactsMaxDefault);
    const int32_t lines = ZQ_Engine_ConfigInt("/module/csv/lines_max", kLinesMaxDefault);
    linesMax = lines > 0 ? static_cast<uint32_t>(lines) : static_cast<uint32_t>(kLinesMaxDefault);
    ZQ_TRACE_INFO(kTrace, "Map find");
    rs = zq_csv::ReadMaps(pattern != nullptr ? pattern : "./*.map", &formats, mapError);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "Map find: failed (%s)", ZQ_RS_ToString(rs));
        ZQ_CSV_Stop(nullptr);
        return rs;
    }
    for (const auto &f : formats)
        ZQ_TRACE_INFO(kTrace, "Map find: found %s", ZQ_WChar_ToUtf8String(f->name.c_str()));
    ZQ_TRACE_INFO(kTrace, "Map find: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_CSV_Connect(ZQ_Res_Handle *)
{
    for (const auto &f : formats) {
        ZQ_RS rs = ZQ_Engine_ImportHandlerAdd(f->name.c_str(), ZQ_CSV_ImportStart, ZQ_CSV_ImportWrite,
                                              ZQ_CSV_ImportFinish, f.get(), &f->handler);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_CSV_Disconnect(ZQ_Res_Handle *)
{
    for (const auto &f : formats) {
        if (f->handler.l1 != 0 || f->handler.l2 != 0)
            ZQ_Engine_ImportHandlerRemove(f->handler);
        f->handler = ZQ_Res_Handle{0, 0};
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_CSV_Stop(ZQ_Res_Handle *)
{
    ZQ_Res_Iterate(
        importType,
        [](ZQ_Res_Handle h, void *buffer, void *) -> ZQ_RS {
            delete static_cast<ZQ_CSV_Import *>(buffer)->import;
            return ZQ_Res_Destroy(importType, &h);
        },
        nullptr);
    formats.clear();
    ZQ_Res_TypeDestroy(importType);
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return ZQ_RSNoError;
}

const ZQ_Module_Identity kIdentity = {"CSV", ZQ_MODULE_TYPE_RECORDS, 1, 0, 1, "CSV contact import, revision 1"};

} // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    *identity = &kIdentity;
    *start = ZQ_CSV_Start;
    *connect = ZQ_CSV_Connect;
    *disconnect = ZQ_CSV_Disconnect;
    *stop = ZQ_CSV_Stop;
    return ZQ_RSNoError;
}
