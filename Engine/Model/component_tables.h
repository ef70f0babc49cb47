/* The hash tables the object model's components keep of their own (queue
 * timers, cached rules and delivery targets): making one together with
 * the component's resource types, and the hash code of an account key.
 * Engine-internal; only the dispatcher thread comes here. */
#ifndef ENGINE_COMPONENT_TABLES_H
#define ENGINE_COMPONENT_TABLES_H

#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "engine_internal.h"
#include "zq_hash.h"
#include "zq_status.h"

/* Makes a component's hash table and then its resource types (in the order
 * given); on a failure none of them is kept and the status is returned,
 * for the caller to trace. */
inline ZQ_RS zqEngineTableAndTypesCreate(ZQ_HashTable_CodeComputeFunc code, ZQ_HashTable_EqualsFunc equals,
                                         uint32_t size, ZQ_HashTableTag **table,
                                         std::initializer_list<ZqEngineResType> types)
{
    ZQ_RS rs = ZQ_HashTable_Create(code, equals, size, table);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = zqEngineResTypesCreate(types);
    if (rs != ZQ_RSNoError)
        ZQ_HashTable_Destroy(table);
    return rs;
}

/* The hash code of an account key: the user's code (as the table hashes
 * user names), then the account type and the address. */
inline uint32_t zqEngineAccountKeyCode(uint32_t userCode, const char *accountType, const char *address)
{
    uint32_t code = userCode * 31 + ZQ_HashTable_StringCodeCompute(accountType, strlen(accountType));
    return code * 31 + ZQ_HashTable_StringCodeCompute(address, strlen(address));
}

#endif
