/* The engine-internal side of export, import and the content converters:
 * their component start and stop routines and the text conversions that
 * the document formats share. */
#ifndef EXCHANGE_INTERNAL_H
#define EXCHANGE_INTERNAL_H

#include <string>

#include "zq_defs.h"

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
