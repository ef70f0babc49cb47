/* Command-line option parser (one option per call). */
#ifndef ZQ_GETOPT_H
#define ZQ_GETOPT_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Returns the next option character, '?' for one not in `options` (or one
 * whose argument is missing), or -1 when the options end. `options` lists
 * the letters; a letter followed by ':' takes an argument, written directly
 * behind it or as the next word. Several letters may share one word
 * ("-dq"); "--" ends the options. Set *ZQ_OptIndPtr() to 0 to start over. */
ZQ_API int ZQ_GetOpt(int argc, char *const argv[], const char *options);

/* The parser state: argument of the last option (or NULL), index of the
 * next word, report unknown options to standard error when nonzero, the
 * last option character. */
ZQ_API char **ZQ_OptArgPtr(void);
ZQ_API int *ZQ_OptIndPtr(void);
ZQ_API int *ZQ_OptErrPtr(void);
ZQ_API int *ZQ_OptOptPtr(void);

ZQ_END_C

#endif
