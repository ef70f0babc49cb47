/* Names of the disk files that hold the content of stored files:
 * "<directory>/<prefix><UTC time %Y%m%d_%H%M%S>_<counter of four digits>"
 * and, with a token, "_<token>" after the counter. The counter is
 * module-wide: it is advanced before each name, wraps from 9999 to 0000
 * and starts at 0 with each module start. The token is drawn at random at
 * each module start (ZQ_File_TokenDraw), so that no two starts, of this
 * service or of another sharing the folder, make the same name; names
 * without one are the earlier build's. Kept apart from the module so that
 * the clock can be given by the caller. */
#ifndef FILE_NAME_H
#define FILE_NAME_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "zq_status.h"
#include "zq_time.h"

/* Size of a disk file name, terminator included. */
constexpr size_t kFileNameSize = 260;
/* Counter values: 0000 to 9999. */
constexpr uint32_t kFileCounterRange = 10000;

struct ZQ_File_Namer {
    std::string directory;
    std::string prefix;
    uint32_t counter = 0; /* the value of the last name made */
    std::string token;    /* kFileTokenLength lower-case hex digits, or empty */
};

/* Length of a token. */
constexpr size_t kFileTokenLength = 8;

/* A new token of random bits; ZQ_RSOSCallFailed when the system gives no
 * random bits (errno kept). */
ZQ_RS ZQ_File_TokenDraw(std::string *token);

/* Whether name (a last name, without the directory) is one of the names
 * made with prefix: the earlier form (no token) or one with a token; token
 * (may be NULL) then holds the token, empty for the earlier form. */
bool ZQ_File_NameMade(const char *name, const std::string &prefix, std::string *token = nullptr);

/* Builds the next name for the time into realName. ZQ_RSBufferOverflow
 * when directory and prefix leave no room for the time stamp, the counter
 * and the token (the counter is then not advanced unless the stamp
 * fitted). */
ZQ_RS ZQ_File_Name(ZQ_File_Namer *namer, const ZQ_Time *now, char (&realName)[kFileNameSize]);

/* Who keeps a record of the names made (may be empty): record is called
 * with each name before a file of it is made (a status other than 0 ends
 * the creation with it, no file made), forget with a recorded name of
 * which no file was made after all (taken, or refused). */
struct ZQ_File_Recorder {
    std::function<ZQ_RS(const char *name)> record;
    std::function<void(const char *name)> forget;
};

/* Creates a new disk file for writing, never opening one that exists: a
 * name that is taken moves on to the next counter value (a restart within
 * one second starts the counter again; with a token of its own it makes
 * other names). On success realName holds the name
 * and *stream the open file. ZQ_RSBufferOverflow as above, ZQ_RSTooMany
 * when every counter value of the second is taken, ZQ_RSOSCallFailed when
 * the system refuses the file (errno kept), else the recorder's status. */
ZQ_RS ZQ_File_Create(ZQ_File_Namer *namer, const ZQ_Time *now, char (&realName)[kFileNameSize], FILE **stream,
                     const ZQ_File_Recorder &recorder = {});

#endif
