/* The header and method tables of zq_http.h themselves: shared by the HTTP
 * sources of the engine and the WSP encoder; not exported. */
#ifndef HTTP_TABLES_H
#define HTTP_TABLES_H

#include "zq_http.h"

ZQ_BEGIN_C

extern const ZQ_HTTP_HeaderInfo httpHeaderInfo[ZQ_HTTP_HEADER_COUNT];
extern const ZQ_HTTP_MethodInfo httpMethodInfo[ZQ_HTTP_METHOD_COUNT];

ZQ_END_C

#endif
