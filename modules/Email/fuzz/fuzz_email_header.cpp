/* Received mail to events: a message fed in pieces through the MIME parser
 * in mail mode to the handlers that make the event (subject, originator,
 * date, addresses, the self-sent mark, the parts, the file's lines). The
 * first byte chooses the piece size. */
#include <stddef.h>
#include <stdint.h>

#include "email_internal.h"
#include "zq_mime.h"
#include "zq_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = ZQ_Email_MessageLibStart() == ZQ_RSNoError;
    (void)started;
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] * 16u;
    data++;
    size--;
    ZQ_Email_Account *a = new ZQ_Email_Account();
    a->user = u"alice";
    a->messageBody = 1; /* collects the lines; no file is open */
    a->fileHandle = {0, 0};
    a->eventItems = {0, 0};
    if (ZQ_Mime_ParserCreate(&a->messageParser, "", TRUE) == ZQ_RSNoError) {
        ZQ_Email_MessageHandlersSet(a);
        size_t written = 0;
        for (size_t at = 0; at < size; at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            uint32_t used = 0;
            a->msgBuff.clear();
            ZQ_RS rs = ZQ_Mime_Parse(a->messageParser, static_cast<uint32_t>(n),
                                     reinterpret_cast<const char *>(data) + at, FALSE, &used);
            written += a->msgBuff.size();
            if (rs != ZQ_RSIncomplete)
                break;
        }
        /* The file never holds more than was received. */
        if (written > size)
            __builtin_trap();
        if (a->eventInfo.subject[255] != 0 || a->eventInfo.originatorName[63] != 0 || a->eventInfo.originator[127] != 0)
            __builtin_trap();
        ZQ_Mime_ParserDestroy(a->messageParser);
    }
    delete a;
    return 0;
}
