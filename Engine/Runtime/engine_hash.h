/* Hash tables that hold one entry per user, account or session of a site
 * grow when they are full (ZQ_HashTable_InsertGrowing), and a user name
 * hashes over all of its units, so that a lookup stays a walk of
 * one short chain whatever the number of users and however alike their
 * names are (the UTF-16 hash of zq_hash.h keeps 12 bits, drawn mostly from
 * the last few characters: names ending alike would share a chain).
 * Engine-internal. */
#ifndef ENGINE_HASH_H
#define ENGINE_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "zq_defs.h"
#include "zq_hash.h"
#include "zq_status.h"

/* Hash code of a UTF-16 name of length units (FNV-1a over the units). */
inline uint32_t zqEngineNameCode(const ZQ_WCHAR *name, size_t length)
{
    uint32_t code = 2166136261u;
    for (size_t i = 0; i < length; i++) {
        code ^= name[i];
        code *= 16777619u;
    }
    return code;
}

#endif
