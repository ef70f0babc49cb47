/* The system event of a new outward IP address. */
#include <string.h>

#include "address_event.h"
#include "engine_text.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_records.h"
#include "zq_status.h"

// Submits a journal entry of type 8 to all users, with an empty message. The composed texts are
// cut to 255 and 63 units while being copied into the zeroed entry, so they can be freed before
// the submission; the fixed texts stand in when composing returns null. The zero time asks the
// submission for the current wall clock, and the message is destroyed whatever status that
// submission returns.
ZQ_RS _ZQ_Engine_EventAddressReport(const char *address)
{
    ZQ_Engine_TableJournalEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.type = 8; /* a system event */
    ZQ_WCHAR *subject = ZQ_Engine_LangStringCompose("en", 0, 0, "s", address);
    ZQ_WCHAR *name = ZQ_Engine_LangStringCompose("en", 0, 1, "");
    static const ZQ_WCHAR kSubject[] = u"New IP address";
    static const ZQ_WCHAR kName[] = u"System";
    const ZQ_WCHAR *s = subject != nullptr ? subject : kSubject;
    const ZQ_WCHAR *n = name != nullptr ? name : kName;
    size_t sl = zqTextLength(s, 255), nl = zqTextLength(n, 63);
    memcpy(entry.subject, s, sl * sizeof(ZQ_WCHAR));
    memcpy(entry.originatorName, n, nl * sizeof(ZQ_WCHAR));
    ZQ_Engine_LangStringFree(subject);
    ZQ_Engine_LangStringFree(name);
    ZQ_Res_Handle msg = {0, 0};
    ZQ_RS rs = ZQ_Engine_MessageCreate(&msg, 0, nullptr);
    if (rs == ZQ_RSNoError) {
        ZQ_Time zero = {0, 0};
        rs = ZQ_Engine_EventSubmitToAll(&entry, msg, &zero);
        ZQ_Engine_MessageDestroy(msg);
    }
    return rs;
}
