/* The system event log: reports go to syslog(3) under the source name as
 * ident, rendered with the message table (zq_messages.h).
 *
 * Insertion strings are UTF-8. A report's syslog priority follows its event
 * id: informational ids LOG_INFO, warning ids LOG_WARNING, the fatal-alert id
 * LOG_CRIT and other error ids LOG_ERR; an id without a table entry takes its
 * priority from the event type. Functions return 0 or an errno value. */
#ifndef ZQ_EVENTLOG_H
#define ZQ_EVENTLOG_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Event types. */
#define ZQ_EVENTLOG_SUCCESS 0x0000u
#define ZQ_EVENTLOG_ERROR_TYPE 0x0001u
#define ZQ_EVENTLOG_WARNING_TYPE 0x0002u
#define ZQ_EVENTLOG_INFORMATION_TYPE 0x0004u

/* Longest rendered report in bytes; longer ones are cut. */
#define ZQ_EVENTLOG_TEXT_MAX 8191

typedef struct ZQ_OS_EventLog ZQ_OS_EventLog;

/* Receives every report instead of syslog while it is set: the priority
 * (LOG_* of syslog.h), the source and the rendered text. */
typedef void (*ZQ_OS_EventLogSink)(void *context, int priority, const char *source, const char *text);

/* Opens a report handle for source (1 to 255 characters): EINVAL for a bad
 * source, ENOMEM. */
ZQ_API int ZQ_OS_EventLogOpen(const char *source, ZQ_OS_EventLog **log);
/* Closes the handle (NULL is ignored). */
ZQ_API void ZQ_OS_EventLogClose(ZQ_OS_EventLog *log);
/* Reports one event with its insertion strings (a NULL string counts as
 * empty). EINVAL for a NULL handle or a NULL array with numStrings > 0. */
ZQ_API int ZQ_OS_EventLogReport(ZQ_OS_EventLog *log, uint16_t type, uint32_t eventId, uint16_t numStrings,
                                const char *const *strings);

/* Renders a report as the log shows it, into buff (always terminated when
 * buffSize > 0): the table text with %1..%99 replaced by the strings
 * (a missing one by nothing) and "%%" by "%", without the trailing line
 * end; an id without an entry gives its strings separated by blanks.
 * ERANGE when the text was cut, EINVAL for bad arguments. */
ZQ_API int ZQ_OS_EventLogFormat(uint32_t eventId, uint16_t numStrings, const char *const *strings, char *buff,
                                size_t buffSize);
/* The syslog priority of a report. */
ZQ_API int ZQ_OS_EventLogPriority(uint16_t type, uint32_t eventId);

/* Sends reports to sink (NULL: back to syslog). */
ZQ_API void ZQ_OS_EventLogSinkSet(ZQ_OS_EventLogSink sink, void *context);

ZQ_END_C

#endif
