/* Reading CSV text: records cut from pieces of any size, and the fields of
 * one record.
 *
 * Records end at a line end outside quotes: CR LF, a lone CR or a lone LF,
 * a CR LF split between two pieces included. A line end inside a quoted
 * field belongs to the field as it stands. A record may hold at most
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

private:
    void End(const Sink &sink);
    void Take(char c, const Sink &sink);

    std::string record_;
    bool quoted_ = false;  /* inside a quoted field */
    bool afterCr_ = false; /* the last byte was a CR ending a line */
    bool tooLong_ = false;
    unsigned line_ = 1;    /* the line being read */
    unsigned start_ = 1;   /* the line the record starts on */
    unsigned mark_ = 0;    /* bytes of a byte-order mark read at the start */
    bool begun_ = false;   /* the text's first byte that is no mark was read */
};

/* The fields of one record; false for a syntax error (a quote inside an
 * unquoted field, a missing closing quote, text after a closing quote). */
bool Fields(const std::string &record, std::vector<std::string> *fields);

} // namespace zq_csv

#endif
