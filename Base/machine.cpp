/* The lookup, the driver and the table checker of the protocol machines. */
#include <stdio.h>

#include "zq_machine.h"
#include "zq_status.h"

// States count from 1. For an index row with index 10, lower 3 and upper 6, event 5 reads
// transitionTable[12].
void ZQ_Machine_Lookup(const ZQ_Machine *machine, int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Row row;
    // The range tests come first because they guard the array access; -1 marks a state that has no
    // rows.
    if (state < 1 || state > machine->states || machine->indexTable[state - 1].index == -1) {
        row = machine->unknownState;
    } else {
        const ZQ_Machine_IndexRow &ix = machine->indexTable[state - 1];
        if (event >= ix.lower && event <= ix.upper)
            row = machine->transitionTable[ix.index + event - ix.lower];
        else
            row = machine->unknownEvent;
    }
    *action = row.action;
    *nextState = row.state;
}

// Each action returns the next event, so one call can chain several transitions until the event or
// the state is 0. If either is 0 on entry, resultState is not written.
int ZQ_Machine_Run(const ZQ_Machine *machine, int state, int event, void *eventContext, int32_t *resultState)
{
    while (event != 0 && state != 0) {
        int action = 0, next = 0;
        ZQ_Machine_Lookup(machine, state, event, &action, &next);
        *resultState = next;
        // By now resultState already holds the looked-up state, also when this returns an error.
        if (action < 1 || action > machine->actionCount)
            return ZQ_MACHINE_BAD_ACTION;
        event = machine->actions[action - 1](eventContext);
        // Read back after the action, so an action that can reach this variable may override the
        // table's next state.
        state = *resultState;
    }
    return 0;
}

namespace {

// Returns the same status every time, so that a check can report and return in one statement.
ZQ_RS fault(char *why, size_t whySize, const char *name, const char *what, int a, int b)
{
    if (why != nullptr && whySize > 0)
        snprintf(why, whySize, "%s: %s (%d, %d)", name ? name : "?", what, a, b);
    return ZQ_RSInconsistentConfiguration;
}

}  // namespace

// Stops at the first fault; why may be null when only the status matters.
ZQ_RS ZQ_Machine_Check(const ZQ_Machine *m, char *why, size_t whySize)
{
    if (why != nullptr && whySize > 0)
        why[0] = 0;
    if (m == nullptr || m->indexTable == nullptr || m->transitionTable == nullptr || m->actions == nullptr ||
        m->states < 1 || m->actionCount < 1)
        return fault(why, whySize, m ? m->name : nullptr, "incomplete machine", 0, 0);
    // The running row count: ranges 3 to 6 and 1 to 2 must have indexes 0 and 4, and 6 rows in
    // total.
    int expected = 0;
    for (int s = 1; s <= m->states; s++) {
        const ZQ_Machine_IndexRow &ix = m->indexTable[s - 1];
        if (ix.index == -1) {
            if (ix.lower != 0 || ix.upper != 0)
                return fault(why, whySize, m->name, "state without rows is not {-1, 0, 0}", s, ix.lower);
            continue;
        }
        if (ix.index != expected)
            return fault(why, whySize, m->name, "index not contiguous (state, index)", s, ix.index);
        if (ix.lower < 1 || ix.upper < ix.lower)
            return fault(why, whySize, m->name, "bad event range (state, lower)", s, ix.lower);
        expected += ix.upper - ix.lower + 1;
    }
    if (expected != m->rows)
        return fault(why, whySize, m->name, "row count differs from the ranges (rows, ranges)", m->rows, expected);
    for (int r = 0; r < m->rows; r++) {
        const ZQ_Machine_Row &row = m->transitionTable[r];
        if (row.action < 1 || row.action > m->actionCount)
            return fault(why, whySize, m->name, "action out of range (row, action)", r, row.action);
        // State 0 is allowed here although it has no index row, because it ends ZQ_Machine_Run.
        if (row.state < 0 || row.state > m->states)
            return fault(why, whySize, m->name, "next state out of range (row, state)", r, row.state);
    }
    for (int a = 0; a < m->actionCount; a++)
        if (m->actions[a] == nullptr)
            return fault(why, whySize, m->name, "action without routine", a + 1, 0);
    // Both fallback rows must name action 1 and state 1, which the checks above have shown to
    // exist.
    if (m->unknownEvent.action != 1 || m->unknownEvent.state != 1)
        return fault(why, whySize, m->name, "unknown-event row is not {1, 1}", m->unknownEvent.action,
                     m->unknownEvent.state);
    if (m->unknownState.action != 1 || m->unknownState.state != 1)
        return fault(why, whySize, m->name, "unknown-state row is not {1, 1}", m->unknownState.action,
                     m->unknownState.state);
    return ZQ_RSNoError;
}
