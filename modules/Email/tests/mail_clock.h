/* What the mail module's engine tests share: running the dispatcher on the
 * virtual clock until a condition holds, reading a stored file back, the
 * incidents of a module, a time as mail dates it, and a listening socket
 * for a scripted peer. */
#ifndef MAIL_CLOCK_H
#define MAIL_CLOCK_H

#include <arpa/inet.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_file.h"
#include "zq_free_port.h"
#include "zq_time.h"
#include "zq_timer.h"

namespace email_test {

inline ZQ_Time wallNow()
{
    ZQ_Time t;
    return *ZQ_Engine_ClockWall(&t);
}

/* A time as a mail's Date field or a feed's pubDate writes it (RFC 5322,
 * UTC). */
inline std::string rfcDate(time_t t)
{
    char date[64];
    struct tm tm;
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", gmtime_r(&t, &tm));
    return date;
}

/* Runs the dispatcher in steps of the virtual clock (step microseconds, at
 * most: a step ends early when a peer answers) until done() holds or secs
 * seconds of it have passed; false when the time ran out or the dispatcher
 * failed. */
template <typename F>
bool runUntil(F done, int32_t secs, int32_t step)
{
    using store_test::alerts;
    const ZQ_Time end = {wallNow().secs + secs, 0};
    while (!done()) {
        const ZQ_Time t = wallNow();
        if (ZQ_Time_Compare(&t, &end) > 0)
            return false;
        ZQ_Res_Handle timer;
        if (ZQ_Engine_TimerCreate(step / 1000000, step % 1000000, store_test::finishTimer, nullptr, &timer) !=
                ZQ_RSNoError ||
            ZQ_Engine_Process() != ZQ_RSNoError)
            return false;
        /* Each of these runs ends with the engine's note that it stops. */
        while (!alerts().empty() && alerts().back().module == "Engine" && alerts().back().id == 52)
            alerts().pop_back();
    }
    return true;
}

/* The content of alice's stored file of the key, read by the caller (an
 * administrator), and its MIME type when asked; "<none>" when there is no
 * such file. */
inline std::string fileContent(ZQ_Res_Handle caller, const std::string &key, std::string *mimeType = nullptr)
{
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    if (ZQ_Engine_FileFind(caller, u"alice", key.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h) !=
        ZQ_RSNoError)
        return "<none>";
    if (mimeType)
        *mimeType = info->mimeType;
    std::string out;
    char buff[65536];
    for (;;) {
        uint32_t n = 0;
        if (ZQ_Engine_FileRead(h, sizeof buff, buff, &n) != ZQ_RSNoError || n == 0)
            break;
        out.append(buff, n);
    }
    ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    return out;
}

/* Records a mail of Alice's POP3 account at address under id as the
 * earlier build did (the caller an administrator): its stored file (the
 * mail as fetched) and its reference, whose time is the file's key time. */
inline ::testing::AssertionResult earlierPop3Record(ZQ_Res_Handle caller, const char *address, const std::string &id,
                                                    const std::string &text)
{
    static int32_t step = 0;
    ZQ_Time t;
    ZQ_Engine_ClockWall(&t);
    t.msecs = ++step;
    char key[128];
    snprintf(key, sizeof key, "POP3 %s %s", address, ZQ_Time_ToString(&t));
    ZQ_Engine_TableFileEntry *file = nullptr;
    ZQ_Res_Handle fh{0, 0};
    if (ZQ_Engine_FileFind(caller, u"alice", key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &file, &fh) != ZQ_RSNoError)
        return ::testing::AssertionFailure() << "no file " << key;
    snprintf(file->mimeType, sizeof file->mimeType, "message/rfc822");
    if (ZQ_Engine_FileWrite(fh, static_cast<uint32_t>(text.size()), text.data()) != ZQ_RSNoError ||
        ZQ_Engine_FileRelease(fh, ZQ_ENGINE_RELEASE_COMMIT) != ZQ_RSNoError)
        return ::testing::AssertionFailure() << "file not written";
    ZQ_Res_Handle acct{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    if (ZQ_Engine_AccountFind(caller, u"alice", "POP3", address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                              &info, &items, &acct) != ZQ_RSNoError)
        return ::testing::AssertionFailure() << "no account";
    ZQ_Engine_TableReferenceEntry *entry = nullptr;
    ZQ_Res_Handle ref{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountRefFind(acct, id.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref);
    if (rs == ZQ_RSNoError) {
        entry->time = t;
        entry->status = 2; /* the content is the stored file */
        rs = ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT);
    }
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    return rs == ZQ_RSNoError ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no reference";
}

/* The disk file of Alice's stored file of the key, found by the caller;
 * "" when there is no such file. */
inline std::string diskFile(ZQ_Res_Handle caller, const std::string &key)
{
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    if (ZQ_Engine_FileFind(caller, u"alice", key.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h) !=
        ZQ_RSNoError)
        return "";
    const std::string name = info->realName;
    ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    return name;
}

/* The incidents with the id raised under the module's word ("Email-NNTP"). */
inline std::vector<store_test::Alert> incidentsOf(const char *module, uint32_t id)
{
    std::vector<store_test::Alert> out;
    for (const store_test::Alert &a : store_test::alerts())
        if (a.module == module && a.id == id)
            out.push_back(a);
    return out;
}

}  // namespace email_test

#endif
