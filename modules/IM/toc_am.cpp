/* The TOC session machine's tables and lookup. */
#include "im_internal.h"
#include "toc_internal.h"
#include "zq_account_sched.h"

namespace {

// Describes the session as data: each of the twelve states owns a run of rows, and a row pairs an
// action with the next state. Sign-on advances through states 2 to 11 on Done, while Stop or
// Failed there leads to Idle through Abort. Send does nothing before Online, so queued messages
// wait for the sign-on.
enum { Abort = 1, Lookup, Noop, Connect, WriteFLAPON, ReadFrame, Reset, WriteSIGNONFrame, WriteSIGNON, WriteBUDDIES,
       WriteINITDONE, WriteCAPS, Restart, WriteSENDIM };

// Each entry holds the state's first row, its lowest event and its highest event. State 5 with
// event 6 gives row 22 + (6 - 2) = 26, which is {WriteSIGNONFrame, 6}. Adding a row to a state
// shifts the first row of all later states.
const ZQ_Machine_IndexRow _TOC_IndexTable[] = {
    {0, 1, 6},  /* 1 Idle */
    {6, 2, 6},  /* 2 LookingUp */
    {11, 2, 6}, /* 3 Connecting */
    {16, 2, 7}, /* 4 SendingFlapon */
    {22, 2, 7}, /* 5 AwaitFlapon */
    {28, 2, 7}, /* 6 SendingSignonFrame */
    {34, 2, 7}, /* 7 SendingSignon */
    {40, 2, 7}, /* 8 AwaitSignOn */
    {46, 2, 7}, /* 9 SendingBuddies */
    {52, 2, 7}, /* 10 SendingInitDone */
    {58, 2, 6}, /* 11 SendingCaps */
    {63, 2, 9}, /* 12 Online */
};

/* Events: 1 Start, 2 Send, 3 Stop, 4 (unused), 5 Failed, 6 Done,
 * 7 Disconnected, 8 Pause, 9 KeepAliveMissed. */
const ZQ_Machine_Row _TOC_TransitionTable[] = {
    /* 1 Idle */
    {Lookup, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 LookingUp */
    {Noop, 2}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {Connect, 3},
    /* 3 Connecting */
    {Noop, 3}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {WriteFLAPON, 4},
    /* 4 SendingFlapon */
    {Noop, 4}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {ReadFrame, 5}, {Reset, 1},
    /* 5 AwaitFlapon */
    {Noop, 5}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {WriteSIGNONFrame, 6}, {Reset, 1},
    /* 6 SendingSignonFrame */
    {Noop, 6}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {WriteSIGNON, 7}, {Reset, 1},
    /* 7 SendingSignon */
    {Noop, 7}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {ReadFrame, 8}, {Reset, 1},
    /* 8 AwaitSignOn */
    {Noop, 8}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {WriteBUDDIES, 9}, {Reset, 1},
    /* 9 SendingBuddies */
    {Noop, 9}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {WriteINITDONE, 10}, {Reset, 1},
    /* 10 SendingInitDone */
    {Noop, 10}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {WriteCAPS, 11}, {Reset, 1},
    /* 11 SendingCaps */
    {Noop, 11}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {ReadFrame, 12},
    /* 12 Online */
    {WriteSENDIM, 12}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {ReadFrame, 12}, {Reset, 1}, {Restart, 5}, {Abort, 1},
};

// The order must match the enum above, whose values count from 1: Abort is 1 and stands first
// here.
const ZQ_Machine_Action _TOC_Actions[] = {
    _TOC_Abort,      _TOC_Lookup,         _TOC_Noop,        _TOC_Connect,       _TOC_WriteFLAPON,
    _TOC_ReadFrame,  _TOC_Reset,          _TOC_WriteSIGNONFrame, _TOC_WriteSIGNON, _TOC_WriteBUDDIES,
    _TOC_WriteINITDONE, _TOC_WriteCAPS,   _TOC_Restart,     _TOC_WriteSENDIM,
};

}  // namespace

const ZQ_Machine _TOC_Machine =
    zq_account::machineOf("TOC", _TOC_IndexTable, _TOC_TransitionTable, {Abort, 1}, _TOC_Actions);

// Takes no account, so unlike _TOC_Start it can only report the action and next state.
void _TOC_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_TOC_Machine, state, event, action, nextState);
}
