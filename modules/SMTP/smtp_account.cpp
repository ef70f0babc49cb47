/* SMTP accounts: the account type's registration, account changes and
 * configuration, the content type, and closing an account with its
 * connections. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <memory>
#include <vector>

#include "smtp_conn.h"
#include "smtp_internal.h"
#include "zq_account.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_tcp.h"
#include "zq_trace.h"

namespace {

// Keeps the table of open SMTP accounts that the engine's callbacks change and sends draw on.
// Registration hands the engine accountChange and accountContentType and loads the time defaults.
// An add or an update ends in ZQ_SMTP_AccountConfigure, which turns message items into an
// SmtpConfig, two converters and a transport table. Closing feeds the account's connections their
// last event before the account is freed. The tables are plain globals with no lock, so calls must
// stay on one thread.
const char kTrace[] = "SMTP";

// No count is passed with these lists, so the closing 0 marks their end and must stay last.
const uint32_t kRequired[] = {ZQ_SMTP_ITEM_SERVER, ZQ_SMTP_ITEM_SENDEREMAIL, ZQ_SMTP_ITEM_SENDERNAME,
                              ZQ_SMTP_ITEM_HTML, ZQ_SMTP_ITEM_SMS, 0};
const uint32_t kOptional[] = {ZQ_SMTP_ITEM_PORT, ZQ_SMTP_ITEM_SECURE, ZQ_SMTP_ITEM_USER, ZQ_SMTP_ITEM_PASSWORD,
                              ZQ_SMTP_ITEM_CHARSET, 0};

// Owns the accounts: erasing an entry frees the account, so a pointer from ZQ_SMTP_AccountFind is
// good only until that account is closed. The key is the address alone, without the user.
std::map<std::string, std::unique_ptr<SmtpAccount>> accounts;
ZQ_Res_Handle registration{0, 0};
// Copied into each configuration as it is built; a later change of these values does not reach
// accounts already configured.
uint32_t readTime = 60, idleTime = 30;
std::string sendCharset;
// One buffer shared by all accounts: accountContentType hands out a pointer to it, and the next
// successful call overwrites the text.
char contentTypeText[80];

// Null and unlisted words count as no, "1" included; case does not matter.
bool isYes(const char *v)
{
    return v != nullptr && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "on") == 0);
}

/* A text item of at most max bytes, terminator included. */
bool take(const ZQ_Message_Item &item, size_t max, std::string *out)
{
    // With max 128, 127 characters pass and 128 do not. A refused value leaves *out alone, so the
    // default stands: an overlong charset keeps ISO-8859-1, while an overlong server stays empty
    // and fails the configuration.
    const char *v = static_cast<const char *>(item.value);
    if (v == nullptr || strlen(v) + 1 > max)
        return false;
    *out = v;
    return true;
}

ZQ_RS accountChange(void *, uint32_t op, const ZQ_WCHAR *user, const char *address,
                    ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items);
ZQ_RS accountContentType(void *, const ZQ_WCHAR *user, const char *address, const char **contentType,
                         uint32_t *maxSize);

ZQ_RS itemsApply(SmtpAccount *a, ZQ_Res_Handle msg)
{
    // The caller must hold the lock on msg while the items are read. ZQ_SMTP_AccountConfigure
    // copies the values into strings, so the configuration keeps no pointer into the message.
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    ZQ_RS rs = ZQ_Engine_MessageItemsGet(msg, 0, &count, &items);
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMTP_AccountConfigure(a, count, items);
    return rs;
}

ZQ_RS accountAdd(const ZQ_WCHAR *user, const char *address, const ZQ_Engine_TableAccountEntry *info,
                 ZQ_Res_Handle msg)
{
    // The account enters the table only once it is fully configured; until then the unique_ptr
    // frees it on each early return.
    auto a = std::make_unique<SmtpAccount>();
    a->user = user;
    a->address = address;
    a->info = *info;
    ZQ_RS rs = ZQ_Engine_MessageLock(msg);
    if (rs != ZQ_RSNoError)
        return rs;
    a->msg = msg;
    rs = itemsApply(a.get(), msg);
    if (rs != ZQ_RSNoError) {
        zq_iconv_close(a->textConv);
        zq_iconv_close(a->utf8Conv);
        // SmtpAccount has no destructor that gives the lock back, so the failure path must do it.
        ZQ_Engine_MessageUnlock(msg);
        return rs;
    }
    accounts[a->address] = std::move(a);
    return ZQ_RSNoError;
}

ZQ_RS accountUpdate(SmtpAccount *a, const ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle msg)
{
    a->info = *info;
    // The new message is locked before the old one is released, so a failed lock leaves the
    // account still holding its old message. The same handle is not locked again: an account holds
    // one lock, which the single unlock on closing balances.
    if (msg.l1 != a->msg.l1 || msg.l2 != a->msg.l2) {
        ZQ_RS rs = ZQ_Engine_MessageLock(msg);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_Engine_MessageUnlock(a->msg);
        a->msg = msg;
    }
    return itemsApply(a, a->msg);
}

ZQ_RS accountChange(void *, uint32_t op, const ZQ_WCHAR *user, const char *address,
                    ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items)
{
    if (op > 3)
        return ZQ_RSInvalidParameter;
    if (user == nullptr || address == nullptr || info == nullptr)
        return ZQ_RSInvalidParameter;
    SmtpAccount *a = nullptr;
    const bool known = ZQ_SMTP_AccountFind(address, &a) == ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    /* The record of the address is another user's: for this user's account
     * it is none. An add or an update of an active account finds the
     * address taken; anything else leaves the other's account alone. */
    if (known && a->user != user) {
        rs = (op == 1 || op == 3) && !info->inactive ? ZQ_RSAlreadyExists : ZQ_RSNoError;
        // No case handles 0, so the switch below does nothing and rs stands.
        op = 0;
    }
    // 1 adds, 2 removes, 3 updates. An update also adds an active account that is not in the table
    // and closes one that has become inactive; an inactive account that is not in the table
    // succeeds with nothing done.
    switch (op) {
    case 1:
        if (known)
            rs = ZQ_RSAlreadyExists;
        else if (!info->inactive)
            rs = accountAdd(user, address, info, items);
        break;
    case 2:
        if (known)
            rs = ZQ_SMTP_AccountClose(a);
        break;
    case 3:
        if (known)
            rs = info->inactive ? ZQ_SMTP_AccountClose(a) : accountUpdate(a, info, items);
        else if (!info->inactive)
            rs = accountAdd(user, address, info, items);
        break;
    default:
        break;
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "AccountChange: '%s', failed (%s)", address, ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS accountContentType(void *, const ZQ_WCHAR *, const char *address, const char **contentType,
                         uint32_t *maxSize)
{
    SmtpAccount *a = nullptr;
    ZQ_RS rs = ZQ_SMTP_AccountFind(address, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    snprintf(contentTypeText, sizeof contentTypeText, "%s", a->config.html ? "text/plain;q=0.9, text/html"
                                                                           : "text/plain");
    if (contentType != nullptr)
        *contentType = contentTypeText;
    if (maxSize != nullptr)
        *maxSize = 0;
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_SMTP_AccountTypeRegister(void)
{
    static const ZQ_Engine_AccountTypeSend send = {ZQ_SMTP_SendStart, ZQ_SMTP_SendText,   ZQ_SMTP_SendData,
                                                   ZQ_SMTP_SendFile,  ZQ_SMTP_SendFinish, ZQ_SMTP_SendAbort};
    ZQ_RS rs = ZQ_Engine_AccountTypeRegister("SMTP", nullptr, accountChange, accountContentType, &send, nullptr,
                                             0x30u, 0x81u, kRequired, kOptional, &registration);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "AccountTypeRegister: SMTP, failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    const int32_t r = ZQ_Engine_ConfigInt("/module/email/smtp/read_time", 60);
    const int32_t i = ZQ_Engine_ConfigInt("/module/email/smtp/idle_time", 30);
    // A negative setting falls back to the default, but 0 is kept: for the read time it means no
    // limit.
    readTime = r < 0 ? 60u : static_cast<uint32_t>(r);
    idleTime = i < 0 ? 30u : static_cast<uint32_t>(i);
    const char *cs = ZQ_Engine_ConfigString("/module/email/smtp/send_charset", "ISO-8859-1");
    sendCharset = cs != nullptr ? cs : "";
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_AccountTypeDeregister(void)
{
    // Closing erases the entry, so begin() is taken afresh each round.
    while (!accounts.empty()) {
        ZQ_RS rs = ZQ_SMTP_AccountClose(accounts.begin()->second.get());
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "AccountClose: failed (%s)", ZQ_RS_ToString(rs));
            return rs;
        }
    }
    ZQ_RS rs = ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(registration))
        rs = ZQ_Engine_AccountTypeDeregister(registration);
    // Cleared so that a second call finds a null handle and skips the engine.
    registration = {0, 0};
    return rs;
}

ZQ_RS ZQ_SMTP_AccountFind(const char *address, SmtpAccount **out)
{
    // A null address is looked up as "", since a std::string must not be built from a null
    // pointer.
    auto it = accounts.find(address != nullptr ? address : "");
    if (it == accounts.end())
        return ZQ_RSNotFound;
    *out = it->second.get();
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_AccountConfigure(SmtpAccount *a, uint32_t count, const ZQ_Message_Item *items)
{
    // Starts from the defaults, not from a->config: an item absent from this message returns to
    // its default. When an id occurs twice, the last acceptable value wins.
    SmtpConfig c;
    c.readTime = readTime;
    c.idleTime = idleTime;
    for (uint32_t n = 0; n < count; n++) {
        const ZQ_Message_Item &item = items[n];
        const char *v = static_cast<const char *>(item.value);
        switch (item.id) {
        case ZQ_SMTP_ITEM_SERVER:
            take(item, 128, &c.server);
            break;
        case ZQ_SMTP_ITEM_SENDEREMAIL:
            take(item, 128, &c.senderEmail);
            break;
        case ZQ_SMTP_ITEM_SENDERNAME:
            if (item.value != nullptr) {
                const ZQ_WCHAR *w = static_cast<const ZQ_WCHAR *>(item.value);
                std::u16string name(w);
                // The limit is in bytes with the terminator: 63 units make 128 and pass, 64 make
                // 130 and are dropped.
                if ((name.size() + 1) * 2 <= 128)
                    c.senderName = name;
            }
            break;
        case ZQ_SMTP_ITEM_HTML:
            c.html = isYes(v);
            break;
        case ZQ_SMTP_ITEM_PORT:
            if (v != nullptr) {
                const long p = strtol(v, nullptr, 10);
                // Text without leading digits gives 0 and is ignored, as is 65536, which would
                // wrap to 0 in 16 bits. The port then stays 0, which stands for the default port
                // of the plain or secure connection.
                if (p > 0 && p < 65536)
                    c.port = static_cast<uint16_t>(p);
            }
            break;
        case ZQ_SMTP_ITEM_SECURE:
            c.secure = isYes(v);
            break;
        case ZQ_SMTP_ITEM_USER:
            take(item, 64, &c.user);
            break;
        case ZQ_SMTP_ITEM_PASSWORD:
            take(item, 32, &c.password);
            break;
        case ZQ_SMTP_ITEM_CHARSET:
            take(item, 16, &c.charset);
            break;
        default:
            break;
        }
    }
    /* A failed configuration leaves the account as it was. */
    ZQ_RS rs = ZQ_RSNoError;
    zq_iconv_t conv = nullptr, utf8 = nullptr;
    if (c.server.empty())
        rs = ZQ_RSInvalidParameter;
    else if (!ZQ_SMTP_AddressSafe(c.senderEmail.c_str()))
        rs = ZQ_RSInvalidParameter; /* it is written into MAIL FROM and From */
    else if ((conv = zq_iconv_open(c.charset.c_str(), "UTF-16LE")) == nullptr)
        rs = ZQ_RSInvalidCharset;
    else if ((utf8 = zq_iconv_open("UTF-8", "UTF-16LE")) == nullptr)
        rs = ZQ_RSInvalidCharset;
    if (rs != ZQ_RSNoError) {
        // conv is open here when only the second converter failed; utf8 is null on each path that
        // leads here.
        zq_iconv_close(conv);
        ZQ_TRACE_FAIL(kTrace, "AccountConfigure: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    // The old converters go only after both new ones are open, so the account is never left with
    // half a pair.
    zq_iconv_close(a->textConv);
    a->textConv = conv;
    zq_iconv_close(a->utf8Conv);
    a->utf8Conv = utf8;
    // A connection copies this table when it is created, so those already open keep the one they
    // started with.
    a->tcp = c.secure ? ZQ_Engine_SSLProviderGet() : ZQ_Engine_TcpProviderGet();
    a->config = c;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMTP_AccountClose(SmtpAccount *a)
{
    /* Each connection leaves its list when it is destroyed. */
    const std::vector<SmtpConnection *> idle(a->connIdle.begin(), a->connIdle.end());
    // Runs over a copy because ZQ_SMTP_ConnectionDestroy removes the connection from the account's
    // lists, which would invalidate an iterator over them. It reaches those lists through the
    // account, so connections must go before the account does.
    for (SmtpConnection *c : idle)
        ZQ_SMTP_ConnectionFeed(c, SmtpEventClose);
    const std::vector<SmtpConnection *> active(a->connActive.begin(), a->connActive.end());
    for (SmtpConnection *c : active)
        ZQ_SMTP_ConnectionFeed(c, SmtpEventAbort);
    zq_iconv_close(a->textConv);
    a->textConv = nullptr;
    zq_iconv_close(a->utf8Conv);
    a->utf8Conv = nullptr;
    ZQ_RS rs = ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(a->msg))
        rs = ZQ_Engine_MessageUnlock(a->msg);
    // Done even when the unlock failed: whatever rs says, the caller must not use a afterwards.
    accounts.erase(a->address); /* frees a */
    return rs;
}
