/*
 * Exercises the resource tables through the ZQ_Res calls, from registering a type to creating,
 * finding, destroying, walking and compacting its entries. A fixture registers two types before a
 * test and drains and unregisters them afterwards, comparing allocated block counts to catch
 * leaks. Many assertions rest on the make-up of a handle: l1 is a slot index and l2 a nonce that
 * changes when a slot is used again, so an old handle stops matching.
 */
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "res_private.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"

namespace {

constexpr uint16_t kType = 7;
constexpr uint16_t kOther = 9;

class Res : public ::testing::Test {
protected:
    void SetUp() override
    {
        inUse_ = ZQ_Mem_BlocksInUse();
        ASSERT_EQ(ZQ_Res_TypeCreate(kType, "Thing", 24, TRUE), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Res_TypeCreate(kOther, "Other", 8, FALSE), ZQ_RSNoError);
    }
    void TearDown() override
    {
        // TypeDestroy refuses a type with live entries, so whatever a test left behind is drained
        // first.
        for (uint16_t t : {kType, kOther}) {
            ZQ_Res_Handle h;
            void *buf;
            void *next = nullptr;
            while (ZQ_Res_Walk(t, &h, &buf, &next) == ZQ_RSNoError) {
                // Restarting from null picks the first remaining entry each time, so no cursor is
                // carried across a destroy.
                next = nullptr;
                ZQ_Res_Destroy(t, &h);
            }
            EXPECT_EQ(ZQ_Res_TypeDestroy(t), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Mem_BlocksInUse(), inUse_);
    }
    ZQ_Res_Handle Create(uint16_t type = kType, void **payload = nullptr)
    {
        ZQ_Res_Handle h = {0, 0};
        void *buf = nullptr;
        EXPECT_EQ(ZQ_Res_Create(type, &h, &buf), ZQ_RSNoError);
        if (payload != nullptr)
            *payload = buf;
        return h;
    }
    uint32_t Used(uint16_t type = kType)
    {
        uint32_t used = 0;
        ZQ_Res_TypeQuery(type, nullptr, nullptr, &used);
        return used;
    }
    uint32_t inUse_ = 0;
};

TEST_F(Res, UnknownTypes)
{
    ZQ_Res_Handle h = {0, 1};
    void *buf;
    void *next = nullptr;
    uint32_t n = 0;
    // 256 is one past 255, which the Compaction test registers; 3 is in range but unregistered;
    // 65535 is the largest uint16_t.
    for (uint16_t t : {uint16_t{256}, uint16_t{3}, uint16_t{65535}}) {
        EXPECT_EQ(ZQ_Res_TypeDestroy(t), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_TypeQuery(t, nullptr, nullptr, nullptr), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_Create(t, &h, &buf), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_Find(t, h, &buf), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_Destroy(t, &h), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_Walk(t, &h, &buf, &next), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_Iterate(t, nullptr, nullptr), ZQ_RSNoSuchType);
        EXPECT_EQ(ZQ_Res_TypeCompact(t, &n), ZQ_RSNoSuchType);
    }
    EXPECT_EQ(ZQ_Res_TypeCreate(256, "x", 1, FALSE), ZQ_RSNoSuchType);
    EXPECT_EQ(ZQ_Res_TypeCreate(kType, "again", 1, FALSE), ZQ_RSAlreadyExists);
}

TEST_F(Res, TypeQuery)
{
    const char *name = nullptr;
    uint32_t size = 0, used = 99;
    EXPECT_EQ(ZQ_Res_TypeQuery(kType, &name, &size, &used), ZQ_RSNoError);
    EXPECT_STREQ(name, "Thing");
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(used, 0u);
    Create();
    EXPECT_EQ(Used(), 1u);
}

TEST_F(Res, NoncesMakeOldHandlesStale)
{
    void *p1;
    ZQ_Res_Handle h1 = Create(kType, &p1);
    EXPECT_EQ(h1.l1, 0u);
    EXPECT_EQ(h1.l2, kType + 1u);
    ZQ_Res_Handle h2 = Create();
    EXPECT_EQ(h2.l1, 1u);
    EXPECT_EQ(h2.l2, kType + 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p1) % 16, 0u);

    // Destroy resets the handle it is given to {0, 0}, so a copy is needed to try the stale
    // values.
    ZQ_Res_Handle kept = h1;
    EXPECT_EQ(ZQ_Res_Destroy(kType, &h1), ZQ_RSNoError);
    EXPECT_EQ(h1.l1, 0u);
    EXPECT_EQ(h1.l2, 0u);
    EXPECT_EQ(ZQ_Res_Destroy(kType, &h1), ZQ_RSNotFound); // the reset copy
    void *buf;
    EXPECT_EQ(ZQ_Res_Find(kType, kept, &buf), ZQ_RSNotFound);

    ZQ_Res_Handle h3 = Create();
    EXPECT_EQ(h3.l1, 0u); // the freed slot is reused
    // A reused slot counts on from its own last nonce: 8 becomes 9. That equals h2.l2, so a nonce
    // tells apart the uses of one slot, and only l1 and l2 together identify an entry.
    EXPECT_EQ(h3.l2, kept.l2 + 1);
    EXPECT_EQ(ZQ_Res_Find(kType, kept, &buf), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Res_Find(kType, h3, &buf), ZQ_RSNoError);
    EXPECT_EQ(buf, p1);
    // Slot 0 is live here, so it is the nonce 0 that makes this handle fail.
    ZQ_Res_Handle null = {0, 0};
    EXPECT_EQ(ZQ_Res_Find(kType, null, &buf), ZQ_RSNotFound);
    ZQ_Res_Handle beyond = {40, kType + 1u};
    EXPECT_EQ(ZQ_Res_Find(kType, beyond, &buf), ZQ_RSNotFound);
}

TEST_F(Res, HandleOfAnotherTypeIsNotFound)
{
    ZQ_Res_Handle h = Create(kType);
    // Fills slot 0 of kOther with nonce 10, so h with nonce 8 is turned down by the nonce and not
    // by an empty slot.
    Create(kOther);
    void *buf;
    EXPECT_EQ(ZQ_Res_Find(kOther, h, &buf), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Res_Destroy(kOther, &h), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Res_Find(kType, h, &buf), ZQ_RSNoError);
}

TEST_F(Res, SlotCarryingAForeignTypeIsAWrongHandle)
{
    void *payload;
    ZQ_Res_Handle h = Create(kType, &payload);
    auto *slot = reinterpret_cast<ZQ_Res_Int *>(static_cast<unsigned char *>(payload) - offsetof(ZQ_Res_Int, data));
    slot->resType = kOther;
    void *buf;
    EXPECT_EQ(ZQ_Res_Find(kType, h, &buf), ZQ_RSWrongHandle);
    ZQ_Res_Handle copy = h;
    // Destroy reports this mismatch as not found, unlike Find, and leaves the handle as it was.
    EXPECT_EQ(ZQ_Res_Destroy(kType, &copy), ZQ_RSNotFound);
    EXPECT_EQ(copy.l2, h.l2);
    slot->resType = kType;
    EXPECT_EQ(ZQ_Res_Destroy(kType, &h), ZQ_RSNoError);
}

TEST_F(Res, PayloadIsZeroedWhenAskedFor)
{
    void *p;
    ZQ_Res_Handle h = Create(kType, &p);
    memset(p, 0xAB, 24);
    // Frees slot 0 so the next Create gets the same memory, still holding 0xAB unless it is
    // cleared.
    ZQ_Res_Destroy(kType, &h);
    Create(kType, &p);
    for (int i = 0; i < 24; i++)
        ASSERT_EQ(static_cast<unsigned char *>(p)[i], 0);
}

TEST_F(Res, SlotArrayGrowsBy32)
{
    std::vector<ZQ_Res_Handle> hs;
    // One more than the growth step, so the last create has to enlarge the array while 32 handles
    // are live.
    for (int i = 0; i < 33; i++)
        hs.push_back(Create());
    EXPECT_EQ(hs[32].l1, 32u);
    EXPECT_EQ(hs[32].l2, kType + 33u);
    void *buf;
    for (const ZQ_Res_Handle &h : hs)
        EXPECT_EQ(ZQ_Res_Find(kType, h, &buf), ZQ_RSNoError);
    EXPECT_EQ(Used(), 33u);
}

TEST_F(Res, TypeDestroyWhileInUse)
{
    ZQ_Res_Handle h = Create();
    EXPECT_EQ(ZQ_Res_TypeDestroy(kType), ZQ_RSInUse);
    void *buf;
    EXPECT_EQ(ZQ_Res_Find(kType, h, &buf), ZQ_RSNoError);
}

TEST_F(Res, Compaction)
{
    std::vector<ZQ_Res_Handle> hs;
    for (int i = 0; i < 5; i++)
        hs.push_back(Create());
    uint32_t freed = 0;
    EXPECT_EQ(ZQ_Res_TypeCompact(kType, &freed), ZQ_RSNoError);
    EXPECT_EQ(freed, 0u); // last slot live
    for (int i = 0; i < 5; i++)
        ZQ_Res_Destroy(kType, &hs[i]);
    EXPECT_EQ(ZQ_Res_TypeCompact(kType, &freed), ZQ_RSNoError);
    EXPECT_EQ(freed, 4u); // slot 0 stays
    // A compacted index comes back as a new slot with a fresh nonce.
    ZQ_Res_Handle a = Create(), b = Create();
    EXPECT_EQ(a.l1, 0u);
    EXPECT_EQ(b.l1, 1u);
    // Slots 0 to 4 drew kType + 1 to kType + 5; reusing slot 0 draws nothing new, so the rebuilt
    // slot 1 gets kType + 6. The earlier handle to slot 1 carried kType + 2 and stays stale.
    EXPECT_EQ(b.l2, kType + 6u);

    ASSERT_EQ(ZQ_Res_TypeCreate(255, "Last", 4, FALSE), ZQ_RSNoError);
    ZQ_Res_Handle x = Create(255), y = Create(255);
    ZQ_Res_Destroy(255, &x);
    ZQ_Res_Destroy(255, &y);
    ZQ_Res_Destroy(kType, &b);
    EXPECT_EQ(ZQ_Res_Compact(&freed), ZQ_RSNoError);
    EXPECT_EQ(freed, 2u); // kType slot 1 and type 255 slot 1
    // TearDown handles only kType and kOther, so 255 must go here or the block count would differ.
    EXPECT_EQ(ZQ_Res_TypeDestroy(255), ZQ_RSNoError);
}

TEST_F(Res, Walk)
{
    ZQ_Res_Handle h;
    void *buf;
    void *next = nullptr;
    EXPECT_EQ(ZQ_Res_Walk(kType, &h, &buf, &next), ZQ_RSNotFound);
    std::vector<ZQ_Res_Handle> hs;
    for (int i = 0; i < 4; i++)
        hs.push_back(Create());
    ZQ_Res_Destroy(kType, &hs[1]);
    hs.push_back(Create()); // reuses slot 1, listed last
    std::vector<uint32_t> slots;
    next = nullptr;
    while (ZQ_Res_Walk(kType, &h, &buf, &next) == ZQ_RSNoError) {
        void *found;
        EXPECT_EQ(ZQ_Res_Find(kType, h, &found), ZQ_RSNoError);
        EXPECT_EQ(found, buf);
        slots.push_back(h.l1);
    }
    EXPECT_EQ(slots, (std::vector<uint32_t>{0, 2, 3, 1}));

    // A cursor whose entry was destroyed ends the walk.
    next = nullptr;
    ASSERT_EQ(ZQ_Res_Walk(kType, &h, &buf, &next), ZQ_RSNoError);
    // The cursor now stands on slot 2, the entry after slot 0; slots 3 and 1 are still live but
    // are not reached.
    ZQ_Res_Destroy(kType, &hs[2]);
    EXPECT_EQ(ZQ_Res_Walk(kType, &h, &buf, &next), ZQ_RSNotFound);
}

struct IterCtx {
    uint16_t type;
    std::vector<uint32_t> seen;
    // The default matches no slot used here, so the iteration runs to the end.
    uint32_t stopAt = UINT32_MAX;
};

// Records the slot, then stops before destroying it if it is stopAt. The handle is a copy, so
// Destroy resets only that copy, and Iterate passes ZQ_RSAborted back to its caller.
ZQ_RS DestroyEach(ZQ_Res_Handle handle, void *, void *context)
{
    auto *ctx = static_cast<IterCtx *>(context);
    ctx->seen.push_back(handle.l1);
    if (handle.l1 == ctx->stopAt)
        return ZQ_RSAborted;
    return ZQ_Res_Destroy(ctx->type, &handle);
}

TEST_F(Res, IteratorMayDestroyItsOwnEntry)
{
    for (int i = 0; i < 6; i++)
        Create();
    IterCtx ctx{kType, {}};
    ctx.stopAt = 4;
    EXPECT_EQ(ZQ_Res_Iterate(kType, DestroyEach, &ctx), ZQ_RSAborted);
    EXPECT_EQ(ctx.seen, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Used(), 2u);
    ctx = IterCtx{kType, {}};
    EXPECT_EQ(ZQ_Res_Iterate(kType, DestroyEach, &ctx), ZQ_RSNoError);
    EXPECT_EQ(ctx.seen, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(Used(), 0u);
}

TEST(ResText, HandleToString)
{
    EXPECT_STREQ(ZQ_Res_HandleToString(ZQ_Res_Handle{3, 12}), "3:12");
    // The largest values check that both halves print as unsigned.
    EXPECT_STREQ(ZQ_Res_HandleToString(ZQ_Res_Handle{4294967295u, 4294967295u}), "4294967295:4294967295");
}

} // namespace
