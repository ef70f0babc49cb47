/* libFuzzer target: the MIME parser over arbitrary input.
 *
 * The first byte chooses the mode (email flag, header charset, which
 * callbacks are set) and the chunk size; the rest is fed as one message in
 * chunks of that size, the last one final. Every status is acceptable; a
 * crash, an overrun, a leak or a callback argument that breaks its contract
 * is not. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zq_mime.h"
#include "zq_status.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

void Label(const char *label)
{
    Check(label && strlen(label) < ZQ_MIME_LABEL_MAX && label[0] == '0');
}

void OnStart(void *, const char *label) { Label(label); }
void OnEnd(void *, const char *label) { Label(label); }
void OnHeader(void *, const char *name, const char *value, const char *const *params)
{
    Check(name && value && params);
    size_t n = 0;
    for (; params[n]; n += 2)
        Check(params[n + 1] != nullptr);
    Check(n <= 2 * ZQ_MIME_PARAMS_MAX);
}
void OnAddress(void *, const char *name, const char *const *list)
{
    Check(name && list);
    /* all the texts of one list share the decoded field's room */
    size_t total = 0;
    for (; list[0]; list += 2) {
        Check(list[1] != nullptr);
        for (int i = 0; i < 2; ++i)
            if (size_t n = strlen(list[i]))
                total += n + 1;
    }
    Check(total <= 3 * ZQ_MIME_TEXT_MAX + 8);
}
void OnDate(void *, const char *name, const ZQ_Time *t) { Check(name && t); }
void OnSummary(void *, const char *label, const char *type, const char *charset,
               const char *disposition, const char *id, const ZQ_WCHAR *subject,
               const char *fileName)
{
    Label(label);
    Check(strlen(type) <= ZQ_MIME_TYPE_MAX && strlen(charset) <= ZQ_MIME_PART_CHARSET_MAX &&
          strlen(disposition) <= ZQ_MIME_DISPOSITION_MAX && strlen(id) <= ZQ_MIME_ID_MAX &&
          strlen(fileName) <= ZQ_MIME_FILENAME_MAX);
    size_t n = 0;
    while (subject[n])
        ++n;
    Check(n <= ZQ_MIME_SUBJECT_MAX);
    size_t chars = 0;
    for (const char *c = fileName; *c; ++c)
        chars += ((unsigned char)*c & 0xC0) != 0x80;
    Check(chars <= ZQ_MIME_FILENAME_CHARS);
}
volatile unsigned char sink;
void OnBody(void *, uint32_t len, const char *bytes)
{
    Check(len > 0);
    sink = (unsigned char)(bytes[0] ^ bytes[len - 1]);
}
void OnLine(void *, uint32_t len, const char *line)
{
    Check(len <= ZQ_MIME_LINE_MAX);
    if (len)
        sink = (unsigned char)(line[0] ^ line[len - 1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    static const char *const kCharsets[] = {nullptr, "UTF-8", "ISO-8859-1", "WINDOWS-1252"};
    ZQ_Mime_Parser *p = nullptr;
    if (ZQ_Mime_ParserCreate(&p, kCharsets[mode & 3], (mode & 4) ? TRUE : FALSE) != 0)
        abort();
    ZQ_Mime_PartHandlerSet(p, OnStart, OnEnd);
    ZQ_Mime_HeaderHandlerSet(p, OnHeader);
    if (mode & 8)
        ZQ_Mime_AddressHandlerSet(p, OnAddress);
    if (mode & 16)
        ZQ_Mime_DateHandlerSet(p, OnDate);
    ZQ_Mime_SummaryHandlerSet(p, OnSummary);
    ZQ_Mime_BodyHandlerSet(p, OnBody);
    if (mode & 32)
        ZQ_Mime_LineHandlerSet(p, OnLine);
    static const size_t kSteps[] = {0, 1, 7, 2048};
    size_t step = kSteps[mode >> 6];
    if (step == 0 || step > size)
        step = size ? size : 1;

    /* A message may end before the input does (a "." line, the close of
     * every part): the rest starts the next message, as for a stream. */
    const char *in = reinterpret_cast<const char *>(data);
    size_t pos = 0;
    for (;;) {
        size_t n = size - pos < step ? size - pos : step;
        bool last = pos + n == size;
        uint32_t used = 0;
        ZQ_RS rs = ZQ_Mime_Parse(p, (uint32_t)n, in + pos, last ? TRUE : FALSE, &used);
        if (rs == 0 && !last) {
            /* only a "." line ends a message before the final chunk */
            Check(p->email && used >= 5 && used - 5 <= n);
            pos += n - (used - 5);
            continue;
        }
        if (rs != 0 && rs != ZQ_RSIncomplete)
            break;
        if (last)
            break;
        pos += n;
    }
    ZQ_Mime_ParserDestroy(p);
    return 0;
}
