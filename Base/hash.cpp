/*
 * Stores element pointers in a chained hash table whose links come from one array allocated with
 * the table. Each link is either on the free list or on one bucket chain, so inserting and
 * removing only move links and allocate nothing. Lookups start in StartLookup, which records the
 * bucket and clears the cursor that the finds, the iteration and CurrentDelete share. There are as
 * many links as buckets, so a full table refuses inserts until Resize, which InsertGrowing calls,
 * builds larger arrays. Resize is refused while an iteration runs. The elements themselves are
 * never copied or freed here.
 */
#include "zq_hash.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "zq_mem.h"
#include "zq_program.h"
#include "zq_status.h"

namespace {

// Cannot be a real bucket: size is at most 0xFFFFFFFF, so the indices stop one below it.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
constexpr uint32_t kSmallest = 39;
constexpr size_t kPrimeCount = 50000;

// The first 50000 odd primes (3 to 611957), computed on first use.
const std::vector<uint32_t> &Primes()
{
    // C++11 makes threads that race on the first call wait for a single initialisation.
    static const std::vector<uint32_t> primes = [] {
        std::vector<uint32_t> p = {3, 5, 7};
        p.reserve(kPrimeCount);
        for (uint32_t n = 11; p.size() < kPrimeCount; n += 2) {
            bool prime = true;
            for (uint32_t d : p) {
                // A composite n has a prime factor no larger than its square root, so the test can
                // stop there. For 121 the loop reaches 11 and finds the divisor; for 113 it stops
                // at 11, because 121 is already larger.
                if (d * d > n)
                    break;
                if (n % d == 0) {
                    prime = false;
                    break;
                }
            }
            if (prime)
                p.push_back(n);
        }
        return p;
    }();
    return primes;
}

// Valid only while listElem is the first member of ZQ_HashTable_Elem2Tag, because the list pointer
// is reinterpreted as the whole link. It must not be given an anchor, which has no link around it.
ZQ_HashTable_Elem2Tag *LinkOf(ZQ_ListTag *l)
{
    return reinterpret_cast<ZQ_HashTable_Elem2Tag *>(l);
}

// codeCompute gets stored elements on insert and keys on lookup, so it must accept both and give
// the same code for whatever equals calls equal.
uint32_t BucketOf(const ZQ_HashTableTag *ht, const void *elem)
{
    return ht->codeCompute(elem) % ht->size;
}

// Starts a lookup: clears the cursor and records the bucket.
ZQ_ListTag *StartLookup(ZQ_HashTableTag *ht, const void *elem)
{
    ht->currentElem = nullptr;
    ht->currentIndex = BucketOf(ht, elem);
    return &ht->entryListAnchor[ht->currentIndex];
}

// The scan begins at the front and Append adds at the end, so among duplicates the one inserted
// earliest is found. The stored element is the first argument of equals and the key the second.
ZQ_HashTable_Elem2Tag *FindEqual(ZQ_HashTableTag *ht, ZQ_ListTag *anchor, const void *key)
{
    for (ZQ_ListTag *l = anchor->fwd; l != anchor; l = l->fwd) {
        if (ht->equals(LinkOf(l)->elem, key))
            return LinkOf(l);
    }
    return nullptr;
}

// The link has to leave its chain before it joins the free list, because both lists use the same
// listElem. The null elem tells Iterate and CurrentDelete that the link is already gone, and the
// cursor is cleared so that it does not stay on a free link.
void Remove(ZQ_HashTableTag *ht, ZQ_HashTable_Elem2Tag *link)
{
    if (ht->currentElem == link)
        ht->currentElem = nullptr;
    ZQ_List_Delete(&link->listElem);
    link->elem = nullptr;
    ZQ_List_InsertAfter(&ht->freeListAnchor, &link->listElem);
    ht->numElems--;
}

// Appends elem to the end of the chain at anchor; the table is not full.
void Append(ZQ_HashTableTag *ht, ZQ_ListTag *anchor, void *elem)
{
    // The free list holds exactly size - numElems links, so the callers' check of numElems against
    // size ensures that there is one to take.
    ZQ_HashTable_Elem2Tag *link = LinkOf(ZQ_List_DeQueue(&ht->freeListAnchor));
    link->elem = elem;
    ZQ_List_EnQueue(anchor, &link->listElem);
    ht->numElems++;
}

void FreeParts(ZQ_HashTableTag *ht)
{
    ZQ_Mem_Free(ht->entryListAnchor);
    ZQ_Mem_Free(ht->e);
    ZQ_Mem_Free(ht);
}

/* The shift-and-fold string hash: each unit is added after a shift by four,
 * and the bits that reach the top mask are folded back, shifted down by fold. */
template <typename Unit>
uint32_t ShiftFoldHash(const Unit *p, size_t length, uint32_t top, unsigned fold)
{
    uint32_t h = 0;
    for (size_t i = 0; i < length; i++) {
        // Folding clears the masked bits, so with the byte mask h stays below 2^24 and the next
        // shift loses nothing. From h = 0x123456 and the byte 0x61 the sum is 0x12345C1, g is
        // 0x1000000, and the fold leaves 0x2345C0.
        h = (h << 4) + p[i];
        uint32_t g = h & top;
        if (g != 0)
            h = h ^ g ^ (g >> fold);
    }
    return h;
}

} // namespace

// Rounds up to a prime, so that codes sharing a common factor still spread over the buckets: 100
// becomes 101. Anything below 39 becomes 39, and sizes from the last prime in the table upwards
// are returned unchanged.
uint32_t ZQ_HashTable_SizeAdjust(uint32_t size)
{
    if (size < kSmallest)
        return kSmallest;
    const std::vector<uint32_t> &p = Primes();
    if (size >= p.back())
        return size;
    return *std::lower_bound(p.begin(), p.end(), size);
}

// The adjusted size is both the bucket count and the most elements the table can hold. The out
// parameter is written only on success.
ZQ_RS ZQ_HashTable_Create(ZQ_HashTable_CodeComputeFunc codeCompute, ZQ_HashTable_EqualsFunc equals,
                          uint32_t approxTableSizeMax, ZQ_HashTableTag **ht)
{
    if (codeCompute == nullptr || equals == nullptr || ht == nullptr)
        return ZQ_RSInvalidParameter;
    uint32_t size = ZQ_HashTable_SizeAdjust(approxTableSizeMax);
    auto *t = static_cast<ZQ_HashTableTag *>(ZQ_Mem_Alloc(sizeof(ZQ_HashTableTag)));
    if (t == nullptr)
        return ZQ_RSOutOfMemory;
    memset(t, 0, sizeof *t);
    t->entryListAnchor = static_cast<ZQ_ListTag *>(ZQ_Mem_Alloc(sizeof(ZQ_ListTag) * size));
    t->e = static_cast<ZQ_HashTable_Elem2Tag *>(ZQ_Mem_Alloc(sizeof(ZQ_HashTable_Elem2Tag) * size));
    if (t->entryListAnchor == nullptr || t->e == nullptr) {
        FreeParts(t);
        return ZQ_RSOutOfMemory;
    }
    t->codeCompute = codeCompute;
    t->equals = equals;
    t->size = size;
    t->numElems = 0;
    t->iterating = 0;
    t->currentIndex = kNoIndex;
    t->currentElem = nullptr;
    ZQ_List_Init(&t->freeListAnchor);
    // Chain loops stop when they come back to the anchor, so each anchor must be initialised
    // before its first lookup. All links start on the free list.
    for (uint32_t i = 0; i < size; i++) {
        ZQ_List_Init(&t->entryListAnchor[i]);
        t->e[i].elem = nullptr;
        ZQ_List_EnQueue(&t->freeListAnchor, &t->e[i].listElem);
    }
    *ht = t;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_Destroy(ZQ_HashTableTag **ht)
{
    if (ht == nullptr || *ht == nullptr)
        return ZQ_RSNoError;
    // A running Iterate keeps pointers into the chains, so destroying the table from inside its
    // callback would free the links it is about to follow.
    if ((*ht)->iterating)
        ZQ_Program_Error("zq_hashtable", 202, "!(*ht)->iterating", "ASSERTION FAILED");
    FreeParts(*ht);
    *ht = nullptr;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_Insert(ZQ_HashTableTag *ht, void *elem)
{
    if (elem == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_ListTag *anchor = StartLookup(ht, elem);
    // Equality is tested before capacity, so a full table still answers ZQ_RSAlreadyExists for an
    // element it holds, and InsertGrowing does not grow for nothing.
    if (FindEqual(ht, anchor, elem) != nullptr)
        return ZQ_RSAlreadyExists;
    if (ht->numElems >= ht->size)
        return ZQ_RSTooMany;
    Append(ht, anchor, elem);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_Insert_Duplicate(ZQ_HashTableTag *ht, void *elem)
{
    if (elem == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_ListTag *anchor = StartLookup(ht, elem);
    if (ht->numElems >= ht->size)
        return ZQ_RSTooMany;
    // Looked up before the append, so the cursor lands on an equal element that was there earlier
    // and stays null when elem is the first of its kind.
    ht->currentElem = FindEqual(ht, anchor, elem);
    Append(ht, anchor, elem);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_FindOrInsert(ZQ_HashTableTag *ht, void *key, void **found)
{
    if (key == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_ListTag *anchor = StartLookup(ht, key);
    if (ZQ_HashTable_Elem2Tag *link = FindEqual(ht, anchor, key)) {
        ht->currentElem = link;
        *found = link->elem;
        return ZQ_RSNoError;
    }
    *found = key;
    // At this point the out value already names key, even when the table is full and key is not
    // stored; only the status tells the two cases apart.
    if (ht->numElems >= ht->size)
        return ZQ_RSTooMany;
    Append(ht, anchor, key);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_Find(ZQ_HashTableTag *ht, const void *key, void **found)
{
    ZQ_ListTag *anchor = StartLookup(ht, key);
    ZQ_HashTable_Elem2Tag *link = FindEqual(ht, anchor, key);
    if (link == nullptr) {
        ht->currentIndex = kNoIndex;
        return ZQ_RSNotFound;
    }
    ht->currentElem = link;
    *found = link->elem;
    return ZQ_RSNoError;
}

// The count is read as well as written: matches are added behind the entries already counted, so
// the caller must set it first. The search stops without notice at maxfound, and the result is
// FALSE when this call added nothing. The cursor goes to the first match.
ZQ_BOOL ZQ_HashTable_FindEntryAndDuplicates(ZQ_HashTableTag *ht, const void *elem, void **foundlist,
                                            uint32_t maxfound, uint32_t *found)
{
    ZQ_ListTag *anchor = StartLookup(ht, elem);
    bool any = false;
    for (ZQ_ListTag *l = anchor->fwd; l != anchor && *found < maxfound; l = l->fwd) {
        if (!ht->equals(LinkOf(l)->elem, elem))
            continue;
        if (!any)
            ht->currentElem = LinkOf(l);
        any = true;
        foundlist[(*found)++] = LinkOf(l)->elem;
    }
    if (!any)
        ht->currentIndex = kNoIndex;
    return any ? TRUE : FALSE;
}

ZQ_RS ZQ_HashTable_Delete(ZQ_HashTableTag *ht, const void *elem)
{
    ZQ_ListTag *anchor = StartLookup(ht, elem);
    ZQ_HashTable_Elem2Tag *link = FindEqual(ht, anchor, elem);
    if (link == nullptr) {
        ht->currentIndex = kNoIndex;
        return ZQ_RSNotFound;
    }
    Remove(ht, link);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_DeleteDuplicate(ZQ_HashTableTag *ht, const void *elem)
{
    ZQ_ListTag *anchor = StartLookup(ht, elem);
    for (ZQ_ListTag *l = anchor->fwd; l != anchor; l = l->fwd) {
        // Compares addresses instead of calling equals, so exactly this element goes and its
        // equals stay.
        if (LinkOf(l)->elem == elem) {
            Remove(ht, LinkOf(l));
            return ZQ_RSNoError;
        }
    }
    ht->currentIndex = kNoIndex;
    return ZQ_RSNotFound;
}

ZQ_RS ZQ_HashTable_DeleteAllDuplicates(ZQ_HashTableTag *ht, const void *elem)
{
    ZQ_ListTag *anchor = StartLookup(ht, elem);
    bool any = false;
    for (ZQ_ListTag *l = anchor->fwd; l != anchor;) {
        // Fetched before Remove, which moves the link to the free list; l->fwd would then lead out
        // of this chain.
        ZQ_ListTag *next = l->fwd;
        if (ht->equals(LinkOf(l)->elem, elem)) {
            Remove(ht, LinkOf(l));
            any = true;
        }
        l = next;
    }
    if (!any) {
        ht->currentIndex = kNoIndex;
        return ZQ_RSNotFound;
    }
    return ZQ_RSNoError;
}

// Deletes what the last successful find or the running iteration points at, so a callback can
// remove its own element this way.
ZQ_RS ZQ_HashTable_CurrentDelete(ZQ_HashTableTag *ht)
{
    ZQ_HashTable_Elem2Tag *link = ht->currentElem;
    if (link == nullptr || link->elem == nullptr)
        return ZQ_RSNotFound;
    Remove(ht, link);
    ht->currentElem = nullptr;
    return ZQ_RSNoError;
}

// Rebuilds all lists as Create does instead of unlinking one by one. The arrays and the size stay,
// so the table can be filled again at once.
void ZQ_HashTable_AllDelete(ZQ_HashTableTag *ht)
{
    ZQ_List_Init(&ht->freeListAnchor);
    for (uint32_t i = 0; i < ht->size; i++) {
        ZQ_List_Init(&ht->entryListAnchor[i]);
        ht->e[i].elem = nullptr;
        ZQ_List_EnQueue(&ht->freeListAnchor, &ht->e[i].listElem);
    }
    ht->numElems = 0;
    ht->currentElem = nullptr;
    ht->currentIndex = kNoIndex;
}

ZQ_RS ZQ_HashTable_Iterate(ZQ_HashTableTag *ht, ZQ_HashTable_IterateFunc iterator, void *tag)
{
    if (ht->numElems == 0)
        return ZQ_RSNoError;
    // A counter rather than a flag, so that nested iterations keep Resize blocked until the
    // outermost one ends.
    ht->iterating++;
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t i = 0; i < ht->size && rs == ZQ_RSNoError; i++) {
        ZQ_ListTag *anchor = &ht->entryListAnchor[i];
        for (ZQ_ListTag *l = anchor->fwd; l != anchor;) {
            // Saved before the callback, which may remove its own element. It must not remove the
            // following one, since next would then point into the free list.
            ZQ_ListTag *next = l->fwd;
            ZQ_HashTable_Elem2Tag *link = LinkOf(l);
            ht->currentElem = link;
            int result = iterator(tag, link->elem);
            // The iterator may have removed its element through the cursor.
            if ((result & ZQ_HASHTABLE_ITERATE_DELETE) && link->elem != nullptr)
                Remove(ht, link);
            // Tested after the delete bit, so a callback can ask for both at once. Setting rs also
            // ends the outer loop over the buckets.
            if (result & ZQ_HASHTABLE_ITERATE_STOP) {
                ht->currentElem = nullptr;
                rs = ZQ_RSIncomplete;
                break;
            }
            l = next;
        }
    }
    ht->iterating--;
    return rs;
}

ZQ_RS ZQ_HashTable_Resize(ZQ_HashTableTag *ht, uint32_t newSize)
{
    if (ht->iterating)
        return ZQ_RSWrongState;
    if (newSize < ht->numElems)
        return ZQ_RSBufferOverflow;
    ZQ_HashTableTag *nt = nullptr;
    ZQ_RS rs = ZQ_HashTable_Create(ht->codeCompute, ht->equals, newSize, &nt);
    if (rs != ZQ_RSNoError)
        return rs;
    for (uint32_t i = 0; i < ht->size && rs == ZQ_RSNoError; i++) {
        ZQ_ListTag *anchor = &ht->entryListAnchor[i];
        for (ZQ_ListTag *l = anchor->fwd; l != anchor && rs == ZQ_RSNoError; l = l->fwd)
            rs = ZQ_HashTable_Insert(nt, LinkOf(l)->elem);
    }
    // Insert refuses equal elements, so a table filled through Insert_Duplicate ends here when it
    // really holds duplicates. The old table is still untouched at this point.
    if (rs != ZQ_RSNoError || nt->numElems != ht->numElems) {
        ZQ_HashTable_Destroy(&nt);
        return ZQ_RSMemoryCorrupt;
    }
    // Only the arrays are replaced. The header keeps its address, so pointers to the table held by
    // callers stay valid.
    ZQ_Mem_Free(ht->entryListAnchor);
    ZQ_Mem_Free(ht->e);
    *ht = *nt;
    // The free list anchor lives in the header: point its ends at the copy.
    if (ZQ_List_Empty(&nt->freeListAnchor)) {
        ZQ_List_Init(&ht->freeListAnchor);
    } else {
        ht->freeListAnchor.fwd->bck = &ht->freeListAnchor;
        ht->freeListAnchor.bck->fwd = &ht->freeListAnchor;
    }
    ht->currentElem = nullptr;
    ht->currentIndex = kNoIndex;
    // Frees just the temporary header; its arrays now belong to ht, so ZQ_HashTable_Destroy would
    // be wrong here.
    ZQ_Mem_Free(nt);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_HashTable_InsertGrowing(ZQ_HashTableTag *ht, void *elem)
{
    ZQ_RS rs = ZQ_HashTable_Insert(ht, elem);
    if (rs != ZQ_RSTooMany)
        return rs;
    // Doubling is capped so that it cannot wrap around. A table of 39 asks for 78 and gets 79.
    // During an iteration Resize fails and its status is returned, with elem not stored.
    rs = ZQ_HashTable_Resize(ht, ht->size > UINT32_MAX / 2 ? UINT32_MAX : ht->size * 2);
    return rs == ZQ_RSNoError ? ZQ_HashTable_Insert(ht, elem) : rs;
}

uint32_t ZQ_HashTable_ElementCount(const ZQ_HashTableTag *ht)
{
    return ht->numElems;
}

uint32_t ZQ_HashTable_Size(const ZQ_HashTableTag *ht)
{
    return ht->size;
}

uint32_t ZQ_HashTable_StringCodeCompute(const void *str, size_t strLength)
{
    return ShiftFoldHash(static_cast<const unsigned char *>(str), strLength, 0xFF000000u, 24);
}

uint32_t ZQ_HashTable_WStringCodeCompute(const ZQ_WCHAR *str, size_t strLength)
{
    return ShiftFoldHash(str, strLength, 0xFFFFF000u, 16);
}

// From 16 bytes on only 8 to 12 evenly spaced bytes are read: 16 bytes give step 2 and 8 samples,
// 23 bytes give step 2 and 12. Strings that differ only in skipped bytes get the same code, so
// equals has to tell them apart.
uint32_t ZQ_HashTable_StringCodeComputeFast(const void *str, size_t strLength)
{
    const auto *p = static_cast<const unsigned char *>(str);
    uint32_t h = 0;
    if (strLength >= 16) {
        size_t step = strLength / 8;
        for (size_t i = 0; i < strLength; i += step)
            h = h * 39 + p[i];
    } else {
        for (size_t i = 0; i < strLength; i++)
            h = h * 37 + p[i];
    }
    return h;
}
