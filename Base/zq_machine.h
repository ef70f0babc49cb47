/* The table-driven protocol machines: one lookup, one driver and one table
 * checker for every machine of the system.
 *
 * A machine is constant data: per state s (1..states) an index row {index
 * of its first transition row or -1, lowest and highest event it accepts},
 * the transition rows {action, next state} of all states one after the
 * other (the row of event e in state s is index + e - lower), the rows for
 * an unknown event and an unknown state, and its action routines numbered
 * 1..actionCount. Each machine names its tables and routines after itself
 * (_Modem_IndexTable, _Modem_TransitionTable, _Modem_Start ...) and calls
 * the shared lookup and driver from them. */
#ifndef ZQ_MACHINE_H
#define ZQ_MACHINE_H

#include <stddef.h>

#include "zq_defs.h"

ZQ_BEGIN_C

typedef struct ZQ_Machine_IndexRow {
    int index; /* position of the state's first transition row; -1: no rows */
    int lower; /* lowest event the state accepts */
    int upper; /* highest event the state accepts */
} ZQ_Machine_IndexRow;

typedef struct ZQ_Machine_Row {
    int action; /* 1..actionCount */
    int state;  /* the next state */
} ZQ_Machine_Row;

/* An action: one step on the context; returns the next event, 0 to wait. */
typedef int (*ZQ_Machine_Action)(void *eventContext);

typedef struct ZQ_Machine {
    const char *name;
    const ZQ_Machine_IndexRow *indexTable;
    int states;
    const ZQ_Machine_Row *transitionTable;
    int rows;
    ZQ_Machine_Row unknownEvent;
    ZQ_Machine_Row unknownState;
    const ZQ_Machine_Action *actions; /* actions[0] is action 1 */
    int actionCount;
} ZQ_Machine;

/* Driver result for a row whose action is outside 1..actionCount. */
#define ZQ_MACHINE_BAD_ACTION 2

/* The row for (state, event): always writes *action, then *nextState. */
ZQ_API void ZQ_Machine_Lookup(const ZQ_Machine *machine, int state, int event, int *action, int *nextState);
/* Runs the machine from (state, event): stores each next state through
 * resultState before its action runs, continues with the event the action
 * returns and the state then in *resultState, until the event or the state
 * is 0. Returns 0, or ZQ_MACHINE_BAD_ACTION. */
ZQ_API int ZQ_Machine_Run(const ZQ_Machine *machine, int state, int event, void *eventContext,
                          int32_t *resultState);
/* Checks the tables: contiguous indexes (the first state with rows starts
 * at 0, each next one where the one before ends, the rows are exactly the
 * sum of the ranges), ranges with lower <= upper starting at 1, states
 * without rows as {-1, 0, 0}, every action in 1..actionCount and every
 * next state in 0..states, and both unknown rows {1, 1}. 0 when sound;
 * else ZQ_RSInconsistentConfiguration with the first fault in why. */
ZQ_API ZQ_RS ZQ_Machine_Check(const ZQ_Machine *machine, char *why, size_t whySize);

ZQ_END_C

#endif
