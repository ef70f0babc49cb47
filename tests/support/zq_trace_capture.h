/* The trace output of a test kept in a string: zqTraceCapture is a printer
 * for ZQ_Trace_PrinterSet that keeps whatever it is given, whole;
 * zqTraceTake hands over what was kept and starts anew. */
#ifndef ZQ_TRACE_CAPTURE_H
#define ZQ_TRACE_CAPTURE_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

inline std::string &zqTraceKept()
{
    static std::string kept;
    return kept;
}

inline int zqTraceCapture(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *text = nullptr;
    if (vasprintf(&text, fmt, args) >= 0) {
        zqTraceKept() += text;
        free(text);
    }
    va_end(args);
    return 0;
}

inline std::string zqTraceTake()
{
    std::string out;
    out.swap(zqTraceKept());
    return out;
}

#endif
