/* The routine through which the document compilers (EMS markup, WBXML)
 * report a markup error: the caller's tag, the line and column where the
 * parser stands, and the message. */
#ifndef ZQ_PARSE_ERROR_H
#define ZQ_PARSE_ERROR_H

#include "zq_defs.h"

ZQ_BEGIN_C

typedef void (*ZQ_ParseErrorFunc)(void *tag, int line, int column, const char *text);

ZQ_END_C

#endif
