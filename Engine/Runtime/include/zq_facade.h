/* The engine's single configuration store, dictionary, telephone-prefix
 * table and random generator, reached without a handle. Each is an engine
 * component: it creates its object when the engine starts, reads its
 * configuration keys and releases the object when the engine stops. The
 * calls forward to the foundation operations of zq_config.h, zq_lang.h,
 * zq_prefix.h and zq_random.h with the same arguments and results. Before
 * its component has started (or after it has stopped) a call finds no
 * object: readers give their default (or FALSE, NULL), changes do nothing,
 * calls with a status give 420019. Dispatcher only. */
#ifndef ZQ_FACADE_H
#define ZQ_FACADE_H

#include <stdarg.h>

#include "zq_config.h"
#include "zq_defs.h"

ZQ_BEGIN_C

/* ---- Configuration ---- */

ZQ_API void ZQ_Engine_ConfigNone(const char *name);
ZQ_API uint8_t ZQ_Engine_ConfigBool(const char *name, uint8_t value);
ZQ_API int32_t ZQ_Engine_ConfigInt(const char *name, int32_t value);
ZQ_API const char *ZQ_Engine_ConfigString(const char *name, const char *value);
ZQ_API const ZQ_WCHAR *ZQ_Engine_ConfigWString(const char *name, const ZQ_WCHAR *value);

ZQ_API ZQ_BOOL ZQ_Engine_ConfigAddNone(const char *name);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigAddBool(const char *name, uint8_t value);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigAddInt(const char *name, int32_t value);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigAddString(const char *name, const char *value);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigAddWString(const char *name, const ZQ_WCHAR *value);

ZQ_API void ZQ_Engine_ConfigRemove(const char *name);
/* Removes the whole tree. */
ZQ_API void ZQ_Engine_ConfigDestroy(void);

ZQ_API void ZQ_Engine_ConfigSetGeneric(const char *name, int32_t type, ZQ_Config_Value value);
ZQ_API void ZQ_Engine_ConfigSetBool(const char *name, uint8_t value);
ZQ_API void ZQ_Engine_ConfigSetInt(const char *name, int32_t value);
ZQ_API void ZQ_Engine_ConfigSetString(const char *name, const char *value);
ZQ_API void ZQ_Engine_ConfigSetWString(const char *name, const ZQ_WCHAR *value);

ZQ_API ZQ_BOOL ZQ_Engine_ConfigGetGeneric(const char *name, int32_t *type, ZQ_Config_Value *val);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigGetBool(const char *name, uint8_t *val);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigGetInt(const char *name, int32_t *val);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigGetString(const char *name, const char **val);
ZQ_API ZQ_BOOL ZQ_Engine_ConfigGetWString(const char *name, const ZQ_WCHAR **val);

ZQ_API ZQ_RS ZQ_Engine_ConfigRegisterCallback(const char *name, ZQ_Config_CallbackFunc func, void *data,
                                              uint32_t *id);
ZQ_API void ZQ_Engine_ConfigDeregisterCallback(uint32_t id);

/* Writes the store when it changed; NULL: to the file it was opened from. */
ZQ_API ZQ_RS ZQ_Engine_ConfigSafe(const char *file);
/* Merges another configuration file. */
ZQ_API ZQ_RS ZQ_Engine_ConfigLoad(const char *fileName, ZQ_Config_ErrorFunc error);

/* ---- Dictionary (strings made for the caller are freed with
 * ZQ_Engine_LangStringFree) ---- */

ZQ_API ZQ_RS ZQ_Engine_LangAvailable(uint32_t size, const char **langs);
ZQ_API ZQ_RS ZQ_Engine_LangDefaultString(const char *language, uint32_t owner, uint32_t id, const ZQ_WCHAR *str);
/* The dictionary's own string, or NULL. */
ZQ_API const ZQ_WCHAR *ZQ_Engine_LangStringGet(const char *language, uint32_t owner, uint32_t id);
ZQ_API ZQ_WCHAR *ZQ_Engine_LangStringCompose(const char *language, uint32_t owner, uint32_t id,
                                             const char *paramTypes, ...);
ZQ_API ZQ_WCHAR *ZQ_Engine_LangStringComposeV(const char *language, uint32_t owner, uint32_t id,
                                              const char *paramTypes, va_list params);
ZQ_API ZQ_WCHAR *ZQ_Engine_LangStringComposeN(const char *language, uint32_t owner, uint32_t id,
                                              uint32_t paramCount, const ZQ_WCHAR *const *params);
ZQ_API char *ZQ_Engine_LangToUtf8(const ZQ_WCHAR *value);
ZQ_API ZQ_WCHAR *ZQ_Engine_LangFromUtf8(const char *value);
ZQ_API char *ZQ_Engine_LangToCharset(const char *charset, const ZQ_WCHAR *value);
ZQ_API ZQ_WCHAR *ZQ_Engine_LangFromCharset(const char *charset, const char *value);
ZQ_API char *ZQ_Engine_LangToPrintable(const char *charset, const ZQ_WCHAR *value, uint32_t *outUsed);
ZQ_API void ZQ_Engine_LangStringFree(void *str);

/* ---- Telephone prefixes ---- */

ZQ_API ZQ_RS ZQ_Engine_PrefixAnalyze(uint32_t flags, const char *phoneNr, const char **dial,
                                     const char **countryCode, const ZQ_WCHAR **countryName,
                                     const char **areaCode, const ZQ_WCHAR **areaName, const char **local);

/* ---- Random ---- */

/* size random bytes into buffer; 420019 before the random component has
 * started (buffer untouched). */
ZQ_API ZQ_RS ZQ_Engine_RandomBytes(uint32_t size, void *buffer);

ZQ_END_C

#endif
