/* The engine's UTF-16 texts as 8-bit text, for tests whose texts are
 * ASCII: each unit is cut to its low byte; NULL gives "". */
#ifndef ZQ_NARROW_H
#define ZQ_NARROW_H

#include <string>

#include "zq_defs.h"

inline std::string narrow(const ZQ_WCHAR *text)
{
    std::string out;
    for (; text != nullptr && *text != 0; text++)
        out += static_cast<char>(*text);
    return out;
}

#endif
