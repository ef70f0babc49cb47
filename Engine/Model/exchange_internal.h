/* The engine-internal side of export, import and the content converters:
 * their component start and stop routines and the text conversions that
 * the document formats share. */
#ifndef EXCHANGE_INTERNAL_H
#define EXCHANGE_INTERNAL_H

#include <string>
#include <string_view>

#include "engine_text.h"
#include "zq_defs.h"
#include "zq_records.h"
#include "zq_res.h"
#include "zq_status.h"

ZQ_BEGIN_C

/* Export creates resource types 63 and 62, import 60 and 59; their stops
 * destroy them (420018 while a format is registered or a run is open). */
ZQ_RS _ZQ_Engine_ExportLibStart(void);
ZQ_RS _ZQ_Engine_ExportLibStop(void);
ZQ_RS _ZQ_Engine_ImportLibStart(void);
ZQ_RS _ZQ_Engine_ImportLibStop(void);
/* The "Ostrel XML" formats: type 64 (61) and the registration; the stop
 * removes the registration first. */
ZQ_RS _ZQ_Engine_ExportXMLLibStart(void);
ZQ_RS _ZQ_Engine_ExportXMLLibStop(void);
ZQ_RS _ZQ_Engine_ImportXMLLibStart(void);
ZQ_RS _ZQ_Engine_ImportXMLLibStop(void);
/* Types 53, 52 and 54 and the type table; the stop fails with 420018
 * while a converter is registered. */
ZQ_RS _ZQ_Engine_ConverterLibStart(void);
ZQ_RS _ZQ_Engine_ConverterLibStop(void);

ZQ_END_C

/* ---- The registries of export and import formats: records of a
 * resource type with a UTF-16 `format` field ---- */

/* The first registration of the name, in walk order; NULL without one. */
template <typename Handler>
Handler *zqExchangeFormatFind(uint16_t type, const ZQ_WCHAR *format)
{
    ZQ_Res_Handle h;
    void *buffer = nullptr, *next = nullptr;
    while (format != nullptr && ZQ_Res_Walk(type, &h, &buffer, &next) == ZQ_RSNoError)
        if (std::u16string_view(static_cast<Handler *>(buffer)->format) == std::u16string_view(format))
            return static_cast<Handler *>(buffer);
    return nullptr;
}

/* The names of up to max registrations, in walk order. */
template <typename Handler>
void zqExchangeFormatNames(uint16_t type, uint32_t max, uint32_t *count, const ZQ_WCHAR **names)
{
    uint32_t n = 0;
    ZQ_Res_Handle h;
    void *buffer = nullptr, *next = nullptr;
    while (n < max && names != nullptr && ZQ_Res_Walk(type, &h, &buffer, &next) == ZQ_RSNoError)
        names[n++] = static_cast<Handler *>(buffer)->format;
    if (count != nullptr)
        *count = n;
}

/* Creates the resource types of a registry and of its runs (both or
 * neither). */
ZQ_RS zqExchangeTypesCreate(uint16_t handlerType, const char *handlerName, uint32_t handlerSize, uint16_t runType,
                            const char *runName, uint32_t runSize);
/* Ends the runs never finished (their formats have dropped their states
 * already) and destroys both types; 420018 while a format is registered. */
ZQ_RS zqExchangeTypesDestroy(uint16_t handlerType, uint16_t runType);

/* A new registration of the type with its name copied (420002 for a name
 * that does not fit) and its handle set. */
template <typename Handler>
ZQ_RS zqExchangeHandlerCreate(uint16_t type, const ZQ_WCHAR *format, Handler **handler)
{
    void *buffer = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(type, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    *handler = static_cast<Handler *>(buffer);
    if (!zqCopyText((*handler)->format, sizeof(*handler)->format / sizeof(ZQ_WCHAR), format)) {
        ZQ_Res_Destroy(type, &h);
        return ZQ_RSInvalidParameter;
    }
    (*handler)->handle = h;
    return ZQ_RSNoError;
}

/* The name and entry of the signed-on user behind the handle; false for
 * anyone else. */
bool zqExchangeSignedOn(ZQ_Res_Handle currentUser, const ZQ_WCHAR **name, ZQ_Engine_TableUserEntry **info);

/* Ends a record of the type; the lookup status for an unknown handle. */
inline ZQ_RS zqExchangeDestroy(uint16_t type, ZQ_Res_Handle handle)
{
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Find(type, handle, &buffer);
    return rs == ZQ_RSNoError ? ZQ_Res_Destroy(type, &handle) : rs;
}

/* The converters of one document between UTF-16 and UTF-8, opened by Open
 * and closed with the object. */
class ZqExchangeText {
public:
    ZqExchangeText() = default;
    ~ZqExchangeText();
    ZqExchangeText(const ZqExchangeText &) = delete;
    ZqExchangeText &operator=(const ZqExchangeText &) = delete;

    /* False when a converter cannot be opened. */
    bool Open();
    /* UTF-16 text (up to its terminator) as UTF-8; a unit that cannot be
     * converted (a lone surrogate) stands as '?'. False without memory. */
    bool ToUtf8(const ZQ_WCHAR *text, std::string *out);
    /* UTF-8 bytes as UTF-16; an invalid sequence stands as one '?'. */
    bool FromUtf8(const char *text, size_t len, std::u16string *out);

private:
    struct zq_iconv_s *toUtf8_ = nullptr;
    struct zq_iconv_s *fromUtf8_ = nullptr;
};

#endif
