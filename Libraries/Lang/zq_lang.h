/* Language dictionary and charset conversion.
 *
 * The dictionary holds UCS-2 strings addressed by a language code (at most
 * 7 characters, compared without regard to case), a module number (0 to 31)
 * and a string id (1 to ZQ_LANG_ID_MAX). It is loaded from and saved to an
 * XML file:
 *
 *   <dictionary>
 *      <language code='en'>
 *         <module id='0'>
 *            <string id='1'>text</string>
 *         </module>
 *      </language>
 *   </dictionary>
 *
 * The first language read or set is the default language; a lookup that
 * misses in the language asked for falls back to it.
 *
 * Every string the functions return for the caller to keep (compositions,
 * conversions) is a debug-heap block that ZQ_Lang_Release frees. No locking:
 * one thread at a time. */
#ifndef ZQ_LANG_H
#define ZQ_LANG_H

#include <stdarg.h>

#include "zq_defs.h"
#include "zq_iconv.h"

ZQ_BEGIN_C

/* Longest language code (a buffer holds one more). */
#define ZQ_LANG_CODE_MAX 7
/* Modules are numbered 0 to ZQ_LANG_MODULES - 1. */
#define ZQ_LANG_MODULES 32
/* Highest string id a dictionary keeps. */
#define ZQ_LANG_ID_MAX 65535
/* Longest string or composed text, in UCS-2 units. */
#define ZQ_LANG_STRING_MAX 4095
/* Longest file name (a buffer holds one more). */
#define ZQ_LANG_FILE_MAX 259

typedef struct ZQ_Lang_Table ZQ_Lang_Table;
typedef struct ZQ_Lang_Language ZQ_Lang_Language;

/* Reports a malformed file: file name, line, column and the parser's text. */
typedef void (*ZQ_Lang_ErrorFunc)(const char *file, int line, int column, const char *message);

/* An empty dictionary; 420001 without memory, 420062 when a converter
 * cannot be opened. */
ZQ_API ZQ_RS ZQ_Lang_Create(ZQ_Lang_Table **table);
/* Frees all languages, strings and converters; NULL is accepted. */
ZQ_API void ZQ_Lang_Destroy(ZQ_Lang_Table *table);

/* Merges a dictionary file. The name is remembered for ZQ_Lang_Safe.
 * 420004 when the file cannot be opened, 420020 when it is empty or cannot
 * be read, 420032 for malformed XML (after error(file, line, column, text)),
 * 420001 when no parser can be made, 420002 for a name of more than 259
 * characters. */
ZQ_API ZQ_RS ZQ_Lang_Load(ZQ_Lang_Table *table, const char *file, ZQ_Lang_ErrorFunc error);
/* Writes the whole dictionary to file (NULL: the remembered name); 420020
 * when the file cannot be written. */
ZQ_API ZQ_RS ZQ_Lang_Safe(ZQ_Lang_Table *table, const char *file);

/* Stores a built-in string unless one is present. A NULL language is the
 * default language; a missing language is created (without becoming the
 * default). 420002 for a code of more than 7 characters, a module above 31,
 * an id above ZQ_LANG_ID_MAX, or a NULL language while there is no default;
 * 420001 without memory. */
ZQ_API ZQ_RS ZQ_Lang_AddDefault(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                                const ZQ_WCHAR *str);
/* Stores a copy of str for the language unless a string is present.
 * 420002 for a module above 31, an id above ZQ_LANG_ID_MAX or a NULL
 * string; 420001 without memory. */
ZQ_API ZQ_RS ZQ_Lang_StringIdSet(ZQ_Lang_Language *lang, uint32_t mod, uint32_t id, const ZQ_WCHAR *str);
/* Makes the language of that code the default; 420002 for a code of more
 * than 7 characters, 420004 when no language has it (NULL: when there is no
 * default yet). */
ZQ_API ZQ_RS ZQ_Lang_SetDefaultLanguage(ZQ_Lang_Table *table, const char *language);
/* Fills codes with the language codes in the order they were first met and
 * a final NULL; 420003 when more than codesMax - 1 codes exist. */
ZQ_API ZQ_RS ZQ_Lang_Codes(ZQ_Lang_Table *table, uint32_t codesMax, const char **codes);

/* The string of the language (NULL, or a code no language has: the default
 * language), module and id, else the default language's; NULL when neither
 * has it. The pointer belongs to the dictionary. */
ZQ_API const ZQ_WCHAR *ZQ_Lang_Get(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id);

/* Composes a new text from the looked-up template: "%1" to "%9" insert the
 * parameters, a placeholder without parameter writes '?', '%' followed by
 * another character writes that character ("%%" gives "%"). At most 4095
 * units. paramTypes holds one letter per parameter: 'i' int, 's' 8-bit
 * string (widened byte by byte), 'w' UCS-2 string; another letter gives
 * NULL. NULL when there is no template. */
ZQ_API ZQ_WCHAR *ZQ_Lang_Compose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                                 const char *paramTypes, ...);
ZQ_API ZQ_WCHAR *ZQ_Lang_VCompose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                                  const char *paramTypes, va_list args);
/* Every parameter a UCS-2 string; at most 26 (NULL beyond). */
ZQ_API ZQ_WCHAR *ZQ_Lang_WCompose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                                  uint32_t paramCount, ...);
ZQ_API ZQ_WCHAR *ZQ_Lang_NCompose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                                  uint32_t paramCount, const ZQ_WCHAR *const *params);

/* Conversions into new strings; a character that cannot be converted
 * becomes '?'. NULL without memory or converter. */
ZQ_API ZQ_WCHAR *ZQ_Lang_FromUtf8(ZQ_Lang_Table *table, const char *value);
ZQ_API char *ZQ_Lang_ToUtf8(ZQ_Lang_Table *table, const ZQ_WCHAR *value);
ZQ_API ZQ_WCHAR *ZQ_Lang_FromCharset(const char *charset, const char *value);
ZQ_API char *ZQ_Lang_ToCharset(const char *charset, const ZQ_WCHAR *value);
/* Converts to the charset and encodes the bytes as quoted-printable (not in
 * mail mode); the text's length goes to *outUsed (when given). */
ZQ_API char *ZQ_Lang_ToPrintable(const char *charset, const ZQ_WCHAR *value, uint32_t *outUsed);
/* Frees a string returned above; NULL is accepted. */
ZQ_API void ZQ_Lang_Release(void *str);
/* When set, results and released strings are first checked for heap
 * damage (ZQ_Mem_Check). */
ZQ_API void ZQ_Lang_Debug(ZQ_BOOL set);

ZQ_END_C

#endif
