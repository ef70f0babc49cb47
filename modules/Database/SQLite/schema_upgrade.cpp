/* Version 1's file and file part entries, widened to this version's. */
#include "schema_upgrade.h"

#include <string.h>

#include "zq_records.h"

namespace {

/* The entries as version 1 stored them. */
struct V1FileEntry {
    char realName[260];
    char mimeType[64];
    char charSet[16];
    char boundary[70];
    char encoding[20];
    uint8_t hasParts;
    uint32_t size;
    ZQ_WCHAR comment[128];
};
static_assert(sizeof(V1FileEntry) == 692, "version 1's file entry");

struct V1FilePartEntry {
    char mimeType[64];
    char charSet[16];
    char disposition[16];
    char id[64];
    uint32_t nameType;
    union {
        char fileName[260];
        ZQ_WCHAR subject[256];
    } name;
};
static_assert(sizeof(V1FilePartEntry) == 676, "version 1's file part entry");

/* A field copied into one at least as wide (the rest zero). */
template <typename T, size_t N, size_t M>
void widen(T (&to)[N], const T (&from)[M])
{
    static_assert(N >= M, "fields only grow");
    memcpy(to, from, sizeof from);
}

/* An entry of an earlier version as the entry of this one: Convert fills
 * the zero-filled new entry from a copy of the old one. */
template <class Old, class New, void (*Convert)(New &e, const Old &o)>
void upgradeEntry(const uint8_t *old, uint8_t *out)
{
    Old o;
    memcpy(&o, old, sizeof o);
    New e;
    memset(&e, 0, sizeof e);
    Convert(e, o);
    memcpy(out, &e, sizeof e);
}

void fileEntry(ZQ_Engine_TableFileEntry &e, const V1FileEntry &o)
{
    widen(e.realName, o.realName);
    widen(e.mimeType, o.mimeType);
    widen(e.charSet, o.charSet);
    widen(e.boundary, o.boundary);
    widen(e.encoding, o.encoding);
    e.hasParts = o.hasParts;
    e.size = o.size;
    widen(e.comment, o.comment);
}

void filePartEntry(ZQ_Engine_TableFilePartEntry &e, const V1FilePartEntry &o)
{
    widen(e.mimeType, o.mimeType);
    widen(e.charSet, o.charSet);
    widen(e.disposition, o.disposition);
    widen(e.id, o.id);
    e.nameType = o.nameType;
    static_assert(sizeof e.name == sizeof o.name, "the part's name is unchanged");
    memcpy(&e.name, &o.name, sizeof o.name);
}

const ZqEntryUpgrade kFromVersion1[] = {
    {ZQ_ENGINE_TABLE_FILES, sizeof(V1FileEntry), upgradeEntry<V1FileEntry, ZQ_Engine_TableFileEntry, fileEntry>},
    {ZQ_ENGINE_TABLE_FILE_PARTS, sizeof(V1FilePartEntry),
     upgradeEntry<V1FilePartEntry, ZQ_Engine_TableFilePartEntry, filePartEntry>},
};

}  // namespace

const ZqEntryUpgrade *zqEntryUpgrades(int from, size_t *count)
{
    if (from == 1) {
        *count = sizeof kFromVersion1 / sizeof kFromVersion1[0];
        return kFromVersion1;
    }
    *count = 0;
    return nullptr;
}
