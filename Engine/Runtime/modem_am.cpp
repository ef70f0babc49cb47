/* The modem machine's tables and lookup. */
#include "modem_internal.h"

namespace {

enum { Reset = 1, Noop, Select, Open, Initialize, Notify, Grab, Ungrab, Retry, Reopen };

const ZQ_Machine_IndexRow _Modem_IndexTable[] = {
    {0, 1, 3},   /* 1 Unregistered */
    {3, 1, 4},   /* 2 Closed */
    {7, 1, 6},   /* 3 Opening */
    {13, 1, 7},  /* 4 Initializing */
    {20, 1, 6},  /* 5 Ready */
    {26, 1, 10}, /* 6 Failed */
    {36, 1, 8},  /* 7 Listening */
    {44, 1, 11}, /* 8 Grabbed */
};

const ZQ_Machine_Row _Modem_TransitionTable[] = {
    /* 1 Unregistered: Listen, Grab, Register */
    {Noop, 1}, {Noop, 1}, {Select, 2},
    /* 2 Closed: Listen, Grab, Register, Deregister */
    {Open, 3}, {Open, 3}, {Noop, 2}, {Noop, 1},
    /* 3 Opening: ... Opened, Error */
    {Noop, 3}, {Noop, 3}, {Noop, 3}, {Noop, 1}, {Initialize, 4}, {Reset, 2},
    /* 4 Initializing: ... Opened, Error, Initialized; a failed set-up
     * keeps its users waiting for the retry */
    {Noop, 4}, {Noop, 4}, {Noop, 4}, {Noop, 1}, {Reset, 1}, {Retry, 6}, {Select, 5},
    /* 5 Ready */
    {Notify, 7}, {Grab, 8}, {Noop, 5}, {Noop, 1}, {Reset, 1}, {Reset, 6},
    /* 6 Failed: users wait for the retry, which opens the modem again;
     * the line withdrawn, they are told and it waits for the line */
    {Noop, 6}, {Noop, 6}, {Noop, 6}, {Reset, 1}, {Noop, 6}, {Noop, 6}, {Noop, 6}, {Noop, 6}, {Noop, 6},
    {Select, 2},
    /* 7 Listening: ... Initialized, Release */
    {Noop, 7}, {Grab, 8}, {Noop, 7}, {Noop, 1}, {Reset, 1}, {Reset, 6}, {Reset, 1}, {Select, 5},
    /* 8 Grabbed: ... Release, Close, Retry, Reopen (the owner ended, the
     * users that wait keep waiting for the retry) */
    {Noop, 8}, {Noop, 8}, {Noop, 8}, {Ungrab, 1}, {Reset, 1}, {Reset, 6}, {Reset, 1}, {Select, 5}, {Select, 2},
    {Reset, 1}, {Reopen, 6},
};

const ZQ_Machine_Action _Modem_Actions[] = {_Modem_Reset,      _Modem_Noop,   _Modem_Select, _Modem_Open,
                                            _Modem_Initialize, _Modem_Notify, _Modem_Grab,   _Modem_Ungrab,
                                            _Modem_Retry,      _Modem_Reopen};

}  // namespace

const ZQ_Machine _Modem_Machine = {
    "Modem",
    _Modem_IndexTable,
    static_cast<int>(sizeof _Modem_IndexTable / sizeof _Modem_IndexTable[0]),
    _Modem_TransitionTable,
    static_cast<int>(sizeof _Modem_TransitionTable / sizeof _Modem_TransitionTable[0]),
    {Reset, 1}, /* unknown event */
    {Reset, 1}, /* unknown state */
    _Modem_Actions,
    static_cast<int>(sizeof _Modem_Actions / sizeof _Modem_Actions[0]),
};

void _Modem_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_Modem_Machine, state, event, action, nextState);
}
