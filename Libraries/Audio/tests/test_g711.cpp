/* G.711 codes against Python's audioop on every code and on both ends of
 * every quantisation step (tests/data/make_reference.sh). */
#include <gtest/gtest.h>

#include "audio_data.h"
#include "zq_audio.h"

namespace {

// Holds one reference file of 50688 bytes: 256 A-law and 256 µ-law values as 16-bit words, code
// pairs for 8192 A-law and 16384 µ-law steps, then two 256-byte tables between the laws. The
// accessors index d directly, so they need the full length that ReferenceFilePresent asserts.
struct Reference {
    std::vector<uint8_t> d;
    int16_t AlawToLinear(int c) const { return Word(2 * c); }
    int16_t UlawToLinear(int c) const { return Word(512 + 2 * c); }
    // end is 0 for the lowest and 1 for the highest value of step i. The last pair, i = 8191, ends
    // at offset 17407, just before the µ-law pairs at 17408.
    uint8_t LinearToAlaw(int i, int end) const { return d[1024 + 2 * i + end]; }
    uint8_t LinearToUlaw(int i, int end) const { return d[1024 + 16384 + 2 * i + end]; }
    uint8_t AlawToUlaw(int c) const { return d[1024 + 16384 + 32768 + c]; }
    uint8_t UlawToAlaw(int c) const { return d[1024 + 16384 + 32768 + 256 + c]; }
    // Joins the low byte first; the cast restores the sign, so FF FF gives -1.
    int16_t Word(size_t at) const { return static_cast<int16_t>(d[at] | (d[at + 1] << 8)); }
};

const Reference &Ref()
{
    // Loaded on first use and then shared by the tests of this file.
    static const Reference ref{AudioTestFile("g711_audioop.bin")};
    return ref;
}

int32_t Top16(int v)
{
    // Shifts as unsigned, so that negative values keep their bit pattern: -8 becomes 0xFFF8 and
    // then 0xFFF80000.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16);
}

uint8_t ReverseBits(uint8_t b)
{
    uint8_t r = 0;
    // Takes bits from b lowest first and pushes them into r from the right: 0xD5 (11010101) gives
    // 0xAB (10101011). Being computed here, it also serves to check the library's own reversal.
    for (int i = 0; i < 8; i++)
        r = static_cast<uint8_t>((r << 1) | ((b >> i) & 1));
    return r;
}

TEST(G711, ReferenceFilePresent)
{
    ASSERT_EQ(Ref().d.size(), 1024u + 16384u + 32768u + 512u);
}

TEST(G711, DecodingMatchesAudioop)
{
    for (int c = 0; c < 256; c++) {
        auto code = static_cast<uint8_t>(c);
        EXPECT_EQ(ZQ_Audio_AlawToSample(code), Top16(Ref().AlawToLinear(c))) << c;
        EXPECT_EQ(ZQ_Audio_UlawToSample(code), Top16(Ref().UlawToLinear(c))) << c;
        // A reversed code given to the Inv decoder must yield the value of the plain code.
        EXPECT_EQ(ZQ_Audio_InvAlawToSample(ReverseBits(code)), Top16(Ref().AlawToLinear(c))) << c;
        EXPECT_EQ(ZQ_Audio_InvUlawToSample(ReverseBits(code)), Top16(Ref().UlawToLinear(c))) << c;
    }
    // A fixed value that does not depend on the reference file.
    EXPECT_EQ(ZQ_Audio_AlawToSample(0xD5), 8 << 16);
}

TEST(G711, AlawEncodingMatchesAudioopOnEveryStep)
{
    for (int i = 0; i < 8192; i++) {
        // A-law steps are 8 wide, so 8192 of them cover the 16-bit range. The casts wrap the upper
        // half to negative values: i = 4096 gives 0x8000, which is -32768.
        int v = static_cast<int16_t>(static_cast<uint16_t>(i << 3));
        // The lowest and highest 16-bit value of the step, and a sample
        // with low bits set below the 16-bit value.
        ASSERT_EQ(ZQ_Audio_SampleToAlaw(Top16(v)), Ref().LinearToAlaw(i, 0)) << v;
        ASSERT_EQ(ZQ_Audio_SampleToAlaw(Top16(v + 7) | 0xFFFF), Ref().LinearToAlaw(i, 1)) << v;
        ASSERT_EQ(ZQ_Audio_SampleToInvAlaw(Top16(v)), ReverseBits(Ref().LinearToAlaw(i, 0))) << v;
    }
}

TEST(G711, UlawEncodingMatchesAudioopOnEveryStep)
{
    // µ-law keeps one bit more: 16384 steps of 4 values each, with the negative half starting at i
    // = 8192.
    for (int i = 0; i < 16384; i++) {
        int v = static_cast<int16_t>(static_cast<uint16_t>(i << 2));
        ASSERT_EQ(ZQ_Audio_SampleToUlaw(Top16(v)), Ref().LinearToUlaw(i, 0)) << v;
        ASSERT_EQ(ZQ_Audio_SampleToUlaw(Top16(v + 3) | 0xFFFF), Ref().LinearToUlaw(i, 1)) << v;
        ASSERT_EQ(ZQ_Audio_SampleToInvUlaw(Top16(v)), ReverseBits(Ref().LinearToUlaw(i, 0))) << v;
    }
}

TEST(G711, BitReversalTable)
{
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(ZQ_Audio_BitReverse(static_cast<uint8_t>(b)), ReverseBits(static_cast<uint8_t>(b)));
}

// Every code through a converter, into every other law and back to PCM.
std::vector<uint8_t> Convert(uint32_t inEnc, uint32_t outEnc, uint32_t outSize, const std::vector<uint8_t> &in)
{
    ZQ_Audio_Format inF{8000, 8, 1, inEnc, 1, ZQ_AUDIO_FMT_RAW};
    // The zero rate, channels and format are unset, so the converter fills them from the input
    // format.
    ZQ_Audio_Format outF{0, outSize, 0, outEnc, 1, 0};
    ZQ_Audio_Converter *c = nullptr;
    EXPECT_EQ(ZQ_Audio_ConverterCreate(&inF, &outF, &c), 0);
    std::vector<uint8_t> out(in.size() * outSize / 8);
    uint32_t inLeft = static_cast<uint32_t>(in.size()), outLeft = static_cast<uint32_t>(out.size()), written = 0;
    const uint8_t *ip = in.data();
    uint8_t *op = out.data();
    // One call is enough for the 256 codes passed in, as they fit in the pending buffer and out
    // has room for each result.
    EXPECT_EQ(ZQ_Audio_Convert(c, &inLeft, &ip, &outLeft, &op, &written), 0);
    EXPECT_EQ(inLeft, 0u);
    EXPECT_EQ(written, out.size());
    ZQ_Audio_ConverterDestroy(c);
    return out;
}

TEST(G711, ConverterRoundTripsBetweenLaws)
{
    std::vector<uint8_t> all(256), reversed(256);
    for (int c = 0; c < 256; c++) {
        all[c] = static_cast<uint8_t>(c);
        reversed[c] = ReverseBits(static_cast<uint8_t>(c));
    }
    auto a2u = Convert(ZQ_AUDIO_ENC_ALAW, ZQ_AUDIO_ENC_ULAW, 8, all);
    auto u2a = Convert(ZQ_AUDIO_ENC_ULAW, ZQ_AUDIO_ENC_ALAW, 8, all);
    auto ra2u = Convert(ZQ_AUDIO_ENC_INV_ALAW, ZQ_AUDIO_ENC_ULAW, 8, reversed);
    auto a2ru = Convert(ZQ_AUDIO_ENC_ALAW, ZQ_AUDIO_ENC_INV_ULAW, 8, all);
    auto a2pcm = Convert(ZQ_AUDIO_ENC_ALAW, ZQ_AUDIO_ENC_SIGNED, 16, all);
    auto ra2pcm = Convert(ZQ_AUDIO_ENC_INV_ALAW, ZQ_AUDIO_ENC_SIGNED, 16, reversed);
    // Runs at once and encodes the 512 PCM bytes of a2pcm to reversed A-law. Convert cannot do
    // this, as it fixes the input at 8 bits per sample.
    auto pcm2a = [&] {
        ZQ_Audio_Format inF{8000, 16, 1, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_RAW};
        ZQ_Audio_Format outF{0, 8, 0, ZQ_AUDIO_ENC_INV_ALAW, 1, 0};
        ZQ_Audio_Converter *c = nullptr;
        EXPECT_EQ(ZQ_Audio_ConverterCreate(&inF, &outF, &c), 0);
        std::vector<uint8_t> out(256);
        uint32_t inLeft = 512, outLeft = 256;
        const uint8_t *ip = a2pcm.data();
        uint8_t *op = out.data();
        // Passes no written counter, which covers the optional argument as well.
        EXPECT_EQ(ZQ_Audio_Convert(c, &inLeft, &ip, &outLeft, &op, nullptr), 0);
        ZQ_Audio_ConverterDestroy(c);
        return out;
    }();
    for (int c = 0; c < 256; c++) {
        // The converter goes through linear samples, yet must reach the same code as the
        // reference's direct table from law to law.
        EXPECT_EQ(a2u[c], Ref().AlawToUlaw(c)) << c;
        EXPECT_EQ(u2a[c], Ref().UlawToAlaw(c)) << c;
        EXPECT_EQ(ra2u[c], Ref().AlawToUlaw(c)) << c;
        EXPECT_EQ(a2ru[c], ReverseBits(Ref().AlawToUlaw(c))) << c;
        EXPECT_EQ(static_cast<int16_t>(a2pcm[2 * c] | (a2pcm[2 * c + 1] << 8)), Ref().AlawToLinear(c)) << c;
        EXPECT_EQ(ra2pcm[2 * c], a2pcm[2 * c]);
        EXPECT_EQ(ra2pcm[2 * c + 1], a2pcm[2 * c + 1]);
        // A-law decoded to PCM and encoded again gives the same code.
        EXPECT_EQ(pcm2a[c], reversed[c]) << c;
    }
}

} // namespace
