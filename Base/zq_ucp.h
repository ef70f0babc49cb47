/* EMI/UCP frames for short-message service centres: the operation 51
 * (submit short message) request and the result frame that answers it.
 *
 * Frame: [STX] TRN/LEN/O|R/OT/fields.../CK [ETX], where LEN counts the
 * characters from TRN through the checksum and CK is the low byte of the sum
 * of all characters before it, as two upper-case hexadecimal digits. */
#ifndef ZQ_UCP_H
#define ZQ_UCP_H

#include "zq_defs.h"
#include "zq_sms.h"
#include "zq_status.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Largest frame from TRN through the checksum. */
#define ZQ_SMS_UCP_FRAME_MAX 1024

/* Writes the operation 51 frame of sms into buff (framed in STX/ETX when
 * stx is non-zero) and its length into *buffUsed. The originator is the
 * alphanumeric from (UCS-2, NUL-terminated; takes precedence) or the number
 * nr; both NULL gives 420002. TRN is tid modulo 100, two digits. The buffer
 * is left untouched on failure. */
ZQ_API ZQ_RS ZQ_SMS_UCPSubmitFormat(const ZQ_SMS_Message *sms, int stx, uint32_t tid,
                                    const char *nr, const ZQ_WCHAR *from, uint32_t buffSize,
                                    char *buff, uint32_t *buffUsed);

/* Reads one result frame of pduSize bytes. *tid receives its TRN, *success
 * 1 for ACK and 0 for NACK, err (errSize bytes, may be 0) the message text
 * of a NACK. 420057 for a malformed frame, 420059 for a frame that is not a
 * result, 420025 (with stx) when the ETX has not arrived yet. */
ZQ_API ZQ_RS ZQ_SMS_UCPResponseParse(uint32_t pduSize, const char *pdu, int stx, uint32_t *tid,
                                     int *success, uint32_t errSize, char *err);

/* The clock that dates the validity period of a frame (default
 * ZQ_Time_Now). Setting NULL restores the default; returns the previous
 * clock. For tests. */
typedef ZQ_Time *(*ZQ_SMS_UCPClock)(ZQ_Time *now);
ZQ_SMS_UCPClock ZQ_SMS_UCPClockSet(ZQ_SMS_UCPClock clock);

ZQ_END_C

#endif
