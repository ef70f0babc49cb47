/* The MSN machines' tables and lookups: the notification-server session
 * (MSN) and the switchboard session (MSN_SB). */
#include "msn_internal.h"
#include "zq_account_sched.h"

namespace {

// Holds two table-driven state machines: one signs an account in to the notification server and
// keeps it online, the other runs a single switchboard conversation. A caller feeds an event, the
// tables turn the current state and that event into an action number and a next state, and the
// action runs on the account or session passed as context. An action may return a further event,
// such as a failure, or 0 for none. The numbers in the enums, the index rows and the action arrays
// depend on each other's order, so a change to one needs the same change in the others.
enum { Abort = 1, Lookup, Noop, Connect, WriteVER, ReadOne, WriteINF, WriteUSRI, WriteUSRS, WriteCHG, ReadCommand,
       SendMessage, Reset };

// One row per state, state 1 first: the first transition row, then the lowest and highest event it
// covers. State 9 with event 7 (Transfer) is row 34 + 7 - 3 = 38, {Connect, 3}, which connects
// again. A row added to a state shifts the start of each state behind it.
const ZQ_Machine_IndexRow _MSN_IndexTable[] = {
    {0, 1, 6},  {6, 3, 6},  {10, 3, 6}, {14, 3, 6}, {18, 3, 6}, {22, 3, 6}, {26, 3, 6}, {30, 3, 6},
    {34, 3, 8}, {40, 3, 6}, {44, 3, 6}, {48, 3, 6}, {52, 3, 6}, {56, 3, 6}, {60, 2, 7},
};

/* Events: 1 Start, 2 Stop, 3 Send, 4 Abort, 5 Fail, 6 Ok, 7 Transfer,
 * 8 Challenge. */
const ZQ_Machine_Row _MSN_TransitionTable[] = {
    /* 1 Idle */
    {Lookup, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 Lookup */
    {Noop, 2}, {Abort, 1}, {Abort, 1}, {Connect, 3},
    /* 3 Connect */
    {Noop, 3}, {Abort, 1}, {Abort, 1}, {WriteVER, 4},
    /* 4 WriteVER */
    {Noop, 4}, {Abort, 1}, {Abort, 1}, {ReadOne, 5},
    /* 5 ReadVER */
    {Noop, 5}, {Abort, 1}, {Abort, 1}, {WriteINF, 6},
    /* 6 WriteINF */
    {Noop, 6}, {Abort, 1}, {Abort, 1}, {ReadOne, 7},
    /* 7 ReadINF */
    {Noop, 7}, {Abort, 1}, {Abort, 1}, {WriteUSRI, 8},
    /* 8 WriteUSRI */
    {Noop, 8}, {Abort, 1}, {Abort, 1}, {ReadOne, 9},
    /* 9 ReadUSRI */
    {Noop, 9}, {Abort, 1}, {Abort, 1}, {Abort, 1}, {Connect, 3}, {WriteUSRS, 10},
    /* 10 WriteUSRS */
    {Noop, 10}, {Abort, 1}, {Abort, 1}, {ReadOne, 11},
    /* 11 ReadUSRS */
    {Noop, 11}, {Abort, 1}, {Abort, 1}, {ReadOne, 12},
    /* 12 ReadExtra */
    {Noop, 12}, {Abort, 1}, {Abort, 1}, {WriteCHG, 13},
    /* 13 WriteCHG */
    {Noop, 13}, {Abort, 1}, {Abort, 1}, {ReadOne, 14},
    /* 14 ReadCHG */
    {Noop, 14}, {Abort, 1}, {Abort, 1}, {ReadCommand, 15},
    /* 15 Online */
    {Reset, 1}, {SendMessage, 15}, {Abort, 1}, {Abort, 1}, {Noop, 15}, {Connect, 3},
};

// Same order as the enum, which counts from 1: Lookup is 2 and stands second here.
const ZQ_Machine_Action _MSN_Actions[] = {
    _MSN_Abort,  _MSN_Lookup,    _MSN_Noop,     _MSN_Connect,   _MSN_WriteVER,     _MSN_ReadOne, _MSN_WriteINF,
    _MSN_WriteUSRI, _MSN_WriteUSRS, _MSN_WriteCHG, _MSN_ReadCommand, _MSN_SendMessage, _MSN_Reset,
};

// The switchboard's own numbering, separate from the one above; SbClose stands first, as Abort
// does there.
enum { SbClose = 1, SbConnect, SbNoop, SbWriteUSR, SbReadOne, SbWriteCAL, SbReadCommand, SbWriteANS,
       SbSendMessage };

// States 5 and 7 own no transition rows, hence the -1, but they keep their places so that later
// states still match their position.
const ZQ_Machine_IndexRow _MSN_SB_IndexTable[] = {
    {0, 1, 4},   /* 1 Idle */
    {4, 3, 6},   /* 2 ConnectCall */
    {8, 3, 6},   /* 3 ConnectAnswer */
    {12, 3, 6},  /* 4 WriteUSR */
    {-1, 0, 0},  /* 5 SendWhileConnect */
    {16, 3, 6},  /* 6 ReadUSR */
    {-1, 0, 0},  /* 7 SendWhileSignIn */
    {20, 5, 6},  /* 8 Call */
    {22, 3, 6},  /* 9 Open */
    {26, 3, 6},  /* 10 Answer */
};

/* Events: 1 Call, 2 Answer, 3 Send, 4 Close, 5 Ok, 6 Fail. */
const ZQ_Machine_Row _MSN_SB_TransitionTable[] = {
    /* 1 Idle */
    {SbConnect, 2}, {SbConnect, 3}, {SbNoop, 1}, {SbNoop, 1},
    /* 2 ConnectCall */
    {SbNoop, 5}, {SbClose, 1}, {SbWriteUSR, 4}, {SbClose, 1},
    /* 3 ConnectAnswer */
    {SbNoop, 5}, {SbClose, 1}, {SbWriteANS, 10}, {SbClose, 1},
    /* 4 WriteUSR */
    {SbNoop, 7}, {SbClose, 1}, {SbReadOne, 6}, {SbClose, 1},
    /* 6 ReadUSR */
    {SbNoop, 7}, {SbClose, 1}, {SbWriteCAL, 8}, {SbClose, 1},
    /* 8 Call */
    {SbReadCommand, 9}, {SbClose, 1},
    /* 9 Open */
    {SbSendMessage, 9}, {SbClose, 1}, {SbNoop, 9}, {SbClose, 1},
    /* 10 Answer */
    {SbNoop, 10}, {SbClose, 1}, {SbReadCommand, 9}, {SbClose, 1},
};

// Follows the order of the Sb enum, so SbWriteCAL, 6, is the sixth entry.
const ZQ_Machine_Action _MSN_SB_Actions[] = {
    _MSN_SB_Close,    _MSN_SB_Connect,     _MSN_SB_Noop,     _MSN_SB_WriteUSR,   _MSN_SB_ReadOne,
    _MSN_SB_WriteCAL, _MSN_SB_ReadCommand, _MSN_SB_WriteANS, _MSN_SB_SendMessage,
};

}  // namespace

const ZQ_Machine _MSN_Machine =
    zq_account::machineOf("MSN", _MSN_IndexTable, _MSN_TransitionTable, {Abort, 1}, _MSN_Actions);

const ZQ_Machine _MSN_SB_Machine =
    zq_account::machineOf("MSN_SB", _MSN_SB_IndexTable, _MSN_SB_TransitionTable, {SbClose, 1}, _MSN_SB_Actions);

// Only looks up the pair: it gets no context, so no action can run on an account.
void _MSN_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_MSN_Machine, state, event, action, nextState);
}

void _MSN_SB_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_MSN_SB_Machine, state, event, action, nextState);
}

// The state goes in by value and the new one comes back through resultState, so callers pass the
// address of the same field.
int _MSN_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    return ZQ_Machine_Run(&_MSN_Machine, state, event, eventContext, resultState);
}

int _MSN_SB_Start(int state, int event, void *eventContext, int32_t *resultState)
{
    return ZQ_Machine_Run(&_MSN_SB_Machine, state, event, eventContext, resultState);
}

// The account is both the context of the actions and the owner of the state.
void ZQ_IM_MSNFeed(ZQ_IM_Account *account, int event)
{
    _MSN_Start(account->state, event, account, &account->state);
}

void ZQ_IM_MSNSessionFeed(ZQ_IM_MSNSession *session, int event)
{
    _MSN_SB_Start(session->state, event, session, &session->state);
}
