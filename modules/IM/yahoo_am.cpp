/* The Yahoo stub machine's tables and lookup. */
#include "yahoo_internal.h"
#include "zq_account_sched.h"

namespace {

enum { Abort = 1, Lookup, Noop, Connect };

const ZQ_Machine_IndexRow _Yahoo_IndexTable[] = {
    {0, 1, 6},  /* 1 Idle */
    {6, 3, 6},  /* 2 Lookup */
    {10, 3, 5}, /* 3 Connect: a completed connect is outside, so it aborts */
};

const ZQ_Machine_Row _Yahoo_TransitionTable[] = {
    /* 1 Idle: Start, Stop, Send, Abort, Fail, Ok */
    {Lookup, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 Lookup: Send, Abort, Fail, Ok */
    {Noop, 2}, {Abort, 1}, {Abort, 1}, {Connect, 3},
    /* 3 Connect: Send, Abort, Fail */
    {Noop, 3}, {Abort, 1}, {Abort, 1},
};

const ZQ_Machine_Action _Yahoo_Actions[] = {_Yahoo_Abort, _Yahoo_Lookup, _Yahoo_Noop, _Yahoo_Connect};

}  // namespace

const ZQ_Machine _Yahoo_Machine =
    zq_account::machineOf("Yahoo", _Yahoo_IndexTable, _Yahoo_TransitionTable, {Abort, 1}, _Yahoo_Actions);

void _Yahoo_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_Yahoo_Machine, state, event, action, nextState);
}
