/* Regular expressions: a small compiler and backtracking matcher over 8-bit
 * NUL-terminated strings.
 *
 * Syntax: literal bytes, "\c" (c literally), "." (any byte), "[set]" and
 * "[^set]" with ranges, "^" and "$" (start and end of the subject), groups
 * "(...)" (at most 15), alternatives "|", and the greedy repetitions "*",
 * "+" and "?". Braces are literal. */
#ifndef ZQ_REGEXP_H
#define ZQ_REGEXP_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Entry 0 is the whole match, entries 1..15 the groups. */
#define ZQ_REGEXP_NSUBEXP 16

/* A compiled expression: one block from the runtime allocator (malloc),
 * released with regexp_free. */
typedef struct regexp_tag {
    const char *startp[ZQ_REGEXP_NSUBEXP]; /* match / group starts, NULL when unused */
    const char *endp[ZQ_REGEXP_NSUBEXP];   /* one past the match / group ends */
    char regstart;                         /* nonzero: every match begins with it */
    char reganch;                          /* nonzero: anchored at the subject start */
    char *regmust;                         /* literal every match contains, or NULL */
    int regmlen;                           /* length of regmust */
    char program[1];                       /* node program, header magic 0x9C first */
} regexp_tag;

/* Compiles exp; NULL on failure (reason through regexp_error). */
ZQ_API regexp_tag *regexp_comp(const char *exp);

/* Searches str for the leftmost match: 1 on a match (startp/endp filled),
 * 0 otherwise. An error also gives 0 and leaves its reason for
 * regexp_error. */
ZQ_API int regexp_exec(regexp_tag *prog, const char *str);

/* Frees a compiled expression (NULL is allowed). */
ZQ_API void regexp_free(regexp_tag *re);

/* Message of the last failure, NULL until the first one; a later success
 * does not clear it. */
ZQ_API const char *regexp_error(void);

/* The message regexp_error returns. */
ZQ_API extern const char *regexp_global_error;

ZQ_END_C

#endif
