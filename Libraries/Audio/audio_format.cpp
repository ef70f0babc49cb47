/* Header dispatch by file type, the cursor field routines and byte swaps. */
#include <cstring>

#include "zq_audio.h"
#include "zq_status.h"

// Supplies the cursor primitives for headers and picks the header routine for a file. A cursor is
// a byte count and a pointer that move together; a field that does not fit leaves both unchanged.
// The integer routines go through the string routines, which hold the bounds check. On reading,
// the file type comes from the first bytes, unless the caller has set the raw type; on writing, it
// comes from the format record.
uint16_t ZQ_Audio_SwapUShort(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

// Exchanges the outer and the inner byte pairs: 0x12345678 becomes 0x78563412.
uint32_t ZQ_Audio_SwapULong(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Goes through the unsigned type so that a negative value's sign is not spread by the right shift.
int16_t ZQ_Audio_SwapSShort(int16_t value)
{
    return static_cast<int16_t>(ZQ_Audio_SwapUShort(static_cast<uint16_t>(value)));
}

int32_t ZQ_Audio_SwapSLong(int32_t value)
{
    return static_cast<int32_t>(ZQ_Audio_SwapULong(static_cast<uint32_t>(value)));
}

ZQ_RS ZQ_Audio_StringRead(uint32_t *left, const uint8_t **ptr, uint32_t count, uint8_t *bytes)
{
    if (*left < count)
        return ZQ_RSIncomplete;
    // A null destination skips the bytes and still advances the cursor.
    if (bytes)
        memcpy(bytes, *ptr, count);
    *ptr += count;
    *left -= count;
    return ZQ_RSNoError;
}

namespace {

/* A little-endian field of sizeof(T) bytes at the cursor, swapped unless
 * endian is 1. */
template <typename T>
ZQ_RS FieldRead(uint32_t *left, const uint8_t **ptr, uint32_t endian, T *value, T (*swap)(T))
{
    uint8_t b[sizeof(T)];
    ZQ_RS rs = ZQ_Audio_StringRead(left, ptr, sizeof(T), b);
    // On a short input the caller's value stays as it was.
    if (rs)
        return rs;
    // Building the value byte by byte makes it independent of the host's byte order and of the
    // alignment of the input.
    T v = 0;
    for (size_t i = 0; i < sizeof(T); i++)
        v = static_cast<T>(v | (static_cast<T>(b[i]) << (8 * i)));
    *value = endian == 1 ? v : swap(v);
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_Audio_ULongRead(uint32_t *left, const uint8_t **ptr, uint32_t endian, uint32_t *value)
{
    return FieldRead(left, ptr, endian, value, ZQ_Audio_SwapULong);
}

ZQ_RS ZQ_Audio_UShortRead(uint32_t *left, const uint8_t **ptr, uint32_t endian, uint16_t *value)
{
    return FieldRead(left, ptr, endian, value, ZQ_Audio_SwapUShort);
}

ZQ_RS ZQ_Audio_StringWrite(uint32_t count, const void *bytes, uint32_t *left, uint8_t **ptr)
{
    // Checked before copying, so a field is written whole or not at all. Reading reports a
    // shortage as ZQ_RSIncomplete, writing as ZQ_RSBufferOverflow.
    if (*left < count)
        return ZQ_RSBufferOverflow;
    memcpy(*ptr, bytes, count);
    *ptr += count;
    *left -= count;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Audio_ULongWrite(uint32_t value, uint32_t endian, uint32_t *left, uint8_t **ptr)
{
    // The bytes are stored low first below, so a swapped value comes out big-endian: 0x12345678
    // with endian 0 is written as 12 34 56 78.
    if (endian != 1)
        value = ZQ_Audio_SwapULong(value);
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return ZQ_Audio_StringWrite(4, b, left, ptr);
}

ZQ_RS ZQ_Audio_UShortWrite(uint16_t value, uint32_t endian, uint32_t *left, uint8_t **ptr)
{
    if (endian != 1)
        value = ZQ_Audio_SwapUShort(value);
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return ZQ_Audio_StringWrite(2, b, left, ptr);
}

ZQ_RS ZQ_Audio_FormatRead(uint32_t *left, const uint8_t **ptr, ZQ_Audio_Format *format)
{
    // A raw stream has no header to detect: the caller sets this type and the other fields
    // beforehand, and no input is consumed. With other values in the field the type is detected.
    if (format->format == ZQ_AUDIO_FMT_RAW)
        return ZQ_RSNoError;
    // Too short to tell the type; the cursor has not moved, so the caller can retry with more
    // data.
    if (*left < 4)
        return ZQ_RSIncomplete;
    // Only peeks at the signature, because the WAV reader expects to consume "RIFF" itself.
    const uint8_t *p = *ptr;
    if (!memcmp(p, ".snd", 4) || !memcmp(p, "dns.", 4) || (p[0] == 0 && !memcmp(p + 1, "ds.", 3)))
        return ZQ_Audio_AUHeaderRead(left, ptr, format);
    if (!memcmp(p, "FORM", 4))
        return ZQ_Audio_AIFFHeaderRead(left, ptr, format);
    if (!memcmp(p, "RIFF", 4))
        return ZQ_Audio_WAVHeaderRead(left, ptr, format);
    return ZQ_RSUnsupportedFormat;
}

ZQ_RS ZQ_Audio_FormatWrite(const ZQ_Audio_Format *format, uint32_t *left, uint8_t **ptr, uint32_t dataLength)
{
    switch (format->format) {
    // Raw output succeeds without writing a byte, so the samples start right at the cursor.
    case ZQ_AUDIO_FMT_RAW:
        return ZQ_RSNoError;
    case ZQ_AUDIO_FMT_WAV:
        return ZQ_Audio_WAVHeaderWrite(format, left, ptr, dataLength);
    // Covers AU and AIFF as well as a format field left at 0.
    default:
        return ZQ_RSUnsupportedFormat;
    }
}

// AU and AIFF files are recognised so that they are refused clearly.
ZQ_RS ZQ_Audio_AUHeaderRead(uint32_t *, const uint8_t **, ZQ_Audio_Format *)
{
    return ZQ_RSUnsupportedFormat;
}

ZQ_RS ZQ_Audio_AUHeaderWrite(const ZQ_Audio_Format *, uint32_t *, uint8_t **, uint32_t)
{
    return ZQ_RSUnsupportedFormat;
}

// Leaves the cursor on the signature, as nothing is consumed.
ZQ_RS ZQ_Audio_AIFFHeaderRead(uint32_t *, const uint8_t **, ZQ_Audio_Format *)
{
    return ZQ_RSUnsupportedFormat;
}

ZQ_RS ZQ_Audio_AIFFHeaderWrite(const ZQ_Audio_Format *, uint32_t *, uint8_t **, uint32_t)
{
    return ZQ_RSUnsupportedFormat;
}
