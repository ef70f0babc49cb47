/* Reading CSV text: records cut from pieces of any size, and the fields of
 * one record.
 *
 * Records end at a line end outside quotes: CR LF, a lone CR or a lone LF,
 * a CR LF split between two pieces included. A line end inside a quoted
 * field belongs to the field as it stands. A quote opens a quoted field
 * only where a field begins (blanks before it allowed); one inside an
 * unquoted field or after a closing quote is a byte of the record, which
 * still ends at its own line end (Fields then refuses it), so that one
 * stray quote costs its own record and not the lines after it. A record may hold at most
 * kRecordMax bytes; the bytes of a longer one are dropped and the record is
 * handed over marked as too long. Empty records (two line ends in a row)
 * are skipped. The last record needs no line end: Finish hands it over.
 * A UTF-8 byte-order mark at the very start of the text (spreadsheet
 * programs write one) is skipped.
 *
 * Fields (RFC 4180, blanks around fields allowed): separated by commas;
 * quoted, with "" for one quote and anything else (commas, line ends)
 * taken as it is, or unquoted, running to the next comma without quotes.
 * Blanks (space, tab) before and after a field are not part of it. */
#ifndef CSV_READER_H
#define CSV_READER_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

namespace zq_csv {

constexpr size_t kRecordMax = 4096;

class Records {
public:
    /* record: its bytes; line: the line it starts on (1-based); tooLong:
     * it passed kRecordMax (the bytes beyond were dropped). */
    using Sink = std::function<void(const std::string &record, unsigned line, bool tooLong)>;

    void Feed(const char *data, size_t len, const Sink &sink);
    void Finish(const Sink &sink);
    /* The line the record being read starts on (the next record's when
     * none is begun). */
    unsigned Line() const { return start_; }
    /* Within a sink's call: the line the record handed over ends on. */
    unsigned LastLine() const { return last_; }

private:
    void End(const Sink &sink);
    void Take(char c, const Sink &sink);

    /* Where the byte being read stands in its field. */
    enum class At { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted, kAfterQuoted };

    std::string record_;
    At at_ = At::kFieldStart;
    bool afterCr_ = false; /* the last byte was a CR ending a line */
    bool atLineEnd_ = false; /* the last byte was a CR or LF */
    bool tooLong_ = false;
    unsigned line_ = 1;    /* the line being read */
    unsigned start_ = 1;   /* the line the record starts on */
    unsigned last_ = 1;    /* the line the record handed over ends on */
    unsigned mark_ = 0;    /* bytes of a byte-order mark read at the start */
    bool begun_ = false;   /* the text's first byte that is no mark was read */
};

/* The fields of one record; false for a syntax error (a quote inside an
 * unquoted field, a missing closing quote, text after a closing quote). */
bool Fields(const std::string &record, std::vector<std::string> *fields);

} // namespace zq_csv

#endif
