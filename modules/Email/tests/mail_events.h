/* The events of one account type (POP3 by default) in a user's journal, read through the engine as an
 * administrator, oldest first (the journal walks from the newest). */
#ifndef EMAIL_TEST_MAIL_EVENTS_H
#define EMAIL_TEST_MAIL_EVENTS_H

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zq_message.h"
#include "zq_records.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_time.h"

namespace email_test {

struct Event {
    ZQ_Time time;
    ZQ_Engine_TableJournalEntry entry;
    std::map<uint32_t, std::string> items; /* 8-bit items */
};

/* ASCII of UTF-16 text, '?' for the rest. */
inline std::string narrow(const ZQ_WCHAR *text)
{
    std::string out;
    for (; text != nullptr && *text != 0; text++)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

inline std::vector<Event> events(ZQ_Res_Handle admin, const std::u16string &who, const char *accountType = "POP3")
{
    std::vector<Event> out;
    ZQ_Time key = {0, 0};
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        const ZQ_WCHAR *user = nullptr;
        ZQ_Time t{};
        ZQ_Engine_TableJournalEntry *e = nullptr;
        ZQ_Res_Handle items{0, 0}, h{0, 0};
        if (ZQ_Engine_JournalFind(admin, who.c_str(), &key, mode, &user, &t, &e, &items, &h) != ZQ_RSNoError)
            break;
        key = t;
        const bool mine = std::u16string(user) == who;
        if (mine && (e->type & 0xFFFFFFu) == 2 && strcmp(e->accountType, accountType) == 0) {
            Event ev{t, *e, {}};
            uint32_t count = 0;
            ZQ_Message_Item *list = nullptr;
            ZQ_Engine_MessageItemsGet(items, 0, &count, &list);
            for (uint32_t i = 0; i < count; i++)
                if ((list[i].id & 2) == 0 && list[i].value != nullptr)
                    ev.items[list[i].id] = static_cast<const char *>(list[i].value);
            out.push_back(ev);
        }
        ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        if (!mine)
            break;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace email_test

#endif
