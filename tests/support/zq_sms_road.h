/* The delivery road to an SMS notification account, for the tests of the
 * SMS providers: on an engine started by store_engine.h's StoreEngine with
 * the user, account, contact, rule, journal and queue stores and the SMS
 * notification module, a user "alice" with an SMS account of the
 * provider's type (notifying, signalled) and a rule that notifies it at
 * once. A received message submitted as an event is journalled and queued;
 * the queue worker below notifies the account with the entry's subject,
 * deletes the record when the notification went out and leaves it when it
 * failed, so that the engine offers it again later. */
#ifndef ZQ_SMS_ROAD_H
#define ZQ_SMS_ROAD_H

#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_message.h"
#include "zq_notify_rule.h"
#include "zq_queue.h"
#include "zq_received_event.h"
#include "zq_rule_store.h"
#include "zq_session.h"
#include "zq_smsc_sim.h"

namespace sms_road {

/* What the worker saw: the status of every notification it started. */
struct Road {
    std::vector<ZQ_RS> outcomes;
    std::vector<std::string> failures; /* of the worker itself */
    ZQ_Res_Handle worker{0, 0};
};

struct Run {
    Road *road;
    ZQ_Res_Handle timer{0, 0}, user{0, 0}, account{0, 0}, record{0, 0};
};

inline void runEnd(std::unique_ptr<Run> run)
{
    if (!ZQ_Res_HandleIsNull(run->account))
        ZQ_Engine_AccountRelease(run->account, ZQ_ENGINE_RELEASE_ABANDON);
    if (ZQ_Engine_QueueWorkerDone(run->timer) != ZQ_RSNoError)
        run->road->failures.push_back("done");
}

inline void notified(void *tag, ZQ_RS rs)
{
    std::unique_ptr<Run> run(static_cast<Run *>(tag));
    run->road->outcomes.push_back(rs);
    int32_t change = -1;
    if (ZQ_Engine_QueueRelease(run->record, rs == ZQ_RSNoError ? ZQ_ENGINE_RELEASE_DELETE : ZQ_ENGINE_RELEASE_ABANDON,
                               &change) != ZQ_RSNoError)
        run->road->failures.push_back("release");
    runEnd(std::move(run));
}

/* Delivers the account's first due record. */
inline ZQ_RS worker(ZQ_Res_Handle timer, void *tag, const ZQ_WCHAR *user, const char *accountType,
                    const char *address, const ZQ_Time *, ZQ_Res_Handle session)
{
    auto run = std::make_unique<Run>();
    run->road = static_cast<Road *>(tag);
    run->timer = timer;
    ZQ_RS rs = ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &run->user);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountFind(run->user, user, accountType, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, &run->account);
    ZQ_Time due{0, 0};
    const ZQ_Time first{0, 0};
    ZQ_Engine_TableQueueEntry *entry = nullptr;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_QueueFind(run->user, user, accountType, address, &first, ZQ_ENGINE_FIND_FIRST, &due, &entry,
                                 &run->record);
    ZQ_Engine_TableJournalEntry *journal = nullptr;
    ZQ_Res_Handle journalHandle{0, 0};
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_JournalFind(run->user, user, &entry->time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &journal,
                                   nullptr, &journalHandle);
    if (rs == ZQ_RSNoError) {
        const std::u16string subject = journal->subject;
        ZQ_Engine_JournalRelease(journalHandle, ZQ_ENGINE_RELEASE_ABANDON);
        rs = ZQ_Engine_AccountNotify(run->account, "", subject.c_str(), "text/plain", subject.c_str(), notified,
                                     run.get());
        if (rs == ZQ_RSNoError) {
            run.release();
            return ZQ_RSOperationPending;
        }
        run->road->outcomes.push_back(rs);
    }
    run->road->failures.push_back("worker: " + std::to_string(rs));
    if (!ZQ_Res_HandleIsNull(run->record))
        ZQ_Engine_QueueRelease(run->record, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    if (!ZQ_Res_HandleIsNull(run->account))
        ZQ_Engine_AccountRelease(run->account, ZQ_ENGINE_RELEASE_ABANDON);
    return rs;
}

/* The administrator's work for alice (made before): her SMS account of
 * the type with the items, and her rule that notifies it at once. */
inline void setUpAlice(ZQ_Res_Handle admin, const char *type, const char *address,
                       const std::vector<std::pair<uint32_t, std::string>> &items)
{
    ZQ_Res_Handle h{0, 0}, msg{0, 0};
    ZQ_Engine_TableAccountEntry *account = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", type, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                    &account, &msg, &h),
              ZQ_RSNoError);
    account->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS;
    for (const auto &it : items)
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, it.first, it.second.c_str()), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    notify_rule::add(admin, u"alice", type, address);
}

/* A received message for alice whose subject is the text to send. */
inline void submit(const std::u16string &subject)
{
    ZQ_Engine_TableJournalEntry event = received_event::mail("MAIL", subject);
    received_event::submit(u"alice", &event);
}

/* Every frame the centre received is an operation 51 frame, whole, to
 * adc from oadc carrying the text. */
inline void expectFrames(const std::vector<SmscFrame> &frames, const std::string &adc, const std::string &oadc,
                         const std::string &text)
{
    for (const SmscFrame &f : frames) {
        EXPECT_TRUE(f.checksumOk && f.lengthOk) << f.raw;
        ASSERT_GT(f.fields.size(), 24u) << f.raw;
        EXPECT_EQ(f.fields[2] + "/" + f.fields[3], "O/51");
        EXPECT_EQ(f.adc, adc) << "the account's number";
        EXPECT_EQ(f.oadc, oadc) << "the sender's number";
        EXPECT_NE(f.text.find(text), std::string::npos) << f.text;
    }
}

}  // namespace sms_road

#endif
