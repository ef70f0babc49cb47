/* libFuzzer target: the SFF parser and line decoder over arbitrary input.
 *
 * The first byte chooses the paper (bits 0-1) and the block size (bits
 * 2-7: 0 means all at once, else that many bytes a block); the rest is fed
 * in blocks, the last one final. Every status is acceptable; a crash, an
 * overrun, or handler calls that break the parser's contract (a line wider
 * than its page or outside a page, a page ended twice or before it is
 * full) are not. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zq_fax.h"
#include "zq_status.h"

namespace {

struct State {
    bool open = false;
    uint32_t page = 0, width = 0, height = 0, lines = 0;
};

void Check(bool ok)
{
    if (!ok)
        abort();
}

void OnStart(void *tag, uint32_t n, uint32_t h, uint32_t v, uint32_t w, uint32_t lines)
{
    auto *s = static_cast<State *>(tag);
    Check(!s->open && n == s->page + 1 && h == 203 && (v == 96 || v == 192));
    Check(w >= 1 && w <= ZQ_FAX_PIXELS_MAX && lines >= 1);
    *s = State{true, n, w, lines, 0};
}

void OnEnd(void *tag, uint32_t n)
{
    auto *s = static_cast<State *>(tag);
    Check(s->open && n == s->page && s->lines == s->height);
    s->open = false;
}

void OnLine(void *tag, uint32_t count, const uint8_t *pixels)
{
    auto *s = static_cast<State *>(tag);
    Check(s->open && count == s->width && s->lines < s->height);
    // The ends of the line must be readable pixel values (the sanitizer
    // checks the reach); a full scan would make every declared line of a
    // long page cost a pass.
    Check((pixels[0] == 0 || pixels[0] == 0xFF) && (pixels[count - 1] == 0 || pixels[count - 1] == 0xFF));
    s->lines++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t paper = data[0] & 3;
    size_t block = data[0] >> 2;
    data++;
    size--;
    if (!block)
        block = size ? size : 1;
    ZQ_Fax_Parser *parser = nullptr;
    if (ZQ_Fax_ParserCreate(ZQ_FAX_INPUT_SFF, paper, &parser))
        return 0;
    State state;
    ZQ_Fax_UserDataSet(parser, &state);
    ZQ_Fax_PageHandlerSet(parser, OnStart, OnEnd);
    ZQ_Fax_LineHandlerSet(parser, OnLine);
    size_t at = 0;
    do {
        size_t n = size - at < block ? size - at : block;
        ZQ_RS rs = ZQ_Fax_Parse(parser, static_cast<uint32_t>(n), data + at, at + n == size);
        at += n;
        if (rs && rs != ZQ_RSIncomplete)
            break;
    } while (at < size);
    ZQ_Fax_ParserDestroy(parser);
    return 0;
}
