/* Tags that name a record by number: a completion still queued for a
 * record that has gone since finds nothing instead of freed memory. */
#ifndef ENGINE_TAGS_H
#define ENGINE_TAGS_H

#include <stdint.h>

#include <unordered_map>

template <typename Record>
class ZqLiveTags {
public:
    /* A new number for record (throws std::bad_alloc). */
    uint64_t add(Record *record)
    {
        uint64_t id = next_++;
        live_[id] = record;
        return id;
    }
    void remove(uint64_t id) { live_.erase(id); }
    void clear() { live_.clear(); }
    /* The record of a tag made by tag(), or NULL once it has gone. */
    Record *find(void *tag) const
    {
        auto it = live_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)));
        return it == live_.end() ? nullptr : it->second;
    }
    static void *tag(uint64_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }

private:
    uint64_t next_ = 1;
    std::unordered_map<uint64_t, Record *> live_;
};

#endif
