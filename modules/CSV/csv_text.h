/* Text of the CSV import in UTF-16, through the engine's charset layer. */
#ifndef CSV_TEXT_H
#define CSV_TEXT_H

#include <stddef.h>

#include <string>

#include "zq_iconv.h"

namespace zq_csv {

/* The bytes converted by cd (a converter to "UTF-16LE"); a byte sequence
 * that cannot be converted stands as one '?'. *at (when given) receives
 * the offset of the first such byte, len when there is none. */
std::u16string ToWide(zq_iconv_t cd, const char *text, size_t len, size_t *at = nullptr);

/* UTF-8 of UTF-16 text, through the charset layer; a unit that cannot be
 * converted stands as '?'. */
std::string ToUtf8(const std::u16string &text);

} // namespace zq_csv

#endif
