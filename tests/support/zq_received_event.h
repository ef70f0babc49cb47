/* Journal events the tests submit through the engine library, as a channel
 * module would: a received mail's event, and the submission of an event
 * for a user with an empty message. */
#ifndef ZQ_RECEIVED_EVENT_H
#define ZQ_RECEIVED_EVENT_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "zq_address.h"
#include "zq_event.h"
#include "zq_message.h"
#include "zq_table.h"

namespace received_event {

/* A received mail's event: from carol@example.org, on the account of the
 * type at the address, with the subject. */
inline ZQ_Engine_TableJournalEntry mail(const char *accountType, const std::u16string &subject,
                                        const std::string &address = "alice@example.org")
{
    ZQ_Engine_TableJournalEntry event;
    memset(&event, 0, sizeof event);
    event.type = ZQ_ENGINE_EVENT_RECEIVED;
    strcpy(event.accountType, accountType);
    strcpy(event.address, address.c_str());
    event.originatorType = ZQ_ADDRESS_EMAIL;
    strcpy(event.originator, "carol@example.org");
    memcpy(event.subject, subject.c_str(), (subject.size() + 1) * sizeof(ZQ_WCHAR));
    return event;
}

/* Submits the event for the user at when, with an empty message. */
inline void submit(const ZQ_WCHAR *user, ZQ_Engine_TableJournalEntry *event, ZQ_Time when = {0, 0})
{
    ZQ_Res_Handle msg{0, 0};
    ASSERT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_EventSubmit(user, event, msg, &when), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_MessageDestroy(msg), ZQ_RSNoError);
}

}  // namespace received_event

#endif
