/* The engine's language dictionary. */
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_lang.h"
#include "zq_dir.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "facade_internal.h"

namespace {

// Holds one process-wide dictionary and puts a thin layer of calls over the ZQ_Lang functions. The
// start creates it, loads the configured file and picks the default language; the stop saves it
// and then frees it. In between, the string lookups, compositions and UTF-8 conversions pass this
// pointer on, and answer not initialized or nullptr while it is null. The pointer and the flag
// below change together in the start and the stop, with no lock here.
ZQ_Lang_Table *dict = nullptr;
bool moduleInitialized = false;

}  // namespace

// Called back by ZQ_Lang_Load for trouble in the dictionary file. __FILE__ and __LINE__ name this
// source, while the place in the dictionary travels as parameters, in the order file, line,
// column, message.
void ZQ_Engine_LangError(const char *file, int line, int col, const char *msg)
{
    ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("Dictionary", 103, ZQ_Engine_AlertParamString(file),
                                              ZQ_Engine_AlertParamSLong(line), ZQ_Engine_AlertParamSLong(col),
                                              ZQ_Engine_AlertParamString(msg)));
}

ZQ_RS _ZQ_Engine_LangLibStart(void)
{
    // A repeated start succeeds without loading again, so strings added since the first one are
    // kept.
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Lang", "LangLibStart");
    ZQ_Lang_Debug(TRUE);
    ZQ_RS rs = ZQ_Lang_Create(&dict);
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_ConfigNone("/engine/dictionary");
        const char *file = ZQ_Engine_ConfigString("/engine/dictionary/dictionary_file", "qvl.dic");
        if (file != nullptr)
            ZQ_Dir_FileOwnerOnly(file);
        rs = ZQ_Lang_Load(dict, file, ZQ_Engine_LangError);
        /* Without a file the dictionary starts empty; the modules add their
         * built-in strings and the stop writes them out. */
        if (rs == ZQ_RSNotFound)
            rs = ZQ_RSNoError;
    }
    // Reached by a failed create as well as by a failed load. The pointer must go back to null,
    // because the calls below test it, not the flag, to tell whether there is a dictionary.
    if (rs != ZQ_RSNoError) {
        ZQ_Lang_Destroy(dict);
        dict = nullptr;
        ZQ_TRACE_FAIL("Engine:Lang", "LangLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    const char *language = ZQ_Engine_ConfigString("/engine/dictionary/default_language", "en");
    /* A language the dictionary does not hold yet is no failure: the first
     * language added then becomes the default. */
    ZQ_RS lrs = ZQ_Lang_SetDefaultLanguage(dict, language);
    // The result is kept apart from rs, so it ends in a warning and the start still succeeds.
    if (lrs != ZQ_RSNoError)
        ZQ_TRACE_WARN("Engine:Lang", "LangLibStart: default language '%s' not set (%s)", language,
                      ZQ_RS_ToString(lrs));
    moduleInitialized = true;
    ZQ_TRACE_INFO("Engine:Lang", "LangLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_LangLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    ZQ_TRACE_INFO("Engine:Lang", "LangLibStop");
    // Saving comes before destroying. If it fails, the dictionary and the flag stay as they are,
    // so lookups go on working and the stop can be called again.
    ZQ_RS rs = ZQ_Lang_Safe(dict, nullptr);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Lang", "LangLibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Lang_Destroy(dict);
    dict = nullptr;
    moduleInitialized = false;
    ZQ_TRACE_INFO("Engine:Lang", "LangLibStop: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_LangAvailable(uint32_t size, const char **langs)
{
    return dict ? ZQ_Lang_Codes(dict, size, langs) : ZQ_RSNotInitialized;
}

ZQ_RS ZQ_Engine_LangDefaultString(const char *language, uint32_t owner, uint32_t id, const ZQ_WCHAR *str)
{
    return dict ? ZQ_Lang_AddDefault(dict, language, owner, id, str) : ZQ_RSNotInitialized;
}

const ZQ_WCHAR *ZQ_Engine_LangStringGet(const char *language, uint32_t owner, uint32_t id)
{
    return dict ? ZQ_Lang_Get(dict, language, owner, id) : nullptr;
}

ZQ_WCHAR *ZQ_Engine_LangStringCompose(const char *language, uint32_t owner, uint32_t id, const char *paramTypes,
                                      ...)
{
    va_list args;
    va_start(args, paramTypes);
    // Shares the va_list variant, so the null check lives in one place; args may not be read again
    // after this call, only ended.
    ZQ_WCHAR *s = ZQ_Engine_LangStringComposeV(language, owner, id, paramTypes, args);
    va_end(args);
    return s;
}

ZQ_WCHAR *ZQ_Engine_LangStringComposeV(const char *language, uint32_t owner, uint32_t id, const char *paramTypes,
                                       va_list params)
{
    return dict ? ZQ_Lang_VCompose(dict, language, owner, id, paramTypes, params) : nullptr;
}

ZQ_WCHAR *ZQ_Engine_LangStringComposeN(const char *language, uint32_t owner, uint32_t id, uint32_t paramCount,
                                       const ZQ_WCHAR *const *params)
{
    return dict ? ZQ_Lang_NCompose(dict, language, owner, id, paramCount, params) : nullptr;
}

char *ZQ_Engine_LangToUtf8(const ZQ_WCHAR *value)
{
    return dict ? ZQ_Lang_ToUtf8(dict, value) : nullptr;
}

ZQ_WCHAR *ZQ_Engine_LangFromUtf8(const char *value)
{
    return dict ? ZQ_Lang_FromUtf8(dict, value) : nullptr;
}

char *ZQ_Engine_LangToCharset(const char *charset, const ZQ_WCHAR *value)
{
    // The charset is named by the caller, so this and the next two conversions need no dictionary
    // and work before the start too.
    return ZQ_Lang_ToCharset(charset, value);
}

ZQ_WCHAR *ZQ_Engine_LangFromCharset(const char *charset, const char *value)
{
    return ZQ_Lang_FromCharset(charset, value);
}

char *ZQ_Engine_LangToPrintable(const char *charset, const ZQ_WCHAR *value, uint32_t *outUsed)
{
    return ZQ_Lang_ToPrintable(charset, value, outUsed);
}

void ZQ_Engine_LangStringFree(void *str)
{
    // Does not look at the dictionary, so a string can still be released after the stop.
    ZQ_Lang_Release(str);
}
