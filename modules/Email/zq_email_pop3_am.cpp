/* The POP3 machine's tables and lookup. */
#include "email_client.h"
#include "email_pop3.h"

namespace {

// Action numbers count from 1 and follow the order of _POP3_Actions: WriteRETR is 15 and its
// function is the fifteenth entry. Add or move a name in both places together.
enum {
    Unknown = 1, Lookup, Noop, Connect, Abort, ReadOne, WriteUSER, WritePASS, WriteSTAT, WriteUIDL,
    WriteQUIT, ReadMulti, SelectActions, WriteTOP, WriteRETR, WriteDELE, ReadMessage, NextAction, Reset
};

// One row a state, in state order: where its transitions start in _POP3_TransitionTable, then its
// lowest and highest event. State 11 {23, 2, 5} owns entries 23 to 26, so event 5 is 23 + (5 - 2)
// = 26, {WriteUIDL, 12}. Stray has no transitions, hence -1. Inserting a transition shifts the
// start of every later state.
const ZQ_Machine_IndexRow _POP3_IndexTable[] = {
    {0, 1, 5},   /* 1 Idle */
    {5, 4, 5},   /* 2 Resolving */
    {7, 4, 5},   /* 3 Connecting */
    {9, 4, 5},   /* 4 Greeting */
    {11, 4, 5},  /* 5 UserSending */
    {13, 4, 5},  /* 6 UserReply */
    {15, 2, 5},  /* 7 PassSending */
    {19, 4, 5},  /* 8 PassReply */
    {-1, 0, 0},  /* 9 Stray */
    {21, 4, 5},  /* 10 StatSending */
    {23, 2, 5},  /* 11 StatReply */
    {27, 4, 5},  /* 12 UidlSending */
    {29, 4, 5},  /* 13 QuitSending */
    {31, 2, 5},  /* 14 UidlReply */
    {35, 2, 8},  /* 15 Choosing */
    {42, 4, 5},  /* 16 TopSending */
    {44, 4, 5},  /* 17 RetrSending */
    {46, 4, 5},  /* 18 DeleSending */
    {48, 4, 5},  /* 19 TopReading */
    {50, 4, 5},  /* 20 RetrReading */
    {52, 4, 5},  /* 21 DeleReply */
    {54, 4, 5},  /* 22 QuitReply */
};

// Each pair is an action and the next state, one for each event of the state's range, gaps filled
// with Unknown. Event 5 carries a session forward from state 2 to 15; there events 6, 7 and 8 pick
// TOP, RETR or DELE, whose replies lead back to 15 through NextAction, and event 2 leaves through
// QUIT.
const ZQ_Machine_Row _POP3_TransitionTable[] = {
    /* 1 */ {Lookup, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 */ {Abort, 1}, {Connect, 3},
    /* 3 */ {Abort, 1}, {ReadOne, 4},
    /* 4 */ {Abort, 1}, {WriteUSER, 5},
    /* 5 */ {Abort, 1}, {ReadOne, 6},
    /* 6 */ {Abort, 1}, {WritePASS, 7},
    /* 7 */ {Noop, 9}, {Unknown, 1}, {Abort, 1}, {ReadOne, 8},
    /* 8 */ {Abort, 1}, {WriteSTAT, 10},
    /* 10 */ {Abort, 1}, {ReadOne, 11},
    /* 11 */ {WriteQUIT, 13}, {Unknown, 1}, {Abort, 1}, {WriteUIDL, 12},
    /* 12 */ {Abort, 1}, {ReadMulti, 14},
    /* 13 */ {Abort, 1}, {ReadOne, 22},
    /* 14 */ {WriteQUIT, 13}, {Unknown, 1}, {Abort, 1}, {SelectActions, 15},
    /* 15 */ {WriteQUIT, 13}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {WriteTOP, 16}, {WriteRETR, 17},
    {WriteDELE, 18},
    /* 16 */ {Abort, 1}, {ReadMessage, 19},
    /* 17 */ {Abort, 1}, {ReadMessage, 20},
    /* 18 */ {Abort, 1}, {ReadOne, 21},
    /* 19 */ {Abort, 1}, {NextAction, 15},
    /* 20 */ {Abort, 1}, {NextAction, 15},
    /* 21 */ {Abort, 1}, {NextAction, 15},
    /* 22 */ {Abort, 1}, {Reset, 1},
};

// Must stay in the order of the enum above, Unknown first.
const ZQ_Machine_Action _POP3_Actions[] = {
    ZQ_Email_ClientAborted<ZQ_Email_POP3Client>, _POP3_Lookup, ZQ_Email_ClientNoop,
    ZQ_Email_ClientConnect<ZQ_Email_POP3Client>, ZQ_Email_ClientFailed, _POP3_ReadOne, _POP3_WriteUSER,
    _POP3_WritePASS, _POP3_WriteSTAT, _POP3_WriteUIDL, _POP3_WriteQUIT, _POP3_ReadMulti, _POP3_SelectActions,
    _POP3_WriteTOP, _POP3_WriteRETR, _POP3_WriteDELE, _POP3_ReadMessage, _POP3_NextAction, _POP3_Reset,
};

}  // namespace

// The counts come from sizeof, so they follow the tables; both fallbacks end in state 1, Idle.
const ZQ_Machine _POP3_Machine = {
    "POP3",
    _POP3_IndexTable,
    static_cast<int>(sizeof _POP3_IndexTable / sizeof _POP3_IndexTable[0]),
    _POP3_TransitionTable,
    static_cast<int>(sizeof _POP3_TransitionTable / sizeof _POP3_TransitionTable[0]),
    {Unknown, 1}, /* unknown event */
    {Unknown, 1}, /* unknown state */
    _POP3_Actions,
    static_cast<int>(sizeof _POP3_Actions / sizeof _POP3_Actions[0]),
};

// Answers from the same tables that _POP3_Start runs on.
void _POP3_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_POP3_Machine, state, event, action, nextState);
}
