/* What a session carries of its user: the length of a user name and the
 * entry of a user's record (table 1 of the store, zq_records.h), as the
 * user layer hands them to the runtime. */
#ifndef ZQ_USER_ENTRY_H
#define ZQ_USER_ENTRY_H

#include "zq_defs.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Array size of user, contact and profile names (UTF-16, terminator
 * included). */
#define ZQ_ENGINE_USER_LEN 64
/* The longest password a user may be given, and sign on with, in UTF-16
 * units (at least 128 characters of any kind); the places where one is
 * typed refuse a longer one, saying so. */
#define ZQ_ENGINE_PASSWORD_MAX 256

typedef struct ZQ_Engine_TableUserEntry {
    uint8_t password[20]; /* digest of the password */
    ZQ_WCHAR comment[128];
    char language[8]; /* language code of the user's texts, such as "en" */
    uint8_t administrator;
    uint8_t inactive;
    ZQ_Time lastLogon;
    uint32_t failedLogonAttempts;
} ZQ_Engine_TableUserEntry;

ZQ_END_C

#endif
