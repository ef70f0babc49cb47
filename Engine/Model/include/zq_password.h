/* The stored password of a user (ZQ_Engine_TableUserEntry.password, 20
 * bytes) and its text form, in one of two forms:
 *   - a salted slow hash: the bytes ZQ_PASSWORD_MAGIC0 and ZQ_PASSWORD_MAGIC1,
 *     the base-2 logarithm of the PBKDF2-HMAC-SHA-256 iteration count
 *     (ZQ_PASSWORD_LOG2_MIN to ZQ_PASSWORD_LOG2_MAX), ZQ_PASSWORD_SALT bytes
 *     of random salt and the first ZQ_PASSWORD_KEY bytes of the key derived
 *     from the password's UTF-16 units (little-endian); its text is
 *     "pbkdf2-sha256$<iterations>$<salt, 16 hex digits>$<key, 18 hex digits>";
 *   - the older unsalted SHA-1 digest (any other bytes), whose text is its 40
 *     hexadecimal digits.
 * The user store writes the first form and still checks the second; the
 * export writes, and the import reads, both texts. */
#ifndef ZQ_PASSWORD_H
#define ZQ_PASSWORD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZQ_PASSWORD_SIZE 20
#define ZQ_PASSWORD_MAGIC0 0x00
#define ZQ_PASSWORD_MAGIC1 0x50
#define ZQ_PASSWORD_LOG2_MIN 10
#define ZQ_PASSWORD_LOG2_MAX 24
#define ZQ_PASSWORD_SALT 8
#define ZQ_PASSWORD_KEY 9
/* The text's largest length, its 0 included. */
#define ZQ_PASSWORD_TEXT_MAX 80

static const char zqPasswordScheme[] = "pbkdf2-sha256$";

/* Whether the stored bytes are the salted slow hash. */
static inline int ZQ_PasswordIsHashed(const uint8_t *p)
{
    return p[0] == ZQ_PASSWORD_MAGIC0 && p[1] == ZQ_PASSWORD_MAGIC1 && p[2] >= ZQ_PASSWORD_LOG2_MIN &&
           p[2] <= ZQ_PASSWORD_LOG2_MAX;
}

static inline void zqPasswordHex(const uint8_t *bytes, size_t n, char *out)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    out[2 * n] = 0;
}

/* The text of the stored bytes into out (ZQ_PASSWORD_TEXT_MAX bytes). */
static inline void ZQ_PasswordToText(const uint8_t *p, char *out)
{
    if (!ZQ_PasswordIsHashed(p)) {
        zqPasswordHex(p, ZQ_PASSWORD_SIZE, out);
        return;
    }
    char salt[2 * ZQ_PASSWORD_SALT + 1], key[2 * ZQ_PASSWORD_KEY + 1];
    zqPasswordHex(p + 3, ZQ_PASSWORD_SALT, salt);
    zqPasswordHex(p + 3 + ZQ_PASSWORD_SALT, ZQ_PASSWORD_KEY, key);
    snprintf(out, ZQ_PASSWORD_TEXT_MAX, "%s%lu$%s$%s", zqPasswordScheme, 1ul << p[2], salt, key);
}

/* n bytes from exactly 2n hexadecimal digits; 0 when they are not. */
static inline int zqPasswordUnhex(const char *text, size_t n, uint8_t *out)
{
    for (size_t i = 0; i < 2 * n; i++) {
        const char c = text[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return 0;
        out[i / 2] = (uint8_t)(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return 1;
}

/* The stored bytes of a text (length bytes, no 0 needed); 0 when it is
 * neither form. */
static inline int ZQ_PasswordFromText(const char *text, size_t length, uint8_t *p)
{
    if (length == 2 * ZQ_PASSWORD_SIZE)
        return zqPasswordUnhex(text, ZQ_PASSWORD_SIZE, p);
    const size_t scheme = sizeof zqPasswordScheme - 1;
    if (length <= scheme || length >= ZQ_PASSWORD_TEXT_MAX || memcmp(text, zqPasswordScheme, scheme) != 0)
        return 0;
    char copy[ZQ_PASSWORD_TEXT_MAX];
    memcpy(copy, text, length);
    copy[length] = 0;
    char *end = NULL;
    const unsigned long iterations = strtoul(copy + scheme, &end, 10);
    int exponent = 0;
    while (exponent <= ZQ_PASSWORD_LOG2_MAX && (1ul << exponent) != iterations)
        exponent++;
    if (exponent < ZQ_PASSWORD_LOG2_MIN || exponent > ZQ_PASSWORD_LOG2_MAX || *end != '$')
        return 0;
    const char *salt = end + 1;
    const char *key = salt + 2 * ZQ_PASSWORD_SALT + 1;
    if ((size_t)(copy + length - salt) != 2 * ZQ_PASSWORD_SALT + 1 + 2 * ZQ_PASSWORD_KEY ||
        salt[2 * ZQ_PASSWORD_SALT] != '$')
        return 0;
    p[0] = ZQ_PASSWORD_MAGIC0;
    p[1] = ZQ_PASSWORD_MAGIC1;
    p[2] = (uint8_t)exponent;
    return zqPasswordUnhex(salt, ZQ_PASSWORD_SALT, p + 3) &&
           zqPasswordUnhex(key, ZQ_PASSWORD_KEY, p + 3 + ZQ_PASSWORD_SALT);
}

#endif
