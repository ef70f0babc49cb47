/* Records of the dictionary, shared by its sources. */
#ifndef ZQ_LANG_INTERNAL_H
#define ZQ_LANG_INTERNAL_H

#include "zq_lang.h"
#include "zq_list.h"

/* The strings of one module; the array grows in steps of 256 ids. */
typedef struct ZQ_Lang_Module {
    uint32_t stringsAvail;
    ZQ_WCHAR **strings;
} ZQ_Lang_Module;

struct ZQ_Lang_Language {
    ZQ_ListTag list;
    char lang[ZQ_LANG_CODE_MAX + 1];
    ZQ_Lang_Module module[ZQ_LANG_MODULES];
};

struct ZQ_Lang_Table {
    ZQ_ListTag languages;              /* in the order first met */
    char file[ZQ_LANG_FILE_MAX + 1];   /* name last used */
    ZQ_Lang_Language *def;             /* default language */
    zq_iconv_t fromUtf8;               /* UTF-8 -> UCS-2LE */
    zq_iconv_t toUtf8;                 /* UCS-2LE -> UTF-8 */
};

/* Checks a result block when the debug switch is on. */
void ZQ_Lang_CheckResult(const void *p);

#endif
