/* The converter's formats, its pending buffer and the beep. */
#include <gtest/gtest.h>

#include <cmath>

#include "zq_audio.h"
#include "zq_status.h"

namespace {

// Checks the converter through its public functions, mostly with inverted A-law line audio at 8000
// samples per second as input. Conv holds one converter and the output format completed on
// creation; its Run makes a single Convert call and checks that the byte counts and cursors agree.
// The beep tests call the generator directly, because it takes no input. Tests that expect success
// assert the creation status before running, except where the formats are known to work, as Run
// needs a live converter.
const ZQ_Audio_Format kLine{8000, 8, 1, ZQ_AUDIO_ENC_INV_ALAW, 1, ZQ_AUDIO_FMT_RAW};

struct Conv {
    ZQ_Audio_Converter *c = nullptr;
    ZQ_Audio_Format out{};
    ZQ_RS rs;
    // Passes its own copy of the output format, so the caller's constant stays unchanged and the
    // completed fields can be inspected in out.
    Conv(const ZQ_Audio_Format &in, const ZQ_Audio_Format &o) : out(o) { rs = ZQ_Audio_ConverterCreate(&in, &out, &c); }
    // Also runs after a refused creation, when the pointer is null; the destroy function accepts
    // that.
    ~Conv() { ZQ_Audio_ConverterDestroy(c); }
    // Converts all input into output of the given room; returns the bytes.
    std::vector<uint8_t> Run(std::vector<uint8_t> in, size_t room, uint32_t *inLeftAfter = nullptr)
    {
        std::vector<uint8_t> bytes(room);
        // The written count must start at 0, because Convert adds to it.
        uint32_t inLeft = static_cast<uint32_t>(in.size()), outLeft = static_cast<uint32_t>(room), written = 0;
        const uint8_t *ip = in.data();
        uint8_t *op = bytes.data();
        EXPECT_EQ(ZQ_Audio_Convert(c, &inLeft, &ip, &outLeft, &op, &written), 0);
        EXPECT_EQ(written + outLeft, room);
        // Bytes consumed plus bytes left must equal the input, or the cursor and its count have
        // drifted apart.
        EXPECT_EQ(static_cast<size_t>(ip - in.data()) + inLeft, in.size());
        if (inLeftAfter)
            *inLeftAfter = inLeft;
        // Cuts off the unused room so that the result can be compared with the expected bytes
        // directly.
        bytes.resize(written);
        return bytes;
    }
};

TEST(AudioConverter, LineToRecordingIsUnsignedEightBitWav)
{
    // Only the encoding and the file type are given; rate, size and channels are 0 and must be
    // taken from the line format.
    Conv conv(kLine, ZQ_Audio_Format{0, 0, 0, ZQ_AUDIO_ENC_UNSIGNED, 0, ZQ_AUDIO_FMT_WAV});
    ASSERT_EQ(conv.rs, 0);
    EXPECT_EQ(conv.out.rate, 8000u);
    EXPECT_EQ(conv.out.size, 8u);
    EXPECT_EQ(conv.out.channels, 1u);
    EXPECT_EQ(conv.out.encoding, static_cast<uint32_t>(ZQ_AUDIO_ENC_UNSIGNED));
    EXPECT_EQ(conv.out.endian, 1u);
    // 0xD5 (A-law for +8) bit-reversed is 0xAB; 0x2A is A-law for -32256.
    auto out = conv.Run({0xAB, ZQ_Audio_BitReverse(0x2A)}, 16);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 0x80); // +8 of 32768 is below one 8-bit step
    EXPECT_EQ(out[1], 2); // -32256 / 256 = -126 below the midpoint
}

TEST(AudioConverter, WavOutputConventions)
{
    struct Case {
        uint32_t enc, size, wantEnc;
    } cases[] = {
        {ZQ_AUDIO_ENC_SIGNED, 8, ZQ_AUDIO_ENC_UNSIGNED},
        {ZQ_AUDIO_ENC_UNSIGNED, 16, ZQ_AUDIO_ENC_SIGNED},
        {ZQ_AUDIO_ENC_UNSIGNED, 32, ZQ_AUDIO_ENC_SIGNED},
        {ZQ_AUDIO_ENC_ALAW, 8, ZQ_AUDIO_ENC_ALAW},
    };
    for (const Case &k : cases) {
        // Asks for endian 0, so the later check on 1 shows that the WAV rule overrides the caller.
        Conv conv(kLine, ZQ_Audio_Format{0, k.size, 0, k.enc, 0, ZQ_AUDIO_FMT_WAV});
        ASSERT_EQ(conv.rs, 0);
        EXPECT_EQ(conv.out.encoding, k.wantEnc);
        EXPECT_EQ(conv.out.endian, 1u);
    }
    // The opposite case: endian 1 is requested and AU forces it to 0.
    Conv au(kLine, ZQ_Audio_Format{0, 16, 0, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_AU});
    ASSERT_EQ(au.rs, 0);
    EXPECT_EQ(au.out.endian, 0u);
}

TEST(AudioConverter, RefusedFormats)
{
    // A non-null start value, never dereferenced, lets the first case show that a refused creation
    // resets the pointer.
    ZQ_Audio_Converter *c = reinterpret_cast<ZQ_Audio_Converter *>(1);
    // The first four cases name an encoding and size without a codec, on the input or the output
    // side. The last four each leave one required input field at 0: rate, channels, encoding and
    // file type.
    struct Case {
        ZQ_Audio_Format in, out;
        ZQ_RS want;
    } cases[] = {
        {{8000, 16, 1, ZQ_AUDIO_ENC_ULAW, 1, ZQ_AUDIO_FMT_RAW}, {}, ZQ_RSUnsupportedFormat},
        {{8000, 24, 1, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_RAW}, {}, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, 5, 1, ZQ_AUDIO_FMT_RAW}, {}, ZQ_RSUnsupportedFormat},
        {kLine, {0, 16, 0, ZQ_AUDIO_ENC_INV_ULAW, 0, 0}, ZQ_RSUnsupportedFormat},
        // A greeting recorded at another rate would play at the wrong speed.
        {{22050, 16, 1, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_WAV}, kLine, ZQ_RSUnsupportedFormat},
        {{0, 8, 1, ZQ_AUDIO_ENC_ALAW, 1, ZQ_AUDIO_FMT_RAW}, {}, ZQ_RSInvalidParameter},
        {{8000, 8, 0, ZQ_AUDIO_ENC_ALAW, 1, ZQ_AUDIO_FMT_RAW}, {}, ZQ_RSInvalidParameter},
        {{8000, 8, 1, 0, 1, ZQ_AUDIO_FMT_RAW}, {}, ZQ_RSInvalidParameter},
        {{8000, 8, 1, ZQ_AUDIO_ENC_ALAW, 1, 0}, {}, ZQ_RSInvalidParameter},
    };
    for (const Case &k : cases) {
        // A fresh copy for each case, since creation may write completed fields into it.
        ZQ_Audio_Format out = k.out;
        EXPECT_EQ(ZQ_Audio_ConverterCreate(&k.in, &out, &c), k.want);
        EXPECT_EQ(c, nullptr);
    }
}

TEST(AudioConverter, WidthsAndByteOrders)
{
    // Signed 16-bit big-endian to every other PCM form.
    const std::vector<uint8_t> be16 = {0x12, 0x34, 0x80, 0x00, 0xFF, 0xFF};
    const ZQ_Audio_Format in{8000, 16, 1, ZQ_AUDIO_ENC_SIGNED, 0, ZQ_AUDIO_FMT_RAW};
    // The input samples are 0x1234, 0x8000 and 0xFFFF. Unsigned forms flip the top bit, giving
    // 0x9234, 0x0000 and 0x7FFF; 8-bit forms keep only the high byte, and 32-bit forms add two
    // zero bytes at the low end.
    struct Case {
        ZQ_Audio_Format out;
        std::vector<uint8_t> want;
    } cases[] = {
        {{0, 16, 0, ZQ_AUDIO_ENC_SIGNED, 1, 0}, {0x34, 0x12, 0x00, 0x80, 0xFF, 0xFF}},
        {{0, 16, 0, ZQ_AUDIO_ENC_UNSIGNED, 0, 0}, {0x92, 0x34, 0x00, 0x00, 0x7F, 0xFF}},
        {{0, 32, 0, ZQ_AUDIO_ENC_SIGNED, 1, 0},
         {0, 0, 0x34, 0x12, 0, 0, 0x00, 0x80, 0, 0, 0xFF, 0xFF}},
        {{0, 32, 0, ZQ_AUDIO_ENC_UNSIGNED, 0, 0},
         {0x92, 0x34, 0, 0, 0x00, 0x00, 0, 0, 0x7F, 0xFF, 0, 0}},
        {{0, 8, 0, ZQ_AUDIO_ENC_SIGNED, 0, 0}, {0x12, 0x80, 0xFF}},
        {{0, 8, 0, ZQ_AUDIO_ENC_UNSIGNED, 0, 0}, {0x92, 0x00, 0x7F}},
    };
    for (const Case &k : cases) {
        Conv conv(in, k.out);
        ASSERT_EQ(conv.rs, 0);
        EXPECT_EQ(conv.Run(be16, 64), k.want);
    }
    // And back: unsigned 32-bit big-endian to signed 16-bit big-endian.
    Conv back({8000, 32, 1, ZQ_AUDIO_ENC_UNSIGNED, 0, ZQ_AUDIO_FMT_RAW}, {0, 16, 0, ZQ_AUDIO_ENC_SIGNED, 0, 0});
    // Flipping the top bit of 0x92340000 gives 0x12340000, whose upper half is written as 12 34.
    EXPECT_EQ(back.Run({0x92, 0x34, 0, 0, 0x00, 0x00, 0, 0}, 64), (std::vector<uint8_t>{0x12, 0x34, 0x80, 0x00}));
}

TEST(AudioConverter, PartialSampleStaysInInput)
{
    Conv conv({8000, 16, 1, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_RAW}, {0, 8, 0, ZQ_AUDIO_ENC_UNSIGNED, 0, 0});
    uint32_t left = 0;
    // Two whole samples and one stray byte: 0x0000 becomes 0x80, and 0x4000 has the high byte
    // 0x40, which flips to 0xC0.
    EXPECT_EQ(conv.Run({0, 0, 0, 0x40, 0x11}, 16, &left), (std::vector<uint8_t>{0x80, 0xC0}));
    EXPECT_EQ(left, 1u);
}

TEST(AudioConverter, PendingSamplesWaitForOutputRoom)
{
    Conv conv(kLine, {0, 16, 0, ZQ_AUDIO_ENC_SIGNED, 1, 0});
    // More samples than the queue holds, so input is left over as well as pending output.
    std::vector<uint8_t> in(10000, 0xAB);
    uint32_t left = 0;
    // 8192 samples are taken, 100 written (a 16-bit sample needs 2 bytes).
    EXPECT_EQ(conv.Run(in, 201, &left).size(), 200u);
    EXPECT_EQ(left, 10000u - 8192u);
    EXPECT_EQ(ZQ_Audio_ConverterPending(conv.c), 8092u);
    // Draining: no input taken until there is room, then all of it.
    EXPECT_EQ(conv.Run({}, 2 * 8092).size(), 2u * 8092u);
    // The 1808 input bytes left by the first call were not offered again, so the queue ends empty.
    EXPECT_EQ(ZQ_Audio_ConverterPending(conv.c), 0u);
}

// Generates a beep as 16-bit samples with the given output room in bytes and reports how many
// samples stayed in the queue. A room of 0 shows the queue alone.
std::vector<int16_t> Beep16(uint32_t ms, uint32_t volume, size_t room, uint32_t *pending)
{
    Conv conv(kLine, {0, 16, 0, ZQ_AUDIO_ENC_SIGNED, 1, 0});
    std::vector<uint8_t> out(room);
    uint32_t outLeft = static_cast<uint32_t>(room), written = 0;
    uint8_t *op = out.data();
    EXPECT_EQ(ZQ_Audio_Beep(conv.c, ms, volume, &outLeft, &op, &written), 0);
    *pending = ZQ_Audio_ConverterPending(conv.c);
    std::vector<int16_t> s(written / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
    return s;
}

TEST(AudioBeep, LengthInWholePeriods)
{
    // 8-bit output makes one byte per sample, so the byte counts below are sample counts.
    Conv conv(kLine, {0, 8, 0, ZQ_AUDIO_ENC_UNSIGNED, 0, 0});
    std::vector<uint8_t> out(2048);
    uint32_t outLeft = 2048, written = 0;
    uint8_t *op = out.data();
    ASSERT_EQ(ZQ_Audio_Beep(conv.c, 500, 5, &outLeft, &op, &written), 0);
    EXPECT_EQ(written, 2048u);
    EXPECT_EQ(outLeft, 0u);
    EXPECT_EQ(ZQ_Audio_ConverterPending(conv.c), 4004u - 2048u); // 572 periods
    // A beep longer than the buffer stops at the first period after 8184.
    uint32_t pending = 0;
    // 2000 ms asks for 16000 samples. After 1169 periods the queue holds 8183, still within the
    // limit, so one more period is added and the total is 8190.
    Beep16(2000, 5, 0, &pending);
    EXPECT_EQ(pending, 8190u);
}

TEST(AudioBeep, FrequencyAndVolume)
{
    const double kPi = 3.14159265358979323846;
    // The scale is the volume in effect, in tenths: 0 and 11 are out of range and fall back to 8.
    struct Case {
        uint32_t volume, scale;
    } cases[] = {{5, 5}, {10, 10}, {1, 1}, {0, 8}, {11, 8}};
    for (const Case &k : cases) {
        uint32_t pending = 0;
        // 100 ms is 800 samples, which fill the 1600 bytes exactly. The generator rounds up to 115
        // periods, 805 samples, so 5 remain pending.
        auto s = Beep16(100, k.volume, 1600, &pending);
        ASSERT_EQ(s.size(), 800u);
        EXPECT_EQ(pending, 805u - 800u);
        int rising = 0;
        for (size_t i = 0; i < s.size(); i++) {
            // sin(2 pi i / 7): 8000/7 Hz at 8000 samples per second.
            double want = std::sin(2 * kPi * static_cast<double>(i % 7) / 7) * 32768.0 * k.scale / 10;
            // The tolerance of one step allows for the truncation in scaling and in narrowing to
            // 16 bits.
            EXPECT_NEAR(s[i], want, 1.0) << "volume " << k.volume << " sample " << i;
            // Each period starts at exactly 0, so the crossing is seen at its second sample: 1, 8,
            // 15 and so on up to 799, which makes 115. The test on i keeps the first sample from
            // looking back before the start.
            if (i && s[i - 1] <= 0 && s[i] > 0)
                rising++;
        }
        EXPECT_EQ(rising, 115); // one rising crossing per period of 7 samples
    }
}

} // namespace
