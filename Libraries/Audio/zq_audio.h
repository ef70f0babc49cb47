/* Audio library of the ISDN module: sample formats, a streaming converter
 * between sample encodings, the recording beep and WAV headers.
 *
 * A converter changes encoding, sample width and byte order only: it never
 * resamples and never mixes channels. Samples pass through a 32-bit linear
 * form that uses the full signed range (8-bit values in the top 8 bits,
 * 16-bit values in the top 16 bits).
 *
 * Status codes: 420001 out of memory, 420002 incomplete input format,
 * 420003 output too small for a header, 420025 input too short for a
 * header, 420066 unsupported format, encoding, file type or rate change.
 * A failed call leaves the cursors where the last whole field or sample
 * ended. */
#ifndef ZQ_AUDIO_H
#define ZQ_AUDIO_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Sample encodings. The bit-reversed forms are the byte orders that
 * COMMON-ISDN-API delivers on speech channels. */
enum {
    ZQ_AUDIO_ENC_UNSET = 0,
    ZQ_AUDIO_ENC_UNSIGNED = 1,
    ZQ_AUDIO_ENC_SIGNED = 2,
    ZQ_AUDIO_ENC_ULAW = 3,
    ZQ_AUDIO_ENC_ALAW = 4,
    ZQ_AUDIO_ENC_INV_ULAW = 9,
    ZQ_AUDIO_ENC_INV_ALAW = 10
};

/* File formats. Only raw data and WAV are read and written. */
enum {
    ZQ_AUDIO_FMT_UNSET = 0,
    ZQ_AUDIO_FMT_RAW = 1,
    ZQ_AUDIO_FMT_WAV = 2,
    ZQ_AUDIO_FMT_AU = 3,
    ZQ_AUDIO_FMT_AIFF = 4
};

/* Samples per second of an ISDN speech channel. */
#define ZQ_AUDIO_LINE_RATE 8000u
/* Samples a converter holds between reading and writing. */
#define ZQ_AUDIO_PENDING_MAX 8192u
/* Bytes of the WAV header that ZQ_Audio_WAVHeaderWrite writes. */
#define ZQ_AUDIO_WAV_HEADER_SIZE 44u

typedef struct ZQ_Audio_Format {
    uint32_t rate;     /* samples per second (never converted) */
    uint32_t size;     /* bits per sample: 8, 16 or 32 */
    uint32_t channels; /* channel count (samples are one stream) */
    uint32_t encoding; /* ZQ_AUDIO_ENC_* */
    uint32_t endian;   /* 1 little-endian, 0 big-endian (16/32-bit only) */
    uint32_t format;   /* ZQ_AUDIO_FMT_* */
} ZQ_Audio_Format;

typedef struct ZQ_Audio_Converter ZQ_Audio_Converter;

/* Creates a converter. The input format needs format, encoding, size, rate
 * and channels (else 420002). Unset output fields take the input's values;
 * a WAV output becomes little-endian with unsigned 8-bit and signed wider
 * samples, an AU output big-endian; the adjusted output format is written
 * back. An output rate that is set and differs from the input rate is
 * refused with 420066 (no resampling), as is any encoding and size that
 * cannot be read or written. */
ZQ_API ZQ_RS ZQ_Audio_ConverterCreate(const ZQ_Audio_Format *inFormat, ZQ_Audio_Format *outFormat,
                                      ZQ_Audio_Converter **converter);
/* Frees the converter, pending samples included. Returns 0. */
ZQ_API ZQ_RS ZQ_Audio_ConverterDestroy(ZQ_Audio_Converter *converter);
/* Number of samples decoded but not yet written. */
ZQ_API uint32_t ZQ_Audio_ConverterPending(const ZQ_Audio_Converter *converter);

/* Decodes whole input samples while input remains and the pending buffer
 * has room, then encodes pending samples while the output has room for a
 * whole sample. Cursors advance over what was used; *written (optional)
 * grows by the output bytes produced. Unwritten samples stay pending for
 * the next call; a partial input sample stays in the input. */
ZQ_API ZQ_RS ZQ_Audio_Convert(ZQ_Audio_Converter *converter, uint32_t *inLeft, const uint8_t **inPtr,
                              uint32_t *outLeft, uint8_t **outPtr, uint32_t *written);

/* Appends milliseconds x 8 samples of the beep (a sine of 7 samples per
 * period, 8000/7 Hz at the line rate) in whole periods while the pending
 * buffer holds at most 8184 samples, scaled to volume/10 of full scale
 * (volume 0 or above 10 counts as 8), then encodes as ZQ_Audio_Convert. */
ZQ_API ZQ_RS ZQ_Audio_Beep(ZQ_Audio_Converter *converter, uint32_t milliseconds, uint32_t volume,
                           uint32_t *outLeft, uint8_t **outPtr, uint32_t *written);

/* Reads a file header into *format and leaves the cursor at the first data
 * byte. A format preset to raw reads nothing. Otherwise the first four
 * bytes choose the file type; only WAV is read (AU and AIFF: 420066). */
ZQ_API ZQ_RS ZQ_Audio_FormatRead(uint32_t *left, const uint8_t **ptr, ZQ_Audio_Format *format);
/* Writes the header of a file holding dataLength bytes: nothing for raw,
 * the 44-byte WAV header for WAV, 420066 for other file types. */
ZQ_API ZQ_RS ZQ_Audio_FormatWrite(const ZQ_Audio_Format *format, uint32_t *left, uint8_t **ptr,
                                  uint32_t dataLength);

/* WAV header: reading walks the chunks to "data" (chunks of odd length are
 * followed by their pad byte) and knows tags 1 (PCM), 6 (A-law) and 7
 * (µ-law); writing refuses unsigned PCM wider than 8 bits, signed 8-bit
 * PCM and the bit-reversed encodings (420066). */
ZQ_API ZQ_RS ZQ_Audio_WAVHeaderRead(uint32_t *left, const uint8_t **ptr, ZQ_Audio_Format *format);
ZQ_API ZQ_RS ZQ_Audio_WAVHeaderWrite(const ZQ_Audio_Format *format, uint32_t *left, uint8_t **ptr,
                                     uint32_t dataLength);
/* AU and AIFF files are recognised but not supported: 420066. */
ZQ_API ZQ_RS ZQ_Audio_AUHeaderRead(uint32_t *left, const uint8_t **ptr, ZQ_Audio_Format *format);
ZQ_API ZQ_RS ZQ_Audio_AUHeaderWrite(const ZQ_Audio_Format *format, uint32_t *left, uint8_t **ptr,
                                    uint32_t dataLength);
ZQ_API ZQ_RS ZQ_Audio_AIFFHeaderRead(uint32_t *left, const uint8_t **ptr, ZQ_Audio_Format *format);
ZQ_API ZQ_RS ZQ_Audio_AIFFHeaderWrite(const ZQ_Audio_Format *format, uint32_t *left, uint8_t **ptr,
                                      uint32_t dataLength);

/* Field routines on a cursor. Endian 1 keeps little-endian order, any other
 * value means big-endian. Reads fail with 420025 when too few bytes are
 * left, writes with 420003; the cursor moves only on success. */
ZQ_API ZQ_RS ZQ_Audio_ULongRead(uint32_t *left, const uint8_t **ptr, uint32_t endian, uint32_t *value);
ZQ_API ZQ_RS ZQ_Audio_UShortRead(uint32_t *left, const uint8_t **ptr, uint32_t endian, uint16_t *value);
ZQ_API ZQ_RS ZQ_Audio_StringRead(uint32_t *left, const uint8_t **ptr, uint32_t count, uint8_t *bytes);
ZQ_API ZQ_RS ZQ_Audio_ULongWrite(uint32_t value, uint32_t endian, uint32_t *left, uint8_t **ptr);
ZQ_API ZQ_RS ZQ_Audio_UShortWrite(uint16_t value, uint32_t endian, uint32_t *left, uint8_t **ptr);
ZQ_API ZQ_RS ZQ_Audio_StringWrite(uint32_t count, const void *bytes, uint32_t *left, uint8_t **ptr);

ZQ_API uint16_t ZQ_Audio_SwapUShort(uint16_t value);
ZQ_API uint32_t ZQ_Audio_SwapULong(uint32_t value);
ZQ_API int16_t ZQ_Audio_SwapSShort(int16_t value);
ZQ_API int32_t ZQ_Audio_SwapSLong(int32_t value);

/* G.711 codes <-> 32-bit linear samples. Decoding gives the ITU-T G.711
 * 16-bit value in the top 16 bits; A-law encodes the top 13 bits, µ-law
 * the top 14 bits. The Inv forms work on bit-reversed codes. */
ZQ_API int32_t ZQ_Audio_AlawToSample(uint8_t code);
ZQ_API int32_t ZQ_Audio_UlawToSample(uint8_t code);
ZQ_API int32_t ZQ_Audio_InvAlawToSample(uint8_t code);
ZQ_API int32_t ZQ_Audio_InvUlawToSample(uint8_t code);
ZQ_API uint8_t ZQ_Audio_SampleToAlaw(int32_t sample);
ZQ_API uint8_t ZQ_Audio_SampleToUlaw(int32_t sample);
ZQ_API uint8_t ZQ_Audio_SampleToInvAlaw(int32_t sample);
ZQ_API uint8_t ZQ_Audio_SampleToInvUlaw(int32_t sample);
/* The byte with its bits in reverse order (bit 0 <-> bit 7 ...). */
ZQ_API uint8_t ZQ_Audio_BitReverse(uint8_t byte);

ZQ_END_C

#endif
