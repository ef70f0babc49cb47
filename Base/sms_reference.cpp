/*
 * Hands out 8-bit reference numbers from one atomic counter, wrapping from 255 to 0.
 */
#include "sms_reference.h"

#include <atomic>

namespace zq_sms {

uint8_t NextReference()
{
    static std::atomic<unsigned> counter{0};
    return static_cast<uint8_t>(counter.fetch_add(1));
}

} // namespace zq_sms
