/* SMS notification accounts: one account type per registered SMS provider,
 * the account records and their configuration, the scheduler, the content
 * and notify operations, sending through the provider channel, and
 * closing. Receiving is smsevent_receive.cpp. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "smsevent_internal.h"
#include "zq_account_sched.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_hash.h"
#include "zq_iconv.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_sms_format.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

// Zero until ZQ_SMSEvent_ResTypesCreate fills the three in through the pointers in `resTypes`. The
// record helpers take them to tell which kind of record to make, find or drop.
uint16_t ZQ_SMSEvent_ResTypeAccountType = 0;
uint16_t ZQ_SMSEvent_ResTypeAccount = 0;
uint16_t ZQ_SMSEvent_ResTypeOperation = 0;

using namespace zq_account;

namespace {

const char kTrace[] = "SMSEvent";
const char kAlertModule[] = "SMS";

// Both lists end with 0, which is how `fill` in the registration finds their end; an empty list is
// a lone 0.
const uint32_t kOwnRequired[] = {0};
const uint32_t kOwnOptional[] = {ZQ_SMSEVENT_ITEM_SMSCONCAT, ZQ_SMSEVENT_ITEM_SMSFORMAT, ZQ_SMSEVENT_ITEM_UNICODE,
                                 0};

/* Account type flags: receives 0x2, commands 0x4, notifies 0x8. */
const uint32_t kFlagsReceiving = 0x0E;
// Given to providers without the receive capability. The masks are sums of the bits above: 0x2 +
// 0x4 + 0x8 = 0x0E.
const uint32_t kFlagsNotifying = 0x08;
const uint32_t kAddressTypes = 0x06; /* PHONE 2 and CELL 3 */

const char kContentTypes[] =
    "text/x-ostrel-ems, text/vnd.wap.si, text/vnd.wap.sl, text/vnd.wap.wml, text/x-wap-prov.browser-settings, "
    "text/x-wap-prov.browser-bookmarks, text/vnd.nokia.syncset, text/plain; q=0.9";

// The formatter and the account table stay NULL until a registration finds at least one provider.
// Lookups take a NULL table as "Not found", so the other operations work without a provider too.
ZQ_SMS_Formatter *formatter = nullptr;
ZQ_HashTableTag *accounts = nullptr;
Scheduler<ZQ_SMSEvent_Account> scheduler(ZQ_SMSEVENT_TICK_SECS, ZQ_SMSEVENT_TICK_STARTS,
                                         ZQ_SMSEvent_AccountExecuteTimer);
// One buffer for the module: every content type query fills it with the same text and hands out
// its address, so the caller has nothing to free.
char contentTypeList[512];

bool isNull(const ZQ_Res_Handle &h)
{
    return h.l1 == 0 && h.l2 == 0;
}

uint32_t keyCode(const void *elem)
{
    // Equal keys give equal codes, as the table needs. Different keys may share one, for a product
    // does not tell which factor was which; keyEquals decides then.
    const ZQ_SMSEvent_Key *k = static_cast<const ZQ_SMSEvent_Key *>(elem);
    return ZQ_HashTable_StringCodeCompute(k->accountType, strlen(k->accountType)) *
           ZQ_HashTable_StringCodeCompute(k->address, strlen(k->address));
}

ZQ_BOOL keyEquals(const void *stored, const void *key)
{
    const ZQ_SMSEvent_Key *a = static_cast<const ZQ_SMSEvent_Key *>(stored);
    const ZQ_SMSEvent_Key *b = static_cast<const ZQ_SMSEvent_Key *>(key);
    // An exact comparison is enough because the addresses are normalised before they become keys:
    // two spellings of one number arrive here as the same text.
    return strcmp(a->accountType, b->accountType) == 0 && strcmp(a->address, b->address) == 0 ? TRUE : FALSE;
}

ZQ_RS queueListen(ZQ_SMSEvent_Account *a)
{
    ZQ_SMSEvent_Operation *op = nullptr;
    ZQ_RS rs = ZQ_SMSEvent_OperationCreate(a, ZQ_SMSEVENT_OP_LISTEN, &op);
    if (rs != ZQ_RSNoError)
        return rs;
    // An account that receives or takes commands starts to listen. One with 0x8 alone gives 0x8 &
    // 0x6 = 0, so the operation asks for no listening, which also serves an update that takes the
    // right away.
    op->u.listen.listen = (a->info.flags & (0x2 | 0x4)) != 0 ? 1 : 0;
    // Just queued: the state machine picks it up when the account is next fed, so both callers
    // schedule the account afterwards.
    ZQ_List_EnQueue(&a->operations, &op->list);
    return ZQ_RSNoError;
}

/* Destroys a record that no machine run, completion or timer holds any
 * more. */
ZQ_RS accountDestroy(ZQ_SMSEvent_Account *a)
{
    // Unlinked and then initialised again, so the node points to itself and a second unlink does
    // no harm. ZQ_SMSEvent_AccountClose has already unlinked the record when it comes here.
    ZQ_List_Delete(&a->list);
    ZQ_List_Init(&a->list);
    itemsRelease(a);
    return recordDrop(ZQ_SMSEvent_ResTypeAccount, a);
}

void tableRemove(ZQ_SMSEvent_Account *a)
{
    // The flag keeps an account whose own insert failed from deleting the entry of another account
    // with the same key.
    if (a->inTable && accounts)
        ZQ_HashTable_Delete(accounts, &a->key);
    a->inTable = 0;
}

ZQ_RS accountAdd(ZQ_SMSEvent_AccountType *type, const char16_t *user, const char *address, const char *normal,
                 ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items)
{
    ZQ_SMSEvent_Account *a = nullptr;
    ZQ_RS rs = recordNew(ZQ_SMSEvent_ResTypeAccount, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    // Both lists must be valid before the first step that can fail, because the failure path below
    // walks the operations and unlinks the record.
    ZQ_List_Init(&a->list);
    ZQ_List_Init(&a->operations);
    a->state = SMSStateClosed;
    copyWide(a->user, 64, user);
    copyText(a->accountType, sizeof a->accountType, type->name);
    copyText(a->origAddress, sizeof a->origAddress, address);
    copyText(a->address, sizeof a->address, normal);
    if (info)
        a->info = *info;
    // The key points into the record's own buffers. So the type and address must not change while
    // the account is in the table, and the entry has to go before the record is freed.
    a->key.accountType = a->accountType;
    a->key.address = a->address;
    rs = ZQ_HashTable_InsertGrowing(accounts, &a->key);
    if (rs == ZQ_RSNoError) {
        a->inTable = 1;
        // The items come before the configuration, which is read from them, and `info` was copied
        // before queueListen, which reads its flags.
        rs = itemsTake(a, items);
    }
    if (rs == ZQ_RSNoError) {
        ZQ_SMSEvent_AccountConfigure(a);
        ZQ_SMSEvent_ReceiveSetUp(a);
        rs = queueListen(a);
    }
    if (rs != ZQ_RSNoError) {
        /* Nothing of a failed add stays behind: no table entry, no lock. */
        tableRemove(a);
        ZQ_SMSEvent_OperationsEnd(a, ZQ_RSAborted);
        accountDestroy(a);
        return rs;
    }
    // The queued listen operation is not run here; it waits until the scheduler finds the account
    // due.
    return ZQ_SMSEvent_AccountSchedule(a, ZQ_SMSEVENT_SCHEDULE_SECS);
}

ZQ_RS accountUpdate(ZQ_SMSEvent_Account *a, ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items)
{
    /* The new message first: a failure leaves the account as it was. */
    ZQ_SMSEvent_Account fresh;
    // A scratch record that is neither in the table nor known by a handle. It serves to hold the
    // message, the item count and the items until the update is certain.
    memset(&fresh, 0, sizeof fresh);
    ZQ_RS rs = itemsTake(&fresh, items);
    if (rs != ZQ_RSNoError)
        return rs;
    // queueListen reads the new flags from the account, so the new entry has to be in place before
    // the call. The old one is kept to be put back should the call fail.
    const ZQ_Engine_TableAccountEntry oldInfo = a->info;
    if (info)
        a->info = *info;
    rs = queueListen(a);
    if (rs != ZQ_RSNoError) {
        a->info = oldInfo;
        itemsRelease(&fresh);
        return rs;
    }
    // From here nothing can fail. The old items are released before their pointers are
    // overwritten, and the new ones pass from `fresh` to the account, so `fresh` must not be
    // released as well.
    itemsRelease(a);
    a->msg = fresh.msg;
    a->itemCount = fresh.itemCount;
    a->items = fresh.items;
    // The configuration holds values read from the items, so it is worked out again after they
    // have changed.
    ZQ_SMSEvent_AccountConfigure(a);
    return ZQ_SMSEvent_AccountSchedule(a, ZQ_SMSEVENT_SCHEDULE_SECS);
}

void incident301(ZQ_SMSEvent_Account *a, const char16_t *user, const char *type, const char *address, ZQ_RS rs)
{
    // AccountTypeNotify comes here with NULL when its lookup failed. With an account, the labels
    // are the account's own user, type and address.
    if (a != nullptr) {
        ZQ_SMSEvent_Incident(a, 301, 3, __FILE__, __LINE__, ZQ_Engine_AlertParamULong(rs));
        return;
    }
    /* No account: labelled with what the notifier named. */
    ZQ_Engine_AlertIncident(3, __FILE__, __LINE__,
                            ZQ_Engine_AlertIncidentParamsFunc(kAlertModule, 301, user, type ? type : "",
                                                              address ? address : "",
                                                              ZQ_Engine_AlertParamULong(rs)));
}

void notifyError(void *tag, int line, int column, const char *text)
{
    // The tag is the account that AccountTypeNotify gave to ZQ_SMS_FormatParse, which reports its
    // errors here with their line and column in the text.
    ZQ_SMSEvent_Account *a = static_cast<ZQ_SMSEvent_Account *>(tag);
    ZQ_SMSEvent_Incident(a, 302, 3, __FILE__, __LINE__, ZQ_Engine_AlertParamSLong(line),
                         ZQ_Engine_AlertParamSLong(column), ZQ_Engine_AlertParamString(text ? text : ""));
}

/* The base URL "http://host:port" the notifications name as their
 * sender. */
ZQ_RS baseUrl(char *out, size_t outSize)
{
    // The default stands when the configuration call writes nothing.
    int32_t port = 8080;
    ZQ_Engine_ConfigGetInt("/engine/http/listen_port", &port);
    const char *host = "localhost";
    uint8_t monitor = 0;
    const char *value = nullptr;
    if (ZQ_Engine_ConfigGetBool("/engine/tcp/monitor_address", &monitor) && monitor)
        host = "localhost";
    else if (ZQ_Engine_ConfigGetString("/engine/http/server_name", &value) && value && value[0])
        host = value;
    else if (ZQ_Engine_ConfigGetString("/engine/http/listen_address", &value) && value && strcmp(value, "0.0.0.0"))
        host = value;
    if (strlen(host) > 251)
        return ZQ_RSBufferOverflow;
    snprintf(out, outSize, "http://%s:%d", host, static_cast<int>(port));
    return ZQ_RSNoError;
}

/* Plain text longer than one SMS, on an account that allows more than
 * one: the text as an EMS document, whose body runs on into concatenated
 * messages. */
bool plainTextFits(const char *text, size_t length)
{
    // Tried out on a scratch message: the text is added to a single GSM 7-bit SMS, and `added`
    // tells how much of it went in. With 200 plain letters it stays below 200, as one such SMS
    // holds 160 characters, and the answer is false.
    ZQ_SMS_Message probe;
    ZQ_SMS_Create(&probe, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    uint32_t added = 0;
    ZQ_SMS_TextAdd(&probe, "UTF-8", static_cast<uint32_t>(length), text, &added);
    return added >= length;
}

std::string emsOfText(const char *text, size_t length)
{
    std::string out = "<ems><body><p>";
    for (size_t i = 0; i < length; i++) {
        // The characters that mean something in markup are escaped, so a text such as "a<b" does
        // not open a tag. A carriage return is dropped and a line feed becomes the break, so a CR
        // LF pair gives one break, not two. The bytes of a multi-byte UTF-8 character are all
        // above 0x7F and pass through unchanged.
        switch (text[i]) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\n': out += "<br/>"; break;
        case '\r': break;
        default: out += text[i]; break;
        }
    }
    out += "</p></body></ems>";
    return out;
}

}  // namespace

/* ---- Record types ---- */

namespace {

// Ties each id variable to its name and record size; creating and destroying the types both run
// over this table.
const RecordType resTypes[] = {
    {&ZQ_SMSEvent_ResTypeAccountType, "SMS AccountType", sizeof(ZQ_SMSEvent_AccountType)},
    {&ZQ_SMSEvent_ResTypeAccount, "SMS Account", sizeof(ZQ_SMSEvent_Account)},
    {&ZQ_SMSEvent_ResTypeOperation, "SMS Operation", sizeof(ZQ_SMSEvent_Operation)},
};

}  // namespace

ZQ_RS ZQ_SMSEvent_ResTypesCreate(void)
{
    return recordTypesCreate(resTypes);
}

void ZQ_SMSEvent_ResTypesDestroy(void)
{
    recordTypesDestroy(resTypes, false);
}

/* ---- Helpers ---- */

ZQ_RS ZQ_SMSEvent_AddressNormalise(const char *address, char *out, size_t outSize)
{
    const char *dial = nullptr;
    if (address == nullptr || address[0] == 0)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Engine_PrefixAnalyze(13, address, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    // A length equal to the buffer size is refused as well, since the terminator needs the last
    // byte. `out` is untouched on each failure.
    if (dial == nullptr || strlen(dial) >= outSize)
        return ZQ_RSBufferOverflow;
    strcpy(out, dial);
    return ZQ_RSNoError;
}

bool ZQ_SMSEvent_ItemTrue(const ZQ_Message_Item &item)
{
    // Any other text counts as false, "1" included, and so does an item without text. Case does
    // not matter.
    const char *v = itemText(item);
    return v != nullptr && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "on") == 0);
}

ZQ_RS ZQ_SMSEvent_TextToUTF8(const char16_t *text, size_t units, char *out, size_t outSize, size_t *used)
{
    // The terminator is written whatever happens, so at least one byte is needed.
    if (outSize == 0)
        return ZQ_RSInvalidParameter;
    zq_iconv_t cd = zq_iconv_open("UTF-8", "UTF-16LE");
    if (cd == nullptr)
        return ZQ_RSInvalidCharset;
    const char *in = reinterpret_cast<const char *>(text);
    size_t inLeft = units * 2;
    char *o = out;
    // One byte is held back for the terminator, which the conversion does not know about.
    size_t left = outSize - 1;
    while (inLeft > 0) {
        if (zq_iconv(cd, &in, &inLeft, &o, &left) != ZQ_ICONV_ERROR)
            break;
        // Either a unit that makes no valid character or a surrogate pair cut off at the end. Both
        // become a question mark.
        if (errno == EILSEQ || errno == EINVAL) {
            if (left == 0)
                break;
            *o++ = '?';
            left--;
            // One UTF-16 unit is passed over, which also guarantees that the loop gets on. A lone
            // 0xD800 followed by "A" gives "?A".
            const size_t skip = inLeft < 2 ? inLeft : 2;
            in += skip;
            inLeft -= skip;
            continue;
        }
        break; /* full: the rest is cut */
    }
    zq_iconv_close(cd);
    *o = 0;
    *used = static_cast<size_t>(o - out);
    // Text that was cut is no error either: the caller sees it in `used`, which leaves out the
    // terminator.
    return ZQ_RSNoError;
}

void ZQ_SMSEvent_Incident(ZQ_SMSEvent_Account *a, uint32_t id, int32_t level, const char *file, uint32_t line,
                          ZQ_WCHAR *p1, ZQ_WCHAR *p2, ZQ_WCHAR *p3)
{
    // The account must not be NULL. The alert shows the address as it was configured, not the
    // normalised one.
    ZQ_Engine_AlertIncident(level, file, line,
                            ZQ_Engine_AlertIncidentParamsFunc(kAlertModule, id, a->user, a->accountType,
                                                              a->origAddress, p1, p2, p3));
}

/* ---- Account types ---- */

ZQ_RS ZQ_SMSEvent_AccountTypesRegister(void)
{
    scheduler.reset();
    const char *names[ZQ_SMSEVENT_PROVIDERS_MAX];
    uint32_t count = 0;
    ZQ_RS rs = ZQ_Engine_SMSProviders(ZQ_SMSEVENT_PROVIDERS_MAX, &count, names);
    if (rs != ZQ_RSNoError)
        return rs;
    // No provider is not an error: the module runs without account types, and the formatter and
    // the table are not created.
    if (count == 0) {
        ZQ_TRACE_INFO(kTrace, "AccountTypesRegister: no SMS provider");
        return ZQ_RSNoError;
    }
    if ((rs = ZQ_SMS_FormatterCreate(ZQ_SMS_FORMAT_ALL, &formatter)) != ZQ_RSNoError)
        return rs;
    if ((rs = ZQ_HashTable_Create(keyCode, keyEquals, 32, &accounts)) != ZQ_RSNoError)
        return rs;
    // An error returns with the types registered so far still in place. AccountTypesDeregister can
    // undo any such state, as it tests the formatter, the table and each registration before it
    // touches them.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t flags = 0;
        const uint32_t *reqs = nullptr, *opts = nullptr;
        if ((rs = ZQ_Engine_SMSProviderQuery(names[i], &flags, &reqs, &opts)) != ZQ_RSNoError)
            return rs;
        ZQ_SMSEvent_AccountType *t = nullptr;
        if ((rs = recordNew(ZQ_SMSEvent_ResTypeAccountType, &t)) != ZQ_RSNoError)
            return rs;
        copyText(t->name, sizeof t->name, names[i]);
        // Joins the provider's ids and the module's own into one list ended by 0. At most 15 ids
        // go in, which leaves index 15 for the 0. The provider's come first: with 14 of them just
        // one of the module's own still fits. A provider without a list passes NULL.
        auto fill = [](uint32_t *to, const uint32_t *provider, const uint32_t *own) {
            size_t n = 0;
            for (; provider && provider[n] && n < 15; n++)
                to[n] = provider[n];
            for (size_t j = 0; own[j] && n < 15; j++)
                to[n++] = own[j];
            to[n] = 0;
        };
        fill(t->requiredIds, reqs, kOwnRequired);
        fill(t->optionalIds, opts, kOwnOptional);
        // The record itself is the tag that the engine gives back to the callbacks, so it has to
        // exist until the type is deregistered.
        rs = ZQ_Engine_AccountTypeRegister(t->name, t, ZQ_SMSEvent_AccountTypeChange,
                                           ZQ_SMSEvent_AccountTypeContentType, nullptr,
                                           ZQ_SMSEvent_AccountTypeNotify,
                                           (flags & ZQ_ENGINE_SMS_CAN_RECEIVE) ? kFlagsReceiving : kFlagsNotifying,
                                           kAddressTypes, t->requiredIds, t->optionalIds, &t->registration);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_WARN(kTrace, "AccountTypesRegister: '%s' failed (%s)", t->name, ZQ_RS_ToString(rs));
            return rs;
        }
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMSEvent_AccountTypesDeregister(void)
{
    if (formatter)
        ZQ_SMS_FormatterDestroy(formatter);
    formatter = nullptr;
    // The accounts go first, then their types, and the table last, since closing an account takes
    // its key out of the table.
    ZQ_RS rs = ZQ_SMSEvent_AccountsClose();
    while (ZQ_SMSEvent_AccountType *t = recordFirst<ZQ_SMSEvent_AccountType>(ZQ_SMSEvent_ResTypeAccountType)) {
        // A record whose registration failed has no handle and is merely dropped.
        if (!isNull(t->registration)) {
            ZQ_RS r = ZQ_Engine_AccountTypeDeregister(t->registration);
            if (r != ZQ_RSNoError && rs == ZQ_RSNoError)
                rs = r;
        }
        // Dropped even when the deregistration failed, because the loop asks for the first record
        // each time and would not end otherwise. The first error is kept for the caller.
        recordDrop(ZQ_SMSEvent_ResTypeAccountType, t);
    }
    if (accounts)
        ZQ_HashTable_Destroy(&accounts);
    accounts = nullptr;
    return rs;
}

/* ---- Accounts ---- */

ZQ_RS ZQ_SMSEvent_AccountFind(ZQ_SMSEvent_AccountType *type, const char *address, ZQ_SMSEvent_Account **account)
{
    if (accounts == nullptr || type == nullptr)
        return ZQ_RSNotFound;
    char normal[128];
    // The address may be in any spelling here; it is brought into the form that the keys have.
    // Callers that already have that form use ZQ_SMSEvent_AccountByKey.
    ZQ_RS rs = ZQ_SMSEvent_AddressNormalise(address, normal, sizeof normal);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_SMSEvent_Key key = {type->name, normal};
    // The table gives back the address of the key inside the record. Taking off the key's offset
    // leads to the account itself.
    void *found = nullptr;
    if ((rs = ZQ_HashTable_Find(accounts, &key, &found)) != ZQ_RSNoError)
        return rs;
    *account = reinterpret_cast<ZQ_SMSEvent_Account *>(static_cast<char *>(found) - offsetof(ZQ_SMSEvent_Account, key));
    return ZQ_RSNoError;
}

ZQ_SMSEvent_Account *ZQ_SMSEvent_AccountByKey(const char *accountType, const char *normal)
{
    if (accounts == nullptr)
        return nullptr;
    // `normal` must already be normalised: it is compared as it stands.
    ZQ_SMSEvent_Key key = {accountType, normal};
    void *found = nullptr;
    if (ZQ_HashTable_Find(accounts, &key, &found) != ZQ_RSNoError)
        return nullptr;
    return reinterpret_cast<ZQ_SMSEvent_Account *>(static_cast<char *>(found) - offsetof(ZQ_SMSEvent_Account, key));
}

ZQ_RS ZQ_SMSEvent_AccountTypeChange(void *tag, uint32_t op, const char16_t *user, const char *address,
                                    ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items)
{
    ZQ_SMSEvent_AccountType *type = static_cast<ZQ_SMSEvent_AccountType *>(tag);
    if (op > 3)
        return ZQ_RSInvalidParameter;
    ZQ_TRACE_INFO(kTrace, "AccountTypeChange: %u %s", op, address ? address : "");
    ZQ_SMSEvent_Account *a = nullptr;
    // "Not found" is an ordinary answer here, which helps to choose between adding and updating.
    // Any other failure, such as an address that cannot be normalised, ends the change.
    ZQ_RS rs = ZQ_SMSEvent_AccountFind(type, address, &a);
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
        return rs;
    const bool inactive = info != nullptr && info->inactive;
    // The table has one entry per type and address whatever the user, so the account found may be
    // someone else's. It is left alone, and addressTaken decides whether the caller hears of the
    // clash.
    if (rs == ZQ_RSNoError && !sameWide(a->user, user))
        return addressTaken(op, inactive) ? ZQ_RSAlreadyExists : ZQ_RSNoError; /* another user's */
    const bool found = rs == ZQ_RSNoError;
    // The requested operation is narrowed to what has to be done, given whether the account exists
    // and whether the entry is inactive.
    op = changeOp(op, found, inactive);
    switch (op) {
    case ChangeNone:
        return ZQ_RSNoError;
    case ChangeAdd: {
        if (found)
            return ZQ_RSAlreadyExists;
        char normal[128];
        if ((rs = ZQ_SMSEvent_AddressNormalise(address, normal, sizeof normal)) != ZQ_RSNoError)
            return rs;
        // sizeof does not evaluate its operand, so it may name `a` although no account was found.
        // The address is known not to be NULL, as the normalising above refuses that.
        if (strlen(address) >= sizeof a->origAddress)
            return ZQ_RSBufferOverflow;
        return accountAdd(type, user, address, normal, info, items);
    }
    case ChangeClose:
        return ZQ_SMSEvent_AccountClose(a);
    default:
        return accountUpdate(a, info, items);
    }
}

void ZQ_SMSEvent_AccountConfigure(ZQ_SMSEvent_Account *a)
{
    ZQ_SMSEvent_Config &c = a->config;
    // Built up from nothing each time, so an item that an update took away falls back to its
    // default: one message, plain text, no Unicode and no delays.
    memset(&c, 0, sizeof c);
    c.smsCount = 1;
    strcpy(c.smsFormat, "text/plain");
    for (uint32_t i = 0; i < a->itemCount; i++) {
        const ZQ_Message_Item &item = a->items[i];
        const char *v = itemText(item);
        switch (item.id) {
        case ZQ_SMSEVENT_ITEM_SMSCONCAT:
            if (v) {
                const uint16_t n = static_cast<uint16_t>(strtoul(v, nullptr, 10));
                // Text that is no number reads as 0 and gives one message; the upper bound is
                // ZQ_SMSEVENT_MSG_MAX.
                c.smsCount = n == 0 ? 1 : n > ZQ_SMSEVENT_MSG_MAX ? ZQ_SMSEVENT_MSG_MAX : n;
            }
            break;
        case ZQ_SMSEVENT_ITEM_SMSFORMAT:
            // A format too long for the field is ignored and the default stays.
            if (v && strlen(v) < sizeof c.smsFormat)
                strcpy(c.smsFormat, v);
            break;
        case ZQ_SMSEVENT_ITEM_UNICODE:
            c.unicode = ZQ_SMSEvent_ItemTrue(item) ? 1 : 0;
            break;
        case ZQ_SMSEVENT_ITEM_CLOSEDELAY:
            if (v)
                c.closeDelay = static_cast<uint32_t>(strtoul(v, nullptr, 10));
            break;
        case ZQ_SMSEVENT_ITEM_SENDDELAY:
            if (v)
                c.sendDelay = static_cast<uint32_t>(strtoul(v, nullptr, 10));
            break;
        default:
            break;
        }
    }
}

ZQ_RS ZQ_SMSEvent_AccountSchedule(ZQ_SMSEvent_Account *a, uint32_t seconds)
{
    scheduler.schedule(a, seconds);
    return ZQ_RSNoError;
}

namespace {

/* A due account works through its queued operations. */
void work(ZQ_SMSEvent_Account *a)
{
    // An account with nothing queued is not fed, so a due time alone does not move its state
    // machine.
    if (!ZQ_List_Empty(&a->operations))
        ZQ_SMSEvent_Feed(a, SMSEventWork);
}

}  // namespace

void ZQ_SMSEvent_AccountExecuteTimer(void *)
{
    if (!scheduler.tick(ZQ_SMSEvent_ResTypeAccount, work))
        ZQ_TRACE_WARN(kTrace, "AccountExecuteTimer: no timer");
}

ZQ_RS ZQ_SMSEvent_AccountsConnect(void)
{
    ZQ_SMSEvent_ReceiveConnect();
    // Called directly for the first tick, after receiving has been connected.
    ZQ_SMSEvent_AccountExecuteTimer(nullptr);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMSEvent_AccountsDisconnect(void)
{
    ZQ_SMSEvent_ReceiveDisconnect();
    return scheduler.armed() ? scheduler.disarm() : ZQ_RSNoError;
}

ZQ_RS ZQ_SMSEvent_AccountsClose(void)
{
    ZQ_RS first = ZQ_RSNoError;
    /* Each close frees the record, so every walk starts afresh. */
    ZQ_Res_Handle h{0, 0};
    // The handle is fetched along with the record, because the check at the end of the round must
    // not rely on a pointer that may have been freed.
    while (ZQ_SMSEvent_Account *a = recordFirst<ZQ_SMSEvent_Account>(ZQ_SMSEvent_ResTypeAccount, &h)) {
        // Met on a second round: an account that is still opening is marked by AccountClose in the
        // first round and dropped here in the next.
        if (a->closing) {
            /* Its open never completed: the channel goes now. */
            if (a->channelOpen)
                ZQ_Engine_SMSClose(a->smsHandle);
            a->channelOpen = 0;
            accountDestroy(a);
            continue;
        }
        // An error does not end the walk. The remaining accounts are still closed, and the first
        // error is what the caller gets.
        ZQ_RS rs = ZQ_SMSEvent_AccountClose(a);
        if (rs != ZQ_RSNoError && first == ZQ_RSNoError)
            first = rs;
        /* A record that outlived its close (its open still running) is
         * marked and goes on the next round; any other would loop. */
        if (recordOfTag<ZQ_SMSEvent_Account>(ZQ_SMSEvent_ResTypeAccount, recordTag(h)) != nullptr && !a->closing)
            break;
    }
    return first;
}

ZQ_RS ZQ_SMSEvent_AccountClose(ZQ_SMSEvent_Account *a)
{
    ZQ_RS rs = ZQ_RSNoError;
    // The timer goes before anything else, so it cannot fire for a record that is being taken
    // apart.
    if (a->timed) {
        rs = ZQ_Engine_TimerDestroy(&a->timer);
        a->timed = 0;
    }
    // Out of the table before the state machine runs, so a lookup made during the close no longer
    // finds the account.
    tableRemove(a);
    ZQ_List_Delete(&a->list);
    ZQ_List_Init(&a->list);
    if (a->state == SMSStateOpening) {
        /* The open's completion still holds the account's tag: the record
         * stays until it has run (then the channel is closed). */
        a->closing = 1;
        ZQ_SMSEvent_OperationsEnd(a, ZQ_RSAborted);
        itemsRelease(a);
        return rs;
    }
    // The machine gets its close event first, while the record is complete; the operations still
    // queued after that end as aborted. The record is then freed, so the caller must not use the
    // pointer again.
    ZQ_SMSEvent_Feed(a, SMSEventClose);
    ZQ_SMSEvent_OperationsEnd(a, ZQ_RSAborted);
    ZQ_RS r = accountDestroy(a);
    // The timer's error, if there was one, takes precedence over that of the release.
    return rs != ZQ_RSNoError ? rs : r;
}

/* ---- Content and notify ---- */

ZQ_RS ZQ_SMSEvent_AccountTypeContentType(void *tag, const char16_t *, const char *address, const char **contentType,
                                         uint32_t *maxSize)
{
    // The size offered is the number of messages times 160 for plain text and times 320 for any
    // other format: an account with three messages gives 480 or 960.
    ZQ_SMSEvent_Account *a = nullptr;
    ZQ_RS rs = ZQ_SMSEvent_AccountFind(static_cast<ZQ_SMSEvent_AccountType *>(tag), address, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    *maxSize = a->config.smsCount * (strcmp(a->config.smsFormat, "text/plain") == 0 ? 160u : 320u);
    copyText(contentTypeList, sizeof contentTypeList, kContentTypes);
    *contentType = contentTypeList;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMSEvent_AccountTypeNotify(void *tag, const char16_t *user, const char *accountType, const char *address,
                                    const char *to, const char16_t *subject, const char *contentType,
                                    const char16_t *message, ZQ_Engine_OpCompletion completion, void *complTag)
{
    ZQ_SMSEvent_Account *a = nullptr;
    ZQ_SMSEvent_Operation *op = nullptr;
    char *text = nullptr;
    // The subject stands in for an empty message. If that is empty too, the notification is
    // refused before anything is allocated.
    const char16_t *body = wideLength(message) ? message : subject;
    const size_t units = wideLength(body);
    // Each step below runs only while `rs` is still "No error", so every failure arrives at the
    // one clean-up further down.
    ZQ_RS rs = units == 0 ? ZQ_RSInvalidParameter : ZQ_RSNoError;
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMSEvent_AccountFind(static_cast<ZQ_SMSEvent_AccountType *>(tag), address, &a);
    // Worked out even when the lookup failed, hence the test of `a`. Without a recipient the
    // message goes to the account's own address.
    const char *destination = to != nullptr && to[0] != 0 ? to : (a ? a->address : "");
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMSEvent_OperationCreate(a, ZQ_SMSEVENT_OP_SEND, &op);
    size_t length = 0;
    if (rs == ZQ_RSNoError) {
        /* Up to three UTF-8 bytes per UTF-16 unit. */
        const size_t size = 3 * units + 1;
        // The buffer cannot run short: a surrogate pair takes four bytes but counts as two units,
        // for which six are reserved. Ten units give 31 bytes with the terminator.
        text = static_cast<char *>(malloc(size));
        rs = text == nullptr ? ZQ_RSOutOfMemory : ZQ_SMSEvent_TextToUTF8(body, units, text, size, &length);
    }
    char sender[300];
    if (rs == ZQ_RSNoError)
        rs = baseUrl(sender, sizeof sender);
    if (rs == ZQ_RSNoError) {
        op->u.send.compl_ = completion;
        op->u.send.complTag = complTag;
        const char *type = contentType != nullptr && contentType[0] != 0 ? contentType : "text/plain";
        std::string ems;
        uint32_t fmt = 0;
        // All the conditions must hold for the detour over EMS. A short text, another content type
        // or an account limited to one message goes to the formatter as it came.
        if (a->config.smsCount > 1 && ZQ_SMS_FormatFromMimeType(type, &fmt) == ZQ_RSNoError &&
            fmt == ZQ_SMS_FORMAT_TEXT && !plainTextFits(text, length)) {
            ems = emsOfText(text, length);
            rs = ZQ_SMS_FormatParse(formatter, sender, destination, "text/x-ostrel-ems",
                                    static_cast<uint32_t>(ems.size()), ems.data(), a->config.smsCount,
                                    op->u.send.msg, &op->u.send.msgCount, notifyError, a);
        } else {
            rs = ZQ_SMS_FormatParse(formatter, sender, destination, type, static_cast<uint32_t>(length), text,
                                    a->config.smsCount, op->u.send.msg, &op->u.send.msgCount, notifyError, a);
        }
        // A parse that gave no message is a failure, because sending starts with the first entry
        // of the list.
        if (rs == ZQ_RSNoError && op->u.send.msgCount == 0)
            rs = ZQ_RSInvalidParameter;
    }
    // Covers the early failures too, where `text` is still NULL and free does nothing.
    free(text);
    if (rs != ZQ_RSNoError) {
        // Not queued yet, so the operation is simply dropped; the caller learns of the failure
        // from the status returned.
        if (op != nullptr)
            recordDrop(ZQ_SMSEvent_ResTypeOperation, op);
        ZQ_TRACE_WARN(kTrace, "AccountTypeNotify: failed (%s)", ZQ_RS_ToString(rs));
        incident301(a, user, accountType, address, rs);
        return rs;
    }
    // Queued behind what is already waiting and then fed at once, without waiting for the
    // scheduler. `op` is not touched after this, since the machine may already have ended it.
    ZQ_List_EnQueue(&a->operations, &op->list);
    ZQ_SMSEvent_Feed(a, SMSEventWork);
    return ZQ_RSNoError;
}

/* ---- Sending and receiving ---- */

ZQ_RS ZQ_SMSEvent_SMSSend(ZQ_SMSEvent_Account *a, ZQ_SMSEvent_Operation *op)
{
    // The tag is made from the operation's handle and not its address, so a completion that comes
    // after the operation has ended finds nothing. msgCurrent selects the part to send.
    return ZQ_Engine_SMSSend(a->smsHandle, a->user, a->address, &op->u.send.msg[op->u.send.msgCurrent],
                             ZQ_SMSEvent_SMSSendComplete, ZQ_SMSEvent_Tag(op->handle));
}

void ZQ_SMSEvent_SMSSendComplete(void *tag, ZQ_RS rs)
{
    ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationOfTag(tag);
    if (op == nullptr)
        return; /* ended with its account */
    ZQ_SMSEvent_Account *a = ZQ_SMSEvent_AccountOfTag(ZQ_SMSEvent_Tag(op->account));
    // The account is gone or has moved on to another operation. This one is ended here, and a
    // success is reported as aborted because the account no longer follows it.
    if (a == nullptr || a->current != op) {
        ZQ_SMSEvent_OperationEnd(op, rs != ZQ_RSNoError ? rs : ZQ_RSAborted);
        return;
    }
    if (a->running) {
        /* Never inside a machine run: again as a queued completion. */
        ZQ_Engine_ProcessQueueOpCompletion(ZQ_SMSEvent_SMSSendComplete, tag, rs);
        return;
    }
    a->lastError = rs;
    ZQ_SMSEvent_SendOperation &s = op->u.send;
    if (rs == ZQ_RSNoError) {
        s.msgCurrent++;
        // With three parts the first two completions raise msgCurrent to 1 and 2 and each sends
        // the next part. The third raises it to 3 and falls through to the end of the operation.
        if (s.msgCurrent < s.msgCount) {
            rs = ZQ_SMSEvent_SMSSend(a, op);
            if (rs == ZQ_RSNoError)
                return;
            // The next part could not be started: the parts still left are given up and the
            // operation ends with this error.
            a->lastError = rs;
        }
    }
    // Cleared before the operation ends and the machine is fed, so that the account no longer
    // points to an ended operation.
    a->current = nullptr;
    if (rs == ZQ_RSNoError) {
        char first[ZQ_SMS_ADDRESS_SIZE];
        // Copied first, because `s` lies inside the operation, which the next call ends, and the
        // incident still needs the address.
        copyText(first, sizeof first, s.msg[0].address);
        ZQ_SMSEvent_OperationEnd(op, ZQ_RSNoError);
        ZQ_SMSEvent_Incident(a, 405, 1, __FILE__, __LINE__, ZQ_Engine_AlertParamString(first));
        ZQ_SMSEvent_Feed(a, SMSEventSent);
    } else {
        ZQ_SMSEvent_OperationEnd(op, rs);
        // Fed last in both branches: the event may start the next queued operation, so this one
        // must be finished by then.
        ZQ_SMSEvent_Feed(a, SMSEventFailed);
    }
}

ZQ_RS ZQ_SMSEvent_AccountListenAgain(ZQ_SMSEvent_Account *a)
{
    // The operation is made from the account's present flags, and the delay before it runs is the
    // same as after an add or an update.
    ZQ_RS rs = queueListen(a);
    return rs == ZQ_RSNoError ? ZQ_SMSEvent_AccountSchedule(a, ZQ_SMSEVENT_SCHEDULE_SECS) : rs;
}
