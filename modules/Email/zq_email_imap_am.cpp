/* The IMAP machine's tables and lookup. */
#include "email_client.h"
#include "email_imap.h"

namespace {

// Lays out an IMAP session as data: login, SELECT, SEARCH, Message-IDs in batches, then one
// header, message or deletion at a time, returning to state 14 after each. A state and an event
// pick a transition row through the index table, and the row gives an action number and the next
// state. These numbers start at 1 and must keep the order of _IMAP_Actions, where Unknown is entry
// 0.
enum {
    Unknown = 1, Lookup, Noop, Connect, Abort, ReadOne, WriteLOGIN, ReadMulti, WriteSELECT, WriteSEARCH,
    WriteLOGOUT, WriteFETCHId, SelectActions, WriteFETCHHdr, WriteFETCHBody, WriteSTOREDelete, WriteCLOSE,
    ReadMessage, NextAction, Reset
};

// One row per state from state 1: offset of its first transition, lowest event, highest event.
// State 8 has {17, 2, 5}, so event 5 is row 17 + (5 - 2) = 20, WriteSEARCH. Adding a transition
// shifts the offsets of all later states.
const ZQ_Machine_IndexRow _IMAP_IndexTable[] = {
    {0, 1, 5},  {5, 4, 5},  {7, 4, 5},  {9, 4, 5},  {11, 4, 5}, {13, 4, 5}, {15, 4, 5}, {17, 2, 5},
    {21, 4, 5}, {23, 4, 5}, {25, 2, 5}, {29, 4, 5}, {31, 2, 6}, {36, 2, 9}, {44, 4, 5}, {46, 4, 5},
    {48, 4, 5}, {50, 4, 5}, {52, 4, 5}, {54, 4, 5}, {56, 4, 5}, {58, 4, 5}, {60, 4, 5},
};

// Rows within a state follow its event range without gaps, so Unknown fills events that have no
// meaning there. In state 13, event 6 returns to WriteFETCHId for the next batch of numbers.
const ZQ_Machine_Row _IMAP_TransitionTable[] = {
    /* 1 Idle */ {Lookup, 2}, {Noop, 1}, {Noop, 1}, {Noop, 1}, {Noop, 1},
    /* 2 Resolving */ {Abort, 1}, {Connect, 3},
    /* 3 Connecting */ {Abort, 1}, {ReadOne, 4},
    /* 4 Greeting */ {Abort, 1}, {WriteLOGIN, 5},
    /* 5 LoginSending */ {Abort, 1}, {ReadMulti, 6},
    /* 6 LoginReply */ {Abort, 1}, {WriteSELECT, 7},
    /* 7 SelectSending */ {Abort, 1}, {ReadMulti, 8},
    /* 8 SelectReply */ {WriteLOGOUT, 10}, {Unknown, 1}, {Abort, 1}, {WriteSEARCH, 9},
    /* 9 SearchSending */ {Abort, 1}, {ReadMulti, 11},
    /* 10 LogoutSending */ {Abort, 1}, {ReadMulti, 23},
    /* 11 SearchReply */ {WriteLOGOUT, 10}, {Unknown, 1}, {Abort, 1}, {WriteFETCHId, 12},
    /* 12 IdsSending */ {Abort, 1}, {ReadMulti, 13},
    /* 13 IdsReply */ {WriteLOGOUT, 10}, {Unknown, 1}, {Abort, 1}, {SelectActions, 14}, {WriteFETCHId, 12},
    /* 14 Choosing */ {WriteCLOSE, 18}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1},
    {WriteFETCHHdr, 15}, {WriteFETCHBody, 16}, {WriteSTOREDelete, 17},
    /* 15 HeaderSending */ {Abort, 1}, {ReadMessage, 19},
    /* 16 MessageSending */ {Abort, 1}, {ReadMessage, 20},
    /* 17 DeleteSending */ {Abort, 1}, {ReadMulti, 21},
    /* 18 CloseSending */ {Abort, 1}, {ReadMulti, 22},
    /* 19 HeaderReading */ {Abort, 1}, {NextAction, 14},
    /* 20 MessageReading */ {Abort, 1}, {NextAction, 14},
    /* 21 DeleteReply */ {Abort, 1}, {NextAction, 14},
    /* 22 CloseReply */ {Abort, 1}, {WriteLOGOUT, 10},
    /* 23 LogoutReply */ {Abort, 1}, {Reset, 1},
};

// Entry n - 1 serves action number n; Unknown and Abort run different handlers.
const ZQ_Machine_Action _IMAP_Actions[] = {
    ZQ_Email_ClientAborted<ZQ_Email_IMAPClient>, _IMAP_Lookup, ZQ_Email_ClientNoop,
    ZQ_Email_ClientConnect<ZQ_Email_IMAPClient>, ZQ_Email_ClientFailed, _IMAP_ReadOne, _IMAP_WriteLOGIN,
    _IMAP_ReadMulti, _IMAP_WriteSELECT, _IMAP_WriteSEARCH, _IMAP_WriteLOGOUT, _IMAP_WriteFETCHId, _IMAP_SelectActions,
    _IMAP_WriteFETCHHdr, _IMAP_WriteFETCHBody, _IMAP_WriteSTOREDelete, _IMAP_WriteCLOSE, _IMAP_ReadMessage,
    _IMAP_NextAction, ZQ_Email_ClientSucceeded<ZQ_Email_IMAPClient>,
};

}  // namespace

// An event outside a state's range falls back to Unknown and state 1.
const ZQ_Machine _IMAP_Machine = {
    "IMAP",
    _IMAP_IndexTable,
    static_cast<int>(sizeof _IMAP_IndexTable / sizeof _IMAP_IndexTable[0]),
    _IMAP_TransitionTable,
    static_cast<int>(sizeof _IMAP_TransitionTable / sizeof _IMAP_TransitionTable[0]),
    {Unknown, 1}, /* unknown event */
    {Unknown, 1}, /* unknown state */
    _IMAP_Actions,
    static_cast<int>(sizeof _IMAP_Actions / sizeof _IMAP_Actions[0]),
};

void _IMAP_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_IMAP_Machine, state, event, action, nextState);
}
