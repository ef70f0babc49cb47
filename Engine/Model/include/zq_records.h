/* Store records and keys.
 *
 * Every stored object is one record of a numbered table: a fixed-size key, a
 * fixed-size entry and, for some tables, a variable part holding the
 * object's item message as an item blob (zq_message_blob.h). The records are
 * plain structures without pointers, copied by value.
 *
 * Texts: char arrays hold zero-terminated 8-bit text, ZQ_WCHAR arrays
 * zero-terminated UTF-16 text, so an array of n holds at most n - 1
 * characters. A key is always built in a zero-filled buffer before its texts
 * are copied in (terminator included): two keys are equal only when all
 * their bytes are equal. Every key begins with the owning user's name. */
#ifndef ZQ_RECORDS_H
#define ZQ_RECORDS_H

#include "zq_defs.h"
#include "zq_rule.h"
#include "zq_time.h"
#include "zq_user_entry.h"

ZQ_BEGIN_C

/* Table numbers. 2 and 7 are not used; 0 and 16 or more are refused. */
enum {
    ZQ_ENGINE_TABLE_USERS = 1,
    ZQ_ENGINE_TABLE_ACCOUNTS = 3,
    ZQ_ENGINE_TABLE_CONTACTS = 4,
    ZQ_ENGINE_TABLE_ADDRESSES = 5,
    ZQ_ENGINE_TABLE_JOURNAL = 6,
    ZQ_ENGINE_TABLE_QUEUE = 8,
    ZQ_ENGINE_TABLE_FILES = 9,
    ZQ_ENGINE_TABLE_FILE_PARTS = 10,
    ZQ_ENGINE_TABLE_REFERENCES = 11,
    ZQ_ENGINE_TABLE_RULES = 12,
    ZQ_ENGINE_TABLE_PROFILES = 13,
    ZQ_ENGINE_TABLE_PROFILE_ELEMENTS = 14,
    ZQ_ENGINE_TABLE_DEVICES = 15,
};
/* Table numbers are below this. */
#define ZQ_ENGINE_TABLE_LIMIT 16

/* Largest variable parts (serialized item messages) the stores keep. */
#define ZQ_ENGINE_VAR_MAX_USER 512
#define ZQ_ENGINE_VAR_MAX_ACCOUNT 1024
#define ZQ_ENGINE_VAR_MAX_CONTACT 1024
#define ZQ_ENGINE_VAR_MAX_JOURNAL 1024
#define ZQ_ENGINE_VAR_MAX_DEVICE 4096

/* Array sizes of the common texts (terminator included). */
/* ZQ_ENGINE_USER_LEN (user, contact and profile names, UTF-16): zq_user_entry.h */
#define ZQ_ENGINE_COMMENT_LEN 128     /* comments (UTF-16) */
#define ZQ_ENGINE_SUBJECT_LEN 256     /* subjects (UTF-16) */
#define ZQ_ENGINE_ACCOUNT_TYPE_LEN 32 /* account and device types */
#define ZQ_ENGINE_ADDRESS_LEN 128     /* addresses, file, device and message names */
#define ZQ_ENGINE_LABEL_LEN 64        /* file part labels */
#define ZQ_ENGINE_PATH_LEN 260        /* file paths and file names of parts */
#define ZQ_ENGINE_MIME_TYPE_LEN 256   /* content types of files and parts, Content-IDs */
#define ZQ_ENGINE_CHARSET_LEN 41      /* character sets of files and parts */

/* Account flags (ZQ_Engine_TableAccountEntry.flags). */
#define ZQ_ENGINE_ACCOUNT_SENDS 0x1u
#define ZQ_ENGINE_ACCOUNT_RECEIVES 0x2u
#define ZQ_ENGINE_ACCOUNT_COMMANDS 0x4u
#define ZQ_ENGINE_ACCOUNT_NOTIFIES 0x8u
#define ZQ_ENGINE_ACCOUNT_SIGNALS 0x10u
#define ZQ_ENGINE_ACCOUNT_INCIDENTS 0x20u

/* Number of incidents an account keeps, the newest first. */
#define ZQ_ENGINE_ACCOUNT_INCIDENTS_MAX 5

/* Table 1: users. */
typedef struct ZQ_Engine_TableUserKey {
    ZQ_WCHAR user[64];
} ZQ_Engine_TableUserKey;

/* The entry, ZQ_Engine_TableUserEntry: zq_user_entry.h (sessions carry it). */

/* Table 4: contacts. */
typedef struct ZQ_Engine_TableContactKey {
    ZQ_WCHAR user[64];
    ZQ_WCHAR contact[64];
} ZQ_Engine_TableContactKey;

typedef struct ZQ_Engine_TableContactEntry {
    ZQ_WCHAR title[64];
    ZQ_WCHAR firstName[64];
    ZQ_WCHAR middleName[64];
    ZQ_WCHAR lastName[64];
    ZQ_WCHAR comment[128];
} ZQ_Engine_TableContactEntry;

/* Table 5: contact address cross-reference (normalised address -> contact). */
typedef struct ZQ_Engine_TableAddressKey {
    ZQ_WCHAR user[64];
    int32_t addressType;
    char address[128];
} ZQ_Engine_TableAddressKey;

typedef struct ZQ_Engine_TableAddressEntry {
    ZQ_WCHAR contact[64];
} ZQ_Engine_TableAddressEntry;

/* Table 3: accounts. */
typedef struct ZQ_Field_AccountKey {
    ZQ_WCHAR user[64];
    char accountType[32];
    char address[128];
} ZQ_Field_AccountKey;

typedef struct ZQ_Engine_TableAccountIncident {
    ZQ_Time last;   /* latest occurrence */
    uint32_t count; /* occurrences in a row */
    int32_t level;  /* alert level of the latest occurrence */
    uint32_t id;    /* incident number */
    ZQ_WCHAR subject[256];
} ZQ_Engine_TableAccountIncident;

typedef struct ZQ_Engine_TableAccountEntry {
    ZQ_WCHAR name[64];
    ZQ_WCHAR comment[128];
    uint32_t flags; /* ZQ_ENGINE_ACCOUNT_* */
    uint8_t inactive;
    ZQ_Engine_TableAccountIncident incidents[ZQ_ENGINE_ACCOUNT_INCIDENTS_MAX];
} ZQ_Engine_TableAccountEntry;

/* Table 11: account message references, kept by channel modules. */
typedef struct ZQ_Engine_TableReferenceKey {
    ZQ_WCHAR user[64];
    char accountType[32];
    char address[128];
    char messageId[128];
} ZQ_Engine_TableReferenceKey;

typedef struct ZQ_Engine_TableReferenceEntry {
    ZQ_Time time;
    uint32_t status;
} ZQ_Engine_TableReferenceEntry;

/* Table 6: journal. The entry is also the event record of event submission
 * and event handlers. */
typedef struct ZQ_Engine_TableJournalKey {
    ZQ_WCHAR user[64];
    ZQ_Time time; /* unique per user */
} ZQ_Engine_TableJournalKey;

typedef struct ZQ_Engine_TableJournalEntry {
    uint32_t type; /* event type bits (low 24 bits) */
    int32_t level;
    char accountType[32]; /* the receiving account */
    char address[128];
    ZQ_WCHAR originatorName[64]; /* sender's display name */
    int32_t originatorType;      /* address type of the sender's address */
    char originator[128];        /* sender's address */
    ZQ_WCHAR subject[256];
    char file[128]; /* stored file holding the message; empty when none */
} ZQ_Engine_TableJournalEntry;

/* Table 8: delivery queue. */
typedef struct ZQ_Engine_TableQueueKey {
    ZQ_WCHAR user[64];
    char accountType[32]; /* the account that is to deliver */
    char address[128];
    ZQ_Time due;
} ZQ_Engine_TableQueueKey;

typedef struct ZQ_Engine_TableQueueEntry {
    ZQ_Time time;   /* journal key time of the event to deliver */
    int32_t action; /* action of the rule that queued it (ZQ_RULE_ACTION_*) */
} ZQ_Engine_TableQueueEntry;

/* Table 12: rules. The entry is ZQ_Rule (zq_rule.h). */
typedef struct ZQ_Engine_TableRuleKey {
    ZQ_WCHAR user[64];
    ZQ_Rule_Owner owner; /* all zero key for ZQ_RULE_OWNER_USER */
    ZQ_Time time;        /* tells apart and orders the rules of one owner */
} ZQ_Engine_TableRuleKey;

/* Table 13: profiles. */
typedef struct ZQ_Engine_TableProfileKey {
    ZQ_WCHAR user[64];
    ZQ_WCHAR profile[64];
} ZQ_Engine_TableProfileKey;

typedef struct ZQ_Engine_TableProfileEntry {
    ZQ_WCHAR comment[128];
} ZQ_Engine_TableProfileEntry;

/* Profile element reference types. */
enum {
    ZQ_ENGINE_PROFILE_REF_ACCOUNT = 1,
    ZQ_ENGINE_PROFILE_REF_RULE = 2,
};

/* An element of a profile: an account or a rule (its key without the user). */
typedef struct ZQ_Engine_TableProfileRef {
    int32_t type; /* ZQ_ENGINE_PROFILE_REF_* */
    union {
        struct {
            char accountType[32];
            char address[128];
        } account;
        struct {
            ZQ_Rule_Owner owner;
            ZQ_Time time;
        } rule;
    } elem;
} ZQ_Engine_TableProfileRef;

/* Table 14: profile elements. */
typedef struct ZQ_Engine_TableProfElemKey {
    ZQ_WCHAR user[64];
    ZQ_WCHAR profile[64];
    ZQ_Engine_TableProfileRef ref;
} ZQ_Engine_TableProfElemKey;

typedef struct ZQ_Engine_TableProfElemEntry {
    uint8_t active; /* the state the profile gives the element */
} ZQ_Engine_TableProfElemEntry;

/* Table 15: devices. */
typedef struct ZQ_Engine_TableDeviceKey {
    ZQ_WCHAR user[64];
    char device[128];
} ZQ_Engine_TableDeviceKey;

typedef struct ZQ_Engine_TableDeviceEntry {
    char type[32];
} ZQ_Engine_TableDeviceEntry;

/* Table 9: files. */
typedef struct ZQ_Engine_TableFileKey {
    ZQ_WCHAR user[64];
    char file[128]; /* the file's name in the store */
} ZQ_Engine_TableFileKey;

typedef struct ZQ_Engine_TableFileEntry {
    char realName[260]; /* where the content lies */
    char mimeType[ZQ_ENGINE_MIME_TYPE_LEN];
    char charSet[ZQ_ENGINE_CHARSET_LEN];
    char boundary[70]; /* multipart boundary */
    char encoding[20]; /* transfer encoding */
    uint8_t hasParts;
    uint32_t size; /* bytes */
    ZQ_WCHAR comment[128];
} ZQ_Engine_TableFileEntry;

/* Table 10: file parts. */
typedef struct ZQ_Engine_TableFilePartKey {
    ZQ_WCHAR user[64];
    char file[128];
    char label[64]; /* the part's position, such as "0" or "0.1" */
} ZQ_Engine_TableFilePartKey;

/* ZQ_Engine_TableFilePartEntry.nameType */
enum {
    ZQ_ENGINE_PART_NAME_FILE = 0,
    ZQ_ENGINE_PART_NAME_SUBJECT = 1,
};

typedef struct ZQ_Engine_TableFilePartEntry {
    char mimeType[ZQ_ENGINE_MIME_TYPE_LEN];
    char charSet[ZQ_ENGINE_CHARSET_LEN];
    char disposition[16];
    char id[ZQ_ENGINE_MIME_TYPE_LEN]; /* content identifier */
    uint32_t nameType; /* ZQ_ENGINE_PART_NAME_* */
    union {
        char fileName[260];
        ZQ_WCHAR subject[256];
    } name;
} ZQ_Engine_TableFilePartEntry;

ZQ_END_C

#endif
