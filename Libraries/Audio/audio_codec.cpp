/* Sample readers and writers per encoding and width. 16- and 32-bit
 * samples are stored little-endian and swapped for big-endian formats. */

#include "audio_internal.h"

namespace {

// Turns samples of each supported encoding and width into 32-bit linear values and back. Narrow
// values sit in the top bits of the linear form, so a reader of one width can be combined with a
// writer of another, and narrowing simply drops the low bits. The table kCodecs pairs the reader
// and writer of each encoding and size; the two lookup functions at the end hand out pointers from
// it, so the choice is made once and not per sample. The companded encodings go through the
// ZQ_Audio sample routines.
uint16_t Load16(const uint8_t *p, bool swap)
{
    uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return swap ? ZQ_Audio_SwapUShort(v) : v;
}

uint32_t Load32(const uint8_t *p, bool swap)
{
    // Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit in a signed int.
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return swap ? ZQ_Audio_SwapULong(v) : v;
}

void Store16(uint16_t v, uint8_t *p, bool swap)
{
    // Swapping before the low-byte-first store gives big-endian output: 0x1234 becomes 0x3412 and
    // is stored as 0x12, 0x34.
    if (swap)
        v = ZQ_Audio_SwapUShort(v);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Store32(uint32_t v, uint8_t *p, bool swap)
{
    if (swap)
        v = ZQ_Audio_SwapULong(v);
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reinterprets the bits as two's complement, so 0x80000000 becomes the most negative value.
int32_t Signed(uint32_t top)
{
    return static_cast<int32_t>(top);
}

// Unsigned samples: the midpoint is the top bit, so flipping it after
// moving the value to the top turns them into signed ones and back.
int32_t ReadU8(const uint8_t *p, bool) { return Signed((static_cast<uint32_t>(p[0]) << 24) ^ 0x80000000u); }
// For example 0x9234 moves up to 0x92340000, and the flip gives 0x12340000.
int32_t ReadU16(const uint8_t *p, bool s) { return Signed((static_cast<uint32_t>(Load16(p, s)) << 16) ^ 0x80000000u); }
int32_t ReadU32(const uint8_t *p, bool s) { return Signed(Load32(p, s) ^ 0x80000000u); }
// The shift puts the sample's own sign bit into bit 31, so no sign extension is needed: 0xFF
// becomes 0xFF000000, still negative.
int32_t ReadS8(const uint8_t *p, bool) { return Signed(static_cast<uint32_t>(p[0]) << 24); }
int32_t ReadS16(const uint8_t *p, bool s) { return Signed(static_cast<uint32_t>(Load16(p, s)) << 16); }
int32_t ReadS32(const uint8_t *p, bool s) { return Signed(Load32(p, s)); }
int32_t ReadUlaw(const uint8_t *p, bool) { return ZQ_Audio_UlawToSample(p[0]); }
int32_t ReadAlaw(const uint8_t *p, bool) { return ZQ_Audio_AlawToSample(p[0]); }
int32_t ReadInvUlaw(const uint8_t *p, bool) { return ZQ_Audio_InvUlawToSample(p[0]); }
int32_t ReadInvAlaw(const uint8_t *p, bool) { return ZQ_Audio_InvAlawToSample(p[0]); }

// Working on unsigned bits keeps the right shifts in the writers from dragging in copies of the
// sign.
uint32_t Bits(int32_t s) { return static_cast<uint32_t>(s); }
// The flip comes before the shift, while the sign is still bit 31; silence, 0, is written as 0x80.
void WriteU8(int32_t s, uint8_t *p, bool) { p[0] = static_cast<uint8_t>((Bits(s) ^ 0x80000000u) >> 24); }
void WriteU16(int32_t s, uint8_t *p, bool w) { Store16(static_cast<uint16_t>((Bits(s) ^ 0x80000000u) >> 16), p, w); }
void WriteU32(int32_t s, uint8_t *p, bool w) { Store32(Bits(s) ^ 0x80000000u, p, w); }
void WriteS8(int32_t s, uint8_t *p, bool) { p[0] = static_cast<uint8_t>(Bits(s) >> 24); }
// Truncates without rounding: 0x1234FFFF is written as 0x1234.
void WriteS16(int32_t s, uint8_t *p, bool w) { Store16(static_cast<uint16_t>(Bits(s) >> 16), p, w); }
void WriteS32(int32_t s, uint8_t *p, bool w) { Store32(Bits(s), p, w); }
void WriteUlaw(int32_t s, uint8_t *p, bool) { p[0] = ZQ_Audio_SampleToUlaw(s); }
void WriteAlaw(int32_t s, uint8_t *p, bool) { p[0] = ZQ_Audio_SampleToAlaw(s); }
void WriteInvUlaw(int32_t s, uint8_t *p, bool) { p[0] = ZQ_Audio_SampleToInvUlaw(s); }
void WriteInvAlaw(int32_t s, uint8_t *p, bool) { p[0] = ZQ_Audio_SampleToInvAlaw(s); }

struct Codec {
    uint32_t encoding;
    uint32_t size;
    ZQ_Audio_Reader reader;
    ZQ_Audio_Writer writer;
};

// A pair that is not listed, such as signed 24-bit, is unsupported. The companded encodings exist
// only with size 8. A new row needs a reader and a writer that agree on the byte layout.
const Codec kCodecs[] = {
    {ZQ_AUDIO_ENC_UNSIGNED, 8, ReadU8, WriteU8},       {ZQ_AUDIO_ENC_UNSIGNED, 16, ReadU16, WriteU16},
    {ZQ_AUDIO_ENC_UNSIGNED, 32, ReadU32, WriteU32},    {ZQ_AUDIO_ENC_SIGNED, 8, ReadS8, WriteS8},
    {ZQ_AUDIO_ENC_SIGNED, 16, ReadS16, WriteS16},      {ZQ_AUDIO_ENC_SIGNED, 32, ReadS32, WriteS32},
    {ZQ_AUDIO_ENC_ULAW, 8, ReadUlaw, WriteUlaw},       {ZQ_AUDIO_ENC_ALAW, 8, ReadAlaw, WriteAlaw},
    {ZQ_AUDIO_ENC_INV_ULAW, 8, ReadInvUlaw, WriteInvUlaw}, {ZQ_AUDIO_ENC_INV_ALAW, 8, ReadInvAlaw, WriteInvAlaw},
};

// The result points into the constant table, so it stays valid and must not be freed.
const Codec *Find(uint32_t encoding, uint32_t size)
{
    for (const Codec &c : kCodecs)
        if (c.encoding == encoding && c.size == size)
            return &c;
    return nullptr;
}

} // namespace

ZQ_Audio_Reader ZQ_Audio_ReaderFor(uint32_t encoding, uint32_t size)
{
    const Codec *c = Find(encoding, size);
    return c ? c->reader : nullptr;
}

ZQ_Audio_Writer ZQ_Audio_WriterFor(uint32_t encoding, uint32_t size)
{
    const Codec *c = Find(encoding, size);
    return c ? c->writer : nullptr;
}
