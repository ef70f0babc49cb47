/* URL-encoded form fields ("name=value&..."), decoded without the script
 * engine: names URL-decoded into at most 63 bytes (a raw name of 64 bytes
 * or more is refused with 420003), values URL-decoded whole (the body that
 * holds them is bounded) and converted from the charset to UTF-16. */
#ifndef ZQ_JS_FORM_URL_H
#define ZQ_JS_FORM_URL_H

#include <string>
#include <vector>

#include "zq_defs.h"
#include "zq_iconv.h"

struct ZQ_JS_FormField {
    std::string name;
    bool hasValue; /* the field had "=" */
    std::u16string value;
};

/* Decodes exactly len bytes into the fields in their order; 420062 for a
 * charset that cannot be opened, the URL decoder's status for a bad
 * escape or a name too long. */
ZQ_RS ZQ_JS_FormUrlDecode(const char *charset, size_t len, const char *text, std::vector<ZQ_JS_FormField> *fields);
/* Appends bytes converted to UTF-16 to out, up to max units in all: a byte
 * the charset cannot convert becomes one "?" while room is left; any other
 * conversion error ends the conversion. */
void ZQ_JS_FormConvert(zq_iconv_t cd, const char *in, size_t inLeft, std::u16string *out, size_t max);

#endif
