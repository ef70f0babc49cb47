// The CSV reader over arbitrary text (a byte-order mark at the start too):
// records cut from pieces of a size the first byte chooses, each record's
// fields read. Records stay within their limit, end on a line at or after
// the one they start on, and the pieces make no difference to what is
// read.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "csv_reader.h"

namespace {

struct Read {
    std::vector<std::string> records;
    std::vector<unsigned> lines;
};

Read readAll(const char *data, size_t size, size_t piece)
{
    Read out;
    zq_csv::Records r;
    auto sink = [&](const std::string &record, unsigned line, bool tooLong) {
        if (record.size() > zq_csv::kRecordMax || (record.empty() && !tooLong) || r.LastLine() < line)
            abort();
        out.records.push_back(record);
        out.lines.push_back(line);
        std::vector<std::string> fields;
        zq_csv::Fields(record, &fields);
    };
    for (size_t at = 0; at < size; at += piece)
        r.Feed(data + at, size - at < piece ? size - at : piece, sink);
    r.Finish(sink);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = (data[0] & 0x1F) + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size--;
    Read pieces = readAll(text, size, piece);
    Read whole = readAll(text, size, size == 0 ? 1 : size);
    if (pieces.records != whole.records || pieces.lines != whole.lines)
        abort();
    return 0;
}
