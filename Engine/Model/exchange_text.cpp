/* The text conversions of the document formats, through the charset layer. */
#include "exchange_internal.h"
#include "zq_iconv.h"
#include "zq_mem.h"

// Converts document text between UTF-16 and UTF-8 with a pair of converters that Open creates and
// the destructor closes. Both conversions clear their output first, so a failed one leaves it
// empty.
ZqExchangeText::~ZqExchangeText()
{
    zq_iconv_close(toUtf8_);
    zq_iconv_close(fromUtf8_);
}

bool ZqExchangeText::Open()
{
    // A second call keeps a converter that is already open.
    if (toUtf8_ == nullptr)
        toUtf8_ = zq_iconv_open("UTF-8", "UTF-16LE");
    if (fromUtf8_ == nullptr)
        fromUtf8_ = zq_iconv_open("UTF-16LE", "UTF-8");
    return toUtf8_ != nullptr && fromUtf8_ != nullptr;
}

bool ZqExchangeText::ToUtf8(const ZQ_WCHAR *text, std::string *out)
{
    size_t units = 0;
    while (text != nullptr && text[units] != 0)
        units++;
    out->clear();
    // Null and empty text both end here, without using the converter.
    if (units == 0)
        return true;
    size_t bytes = 0;
    char *utf8 = static_cast<char *>(zq_iconv_convert(toUtf8_, text, units * 2, 2, 1, &bytes));
    if (utf8 == nullptr)
        return false;
    out->assign(utf8, bytes);
    ZQ_Mem_Free(utf8);
    return true;
}

bool ZqExchangeText::FromUtf8(const char *text, size_t len, std::u16string *out)
{
    out->clear();
    if (len == 0)
        return true;
    size_t bytes = 0;
    ZQ_WCHAR *wide = static_cast<ZQ_WCHAR *>(zq_iconv_convert(fromUtf8_, text, len, 1, 2, &bytes));
    if (wide == nullptr)
        return false;
    // The converter counts bytes, the string units: 6 bytes make 3 units.
    out->assign(wide, bytes / 2);
    ZQ_Mem_Free(wide);
    return true;
}
