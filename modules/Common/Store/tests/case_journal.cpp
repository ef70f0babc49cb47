/* The journal store in the pattern suite, on the in-memory back-end and on
 * the database module. The suite's name is the entry's time, taken so that
 * the names' order is the table's: the table keeps a user's entries newest
 * first, so the first four bytes of the name, big-endian, count the seconds
 * down from the greatest time and the next four the microseconds. A name of
 * more than eight bytes has no time and is refused here. Mode 1 starts at
 * the user's newest entry, the first in the table's order, whatever time is
 * given. */
#include <string.h>

#include <string>

#include "store_pattern.h"
#include "zq_table.h"

namespace store_pattern {

namespace {

constexpr uint32_t kGreatest = 0x7FFFFFFF;

/* Four bytes of the name from offset, big-endian (zeros past its end). */
uint32_t word(const char *name, size_t length, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = offset; i < offset + 4; i++)
        value = value << 8 | (i < length ? static_cast<unsigned char>(name[i]) : 0u);
    return value;
}

std::string nameOf(ZQ_Time time)
{
    std::string name;
    for (uint32_t w : {kGreatest - static_cast<uint32_t>(time.secs), kGreatest - static_cast<uint32_t>(time.msecs)})
        for (int shift = 24; shift >= 0; shift -= 8)
            if (char c = static_cast<char>(w >> shift & 0xFF))
                name += c;
    return name;
}

void fill(Held *held, const ZQ_WCHAR *user, ZQ_Time time, ZQ_Res_Handle items)
{
    held->user = user ? user : u"";
    held->name = nameOf(time);
    held->items = items;
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    const size_t length = name ? strlen(name) : 0;
    if (length > 8)
        return ZQ_RSBufferOverflow;
    const ZQ_Time time{static_cast<int32_t>(kGreatest - word(name, length, 0)),
                       static_cast<int32_t>(kGreatest - word(name, length, 4))};
    const ZQ_WCHAR *outUser = nullptr;
    ZQ_Time outTime{};
    ZQ_Engine_TableJournalEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_JournalFind(caller, user, name ? &time : nullptr, flags, &outUser, &outTime, &info, &items,
                                     &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outUser, outTime, items);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr;
    ZQ_Time time{};
    ZQ_Engine_TableJournalEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_JournalQuery(handle, &user, &time, &info, &items);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, user, time, items);
    }
    return rs;
}

}  // namespace

const StoreCase &journalCase()
{
    static const StoreCase c = [] {
        StoreCase s = {
            "Journal",
            ZQ_JOURNAL_MODULE,
            "Journal",
            "Journal Table",
            true,
            false,
            false,
            false,
            9,
            ZQ_ENGINE_VAR_MAX_JOURNAL,
            find,
            query,
            ZQ_Engine_JournalRelease,
            "",
        };
        s.itemsFitted = true; /* an event's items that fit are journalled */
        return s;
    }();
    return c;
}

/* The same on the database module. */
const StoreCase &journalSqliteCase()
{
    static const StoreCase c = [] {
        StoreCase s = journalCase();
        s.name = "JournalSQLite";
        s.moduleConfig = "<database><file type='string' value='journal.db'/></database>";
        s.database = ZQ_SQLITE_MODULE;
        return s;
    }();
    return c;
}

}  // namespace store_pattern
