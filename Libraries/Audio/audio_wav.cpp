/* WAV (RIFF) headers: reading up to the data chunk, writing the 44-byte
 * canonical header. */
#include <cstring>

#include "zq_audio.h"
#include "zq_status.h"

namespace {

// Reads and writes WAV headers as a fixed sequence of cursor calls, each of which must succeed
// before the next runs. Reading ends with the cursor on the first sample byte and fills the format
// record only once the whole header has been accepted. A failed read can leave the cursor part of
// the way in, so a caller who wants to retry with more data has to start again from the beginning
// of the header. Writing checks the encoding and the room first and then produces the header in
// one go.
const uint32_t kLE = 1;

// Leaves the enclosing function on any nonzero status, so it fits only in functions that return
// ZQ_RS. The do/while makes it a single statement, also after an if.
#define ZQ_TRY(expr)                                                                                                   \
    do {                                                                                                               \
        ZQ_RS rs_ = (expr);                                                                                            \
        if (rs_)                                                                                                       \
            return rs_;                                                                                                \
    } while (0)

// The four bytes are consumed even when they do not match. The tag must have at least four
// characters.
ZQ_RS Expect(uint32_t *left, const uint8_t **ptr, const char *tag)
{
    uint8_t b[4];
    ZQ_TRY(ZQ_Audio_StringRead(left, ptr, 4, b));
    return memcmp(b, tag, 4) ? ZQ_RSUnsupportedFormat : ZQ_RSNoError;
}

// Skips a chunk body of the given length and its pad byte when the length
// is odd.
ZQ_RS SkipChunk(uint32_t *left, const uint8_t **ptr, uint32_t length)
{
    // The sum needs 64 bits: a length of 0xFFFFFFFF plus its pad byte would wrap to 0 and pass the
    // check below.
    uint64_t padded = static_cast<uint64_t>(length) + (length & 1);
    if (padded > *left)
        return ZQ_RSIncomplete;
    return ZQ_Audio_StringRead(left, ptr, static_cast<uint32_t>(padded), nullptr);
}

} // namespace

ZQ_RS ZQ_Audio_WAVHeaderRead(uint32_t *left, const uint8_t **ptr, ZQ_Audio_Format *format)
{
    uint32_t riffLength, fmtLength, rate, byteRate;
    uint16_t tag, channels, blockAlign, bits;
    ZQ_TRY(Expect(left, ptr, "RIFF"));
    ZQ_TRY(ZQ_Audio_ULongRead(left, ptr, kLE, &riffLength));
    ZQ_TRY(Expect(left, ptr, "WAVE"));
    // The fmt chunk has to follow "WAVE" directly; other chunks are skipped only between it and
    // the data chunk.
    ZQ_TRY(Expect(left, ptr, "fmt "));
    ZQ_TRY(ZQ_Audio_ULongRead(left, ptr, kLE, &fmtLength));
    // The six fields read below take 16 bytes; a smaller length would also make the subtraction
    // after them wrap around.
    if (fmtLength < 16)
        return ZQ_RSUnsupportedFormat;
    ZQ_TRY(ZQ_Audio_UShortRead(left, ptr, kLE, &tag));
    ZQ_TRY(ZQ_Audio_UShortRead(left, ptr, kLE, &channels));
    ZQ_TRY(ZQ_Audio_ULongRead(left, ptr, kLE, &rate));
    ZQ_TRY(ZQ_Audio_ULongRead(left, ptr, kLE, &byteRate));
    ZQ_TRY(ZQ_Audio_UShortRead(left, ptr, kLE, &blockAlign));
    ZQ_TRY(ZQ_Audio_UShortRead(left, ptr, kLE, &bits));
    // The rest of a longer fmt chunk; 16 is even, so the remainder's
    // parity is the chunk's own and decides the pad byte.
    ZQ_TRY(SkipChunk(left, ptr, fmtLength - 16));
    // Each pass consumes at least the 8 bytes of a chunk header, so the loop ends at the data
    // chunk or with ZQ_RSIncomplete.
    for (;;) {
        uint8_t id[4];
        uint32_t length;
        ZQ_TRY(ZQ_Audio_StringRead(left, ptr, 4, id));
        ZQ_TRY(ZQ_Audio_ULongRead(left, ptr, kLE, &length));
        if (!memcmp(id, "data", 4))
            break;
        ZQ_TRY(SkipChunk(left, ptr, length));
    }
    uint32_t encoding;
    switch (tag) {
    case 1:
        // WAV stores 8-bit PCM unsigned and wider PCM signed. The width itself is not judged here;
        // a size without a codec, such as 24, is refused when a converter is created.
        encoding = bits == 8 ? ZQ_AUDIO_ENC_UNSIGNED : ZQ_AUDIO_ENC_SIGNED;
        break;
    case 6:
        encoding = ZQ_AUDIO_ENC_ALAW;
        break;
    case 7:
        encoding = ZQ_AUDIO_ENC_ULAW;
        break;
    default:
        return ZQ_RSUnsupportedFormat;
    }
    format->rate = rate;
    format->size = bits;
    format->channels = channels;
    format->encoding = encoding;
    format->endian = 1;
    format->format = ZQ_AUDIO_FMT_WAV;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Audio_WAVHeaderWrite(const ZQ_Audio_Format *format, uint32_t *left, uint8_t **ptr, uint32_t dataLength)
{
    // Zero marks a combination that cannot be written and is refused before the output is touched.
    uint16_t tag;
    switch (format->encoding) {
    case ZQ_AUDIO_ENC_UNSIGNED:
        // Unsigned samples wider than 8 bits have no tag of their own; writing them under tag 1
        // would make readers take them as signed.
        tag = format->size == 8 ? 1 : 0;
        break;
    case ZQ_AUDIO_ENC_SIGNED:
        tag = format->size == 16 || format->size == 32 ? 1 : 0;
        break;
    case ZQ_AUDIO_ENC_ULAW:
        tag = format->size == 8 ? 7 : 0;
        break;
    case ZQ_AUDIO_ENC_ALAW:
        tag = format->size == 8 ? 6 : 0;
        break;
    default:
        tag = 0;
    }
    if (!tag)
        return ZQ_RSUnsupportedFormat;
    // Checking the full size up front keeps a short buffer free of a partial header. The writes
    // below add up to exactly 44 bytes.
    if (*left < ZQ_AUDIO_WAV_HEADER_SIZE)
        return ZQ_RSBufferOverflow;
    const uint32_t bytes = format->size / 8;
    ZQ_TRY(ZQ_Audio_StringWrite(4, "RIFF", left, ptr));
    // The RIFF length leaves out the first 8 bytes, so it is 44 - 8 = 36 plus the data: 8000 data
    // bytes give 8036.
    ZQ_TRY(ZQ_Audio_ULongWrite(dataLength + 36, kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_StringWrite(8, "WAVEfmt ", left, ptr));
    ZQ_TRY(ZQ_Audio_ULongWrite(16, kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_UShortWrite(tag, kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_UShortWrite(static_cast<uint16_t>(format->channels), kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_ULongWrite(format->rate, kLE, left, ptr));
    // Bytes per second: 8000 samples, 1 channel and 2 bytes give 16000. The next field is the size
    // of one frame, here 2.
    ZQ_TRY(ZQ_Audio_ULongWrite(format->rate * format->channels * bytes, kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_UShortWrite(static_cast<uint16_t>(format->channels * bytes), kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_UShortWrite(static_cast<uint16_t>(format->size), kLE, left, ptr));
    ZQ_TRY(ZQ_Audio_StringWrite(4, "data", left, ptr));
    return ZQ_Audio_ULongWrite(dataLength, kLE, left, ptr);
}
