/* The value of a character of the base64 alphabet (RFC 4648), shared by
 * the base64 decoder and the encoded-word reader. Not exported. */
#ifndef BASE64_VALUE_H
#define BASE64_VALUE_H

namespace zq_text {

/* 0-63, or -1 for a character outside the alphabet (padding included). */
inline int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace zq_text

#endif
