/* The main road to an SMTP server: a received message for a user with an
 * "SMTP" account and a rule that notifies through it becomes a journal
 * entry and a queue record; the default site scripts' queue worker (js/ of
 * the source tree, through the scripting module) streams it through the
 * account's sender to aiosmtpd. Beside it, a site script of the test's own
 * streams stored files through a sender of the same account. Every mail
 * is read back with Python's email package. */
#include <gtest/gtest.h>

#include <string.h>

#include "smtp_engine.h"
#include "smtp_peer.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_queue.h"
#include "zq_rule_store.h"

namespace smtp_test {
namespace {

const uint32_t kTextItem = ZQ_MESSAGE_ID(1, 1, 1, 0, 2);

/* Per mail: its subject, then per part its type and payload (decoded;
 * each payload also to part<mail>_<n>.bin beside the mails). */
const char kReader[] = R"(import email, email.policy, sys, os, glob
d = sys.argv[1]
for name in sorted(glob.glob(os.path.join(d, '*.eml'))):
    m = email.message_from_binary_file(open(name, 'rb'), policy=email.policy.default)
    k = os.path.basename(name)[:-4]
    print('Mail %s: %s | %s | %s | %d defects' % (k, m['Subject'], m['From'], m['To'], len(m.defects)))
    n = 0
    for p in m.iter_parts():
        n += 1
        data = p.get_payload(decode=True)
        open(os.path.join(d, 'part%s_%d.bin' % (k, n)), 'wb').write(data)
        print('  %s %s' % (p.get_content_type(), data[:60]))
)";

const char kAttachScript[] = R"js(
// Sends the stored files of the test through a sender of the account.
function attach(account, event) {
    var sender = account.create_sender("bob@example.net", "Files for " + event.subject);
    if (!sender)
        return;
    sender.write("Two files follow.\r\n");
    var png = File.find("picture.png", "alice"), page = File.find("page.html", "alice");
    sender.write(png, page);
    png.done();
    page.done();
    sender.done();
}
new EventHandler(Event.TYPE_MESSAGE, "SMTP", "", attach);
)js";

class SmtpRoad : public SmtpPeerEngine {
protected:
    SmtpRoad() : SmtpPeerEngine({ZQ_CONTACT_MODULE, ZQ_DEVICE_MODULE, ZQ_JS_MODULE}) {}
    void SetUp() override
    {
        SmtpPeerEngine::SetUp();
        fs::create_directories(dir / "js");
        fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "queue_worker.js", dir / "js" / "queue_worker.js");
        fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "times.js", dir / "js" / "times.js"); /* the worker's dates */
        std::ofstream(dir / "js" / "attach.js") << kAttachScript;
    }
    /* Alice's account notifies and is signalled; her rule notifies through
     * it at once. */
    void setUpAlice()
    {
        ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        info->flags = ZQ_ENGINE_ACCOUNT_SENDS | ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        ZQ_Rule rule;
        memset(&rule, 0, sizeof rule);
        rule.action = ZQ_RULE_ACTION_NOTIFY;
        strcpy(rule.accountType, "SMTP");
        strcpy(rule.address, kAddress);
        rule.timing = ZQ_RULE_TIMING_IMMEDIATE;
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        const ZQ_Time key = {1, 0};
        ZQ_Rule *r = nullptr;
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, u"alice", &owner, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                     &r, &h),
                  ZQ_RSNoError);
        *r = rule;
        int32_t change = -1;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, &change), ZQ_RSNoError);
    }

    /* A received mail for Alice, as a channel module submits it. */
    void submit(const std::u16string &subject, const std::u16string &text)
    {
        ZQ_Engine_TableJournalEntry event;
        memset(&event, 0, sizeof event);
        event.type = ZQ_ENGINE_EVENT_RECEIVED | 2;
        strcpy(event.accountType, "MAIL");
        strcpy(event.address, "alice@mail.test");
        event.originatorType = ZQ_ADDRESS_EMAIL;
        strcpy(event.originator, "carol@example.org");
        memcpy(event.subject, subject.c_str(), (subject.size() + 1) * sizeof(ZQ_WCHAR));
        ZQ_Res_Handle msg{0, 0};
        ASSERT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(msg, kTextItem, text.c_str()), ZQ_RSNoError);
        ZQ_Time when = {0, 0};
        ASSERT_EQ(ZQ_Engine_EventSubmit(u"alice", &event, msg, &when), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_MessageDestroy(msg), ZQ_RSNoError);
    }

    size_t queued()
    {
        size_t n = 0;
        ZQ_Time key = {0, 0};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Time due{};
            ZQ_Engine_TableQueueEntry *info = nullptr;
            ZQ_Res_Handle h{0, 0};
            if (ZQ_Engine_QueueFind(admin, u"alice", "SMTP", kAddress, &key, mode, &due, &info, &h) != ZQ_RSNoError)
                return n;
            n++;
            ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
            key = due;
        }
    }

    std::string part(const std::string &name)
    {
        std::ifstream in(peer->dir() / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    /* The alerts raised, for a failure's message. */
    static std::string alertText()
    {
        std::string out;
        for (const store_test::Alert &a : store_test::alerts()) {
            out += a.module + " " + std::to_string(a.id);
            for (const std::u16string &p : a.params)
                out += " '" + std::string(p.begin(), p.end()) + "'";
            out += "\n";
        }
        return out;
    }

};

TEST_F(SmtpRoad, AReceivedMessageIsDeliveredAsMailByTheSiteScripts)
{
    ASSERT_TRUE(peer->start());
    start();
    setUpAlice();
    std::string png(5000, '\0');
    for (size_t i = 0; i < png.size(); i++)
        png[i] = static_cast<char>((i * 7919u) >> 3);
    const std::string page = "<html>\r\n.dot\r\n\xe9t\xe9</html>\r\n";
    storeFile("picture.png", "image/png", png);
    storeFile("page.html", "text/html", page, "ISO-8859-1");
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    submit(u"Lunch", u"Noon at the corner?\r\n.see you");
    ASSERT_TRUE(runUntil([&] { return peer->count() >= 2 && queued() == 0; }, 60))
        << peer->count() << " mails, " << queued() << " queued; " << alertText();
    runFor(2);
    EXPECT_EQ(peer->count(), 2u);
    const std::string out = pythonOver(kReader, peer->dir());
    /* The worker's mail goes to the account's own address. */
    EXPECT_NE(out.find("Lunch | Alice Example <alice@example.org> | alice@example.org | 0 defects\n"
                       "  text/plain b'Noon at the corner?\\n.see you'"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Files for Lunch | Alice Example <alice@example.org> | bob@example.net | 0 defects\n"
                       "  text/plain b'Two files follow.\\n'\n  image/png"),
              std::string::npos)
        << out;
    /* The files arrive byte for byte (text with its line ends read as
     * "\n" by Python's parser). */
    const bool filesFirst = out.find("Mail 1: Files") != std::string::npos;
    const std::string k = filesFirst ? "1" : "2";
    EXPECT_EQ(part("part" + k + "_2.bin"), png);
    EXPECT_EQ(part("part" + k + "_3.bin"), "<html>\n.dot\n\xe9t\xe9</html>\n");
    EXPECT_EQ(peer->envelope(filesFirst ? 1 : 2), "alice@example.org\nbob@example.net\n");
}

}  // namespace
}  // namespace smtp_test
