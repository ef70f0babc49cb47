/* The concatenation reference of the short messages the engine composes
 * (EMS and WAP push): one process-wide 8-bit counter, so that consecutive
 * multi-part messages to one phone never share a reference. Not exported. */
#ifndef SMS_REFERENCE_H
#define SMS_REFERENCE_H

#include <cstdint>

namespace zq_sms {

/* The next reference (wrapping after 255). */
uint8_t NextReference();

} // namespace zq_sms

#endif
