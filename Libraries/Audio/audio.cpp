/* The streaming converter and the beep generator. */
#include <cstring>
#include <new>

#include "audio_internal.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

// One period of the beep: sin(2 pi k / 7) at full scale.
const int32_t kBeepWave[7] = {0, 1678970324, 2093641749, 931758235, -931758235, -2093641749, -1678970324};
// Must equal the number of entries in kBeepWave, because the beep loop indexes the table with it.
const uint32_t kBeepPeriod = 7;

// Single-byte samples have no byte order, so only wider ones can need a swap; any endian value
// other than 1 counts as big-endian.
bool Swapped(const ZQ_Audio_Format &f)
{
    return f.size > 8 && f.endian != 1;
}

// Takes unset output fields from the input and applies the conventions of
// the output file type.
void CompleteOutput(const ZQ_Audio_Format &in, ZQ_Audio_Format &out)
{
    if (!out.format)
        out.format = in.format;
    if (!out.encoding)
        out.encoding = in.encoding;
    if (!out.size)
        out.size = in.size;
    if (!out.rate)
        out.rate = in.rate;
    // The endian field gets no such default: 0 is a real value there, big-endian, and cannot be
    // told from "unset".
    if (!out.channels)
        out.channels = in.channels;
    // Runs after the defaults so that inherited values are adjusted too: unsigned output whose
    // size 16 came from the input becomes signed.
    if (out.format == ZQ_AUDIO_FMT_WAV) {
        if (out.encoding == ZQ_AUDIO_ENC_SIGNED && out.size == 8)
            out.encoding = ZQ_AUDIO_ENC_UNSIGNED;
        else if (out.encoding == ZQ_AUDIO_ENC_UNSIGNED && out.size > 8)
            out.encoding = ZQ_AUDIO_ENC_SIGNED;
        out.endian = 1;
    } else if (out.format == ZQ_AUDIO_FMT_AU) {
        out.endian = 0;
    }
}

// Encodes pending samples while the output has room for a whole sample and
// moves the unwritten ones to the front.
void Drain(ZQ_Audio_Converter *c, uint32_t *outLeft, uint8_t **outPtr, uint32_t *written)
{
    const uint32_t width = c->outFormat.size / 8;
    const bool swap = Swapped(c->outFormat);
    uint32_t n = 0;
    uint8_t *out = *outPtr;
    while (n < c->sampleCount && *outLeft >= width) {
        c->writer(c->samples[n++], out, swap);
        out += width;
        *outLeft -= width;
    }
    // The count is added to, not set, so the caller has to initialise it.
    if (written)
        *written += static_cast<uint32_t>(out - *outPtr);
    *outPtr = out;
    // The count is lowered first because the move below uses the new one. With 8192 pending and
    // 100 written, 8092 samples move down by 100; the ranges overlap, hence memmove.
    c->sampleCount -= n;
    memmove(c->samples, c->samples + n, c->sampleCount * sizeof(int32_t));
}

} // namespace

ZQ_RS ZQ_Audio_ConverterCreate(const ZQ_Audio_Format *inFormat, ZQ_Audio_Format *outFormat,
                               ZQ_Audio_Converter **converter)
{
    *converter = nullptr;
    auto *c = static_cast<ZQ_Audio_Converter *>(ZQ_Mem_Alloc(sizeof(ZQ_Audio_Converter)));
    if (!c)
        return ZQ_RSOutOfMemory;
    // Zeroing also sets sampleCount to 0, so the queue starts empty.
    memset(c, 0, sizeof *c);
    c->inFormat = *inFormat;
    c->outFormat = *outFormat;
    ZQ_Audio_Format &in = c->inFormat;
    ZQ_Audio_Format &out = c->outFormat;
    // The input must be described in full, since the output takes its defaults from it. A zero
    // endian is valid and is not tested.
    if (!in.format || !in.encoding || !in.size || !in.rate || !in.channels) {
        ZQ_Mem_Free(c);
        return ZQ_RSInvalidParameter;
    }
    if (in.format == ZQ_AUDIO_FMT_WAV)
        in.endian = 1;
    else if (in.format == ZQ_AUDIO_FMT_AU)
        in.endian = 0;
    // The completed format is handed back before the support checks, so the caller sees it even
    // when the result is ZQ_RSUnsupportedFormat.
    CompleteOutput(in, out);
    *outFormat = out;
    c->reader = ZQ_Audio_ReaderFor(in.encoding, in.size);
    c->writer = ZQ_Audio_WriterFor(out.encoding, out.size);
    // Samples are taken over one for one: a different rate would play at
    // the wrong speed.
    if (!c->reader || !c->writer || out.rate != in.rate) {
        ZQ_Mem_Free(c);
        return ZQ_RSUnsupportedFormat;
    }
    *converter = c;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Audio_ConverterDestroy(ZQ_Audio_Converter *converter)
{
    if (converter)
        ZQ_Mem_Free(converter);
    return ZQ_RSNoError;
}

uint32_t ZQ_Audio_ConverterPending(const ZQ_Audio_Converter *converter)
{
    return converter->sampleCount;
}

// Fills the queue first and drains it once afterwards. If the queue is full on entry, the call
// takes no input, even when the output has room; callers repeat it until both sides are done.
ZQ_RS ZQ_Audio_Convert(ZQ_Audio_Converter *converter, uint32_t *inLeft, const uint8_t **inPtr,
                       uint32_t *outLeft, uint8_t **outPtr, uint32_t *written)
{
    ZQ_Audio_Converter *c = converter;
    const uint32_t width = c->inFormat.size / 8;
    const bool swap = Swapped(c->inFormat);
    const uint8_t *in = *inPtr;
    // Bytes that do not make up a whole sample stay in the input, and the caller has to present
    // them again with the rest.
    while (*inLeft >= width && c->sampleCount < ZQ_AUDIO_PENDING_MAX) {
        c->samples[c->sampleCount++] = c->reader(in, swap);
        in += width;
        *inLeft -= width;
    }
    *inPtr = in;
    Drain(c, outLeft, outPtr, written);
    return ZQ_RSNoError;
}

// The beep goes through the same queue as converted input, so it is heard after the samples
// already pending.
ZQ_RS ZQ_Audio_Beep(ZQ_Audio_Converter *converter, uint32_t milliseconds, uint32_t volume,
                    uint32_t *outLeft, uint8_t **outPtr, uint32_t *written)
{
    ZQ_Audio_Converter *c = converter;
    if (volume == 0 || volume > 10)
        volume = 8;
    // 500 ms at 8000 samples per second asks for 4000 samples; whole periods round that up to 572
    // * 7 = 4004.
    const uint64_t wanted = static_cast<uint64_t>(milliseconds) * (ZQ_AUDIO_LINE_RATE / 1000);
    uint64_t added = 0;
    // Leaves room for a full period: starting at 8184 of 8192, seven more samples reach 8191.
    while (added < wanted && c->sampleCount <= ZQ_AUDIO_PENDING_MAX - 8) {
        // The product needs 64 bits: a table value near 2^31 times a volume of up to 10 does not
        // fit in 32.
        for (uint32_t k = 0; k < kBeepPeriod; k++)
            c->samples[c->sampleCount++] = static_cast<int32_t>(static_cast<int64_t>(kBeepWave[k]) * volume / 10);
        added += kBeepPeriod;
    }
    Drain(c, outLeft, outPtr, written);
    return ZQ_RSNoError;
}
