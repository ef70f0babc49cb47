/* The account core's pieces on their own: the configuration read from an
 * account's items, the back-off, the change operations that need no
 * engine, and the POP3 reply lines of RFC 1939's examples. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "email_content_digest.h"
#include "email_id_digest.h"
#include "email_internal.h"
#include "email_pop3.h"
#include "zq_ssl.h"
#include "zq_status.h"

namespace {

ZQ_Email_AccountConfig configure(const std::vector<std::pair<uint32_t, std::string>> &items, int tag = ZQ_EMAIL_POP3,
                                 const ZQ_Engine_TcpProvider **tcp = nullptr)
{
    std::vector<ZQ_Message_Item> list;
    for (auto &i : items)
        list.push_back({i.first, static_cast<uint16_t>(i.second.size() + 1), i.second.c_str()});
    ZQ_Email_AccountConfig c;
    const ZQ_Engine_TcpProvider *t = nullptr;
    ZQ_Email_AccountConfigure(&c, tcp ? tcp : &t, tag, static_cast<uint32_t>(list.size()), list.data());
    return c;
}

TEST(EmailConfig, DefaultsWithoutItems)
{
    ZQ_Email_AccountConfig c = configure({});
    EXPECT_EQ(c.retrySeconds, 300u);
    EXPECT_EQ(c.retryMax, 5u);
    EXPECT_EQ(c.maxMessages, 100u);
    EXPECT_EQ(c.maxAge, 0u);
    EXPECT_EQ(c.port, 0u);
    EXPECT_EQ(c.retrieve, 0u);
    EXPECT_EQ(c.refused, nullptr);
}

TEST(EmailConfig, Booleans)
{
    struct {
        const char *value;
        bool on;
    } cases[] = {{"yes", true}, {"Yes", true}, {"ON", true}, {"true", true}, {"TRUE", true},
                 {"1", false},  {"no", false}, {"", false},  {"yes ", false}, {"onn", false}};
    for (auto &k : cases)
        EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_RETRIEVE, k.value}}).retrieve, k.on ? 1 : 0) << k.value;
}

TEST(EmailConfig, NumbersReadAsLeadingDigits)
{
    struct {
        uint32_t item;
        const char *value;
        uint32_t ZQ_Email_AccountConfig::*field;
        uint32_t expected;
    } cases[] = {
        {ZQ_EMAIL_ITEM_INTERVAL, "60", &ZQ_Email_AccountConfig::retrySeconds, 60},
        {ZQ_EMAIL_ITEM_INTERVAL, "0", &ZQ_Email_AccountConfig::retrySeconds, 300},
        {ZQ_EMAIL_ITEM_INTERVAL, "abc", &ZQ_Email_AccountConfig::retrySeconds, 300},
        {ZQ_EMAIL_ITEM_INTERVAL, "90s", &ZQ_Email_AccountConfig::retrySeconds, 90},
        {ZQ_EMAIL_ITEM_MAXMESSAGES, "0", &ZQ_Email_AccountConfig::maxMessages, 100},
        {ZQ_EMAIL_ITEM_MAXAGE, "86400", &ZQ_Email_AccountConfig::maxAge, 86400},
        {ZQ_EMAIL_ITEM_DELETEDELAY, "10", &ZQ_Email_AccountConfig::deleteDelay, 10},
    };
    for (auto &k : cases)
        EXPECT_EQ(configure({{k.item, k.value}}).*k.field, k.expected) << k.value;
    EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_PORT, "995"}}).port, 995u);
    EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_PORT, "70000"}}).port, 0u);
}

TEST(EmailConfig, TextsThatDoNotFitAreIgnoredButPasswordsAreKeptWhole)
{
    const std::string server127(127, 's'), server128(128, 's');
    EXPECT_EQ(std::string(configure({{ZQ_EMAIL_ITEM_SERVER, server127}}).server), server127);
    EXPECT_EQ(std::string(configure({{ZQ_EMAIL_ITEM_SERVER, server128}}).server), "");
    EXPECT_EQ(std::string(configure({{ZQ_EMAIL_ITEM_USER, std::string(64, 'u')}}).user), "");
    for (size_t n : {31u, 32u, 100u}) {
        const std::string password(n, 'p');
        EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_PASSWORD, password}}).password, password) << n;
    }
    EXPECT_EQ(std::string(configure({{ZQ_EMAIL_ITEM_XCHARSET, "utf-8"}}).xcharset), "");
    EXPECT_EQ(std::string(configure({{ZQ_EMAIL_ITEM_XCHARSET, "utf-8"}}, ZQ_EMAIL_RSS).xcharset), "utf-8");
}

TEST(EmailConfig, LineEndsInProtocolValuesAreRefused)
{
    for (uint32_t item : {ZQ_EMAIL_ITEM_SERVER, ZQ_EMAIL_ITEM_USER, ZQ_EMAIL_ITEM_PASSWORD})
        for (const char *value : {"a\r\nDELE 1", "a\nb", "a\r"})
            EXPECT_NE(configure({{item, value}}).refused, nullptr) << std::hex << item;
    EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_PASSWORD, "p a s s"}}).refused, nullptr);
}

TEST(EmailConfig, SecureSwitchesToTheTlsTransport)
{
    const ZQ_Engine_TcpProvider *tcp = nullptr;
    EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_SECURE, "on"}}, ZQ_EMAIL_POP3, &tcp).secure, 1u);
    EXPECT_EQ(tcp, ZQ_Engine_SSLProviderGet());
    EXPECT_EQ(configure({{ZQ_EMAIL_ITEM_SECURE, "off"}}, ZQ_EMAIL_POP3, &tcp).secure, 0u);
    EXPECT_EQ(tcp, ZQ_Engine_TcpProviderGet());
}

TEST(EmailBackoff, IntervalTimesFailuresSquared)
{
    const uint32_t expected[] = {300, 1200, 2700, 4800, 7500};
    for (uint32_t f = 1; f <= 5; f++)
        EXPECT_EQ(ZQ_Email_BackoffSeconds(300, f), expected[f - 1]);
    EXPECT_LE(ZQ_Email_BackoffSeconds(UINT32_MAX, 5), static_cast<uint32_t>(INT32_MAX));
}

TEST(EmailChange, OperationsThatChangeNothing)
{
    ZQ_Engine_TableAccountEntry info{};
    void *pop3 = reinterpret_cast<void *>(static_cast<intptr_t>(ZQ_EMAIL_POP3));
    const ZQ_Res_Handle none{0, 0};
    EXPECT_EQ(ZQ_Email_AccountTypeChange(pop3, 0, u"alice", "a@b", &info, none), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Email_AccountTypeChange(pop3, 2, u"alice", "a@b", &info, none), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Email_AccountTypeChange(pop3, 4, u"alice", "a@b", &info, none), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Email_AccountTypeChange(reinterpret_cast<void *>(9), 1, u"alice", "a@b", &info, none),
              ZQ_RSWrongState);
    /* An account not run that is added or changed inactive: its settings
     * are stored, nothing runs (the item message is not even read). */
    info.inactive = 1;
    for (intptr_t tag : {ZQ_EMAIL_POP3, ZQ_EMAIL_IMAP, ZQ_EMAIL_NNTP, ZQ_EMAIL_RSS}) {
        void *type = reinterpret_cast<void *>(tag);
        EXPECT_EQ(ZQ_Email_AccountTypeChange(type, 1, u"alice", "a@b", &info, none), ZQ_RSNoError) << tag;
        EXPECT_EQ(ZQ_Email_AccountTypeChange(type, 3, u"alice", "a@b", &info, none), ZQ_RSNoError) << tag;
    }
}

/* A run deletes a stored message after the account's delay, but only once
 * the stores are synced: here they cannot be (no engine runs), so the run
 * deletes nothing and the message stays for a later run. */
TEST(EmailChooseWork, NothingIsDeletedWhenTheStoresCannotBeSynced)
{
    auto owned = std::make_unique<ZQ_Email_Account>(); /* not on the stack: GCC 12 -O3 warns falsely */
    ZQ_Email_Account &a = *owned;
    a.config.deleteDelay = 1;
    auto m = std::make_unique<ZQ_Email_Message>();
    m->account = &a;
    m->id = "old";
    m->nr = 1;
    m->stored = m->seen = 1;
    m->detection = ZQ_Time{1000, 0};
    m->time = ZQ_Time{1000 + 61, 0};
    ZQ_Email_Message *old = m.get();
    a.messageTable["old"] = std::move(m);
    EXPECT_EQ(ZQ_Email_AccountChooseWork(&a), ZQ_RSNoError);
    EXPECT_TRUE(a.deleteList.empty());
    EXPECT_TRUE(a.retrieveList.empty());
    EXPECT_EQ(old->queued, 0);
    EXPECT_EQ(a.messageTable.size(), 1u);
}

/* An id that starts like the account's reserved references is no
 * message (no server's id does). */
TEST(EmailSeen, ReservedIdsAreRefused)
{
    auto owned = std::make_unique<ZQ_Email_Account>(); /* not on the stack: GCC 12 -O3 warns falsely */
    ZQ_Email_Account &a = *owned;
    for (const char *id : {ZQ_EMAIL_REF_SYNCED, ZQ_EMAIL_REF_UNSYNCED "1.000000", "\001"})
        EXPECT_EQ(ZQ_Email_AccountMessageSeen(&a, 1, id, nullptr), ZQ_RSInvalidParameter);
    EXPECT_TRUE(a.messageTable.empty());
    uint8_t isNew = 0;
    EXPECT_EQ(ZQ_Email_AccountMessageSeen(&a, 1, "a\001", &isNew), ZQ_RSNoError);
    EXPECT_EQ(isNew, 1);
}

/* The replies of RFC 1939's examples and broken ones. */
TEST(Pop3Reply, StatusLines)
{
    EXPECT_TRUE(ZQ_Email_POP3Positive("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", 52));
    EXPECT_TRUE(ZQ_Email_POP3Positive("+OK", 3));
    EXPECT_FALSE(ZQ_Email_POP3Positive("+O", 2));
    EXPECT_TRUE(ZQ_Email_POP3Negative("-ERR no such message", 20));
    EXPECT_FALSE(ZQ_Email_POP3Negative("-ERR", 4));

    int count = 0;
    unsigned long size = 0;
    EXPECT_EQ(ZQ_Email_POP3ParseStat("+OK 2 320", &count, &size), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 320u);
    EXPECT_EQ(ZQ_Email_POP3ParseStat("+OK 0 0", &count, &size), 0);
    EXPECT_EQ(count, 0);
    for (const char *bad : {"+OK", "+OK 2", "+OK x 3", "-ERR 2 320", "+OK 99999999999999999999 1"})
        EXPECT_EQ(ZQ_Email_POP3ParseStat(bad, &count, &size), -1) << bad;
}

/* A listing line gives the message number and the id the client keeps:
 * the server's, or (for an id too long, holding a blank or a byte outside
 * printable ASCII, or missing) "uidl " and its SHA-256 digest (the digests
 * here are Python's hashlib's). */
TEST(Pop3Reply, UidlLines)
{
    const struct {
        std::string line;
        int nr;
        std::string id;
    } cases[] = {
        {"1 whqtswO00WBw418f9t5JxYwZ", 1, "whqtswO00WBw418f9t5JxYwZ"},
        {"2 QhdPYR:00WBw1Ph7x7 ", 2, "QhdPYR:00WBw1Ph7x7"},
        {"3\t" + std::string(127, 'i'), 3, std::string(127, 'i')},
        {"4 " + std::string(128, 'i'), 4, "uidl 84322ac926960763de9d305433bafb81783cdcc417627383a4ceb2df00498f33"},
        {"5 has space", 5, "uidl 47b5c36fc0b017ba576f10f988d0cbcbc78256dab5de0e4689980898e7c715e3"},
        {"6  has space\t ", 6, "uidl 47b5c36fc0b017ba576f10f988d0cbcbc78256dab5de0e4689980898e7c715e3"},
        {"7 ab\x01", 7, "uidl 686e9d65c9fc27cf0ada5f6e0f4eb55366122ba4f979deb85d0caa34a01b4c8d"},
        {"8 caf\xC3\xA9", 8, "uidl 850f7dc43910ff890f8879c0ed26fe697c93a067ad93a7d50f466a7028a9bf4e"},
        {std::string("9 a\0b", 5), 9, "uidl 59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
        {"10", 10, "uidl e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"11 ", 11, "uidl e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &c : cases) {
        int nr = 0;
        std::string id;
        EXPECT_EQ(ZQ_Email_POP3ParseUidl(c.line.data(), c.line.size(), &nr, &id), 0) << c.line;
        EXPECT_EQ(nr, c.nr) << c.line;
        EXPECT_EQ(id, c.id) << c.line;
    }
    for (const char *bad : {"", "x abc", "0 abc", "-1 abc", "1x abc", "12345678901 abc", "2147483648 abc"}) {
        int nr = 0;
        std::string id;
        EXPECT_EQ(ZQ_Email_POP3ParseUidl(bad, strlen(bad), &nr, &id), -1) << bad;
    }
}

/* The content digest of a mail is the SHA-256 of its text without the
 * fields a mail store writes of its own (with their folded lines), in
 * whatever pieces the text comes: the same mail with such fields added
 * (as GNU Mailutils writes Status, X-UID and X-IMAPbase), and the same
 * text without them, have one digest; a field of another name, and such
 * a line in the body, count. */
TEST(ContentDigest, StoreFieldsAreLeftOutAndEverythingElseCounts)
{
    const std::string head = "From: a@example.org\r\nSubject: ALERT\r\nMessage-ID: <fixed@example.org>\r\n";
    const std::string bare = head + "\r\nDisk full\r\n";
    const struct {
        const char *what;
        std::string text;
        bool same;
    } cases[] = {
        {"as written", bare, true},
        {"Mailutils' fields",
         head + "X-IMAPbase: 1797430531                    6\r\nX-UID: 1\r\nStatus: OR\r\n\r\nDisk full\r\n", true},
        {"fields first, any case, folded", "status: RO\r\nX-Keywords: a\r\n b\r\n\tc\r\n" + head + "X-Status: F\r\n\r\nDisk full\r\n",
         true},
        {"X-UIDL and X-IMAP", "X-UIDL: alert\r\n" + head + "X-IMAP: 1 2\r\n\r\nDisk full\r\n", true},
        {"another body", head + "\r\nDisk empty\r\n", false},
        {"another field", head + "X-Status-Report: OR\r\n\r\nDisk full\r\n", false},
        {"a folded line of a field that counts", head.substr(0, head.size() - 2) + "\r\n more\r\n\r\nDisk full\r\n", false},
        {"a store's field in the body", bare + "Status: OR\r\n", false},
        {"line ends", "From: a@example.org\nSubject: ALERT\nMessage-ID: <fixed@example.org>\n\nDisk full\n", false},
    };
    const std::string expected = ZQ_Email_Digest(bare);
    ZQ_Email_ContentDigest digest;
    for (const auto &c : cases) {
        for (size_t piece : {c.text.size(), size_t(1), size_t(3), size_t(7)}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            for (size_t at = 0; at < c.text.size(); at += piece)
                digest.add(c.text.data() + at, std::min(piece, c.text.size() - at));
            const std::string got = digest.finish();
            EXPECT_EQ(got == expected, c.same) << got;
            EXPECT_EQ(got.size(), 64u);
        }
    }
}

}  // namespace
