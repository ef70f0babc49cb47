/* The SMTP reply reader: the input is a server's byte stream, cut into
 * lines as the line reader cuts it, every line read as a reply line. The
 * same bytes also go through the body stuffer and the quoted-printable
 * encoder, in one piece and cut in two, which must agree, and their output
 * must keep the rules of the dialogue (no bare CR or LF, no line that is a
 * lone ".", encoded lines of at most 76 characters that decode back). */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_lines.h"
#include "smtp_text.h"
#include "zq_line.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

void replies(const uint8_t *data, size_t size)
{
    SmtpReply reply;
    fuzzLines(data, size, [&](char *line, uint32_t length) {
        if (reply.line(line, length) == ZQ_RSNoError) {
            if (reply.code > 999 || reply.texts.size() > ZQ_SMTP_REPLY_LINES_MAX)
                abort();
            reply.status();
        }
    });
}

/* The text through a coder in one piece and cut in two at cut (finish
 * ends each run): the two outputs must agree; the output. */
template <typename Coder, typename Finish>
std::string wholeAndCut(const char *text, size_t size, size_t cut, Finish finish)
{
    Coder whole, parts;
    std::string a, b;
    whole.put(text, size, a);
    finish(whole, a);
    parts.put(text, cut, b);
    parts.put(text + cut, size - cut, b);
    finish(parts, b);
    if (a != b)
        abort();
    return a;
}

void stuffing(const char *text, size_t size, size_t cut)
{
    const std::string a = wholeAndCut<SmtpBodyStuffer>(text, size, cut,
                                                       [](SmtpBodyStuffer &s, std::string &out) { s.endLine(out); });
    size_t start = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == '\r' && (i + 1 >= a.size() || a[i + 1] != '\n'))
            abort();
        if (a[i] == '\n') {
            if (i == 0 || a[i - 1] != '\r')
                abort();
            if (i - 1 - start == 1 && a[start] == '.')
                abort();
            start = i + 1;
        }
    }
}

void quoting(const char *text, size_t size, size_t cut)
{
    const std::string a =
        wholeAndCut<SmtpQpEncoder>(text, size, cut, [](SmtpQpEncoder &e, std::string &out) { e.flush(out); });
    size_t start = 0;
    for (size_t i = 0; i <= a.size(); i++) {
        if (i == a.size() || a[i] == '\r') {
            if (i - start > 76)
                abort();
            start = i + 2;
        }
    }
    std::string decoded(size + 1, '\0');
    uint32_t used = 0;
    if (ZQ_Printable_BodyDecode(static_cast<uint32_t>(a.size()), a.data(), static_cast<uint32_t>(decoded.size()),
                                &decoded[0], &used) != ZQ_RSNoError ||
        used != size || memcmp(decoded.data(), text, size) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    replies(data, size);
    const char *text = reinterpret_cast<const char *>(data);
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    stuffing(text, size, cut);
    quoting(text, size, cut);
    return 0;
}
