/* libFuzzer target: the audio file header reader over arbitrary input.
 *
 * A header that is read must leave the cursor inside the input; its format
 * is then converted to the ISDN line's format through a small output
 * buffer. Every status is acceptable; a crash, an overrun or a cursor that
 * leaves the input is not. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zq_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t left = static_cast<uint32_t>(size);
    const uint8_t *p = data;
    ZQ_Audio_Format in{};
    ZQ_RS rs = ZQ_Audio_FormatRead(&left, &p, &in);
    if (p < data || p + left != data + size)
        abort();
    if (rs)
        return 0;
    ZQ_Audio_Format line{8000, 8, 1, ZQ_AUDIO_ENC_INV_ALAW, 1, ZQ_AUDIO_FMT_RAW};
    ZQ_Audio_Converter *c = nullptr;
    if (ZQ_Audio_ConverterCreate(&in, &line, &c))
        return 0;
    uint8_t out[64];
    while (left) {
        uint32_t before = left, outLeft = sizeof out;
        uint8_t *op = out;
        ZQ_Audio_Convert(c, &left, &p, &outLeft, &op, nullptr);
        if (left == before && outLeft == sizeof out)
            break; // a partial sample is left
    }
    ZQ_Audio_ConverterDestroy(c);
    return 0;
}
