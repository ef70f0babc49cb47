/* The SMS road end to end through the running host: "qvl -d" with the
 * stores on the SQLite module, the scripting module with the default site
 * scripts, the GSM module and the SMS notification module, and a simulated
 * GSM phone on a pseudo-terminal served from this process. Alice owns two
 * accounts of type "SMS GSM": her own mobile number, which receives, and a
 * second number, which her rule notifies. An SMS from her number becomes a
 * MESSAGE event; the rule queues it on the second account; the site
 * scripts' queue worker notifies; the phone is asked to send an SMS-SUBMIT
 * that Gammu (python3-gammu) reads as the expected text to the expected
 * number. An SMS from another number is dropped. Alice and bob on one
 * phone each get their own SMS once; an SMS journalled before the host was
 * killed is not journalled again. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "qvl_host.h"
#include "zq_account.h"
#include "zq_alice_engine.h"
#include "zq_message.h"
#include "zq_modem_sim_gsm.h"
#include "zq_notify_rule.h"
#include "zq_rule_store.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace {

using namespace store_test;

const char kOwner[] = "+31641600986"; /* the sender of kDeliverHowAreYou */
const char kSecond[] = "+31612345678";
const uint32_t kModemItem = 0x40229000u;
const uint32_t kConcatItem = 0x40233000u;

void finishRound(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* Gammu's reading of SMS-SUBMITs as the phone got them (hex, service-centre
 * field first), one a PDU: "number|part/parts|text" (part -1 for a single
 * SMS), or what went wrong. */
std::vector<std::string> gammuReadAll(const std::vector<std::string> &pdus)
{
    std::ofstream in("submit.in");
    for (const std::string &pdu : pdus) {
        if (pdu.size() < 2)
            return {"short"};
        const size_t sca = std::stoul(pdu.substr(0, 2), nullptr, 16);
        in << pdu.substr(2 + 2 * sca) << "\n";
    }
    in.close();
    const std::string command =
        "/usr/bin/python3 " + std::string(ZQ_GAMMU_SUBMIT) + " < submit.in > submit.out 2> submit.err";
    if (std::system(command.c_str()) != 0)
        return {"gammu failed"};
    std::vector<std::string> out;
    std::istringstream lines(readFile("submit.out"));
    for (std::string line; std::getline(lines, line);) {
        std::string number, part, parts, body;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');) {
            if (f.rfind("number=", 0) == 0)
                number = f.substr(7);
            if (f.rfind("part=", 0) == 0)
                part = f.substr(5);
            if (f.rfind("parts=", 0) == 0)
                parts = f.substr(6);
            if (f.rfind("body=", 0) == 0)
                body = f.substr(5);
        }
        std::string text;
        for (size_t i = 0; i + 1 < body.size(); i += 2)
            text += static_cast<char>(std::stoul(body.substr(i, 2), nullptr, 16));
        out.push_back(number + "|" + part + "/" + parts + "|" + text);
    }
    return out;
}

/* Gammu's reading of one single SMS-SUBMIT: "number|text". */
std::string gammuRead(const std::string &pdu)
{
    const std::vector<std::string> read = gammuReadAll({pdu});
    if (read.size() != 1)
        return "no reading";
    const std::string &r = read[0];
    const size_t first = r.find('|'), second = r.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return r;
    if (r.compare(first + 1, 3, "-1/") != 0)
        return "a part: " + r;
    return r.substr(0, first) + "|" + r.substr(second + 1);
}

class SmsRoad : public QvlHost {
protected:
    SmsRoad()
        : QvlHost({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                   ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_DEVICE_MODULE, ZQ_JS_MODULE,
                   ZQ_GSM_MODULE, ZQ_SMSEVENT_MODULE})
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        phone = std::make_unique<GsmPhone>(sim);
        pty = std::make_unique<PtyModem>(sim);
        ASSERT_TRUE(pty->ok());
        /* The line is a link, so that a test can plug the phone in again
         * at the same path. */
        fs::create_symlink(pty->path(), dir / "phone-link");
        engineXml += "<modems><lines type='string' value='phone=" + (dir / "phone-link").string() + "'/></modems>";
        configure("<database><file type='string' value='road.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        fs::copy_file(QVL_COUNTRY_CODES, dir / "qvl.tel");
        fs::create_directories(dir / "js");
        fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "queue_worker.js", dir / "js" / "queue_worker.js");
        fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / "times.js", dir / "js" / "times.js"); /* the worker's dates */
    }
    void TearDown() override
    {
        if (host > 0)
            stopHost();
        simStop();
        pty.reset();
        QvlHost::TearDown();
    }

    /* Alice, her two accounts and her rule, written to the database. */
    void prepare(const std::string &concat = "1")
    {
        startEngine(false);
        ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
        addUser(admin, u"alice", u"a");
        struct {
            const char *address;
            uint32_t flags;
        } accounts[] = {{kOwner, ZQ_ENGINE_ACCOUNT_RECEIVES | 0x4}, {kSecond, ZQ_ENGINE_ACCOUNT_NOTIFIES}};
        for (const auto &a : accounts) {
            ZQ_Res_Handle h{0, 0}, msg{0, 0};
            ZQ_Engine_TableAccountEntry *info = nullptr;
            ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMS GSM", a.address, ZQ_ENGINE_FIND_NEW, nullptr,
                                            nullptr, nullptr, &info, &msg, &h),
                      ZQ_RSNoError);
            info->flags = a.flags;
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, kModemItem, "phone"), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, kConcatItem, concat.c_str()), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        int32_t change = -1;
        ASSERT_NO_FATAL_FAILURE(notify_rule::add(admin, u"alice", "SMS GSM", kSecond, &change));
        stopEngine();
    }

    /* An engine of this process without modules, serving the phone. */
    void simStart()
    {
        fs::create_directories(dir / "simmods");
        /* A module the engine can load; without modem lines it opens
         * nothing. */
        fs::create_symlink(ZQ_GSM_MODULE, dir / "simmods" / "zq_gsm_mod.so");
        std::ofstream(dir / "sim.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                       << zqTestHttpXml() << "<modules><directory type='string' value='"
                                       << (dir / "simmods").string()
                                       << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                          "</engine></configuration>\n";
        ASSERT_EQ(ZQ_Engine_PreProcess("sim.cfg"), ZQ_RSNoError);
        simRunning = true;
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    }
    void simStop()
    {
        if (!simRunning)
            return;
        simRunning = false;
        pty->hangUp();
        ZQ_Engine_ProcessShutdown();
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    }
    /* Serves the phone until the predicate holds (rounds of 10 ms on the
     * real clock, at most the seconds given). */
    bool serveUntil(const std::function<bool()> &done, int seconds)
    {
        for (int i = 0; i < seconds * 100 && !done(); i++) {
            ZQ_Res_Handle end;
            EXPECT_EQ(ZQ_Engine_TimerCreate(0, 10000, finishRound, nullptr, &end), ZQ_RSNoError);
            EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
            if (waitpid(host, nullptr, WNOHANG) != 0) {
                ADD_FAILURE() << "the host ended\n" << readFile(dir / "host.out");
                return false;
            }
        }
        return done();
    }
    size_t count(const std::string &command) const
    {
        size_t n = 0;
        for (const std::string &c : sim.commands)
            n += c == command;
        return n;
    }
    /* Alice's MESSAGE events, read from the database after the host. */
    std::vector<std::pair<std::string, std::u16string>> journalled()
    {
        std::vector<std::pair<std::string, std::u16string>> out;
        startEngine(false);
        for (const ZQ_Engine_TableJournalEntry &e : alice_engine::receivedMessages(signedOn(u"alice", u"a")))
            out.push_back({e.originator, e.subject});
        stopEngine();
        return out;
    }
    std::string commands() const
    {
        std::string all;
        for (const std::string &c : sim.commands)
            all += c + "\n";
        return all;
    }
    /* Starts the host and waits until the owner's account listens. */
    void road()
    {
        simStart();
        alertsToStandardError();
        startHost();
        ASSERT_TRUE(serveUntil([&] { return count(phone->capabilities().setup) >= 1; }, 60))
            << readFile(dir / "host.out");
    }

    ModemSim sim;
    std::unique_ptr<GsmPhone> phone;
    std::unique_ptr<PtyModem> pty;
    bool simRunning = false;
};

TEST_F(SmsRoad, TheOwnersSmsIsNotifiedThroughTheSecondAccount)
{
    prepare();
    road();
    phone->deliver(kDeliverHelloHello); /* another number */
    ASSERT_TRUE(serveUntil([&] { return count("AT+CNMA=0") == 1; }, 30)) << commands();
    phone->deliver(kDeliverHowAreYou);
    ASSERT_TRUE(serveUntil([&] { return sim.data.size() >= 1; }, 90)) << readFile(dir / "host.out") << commands();
    EXPECT_EQ(gammuRead(sim.data[0]), std::string(kSecond) + "|How are you?");
    stopHost();
    simStop();
    const auto events = journalled();
    ASSERT_EQ(events.size(), 1u) << "the SMS of another number is dropped";
    EXPECT_EQ(events[0].first, kOwner);
    EXPECT_EQ(events[0].second, u"How are you?");
}

}  // namespace

namespace {

/* A site's own queue worker for the second account, beside the default
 * one: the journalled text goes out behind a long heading, so the
 * notification runs over several SMS. */
const char kLongHeading[] =
    "This is the notification service. Your rule forwards what your own phone sends to this number; "
    "the message below arrived from your phone, as it was written: ";

std::string longWorker()
{
    return std::string("var HEADING = \"") + kLongHeading + "\";\n" + R"(
// The one record the test queues: its text behind the heading.
function deliverLong(account, session) {
    var record = Queue.first(account.account_type, account.address);
    if (!record)
        return;
    var entry = record.is_due ? Journal.find(record.secs, record.microsecs) : null;
    var sent = false;
    if (entry) {
        var text = entry.subject ? String(entry.subject) : "";
        sent = account.notify(account.address, text, "text/plain", HEADING + text) === true;
        entry.done();
    }
    record.done(sent ? Queue.DELETE : Queue.ABANDON);
}

new QueueWorker("SMS GSM", ")" + std::string(kSecond) + R"(", deliverLong);
)";
}

/* A notification longer than one SMS reaches the phone as concatenated
 * parts that Gammu reads back as the whole text to the second number. */
TEST_F(SmsRoad, ALongNotificationGoesAsConcatenatedParts)
{
    prepare("6");
    std::ofstream(dir / "js" / "long_worker.js") << longWorker();
    road();
    phone->deliver(kDeliverHowAreYou);
    const std::string expected = std::string(kLongHeading) + "How are you?";
    /* Every part is sent: the first part tells how many there are. */
    auto allSent = [&] {
        if (sim.data.empty())
            return false;
        const std::string first = gammuReadAll({sim.data[0]})[0];
        const size_t slash = first.find('/'), bar = first.find('|', slash);
        if (slash == std::string::npos || bar == std::string::npos)
            return true; /* not a part: judged below */
        return static_cast<long>(sim.data.size()) >= std::stol(first.substr(slash + 1, bar - slash - 1));
    };
    ASSERT_TRUE(serveUntil(allSent, 90)) << readFile(dir / "host.out") << commands();
    const std::vector<std::string> read = gammuReadAll(sim.data);
    ASSERT_EQ(read.size(), sim.data.size());
    ASSERT_GE(read.size(), 2u);
    ASSERT_LE(read.size(), 6u);
    std::string text;
    for (size_t i = 0; i < read.size(); i++) {
        const size_t first = read[i].find('|'), second = read[i].find('|', first + 1);
        ASSERT_NE(second, std::string::npos) << read[i];
        EXPECT_EQ(read[i].substr(0, second),
                  std::string(kSecond) + "|" + std::to_string(i + 1) + "/" + std::to_string(read.size()));
        text += read[i].substr(second + 1);
    }
    EXPECT_EQ(text, expected);
    stopHost();
    simStop();
    EXPECT_EQ(journalled().size(), 1u);
}

/* The phone refuses the first send with +CMS ERROR: the notification fails,
 * the queue record stays, and the engine's retry sends it again. */
TEST_F(SmsRoad, ARefusedSendStaysQueuedAndIsRetried)
{
    prepare();
    road();
    phone->sendReplies({"\r\n+CMS ERROR: 38\r\n"});
    phone->deliver(kDeliverHowAreYou);
    ASSERT_TRUE(serveUntil([&] { return sim.data.size() >= 1; }, 90)) << commands();
    phone->sendReplies({"\r\n+CMGS: 13\r\n", GsmPhone::kOk});
    ASSERT_TRUE(serveUntil([&] { return sim.data.size() >= 2; }, 200)) << commands();
    EXPECT_EQ(gammuRead(sim.data[0]), std::string(kSecond) + "|How are you?");
    EXPECT_EQ(gammuRead(sim.data[1]), std::string(kSecond) + "|How are you?");
    stopHost();
    simStop();
    EXPECT_EQ(journalled().size(), 1u);
}

}  // namespace

namespace {

/* The phone is pulled out (its pseudo-terminal closed) and plugged in again
 * at the same path, with qvl running on: the owner's account listens again
 * on the new device, the owner's next SMS is journalled and its
 * notification reaches the phone. */
TEST_F(SmsRoad, ThePhoneUnpluggedAndPluggedBackServesAgain)
{
    prepare();
    road();
    pty.reset();
    fs::remove(dir / "phone-link");
    pty = std::make_unique<PtyModem>(sim);
    ASSERT_TRUE(pty->ok());
    fs::create_symlink(pty->path(), dir / "phone-link");
    ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    /* The line comes back within the modem layer's retry delay; the account
     * opens a new channel at the module's next tick. */
    ASSERT_TRUE(serveUntil([&] { return count(phone->capabilities().setup) >= 2; }, 120))
        << readFile(dir / "host.out") << commands();
    phone->deliver(kDeliverHowAreYou);
    ASSERT_TRUE(serveUntil([&] { return sim.data.size() >= 1; }, 90)) << readFile(dir / "host.out") << commands();
    EXPECT_EQ(gammuRead(sim.data[0]), std::string(kSecond) + "|How are you?");
    stopHost();
    simStop();
    EXPECT_EQ(journalled().size(), 1u);
}

/* The phone is pulled out while a notification's send waits for its
 * +CMGS answer, and plugged in again at the same path holding an SMS it
 * stored meanwhile: it is set up again and read, the SMS journalled and
 * deleted within a minute or so. */
TEST_F(SmsRoad, ThePhonePulledDuringASendIsReadWhenPluggedBack)
{
    prepare();
    phone->sendReplies({}); /* takes the PDU, never answers */
    road();
    phone->deliver(kDeliverHowAreYou);
    ASSERT_TRUE(serveUntil([&] { return sim.data.size() >= 1; }, 90)) << readFile(dir / "host.out") << commands();
    pty.reset();
    fs::remove(dir / "phone-link");
    phone->sendReplies({"\r\n+CMGS: 13\r\n", GsmPhone::kOk});
    phone->store("SM", 1, kDeliverAliceSecond);
    pty = std::make_unique<PtyModem>(sim);
    ASSERT_TRUE(pty->ok());
    fs::create_symlink(pty->path(), dir / "phone-link");
    ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    const size_t setUps = count(phone->capabilities().setup);
    ASSERT_TRUE(serveUntil([&] { return count(phone->capabilities().setup) > setUps && phone->stored("SM").empty(); },
                           90))
        << readFile(dir / "host.out") << commands();
    stopHost();
    simStop();
    std::vector<std::u16string> subjects;
    for (const auto &e : journalled())
        subjects.push_back(e.second);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::u16string>{u"How are you?", u"Second from alice"}));
}

}  // namespace

namespace {

const char kBob[] = "+31612340002"; /* the sender of kDeliverBobFirst */

/* Alice and bob, each with a receiving account of type "SMS GSM" for their
 * own mobile number on the one phone of the server. */
class SmsUsersRoad : public SmsRoad {
protected:
    /* The listing of the phone's messages. */
    const std::string listing = "AT+CPMS=\"SM\";+CMGL=4";

    void prepareUsers(bool withBob = true)
    {
        startEngine(false);
        ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
        addUser(admin, u"alice", u"a");
        if (withBob)
            addUser(admin, u"bob", u"b");
        const struct {
            const char16_t *user;
            const char *address;
        } accounts[] = {{u"alice", kOwner}, {u"bob", kBob}};
        for (const auto &a : accounts) {
            if (!withBob && a.address == kBob)
                continue;
            ZQ_Res_Handle h{0, 0}, msg{0, 0};
            ZQ_Engine_TableAccountEntry *info = nullptr;
            ASSERT_EQ(ZQ_Engine_AccountFind(admin, a.user, "SMS GSM", a.address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                            nullptr, &info, &msg, &h),
                      ZQ_RSNoError);
            info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, kModemItem, "phone"), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        stopEngine();
    }
    /* The subjects of a user's MESSAGE events, sorted, read from the
     * database after the host. */
    std::vector<std::u16string> subjectsOf(const std::u16string &user, const ZQ_WCHAR *password)
    {
        std::vector<std::u16string> out;
        startEngine(false);
        for (const ZQ_Engine_TableJournalEntry &e : alice_engine::receivedMessages(signedOn(user, password)))
            out.push_back(e.subject);
        stopEngine();
        std::sort(out.begin(), out.end());
        return out;
    }
};

/* Alice and bob each own an account on the one phone. What the phone held
 * before the start and what it receives after (stored or delivered
 * directly) is journalled once under the owner of the sender's number,
 * whichever account's channel took it: a message of two parts whose emoji
 * lies across them as one message, the emoji whole. A stranger's unread
 * message is deleted; a stranger's message read on the phone before stays
 * there. */
TEST_F(SmsUsersRoad, EverySmsOfTwoUsersOnOnePhoneIsJournalledOnceUnderItsOwner)
{
    prepareUsers();
    phone->store("SM", 1, kDeliverHowAreYou);
    phone->store("SM", 2, kDeliverBobFirst);
    phone->store("SM", 3, kDeliverStranger);
    phone->storeRead("SM", 4, kDeliverStrangerRead.pdu);
    phone->store("SM", 5, kDeliverPartySecond);
    phone->store("SM", 6, kDeliverPartyFirst);
    road();
    const std::map<unsigned, std::string> left = {{4, kDeliverStrangerRead.pdu}};
    ASSERT_TRUE(serveUntil([&] { return count(phone->capabilities().setup) >= 2 && phone->stored("SM") == left; },
                           90))
        << readFile(dir / "host.out") << commands();
    phone->deliver(kDeliverAliceSecond);
    ASSERT_TRUE(serveUntil([&] { return count("AT+CNMA=0") == 1; }, 30)) << commands();
    phone->deliver(kDeliverBobSecond);
    ASSERT_TRUE(serveUntil([&] { return count("AT+CNMA=0") == 2; }, 30)) << commands();
    ASSERT_TRUE(phone->receive(kDeliverAliceThird));
    ASSERT_TRUE(serveUntil([&] { return phone->stored("SM") == left; }, 30)) << commands();
    stopHost();
    simStop();
    EXPECT_EQ(subjectsOf(u"alice", u"a"), (std::vector<std::u16string>{u"How are you?",
                                                                       u"Party tonight \U0001F389 bring friends",
                                                                       u"Second from alice", u"Third from alice"}));
    EXPECT_EQ(subjectsOf(u"bob", u"b"), (std::vector<std::u16string>{u"Hallo from bob", u"Second from bob"}));
}

/* The host killed the moment the phone is told to delete alice's SMS,
 * before it does: the host cannot know whether the phone deleted it (and
 * stored another of the same content in its slot), so that it let go of
 * the slot before: started again, it lists the phone and journals the SMS
 * again (twice at worst, never lost), and nothing is left. */
TEST_F(SmsUsersRoad, AnSmsWhoseDeleteAKillCutIsJournalledAgainNotLost)
{
    prepareUsers(false);
    road();
    ASSERT_TRUE(serveUntil([&] { return count(listing) >= 1; }, 90)) << commands();
    bool killed = false;
    phone->beforeDelete = [&](const std::string &) {
        if (killed)
            return true;
        killed = true;
        kill(host, SIGKILL);
        return false;
    };
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    ASSERT_TRUE(serveUntil([&] { return killed; }, 30)) << commands();
    ASSERT_EQ(waitpid(host, nullptr, 0), host);
    host = 0;
    ASSERT_EQ(phone->stored("SM").size(), 1u);
    const size_t listed = count(listing);
    startHost();
    ASSERT_TRUE(serveUntil([&] { return count(listing) > listed && phone->stored("SM").empty(); }, 90))
        << readFile(dir / "host.out") << commands();
    stopHost();
    simStop();
    EXPECT_EQ(subjectsOf(u"alice", u"a"), std::vector<std::u16string>(2, u"How are you?"));
}

/* Two SMS of the same content (the same text sent twice within the
 * centre's second) on the phone at the start, and a third one after:
 * three events, and none is left on the phone. */
TEST_F(SmsUsersRoad, SmsOfTheSameContentAreEachJournalled)
{
    prepareUsers(false);
    phone->store("SM", 1, kDeliverHowAreYou);
    phone->store("SM", 2, kDeliverHowAreYou);
    road();
    ASSERT_TRUE(serveUntil([&] { return count("AT+CMGD=2") == 1 && phone->stored("SM").empty(); }, 90))
        << readFile(dir / "host.out") << commands();
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou)); /* index 1 again */
    ASSERT_TRUE(serveUntil([&] { return count("AT+CMGD=1") == 2 && phone->stored("SM").empty(); }, 30))
        << commands();
    stopHost();
    simStop();
    EXPECT_EQ(subjectsOf(u"alice", u"a"), std::vector<std::u16string>(3, u"How are you?"));
}

/* Two SMS of the same content, the host killed the moment the phone is
 * told to delete the first: started again, it journals the first again
 * (its slot was let go of before the delete) and the second: none is
 * lost, none left. */
TEST_F(SmsUsersRoad, OfTwoSmsOfTheSameContentNoneIsLostThroughAKillAtTheDelete)
{
    prepareUsers(false);
    phone->store("SM", 1, kDeliverHowAreYou);
    phone->store("SM", 2, kDeliverHowAreYou);
    bool killed = false;
    phone->beforeDelete = [&](const std::string &) {
        if (killed)
            return true;
        killed = true;
        kill(host, SIGKILL);
        return false;
    };
    road();
    ASSERT_TRUE(serveUntil([&] { return killed; }, 90)) << readFile(dir / "host.out") << commands();
    ASSERT_EQ(waitpid(host, nullptr, 0), host);
    host = 0;
    ASSERT_EQ(phone->stored("SM").size(), 2u);
    startHost();
    ASSERT_TRUE(serveUntil([&] { return phone->stored("SM").empty(); }, 90))
        << readFile(dir / "host.out") << commands();
    stopHost();
    simStop();
    EXPECT_EQ(subjectsOf(u"alice", u"a"), std::vector<std::u16string>(3, u"How are you?"));
}

/* The earlier build named a journalled SMS by its PDU's digest alone and
 * was killed before the delete, its listing having marked both SMS of the
 * same content read: the reference recognises one of them, which is only
 * deleted, and the other is journalled. */
TEST_F(SmsUsersRoad, TheEarlierBuildsReferenceRecognisesOneSms)
{
    prepareUsers(false);
    startEngine(false);
    {
        ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
        ZQ_Res_Handle acct{0, 0}, ref{0, 0};
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMS GSM", kOwner, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &acct),
                  ZQ_RSNoError);
        ZQ_Engine_TableReferenceEntry *entry = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountRefFind(acct,
                                           "pdu 41e36043aad96dde63a85fe2f0549db34c47c21984a58bf931e38a0584e58e35",
                                           ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref),
                  ZQ_RSNoError);
        ZQ_Engine_ClockWall(&entry->time);
        ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }
    stopEngine();
    phone->storeRead("SM", 1, kDeliverHowAreYou.pdu);
    phone->storeRead("SM", 2, kDeliverHowAreYou.pdu);
    road();
    ASSERT_TRUE(serveUntil([&] { return phone->stored("SM").empty(); }, 90))
        << readFile(dir / "host.out") << commands();
    stopHost();
    simStop();
    EXPECT_EQ(subjectsOf(u"alice", u"a"), std::vector<std::u16string>{u"How are you?"});
}

}  // namespace
