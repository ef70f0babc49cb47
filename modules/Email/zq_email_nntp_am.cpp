/* The NNTP machine's tables and lookup. */
#include "email_client.h"
#include "email_nntp.h"

namespace {

// Describes an NNTP session as data: a state and an event select a row, which gives an action
// number and the next state. The index table finds a state's rows in the transition table, and the
// action table holds the function for each number. The usual path runs from lookup and connect
// through MODE, optional AUTHUSER and AUTHPASS, GROUP and XHDR to the HEAD or ARTICLE fetches,
// then QUIT and back to state 1. Numbers start at 1 and must keep the order of the action table.
enum {
    Unknown = 1, Lookup, Noop, Connect, Abort, ReadOne, WriteGROUP, WriteXHDR, WriteQUIT, ReadMulti, SelectNext,
    WriteHEAD, WriteARTICLE, ReadMessage, Reset, WriteMODE, WriteAUTHUSER, WriteAUTHPASS
};

// Each row holds the state's first transition row, then its lowest and highest event. State 10
// with event 6 gives 25 + (6 - 2) = 29, the WriteHEAD row. Adding a transition shifts the first
// number of every later state.
const ZQ_Machine_IndexRow _NNTP_IndexTable[] = {
    {0, 1, 5},   /* 1 Idle */
    {5, 4, 5},   /* 2 Resolving */
    {7, 4, 5},   /* 3 Connecting */
    {9, 4, 5},   /* 4 Greeting */
    {11, 4, 5},  /* 5 GroupSending */
    {13, 2, 5},  /* 6 GroupReply */
    {17, 4, 5},  /* 7 XhdrSending */
    {19, 4, 5},  /* 8 QuitSending */
    {21, 2, 5},  /* 9 XhdrReply */
    {25, 2, 7},  /* 10 Choosing */
    {31, 4, 5},  /* 11 HeadSending */
    {33, 4, 5},  /* 12 ArticleSending */
    {35, 4, 8},  /* 13 HeadReading */
    {40, 4, 8},  /* 14 ArticleReading */
    {45, 4, 5},  /* 15 QuitReply */
    {47, 4, 5},  /* 16 ModeSending */
    {49, 4, 9},  /* 17 ModeReply */
    {55, 4, 5},  /* 18 UserSending */
    {57, 4, 9},  /* 19 UserReply */
    {63, 4, 5},  /* 20 PassSending */
    {65, 4, 5},  /* 21 PassReply */
};

// Each state needs one row per event in its range, so gaps are filled with {Unknown, 1}. In states
// 13 and 14, event 8 sends the next fetch of the same kind, while event 5 goes on to QUIT.
const ZQ_Machine_Row _NNTP_TransitionTable[] = {
    /* 1 Idle */ {Lookup, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 Resolving */ {Abort, 1}, {Connect, 3},
    /* 3 Connecting */ {Abort, 1}, {ReadOne, 4},
    /* 4 Greeting */ {Abort, 1}, {WriteMODE, 16},
    /* 5 GroupSending */ {Abort, 1}, {ReadOne, 6},
    /* 6 GroupReply */ {WriteQUIT, 8}, {Unknown, 1}, {Abort, 1}, {WriteXHDR, 7},
    /* 7 XhdrSending */ {Abort, 1}, {ReadMulti, 9},
    /* 8 QuitSending */ {Abort, 1}, {ReadOne, 15},
    /* 9 XhdrReply */ {WriteQUIT, 8}, {Unknown, 1}, {Abort, 1}, {SelectNext, 10},
    /* 10 Choosing */ {WriteQUIT, 8}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {WriteHEAD, 11},
    {WriteARTICLE, 12},
    /* 11 HeadSending */ {Abort, 1}, {ReadMessage, 13},
    /* 12 ArticleSending */ {Abort, 1}, {ReadMessage, 14},
    /* 13 HeadReading */ {Abort, 1}, {WriteQUIT, 8}, {Unknown, 1}, {Unknown, 1}, {WriteHEAD, 11},
    /* 14 ArticleReading */ {Abort, 1}, {WriteQUIT, 8}, {Unknown, 1}, {Unknown, 1}, {WriteARTICLE, 12},
    /* 15 QuitReply */ {Abort, 1}, {Reset, 1},
    /* 16 ModeSending */ {Abort, 1}, {ReadOne, 17},
    /* 17 ModeReply */ {Abort, 1}, {WriteGROUP, 5}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {WriteAUTHUSER, 18},
    /* 18 UserSending */ {Abort, 1}, {ReadOne, 19},
    /* 19 UserReply */ {Abort, 1}, {WriteGROUP, 5}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {WriteAUTHPASS, 20},
    /* 20 PassSending */ {Abort, 1}, {ReadOne, 21},
    /* 21 PassReply */ {Abort, 1}, {WriteGROUP, 5},
};

// Entry 0 belongs to action 1, so a reordering here must be matched in the enum: Abort, 5, is the
// fifth entry, ZQ_Email_ClientFailed.
const ZQ_Machine_Action _NNTP_Actions[] = {
    ZQ_Email_ClientAborted<ZQ_Email_NNTPClient>, _NNTP_Lookup, ZQ_Email_ClientNoop,
    ZQ_Email_ClientConnect<ZQ_Email_NNTPClient>, ZQ_Email_ClientFailed, _NNTP_ReadOne, _NNTP_WriteGROUP,
    _NNTP_WriteXHDR, _NNTP_WriteQUIT, _NNTP_ReadMulti, _NNTP_SelectNext, _NNTP_WriteHEAD, _NNTP_WriteARTICLE,
    _NNTP_ReadMessage, ZQ_Email_ClientSucceeded<ZQ_Email_NNTPClient>, _NNTP_WriteMODE, _NNTP_WriteAUTHUSER,
    _NNTP_WriteAUTHPASS,
};

}  // namespace

// Both fallbacks match the filler rows: the Unknown action, then state 1.
const ZQ_Machine _NNTP_Machine = {
    "NNTP",
    _NNTP_IndexTable,
    static_cast<int>(sizeof _NNTP_IndexTable / sizeof _NNTP_IndexTable[0]),
    _NNTP_TransitionTable,
    static_cast<int>(sizeof _NNTP_TransitionTable / sizeof _NNTP_TransitionTable[0]),
    {Unknown, 1}, /* unknown event */
    {Unknown, 1}, /* unknown state */
    _NNTP_Actions,
    static_cast<int>(sizeof _NNTP_Actions / sizeof _NNTP_Actions[0]),
};

// Looks up the action and next state without running the action, unlike _NNTP_Start.
void _NNTP_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_NNTP_Machine, state, event, action, nextState);
}
