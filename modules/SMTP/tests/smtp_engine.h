/* The fixture of the SMTP module's tests: the module loaded by the engine
 * with the real stores on a database file, on the virtual clock (each
 * reply is awaited without a time-out, so the clock never overtakes the
 * server), and one "SMTP" account of Alice's; sends run step by step
 * through the engine's send calls. */
#ifndef SMTP_TEST_ENGINE_H
#define SMTP_TEST_ENGINE_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "mail_clock.h"
#include "smtp_peer.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_status.h"

namespace smtp_test {

constexpr char kAddress[] = "alice@example.org";

enum : uint32_t {
    kServer = 0x4022D000u,
    kUser = 0x4022E000u,
    kPassword = 0x4022F000u,
    kPort = 0x40230000u,
    kSecure = 0x40238000u,
    kSenderEmail = 0x40240000u,
    kSenderName = 0x40241002u,
    kCharset = 0x40242000u,
    kHtml = 0x40243000u,
};

/* One piece of a mail: text, raw bytes, or a stored file of Alice's. */
struct Piece {
    enum Kind { Text, Data, File } kind;
    std::u16string text;
    std::string bytes; /* data, or the file's key */
};

inline Piece text(const std::u16string &t)
{
    return {Piece::Text, t, ""};
}
inline Piece data(const std::string &b)
{
    return {Piece::Data, u"", b};
}
inline Piece file(const std::string &key)
{
    return {Piece::File, u"", key};
}

struct Step {
    bool done = false;
    ZQ_RS rs = ZQ_RSNoError;
};

inline void stepDone(void *tag, ZQ_RS rs)
{
    Step *s = static_cast<Step *>(tag);
    s->done = true;
    s->rs = rs;
}

class SmtpEngine : public store_test::StoreEngine {
protected:
    /* extra: further modules to load. */
    explicit SmtpEngine(const std::vector<std::string> &extra = {}) : StoreEngine(modulesWith(extra)) {}
    static std::vector<std::string> modulesWith(const std::vector<std::string> &extra)
    {
        std::vector<std::string> mods{ZQ_SQLITE_MODULE, ZQ_USER_MODULE,  ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE,
                                      ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_FILE_MODULE,    ZQ_SMTP_MODULE};
        mods.insert(mods.end(), extra.begin(), extra.end());
        return mods;
    }

    /* Starts the engine; idle: seconds a connection is held; readTime:
     * seconds a reply is awaited (0: no limit). */
    void start(int idle = 30, const std::string &caFile = "", int readTime = 0)
    {
        if (!caFile.empty())
            engineXml += "<ssl><ca_file type='string' value='" + caFile + "'/></ssl>";
        configure("<database><file type='string' value='smtp.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>"
                  "<email><smtp><read_time type='int' value='" + std::to_string(readTime) +
                  "'/><idle_time type='int' value='" +
                  std::to_string(idle) + "'/></smtp></email>");
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
        addUser(admin, u"alice", u"a");
    }

    /* Creates (or, with update, changes) Alice's account: the server on
     * the port, the sender, and the extra items. */
    ZQ_RS account(uint16_t port, const std::map<uint32_t, std::string> &extra = {}, bool update = false,
                  const std::u16string &senderName = u"Alice Example")
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress,
                                         update ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                         nullptr, &info, &items, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->flags = ZQ_ENGINE_ACCOUNT_SENDS;
        std::map<uint32_t, std::string> values = {{kServer, "127.0.0.1"},
                                                  {kPort, std::to_string(port)},
                                                  {kSenderEmail, "alice@example.org"},
                                                  {kHtml, "no"}};
        for (auto &e : extra)
            values[e.first] = e.second;
        for (auto &e : values)
            ZQ_Engine_MessageStringAdd(items, e.first, e.second.c_str());
        ZQ_Engine_MessageUnicodeAdd(items, kSenderName, senderName.c_str());
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    }

    /* Stores a file of Alice's. */
    void storeFile(const std::string &key, const std::string &mimeType, const std::string &content,
                   const std::string &charset = "")
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_FileFind(admin, u"alice", key.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        snprintf(info->mimeType, sizeof info->mimeType, "%s", mimeType.c_str());
        snprintf(info->charSet, sizeof info->charSet, "%s", charset.c_str());
        ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(content.size()), content.data()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* Runs the dispatcher until done() holds, at most secs seconds of real
     * time (the servers work in real time; the virtual clock moves on a
     * millisecond with each idle step). */
    template <typename F>
    bool runUntil(F done, int32_t secs = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            if (!email_test::runUntil([] { return true; }, 1, 1000))
                return false;
            ZQ_Res_Handle timer;
            if (ZQ_Engine_TimerCreate(0, 1000, store_test::finishTimer, nullptr, &timer) != ZQ_RSNoError ||
                ZQ_Engine_Process() != ZQ_RSNoError)
                return false;
            while (!store_test::alerts().empty() && store_test::alerts().back().module == "Engine" &&
                   store_test::alerts().back().id == 52)
                store_test::alerts().pop_back();
        }
        return true;
    }

    /* Runs one step to its completion; its status (the call's when it
     * failed at once, ZQ_RSTimedOut when no completion came). */
    template <typename F>
    ZQ_RS step(F call)
    {
        Step s;
        ZQ_RS rs = call(&s);
        if (rs != ZQ_RSNoError)
            return rs;
        if (!runUntil([&] { return s.done; }))
            return ZQ_RSTimedOut;
        return s.rs;
    }

    /* Sends one mail through the account: the start, each piece and the
     * finish, stopping at the first failure, whose status it returns. */
    ZQ_RS send(const char *to, const std::u16string &subject, const std::vector<Piece> &pieces,
               const char *contentType = "text/plain")
    {
        ZQ_Res_Handle account{0, 0};
        ZQ_RS rs = ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &account);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_Res_Handle sendHandle{0, 0};
        rs = step([&](Step *s) {
            return ZQ_Engine_AccountSendStart(account, to, subject.c_str(), contentType, &sendHandle, stepDone, s);
        });
        for (const Piece &p : pieces) {
            if (rs != ZQ_RSNoError)
                break;
            switch (p.kind) {
            case Piece::Text:
                rs = step([&](Step *s) {
                    return ZQ_Engine_AccountSendText(sendHandle, static_cast<uint32_t>(p.text.size()),
                                                     p.text.c_str(), stepDone, s);
                });
                break;
            case Piece::Data:
                rs = step([&](Step *s) {
                    return ZQ_Engine_AccountSendData(sendHandle, static_cast<uint32_t>(p.bytes.size()),
                                                     p.bytes.data(), stepDone, s);
                });
                break;
            case Piece::File: {
                ZQ_Res_Handle f{0, 0};
                rs = ZQ_Engine_FileFind(admin, u"alice", p.bytes.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &f);
                if (rs == ZQ_RSNoError) {
                    rs = step([&](Step *s) { return ZQ_Engine_AccountSendFile(sendHandle, f, stepDone, s); });
                    ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_ABANDON);
                }
                break;
            }
            }
        }
        if (rs == ZQ_RSNoError)
            rs = step([&](Step *s) { return ZQ_Engine_AccountSendFinish(sendHandle, stepDone, s); });
        else if (!ZQ_Res_HandleIsNull(sendHandle))
            ZQ_Engine_AccountSendAbort(sendHandle);
        ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON);
        return rs;
    }

    /* The incidents of the SMTP module with the id. */
    std::vector<store_test::Alert> incidents(uint32_t id)
    {
        std::vector<store_test::Alert> out;
        for (const store_test::Alert &a : store_test::alerts())
            if (a.module == "Email-SMTP" && a.id == id)
                out.push_back(a);
        return out;
    }

    ZQ_Res_Handle admin{0, 0};
};

/* The same with an aiosmtpd of the test's own (not started yet). */
class SmtpPeerEngine : public SmtpEngine {
protected:
    explicit SmtpPeerEngine(const std::vector<std::string> &extra = {}) : SmtpEngine(extra) {}
    void SetUp() override
    {
        SmtpEngine::SetUp();
        peer = std::make_unique<SmtpPeer>(dir / "peer");
    }
    void TearDown() override
    {
        if (running)
            stopEngine();
        peer.reset();
        SmtpEngine::TearDown();
    }
    std::unique_ptr<SmtpPeer> peer;
};

}  // namespace smtp_test

#endif
