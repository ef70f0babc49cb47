/* Charset conversions of the dictionary and of the engine's callers. */
#include <string.h>

#include "lang_internal.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"

// Shared by all tables of the process, not kept per table.
static ZQ_BOOL langDebug = FALSE;

static const char kUtf16[] = "UTF-16LE";

// Reports a damaged block in the trace but changes nothing, so callers still return the block.
// NULL, the result of a failed conversion, is passed over.
static void CheckResult(const void *p)
{
    if (langDebug && p && ZQ_Mem_Check(p) != 0)
        ZQ_TRACE_FAIL("Lang", "string %p: %s", p, ZQ_RS_ToString(ZQ_RSMemoryCorrupt));
}

// Converts up to the first zero byte, so the source charset must be one whose text has no zero
// bytes inside.
static ZQ_WCHAR *ToWide(zq_iconv_t cd, const char *value)
{
    if (!value)
        return NULL;
    ZQ_WCHAR *r = (ZQ_WCHAR *)zq_iconv_convert(cd, value, strlen(value), 1, sizeof(ZQ_WCHAR), NULL);
    CheckResult(r);
    return r;
}

// The length is passed in bytes, hence the multiplication by the unit size.
static char *FromWide(zq_iconv_t cd, const ZQ_WCHAR *value, size_t *outBytes)
{
    if (!value)
        return NULL;
    char *r = (char *)zq_iconv_convert(cd, value, ZQ_WChar_Length(value) * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR), 1,
                                       outBytes);
    CheckResult(r);
    return r;
}

ZQ_WCHAR *ZQ_Lang_FromUtf8(ZQ_Lang_Table *table, const char *value)
{
    return table ? ToWide(table->fromUtf8, value) : NULL;
}

char *ZQ_Lang_ToUtf8(ZQ_Lang_Table *table, const ZQ_WCHAR *value)
{
    return table ? FromWide(table->toUtf8, value, NULL) : NULL;
}

// Opens a converter for this one call; an unknown charset gives NULL. The result is a new block
// for ZQ_Lang_Release.
ZQ_WCHAR *ZQ_Lang_FromCharset(const char *charset, const char *value)
{
    if (!charset || !value)
        return NULL;
    zq_iconv_t cd = zq_iconv_open(kUtf16, charset);
    if (!cd)
        return NULL;
    ZQ_WCHAR *r = ToWide(cd, value);
    zq_iconv_close(cd);
    return r;
}

char *ZQ_Lang_ToCharset(const char *charset, const ZQ_WCHAR *value)
{
    if (!charset || !value)
        return NULL;
    zq_iconv_t cd = zq_iconv_open(charset, kUtf16);
    if (!cd)
        return NULL;
    char *r = FromWide(cd, value, NULL);
    zq_iconv_close(cd);
    return r;
}

// Converts to the charset and then encodes the bytes as quoted-printable. outUsed receives the
// length without the terminator, and only on success.
char *ZQ_Lang_ToPrintable(const char *charset, const ZQ_WCHAR *value, uint32_t *outUsed)
{
    if (!charset || !value)
        return NULL;
    zq_iconv_t cd = zq_iconv_open(charset, kUtf16);
    if (!cd)
        return NULL;
    size_t bytes = 0;
    char *raw = (char *)zq_iconv_convert(cd, value, ZQ_WChar_Length(value) * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR), 1,
                                         &bytes);
    zq_iconv_close(cd);
    if (!raw)
        return NULL;
    /* Each byte takes at most three characters; a soft break of three
     * follows at least 69 characters of a line. */
    size_t size = 4 * bytes + 8;
    char *out = NULL;
    uint32_t used = 0;
    // The encoder takes 32-bit sizes, so a larger buffer is refused instead of having its size
    // cut.
    if (size <= UINT32_MAX)
        out = (char *)ZQ_Mem_Alloc(size);
    // One byte is held back for the terminator. For "café=1" in ISO-8859-1 there are 6 bytes, so
    // 32 are allocated, 31 offered and 10 used.
    if (out && ZQ_Printable_BodyEncode((uint32_t)bytes, raw, FALSE, (uint32_t)(size - 1), out, &used) != 0) {
        ZQ_Mem_Free(out);
        out = NULL;
    }
    ZQ_Mem_Free(raw);
    if (!out)
        return NULL;
    out[used] = '\0';
    char *shrunk = (char *)ZQ_Mem_Realloc(out, used + 1);
    // If shrinking fails, the larger block is still valid and is returned.
    if (shrunk)
        out = shrunk;
    if (outUsed)
        *outUsed = used;
    CheckResult(out);
    return out;
}

// Releases what the conversions and compositions return, checking the block first while debugging
// is on. Strings from ZQ_Lang_Get are not for this function.
void ZQ_Lang_Release(void *str)
{
    if (!str)
        return;
    CheckResult(str);
    ZQ_Mem_Free(str);
}

void ZQ_Lang_Debug(ZQ_BOOL set)
{
    langDebug = set ? TRUE : FALSE;
}

/* Used by the compositions in lang.cpp. */
void ZQ_Lang_CheckResult(const void *p)
{
    CheckResult(p);
}
