/* The shared lookup and driver of the protocol machines, on a small machine
 * of three states (state 2 without rows) and three actions. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zq_machine.h"
#include "zq_status.h"

namespace {

// Stands in for a protocol's connection data: it holds the state the driver updates and steers
// what the actions below do.
struct Context {
    int32_t state = 1;
    std::vector<std::string> ran;
    std::vector<int> next; /* events the actions return, in turn */
    int32_t forceState = -1; /* an action stores this state when >= 0 */
};

// Body shared by the three actions. It logs the name, stores a forced state once, and returns the
// next scripted event; when none are left it returns 0, which ends the chain.
int take(Context *c, const char *name)
{
    c->ran.push_back(name);
    if (c->forceState >= 0) {
        c->state = c->forceState;
        c->forceState = -1;
    }
    if (c->next.empty())
        return 0;
    int e = c->next.front();
    c->next.erase(c->next.begin());
    return e;
}

int recover(void *ctx) { return take(static_cast<Context *>(ctx), "recover"); }
int step(void *ctx) { return take(static_cast<Context *>(ctx), "step"); }
int noop(void *ctx) { return take(static_cast<Context *>(ctx), "noop"); }

// One entry per state, with state 1 first: its first row, then its lowest and highest event. The
// row is first + event - lowest, so state 3 with event 4 gives 2 + 4 - 2 = 4. A first row of -1
// marks a state without rows.
const ZQ_Machine_IndexRow kIndex[] = {{0, 1, 2}, {-1, 0, 0}, {2, 2, 4}};
// Each row is an action and the next state. Actions count from 1, so 1 is recover, 2 is step and 3
// is noop.
const ZQ_Machine_Row kRows[] = {{2, 3}, {3, 1}, {2, 3}, {3, 3}, {1, 1}};
const ZQ_Machine_Action kActions[] = {recover, step, noop};
// The two {1, 1} pairs are the fallbacks for an unknown event and an unknown state: run recover
// and go to state 1.
const ZQ_Machine kTest = {"Test", kIndex, 3, kRows, 5, {1, 1}, {1, 1}, kActions, 3};

struct LookupCase {
    int state, event, action, next;
};

TEST(Machine, LookupRows)
{
    const LookupCase cases[] = {
        {1, 1, 2, 3}, {1, 2, 3, 1},              /* the rows of state 1 */
        {1, 0, 1, 1}, {1, 3, 1, 1},              /* just outside its range */
        {3, 2, 2, 3}, {3, 4, 1, 1},              /* lower and upper use the rows */
        {3, 1, 1, 1}, {3, 5, 1, 1},              /* outside */
        {2, 1, 1, 1}, {0, 1, 1, 1}, {4, 1, 1, 1}, {-1, 1, 1, 1}, /* no rows, unknown states */
    };
    for (const LookupCase &c : cases) {
        // Neither a valid action nor a valid state, so an output that the lookup left unwritten
        // would show.
        int action = -7, next = -7;
        ZQ_Machine_Lookup(&kTest, c.state, c.event, &action, &next);
        EXPECT_EQ(action, c.action) << c.state << "/" << c.event;
        EXPECT_EQ(next, c.next) << c.state << "/" << c.event;
    }
}

TEST(Machine, EventZeroChangesNothing)
{
    Context c;
    c.state = 3;
    // Event 0 means that there is nothing to do, so the stored state stays 3 and no action is run.
    EXPECT_EQ(ZQ_Machine_Run(&kTest, c.state, 0, &c, &c.state), 0);
    EXPECT_EQ(c.state, 3);
    EXPECT_TRUE(c.ran.empty());
}

TEST(Machine, StateZeroStopsWithoutLookup)
{
    Context c;
    c.state = 0;
    EXPECT_EQ(ZQ_Machine_Run(&kTest, 0, 1, &c, &c.state), 0);
    EXPECT_EQ(c.state, 0);
    EXPECT_TRUE(c.ran.empty());
}

TEST(Machine, ChainRunsInOneCallEachStepFromTheStoredState)
{
    Context c;
    c.next = {2, 4}; /* step in 1 -> 3 returns 2; step in 3 -> 3 returns 4; recover -> 1 returns 0 */
    EXPECT_EQ(ZQ_Machine_Run(&kTest, c.state, 1, &c, &c.state), 0);
    EXPECT_EQ(c.ran, (std::vector<std::string>{"step", "step", "recover"}));
    EXPECT_EQ(c.state, 1);
}

TEST(Machine, ActionThatWaitsLeavesTheNextStateStored)
{
    Context c;
    // State 1 with event 1 uses row 0, {2, 3}: step runs, returns 0 as no event is scripted, and
    // the machine rests in 3.
    EXPECT_EQ(ZQ_Machine_Run(&kTest, c.state, 1, &c, &c.state), 0);
    EXPECT_EQ(c.state, 3);
    EXPECT_EQ(c.ran, std::vector<std::string>{"step"});
}

TEST(Machine, StateChangedByTheActionCounts)
{
    Context c;
    // The driver stores 3 before it runs step, and step then overwrites it with 2. Event 3 is
    // therefore looked up in state 2 and recovers; had the state been stored after the action, it
    // would have run noop in state 3.
    c.forceState = 2; /* a state without rows: the next event recovers */
    c.next = {3};
    EXPECT_EQ(ZQ_Machine_Run(&kTest, c.state, 1, &c, &c.state), 0);
    EXPECT_EQ(c.ran, (std::vector<std::string>{"step", "recover"}));
    EXPECT_EQ(c.state, 1);
}

TEST(Machine, RowWithAnUnknownActionEndsWithTwoAfterStoringTheState)
{
    // Row 0 names action 9 where only three exist. The next state 3 is stored before the action is
    // found to be missing, so the state moves although nothing ran.
    const ZQ_Machine_Row rows[] = {{9, 3}, {3, 1}, {2, 3}, {3, 3}, {1, 1}};
    ZQ_Machine bad = kTest;
    bad.transitionTable = rows;
    Context c;
    EXPECT_EQ(ZQ_Machine_Run(&bad, c.state, 1, &c, &c.state), ZQ_MACHINE_BAD_ACTION);
    EXPECT_EQ(c.state, 3);
    EXPECT_TRUE(c.ran.empty());
    char why[128];
    EXPECT_EQ(ZQ_Machine_Check(&bad, why, sizeof why), ZQ_RSInconsistentConfiguration);
    EXPECT_NE(std::string(why).find("action out of range"), std::string::npos) << why;
}

TEST(Machine, CheckFindsBrokenTables)
{
    char why[128];
    EXPECT_EQ(ZQ_Machine_Check(&kTest, why, sizeof why), ZQ_RSNoError) << why;

    // State 1 uses rows 0 and 1, so state 3 would have to begin at row 2; beginning at 3 leaves a
    // gap.
    const ZQ_Machine_IndexRow gap[] = {{0, 1, 2}, {-1, 0, 0}, {3, 2, 4}};
    const ZQ_Machine_IndexRow noRowsNotZero[] = {{0, 1, 2}, {-1, 1, 0}, {2, 2, 4}};
    const ZQ_Machine_IndexRow inverted[] = {{0, 1, 2}, {-1, 0, 0}, {2, 4, 2}};
    // Next state 4 in a machine of three states.
    const ZQ_Machine_Row nextTooBig[] = {{2, 4}, {3, 1}, {2, 3}, {3, 3}, {1, 1}};
    // Each entry departs from the good table in one place, paired with a piece of the message
    // expected for it. The entry with a row count of 4 fails because the event ranges need 2 + 3 =
    // 5 rows.
    struct {
        ZQ_Machine m;
        const char *fault;
    } broken[] = {
        {{"T", gap, 3, kRows, 5, {1, 1}, {1, 1}, kActions, 3}, "not contiguous"},
        {{"T", noRowsNotZero, 3, kRows, 5, {1, 1}, {1, 1}, kActions, 3}, "without rows"},
        {{"T", inverted, 3, kRows, 5, {1, 1}, {1, 1}, kActions, 3}, "bad event range"},
        {{"T", kIndex, 3, kRows, 4, {1, 1}, {1, 1}, kActions, 3}, "row count"},
        {{"T", kIndex, 3, nextTooBig, 5, {1, 1}, {1, 1}, kActions, 3}, "next state"},
        {{"T", kIndex, 3, kRows, 5, {2, 1}, {1, 1}, kActions, 3}, "unknown-event"},
        {{"T", kIndex, 3, kRows, 5, {1, 1}, {1, 3}, kActions, 3}, "unknown-state"},
    };
    for (auto &b : broken) {
        EXPECT_EQ(ZQ_Machine_Check(&b.m, why, sizeof why), ZQ_RSInconsistentConfiguration) << b.fault;
        EXPECT_NE(std::string(why).find(b.fault), std::string::npos) << why;
    }
}

}  // namespace
