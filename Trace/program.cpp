#include "zq_program.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

char programFile[PATH_MAX + 1];
bool programFileRead = false;
char *programDir = nullptr;
char *programName = nullptr;
char programInvocation[12]; /* the process id, in decimal */
char machineName[256];

} // namespace

void ZQ_Program_Error(const char *file, int line, const char *operation, const char *result)
{
    fprintf(stderr, "%s(%d): %s -> %s\n", file, line, operation, result);
    ZQ_Program_Abort();
}

void ZQ_Program_EPrintf(const char *file, int line, const char *format, ...)
{
    (void)file;
    (void)line;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    ZQ_Program_Abort();
}

void ZQ_Program_Abort(void)
{
    fflush(stderr);
    fflush(stdout);
    abort();
}

void ZQ_Program_Exit(int status)
{
    exit(status);
}

const char *ZQ_Program_File(void)
{
    if (!programFileRead) {
        ssize_t n = readlink("/proc/self/exe", programFile, sizeof programFile - 1);
        programFile[n > 0 ? n : 0] = '\0';
        programFileRead = true;
    }
    return programFile[0] != '\0' ? programFile : nullptr;
}

const char *ZQ_Program_Dir(void)
{
    if (programDir == nullptr) {
        const char *path = ZQ_Program_File();
        const char *sep = path != nullptr ? strrchr(path, '/') : nullptr;
        if (sep == nullptr)
            return nullptr;
        // A program in the root directory lives in "/".
        size_t len = sep == path ? 1 : static_cast<size_t>(sep - path);
        programDir = strndup(path, len);
    }
    return programDir;
}

const char *ZQ_Program_Name(void)
{
    if (programName == nullptr) {
        const char *path = ZQ_Program_File();
        if (path == nullptr)
            return nullptr;
        const char *sep = strrchr(path, '/');
        const char *base = sep != nullptr ? sep + 1 : path;
        size_t len = strlen(base);
        const char *dot = strrchr(base, '.');
        if (dot != nullptr && dot != base)
            len = static_cast<size_t>(dot - base);
        programName = strndup(base, len);
        if (programName == nullptr)
            return nullptr;
        for (char *p = programName; *p != '\0'; p++) {
            if (*p >= 'a' && *p <= 'z')
                *p = static_cast<char>(*p - 'a' + 'A');
        }
    }
    return programName;
}

const char *ZQ_Program_Invocation(void)
{
    /* A buffer of its own rather than the heap: a module that is unloaded
     * without being stopped leaves nothing behind. */
    if (programInvocation[0] == '\0')
        snprintf(programInvocation, sizeof programInvocation, "%d", static_cast<int>(getpid()));
    return programInvocation;
}

const char *ZQ_Program_Machine(void)
{
    if (gethostname(machineName, sizeof machineName) != 0)
        machineName[0] = '\0';
    machineName[sizeof machineName - 1] = '\0';
    return machineName;
}

void ZQ_Program_FreeAll(void)
{
    free(programName);
    programName = nullptr;
    free(programDir);
    programDir = nullptr;
    programInvocation[0] = '\0';
}
