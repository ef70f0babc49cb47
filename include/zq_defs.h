/* Common definitions of the Quelvane engine interface. */
#ifndef ZQ_DEFS_H
#define ZQ_DEFS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define ZQ_BEGIN_C extern "C" {
#define ZQ_END_C }
#else
#define ZQ_BEGIN_C
#define ZQ_END_C
#endif

/* Functions of the engine's exported interface. Everything else is hidden. */
#define ZQ_API __attribute__((visibility("default")))

ZQ_BEGIN_C

/* Status code: 0 is success, failures are 420001..420083 (zq_status.h). */
typedef int32_t ZQ_RS;

/* Truth value of the C interface. */
typedef int ZQ_BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* UTF-16 / UCS-2 code unit. */
typedef char16_t ZQ_WCHAR;

/* Handle of an object in a typed resource table: {slot index, nonce}.
 * {0, 0} is the null handle. */
typedef struct ZQ_Res_Handle {
    uint32_t l1;
    uint32_t l2;
} ZQ_Res_Handle;

/* Nonzero for the null handle. */
static inline ZQ_BOOL ZQ_Res_HandleIsNull(ZQ_Res_Handle handle)
{
    return handle.l1 == 0 && handle.l2 == 0;
}

ZQ_END_C

#endif
