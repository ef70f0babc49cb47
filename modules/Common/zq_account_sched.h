/* The account-scheduling core the account modules share (the instant-
 * messaging accounts and the SMS notification accounts): the records of
 * the module's resource types and the tags that name them, the tables of
 * the account machines, the account's
 * configuration message, the schedule of the accounts' sessions with its
 * module timer, the rewrite of the engine's change operations and received
 * messages submitted as events.
 *
 * Header only: each module builds it into itself, with its own record
 * types, lists and timer. An account record is a struct with the members
 * handle (its own resource handle), list (its link in the schedule or the
 * running list), schedule (when its next session is due), msg, itemCount
 * and items (its locked configuration message). Everything runs on the
 * engine's dispatcher thread. */
#ifndef ZQ_ACCOUNT_SCHED_H
#define ZQ_ACCOUNT_SCHED_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zq_event.h"
#include "zq_list.h"
#include "zq_machine.h"
#include "zq_message.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_time.h"
#include "zq_timer.h"

namespace zq_account {

/* ---- Text ---- */

/* Copies from (NULL: empty) into to, cut to size - 1 bytes, terminated. */
inline void copyText(char *to, size_t size, const char *from)
{
    size_t n = from ? strnlen(from, size - 1) : 0;
    if (n)
        memcpy(to, from, n);
    to[n] = 0;
}

/* The same for UTF-16 text, size in units. */
inline void copyWide(char16_t *to, size_t size, const char16_t *from)
{
    size_t i = 0;
    for (; from && from[i] && i + 1 < size; i++)
        to[i] = from[i];
    to[i] = 0;
}

/* Units before the terminator; 0 for NULL. */
inline size_t wideLength(const char16_t *t)
{
    size_t n = 0;
    while (t && t[n])
        n++;
    return n;
}

/* Whether two terminated UTF-16 texts are the same (NULL: empty). */
inline bool sameWide(const char16_t *a, const char16_t *b)
{
    const size_t n = wideLength(a);
    return n == wideLength(b) && (n == 0 || memcmp(a, b, n * sizeof(char16_t)) == 0);
}

/* An item's 8-bit text when it is terminated within the item and the
 * item fits into size bytes; NULL otherwise. */
inline const char *itemText(const ZQ_Message_Item &item, size_t size = SIZE_MAX)
{
    if (item.value == nullptr || item.len == 0 || item.len > size)
        return nullptr;
    const char *v = static_cast<const char *>(item.value);
    return memchr(v, 0, item.len) ? v : nullptr;
}

/* ---- Machines ---- */

/* An account machine from its tables, their sizes counted; one row answers
 * an unknown event and an unknown state. */
template <size_t States, size_t Rows, size_t Actions>
constexpr ZQ_Machine machineOf(const char *name, const ZQ_Machine_IndexRow (&index)[States],
                               const ZQ_Machine_Row (&rows)[Rows], ZQ_Machine_Row unknown,
                               const ZQ_Machine_Action (&actions)[Actions])
{
    return ZQ_Machine{name,    index,   static_cast<int>(States), rows, static_cast<int>(Rows), unknown,
                      unknown, actions, static_cast<int>(Actions)};
}

/* ---- Records and tags ---- */

/* One resource type of the module. */
struct RecordType {
    uint16_t *number; /* 0 until first made; taken from the engine */
    const char *name;
    uint32_t size;
};

/* Makes the types in order, each with the number it had before or a new
 * one; the first failure's status. */
template <size_t N> ZQ_RS recordTypesCreate(const RecordType (&types)[N])
{
    for (const RecordType &t : types) {
        if (*t.number == 0)
            *t.number = ZQ_Module_ResTypeGet();
        ZQ_RS rs = ZQ_Res_TypeCreate(*t.number, t.name, t.size, TRUE);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

/* Destroys the types made, last first; with forget their numbers go too
 * (the next create takes new ones). */
template <size_t N> void recordTypesDestroy(const RecordType (&types)[N], bool forget)
{
    for (size_t i = N; i-- > 0;) {
        if (*types[i].number != 0)
            ZQ_Res_TypeDestroy(*types[i].number);
        if (forget)
            *types[i].number = 0;
    }
}

/* A new zero-filled record of the type, holding its own handle. */
template <typename T> ZQ_RS recordNew(uint16_t type, T **record)
{
    ZQ_Res_Handle h{0, 0};
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(type, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    *record = static_cast<T *>(buffer);
    (*record)->handle = h;
    return ZQ_RSNoError;
}

template <typename T> ZQ_RS recordDrop(uint16_t type, T *record)
{
    ZQ_Res_Handle h = record->handle;
    return ZQ_Res_Destroy(type, &h);
}

/* The first record of the type still there (NULL when none): for the
 * walks that close every record, each close freeing the one found. */
template <typename T> T *recordFirst(uint16_t type, ZQ_Res_Handle *handle = nullptr)
{
    ZQ_Res_Handle h{0, 0};
    void *buffer = nullptr, *next = nullptr;
    if (type == 0 || ZQ_Res_Walk(type, &h, &buffer, &next) != ZQ_RSNoError || buffer == nullptr)
        return nullptr;
    if (handle)
        *handle = h;
    return static_cast<T *>(buffer);
}

/* The tag that completions and timers of a record carry: its handle, so
 * that one arriving after the record went finds nothing. */
inline void *recordTag(ZQ_Res_Handle h)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint64_t>(h.l1) << 32 | h.l2));
}

/* The record of the type a tag names; NULL when it is gone. */
template <typename T> T *recordOfTag(uint16_t type, void *tag)
{
    const uint64_t v = reinterpret_cast<uintptr_t>(tag);
    const ZQ_Res_Handle h{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
    void *buffer = nullptr;
    if (type == 0 || (h.l1 == 0 && h.l2 == 0) || ZQ_Res_Find(type, h, &buffer) != ZQ_RSNoError)
        return nullptr;
    return static_cast<T *>(buffer);
}

/* ---- The account's configuration message ---- */

/* Locks the message and takes its items into the account; on a failure
 * the message is left unlocked and the account as it was. */
template <typename Account> ZQ_RS itemsTake(Account *a, ZQ_Res_Handle items)
{
    uint32_t count = 0;
    ZQ_Message_Item *list = nullptr;
    ZQ_RS rs = ZQ_Engine_MessageLock(items);
    if (rs == ZQ_RSNoError && (rs = ZQ_Engine_MessageItemsGet(items, 0, &count, &list)) != ZQ_RSNoError)
        ZQ_Engine_MessageUnlock(items);
    if (rs != ZQ_RSNoError)
        return rs;
    a->msg = items;
    a->itemCount = count;
    a->items = list;
    return ZQ_RSNoError;
}

/* Unlocks the account's message (when it holds one) and forgets it. */
template <typename Account> void itemsRelease(Account *a)
{
    if (a->msg.l1 != 0 || a->msg.l2 != 0)
        ZQ_Engine_MessageUnlock(a->msg);
    a->msg = ZQ_Res_Handle{0, 0};
    a->items = nullptr;
    a->itemCount = 0;
}

/* ---- The engine's change operations ---- */

enum ChangeOp : uint32_t { ChangeNone = 0, ChangeAdd = 1, ChangeClose = 2, ChangeUpdate = 3 };

/* What a change comes to for the account's record: an update of an
 * account made inactive closes it; an add or an update of an inactive one
 * without a record, or a close of one without a record, does nothing (the
 * settings are stored and taken when the account is activated); an update
 * of an active one without a record adds it. */
inline uint32_t changeOp(uint32_t op, bool found, bool inactive)
{
    if (found)
        return op == ChangeUpdate && inactive ? ChangeClose : op;
    if (((op == ChangeAdd || op == ChangeUpdate) && inactive) || op == ChangeClose)
        return ChangeNone;
    if (op == ChangeUpdate)
        return ChangeAdd;
    return op;
}

/* A module that keys its records by address alone may hold another
 * user's record of the address: for this user's account that is no
 * record. An add or an update of an active account of this user then
 * finds the address taken ("Already exists"); anything else is nothing to
 * do for the other user's record. */
inline bool addressTaken(uint32_t op, bool inactive)
{
    return (op == ChangeAdd || op == ChangeUpdate) && !inactive;
}

/* ---- Received messages ---- */

/* Submits a received message as the user's event, with an empty message
 * body, at when. */
inline ZQ_RS receivedSubmit(const char16_t *user, ZQ_Engine_TableJournalEntry *event, const ZQ_Time &when)
{
    ZQ_Res_Handle msg{0, 0};
    ZQ_RS rs = ZQ_Engine_MessageCreate(&msg, 0, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Time at = when;
    rs = ZQ_Engine_EventSubmit(user, event, msg, &at);
    ZQ_Engine_MessageDestroy(msg);
    return rs;
}

/* ---- The schedule ---- */

/* The accounts waiting for their next session, latest first, and those
 * running one; the module timer that starts the due ones. */
template <typename Account> class Scheduler {
public:
    static const uint32_t kStartsMax = 8;

    /* tickSecs between ticks, at most startsPerTick (up to kStartsMax)
     * accounts started by one; routine is the module's tick. */
    Scheduler(uint32_t tickSecs, uint32_t startsPerTick, ZQ_Engine_TimerRoutine routine)
        : tickSecs_(tickSecs), startsPerTick_(startsPerTick < kStartsMax ? startsPerTick : kStartsMax),
          routine_(routine)
    {
    }

    /* Empties both lists (before the first account, and again after a stop
     * closed every account). */
    void reset()
    {
        ZQ_List_Init(&scheduleList_);
        ZQ_List_Init(&runningList_);
        ready_ = true;
    }

    /* The lists when they were never made. */
    void ready()
    {
        if (!ready_)
            reset();
    }

    /* Takes the account off its list and puts it in the schedule, due
     * seconds from now. */
    void schedule(Account *a, uint32_t seconds)
    {
        ZQ_Engine_ClockWall(&a->schedule);
        const ZQ_Time add = {static_cast<int32_t>(seconds), 0};
        ZQ_Time_Add(&add, &a->schedule);
        ZQ_List_Delete(&a->list);
        for (ZQ_ListTag *l = scheduleList_.fwd; l != &scheduleList_; l = l->fwd) {
            if (ZQ_Time_Compare(&of(l)->schedule, &a->schedule) < 0) {
                ZQ_List_InsertAfter(l, &a->list);
                return;
            }
        }
        ZQ_List_EnQueue(&scheduleList_, &a->list);
    }

    /* One tick, run by the module's routine: the timer that ran is
     * forgotten; up to startsPerTick accounts whose time has passed move to
     * the running list, then each that still exists (a start may close
     * another) is handed to start; the timer is armed for the next tick.
     * false when no timer could be made (the module traces it). */
    bool tick(uint16_t accountType, void (*start)(Account *))
    {
        timer_ = ZQ_Res_Handle{0, 0};
        ZQ_Time now;
        ZQ_Engine_ClockWall(&now);
        ZQ_Res_Handle due[kStartsMax];
        uint32_t n = 0;
        for (ZQ_ListTag *l = scheduleList_.fwd; l != &scheduleList_ && n < startsPerTick_;) {
            Account *a = of(l);
            l = l->fwd;
            if (ZQ_Time_Compare(&a->schedule, &now) < 0) {
                ZQ_List_Delete(&a->list);
                ZQ_List_EnQueue(&runningList_, &a->list);
                due[n++] = a->handle;
            }
        }
        /* Started after the walk: a start may change the lists. */
        for (uint32_t i = 0; i < n; i++) {
            Account *a = recordOfTag<Account>(accountType, recordTag(due[i]));
            if (a != nullptr)
                start(a);
        }
        return ZQ_Engine_TimerCreate(static_cast<int32_t>(tickSecs_), 0, routine_, nullptr, &timer_) ==
               ZQ_RSNoError;
    }

    bool armed() const { return timer_.l1 != 0 || timer_.l2 != 0; }

    /* Cancels the module timer: ZQ_Engine_TimerDestroy's status. */
    ZQ_RS disarm()
    {
        ZQ_RS rs = ZQ_Engine_TimerDestroy(&timer_);
        timer_ = ZQ_Res_Handle{0, 0};
        return rs;
    }

private:
    static Account *of(ZQ_ListTag *link)
    {
        return reinterpret_cast<Account *>(reinterpret_cast<char *>(link) - offsetof(Account, list));
    }

    const uint32_t tickSecs_;
    const uint32_t startsPerTick_;
    const ZQ_Engine_TimerRoutine routine_;
    ZQ_ListTag scheduleList_;
    ZQ_ListTag runningList_;
    bool ready_ = false;
    ZQ_Res_Handle timer_{0, 0};
};

/* ---- The module's life cycle ---- */

/* An account module's life cycle from its core's functions: start makes
 * the record types, then registers the account types; connect and
 * disconnect are the core's; stop deregisters the account types, then
 * destroys the record types (the deregistration's status). */
template <ZQ_RS (*typesCreate)(), ZQ_RS (*typesRegister)(), ZQ_RS (*connect)(), ZQ_RS (*disconnect)(),
          ZQ_RS (*typesDeregister)(), void (*typesDestroy)()>
struct ModuleLife {
    static ZQ_RS start(ZQ_Res_Handle *)
    {
        ZQ_RS rs = typesCreate();
        return rs != ZQ_RSNoError ? rs : typesRegister();
    }
    static ZQ_RS conn(ZQ_Res_Handle *) { return connect(); }
    static ZQ_RS disc(ZQ_Res_Handle *) { return disconnect(); }
    static ZQ_RS stop(ZQ_Res_Handle *)
    {
        ZQ_RS rs = typesDeregister();
        typesDestroy();
        return rs;
    }
};

}  // namespace zq_account

/* The module's ZQ_Discovery: its identity and the life cycle of a
 * zq_account::ModuleLife type. */
#define ZQ_ACCOUNT_MODULE_DISCOVERY(identity, Life)                                                                \
    extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **id, ZQ_Module_Func *start,                     \
                                         ZQ_Module_Func *conn, ZQ_Module_Func *disc, ZQ_Module_Func *stop)         \
    {                                                                                                              \
        *id = &(identity);                                                                                         \
        *start = Life::start;                                                                                      \
        *conn = Life::conn;                                                                                        \
        *disc = Life::disc;                                                                                        \
        *stop = Life::stop;                                                                                        \
        return ZQ_RSNoError;                                                                                       \
    }

#endif
