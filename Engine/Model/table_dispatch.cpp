/* The device and journal dispatchers: one registration each, to which the
 * engine forwards the store calls, and the engine's own journal write. */
#include "engine_internal.h"
#include "store_facade.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "table_internal.h"

namespace {

ZqEngineSingleStore<ZQ_Engine_DeviceHandler, ZQ_Engine_DeviceFunctions> device{
    "Engine:Device", ZQ_RES_TYPE_DEVICE_HANDLER, ZQ_RSNotInitialized, ZqStoreRemoval::Announced};
ZqEngineSingleStore<ZQ_Engine_JournalHandler, ZQ_Engine_JournalFunctions> journal{
    "Engine:Journal", ZQ_RES_TYPE_JOURNAL_HANDLER, ZQ_RSNotInitialized, ZqStoreRemoval::Announced};

/* The next microsecond; FALSE when time has no later value. */
bool nextMicrosecond(ZQ_Time *t)
{
    if (t->msecs < 999999) {
        t->msecs++;
        return true;
    }
    if (t->secs == ZQ_TIME_SECS_MAX)
        return false;
    t->secs++;
    t->msecs = 0;
    return true;
}

/* Holds a new journal record for the user at *at or, when the user has
 * one there already, at the instant after the user's latest record of the
 * same second (of the next second, when that one's last microsecond is
 * taken), written back to *at. The events of one moment so take its
 * microseconds in the order they come, each with at most three finds,
 * however many there are. */
ZQ_RS journalHold(ZQ_Engine_JournalFindFunc find, ZQ_Engine_JournalReleaseFunc release, ZQ_Res_Handle userHandle,
                  const ZQ_WCHAR *user, ZQ_Time *at, ZQ_Engine_TableJournalEntry **info, ZQ_Res_Handle *items,
                  ZQ_Res_Handle *record)
{
    const ZQ_WCHAR *name = nullptr;
    ZQ_Time held;
    for (;;) {
        ZQ_RS rs = find(userHandle, user, at, ZQ_ENGINE_FIND_NEW, &name, &held, info, items, record);
        if (rs != ZQ_RSAlreadyExists)
            return rs;
        /* The user's latest record at or before the second's end: the
         * journal keeps times descending, so a scan from there meets it. */
        ZQ_Time end = {at->secs, at->msecs > 999999 ? at->msecs : 999999};
        ZQ_Time latest;
        ZQ_Res_Handle found{0, 0};
        rs = find(userHandle, user, &end, ZQ_ENGINE_FIND_SCAN, &name, &latest, nullptr, nullptr, &found);
        if (rs != ZQ_RSNoError)
            return rs;
        release(found, ZQ_ENGINE_RELEASE_ABANDON);
        if (ZQ_Time_Compare(&latest, at) < 0)
            return ZQ_RSInternalInconsistency; /* the time taken was not found */
        *at = latest;
        if (!nextMicrosecond(at))
            return ZQ_RSAlreadyExists;
    }
}

}  // namespace

/* The entry points both dispatchers have alike: component start and stop,
 * the store's registration and removal, and the release of a record. */
#define ZQ_ENGINE_DISPATCH_ENTRY_POINTS(Name, dispatcher)                                                     \
    ZQ_RS _ZQ_Engine_##Name##LibStart(void) { return dispatcher.start("LibStart", #Name " Handler"); }          \
    ZQ_RS _ZQ_Engine_##Name##LibStop(void)                                                                    \
    {                                                                                                         \
        dispatcher.drop();                                                                                    \
        return dispatcher.stop("LibStop");                                                                    \
    }                                                                                                         \
    ZQ_ENGINE_SINGLE_STORE_HANDLERS(Name, dispatcher)                                                         \
    ZQ_RS ZQ_Engine_##Name##Release(ZQ_Res_Handle recordHandle, uint16_t commit)                              \
    {                                                                                                         \
        return dispatcher.call(#Name "Release", &ZQ_Engine_##Name##Functions::release, ZqStoreAnswer::Traced, \
                               recordHandle, commit);                                                         \
    }

/* ---- Device dispatch ---- */

ZQ_ENGINE_DISPATCH_ENTRY_POINTS(Device, device)

ZQ_RS ZQ_Engine_DeviceFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const char *deviceKey, uint32_t flags,
                           const ZQ_WCHAR **userName, const char **deviceName, ZQ_Engine_TableDeviceEntry **deviceInfo,
                           ZQ_Res_Handle *deviceItems, ZQ_Res_Handle *deviceHandle)
{
    return device.call("DeviceFind", &ZQ_Engine_DeviceFunctions::find, ZqStoreAnswer::WalkEnd, userHandle, userKey,
                       deviceKey, flags, userName, deviceName, deviceInfo, deviceItems, deviceHandle);
}

ZQ_RS ZQ_Engine_DeviceQuery(ZQ_Res_Handle deviceHandle, const ZQ_WCHAR **user, const char **deviceName,
                            ZQ_Engine_TableDeviceEntry **deviceInfo, ZQ_Res_Handle *deviceItems)
{
    return device.call("DeviceQuery", &ZQ_Engine_DeviceFunctions::query, ZqStoreAnswer::Traced, deviceHandle, user,
                       deviceName, deviceInfo, deviceItems);
}

/* ---- Journal dispatch ---- */

ZQ_ENGINE_DISPATCH_ENTRY_POINTS(Journal, journal)

ZQ_RS ZQ_Engine_JournalFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *nameKey, const ZQ_Time *timeKey, uint32_t flags,
                            const ZQ_WCHAR **name, ZQ_Time *time, ZQ_Engine_TableJournalEntry **journalInfo,
                            ZQ_Res_Handle *journalItems, ZQ_Res_Handle *journalHandle)
{
    return journal.call("JournalFind", &ZQ_Engine_JournalFunctions::find, ZqStoreAnswer::WalkEnd, userHandle, nameKey,
                        timeKey, flags, name, time, journalInfo, journalItems, journalHandle);
}

ZQ_RS ZQ_Engine_JournalQuery(ZQ_Res_Handle journalHandle, const ZQ_WCHAR **name, ZQ_Time *time,
                             ZQ_Engine_TableJournalEntry **journalInfo, ZQ_Res_Handle *journalItems)
{
    return journal.call("JournalQuery", &ZQ_Engine_JournalFunctions::query, ZqStoreAnswer::Traced, journalHandle, name,
                        time, journalInfo, journalItems);
}

ZQ_RS ZQ_Engine_Journal(ZQ_Res_Handle userHandle, ZQ_Time *time, const ZQ_Engine_TableJournalEntry *journalInfo,
                        uint32_t itemCount, const ZQ_Message_Item *items)
{
    ZQ_TRACE_INFO("Engine:Journal", "Journal");
    auto find = journal.slot(&ZQ_Engine_JournalFunctions::find);
    auto release = journal.slot(&ZQ_Engine_JournalFunctions::release);
    if (find == nullptr || release == nullptr)
        return journal.fail("Journal", ZQ_RSNotInitialized);
    if (time == nullptr || journalInfo == nullptr || (itemCount > 0 && items == nullptr))
        return journal.fail("Journal", ZQ_RSInvalidParameter);

    const ZQ_WCHAR *user = nullptr;
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *userInfo = nullptr;
    ZQ_Res_Handle userItems{0, 0};
    ZQ_RS rs = ZQ_Engine_UserQuery(userHandle, &user, &signedOn, &userInfo, &userItems);
    if (rs == ZQ_RSNoError && user == nullptr)
        rs = ZQ_RSInternalInconsistency;
    if (rs != ZQ_RSNoError)
        return journal.fail("Journal", rs);

    /* A new record at the event's time; when the user has one there
     * already, a later free microsecond, so a second event of the same
     * moment is kept rather than lost. */
    ZQ_Time at = *time;
    ZQ_Engine_TableJournalEntry *info = nullptr;
    ZQ_Res_Handle heldItems{0, 0}, record{0, 0};
    rs = journalHold(find, release, userHandle, user, &at, &info, &heldItems, &record);
    if (rs == ZQ_RSNoError && info == nullptr) {
        release(record, ZQ_ENGINE_RELEASE_ABANDON);
        rs = ZQ_RSInternalInconsistency;
    }
    if (rs != ZQ_RSNoError)
        return journal.fail("Journal", rs);

    *info = *journalInfo;
    if (itemCount > 0)
        rs = ZQ_Engine_MessageItemsAdd(heldItems, itemCount, items);
    if (rs != ZQ_RSNoError) {
        release(record, ZQ_ENGINE_RELEASE_ABANDON);
        return journal.fail("Journal", rs);
    }
    rs = release(record, ZQ_ENGINE_RELEASE_COMMIT);
    if (rs != ZQ_RSNoError)
        return journal.fail("Journal", rs);
    *time = at;
    ZQ_TRACE_INFO("Engine:Journal", "Journal: success");
    return ZQ_RSNoError;
}
