/* The CSV formats, read from XML map files: each format names the CSV
 * column headers whose values become a contact's name, entry fields and
 * items.
 *
 * A map file (read as ISO-8859-1 whatever its declaration says; names are
 * matched exactly):
 *   <map>
 *     <format name="...">
 *       <quick_name header="..."/>   the contact's name (its key)
 *       <comment header="..."/> <title header="..."/> <first_name header="..."/>
 *       <middle_name header="..."/> <last_name header="..."/>
 *       <item header="..." category="N" item="N" [class="N" (2)] [instance="N" (0)] [flags="N" (0)]/>
 *     </format>
 *   </map>
 * Numbers are decimal, kept as 8-bit values; 255 (or -1) for class,
 * category or item counts as missing. Each error is reported with the
 * file, line, column and a message (trace and alert "CSV" 850) and gives
 * the file up after the block being parsed. */
#ifndef CSV_MAP_H
#define CSV_MAP_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zq_defs.h"

namespace zq_csv {

/* What a column means. */
enum ColumnType : int32_t {
    kQuickName = 0,
    kComment = 1,
    kTitle = 2,
    kFirstName = 3,
    kMiddleName = 4,
    kLastName = 5,
    kItem = 6,
};

struct Column {
    std::u16string header;
    int32_t type;
    uint32_t id; /* the item id (kItem) */
};

/* A format holds at most this many columns ("Too many" beyond). */
constexpr size_t kColumnsMax = 257;

struct Format {
    std::u16string name;
    std::vector<Column> columns; /* in file order */
    std::unordered_map<std::u16string, size_t> byHeader;
    ZQ_Res_Handle handler{0, 0}; /* its import registration */

    /* The column of a header; NULL when the format has none. */
    const Column *Find(const std::u16string &header) const;
};

/* Reports one error: file, line, column (0 and 0 when not at a place) and
 * the message. */
using MapError = std::function<void(const std::string &file, int line, int column, const std::string &text)>;

/* Reads every file matching the pattern, in the order the directory search
 * gives them, adding their formats. The first file that fails ends the
 * reading with its status; formats of earlier files stay. No file matching
 * is no error. */
ZQ_RS ReadMaps(const char *pattern, std::vector<std::unique_ptr<Format>> *formats, const MapError &error);

/* Reads one map file. */
ZQ_RS ReadMap(const std::string &file, std::vector<std::unique_ptr<Format>> *formats, const MapError &error);

} // namespace zq_csv

#endif
