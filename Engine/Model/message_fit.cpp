/* Serializing the items of a message that fit a given size (see
 * ZQ_Engine_MessageSerializeFit in zq_message.h). */
#include "zq_message.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "zq_status.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Engine:Msg";

constexpr uint32_t kHeaderSize = 4; /* the item count */
constexpr uint32_t kEntrySize = 8;  /* id, offset, reserved */

bool qualifies(const ZQ_Message_Item &item)
{
    return item.id != 0 && item.value != nullptr && item.len != 0;
}

bool wide(const ZQ_Message_Item &item)
{
    return (item.id & ZQ_MESSAGE_ITEM_WIDE) != 0;
}

uint32_t cost(const ZQ_Message_Item &item)
{
    return kEntrySize + item.len;
}

/* Class, category and instance: what the items of one entry share. */
uint32_t entryKey(uint32_t id)
{
    return id & ~(ZQ_MESSAGE_ID(0, 0, 0xFF, 0, 0xF));
}

/* Class and category: what the entries of one list share. */
uint32_t listKey(uint32_t id)
{
    return id & ZQ_MESSAGE_ID(0xF, 0xFF, 0, 0, 0);
}

/* The items (indexes into the message's array) of one entry. */
struct Entry {
    uint32_t instance;
    uint32_t list;
    std::vector<uint32_t> items;
};

/* The UTF-16 text of a value cut to at most units code units, never
 * between the two halves of a surrogate pair, with its terminator; empty
 * when not even one character fits. */
std::vector<unsigned char> wideCut(const ZQ_Message_Item &item, uint32_t units)
{
    const unsigned char *v = static_cast<const unsigned char *>(item.value);
    uint32_t length = 0;
    while (2 * length + 1 < item.len && (v[2 * length] != 0 || v[2 * length + 1] != 0))
        length++;
    uint32_t n = std::min(length, units);
    if (n > 0 && n < length) {
        const uint32_t last = v[2 * (n - 1)] | static_cast<uint32_t>(v[2 * (n - 1) + 1]) << 8;
        if (last >= 0xD800 && last <= 0xDBFF)
            n--;
    }
    if (n == 0)
        return {};
    std::vector<unsigned char> out(v, v + 2 * n);
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace

extern "C" ZQ_RS ZQ_Engine_MessageSerializeFit(ZQ_Res_Handle handle, uint32_t outputMax, uint32_t *outputSize,
                                               void *output, uint8_t *cut)
{
    if (cut != nullptr)
        *cut = 0;
    if (outputSize == nullptr)
        return ZQ_RSInvalidParameter;
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    ZQ_RS rs = ZQ_Engine_MessageItemsGet(handle, 0, &count, &items);
    if (rs != ZQ_RSNoError)
        return rs;
    uint32_t written = 0, size = 0;
    rs = ZQ_Message_Serialize(count, &written, items, outputMax, &size, output);
    if (rs == ZQ_RSNoError)
        *outputSize = size;
    if (rs != ZQ_RSBufferOverflow)
        return rs;

    /* The entries in the order they go in: by instance, then by their
     * first item's place in the message. */
    std::vector<Entry> entries;
    std::map<uint32_t, size_t> byKey;
    for (uint32_t i = 0; i < count; i++) {
        if (!qualifies(items[i]))
            continue;
        auto found = byKey.emplace(entryKey(items[i].id), entries.size());
        if (found.second)
            entries.push_back({ZQ_MESSAGE_ID_INSTANCE(items[i].id), listKey(items[i].id), {}});
        entries[found.first->second].items.push_back(i);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.instance < b.instance; });

    uint32_t room = outputMax > kHeaderSize ? outputMax - kHeaderSize : 0;
    std::vector<uint8_t> keep(count, 0);
    std::set<uint32_t> ended;         /* lists cut at an entry */
    std::vector<const Entry *> texts; /* entries of text alone that did not fit */
    for (const Entry &e : entries) {
        if (ended.count(e.list))
            continue;
        uint32_t need = 0;
        bool allWide = true;
        for (uint32_t i : e.items) {
            need += cost(items[i]);
            allWide = allWide && wide(items[i]);
        }
        if (need <= room) {
            room -= need;
            for (uint32_t i : e.items)
                keep[i] = 1;
            continue;
        }
        ended.insert(e.list);
        if (allWide)
            texts.push_back(&e);
    }

    /* What is left of the room goes to shortened text. */
    std::map<uint32_t, std::vector<unsigned char>> shortened; /* by item */
    for (const Entry *e : texts)
        for (uint32_t i : e->items) {
            if (room < kEntrySize + 4)
                break;
            std::vector<unsigned char> value = wideCut(items[i], (room - kEntrySize - 2) / 2);
            if (value.empty())
                continue;
            room -= kEntrySize + static_cast<uint32_t>(value.size());
            shortened[i] = std::move(value);
            keep[i] = 1;
        }

    std::vector<ZQ_Message_Item> fitted;
    for (uint32_t i = 0; i < count; i++) {
        if (!keep[i])
            continue;
        ZQ_Message_Item item = items[i];
        auto cutValue = shortened.find(i);
        if (cutValue != shortened.end()) {
            item.value = cutValue->second.data();
            item.len = static_cast<uint16_t>(cutValue->second.size());
        }
        fitted.push_back(item);
    }
    rs = ZQ_Message_Serialize(static_cast<uint32_t>(fitted.size()), &written, fitted.data(), outputMax, &size,
                              output);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "MessageSerializeFit: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    *outputSize = size;
    if (cut != nullptr)
        *cut = 1;
    ZQ_TRACE_WARN(kTrace, "MessageSerializeFit: %u of %u items kept in %u bytes", written, count, size);
    return ZQ_RSNoError;
}
