/* Program utilities: fatal output, abort and exit, the program's own file,
 * directory and name, the process id as text and the computer name.
 * Linked into every deliverable on its own; not part of the engine's
 * exported interface. */
#ifndef ZQ_PROGRAM_H
#define ZQ_PROGRAM_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Writes "file(line): operation -> result" to standard error and aborts. */
__attribute__((noreturn)) void ZQ_Program_Error(const char *file, int line, const char *operation,
                                                const char *result);
/* Writes the formatted text and a newline to standard error and aborts. */
__attribute__((noreturn, format(printf, 3, 4))) void ZQ_Program_EPrintf(const char *file, int line,
                                                                       const char *format, ...);
/* Flushes standard error and output and ends the process abnormally. */
__attribute__((noreturn)) void ZQ_Program_Abort(void);
/* Ends the process normally with status. */
__attribute__((noreturn)) void ZQ_Program_Exit(int status);

/* Full path of the running program file; NULL when unknown. */
const char *ZQ_Program_File(void);
/* Directory of the program file (cached); NULL when it has none. */
const char *ZQ_Program_Dir(void);
/* Base name of the program, upper case, without extension (cached). */
const char *ZQ_Program_Name(void);
/* The process id as decimal text (cached). */
const char *ZQ_Program_Invocation(void);
/* The computer name; empty text when unknown. Read on every call. */
const char *ZQ_Program_Machine(void);
/* Frees the cached name, directory and invocation texts. */
void ZQ_Program_FreeAll(void);

/* Fatal assertion: "file(line): expr -> ASSERTION FAILED". */
#define ZQ_ASSERT(expr) \
    ((expr) ? (void)0 : ZQ_Program_Error(__FILE__, __LINE__, #expr, "ASSERTION FAILED"))

ZQ_END_C

#endif
