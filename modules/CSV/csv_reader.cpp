/* Reading CSV text: records and fields. */
#include "csv_reader.h"

namespace zq_csv {

// Cuts CSV text into records one byte at a time, so that pieces may be split anywhere, and takes a
// finished record apart into fields. Feed and Finish settle the byte-order mark and pass the bytes
// to Take, which moves the quoting state on and calls End at each line end outside quotes. End
// hands the record over, drops an empty one and clears the state for the next. Fields needs a
// whole record and keeps nothing between calls.
void Records::End(const Sink &sink)
{
    if (!record_.empty() || tooLong_)
        sink(record_, start_, tooLong_);
    record_.clear();
    tooLong_ = false;
}

namespace {

const char kMark[] = "\xEF\xBB\xBF"; /* the UTF-8 byte-order mark */

} // namespace

void Records::Feed(const char *data, size_t len, const Sink &sink)
{
    for (size_t i = 0; i < len; i++) {
        if (!begun_) {
            if (data[i] == kMark[mark_]) {
                begun_ = ++mark_ == 3;
                continue;
            }
            /* No mark after all: the bytes taken for one are text. */
            begun_ = true;
            // The bytes held back may have come in an earlier piece, so they are taken from kMark:
            // for EF BB 'x' Take gets EF, BB and then 'x'.
            for (unsigned m = 0; m < mark_; m++)
                Take(kMark[m], sink);
        }
        Take(data[i], sink);
    }
}

void Records::Take(char c, const Sink &sink)
{
    // Outside quotes a CR ends the record at once; the LF after it, even in the next piece, then
    // counts as no line and ends no record.
    const bool lfOfCrLf = afterCr_ && c == '\n';
    afterCr_ = false;
    atLineEnd_ = c == '\r' || c == '\n';
    if (c == '\r' || c == '\n') {
        if (!lfOfCrLf)
            line_++;
        afterCr_ = c == '\r';
        if (at_ != At::kQuoted) {
            if (!lfOfCrLf) {
                last_ = line_ - 1;
                End(sink);
            }
            at_ = At::kFieldStart;
            start_ = line_;
            return;
        }
    } else {
        switch (at_) {
        case At::kFieldStart:
            if (c == '"')
                at_ = At::kQuoted;
            else if (c != ',' && c != ' ' && c != '\t')
                at_ = At::kUnquoted;
            break;
        case At::kUnquoted:
        case At::kAfterQuoted:
            if (c == ',')
                at_ = At::kFieldStart;
            break;
        case At::kQuoted:
            if (c == '"')
                at_ = At::kQuoteInQuoted;
            break;
        case At::kQuoteInQuoted:
            // Only the byte after a quote tells whether it closed the field or was half of a
            // doubled one.
            at_ = c == '"' ? At::kQuoted : c == ',' ? At::kFieldStart : At::kAfterQuoted;
            break;
        }
    }
    // The state has moved on by now, so a record past the limit still ends at its own line end.
    if (record_.size() < kRecordMax)
        record_ += c;
    else
        tooLong_ = true;
}

void Records::Finish(const Sink &sink)
{
    if (!begun_) {
        begun_ = true;
        for (unsigned m = 0; m < mark_ && m < 3; m++)
            Take(kMark[m], sink);
    }
    last_ = atLineEnd_ ? line_ - 1 : line_; /* a line end inside quotes ends no line of it */
    End(sink);
    atLineEnd_ = false;
    at_ = At::kFieldStart;
    afterCr_ = false;
}

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

bool Fields(const std::string &record, std::vector<std::string> *fields)
{
    fields->clear();
    size_t i = 0;
    const size_t n = record.size();
    for (;;) {
        while (i < n && blank(record[i]))
            i++;
        std::string value;
        if (i < n && record[i] == '"') {
            for (i++;; i++) {
                if (i >= n)
                    return false; /* no closing quote */
                if (record[i] == '"') {
                    if (i + 1 < n && record[i + 1] == '"') {
                        value += '"';
                        i++;
                        continue;
                    }
                    i++;
                    break;
                }
                value += record[i];
            }
            while (i < n && blank(record[i]))
                i++;
            if (i < n && record[i] != ',')
                return false; /* text after the closing quote */
        } else {
            size_t end = i;
            while (end < n && record[end] != ',') {
                if (record[end] == '"')
                    return false;
                end++;
            }
            size_t last = end;
            while (last > i && blank(record[last - 1]))
                last--;
            value.assign(record, i, last - i);
            i = end;
        }
        fields->push_back(value);
        // The end is tested before the comma is stepped over, so "a," goes round once more and
        // gives "a" and an empty field.
        if (i >= n)
            return true;
        i++; /* the comma */
    }
}

} // namespace zq_csv
