/* Packing and unpacking of stored entries (see record_pack.h). */
#include "record_pack.h"

#include <string.h>

namespace {

/* Zero runs shorter than this stay in the literal run: a group costs at
 * least two length bytes. */
constexpr size_t kMinZeroRun = 3;
constexpr int kMaxLengthBytes = 5;

/* Writes v at out[*at] unless that would reach limit; false then. */
bool putLength(uint64_t v, uint8_t *out, size_t *at, size_t limit)
{
    do {
        if (*at >= limit)
            return false;
        uint8_t b = v & 0x7F;
        v >>= 7;
        out[(*at)++] = static_cast<uint8_t>(v != 0 ? b | 0x80 : b);
    } while (v != 0);
    return true;
}

bool getLength(const uint8_t *in, size_t n, size_t *at, uint64_t *v)
{
    *v = 0;
    for (int i = 0; i < kMaxLengthBytes; i++) {
        if (*at >= n)
            return false;
        const uint8_t b = in[(*at)++];
        *v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

/* The end of the zero run starting at i: eight bytes at a time while they
 * are all zero (entries are mostly empty fields), then byte by byte. */
size_t zerosFrom(const uint8_t *entry, size_t size, size_t i)
{
    for (uint64_t word = 0; i + sizeof word <= size; i += sizeof word) {
        memcpy(&word, entry + i, sizeof word);
        if (word != 0)
            break;
    }
    while (i < size && entry[i] == 0)
        i++;
    return i;
}

}  // namespace

size_t zqRecordPack(const uint8_t *entry, size_t size, uint8_t *out)
{
    /* Only a form shorter than the entry is of use. */
    const size_t limit = size > 0 ? size - 1 : 0;
    size_t at = 0, i = 0;
    while (i < size) {
        /* The literal run: up to a zero run worth a group of its own. */
        size_t literalEnd = i;
        while (literalEnd < size) {
            if (entry[literalEnd] == 0) {
                const size_t zeroEnd = zerosFrom(entry, size, literalEnd);
                if (zeroEnd - literalEnd >= kMinZeroRun || zeroEnd == size)
                    break;
                literalEnd = zeroEnd;
            } else {
                literalEnd++;
            }
        }
        const size_t zeroEnd = zerosFrom(entry, size, literalEnd);
        const size_t literal = literalEnd - i;
        if (!putLength(literal, out, &at, limit) || literal > limit - at)
            return 0;
        memcpy(out + at, entry + i, literal);
        at += literal;
        if (!putLength(zeroEnd - literalEnd, out, &at, limit))
            return 0;
        i = zeroEnd;
    }
    return at;
}

bool zqRecordUnpack(const uint8_t *packed, size_t n, uint8_t *out, size_t size)
{
    size_t at = 0, done = 0;
    while (at < n) {
        uint64_t literal = 0, zeros = 0;
        if (!getLength(packed, n, &at, &literal) || literal > n - at || literal > size - done)
            return false;
        memcpy(out + done, packed + at, literal);
        at += literal;
        done += literal;
        if (!getLength(packed, n, &at, &zeros) || zeros > size - done)
            return false;
        memset(out + done, 0, zeros);
        done += zeros;
    }
    return done == size;
}
