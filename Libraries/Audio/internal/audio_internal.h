/* The converter record and the per-encoding sample routines it picks. */
#ifndef ZQ_AUDIO_INTERNAL_H
#define ZQ_AUDIO_INTERNAL_H

#include "zq_audio.h"

/* Decodes one input sample at p into the 32-bit linear form. */
typedef int32_t (*ZQ_Audio_Reader)(const uint8_t *p, bool swap);
/* Encodes one linear sample at p. */
typedef void (*ZQ_Audio_Writer)(int32_t sample, uint8_t *p, bool swap);

struct ZQ_Audio_Converter {
    ZQ_Audio_Format inFormat;
    ZQ_Audio_Format outFormat;
    ZQ_Audio_Reader reader;
    ZQ_Audio_Writer writer;
    uint32_t sampleCount;
    int32_t samples[ZQ_AUDIO_PENDING_MAX];
};

/* The routines for an encoding and size; null when not supported. */
ZQ_Audio_Reader ZQ_Audio_ReaderFor(uint32_t encoding, uint32_t size);
ZQ_Audio_Writer ZQ_Audio_WriterFor(uint32_t encoding, uint32_t size);

#endif
