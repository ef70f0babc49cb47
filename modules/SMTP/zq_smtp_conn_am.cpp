/* The SMTP connection machine's tables and lookup. */
#include "smtp_conn.h"

namespace {

// Describes an SMTP client session as data: a state picks an index row, the event picks a
// transition inside it, and the transition gives an action number and the next state. A session
// goes from lookup and connect through greeting, optional login, envelope and headers to a ready
// state, where body parts loop until the finish. It then rests in Held, from which it can start
// another message or quit. These action numbers are 1-based positions in the actions array, so
// both lists must keep the same order.
enum {
    Unknown = 1, Lookup, Connect, Abort, Read, WriteHELO, WriteMAIL, WriteAUTH, WriteUser, WritePass, WriteRCPT,
    WriteDATA, WriteHeaders, Complete, Text, Data, File, Finish, Hold, WriteQUIT, Close
};

// Each row holds the first transition's 0-based position, then the lowest and highest event the
// state accepts. State 6 with event 4 gives 9 + 4 - 2 = 11, the WriteAUTH row. Adding a transition
// shifts the start of every later state.
const ZQ_Machine_IndexRow _ZQ_SMTP_Conn_IndexTable[] = {
    {0, 1, 1},   /* 1 Closed */
    {1, 2, 3},   /* 2 LookingUp */
    {3, 2, 3},   /* 3 Connecting */
    {5, 2, 3},   /* 4 AwaitGreeting */
    {7, 2, 3},   /* 5 SendingEhlo */
    {9, 2, 4},   /* 6 AwaitEhloReply */
    {12, 2, 3},  /* 7 SendingMail */
    {14, 2, 3},  /* 8 SendingAuth */
    {16, 2, 4},  /* 9 AwaitAuthReply */
    {19, 2, 3},  /* 10 SendingUser */
    {21, 2, 3},  /* 11 AwaitUserReply */
    {23, 2, 3},  /* 12 SendingPassword */
    {25, 2, 3},  /* 13 AwaitPasswordReply */
    {27, 2, 3},  /* 14 AwaitMailReply */
    {29, 2, 3},  /* 15 SendingRcpt */
    {31, 2, 3},  /* 16 AwaitRcptReply */
    {33, 2, 3},  /* 17 SendingData */
    {35, 2, 3},  /* 18 AwaitDataReply */
    {37, 2, 3},  /* 19 SendingHeaders */
    {39, 5, 9},  /* 20 Ready */
    {44, 2, 3},  /* 21 SendingPart */
    {46, 2, 3},  /* 22 SendingFinish */
    {48, 2, 3},  /* 23 AwaitFinishReply */
    {50, 1, 11}, /* 24 Held */
    {61, 2, 3},  /* 25 SendingQuit */
    {63, 2, 3},  /* 26 AwaitQuitReply */
};

// Rows sit in event order without gaps, so Held needs Unknown fillers for events 2 to 9 to keep
// WriteQUIT at event 10 and Close at 11. Its event 1 goes straight to WriteMAIL, reusing the open
// connection.
const ZQ_Machine_Row _ZQ_SMTP_Conn_TransitionTable[] = {
    /* 1 */ {Lookup, 2},
    /* 2 */ {Connect, 3}, {Abort, 1},
    /* 3 */ {Read, 4}, {Abort, 1},
    /* 4 */ {WriteHELO, 5}, {Abort, 1},
    /* 5 */ {Read, 6}, {Abort, 1},
    /* 6 */ {WriteMAIL, 7}, {Abort, 1}, {WriteAUTH, 8},
    /* 7 */ {Read, 14}, {Abort, 1},
    /* 8 */ {Read, 9}, {Abort, 1},
    /* 9 */ {WriteUser, 10}, {Abort, 1}, {WriteMAIL, 7},
    /* 10 */ {Read, 11}, {Abort, 1},
    /* 11 */ {WritePass, 12}, {Abort, 1},
    /* 12 */ {Read, 13}, {Abort, 1},
    /* 13 */ {WriteMAIL, 7}, {Abort, 1},
    /* 14 */ {WriteRCPT, 15}, {Abort, 1},
    /* 15 */ {Read, 16}, {Abort, 1},
    /* 16 */ {WriteDATA, 17}, {Abort, 1},
    /* 17 */ {Read, 18}, {Abort, 1},
    /* 18 */ {WriteHeaders, 19}, {Abort, 1},
    /* 19 */ {Complete, 20}, {Abort, 1},
    /* 20 */ {Text, 21}, {Data, 21}, {File, 21}, {Finish, 22}, {Abort, 1},
    /* 21 */ {Complete, 20}, {Abort, 1},
    /* 22 */ {Read, 23}, {Abort, 1},
    /* 23 */ {Hold, 24}, {Abort, 1},
    /* 24 */ {WriteMAIL, 7}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1}, {Unknown, 1},
    {Unknown, 1}, {Unknown, 1}, {WriteQUIT, 25}, {Close, 1},
    /* 25 */ {Read, 26}, {Abort, 1},
    /* 26 */ {Close, 1}, {Abort, 1},
};

// Action n sits at entry n - 1.
const ZQ_Machine_Action _ZQ_SMTP_Conn_Actions[] = {
    _ZQ_SMTP_Conn_Unknown,    _ZQ_SMTP_Conn_Lookup,    _ZQ_SMTP_Conn_Connect,   _ZQ_SMTP_Conn_Abort,
    _ZQ_SMTP_Conn_Read,       _ZQ_SMTP_Conn_WriteHELO, _ZQ_SMTP_Conn_WriteMAIL, _ZQ_SMTP_Conn_WriteAUTH,
    _ZQ_SMTP_Conn_WriteUser,  _ZQ_SMTP_Conn_WritePass, _ZQ_SMTP_Conn_WriteRCPT, _ZQ_SMTP_Conn_WriteDATA,
    _ZQ_SMTP_Conn_WriteHeaders, _ZQ_SMTP_Conn_Complete, _ZQ_SMTP_Conn_Text,    _ZQ_SMTP_Conn_Data,
    _ZQ_SMTP_Conn_File,       _ZQ_SMTP_Conn_Finish,    _ZQ_SMTP_Conn_Hold,      _ZQ_SMTP_Conn_WriteQUIT,
    _ZQ_SMTP_Conn_Close,
};

}  // namespace

// The sizes follow the arrays, but the start positions in the index table are maintained by hand.
// Both fallback pairs lead to state 1, Closed.
const ZQ_Machine _ZQ_SMTP_Conn_Machine = {
    "SMTP",
    _ZQ_SMTP_Conn_IndexTable,
    static_cast<int>(sizeof _ZQ_SMTP_Conn_IndexTable / sizeof _ZQ_SMTP_Conn_IndexTable[0]),
    _ZQ_SMTP_Conn_TransitionTable,
    static_cast<int>(sizeof _ZQ_SMTP_Conn_TransitionTable / sizeof _ZQ_SMTP_Conn_TransitionTable[0]),
    {Unknown, 1}, /* unknown event */
    {Unknown, 1}, /* unknown state */
    _ZQ_SMTP_Conn_Actions,
    static_cast<int>(sizeof _ZQ_SMTP_Conn_Actions / sizeof _ZQ_SMTP_Conn_Actions[0]),
};

// Takes no event context, unlike _ZQ_SMTP_Conn_Start; the answer comes back through action and
// nextState.
void _ZQ_SMTP_Conn_StateMachine(int state, int event, int *action, int *nextState)
{
    ZQ_Machine_Lookup(&_ZQ_SMTP_Conn_Machine, state, event, action, nextState);
}
