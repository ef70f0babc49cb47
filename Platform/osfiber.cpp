/*
 * Runs several stacks on one thread with ucontext, switching only when asked. The thread's own
 * stack becomes a fiber on first use, and others get a mapped stack with a guard area below it. A
 * created fiber first runs when switched to, enters through the trampoline and must leave through
 * ZQ_OS_FiberExit, after which another fiber deletes it. The current fiber and the pool of
 * reusable stacks are kept per thread.
 */
#include "zq_osfiber.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "zq_status.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_FIBER_ASAN 1
#endif
#endif

#ifdef ZQ_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

struct ZQ_OS_Fiber {
    ucontext_t context;
    void *mapping;      // whole mapping, guard included (NULL: the thread's stack)
    size_t mappingSize;
    char *low;          // usable stack
    size_t size;
    ZQ_OS_FiberEntry entry;
    void *arg;
    void *fakeStack;    // AddressSanitizer's fake stack while switched away
};

namespace {

// Limit for each thread's pool; stacks beyond it are unmapped.
constexpr size_t kPoolMax = 16;
/* Unmapped room below every stack: with stack-clash probes in every frame,
 * no frame can step over it. */
constexpr size_t kGuardBytes = 64 * 1024;

struct Stack {
    void *mapping;
    size_t mappingSize;
};

// Set before each switch, because a new fiber's trampoline finds itself through it.
thread_local ZQ_OS_Fiber *current = nullptr;
thread_local ZQ_OS_Fiber *threadFiber = nullptr;
thread_local std::vector<Stack> *pool = nullptr;

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void beginSwitch([[maybe_unused]] ZQ_OS_Fiber *from, [[maybe_unused]] ZQ_OS_Fiber *to)
{
#ifdef ZQ_FIBER_ASAN
    /* A NULL save slot tells the sanitizer that `from` ends for good. */
    __sanitizer_start_switch_fiber(from ? &from->fakeStack : nullptr, to->low, to->size);
#endif
}

// Runs on the stack just arrived at, with that stack's own fiber as self.
void endSwitch([[maybe_unused]] ZQ_OS_Fiber *self)
{
#ifdef ZQ_FIBER_ASAN
    const void *fromLow = nullptr;
    size_t fromSize = 0;
    __sanitizer_finish_switch_fiber(self->fakeStack, &fromLow, &fromSize);
#endif
}

// First code on a new stack. It takes no argument, as makecontext portably passes only ints, and
// so reads current.
void trampoline()
{
    ZQ_OS_Fiber *self = current;
    endSwitch(self);
    self->entry(self->arg);
    abort();  // an entry must end with ZQ_OS_FiberExit
}

// The thread's stack was not mapped here, so its bounds are asked from pthread. If that fails they
// stay NULL and 0.
void threadStackBounds(ZQ_OS_Fiber *f)
{
    pthread_attr_t attr;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    f->low = static_cast<char *>(addr);
    f->size = size;
}

}  // namespace

ZQ_OS_Fiber *ZQ_OS_FiberOfThread(void)
{
    if (threadFiber == nullptr) {
        threadFiber = new ZQ_OS_Fiber();
        threadStackBounds(threadFiber);
        current = threadFiber;
    }
    return threadFiber;
}

ZQ_OS_Fiber *ZQ_OS_FiberCurrent(void)
{
    return current ? current : ZQ_OS_FiberOfThread();
}

ZQ_RS ZQ_OS_FiberCreate(size_t stackSize, ZQ_OS_FiberEntry entry, void *arg, ZQ_OS_Fiber **fiber)
{
    if (entry == nullptr || fiber == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_OS_FiberOfThread();
    const size_t page = pageSize();
    // Rounds up to whole pages, with four as the least. With 4096-byte pages a request for 20000
    // becomes 20480, and the 65536-byte guard makes a mapping of 86016.
    size_t usable = (stackSize + page - 1) / page * page;
    if (usable < 4 * page)
        usable = 4 * page;
    const size_t guard = (kGuardBytes + page - 1) / page * page;
    const size_t mappingSize = usable + guard;

    ZQ_OS_Fiber *f = new (std::nothrow) ZQ_OS_Fiber();
    if (f == nullptr)
        return ZQ_RSOutOfMemory;
    void *mapping = nullptr;
    if (pool) {
        for (auto it = pool->begin(); it != pool->end(); ++it)
            if (it->mappingSize == mappingSize) {
                mapping = it->mapping;
                pool->erase(it);
                break;
            }
    }
    if (mapping == nullptr) {
        mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            delete f;
            return ZQ_RSOutOfMemory;
        }
        /* The stack grows down: the lowest pages stop an overrun. */
        if (mprotect(mapping, guard, PROT_NONE) != 0) {
            munmap(mapping, mappingSize);
            delete f;
            return ZQ_RSOutOfMemory;
        }
    }
    f->mapping = mapping;
    f->mappingSize = mappingSize;
    // The usable part starts above the guard, which lies at the low end of the mapping.
    f->low = static_cast<char *>(mapping) + guard;
    f->size = usable;
    f->entry = entry;
    f->arg = arg;
#ifdef ZQ_FIBER_ASAN
    /* A pooled stack may still carry the poison of its last fiber's frames. */
    __asan_unpoison_memory_region(f->low, f->size);
#endif
    // makecontext only alters a context that getcontext has filled in.
    getcontext(&f->context);
    f->context.uc_stack.ss_sp = f->low;
    f->context.uc_stack.ss_size = f->size;
    // No successor: returning from the entry would otherwise end the thread, and trampoline aborts
    // before that.
    f->context.uc_link = nullptr;
    makecontext(&f->context, trampoline, 0);
    *fiber = f;
    return ZQ_RSNoError;
}

void ZQ_OS_FiberSwitch(ZQ_OS_Fiber *to)
{
    ZQ_OS_Fiber *from = ZQ_OS_FiberCurrent();
    if (to == from)
        return;
    current = to;
    beginSwitch(from, to);
    // Returns only when something switches back to from; from lives on this stack and so is still
    // right then.
    swapcontext(&from->context, &to->context);
    endSwitch(from);
}

// Saves nothing of the leaving fiber, so it can never be resumed. Its stack is in use until
// setcontext has left it, so it cannot delete itself.
void ZQ_OS_FiberExit(ZQ_OS_Fiber *to)
{
    current = to;
    beginSwitch(nullptr, to);
    setcontext(&to->context);
    abort();
}

void ZQ_OS_FiberDelete(ZQ_OS_Fiber *fiber)
{
    // The thread's own fiber has no mapping to release, and the running one still stands on its
    // stack; both are left alone.
    if (fiber == nullptr || fiber->mapping == nullptr || fiber == current)
        return;
    if (pool == nullptr)
        pool = new std::vector<Stack>();
    // The mapping goes back with its guard in place, ready for a fiber of the same size.
    if (pool->size() < kPoolMax)
        pool->push_back({fiber->mapping, fiber->mappingSize});
    else
        munmap(fiber->mapping, fiber->mappingSize);
    delete fiber;
}

// high is one past the last usable byte; the guard is not included.
void ZQ_OS_FiberStack(const ZQ_OS_Fiber *fiber, void **low, void **high)
{
    if (low)
        *low = fiber->low;
    if (high)
        *high = fiber->low + fiber->size;
}

// Unmaps the spare stacks of the calling thread only; fibers still alive keep theirs.
void ZQ_OS_FiberPoolTrim(void)
{
    if (pool == nullptr)
        return;
    for (const auto &s : *pool)
        munmap(s.mapping, s.mappingSize);
    pool->clear();
}
