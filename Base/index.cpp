/*
 * Maps byte-string keys to caller-supplied pointers inside one fixed-size block that never grows,
 * so a full index reports an overflow. Locate binary-searches the sorted pointer table; an
 * insertion opens a slot there and takes element space from the free list or the heap, and a
 * deletion closes the slot and frees the space. Successful finds and inserts leave a current
 * position for the Current calls, and deletions clear it. Entry points reach the header through
 * Checked, which objects while an iteration runs, so an iterator callback must request a deletion
 * through its return value.
 */
#include "zq_index.h"

#include <string.h>
#include <strings.h>

#include "zq_mem.h"
#include "zq_program.h"
#include "zq_status.h"

namespace {

// The value pointer is stored as given and never freed here. With 64-bit pointers key begins at
// byte 12, so a key is not aligned for 8-byte types.
struct ZQ_Index_ElementTag {
    void *value;
    uint32_t keyLength;
    unsigned char key[];
};

// Overlays the memory of a removed element, which is why ElementBytes never returns less than this
// struct's size.
struct ZQ_Index_ElementFreeTag {
    ZQ_Index_ElementFreeTag *next;
    uint32_t bytes;
};

// Header at the start of the index's block. The sorted table of element
// pointers grows upwards behind it; the elements grow downwards from the
// block's (8-aligned) end.
struct ZQ_Index_PrivateTag {
    ZQ_Index_CompareFunc comparator;
    ZQ_Index_ElementTag **table;
    ZQ_Index_ElementTag **tableEnd;
    unsigned char *heap;
    // The aligned end of the block, kept so that Reset can give back the whole heap.
    unsigned char *heapStart;
    ZQ_Index_ElementFreeTag *free;
    uint8_t iterating;
    // Points at a table slot, not at an element, so whatever shifts the table must also set or
    // clear it; null means no current element.
    ZQ_Index_ElementTag **current;
};

constexpr size_t kAlign = 8;

// With 64-bit pointers a 4-byte key takes 12 + 4 = 16 bytes, and a 5-byte key takes 17, rounded up
// to 24. The rounding keeps the next element's value pointer aligned.
size_t ElementBytes(uint32_t keyLength)
{
    size_t bytes = offsetof(ZQ_Index_ElementTag, key) + (keyLength == 0 ? 1 : keyLength);
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    return bytes < sizeof(ZQ_Index_ElementFreeTag) ? sizeof(ZQ_Index_ElementFreeTag) : bytes;
}

ZQ_Index_PrivateTag *Checked(void *index, int line)
{
    auto *idx = static_cast<ZQ_Index_PrivateTag *>(index);
    if (idx->iterating)
        ZQ_Program_Error("zq_index", line, "!idx->iterating", "ASSERTION FAILED");
    return idx;
}

// A macro, so that __LINE__ is the line of the calling function.
#define CHECKED(index) Checked((index), __LINE__)

// Binary search: the position of key (found) or where it would go.
ZQ_Index_ElementTag **Locate(ZQ_Index_PrivateTag *idx, const void *key, uint32_t keyLength, bool *found)
{
    // With keys 10, 20, 30 and 25 wanted, mid 1 moves lo to 2, mid 2 moves hi to 2, and slot 2 is
    // the insertion point.
    size_t lo = 0;
    size_t hi = static_cast<size_t>(idx->tableEnd - idx->table);
    *found = false;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        ZQ_Index_ElementTag *el = idx->table[mid];
        int c = idx->comparator(el->key, el->keyLength, key, keyLength);
        if (c == 0) {
            *found = true;
            return idx->table + mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return idx->table + lo;
}

// Forgets all elements without visiting them. It leaves iterating alone because RemoveAt can call
// it in the middle of an iteration.
void Reset(ZQ_Index_PrivateTag *idx)
{
    idx->tableEnd = idx->table;
    idx->heap = idx->heapStart;
    idx->free = nullptr;
    idx->current = nullptr;
}

// pos must come from Locate for this same key with no change to the table in between, or the sort
// order breaks.
ZQ_RS InsertAt(ZQ_Index_PrivateTag *idx, ZQ_Index_ElementTag **pos, const void *key, uint32_t keyLength,
               void *value)
{
    size_t needed = ElementBytes(keyLength);
    auto *tableLimit = reinterpret_cast<unsigned char *>(idx->tableEnd + 1);
    unsigned char *space = nullptr;
    // tableLimit includes the slot for the new pointer, which even a reused free block needs. The
    // test also keeps the subtraction below from wrapping.
    if (tableLimit <= idx->heap) {
        // First fit: the first block that is large enough is unlinked and used whole.
        for (ZQ_Index_ElementFreeTag **f = &idx->free; *f != nullptr; f = &(*f)->next) {
            if ((*f)->bytes >= needed) {
                space = reinterpret_cast<unsigned char *>(*f);
                *f = (*f)->next;
                break;
            }
        }
        if (space == nullptr && static_cast<size_t>(idx->heap - tableLimit) >= needed) {
            idx->heap -= needed;
            space = idx->heap;
        }
    }
    if (space == nullptr) {
        idx->current = nullptr;
        return ZQ_RSBufferOverflow;
    }
    memmove(pos + 1, pos, static_cast<size_t>(idx->tableEnd - pos) * sizeof *pos);
    idx->tableEnd++;
    auto *el = reinterpret_cast<ZQ_Index_ElementTag *>(space);
    el->value = value;
    el->keyLength = keyLength;
    if (keyLength > 0)
        memcpy(el->key, key, keyLength);
    *pos = el;
    idx->current = pos;
    return ZQ_RSNoError;
}

void RemoveAt(ZQ_Index_PrivateTag *idx, ZQ_Index_ElementTag **pos)
{
    ZQ_Index_ElementTag *el = *pos;
    // Computed before the free header is written, since that overwrites the element's value and
    // keyLength.
    uint32_t bytes = static_cast<uint32_t>(ElementBytes(el->keyLength));
    auto *f = reinterpret_cast<ZQ_Index_ElementFreeTag *>(el);
    f->next = idx->free;
    f->bytes = bytes;
    idx->free = f;
    memmove(pos, pos + 1, static_cast<size_t>(idx->tableEnd - pos - 1) * sizeof *pos);
    idx->tableEnd--;
    idx->current = nullptr;
    // An empty index starts afresh, so space split up among free blocks becomes one heap again.
    if (idx->tableEnd == idx->table)
        Reset(idx);
}

int Sign(long long v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

/* Compares two keys holding a T each, in any alignment. */
template <typename T>
int CompareAs(const void *left, const void *right)
{
    // Copied out because stored keys may be unaligned; comparing instead of subtracting avoids
    // signed overflow.
    T l;
    T r;
    memcpy(&l, left, sizeof l);
    memcpy(&r, right, sizeof r);
    return l < r ? -1 : (l > r ? 1 : 0);
}

} // namespace

ZQ_RS ZQ_Index_Create(ZQ_Index_CompareFunc comparator, uint32_t bytes, void **index)
{
    static_assert(sizeof(ZQ_Index_PrivateTag) < ZQ_INDEX_BYTES_MIN, "header must fit the smallest block");
    if (bytes <= ZQ_INDEX_BYTES_MIN)
        return ZQ_RSBufferOverflow;
    if (comparator == nullptr || index == nullptr)
        return ZQ_RSInvalidParameter;
    auto *block = static_cast<unsigned char *>(ZQ_Mem_Alloc(bytes));
    if (block == nullptr)
        return ZQ_RSOutOfMemory;
    auto *idx = reinterpret_cast<ZQ_Index_PrivateTag *>(block);
    idx->comparator = comparator;
    idx->table = reinterpret_cast<ZQ_Index_ElementTag **>(block + sizeof(ZQ_Index_PrivateTag));
    // Rounded down so that elements start on 8-byte boundaries: a block at 0x1000 of 1003 bytes
    // ends at 0x13EB, and the heap starts at 0x13E8.
    uintptr_t end = reinterpret_cast<uintptr_t>(block + bytes) & ~static_cast<uintptr_t>(kAlign - 1);
    idx->heapStart = block + (end - reinterpret_cast<uintptr_t>(block));
    idx->iterating = 0;
    Reset(idx);
    *index = idx;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_Destroy(void *index)
{
    if (index == nullptr)
        return ZQ_RSNoError;
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    memset(idx, 0, sizeof *idx);
    ZQ_Mem_Free(idx);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_Insert(void *index, const void *key, uint32_t keyLength, void *value)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    bool found;
    ZQ_Index_ElementTag **pos = Locate(idx, key, keyLength, &found);
    // A duplicate changes nothing, not even the current position.
    if (found)
        return ZQ_RSAlreadyExists;
    return InsertAt(idx, pos, key, keyLength, value);
}

// value works both ways: it receives the stored pointer when the key exists, and otherwise
// supplies the one to store, so it must be set before the call.
ZQ_RS ZQ_Index_FindOrInsert(void *index, const void *key, uint32_t keyLength, void **value)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    bool found;
    ZQ_Index_ElementTag **pos = Locate(idx, key, keyLength, &found);
    if (found) {
        *value = (*pos)->value;
        idx->current = pos;
        return ZQ_RSNoError;
    }
    return InsertAt(idx, pos, key, keyLength, *value);
}

ZQ_RS ZQ_Index_Find(void *index, const void *key, uint32_t keyLength, void **value)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    bool found;
    ZQ_Index_ElementTag **pos = Locate(idx, key, keyLength, &found);
    if (!found) {
        idx->current = nullptr;
        return ZQ_RSNotFound;
    }
    *value = (*pos)->value;
    idx->current = pos;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_Delete(void *index, const void *key, uint32_t keyLength, void **value)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    bool found;
    ZQ_Index_ElementTag **pos = Locate(idx, key, keyLength, &found);
    // Cleared even when the key is missing, so a failed delete also loses the current position.
    idx->current = nullptr;
    if (!found)
        return ZQ_RSNotFound;
    if (value != nullptr)
        *value = (*pos)->value;
    RemoveAt(idx, pos);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_CurrentDelete(void *index)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    if (idx->current == nullptr)
        return ZQ_RSNotFound;
    // RemoveAt clears current, so a second call without a new find or insert returns
    // ZQ_RSNotFound.
    RemoveAt(idx, idx->current);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_CurrentValueGet(void *index, void **value)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    if (idx->current == nullptr)
        return ZQ_RSNotFound;
    *value = (*idx->current)->value;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_CurrentValueSet(void *index, void *value)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    if (idx->current == nullptr)
        return ZQ_RSNotFound;
    (*idx->current)->value = value;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Index_AllDelete(void *index)
{
    Reset(CHECKED(index));
    return ZQ_RSNoError;
}

// Visits elements in key order. An empty index gives ZQ_RSNotFound, and a requested stop gives
// ZQ_RSIncomplete even at the last element.
ZQ_RS ZQ_Index_Iterate(void *index, ZQ_Index_IterateFunc iterator, void *tag)
{
    ZQ_Index_PrivateTag *idx = CHECKED(index);
    if (idx->tableEnd == idx->table)
        return ZQ_RSNotFound;
    idx->iterating = 1;
    idx->current = nullptr;
    ZQ_RS rs = ZQ_RSNoError;
    for (ZQ_Index_ElementTag **pos = idx->table; pos < idx->tableEnd;) {
        ZQ_Index_ElementTag *el = *pos;
        // The callback gets the address of the value and may replace it in place.
        int result = iterator(tag, el->key, el->keyLength, &el->value);
        if (result & ZQ_INDEX_ITERATE_DELETE)
            RemoveAt(idx, pos); // the next element moves into this position
        else
            pos++;
        // Tested apart from the delete flag, so one result can ask for both.
        if (result & ZQ_INDEX_ITERATE_STOP) {
            rs = ZQ_RSIncomplete;
            break;
        }
    }
    idx->iterating = 0;
    return rs;
}

int ZQ_Index_SlongCompare(const void *left, uint32_t, const void *right, uint32_t)
{
    return CompareAs<int32_t>(left, right);
}

int ZQ_Index_UlongCompare(const void *left, uint32_t, const void *right, uint32_t)
{
    return CompareAs<uint32_t>(left, right);
}

// Ignores the lengths, so keys must include their NUL: "abc" is inserted with length 4.
int ZQ_Index_StringCompare(const void *left, uint32_t, const void *right, uint32_t)
{
    return Sign(strcmp(static_cast<const char *>(left), static_cast<const char *>(right)));
}

int ZQ_Index_StringNoCaseCompare(const void *left, uint32_t, const void *right, uint32_t)
{
    return strcasecmp(static_cast<const char *>(left), static_cast<const char *>(right));
}
