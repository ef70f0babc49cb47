/* WAV headers against files written by Python's wave module and sox
 * (tests/data/make_reference.sh), and hand-made chunk layouts. */
#include <gtest/gtest.h>

#include <cstring>

#include "audio_data.h"
#include "zq_audio.h"
#include "zq_status.h"

namespace {

// The outcome of one header read. dataAt is the cursor's offset from the file start, filled in
// after a failure too.
struct Read {
    ZQ_RS rs;
    ZQ_Audio_Format f{};
    size_t dataAt;
};

Read ReadHeader(const std::vector<uint8_t> &file)
{
    Read r{};
    uint32_t left = static_cast<uint32_t>(file.size());
    const uint8_t *p = file.data();
    r.rs = ZQ_Audio_FormatRead(&left, &p, &r.f);
    r.dataAt = static_cast<size_t>(p - file.data());
    // Holds for failed reads as well: the cursor and the remaining count must move together, so
    // bytes passed plus bytes left make up the file.
    EXPECT_EQ(r.dataAt + left, file.size());
    return r;
}

void Append(std::vector<uint8_t> &v, const char *tag, uint32_t n)
{
    // Copies exactly four characters without the terminator, then the length with its low byte
    // first: 18 becomes 12 00 00 00 in hex.
    v.insert(v.end(), tag, tag + 4);
    for (int i = 0; i < 4; i++)
        v.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

/* The start of a RIFF file of the WAVE form, its length left 0. */
std::vector<uint8_t> RiffWave()
{
    std::vector<uint8_t> v;
    Append(v, "RIFF", 0);
    v.insert(v.end(), {'W', 'A', 'V', 'E'});
    return v;
}

TEST(WavRead, FilesOfOtherWriters)
{
    // dataAt follows from the chunks: 12 bytes of RIFF and WAVE, 8 + 16 of fmt and 8 of data head
    // give 44. With an 18-byte fmt and a fact chunk of 8 + 4 it is 12 + 26 + 12 + 8 = 58.
    struct Case {
        const char *file;
        uint32_t rate, size, encoding;
        size_t dataAt;
    } cases[] = {
        {"wave_u8.wav", 8000, 8, ZQ_AUDIO_ENC_UNSIGNED, 44},
        {"wave_s16.wav", 8000, 16, ZQ_AUDIO_ENC_SIGNED, 44},
        // sox: an 18-byte fmt chunk and a fact chunk before the data.
        {"sox_alaw.wav", 8000, 8, ZQ_AUDIO_ENC_ALAW, 58},
        {"sox_ulaw.wav", 8000, 8, ZQ_AUDIO_ENC_ULAW, 58},
        {"sox_22050.wav", 22050, 16, ZQ_AUDIO_ENC_SIGNED, 44},
    };
    for (const Case &k : cases) {
        auto file = AudioTestFile(k.file);
        // Stops before the header checks when the test data could not be had.
        ASSERT_FALSE(file.empty()) << k.file;
        Read r = ReadHeader(file);
        ASSERT_EQ(r.rs, 0) << k.file;
        EXPECT_EQ(r.f.rate, k.rate) << k.file;
        EXPECT_EQ(r.f.size, k.size) << k.file;
        EXPECT_EQ(r.f.channels, 1u) << k.file;
        EXPECT_EQ(r.f.encoding, k.encoding) << k.file;
        EXPECT_EQ(r.f.endian, 1u) << k.file;
        EXPECT_EQ(r.f.format, static_cast<uint32_t>(ZQ_AUDIO_FMT_WAV)) << k.file;
        EXPECT_EQ(r.dataAt, k.dataAt) << k.file;
    }
}

TEST(WavRead, SoxAlawDecodesAsSoxDoes)
{
    auto file = AudioTestFile("sox_alaw.wav");
    auto want = AudioTestFile("sox_alaw_s16.raw");
    Read r = ReadHeader(file);
    ASSERT_EQ(r.rs, 0);
    // Leaves rate and channels unset so that they come from the header just read; only the
    // encoding and width change.
    ZQ_Audio_Format out{0, 16, 0, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_RAW};
    ZQ_Audio_Converter *c = nullptr;
    ASSERT_EQ(ZQ_Audio_ConverterCreate(&r.f, &out, &c), 0);
    // Sized by the expected output, so a converter that produces too little leaves zeros behind
    // for the final comparison to meet.
    std::vector<uint8_t> got(want.size());
    uint32_t inLeft = static_cast<uint32_t>(file.size() - r.dataAt), outLeft = static_cast<uint32_t>(got.size());
    const uint8_t *ip = file.data() + r.dataAt;
    uint8_t *op = got.data();
    ASSERT_EQ(ZQ_Audio_Convert(c, &inLeft, &ip, &outLeft, &op, nullptr), 0);
    ZQ_Audio_ConverterDestroy(c);
    EXPECT_EQ(inLeft, 0u);
    EXPECT_EQ(got, want);
}

TEST(WavRead, GreetingAtAnotherRateIsRefused)
{
    Read r = ReadHeader(AudioTestFile("sox_22050.wav"));
    ASSERT_EQ(r.rs, 0);
    // The line format is 8000 samples per second against the file's 22050; a converter never
    // resamples, so creation has to fail.
    ZQ_Audio_Format line{8000, 8, 1, ZQ_AUDIO_ENC_INV_ALAW, 1, ZQ_AUDIO_FMT_RAW};
    ZQ_Audio_Converter *c = nullptr;
    EXPECT_EQ(ZQ_Audio_ConverterCreate(&r.f, &line, &c), ZQ_RSUnsupportedFormat);
    // A refused creation must hand out no converter, so there is nothing to destroy.
    EXPECT_EQ(c, nullptr);
}

TEST(WavRead, ChunkLayouts)
{
    // 18-byte fmt, an odd LIST chunk with its pad byte, then data.
    std::vector<uint8_t> v = RiffWave();
    Append(v, "fmt ", 18);
    // In order: tag 6 (A-law), 1 channel, rate 0x1F40 = 8000, 8000 bytes per second, block size 1,
    // 8 bits, and an extension length of 0 that brings the usual 16 bytes to 18.
    v.insert(v.end(), {6, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0});
    Append(v, "LIST", 3);
    // The chunk states 3 bytes but takes up 4. A reader that did not skip the pad byte would look
    // for the next tag one byte early and miss "data".
    v.insert(v.end(), {'a', 'b', 'c', 0});
    Append(v, "data", 2);
    v.insert(v.end(), {0xD5, 0x55});
    Read r = ReadHeader(v);
    ASSERT_EQ(r.rs, 0);
    EXPECT_EQ(r.f.encoding, static_cast<uint32_t>(ZQ_AUDIO_ENC_ALAW));
    EXPECT_EQ(r.dataAt, v.size() - 2);

    // An odd fmt chunk (17 bytes) is padded too.
    std::vector<uint8_t> w = RiffWave();
    Append(w, "fmt ", 17);
    // Eighteen bytes for a stated length of 17, the last one being the pad. Tag 1 with 8 bits per
    // sample must come out as unsigned PCM.
    w.insert(w.end(), {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0});
    Append(w, "data", 1);
    // The odd data chunk gets no pad byte here; the reader stops at the first data byte and so
    // never reaches its end.
    w.push_back(0x80);
    r = ReadHeader(w);
    ASSERT_EQ(r.rs, 0);
    EXPECT_EQ(r.f.encoding, static_cast<uint32_t>(ZQ_AUDIO_ENC_UNSIGNED));
    EXPECT_EQ(r.dataAt, w.size() - 1);
}

TEST(WavRead, RefusedAndTruncated)
{
    // The first four bytes are enough to refuse a foreign file. RIFF passes that check and is
    // refused for its form "AVI ", while three bytes are too few to decide, hence incomplete.
    struct Case {
        std::vector<uint8_t> head;
        ZQ_RS want;
    } cases[] = {
        {{'F', 'O', 'R', 'M', 0, 0, 0, 0}, ZQ_RSUnsupportedFormat},
        {{'.', 's', 'n', 'd', 0, 0, 0, 0}, ZQ_RSUnsupportedFormat},
        {{'d', 'n', 's', '.', 0, 0, 0, 0}, ZQ_RSUnsupportedFormat},
        {{0, 'd', 's', '.', 0, 0, 0, 0}, ZQ_RSUnsupportedFormat},
        {{'O', 'g', 'g', 'S', 0, 0, 0, 0}, ZQ_RSUnsupportedFormat},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, ZQ_RSUnsupportedFormat},
        {{'R', 'I', 'F'}, ZQ_RSIncomplete},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ReadHeader(k.head).rs, k.want);
    // Every cut of a real header before its data is incomplete.
    auto file = AudioTestFile("sox_alaw.wav");
    // Data starts at offset 58 in this file, so the longest cut, 57 bytes, lacks only the last
    // byte of the data length.
    for (size_t n = 0; n < 58; n++) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(n));
        EXPECT_EQ(ReadHeader(cut).rs, ZQ_RSIncomplete) << n;
    }
    // Other tags (here 0xFFFE, the extensible form) are refused.
    file[20] = 0xFE;
    // High byte of the format tag, which sits at offset 20: 12 bytes of RIFF and WAVE plus the
    // 8-byte head of the fmt chunk.
    file[21] = 0xFF;
    EXPECT_EQ(ReadHeader(file).rs, ZQ_RSUnsupportedFormat);
    // A preset raw format reads nothing.
    uint32_t left = 4;
    const uint8_t *p = file.data();
    ZQ_Audio_Format raw{};
    // With this preset, the bytes at p are not looked at and the call succeeds whatever they hold.
    raw.format = ZQ_AUDIO_FMT_RAW;
    EXPECT_EQ(ZQ_Audio_FormatRead(&left, &p, &raw), 0);
    EXPECT_EQ(left, 4u);
}

TEST(WavWrite, SameHeaderAsPythonWave)
{
    struct Case {
        const char *file;
        ZQ_Audio_Format f;
    } cases[] = {
        {"wave_u8.wav", {8000, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_WAV}},
        {"wave_s16.wav", {8000, 16, 1, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_WAV}},
    };
    for (const Case &k : cases) {
        auto file = AudioTestFile(k.file);
        uint8_t head[44];
        uint32_t left = sizeof head;
        uint8_t *p = head;
        // The data length is the file size less the 44 header bytes, so the length fields can
        // match those of the reference file.
        ASSERT_EQ(ZQ_Audio_FormatWrite(&k.f, &left, &p, static_cast<uint32_t>(file.size() - 44)), 0);
        // Exactly 44 bytes must have been used, neither fewer nor more.
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(0, memcmp(head, file.data(), 44)) << k.file;
    }
}

TEST(WavWrite, LawHeadersReadBack)
{
    for (uint32_t enc : {ZQ_AUDIO_ENC_ALAW, ZQ_AUDIO_ENC_ULAW}) {
        ZQ_Audio_Format f{8000, 8, 1, enc, 1, ZQ_AUDIO_FMT_WAV};
        std::vector<uint8_t> v(44);
        uint32_t left = 44;
        uint8_t *p = v.data();
        // A data length of 0 makes these 44 bytes a complete file that ReadHeader can take as it
        // is.
        ASSERT_EQ(ZQ_Audio_WAVHeaderWrite(&f, &left, &p, 0), 0);
        // Offset 20 holds the low byte of the format tag: 6 for A-law, 7 for µ-law.
        EXPECT_EQ(v[20], enc == ZQ_AUDIO_ENC_ALAW ? 6 : 7);
        Read r = ReadHeader(v);
        ASSERT_EQ(r.rs, 0);
        // The struct is six 32-bit fields without padding, so a byte comparison covers each field
        // of the format.
        EXPECT_EQ(0, memcmp(&r.f, &f, sizeof f));
    }
}

TEST(WavWrite, Refused)
{
    // Refusals for the encoding, the room (43 is one byte short) and the file type. The last row
    // is the exception: raw has no header, so it succeeds with no room at all.
    struct Case {
        ZQ_Audio_Format f;
        uint32_t room;
        ZQ_RS want;
    } cases[] = {
        {{8000, 16, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_WAV}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_SIGNED, 1, ZQ_AUDIO_FMT_WAV}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_INV_ALAW, 1, ZQ_AUDIO_FMT_WAV}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_INV_ULAW, 1, ZQ_AUDIO_FMT_WAV}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_WAV}, 43, ZQ_RSBufferOverflow},
        {{8000, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_AU}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_AIFF}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, 9}, 44, ZQ_RSUnsupportedFormat},
        {{8000, 8, 1, ZQ_AUDIO_ENC_UNSIGNED, 1, ZQ_AUDIO_FMT_RAW}, 0, ZQ_RSNoError},
    };
    for (const Case &k : cases) {
        uint8_t buf[44];
        uint32_t left = k.room;
        uint8_t *p = buf;
        EXPECT_EQ(ZQ_Audio_FormatWrite(&k.f, &left, &p, 0), k.want);
        // A refused write must use up no room, so a header that does not fit is not begun.
        if (k.want) {
            EXPECT_EQ(left, k.room);
        }
    }
}

TEST(AudioFields, EndianAndRoom)
{
    uint8_t buf[6];
    uint32_t left = 6;
    uint8_t *w = buf;
    // Endian 0 stores the high byte first and endian 1 the low byte first. The two writes take 4 +
    // 2 bytes and fill the buffer, so the third has to fail.
    ASSERT_EQ(ZQ_Audio_ULongWrite(0x11223344, 0, &left, &w), 0);
    ASSERT_EQ(ZQ_Audio_UShortWrite(0x5566, 1, &left, &w), 0);
    EXPECT_EQ(ZQ_Audio_UShortWrite(1, 1, &left, &w), ZQ_RSBufferOverflow);
    const uint8_t want[6] = {0x11, 0x22, 0x33, 0x44, 0x66, 0x55};
    EXPECT_EQ(0, memcmp(buf, want, 6));
    const uint8_t *r = buf;
    left = 6;
    uint32_t l;
    uint16_t s;
    // Reads back with the opposite byte order: 11 22 33 44 taken low byte first gives 0x44332211,
    // and 66 55 taken high byte first gives 0x6655.
    ASSERT_EQ(ZQ_Audio_ULongRead(&left, &r, 1, &l), 0);
    EXPECT_EQ(l, 0x44332211u);
    ASSERT_EQ(ZQ_Audio_UShortRead(&left, &r, 0, &s), 0);
    EXPECT_EQ(s, 0x6655);
    EXPECT_EQ(ZQ_Audio_ULongRead(&left, &r, 1, &l), ZQ_RSIncomplete);
    EXPECT_EQ(left, 0u);
    // The top bit is set before and after the swap, so a sign extension along the way would spoil
    // the result.
    EXPECT_EQ(ZQ_Audio_SwapSShort(static_cast<int16_t>(0x80FF)), static_cast<int16_t>(0xFF80));
    EXPECT_EQ(ZQ_Audio_SwapSLong(0x01020304), 0x04030201);
}

} // namespace
