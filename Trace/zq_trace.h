/* Trace points: the developer trace of every deliverable.
 *
 * A trace statement is a static point with a severity, a subsystem word and
 * a printf format. A point is silent unless the environment variables
 * TRACEINFO, TRACEWARN or TRACEFAIL hold a regular expression that matches
 * its line (built with the format, not the arguments). A silent point costs
 * one flag test: its arguments are never formatted.
 *
 *   ZQ_TRACE_INFO("Engine:Run", "PreProcess");
 *   ZQ_TRACE_FAIL("Engine:Run", "PreProcess: failed (%s)", ZQ_RS_ToString(rs));
 *
 * TRACEFORMAT sets the line format from the tokens #c (I, W or F), #d, #t,
 * #f, #h, #n or #p, #s and #m (default "#c #s #m"). TRACENEWLINE turns line
 * feeds of messages into spaces unless it starts with T, t, Y, y or 1.
 *
 * The library is linked into each deliverable with its own state; nothing
 * here is exported from the engine library. One thread at a time. */
#ifndef ZQ_TRACE_H
#define ZQ_TRACE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "zq_defs.h"

/* Each deliverable keeps its own trace state: none of this is exported. */
#pragma GCC visibility push(hidden)

ZQ_BEGIN_C

/* Severities. */
#define ZQ_TRACE_SEV_INFO 0
#define ZQ_TRACE_SEV_WARN 1
#define ZQ_TRACE_SEV_FAIL 2

/* Longest pattern text (a buffer for ZQ_Trace_PatternGet holds one more). */
#define ZQ_TRACE_PATTERN_MAX 256
/* Longest line before it is cut and "..." appended. */
#define ZQ_TRACE_LINE_MAX 16380
/* Size of the message buffer (at most 16383 characters and a NUL). */
#define ZQ_TRACE_BUFFER_SIZE 16384

/* One static record per trace statement, zero at program start. */
typedef struct trace_point_tag {
    char disabled;                 /* nonzero once found silent */
    char initialized;              /* nonzero once registered */
    int16_t severity;              /* 0 info, 1 warning, 2 failure */
    int32_t line_nr;               /* source line */
    struct trace_point_tag *next;  /* sorted list of registered points */
    struct trace_point_tag *prev;
    const char *file;              /* source file as passed */
    const char *subsys;            /* subsystem word */
    const char *text;              /* printf format of the statement */
} trace_point_tag;

/* Output function: printf-like. */
typedef int (*ZQ_Trace_Printer)(const char *fmt, ...);

/* Called by ZQ_Trace_Points for each registered point. `severity` is
 * "INFO", "WARN" or "FAIL"; `file` is the name after its last separator. */
typedef void (*ZQ_Trace_PointAction)(void *context, int disabled, const char *severity,
                                     const char *subsys, const char *file, int line,
                                     const char *text);

/* Records subsys and text for the next output and formats the message into
 * the shared message buffer, which it returns. A point keeps both pointers:
 * pass literals or strings that live as long as the program. */
char *ZQ_Trace_Args(const char *subsys, const char *text, ...)
    __attribute__((format(printf, 2, 3)));

/* Registers the point on its first call and prints its line when enabled.
 * Initialises the library on first use. */
void ZQ_Trace_Output(trace_point_tag *trace_point_data, int severity, const char *file,
                     int line_nr, const char *args);

/* Reads the environment; 0, or -1 when a pattern does not compile (the
 * library then stays uninitialised and tries again on the next output). */
int ZQ_Trace_Initialize(void);

/* Replaces the pattern of a severity (NULL or "" suppresses it) and
 * re-evaluates every point. -1 when not initialised, for a bad severity, a
 * pattern over 256 characters or one that does not compile. */
int ZQ_Trace_PatternSet(int severity, const char *pattern);

/* Copies the pattern text of a severity into `pattern` (at least
 * ZQ_TRACE_PATTERN_MAX + 1 bytes); "" when none. -1 when not initialised or
 * for a bad severity. */
int ZQ_Trace_PatternGet(int severity, char *pattern);

/* Compiles a new line format (NULL, "" or "<default>" = "#c #s #m") and
 * re-evaluates every point; -1 when rejected (the old format stays). */
int ZQ_Trace_FormatSet(const char *format);
/* The format last passed to ZQ_Trace_FormatSet (NULL included). */
const char *ZQ_Trace_FormatGet(void);

/* Keep line feeds in messages (nonzero) or turn them into spaces (0). */
void ZQ_Trace_NewlineSet(int enable);
int ZQ_Trace_NewlineGet(void);

/* Replaces the text of #n / #p; the caller keeps `name` alive. */
void ZQ_Trace_ProcessIdSet(const char *name);

/* Output function; NULL restores default_printer. Returns 0. */
int ZQ_Trace_PrinterSet(ZQ_Trace_Printer new_printer);
ZQ_Trace_Printer ZQ_Trace_PrinterGet(void);

/* Calls `action` for every registered point in list order; returns 0. */
int ZQ_Trace_Points(void *context, ZQ_Trace_PointAction action);

/* Frees the compiled patterns and the cached program strings. The last
 * trace call of a deliverable. */
void ZQ_Trace_Finish(void);

/* Bounded formatting: the buffer always ends in a NUL (when maxBuffLen > 0).
 * Returns the number of characters written, or -1 when the text was cut
 * (or maxBuffLen is 0, or the format failed). */
int ZQ_Trace_Vsnprintf(char *targetBuffer, size_t maxBuffLen, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int ZQ_Trace_Snprintf(char *targetBuffer, size_t maxBuffLen, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Writes to standard error and flushes it; returns 0. */
int default_printer(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

ZQ_END_C

#pragma GCC visibility pop

/* The call site: a static point per statement; a point found silent does no
 * formatting at all. The first variadic argument is the printf format. */
#define ZQ_TRACE(sev, subsys, ...)                                                   \
    do {                                                                             \
        static trace_point_tag zq_trace_point_;                                      \
        if (!zq_trace_point_.disabled)                                               \
            ZQ_Trace_Output(&zq_trace_point_, (sev), __FILE__, __LINE__,             \
                            ZQ_Trace_Args((subsys), __VA_ARGS__));                   \
    } while (0)

#define ZQ_TRACE_INFO(subsys, ...) ZQ_TRACE(ZQ_TRACE_SEV_INFO, subsys, __VA_ARGS__)
#define ZQ_TRACE_WARN(subsys, ...) ZQ_TRACE(ZQ_TRACE_SEV_WARN, subsys, __VA_ARGS__)
#define ZQ_TRACE_FAIL(subsys, ...) ZQ_TRACE(ZQ_TRACE_SEV_FAIL, subsys, __VA_ARGS__)

#endif
