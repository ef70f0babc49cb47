/*
 * Tests the checking heap behind ZQ_Mem_Alloc: its counters, the guard bytes around a block, the
 * listing of blocks in use, resizing and injected failures. The fixture notes the counts of blocks
 * and bytes before a test and demands the same ones afterwards, along with an undamaged heap.
 * Tests that damage a guard on purpose therefore mend it before freeing, or do the damage in the
 * child process of a death test. Listings are checked by capturing stderr, and those tests first
 * require that no block is in use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "zq_mem.h"
#include "zq_status.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer by this macro, Clang through __has_feature. That second test is
// nested because a preprocessor without __has_feature could not parse the call even behind a
// defined() check.
#define MEM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEM_TEST_ASAN 1
#endif
#endif
#ifdef MEM_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using ::testing::HasSubstr;

class Mem : public ::testing::Test {
protected:
    // Debug mode is global to the heap, so it is put into a known state here and again in
    // TearDown, as a test may switch it on.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ZQ_Mem_Debug(FALSE);
        inUse_ = ZQ_Mem_BlocksInUse();
        bytes_ = ZQ_Mem_BytesAllocated();
    }
    void TearDown() override
    {
        ZQ_Mem_Debug(FALSE);
        EXPECT_EQ(ZQ_Mem_BlocksInUse(), inUse_) << "test leaked blocks";
        EXPECT_EQ(ZQ_Mem_BytesAllocated(), bytes_);
        EXPECT_EQ(ZQ_Mem_CheckHeap(), ZQ_RSNoError);
    }
    uint32_t inUse_ = 0;
    uint32_t bytes_ = 0;
};

// Damage that AddressSanitizer does not see (as from code outside its
// view): under the sanitizer the guards are unaddressable, so the byte is
// made addressable first. The heap's next look at the block closes it again.
void WriteGuardByte(char *at, char value)
{
#ifdef MEM_TEST_ASAN
    // Opens one byte only; the rest of the guard stays closed to the program.
    ASAN_UNPOISON_MEMORY_REGION(at, 1);
#endif
    *at = value;
}

// The trailing guard lies directly behind the caller's bytes.
void BreakTrailingGuard(void *p, size_t size)
{
    // The size must be exactly the one requested: the guard starts at that offset with no padding
    // before it.
    WriteGuardByte(static_cast<char *>(p) + size, 'X');
}

// '@' is the guard's proper value, so the block passes the checks again and can be freed.
void MendTrailingGuard(void *p, size_t size)
{
    WriteGuardByte(static_cast<char *>(p) + size, '@');
}

TEST_F(Mem, CountersFollowAllocationAndFree)
{
    uint32_t allocated = ZQ_Mem_BlocksAllocated();
    uint32_t freed = ZQ_Mem_BlocksFreed();
    void *a = ZQ_Mem_Alloc(10);
    // A request for zero bytes still yields a block of its own, which counts as a block, adds no
    // bytes and has to be freed.
    void *b = ZQ_Mem_Alloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ZQ_Mem_BlocksAllocated(), allocated + 2);
    EXPECT_EQ(ZQ_Mem_BlocksInUse(), inUse_ + 2);
    EXPECT_EQ(ZQ_Mem_BytesAllocated(), bytes_ + 10);
    // The caller's pointer is aligned to 16 bytes, although a guard lies in front of it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    memset(a, 1, 10);
    EXPECT_EQ(ZQ_Mem_Check(a), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Mem_Check(b), ZQ_RSNoError);
    ZQ_Mem_Free(a);
    ZQ_Mem_Free(b);
    // Freeing null is allowed and not counted: the freed count rises by 2, not 3.
    ZQ_Mem_Free(nullptr);
    EXPECT_EQ(ZQ_Mem_BlocksFreed(), freed + 2);
    EXPECT_EQ(ZQ_Mem_BlocksAllocated(), allocated + 2);
}

TEST_F(Mem, OversizedRequestIsRefused)
{
    uint32_t allocated = ZQ_Mem_BlocksAllocated();
    // 2147483648 bytes, one more than the largest accepted request could be. The refusal must
    // leave the allocation count alone.
    EXPECT_EQ(ZQ_Mem_Alloc(static_cast<size_t>(INT32_MAX) + 1), nullptr);
    EXPECT_EQ(ZQ_Mem_BlocksAllocated(), allocated);
}

TEST_F(Mem, DebugFillPattern)
{
    ZQ_Mem_Debug(TRUE);
    auto *p = static_cast<unsigned char *>(ZQ_Mem_Alloc(5));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(p[i], 0x55);
    ZQ_Mem_Free(p);
}

TEST_F(Mem, BrokenTrailingGuardIsReportedByTheChecks)
{
    char *p = static_cast<char *>(ZQ_Mem_Alloc(8));
    ASSERT_NE(p, nullptr);
    BreakTrailingGuard(p, 8);
    // The same damage has to be found by the check of the single block and by both checks that
    // take no pointer.
    EXPECT_EQ(ZQ_Mem_Check(p), ZQ_RSMemoryCorrupt);
    EXPECT_EQ(ZQ_Mem_CheckAll(), ZQ_RSMemoryCorrupt);
    EXPECT_EQ(ZQ_Mem_CheckHeap(), ZQ_RSMemoryCorrupt);
    // Without this the free below would end the process, as a later test shows.
    MendTrailingGuard(p, 8);
    EXPECT_EQ(ZQ_Mem_Check(p), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Mem_CheckAll(), ZQ_RSNoError);
    ZQ_Mem_Free(p);
}

TEST_F(Mem, BrokenFrontGuardIsReported)
{
    char *p = static_cast<char *>(ZQ_Mem_Alloc(8));
    ASSERT_NE(p, nullptr);
    // The front guard begins 16 bytes before the caller's pointer.
    WriteGuardByte(p - 16, 'X'); // first byte of the front guard
    EXPECT_EQ(ZQ_Mem_Check(p), ZQ_RSMemoryCorrupt);
    WriteGuardByte(p - 16, '@');
    EXPECT_EQ(ZQ_Mem_Check(p), ZQ_RSNoError);
    ZQ_Mem_Free(p);
}

TEST_F(Mem, FreeingABrokenBlockEndsTheProcess)
{
    char *p = static_cast<char *>(ZQ_Mem_Alloc(8));
    ASSERT_NE(p, nullptr);
    // The guard is broken inside the statement and so only in the child. Breaking it beforehand
    // would damage the parent's block, which is still checked and freed at the end. The empty
    // pattern accepts whatever the child prints.
    EXPECT_DEATH(
        {
            BreakTrailingGuard(p, 8);
            ZQ_Mem_Free(p);
        },
        "");
    // Resizing must notice the damage as freeing does, rather than carry a broken block over.
    EXPECT_DEATH(
        {
            BreakTrailingGuard(p, 8);
            ZQ_Mem_Realloc(p, 100);
        },
        "");
    EXPECT_EQ(ZQ_Mem_Check(p), ZQ_RSNoError); // the parent's block is untouched
    ZQ_Mem_Free(p);
}

// Under AddressSanitizer a one-byte overrun ends the process at the write
// itself, with the sanitizer's report, not only at the next check or free;
// so does a write just in front of the block.
TEST_F(Mem, SanitizerStopsAnOverrunAtTheWrite)
{
#ifndef MEM_TEST_ASAN
    GTEST_SKIP() << "built without AddressSanitizer";
#else
    // The sizes include zero and lengths that are no multiple of 8, where an overrun of one byte
    // is hardest to catch.
    for (size_t size : {size_t{0}, size_t{5}, size_t{8}, size_t{13}}) {
        // Volatile keeps the compiler from dropping writes whose result is never read.
        volatile char *p = static_cast<char *>(ZQ_Mem_Alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_DEATH(p[size] = 'X', "WRITE of size 1") << size;
        EXPECT_DEATH(p[-1] = 'X', "WRITE of size 1") << size;
        EXPECT_DEATH(p[size + 6] = 'X', "WRITE of size 1") << size; // past the guard, in the file name
        // A block of size zero has no last byte; size - 1 would wrap around.
        if (size > 0)
            p[size - 1] = 'Y'; // the caller's last byte stays its own
        EXPECT_EQ(ZQ_Mem_Check(const_cast<char *>(p)), ZQ_RSNoError);
        ZQ_Mem_Free(const_cast<char *>(p));
    }
#endif
}

TEST_F(Mem, LeakListingStopsAtTheDamagedBlock)
{
    // The listing shows the blocks in use, so one left by other code would upset the exact text
    // expected below.
    ASSERT_EQ(ZQ_Mem_BlocksInUse(), 0u);
    void *a = ZQ_Mem_AllocInternal(3, "first.c", 11);
    void *b = ZQ_Mem_AllocInternal(4, "second.c", 22);
    void *c = ZQ_Mem_AllocInternal(5, "third.c", 33);
    BreakTrailingGuard(b, 4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ZQ_Mem_PrintAll(), ZQ_RSMemoryCorrupt);
    std::string out = ::testing::internal::GetCapturedStderr();
    // The pattern must match the whole output. The damaged block is still listed, as the second
    // line, and "third.c" behind it is not reached.
    EXPECT_THAT(out, ::testing::MatchesRegex("Block: #[0-9]+\t3 bytes\tfirst\\.c\\(11\\)\n"
                                             "Block: #[0-9]+\t4 bytes\tsecond\\.c\\(22\\)\n"));
    MendTrailingGuard(b, 4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ZQ_Mem_PrintAll(), ZQ_RSNoError);
    out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("\t5 bytes\tthird.c(33)\n"));
    ZQ_Mem_Free(a);
    ZQ_Mem_Free(b);
    ZQ_Mem_Free(c);
}

TEST_F(Mem, ReallocKeepsSerialAndFileButMovesToTheTail)
{
    ASSERT_EQ(ZQ_Mem_BlocksInUse(), 0u);
    uint32_t allocated = ZQ_Mem_BlocksAllocated();
    char *a = static_cast<char *>(ZQ_Mem_AllocInternal(4, "moved.c", 7));
    void *b = ZQ_Mem_AllocInternal(2, "other.c", 8);
    memcpy(a, "abcd", 4);

    ::testing::internal::CaptureStderr();
    ZQ_Mem_PrintAll();
    std::string before = ::testing::internal::GetCapturedStderr();
    // The block from "moved.c" was allocated first, so the first line is its entry.
    std::string firstLine = before.substr(0, before.find('\n'));

    // Grows, shrinks and grows again. After the step to 2 bytes only "ab" is certain to survive,
    // so no more than that is compared.
    for (size_t size : {size_t{200}, size_t{2}, size_t{4000}}) {
        a = static_cast<char *>(ZQ_Mem_Realloc(a, size));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(ZQ_Mem_Check(a), ZQ_RSNoError);
        EXPECT_EQ(memcmp(a, "ab", 2), 0);
        // The 2 is the size of the other block; the old size of the resized one must no longer be
        // counted.
        EXPECT_EQ(ZQ_Mem_BytesAllocated(), bytes_ + size + 2);
    }
    // Three resizes add nothing to the allocation count, which holds only the two original calls.
    EXPECT_EQ(ZQ_Mem_BlocksAllocated(), allocated + 2);
    EXPECT_EQ(ZQ_Mem_BlocksInUse(), 2u);

    ::testing::internal::CaptureStderr();
    ZQ_Mem_PrintAll();
    std::string after = ::testing::internal::GetCapturedStderr();
    // Same serial number and file, now listed last with its new size.
    std::string serial = firstLine.substr(0, firstLine.find('\t'));
    // The serial text is everything before the first tab, "Block: #" and the number, so the match
    // proves that the number was kept.
    EXPECT_THAT(after, ::testing::EndsWith(serial + "\t4000 bytes\tmoved.c(7)\n"));
    EXPECT_THAT(after, ::testing::StartsWith("Block: "));
    EXPECT_THAT(after.substr(0, after.find('\n')), HasSubstr("other.c(8)"));
    ZQ_Mem_Free(a);
    ZQ_Mem_Free(b);
}

TEST_F(Mem, FailedReallocLeavesTheBlockIntactAndListed)
{
    ASSERT_EQ(ZQ_Mem_BlocksInUse(), 0u);
    void *a = ZQ_Mem_AllocInternal(4, "a.c", 1);
    // The block to be refused sits between two others, so the listing also shows that it kept its
    // place, unlike after a successful resize.
    char *b = static_cast<char *>(ZQ_Mem_AllocInternal(4, "b.c", 2));
    void *c = ZQ_Mem_AllocInternal(4, "c.c", 3);
    memcpy(b, "wxyz", 4);
    EXPECT_EQ(ZQ_Mem_Realloc(b, static_cast<size_t>(INT32_MAX) + 1), nullptr);
    EXPECT_EQ(ZQ_Mem_Check(b), ZQ_RSNoError);
    EXPECT_EQ(memcmp(b, "wxyz", 4), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ZQ_Mem_PrintAll(), ZQ_RSNoError);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, ::testing::MatchesRegex("Block: #[0-9]+\t4 bytes\ta\\.c\\(1\\)\n"
                                             "Block: #[0-9]+\t4 bytes\tb\\.c\\(2\\)\n"
                                             "Block: #[0-9]+\t4 bytes\tc\\.c\\(3\\)\n"));
    ZQ_Mem_Free(a);
    ZQ_Mem_Free(b);
    ZQ_Mem_Free(c);
}

// Each case makes the same five calls and writes one character per call, 'x' for a refused one.
// With nth 3 the third call, the resize, fails: "..x..". With nth 2 and persist set, everything
// from the second call on fails: ".xxxx". Zero switches injection off, and 9 lies beyond the five
// calls.
TEST_F(Mem, FaultInjectionFailsTheNthAllocationOrResize)
{
    struct Case {
        uint32_t nth;
        ZQ_BOOL persist;
        const char *failed; // per call: alloc, alloc, resize, strdup, alloc
    } cases[] = {
        {0, FALSE, "....."}, {1, FALSE, "x...."}, {3, FALSE, "..x.."},
        {4, FALSE, "...x."}, {2, TRUE, ".xxxx"}, {9, FALSE, "....."},
    };
    for (const Case &c : cases) {
        // Allocated before injection starts, so it is not counted as one of the five calls.
        char *kept = static_cast<char *>(ZQ_Mem_Alloc(4));
        ASSERT_NE(kept, nullptr);
        memcpy(kept, "keep", 4);
        uint32_t allocated = ZQ_Mem_BlocksAllocated();
        ZQ_Mem_FaultInject(c.nth, c.persist);
        void *a = ZQ_Mem_Alloc(4);
        void *b = ZQ_Mem_Alloc(4);
        char *grown = static_cast<char *>(ZQ_Mem_Realloc(kept, 64));
        char *s = ZQ_Mem_Strdup("x");
        void *e = ZQ_Mem_Alloc(4);
        uint32_t injected = ZQ_Mem_FaultsInjected();
        // Must be off before the next round, or a persisting fault would refuse that round's first
        // block.
        ZQ_Mem_FaultInject(0, FALSE);
        std::string failed;
        for (bool ok : {a != nullptr, b != nullptr, grown != nullptr, s != nullptr, e != nullptr})
            failed += ok ? '.' : 'x';
        EXPECT_EQ(failed, c.failed) << c.nth;
        EXPECT_EQ(injected, static_cast<uint32_t>(std::count(failed.begin(), failed.end(), 'x'))) << c.nth;
        // A refused allocation counts nothing; a refused resize keeps the block.
        EXPECT_EQ(ZQ_Mem_BlocksAllocated() - allocated,
                  static_cast<uint32_t>((a != nullptr) + (b != nullptr) + (s != nullptr) + (e != nullptr)));
        if (grown == nullptr) {
            EXPECT_EQ(ZQ_Mem_Check(kept), ZQ_RSNoError);
            EXPECT_EQ(memcmp(kept, "keep", 4), 0);
        }
        ZQ_Mem_Free(a);
        ZQ_Mem_Free(b);
        // After a successful resize the old pointer is no longer valid, and after a refused one it
        // is still the owner, so exactly one of the two is freed. The other pointers may be null,
        // which the free accepts.
        ZQ_Mem_Free(grown ? grown : kept);
        ZQ_Mem_Free(s);
        ZQ_Mem_Free(e);
    }
}

TEST_F(Mem, ReallocOfNullAllocates)
{
    void *p = ZQ_Mem_Realloc(nullptr, 12);
    ASSERT_NE(p, nullptr);
    // Resizing null behaves as a plain allocation and raises the count of blocks in use by one.
    EXPECT_EQ(ZQ_Mem_BlocksInUse(), inUse_ + 1);
    ZQ_Mem_Free(p);
}

TEST_F(Mem, StrdupIsListedUnderTheHeapsOwnName)
{
    ASSERT_EQ(ZQ_Mem_BlocksInUse(), 0u);
    char *s = ZQ_Mem_Strdup("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    ::testing::internal::CaptureStderr();
    ZQ_Mem_PrintAll();
    // Five letters and the terminating zero make 6 bytes. The entry names the heap's own source
    // and not the caller's, since the copy is allocated there.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::MatchesRegex("Block: #[0-9]+\t6 bytes\tzq_mem\\([0-9]+\\)\n"));
    ZQ_Mem_Free(s);
}

} // namespace
