/* Telephone prefix analysis: splits a telephone number into country, area
 * and local parts with a table of countries and areas, names them, and
 * builds the string to dial from the installation's own location.
 *
 * The table is read from an XML file:
 *
 *   <countries>
 *      <country code='31' name='Nederland' area_length='2'>
 *         <area code='30' name='Utrecht'/>
 *      </country>
 *   </countries>
 *
 * Results of an analysis live in the table and stay valid until its next
 * analysis. One thread at a time. */
#ifndef ZQ_PREFIX_H
#define ZQ_PREFIX_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Longest country code, area code and access prefix (a buffer holds one
 * more). */
#define ZQ_PREFIX_CODE_MAX 5
/* Longest dial string (a buffer holds one more). */
#define ZQ_PREFIX_DIAL_MAX 31
/* Longest normalised number (a buffer holds one more). */
#define ZQ_PREFIX_NUMBER_MAX 127

/* Analysis flags. */
#define ZQ_PREFIX_INTERNATIONAL 0x1 /* international form also for the default country */
#define ZQ_PREFIX_NATIONAL 0x2      /* national form also for the default area */
#define ZQ_PREFIX_PLUS 0x4          /* '+' instead of the international prefix */
#define ZQ_PREFIX_NO_SEPARATORS 0x8 /* no parentheses, spaces or '-' */
/* How to read a number without '+' or access prefix (bits 8 to 15): */
#define ZQ_PREFIX_MODE_MASK 0xFF00
#define ZQ_PREFIX_MODE_INTERNATIONAL 0x100
#define ZQ_PREFIX_MODE_NATIONAL 0x200
#define ZQ_PREFIX_MODE_LOCAL 0x300 /* any other nonzero value reads as local too */

typedef struct ZQ_Prefix_Table ZQ_Prefix_Table;

/* Reports a problem of the file: file name, line, column and a text. */
typedef void (*ZQ_Prefix_ErrorFunc)(const char *file, int line, int column, const char *message);

/* An empty table; the hash-table status on failure, 420001 without memory,
 * 420062 when the converter cannot be opened. */
ZQ_API ZQ_RS ZQ_Prefix_Create(ZQ_Prefix_Table **table);
/* Frees countries, areas, names and the table; NULL is accepted. */
ZQ_API void ZQ_Prefix_Destroy(ZQ_Prefix_Table *table);

/* Merges a prefix file. error(file, 0, 0, system text) and 420004 when it
 * cannot be opened, 420020 when it is empty or unreadable; for malformed
 * XML error(file, line, column, parser text) and 420032. A country or area
 * that cannot be added is reported with its status text and skipped; the
 * load goes on. 420002 for a name of more than 259 characters. */
ZQ_API ZQ_RS ZQ_Prefix_Load(ZQ_Prefix_Table *table, const char *file, ZQ_Prefix_ErrorFunc error);

/* Sets the installation's location and the reading mode (flags bits 8 to
 * 15). Each string given may have at most 5 characters (else 420002 and
 * nothing changes). A country or area missing from the table is added. */
ZQ_API ZQ_RS ZQ_Prefix_SetDefaults(ZQ_Prefix_Table *table, uint32_t flags, const char *country,
                                   const char *area, const char *intlPrefix, const char *natPrefix);

/* Analyses a telephone number; every out pointer is optional. *dialPtr is
 * the dial string, *countryCodePtr and *countryNamePtr the country (NULL
 * when none was found), *areaCodePtr and *areaNamePtr the area (NULL when
 * none), *localPtr the rest of the number. 420055 for a text that is not a
 * telephone number, 420003 when the number is longer than 127 characters
 * or its dial string longer than 31. */
ZQ_API ZQ_RS ZQ_Prefix_Analyze(ZQ_Prefix_Table *table, uint32_t flags, const char *phoneNr, const char **dialPtr,
                               const char **countryCodePtr, const ZQ_WCHAR **countryNamePtr,
                               const char **areaCodePtr, const ZQ_WCHAR **areaNamePtr, const char **localPtr);

ZQ_END_C

#endif
