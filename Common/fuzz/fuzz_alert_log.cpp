/* The alert log reader on any bytes. The first byte chooses where the
 * document is cut; the rest is the document. Read whole and cut short, it
 * keeps at most its share of failures, every text within its bound and in
 * UTF-8, and nothing of a document it does not take as a log; what the cut
 * document gave is what the whole one began with. */
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "qvl_start_failure.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool Utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

void CheckLog(const QVL_AlertLog &log)
{
    Check(log.failures.size() <= QVL_AlertFailuresMax);
    Check(log.readable || (log.failures.empty() && log.moreFailures == 0));
    Check(log.moreFailures == 0 || log.failures.size() == QVL_AlertFailuresMax);
    for (const QVL_AlertEntry &e : log.failures) {
        Check(e.type == "failure" || e.type == "fatal");
        for (const std::string *t : {&e.module, &e.id, &e.text})
            Check(t->size() <= QVL_AlertTextMax + 3 && Utf8(*t));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *doc = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    const size_t cut = len == 0 ? 0 : data[0] % (len + 1);
    QVL_AlertLog whole = QVL_AlertLogParse(doc, len);
    QVL_AlertLog part = QVL_AlertLogParse(doc, cut);
    CheckLog(whole);
    CheckLog(part);
    if (whole.readable && part.readable) {
        Check(part.failures.size() <= whole.failures.size());
        for (size_t i = 0; i < part.failures.size(); i++)
            Check(part.failures[i].text == whole.failures[i].text && part.failures[i].module == whole.failures[i].module);
    }
    return 0;
}
