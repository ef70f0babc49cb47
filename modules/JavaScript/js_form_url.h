/* URL-encoded form fields ("name=value&..."), decoded without the script
 * engine: names URL-decoded into at most 63 bytes (a raw name of 64 bytes
 * or more is refused with 420003), values URL-decoded whole (the body that
 * holds them is bounded) and converted from the charset to UTF-16. A long
 * body is decoded in bounded steps, so that its caller can let other work
 * run between them. */
#ifndef ZQ_JS_FORM_URL_H
#define ZQ_JS_FORM_URL_H

#include <stddef.h>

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
/* Whether the charset's name names UTF-8. */
bool ZQ_JS_FormCharsetIsUtf8(const char *charset);
/* Appends bytes converted to UTF-16 to out, up to max units in all: a byte
 * the charset cannot convert becomes one "?" while room is left; any other
 * conversion error ends the conversion. */
void ZQ_JS_FormConvert(zq_iconv_t cd, const char *in, size_t inLeft, std::u16string *out, size_t max);

/* One value's bytes converted to UTF-16 as they come in pieces, as
 * ZQ_JS_FormConvert converts them whole: a character cut between two
 * pieces waits for the rest of it. */
class ZQ_JS_FormConverter {
public:
    /* A new value in the charset of cd (not owned); utf8: the charset is
     * UTF-8, whose ASCII bytes are widened as they are. */
    void start(zq_iconv_t cd, bool utf8 = false);
    /* Appends the piece's characters to out; last: no piece follows (a
     * character cut short at the end is dropped). */
    void feed(const char *in, size_t len, bool last, std::u16string *out);

private:
    zq_iconv_t cd_ = nullptr;
    std::string held_; /* the start of a character cut at a piece's end */
    bool ended_ = false;
    bool utf8_ = false;
};

/* The same decoding in steps over one text that stays in place: each step
 * takes about budget bytes of it. */
class ZQ_JS_FormUrlDecoder {
public:
    ZQ_JS_FormUrlDecoder() = default;
    ZQ_JS_FormUrlDecoder(const ZQ_JS_FormUrlDecoder &) = delete;
    ZQ_JS_FormUrlDecoder &operator=(const ZQ_JS_FormUrlDecoder &) = delete;
    ~ZQ_JS_FormUrlDecoder();
    /* 420062 for a charset that cannot be opened. */
    ZQ_RS open(const char *charset);
    /* Decodes the next bytes of the len bytes at text into the fields
     * (appended as each is complete): ZQ_RSIncomplete while bytes remain,
     * 0 once all are decoded, else the failure (no later step goes on). */
    ZQ_RS step(size_t len, const char *text, size_t budget, std::vector<ZQ_JS_FormField> *fields);

private:
    zq_iconv_t cd_ = nullptr;
    bool utf8_ = false;
    size_t at_ = 0;        /* the next byte to decode */
    bool inValue_ = false; /* within a value, up to valueEnd_ */
    size_t valueEnd_ = 0;
    ZQ_JS_FormField field_;
    ZQ_JS_FormConverter conv_;
    ZQ_RS failed_ = 0;
};

#endif
