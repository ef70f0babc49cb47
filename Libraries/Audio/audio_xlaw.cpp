/* G.711 A-law and µ-law tables and the sample routines over them. The
 * tables are built at compile time from the G.711 segment rules. */
#include <array>

#include "zq_audio.h"

namespace {

// Converts between companded 8-bit codes and 32-bit linear samples by table lookup. The constexpr
// functions state the coding rules and fill the tables, so at run time a conversion is one or two
// array reads. Decoding yields 16-bit values placed in the top half of the sample; encoding uses
// only the top 13 bits for A-law and 14 for µ-law. The inverted variants use the same tables and
// reverse the bit order of the code, before decoding or after encoding.
constexpr int16_t AlawDecode(uint8_t code)
{
    // A-law codes travel with every other bit inverted. 0xD5 becomes 0x80: positive, segment 0,
    // step 0, which decodes to 8.
    int v = code ^ 0x55;
    int t = (v & 0x0F) << 4;
    int seg = (v & 0x70) >> 4;
    // The 8 is half a step, placing the result mid-interval; higher segments also add the implied
    // leading 0x100. Code 0x2A gives (0xF0 + 0x108) << 6 = 32256, negated.
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((v & 0x80) ? t : -t);
}

constexpr int16_t UlawDecode(uint8_t code)
{
    int v = static_cast<uint8_t>(~code);
    // The bias 0x84 is added before the shift and taken off after it, so code 0xFF gives 132 - 132
    // = 0.
    int t = (((v & 0x0F) << 3) + 0x84) << ((v & 0x70) >> 4);
    return static_cast<int16_t>((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The segment of a magnitude: the first end value it does not exceed.
constexpr int Segment(int value, const int (&ends)[8])
{
    for (int seg = 0; seg < 8; seg++)
        if (value <= ends[seg])
            return seg;
    return 8;
}

// A-law code of a signed 13-bit value.
constexpr uint8_t AlawEncode(int value)
{
    constexpr int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so the lowest 13-bit value still fits the last segment.
        value = -value - 1;
    }
    int seg = Segment(value, ends);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    // Segments 0 and 1 share the same step size, hence the same shift. 52 lies in segment 1, 52 >>
    // 1 ends in 0xA, and 0x1A ^ 0xD5 gives 0xCF.
    int code = (seg << 4) | ((value >> (seg < 2 ? 1 : seg)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

// µ-law code of a signed 14-bit value.
constexpr uint8_t UlawEncode(int value)
{
    constexpr int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 8159)
        value = 8159;
    // The bias is the decoder's 0x84 divided by 4, since these values are 14-bit. A clipped 8159
    // becomes 8192, past the last segment, and takes the branch below.
    value += 0x21;
    int seg = Segment(value, ends);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int code = (seg << 4) | ((value >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

constexpr uint8_t Reverse(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            r = static_cast<uint8_t>(r | (0x80 >> i));
    return r;
}

// The array is value-initialised because a constexpr function may not leave it uninitialised
// before C++20.
template <size_t N, typename T, typename F>
constexpr std::array<T, N> Table(F f)
{
    std::array<T, N> t{};
    for (size_t i = 0; i < N; i++)
        t[i] = f(i);
    return t;
}

// Encoding tables are indexed by the top bits of the sample read unsigned:
// the upper half holds the negative values.
constexpr auto kAlawToLinear = Table<256, int16_t>([](size_t i) { return AlawDecode(static_cast<uint8_t>(i)); });
constexpr auto kUlawToLinear = Table<256, int16_t>([](size_t i) { return UlawDecode(static_cast<uint8_t>(i)); });
constexpr auto kLinearToAlaw = Table<8192, uint8_t>(
    [](size_t i) { return AlawEncode(i < 4096 ? static_cast<int>(i) : static_cast<int>(i) - 8192); });
// Index 8192 stands for -8192 and index 16383 for -1.
constexpr auto kLinearToUlaw = Table<16384, uint8_t>(
    [](size_t i) { return UlawEncode(i < 8192 ? static_cast<int>(i) : static_cast<int>(i) - 16384); });
constexpr auto kReverse = Table<256, uint8_t>([](size_t i) { return Reverse(static_cast<uint8_t>(i)); });

// These run in the build, so a slip in the rules above stops compilation.
static_assert(kAlawToLinear[0xD5] == 8, "A-law 0xD5 is linear 8");
static_assert(kUlawToLinear[0xFF] == 0, "u-law 0xFF is linear 0");
static_assert(kReverse[0x01] == 0x80 && kReverse[0xD5] == 0xAB, "bit reversal");

// Shifts as unsigned to avoid shifting a negative number: -32256 is 0x8200 and becomes 0x82000000.
int32_t Top16(int16_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16);
}

} // namespace

int32_t ZQ_Audio_AlawToSample(uint8_t code)
{
    return Top16(kAlawToLinear[code]);
}

int32_t ZQ_Audio_UlawToSample(uint8_t code)
{
    return Top16(kUlawToLinear[code]);
}

int32_t ZQ_Audio_InvAlawToSample(uint8_t code)
{
    return Top16(kAlawToLinear[kReverse[code]]);
}

int32_t ZQ_Audio_InvUlawToSample(uint8_t code)
{
    return Top16(kUlawToLinear[kReverse[code]]);
}

uint8_t ZQ_Audio_SampleToAlaw(int32_t sample)
{
    // Dropping 19 of 32 bits leaves 13, an index from 0 to 8191, so no range check is needed.
    return kLinearToAlaw[static_cast<uint32_t>(sample) >> 19];
}

uint8_t ZQ_Audio_SampleToUlaw(int32_t sample)
{
    return kLinearToUlaw[static_cast<uint32_t>(sample) >> 18];
}

uint8_t ZQ_Audio_SampleToInvAlaw(int32_t sample)
{
    // Silence, sample 0, encodes as 0xD5 and leaves here as 0xAB.
    return kReverse[ZQ_Audio_SampleToAlaw(sample)];
}

uint8_t ZQ_Audio_SampleToInvUlaw(int32_t sample)
{
    return kReverse[ZQ_Audio_SampleToUlaw(sample)];
}

uint8_t ZQ_Audio_BitReverse(uint8_t byte)
{
    return kReverse[byte];
}
