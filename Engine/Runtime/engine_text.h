/* Length and copy of the engine's fixed-size text fields (char or char16_t). */
#ifndef ENGINE_TEXT_H
#define ENGINE_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Units of text before its terminator, at most limit (NULL counts as empty). */
template <typename C>
size_t zqTextLength(const C *text, size_t limit = SIZE_MAX)
{
    size_t n = 0;
    while (text != nullptr && n < limit && text[n] != 0)
        n++;
    return n;
}

/* Copies text (NULL: empty; it may be the field itself) into a field of size
 * units, zeros behind it; false, the field untouched, when it does not fit
 * with its terminator. */
template <typename C>
bool zqCopyText(C *field, size_t size, const C *text)
{
    size_t n = zqTextLength(text, size);
    if (n >= size)
        return false;
    if (n > 0)
        memmove(field, text, n * sizeof(C));
    memset(field + n, 0, (size - n) * sizeof(C));
    return true;
}

#endif
