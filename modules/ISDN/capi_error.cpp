/* The CAPI layer's kept error text and the texts of CAPI values. */
#include <stdarg.h>
#include <stdio.h>

#include "capi_internal.h"
#include "zq_status.h"

namespace {

// Keeps the text of the first failure until a successful call or a reset, so that follow-on
// failures do not hide the cause, and translates CAPI values to text.
char kept[256];
bool isKept = false;

}  // namespace

namespace zq_capi {

ZQ_RS fail(ZQ_RS status, const char *format, ...)
{
    if (!isKept) {
        va_list ap;
        va_start(ap, format);
        // Text beyond 255 characters is cut off.
        vsnprintf(kept, sizeof kept, format, ap);
        va_end(ap);
        isKept = true;
    }
    return status;
}

void succeeded()
{
    // Only the flag is cleared; the old text stays until the next failure overwrites it.
    isKept = false;
}

}  // namespace zq_capi

extern "C" const char *ZQ_CAPI_Error(void)
{
    return isKept ? kept : nullptr;
}

extern "C" void ZQ_CAPI_ErrorReset(void)
{
    isKept = false;
}

extern "C" int ZQ_CAPI_ReasonIsError(uint32_t value)
{
    return !(value == 0 || value == 0x3490 || value == 0x3500 || value == 0x3509 || value == 0xFFFF);
}

extern "C" const char *ZQ_CAPI_ErrorToString(uint32_t value)
{
    return capi_info2str(static_cast<_cword>(value));
}
