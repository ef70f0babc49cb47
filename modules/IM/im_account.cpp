/* The instant-messaging account core: the account records and their
 * configuration, the scheduler of the protocol sessions, buddies, queued
 * messages, the notify and content slots, and received messages as events. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "im_internal.h"
#include "msn_internal.h"
#include "zq_account_sched.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_hash.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"

using namespace zq_account;

namespace {

const char kTrace[] = "IM";
const char kAlertModule[] = "IM";

/* Resource types, in the order they are made. */
uint16_t accountType = 0;
uint16_t messageType = 0;
uint16_t buddyType = 0;
uint16_t sessionType = 0;
const RecordType resTypes[] = {
    {&accountType, "IM Account", sizeof(ZQ_IM_Account)},
    {&messageType, "IM Message", sizeof(ZQ_IM_Message)},
    {&buddyType, "IM Buddy", sizeof(ZQ_IM_Buddy)},
    {&sessionType, "IM Session", sizeof(ZQ_IM_MSNSession)},
};

// Both id lists end with a 0 entry, so a new id goes in front of it.
const uint32_t kRequiredIds[] = {ZQ_IM_ITEM_USER, ZQ_IM_ITEM_PASSWORD, 0};
const uint32_t kOptionalIds[] = {ZQ_IM_ITEM_BUDDY,  ZQ_IM_ITEM_BUDDY + 0x10, ZQ_IM_ITEM_BUDDY + 0x20,
                                 ZQ_IM_ITEM_CHARSET, ZQ_IM_ITEM_SERVER,       ZQ_IM_ITEM_PORT,
                                 0};

ZQ_HashTableTag *accounts = nullptr;
ZQ_Res_Handle aolRegistration{0, 0};
ZQ_Res_Handle imUser{0, 0};
uint32_t nextGroup = 0;
// One buffer serves all accounts: ZQ_IM_ReceivedCharset converts into it and hands it straight to
// ZQ_IM_Received, and the next received text overwrites it.
char16_t receiveBuffer[ZQ_IM_BUFF];

const uint32_t kTickSecs = 10;
const uint32_t kStartsPerTick = 5;
// Seconds until the first session of a new account; the next constant is the delay after a change
// to an idle account.
const uint32_t kFirstSessionSecs = 15;
const uint32_t kUpdateSessionSecs = 30;

// Declared ahead because the scheduler takes it as its callback while its body uses the scheduler.
void tick(void *);
Scheduler<ZQ_IM_Account> scheduler(kTickSecs, kStartsPerTick, tick);

/* The table holds pointers to the accounts' addresses. */
uint32_t addressCode(const void *elem)
{
    const char *address = static_cast<const char *>(elem);
    return ZQ_HashTable_StringCodeCompute(address, strlen(address));
}

ZQ_BOOL addressEquals(const void *stored, const void *key)
{
    return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key)) == 0 ? TRUE : FALSE;
}

// The tag is a small integer carried in a pointer, never an address to follow. For an unknown tag
// the result is null and *name stays as the caller set it.
_ZQ_IM_Module *moduleOfTag(void *tag, const char **name)
{
    switch (reinterpret_cast<uintptr_t>(tag)) {
    case ZQ_IM_TAG_AOL:
        *name = "AOL";
        return &moduleAol;
    case ZQ_IM_TAG_MSN:
        *name = "MSN";
        return &moduleMsn;
    case ZQ_IM_TAG_YAHOO:
        *name = "Yahoo";
        return &moduleYahoo;
    default:
        return nullptr;
    }
}

// The pointers are cleared because configure takes a null pair as the sign to open the default
// converters, and because a second close must not meet the old ones.
void closeConverters(ZQ_IM_Account *a)
{
    zq_iconv_close(a->toCharset);
    zq_iconv_close(a->fromCharset);
    a->toCharset = nullptr;
    a->fromCharset = nullptr;
}

// Rebuilds the configuration from zero out of the account's items, so a setting whose item is gone
// falls back to its default. The converters sit outside config: a pair already open stays until a
// CHARSET item replaces it.
void configure(ZQ_IM_Account *a)
{
    memset(&a->config, 0, sizeof a->config);
    // The account's own address takes buddy slot 0, so the buddies from the items are stored from
    // index 1 on.
    copyText(a->config.buddy[0], ZQ_IM_NAME, a->address);
    a->config.buddyCount = 1;
    a->config.retryMax = 3;
    a->config.retryMinutes = 3;
    a->tcp = ZQ_Engine_TcpProviderGet();
    // Holds on the first pass only, as long as a pair is open afterwards. A Yahoo account gets no
    // default pair, and ZQ_IM_Convert yields 0 bytes for a null converter.
    if (a->toCharset == nullptr && a->fromCharset == nullptr) {
        const char *charset = strcmp(a->accountType, "MSN") == 0 ? "UTF-8" : "ISO-8859-1";
        if (strcmp(a->accountType, "Yahoo") != 0) {
            a->toCharset = zq_iconv_open(charset, "UTF-16LE");
            a->fromCharset = zq_iconv_open("UTF-16LE", charset);
        }
    }
    for (uint32_t i = 0; i < a->itemCount; i++) {
        const ZQ_Message_Item &item = a->items[i];
        const char *v;
        switch (item.id) {
        case ZQ_IM_ITEM_SERVER:
            if ((v = itemText(item, ZQ_IM_SERVER)) != nullptr)
                copyText(a->config.server, ZQ_IM_SERVER, v);
            break;
        case ZQ_IM_ITEM_USER:
            if ((v = itemText(item, ZQ_IM_NAME)) != nullptr)
                copyText(a->config.user, ZQ_IM_NAME, v);
            break;
        case ZQ_IM_ITEM_PASSWORD:
            if ((v = itemText(item, ZQ_IM_PASSWORD)) != nullptr)
                copyText(a->config.password, ZQ_IM_PASSWORD, v);
            break;
        case ZQ_IM_ITEM_PORT:
            if ((v = itemText(item, 16)) != nullptr) {
                unsigned long port = strtoul(v, nullptr, 10);
                // A port that is no number parses as 0 and is dropped like 70000 is; config.port
                // then stays 0, which stands for no port given.
                if (port != 0 && port <= 65535)
                    a->config.port = static_cast<uint16_t>(port);
            }
            break;
        case ZQ_IM_ITEM_CHARSET:
            if ((v = itemText(item, 16)) != nullptr) {
                zq_iconv_t from = zq_iconv_open("UTF-16LE", v);
                zq_iconv_t to = zq_iconv_open(v, "UTF-16LE");
                // Both directions are opened before the old pair is closed, so a charset the
                // converter library does not know leaves the account with the pair it had.
                if (from && to) {
                    closeConverters(a);
                    a->fromCharset = from;
                    a->toCharset = to;
                } else {
                    zq_iconv_close(from);
                    zq_iconv_close(to);
                }
            }
            break;
        default:
            // Buddy ids are multiples of 16, up to 0x70 above the first. The text is fetched last
            // in the condition, so an item without usable text takes no slot, and names beyond
            // ZQ_IM_BUDDIES are ignored.
            if (item.id >= ZQ_IM_ITEM_BUDDY && item.id <= ZQ_IM_ITEM_BUDDY + 0x70 && (item.id & 0xF) == 0 &&
                a->config.buddyCount < ZQ_IM_BUDDIES && (v = itemText(item, ZQ_IM_NAME)) != nullptr)
                copyText(a->config.buddy[a->config.buddyCount++], ZQ_IM_NAME, v);
            break;
        }
    }
    /* Without SERVER and PORT items the protocol's configured server and
     * port serve; they are taken when a session starts (ZQ_IM_AccountResolve),
     * since an account may be configured before the module's connect reads
     * them. */
}

// Takes an account down in a fixed order. The hash entry goes first, as the table points at the
// address inside the record, and the record itself goes last. The stop event runs before a->list
// is unlinked, so a link made while it runs is removed too. Messages still queued are finished
// with ZQ_RSAborted, which lets their completions report.
ZQ_RS accountClose(ZQ_IM_Account *a)
{
    ZQ_HashTable_DeleteDuplicate(accounts, a->address);
    itemsRelease(a);
    a->module->sm(a->state, a->module->stopEvent, a, &a->state);
    ZQ_List_Delete(&a->list);
    ZQ_List_Init(&a->list);
    closeConverters(a);
    ZQ_IM_AccountSessionRelease(a);
    ZQ_IM_AccountBuddiesDestroy(a);
    ZQ_IM_MSNSessionsDestroy(a);
    ZQ_IM_AccountMessagesDestroy(a, ZQ_RSAborted);
    return recordDrop(accountType, a);
}

// Makes the record, enters it in the address table, takes its items, configures it and schedules
// its first session. What undoes a failure depends on how far it came: before the table entry
// exists the record is just dropped, after it accountClose must do the work.
ZQ_RS accountAdd(void *tag, const char16_t *user, const char *address, ZQ_Engine_TableAccountEntry *info,
                 ZQ_Res_Handle items)
{
    const char *typeName = nullptr;
    _ZQ_IM_Module *module = moduleOfTag(tag, &typeName);
    if (module == nullptr)
        return ZQ_RSWrongState;
    // An address that does not fit with its terminator is refused, since a shortened copy would be
    // entered in the table under another key than the one looked up.
    if (address == nullptr || strlen(address) >= sizeof(ZQ_IM_Account::address))
        return ZQ_RSInvalidParameter;
    ZQ_IM_Account *a = nullptr;
    ZQ_RS rs = recordNew(accountType, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    // The list heads must be set up before any step that can fail into accountClose, which walks
    // them.
    ZQ_List_Init(&a->list);
    ZQ_List_Init(&a->buddyList);
    ZQ_List_Init(&a->messageList);
    ZQ_List_Init(&a->sessionList);
    copyWide(a->user, 64, user);
    copyText(a->address, sizeof a->address, address);
    if (info)
        a->info = *info;
    a->module = module;
    copyText(a->accountType, sizeof a->accountType, typeName);
    a->state = module->initState;
    // The table keeps this pointer and hashes the text behind it, so the address must be in place
    // by now and must not change until the entry is deleted.
    rs = ZQ_HashTable_InsertGrowing(accounts, a->address);
    if (rs != ZQ_RSNoError) {
        recordDrop(accountType, a);
        return rs;
    }
    rs = itemsTake(a, items);
    if (rs != ZQ_RSNoError) {
        accountClose(a);
        return rs;
    }
    configure(a);
    return ZQ_IM_AccountSchedule(a, kFirstSessionSecs);
}

}  // namespace

// Applies one change from the account table. The requested op is only a wish: changeOp turns it
// into add, close, update or nothing from whether the account exists and whether the entry is
// inactive.
ZQ_RS ZQ_IM_AccountTypeChange(void *tag, uint32_t op, const char16_t *user, const char *address,
                 ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items)
{
    if (op > 3)
        return ZQ_RSInvalidParameter;
    ZQ_TRACE_INFO(kTrace, "AccountTypeChange: %u %s", op, address ? address : "");
    ZQ_IM_Account *a = nullptr;
    ZQ_RS rs = address ? ZQ_IM_AccountFind(address, &a) : ZQ_RSInvalidParameter;
    // Not found is no error here: it goes on with a null account, which is the normal case for an
    // add.
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
        return rs;
    const bool inactive = info && info->inactive;
    if (a != nullptr && !sameWide(a->user, user))
        return addressTaken(op, inactive) ? ZQ_RSAlreadyExists : ZQ_RSNoError; /* another user's */
    op = changeOp(op, a != nullptr, inactive);
    switch (op) {
    case ChangeAdd:
        if (a != nullptr)
            return ZQ_RSAlreadyExists;
        return accountAdd(tag, user, address, info, items);
    case ChangeClose:
        return accountClose(a);
    case ChangeUpdate:
        if (info)
            a->info = *info;
        itemsRelease(a);
        if ((rs = itemsTake(a, items)) != ZQ_RSNoError)
            return rs;
        configure(a);
        // Only an account in its initial state is scheduled anew; one with a session under way is
        // left to go on with it.
        if (a->state == a->module->initState)
            ZQ_IM_AccountSchedule(a, kUpdateSessionSecs);
        return ZQ_RSNoError;
    default:
        return ZQ_RSNoError;
    }
}

namespace {

char contentAnswer[80];

// The answer lives in a static buffer that the next call rewrites, so the caller must use it
// before then. An AOL account answers "text/plain;q=0.9, text/html", which ranks HTML above plain
// text; the others answer "text/plain".
ZQ_RS contentSlot(void *, const char16_t *, const char *address, const char **contentType, uint32_t *maxSize)
{
    ZQ_IM_Account *a = nullptr;
    ZQ_RS rs = ZQ_IM_AccountFind(address, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    strcpy(contentAnswer, "text/plain");
    if (strcmp(a->accountType, "AOL") == 0)
        strcat(contentAnswer, ";q=0.9, text/html");
    *contentType = contentAnswer;
    *maxSize = ZQ_IM_BUFF;
    return ZQ_RSNoError;
}

// Appends one message to the account's queue. The length is not checked here: the caller must have
// made sure that units + 2 is within ZQ_IM_TEXT.
ZQ_RS queueMessage(ZQ_IM_Account *a, const char *to, const char16_t *text, uint32_t units, uint32_t group,
                   ZQ_Engine_OpCompletion completion, void *complTag)
{
    ZQ_IM_Message *m = nullptr;
    ZQ_RS rs = recordNew(messageType, &m);
    if (rs != ZQ_RSNoError)
        return rs;
    copyText(m->user, ZQ_IM_NAME, to);
    memcpy(m->message, text, units * sizeof(char16_t));
    m->message[units] = 0;
    // The stored length is two more than the text: for a text of 5 units message[5] is the
    // terminator and length is 7.
    m->length = units + 2;
    m->group = group;
    m->compl_ = completion;
    m->complTag = complTag;
    ZQ_List_EnQueue(&a->messageList, &m->list);
    return ZQ_RSNoError;
}

}  // namespace

// Queues a notification for one recipient or, for "*", for each buddy now on the account's list.
// An error return means nothing stays queued and the completion will not be called; otherwise the
// outcome comes through the completion.
ZQ_RS ZQ_IM_AccountTypeNotify(void *, const char16_t *, const char *, const char *address, const char *to,
                 const char16_t *subject, const char *, const char16_t *content, ZQ_Engine_OpCompletion completion,
                 void *complTag)
{
    // The content is sent if it has any text, else the subject; with both empty the call is
    // refused.
    const char16_t *text = wideLength(content) ? content : subject;
    const size_t units = wideLength(text);
    if (units == 0)
        return ZQ_RSInvalidParameter;
    if (units + 2 > ZQ_IM_TEXT)
        return ZQ_RSBufferOverflow;
    /* Recipients are screen names: bounded, and never line ends. */
    if (to == nullptr || to[0] == 0 || strlen(to) >= ZQ_IM_NAME || strpbrk(to, "\r\n") != nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_IM_Account *a = nullptr;
    ZQ_RS rs = ZQ_IM_AccountFind(address, &a);
    if (rs != ZQ_RSNoError)
        return rs;
    // Must be read before anything is queued: the send event is raised only when the queue goes
    // from empty to filled.
    const bool wasEmpty = ZQ_List_Empty(&a->messageList);
    // The messages of one notification share this number; the rollback below and
    // ZQ_IM_MessageFinish find them by it.
    const uint32_t group = ++nextGroup;
    if (strcmp(to, "*") == 0) {
        if (ZQ_List_Empty(&a->buddyList)) {
            ZQ_TRACE_INFO(kTrace, "AccountNofity: no recipients");
            // The outcome is reported through the completion, so the return value tells only
            // whether that could be queued.
            return ZQ_Engine_ProcessQueueOpCompletion(completion, complTag, ZQ_RSNoRecipients);
        }
        int count = 0;
        for (ZQ_ListTag *l = a->buddyList.fwd; l != &a->buddyList; l = l->fwd) {
            ZQ_IM_Buddy *b = ZQ_IM_FROM_LIST(ZQ_IM_Buddy, l);
            const bool last = l->fwd == &a->buddyList;
            // Only the last message carries the completion. With buddies A, B and C it rides on
            // C's, and a failure for A or B is noted there by ZQ_IM_MessageFinish, so the caller
            // hears once for the whole group.
            rs = queueMessage(a, b->alias, text, static_cast<uint32_t>(units), group, last ? completion : nullptr,
                              last ? complTag : nullptr);
            if (rs != ZQ_RSNoError)
                break;
            count++;
        }
        ZQ_TRACE_INFO(kTrace, "AccountNofity: message queued to %d buddies", count);
    } else {
        rs = queueMessage(a, to, text, static_cast<uint32_t>(units), group, completion, complTag);
    }
    if (rs != ZQ_RSNoError) {
        /* Whatever of this notification was queued goes again. */
        for (ZQ_ListTag *l = a->messageList.bck; l != &a->messageList;) {
            // New messages go to the tail, so this group's are the last ones in the queue: the
            // walk runs backwards and ends at the first message of another group. The link is
            // followed before the record holding it is dropped.
            ZQ_IM_Message *m = ZQ_IM_FROM_LIST(ZQ_IM_Message, l);
            l = l->bck;
            if (m->group != group)
                break;
            ZQ_List_Delete(&m->list);
            recordDrop(messageType, m);
        }
        ZQ_TRACE_WARN(kTrace, "AccountNofity: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    /* The notification is reported when its messages were sent. */
    if (wasEmpty)
        a->module->sm(a->state, a->module->sendEvent, a, &a->state);
    return ZQ_RSNoError;
}

namespace {

// Fits ZQ_IM_AccountStart, which returns a status, to the callback without a result that the
// scheduler takes.
void startSession(ZQ_IM_Account *a)
{
    ZQ_IM_AccountStart(a);
}

// Runs as the scheduler's callback, and once directly from ZQ_IM_AccountsConnect to get the
// ticking under way.
void tick(void *)
{
    scheduler.ready();
    if (!scheduler.tick(accountType, startSession))
        ZQ_TRACE_WARN(kTrace, "Scheduler: no timer");
}

}  // namespace

// The values are positional and must follow the field order of _ZQ_IM_Module. Server and port are
// defaults that ZQ_IM_ModuleKeysRead can replace.
_ZQ_IM_Module moduleAol = {ZQ_IM_TOCModuleInit, ZQ_IM_AOL_SERVER, 9898, _TOC_Start, 1, 1, 3, 2, "AOL"};

ZQ_RS ZQ_IM_ResTypesCreate(void)
{
    return recordTypesCreate(resTypes);
}

void ZQ_IM_ResTypesDestroy(void)
{
    recordTypesDestroy(resTypes, true);
}

// Reads a protocol's server and port from the configuration. A missing server falls back to the
// default, and a longer one than the field holds is cut.
void ZQ_IM_ModuleKeysRead(_ZQ_IM_Module *module, const char *name, const char *defaultServer, uint16_t defaultPort)
{
    char path[64];
    snprintf(path, sizeof path, "/module/im/%s", name);
    ZQ_Engine_ConfigNone(path);
    snprintf(path, sizeof path, "/module/im/%s/server", name);
    const char *server = ZQ_Engine_ConfigString(path, defaultServer);
    snprintf(module->server, sizeof module->server, "%s", server ? server : defaultServer);
    snprintf(path, sizeof path, "/module/im/%s/port", name);
    // Read as a signed 32-bit number and checked before it is narrowed: 65537 would otherwise
    // become port 1. A value outside 1 to 65535 gives the default.
    const int32_t port = ZQ_Engine_ConfigInt(path, defaultPort);
    module->port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : defaultPort;
}

// The address table is made before the type is registered, because ZQ_IM_AccountTypeChange needs
// it from its first call. Only the AOL type is registered here, though that function takes the MSN
// and Yahoo tags too.
ZQ_RS ZQ_IM_AccountTypesRegister(void)
{
    scheduler.ready();
    ZQ_RS rs = ZQ_HashTable_Create(addressCode, addressEquals, 32, &accounts);
    if (rs != ZQ_RSNoError)
        return rs;
    return ZQ_Engine_AccountTypeRegister("AOL", reinterpret_cast<void *>(static_cast<uintptr_t>(ZQ_IM_TAG_AOL)),
                                         ZQ_IM_AccountTypeChange, contentSlot, nullptr, ZQ_IM_AccountTypeNotify, 0x0E, 0x100, kRequiredIds,
                                         kOptionalIds, &aolRegistration);
}

ZQ_RS ZQ_IM_AccountTypesDeregister(void)
{
    /* Each close frees the entry, so every walk starts afresh. */
    while (ZQ_IM_Account *a = recordFirst<ZQ_IM_Account>(accountType)) {
        // A failed close ends the walk at once, with table and registration still in place; going
        // on could meet the same first record for ever.
        ZQ_RS rs = accountClose(a);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    ZQ_IM_MSNSessionsPurge();
    ZQ_RS rs = ZQ_RSNoError;
    // A zero handle means the type was never registered or is deregistered already, so a repeated
    // call skips this step.
    if (aolRegistration.l1 != 0 || aolRegistration.l2 != 0)
        rs = ZQ_Engine_AccountTypeDeregister(aolRegistration);
    aolRegistration = ZQ_Res_Handle{0, 0};
    if (accounts)
        ZQ_HashTable_Destroy(&accounts);
    return rs;
}

// Starts the protocols one after another, each only if all before it succeeded. On failure the
// system user stays signed on until ZQ_IM_AccountsDisconnect signs it off.
ZQ_RS ZQ_IM_AccountsConnect(void)
{
    ZQ_RS rs = ZQ_Engine_UserSystem(&imUser);
    if (rs == ZQ_RSNoError)
        rs = moduleAol.initFunc(&moduleAol);
    if (rs == ZQ_RSNoError)
        rs = moduleYahoo.initFunc(&moduleYahoo);
    if (rs == ZQ_RSNoError)
        rs = moduleMsn.initFunc(&moduleMsn);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(kTrace, "Start: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    tick(nullptr);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_AccountsDisconnect(void)
{
    if (imUser.l1 != 0 || imUser.l2 != 0)
        ZQ_Engine_UserSignOff(imUser);
    // Cleared so that a second disconnect does not sign the same user off again.
    imUser = ZQ_Res_Handle{0, 0};
    return scheduler.disarm();
}

// Looks an account up by its exact address. When none is found *account is left untouched, so
// callers set it to null beforehand.
ZQ_RS ZQ_IM_AccountFind(const char *address, ZQ_IM_Account **account)
{
    void *found = nullptr;
    if (accounts == nullptr || address == nullptr)
        return ZQ_RSNotFound;
    // The table yields a pointer to the address field within the record; taking off the field's
    // offset gives the account itself.
    ZQ_RS rs = ZQ_HashTable_Find(accounts, address, &found);
    if (rs != ZQ_RSNoError)
        return rs;
    *account = reinterpret_cast<ZQ_IM_Account *>(static_cast<char *>(found) - offsetof(ZQ_IM_Account, address));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_AccountSchedule(ZQ_IM_Account *a, uint32_t seconds)
{
    scheduler.ready();
    scheduler.schedule(a, seconds);
    return ZQ_RSNoError;
}

// Sets the next session after one has ended. The delay grows with each failure in a row up to
// retryMax: with the configured 3 and 3 it is 180, 360 and then 540 seconds, where it stays. A
// session that did not fail resets the count and waits 180.
void ZQ_IM_AccountRetry(ZQ_IM_Account *a, bool failed)
{
    if (failed) {
        if (a->failure < a->config.retryMax)
            a->failure++;
        ZQ_IM_AccountSchedule(a, a->config.retryMinutes * a->failure * 60);
    } else {
        a->failure = 0;
        ZQ_IM_AccountSchedule(a, a->config.retryMinutes * 60);
    }
}

// The status says only that the event was handed to the state machine, not that a session came up.
ZQ_RS ZQ_IM_AccountStart(ZQ_IM_Account *a)
{
    a->module->sm(a->state, a->module->startEvent, a, &a->state);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_AccountStop(ZQ_IM_Account *a)
{
    a->module->sm(a->state, a->module->stopEvent, a, &a->state);
    return ZQ_RSNoError;
}

ZQ_Res_Handle ZQ_IM_User(void)
{
    return imUser;
}

namespace {

// The name comes with a length and need not be terminated. Lengths are compared first, so "bob"
// does not match "bobby"; the match is case-sensitive.
ZQ_IM_Buddy *findBuddy(ZQ_IM_Account *a, const char *name, uint32_t length)
{
    for (ZQ_ListTag *l = a->buddyList.fwd; l != &a->buddyList; l = l->fwd) {
        ZQ_IM_Buddy *b = ZQ_IM_FROM_LIST(ZQ_IM_Buddy, l);
        if (strlen(b->alias) == length && memcmp(b->alias, name, length) == 0)
            return b;
    }
    return nullptr;
}

void buddyAlert(uint32_t id, const char *name, uint32_t length)
{
    ZQ_Engine_Alert(ZQ_ALERT_INFO, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, id, ZQ_Engine_AlertParamStringN(name, length)));
}

}  // namespace

// Adds a buddy to the list that "*" notifications go to. One already listed is a success without a
// second record or alert, so repeated presence reports do no harm.
ZQ_RS ZQ_IM_AccountBuddyActive(ZQ_IM_Account *a, const char *name, uint32_t length)
{
    if (length == 0 || length >= ZQ_IM_NAME)
        return ZQ_RSInvalidParameter;
    if (findBuddy(a, name, length))
        return ZQ_RSNoError;
    ZQ_IM_Buddy *b = nullptr;
    ZQ_RS rs = recordNew(buddyType, &b);
    if (rs != ZQ_RSNoError)
        return rs;
    memcpy(b->alias, name, length);
    b->alias[length] = 0;
    ZQ_List_EnQueue(&a->buddyList, &b->list);
    buddyAlert(801, name, length);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_AccountBuddyInactive(ZQ_IM_Account *a, const char *name, uint32_t length)
{
    ZQ_IM_Buddy *b = findBuddy(a, name, length);
    if (b == nullptr)
        return ZQ_RSNoError;
    // Raised before the record is dropped, so the name is still readable should it point into the
    // buddy's own alias.
    buddyAlert(802, name, length);
    ZQ_List_Delete(&b->list);
    recordDrop(buddyType, b);
    return ZQ_RSNoError;
}

// Empties the list without alerts, unlike ZQ_IM_AccountBuddyInactive.
ZQ_RS ZQ_IM_AccountBuddiesDestroy(ZQ_IM_Account *a)
{
    while (!ZQ_List_Empty(&a->buddyList)) {
        recordDrop(buddyType, ZQ_IM_FROM_LIST(ZQ_IM_Buddy, ZQ_List_DeQueue(&a->buddyList)));
    }
    return ZQ_RSNoError;
}

ZQ_IM_Message *ZQ_IM_AccountMessageFirst(ZQ_IM_Account *a)
{
    return ZQ_List_Empty(&a->messageList) ? nullptr : ZQ_IM_FROM_LIST(ZQ_IM_Message, a->messageList.fwd);
}

// Reports a message's outcome and frees it; it must be off its queue by now. A failure noted
// earlier in m->rs wins over rs. A failed message without a completion passes its result to the
// one of its group that has it, looked for among the MSN sessions first and then in the queue. If
// A fails and C carries the completion, C reports A's error even when C itself was sent.
void ZQ_IM_MessageFinish(ZQ_IM_Account *a, ZQ_IM_Message *m, ZQ_RS rs)
{
    const ZQ_RS result = m->rs != ZQ_RSNoError ? m->rs : rs;
    if (m->compl_ != nullptr) {
        ZQ_Engine_ProcessQueueOpCompletion(m->compl_, m->complTag, result);
    } else if (result != ZQ_RSNoError) {
        ZQ_IM_Message *carrier = ZQ_IM_MSNGroupCarrier(a, m->group);
        for (ZQ_ListTag *l = a->messageList.fwd; carrier == nullptr && l != &a->messageList; l = l->fwd) {
            ZQ_IM_Message *q = ZQ_IM_FROM_LIST(ZQ_IM_Message, l);
            if (q->group == m->group && q->compl_ != nullptr)
                carrier = q;
        }
        // The first failure of a group is kept; later ones do not replace it.
        if (carrier && carrier->rs == ZQ_RSNoError)
            carrier->rs = result;
    }
    recordDrop(messageType, m);
}

// Finishes the message at the head of the queue. It is unlinked first because ZQ_IM_MessageFinish
// frees the record.
ZQ_RS ZQ_IM_AccountMessageDone(ZQ_IM_Account *a, ZQ_RS rs)
{
    ZQ_IM_Message *m = ZQ_IM_AccountMessageFirst(a);
    if (m == nullptr)
        return ZQ_RSWrongState;
    ZQ_List_Delete(&m->list);
    ZQ_IM_MessageFinish(a, m, rs);
    return ZQ_RSNoError;
}

uint16_t ZQ_IM_MessageResType(void)
{
    return messageType;
}

uint16_t ZQ_IM_SessionResType(void)
{
    return sessionType;
}

ZQ_RS ZQ_IM_AccountMessagesDestroy(ZQ_IM_Account *a, ZQ_RS rs)
{
    // Each round removes the head, and the ZQ_RSWrongState of an empty queue ends the loop.
    while (ZQ_IM_AccountMessageDone(a, rs) == ZQ_RSNoError) {
    }
    return ZQ_RSNoError;
}

// Moves the unparsed bytes to the front of the read buffer to make room behind them. With 100
// bytes read and 60 parsed, 40 move to the start and ZQ_IM_BUFF - 40 are free. Pointers taken into
// the buffer before the call no longer fit its content.
void ZQ_IM_BuffersCompact(ZQ_IM_Buffers *io)
{
    const uint32_t left = static_cast<uint32_t>(io->readBuffPtr - io->readBuffParsed);
    // The two ranges can overlap, hence memmove.
    if (io->readBuffParsed != io->readBuff && left != 0)
        memmove(io->readBuff, io->readBuffParsed, left);
    io->readBuffParsed = io->readBuff;
    io->readBuffPtr = io->readBuff + left;
    io->readBuffFree = ZQ_IM_BUFF - left;
}

// Converts as much as fits and returns the number of bytes written, without a terminator.
// unitBytes is the size of an input unit, 1 for a byte charset and 2 for UTF-16; questionAsUtf16
// tells that the output is UTF-16LE.
uint32_t ZQ_IM_Convert(zq_iconv_t cd, const char *in, size_t inBytes, size_t unitBytes, char *out, size_t outBytes,
                       bool questionAsUtf16)
{
    char *o = out;
    size_t left = outBytes;
    const char *i = in;
    size_t inLeft = inBytes;
    while (inLeft > 0 && cd != nullptr) {
        if (zq_iconv(cd, &i, &inLeft, &o, &left) != ZQ_ICONV_ERROR)
            break;
        // iconv leaves its pointers at the sequence it could not convert, so the '?' goes exactly
        // there and the loop resumes behind it. An incomplete sequence at the end of the input is
        // treated alike.
        if (errno == EILSEQ || errno == EINVAL) {
            const size_t q = questionAsUtf16 ? 2 : 1;
            if (left < q)
                break;
            o[0] = '?';
            if (q == 2)
                o[1] = 0;
            o += q;
            left -= q;
            /* One '?' for a character: both halves of a surrogate pair. */
            size_t skip = inLeft < unitBytes ? inLeft : unitBytes;
            // With a single odd byte left skip is 1 and there is no pair to look for; the limit to
            // inLeft keeps the unsigned count from wrapping.
            if (unitBytes == 2 && skip == 2) {
                ZQ_WCHAR units[2] = {0, 0}; /* the input need not be aligned */
                memcpy(units, i, inLeft >= 4 ? 4 : 2);
                skip *= ZQ_WChar_CharUnits(units, inLeft / 2);
            }
            i += skip;
            inLeft -= skip;
            continue;
        }
        break; /* E2BIG: the rest is cut */
    }
    return static_cast<uint32_t>(outBytes - left);
}

ZQ_RS ZQ_IM_ReceivedCharset(ZQ_IM_Account *a, const char *sender, uint32_t length, const char *text,
                            const ZQ_Time *time)
{
    // The buffer size is given in bytes and the result is in bytes too, so half of it is the
    // number of UTF-16 units. The text is not terminated, hence the explicit length.
    const uint32_t bytes = ZQ_IM_Convert(a->fromCharset, text, length, 1, reinterpret_cast<char *>(receiveBuffer),
                                         sizeof receiveBuffer, true);
    return ZQ_IM_Received(a, sender, bytes / 2, receiveBuffer, time);
}

// Turns a received text into a journal event for the account's user and submits it.
ZQ_RS ZQ_IM_Received(ZQ_IM_Account *a, const char *sender, uint32_t length, const char16_t *text,
                     const ZQ_Time *time)
{
    ZQ_Engine_TableJournalEntry event;
    memset(&event, 0, sizeof event);
    event.type = 2;
    event.level = 0;
    copyText(event.accountType, sizeof event.accountType, a->accountType);
    copyText(event.address, sizeof event.address, a->address);
    copyText(event.originator, sizeof event.originator, sender);
    static const struct {
        const char *type;
        int32_t kind;
    } kinds[] = {{"MSN", 8}, {"AOL", 9}, {"Yahoo", 7}, {"IRC", 11}, {"ICQ", 10}};
    event.originatorType = 0;
    for (const auto &k : kinds)
        if (strcmp(a->accountType, k.type) == 0)
            event.originatorType = k.kind;
    // No row of the table has kind 0, so 0 here means an account type without a match, and nothing
    // is submitted.
    if (event.originatorType == 0)
        return ZQ_RSWrongState;
    uint32_t n = 0;
    // The text goes into the subject, which takes 255 units and a terminator: a text of 300 units
    // is cut to its first 255. A zero unit ends it early.
    for (; n < length && n < 255 && text[n] != 0; n++)
        event.subject[n] = text[n];
    event.subject[n] = 0;
    return receivedSubmit(a->user, &event, *time);
}

// Copies the input without its tags: "<b>hi</b>" gives "hi" with *used 2. Entities pass unchanged,
// output beyond outputSize is cut, and no terminator is written, so the caller must go by *used.
ZQ_RS ZQ_IM_MarkupStrip(uint32_t inputLength, const char *input, uint32_t outputSize, char *output, uint32_t *used)
{
    uint32_t o = 0;
    for (uint32_t i = 0; i < inputLength && o < outputSize; i++) {
        if (input[i] == '<') {
            const void *close = memchr(input + i, '>', inputLength - i);
            // A '<' that is never closed drops the rest of the input.
            if (close == nullptr)
                break;
            // Moves onto the '>', and the loop's own step then goes past it: in "<b>hi" i goes
            // from 0 to 2 and continues at 3.
            i = static_cast<uint32_t>(static_cast<const char *>(close) - input);
            continue;
        }
        output[o++] = input[i];
    }
    *used = o;
    return ZQ_RSNoError;
}

// The tag is made from the record's handle rather than its address; ZQ_IM_AccountOfTag turns it
// back into the account.
void *ZQ_IM_AccountTag(const ZQ_IM_Account *a)
{
    return recordTag(a->handle);
}

ZQ_IM_Account *ZQ_IM_AccountOfTag(void *tag)
{
    return recordOfTag<ZQ_IM_Account>(accountType, tag);
}
