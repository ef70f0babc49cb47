/* The name prefixes under which the user, contact and file stores are
 * registered. */
#include "store_facade.h"
#include "user_internal.h"

#include <string.h>

namespace {

// The first length units of prefix must be nonzero: a zero there would match the end of name and
// let the loop read past it.
template <typename C>
bool fits(const C *prefix, size_t length, const C *name)
{
    for (size_t i = 0; i < length; i++)
        if (name == nullptr || name[i] != prefix[i])
            return false; /* a shorter name stops at its terminator */
    return true;
}

// Reads prefix[0] at once, so prefix must not be null.
template <typename C>
size_t lengthOf(const C *prefix)
{
    size_t n = 0;
    while (prefix[n] != 0)
        n++;
    return n;
}

}  // namespace

bool zqEnginePrefixFits(const char *prefix, size_t length, const char *name)
{
    return fits(prefix, length, name);
}

bool zqEnginePrefixFits(const ZQ_WCHAR *prefix, size_t length, const ZQ_WCHAR *name)
{
    return fits(prefix, length, name);
}

size_t zqEnginePrefixLength(const char *prefix)
{
    return lengthOf(prefix);
}

size_t zqEnginePrefixLength(const ZQ_WCHAR *prefix)
{
    return lengthOf(prefix);
}

// The prefix buffer needs ZQ_ENGINE_HANDLER_PREFIX_MAX + 1 units; a refusal leaves both outputs
// unwritten.
ZQ_RS _ZQ_Engine_HandlerPrefixSet(const ZQ_WCHAR *given, ZQ_WCHAR *prefix, uint32_t *length)
{
    uint32_t n = 0;
    if (given != nullptr) {
        // Tested only on a nonzero unit, so a text of exactly the maximum passes and one unit more
        // is refused.
        for (; given[n] != 0; n++)
            if (n >= ZQ_ENGINE_HANDLER_PREFIX_MAX)
                return ZQ_RSInvalidParameter;
        memcpy(prefix, given, n * sizeof(ZQ_WCHAR));
    }
    // With given null, n is still 0 and this stores the empty prefix.
    prefix[n] = 0;
    *length = n;
    return ZQ_RSNoError;
}
