/* The service host qvl: runs the engine as the service "QVL" or in a
 * console, and installs and removes that service. */
#ifndef QVL_H
#define QVL_H

#include <stdint.h>
#include <stdio.h>

#include "zq_service.h"

#define QVL_SERVICE_NAME "QVL"
#define QVL_DISPLAY_NAME "Quelvane"
#define QVL_PRODUCT_KEY "SOFTWARE\\Ostrel\\Quelvane"
#define QVL_EVENT_SOURCE_KEY "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" QVL_SERVICE_NAME
#define QVL_DEFAULT_CONFIG "qvl.cfg"
/* The host's program file, in the installation folder. */
#define QVL_HOST_PROGRAM "qvl"
#define QVL_DEFAULT_MESSAGES "qvl_msg_res.so"
#define QVL_PATH_BUFFER 260
#define QVL_ERROR_TEXT_SIZE 256
/* The longest wait of the remove for a stopping service, in seconds. */
#define QVL_STOP_WAIT_SECONDS 60

/* The options of one command line. */
typedef struct QVL_Options {
    int remove;            /* -r */
    int debug;             /* -d */
    int quiet;             /* -q */
    int install;           /* -i or -a */
    int autoStart;         /* -a (of the two, the last given) */
    const char *config;    /* -c, the last one given */
    const char *messages;  /* -m, the last one given */
    int modeCount;         /* -i, -a, -r and -d given */
    int badOption;         /* the letter of an unknown option, or of one without its argument */
    int missingArgument;   /* badOption needs an argument that is missing */
} QVL_Options;

typedef enum QVL_ParseResult { QVL_PARSE_OK, QVL_PARSE_HELP, QVL_PARSE_UNKNOWN } QVL_ParseResult;

/* Reads the options; stops at -h or at the first unknown option. */
QVL_ParseResult QVL_ParseOptions(int argc, char *argv[], QVL_Options *options);

void Header(FILE *stream);
void Usage(FILE *stream, const char *programName);
__attribute__((noreturn)) void Help(const char *programName);

void QVL_ServiceMain(int argc, char **argv);
void QVL_ServiceControl(uint32_t control);
int QVL_ReportStatusToSCMgr(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHint);
/* 0 when the engine started, ran and stopped; 1 after a failure (in the
 * console said on standard error, after the engine's own reports). */
int QVL_EngineStart(const char *configFile);
/* In the console only: "<program>: " and the text on the stream. */
void QVL_Say(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The engine has started: the service manager is told that it runs and,
 * unless quiet, the console where it listens. */
void QVL_Started(void);
/* In the console only: where the HTTP server listens, on standard output. */
void QVL_SayListening(void);
void QVL_EngineStop(void);
/* 0 on success; 1 after a failure (reported on standard error). */
int QVL_ServiceInstall(const char *programName, int autoStart, const char *messageFile, const char *configFile);
/* 0 when the service is gone; 1 when it could not be removed or did not
 * stop. */
int QVL_ServiceRemove(const char *programName);

/* A name used unchanged when absolute, else behind the program's directory. */
void QVL_PathResolve(const char *name, char *buffer, size_t bufferSize);
/* "<system text> (0x<code>)", or empty when it would not fit the buffer of
 * QVL_ERROR_TEXT_SIZE bytes. */
const char *QVL_ErrorText(int error, char *buffer);
/* Waits one second between the remove's looks at a stopping service. */
extern void (*QVL_WaitSecond)(void);

#endif
