/* The queue store in the pattern suite: queue records of a search user,
 * reached through the engine's queue operations. Walks never
 * leave one account, so every record of the suite is of one account and the
 * suite's name is the due time: its first four bytes, big-endian, are the
 * seconds and the next four the microseconds, which keeps the names' order.
 * A name of more than eight bytes has no due time and is refused here.
 * Mode 1 scans from due time 0, the user's first record. */
#include <string.h>

#include <string>

#include "queue_store_query.h"
#include "store_pattern.h"
#include "zq_queue.h"
#include "zq_table.h"

namespace store_pattern {

namespace {

const char kType[] = "SMS";
const char kAddress[] = "+4712345678";

/* Four bytes of the name from offset, big-endian (zeros past its end). */
int32_t word(const char *name, size_t length, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = offset; i < offset + 4; i++)
        value = value << 8 | (i < length ? static_cast<unsigned char>(name[i]) : 0u);
    return static_cast<int32_t>(value);
}

std::string nameOf(ZQ_Time due)
{
    std::string name;
    for (uint32_t w : {static_cast<uint32_t>(due.secs), static_cast<uint32_t>(due.msecs)})
        for (int shift = 24; shift >= 0; shift -= 8)
            if (char c = static_cast<char>(w >> shift & 0xFF))
                name += c;
    return name;
}

void fill(Held *held, const ZQ_WCHAR *user, ZQ_Time due)
{
    held->user = user ? user : u"";
    held->name = nameOf(due);
    held->items = ZQ_Res_Handle{0, 0};
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    const size_t length = name ? strlen(name) : 0;
    if (length > 8)
        return ZQ_RSBufferOverflow;
    const ZQ_Time time{word(name, length, 0), word(name, length, 4)};
    ZQ_Time due{};
    ZQ_RS rs = ZQ_Engine_QueueFind(caller, user, kType, kAddress, name ? &time : nullptr, flags,
                                                    &due, nullptr, &held->handle);
    if (rs != ZQ_RSNoError)
        return rs;
    const ZQ_WCHAR *keyUser = nullptr;
    rs = queue_test::storeQuery(held->handle, &keyUser, nullptr, nullptr, nullptr, nullptr);
    fill(held, keyUser, due);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr;
    ZQ_Time due{};
    ZQ_RS rs = queue_test::storeQuery(handle, &user, nullptr, nullptr, &due, nullptr);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, user, due);
    }
    return rs;
}

ZQ_RS release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Engine_QueueRelease(handle, commit, nullptr);
}

}  // namespace

const StoreCase &queueCase()
{
    static const StoreCase c = {
        "Queue",
        ZQ_QUEUE_MODULE,
        "Queue",
        "Queue Table",
        true,
        false,
        false,
        false,
        9,
        0,
        find,
        query,
        release,
        "",
    };
    return c;
}

}  // namespace store_pattern
