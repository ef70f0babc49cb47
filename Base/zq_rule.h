/* Rule records and their trace texts. */
#ifndef ZQ_RULE_H
#define ZQ_RULE_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Owner types. */
enum {
    ZQ_RULE_OWNER_ADDRESS = 1,
    ZQ_RULE_OWNER_CONTACT = 2,
    ZQ_RULE_OWNER_ACCOUNT = 3,
    ZQ_RULE_OWNER_USER = 4,
};

/* Rule actions. */
enum {
    ZQ_RULE_ACTION_STOP = 1,
    ZQ_RULE_ACTION_NOTIFY = 2,
    ZQ_RULE_ACTION_FORWARD = 3,
    ZQ_RULE_ACTION_FORWARD_DELETE = 4,
};

/* Rule timings. */
enum {
    ZQ_RULE_TIMING_IMMEDIATE = 1,
    ZQ_RULE_TIMING_DELAY = 2,
    ZQ_RULE_TIMING_AT = 3,
};

#define ZQ_RULE_TIMES_MAX 32

/* The owner of a rule: an address, a contact, an account or the user as a
 * whole (key all zero). Texts are NUL-terminated. */
typedef struct ZQ_Rule_Owner {
    int32_t type;
    union {
        struct {
            int32_t addressType;
            char address[128];
        } address;
        ZQ_WCHAR contact[64];
        struct {
            char accountType[32];
            char address[128];
        } account;
    } key;
} ZQ_Rule_Owner;

/* A rule. times are minutes: the delay for timing 2, minutes after local
 * midnight (0 to 1439) for timing 3; timesCount entries are used. */
typedef struct ZQ_Rule {
    ZQ_WCHAR name[64];
    int32_t action;
    char accountType[32];
    char address[128];
    uint8_t contactsOnly;
    uint8_t messageOnly;
    uint8_t inactive;
    uint8_t systemOnly;
    int32_t timing;
    uint32_t timesCount;
    uint32_t times[ZQ_RULE_TIMES_MAX];
} ZQ_Rule;

/* "[address %s]", "[contact %s]", "[account %s/%s]", "[user]" or
 * "<invalid rule-owner>"; static buffer of 256 bytes. */
ZQ_API const char *ZQ_Rule_OwnerToString(const ZQ_Rule_Owner *owner);

/* One line describing a rule: action, "[type/address] " and timing; static
 * buffer of 512 bytes. */
ZQ_API const char *ZQ_Rule_ToString(const ZQ_Rule *rule);

ZQ_END_C

#endif
