/* The store pattern suite: one table of stores, each described by a
 * StoreCase (its values at the pattern's variant points and how to find,
 * query and release through the engine's calls), and a fixture that runs
 * the engine library with the in-memory table back-end, a stand-in user
 * store for the callers and the store module under test loaded from a
 * module directory of its own.
 *
 * Adding a store: write a case_<store>.cpp with a function returning its
 * StoreCase, declare it below, list it in kStores of test_store_pattern.cpp
 * and add the source and the module's path define in tests/CMakeLists.txt. */
#ifndef STORE_PATTERN_H
#define STORE_PATTERN_H

#include <gtest/gtest.h>

#include <string>

#include "zq_defs.h"
#include "zq_status.h"

namespace store_pattern {

/* The views of a held record, as the store returned them. */
struct Held {
    ZQ_Res_Handle handle{0, 0};
    std::u16string user; /* the key's user */
    std::string name;    /* the store's own key name, narrowed */
    ZQ_Res_Handle items{0, 0};
};

struct StoreCase {
    const char *name;       /* test name part, such as "Device" */
    const char *module;     /* path of the built module library */
    const char *recordType; /* resource type name of its held records */
    const char *tableType;  /* resource type name of its per-caller tables */
    /* Variant points. */
    bool searchUser;        /* records belong to a search user (all but the user store) */
    bool findAdminOnly;     /* only signed-on administrators may find */
    bool credentialsAdmin;  /* only signed-on administrators may commit and delete */
    bool mode1KeepsName;    /* mode 1 scans from the given name (else from the user's first) */
    size_t nameLimit;       /* size of the name field: names must be shorter */
    uint32_t varMax;        /* largest serialized item list; 0: the store keeps no items */
    /* Operations through the engine's exported calls. find may leave the
     * Held's fields it cannot fill. */
    ZQ_RS (*find)(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held);
    ZQ_RS (*query)(ZQ_Res_Handle handle, Held *held);
    ZQ_RS (*release)(ZQ_Res_Handle handle, uint16_t commit);
    /* Extra configuration XML inside <module> for the store, or "". */
    const char *moduleConfig;
    /* The highest find mode the store takes. */
    uint32_t lastMode = 7;
    /* Find flags beyond the mode are ignored (the all-users flag taken)
     * rather than refused as an unknown mode. */
    bool flagsBeyondModeIgnored = false;
    /* The delete of a record never stored is an abandon rather than a
     * failed delete. */
    bool deleteNewAbandons = false;
    /* What a release with an unknown code answers. */
    ZQ_RS unknownCommit = ZQ_RSInvalidParameter;
    /* Path of a database module to run the store on (its configuration in
     * moduleConfig); NULL: the in-memory back-end. */
    const char *database = nullptr;
    /* Resource type name of the store's second kind of held record; NULL:
     * none. */
    const char *partType = nullptr;
    /* A commit keeps the items that fit the variable part (a list cut at
     * an entry) instead of refusing a list that is too long. */
    bool itemsFitted = false;
};

/* The stores of the suite. */
const StoreCase &deviceCase();
const StoreCase &userCase();
const StoreCase &contactCase();
const StoreCase &accountCase();
const StoreCase &accountSqliteCase();
const StoreCase &ruleCase();
const StoreCase &queueCase();
const StoreCase &journalCase();
const StoreCase &journalSqliteCase();
const StoreCase &profileCase();
const StoreCase &profileSqliteCase();

inline std::string narrow(const ZQ_WCHAR *s)
{
    std::string out;
    for (; s != nullptr && *s; s++)
        out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

inline std::u16string widen(const char *s)
{
    std::u16string out;
    for (; s != nullptr && *s; s++)
        out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

}  // namespace store_pattern

#endif
