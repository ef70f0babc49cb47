/* SMS notification accounts over a provider registered by the test ("SMS
 * Fake"), whose opens, sends and receptions the test drives: account types,
 * configuration, content, notify, the account machine's road through its
 * states, receiving as MESSAGE events, closing, and the module timer. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "smsevent_internal.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_alice_engine.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_table.h"
#include "zq_message.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace {

using namespace store_test;

const uint32_t kConcat = ZQ_SMSEVENT_ITEM_SMSCONCAT, kFormat = ZQ_SMSEVENT_ITEM_SMSFORMAT,
               kUnicode = ZQ_SMSEVENT_ITEM_UNICODE, kCloseDelay = ZQ_SMSEVENT_ITEM_CLOSEDELAY,
               kSendDelay = ZQ_SMSEVENT_ITEM_SENDDELAY;
const uint32_t kProviderItem = 0x40229000u; /* MODEM */

/* The provider: what was asked of it, and how it answers. */
struct FakeProvider {
    struct Channel {
        ZQ_Engine_OpCompletion openDone;
        void *openTag;
        ZQ_Engine_SMSReceiveCompletion receive;
        void *receiveTag;
        bool open;
    };
    std::map<uint32_t, Channel> channels;
    uint32_t nextId = 1;
    int opens = 0, closes = 0;
    ZQ_RS openAnswer = ZQ_RSNoError;  /* what open returns */
    bool openAtOnce = true;           /* completion queued at once */
    ZQ_RS openOutcome = ZQ_RSNoError; /* what that completion reports */
    ZQ_RS sendAnswer = ZQ_RSNoError;
    bool sendAtOnce = true;
    ZQ_RS sendOutcome = ZQ_RSNoError;
    std::vector<ZQ_SMS_Message> sent;
    struct Pending {
        ZQ_Engine_OpCompletion done;
        void *tag;
    };
    std::deque<Pending> pendingSends, pendingOpens;
    std::vector<uint32_t> itemIds;
};

FakeProvider *fake = nullptr;

ZQ_RS fakeOpen(const ZQ_WCHAR *, const char *, uint32_t itemCount, const ZQ_Message_Item *items, ZQ_Res_Handle *sms,
               ZQ_Engine_OpCompletion done, void *tag)
{
    fake->opens++;
    fake->itemIds.clear();
    for (uint32_t i = 0; i < itemCount; i++)
        fake->itemIds.push_back(items[i].id);
    if (fake->openAnswer != ZQ_RSNoError)
        return fake->openAnswer;
    const uint32_t id = fake->nextId++;
    fake->channels[id] = {done, tag, nullptr, nullptr, true};
    *sms = ZQ_Res_Handle{id, id};
    if (fake->openAtOnce)
        ZQ_Engine_ProcessQueueOpCompletion(done, tag, fake->openOutcome);
    else
        fake->pendingOpens.push_back({done, tag});
    return ZQ_RSNoError;
}

ZQ_RS fakeClose(ZQ_Res_Handle *sms)
{
    fake->closes++;
    fake->channels.erase(sms->l1);
    return ZQ_RSNoError;
}

ZQ_RS fakeSend(ZQ_Res_Handle *, const ZQ_WCHAR *, const char *, ZQ_SMS_Message *msg, ZQ_Engine_OpCompletion done,
               void *tag)
{
    if (fake->sendAnswer != ZQ_RSNoError)
        return fake->sendAnswer;
    fake->sent.push_back(*msg);
    if (fake->sendAtOnce)
        ZQ_Engine_ProcessQueueOpCompletion(done, tag, fake->sendOutcome);
    else
        fake->pendingSends.push_back({done, tag});
    return ZQ_RSNoError;
}

ZQ_RS fakeReceive(ZQ_Res_Handle *sms, ZQ_Engine_SMSReceiveCompletion done, void *tag)
{
    auto it = fake->channels.find(sms->l1);
    if (it == fake->channels.end())
        return ZQ_RSNotFound;
    it->second.receive = done;
    it->second.receiveTag = tag;
    return ZQ_RSNoError;
}

std::vector<ZQ_RS> &reports()
{
    static std::vector<ZQ_RS> list;
    return list;
}

void onReport(void *, ZQ_RS rs)
{
    reports().push_back(rs);
}

std::vector<Alert> smsAlerts(uint32_t id)
{
    std::vector<Alert> out;
    for (const Alert &a : alerts())
        if (a.module == "SMS" && a.id == id)
            out.push_back(a);
    return out;
}

std::u16string textOf(const ZQ_SMS_Message &m)
{
    ZQ_WCHAR buff[400];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_WTextGet(&m, 400, buff, &used), ZQ_RSNoError);
    return std::u16string(buff, used);
}


/* Gammu's reading (python3-gammu, an independent codec) of the SMS-SUBMIT
 * units of the messages: one "number|part/parts|text" each. */
std::vector<std::string> gammuRead(const std::vector<ZQ_SMS_Message> &messages)
{
    {
        std::ofstream in("submit.in");
        for (const ZQ_SMS_Message &m : messages) {
            unsigned char pdu[200];
            uint32_t used = 0;
            EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&m, sizeof pdu, &used, pdu), ZQ_RSNoError);
            for (uint32_t i = 0; i < used; i++) {
                char hex[3];
                snprintf(hex, sizeof hex, "%02X", pdu[i]);
                in << hex;
            }
            in << "\n";
        }
    }
    std::vector<std::string> out;
    const std::string command =
        "/usr/bin/python3 " + std::string(ZQ_GAMMU_SUBMIT) + " < submit.in > submit.out 2> submit.err";
    if (std::system(command.c_str()) != 0)
        return out;
    std::ifstream answers("submit.out");
    for (std::string line; std::getline(answers, line);) {
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        for (std::string kv; std::getline(fields, kv, '\t');)
            f[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        std::string text;
        for (size_t i = 0; i + 1 < f["body"].size(); i += 2)
            text += static_cast<char>(std::stoul(f["body"].substr(i, 2), nullptr, 16));
        out.push_back(f["number"] + "|" + f["part"] + "/" + f["parts"] + "|" + text);
    }
    return out;
}

const char kOwner[] = "+31612345678";

class SmsAccounts : public alice_engine::AliceEngine {
protected:
    SmsAccounts()
        : AliceEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_QUEUE_MODULE,
                       ZQ_JOURNAL_MODULE})
    {
    }
    void SetUp() override
    {
        StoreEngine::SetUp();
        fake = &provider;
        reports().clear();
    }
    void TearDown() override
    {
        if (moduleRunning)
            moduleStop();
        if (running) {
            for (ZQ_Res_Handle h : providerHandles)
                EXPECT_EQ(ZQ_Engine_SMSDeregister(h), ZQ_RSNoError);
        }
        StoreEngine::TearDown();
        fake = nullptr;
    }

    /* The engine with the providers, then the module's start and connect
     * as the engine runs them for a module. */
    void start(std::vector<std::pair<std::string, uint32_t>> providers = {{"SMS Fake", ZQ_ENGINE_SMS_CAN_RECEIVE}})
    {
        startEngine();
        signOnAlice();
        static const uint32_t required[] = {kProviderItem, 0};
        static const uint32_t optional[] = {kCloseDelay, kSendDelay, 0};
        for (const auto &p : providers) {
            ZQ_Res_Handle h{0, 0};
            ASSERT_EQ(ZQ_Engine_SMSRegister(p.first.c_str(), p.second, fakeOpen, required, optional, fakeClose,
                                            fakeSend, fakeReceive, &h),
                      ZQ_RSNoError);
            providerHandles.push_back(h);
        }
        ASSERT_EQ(ZQ_SMSEvent_ResTypesCreate(), ZQ_RSNoError);
        ASSERT_EQ(ZQ_SMSEvent_AccountTypesRegister(), ZQ_RSNoError);
        ASSERT_EQ(ZQ_SMSEvent_AccountsConnect(), ZQ_RSNoError);
        moduleRunning = true;
    }
    void moduleStop()
    {
        moduleRunning = false;
        EXPECT_EQ(ZQ_SMSEvent_AccountsDisconnect(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_SMSEvent_AccountsClose(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_SMSEvent_AccountTypesDeregister(), ZQ_RSNoError);
        ZQ_SMSEvent_ResTypesDestroy();
    }

    /* Alice's account of the type; flags 0x0A receive and notify, 0x08
     * notify only. */
    ZQ_RS account(const char *address, std::map<uint32_t, std::string> items = {}, uint32_t flags = 0x0A,
                  bool inactive = false, const char *type = "SMS Fake", uint32_t mode = ZQ_ENGINE_FIND_NEW,
                  const ZQ_WCHAR *user = nullptr)
    {
        ZQ_Res_Handle h{0, 0}, msg{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(user != nullptr ? admin : alice, user, type, address, mode, nullptr, nullptr,
                                         nullptr, &info, &msg, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->flags = flags;
        info->inactive = inactive ? 1 : 0;
        items.emplace(kProviderItem, "phone");
        for (const auto &i : items)
            EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, i.first, i.second.c_str()), ZQ_RSNoError);
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    }
    ZQ_RS removeAccount(const char *address)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_AccountFind(alice, nullptr, "SMS Fake", address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE);
    }
    ZQ_RS notify(const char *address, const std::u16string &text, const char *to = "",
                 const std::u16string &subject = u"", const char *type = "text/plain")
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_AccountFind(alice, nullptr, "SMS Fake", address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        rs = ZQ_Engine_AccountNotify(h, to, subject.c_str(), type, text.c_str(), onReport, nullptr);
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return rs;
    }
    /* The module's record of the account. */
    ZQ_SMSEvent_Account *record(const char *address, const char *type = "SMS Fake")
    {
        ZQ_Res_Handle h{0, 0};
        void *next = nullptr;
        for (;;) {
            void *buffer = nullptr;
            if (ZQ_Res_Walk(ZQ_SMSEvent_ResTypeAccount, &h, &buffer, &next) != ZQ_RSNoError || buffer == nullptr)
                return nullptr;
            auto *a = static_cast<ZQ_SMSEvent_Account *>(buffer);
            if (strcmp(a->origAddress, address) == 0 && strcmp(a->accountType, type) == 0)
                return a;
            if (next == nullptr)
                return nullptr;
        }
    }
    int32_t state(const char *address)
    {
        ZQ_SMSEvent_Account *a = record(address);
        return a ? a->state : -1;
    }
    /* Runs until the account's first run (15 s wait, then a tick). */
    void firstRun() { runFor(21); }
    /* The module started with a notifying account of kOwner's, the items
     * given, until its first run. */
    void startNotifying(std::map<uint32_t, std::string> items = {})
    {
        start();
        ASSERT_EQ(account(kOwner, items, 0x08), ZQ_RSNoError);
        firstRun();
    }

    /* Alice's MESSAGE events. */
    std::vector<ZQ_Engine_TableJournalEntry> messages() { return alice_engine::receivedMessages(alice); }
    /* An SMS arriving on the account's channel (the only one open): what
     * the receiver answers. */
    ZQ_RS arrive(const char *from, const std::string &text, const char *id = "", uint32_t flags = 0,
                 const char *slot = "")
    {
        ZQ_SMS_Message m;
        ZQ_SMS_Create(&m, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
        strcpy(m.address, from);
        ZQ_SMS_TextAdd(&m, nullptr, static_cast<uint32_t>(text.size()), text.data(), nullptr);
        return deliver(m, id, flags, slot);
    }
    ZQ_RS deliver(ZQ_SMS_Message &m, const char *id = "", uint32_t flags = 0, const char *slot = "")
    {
        EXPECT_EQ(provider.channels.size(), 1u);
        if (provider.channels.size() != 1)
            return ZQ_RSWrongState;
        FakeProvider::Channel &c = provider.channels.begin()->second;
        EXPECT_NE(c.receive, nullptr);
        if (c.receive == nullptr)
            return ZQ_RSWrongState;
        ZQ_Engine_SMSReceived received{};
        snprintf(received.id, sizeof received.id, "%s", id);
        snprintf(received.slot, sizeof received.slot, "%s", slot);
        received.flags = flags | ZQ_ENGINE_SMS_SLOTTED;
        return c.receive(c.receiveTag, &m, &received);
    }
    /* An SMS from a provider built before slots: its record ends behind
     * its flags, on a heap block of that size (the sanitizer stops a read
     * beyond it). */
    ZQ_RS arriveEarlier(const char *from, const std::string &text, const char *id, uint32_t flags)
    {
        ZQ_SMS_Message m;
        ZQ_SMS_Create(&m, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
        strcpy(m.address, from);
        ZQ_SMS_TextAdd(&m, nullptr, static_cast<uint32_t>(text.size()), text.data(), nullptr);
        EXPECT_EQ(provider.channels.size(), 1u);
        if (provider.channels.size() != 1)
            return ZQ_RSWrongState;
        FakeProvider::Channel &c = provider.channels.begin()->second;
        std::unique_ptr<char[]> record(new char[ZQ_ENGINE_SMS_RECEIVED_EARLIER_SIZE]());
        snprintf(record.get(), ZQ_ENGINE_SMS_ID_SIZE, "%s", id);
        memcpy(record.get() + ZQ_ENGINE_SMS_ID_SIZE, &flags, sizeof flags);
        return c.receive(c.receiveTag, &m, reinterpret_cast<const ZQ_Engine_SMSReceived *>(record.get()));
    }
    /* A part of a concatenated UCS-2 message (8-bit reference). */
    static ZQ_SMS_Message part(const char *from, uint8_t ref, uint8_t total, uint8_t seq, const std::u16string &units)
    {
        ZQ_SMS_Message m;
        ZQ_SMS_Create(&m, 0, 0, 0, ZQ_SMS_ENCODING_UCS2);
        strcpy(m.address, from);
        const unsigned char concat[] = {ref, total, seq};
        EXPECT_EQ(ZQ_SMS_UserDataElemAdd(&m, 0x00, 3, concat), ZQ_RSNoError);
        m.content.encoded.ucs2.wchars = static_cast<uint32_t>(units.size());
        for (size_t i = 0; i < units.size(); i++)
            m.content.encoded.ucs2.data[i] = units[i];
        return m;
    }
    void completeSend(ZQ_RS rs)
    {
        ASSERT_FALSE(provider.pendingSends.empty());
        FakeProvider::Pending p = provider.pendingSends.front();
        provider.pendingSends.pop_front();
        p.done(p.tag, rs);
    }

    FakeProvider provider;
    std::vector<ZQ_Res_Handle> providerHandles;
    bool moduleRunning = false;
};

TEST_F(SmsAccounts, OneAccountTypePerProviderWithItsFlags)
{
    start({{"SMS Fake", ZQ_ENGINE_SMS_CAN_RECEIVE}, {"SMS Sendonly", 0}});
    struct Case {
        const char *type;
        uint32_t flags;
    } cases[] = {{"SMS Fake", 14}, {"SMS Sendonly", 8}};
    for (const Case &c : cases) {
        uint32_t flags = 0, addressTypes = 0, requiredCount = 0, optionalCount = 0;
        const uint32_t *required = nullptr, *optional = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountTypeQuery(c.type, &flags, &addressTypes, &requiredCount, &required, &optionalCount,
                                             &optional),
                  ZQ_RSNoError);
        EXPECT_EQ(flags, c.flags) << c.type;
        EXPECT_EQ(addressTypes, 6u) << "PHONE and CELL";
        ASSERT_EQ(requiredCount, 1u);
        EXPECT_EQ(required[0], kProviderItem);
        const std::vector<uint32_t> want = {kCloseDelay, kSendDelay, kConcat, kFormat, kUnicode};
        EXPECT_EQ(std::vector<uint32_t>(optional, optional + optionalCount), want);
    }
}

TEST_F(SmsAccounts, WithoutProviderNoAccountType)
{
    start({});
    const char *types[40];
    ASSERT_EQ(ZQ_Engine_AccountTypeList(40, types), ZQ_RSNoError);
    for (int i = 0; types[i] != nullptr; i++)
        EXPECT_NE(std::string(types[i]).substr(0, 4), "SMS ");
}

TEST_F(SmsAccounts, ConfigurationAndContent)
{
    start();
    struct Case {
        std::map<uint32_t, std::string> items;
        uint16_t count;
        uint32_t maxSize;
        uint8_t unicode;
    } cases[] = {
        {{}, 1, 160, 0},
        {{{kConcat, "0"}}, 1, 160, 0},
        {{{kConcat, "9"}}, 6, 960, 0},
        {{{kConcat, "3"}, {kFormat, "text/plain"}}, 3, 480, 0},
        {{{kConcat, "3"}, {kFormat, "text/x-ostrel-ems"}}, 3, 960, 0},
        {{{kConcat, "3"}, {kFormat, std::string(64, 'x')}}, 3, 480, 0}, /* too long: ignored */
        {{{kUnicode, "yes"}}, 1, 160, 1},
        {{{kUnicode, "Yes"}}, 1, 160, 1},
        {{{kUnicode, "ON"}}, 1, 160, 1},
        {{{kUnicode, "True"}}, 1, 160, 1},
        {{{kUnicode, "no"}}, 1, 160, 0},
        {{{kUnicode, "yess"}}, 1, 160, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string address = "+3161000000" + std::to_string(n++);
        ASSERT_EQ(account(address.c_str(), c.items), ZQ_RSNoError);
        ZQ_SMSEvent_Account *a = record(address.c_str());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->config.smsCount, c.count) << address;
        EXPECT_EQ(a->config.unicode, c.unicode) << address;
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "SMS Fake", address.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        const char *types = nullptr;
        uint32_t maxSize = 0;
        ASSERT_EQ(ZQ_Engine_AccountContentType(h, &types, &maxSize), ZQ_RSNoError);
        EXPECT_EQ(maxSize, c.maxSize) << address;
        EXPECT_STREQ(types, "text/x-ostrel-ems, text/vnd.wap.si, text/vnd.wap.sl, text/vnd.wap.wml, "
                            "text/x-wap-prov.browser-settings, text/x-wap-prov.browser-bookmarks, "
                            "text/vnd.nokia.syncset, text/plain; q=0.9");
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }
}

/* A notification on a closed account: open, send, close, with both delays
 * 0; the notifier hears of it once, and incident 405 names the
 * destination. */
TEST_F(SmsAccounts, NotificationOpensSendsAndCloses)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying());
    EXPECT_EQ(provider.opens, 0) << "the stop-listening operation is dropped without opening";
    EXPECT_EQ(notify(kOwner, u"Meeting at 10"), ZQ_RSNoError);
    EXPECT_TRUE(reports().empty()) << "never inside the notify";
    runFor(1);
    ASSERT_EQ(provider.sent.size(), 1u);
    EXPECT_EQ(textOf(provider.sent[0]), u"Meeting at 10");
    EXPECT_STREQ(provider.sent[0].address, kOwner) << "an empty to: the account's own number";
    EXPECT_EQ(reports(), std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_EQ(provider.closes, 1);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    ASSERT_EQ(smsAlerts(405).size(), 1u);
    EXPECT_EQ(smsAlerts(405)[0].params[0], u"+31612345678");
    EXPECT_EQ(notify(kOwner, u"x", "0612 000111"), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(provider.sent.size(), 2u);
    EXPECT_STREQ(provider.sent[1].address, "0612000111") << "to as the notifier gave it";
}

TEST_F(SmsAccounts, NotifyFailuresAreIncidents)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    EXPECT_EQ(notify(kOwner, u"", "", u""), ZQ_RSInvalidParameter);
    ASSERT_EQ(smsAlerts(301).size(), 1u);
    EXPECT_EQ(smsAlerts(301)[0].params[0], u"420002");
    EXPECT_EQ(notify(kOwner, u"", "", u"Subject only"), ZQ_RSNoError);
    EXPECT_EQ(notify(kOwner, u"<ems><body><p>x</q></body></ems>", "", u"", "text/x-ostrel-ems"), ZQ_RSSyntaxError);
    EXPECT_EQ(smsAlerts(302).size(), 1u) << "the formatter's report";
    runFor(21);
    ASSERT_EQ(provider.sent.size(), 1u);
    EXPECT_EQ(textOf(provider.sent[0]), u"Subject only");
}

/* UTF-16 text of three UTF-8 bytes per unit reaches the SMS whole. */
TEST_F(SmsAccounts, TextOfThreeBytesPerUnitIsKeptWhole)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying());
    ASSERT_EQ(notify(kOwner, u"\u20AC\u20AC\u20AC\u20AC"), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(provider.sent.size(), 1u);
    EXPECT_EQ(textOf(provider.sent[0]), u"\u20AC\u20AC\u20AC\u20AC");
    char out[13];
    size_t used = 0;
    const char16_t text[] = u"\u20AC\u20AC\u20AC\u20AC";
    ASSERT_EQ(ZQ_SMSEvent_TextToUTF8(text, 4, out, 10, &used), ZQ_RSNoError);
    EXPECT_EQ(used, 9u) << "a text beyond the room is cut at a whole character";
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    ASSERT_EQ(ZQ_SMSEvent_TextToUTF8(lone, 3, out, sizeof out, &used), ZQ_RSNoError);
    EXPECT_EQ(std::string(out, used), "a?b");
}

TEST_F(SmsAccounts, LongPlainTextGoesAsConcatenatedParts)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying({{kConcat, "3"}}));
    std::u16string text;
    for (int i = 0; i < 30; i++)
        text += u"word " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u" ";
    text += u"<&>";
    ASSERT_EQ(notify(kOwner, text), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(provider.sent.size(), 2u);
    std::string narrowText;
    for (char16_t c : text)
        narrowText += static_cast<char>(c);
    const auto read = gammuRead(provider.sent);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].substr(0, read[0].rfind('|')), std::string(kOwner) + "|1/2");
    EXPECT_EQ(read[1].substr(0, read[1].rfind('|')), std::string(kOwner) + "|2/2");
    EXPECT_EQ(read[0].substr(read[0].rfind('|') + 1) + read[1].substr(read[1].rfind('|') + 1), narrowText);
    /* Beyond the account's parts: refused, and not completed. */
    EXPECT_NE(notify(kOwner, text + text + text + text), ZQ_RSNoError);
    EXPECT_EQ(smsAlerts(301).size(), 1u);
    EXPECT_EQ(reports(), std::vector<ZQ_RS>{ZQ_RSNoError});
}

TEST_F(SmsAccounts, ReceivingAccountListensAndTakesItsOwnersMessages)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    runFor(14);
    EXPECT_EQ(provider.opens, 0);
    runFor(7);
    EXPECT_EQ(provider.opens, 1);
    EXPECT_EQ(state(kOwner), SMSStateListening);
    EXPECT_EQ(arrive("+31612345678", "status"), ZQ_RSNoError);
    EXPECT_EQ(arrive("0612345678", "national form"), ZQ_RSNoError);
    EXPECT_EQ(arrive("+31699999999", "someone else"), ZQ_RSRejected) << "never kept: not wanted";
    const auto got = messages();
    ASSERT_EQ(got.size(), 2u);
    std::set<std::u16string> subjects = {got[0].subject, got[1].subject};
    EXPECT_EQ(subjects, (std::set<std::u16string>{u"status", u"national form"}));
    EXPECT_STREQ(got[0].accountType, "SMS Fake");
    EXPECT_STREQ(got[0].address, kOwner);
    EXPECT_STREQ(got[0].originator, kOwner);
    EXPECT_EQ(got[0].originatorType, 3);
    /* Notifications while listening keep the channel open. */
    ASSERT_EQ(notify(kOwner, u"pong"), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(provider.sent.size(), 1u);
    EXPECT_EQ(state(kOwner), SMSStateListening);
    EXPECT_EQ(provider.closes, 0);
    /* An update that stops receiving: deafen, then close. */
    ASSERT_EQ(account(kOwner, {}, 0x08, false, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    runFor(21);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    EXPECT_EQ(provider.closes, 1);
}

/* One phone, several owners: the channel of alice's account hands over
 * what the phone receives, and each SMS goes to the account of the phone
 * whose owner sent it, also one whose own channel is not listening yet (bob
 * added just now). An account of the same type on another phone, one that
 * only notifies and one that is inactive take nothing: their owners' SMS
 * are not for this receiver, as are a stranger's. */
TEST_F(SmsAccounts, EachSmsOfAPhoneGoesToTheAccountOfItsSender)
{
    start();
    const char kBobs[] = "+31687654321", kElsewhere[] = "+31611111111", kNotifying[] = "+31622222222",
               kInactive[] = "+31633333333";
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    firstRun();
    ASSERT_EQ(state(kOwner), SMSStateListening);
    addUser(admin, u"bob", u"b");
    ASSERT_EQ(account(kBobs, {}, 0x0A, false, "SMS Fake", ZQ_ENGINE_FIND_NEW, u"bob"), ZQ_RSNoError);
    ASSERT_EQ(account(kElsewhere, {{kProviderItem, "other phone"}}), ZQ_RSNoError);
    ASSERT_EQ(account(kNotifying, {}, 0x08), ZQ_RSNoError);
    ASSERT_EQ(account(kInactive, {}, 0x0A, true), ZQ_RSNoError);
    ASSERT_EQ(provider.channels.size(), 1u) << "bob's channel is not open yet";
    EXPECT_EQ(arrive(kBobs, "for bob"), ZQ_RSNoError);
    EXPECT_EQ(arrive(kOwner, "for alice"), ZQ_RSNoError);
    for (const char *from : {kElsewhere, kNotifying, kInactive, "+31699999999"})
        EXPECT_EQ(arrive(from, "for nobody"), ZQ_RSRejected) << from;
    const auto alices = messages();
    ASSERT_EQ(alices.size(), 1u);
    EXPECT_EQ(std::u16string(alices[0].subject), u"for alice");
    const auto bobs = alice_engine::receivedMessages(signedOn(u"bob", u"b"));
    ASSERT_EQ(bobs.size(), 1u);
    EXPECT_EQ(std::u16string(bobs[0].subject), u"for bob");
    EXPECT_STREQ(bobs[0].address, kBobs);
    EXPECT_STREQ(bobs[0].originator, kBobs);
}

/* A message handed over again under the id the provider gave it (its
 * delete failed, or the service stopped between the journal and the
 * delete) is known: kept, not journalled twice. The id is kept with the
 * event and outlives the module's run; a month later it is forgotten. */
TEST_F(SmsAccounts, AMessageJournalledBeforeIsKnownByItsId)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    firstRun();
    EXPECT_EQ(arrive(kOwner, "once", "0123abcd"), ZQ_RSNoError);
    EXPECT_EQ(arrive(kOwner, "once", "0123abcd"), ZQ_RSNoError);
    EXPECT_EQ(arrive(kOwner, "same text, another message", "4567ef01"), ZQ_RSNoError);
    EXPECT_EQ(messages().size(), 2u);
    /* The module's run ends and a new one begins, its account set up
     * again: still known. */
    auto restart = [&] {
        moduleStop();
        ASSERT_EQ(ZQ_SMSEvent_ResTypesCreate(), ZQ_RSNoError);
        ASSERT_EQ(ZQ_SMSEvent_AccountTypesRegister(), ZQ_RSNoError);
        ASSERT_EQ(ZQ_SMSEvent_AccountsConnect(), ZQ_RSNoError);
        moduleRunning = true;
        ASSERT_EQ(account(kOwner, {}, 0x0A, false, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
        runFor(21);
    };
    restart();
    EXPECT_EQ(arrive(kOwner, "once", "0123abcd"), ZQ_RSNoError);
    EXPECT_EQ(messages().size(), 2u);
    /* Set up again a month and a day later: forgotten. */
    ZQ_Engine_ClockAdvance(31 * 24 * 3600, 0);
    restart();
    EXPECT_EQ(arrive(kOwner, "once", "0123abcd"), ZQ_RSNoError);
    EXPECT_EQ(messages().size(), 3u);
}

/* Messages of the same content have the same digest: a held one is known
 * by its digest and the slot the provider read it from, and never when
 * the provider reports it unread (a new message in a slot given again). A
 * reference of an earlier build (the digest alone) recognises one held
 * message, whose slot it then names. Once the provider let go of a slot,
 * its reference stands for the next message there no more, unless the
 * provider restores it (it kept the message after all). */
TEST_F(SmsAccounts, AHeldMessageIsKnownByItsDigestAndSlot)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    firstRun();
    const uint32_t held = ZQ_ENGINE_SMS_HELD, unread = ZQ_ENGINE_SMS_HELD | ZQ_ENGINE_SMS_UNREAD,
                   released = ZQ_ENGINE_SMS_HELD | ZQ_ENGINE_SMS_RELEASED,
                   restored = ZQ_ENGINE_SMS_HELD | ZQ_ENGINE_SMS_RESTORED;
    const struct {
        const char *what;
        const char *id;
        const char *slot;
        uint32_t flags;
        size_t journalled; /* events after it */
        ZQ_RS answer;      /* the receiver's */
    } steps[] = {
        {"a message", "d1", "SM 1", unread, 1, ZQ_RSNoError},
        {"the same content in another slot", "d1", "SM 2", unread, 2, ZQ_RSNoError},
        {"the first handed over again", "d1", "SM 1", held, 2, ZQ_RSNoError},
        {"the second handed over again", "d1", "SM 2", held, 2, ZQ_RSNoError},
        {"a new one in the first slot again", "d1", "SM 1", unread, 3, ZQ_RSNoError},
        {"one read before it was journalled", "d1", "SM 3", held, 4, ZQ_RSNoError},
        {"the earlier build's reference (digest alone)", "d2", "", 0, 5, ZQ_RSNoError},
        {"recognised by it", "d2", "SM 4", held, 5, ZQ_RSNoError},
        {"another of that content", "d2", "SM 5", held, 6, ZQ_RSNoError},
        {"the recognised one again, by its slot", "d2", "SM 4", held, 6, ZQ_RSNoError},
        {"the first slot let go of", "d1", "SM 1", released, 6, ZQ_RSNoError},
        {"the same content in it again, reported read", "d1", "SM 1", held, 7, ZQ_RSNoError},
        {"let go of again for its delete", "d1", "SM 1", released, 7, ZQ_RSNoError},
        {"the delete refused: the reference stands again", "d1", "SM 1", restored, 7, ZQ_RSNoError},
        {"handed over again: known", "d1", "SM 1", held, 7, ZQ_RSNoError},
        {"another slot let go of that held nothing known", "d1", "SM 9", released, 7, ZQ_RSNotFound},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(arrive(kOwner, "same", st.id, st.flags, st.slot), st.answer);
        EXPECT_EQ(messages().size(), st.journalled);
    }
}

/* The record of a provider built before slots (id and flags only) is read
 * within its bytes: its message is known by its digest alone. */
TEST_F(SmsAccounts, ARecordOfTheEarlierLayoutIsReadWithinIt)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    firstRun();
    EXPECT_EQ(arriveEarlier(kOwner, "old", "e1", ZQ_ENGINE_SMS_HELD), ZQ_RSNoError);
    EXPECT_EQ(arriveEarlier(kOwner, "old", "e1", ZQ_ENGINE_SMS_HELD), ZQ_RSNoError);
    EXPECT_EQ(messages().size(), 1u) << "handed over again: known";
    EXPECT_EQ(arrive(kOwner, "old", "e1", ZQ_ENGINE_SMS_HELD, "SM 1"), ZQ_RSNoError);
    EXPECT_EQ(messages().size(), 1u) << "the digest alone recognises it in its slot";
}

/* The parts of a concatenated message that the provider holds are taken
 * in until all have come and journalled as one, their UTF-16 units joined
 * before the text is read: a character beyond the first plane whose two
 * halves lie in two parts stays whole. A part handed over again is known.
 * Parts the provider does not hold are journalled one by one; a part that
 * waited ten minutes for the rest is journalled with what came. */
TEST_F(SmsAccounts, PartsOfOneMessageAreJoinedBeforeTheirTextIsRead)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    firstRun();
    const std::u16string whole = u"Party tonight \U0001F389 bring friends";
    const size_t cut = whole.find(u'\xD83C') + 1; /* between the two halves */
    ZQ_SMS_Message second = part(kOwner, 7, 2, 2, whole.substr(cut));
    ZQ_SMS_Message first = part(kOwner, 7, 2, 1, whole.substr(0, cut));
    EXPECT_EQ(deliver(second, "p2", ZQ_ENGINE_SMS_HELD), ZQ_RSIncomplete);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(deliver(first, "p1", ZQ_ENGINE_SMS_HELD), ZQ_RSNoError);
    auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::u16string(got[0].subject), whole);
    EXPECT_EQ(deliver(second, "p2", ZQ_ENGINE_SMS_HELD), ZQ_RSNoError) << "known: it is deleted";
    EXPECT_EQ(messages().size(), 1u);

    /* Not held by the provider (delivered directly): each on its own. */
    ZQ_SMS_Message direct = part(kOwner, 8, 2, 1, u"first half");
    EXPECT_EQ(deliver(direct, "d1"), ZQ_RSNoError);
    EXPECT_EQ(messages().size(), 2u);

    /* The rest never comes: journalled as it is, ten minutes on. */
    ZQ_SMS_Message lone = part(kOwner, 9, 3, 1, u"only part");
    EXPECT_EQ(deliver(lone, "l1", ZQ_ENGINE_SMS_HELD), ZQ_RSIncomplete);
    ZQ_Engine_ClockAdvance(9 * 60, 0);
    EXPECT_EQ(deliver(lone, "l1", ZQ_ENGINE_SMS_HELD), ZQ_RSIncomplete);
    ZQ_Engine_ClockAdvance(2 * 60, 0);
    EXPECT_EQ(deliver(lone, "l1", ZQ_ENGINE_SMS_HELD), ZQ_RSNoError);
    got = messages();
    ASSERT_EQ(got.size(), 3u);
    std::set<std::u16string> subjects;
    for (const auto &e : got)
        subjects.insert(e.subject);
    EXPECT_EQ(subjects, (std::set<std::u16string>{whole, u"first half", u"only part"}));
}

/* The provider says its listening channel receives no more (the phone went
 * away): the account closes it and, from a later tick, opens a new channel
 * and listens again; a send in flight then ends first. */
TEST_F(SmsAccounts, LostListeningChannelIsClosedAndListenedOnAgain)
{
    start();
    ASSERT_EQ(account(kOwner), ZQ_RSNoError);
    firstRun();
    ASSERT_EQ(state(kOwner), SMSStateListening);
    auto lose = [&] {
        ASSERT_EQ(provider.channels.size(), 1u);
        FakeProvider::Channel &c = provider.channels.begin()->second;
        c.receive(c.receiveTag, nullptr, nullptr);
    };
    lose();
    EXPECT_EQ(provider.closes, 0) << "never inside the provider's call";
    runFor(1);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    EXPECT_EQ(provider.closes, 1);
    runFor(36);
    EXPECT_EQ(provider.opens, 2);
    ASSERT_EQ(state(kOwner), SMSStateListening);
    EXPECT_EQ(arrive(kOwner, "back"), ZQ_RSNoError);
    ASSERT_EQ(messages().size(), 1u);

    /* Lost while a notification is in flight. */
    provider.sendAtOnce = false;
    ASSERT_EQ(notify(kOwner, u"ping"), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(state(kOwner), SMSStateListeningSending);
    lose();
    runFor(1);
    completeSend(ZQ_RSDisconnected);
    runFor(1);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    EXPECT_EQ(provider.closes, 2);
    EXPECT_EQ(reports(), std::vector<ZQ_RS>{ZQ_RSDisconnected});
    runFor(36);
    EXPECT_EQ(provider.opens, 3);
    EXPECT_EQ(state(kOwner), SMSStateListening);

    /* Lost, and the phone not back at the next open (refused at once, or
     * failing later): the account tries again at its next run until a
     * channel opens. */
    provider.openAnswer = ZQ_RSDisconnected;
    lose();
    runFor(36);
    EXPECT_GE(provider.opens, 4);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    provider.openAnswer = ZQ_RSNoError;
    provider.openOutcome = ZQ_RSDisconnected;
    const int failing = provider.opens;
    runFor(36);
    EXPECT_GT(provider.opens, failing);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    provider.openOutcome = ZQ_RSNoError;
    const int before = provider.opens;
    runFor(36);
    EXPECT_GT(provider.opens, before);
    EXPECT_EQ(state(kOwner), SMSStateListening);
}

/* A close delay running when new work arrives is cancelled: the send is
 * not failed by the old timer. */
TEST_F(SmsAccounts, NewWorkCancelsTheCloseDelay)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying({{kCloseDelay, "30"}}));
    provider.sendAtOnce = false;
    ASSERT_EQ(notify(kOwner, u"one"), ZQ_RSNoError);
    runFor(1);
    completeSend(ZQ_RSNoError);
    EXPECT_EQ(state(kOwner), SMSStateCloseDelay);
    runFor(20);
    ASSERT_EQ(notify(kOwner, u"two"), ZQ_RSNoError);
    EXPECT_EQ(state(kOwner), SMSStateSending);
    runFor(20); /* beyond the first delay's end */
    EXPECT_EQ(state(kOwner), SMSStateSending);
    completeSend(ZQ_RSNoError);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSNoError}));
    runFor(1);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSNoError, ZQ_RSNoError}));
    EXPECT_EQ(state(kOwner), SMSStateCloseDelay);
    runFor(31);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    EXPECT_EQ(provider.opens, 1);
    EXPECT_EQ(provider.closes, 1);
}

TEST_F(SmsAccounts, SendDelayWaitsAfterOpening)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying({{kSendDelay, "10"}}));
    ASSERT_EQ(notify(kOwner, u"one"), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(state(kOwner), SMSStateSendDelay);
    ASSERT_EQ(notify(kOwner, u"two"), ZQ_RSNoError);
    EXPECT_EQ(state(kOwner), SMSStateSendDelay) << "work while the delay runs waits";
    runFor(10);
    EXPECT_EQ(provider.sent.size(), 2u);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
}

/* A stop-listening operation that reaches the head while the account
 * selects is dropped and the account goes on (no rest in Selecting). */
TEST_F(SmsAccounts, IgnoreInSelectingGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying());
    provider.sendAtOnce = false;
    ASSERT_EQ(notify(kOwner, u"one"), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(state(kOwner), SMSStateSending);
    ASSERT_EQ(account(kOwner, {}, 0x08, false, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    completeSend(ZQ_RSNoError);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    EXPECT_EQ(provider.closes, 1);
}

TEST_F(SmsAccounts, FailuresCompleteEveryQueuedNotification)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying());
    /* A send that fails later: its status, and the one queued behind. */
    provider.sendAtOnce = false;
    ASSERT_EQ(notify(kOwner, u"one"), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(notify(kOwner, u"two"), ZQ_RSNoError);
    completeSend(ZQ_RSDisconnected);
    runFor(1);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSDisconnected}));
    EXPECT_EQ(state(kOwner), SMSStateSending) << "the next one goes";
    completeSend(ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    /* A send that cannot start: incident 400 and Fail. */
    reports().clear();
    provider.sendAnswer = ZQ_RSDisconnected;
    ASSERT_EQ(notify(kOwner, u"three"), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSDisconnected}));
    EXPECT_EQ(smsAlerts(400).size(), 1u);
    EXPECT_EQ(state(kOwner), SMSStateClosed);
    /* An open that fails at once, and one that fails later. */
    provider.sendAnswer = ZQ_RSNoError;
    reports().clear();
    provider.openAnswer = ZQ_RSNotFound;
    ASSERT_EQ(notify(kOwner, u"four"), ZQ_RSNoError);
    runFor(1);
    provider.openAnswer = ZQ_RSNoError;
    provider.openOutcome = ZQ_RSTimedOut;
    ASSERT_EQ(notify(kOwner, u"five"), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSNotFound, ZQ_RSTimedOut}));
    EXPECT_EQ(state(kOwner), SMSStateClosed);
}

/* Deleting the account while its channel opens: the queued notification
 * completes with "Aborted", the record waits for the open's completion and
 * then closes the channel; nothing is left. */
TEST_F(SmsAccounts, CloseWhileOpeningWaitsForTheOpen)
{
    ASSERT_NO_FATAL_FAILURE(startNotifying());
    provider.openAtOnce = false;
    ASSERT_EQ(notify(kOwner, u"one"), ZQ_RSNoError);
    EXPECT_EQ(state(kOwner), SMSStateOpening);
    ASSERT_EQ(removeAccount(kOwner), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSAborted}));
    EXPECT_EQ(moduleResUsed("SMS Account"), 1u);
    EXPECT_EQ(moduleResUsed("SMS Operation"), 0u);
    FakeProvider::Pending p = provider.pendingOpens.front();
    p.done(p.tag, ZQ_RSNoError);
    EXPECT_EQ(provider.closes, 1);
    EXPECT_EQ(moduleResUsed("SMS Account"), 0u);
    EXPECT_EQ(notify(kOwner, u"two"), ZQ_RSNotFound);
}

TEST_F(SmsAccounts, ClosingCompletesQueuedNotifications)
{
    start();
    ASSERT_EQ(account(kOwner, {}, 0x08), ZQ_RSNoError);
    ASSERT_EQ(notify(kOwner, u"one"), ZQ_RSNoError);
    ASSERT_EQ(notify(kOwner, u"two"), ZQ_RSNoError);
    moduleStop();
    runFor(1);
    EXPECT_EQ(reports(), (std::vector<ZQ_RS>{ZQ_RSAborted, ZQ_RSAborted}));
}

TEST_F(SmsAccounts, ChangesFollowTheAccount)
{
    start();
    ASSERT_EQ(account(kOwner, {}, 0x08), ZQ_RSNoError);
    EXPECT_NE(record(kOwner), nullptr);
    ZQ_SMSEvent_AccountType *type = nullptr;
    {
        ZQ_Res_Handle h{0, 0};
        void *buffer = nullptr, *next = nullptr;
        ASSERT_EQ(ZQ_Res_Walk(ZQ_SMSEvent_ResTypeAccountType, &h, &buffer, &next), ZQ_RSNoError);
        type = static_cast<ZQ_SMSEvent_AccountType *>(buffer);
    }
    ZQ_Engine_TableAccountEntry info{};
    ZQ_Res_Handle msg{0, 0};
    ASSERT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMSEvent_AccountTypeChange(type, 1, u"alice", "0612345678", &info, msg), ZQ_RSAlreadyExists);
    EXPECT_EQ(ZQ_SMSEvent_AccountTypeChange(type, 4, u"alice", kOwner, &info, msg), ZQ_RSInvalidParameter);
    /* Deactivated: closed; activated again: added. */
    ASSERT_EQ(account(kOwner, {}, 0x08, true, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    EXPECT_EQ(record(kOwner), nullptr);
    ASSERT_EQ(account(kOwner, {}, 0x08, false, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    EXPECT_NE(record(kOwner), nullptr);
    /* Changed while inactive: stored, not run; activated: run with what
     * was stored. */
    ASSERT_EQ(account(kOwner, {}, 0x08, true, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    ASSERT_EQ(account(kOwner, {{kConcat, "3"}}, 0x08, true, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    EXPECT_EQ(record(kOwner), nullptr);
    ASSERT_EQ(account(kOwner, {}, 0x08, false, "SMS Fake", ZQ_ENGINE_FIND_EXACT), ZQ_RSNoError);
    ASSERT_NE(record(kOwner), nullptr);
    EXPECT_EQ(record(kOwner)->config.smsCount, 3u);
    /* Another user's account of the number: changed while inactive, it
     * leaves alice's running; activated, it finds the number taken. */
    addUser(admin, u"bob", u"b");
    ASSERT_EQ(account(kOwner, {}, 0x08, true, "SMS Fake", ZQ_ENGINE_FIND_NEW, u"bob"), ZQ_RSNoError);
    ASSERT_EQ(account(kOwner, {{kConcat, "2"}}, 0x08, true, "SMS Fake", ZQ_ENGINE_FIND_EXACT, u"bob"), ZQ_RSNoError);
    EXPECT_EQ(account(kOwner, {}, 0x08, false, "SMS Fake", ZQ_ENGINE_FIND_EXACT, u"bob"), ZQ_RSAlreadyExists);
    ASSERT_NE(record(kOwner), nullptr);
    EXPECT_EQ(std::u16string(record(kOwner)->user), u"alice");
    EXPECT_EQ(record(kOwner)->config.smsCount, 3u);
    /* An add that fails leaves no table entry behind: an unlockable item
     * message. */
    ZQ_Engine_MessageDestroy(msg);
    EXPECT_NE(ZQ_SMSEvent_AccountTypeChange(type, 1, u"alice", "+31611111111", &info, msg), ZQ_RSNoError);
    EXPECT_EQ(record("+31611111111"), nullptr);
    ZQ_SMSEvent_Account *found = nullptr;
    EXPECT_EQ(ZQ_SMSEvent_AccountFind(type, "+31611111111", &found), ZQ_RSNotFound);
    EXPECT_EQ(moduleResUsed("SMS Account"), 1u);
    EXPECT_EQ(moduleResUsed("SMS Operation"), 1u) << "the first account's listen operation";
}

TEST_F(SmsAccounts, ThreeDueAccountsPerTick)
{
    start();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(account(("+3161234000" + std::to_string(i)).c_str(), {}, 0x0A), ZQ_RSNoError);
    runFor(21);
    EXPECT_EQ(provider.opens, 3);
    runFor(20);
    EXPECT_EQ(provider.opens, 5);
}

}  // namespace
