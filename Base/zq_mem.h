/* The guarded debug heap through which the engine and the modules allocate. */
#ifndef ZQ_MEM_H
#define ZQ_MEM_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Allocates size bytes recorded under the caller's source file and line;
 * NULL when the system allocator fails or size exceeds the heap's limit
 * (2147483647 bytes). */
ZQ_API void *ZQ_Mem_AllocInternal(size_t size, const char *file, int line);
/* Resizes a block; returns the new data address, or NULL with the old block
 * left intact when it cannot be resized. A NULL ptr allocates a new block. */
ZQ_API void *ZQ_Mem_Realloc(void *ptr, size_t size);
/* Copies a NUL-terminated string into a new block; NULL on failure. */
ZQ_API char *ZQ_Mem_Strdup(const char *src);
/* Frees a block (NULL is ignored). A broken guard ends the process. */
ZQ_API void ZQ_Mem_Free(void *ptr);

/* Heap counters. */
ZQ_API uint32_t ZQ_Mem_BytesAllocated(void);
ZQ_API uint32_t ZQ_Mem_BlocksAllocated(void);
ZQ_API uint32_t ZQ_Mem_BlocksFreed(void);
ZQ_API uint32_t ZQ_Mem_BlocksInUse(void);

/* 0 when both guards of the block are intact, else ZQ_RSMemoryCorrupt. */
ZQ_API ZQ_RS ZQ_Mem_Check(const void *ptr);
/* Checks every live block in allocation order; ZQ_RSMemoryCorrupt at the
 * first broken one. */
ZQ_API ZQ_RS ZQ_Mem_CheckAll(void);
/* Leak listing: one line per live block on standard error; stops after a
 * block with broken guards and returns ZQ_RSMemoryCorrupt. */
ZQ_API ZQ_RS ZQ_Mem_PrintAll(void);
/* Switches the fill patterns (0x55 on allocation, 0x44 on free). */
ZQ_API void ZQ_Mem_Debug(ZQ_BOOL set);
/* Validates the heap's structure: the links of the live-block list and the
 * guards of every block; ZQ_RSMemoryCorrupt on the first fault. */
ZQ_API ZQ_RS ZQ_Mem_CheckHeap(void);

/* Fault injection for tests: counting from the next one, the nth
 * allocation or resize (1: the next) fails as if the system had no memory,
 * and with `persist` every one after it too; 0 disarms. */
ZQ_API void ZQ_Mem_FaultInject(uint32_t nth, ZQ_BOOL persist);
/* The allocations and resizes refused by the fault injection since it was
 * last armed. */
ZQ_API uint32_t ZQ_Mem_FaultsInjected(void);

#define ZQ_Mem_Alloc(size) ZQ_Mem_AllocInternal((size), __FILE__, __LINE__)

ZQ_END_C

#endif
