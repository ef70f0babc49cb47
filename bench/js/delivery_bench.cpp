/* Notifications per second through the default site scripts' queue worker
 * (js/queue_worker.js in the scripting module) beside a queue worker
 * written in C++ against the same engine calls, in one run, on the
 * database module with the test account type: K users with a notifying
 * account and a rule each, M received messages per user queued by the
 * rules, then the queue processing until every record is delivered (on the
 * virtual clock, so that the engine's spacing of accounts costs no waiting;
 * the wall time is the work). The two workers take turns for ROUNDS rounds;
 * the medians and the ratio of each round's rates, as their median and
 * spread, are printed (goal: the script worker keeps at least half of the
 * C++ worker's rate).
 *
 *   delivery_bench [users messages rounds]      (default 50 40 3) */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_free_port.h"
#include "zq_message.h"
#include "zq_process.h"
#include "zq_queue.h"
#include "zq_rule_store.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

namespace fs = std::filesystem;

constexpr char kType[] = "TESTNOTE"; /* the test account type's name */
// submit stores the text under this id and notifyNext looks it up by the same id; if the two
// differed, the notifications would go out with no text.
const uint32_t kTextItem = ZQ_MESSAGE_ID(1, 1, 1, 0, 2);
const char16_t kSubject[] = u"Lunch";
const char16_t kText[] = u"Noon at the corner, by the fountain?";

int users = 50, messages = 40, rounds = 3;
// Filled by the sign-on in main. setUpUser works through it, so no user can be set up before that.
ZQ_Res_Handle admin{0, 0};
int64_t delivered = 0; /* by the C++ worker */

// Ends the process on a failed engine call, so the set-up code needs no error paths of its own.
void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %d\n", what, rs);
        exit(1);
    }
}

// Timer callback of runFor: it makes the running ZQ_Engine_Process return.
void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

// Runs the engine's loop until the timer set here calls finish. On the virtual clock the seconds
// are engine time, not waiting time.
void runFor(int32_t secs)
{
    ZQ_Res_Handle timer;
    must(ZQ_Engine_TimerCreate(secs, 0, finish, nullptr, &timer), "timer");
    must(ZQ_Engine_Process(), "process");
}

std::u16string userName(int n)
{
    // Each byte becomes one char16_t, which is right for the ASCII names made here: 7 gives user7.
    const std::string name = "user" + std::to_string(n);
    return std::u16string(name.begin(), name.end());
}

std::string addressOf(int n)
{
    return "555-" + std::to_string(n);
}

/* ---- The C++ worker: the script's steps with the engine calls ---- */

struct Run {
    // What one worker run keeps between notifications. It lives on the heap because cppWorker
    // returns while a notification is still pending; the callback gets it back as its tag.
    ZQ_Res_Handle timer{0, 0}, user{0, 0}, account{0, 0};
    std::u16string userName;
    std::string type, address;
    std::vector<std::pair<ZQ_Time, ZQ_Time>> due; /* due time, journal time */
    // Index of the record in work. It stays put while a notification is pending, so that notified
    // can tell which record the result belongs to.
    size_t next = 0;
};

// Declared ahead because notifyNext passes notified as its callback and notified calls notifyNext
// in turn.
void notified(void *tag, ZQ_RS rs);

/* Notifies the next due record's entry; false when none is left. */
bool notifyNext(Run *run)
{
    // A record whose journal entry is not found, or whose notification does not start, is passed
    // over and its queue record is left alone; the loop then tries the next one.
    while (run->next < run->due.size()) {
        const ZQ_Time journalTime = run->due[run->next].second;
        ZQ_Engine_TableJournalEntry *entry = nullptr;
        ZQ_Res_Handle items{0, 0}, journal{0, 0};
        if (ZQ_Engine_JournalFind(run->user, run->userName.c_str(), &journalTime, ZQ_ENGINE_FIND_EXACT, nullptr,
                                  nullptr, &entry, &items, &journal) == ZQ_RSNoError) {
            std::u16string text;
            uint32_t count = 0;
            ZQ_Message_Item *list = nullptr;
            // The first text item that is not empty is taken. Without one, text stays empty and
            // the notification is still sent with the subject.
            if (ZQ_Engine_MessageItemsGet(items, 0, &count, &list) == ZQ_RSNoError)
                for (uint32_t i = 0; i < count && text.empty(); i++)
                    if (list[i].id == kTextItem && list[i].value)
                        text = static_cast<const ZQ_WCHAR *>(list[i].value);
            // The subject points into the journal entry, so the journal is released after this
            // call. Once the call succeeds, run belongs to the callback and is not touched here
            // again.
            ZQ_RS rs = ZQ_Engine_AccountNotify(run->account, run->address.c_str(), entry->subject, "text/plain",
                                               text.c_str(), notified, run);
            ZQ_Engine_JournalRelease(journal, ZQ_ENGINE_RELEASE_ABANDON);
            if (rs == ZQ_RSNoError)
                return true;
        }
        run->next++;
    }
    return false;
}

// Completion of one notification: takes the run back from the tag, deletes the delivered record
// and starts the next. The chain of callbacks thus works through the due list one record at a
// time.
void notified(void *tag, ZQ_RS rs)
{
    std::unique_ptr<Run> run(static_cast<Run *>(tag));
    // The index moves on whatever the result was, so a failed record is not tried again within
    // this run.
    const ZQ_Time due = run->due[run->next++].first;
    ZQ_Res_Handle record{0, 0};
    // The record is looked up afresh by its exact due time, since cppWorker let it go after
    // reading it. A failed notification stops at the first test and leaves the record queued.
    if (rs == ZQ_RSNoError &&
        ZQ_Engine_QueueFind(run->user, run->userName.c_str(), run->type.c_str(), run->address.c_str(), &due,
                            ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &record) == ZQ_RSNoError &&
        ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_DELETE, nullptr) == ZQ_RSNoError)
        delivered++;
    // Another notification is under way and its callback will own the run, so the pointer is given
    // up here instead of freeing it.
    if (notifyNext(run.get())) {
        run.release();
        return;
    }
    ZQ_Engine_AccountRelease(run->account, ZQ_ENGINE_RELEASE_ABANDON);
    // The counterpart of the ZQ_RSOperationPending that cppWorker returned: the engine learns here
    // that this run has ended.
    ZQ_Engine_QueueWorkerDone(run->timer);
}

// Collects the records already due, then starts the first notification. It returns pending when
// one has started, and the final result at once when there is nothing to wait for.
ZQ_RS cppWorker(ZQ_Res_Handle timer, void *, const ZQ_WCHAR *user, const char *accountType, const char *address,
                const ZQ_Time *, ZQ_Res_Handle session)
{
    auto run = std::make_unique<Run>();
    run->timer = timer;
    run->userName = user;
    run->type = accountType;
    run->address = address;
    ZQ_RS rs = ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &run->user);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountFind(run->user, user, accountType, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, &run->account);
    if (rs != ZQ_RSNoError)
        return rs;
    // The time is taken once, before the walk, so that records falling due meanwhile do not
    // prolong it. The first search ignores earlier keys by its mode; later ones go on from key.
    ZQ_Time now, key = {0, 0};
    ZQ_Engine_ClockWall(&now);
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Time due{};
        ZQ_Engine_TableQueueEntry *info = nullptr;
        ZQ_Res_Handle record{0, 0};
        if (ZQ_Engine_QueueFind(run->user, user, accountType, address, &key, mode, &due, &info, &record) !=
            ZQ_RSNoError)
            break;
        // Read before the release below, because info belongs to the record.
        const ZQ_Time journalTime = info->time;
        // The walk just reads. Each record is given back unchanged, and notified finds it again
        // when it is to be deleted.
        ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
        // The walk relies on records coming in order of due time, so the first future one ends it.
        // With now at 100 and records due at 98, 100 and 105, the first two are taken.
        if (ZQ_Time_Compare(&due, &now) > 0)
            break;
        run->due.emplace_back(due, journalTime);
        key = due;
    }
    // As in notified, the run passes to the pending callback; freeing it here would leave the
    // callback a dangling tag.
    if (notifyNext(run.get())) {
        run.release();
        return ZQ_RSOperationPending;
    }
    // Nothing was started, so no callback will follow: the account is given back here and the
    // result returned directly.
    ZQ_Engine_AccountRelease(run->account, ZQ_ENGINE_RELEASE_ABANDON);
    return ZQ_RSNoError;
}

/* ---- The road ---- */

void setUpUser(int n)
{
    // User, account and rule are made in this order, each as a new entry that is filled in and
    // then committed. The same handle variable serves all three, one after another.
    const std::u16string name = userName(n);
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableUserEntry *user = nullptr;
    must(ZQ_Engine_UserFind(admin, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &user, nullptr, &h), "user");
    must(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "user commit");
    ZQ_Engine_TableAccountEntry *account = nullptr;
    must(ZQ_Engine_AccountFind(admin, name.c_str(), kType, addressOf(n).c_str(), ZQ_ENGINE_FIND_NEW, nullptr,
                               nullptr, nullptr, &account, nullptr, &h),
         "account");
    account->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES;
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "account commit");
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_USER;
    // The same key does for every user, since each rule is stored under its user's name and each
    // user gets one rule.
    const ZQ_Time key = {1, 0};
    ZQ_Rule *rule = nullptr;
    must(ZQ_Engine_RuleFind(admin, name.c_str(), &owner, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &rule,
                            &h),
         "rule");
    memset(rule, 0, sizeof *rule);
    rule->action = ZQ_RULE_ACTION_NOTIFY;
    // Type and address must be those of the account created above, as they are what ties the rule
    // to it.
    strcpy(rule->accountType, kType);
    strcpy(rule->address, addressOf(n).c_str());
    rule->timing = ZQ_RULE_TIMING_IMMEDIATE;
    must(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), "rule commit");
}

void submit(int n)
{
    ZQ_Engine_TableJournalEntry e;
    // Clears the fields that are not set below, so no stray stack contents reach the journal.
    memset(&e, 0, sizeof e);
    e.type = ZQ_ENGINE_EVENT_RECEIVED;
    strcpy(e.accountType, "MAIL");
    snprintf(e.address, sizeof e.address, "user%d@example.org", n);
    e.originatorType = ZQ_ADDRESS_EMAIL;
    strcpy(e.originator, "carol@example.org");
    // sizeof counts the terminating zero too: six char16_t, 12 bytes, for the five letters.
    memcpy(e.subject, kSubject, sizeof kSubject);
    ZQ_Res_Handle msg{0, 0};
    must(ZQ_Engine_MessageCreate(&msg, 0, nullptr), "message");
    must(ZQ_Engine_MessageUnicodeAdd(msg, kTextItem, kText), "text");
    ZQ_Time when = {0, 0};
    must(ZQ_Engine_EventSubmit(userName(n).c_str(), &e, msg, &when), "submit");
    // The handle stays the caller's after the submission, so it is let go here.
    ZQ_Engine_MessageDestroy(msg);
}

// Counts through a connection of its own, beside the engine's. The relative file name works
// because main has changed into the bench directory. A failure gives -1, which cannot be taken for
// an empty queue.
int64_t queueRows()
{
    sqlite3 *db = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2("road.db", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM queue", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            rows = sqlite3_column_int64(s, 0);
        // Harmless when the prepare failed, as SQLite accepts a null statement here; the
        // connection, too, is to be closed even after a failed open.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

/* One pass: every user's messages queued, then delivered; the rate. */
double pass(const char *label)
{
    // Users take turns message by message, so their records are interleaved. The defaults give 40
    // * 50 = 2000 submissions.
    for (int m = 0; m < messages; m++)
        for (int n = 0; n < users; n++)
            submit(n);
    const int64_t queued = queueRows();
    // Submitting and counting stay outside the timed span. For 50 users the engine then runs 11 *
    // 50 + 60 = 610 virtual seconds.
    const auto start = std::chrono::steady_clock::now();
    /* Each account in turn, the engine's shortest delay apart. */
    runFor(11 * users + 60);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t left = queueRows();
    // Just the records that left the queue count: 2000 queued and none left after 0.5 s make 4000
    // per second.
    const double rate = static_cast<double>(queued - left) / secs;
    printf("  %-7s %lld notifications in %.3f s: %.0f per second%s\n", label, static_cast<long long>(queued - left),
           secs, rate, left ? " (records left!)" : "");
    // Zero marks a pass that did not empty the queue; main leaves such a round out of the ratios.
    return left ? 0 : rate;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        users = atoi(argv[1]);
    if (argc > 2)
        messages = atoi(argv[2]);
    if (argc > 3)
        rounds = atoi(argv[3]);
    // The process id keeps benches running at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("zq_delivery_bench_" + std::to_string(getpid()));
    // A leftover directory would make the creation of the links below fail.
    fs::remove_all(dir);
    fs::create_directories(dir / "mods");
    fs::create_directories(dir / "js");
    for (const char *m : {ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                          ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_ACCT_TEST_MODULE, ZQ_JS_MODULE})
        fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
    fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "queue_worker.js", dir / "js" / "queue_worker.js");
    fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "times.js", dir / "js" / "times.js"); /* the worker's dates */
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml()
                                   << "<modules><directory type='string' value='" << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='road.db'/>"
                                      "</database><users><admin_password type='wstring' value='secret'/></users>"
                                      "</module></configuration>\n";
    // The configuration and the database are named by relative paths, so the process moves into
    // the directory before the engine starts, and back at the end.
    const fs::path saved = fs::current_path();
    fs::current_path(dir);
    unsetenv("ZQ_ACCT_TEST_LOG");
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    ZQ_Engine_ClockVirtual(TRUE);
    // Carries the engine one second past its queue start delay, so that this delay does not fall
    // into the first measured pass.
    runFor(ZQ_ENGINE_QUEUE_START_SECS + 1);
    must(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"Administrator", u"secret", &admin, nullptr), "sign-on");
    for (int n = 0; n < users; n++)
        setUpUser(n);

    printf("Notifications through the queue worker, %d users with %d messages each:\n", users, messages);
    std::vector<double> cpp, script;
    for (int r = 0; r < rounds; r++) {
        /* The C++ worker, registered for the type, goes before the script's,
         * registered for any account. */
        ZQ_Res_Handle worker{0, 0};
        must(ZQ_Engine_QueueWorkerAdd("bench", kType, "", cppWorker, nullptr, &worker), "worker");
        cpp.push_back(pass("C++"));
        // With the C++ worker gone, the next pass falls to the script.
        must(ZQ_Engine_QueueWorkerRemove(worker), "worker remove");
        script.push_back(pass("script"));
    }
    // Each ratio compares the two passes of one round, so slow drift of the machine largely
    // cancels out. Script 3000 against C++ 4000 gives 0.75, above the 0.5 aimed at.
    std::vector<double> ratios;
    for (size_t r = 0; r < cpp.size(); r++)
        if (cpp[r] > 0 && script[r] > 0)
            ratios.push_back(script[r] / cpp[r]);
    printf("Medians: C++ %.0f, script %.0f per second\n", ZqBenchReporter::median(cpp),
           ZqBenchReporter::median(script));
    ZqBenchReporter::printRatio("script / C++, per round", ratios, 0.5);

    // Signing off needs the engine still up, so it comes before the shutdown; the loop is then run
    // once more before the final clean-up.
    ZQ_Engine_UserSignOff(admin);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
    ZQ_Engine_ClockVirtual(FALSE);
    // Leaves the directory before it is deleted.
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
