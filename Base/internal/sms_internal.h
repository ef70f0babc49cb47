/* Shared by the SMS and UCP sources of the engine; not exported. */
#ifndef SMS_INTERNAL_H
#define SMS_INTERNAL_H

#include "zq_iconv.h"
#include "zq_sms.h"

namespace zq_sms {

/* The charset of UCS-2 bodies and of the system's 16-bit text. Read as
 * UTF-16, so that a surrogate pair is one character. */
constexpr char kWideCharset[] = "UTF-16LE";

/* The counts of the record lie inside its arrays. */
bool RecordSane(const ZQ_SMS_Message *sms);

/* Runs cd (opened from fromCharset) over inLen bytes into outLen bytes. A
 * character that fails (EILSEQ) is stepped over as a whole (all the bytes
 * of a multibyte character, a GSM escape pair, a surrogate pair) and
 * replaced by one '?' (a 16-bit '?' when wideTarget); when the '?' does not
 * fit, the run ends before that character. Output full or input incomplete
 * ends the run. */
void Convert(zq_iconv_t cd, const char *fromCharset, const char *in, size_t inLen, char *out,
             size_t outLen, bool wideTarget, size_t *inUsed, size_t *outUsed);

} // namespace zq_sms

#endif
