/* The part find of the fake file stores: the parts of a file kept by label
 * in store order, walked like the real store walks them. */
#ifndef FAKE_FILE_PARTS_H
#define FAKE_FILE_PARTS_H

#include <map>
#include <string>

#include "zq_status.h"
#include "zq_table.h"

using FakeFileParts = std::map<std::string, ZQ_Engine_TableFilePartEntry>; /* label -> entry */

/* ZQ_ENGINE_FIND_FIRST, _NEXT after key and _EXACT over parts; any other
 * mode, or a null key where one is needed, finds nothing. The selected
 * label is kept in lastKey, which *selected then points into. */
inline ZQ_RS fakeFilePartFind(FakeFileParts &parts, std::string &lastKey, const char *key, uint32_t flags,
                              const char **selected, ZQ_Engine_TableFilePartEntry **info)
{
    auto it = parts.end();
    if (flags == ZQ_ENGINE_FIND_FIRST)
        it = parts.begin();
    else if (flags == ZQ_ENGINE_FIND_NEXT && key != nullptr)
        it = parts.upper_bound(key);
    else if (flags == ZQ_ENGINE_FIND_EXACT && key != nullptr)
        it = parts.find(key);
    if (it == parts.end())
        return ZQ_RSNotFound;
    lastKey = it->first;
    *selected = lastKey.c_str();
    *info = &it->second;
    return ZQ_RSNoError;
}

#endif
