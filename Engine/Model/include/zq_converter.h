/* Content converters: data of one MIME type turned into another.
 *
 * A module registers converters, each from one input type to one output
 * type with a quality and three functions. A caller with content of some
 * type and an accept list asks for a conversion: the engine finds the best
 * chain of at most two converters (qualities multiply along a chain; of
 * equal chains the first found wins), starts them and pipes data through
 * them. Content that the accept list takes as it is needs no converter and
 * passes through unchanged.
 *
 * Acceptance of a type by an accept list (entries separated by ",", each
 * trimmed and taken without its parameters, compared without regard to
 * case, the first fitting entry deciding): the type itself gives 1.0, the
 * same major type ("text/" followed by "*", for "text/plain") 0.75, "*" + "/" + "*" 0.5.
 * Quality values of the list are not read.
 *
 * Engine thread only. */
#ifndef ZQ_CONVERTER_H
#define ZQ_CONVERTER_H

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

#define ZQ_ENGINE_CONVERTER_TYPE_LEN 64   /* MIME types, terminator included */
#define ZQ_ENGINE_CONVERTER_ACCEPT_MAX 4096 /* accept lists are shorter */
#define ZQ_ENGINE_CONVERTER_BUFFER 4096   /* between the two converters of a chain */

/* Opens one conversion from in to out; *resultType is the type it
 * produces, valid until its finish. */
typedef ZQ_RS (*ZQ_Engine_ConverterStartFunc)(const char *in, const char *out, const char **resultType,
                                              ZQ_Res_Handle *converter);
/* Converts one block; *produced gets the bytes written into output. */
typedef ZQ_RS (*ZQ_Engine_ConverterConvertFunc)(ZQ_Res_Handle converter, uint32_t inputSize, const void *input,
                                                uint32_t outputSize, void *output, uint32_t *produced);
typedef ZQ_RS (*ZQ_Engine_ConverterFinishFunc)(ZQ_Res_Handle converter);

/* One registered converter (resource type 54, "Converter Handler"). */
typedef struct ZQ_Engine_ConverterHandler {
    ZQ_Res_Handle handle;
    ZQ_ListTag list; /* in its input type's list */
    char in[ZQ_ENGINE_CONVERTER_TYPE_LEN];
    char out[ZQ_ENGINE_CONVERTER_TYPE_LEN];
    float quality;
    ZQ_Engine_ConverterStartFunc start;
    ZQ_Engine_ConverterConvertFunc convert;
    ZQ_Engine_ConverterFinishFunc finish;
} ZQ_Engine_ConverterHandler;

/* One input type (resource type 52, "Converter Type"). */
typedef struct ZQ_Engine_ConverterType {
    ZQ_Res_Handle handle;
    char in[ZQ_ENGINE_CONVERTER_TYPE_LEN];
    ZQ_ListTag list; /* its converters in registration order */
} ZQ_Engine_ConverterType;

/* One entry of a parsed accept list. */
typedef struct ZQ_Engine_ConverterAcceptEntry {
    const char *str; /* the media range */
    float qual;      /* 0: not given */
    const char *sep; /* the "/" in str, NULL without one */
} ZQ_Engine_ConverterAcceptEntry;

/* One step of a chain. */
typedef struct ZQ_Engine_ConverterPath {
    char in[ZQ_ENGINE_CONVERTER_TYPE_LEN];
    char out[ZQ_ENGINE_CONVERTER_TYPE_LEN];
    ZQ_Engine_ConverterHandler *handler;
} ZQ_Engine_ConverterPath;

/* One running conversion (resource type 53, "Converter Instance"). */
typedef struct ZQ_Engine_ConverterInstance {
    ZQ_Res_Handle handle;
    char in[ZQ_ENGINE_CONVERTER_TYPE_LEN];
    uint32_t handlerCount; /* 0 to 2 */
    ZQ_Engine_ConverterHandler *handlers[2];
    ZQ_Res_Handle subHandle[2];
    const char *outType[2];
} ZQ_Engine_ConverterInstance;

/* Registers a converter: both types shorter than 64 characters (else
 * 420002); they are kept in lower case. */
ZQ_API ZQ_RS ZQ_Engine_ConverterAdd(const char *in, const char *out, float quality, ZQ_Engine_ConverterStartFunc start,
                                    ZQ_Engine_ConverterConvertFunc convert, ZQ_Engine_ConverterFinishFunc finish,
                                    ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_ConverterRemove(ZQ_Res_Handle handle);
/* The best chain of at most depth converters from the type (lower case)
 * to a type the entries accept: the steps into path (at most pathSize),
 * their number and the chain's quality; an empty chain when the type is
 * accepted as it is. 420004 without a chain. */
ZQ_API ZQ_RS ZQ_Engine_ConverterFindPath(const char *from, uint32_t acceptCount,
                                         const ZQ_Engine_ConverterAcceptEntry *accept, uint32_t pathSize,
                                         ZQ_Engine_ConverterPath *path, uint32_t *pathLength, float *quality);
/* Starts the best chain of at most two converters from the content type
 * (its parameters dropped) to the accept list: *outputType is the type the
 * conversion produces (the content type itself for an empty chain), valid
 * until the finish. 420002 for an accept list of 4096 characters or more
 * or an empty or over-long content type; 420004 without a chain; a
 * converter's start failure is returned (the converters started before it
 * are finished). */
ZQ_API ZQ_RS ZQ_Engine_ConverterStart(const char *contentType, const char *acceptList, const char **outputType,
                                      ZQ_Res_Handle *instance);
/* Pipes one block through the chain; an empty chain copies it (420003 when
 * the output cannot take it all). */
ZQ_API ZQ_RS ZQ_Engine_Converter(ZQ_Res_Handle instance, uint32_t inputSize, const void *input, uint32_t outputSize,
                                 void *output, uint32_t *produced);
/* Finishes every converter of the chain in order and ends the instance;
 * the first failure is returned and the instance kept. */
ZQ_API ZQ_RS ZQ_Engine_ConverterFinish(ZQ_Res_Handle instance);

ZQ_END_C

#endif
