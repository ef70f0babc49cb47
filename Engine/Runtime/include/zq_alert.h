/* Alerts: the operational log of the engine and its modules.
 *
 * Every alert has a module name, a numeric id and a level, and up to six
 * UTF-16 parameters. The id selects a template row whose format ("%1" to
 * "%9" insert the parameters) makes the message; a format file
 * ("/engine/alerts/log_format_file") may replace the built-in formats.
 * Alerts below "/engine/alerts/log_level" are dropped; the others go to the
 * XML log file, standard error and the system log as configured and to the
 * registered alert handlers. An incident is an alert about one account of a
 * user: it is also filed in that user's journal, whatever its level.
 *
 * The usual call:
 *
 *   ZQ_Engine_Alert(3, __FILE__, __LINE__,
 *                   ZQ_Engine_AlertParamsFunc("TCP", 42, ZQ_Engine_AlertParamString(text)));
 *
 * The parameter constructors count themselves; the params function reads
 * exactly that many arguments. So no other alert may be made between the
 * constructors and their params function. Everything runs on the
 * dispatcher. */
#ifndef ZQ_ALERT_H
#define ZQ_ALERT_H

#include <stdarg.h>

#include "zq_defs.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Levels. */
#define ZQ_ALERT_INFO 1
#define ZQ_ALERT_WARNING 2
#define ZQ_ALERT_FAILURE 3
#define ZQ_ALERT_FATAL 4

#define ZQ_ENGINE_ALERT_LABELS_MAX 1024 /* rows of the template table */
#define ZQ_ENGINE_ALERT_PARAMS_MAX 7    /* parameter slots; 6 are used */
#define ZQ_ENGINE_ALERT_PARAMS_KEPT 6
#define ZQ_ENGINE_ALERT_VALS_SIZE 2048  /* bytes for module, file and parameters */
#define ZQ_ENGINE_ALERT_TEXT_MAX 4096   /* UTF-16 units of a formatted message */
#define ZQ_ENGINE_ALERT_USER_MAX 64
#define ZQ_ENGINE_ALERT_TYPE_MAX 32
#define ZQ_ENGINE_ALERT_ADDRESS_MAX 128
#define ZQ_ENGINE_ALERT_HANDLER_NAME_MAX 128

/* One template row. */
typedef struct ZQ_Engine_AlertLabel {
    uint32_t id;
    const char *label;
    const char *format; /* the built-in format */
    uint32_t paramCount;
    const char *params[ZQ_ENGINE_ALERT_PARAMS_MAX];
    ZQ_WCHAR *wFormat; /* the format in use (from the format file or format) */
} ZQ_Engine_AlertLabel;

/* One raised alert. */
typedef struct ZQ_Engine_AlertEntry {
    ZQ_Res_Handle handle;
    uint32_t locks; /* handlers that keep the alert */
    ZQ_Time time;
    const char *module; /* in vals */
    ZQ_BOOL incident;
    ZQ_WCHAR user[ZQ_ENGINE_ALERT_USER_MAX];
    char accountType[ZQ_ENGINE_ALERT_TYPE_MAX];
    char address[ZQ_ENGINE_ALERT_ADDRESS_MAX];
    uint32_t id;
    const char *file; /* in vals: the raiser's source file */
    uint32_t line;
    int32_t level;
    uint32_t paramCount;
    const ZQ_WCHAR *params[ZQ_ENGINE_ALERT_PARAMS_MAX]; /* in vals */
    char vals[ZQ_ENGINE_ALERT_VALS_SIZE];
    char *valsPtr;
    uint32_t valsFree;
    ZQ_WCHAR text[ZQ_ENGINE_ALERT_TEXT_MAX]; /* the formatted message */
} ZQ_Engine_AlertEntry;

/* Receives every alert of at least its level that reaches the handlers. A
 * handler that wants to keep the alert after the call locks it. */
typedef void (*ZQ_Engine_AlertHandlerFunc)(ZQ_Res_Handle alert, ZQ_Time time, const char *module,
                                           const char *file, uint32_t line, uint32_t id, int32_t level,
                                           uint32_t paramCount, const ZQ_WCHAR *const *params);

typedef struct ZQ_Engine_AlertHandler {
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_ALERT_HANDLER_NAME_MAX];
    int32_t level;
    ZQ_Engine_AlertHandlerFunc function;
} ZQ_Engine_AlertHandler;

/* ---- Parameter constructors: a new UTF-16 string on the debug heap, or
 * NULL (then not counted) ---- */
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamString(const char *value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamStringN(const char *value, uint32_t len);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamWString(const ZQ_WCHAR *value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamWStringN(const ZQ_WCHAR *value, uint32_t len);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamULong(uint32_t value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamSLong(int32_t value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamUShort(uint16_t value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamSShort(int16_t value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamChar(char value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamWChar(ZQ_WCHAR value);
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamOctet(uint8_t value);
/* The system's text of an errno value; NULL when it knows none. */
ZQ_API ZQ_WCHAR *ZQ_Engine_AlertParamWindowsError(uint32_t err);

/* ---- Making and raising ---- */

/* An alert entry with the counted parameters (ZQ_WCHAR * arguments, freed
 * here); NULL when none could be made. */
ZQ_API void *ZQ_Engine_AlertParamsFunc(const char *module, uint32_t id, ...);
/* The same for an incident of the account (user, accountType, address). */
ZQ_API void *ZQ_Engine_AlertIncidentParamsFunc(const char *module, uint32_t id, const ZQ_WCHAR *user,
                                               const char *accountType, const char *address, ...);
/* Raises the entry (NULL: nothing, 0). 420003 when the entry has no room for
 * file, or the formatting status. An incident entry is also filed. */
ZQ_API ZQ_RS ZQ_Engine_Alert(int32_t level, const char *file, uint32_t line, void *params);
/* Raises an incident entry and files it in the user's journal. */
ZQ_API ZQ_RS ZQ_Engine_AlertIncident(int32_t level, const char *file, uint32_t line, void *params);
/* A printf-style message straight to the system log, whatever the
 * configuration (for use where the alert component is not running). */
ZQ_API void ZQ_Engine_AlertDirect(int32_t level, const char *module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Handlers and helpers ---- */

/* 420002 when the name is NULL or 128 bytes or longer. */
ZQ_API ZQ_RS ZQ_Engine_AlertHandlerAdd(const char *handlerName, int32_t level, ZQ_Engine_AlertHandlerFunc function,
                                       ZQ_Res_Handle *handlerHandle);
ZQ_API ZQ_RS ZQ_Engine_AlertHandlerRemove(ZQ_Res_Handle handle);
ZQ_API ZQ_RS ZQ_Engine_AlertLock(ZQ_Res_Handle handle);
/* The last unlock destroys the alert. */
ZQ_API ZQ_RS ZQ_Engine_AlertUnlock(ZQ_Res_Handle handle);
/* The row's label ("Unspecified" for id 0, "UnknownAlert" with count 0 for
 * an id without a row); paramCount and params (an array of
 * ZQ_ENGINE_ALERT_PARAMS_MAX names, unused ones NULL) when given. */
ZQ_API ZQ_RS ZQ_Engine_AlertGetLabel(uint32_t id, const char **label, uint32_t *paramCount, const char **params);
/* Formats the row's format with the parameters into buff (buffSize units):
 * "%1".."%9" insert a parameter ("<unknown>" beyond paramCount), "%%" gives
 * "%", any other '%' stays. Plain text that does not fit is cut; a
 * parameter that does not fit gives 420003. 420004 for an id without a
 * row. */
ZQ_API ZQ_RS ZQ_Engine_AlertFormat(uint32_t id, uint32_t paramCount, const ZQ_WCHAR *const *params,
                                   uint32_t buffSize, ZQ_WCHAR *buff);
/* The host runs in a console (on): every alert of level 2 to 4 that is not
 * filtered out, and every report made straight to the system log, is also
 * written to standard error in the form of the standard-error output (once,
 * when that output is configured too). */
ZQ_API void ZQ_Engine_AlertConsole(ZQ_BOOL on);
/* "Started" to the system log when logging to it is on; then the function
 * given to ZQ_Engine_AlertOnStarted. Called once the engine has started
 * (every module connected, the engine's own services begun). */
ZQ_API void ZQ_Engine_AlertStarted(void);
/* The host's function to call (on the dispatcher) when the engine has
 * started; NULL for none. */
ZQ_API void ZQ_Engine_AlertOnStarted(void (*function)(void));
/* "Stopped" to the system log, whatever the configuration. */
ZQ_API void ZQ_Engine_AlertStopped(void);
/* Files an incident as a journal event; subject is cut to 255 units. */
ZQ_API ZQ_RS ZQ_Engine_IncidentFile(const ZQ_WCHAR *user, const char *accountType, const char *address,
                                    uint32_t id, int32_t level, const ZQ_Time *tim, const ZQ_WCHAR *subject);

ZQ_END_C

#endif
