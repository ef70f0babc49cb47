/* The packed form of a table entry as the database stores it.
 *
 * Entries are fixed-size records whose text fields are mostly zero bytes.
 * A packed entry is a series of groups, each a run of literal bytes and a
 * run of zero bytes: the literal run's length, its bytes, then the zero
 * run's length; lengths are unsigned LEB128 numbers (7 bits a byte, low
 * bits first, at most 5 bytes). The groups unpack to exactly the entry's
 * size.
 *
 * A stored entry of exactly the entry's size is the entry itself (as every
 * database before packing holds it); the packer only answers a form that
 * is shorter, so the two never meet. */
#ifndef ZQ_SQLITE_RECORD_PACK_H
#define ZQ_SQLITE_RECORD_PACK_H

#include <stddef.h>
#include <stdint.h>

/* Packs size bytes of entry into out (room for size bytes). Answers the
 * packed length, or 0 when the packed form would not be shorter than the
 * entry (then the entry is stored as it is). */
size_t zqRecordPack(const uint8_t *entry, size_t size, uint8_t *out);

/* Unpacks a packed form of n bytes into out, which must come to exactly
 * size bytes; false (out undefined) for a form that does not: a length
 * running past the form's end or the entry's size, an unfinished length,
 * or groups that end short of the size. */
bool zqRecordUnpack(const uint8_t *packed, size_t n, uint8_t *out, size_t size);

#endif
