#include "zq_mem.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zq_list.h"
#include "zq_program.h"
#include "zq_status.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_MEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_MEM_ASAN 1
#endif
#endif
#ifdef ZQ_MEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

const char kGuard[4] = {'@', '@', '@', '@'};

// Header in front of every block. The padding keeps the caller's data
// 16-byte aligned on 64-bit systems.
struct ZQ_Mem_Block {
    int32_t size;
    ZQ_ListTag list;
    uint32_t nr;
    int32_t line;
    char *file;
#if UINTPTR_MAX > 0xffffffffu
    char pad[8];
#endif
    char guard1[4];
    char *guard2;
    alignas(16) unsigned char data[];
};

static_assert(offsetof(ZQ_Mem_Block, data) % 16 == 0 || sizeof(void *) == 4, "data alignment");

// Behind the caller's bytes: the trailing guard, then the file name.
constexpr size_t kTrailer = sizeof kGuard;

uint32_t bytesAllocated = 0;
uint32_t blocksAllocated = 0;
uint32_t blocksReallocated = 0;
uint32_t blocksFreed = 0;
uint32_t blocksInUse = 0;
uint32_t serial = 0;
bool debugOn = false;
ZQ_ListTag usedList = {&usedList, &usedList};

// Fault injection: the calls still to go until the failing one (0: off).
uint32_t faultCountdown = 0;
bool faultPersist = false;
uint32_t faultsInjected = 0;

// Whether this allocation or resize is to fail.
bool FaultNow()
{
    if (faultCountdown == 0)
        return false;
    if (faultCountdown > 1) {
        faultCountdown--;
        return false;
    }
    if (!faultPersist)
        faultCountdown = 0;
    faultsInjected++;
    return true;
}

ZQ_Mem_Block *BlockOf(const void *ptr)
{
    return reinterpret_cast<ZQ_Mem_Block *>(static_cast<unsigned char *>(const_cast<void *>(ptr)) -
                                            offsetof(ZQ_Mem_Block, data));
}

ZQ_Mem_Block *BlockOfLink(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Mem_Block, list);
}

bool GuardsIntact(const ZQ_Mem_Block *b)
{
    return memcmp(b->guard1, kGuard, sizeof kGuard) == 0 && b->size >= 0 &&
           b->guard2 == reinterpret_cast<const char *>(b->data) + b->size &&
           memcmp(b->guard2, kGuard, sizeof kGuard) == 0;
}

size_t SystemSize(size_t size, size_t fileLength)
{
    return offsetof(ZQ_Mem_Block, data) + size + kTrailer + fileLength + 1;
}

// Places the trailing guard and points the file name behind it.
void SetTrailer(ZQ_Mem_Block *b)
{
    b->guard2 = reinterpret_cast<char *>(b->data) + b->size;
    memcpy(b->guard2, kGuard, sizeof kGuard);
    b->file = b->guard2 + kTrailer;
}

// Under AddressSanitizer the guards (the front guard with the trailing
// guard's address, and everything behind the caller's bytes) are marked
// unaddressable, so that an overrun is reported at the faulty access rather
// than at the next check or free. The heap opens them for its own work on
// the block and closes them again. Without the sanitizer both do nothing.
#ifdef ZQ_MEM_ASAN
void Shield(const ZQ_Mem_Block *b, bool close)
{
    const char *base = reinterpret_cast<const char *>(b);
    size_t total = malloc_usable_size(const_cast<ZQ_Mem_Block *>(b));
    size_t front = offsetof(ZQ_Mem_Block, guard1);
    size_t data = offsetof(ZQ_Mem_Block, data);
    // A damaged size must not move the trailer out of the system block.
    size_t end = b->size >= 0 && static_cast<size_t>(b->size) <= total - data ? data + b->size : total;
    if (close) {
        ASAN_POISON_MEMORY_REGION(base + front, data - front);
        ASAN_POISON_MEMORY_REGION(base + end, total - end);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(base + front, data - front);
        ASAN_UNPOISON_MEMORY_REGION(base + end, total - end);
    }
}
#else
void Shield(const ZQ_Mem_Block *, bool) {}
#endif

void Open(const ZQ_Mem_Block *b)
{
    Shield(b, false);
}

void Close(const ZQ_Mem_Block *b)
{
    Shield(b, true);
}

bool CheckGuards(const ZQ_Mem_Block *b)
{
    Open(b);
    bool intact = GuardsIntact(b);
    Close(b);
    return intact;
}

} // namespace

void *ZQ_Mem_AllocInternal(size_t size, const char *file, int line)
{
    if (file == nullptr)
        file = "";
    if (size > INT32_MAX || FaultNow())
        return nullptr;
    size_t fileLength = strlen(file);
    auto *b = static_cast<ZQ_Mem_Block *>(malloc(SystemSize(size, fileLength)));
    if (b == nullptr)
        return nullptr;
    bytesAllocated += static_cast<uint32_t>(size);
    blocksAllocated++;
    blocksInUse++;
    b->size = static_cast<int32_t>(size);
    b->nr = serial++;
    b->line = line;
    SetTrailer(b);
    memcpy(b->file, file, fileLength + 1);
    ZQ_List_Init(&b->list);
    ZQ_List_EnQueue(&usedList, &b->list);
    memcpy(b->guard1, kGuard, sizeof kGuard);
    Close(b);
    if (debugOn)
        memset(b->data, 0x55, size);
    return b->data;
}

void *ZQ_Mem_Realloc(void *ptr, size_t size)
{
    if (ptr == nullptr)
        return ZQ_Mem_AllocInternal(size, "zq_mem", __LINE__);
    ZQ_Mem_Block *b = BlockOf(ptr);
    Open(b);
    if (!GuardsIntact(b))
        ZQ_Program_Abort();
    if (size > INT32_MAX || FaultNow()) {
        Close(b);
        return nullptr;
    }

    size_t oldSize = static_cast<size_t>(b->size);
    // The file name lives behind the trailing guard, which moves: keep a
    // copy while the system block is resized.
    char saveFile[512];
    size_t fileLength = strnlen(b->file, sizeof saveFile - 1);
    memcpy(saveFile, b->file, fileLength);
    saveFile[fileLength] = '\0';

    ZQ_ListTag *prev = b->list.bck;
    ZQ_List_Delete(&b->list);
    auto *nb = static_cast<ZQ_Mem_Block *>(realloc(b, SystemSize(size, fileLength)));
    if (nb == nullptr) {
        // The system left the old block as it was: put it back in place.
        ZQ_List_InsertAfter(prev, &b->list);
        Close(b);
        return nullptr;
    }
    nb->size = static_cast<int32_t>(size);
    SetTrailer(nb);
    memcpy(nb->file, saveFile, fileLength + 1);
    Close(nb);
    ZQ_List_Init(&nb->list);
    ZQ_List_EnQueue(&usedList, &nb->list);
    bytesAllocated += static_cast<uint32_t>(size) - static_cast<uint32_t>(oldSize);
    blocksReallocated++;
    return nb->data;
}

char *ZQ_Mem_Strdup(const char *src)
{
    size_t len = strlen(src);
    auto *copy = static_cast<char *>(ZQ_Mem_AllocInternal(len + 1, "zq_mem", __LINE__));
    if (copy != nullptr)
        memcpy(copy, src, len + 1);
    return copy;
}

void ZQ_Mem_Free(void *ptr)
{
    if (ptr == nullptr)
        return;
    ZQ_Mem_Block *b = BlockOf(ptr);
    Open(b);
    if (!GuardsIntact(b))
        ZQ_Program_Abort();
    ZQ_List_Delete(&b->list);
    bytesAllocated -= static_cast<uint32_t>(b->size);
    if (debugOn)
        memset(b->data, 0x44, static_cast<size_t>(b->size));
    blocksFreed++;
    blocksInUse--;
    free(b);
}

uint32_t ZQ_Mem_BytesAllocated(void)
{
    return bytesAllocated;
}

uint32_t ZQ_Mem_BlocksAllocated(void)
{
    return blocksAllocated;
}

uint32_t ZQ_Mem_BlocksFreed(void)
{
    return blocksFreed;
}

uint32_t ZQ_Mem_BlocksInUse(void)
{
    return blocksInUse;
}

ZQ_RS ZQ_Mem_Check(const void *ptr)
{
    return CheckGuards(BlockOf(ptr)) ? ZQ_RSNoError : ZQ_RSMemoryCorrupt;
}

ZQ_RS ZQ_Mem_CheckAll(void)
{
    for (ZQ_ListTag *l = usedList.fwd; l != &usedList; l = l->fwd) {
        if (!CheckGuards(BlockOfLink(l)))
            return ZQ_RSMemoryCorrupt;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Mem_PrintAll(void)
{
    for (ZQ_ListTag *l = usedList.fwd; l != &usedList; l = l->fwd) {
        ZQ_Mem_Block *b = BlockOfLink(l);
        Open(b);
        bool intact = GuardsIntact(b);
        // An overrun may have wiped the name's terminator: read it only as
        // far as the system block reaches.
        const char *file = "?";
        int fileLength = 1;
        if (b->size >= 0 && b->file == reinterpret_cast<char *>(b->data) + b->size + kTrailer) {
            size_t room = malloc_usable_size(b) - static_cast<size_t>(b->file - reinterpret_cast<char *>(b));
            file = b->file;
            fileLength = static_cast<int>(strnlen(file, room));
        }
        fprintf(stderr, "Block: #%u\t%d bytes\t%.*s(%d)\n", b->nr, b->size, fileLength, file, b->line);
        Close(b);
        if (!intact)
            return ZQ_RSMemoryCorrupt;
    }
    return ZQ_RSNoError;
}

void ZQ_Mem_Debug(ZQ_BOOL set)
{
    debugOn = set != FALSE;
}

ZQ_RS ZQ_Mem_CheckHeap(void)
{
    // Walk the live blocks checking the list links in both directions, the
    // block count and every guard.
    uint32_t count = 0;
    ZQ_ListTag *prev = &usedList;
    for (ZQ_ListTag *l = usedList.fwd; l != &usedList; prev = l, l = l->fwd) {
        if (l->bck != prev || ++count > blocksInUse || !CheckGuards(BlockOfLink(l)))
            return ZQ_RSMemoryCorrupt;
    }
    if (usedList.bck != prev || count != blocksInUse)
        return ZQ_RSMemoryCorrupt;
    return ZQ_RSNoError;
}

void ZQ_Mem_FaultInject(uint32_t nth, ZQ_BOOL persist)
{
    faultCountdown = nth;
    faultPersist = persist != FALSE;
    faultsInjected = 0;
}

uint32_t ZQ_Mem_FaultsInjected(void)
{
    return faultsInjected;
}
