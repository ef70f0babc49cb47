/* The entries of earlier schema versions of our databases and how they
 * become this version's.
 *
 * Version 1 kept 63 characters of a file's and a file part's content type,
 * 15 of their character set and 63 of a part's Content-ID; version 2 keeps
 * 255, 40 and 255. Nothing else changed: the other tables, every key and
 * every variable part are the same in both. */
#ifndef ZQ_SQLITE_SCHEMA_UPGRADE_H
#define ZQ_SQLITE_SCHEMA_UPGRADE_H

#include <stddef.h>
#include <stdint.h>

/* One table whose entries changed since an earlier version: the entry's
 * size in that version, and the conversion of one (whole, unpacked) entry
 * of that size into this version's entry (out: room for the table's entry
 * size now, wholly written). */
struct ZqEntryUpgrade {
    uint16_t tableId;
    uint32_t oldSize;
    void (*convert)(const uint8_t *old, uint8_t *out);
};

/* The tables whose entries changed since version `from` (at least 1, below
 * this version), *count of them. */
const ZqEntryUpgrade *zqEntryUpgrades(int from, size_t *count);

#endif
